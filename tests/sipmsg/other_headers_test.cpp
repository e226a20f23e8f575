/*
 * Adds headers to one text tree, then reads them back by printing and by name lookup. The order of
 * the adds matters to the later checks, because printing picks entries by index and a lookup
 * returns the earliest match.
 */
#include "sip/message/other_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(OtherHeaders, KeptByNameAndWrittenWithTheFirstLetterRaised) {
    CTextArenaScopeSIP scope;
    CTextMsgSIP h;
    CTextTreeSIP* tree;
    ASSERT_EQ(InitTextTreeSIP(&tree, &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, " zeta ", " 1 ", &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "allow-events", "presence, refer", &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "x-empty", nullptr, &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "o", "presence", &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "k", "100rel", &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "Refer-To", "<sip:a@h>", &h), 0);
    ASSERT_EQ(AddOtherHeaderSIP(tree, "r", "<sip:b@h>", &h), 0);
    // A name of blanks alone is refused, while " zeta " is accepted and trimmed.
    EXPECT_EQ(AddOtherHeaderSIP(tree, "  ", "x", &h), -1);
    EXPECT_EQ(tree->printState, kTextTreeChangedSIP);

    struct Out {
        int index;
        const char* text;
    } outs[] = {{0, "Zeta: 1"}, {1, "Allow-events: presence, refer"}, {2, "X-empty: "}, {3, "O: presence"}};
    // A null value still prints its name, colon and space.
    for (const Out& o : outs) {
        char* text = nullptr;
        ASSERT_EQ(PrintOtherHeaderSIP(TextListAt<CTextParamSIP>(&tree->otherHeaders, o.index), &text, &h), 0);
        EXPECT_STREQ(text, o.text);
    }

    struct Find {
        const char* name;
        const char* value;
    } finds[] = {{"ZETA", "1"},
                 {"Event", "presence"},
                 {"SUPPORTED", "100rel"},
                 {"refer-to", "<sip:a@h>"},
                 {"R", "<sip:a@h>"},
                 {"subject", nullptr},
                 {"Allow-Events", "presence, refer"}};
    // Short and long names match in both directions: "Event" finds the entry stored as "o", and
    // "R" finds "Refer-To", which was added before "r".
    for (const Find& f : finds) {
        CTextParamSIP* p = FindOtherHeaderSIP(tree, f.name);
        if (!f.value) {
            EXPECT_EQ(p, nullptr) << f.name;
            continue;
        }
        ASSERT_NE(p, nullptr) << f.name;
        EXPECT_STREQ(p->value, f.value) << f.name;
    }
    // The compact form matches from a later position too.
    CTextParamSIP* second = FindOtherHeaderSIP(tree, "Refer-To", 6);
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second->value, "<sip:b@h>");
}

}  // namespace
