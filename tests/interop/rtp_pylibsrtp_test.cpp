// SRTP of a call's RTP against python3-pylibsrtp, both ways through the real paths: what
// the call sends decrypts at the peer into what the call built, and what the peer
// protects is decoded and reported by the call.
#include "tests/interop/srtp_peer.h"
#include "tests/media/audio_signals.h"
#include "tests/media/rtp_call_fixture.h"

#include <gtest/gtest.h>

namespace {

using namespace rtptest;

TEST(RtpPylibsrtp, WhatTheCallSendsDecryptsAtThePeer) {
    if (!srtppeer::PeerAvailable()) FAIL() << srtppeer::kMissing;
    TestKeySDES keys(0x3C);
    CallOnLoop c;
    UdpPeer far;
    c.On([&] {
        c.call.RemoteMedia(far.Ip(), far.Port(), kCodecPCMU, 0, 101, keys.text, nullptr, true);
        return 0;
    });
    const auto tone = testsig::Tone(8000, 440, 1600, 6000);
    auto queue = [&] {
        c.On([&] { return c.call.QueueBlockPCM(reinterpret_cast<const uint8_t*>(tone.data()), 3200); });
    };
    queue();
    c.Steps(20);
    c.On([&] { return c.call.SendDigit(7); });  // alone on the wire: its copies repeat
    c.Steps(30);
    c.On([&] { return c.call.SendDigit(8); });  // with audio between its copies
    queue();
    c.Steps(40);
    const auto wire = far.Receive(200, 500);
    const auto clear = c.call.Forked(1);
    ASSERT_EQ(wire.size(), clear.size());
    ASSERT_GT(wire.size(), 30u);
    const auto out = srtppeer::RunPeer("unprotect", keys.key, wire);
    ASSERT_EQ(out.size(), wire.size());
    int repeats = 0;
    for (std::size_t i = 0; i < wire.size(); ++i) {
        // An event's copies share a sequence number; the peer's replay check takes one.
        if (i > 0 && Seq(clear[i]) == Seq(clear[i - 1]) && clear[i] == clear[i - 1]) {
            ++repeats;
            continue;
        }
        EXPECT_EQ(out[i], srtppeer::Hex(clear[i])) << i;
    }
    EXPECT_GE(repeats, 4) << "the lone digit's copies";
}

TEST(RtpPylibsrtp, WhatThePeerProtectsIsDecodedAndReported) {
    if (!srtppeer::PeerAvailable()) FAIL() << srtppeer::kMissing;
    TestKeySDES keys(0x3C);
    CallOnLoop c;
    UdpPeer far;
    c.On([&] {
        c.call.RemoteMedia(far.Ip(), far.Port(), kCodecPCMA, 8, 101, nullptr, keys.text, false);
        c.call.SetConsumerMark(CAudioCOMM::kConsumerRecord, true);
        return 0;
    });
    // One second of a 440 Hz tone in A-law packets, and a digit in the middle.
    CCodecSet codecs;
    codecs.Create();
    const auto tone = testsig::Tone(8000, 440, 8000, 6000);
    std::vector<srtppeer::Packet> clear;
    uint16_t seq = 60000;
    for (int i = 0; i < 50; ++i) {
        uint8_t payload[160];
        int32_t n = 0;
        ASSERT_TRUE(codecs.Encode(kCodecPCMA, tone.data() + 160 * i, 320, payload, &n));
        clear.push_back(MakePacket(8, seq++, 160u * static_cast<uint32_t>(i), 0xFEED, i == 0,
                                   Bytes(payload, payload + n)));
        if (i == 25)
            for (int k = 0; k < 3; ++k)
                clear.push_back(MakePacket(101, seq++, 160u * 25, 0xFEED, k == 0, Bytes{4, 0x0A, 0, 160}));
    }
    const auto protectedLines = srtppeer::RunPeer("protect", keys.key, clear);
    ASSERT_EQ(protectedLines.size(), clear.size());
    int audioSent = 0;
    for (std::size_t i = 0; i < clear.size(); ++i) {
        ASSERT_EQ(protectedLines[i].rfind("FAIL", 0), std::string::npos) << protectedLines[i];
        far.SendTo(srtppeer::Unhex(protectedLines[i]), Ip("127.0.0.1"), c.Port());
        if (PayloadType(clear[i]) != 8) continue;
        // At the pace of a real stream: each packet is in before the call's next steps.
        ++audioSent;
        ASSERT_TRUE(WaitFor([&] { return c.call.Accepted() >= audioSent; }));
        c.Steps(2, false);
    }
    c.Steps(30, false);
    EXPECT_EQ(c.call.DigitsRFC2833(), std::vector<int32_t>{4});
    EXPECT_EQ(c.call.Accepted(), 50);
    const auto pcm = c.call.Samples();
    ASSERT_GT(pcm.size(), 4000u);
    EXPECT_NEAR(testsig::DominantHz(pcm, 8000, 300, 600, 400), 440, 3);
}

}  // namespace
