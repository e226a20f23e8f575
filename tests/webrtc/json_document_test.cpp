// The JSON helpers: one setting rule for every target, the container getters, reading
// string members, compact writing, and parsing hostile text without crashing, growing
// without bound or using up the stack.

#include "webrtc/json_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>

#include "platform/os_thread.h"

namespace {

std::string Wire(const KezJsonDocument& doc) {
    CSysStringA out;
    return JsonSerializeUTF8(doc, out) ? out.GetText() : "<refused>";
}

KezJsonDocument Parsed(const std::string& utf8) {
    KezJsonDocument doc;
    EXPECT_TRUE(JsonParseUTF8(doc, utf8.data(), utf8.size())) << utf8;
    return doc;
}

TEST(JsonDocument, SettersFollowOneRuleForEveryTarget) {
    KezJsonDocument doc;
    JsonResetDocument(doc);
    EXPECT_EQ(Wire(doc), "{}");
    JsonSetString(doc, nullptr, u"a", u"1");
    JsonSetInt(doc, nullptr, u"b", -5);
    JsonSetDouble(doc, nullptr, u"c", 1);
    JsonSetTrue(doc, nullptr, u"d");
    JsonSetNarrowString(doc, nullptr, "e", "Köln");
    JsonSetString(doc, nullptr, u"f", nullptr);  // null text reads as empty
    EXPECT_EQ(Wire(doc), R"({"a":"1","b":-5,"c":1.0,"d":true,"e":"Köln","f":""})");

    // An existing member is replaced in place, whatever its old type.
    JsonSetInt(doc, nullptr, u"a", 7);
    JsonSetString(doc, nullptr, u"c", u"x");
    EXPECT_EQ(Wire(doc), R"({"a":7,"b":-5,"c":"x","d":true,"e":"Köln","f":""})");

    // An array target takes each value at its end and ignores the name.
    KezJsonValue& list = JsonGetOrCreateArray(doc, nullptr, u"list");
    JsonSetString(doc, &list, u"ignored", u"one");
    JsonSetInt(doc, &list, nullptr, 2);
    JsonSetDouble(doc, &list, u"x", 0.5);
    JsonSetTrue(doc, &list, u"x");
    EXPECT_EQ(Wire(doc), R"({"a":7,"b":-5,"c":"x","d":true,"e":"Köln","f":"","list":["one",2,0.5,true]})");
}

TEST(JsonDocument, ContainerGetters) {
    KezJsonDocument doc;
    JsonResetDocument(doc);
    // Absent: added; present and right: the same one; present and wrong: replaced.
    JsonSetString(doc, &JsonGetOrCreateObject(doc, nullptr, u"o"), u"k", u"v");
    JsonSetInt(doc, &JsonGetOrCreateObject(doc, nullptr, u"o"), u"n", 1);
    JsonSetInt(doc, nullptr, u"s", 3);
    JsonGetOrCreateObject(doc, nullptr, u"s");
    JsonSetString(doc, nullptr, u"arr", u"not an array");
    JsonSetInt(doc, &JsonGetOrCreateArray(doc, nullptr, u"arr"), nullptr, 9);
    JsonSetInt(doc, &JsonGetOrCreateArray(doc, nullptr, u"arr"), nullptr, 10);
    EXPECT_EQ(Wire(doc), R"({"o":{"k":"v","n":1},"s":{},"arr":[9,10]})");

    // With an array target every call pushes a new container, whatever the name.
    KezJsonValue& list = JsonGetOrCreateArray(doc, nullptr, u"list");
    JsonGetOrCreateObject(doc, &list, u"same");
    JsonGetOrCreateObject(doc, &list, u"same");
    JsonGetOrCreateArray(doc, &list, nullptr);
    EXPECT_EQ(Wire(doc), R"({"o":{"k":"v","n":1},"s":{},"arr":[9,10],"list":[{},{},[]]})");

    // A scalar target becomes an object.
    KezJsonValue& scalar = JsonGetOrCreateArray(doc, nullptr, u"list");
    KezJsonValue& first = *scalar.Begin();
    first.SetInt(4);
    JsonSetInt(doc, &first, u"z", 1);
    EXPECT_EQ(Wire(doc), R"({"o":{"k":"v","n":1},"s":{},"arr":[9,10],"list":[{"z":1},{},[]]})");
}

TEST(JsonDocument, GetStringReadsOnlyNonEmptyStrings) {
    KezJsonDocument doc =
        Parsed(R"({"s":"text","e":"","n":5,"z":null,"o":{},"u":"Gr\u00fc\u00dfe","nul":"a\u0000b",)"
               R"("lone":"\udc00"})");
    struct Case {
        const char* name;
        bool found;
        const char* text;
    } cases[] = {
        {"s", true, "text"},  {"e", false, ""},     {"n", false, ""},
        {"z", false, ""},     {"o", false, ""},     {"missing", false, ""},
        {"u", true, "Grüße"}, {"lone", false, ""},  {"nul", true, "a"},  // the narrow form ends at the zero
        {"", false, ""},      {nullptr, false, ""},
    };
    for (const Case& c : cases) {
        CSysStringA out("before");
        EXPECT_EQ(JsonGetString(doc, nullptr, c.name, out), c.found) << (c.name ? c.name : "<null>");
        EXPECT_STREQ(out.GetText(), c.found ? c.text : "before") << (c.name ? c.name : "<null>");
    }

    // An array is read through its first element; an empty array or a scalar root has nothing.
    CSysStringA out;
    EXPECT_TRUE(JsonGetString(Parsed(R"([{"type":"a"},{"type":"b"}])"), nullptr, "type", out));
    EXPECT_STREQ(out.GetText(), "a");
    EXPECT_FALSE(JsonGetString(Parsed("[]"), nullptr, "type", out));
    EXPECT_FALSE(JsonGetString(Parsed(R"(["type"])"), nullptr, "type", out));
    EXPECT_FALSE(JsonGetString(Parsed("7"), nullptr, "type", out));
    KezJsonDocument nested = Parsed(R"({"item":{"name":"inner"}})");
    EXPECT_TRUE(JsonGetString(nested, &nested[u"item"], "name", out));
    EXPECT_STREQ(out.GetText(), "inner");
}

TEST(JsonDocument, SerializeIsCompactAndRefusesWhatCannotBeWritten) {
    struct Case {
        double value;
        const char* text;  // null: refused
    } cases[] = {
        {1, "1.0"},
        {0.5, "0.5"},
        {-5, "-5.0"},
        {0.1, "0.1"},
        {1e21, "1e21"},
        {123.456, "123.456"},
        {std::nan(""), nullptr},
        {HUGE_VAL, nullptr},
        {-HUGE_VAL, nullptr},
    };
    for (const Case& c : cases) {
        KezJsonDocument doc;
        JsonResetDocument(doc);
        JsonSetDouble(doc, nullptr, u"v", c.value);
        CSysStringA wire("kept");
        CSysStringW text(u"kept");
        const bool ok = JsonSerializeUTF8(doc, wire);
        EXPECT_EQ(ok, c.text != nullptr) << c.value;
        EXPECT_EQ(JsonSerialize(doc, text), c.text != nullptr) << c.value;
        if (c.text) {
            EXPECT_EQ(std::string(wire.GetText()), std::string("{\"v\":") + c.text + "}");
        } else {
            EXPECT_STREQ(wire.GetText(), "kept");
        }
    }

    KezJsonDocument doc;
    JsonResetDocument(doc);
    JsonSetString(doc, nullptr, u"t", u"q\"b\\s/\x01\n\u00e9\U0001F600");
    EXPECT_EQ(Wire(doc), "{\"t\":\"q\\\"b\\\\s/\\u0001\\n\xC3\xA9\xF0\x9F\x98\x80\"}");
}

// Malformed or hostile text is "not JSON", never a crash.
TEST(JsonDocument, ParseRefusesMalformedText) {
    const std::string cases[] = {
        "",
        "{",
        "{\"a\":}",
        "{\"a\":1,}",
        "[1,2",
        "{\"a\":1} x",
        "{\"a\":1}{}",
        "{'a':1}",
        "{\"a\":\"\\ud800\"}",  // high surrogate escape without its low half
        "{\"a\":\"\\x\"}",
        "{\"a\":1e}",
        "nul",
        std::string("{\"a\":1}\0{\"b\":2}", 15),  // a zero unit cannot hide the rest
        std::string("{\"a\":\"x\0y\"}", 11),
        "\xC3\x28",          // invalid UTF-8
        "\"\xED\xA0\x80\"",  // an encoded surrogate
        "/* c */ {}",
    };
    for (const std::string& text : cases) {
        KezJsonDocument doc;
        EXPECT_FALSE(JsonParseUTF8(doc, text.data(), text.size())) << text;
        EXPECT_TRUE(doc.IsNull());
    }
    // UTF-16 input with an unpaired surrogate inside a string.
    const char16_t lone[] = u"{\"a\":\"\xD800x\"}";
    KezJsonDocument doc;
    EXPECT_FALSE(JsonParse(doc, lone, std::char_traits<char16_t>::length(lone)));
    const char16_t ok[] = u"  {\"a\" : [1, 2.5, true, null, \"\U0001F600\"]}  ";
    EXPECT_TRUE(JsonParse(doc, ok, std::char_traits<char16_t>::length(ok)));
    EXPECT_EQ(Wire(doc), "{\"a\":[1,2.5,true,null,\"\xF0\x9F\x98\x80\"]}");
}

TEST(JsonDocument, ParseCapsTheTextLength) {
    std::string text = "\"" + std::string(kJsonMaxParseLength - 2, 'a') + "\"";
    KezJsonDocument doc;
    EXPECT_TRUE(JsonParseUTF8(doc, text.data(), text.size()));
    text.insert(1, "a");
    EXPECT_FALSE(JsonParseUTF8(doc, text.data(), text.size()));
    std::u16string wide(kJsonMaxParseLength + 1, u' ');
    EXPECT_FALSE(JsonParse(doc, wide.data(), wide.size()));
}

// Nesting is bounded, and what the parser takes it takes without recursion: on a thread
// with the engine thread's stack, the deepest document allowed parses and is written
// again, and anything deeper, however deep, is refused.
TEST(JsonDocument, NestingIsBounded) {
    struct Run {
        bool arrays = false, objects = false, tooDeep = true, farTooDeep = true;
        std::string written;
    } run;
    auto body = [](void* p) {
        auto* r = static_cast<Run*>(p);
        const std::size_t max = kJsonMaxParseDepth;
        const std::string arrays = std::string(max, '[') + std::string(max, ']');
        KezJsonDocument a;
        r->arrays = JsonParseUTF8(a, arrays.data(), arrays.size());
        CSysStringA out;
        if (JsonSerializeUTF8(a, out)) r->written = out.GetText();
        std::string objects;
        for (std::size_t i = 0; i < max; ++i) objects += "{\"k\":";
        objects += "1" + std::string(max, '}');
        KezJsonDocument o;
        r->objects = JsonParseUTF8(o, objects.data(), objects.size());
        const std::string deeper = "{\"a\":" + arrays + "}";
        KezJsonDocument d;
        r->tooDeep = JsonParseUTF8(d, deeper.data(), deeper.size());
        const std::string far = std::string(1000000, '[') + std::string(1000000, ']');
        KezJsonDocument f;
        r->farTooDeep = JsonParseUTF8(f, far.data(), far.size());
    };
    KezPlatform::OsThread thread;
    ASSERT_TRUE(thread.Start(1000000, body, &run));
    thread.Join();
    EXPECT_TRUE(run.arrays);
    EXPECT_TRUE(run.objects);
    EXPECT_EQ(run.written, std::string(kJsonMaxParseDepth, '[') + std::string(kJsonMaxParseDepth, ']'));
    EXPECT_FALSE(run.tooDeep);
    EXPECT_FALSE(run.farTooDeep);
}

}  // namespace
