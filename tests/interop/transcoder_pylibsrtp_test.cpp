// Pipe audio towards the service through the whole transport (transcoded or passed
// through, then protected and sent), read back by an independent libsrtp caller
// (python3-pylibsrtp): sequence numbers, timestamps, markers and payload types.

#include "tests/interop/srtp_peer.h"
#include "tests/media/srtp_packets.h"
#include "tests/webrtc/transport_harness.h"

#include "media/srtp_library.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KezTestWebRTC;
using KezTestSRTP::MakeRtp;

// Feeds RTP packets into a connected transport as the pipe would, catches the datagrams it sends
// to a local UDP socket and has the Python peer decrypt them for a header check. Connect must come
// before Run, because it negotiates the codec and installs the SRTP keys. An input row may yield
// no packet, one or several, so the expected rows form a list of their own in sending order. The
// name in a row is only a label for the reader.
struct Pipe {
    const char* name;
    uint8_t payloadType;
    bool marker;
    uint32_t ssrc;
    uint16_t seq;
    uint32_t ts;
    std::size_t payloadBytes;
};

// The SSRC is left out because Run compares it with the transport's own for every packet.
struct Out {
    uint8_t second;  // marker and payload type
    uint16_t seq;
    uint32_t ts;
};

class TranscoderPylibsrtp : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!srtppeer::PeerAvailable()) FAIL() << srtppeer::kMissing;
        ASSERT_TRUE(harness.StartWithLibraries(false));
        for (int i = 0; i < 60; ++i) keys[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    // googletest calls this even when SetUp gave up early, so Stop can be reached without a start.
    void TearDown() override {
        harness.Stop();
    }

    // Negotiates the codec of `rtpmap` ("111 opus/48000/2", "0 PCMU/8000"), then stands in
    // for the checks and the handshake.
    void Connect(const std::string& formats, const std::string& rtpmap) {
        ASSERT_FALSE(harness.Offer("2").empty());
        const std::string answer =
            "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/SAVPF " + formats +
            "\r\na=rtpmap:" + rtpmap + "\r\na=ice-ufrag:u1\r\na=ice-pwd:p1\r\n" +
            "a=fingerprint:sha-256 "
            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:"
            "DD:EE:FF\r\na=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n";
        ASSERT_TRUE(harness.Answer(answer));
        // Media goes to the port of the test's own socket, not to port 9 from the candidate line
        // above.
        harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
            t.EnterConnectedStateForTest(keys, Loopback(), service.port);
        });
    }

    void Run(const std::vector<Pipe>& pipe, const std::vector<Out>& expected) {
        for (const Pipe& p : pipe) {
            Bytes packet = MakeRtp(p.seq, p.ts, p.ssrc, p.payloadBytes, p.payloadType);
            // The marker is the top bit of the second byte, above the 7-bit payload type: type 107
            // (0x6B) becomes 0xEB.
            if (p.marker) packet[1] |= 0x80;
            harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
                t.SendPipeAudio(packet.data(), static_cast<int>(packet.size()));
            });
        }
        std::vector<Bytes> wire;
        Bytes datagram;
        while (wire.size() < expected.size() && service.Receive(datagram, 3000)) wire.push_back(datagram);
        // The loop stops at the expected count, so one more read is needed to notice a surplus
        // packet; the size check below catches a missing one.
        EXPECT_FALSE(service.Receive(datagram, 200)) << "more packets than expected";
        ASSERT_EQ(wire.size(), expected.size());

        // We send with the client's key, bytes 0-15, and its salt, bytes 32-45, which make the
        // peer's 30-byte key.
        Bytes clientKey(keys, keys + 16);
        clientKey.insert(clientKey.end(), keys + 32, keys + 46);
        const auto clear = srtppeer::RunPeer("unprotect", clientKey.data(), wire);
        ASSERT_EQ(clear.size(), expected.size());
        const uint32_t ssrc = harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetAudioSsrc(); });
        for (std::size_t i = 0; i < expected.size(); ++i) {
            // Checked before Unhex, since a FAIL line is not hex.
            ASSERT_EQ(clear[i].rfind("FAIL", 0), std::string::npos) << i << ": " << clear[i];
            const Bytes p = srtppeer::Unhex(clear[i]);
            // The fixed RTP header is 12 bytes, so this proves there is a payload and keeps the
            // indexes below in range.
            ASSERT_GT(p.size(), 12u) << i;
            EXPECT_EQ(p[1], expected[i].second) << i;
            EXPECT_EQ(p[2] << 8 | p[3], expected[i].seq) << i;
            EXPECT_EQ(static_cast<uint32_t>(p[4] << 24 | p[5] << 16 | p[6] << 8 | p[7]), expected[i].ts) << i;
            EXPECT_EQ(static_cast<uint32_t>(p[8] << 24 | p[9] << 16 | p[10] << 8 | p[11]), ssrc) << i;
        }
    }

    CTransportHarness harness;
    CUdpPeer service;
    uint8_t keys[60];
};

TEST_F(TranscoderPylibsrtp, EveryCodecToOpusAndPassThroughOnOneLine) {
    Connect("111", "111 opus/48000/2");
    const uint8_t opus = 111, marked = 0x80 | 111;
    // Eleven rows give nine packets, as the G.729 row and the late one are dropped without using
    // up a number. A 20 ms packet adds 960 at 48 kHz: 160, 1120, 2080. Passed-through packets keep
    // their distances: 1000 at 50000 leaves as 4 at 3040, so 1002 at 51920 leaves as 6 at 4960,
    // and 1001 still fits in as 5 at 4000. A new caller SSRC simply continues with 7 at 5920.
    Run(
        {
            {"A-law", 8, false, 0xA1, 100, 8000, 160},
            {"mu-law", 0, false, 0xA1, 101, 8160, 160},
            {"G.722", 9, false, 0xA1, 102, 8320, 160},
            {"G.729 is not a codec here", 18, false, 0xA1, 103, 8480, 20},
            {"Opus passes through, marker kept", 107, true, 0xA1, 1000, 50000, 60},
            {"one lost on the way", 107, false, 0xA1, 1002, 51920, 60},
            {"and arriving late keeps its place", 107, false, 0xA1, 1001, 50960, 60},
            {"a new caller stream", 107, false, 0xB2, 7, 9, 60},
            {"from before the new stream's first: dropped", 107, false, 0xB2, 6, 9u - 960u, 60},
            {"back to transcoding", 8, false, 0xB2, 8, 969, 160},
            {"and back to passing through", 107, false, 0xB2, 9, 1929, 60},
        },
        {
            {marked, 1, 160},
            {opus, 2, 1120},
            {opus, 3, 2080},
            {marked, 4, 3040},
            {opus, 6, 4960},
            {opus, 5, 4000},
            {opus, 7, 5920},
            {opus, 8, 6880},
            {opus, 9, 7840},
        });
}

TEST_F(TranscoderPylibsrtp, ALawToMuLawIn20msPackets) {
    Connect("0", "0 PCMU/8000");
    // At 8 kHz a 20 ms packet is 160 samples. The first row gives one; the second, 240, gives one
    // and keeps 80; the third makes 80 + 240 = 320, which is two. The timestamp rises by 160 each
    // time, and 0x80 is the marker with payload type 0.
    Run(
        {
            {"20 ms", 8, false, 0xC3, 1, 0, 160},
            {"30 ms: one packet and 10 ms kept", 8, false, 0xC3, 2, 160, 240},
            {"30 ms: with what was kept, two packets", 8, false, 0xC3, 3, 400, 240},
        },
        {{0x80, 1, 160}, {0, 2, 320}, {0, 3, 480}, {0, 4, 640}});
}

}  // namespace
