/*
 * Runs the narrow and the UTF-16 string class through tables of inputs and wanted results, then
 * checks the conversions between them and where their buffers live. Tests that need a thread
 * context start their own thread, create the context, do their work and free the context before
 * the thread ends. What they learn there is carried out in plain flags and standard strings, and
 * checked after the join. The rest runs on the test thread, which has no context, so string
 * buffers there come from the heap.
 */
#include "runtime/kez_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"

using KezRuntime::CopyGlobal;
using KezRuntime::CopyWebRTC;

namespace {

// Runs the body on a new thread between creating and freeing its context. Strings local to the
// body are destroyed when it returns, while the arena that may hold their buffers still exists.
// The join lets the body capture the caller's locals by reference. The template argument selects
// which of the two runtime copies gets the context.
template <class Copy = CopyGlobal>
void OnDispatcherThread(const std::function<void()>& body) {
    std::thread t([&] {
        CreateThreadContext<Copy>("xStringTestThread");
        body();
        FreeThreadContext<Copy>();
    });
    t.join();
}

// Copies the text out, so the result stays valid when the argument is a temporary such as the
// return value of Mid.
std::string Text(const CSysStringA& s) {
    return s.GetText();
}

TEST(CSysStringA, EmptyTextEqualsNothing) {
    // An empty or null text is unequal even to another empty one, so Equals cannot be used to test
    // for emptiness; IsEmpty does that.
    struct Case {
        const char *a, *b;
        bool exact, noCase;
    } cases[] = {
        {"", "", false, false},
        {nullptr, "", false, false},
        {"abc", "", false, false},
        {"", "abc", false, false},
        {"abc", nullptr, false, false},
        {"abc", "abc", true, true},
        {"INVITE", "invite", false, true},
        {"abc", "abcd", false, false},
        {"abcd", "abc", false, false},
        // Bytes that differ by 0x20 but are not letters must not fold together.
        {"[", "{", false, false},
        {"@", "`", false, false},
        // Only ASCII letters fold: UTF-8 text compares byte for byte.
        {"\xC3\x89", "\xC3\xA9", false, false},
    };
    for (const Case& c : cases) {
        CSysStringA s(c.a);
        CSysStringA other(c.b);
        // A null pointer must be replaced before it reaches std::string, whose constructor does
        // not accept one.
        SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
        // The member and free functions share one expected value per row, which keeps the two
        // forms from drifting apart.
        EXPECT_EQ(s.Equals(c.b), c.exact);
        EXPECT_EQ(s.EqualsString(other), c.exact);
        EXPECT_EQ(s.EqualsNoCase(c.b), c.noCase);
        EXPECT_EQ(TextEquals(c.a, c.b), c.exact);
        EXPECT_EQ(TextEqualsNoCase(c.a, c.b), c.noCase);
    }
}

TEST(CSysStringA, SearchesHonourStartAndBounds) {
    const CSysStringA s("Content-Type: text/plain; charset=utf-8");
    // The start index is inclusive and is not clamped. The text has 39 bytes, so start 38 still
    // finds the final "8" while 39 gives -1, and start -1 gives -1 although "C" stands at 0. The
    // overlong search text equals the whole string apart from case plus one more byte, so a scan
    // without a length check would run past the end. The terminator does not count as a character
    // to be found.
    struct Case {
        const char* what;
        int got, want;
    } cases[] = {
        {"Find first", s.Find("t"), 3},
        {"Find from start", s.Find("t", 4), 6},
        {"Find missing", s.Find("xyz"), -1},
        {"Find empty text", s.Find(""), -1},
        {"Find null text", s.Find(nullptr), -1},
        {"Find start at length", s.Find("8", s.GetLength()), -1},
        {"Find negative start", s.Find("C", -1), -1},
        {"Find last byte", s.Find("8", s.GetLength() - 1), s.GetLength() - 1},
        {"FindNoCase", s.FindNoCase("CHARSET"), 26},
        {"FindNoCase from start", s.FindNoCase("T", 14), 14},
        {"FindNoCase too long", s.FindNoCase("content-type: text/plain; charset=utf-8!"), -1},
        {"FindChar", s.FindChar(';'), 24},
        {"FindChar from start", s.FindChar('t', 7), 14},
        {"FindChar missing", s.FindChar('#'), -1},
        {"FindChar terminator", s.FindChar('\0'), -1},
        {"ReverseFind", s.ReverseFind('t'), 35},
        {"ReverseFind missing", s.ReverseFind('#'), -1},
        {"Find on empty", CSysStringA().Find("a"), -1},
        {"FindChar on empty", CSysStringA().FindChar('a'), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_TRUE(s.ContainsNoCase("TEXT/PLAIN"));
    EXPECT_FALSE(s.ContainsNoCase(""));
    EXPECT_FALSE(CSysStringA().ContainsNoCase("a"));
}

TEST(CSysStringA, MidLeftAndDelete) {
    // A count of -1 means the rest of the text; other negative counts select nothing. A range that
    // passes the end is refused whole, not shortened: start 4 with count 3 ends at 7, beyond 6, so
    // Mid is empty and Delete changes nothing. Start 3 with count 2147483647 would overflow an int
    // sum to a negative end, which a plain comparison with the length would let through.
    struct Case {
        int start, count;
        const char *mid, *afterDelete;
    } cases[] = {
        {0, 6, "abcdef", ""},  {0, 2, "ab", "cdef"},  {2, 3, "cde", "abf"},          {5, 1, "f", "abcde"},
        {6, 1, "", "abcdef"},  {0, 0, "", "abcdef"},  {-1, 2, "", "abcdef"},         {4, 3, "", "abcdef"},
        {2, -1, "cdef", "ab"}, {0, -2, "", "abcdef"}, {3, 2147483647, "", "abcdef"},
    };
    for (const Case& c : cases) {
        CSysStringA s("abcdef");
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        EXPECT_EQ(Text(s.Mid(c.start, c.count)), c.mid);
        EXPECT_EQ(Text(CSysStringA::MidOfText("abcdef", c.start, c.count)), c.mid);
        s.Delete(c.start, c.count);
        EXPECT_EQ(Text(s), c.afterDelete);
    }
    EXPECT_EQ(Text(CSysStringA("abcdef").Left(3)), "abc");
    EXPECT_TRUE(CSysStringA::MidOfText(nullptr, 0, 1).IsEmpty());
    EXPECT_TRUE(CSysStringA().Mid(0, -1).IsEmpty());
}

TEST(CSysStringA, Replace) {
    // Inserted text is not scanned again: replacing "a" by "abc" in "banana" makes three hits and
    // 6 + 3 * 2 = 12 characters, although the new text contains "a" itself. Empty or null old text
    // leaves the string alone, while null new text acts as an empty one and deletes the hits.
    struct Case {
        const char *text, *oldText, *newText, *want;
    } cases[] = {
        {"aaaa", "aa", "b", "bb"},     // two non-overlapping hits
        {"aaa", "aa", "b", "ba"},      // scan continues after a hit
        {"abab", "ab", "xy", "xyxy"},  // same length: in place
        {"banana", "a", "abc", "babcnabcnabc"},
        {"banana", "an", "", "ba"},
        {"banana", "banana", "", ""},
        {"banana", "x", "y", "banana"},
        {"banana", "", "y", "banana"},
        {"banana", nullptr, "y", "banana"},
        {"banana", "a", nullptr, "bnn"},
        {"", "a", "b", ""},
        {"a;b;c", ";", "\r\n", "a\r\nb\r\nc"},
    };
    for (const Case& c : cases) {
        CSysStringA s(c.text);
        s.Replace(c.oldText, c.newText);
        EXPECT_EQ(Text(s), c.want) << c.text << " / " << (c.oldText ? c.oldText : "(null)");
    }
    // The new text may be the string's own buffer.
    CSysStringA self("abc");
    // The new text points into the buffer being rewritten, so the result has to be complete before
    // that buffer is released or overwritten.
    self.Replace("b", self.GetText());
    EXPECT_EQ(Text(self), "aabcc");

    CSysStringA r("a-b--c");
    r.RemoveChar('-');
    EXPECT_EQ(Text(r), "abc");
    r.RemoveChar('\0');
    EXPECT_EQ(Text(r), "abc");
    CSysStringA t("tel:+1 tel:+2");
    t.RemoveText("tel:");
    EXPECT_EQ(Text(t), "+1 +2");
}

TEST(CSysStringA, Trimming) {
    // The cut text is removed as a unit, repeatedly, and is not a set of characters. "abc\r\n\r"
    // ends in a lone "\r", which is no full "\r\n", so nothing goes and the call returns false.
    // "ababx" loses "ab" twice.
    struct Case {
        const char *text, *cut;
        bool left;
        bool removed;
        const char* want;
    } cases[] = {
        {"abc\r\n\r\n", "\r\n", false, true, "abc"},
        {"abc\r\n\r", "\r\n", false, false, "abc\r\n\r"},
        {"\r\n\r\n", "\r\n", false, true, ""},
        {"\r\n\r\nabc\r\n", "\r\n", true, true, "abc\r\n"},
        {"ababx", "ab", true, true, "x"},
        {"abx", "abc", true, false, "abx"},
        {"xx", "x", true, true, ""},
        {"abc", "", true, false, "abc"},
        {"", "a", true, false, ""},
        {"", "a", false, false, ""},
    };
    for (const Case& c : cases) {
        CSysStringA s(c.text);
        bool removed = c.left ? s.TrimLeft(c.cut) : s.TrimRight(c.cut);
        EXPECT_EQ(removed, c.removed) << c.text;
        EXPECT_EQ(Text(s), c.want) << c.text;
    }
    // Trim takes off spaces at both ends but leaves tabs in place, and a text made of spaces
    // becomes a properly empty string.
    struct TrimCase {
        const char *text, *want;
    } trims[] = {{"  a b  ", "a b"}, {"   ", ""}, {"\tab\t", "\tab\t"}, {"x", "x"}, {"", ""}};
    for (const TrimCase& c : trims) {
        CSysStringA s(c.text);
        s.Trim();
        EXPECT_EQ(Text(s), c.want) << '"' << c.text << '"';
        EXPECT_EQ(s.IsEmpty(), !*c.want);
    }
}

TEST(CSysStringA, Format) {
    CSysStringA s;
    s.Format("%s:%d", "sip", 5060);
    EXPECT_EQ(Text(s), "sip:5060");
    // Arguments may come from the string itself.
    s.Format("<%s|%s>", s.GetText(), s.GetText());
    EXPECT_EQ(Text(s), "<sip:5060|sip:5060>");
    s.Format("%s", "");
    EXPECT_TRUE(s.IsEmpty());
    s.Format(nullptr);
    EXPECT_TRUE(s.IsEmpty());

    // Output is cut at 63999 characters, which makes 64000 bytes with the terminator. The rows sit
    // just below, at and just above that limit, and far beyond it.
    struct Case {
        std::size_t input, kept;
    } cases[] = {{63998, 63998}, {63999, 63999}, {64000, 63999}, {200000, 63999}};
    for (const Case& c : cases) {
        std::string big(c.input, 'x');
        // A distinct first character shows that the beginning of the text is kept; with nothing
        // but "x", losing the front would look the same as losing the end.
        big[0] = 'A';
        s.Format("%s", big.c_str());
        EXPECT_EQ(static_cast<std::size_t>(s.GetLength()), c.kept) << c.input;
        EXPECT_EQ(std::string(s.GetText()), big.substr(0, c.kept)) << c.input;
    }
}

TEST(CSysStringA, ConstructionAndConcatenation) {
    // The smallest int is written as a subtraction because 2147483648 does not fit an int, so its
    // negated literal would have a wider type.
    EXPECT_EQ(Text(CSysStringA(-2147483647 - 1)), "-2147483648");
    // A literal 0 could also convert to a null pointer, but the exact match to int wins and gives
    // the text "0" instead of an empty string.
    EXPECT_EQ(Text(CSysStringA(0)), "0");

    CSysStringA s;
    s.SetText("abcdef", 3);
    EXPECT_EQ(Text(s), "abc");
    s.SetText("abc", 0);
    EXPECT_TRUE(s.IsEmpty());
    s.SetText("abc", -4);
    EXPECT_TRUE(s.IsEmpty());
    s.SetText(nullptr, 4);
    EXPECT_TRUE(s.IsEmpty());

    // The buffer has room for the four characters and a terminator already set at index 4, so the
    // caller may fill exactly the requested length and needs no further call. A negative length
    // returns null and empties the string.
    char* buffer = s.GetBufferSetLength(4);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer[4], 0);
    std::memcpy(buffer, "wxyz", 4);
    EXPECT_EQ(Text(s), "wxyz");
    EXPECT_EQ(s.GetBufferSetLength(-1), nullptr);
    EXPECT_TRUE(s.IsEmpty());

    CSysStringA a("ab"), b("cd"), none;
    EXPECT_EQ(Text(CSysStringA::ConcatStrings(a, b)), "abcd");
    EXPECT_EQ(Text(CSysStringA::ConcatTextString("x", b)), "xcd");
    EXPECT_EQ(Text(CSysStringA::ConcatStringText(a, nullptr)), "ab");
    EXPECT_TRUE(CSysStringA::ConcatStrings(none, none).IsEmpty());
    EXPECT_TRUE(CSysStringA::ConcatTextString(nullptr, none).IsEmpty());

    a += b;
    a += "";
    // Growing the string may move its buffer while that same buffer is the source, so the old text
    // must stay readable until it has been copied.
    a.Append(a);  // its own text
    EXPECT_EQ(Text(a), "abcdabcd");

    CSysStringA copy(a), moved(std::move(copy));
    EXPECT_EQ(Text(moved), "abcdabcd");
    moved = moved;  // self-assignment keeps the text
    EXPECT_EQ(Text(moved), "abcdabcd");
    moved = "x";
    EXPECT_EQ(Text(moved), "x");
    moved.Empty();
    EXPECT_TRUE(moved.IsEmpty());
    EXPECT_EQ(moved.GetLength(), 0);
}

TEST(CSysStringA, CaseAndNumbers) {
    CSysStringA s("Via: SIP/2.0 \xC3\x89t\xC3\xA9");
    s.MakeLower();
    EXPECT_EQ(Text(s), "via: sip/2.0 \xC3\x89t\xC3\xA9");
    s.MakeUpper();
    EXPECT_EQ(Text(s), "VIA: SIP/2.0 \xC3\x89T\xC3\xA9");
    CSysStringA none;
    none.MakeLower();  // the shared literal is never written
    EXPECT_TRUE(none.IsEmpty());

    // Conversion skips leading spaces, accepts a plus sign and stops at the first non-digit, so "
    // 42x" gives 42. Values above 4294967295 stay at that maximum instead of wrapping, a negative
    // number gives 0, and leading zeros do not mean octal.
    struct Case {
        const char* text;
        std::uint32_t want;
    } cases[] = {
        {"123", 123},
        {" 42x", 42},
        {"", 0},
        {nullptr, 0},
        {"abc", 0},
        {"+7", 7},
        {"-1", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999", 4294967295u},
        {"0007", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CSysStringA(c.text).ToUInt(), c.want) << (c.text ? c.text : "(null)");
        EXPECT_EQ(TextToUInt(c.text), c.want);
    }
}

TEST(CSysStringA, LowerCaseKeyMovesTheText) {
    CSysStringA source("Route-Key-ABC");
    // The argument is emptied by the call, so a caller that still needs the original spelling must
    // copy it beforehand.
    CSysStringA key = LowerCaseKey(source);
    EXPECT_EQ(Text(key), "route-key-abc");
    EXPECT_TRUE(source.IsEmpty());
    CSysStringA empty;
    EXPECT_TRUE(LowerCaseKey(empty).IsEmpty());
}

// Where string buffers come from, and that moving never carries arena memory into an
// object that outlives the callback.
TEST(CSysStringA, BufferOwnerFollowsTheObject) {
    // Each flag starts as the opposite of what is expected below, so a body that never ran or
    // stopped early fails the test.
    bool stackArena = false, heapArena = true, movedArena = true, copiedArena = true, keyArena = true;
    bool arenaObjGlobal = false, arenaObjWebRTC = true, webrtcStackArena = false;
    std::string movedText, keyText;
    OnDispatcherThread([&] {
        // The buffer's home follows the address of the string object: one on the stack may use the
        // arena, while the heap object created next must not, because it can outlive the arena.
        CSysStringA onStack("a temporary text of the callback");
        stackArena = IsArenaStringBuffer(onStack.GetText());

        auto onHeap = std::make_unique<CSysStringA>("kept beyond the callback");
        heapArena = IsArenaStringBuffer(onHeap->GetText());

        // Moving cannot simply hand over the pointer here: the source buffer is arena memory and
        // the target lives on the heap, so the text has to be copied.
        auto moved = std::make_unique<CSysStringA>(std::move(onStack));
        movedArena = IsArenaStringBuffer(moved->GetText());
        movedText = moved->GetText();

        CSysStringA formatted;
        formatted.Format("%s-%d", "x", 1);
        auto copied = std::make_unique<CSysStringA>(formatted);
        copiedArena = IsArenaStringBuffer(copied->GetText());

        CSysStringA source("Key");
        // The heap object exists before the assignment, so this covers move assignment, where the
        // constructor case above covered move construction.
        auto key = std::make_unique<CSysStringA>();
        *key = LowerCaseKey(source);
        keyArena = IsArenaStringBuffer(key->GetText());
        keyText = key->GetText();

        // The string object itself is placed in arena memory. With the global copy its buffer
        // comes from the arena too; with the WebRTC copy, tested below, an object in this position
        // gets a heap buffer.
        void* place = ThreadArenaAlloc(sizeof(CSysStringA));
        auto* inArena = new (place) CSysStringA("inside an arena structure");
        arenaObjGlobal = IsArenaStringBuffer(inArena->GetText());
        // Placement new has no matching delete, so the destructor is called by hand, while the
        // context still exists. Under the WebRTC copy this is also what releases the heap buffer.
        inArena->~CSysStringA();
    });
    OnDispatcherThread<CopyWebRTC>([&] {
        CSysStringA onStack("webrtc temporary");
        webrtcStackArena = IsArenaStringBuffer(onStack.GetText());
        void* place = KezSystemWebRTC::ThreadArenaAlloc(sizeof(CSysStringA));
        auto* inArena = new (place) CSysStringA("inside an arena structure");
        arenaObjWebRTC = IsArenaStringBuffer(inArena->GetText());
        inArena->~CSysStringA();
    });
    EXPECT_TRUE(stackArena);
    EXPECT_FALSE(heapArena);
    EXPECT_FALSE(movedArena);
    EXPECT_EQ(movedText, "a temporary text of the callback");
    EXPECT_FALSE(copiedArena);
    EXPECT_FALSE(keyArena);
    EXPECT_EQ(keyText, "key");
    EXPECT_TRUE(arenaObjGlobal);
    EXPECT_TRUE(webrtcStackArena);
    EXPECT_FALSE(arenaObjWebRTC);

    // Without a dispatcher context everything is heap.
    CSysStringA plain("plain thread");
    EXPECT_FALSE(IsArenaStringBuffer(plain.GetText()));
}

TEST(CSysStringA, HeapBufferIsStolenByMove) {
    CSysStringA a("heap text");
    // This thread has no context, so the buffer is heap memory and the move can pass the pointer
    // itself on, in contrast to the arena case above.
    const char* buffer = a.GetText();
    CSysStringA b(std::move(a));
    EXPECT_EQ(b.GetText(), buffer);
    EXPECT_TRUE(a.IsEmpty());  // a moved-from string is empty
}

TEST(CSysStringA, ThreadNameCopy) {
    // The old text makes it visible that the getter empties its argument when the thread has no
    // context.
    CSysStringA name("stale");
    GetCurrentThreadName(name);
    EXPECT_TRUE(name.IsEmpty());
    std::string seen;
    std::thread t([&] {
        CreateThreadContext<CopyWebRTC>("xKezServerThreadOpenAI");
        CSysStringA n;
        KezSystemWebRTC::GetCurrentThreadName(n);
        seen = n.GetText();
        GetCurrentThreadName(n);  // the global copy has no context here
        // The two runtime copies keep separate contexts. A name leaking from one to the other
        // would add the "!" and break the comparison after the join.
        if (!n.IsEmpty()) seen += "!";
        FreeThreadContext<CopyWebRTC>();
    });
    t.join();
    EXPECT_EQ(seen, "xKezServerThreadOpenAI");
}

// ---- UTF-16 -----------------------------------------------------------------------------

struct Utf8Case {
    const char* what;
    const char* utf8;
    std::u16string utf16;  // empty: does not convert
};

// Some literals are split because a hex escape takes in every hex digit that follows: "\xAC5"
// would be read as one escape. The refused rows would decode to something if the bits were merely
// unpacked: the overlong forms all give 0x2F, "\xED\xA0\x80" gives the surrogate 0xD800, and
// "\xF4\x90\x80\x80" gives 0x110000, just past the highest code point.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "abc", u"abc"},
    {"two bytes", "caf\xC3\xA9", u"caf\u00E9"},
    {"three bytes",
     "\xE2\x82\xAC"
     "5",
     u"\u20AC5"},
    {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
    {"highest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
    {"truncated two", "ab\xC3", u""},
    {"truncated four", "\xF0\x9F\x98", u""},
    {"lone continuation",
     "a\x80"
     "b",
     u""},
    {"overlong slash", "\xC0\xAF", u""},
    {"overlong three", "\xE0\x80\xAF", u""},
    {"overlong four", "\xF0\x80\x80\xAF", u""},
    {"encoded surrogate", "\xED\xA0\x80", u""},
    {"above U+10FFFF", "\xF4\x90\x80\x80", u""},
    {"invalid byte", "a\xFF", u""},
    {"five byte lead", "\xF8\x88\x80\x80\x80", u""},
    {"bad continuation", "\xE2\x28\xA1", u""},
};

TEST(CSysStringW, FromUtf8) {
    for (const Utf8Case& c : kUtf8Cases) {
        SCOPED_TRACE(c.what);
        CSysStringW w(c.utf8);
        EXPECT_EQ(std::u16string(w.GetText()), c.utf16);

        // The two entry points treat bad input differently: the constructor yields an empty
        // string, while SetFromUTF8 returns false and keeps the earlier text.
        CSysStringW kept(u"previous");
        bool changed = kept.SetFromUTF8(c.utf8, static_cast<int>(std::strlen(c.utf8)));
        EXPECT_EQ(changed, !c.utf16.empty());
        EXPECT_EQ(std::u16string(kept.GetText()), c.utf16.empty() ? u"previous" : c.utf16);

        if (!c.utf16.empty()) {  // and back
            CSysStringA back(w);
            EXPECT_STREQ(back.GetText(), c.utf8);
        }
    }
    CSysStringW kept(u"previous");
    EXPECT_FALSE(kept.SetFromUTF8("abc", 0));
    EXPECT_FALSE(kept.SetFromUTF8(nullptr, 3));
    EXPECT_TRUE(kept.SetFromUTF8("abcdef", 2));
    EXPECT_EQ(std::u16string(kept.GetText()), u"ab");
}

TEST(CSysStringW, ToNarrow) {
    struct Case {
        const char* what;
        std::u16string wide;
        const char* narrow;
    } cases[] = {
        {"ascii", u"sip", "sip"},
        {"pair", u"\U0001F600!", "\xF0\x9F\x98\x80!"},
        {"lone high surrogate", std::u16string(1, char16_t(0xD800)) + u"a", ""},
        {"lone low surrogate", u"a" + std::u16string(1, char16_t(0xDC00)), ""},
        {"high at the end", u"a" + std::u16string(1, char16_t(0xDBFF)), ""},
        {"reversed pair", std::u16string{char16_t(0xDC00), char16_t(0xD800)}, ""},
        {"empty", u"", ""},
    };
    for (const Case& c : cases) {
        CSysStringA a(c.wide.c_str());
        EXPECT_STREQ(a.GetText(), c.narrow) << c.what;
        // Unlike SetFromUTF8, this assignment does not keep the earlier text on failure: "stale"
        // must be gone.
        CSysStringA b("stale");
        b.AssignWideString(CSysStringW(c.wide.c_str()));
        EXPECT_STREQ(b.GetText(), c.narrow) << c.what;
    }
}

TEST(CSysStringW, ToUTF8Buffers) {
    // The pointer and the size start with values that are not zero, so the test can tell that a
    // failed call clears both. The pointer is never read through.
    char* buffer = reinterpret_cast<char*>(1);
    std::size_t bytes = 7;
    EXPECT_FALSE(CSysStringW().ToUTF8(buffer, bytes, true));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(bytes, 0u);

    CSysStringW w(u"caf\u00E9");
    ASSERT_TRUE(w.ToUTF8(buffer, bytes, true));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::string(buffer, bytes), "caf\xC3\xA9");
    // The text is followed by at least 16 zero bytes, which are not part of the reported size of
    // 5.
    for (std::size_t i = bytes; i < bytes + 16; ++i) EXPECT_EQ(buffer[i], 0) << i;
    // With the heap flag the caller owns the buffer and releases it with std::free. The arena
    // buffer requested below is not freed by the caller.
    std::free(buffer);

    // Without the heap flag the buffer comes from the arena, so only a dispatcher thread
    // gets one.
    EXPECT_FALSE(w.ToUTF8(buffer, bytes, false));
    bool inArena = false;
    OnDispatcherThread<CopyWebRTC>([&] {
        char* b = nullptr;
        std::size_t n = 0;
        ASSERT_TRUE(w.ToUTF8(b, n, false));
        // The arena has to be asked inside the body, since the context is freed as soon as the
        // body returns.
        inArena = GetThreadContext<CopyWebRTC>()->arena.Contains(b) && n == 5;
    });
    EXPECT_TRUE(inArena);

    CSysStringW bad(std::u16string(1, char16_t(0xD800)).c_str());
    // Building a wide string does not check its surrogates; the lone unit is stored as it is, and
    // the error shows when it is converted.
    EXPECT_EQ(bad.GetLength(), 1);
    EXPECT_FALSE(bad.ToUTF8(buffer, bytes, true));
    EXPECT_EQ(buffer, nullptr);
}

TEST(CSysStringW, BuffersAndFormat) {
    CSysStringW w;
    char16_t* buffer = w.GetBufferSetLength(3);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(buffer) % alignof(char16_t), 0u);
    // The loop runs to index 3 inclusive, so it covers the terminator as well as the three
    // requested characters.
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(buffer[i], 0);
    buffer[0] = u'h';
    buffer[1] = u'i';
    // Three characters were requested but two are reported, because the length is taken up to the
    // first zero and not from the request.
    EXPECT_EQ(w.GetLength(), 2);
    EXPECT_EQ(w.GetBufferSetLength(-1), nullptr);
    EXPECT_TRUE(w.IsEmpty());

    // The result counts UTF-16 units, not bytes: the formatted text is 7 bytes of UTF-8 but 5
    // units. An empty result gives 0, which differs from the -1 of a failed conversion.
    EXPECT_EQ(w.Format("%d-%s", 5, "\xC3\xA9t\xC3\xA9"), 5);
    EXPECT_EQ(std::u16string(w.GetText()), u"5-\u00E9t\u00E9");
    EXPECT_EQ(w.Format("%s", "\xC3"), -1);
    EXPECT_EQ(std::u16string(w.GetText()), u"5-\u00E9t\u00E9") << "unchanged when it does not convert";
    EXPECT_EQ(w.Format("%s", ""), 0);
    EXPECT_TRUE(w.IsEmpty());

    CSysStringW a(u"x"), b(a), c(std::move(b));
    EXPECT_EQ(std::u16string(c.GetText()), u"x");
    c = a;
    c.AssignWideText(nullptr);
    EXPECT_TRUE(c.IsEmpty());
    c.AssignText("\xC3");
    EXPECT_TRUE(c.IsEmpty());
}

}  // namespace
