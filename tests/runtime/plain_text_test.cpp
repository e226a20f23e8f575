/*
 * Pins down the edge cases of the bounded text helpers: searching within a given length,
 * formatting and copying into fixed buffers, and small queries that accept null. The buffer
 * functions return the length of the text that ends up stored, cut to leave room for a terminator.
 * Several cases reuse one buffer, so each result depends on the calls before it.
 */
#include "runtime/plain_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PlainText, FindTextNoCaseStaysInsideLength) {
    const char data[] = {'a', 'b', 'C', 'x', 'y'};  // not terminated
    struct Case {
        // The match must lie wholly inside this length: "cx" is found at 2 with length 5, but not
        // with length 3, although the x follows in memory.
        int length;
        const char* text;
        int want;
    } cases[] = {
        {5, "c", 2},  {5, "CXY", 2}, {3, "c", 2},       {3, "cx", -1},   {5, "", -1}, {5, nullptr, -1},
        {0, "a", -1}, {-1, "a", -1}, {5, "abcxyz", -1}, {5, "abcxy", 0}, {2, "B", 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FindTextNoCase(data, c.length, c.text), c.want)
            << c.length << " " << (c.text ? c.text : "(null)");
    EXPECT_EQ(FindTextNoCase(nullptr, 3, "a"), -1);
    EXPECT_TRUE(TextContainsNoCase("Content-Length", "LENGTH"));
    EXPECT_FALSE(TextContainsNoCase(nullptr, "a"));
}

TEST(PlainText, FormatText) {
    char buffer[8];
    struct Case {
        int size;
        const char* format;
        // This is the stored length, not the wanted one: eight characters into eight bytes give 7,
        // where snprintf would return 8.
        int want;
        const char* text;
    } cases[] = {
        {8, "%d", 3, "123"},                                          // fits
        {8, "1234567", 7, "1234567"}, {8, "12345678", 7, "1234567"},  // cut: size - 1
        {4, "abcdef", 3, "abc"},      {1, "abc", 0, ""},
        {8, nullptr, 0, ""},  // no format empties the buffer
    };
    for (const Case& c : cases) {
        // Filling the buffer first means that a terminator found later was written by FormatText.
        std::memset(buffer, '#', sizeof buffer);
        // Only "%d" consumes an argument, so the other formats are called without one.
        int n = c.format && std::strcmp(c.format, "%d") == 0 ? FormatText(buffer, c.size, c.format, 123)
                                                             : FormatText(buffer, c.size, c.format);
        EXPECT_EQ(n, c.want) << (c.format ? c.format : "(null)");
        EXPECT_STREQ(buffer, c.text);
    }
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(FormatText(buffer, 0, "abc"), 0);
    EXPECT_EQ(buffer[0], '#') << "size 0: nothing written";
    EXPECT_EQ(FormatText(buffer, -5, "abc"), 0);
    EXPECT_EQ(FormatText(nullptr, 8, "abc"), 0);
}

TEST(PlainText, BoundedCopies) {
    char buffer[6] = "old";
    EXPECT_EQ(CopyText(buffer, sizeof buffer, nullptr), 0);
    EXPECT_STREQ(buffer, "old") << "an empty source changes nothing";
    EXPECT_EQ(CopyText(buffer, sizeof buffer, "abcdefgh"), 5);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(CopyText(buffer, sizeof buffer, "ab"), 2);
    EXPECT_EQ(AppendText(buffer, sizeof buffer, "cd"), 4);
    // Four characters are stored and five fit, so only "e" is added; the result is the total
    // length, not the number appended.
    EXPECT_EQ(AppendText(buffer, sizeof buffer, "efgh"), 5);
    EXPECT_STREQ(buffer, "abcde");
    EXPECT_EQ(AppendText(buffer, sizeof buffer, ""), 5);
    // With no terminator within its size, the buffer counts as full: the last x gives way to a
    // terminator and nothing is appended.
    char unterminated[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(AppendText(unterminated, sizeof unterminated, "y"), 3);
    EXPECT_STREQ(unterminated, "xxx");
    EXPECT_EQ(CopyText(nullptr, 4, "a"), 0);

    char16_t wide[4] = u"old";
    // Wide sizes count char16_t units, not bytes, so 4 leaves room for three units and the
    // terminator.
    EXPECT_EQ(CopyWideText(wide, 4, u""), 0);
    EXPECT_EQ(std::u16string(wide), u"old");
    EXPECT_EQ(CopyWideText(wide, 4, u"abcdef"), 3);
    EXPECT_EQ(std::u16string(wide), u"abc");
}

TEST(PlainText, SmallHelpers) {
    EXPECT_EQ(TextLength(nullptr), 0);
    EXPECT_EQ(TextLength("abc"), 3);
    EXPECT_TRUE(IsEmptyText(""));
    EXPECT_TRUE(IsEmptyText(nullptr));
    const char* t = "a:b";
    EXPECT_EQ(FindCharInText(t, ':'), t + 1);
    EXPECT_EQ(FindCharInText(t, '#'), nullptr);
    EXPECT_EQ(FindCharInText("", 'a'), nullptr);
    EXPECT_EQ(FindCharInText(nullptr, 'a'), nullptr);

    EXPECT_TRUE(WideTextEqualsNoCase(u"Opus", u"OPUS"));
    // Two empty texts do not count as equal, so callers cannot use this as a plain equality test.
    EXPECT_FALSE(WideTextEqualsNoCase(u"", u""));
    EXPECT_FALSE(WideTextEqualsNoCase(u"a", nullptr));
    // These two differ only in bit 0x20, just as upper and lower case letters do, so folding
    // without a letter range check would match them.
    EXPECT_FALSE(WideTextEqualsNoCase(u"[", u"{"));
    EXPECT_FALSE(WideTextEqualsNoCase(u"\u00C9t\u00C9", u"\u00E9t\u00E9")) << "only ASCII letters fold";
    EXPECT_FALSE(WideTextEqualsNoCase(u"Opus", u"Opu"));
    EXPECT_TRUE(IsEmptyWideText(nullptr));
    EXPECT_EQ(WideTextLength(u"abcd"), 4);
}

}  // namespace
