#include <gtest/gtest.h>

#include <vector>

#include "media/g711_codec.h"

namespace {

uint8_t EncodeOne(int32_t (*enc)(const int16_t*, int32_t, uint8_t*), int16_t s) {
    std::vector<int16_t> pcm(160, s);
    std::vector<uint8_t> out(160, 0x11);
    EXPECT_EQ(enc(pcm.data(), 320, out.data()), 160);
    return out[0];
}

TEST(G711, KnownCodes) {
    struct Case {
        int16_t sample;
        uint8_t mu, a;
    };
    const Case cases[] = {
        {0, 0xFF, 0xD5},  {1, 0xFF, 0xD5},   {2, 0xFF, 0xD5},     {3, 0xFF, 0xD5},      {-1, 0xFF, 0xD5},
        {-4, 0x7E, 0x55}, {-16, 0x7D, 0x54}, {32767, 0x80, 0xAA}, {-32768, 0x00, 0x2A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(EncodeOne(EncodeMuLawBlock, c.sample), c.mu);
        EXPECT_EQ(EncodeOne(EncodeALawBlock, c.sample), c.a);
    }
    EXPECT_EQ(kMuLawDecodeTable[0x00], -32124);
    EXPECT_EQ(kMuLawDecodeTable[0x80], 32124);
    EXPECT_EQ(kMuLawDecodeTable[0xFF], 0);
    EXPECT_EQ(kALawDecodeTable[0x00], -5504);
    EXPECT_EQ(kALawDecodeTable[0x80], 5504);
    EXPECT_EQ(kALawDecodeTable[0xD5], 8);
    EXPECT_EQ(kALawDecodeTable[0x55], -8);
}

// Each code's expansion encodes back to that code, and expansions are strictly ordered: a
// wrong segment or quantisation step in either table breaks one of the two.
TEST(G711, TablesAreConsistent) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const int16_t mu = kMuLawDecodeTable[c];
        const int16_t a = kALawDecodeTable[c];
        if (c != 0x7F) {  // mu-law has two zeros (0x7F and 0xFF); zero encodes as 0xFF
            EXPECT_EQ(EncodeOne(EncodeMuLawBlock, mu), c);
        }
        EXPECT_EQ(EncodeOne(EncodeALawBlock, a), c);
    }
    // Positive mu-law codes 0xFF..0x80 grow in magnitude, A-law by sign-inverted even bits.
    for (int c = 0x80; c < 0xFF; ++c) EXPECT_GT(kMuLawDecodeTable[c], kMuLawDecodeTable[c + 1]);
    for (int k = 0; k < 127; ++k)
        EXPECT_LT(kALawDecodeTable[(k ^ 0x55) | 0x80], kALawDecodeTable[((k + 1) ^ 0x55) | 0x80]);
}

// The reference A-law encoder: negative inputs use the one's complement of the shifted value.
uint8_t ReferenceALaw(int16_t s) {
    static const int ends[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int v = s >> 3;
    int mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    int seg = 0;
    while (seg < 8 && v > ends[seg]) ++seg;
    if (seg >= 8) return static_cast<uint8_t>(0x7F ^ mask);
    const int q = seg < 2 ? (v >> 1) & 0x0F : (v >> seg) & 0x0F;
    return static_cast<uint8_t>(((seg << 4) | q) ^ mask);
}

// The A-law table takes a negative input's magnitude as it is. It matches the reference for
// every non-negative input; on 127 negative step boundaries its code is one step larger.
TEST(G711, ALawTableAgainstReference) {
    int differing = 0;
    for (int k = 0; k < 16384; ++k) {
        const int v = k >= 8192 ? k - 16384 : k;
        const uint8_t ours = kALawEncodeTable[k];
        const uint8_t ref = ReferenceALaw(static_cast<int16_t>(4 * v));
        if (v >= 0) {
            ASSERT_EQ(ours, ref) << v;
        } else if (ours != ref) {
            ++differing;
            // One quantisation step further from zero: no code lies between the two.
            const int16_t lo = kALawDecodeTable[ours], hi = kALawDecodeTable[ref];
            EXPECT_LT(lo, hi) << v;
            for (int c = 0; c < 256; ++c)
                EXPECT_FALSE(kALawDecodeTable[c] > lo && kALawDecodeTable[c] < hi) << v;
        }
    }
    EXPECT_EQ(differing, 127);
}

TEST(G711, Sizes) {
    std::vector<int16_t> pcm(960, 100);
    std::vector<uint8_t> out(960);
    std::vector<int16_t> back(960);
    for (auto enc : {EncodeALawBlock, EncodeMuLawBlock}) {
        EXPECT_EQ(enc(pcm.data(), 160, out.data()), 0);
        EXPECT_EQ(enc(pcm.data(), 0, out.data()), 0);
        EXPECT_EQ(enc(pcm.data(), 321, out.data()), 0);
        EXPECT_EQ(enc(pcm.data(), 320, out.data()), 160);
        EXPECT_EQ(enc(pcm.data(), 1920, out.data()), 960);
    }
    EXPECT_EQ(G711PayloadBytes(320), 160);
    EXPECT_EQ(G711PayloadBytes(160), 0);
    EXPECT_EQ(G711PayloadBytes(1920), 960);
    for (auto dec : {DecodeALawBlock, DecodeMuLawBlock}) {
        EXPECT_EQ(dec(out.data(), 7, back.data(), 1920), 14);
        EXPECT_EQ(dec(out.data(), 0, back.data(), 1920), 0);
        // A payload longer than the caller's buffer is refused, not written past its end.
        EXPECT_EQ(dec(out.data(), 961, back.data(), 1920), 0);
        EXPECT_EQ(dec(out.data(), 960, back.data(), 1920), 1920);
    }
}

}  // namespace
