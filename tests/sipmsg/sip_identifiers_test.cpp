/*
 * Tests the generators of branches, tags and Call-IDs, the functions that add a tag to a header,
 * and the random source. Branches and tags draw on a shared counter in which -1 means that no
 * start has been drawn yet. Tests that set the counter put it back through CounterGuard, so later
 * tests go on from the old value. The rest check the shape, uniqueness and length of the texts.
 */
#include "sip/message/sip_identifiers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unordered_set>

#include "runtime/kez_string.h"

namespace {

// An empty text fails, so a generator that wrote nothing cannot pass.
bool IsLowerHex(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Restores the shared counter after a test that sets it.
struct CounterGuard {
    // Read when the guard is built, so the guard must be declared before the test sets the
    // counter.
    int64_t saved = GetIdentifierCounterSIP();
    ~CounterGuard() { SetIdentifierCounterSIP(saved); }
};

TEST(Identifiers, FirstUseDrawsTheCounterStartAndEachUseTakesTheNextValue) {
    CounterGuard guard;
    SetIdentifierCounterSIP(-1);
    CSysStringA branch;
    NewBranchSIP(branch);
    // The counter holds the next value to hand out, so the one used in the branch is one less.
    const int64_t start = GetIdentifierCounterSIP() - 1;
    EXPECT_GE(start, 0);  // a product of two 31-bit numbers
    const std::string b = branch.GetText();
    ASSERT_EQ(b.rfind(kBranchCookieSIP, 0), 0u);
    EXPECT_EQ(b.find(std::string(kBranchCookieSIP) +
                     [&] {
                         char t[32];
                         std::snprintf(t, sizeof t, "%llx", static_cast<unsigned long long>(start));
                         return std::string(t);
                     }()),
              0u);
    CSysStringA tag;
    NewResponseTagSIP(tag);
    EXPECT_EQ(GetIdentifierCounterSIP(), start + 2);
}

TEST(Identifiers, RequestTagNeverTakesTheNoStartMarkAsItsSecondValue) {
    CounterGuard guard;
    SetIdentifierCounterSIP(-2);
    CSysStringA tag;
    NewRequestTagSIP(tag);
    const std::string t = tag.GetText();
    // x = -2 is written last; the second value was drawn anew, not -1.
    ASSERT_GT(t.size(), 16u);
    EXPECT_EQ(t.substr(t.size() - 16), "fffffffffffffffe");
    EXPECT_NE(GetIdentifierCounterSIP(), -1);
    // Plain counting would go from -2 over -1 to 0, so 0 here would mean that the mark had been
    // used as a value.
    EXPECT_NE(GetIdentifierCounterSIP(), 0);
    EXPECT_TRUE(IsLowerHex(t));
}

TEST(Identifiers, ShapesOfEveryGenerator) {
    for (int i = 0; i < 100; ++i) {
        CSysStringA branch, rtag, qtag, callId;
        NewBranchSIP(branch);
        NewResponseTagSIP(rtag);
        NewRequestTagSIP(qtag);
        NewCallIdSIP(callId);
        const std::string b = branch.GetText();
        ASSERT_EQ(b.rfind("z9hG4bK", 0), 0u);
        EXPECT_TRUE(IsLowerHex(b.substr(7))) << b;
        EXPECT_TRUE(IsLowerHex(rtag.GetText())) << rtag.GetText();
        EXPECT_TRUE(IsLowerHex(qtag.GetText())) << qtag.GetText();
        const std::string c = callId.GetText();
        const size_t at = c.find('@');
        ASSERT_NE(at, std::string::npos) << c;
        EXPECT_TRUE(IsLowerHex(c.substr(0, at))) << c;
        EXPECT_EQ(c.size() - at - 1, 36u) << c;  // the GUID text
    }
}

TEST(Identifiers, NoRepeatInAMillionDraws) {
    struct Gen {
        const char* name;
        void (*make)(CSysStringA&);
    } gens[] = {{"branch", NewBranchSIP},
                {"response tag", NewResponseTagSIP},
                {"request tag", NewRequestTagSIP},
                {"call id", NewCallIdSIP}};
    constexpr int kDraws = 1000000;
    for (const Gen& g : gens) {
        // A new set for each generator, so only repeats within one kind count. The second member
        // of emplace's result is false when the text was already there.
        std::unordered_set<std::string> seen;
        seen.reserve(kDraws);
        CSysStringA s;
        for (int i = 0; i < kDraws; ++i) {
            g.make(s);
            ASSERT_TRUE(seen.emplace(s.GetText()).second)
                << g.name << " repeated after " << i << ": " << s.GetText();
        }
    }
}

// A tag already in the header wins over the given one, and parameters after it stay. Without one,
// an empty or null argument asks for a generated tag.
TEST(Identifiers, AddTagKeepsAnExistingTagInAnyCase) {
    struct Case {
        const char* header;
        const char* tag;
        const char* expected;  // null: a new tag is appended
    } cases[] = {
        {"<sip:bob@example.com>", "abc", "<sip:bob@example.com>;tag=abc"},
        {"<sip:bob@example.com>;TAG=XYZ", "abc", "<sip:bob@example.com>;TAG=XYZ"},
        {"\"Bob\" <sip:bob@example.com>;tag=1;x=2", "", "\"Bob\" <sip:bob@example.com>;tag=1;x=2"},
        {"<sip:bob@example.com>", "", nullptr},
        {"<sip:bob@example.com>", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        CSysStringA out;
        AddTagSIP(c.header, c.tag, out);
        if (c.expected) {
            EXPECT_STREQ(out.GetText(), c.expected) << c.header;
            continue;
        }
        const std::string o = out.GetText();
        const std::string prefix = std::string(c.header) + ";tag=";
        ASSERT_EQ(o.rfind(prefix, 0), 0u) << o;
        EXPECT_TRUE(IsLowerHex(o.substr(prefix.size()))) << o;
    }
    CSysStringA a, b;
    AddNewTagSIP("<sip:x@y>", a);
    AddNewTagSIP("<sip:x@y>", b);
    EXPECT_FALSE(a.EqualsString(b));

    // A result past the identifier buffer is cut, never overrun.
    const std::string longHeader(5000, 'a');
    // The full result would have 5006 characters, 5000 plus ";tag=t".
    CSysStringA cut;
    AddTagSIP(longHeader.c_str(), "t", cut);
    EXPECT_EQ(cut.GetLength(), 2047);
}

TEST(Identifiers, RandomNumbersStayIn31Bits) {
    uint32_t orBits = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t v = RandomUInt31SIP();
        ASSERT_LE(v, 0x7FFFFFFFu);
        // Collects every bit seen. A bit set half the time stays clear through 2000 draws with a
        // chance of only 2 to the power of -2000, so a gap means a stuck bit.
        orBits |= v;
    }
    EXPECT_EQ(orBits, 0x7FFFFFFFu);  // every bit below the top one is used
}

}  // namespace
