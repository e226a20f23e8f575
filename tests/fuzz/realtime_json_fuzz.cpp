// The JSON readers of the AI side on any bytes: as UTF-8 (what the data channel and the
// REST answers carry) and as UTF-16 units. Whatever parses must read its string members
// without fault, and what can be written again must parse to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webrtc/json_document.h"

namespace {

const char* const kNames[] = {"type", "event_id", "name", "call_id", "arguments", "delta", "transcript", ""};

void ReadAndRoundTrip(const KezJsonDocument& doc) {
    CSysStringA text;
    for (const char* name : kNames) JsonGetString(doc, nullptr, name, text);
    if (doc.IsObject() && doc.MemberCount() > 0) {
        const KezJsonValue::Member* members = &*doc.MemberBegin();
        for (rapidjson::SizeType i = 0; i < doc.MemberCount(); ++i)
            for (const char* name : kNames) JsonGetString(doc, &members[i].value, name, text);
    }
    CSysStringA first;
    if (!JsonSerializeUTF8(doc, first)) return;  // NaN cannot come from text; an unpaired surrogate can
    KezJsonDocument again;
    if (!JsonParseUTF8(again, first.GetText(), static_cast<std::size_t>(first.GetLength()))) std::abort();
    CSysStringA second;
    if (!JsonSerializeUTF8(again, second) || std::strcmp(first.GetText(), second.GetText()) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    KezJsonDocument doc;
    if (JsonParseUTF8(doc, reinterpret_cast<const char*>(data), size)) ReadAndRoundTrip(doc);
    std::u16string units(size / 2, u'\0');
    if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
    KezJsonDocument wide;
    if (JsonParse(wide, units.data(), units.size())) ReadAndRoundTrip(wide);
    return 0;
}
