/*
 * Builds, reads, writes and parses RapidJSON documents held as UTF-16. The setters build a value
 * in the document's own pool and hand it to SetMember, the container getters go through
 * GetOrCreate, and both settle the target with TargetOf and look names up with JsonFindMember.
 * UTF-8 input is converted to UTF-16 and passed to JsonParse, where the reader pulls units from
 * BoundedStream16 and its events pass through DepthLimit into the document. Values take their
 * storage from the document's allocator, so the document has to outlive them.
 */
#include "webrtc/json_document.h"

#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <climits>
#include <cstring>
#include <vector>

#include "runtime/utf_text.h"

namespace {

using Allocator = KezJsonDocument::AllocatorType;

rapidjson::SizeType WideLength(const char16_t* text) {
    return text ? static_cast<rapidjson::SizeType>(WideTextLength(text)) : 0;
}

const char16_t* OrEmpty(const char16_t* text) {
    return text ? text : u"";
}

// A UTF-8 text as a string value copied into the document; "" when it does not convert.
KezJsonValue NarrowValue(const char* text, Allocator& alloc) {
    // The converter runs twice: without an output pointer it returns the number of units needed,
    // then it fills a buffer of that size. The same pattern recurs in JsonGetString and
    // JsonParseUTF8.
    const std::size_t bytes = text ? std::strlen(text) : 0;
    const std::ptrdiff_t units = Utf8ToUtf16(text, bytes);
    if (units <= 0) return KezJsonValue(u"", 0, alloc);
    char16_t small[256];
    std::vector<char16_t> large;
    char16_t* out = small;
    // Up to 256 units stay on the stack; 257 go to the vector, which is declared outside this
    // block so that `out` still points at live memory below.
    if (static_cast<std::size_t>(units) > std::size(small)) {
        large.resize(static_cast<std::size_t>(units));
        out = large.data();
    }
    Utf8ToUtf16(text, bytes, out);
    // Passing the allocator makes RapidJSON copy the units, so the value does not depend on the
    // local buffers after the return.
    return KezJsonValue(out, static_cast<rapidjson::SizeType>(units), alloc);
}

// Picks the root for a null target and guarantees an object or array to the callers. A scalar
// loses its content here: a target holding 5 becomes {}, and so does the null root that a failed
// parse leaves.
KezJsonValue& TargetOf(KezJsonDocument& doc, KezJsonValue* target) {
    KezJsonValue& t = target ? *target : static_cast<KezJsonValue&>(doc);
    if (!t.IsObject() && !t.IsArray()) t.SetObject();
    return t;
}

// The three cases every setter follows; `value` is moved into the document.
void SetMember(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, rapidjson::SizeType length,
               KezJsonValue& value) {
    KezJsonValue& t = TargetOf(doc, target);
    Allocator& alloc = doc.GetAllocator();
    if (t.IsArray()) {
        // PushBack moves `value`, leaving it null, and may relocate the elements, so references to
        // earlier elements must not be kept across it.
        t.PushBack(value, alloc);
        return;
    }
    if (KezJsonValue* existing = JsonFindMember(t, name, length)) {
        *existing = value;
        return;
    }
    // The name is copied because the caller's pointer may be short-lived; the value is moved, as
    // it already lives in this document's pool.
    t.AddMember(KezJsonValue(name, length, alloc), value, alloc);
}

void SetMember(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, KezJsonValue& value) {
    SetMember(doc, target, OrEmpty(name), WideLength(name), value);
}

// Shared body of the two container getters.
KezJsonValue& GetOrCreate(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name,
                          rapidjson::Type type) {
    KezJsonValue& t = TargetOf(doc, target);
    Allocator& alloc = doc.GetAllocator();
    if (t.IsArray()) {
        t.PushBack(KezJsonValue(type), alloc);
        // The temporary was moved into the array, so the reference has to be taken from the last
        // element itself.
        return t[t.Size() - 1];
    }
    const rapidjson::SizeType length = WideLength(name);
    if (KezJsonValue* existing = JsonFindMember(t, OrEmpty(name), length)) {
        // Only a different type is replaced: asked for an array, a member holding 5 becomes [],
        // while one holding [1,2] is returned with both elements.
        if (existing->GetType() != type) *existing = KezJsonValue(type);
        return *existing;
    }
    t.AddMember(KezJsonValue(OrEmpty(name), length, alloc), KezJsonValue(type), alloc);
    // AddMember appends, so the new member is the last one: with three members after the call it
    // is at index 2.
    return (&*t.MemberBegin())[t.MemberCount() - 1].value;
}

// A read-only UTF-16 text of known length as RapidJSON input. Past the end it reads as
// zero, which RapidJSON takes for the end of input; the caller checks that the parser
// really went to the end, so a zero unit inside the text cannot hide what follows it.
class BoundedStream16 {
  public:
    using Ch = char16_t;
    // The stream keeps pointers only, so the text must outlive it.
    BoundedStream16(const Ch* text, std::size_t length) : begin_(text), cur_(text), end_(text + length) {}
    Ch Peek() const { return cur_ < end_ ? *cur_ : Ch(0); }
    // At the end Take returns zero without advancing, so Tell cannot exceed the length and
    // JsonParse can compare the two for equality.
    Ch Take() { return cur_ < end_ ? *cur_++ : Ch(0); }
    std::size_t Tell() const { return static_cast<std::size_t>(cur_ - begin_); }
    // Never written to (the parse is not in place).
    Ch* PutBegin() { return nullptr; }
    void Put(Ch) {}
    void Flush() {}
    std::size_t PutEnd(Ch*) { return 0; }

  private:
    const Ch* begin_;
    const Ch* cur_;
    const Ch* end_;
};

// Hands the reader's events on to the document, refusing to open containers deeper than
// kJsonMaxParseDepth.
struct DepthLimit {
    using Ch = char16_t;
    KezJsonDocument& doc;
    // Containers open at this moment. The count starts at zero because each parse makes its own
    // DepthLimit.
    unsigned depth = 0;

    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned u) { return doc.Uint(u); }
    bool Int64(int64_t i) { return doc.Int64(i); }
    bool Uint64(uint64_t u) { return doc.Uint64(u); }
    bool Double(double d) { return doc.Double(d); }
    bool RawNumber(const Ch* s, rapidjson::SizeType n, bool copy) { return doc.RawNumber(s, n, copy); }
    bool String(const Ch* s, rapidjson::SizeType n, bool copy) { return doc.String(s, n, copy); }
    bool Key(const Ch* s, rapidjson::SizeType n, bool copy) { return doc.Key(s, n, copy); }
    // Counts before testing, so level 256 is accepted and level 257 refused. A refusal returns
    // false without calling the document, and the reader then stops with an error.
    bool StartObject() { return ++depth <= kJsonMaxParseDepth && doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n) {
        --depth;
        return doc.EndObject(n);
    }
    bool StartArray() { return ++depth <= kJsonMaxParseDepth && doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n) {
        --depth;
        return doc.EndArray(n);
    }
};

// The generator GenericDocument::Populate runs: the iterative reader over the stream.
struct ParseIntoDocument {
    BoundedStream16& stream;
    // Populate returns the document, not the reader's verdict, so the result is kept here for
    // JsonParse to read.
    bool ok = false;
    bool operator()(KezJsonDocument& doc) {
        // Not kParseFullPrecisionFlag: this RapidJSON's full-precision reader counts the leading
        // zeros of a zero significand ("0e400"), which is undefined behaviour, and its numbers-
        // as-strings mode reads freed memory when it converts the text. The normal reader can
        // land a last digit away from the exact value, which no field the service sends minds.
        constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag;
        // Source and target encodings are the same, so string units would be copied unchecked; the
        // validation flag is what makes the reader refuse a broken surrogate pair.
        rapidjson::GenericReader<KezJsonEncoding, KezJsonEncoding> reader;
        DepthLimit limit{doc};
        ok = !reader.Parse<kFlags>(stream, limit).IsError();
        return ok;
    }
};

}  // namespace

// A linear search over exact units, without case folding. The parser keeps duplicate names and the
// first match wins: in {"a":1,"a":2} the name a gives 1, and a setter would replace that 1 only.
const KezJsonValue* JsonFindMember(const KezJsonValue& object, const char16_t* name, std::size_t length) {
    // An empty object may have no member array, so it must return before the first member's
    // address is taken.
    if (!object.IsObject() || object.MemberCount() == 0) return nullptr;
    // Members lie in one array; walking it by index keeps clear of RapidJSON's member
    // iterator comparisons, which C++20 compilers find ambiguous.
    const KezJsonValue::Member* members = &*object.MemberBegin();
    for (rapidjson::SizeType i = 0; i < object.MemberCount(); ++i) {
        const KezJsonValue& key = members[i].name;
        // Comparing lengths first keeps memcmp inside both strings, and a zero length skips
        // memcmp, so `name` is not read then.
        if (key.GetStringLength() == length &&
            (length == 0 || std::memcmp(key.GetString(), name, length * sizeof(char16_t)) == 0))
            return &members[i].value;
    }
    return nullptr;
}

KezJsonValue* JsonFindMember(KezJsonValue& object, const char16_t* name, std::size_t length) {
    // Casting const away is sound because the caller passed a non-const object; the search is
    // written once for both overloads.
    return const_cast<KezJsonValue*>(JsonFindMember(static_cast<const KezJsonValue&>(object), name, length));
}

void JsonResetDocument(KezJsonDocument& doc) {
    // Replaces the root only; the pool keeps the blocks it has already allocated.
    doc.SetObject();
}

bool JsonSetString(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, const char16_t* text) {
    // The text is copied before SetMember touches the target, so it may point into the very member
    // being replaced.
    KezJsonValue v(OrEmpty(text), WideLength(text), doc.GetAllocator());
    SetMember(doc, target, name, v);
    return true;
}

bool JsonSetNarrowString(KezJsonDocument& doc, KezJsonValue* target, const char* name, const char* text) {
    Allocator& alloc = doc.GetAllocator();
    KezJsonValue key = NarrowValue(name, alloc);
    KezJsonValue v = NarrowValue(text, alloc);
    // `key` owns the units behind this pointer and must live until SetMember has copied them. A
    // name that does not convert arrives as "", so the value goes under the empty name.
    SetMember(doc, target, key.GetString(), key.GetStringLength(), v);
    return true;
}

bool JsonSetTrue(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name) {
    KezJsonValue v(true);
    SetMember(doc, target, name, v);
    return true;
}

bool JsonSetInt(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, int32_t value) {
    KezJsonValue v(value);
    SetMember(doc, target, name, v);
    return true;
}

bool JsonSetDouble(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name, double value) {
    // NaN and infinity are stored without a check; they surface later, when serializing the
    // document returns false.
    KezJsonValue v(value);
    SetMember(doc, target, name, v);
    return true;
}

KezJsonValue& JsonGetOrCreateObject(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name) {
    return GetOrCreate(doc, target, name, rapidjson::kObjectType);
}

KezJsonValue& JsonGetOrCreateArray(KezJsonDocument& doc, KezJsonValue* target, const char16_t* name) {
    return GetOrCreate(doc, target, name, rapidjson::kArrayType);
}

bool JsonGetString(const KezJsonDocument& doc, const KezJsonValue* value, const char* name,
                   CSysStringA& out) {
    const KezJsonValue* v = value ? value : &doc;
    // Steps into an array once: [{"id":"x"}] yields x for id, but [[{"id":"x"}]] ends at the inner
    // array and returns false.
    if (v->IsArray()) {
        if (v->Empty()) return false;
        v = &*v->Begin();
    }
    if (!v->IsObject()) return false;
    const std::size_t nameBytes = name ? std::strlen(name) : 0;
    char16_t key[128];
    std::vector<char16_t> longKey;
    const std::ptrdiff_t keyUnits = Utf8ToUtf16(name, nameBytes);
    if (keyUnits < 0) return false;
    char16_t* keyOut = key;
    if (static_cast<std::size_t>(keyUnits) > std::size(key)) {
        longKey.resize(static_cast<std::size_t>(keyUnits));
        keyOut = longKey.data();
    }
    Utf8ToUtf16(name, nameBytes, keyOut);
    const KezJsonValue* member = JsonFindMember(*v, keyOut, static_cast<std::size_t>(keyUnits));
    if (!member || !member->IsString() || member->GetStringLength() == 0) return false;
    const char16_t* text = member->GetString();
    const std::size_t units = member->GetStringLength();
    const std::ptrdiff_t bytes = Utf16ToUtf8(text, units);
    // SetText takes an int length, hence the upper bound. `out` is first touched after this last
    // check, which keeps it unchanged on failure.
    if (bytes <= 0 || bytes > INT_MAX) return false;
    std::vector<char> utf8(static_cast<std::size_t>(bytes));
    Utf16ToUtf8(text, units, utf8.data());
    out.SetText(utf8.data(), static_cast<int>(bytes));
    return true;
}

bool JsonSerialize(const KezJsonDocument& doc, CSysStringW& out) {
    rapidjson::GenericStringBuffer<KezJsonEncoding> buffer(nullptr, 256 * sizeof(char16_t));
    rapidjson::Writer<decltype(buffer), KezJsonEncoding, KezJsonEncoding> writer(buffer);
    if (!doc.Accept(writer) || !writer.IsComplete()) return false;
    // GetSize counts bytes, so {"a":1} reports 14 and gives 7 units. Writing to a separate buffer
    // first leaves `out` alone if the writer stops.
    const std::size_t units = buffer.GetSize() / sizeof(char16_t);
    if (units > INT_MAX) return false;
    char16_t* text = out.GetBufferSetLength(static_cast<int>(units));
    if (units) std::memcpy(text, buffer.GetString(), units * sizeof(char16_t));
    return true;
}

bool JsonSerializeUTF8(const KezJsonDocument& doc, CSysStringA& out) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    // The writer transcodes while it writes, so no intermediate UTF-16 text is built, and here
    // GetSize is already the number of chars.
    rapidjson::Writer<rapidjson::StringBuffer, KezJsonEncoding, rapidjson::UTF8<>> writer(buffer);
    if (!doc.Accept(writer) || !writer.IsComplete() || buffer.GetSize() > INT_MAX) return false;
    out.SetText(buffer.GetString(), static_cast<int>(buffer.GetSize()));
    return true;
}

bool JsonParse(KezJsonDocument& doc, const char16_t* text, std::size_t length) {
    doc.SetNull();
    if (!text || length == 0 || length > kJsonMaxParseLength) return false;
    BoundedStream16 stream(text, length);
    ParseIntoDocument parse{stream};
    doc.Populate(parse);
    // Stopping early counts as failure: for {} followed by a zero unit and x, the reader succeeds
    // at position 2 while the length is 4. Populate has filled the root by then, so it is set to
    // null again.
    if (!parse.ok || stream.Tell() != length) {
        doc.SetNull();
        return false;
    }
    return true;
}

bool JsonParseUTF8(KezJsonDocument& doc, const char* data, std::size_t length) {
    // The length is tested before any conversion work. UTF-16 never needs more units than UTF-8
    // needs bytes, so the result also fits JsonParse's limit.
    const std::ptrdiff_t units = length <= kJsonMaxParseLength ? Utf8ToUtf16(data, length) : -1;
    if (units <= 0) {
        doc.SetNull();
        return false;
    }
    std::vector<char16_t> text(static_cast<std::size_t>(units));
    Utf8ToUtf16(data, length, text.data());
    return JsonParse(doc, text.data(), text.size());
}
