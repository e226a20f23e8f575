/*
 * Checks 16-bit PCM helpers against hand-worked samples: saturating addition of two streams,
 * 32-bit accumulation followed by a clamp, and stereo interleaving. The lengths use different
 * units: ClampPcm32To16 and MixPcmAccumulate are given sample counts, while MixPcmSaturate and
 * InterleavePcmStereo are given byte counts. Where an output has one slot more than needed, it is
 * prefilled with a marker value that shows a write past the end.
 */
#include "runtime/pcm_samples.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(PcmSamples, ClampAndSaturatingMix) {
    const std::vector<int32_t> wide = {40000, -40000, 32767, -32768, 32768, -32769, 0, 123};
    std::vector<int16_t> out(wide.size());
    ClampPcm32To16(wide.data(), int32_t(wide.size()), out.data());
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, 32767, -32768, 32767, -32768, 0, 123}));

    // The plain sums are 40000, -40000, -200, -65536 and 65534, so only the third fits in 16 bits.
    const std::vector<int16_t> a = {30000, -30000, 100, -32768, 32767};
    const std::vector<int16_t> b = {10000, -10000, -300, -32768, 32767};
    std::vector<int16_t> mixed(a.size() + 1, 77);
    // An odd byte count ignores the last byte; the extra slot stays untouched.
    MixPcmSaturate(a.data(), b.data(), int32_t(a.size() * 2 + 1), mixed.data());
    EXPECT_EQ(mixed, (std::vector<int16_t>{32767, -32768, -200, -32768, 32767, 77}));
}

TEST(PcmSamples, AccumulateThenClampMixesManyStreams) {
    const std::vector<int16_t> s = {20000, -20000, 5};
    std::vector<int32_t> acc(3, 0);
    for (int i = 0; i < 3; ++i) MixPcmAccumulate(s.data(), 3, acc.data());
    EXPECT_EQ(acc, (std::vector<int32_t>{60000, -60000, 15})) << "the accumulator does not saturate";
    std::vector<int16_t> out(3);
    ClampPcm32To16(acc.data(), 3, out.data());
    EXPECT_EQ(out, (std::vector<int16_t>{32767, -32768, 15}));
}

TEST(PcmSamples, InterleaveStereo) {
    std::vector<int16_t> left(320), right(320);
    for (int i = 0; i < 320; ++i) {
        left[size_t(i)] = int16_t(i);
        // Right samples run from -1 to -320 and left ones from 0 to 319, so swapped channels
        // cannot pass.
        right[size_t(i)] = int16_t(-i - 1);
    }
    std::vector<int16_t> out(641, 99);
    InterleavePcmStereo(left.data(), right.data(), 640, out.data());
    for (int i = 0; i < 320; ++i) {
        ASSERT_EQ(out[size_t(2 * i)], i);
        ASSERT_EQ(out[size_t(2 * i + 1)], -i - 1);
    }
    EXPECT_EQ(out[640], 99) << "640 bytes of input give exactly 1280 bytes of output";
}

}  // namespace
