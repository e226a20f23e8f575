/*
 * Checks how one dial key text becomes a numeric code, with one table of texts that must convert
 * and one of texts that must be refused.
 */
#include "runtime/dtmf_digit.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseDigitDTMF, AcceptedTexts) {
    struct Case {
        const char* text;
        int32_t code;
    } cases[] = {
        {"0", 0},
        {"5", 5},
        {"9", 9},
        {"*", 10},
        {"#", 11},
        {"A", 12},
        {"a", 12},
        {"b", 13},
        {"C", 14},
        {"d", 15},
        {"R", 16},
        {"r", 16},
        {"FLASH", 16},
        {"flash", 16},
        {"FlAsH", 16},
        {"16", 16},
        {"10", 10},
        {"007", 7},
        {"0000000000000016", 16},
    };
    for (const auto& c : cases) {
        // No row expects -1, so a call that returns true without writing the code still fails the
        // comparison, even for "0".
        int32_t code = -1;
        EXPECT_TRUE(ParseDigitDTMF(c.text, code)) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
}

TEST(ParseDigitDTMF, RejectedTexts) {
    // The overflow rows aim at 32-bit wrapping: 4294967296 would become 0 and 4294967312 would
    // become 16, both accepted codes.
    const char* cases[] = {
        "17", "99", "4294967296", "4294967312",  // wraps to 16 if the scan overflowed
        "",   "E",  "x",          "**",         "1a", "a1", " 1", "1 ", "-1", "+1", "FLASHX", "FLAS", "1.0",
    };
    for (const char* text : cases) {
        int32_t code = -7;
        EXPECT_FALSE(ParseDigitDTMF(text, code)) << "'" << text << "'";
        EXPECT_EQ(code, -7) << "the code is left alone on failure: '" << text << "'";
    }
    int32_t code = -7;
    EXPECT_FALSE(ParseDigitDTMF(nullptr, code));
}

}  // namespace
