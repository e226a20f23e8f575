// The core's server object with the media engine it is built with by default: the
// facade initialises with it, Initialize cycles leave no media threads or descriptors
// behind, a call's audio goes from the caller through the engine to the AI peer at the
// pipe and back (in clear and under SDES keys), and the engine's callbacks reach the
// owner as events of the call.

#include <dirent.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "media/codec_table.h"
#include "media/sdes_key.h"
#include "sip/core/call_media.h"
#include "sip/core/media_layer_engine.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/media/srtp_packets.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

using enginetest::AiPeer;
using enginetest::Bytes;
using enginetest::PipeName;
using rtptest::UdpPeer;

constexpr int32_t kCall = 7;
constexpr const char* kMediaThreads = "xMedia";  // the media threads and their clock

int CountOpenFds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// A peer's offer of PCMU and telephone events toward `port` on 127.0.0.1, with an SDES
// key when one is given.
std::string Offer(int port, const std::string& key = "") {
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
                      std::to_string(port) + (key.empty() ? " RTP/AVP" : " RTP/SAVP") +
                      " 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n";
    if (!key.empty()) sdp += "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + key + "\r\n";
    return sdp;
}

// Waits until the owner got a callback of that name.
bool WaitNamed(const CCallbackLogSIP& log, const std::string& name) {
    return log.WaitFor([&](const std::vector<CallbackRecordSIP>& r) {
        return std::any_of(r.begin(), r.end(), [&](const CallbackRecordSIP& c) { return c.name == name; });
    });
}

Bytes Tone(uint16_t i) {
    return rtptest::MakePacket(0, static_cast<uint16_t>(100 + i), 5000u + 160u * i, 0x1234, i == 0,
                               enginetest::MuLawTone(1000, 160, 160 * i));
}

class MediaEngineCore : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(core_.Start()) << "Initialize with the default media engine"; }

    // A session of call kCall with its port, the peer's offer applied and the pipe
    // connected (when an AI peer is given); the port, -1 on any failure.
    int32_t OpenCall(const std::string& offer, const CCryptoMediaSIP& local, const AiPeer* ai) {
        int32_t port = -1;
        EXPECT_TRUE(core_.OnServer([&](CMainServerSIP& s) {
            s.Dispatcher().AddKnownCall(kCall, -1);
            CCallMediaBindingRTP media(kCall, s.Media());
            CCodecListSIP codecs;
            codecs.Add(kCodecPCMU, 0);
            int32_t telephoneEvent = -1;
            int32_t opened = -1;
            if (!media.CreateMedia(false) || !media.OpenPortRTP(opened)) return;
            if (media.ApplyRemoteSdp(offer.c_str(), codecs, local, telephoneEvent) != CApplySdpSIP::kApplied)
                return;
            if (ai && !media.ConnectPipe(ai->Name().c_str())) return;
            port = opened;
        }));
        return port;
    }

    ServerCore core_{DefaultServerFactorySIP()};
};

TEST_F(MediaEngineCore, TheDefaultCoreRunsTheEngineAndInitializeCyclesLeaveNothingBehind) {
    std::string kind;
    ASSERT_TRUE(core_.OnServer([&](CMainServerSIP& s) { kind = s.Media().Engine()->Kind(); }));
    EXPECT_EQ(kind, CMediaLayerEngineSIP::kKind);
    EXPECT_GT(CountThreadsNamed(kMediaThreads), 0);
    core_.OnOwner([](CLoggingOwnerSIP& c) { c.UnInitialize(); });
    EXPECT_EQ(CountThreadsNamed(kMediaThreads), 0);

    const int fds = CountOpenFds();
    UdpPeer peer;
    const int fdsWithPeer = CountOpenFds();
    for (int i = 0; i < 10; ++i) {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.Initialize() && c.OpenNetworkUDP("127.0.0.1", 0) && c.SetListenPortRangeRTP(20000, 29999);
        });
        ASSERT_TRUE(ok) << i;
        // A session with its socket, so that each cycle has media to free.
        const int32_t port = OpenCall(Offer(peer.Port()), CCryptoMediaSIP(), nullptr);
        EXPECT_GE(port, 20000) << "the port comes from the range the core set";
        EXPECT_LE(port, 29999);
        core_.OnOwner([](CLoggingOwnerSIP& c) { c.UnInitialize(); });
    }
    EXPECT_EQ(CountThreadsNamed(kMediaThreads), 0);
    EXPECT_EQ(CountOpenFds(), fdsWithPeer);
    peer.Close();
    EXPECT_EQ(CountOpenFds(), fds);
}

// The caller's audio reaches the AI peer, which echoes it, and the echo reaches the
// caller: payloads unchanged both ways, under the peer's and the core's SDES keys when
// the offer carries one.
class MediaEngineCorePath : public MediaEngineCore, public ::testing::WithParamInterface<bool> {};

TEST_P(MediaEngineCorePath, TheCallersAudioReachesThePipeAndComesBack) {
    const bool sdes = GetParam();
    AiPeer ai(PipeName("core"), AiPeer::kEcho);
    ASSERT_TRUE(ai.Created());
    UdpPeer caller;
    const rtptest::TestKeySDES callerKey(0x5A);
    CCryptoMediaSIP local;
    std::string coreKey;
    if (sdes) {
        local.SetCryptoSDP(true);
        coreKey = local.GetLocalKey().GetText();
    }
    const int32_t port = OpenCall(Offer(caller.Port(), sdes ? callerKey.text : ""), local, &ai);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));

    std::unique_ptr<KezTestSRTP::CReferenceSRTP> out, in;
    if (sdes) {
        uint8_t key[30] = {};
        ASSERT_EQ(DecodeKeyBase64(coreKey.c_str(), key, sizeof key), 30);
        out = std::make_unique<KezTestSRTP::CReferenceSRTP>(callerKey.key, true);
        in = std::make_unique<KezTestSRTP::CReferenceSRTP>(key, false);
        ASSERT_TRUE(out->ok() && in->ok());
    }
    std::vector<Bytes> sent;
    for (uint16_t i = 0; i < 10; ++i) {
        sent.push_back(Tone(i));
        Bytes wire = sent.back();
        if (out) {
            ASSERT_TRUE(out->Protect(wire));
        }
        ASSERT_TRUE(caller.SendTo(wire, enginetest::Ip("127.0.0.1"), port));
    }
    ASSERT_TRUE(ai.WaitMessages(sent.size())) << "the caller's audio did not reach the pipe";
    EXPECT_EQ(ai.Messages(), sent) << "the pipe carries the caller's packets in clear, as they came";

    // The core's keep-alive silence comes first; what follows is the echo.
    const Bytes silence(160, 0xFF);
    std::vector<Bytes> heard;
    Bytes p;
    while (heard.size() < sent.size() && caller.ReceiveOne(p, 2000)) {
        if (in) {
            ASSERT_TRUE(in->Unprotect(p)) << "the core's packets are protected under its own key";
        }
        if (enginetest::Payload(p) != silence) heard.push_back(p);
    }
    ASSERT_EQ(heard.size(), sent.size()) << "the echo did not come back to the caller";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(enginetest::Payload(heard[i]), enginetest::Payload(sent[i])) << i;
        EXPECT_EQ(rtptest::PayloadType(heard[i]), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, MediaEngineCorePath, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "sdes" : "clear"; });

TEST_F(MediaEngineCore, TheEnginesCallbacksReachTheOwnerAsEventsOfTheCall) {
    UdpPeer caller;
    const int32_t port = OpenCall(Offer(caller.Port()), CCryptoMediaSIP(), nullptr);
    ASSERT_GT(port, 0);
    bool detecting = false;
    ASSERT_TRUE(core_.OnServer([&](CMainServerSIP& s) {
        CCallMediaBindingRTP media(kCall, s.Media());
        detecting = media.DetectDigit(CMediaLayer::kDigitRFC2833, true);
    }));
    ASSERT_TRUE(detecting);
    // Digit 5 as RFC 2833 events: a start, a repeat and the end.
    for (uint16_t seq = 1; seq <= 3; ++seq)
        caller.SendTo(enginetest::EventPacket(5, seq, 4000, seq == 3), enginetest::Ip("127.0.0.1"), port);
    ASSERT_TRUE(WaitNamed(core_.log, "OnDetectedDigitDTMF")) << core_.log.Text();
    const auto digit = core_.log.Named("OnDetectedDigitDTMF").front();
    ASSERT_EQ(digit.args.size(), 4u);
    EXPECT_EQ(digit.args[0].number, kCall);
    EXPECT_EQ(digit.args[1].number, 5);
    EXPECT_EQ(digit.args[2].number, CMediaLayer::kDigitRFC2833);
    EXPECT_EQ(digit.args[3].number, 1) << "the call was detecting RFC 2833 digits";
    EXPECT_EQ(digit.thread, ServerCore::kOwner);

    // Nothing more from the caller: the inactivity limit ends the call's media.
    ASSERT_TRUE(core_.OnServer([&](CMainServerSIP& s) {
        CCallMediaBindingRTP media(kCall, s.Media());
        media.SetTimeout(1);
        media.SuspendTimeout(false, true);
    }));
    ASSERT_TRUE(WaitNamed(core_.log, "OnCallSessionLost")) << core_.log.Text();
    EXPECT_EQ(core_.log.Named("OnCallSessionLost").front().args[0].number, kCall);
    bool hasMedia = true;
    ASSERT_TRUE(core_.OnServer(
        [&](CMainServerSIP& s) { hasMedia = CCallMediaBindingRTP(kCall, s.Media()).HasMedia(); }));
    EXPECT_FALSE(hasMedia) << "a call whose media was lost lets its session go";
}

// A wave loaded from memory plays to its end on the call and a memory recording of the
// call stops with its image: both come back as events of the call, with the core's ids.
TEST_F(MediaEngineCore, WavesPlayedAndRecordingsMadeComeBackAsEventsOfTheCall) {
    UdpPeer caller;
    const int32_t port = OpenCall(Offer(caller.Port()), CCryptoMediaSIP(), nullptr);
    ASSERT_GT(port, 0);
    int32_t wave = -1;
    bool playing = false, recording = false;
    ASSERT_TRUE(core_.OnServer([&](CMainServerSIP& s) {
        // 200 ms of raw 8 kHz PCM.
        const std::vector<int16_t> samples(1600, 3000);
        CSysByteBlock pcm;
        pcm.ConstructData(samples.data(), static_cast<int32_t>(samples.size() * 2), 0);
        wave = s.Media().LoadWave("", &pcm);
        playing = s.Media().PlayWaveEx(wave, kCall, false, 0);
        recording = CCallMediaBindingRTP(kCall, s.Media()).StartRecording("", 4096, 0);
    }));
    ASSERT_EQ(wave, 1);
    ASSERT_TRUE(playing);
    ASSERT_TRUE(recording);
    ASSERT_TRUE(WaitNamed(core_.log, "OnPlayWaveDone")) << core_.log.Text();
    const auto done = core_.log.Named("OnPlayWaveDone").front();
    EXPECT_EQ(done.args[0].number, wave);
    EXPECT_EQ(done.args[1].number, kCall);

    for (uint16_t i = 0; i < 10; ++i) caller.SendTo(Tone(i), enginetest::Ip("127.0.0.1"), port);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    bool stopped = false, removed = false;
    ASSERT_TRUE(core_.OnServer([&](CMainServerSIP& s) {
        stopped = CCallMediaBindingRTP(kCall, s.Media()).StopRecording();
        s.Media().RemoveWave(wave);
        removed = !s.Media().IsWave(wave);
    }));
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(removed) << "a wave that no call plays is freed at once";
    ASSERT_TRUE(WaitNamed(core_.log, "OnCallSessionRecordedWaveREC")) << core_.log.Text();
    const auto image = core_.log.Named("OnCallSessionRecordedWaveREC").front();
    EXPECT_EQ(image.args[0].number, kCall);
    EXPECT_GT(image.args[1].number, 44) << "a RIFF image with audio";
}

}  // namespace
}  // namespace sipcoretest
