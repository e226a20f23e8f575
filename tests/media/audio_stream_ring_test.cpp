/*
 * Checks that the byte ring hands back what it accepted, in order, through wraps, overflow,
 * clearing and concurrent use. Pattern gives each stream offset a predictable byte, so a reader
 * that keeps a running count can recompute what should come next without storing what was written.
 * The first three tests drive a ring from one thread; the last has one thread write while another
 * reads.
 */
#include "media/audio_stream_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using KezMediaDeviceLib::CAudioStreamRing;

namespace {

std::vector<uint8_t> Pattern(uint32_t from, int32_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    // Multiplying by 7 modulo 256 repeats only after 256 offsets, so a loss or shift by fewer
    // bytes shows as a mismatch: offsets 0, 1, 2 give 3, 10, 17.
    for (int32_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>((from + i) * 7 + 3);
    return v;
}

TEST(AudioStreamRing, KeepsOrderAcrossTheWrapInPiecesOfAnySize) {
    CAudioStreamRing ring(1024);
    ASSERT_EQ(ring.Capacity(), 1024u);
    uint32_t written = 0, read = 0;
    // Pieces that do not divide the capacity make every write and read meet the wrap.
    const int32_t writes[] = {1, 160, 333, 7, 1000, 64, 999};
    const int32_t reads[] = {160, 1, 500, 77, 1024, 3};
    for (int round = 0; round < 200; ++round) {
        const int32_t w = writes[round % 7];
        // A piece that would not fit is skipped, so nothing is dropped and `written` stays equal
        // to what the ring took.
        if (ring.Available() + w <= 1024) {
            auto data = Pattern(written, w);
            ASSERT_EQ(ring.Write(data.data(), w), w);
            written += static_cast<uint32_t>(w);
        }
        const int32_t r = std::min(reads[round % 6], ring.Available());
        std::vector<uint8_t> out(static_cast<size_t>(r));
        ASSERT_EQ(ring.Read(out.data(), r), r);
        ASSERT_EQ(out, Pattern(read, r)) << "round " << round;
        read += static_cast<uint32_t>(r);
    }
    EXPECT_EQ(ring.DroppedBytes(), 0u);
}

TEST(AudioStreamRing, AFullRingDropsTheNewestAndCountsIt) {
    CAudioStreamRing ring(1024);
    auto data = Pattern(0, 1500);
    EXPECT_EQ(ring.Write(data.data(), 1500), 1024);
    EXPECT_EQ(ring.Write(data.data(), 10), 0);
    // The first write loses 1500 - 1024 = 476 bytes, the second all 10.
    EXPECT_EQ(ring.DroppedBytes(), 476u + 10u);
    std::vector<uint8_t> out(2000);
    ASSERT_EQ(ring.Read(out.data(), 2000), 1024);
    out.resize(1024);
    EXPECT_EQ(out, Pattern(0, 1024));
}

TEST(AudioStreamRing, NullDataIsSilenceAndClearDropsWhatWaits) {
    CAudioStreamRing ring(100);  // rounded up
    EXPECT_EQ(ring.Capacity(), 1024u);
    auto data = Pattern(0, 10);
    ring.Write(data.data(), 10);
    ring.Clear();
    EXPECT_EQ(ring.Available(), 0);
    EXPECT_EQ(ring.Write(nullptr, 4), 4);
    // Filled with ones so that the zeros must come from the ring.
    uint8_t out[4] = {1, 1, 1, 1};
    EXPECT_EQ(ring.Read(out, 4), 4);
    EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
    EXPECT_EQ(ring.Write(data.data(), 0), 0);
    EXPECT_EQ(ring.Write(data.data(), -1), 0);
    EXPECT_EQ(ring.Read(out, 4), 0);
}

// The audio callback writes while the owner thread reads: every byte arrives once, in order.
TEST(AudioStreamRing, OneWriterAndOneReaderOnTwoThreads) {
    CAudioStreamRing ring(4096);
    // 4 MiB is 1024 times the capacity, so the positions wrap many times.
    constexpr uint32_t kTotal = 4u << 20;
    std::thread writer([&] {
        uint32_t sent = 0;
        while (sent < kTotal) {
            const int32_t n = static_cast<int32_t>(std::min<uint32_t>(97 + sent % 300, kTotal - sent));
            auto data = Pattern(sent, n);
            // What does not fit is written again from where the ring stopped taking.
            sent += static_cast<uint32_t>(ring.Write(data.data(), n));
            std::this_thread::yield();
        }
    });
    uint32_t got = 0;
    // A flag rather than an ASSERT, which would return with the writer still joinable and end the
    // process.
    bool ordered = true;
    std::vector<uint8_t> out(1000);
    while (got < kTotal) {
        // Asks for 1 to 999 bytes, within `out`.
        const int32_t n = ring.Read(out.data(), 1 + static_cast<int32_t>(got % 999));
        for (int32_t i = 0; i < n; ++i)
            if (out[static_cast<size_t>(i)] != static_cast<uint8_t>((got + i) * 7 + 3)) ordered = false;
        got += static_cast<uint32_t>(n);
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(ordered);
    EXPECT_EQ(got, kTotal);
}

}  // namespace
