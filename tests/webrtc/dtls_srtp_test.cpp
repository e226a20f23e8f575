// Keys from a real handshake key both directions of a WebRTC peer's SRTP: what the
// service protects with its (server) write key we unprotect, and the reverse.

#include "media/srtp_library.h"
#include "media/srtp_webrtc.h"
#include "webrtc/dtls_context.h"

#include "tests/media/srtp_packets.h"
#include "tests/webrtc/dtls_test_peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using KezTestDTLS::Packet;

// Keeps only the newest RTP output, whether protected or unprotected, so a caller copies `last`
// before the next operation. Failures of all four kinds add to one counter, which has to stay 0
// for the whole exchange.
class CPeerSRTP : public KezWebSRTP::CKezLibSRTP {
  public:
    Packet last;
    int failures = 0;

  protected:
    void OnDecodedSRTP(const uint8_t* d, int n) override { last.assign(d, d + n); }
    void OnDecodeFailedSRTP() override { ++failures; }
    void OnDecodedSRTCP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTCP() override { ++failures; }
    void OnEncodedRTP(const uint8_t* d, int n) override { last.assign(d, d + n); }
    void OnEncodeFailedRTP() override { ++failures; }
    void OnEncodedRTCP(const uint8_t*, int) override {}
    void OnEncodeFailedRTCP() override { ++failures; }
};

TEST(DtlsSrtp, HandshakeKeysProtectBothDirections) {
    ASSERT_TRUE(KezMediaSRTP::StartLibrarySRTP());
    // The endpoint needs this thread's contexts before StartHandshakeDTLS; without them the
    // handshake fails at once.
    KezWebDTLS::CreateThreadContextsDTLS();
    KezTestDTLS::CTestIdentity service;
    KezTestDTLS::CTestServerDTLS server(service);
    KezTestDTLS::CTestClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    client.StartHandshakeDTLS();
    for (int round = 0; round < 20 && !client.outbox.empty(); ++round) {
        std::vector<Packet> flight;
        // The swap empties the outbox before the replies are fed, because FeedDTLS appends the
        // next flight to it. The loop ends when feeding produced nothing more to send.
        flight.swap(client.outbox);
        for (const auto& d : flight)
            for (const auto& r : server.Feed(d)) client.FeedDTLS(r.data(), static_cast<int>(r.size()));
    }
    ASSERT_EQ(client.completed, 1) << client.reason;

    // The service's view of the same material (RFC 5764): it writes with the server
    // key and salt and reads with the client's.
    const Packet m = server.ExportKeys();
    // The 60 exported bytes are client key 0-15, server key 16-31, client salt 32-45 and server
    // salt 46-59. Each write key here is 16 bytes of key followed by 14 of salt, hence 30.
    uint8_t clientWrite[30], serverWrite[30];
    std::memcpy(clientWrite, m.data(), 16);
    std::memcpy(clientWrite + 16, m.data() + 32, 14);
    std::memcpy(serverWrite, m.data() + 16, 16);
    std::memcpy(serverWrite + 16, m.data() + 46, 14);
    KezTestSRTP::CReferenceSRTP serviceOut(serverWrite, true), serviceIn(clientWrite, false);

    CPeerSRTP peer;
    // The peer gets the whole block and splits it itself, so a mix-up of directions or offsets
    // there fails against the split made by hand above.
    peer.SetKeys(client.keys.data(), static_cast<int>(client.keys.size()));
    const auto up = KezTestSRTP::MakeRtp(1, 960, 0x42, 120, 111);
    peer.ProtectRtp(up.data(), static_cast<int>(up.size()));
    // A copy, since Unprotect works in place and `last` is overwritten by the downlink packet.
    Packet wire = peer.last;
    ASSERT_TRUE(serviceIn.Unprotect(wire));
    EXPECT_EQ(wire, up);

    auto down = KezTestSRTP::MakeRtp(9, 1920, 0x77, 120, 111);
    // Protect rewrites `down` in place, so the clear bytes are kept for the comparison.
    const auto downClear = down;
    ASSERT_TRUE(serviceOut.Protect(down));
    peer.UnprotectRtp(down.data(), static_cast<int>(down.size()));
    EXPECT_EQ(peer.last, downClear);
    EXPECT_EQ(peer.failures, 0);
    KezMediaSRTP::StopLibrarySRTP();
}

}  // namespace
