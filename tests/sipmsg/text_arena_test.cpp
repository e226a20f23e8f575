/*
 * Checks the memory that SIP texts are built in, and the text helpers that use it. A handle made
 * on a caller's buffer takes blocks from that buffer and fails at its end; a default handle takes
 * them from the arena that a live CTextArenaScopeSIP gives the calling thread, so the scope has to
 * come before the first allocation. Copies, list nodes, parameters and the header tree draw on the
 * handle passed to them, and running out shows as null or -1.
 */
#include "sip/message/text_arena.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sip/message/text_tree.h"

namespace {

TEST(TextArena, ZeroByteRequestGivesTerminatedBlock) {
    alignas(16) uint8_t area[64];
    // The fill makes sure that the zero at p[0] comes from the allocator and not from a buffer
    // that was already clear.
    std::memset(area, 0xAB, sizeof area);
    CTextMsgSIP h(area, sizeof area);
    auto* p = static_cast<char*>(TextArenaAlloc(0, &h));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[0], '\0');
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
}

TEST(TextArena, CallerAreaFailsAtItsEndWithoutWritingPastIt) {
    // The handle is told only of the first part; the 64 bytes of 0xCD behind it are a guard that
    // shows a write past the end.
    std::vector<uint8_t> buffer(kTextAreaQuickSIP + 64, 0xCD);
    CTextMsgSIP h(buffer.data(), kTextAreaQuickSIP);
    int blocks = 0;
    while (TextArenaAlloc(100, &h)) ++blocks;
    // At least 21 blocks, or 2100 bytes of content, must be served first, so an allocator that
    // fails at once does not pass.
    EXPECT_GT(blocks, 20);
    EXPECT_LE(h.offset, kTextAreaQuickSIP);
    for (size_t i = kTextAreaQuickSIP; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xCD) << i;
    // A failing parse returns -1 once the area is used up.
    CTextTreeSIP* tree = nullptr;
    EXPECT_EQ(InitTextTreeSIP(&tree, &h), -1);
    EXPECT_EQ(tree, nullptr);
    // Huge requests never wrap the size arithmetic.
    EXPECT_EQ(TextArenaAlloc(SIZE_MAX, &h), nullptr);
    // Adding one byte to SIZE_MAX already wraps to 0; SIZE_MAX - 3 survives that and would wrap
    // only when rounded up to an alignment.
    EXPECT_EQ(TextArenaAlloc(SIZE_MAX - 3, &h), nullptr);
}

TEST(TextArena, NullBaseWithoutThreadArenaFails) {
    // A new thread has no arena, whatever the thread that runs the tests has set up.
    std::thread([] {
        CTextMsgSIP h;
        EXPECT_EQ(TextArenaAlloc(1, &h), nullptr);
        CTextTreeSIP* tree = nullptr;
        EXPECT_EQ(InitTextTreeSIP(&tree, &h), -1);
        EXPECT_EQ(TextArenaCopy("abc", &h), nullptr);
    }).join();
}

TEST(TextArena, ScopeGivesAPlainThreadAnArena) {
    std::thread([] {
        {
            CTextArenaScopeSIP scope;
            CTextMsgSIP h;
            char* text = TextArenaCopy("hello", &h);
            // A fatal assertion returns from the lambda only, so the join still runs.
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, "hello");
            scope.Reset();
            EXPECT_NE(TextArenaAlloc(10, &h), nullptr);
        }
        // A fresh handle, so that the failure is due to the ended scope and not to anything the
        // earlier handle held.
        CTextMsgSIP h;
        EXPECT_EQ(TextArenaAlloc(1, &h), nullptr);  // gone with the scope
    }).join();
}

TEST(TextArena, GrowCopiesOnlyTheOldContent) {
    // The old block ends exactly where its heap area ends, so copying a single byte more
    // than its content is an overflow the address sanitizer reports.
    CTextMsgSIP probe(nullptr, 0);
    alignas(16) uint8_t scratch[64];
    probe.base = scratch;
    probe.capacity = sizeof scratch;
    // One 5-byte request on a roomy buffer measures what such a block costs in full; an area of
    // just that size then holds it with nothing to spare.
    TextArenaAlloc(5, &probe);
    const uint32_t exact = probe.offset;
    auto area = std::make_unique<uint8_t[]>(exact);
    CTextMsgSIP h(area.get(), exact);
    auto* old = static_cast<char*>(TextArenaAlloc(5, &h));
    ASSERT_NE(old, nullptr);
    std::memcpy(old, "abcde", 5);

    CTextArenaScopeSIP scope;
    CTextMsgSIP thread;
    auto* grown = static_cast<char*>(TextArenaGrow(old, 40, &thread));
    ASSERT_NE(grown, nullptr);
    EXPECT_STREQ(grown, "abcde");
    // Index 40 is one past the 40 bytes asked for: the terminator behind the block is part of the
    // promise.
    for (int i = 5; i <= 40; ++i) EXPECT_EQ(grown[i], 0) << i;
    // Shrinking keeps what fits.
    auto* small = static_cast<char*>(TextArenaGrow(grown, 2, &thread));
    ASSERT_NE(small, nullptr);
    EXPECT_STREQ(small, "ab");
}

TEST(TextArena, ListAppendGetAndDiscard) {
    alignas(16) uint8_t area[1024];
    CTextMsgSIP h(area, sizeof area);
    CTextListSIP list{};
    int a = 1, b = 2, c = 3;
    EXPECT_EQ(TextListAppend(&list, &a, &h), 1);
    EXPECT_EQ(TextListAppend(&list, &b, &h), 2);
    EXPECT_EQ(TextListAppend(&list, &c, &h), 3);
    // The list keeps the pointer it was given, so the address itself must come back.
    EXPECT_EQ(TextListGet(&list, 0), &a);
    EXPECT_EQ(TextListGet(&list, 2), &c);
    EXPECT_EQ(TextListGet(&list, 3), nullptr);
    EXPECT_EQ(TextListGet(&list, -1), nullptr);
    EXPECT_EQ(TextListAtEnd(&list, 2), 0);
    EXPECT_EQ(TextListAtEnd(&list, 3), 1);
    EXPECT_EQ(TextListAtEnd(nullptr, 0), -1);
    EXPECT_EQ(TextListAppend(nullptr, &a, &h), -1);
    TextListDiscard(&list);
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(TextListGet(&list, 0), nullptr);
    EXPECT_EQ(TextListAppend(&list, &b, &h), 1);
    EXPECT_EQ(TextListGet(&list, 0), &b);
}

TEST(TextArena, TextOperations) {
    char text[] = " \t\r\na b\r\n \t";
    EXPECT_EQ(TrimTextInPlace(text), 0);
    EXPECT_STREQ(text, "a b");
    char spaces[] = "    ";
    TrimTextInPlace(spaces);
    EXPECT_STREQ(spaces, "");
    EXPECT_EQ(TrimTextInPlace(nullptr), -1);

    char dest[8];
    std::memset(dest, 'x', sizeof dest);
    CopyTextTrimmed(dest, "  ab  ", 6);
    EXPECT_STREQ(dest, "ab");
    // Byte 5 lies beyond the terminator of "ab" at byte 2 and must still be cleared, not left as
    // 'x' or as a copied space.
    EXPECT_EQ(dest[5], '\0');
    CopyTextTrimmed(dest, "   ", 3);
    EXPECT_STREQ(dest, "");

    // The characters are a, \, ", b, ", c: the quote at index 2 is escaped, so the one at index 4
    // is found.
    const char* q = "a\\\"b\"c";
    EXPECT_EQ(FindUnescapedQuote(q), q + 4);
    const char* first = "\"abc";
    EXPECT_EQ(FindUnescapedQuote(first), first);
    const char* even = "a\\\\\"";  // two backslashes: the quote is not escaped
    EXPECT_EQ(FindUnescapedQuote(even), even + 3);
    EXPECT_EQ(FindUnescapedQuote("none"), nullptr);
}

TEST(TextArena, CopiesAndParams) {
    alignas(16) uint8_t area[1024];
    CTextMsgSIP h(area, sizeof area);
    EXPECT_EQ(TextArenaCopy(nullptr, &h), nullptr);
    char* out = nullptr;
    EXPECT_EQ(TextArenaCopyNonEmpty("", &out, &h), -1);
    EXPECT_EQ(TextArenaCopyNonEmpty(nullptr, &out, &h), -1);
    EXPECT_EQ(TextArenaCopyNonEmpty("x", &out, &h), 0);
    EXPECT_STREQ(out, "x");

    CTextListSIP list{};
    char name[] = " tag ";
    char value[] = "\t1234 ";
    ASSERT_EQ(AddTextParamSIP(&list, name, value, &h), 0);
    char flag[] = "lr";
    // A flag has a null value, which keeps it apart from a parameter with a text; the lookup below
    // also shows that names match without regard to case.
    ASSERT_EQ(AddTextParamSIP(&list, flag, nullptr, &h), 0);
    auto* p = TextListAt<CTextParamSIP>(&list, 0);
    EXPECT_STREQ(p->name, "tag");
    EXPECT_STREQ(p->value, "1234");
    EXPECT_EQ(FindTextParamSIP(&list, "LR")->value, nullptr);
}

TEST(TextArena, DecimalNumbersAreRangeChecked) {
    struct Case {
        const char* text;
        int port;
    } cases[] = {{"5060", 5060}, {"1", 1},     {"65535", 65535}, {"0", 0},   {"65536", -1},
                 {"", -1},       {"50a0", -1}, {"-1", -1},       {"+5", -1}, {"99999999999999999999999", -1},
                 {"00080", 80}};
    for (const Case& c : cases) EXPECT_EQ(ParsePortSIP(c.text), c.port) << c.text;
    uint64_t v = 0;
    // The largest 64-bit value passes; the next one differs only in its last digit, so the
    // overflow check must cover the final addition too.
    EXPECT_EQ(ParseDecimalSIP("18446744073709551615", 0, UINT64_MAX, &v), 0);
    EXPECT_EQ(v, UINT64_MAX);
    EXPECT_EQ(ParseDecimalSIP("18446744073709551616", 0, UINT64_MAX, &v), -1);
}

TEST(TextArena, TreeStartsEmpty) {
    CTextArenaScopeSIP scope;
    CTextMsgSIP h;
    CTextTreeSIP* tree = nullptr;
    ASSERT_EQ(InitTextTreeSIP(&tree, &h), 0);
    EXPECT_EQ(tree->printState, kTextTreeCreatedSIP);
    EXPECT_EQ(tree->via.count, 0);
    EXPECT_EQ(tree->from, nullptr);
    EXPECT_EQ(tree->version, nullptr);
}

}  // namespace
