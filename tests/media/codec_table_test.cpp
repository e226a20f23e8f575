/*
 * Pins the codec table and the rate arithmetic to literal values, so a changed row or a different
 * rounding shows up at once. The codec tests query the table by index and include the indexes just
 * outside it, -1 and 10. The rate tests convert between codes, rates, durations and byte counts in
 * both directions. The functions are called without any setup, so the tests do not depend on their
 * order.
 */
#include <gtest/gtest.h>

#include "media/codec_table.h"

namespace {

struct Row {
    int index, packetMs, pcmBytes, rateCode, step;
};

TEST(CodecTable, RowsOfEveryIndex) {
    // Opus steps by 960 at every rate because its RTP clock is 48 kHz. G.722 steps by 160 although
    // 20 ms at 16 kHz is 320 samples, since its RTP clock is 8 kHz.
    const Row rows[] = {
        {0, 20, 320, 0, 160}, {1, 30, 480, 0, 240},  {2, 20, 320, 0, 160}, {3, 20, 320, 0, 160},
        {4, 20, 320, 0, 160}, {5, 20, 640, 2, 160},  {6, 20, 480, 1, 960}, {7, 20, 640, 2, 960},
        {8, 20, 960, 3, 960}, {9, 20, 1920, 4, 960}, {-1, -1, -1, -1, -1}, {10, -1, -1, -1, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.index);
        EXPECT_EQ(CodecPacketMs(r.index), r.packetMs);
        EXPECT_EQ(CodecPcmBytes(r.index), r.pcmBytes);
        EXPECT_EQ(CodecRateIndex(r.index), r.rateCode);
        EXPECT_EQ(CodecTimestampStep(r.index), r.step);
        if (r.index >= 0 && r.index < 10) {  // PCM per packet is the packet time at the codec's rate
            EXPECT_EQ(PcmBytesForMs(r.packetMs, r.rateCode), r.pcmBytes);
        }
    }
}

TEST(CodecTable, PayloadTypeMap) {
    // Pairs are payload type, then codec index. The loop runs past both ends of the 7 bit RTP
    // range, and whatever is not listed must give -1.
    const std::pair<int, int> known[] = {{0, 3}, {3, 0}, {8, 2}, {9, 5}, {18, 4}, {98, 1}, {107, 7}};
    for (int pt = -5; pt < 300; ++pt) {
        int expected = -1;
        for (auto [p, i] : known)
            if (p == pt) expected = i;
        EXPECT_EQ(CodecIndexFromPayloadType(pt), expected) << "payload type " << pt;
    }
}

TEST(CodecTable, FramesCompatibleOnlyForEqualPacketTimes) {
    for (int a = 0; a < 10; ++a)
        for (int b = 0; b < 10; ++b) {
            // Only index 1 has 30 ms packets; the others have 20 ms. Two codecs therefore fit when
            // both or neither of them is index 1.
            const int expected = (a == 1) == (b == 1) ? 1 : 0;
            EXPECT_EQ(CodecFramesCompatible(a, b), expected) << a << "," << b;
        }
    EXPECT_EQ(CodecFramesCompatible(-1, 0), 0);
    EXPECT_EQ(CodecFramesCompatible(0, 10), 0);
    // Equal indexes are not enough: both must be in the table.
    EXPECT_EQ(CodecFramesCompatible(1000, 1000), 0);
}

TEST(CodecTable, OnlyILbcIsUnavailable) {
    for (int i = -1; i <= 10; ++i) EXPECT_EQ(CodecIsAvailable(i), i >= 0 && i < 10 && i != 1) << i;
}

TEST(RateCodes, RatesAndCodes) {
    const int rates[] = {8000, 12000, 16000, 24000, 48000};
    for (int c = 0; c < 5; ++c) {
        EXPECT_EQ(RateFromRateCode(c), rates[c]);
        EXPECT_EQ(RateCodeFromRate(rates[c]), c);
        // 10 ms is rate / 100 samples of two bytes, hence rate / 50: 160 bytes at 8000 Hz and 960
        // at 48000.
        EXPECT_EQ(PcmBytesForMs(10, c), rates[c] / 50);
        EXPECT_EQ(PcmMsForBytes(rates[c] / 50, c), 10);
    }
    // An unknown code falls back to 8000 Hz, while an unknown rate further down gives -1 and has
    // no fallback.
    for (int bad : {-1, 5, 7, 1000}) {
        EXPECT_EQ(RateFromRateCode(bad), 8000);
        EXPECT_EQ(PcmBytesForMs(10, bad), 160);
        EXPECT_EQ(PcmMsForBytes(160, bad), 10);
    }
    for (int bad : {0, 11025, 22050, 44100, 96000, -8000}) EXPECT_EQ(RateCodeFromRate(bad), -1);
    EXPECT_EQ(PcmBytesForMs(20, 3), 960);
    EXPECT_EQ(PcmMsForBytes(960, 3), 20);
    // 64-bit intermediate: a long wave at 48 kHz does not overflow.
    EXPECT_EQ(PcmBytesForMs(3600 * 1000, 4), 345600000);
    EXPECT_EQ(PcmMsForBytes(345600000, 4), 3600 * 1000);
}

TEST(RateCodes, ConvertSampleCount) {
    // The count scales by the ratio of the rates: 320 * 48000 / 8000 is 1920.
    EXPECT_EQ(ConvertSampleCount(320, 0, 4), 1920);
    EXPECT_EQ(ConvertSampleCount(1920, 4, 0), 320);
    EXPECT_EQ(ConvertSampleCount(7, 2, 0), 3);      // truncated
    EXPECT_EQ(ConvertSampleCount(160, 9, 4), 960);  // unknown codes count as 8000 Hz
    EXPECT_EQ(ConvertSampleCount(0, 0, 4), 0);
    EXPECT_EQ(ConvertSampleCount(-5, 0, 4), 0);
    EXPECT_EQ(ConvertSampleCount(300000000, 0, 1), 450000000);  // product beyond 32 bits
    // Every pair of rates gives whole 10 ms blocks both ways.
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b)
            EXPECT_EQ(ConvertSampleCount(PcmBytesForMs(10, a), a, b), PcmBytesForMs(10, b));
}

}  // namespace
