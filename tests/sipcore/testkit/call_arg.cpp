/*
 * Turns the arguments of a recorded call into uniform values, writes them as JSON and reads them
 * back. The ArgOf overloads pick the kind from the C++ type, WriteArgJson gives each kind a JSON
 * shape, and ArgFromJson recovers the kind from that shape alone. The writer and the reader must
 * therefore change together, or a record read back no longer equals a fresh one. Null pointers
 * become the default kNull value.
 */
#include "tests/sipcore/testkit/call_arg.h"

#include <cstdio>

namespace {

CallArgSIP Make(CallArgSIP::Kind kind, int64_t number, std::string text = {}) {
    CallArgSIP arg;
    arg.kind = kind;
    arg.number = number;
    arg.text = std::move(text);
    return arg;
}

}  // namespace

// The multiplication wraps modulo 2^64, as the hash needs. With size 0 data is never read, and the
// start value comes back in hex.
std::string HashBytesSIP(const uint8_t* data, std::size_t size) {
    uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 1099511628211ull;
    }
    // Sixteen zero-padded hex digits and the terminating null.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

CallArgSIP ArgOf(bool value) {
    return Make(CallArgSIP::Kind::kBool, value ? 1 : 0);
}

CallArgSIP ArgOf(int32_t value) {
    return Make(CallArgSIP::Kind::kInt, value);
}

// Widened without a sign change: 4294967295 stays that number and does not become -1.
CallArgSIP ArgOf(uint32_t value) {
    return Make(CallArgSIP::Kind::kInt, value);
}

CallArgSIP ArgOf(int64_t value) {
    return Make(CallArgSIP::Kind::kInt, value);
}

CallArgSIP ArgOf(const char* text) {
    return text ? Make(CallArgSIP::Kind::kText, 0, text) : CallArgSIP{};
}

CallArgSIP ArgOf(const CSysStringA& text) {
    return Make(CallArgSIP::Kind::kText, 0, text.GetText());
}

CallArgSIP ArgOf(const CSysByteBlock* block) {
    return block ? ArgOf(*block) : CallArgSIP{};
}

// A negative size is taken as 0; cast straight to size_t it would become a huge count and the hash
// would read far past the block.
CallArgSIP ArgOf(const CSysByteBlock& block) {
    const auto size = static_cast<std::size_t>(block.GetSize() > 0 ? block.GetSize() : 0);
    return Make(CallArgSIP::Kind::kBlock, static_cast<int64_t>(size), HashBytesSIP(block.GetData(), size));
}

CallArgSIP ArgOf(const void* pointer) {
    return pointer ? Make(CallArgSIP::Kind::kInt, static_cast<int64_t>(reinterpret_cast<uintptr_t>(pointer)))
                   : CallArgSIP{};
}

CallArgSIP ArgOf(OutArgSIP) {
    return Make(CallArgSIP::Kind::kOut, 0);
}

void WriteArgJson(JsonWriterSIP& writer, const CallArgSIP& arg) {
    switch (arg.kind) {
        case CallArgSIP::Kind::kNull:
            writer.Null();
            break;
        case CallArgSIP::Kind::kBool:
            writer.Bool(arg.number != 0);
            break;
        case CallArgSIP::Kind::kInt:
            writer.Int64(arg.number);
            break;
        case CallArgSIP::Kind::kText:
            // The length is passed so that a zero byte inside the text does not cut it short.
            writer.String(arg.text.data(), static_cast<rapidjson::SizeType>(arg.text.size()));
            break;
        case CallArgSIP::Kind::kBlock:
            writer.StartObject();
            writer.Key("size");
            writer.Int64(arg.number);
            writer.Key("hash");
            writer.String(arg.text.c_str());
            writer.EndObject();
            break;
        case CallArgSIP::Kind::kOut:
            writer.StartObject();
            writer.Key("out");
            writer.Bool(true);
            writer.EndObject();
            break;
    }
}

void WriteArgsJson(JsonWriterSIP& writer, const CallArgsSIP& args) {
    writer.StartArray();
    for (const CallArgSIP& arg : args) WriteArgJson(writer, arg);
    writer.EndArray();
}

std::string ArgsText(const CallArgsSIP& args) {
    rapidjson::StringBuffer buffer;
    JsonWriterSIP writer(buffer);
    WriteArgsJson(writer, args);
    return buffer.GetString();
}

// Numbers that do not fit int64, such as fractions, end as kNull, as does an object with neither
// shape.
CallArgSIP ArgFromJson(const rapidjson::Value& value) {
    if (value.IsBool()) return ArgOf(value.GetBool());
    if (value.IsInt64()) return ArgOf(value.GetInt64());
    if (value.IsString())
        return Make(CallArgSIP::Kind::kText, 0, std::string(value.GetString(), value.GetStringLength()));
    if (value.IsObject()) {
        // The key alone decides; its value is not looked at.
        if (value.HasMember("out")) return ArgOf(OutArgSIP{});
        if (value.HasMember("size") && value["size"].IsInt64() && value.HasMember("hash") &&
            value["hash"].IsString())
            return Make(CallArgSIP::Kind::kBlock, value["size"].GetInt64(), value["hash"].GetString());
    }
    return CallArgSIP{};
}

// Anything but an array gives an empty list, the same as an empty array.
CallArgsSIP ArgsFromJson(const rapidjson::Value& array) {
    CallArgsSIP args;
    if (!array.IsArray()) return args;
    for (const auto& v : array.GetArray()) args.push_back(ArgFromJson(v));
    return args;
}
