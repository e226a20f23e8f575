// Calls of the media engine with GStreamer on the caller's side and a test pipe server as
// the AI peer: GStreamer's caller is echoed by the AI peer back to GStreamer's receiver,
// the AI peer's Opus reaches a receiver that negotiated it as payload type 96, and the
// AI peer answering in Opus at 24 kHz is heard in a u-law call. sox measures what
// GStreamer wrote.
#include <gtest/gtest.h>
#include <poll.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "media/media_wave.h"
#include "media/web_codec_set.h"
#include "tests/interop/child_process.h"
#include "tests/interop/rtp_peer_tools.h"
#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"

namespace {

using namespace enginetest;
using namespace rtpinterop;

void RequirePrograms() {
    if (!interop::ProgramExists("gst-launch-1.0"))
        FAIL() << "gst-launch-1.0 is missing (scripts/bootstrap installs gstreamer1.0-tools and its plugins)";
    if (!interop::ProgramExists("sox")) FAIL() << "sox is missing (scripts/bootstrap installs it)";
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// GStreamer receiving RTP on a free port and writing what it decodes to a WAV file.
std::unique_ptr<interop::ChildProcess> StartReceiver(const TempDir& dir, const std::string& caps,
                                                     const std::string& decode, const std::string& wav,
                                                     int& port) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        port = FreeUdpPort();
        std::vector<std::string> argv = {"gst-launch-1.0",
                                         "-q",
                                         "-e",
                                         "udpsrc",
                                         "port=" + std::to_string(port),
                                         "reuse=false",
                                         "caps=application/x-rtp," + caps,
                                         "!"};
        for (const std::string& w : Words("rtpjitterbuffer latency=500 ! " + decode +
                                          " ! audioconvert ! audio/x-raw,format=S16LE,channels=1 ! wavenc ! "
                                          "filesink location=" +
                                          wav))
            argv.push_back(w);
        auto child = std::make_unique<interop::ChildProcess>(argv, dir.File("receiver.log"));
        if (!child->Started()) continue;
        if (rtptest::WaitFor([&] { return PortTaken(port) || child->WaitExit(0); }, 10000) && PortTaken(port))
            return child;
    }
    return nullptr;
}

SoxStat Finish(interop::ChildProcess& receiver, const std::string& wav) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    receiver.Signal(SIGINT);  // -e: the stream ends cleanly and the WAV is complete
    EXPECT_TRUE(receiver.WaitExit(10000)) << "GStreamer did not finish its file";
    return ReadSoxStat(wav);
}

// Sits between GStreamer's sender and receiver (two programs, two ports) and the call,
// which sees one peer: what GStreamer sends goes to the call, what the call sends goes
// to the receiver. It keeps a copy of what it passed to the call.
class Relay {
  public:
    explicit Relay(int receiverPort) : receiverPort_(receiverPort) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = Ip("127.0.0.1");
        socklen_t len = sizeof a;
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~Relay() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    void SetCallPort(int port) { callPort_ = port; }
    std::vector<Bytes> ToCall() const {
        std::lock_guard<std::mutex> g(lock_);
        return toCall_;
    }

  private:
    void Send(const uint8_t* d, ssize_t n, int port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = Ip("127.0.0.1");
        to.sin_port = htons(static_cast<uint16_t>(port));
        sendto(fd_, d, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    void Run() {
        Bytes buf(4096);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            if (ntohs(from.sin_port) == callPort_) {
                Send(buf.data(), n, receiverPort_);
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                toCall_.emplace_back(buf.begin(), buf.begin() + n);
            }
            Send(buf.data(), n, callPort_);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    int receiverPort_;
    std::atomic<int> callPort_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<Bytes> toCall_;
};

// Remote media toward a port on loopback.
void RemoteAt(TestCore& core, CCallPoolRTP* call, int port, int codec, int payloadType) {
    core.On([&] {
        CCodecListSIP list;
        list.Add(codec, payloadType);
        core.SetRemoteMediaRTP(call, 0, Ip("127.0.0.1"), port, list, 101, CCryptoMediaSIP());
        return 0;
    });
}

// A GStreamer caller: a 1000 Hz tone in u-law, 1.5 s at real time.
std::unique_ptr<interop::ChildProcess> StartCaller(const TempDir& dir, int port) {
    std::vector<std::string> argv = {"gst-launch-1.0", "-q"};
    for (const std::string& w :
         Words("audiotestsrc is-live=true num-buffers=75 samplesperbuffer=160 wave=sine "
               "freq=1000 volume=0.25 ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! "
               "rtppcmupay ! udpsink host=127.0.0.1 port=" +
               std::to_string(port)))
        argv.push_back(w);
    return std::make_unique<interop::ChildProcess>(argv, dir.File("caller.log"));
}

double LevelDb(const SoxStat& s, double amplitude) {
    return 20 * std::log10(s.rms / (amplitude / std::sqrt(2.0)));
}

// A u-law call between GStreamer and the AI peer: GStreamer's receiver, the relay in front
// of the call, and GStreamer's caller; what the receiver wrote, measured by sox.
struct MuLawCallWithGStreamer {
    TempDir dir;
    std::string wav = dir.File("heard.wav");
    std::unique_ptr<interop::ChildProcess> receiver;
    std::unique_ptr<Relay> relay;

    // False when GStreamer's receiver did not start.
    bool Connect(TestCore& core, AiPeer& ai) {
        int receiverPort = -1;
        receiver = StartReceiver(
            dir, "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0",
            "rtppcmudepay ! mulawdec", wav, receiverPort);
        if (!receiver) return false;
        relay = std::make_unique<Relay>(receiverPort);
        CCallPoolRTP* call = core.Create(1);
        relay->SetCallPort(core.Port(call));
        RemoteAt(core, call, relay->Port(), kCodecPCMU, 0);
        return core.On([&] { return core.ConnectCallPipe(call, ai.Name().c_str()); });
    }
    // The caller's 1.5 s, then what the receiver heard.
    SoxStat Call() {
        auto caller = StartCaller(dir, relay->Port());
        int status = 0;
        EXPECT_TRUE(caller->WaitExit(15000, &status)) << "GStreamer's caller did not finish";
        EXPECT_EQ(status, 0) << caller->Output();
        const SoxStat heard = Finish(*receiver, wav);
        EXPECT_TRUE(heard.ok) << receiver->Output();
        return heard;
    }
};

TEST(EngineGStreamer, TheAiPeerEchoesTheCallerBackUnchanged) {
    RequirePrograms();
    TestCore core;
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("gst-echo"), AiPeer::kEcho);
    MuLawCallWithGStreamer call;
    ASSERT_TRUE(call.Connect(core, ai)) << "GStreamer's receiver did not start";
    const SoxStat heard = call.Call();
    EXPECT_NEAR(heard.frequency, 1000, 30);
    EXPECT_NEAR(heard.seconds, 1.5, 0.5);
    EXPECT_NEAR(LevelDb(heard, 0.25), 0, 3);
    // Byte for byte what GStreamer sent, in its order.
    EXPECT_EQ(ai.Messages(), call.relay->ToCall());
    EXPECT_EQ(ai.Messages().size(), 75u);
}

// The AI peer sends Opus as 107; the receiver negotiated Opus as 96 and hears it.
TEST(EngineGStreamer, OpusFromTheAiPeerIsHeardOnTheNegotiatedPayloadType) {
    RequirePrograms();
    TestCore core;
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("gst-opus"));
    TempDir dir;
    const std::string wav = dir.File("heard.wav");
    int receiverPort = -1;
    auto receiver = StartReceiver(
        dir, "media=(string)audio,clock-rate=(int)48000,encoding-name=(string)OPUS,payload=(int)96",
        "rtpopusdepay ! opusdec", wav, receiverPort);
    ASSERT_TRUE(receiver) << "GStreamer's receiver did not start";
    CCallPoolRTP* call = core.Create(1);
    core.Port(call);
    RemoteAt(core, call, receiverPort, kCodecOpus48K, 96);
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(call, ai.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));
    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    const auto tone = testsig::Tone(24000, 440, 24000 * 3 / 2, 8000);
    auto next = std::chrono::steady_clock::now();
    for (uint16_t i = 0; i < 75; ++i) {
        uint8_t payload[960];
        const int32_t bytes =
            WebCodecEncode(web.get(), kWebCodecOpus24K, tone.data() + 480 * i, 960, payload);
        ASSERT_GT(bytes, 0);
        ai.Send(rtptest::MakePacket(107, i, 960u * i, 0xA1, i == 0, Bytes(payload, payload + bytes)));
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    DestroyWebCodecSet(web);
    const SoxStat heard = Finish(*receiver, wav);
    ASSERT_TRUE(heard.ok) << receiver->Output();
    EXPECT_NEAR(heard.frequency, 440, 30);
    EXPECT_GT(heard.seconds, 1.0);
    EXPECT_NEAR(LevelDb(heard, 8000.0 / 32768), 0, 4);
}

// The AI peer answers each caller packet with 20 ms of Opus made at 24 kHz: the engine
// decodes it and the u-law caller hears the answer.
TEST(EngineGStreamer, TheAiPeersOpusAnswerIsHeardInAMuLawCall) {
    RequirePrograms();
    // The peer's coder outlives the peer, which answers on its own thread.
    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    const auto tone = testsig::Tone(24000, 600, 24000 * 4, 8000);
    uint16_t answered = 0;
    TestCore core;
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("gst-answer"));
    ai.SetAnswer([&](const Bytes&) -> std::vector<Bytes> {
        uint8_t payload[960];
        const std::size_t at = (480u * answered) % (tone.size() - 480);
        const int32_t bytes = WebCodecEncode(web.get(), kWebCodecOpus24K, tone.data() + at, 960, payload);
        if (bytes <= 0) return {};
        const uint16_t n = answered++;
        return {rtptest::MakePacket(107, n, 960u * n, 0xA1, n == 0, Bytes(payload, payload + bytes))};
    });
    MuLawCallWithGStreamer call;
    ASSERT_TRUE(call.Connect(core, ai)) << "GStreamer's receiver did not start";
    const SoxStat heard = call.Call();
    EXPECT_NEAR(heard.frequency, 600, 30);
    EXPECT_NEAR(heard.seconds, 1.5, 0.5);
    EXPECT_NEAR(LevelDb(heard, 8000.0 / 32768), 0, 4);
}

// ---- waves, recording and forking ----

// A wave of a 1 kHz tone at a quarter of full scale played at three levels: GStreamer
// hears gain 1 + level / 100.
TEST(EngineGStreamer, AWaveIsHeardAtItsLevel) {
    RequirePrograms();
    TestCore core;
    ASSERT_TRUE(core.Start());
    const std::vector<int16_t> pcm = testsig::Tone(8000, 1000, 8000 * 2, 32768 * 0.25);
    CSysByteBlock block;
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    CMediaWave* wave = core.On([&] { return core.LoadWave(nullptr, &block); });
    ASSERT_NE(wave, nullptr);
    for (int32_t level : {0, -50, 50}) {
        SCOPED_TRACE(level);
        TempDir dir;
        const std::string wav = dir.File("heard.wav");
        int port = -1;
        auto receiver = StartReceiver(
            dir, "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0",
            "rtppcmudepay ! mulawdec", wav, port);
        ASSERT_TRUE(receiver) << "GStreamer's receiver did not start";
        CCallPoolRTP* call = core.Create(level + 1000);
        core.Port(call);
        RemoteAt(core, call, port, kCodecPCMU, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));  // past the keep-alive silence
        ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, call, false, 0); }));
        ASSERT_TRUE(core.On([&] { return core.SetPlayWaveVolume(wave, call, level); }));
        ASSERT_TRUE(core.WaitFor("played",
                                 static_cast<std::size_t>(level == 0     ? 1
                                                          : level == -50 ? 2
                                                                         : 3),
                                 8000));
        const SoxStat heard = Finish(*receiver, wav);
        ASSERT_TRUE(heard.ok) << receiver->Output();
        EXPECT_NEAR(heard.frequency, 1000, 30);
        EXPECT_NEAR(LevelDb(heard, 0.25), 20 * std::log10(1 + level / 100.0), 1.5);
        core.On([&] {
            core.ReleaseCall(call);
            return 0;
        });
    }
}

// GStreamer's caller (1 kHz) records on the right, the host's queued 440 Hz on the left.
TEST(EngineGStreamer, ARecordingHoldsGStreamersCallerAndTheHostsAudio) {
    RequirePrograms();
    TestCore core;
    ASSERT_TRUE(core.Start());
    TempDir dir;
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(1);
    const int32_t port = core.Port(call);
    RemoteAt(core, call, peer.Port(), kCodecPCMU, 0);
    const std::string file = dir.File("call.wav");
    ASSERT_TRUE(core.On([&] { return core.StartRecording(file.c_str(), call, 16000, 1); }));
    const std::vector<int16_t> pcm = testsig::Tone(8000, 440, 8000 * 2, 6000);
    CSysByteBlock block;
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    ASSERT_TRUE(core.On([&] { return core.SendAudioPCM(call, block); }));
    auto caller = StartCaller(dir, port);
    int status = 0;
    ASSERT_TRUE(caller->WaitExit(15000, &status)) << "GStreamer's caller did not finish";
    ASSERT_TRUE(core.On([&] { return core.StopRecording(call); }));
    auto channel = [&](const char* remix) {
        const std::string mono = dir.File((std::string("channel") + remix[6] + ".wav").c_str());
        EXPECT_EQ(std::system(("sox '" + file + "' '" + mono + "' " + remix).c_str()), 0);
        return ReadSoxStat(mono);
    };
    const SoxStat local = channel("remix 1");
    const SoxStat remote = channel("remix 2");
    ASSERT_TRUE(local.ok && remote.ok);
    EXPECT_NEAR(local.frequency, 440, 30);
    EXPECT_NEAR(remote.frequency, 1000, 40);
    EXPECT_NEAR(local.seconds, remote.seconds, 0.001) << "both sides advance together";
    EXPECT_GT(local.seconds, 1.2);
}

// A u-law call forked to a recording leg whose stream 1 negotiated G.722: GStreamer hears
// the caller's tone there.
TEST(EngineGStreamer, ForkedAudioIsHeardInTheLegsCodec) {
    RequirePrograms();
    TestCore core;
    ASSERT_TRUE(core.Start());
    TempDir dir;
    const std::string wav = dir.File("leg.wav");
    int legPort = -1;
    auto receiver = StartReceiver(
        dir, "media=(string)audio,clock-rate=(int)8000,encoding-name=(string)G722,payload=(int)9",
        "rtpg722depay ! avdec_g722", wav, legPort);
    ASSERT_TRUE(receiver) << "GStreamer's receiver did not start";
    UdpPeer caller, stream0;
    CCallPoolRTP* a = core.Create(1);
    const int32_t aPort = core.Port(a);
    RemoteAt(core, a, caller.Port(), kCodecPCMU, 0);
    CCallPoolRTP* b = core.Create(2, true);
    core.Port(b);
    ASSERT_TRUE(core.On([&] { return core.LinkCalls(a, b); }));
    core.Remote(b, stream0, {{kCodecPCMU, 0}}, 101, 0);
    core.On([&] {
        CCodecListSIP list;
        list.Add(kCodecG722, 9);
        core.SetRemoteMediaRTP(b, 1, Ip("127.0.0.1"), legPort, list, 101, CCryptoMediaSIP());
        return 0;
    });
    auto next = std::chrono::steady_clock::now();
    for (uint16_t i = 1; i <= 75; ++i) {
        caller.SendTo(rtptest::MakePacket(0, i, 160u * i, 0xCA11, i == 1, MuLawTone(1000, 160, 160 * i)),
                      Ip("127.0.0.1"), aPort);
        next += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(next);
    }
    const SoxStat heard = Finish(*receiver, wav);
    ASSERT_TRUE(heard.ok) << receiver->Output();
    EXPECT_NEAR(heard.frequency, 1000, 40);
    EXPECT_GT(heard.seconds, 1.0);
}

}  // namespace
