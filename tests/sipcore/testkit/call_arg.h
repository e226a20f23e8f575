#pragma once
// One argument or result of a core operation or callback as the test kit records it:
// integers and flags as numbers, texts as copies (null kept apart from empty), byte
// blocks as their size and hash, out parameters as a mark.

#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"

struct CallArgSIP {
    enum class Kind : uint8_t { kNull, kBool, kInt, kText, kBlock, kOut };
    Kind kind = Kind::kNull;
    int64_t number = 0;  // kBool and kInt; the size of a kBlock
    std::string text;    // kText; the hash of a kBlock
    bool operator==(const CallArgSIP&) const = default;
};
using CallArgsSIP = std::vector<CallArgSIP>;

// Marks an out parameter in a record.
struct OutArgSIP {};

CallArgSIP ArgOf(bool value);
CallArgSIP ArgOf(int32_t value);
CallArgSIP ArgOf(uint32_t value);
CallArgSIP ArgOf(int64_t value);
CallArgSIP ArgOf(const char* text);
CallArgSIP ArgOf(const CSysStringA& text);
CallArgSIP ArgOf(const CSysByteBlock* block);  // null gives kNull
CallArgSIP ArgOf(const CSysByteBlock& block);
CallArgSIP ArgOf(const void* pointer);  // Initialize's reserved word: null, or its address
CallArgSIP ArgOf(OutArgSIP);

template <class... A>
CallArgsSIP ArgsOf(const A&... args) {
    return CallArgsSIP{ArgOf(args)...};
}

// Hex of the 64-bit FNV-1a hash of the bytes.
std::string HashBytesSIP(const uint8_t* data, std::size_t size);

using JsonWriterSIP = rapidjson::Writer<rapidjson::StringBuffer>;
void WriteArgJson(JsonWriterSIP& writer, const CallArgSIP& arg);
void WriteArgsJson(JsonWriterSIP& writer, const CallArgsSIP& args);
// The JSON form, for messages.
std::string ArgsText(const CallArgsSIP& args);
// Reads what WriteArgJson wrote; kNull for anything else.
CallArgSIP ArgFromJson(const rapidjson::Value& value);
CallArgsSIP ArgsFromJson(const rapidjson::Value& array);
