/*
 * Drives the SRTP wrapper of a WebRTC leg, which reports results through virtual slots instead of
 * return values. A recording subclass notes the slot numbers and the last delivered packet, and
 * the tests compare them with what a bare libsrtp peer sends or accepts. Keys come in through
 * SetKeys, either as 60 bytes of DTLS material or as base64 text. The fixture cuts the material
 * into the client and server keys by itself, so a wrong split in the wrapper can't go unnoticed.
 */
#include "media/srtp_webrtc.h"
#include "media/srtp_library.h"

#include "tests/media/srtp_packets.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using KezTestSRTP::CReferenceSRTP;
using KezTestSRTP::MakeRtcp;
using KezTestSRTP::MakeRtp;

// Records every slot call.
class CRecordingSRTP : public KezWebSRTP::CKezLibSRTP {
  public:
    // Slot numbers in call order. Even numbers are successes and the odd number after each is its
    // failure: 0 and 1 for received RTP, 2 and 3 for received RTCP, 4 and 5 for sent RTP, 6 and 7
    // for sent RTCP.
    std::vector<int> slots;
    std::vector<uint8_t> last;

  protected:
    // Copies the packet, so last stays usable after the callback returns. The failure slots don't
    // come through here and leave last as it was.
    void Keep(int slot, const uint8_t* d, int n) {
        slots.push_back(slot);
        last.assign(d, d + n);
    }
    void OnDecodedSRTP(const uint8_t* d, int n) override { Keep(0, d, n); }
    void OnDecodeFailedSRTP() override { slots.push_back(1); }
    void OnDecodedSRTCP(const uint8_t* d, int n) override { Keep(2, d, n); }
    void OnDecodeFailedSRTCP() override { slots.push_back(3); }
    void OnEncodedRTP(const uint8_t* d, int n) override { Keep(4, d, n); }
    void OnEncodeFailedRTP() override { slots.push_back(5); }
    void OnEncodedRTCP(const uint8_t* d, int n) override { Keep(6, d, n); }
    void OnEncodeFailedRTCP() override { slots.push_back(7); }
};

class SrtpWebRTC : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(KezMediaSRTP::StartLibrarySRTP());
        // Each byte equals its own offset, so a wrong split gives a wrong key: clientKey[16], the
        // first salt byte, must be 32 and serverKey[16] must be 46.
        for (int i = 0; i < 60; ++i) material[i] = static_cast<uint8_t>(i);
        // Client master key = bytes 0-15 and 32-45; server = 16-31 and 46-59.
        for (int i = 0; i < 16; ++i) clientKey[i] = material[i], serverKey[i] = material[16 + i];
        for (int i = 0; i < 14; ++i)
            clientKey[16 + i] = material[32 + i], serverKey[16 + i] = material[46 + i];
    }
    void TearDown() override { KezMediaSRTP::StopLibrarySRTP(); }

    uint8_t material[60];
    uint8_t clientKey[30];
    uint8_t serverKey[30];
};

TEST_F(SrtpWebRTC, DtlsMaterialSendsWithTheClientKeyAndReceivesWithTheServerKey) {
    CRecordingSRTP peer;
    peer.SetKeys(material, 60);

    const auto rtp = MakeRtp(1, 960, 0x51, 120, 111);
    peer.ProtectRtp(rtp.data(), static_cast<int>(rtp.size()));
    ASSERT_EQ(peer.slots, std::vector<int>{4});
    // The far end is the DTLS server here, so it receives with the client key and, further down,
    // sends with the server key.
    CReferenceSRTP service(clientKey, false);
    auto wire = peer.last;
    ASSERT_TRUE(service.Unprotect(wire));
    EXPECT_EQ(wire, rtp);

    CReferenceSRTP serviceSender(serverKey, true);
    auto in = MakeRtp(77, 1920, 0x99, 80, 111);
    const auto inClear = in;
    ASSERT_TRUE(serviceSender.Protect(in));
    peer.UnprotectRtp(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(peer.slots.back(), 0);
    EXPECT_EQ(peer.last, inClear);

    auto rtcp = MakeRtcp(0x99);
    const auto rtcpClear = rtcp;
    ASSERT_TRUE(serviceSender.ProtectRtcp(rtcp));
    peer.UnprotectRtcp(rtcp.data(), static_cast<int>(rtcp.size()));
    EXPECT_EQ(peer.slots.back(), 2);
    EXPECT_EQ(peer.last, rtcpClear);
}

TEST_F(SrtpWebRTC, FailuresGoToTheirSlots) {
    CRecordingSRTP peer;
    const auto rtp = MakeRtp(1, 1, 1, 10);
    peer.ProtectRtp(rtp.data(), static_cast<int>(rtp.size()));
    peer.UnprotectRtp(rtp.data(), static_cast<int>(rtp.size()));
    peer.UnprotectRtcp(rtp.data(), static_cast<int>(rtp.size()));
    EXPECT_EQ(peer.slots, (std::vector<int>{5, 1, 3})) << "no keys yet";

    peer.slots.clear();
    peer.SetKeys(material, 60);
    CReferenceSRTP wrongSender(clientKey, true);  // the service must use the server key
    auto in = MakeRtp(5, 5, 5, 50);
    ASSERT_TRUE(wrongSender.Protect(in));
    peer.UnprotectRtp(in.data(), static_cast<int>(in.size()));
    // Three bytes can't hold the 12-byte RTP header; this too must end in the failure slot.
    peer.UnprotectRtp(in.data(), 3);
    EXPECT_EQ(peer.slots, (std::vector<int>{1, 1}));

    peer.slots.clear();
    // Usable keys were set just above. Each refused call reports slot 1 and must also discard
    // them, which the failed send at the end proves.
    peer.SetKeys(material, 0);
    peer.SetKeys(reinterpret_cast<const uint8_t*>("short"), 5);
    EXPECT_EQ(peer.slots, (std::vector<int>{1, 1})) << "no key material";
    peer.ProtectRtp(rtp.data(), static_cast<int>(rtp.size()));
    EXPECT_EQ(peer.slots.back(), 5) << "a refused key leaves no key behind";
}

TEST_F(SrtpWebRTC, Base64KeyServesBothDirections) {
    const char* text = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";
    uint8_t key[30];
    std::memcpy(key, "YS___semctl () {\t220;}\n}\nunles", 30);
    CRecordingSRTP peer;
    // The same SetKeys call that takes 60 raw bytes gets 40 characters here, and the 30 bytes they
    // decode to key both sending and receiving.
    peer.SetKeys(reinterpret_cast<const uint8_t*>(text), static_cast<int>(std::strlen(text)));
    const auto rtp = MakeRtp(3, 3, 3, 30);
    peer.ProtectRtp(rtp.data(), static_cast<int>(rtp.size()));
    ASSERT_EQ(peer.slots.back(), 4);
    CReferenceSRTP far(key, false);
    auto wire = peer.last;
    EXPECT_TRUE(far.Unprotect(wire));
    CReferenceSRTP farSender(key, true);
    auto in = MakeRtp(4, 4, 4, 30);
    ASSERT_TRUE(farSender.Protect(in));
    peer.UnprotectRtp(in.data(), static_cast<int>(in.size()));
    EXPECT_EQ(peer.slots.back(), 0);
}

TEST_F(SrtpWebRTC, NewHandshakeKeysReplaceTheOldOnesAndDestroyForgetsThem) {
    CRecordingSRTP peer;
    peer.SetKeys(material, 60);
    uint8_t next[60];
    // Runs from 200 down to 141, so no byte matches the first material, whose values end at 59.
    for (int i = 0; i < 60; ++i) next[i] = static_cast<uint8_t>(200 - i);
    peer.SetKeys(next, 60);
    uint8_t nextServer[30];
    // The server half by the fixture's layout: key from offset 16, salt from offset 46.
    std::memcpy(nextServer, next + 16, 16);
    std::memcpy(nextServer + 16, next + 46, 14);
    CReferenceSRTP oldSender(serverKey, true), newSender(nextServer, true);
    auto viaOld = MakeRtp(1, 1, 1, 10), viaNew = MakeRtp(2, 2, 1, 10);
    ASSERT_TRUE(oldSender.Protect(viaOld) && newSender.Protect(viaNew));
    peer.UnprotectRtp(viaOld.data(), static_cast<int>(viaOld.size()));
    peer.UnprotectRtp(viaNew.data(), static_cast<int>(viaNew.size()));
    EXPECT_EQ(peer.slots, (std::vector<int>{1, 0}));

    peer.Destroy();
    // A fresh number under the current key, so the failure can only come from Destroy and not from
    // replay protection.
    auto after = MakeRtp(3, 3, 1, 10);
    ASSERT_TRUE(newSender.Protect(after));
    peer.UnprotectRtp(after.data(), static_cast<int>(after.size()));
    EXPECT_EQ(peer.slots.back(), 1);
}

}  // namespace
