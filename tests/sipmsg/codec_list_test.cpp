/*
 * Checks the ordered codec list used for SDP: how digit strings, single adds and a remote list
 * become entries of codec index and payload type. Digits and Entries read a list back through
 * GetDigits and GetAt, so the tests can compare order as well as content. The last test covers
 * NormalizeCodecDigitsSIP, which filters a digit string without a list.
 */
#include "sip/message/codec_list.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

std::string Digits(const CCodecListSIP& list) {
    CSysStringA d;
    list.GetDigits(d);
    return d.GetText();
}

std::vector<std::pair<int, int>> Entries(const CCodecListSIP& list) {
    std::vector<std::pair<int, int>> out;
    int index = 0, pt = 0;
    for (int i = 0; list.GetAt(i, index, pt); ++i) out.emplace_back(index, pt);
    return out;
}

TEST(CodecList, DigitsInAndOut) {
    struct Case {
        const char* in;
        const char* digits;
    } cases[] = {
        // iLBC (1) has no coder in this build, so no list ever holds it.
        {"8532", "8532"},
        {"333", "3"},
        {"12345678901", "234567890"},
        {"", "573204"},
        {nullptr, "573204"},
        {"8a5 x3", "853"},
        {"0000000000009", "0"},  // only the first ten characters are
                                 // looked at
        {"385", "385"},
        {"1", ""},
        {"11113", "3"},
    };
    // An empty or null string selects the default 573204, but "1" is not empty and ends as an
    // empty list. The ten-character limit comes before duplicates are removed, so the 9 behind the
    // zeros is lost.
    for (const Case& c : cases) {
        CCodecListSIP list;
        list.SetDigits(c.in);
        EXPECT_EQ(Digits(list), c.digits) << (c.in ? c.in : "(null)");
    }
}

TEST(CodecList, AddMovesAnExistingIndexToTheEndAndIgnoresUnknownOnes) {
    CCodecListSIP list;
    list.Add(3, 0);
    list.Add(8, 107);
    list.Add(3, 0);
    list.Add(10, 1);
    list.Add(-1, 1);
    EXPECT_EQ(Entries(list), (std::vector<std::pair<int, int>>{{8, 107}, {3, 0}}));
    int index = 0, pt = 0;
    EXPECT_FALSE(list.GetAt(2, index, pt));
    EXPECT_FALSE(list.GetAt(-1, index, pt));
}

TEST(CodecList, MatchRemoteKeepsTheRemoteOrderTypesAndOpusVariant) {
    CCodecListSIP local;
    local.SetDigits("83");
    CCodecListSIP remote;
    remote.Add(7, 111);
    remote.Add(2, 8);
    remote.Add(3, 0);
    // Index 7 matches although the local list holds 8: both are Opus variants, and the remote's
    // index and type 111 win. Index 2 has no local partner and is dropped.
    EXPECT_TRUE(local.MatchRemote(remote));
    EXPECT_EQ(Entries(local), (std::vector<std::pair<int, int>>{{7, 111}, {3, 0}}));

    CCodecListSIP self;
    self.SetDigits("532");
    // Source and target are the same object here, so the entries must survive being read and
    // rewritten in one list.
    self.MatchRemote(self);
    EXPECT_EQ(Digits(self), "532");

    CCodecListSIP none;
    none.SetDigits("2");
    CCodecListSIP other;
    other.SetDigits("35");
    none.MatchRemote(other);
    EXPECT_FALSE(none.HasCodecs());
}

TEST(CodecList, SdpLinesCarryFixedTypesAndOneOpusEntry) {
    CCodecListSIP list;
    list.Add(9, 120);
    list.Add(7, 121);
    list.Add(4, 18);
    list.Add(3, 0);
    CSysStringA pts[kCodecCountSIP], maps[kCodecCountSIP], fmtps[kCodecCountSIP];
    // Indexes 9 and 7 both stand for Opus, so four adds give three lines; the Opus line uses 107,
    // not the 120 or 121 passed to Add.
    ASSERT_EQ(list.GetSdpLines(pts, maps, fmtps), 3);
    EXPECT_STREQ(pts[0].GetText(), "107");
    EXPECT_STREQ(maps[0].GetText(), "opus/48000/2");
    EXPECT_STREQ(fmtps[0].GetText(), "107 maxplaybackrate=48000; stereo=0; sprop-stereo=0; useinbandfec=0");
    EXPECT_STREQ(pts[1].GetText(), "18");
    EXPECT_STREQ(fmtps[1].GetText(), "18 annexb=no");
    EXPECT_STREQ(pts[2].GetText(), "0");
    EXPECT_STREQ(maps[2].GetText(), "PCMU/8000");
    EXPECT_TRUE(fmtps[2].IsEmpty());
    EXPECT_TRUE(pts[3].IsEmpty());
}

TEST(CodecList, NormalizeDropsTheCodecsTheHostMayNotChoose) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"4105", "5"}, {"", "8532"}, {nullptr, "8532"},
                 {"8x1", "8x"}, {"014", ""},  {"9753", "9753"}};
    // The digits 4, 1 and 0 are removed and other characters stay, so 4105 gives 5 and 8x1 gives
    // 8x. The default 8532 replaces empty input only: 014 filters down to an empty result.
    for (const Case& c : cases) {
        CSysStringA out;
        NormalizeCodecDigitsSIP(c.in, out);
        EXPECT_STREQ(out.GetText(), c.out) << (c.in ? c.in : "(null)");
    }
}

}  // namespace
