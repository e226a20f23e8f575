// The transport of an AI peer against an in-process far end over loopback UDP: STUN
// answered by hand, DTLS by an OpenSSL server, SRTP by libsrtp itself. What the owner sees
// (statuses, audio, failures) and what goes out on the wire.

#include "tests/media/srtp_packets.h"
#include "tests/webrtc/dtls_test_peer.h"
#include "tests/webrtc/transport_harness.h"

#include "media/srtp_library.h"
#include "webrtc/dtls_fingerprint.h"
#include "webrtc/sctp_stack.h"
#include "webrtc/stun_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using namespace KezTestWebRTC;
using namespace KezWebSTUN;
using KezTestSRTP::CReferenceSRTP;
using KezTestSRTP::MakeRtp;

constexpr char kServiceUfrag[] = "Srv1";
constexpr char kServicePassword[] = "service-password-of-22";

class WebTransport : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness.StartWithLibraries());
    }
    void TearDown() override {
        harness.Stop();
    }

    std::string AnswerFor(const std::string& fingerprint, const char* opusType = "111") {
        return std::string("v=0\r\no=- 7 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n") +
               "m=audio 9 UDP/TLS/RTP/SAVPF " + opusType + "\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:" + opusType +
               " opus/48000/2\r\na=ice-ufrag:" + kServiceUfrag + "\r\na=ice-pwd:" + kServicePassword +
               "\r\na=fingerprint:sha-256 " + fingerprint + "\r\na=setup:passive\r\n" +
               "a=candidate:1 1 udp 2130706431 127.0.0.1 " + std::to_string(service.port) + " typ host\r\n" +
               "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n";
    }

    // Offers, answers and reads back our own credentials from the offer.
    void OfferAndAnswer(const std::string& fingerprint) {
        const std::string offer = harness.Offer("2");
        ASSERT_FALSE(offer.empty());
        KezWebRTC::CAnswerWebRTC ours;
        ASSERT_EQ(KezWebRTC::ParseAnswerWebRTC(offer.c_str(), ours), KezWebRTC::AnswerResultWebRTC::Accepted);
        ourUfrag = ours.ufrag;
        ourPassword = ours.password;
        ASSERT_TRUE(harness.Answer(AnswerFor(fingerprint)));
    }

    bool On(bool (KezWebRTC::CKezWebCOMM::*f)() const) {
        return harness.On([&](KezWebRTC::CKezMainWebRTC& t) { return (t.*f)(); });
    }

    // The far end: answers our checks, runs the DTLS server, keeps everything else.
    template <class P>
    bool Serve(P done, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            Bytes b;
            if (service.Receive(b, 20)) Handle(b);
            if (done()) return true;
        }
        return done();
    }
    void Handle(const Bytes& b) {
        CMessageSTUN m;
        if (ParseMessageSTUN(b.data(), static_cast<int>(b.size()), m)) {
            ++stunReceived;
            if (m.type == kBindingRequestSTUN && answerChecks) {
                uint8_t out[kMaxBuiltSTUN];
                const int n =
                    BuildSuccessSTUN(out, m.transaction, Loopback(), harness.port, kServicePassword);
                service.SendTo(harness.port, Bytes(out, out + n));
            }
            if (m.type == kBindingSuccessSTUN) ++successes;
            return;
        }
        if (!b.empty() && b[0] >= 20 && b[0] <= 63) {
            for (const Bytes& r : dtls.Feed(b)) service.SendTo(harness.port, r);
            return;
        }
        media.push_back(b);
    }
    // The service's own check, keyed with our password.
    void SendServiceCheck() {
        const uint8_t tid[kTransactionBytesSTUN] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
        uint8_t out[kMaxBuiltSTUN];
        const int n = BuildRequestSTUN(out, tid, ourUfrag, kServiceUfrag, ourPassword);
        service.SendTo(harness.port, Bytes(out, out + n));
    }

    void Connect() {
        OfferAndAnswer(identity.Fingerprint());
        ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsStunDone); }));
        SendServiceCheck();
        ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsDtlsDone); }));
        keys = dtls.ExportKeys();
        ASSERT_EQ(keys.size(), 60u);
    }
    // The 30-byte master keys of each side, as DTLS-SRTP lays them out.
    Bytes ClientKey() const {
        Bytes k(keys.begin(), keys.begin() + 16);
        k.insert(k.end(), keys.begin() + 32, keys.begin() + 46);
        return k;
    }
    Bytes ServerKey() const {
        Bytes k(keys.begin() + 16, keys.begin() + 32);
        k.insert(k.end(), keys.begin() + 46, keys.begin() + 60);
        return k;
    }

    CTransportHarness harness;
    CRecordingErrors errors;
    CUdpPeer service;
    KezTestDTLS::CTestIdentity identity;
    KezTestDTLS::CTestServerDTLS dtls{identity};
    std::string ourUfrag, ourPassword;
    Bytes keys;
    std::vector<Bytes> media;
    int stunReceived = 0;
    int successes = 0;
    bool answerChecks = true;
};

TEST_F(WebTransport, ComesUpStepByStepAndCarriesAudioBothWays) {
    OfferAndAnswer(identity.Fingerprint());
    const auto first = harness.owner.StatusIds();
    ASSERT_GE(first.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(first.begin(), first.begin() + 4),
              (std::vector<int32_t>{101, 103, 105, 111}));

    ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsStunDone); }));
    EXPECT_EQ(harness.owner.Count(113), 1);
    // Checks done, but nothing arrived since: no handshake yet.
    EXPECT_EQ(harness.owner.Count(119), 0);
    SendServiceCheck();
    ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsDtlsDone); }));
    EXPECT_GE(successes, 1);  // our answer to the service's check
    for (int id : {107, 110, 112, 117, 119, 121}) EXPECT_EQ(harness.owner.Count(id), 1) << id;
    keys = dtls.ExportKeys();
    ASSERT_EQ(keys.size(), 60u);
    EXPECT_EQ(dtls.ClientFingerprint(), KezWebDTLS::GetLocalFingerprintDTLS());
    EXPECT_TRUE(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsOpenSCTP(); }));

    // Service to us: the first decoded packet carries the marker, later ones never; the
    // negotiated payload type 111 reaches the pipe as 107.
    CReferenceSRTP serviceOut(ServerKey().data(), true);
    ASSERT_TRUE(serviceOut.ok());
    for (int i = 0; i < 3; ++i) {
        Bytes p = MakeRtp(static_cast<uint16_t>(500 + i), 1000u + 960u * i, 0x5E5E, 80, 111);
        if (i == 1) p[1] |= 0x80;
        ASSERT_TRUE(serviceOut.Protect(p));
        service.SendTo(harness.port, p);
    }
    ASSERT_TRUE(WaitFor([&] { return harness.owner.Audio().size() == 3; }));
    const auto audio = harness.owner.Audio();
    EXPECT_EQ(audio[0][1], 0x80 | 107);
    EXPECT_EQ(audio[1][1], 107);
    EXPECT_EQ(audio[2][1], 107);
    const Bytes sentThird = MakeRtp(502, 2920, 0x5E5E, 80);
    EXPECT_EQ(Bytes(audio[2].begin() + 12, audio[2].end()), Bytes(sentThird.begin() + 12, sentThird.end()));

    // A packet type that reads as RTCP (payload type 72 with the marker) goes to SRTCP,
    // which refuses it: the status once, the error every time.
    for (int i = 0; i < 2; ++i) {
        Bytes p = MakeRtp(static_cast<uint16_t>(600 + i), 0, 0x5E5E, 40, 72);
        p[1] |= 0x80;
        ASSERT_TRUE(serviceOut.Protect(p));
        service.SendTo(harness.port, p);
    }
    ASSERT_TRUE(WaitFor([&] { return errors.Count(253) == 2; }));
    EXPECT_EQ(harness.owner.Count(115), 1);
    EXPECT_EQ(harness.owner.Count(130), 1);
    EXPECT_NE(
        errors.Lines()[0].second.find("ThreadName: xMediaThread, KezError: SRTCP decoding failed [253]"),
        std::string::npos);

    // Another source, even on the same address, is not listened to.
    CUdpPeer stranger;
    Bytes p = MakeRtp(700, 0, 0x5E5E, 80, 111);
    ASSERT_TRUE(serviceOut.Protect(p));
    stranger.SendTo(harness.port, p);
    ASSERT_TRUE(WaitFor([&] {
        return harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetForeignDatagramCount(); }) == 1u;
    }));
    EXPECT_EQ(harness.owner.Audio().size(), 3u);

    // Pipe to service: A-law is transcoded to the negotiated Opus, then an Opus packet
    // passes through on the same sequence and timestamp line.
    Bytes alaw = MakeRtp(9000, 123456, 0xCA11, 160, 8);
    const bool sent =
        harness.On([&](KezWebRTC::CKezMainWebRTC& t) { return t.SendPipeAudio(alaw.data(), 172); });
    EXPECT_TRUE(sent);
    Bytes opus = MakeRtp(42, 777, 0xCA11, 60, 107);
    harness.On(
        [&](KezWebRTC::CKezMainWebRTC& t) { t.SendPipeAudio(opus.data(), static_cast<int>(opus.size())); });
    ASSERT_TRUE(Serve([&] { return media.size() >= 2; }));
    CReferenceSRTP serviceIn(ClientKey().data(), false);
    const uint32_t ssrc = harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetAudioSsrc(); });
    struct Expect {
        uint8_t second;
        uint16_t seq;
        uint32_t ts;
    };
    const Expect expected[] = {{0x80 | 111, 1, 160}, {111, 2, 1120}};
    for (int i = 0; i < 2; ++i) {
        Bytes clear = media[i];
        ASSERT_TRUE(serviceIn.Unprotect(clear)) << i;
        EXPECT_EQ(clear[1], expected[i].second) << i;
        EXPECT_EQ(clear[2] << 8 | clear[3], expected[i].seq) << i;
        EXPECT_EQ(static_cast<uint32_t>(clear[4] << 24 | clear[5] << 16 | clear[6] << 8 | clear[7]),
                  expected[i].ts)
            << i;
        EXPECT_EQ(static_cast<uint32_t>(clear[8] << 24 | clear[9] << 16 | clear[10] << 8 | clear[11]), ssrc)
            << i;
    }
    EXPECT_EQ(Bytes(media[1].begin() + 12, media[1].begin() + 72).size(), 60u);
    for (int id : {108, 109, 116, 125, 127}) EXPECT_EQ(harness.owner.Count(id), 1) << id;

    // Payload type 18 is not a codec of this side: dropped.
    Bytes g729 = MakeRtp(1, 1, 1, 20, 18);
    EXPECT_FALSE(harness.On([&](KezWebRTC::CKezMainWebRTC& t) { return t.SendPipeAudio(g729.data(), 32); }));
}

TEST_F(WebTransport, ASecondAnswerStartsOverAndReportsTheOneShotStatusesAgain) {
    Connect();
    EXPECT_EQ(harness.owner.Count(107), 1);
    harness.owner.Clear();
    // An unusable answer changes nothing.
    EXPECT_FALSE(harness.Answer("v=0\r\n"));
    EXPECT_EQ(harness.owner.StatusIds(), std::vector<int32_t>{104});
    EXPECT_TRUE(On(&KezWebRTC::CKezWebCOMM::IsDtlsDone));

    harness.owner.Clear();
    ASSERT_TRUE(harness.Answer(AnswerFor(identity.Fingerprint())));
    const auto ids = harness.owner.StatusIds();
    ASSERT_GE(ids.size(), 4u);
    EXPECT_EQ(std::vector<int32_t>(ids.begin(), ids.begin() + 4), (std::vector<int32_t>{103, 106, 105, 111}));
    EXPECT_FALSE(On(&KezWebRTC::CKezWebCOMM::IsStunDone));
    EXPECT_FALSE(harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.IsOpenSCTP(); }));
    ASSERT_TRUE(Serve([&] { return harness.owner.Count(107) == 1 && harness.owner.Count(113) == 1; }));
}

TEST_F(WebTransport, AForeignCertificateFailsTheHandshakeWithoutKeys) {
    KezTestDTLS::CTestIdentity other;
    OfferAndAnswer(other.Fingerprint());
    ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsStunDone); }));
    SendServiceCheck();
    ASSERT_TRUE(Serve([&] { return harness.owner.Count(120) == 1; }));
    EXPECT_EQ(harness.owner.Count(121), 0);
    EXPECT_FALSE(On(&KezWebRTC::CKezWebCOMM::IsDtlsDone));
    EXPECT_EQ(errors.Count(255), 1);
    EXPECT_EQ(harness.owner.SetupFailures().size(), 1u);
    // Later datagrams are fed to nothing: no new handshake starts.
    SendServiceCheck();
    Serve([] { return false; }, 300);
    EXPECT_EQ(harness.owner.Count(119), 1);
}

// Nobody answers: the media thread's tick sends the checks again every 4000 ms.
TEST_F(WebTransport, UnansweredChecksAreRepeatedByTheThreadsTick) {
    answerChecks = false;
    OfferAndAnswer(identity.Fingerprint());
    ASSERT_TRUE(Serve([&] { return stunReceived >= 1; }, 2000));
    EXPECT_TRUE(Serve([&] { return stunReceived >= 2; }, 10000));
    EXPECT_FALSE(On(&KezWebRTC::CKezWebCOMM::IsStunDone));
}

TEST_F(WebTransport, StatusesOnlyWhileForwardingAndNothingWithoutAnOpenSocket) {
    harness.On([](KezWebRTC::CKezMainWebRTC& t) { t.SetStatusForwarding(false); });
    OfferAndAnswer(identity.Fingerprint());
    ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsStunDone); }));
    EXPECT_TRUE(harness.owner.Statuses().empty());
    harness.On([](KezWebRTC::CKezMainWebRTC& t) { t.SetStatusForwarding(true); });
    SendServiceCheck();
    ASSERT_TRUE(Serve([&] { return On(&KezWebRTC::CKezWebCOMM::IsDtlsDone); }));
    // Passed while reporting was off, so never reported for this answer.
    EXPECT_EQ(harness.owner.Count(107), 0);
    EXPECT_EQ(harness.owner.Count(113), 0);
    EXPECT_EQ(harness.owner.Count(121), 1);

    harness.owner.Clear();
    harness.On([](KezWebRTC::CKezMainWebRTC& t) { t.SetSocketOpen(false); });
    EXPECT_TRUE(harness.Offer("2").empty());
    EXPECT_FALSE(harness.Answer(AnswerFor(identity.Fingerprint())));
    EXPECT_TRUE(harness.owner.Statuses().empty());
}

}  // namespace
