// Cross-check of both SRTP sides against an independent caller of libsrtp
// (python3-pylibsrtp under /usr/bin/python3) with the same keys.

#include "media/sdes_key.h"
#include "media/srtp_sip.h"
#include "media/srtp_webrtc.h"

#include "tests/interop/srtp_peer.h"
#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using KezTestSRTP::MakeRtp;
using Packet = std::vector<uint8_t>;
using srtppeer::Hex;
using srtppeer::RunPeer;
using srtppeer::Unhex;

// Sends one clear RTP stream through each of our SRTP sides and has the Python peer do the
// opposite step with the same key, then swaps the roles. A peer run takes and returns a whole
// list, so the tests check the sizes before they compare by index. The SIP test uses the fixture's
// key in both directions, while the WebRTC test cuts two keys out of one 60-byte block.
class SrtpPylibsrtp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!srtppeer::PeerAvailable()) FAIL() << srtppeer::kMissing;
        // 29 is odd, so all 30 bytes differ and a misplaced byte changes the key. At i = 9 the
        // result is 0x1C5 and the cast keeps 0xC5.
        for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(0xC0 ^ (i * 29));
        EncodeKeySaltBase64(key, keyText);
    }
    uint8_t key[30];
    // 30 bytes fill exactly 40 base64 characters without padding; the last place is for the
    // terminator.
    char keyText[41];
};

// Sequence numbers start near the wrap so the rollover counter is exercised too.
std::vector<Packet> Stream(uint32_t ssrc, int count) {
    std::vector<Packet> clear;
    for (int i = 0; i < count; ++i) {
        // The cast wraps at i = 36, where 65536 becomes 0: 80 packets end at 43, 40 packets at 3.
        const uint16_t seq = static_cast<uint16_t>(65500 + i);
        clear.push_back(MakeRtp(seq, 160u * i, ssrc, static_cast<std::size_t>(i % 3 == 0 ? 160 : 33 + i)));
    }
    return clear;
}

TEST_F(SrtpPylibsrtp, SipSideProtectsForThePeerAndUnprotectsItsPackets) {
    const auto clear = Stream(0xCAFE, 80);
    CKezLibSRTP call;
    call.ReplaceKeys(keyText, keyText);

    std::vector<Packet> ours;
    for (const auto& p : clear) {
        const uint8_t* out = nullptr;
        int n = 0;
        ASSERT_TRUE(call.Protect(p.data(), static_cast<int>(p.size()), out, n));
        ours.emplace_back(out, out + n);
    }
    const auto decoded = RunPeer("unprotect", key, ours);
    ASSERT_EQ(decoded.size(), clear.size());
    // A packet the peer refuses comes back as a FAIL line, which cannot equal the hex.
    for (std::size_t i = 0; i < clear.size(); ++i) EXPECT_EQ(decoded[i], Hex(clear[i])) << i;

    const auto theirs = RunPeer("protect", key, clear);
    ASSERT_EQ(theirs.size(), clear.size());
    for (std::size_t i = 0; i < clear.size(); ++i) {
        const Packet wire = Unhex(theirs[i]);
        const uint8_t* out = nullptr;
        int n = 0;
        // The rollover counter is not sent in the packet, so the packets go in stream order and
        // the receiver has to notice the wrap itself.
        ASSERT_TRUE(call.Unprotect(wire.data(), static_cast<int>(wire.size()), out, n)) << i;
        EXPECT_EQ(Packet(out, out + n), clear[i]) << i;
    }
}

// Encoded and decoded RTP land in the same list, so it must be emptied between the two directions.
// RTCP results are ignored, but RTCP failures still count.
class CCollectSRTP : public KezWebSRTP::CKezLibSRTP {
  public:
    std::vector<Packet> packets;
    int failures = 0;

  protected:
    void OnDecodedSRTP(const uint8_t* d, int n) override { packets.emplace_back(d, d + n); }
    void OnDecodeFailedSRTP() override { ++failures; }
    void OnDecodedSRTCP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTCP() override { ++failures; }
    void OnEncodedRTP(const uint8_t* d, int n) override { packets.emplace_back(d, d + n); }
    void OnEncodeFailedRTP() override { ++failures; }
    void OnEncodedRTCP(const uint8_t*, int) override {}
    void OnEncodeFailedRTCP() override { ++failures; }
};

TEST_F(SrtpPylibsrtp, WebRtcSideUsesTheClientKeyOutAndTheServerKeyIn) {
    uint8_t material[60];
    for (int i = 0; i < 60; ++i) material[i] = static_cast<uint8_t>(i * 13 + 1);
    uint8_t clientKey[30], serverKey[30];
    // The block holds client key (0-15), server key (16-31), client salt (32-45) and server salt
    // (46-59). The peer wants each key directly followed by its salt.
    std::memcpy(clientKey, material, 16);
    std::memcpy(clientKey + 16, material + 32, 14);
    std::memcpy(serverKey, material + 16, 16);
    std::memcpy(serverKey + 16, material + 46, 14);

    const auto clear = Stream(0xBEEF, 40);
    CCollectSRTP peer;
    peer.SetKeys(material, 60);
    for (const auto& p : clear) peer.ProtectRtp(p.data(), static_cast<int>(p.size()));
    ASSERT_EQ(peer.failures, 0);
    const auto decoded = RunPeer("unprotect", clientKey, peer.packets);
    ASSERT_EQ(decoded.size(), clear.size());
    for (std::size_t i = 0; i < clear.size(); ++i) EXPECT_EQ(decoded[i], Hex(clear[i])) << i;

    peer.packets.clear();
    const auto theirs = RunPeer("protect", serverKey, clear);
    ASSERT_EQ(theirs.size(), clear.size());
    for (const auto& line : theirs) {
        const Packet wire = Unhex(line);
        peer.UnprotectRtp(wire.data(), static_cast<int>(wire.size()));
    }
    EXPECT_EQ(peer.failures, 0);
    EXPECT_EQ(peer.packets, clear);
}

}  // namespace
