// The JSON readers of the AI side on any bytes: as UTF-8 (what the data channel and the
// REST answers carry) and as UTF-16 units. Whatever parses must read its string members
// without fault, and what can be written again must parse to the same document: the same
// structure and texts, and numbers within a rounding step (the reader is not exact).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webrtc/json_document.h"

namespace {

const char* const kNames[] = {"type", "event_id", "name", "call_id", "arguments", "delta", "transcript", ""};

bool SameNumber(const KezJsonValue& a, const KezJsonValue& b) {
    if (a.IsInt64() && b.IsInt64()) return a.GetInt64() == b.GetInt64();
    if (a.IsUint64() && b.IsUint64()) return a.GetUint64() == b.GetUint64();
    const double x = a.GetDouble(), y = b.GetDouble();
    return x == y || std::fabs(x - y) <= 1e-12 * std::fmax(std::fabs(x), std::fabs(y));
}

// Nesting is capped by the reader, so the recursion is bounded.
bool Same(const KezJsonValue& a, const KezJsonValue& b) {
    if (a.IsNumber() || b.IsNumber()) return a.IsNumber() && b.IsNumber() && SameNumber(a, b);
    if (a.GetType() != b.GetType()) return false;
    if (a.IsString()) return a == b;
    if (a.IsArray()) {
        if (a.Size() != b.Size()) return false;
        for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
            if (!Same(a[i], b[i])) return false;
        return true;
    }
    if (a.IsObject()) {
        if (a.MemberCount() != b.MemberCount()) return false;
        for (auto i = a.MemberBegin(), j = b.MemberBegin(); i != a.MemberEnd(); ++i, ++j)
            if (!(i->name == j->name) || !Same(i->value, j->value)) return false;
        return true;
    }
    return true;  // null, true, false
}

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
    if (!Same(doc, again)) std::abort();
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
