// Media threads and WebRTC media threads start, use and stop SRTP at the same time;
// the one libsrtp owner must keep the library up exactly while anyone holds it.

#include "media/sdes_key.h"
#include "media/srtp_library.h"
#include "media/srtp_sip.h"

#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Four threads each run 50 rounds of keying a pair, passing five packets and dropping the pair,
// while the others start and stop the library around them. A library shut down too early shows up
// as a failed packet, a leaked reference in the final count.
TEST(SrtpThreads, StartsStopsAndSessionsOnManyThreads) {
    const int before = KezMediaSRTP::GetLibraryRefsSRTP();
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i + 1);
    char text[41];
    EncodeKeySaltBase64(key, text);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                // Every other round takes a reference of its own, with odd and even threads out of
                // step; the remaining rounds lean on their sessions alone.
                const bool started = (round + t) % 2 == 0 && CKezLibSRTP::StartLibrary();
                CKezLibSRTP a, b;
                a.ReplaceKeys(text, nullptr);
                b.ReplaceKeys(nullptr, text);
                for (uint16_t seq = 0; seq < 5; ++seq) {
                    const auto rtp = KezTestSRTP::MakeRtp(seq, seq, static_cast<uint32_t>(t), 40);
                    const uint8_t* out = nullptr;
                    int n = 0;
                    if (!a.Protect(rtp.data(), static_cast<int>(rtp.size()), out, n)) {
                        ++failures;
                        continue;
                    }
                    const std::vector<uint8_t> wire(out, out + n);
                    if (!b.Unprotect(wire.data(), n, out, n)) ++failures;
                }
                // Runs while a and b are still alive, so here too the sessions outlast the
                // explicit reference.
                if (started) CKezLibSRTP::StopLibrary();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // The threads are joined and their objects destroyed by now, so nothing of this test should
    // still be counted.
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before);
}

}  // namespace
