// The jitter buffer on its own: packets whose audio is one constant value (the packet's
// id) go in, 10 ms frames come out, and the ids of the frames show what was played,
// repeated or skipped.
#include "media/jitter_buffer.h"
#include "media/codec_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int kNone = -1;

struct Sim {
    CJitterBufferRTP jb;
    // Inserts packet `id` (sequence and timestamp derived from it) of 20 ms at 8 kHz.
    void Put(int id, bool marker = false, int32_t codec = kCodecPCMU, uint32_t tsBase = 0,
             uint16_t seqBase = 0) {
        const int32_t bytes = CodecPcmBytes(codec);
        std::vector<int16_t> pcm(static_cast<std::size_t>(bytes / 2), static_cast<int16_t>(id));
        jb.Insert(marker, static_cast<uint16_t>(seqBase + id), codec,
                  tsBase + static_cast<uint32_t>(id) * static_cast<uint32_t>(CodecTimestampStep(codec)),
                  reinterpret_cast<const uint8_t*>(pcm.data()), bytes);
    }
    // One 10 ms pull: the frame's id, or kNone.
    int Pull(int32_t* rate = nullptr) {
        const int16_t* pcm = nullptr;
        int32_t bytes = 0, r = -1;
        if (!jb.Pull10ms(&pcm, &bytes, &r)) return kNone;
        if (rate) *rate = r;
        EXPECT_EQ(bytes, PcmBytesForMs(10, r));
        for (int i = 1; i < bytes / 2; ++i)
            if (pcm[i] != pcm[0]) ADD_FAILURE() << "a frame mixes two packets";
        return pcm[0];
    }
};

TEST(JitterBuffer, PrebuffersTenPacketsThenPlaysInOrder) {
    Sim s;
    for (int id = 1; id <= 9; ++id) {
        s.Put(id);
        EXPECT_EQ(s.Pull(), kNone);
    }
    s.Put(10);
    EXPECT_FALSE(s.jb.IsPrebuffering() && s.Pull() == kNone);
    // The frame just pulled was packet 1's first half.
    EXPECT_EQ(s.Pull(), 1);
    EXPECT_EQ(s.Pull(), 2);
}

TEST(JitterBuffer, CatchUpShortensTheQueueWithoutConcealingWhatItDropped) {
    Sim s;
    // A burst of 40 packets (a stall upstream), then one packet per 20 ms.
    for (int id = 1; id <= 40; ++id) s.Put(id);
    std::vector<int> played;
    int next = 41;
    for (int pull = 0; pull < 600; ++pull) {
        if (pull % 2 == 0) s.Put(next++);
        const int id = s.Pull();
        if (id != kNone && (played.empty() || played.back() != id)) played.push_back(id);
    }
    EXPECT_TRUE(std::is_sorted(played.begin(), played.end()));
    EXPECT_LT(s.jb.GetPacketCount(), 20) << "the backlog was not worked off";
    EXPECT_EQ(s.jb.GetGapCount(), 0) << "dropped packets were concealed instead";
    EXPECT_LT(played.size(), static_cast<std::size_t>(next - 1)) << "nothing was dropped";
}

TEST(JitterBuffer, LatePacketsAndDuplicatesAreDroppedANewStretchIsNot) {
    Sim s;
    for (int id = 1; id <= 10; ++id) s.Put(id);
    std::vector<int> out;
    for (int i = 0; i < 8; ++i) out.push_back(s.Pull());  // packets 1..4
    s.Put(2);                                             // already played
    s.Put(7);                                             // a duplicate of a queued packet
    s.Put(11);
    for (int i = 0; i < 14; ++i) out.push_back(s.Pull());
    const std::vector<int> want = {1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11};
    EXPECT_EQ(out, want);

    // Packet 12 is lost and concealed by repeating 11; when it arrives after that it is
    // not played out of order.
    s.Put(13);
    s.Put(14);
    EXPECT_EQ(s.Pull(), 11);
    s.Put(12);
    EXPECT_EQ(s.Pull(), 11);
    EXPECT_EQ(s.Pull(), 13);

    // A packet far behind (a restarted sender) is a new stretch, not a late packet.
    Sim t;
    for (int id = 1; id <= 10; ++id) t.Put(id, false, kCodecPCMU, 0, 30000);
    EXPECT_NE(t.Pull(), kNone);
    t.Put(1, false, kCodecPCMU, 1000000, 100);
    EXPECT_EQ(t.jb.GetPacketCount(), 10);
}

TEST(JitterBuffer, ARateChangeStartsTheRingOverAndNeverMixesRates) {
    Sim s;
    for (int id = 1; id <= 10; ++id) s.Put(id);
    int32_t rate = -1;
    EXPECT_EQ(s.Pull(&rate), 1);
    EXPECT_EQ(rate, kRate8K);
    for (int id = 11; id <= 20; ++id) s.Put(id, false, kCodecG722);
    std::vector<int> rates;
    for (int i = 0; i < 40; ++i) {
        int32_t r = -1;
        if (s.Pull(&r) != kNone) rates.push_back(r);
    }
    ASSERT_FALSE(rates.empty());
    EXPECT_EQ(rates.back(), kRate16K);
    EXPECT_EQ(s.jb.GetRingCodec(), kCodecG722);
}

TEST(JitterBuffer, FloodsAreBounded) {
    Sim s;
    // More than 1000 queued: the buffer starts over rather than growing.
    for (int id = 1; id <= 1005; ++id) s.Put(id);
    EXPECT_LE(s.jb.GetPacketCount(), CJitterBufferRTP::kMaxPackets + 1);
    EXPECT_LT(s.jb.GetPacketCount(), 10);

    // Marker flushes of long queues, again and again: the ring stays within its bound.
    Sim f;
    int id = 1;
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 900; ++i) f.Put(id++, false, kCodecOpus48K);
        f.Put(id++, true, kCodecOpus48K);
        EXPECT_LE(f.jb.GetRingBytes(), CJitterBufferRTP::kMaxRingBytes);
    }
    EXPECT_EQ(f.jb.GetRingBytes(), CJitterBufferRTP::kMaxRingBytes);
    f.jb.Reset();
    EXPECT_EQ(f.jb.GetRingBytes(), 0);
    EXPECT_EQ(f.jb.GetPacketCount(), 0);
}

TEST(JitterBuffer, RefusesWhatItCannotPlay) {
    CJitterBufferRTP jb;
    const uint8_t pcm[320] = {};
    jb.Insert(false, 1, -1, 160, pcm, 320);
    jb.Insert(false, 1, 10, 160, pcm, 320);
    jb.Insert(false, 1, kCodecPCMU, 160, nullptr, 320);
    jb.Insert(false, 1, kCodecPCMU, 160, pcm, 0);
    EXPECT_EQ(jb.GetPacketCount(), 0);
}

}  // namespace
