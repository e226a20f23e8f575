/*
 * Sends generated tones through the rate converters and judges the output by length, dominant
 * frequency, level and sample equality. CKezConvertCOMM takes rate indices and keeps a converter
 * for a pair once it is used, while CResamplerPCM is given its two rates directly through
 * SetRates. Both take and return lengths in bytes, but the vectors count 16-bit samples, hence the
 * factors of two. Filter history carries over between calls, so each rate pair is tested with a
 * fresh object.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "media/codec_table.h"
#include "media/rate_converter.h"
#include "media/resampler.h"
#include "tests/media/audio_signals.h"

namespace {

// The position is the code that ConvertRate and Converter take, so the order must match theirs.
// Every rate divides by 100, which keeps 10 ms blocks whole: 80 samples at 8000, 480 at 48000.
const int kRates[5] = {8000, 12000, 16000, 24000, 48000};

// `skip` must be below x.size(), or the divisor becomes zero or wraps around.
double Rms(const std::vector<int16_t>& x, size_t skip) {
    double s = 0;
    for (size_t i = skip; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
    return std::sqrt(s / static_cast<double>(x.size() - skip));
}

// Converts a signal in 10 ms blocks through one matrix, checking every block's length.
std::vector<int16_t> ConvertInBlocks(KezWebRTC::CKezConvertCOMM& m, int from, int to,
                                     const std::vector<int16_t>& in) {
    const int inBlock = kRates[from] / 100, outBlock = kRates[to] / 100;
    std::vector<int16_t> out;
    // The 16 spare samples hold a marker value, and the first of them is checked after each
    // conversion to catch an overrun.
    std::vector<int16_t> block(outBlock + 16, 0x7777);
    for (size_t at = 0; at + inBlock <= in.size(); at += inBlock) {
        EXPECT_EQ(m.ConvertRate(from, to, in.data() + at, inBlock * 2, block.data()), outBlock * 2);
        EXPECT_EQ(block[outBlock], 0x7777) << "wrote past the block";
        out.insert(out.end(), block.begin(), block.begin() + outBlock);
    }
    return out;
}

TEST(Resampler, EveryPairKeepsLengthFrequencyAndLevel) {
    for (int from = 0; from < 5; ++from)
        for (int to = 0; to < 5; ++to) {
            SCOPED_TRACE(testing::Message() << kRates[from] << " -> " << kRates[to]);
            const double hz = 1000.0;  // inside every rate's band
            const auto in = testsig::Tone(kRates[from], hz, kRates[from] / 2, 10000.0);
            KezWebRTC::CKezConvertCOMM m;
            const auto out = ConvertInBlocks(m, from, to, in);
            ASSERT_EQ(out.size(), static_cast<size_t>(kRates[to] / 2));
            // This is 50 ms of output, but the same count is also skipped in the input. From 8000
            // to 48000 it drops 2400 of 4000 input samples, which is harmless because the tone's
            // level is steady.
            const size_t skip = kRates[to] / 20;  // let the filter settle
            EXPECT_NEAR(testsig::DominantHz(out, kRates[to], hz - 20, hz + 20, skip), hz, 1.0);
            EXPECT_NEAR(20 * std::log10(Rms(out, skip) / Rms(in, skip)), 0.0, 0.5);
        }
}

// Block-wise conversion must equal converting the whole signal at once: any lost or repeated
// filter history at a block edge (a click) shows up as a difference.
TEST(Resampler, BlocksJoinWithoutSeams) {
    for (int from = 0; from < 5; ++from)
        for (int to = 0; to < 5; ++to) {
            if (from == to) continue;
            SCOPED_TRACE(testing::Message() << kRates[from] << " -> " << kRates[to]);
            const auto in = testsig::Tone(kRates[from], 440.0, kRates[from] / 5, 12000.0);
            KezWebRTC::CKezConvertCOMM blocks;
            const auto a = ConvertInBlocks(blocks, from, to, in);
            CResamplerPCM whole;
            ASSERT_TRUE(whole.SetRates(kRates[from], kRates[to]));
            std::vector<int16_t> b(a.size());
            ASSERT_EQ(whole.Resample(in.data(), static_cast<int32_t>(in.size() * 2), b.data()),
                      static_cast<int32_t>(b.size() * 2));
            EXPECT_EQ(a, b);
        }
}

TEST(Resampler, OutputLengths) {
    struct Case {
        int in, out, bytes, expected;
    };
    // Output samples round down: 3 samples at 48000 give 1 at 24000, and 5 give none at 8000. A
    // single byte holds no whole sample, so it yields 0.
    const Case cases[] = {
        {24000, 48000, 960, 1920}, {48000, 24000, 1920, 960}, {8000, 16000, 320, 640},
        {16000, 16000, 322, 322},  {48000, 24000, 6, 2},      {8000, 12000, 14, 20},  // 7 samples -> 10
        {48000, 8000, 10, 0},      {8000, 48000, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.in << " -> " << c.out << " " << c.bytes);
        CResamplerPCM r;
        ASSERT_TRUE(r.SetRates(c.in, c.out));
        std::vector<int16_t> in(c.bytes / 2 + 1, 1000), out(c.expected / 2 + 8, 0x5555);
        EXPECT_EQ(r.Resample(in.data(), c.bytes, out.data()), c.expected);
        EXPECT_EQ(out[c.expected / 2], 0x5555) << "wrote past the expected length";
    }
    CResamplerPCM unset;
    int16_t x[4] = {};
    EXPECT_EQ(unset.Resample(x, 8, x), 0);
    EXPECT_FALSE(unset.SetRates(0, 8000));
}

TEST(RateConverter, ConvertersAreMadeOnFirstUseAndCodesChecked) {
    KezWebRTC::CKezConvertCOMM m;
    std::vector<int16_t> in(480, 100), out(960);
    EXPECT_EQ(m.Converter(0, 4), nullptr);
    EXPECT_EQ(m.ConvertRate(2, 2, in.data(), 320, out.data()), 320);
    EXPECT_EQ(m.Converter(2, 2), nullptr);  // equal rates copy
    EXPECT_EQ(m.ConvertRate(0, 4, in.data(), 160, out.data()), 960);
    const CResamplerPCM* c = m.Converter(0, 4);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->InputRate(), 8000);
    EXPECT_EQ(c->OutputRate(), 48000);
    EXPECT_EQ(m.ConvertRate(0, 4, in.data(), 160, out.data()), 960);
    EXPECT_EQ(m.Converter(0, 4), c);  // kept, with its history
    // The pair {5, 5} shows that the range check must also cover equal codes, which would
    // otherwise take the plain copy path.
    for (auto [a, b] : {std::pair{-1, 0}, {0, 5}, {5, 5}, {7, 1}}) {
        EXPECT_EQ(m.ConvertRate(a, b, in.data(), 160, out.data()), 0);
        EXPECT_EQ(m.Converter(a, b), nullptr);
    }
}

}  // namespace
