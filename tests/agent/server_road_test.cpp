// The whole road through the agent server's module: a phone (sipp or baresip) calls the catch-all
// line or comes in as a registered local user, the host accepts the call toward the Realtime
// stand-in, the caller's 440 Hz tone reaches the model, the model's scripted 660 Hz reply reaches
// the caller, and the call ends by the caller's BYE (sipp) or the host's close (baresip). One row
// per codec pair the phone, the server and the stand-in share: the caller's codec on the SIP leg
// and the audio code the line's codec list gives the AI leg, each checked by payload type.
#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "media/g711_codec.h"
#include "tests/agent/server_host.h"
#include "tests/interop/baresip_config.h"
#include "tests/interop/rtp_peer_tools.h"
#include "tests/interop/sipp_calls.h"

namespace {

using KezTest::SinkEvent;
namespace fs = std::filesystem;

constexpr double kCallerHz = 440, kReplyHz = 660;
// Under the sanitizer runtimes the whole road runs several times slower than real time, and
// what the caller's capture holds of the reply is too broken up for its pitch to be read:
// there the reply only has to be heard.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kPitchReadable = false;
#else
constexpr bool kPitchReadable = true;
#endif

// What a stretch of audio holds: how long it is loud, and the tone's frequency there (from zero
// crossings of the loud 20 ms frames).
struct Heard {
    double activeSeconds = 0, frequency = 0;
};

Heard Analyse(const std::vector<int16_t>& pcm, int rate) {
    const std::size_t frame = static_cast<std::size_t>(rate / 50);
    std::size_t loud = 0, crossings = 0;
    for (std::size_t at = 0; at + frame <= pcm.size(); at += frame) {
        double energy = 0;
        for (std::size_t k = at; k < at + frame; ++k) energy += double(pcm[k]) * pcm[k];
        if (std::sqrt(energy / double(frame)) < 1000) continue;  // about -30 dBFS
        ++loud;
        for (std::size_t k = at + 1; k < at + frame; ++k) crossings += (pcm[k - 1] < 0) != (pcm[k] < 0);
    }
    Heard h;
    h.activeSeconds = double(loud) / 50.0;
    if (loud) h.frequency = double(crossings) / 2.0 / h.activeSeconds;
    return h;
}

// A WAV file through sox, as 16-bit mono at its own rate.
Heard AnalyseWav(const std::string& wav, int rate) {
    const std::string raw = wav + ".raw";
    rtpinterop::Run("sox '" + wav + "' -t raw -e signed -b 16 -c 1 -r " + std::to_string(rate) + " '" + raw +
                    "'");
    std::ifstream f(raw, std::ios::binary);
    std::vector<int16_t> pcm;
    int16_t s;
    while (f.read(reinterpret_cast<char*>(&s), sizeof s)) pcm.push_back(s);
    return Analyse(pcm, rate);
}

// The RTP that reached sipp's media ports, read from a capture: its payload types, and what the
// G.711 payloads hold.
struct Captured {
    std::set<int> payloadTypes;
    Heard heard;
    std::size_t packets = 0;
};

Captured ReadCapture(const std::string& pcap, int fromPort, int toPort) {
    const std::string ports = std::to_string(fromPort) + "-" + std::to_string(toPort);
    const std::string text = rtpinterop::Run("tshark -n -r '" + pcap + "' -d udp.port==" + ports +
                                             ",rtp -T fields -e rtp.p_type -e rtp.payload -Y rtp");
    Captured c;
    std::vector<int16_t> pcm;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
        const int pt = std::atoi(line.c_str());
        c.payloadTypes.insert(pt);
        ++c.packets;
        // The payload in hex, with or without colons between the bytes.
        std::string hex;
        for (std::size_t k = tab + 1; k < line.size(); ++k)
            if (std::isxdigit(static_cast<unsigned char>(line[k]))) hex += line[k];
        std::vector<uint8_t> payload;
        for (std::size_t k = 0; k + 1 < hex.size(); k += 2)
            payload.push_back(static_cast<uint8_t>(std::stoi(hex.substr(k, 2), nullptr, 16)));
        std::vector<int16_t> out(payload.size());
        const int32_t bytes = static_cast<int32_t>(out.size() * 2);
        if (pt == 0)
            DecodeMuLawBlock(payload.data(), static_cast<int32_t>(payload.size()), out.data(), bytes);
        else if (pt == 8)
            DecodeALawBlock(payload.data(), static_cast<int32_t>(payload.size()), out.data(), bytes);
        else
            continue;
        pcm.insert(pcm.end(), out.begin(), out.end());
    }
    c.heard = Analyse(pcm, 8000);
    return c;
}

enum class Phone { kSipp, kBaresip };

struct Row {
    const char* name;
    Phone phone;
    bool localUser;           // registered as the server's user "bob" rather than the catch-all line
    std::u16string codecs;    // the line's (or the user's) codec list
    const char* callerCodec;  // baresip's codec name, or sipp's rtpmap
    int callerPt;             // the payload type on the caller's leg
    int aiPt;                 // the payload type of the AI leg at the stand-in
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

// The stand-in's Opus payload type is the client's 107.
const Row kRows[] = {
    {"sipp_pcmu", Phone::kSipp, false, u"32", "PCMU/8000", 0, 0},
    {"sipp_pcma", Phone::kSipp, false, u"2", "PCMA/8000", 8, 8},
    {"baresip_pcmu", Phone::kBaresip, false, u"32", "PCMU/8000/1", 0, 0},
    {"baresip_pcma", Phone::kBaresip, false, u"2", "PCMA/8000/1", 8, 8},
    {"baresip_opus", Phone::kBaresip, false, u"8532", "opus/48000/2", -1, 107},
    {"baresip_g722", Phone::kBaresip, false, u"5", "G722/16000/1", 9, 107},
    {"baresip_user_pcmu", Phone::kBaresip, true, u"32", "PCMU/8000/1", 0, 0},
};

class ServerRoad : public ::testing::TestWithParam<Row> {
  protected:
    void SetUp() override {
        for (const char* p : {"sipp", "baresip", "tshark", "sox"})
            ASSERT_TRUE(interop::ProgramExists(p)) << p << " is not installed (scripts/bootstrap)";
        folder = KezTest::MakeTempFolder("road");
        ASSERT_FALSE(folder.empty());
        ASSERT_TRUE(ai.Start("road"));
        ASSERT_TRUE(host.Start(KEZ_SERVER_MODULE));
        port = host.InitializeUdp();
        ASSERT_GT(port, 0) << host.All();
        host.onEvent = [this](const SinkEvent& e) { OnEvent(e); };
    }
    void TearDown() override {
        if (host.server) host.UnInitialize();
        host.Stop();
        std::error_code ec;
        if (!HasFailure()) fs::remove_all(folder, ec);
    }

    void OnEvent(const SinkEvent& e) {
        switch (e.dispid) {
            case 1:  // OnRegisterUser: the phone's answered challenge is accepted
                EXPECT_EQ(host.server->AuthRegister(e.args[5].u, &ok), S_OK);
                break;
            case 10:  // OnIncomingCall
                session = e.args[0].u;
                EXPECT_TRUE(host.Accept(session, u"standin:tone=660", u"Be brief.")) << host.All();
                break;
            case 53:  // OnSessionConnectedOpenAI
                EXPECT_TRUE(host.SendInput(e.args[0].u, u"Hello"));
                break;
            case 58:  // OnAudioOutputStoppedOpenAI: the reply has been sent
                replied = true;
                break;
            default:
                break;
        }
    }

    // The call's events, in order, from the first of this call on.
    void ExpectCallEvents(bool callerHangsUp) {
        const std::string n = " " + std::to_string(session);
        std::vector<std::string> order = {
            "OnCallSessionCreated" + n,   "OnIncomingCall" + n,
            "OnSessionTryingOpenAI" + n,  "OnSessionConnectedOpenAI" + n,
            "OnCallSessionConnected" + n, "OnAudioOutputTranscriptOpenAI" + n + " Stand-in reply to: Hello"};
        if (callerHangsUp) order.push_back("OnCallSessionHangup" + n);
        order.push_back("OnCallSessionClosed" + n);
        std::size_t at = 0;
        for (const std::string& p : order) {
            const int i = host.Find(p, at);
            ASSERT_GE(i, 0) << p << " after event " << at << ":\n" << host.All();
            at = static_cast<std::size_t>(i) + 1;
        }
        EXPECT_EQ(host.Count("OnCallSessionClosed" + n), 1) << host.All();
    }

    // The stand-in's records of this call: it heard the caller's tone on the AI leg's payload
    // type, and was hung up once.
    void ExpectStandInHeard(int aiPt) {
        ASSERT_TRUE(ai.WaitRecords("audio", 1)) << ai.Log();
        const std::string audio = ai.Records("audio").front();
        EXPECT_NE(audio.find("\"payload_types\":{\"" + std::to_string(aiPt) + "\":"), std::string::npos)
            << audio;
        EXPECT_NEAR(KezTest::RecordNumber(audio, "frequency"), kCallerHz, 25) << audio;
        EXPECT_TRUE(ai.WaitRecords("hangup", 1)) << ai.Log();
        EXPECT_EQ(ai.Records("audio").size(), 1u);
        EXPECT_EQ(ai.Records("hangup").size(), 1u);
    }

    void SippRow(const Row& row) {
        const std::string tone = folder + "/" + row.name + ".g711";
        ASSERT_EQ(
            std::system(("sox -n -r 8000 -c 1 -e " + std::string(row.callerPt == 8 ? "a-law" : "u-law") +
                         " -t raw " + tone + " synth 4 sine 440 gain -6")
                            .c_str()),
            0);
        // sipp's media ports come from -mp on; the capture takes what reaches them.
        const int media = interop::FreeLoopbackPort(SOCK_DGRAM);
        const std::string pcap = folder + "/" + row.name + ".pcap";
        interop::ChildProcess capture(
            {"tshark", "-i", "lo", "-n", "-q", "-w", pcap, "-f",
             "udp dst portrange " + std::to_string(media) + "-" + std::to_string(media + 20)},
            folder + "/" + row.name + ".tshark");
        ASSERT_TRUE(KezTest::Eventually(
            [&] { return capture.Output().find("Capturing on") != std::string::npos; }, 20000))
            << capture.Output();
        interop::SippCall call;
        call.payloadType = row.callerPt;
        call.rtpmap = row.callerCodec;
        call.audio = tone;
        call.talkMs = 4000;
        auto sipp = interop::StartSipp(folder, row.name, interop::SippCallScenario(call), port,
                                       {"-mp", std::to_string(media)});
        int status = -1;
        EXPECT_TRUE(host.PumpUntil([&] { return sipp->WaitExit(0, &status); }, 60000)) << "sipp did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << interop::FileText(folder + "/" + row.name + ".out");
        capture.Signal(SIGINT);
        EXPECT_TRUE(capture.WaitExit(20000)) << "tshark did not stop";
        const Captured got = ReadCapture(pcap, media, media + 20);
        EXPECT_EQ(got.payloadTypes, std::set<int>{row.callerPt}) << got.packets << " packets";
        if (kPitchReadable) {
            EXPECT_NEAR(got.heard.frequency, kReplyHz, 30) << got.heard.activeSeconds << " s loud";
        }
        EXPECT_GT(got.heard.activeSeconds, 0.5) << "the reply is about a second long";
    }

    void BaresipRow(const Row& row) {
        const std::string dir = folder + "/" + row.name;
        fs::create_directories(dir + "/dump");
        const std::string server = "127.0.0.1:" + std::to_string(port);
        std::ofstream(dir + "/accounts")
            << (row.localUser ? "<sip:bob@" + server + ">;auth_pass=pw-road;regint=300"
                              : std::string("<sip:caller@127.0.0.1>;regint=0"))
            << ";audio_codecs=" << row.callerCodec << "\n";
        const int rate = row.callerPt == 9 ? 16000 : row.callerPt < 0 ? 48000 : 8000;
        const std::string tone = dir + "/tone.wav";
        ASSERT_EQ(std::system(("sox -n -r " + std::to_string(rate) + " -c " + (rate == 48000 ? "2" : "1") +
                               " -b 16 " + tone + " synth 20 sine 440 gain -6")
                                  .c_str()),
                  0);
        std::unique_ptr<interop::ChildProcess> phone;
        for (int attempt = 0; attempt < 3; ++attempt) {
            // Its sine source runs at 48 kHz only, so the tone comes from a file at the codec's
            // own rate; the decoded audio of the call goes to a file too.
            std::string config = interop::BaresipConfig(interop::FreeBaresipPort());
            config.replace(config.find("ausine,440"), 10, "aufile," + tone);
            std::ofstream(dir + "/config") << config << "module sndfile.so\nsnd_path " << dir << "/dump\n";
            phone = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"baresip", "-4", "-f", dir, "-e", "/dial sip:101@" + server, "-t",
                                         "30"},
                dir + "/baresip.log");
            // A phone that lost its port to a neighbour ends at once; it is started again.
            host.PumpUntil([&] { return session != 0 || !phone->Running(); }, 20000);
            if (session) break;
        }
        ASSERT_NE(session, 0u) << phone->Output() << host.All();
        // The reply is sent, and has had time to arrive; then the host ends the call.
        ASSERT_TRUE(host.PumpUntil([&] { return replied; }, 20000)) << phone->Output() << host.All();
        host.PumpUntil([] { return false; }, 700);
        VARIANT_BOOL closed = VARIANT_FALSE;
        EXPECT_EQ(host.server->CloseCallSession(session, &closed), S_OK);
        EXPECT_EQ(closed, VARIANT_TRUE);
        EXPECT_TRUE(KezTest::Eventually(
            [&] { return phone->Output().find("terminated") != std::string::npos; }, 10000))
            << "the host's close reaches the phone as a BYE:\n"
            << phone->Output();
        // The caller's leg carries the one codec baresip offered: every decoder it sets up for what
        // the server sends is that codec's (the payload type number may differ from the answer's).
        const std::string codec =
            std::string(row.callerCodec).substr(0, std::string(row.callerCodec).find('/'));
        const std::string log = phone->Output();
        int decoders = 0;
        for (std::size_t at = log.find("Set audio decoder: "); at != std::string::npos;
             at = log.find("Set audio decoder: ", at + 1), ++decoders)
            EXPECT_EQ(log.compare(at + 19, codec.size() + 1, codec + " "), 0) << log.substr(at, 60);
        EXPECT_GT(decoders, 0) << log;
        phone->Signal(SIGTERM);
        phone->WaitExit(10000);
        // baresip's decoded audio of the call: what it heard.
        std::string wav;
        for (const auto& f : fs::directory_iterator(dir + "/dump"))
            if (f.path().string().find("-dec.wav") != std::string::npos) wav = f.path().string();
        ASSERT_FALSE(wav.empty()) << "baresip wrote no audio of the call:\n" << phone->Output();
        const Heard heard = AnalyseWav(wav, rate);
        if (kPitchReadable) {
            EXPECT_NEAR(heard.frequency, kReplyHz, 30) << wav;
        }
        EXPECT_GT(heard.activeSeconds, 0.5) << wav;
    }

    KezTest::StandInForServer ai;
    KezTest::ServerHost host;
    std::string folder;
    int port = 0;
    std::uint64_t session = 0;
    bool replied = false;
    VARIANT_BOOL ok = VARIANT_FALSE;
};

// The call comes in through the catch-all line, or from the registered user, with the row's
// codec list.
TEST_P(ServerRoad, AudioBothWays) {
    const Row& row = GetParam();
    KezTest::Bstr line(u"AnonymousUDP"), user(u"bob"), pw(u"pw-road"), codecs(row.codecs);
    if (row.localUser) {
        ASSERT_EQ(host.server->AddUser(user.get(), pw.get(), codecs.get(), &ok), S_OK);
        ASSERT_EQ(ok, VARIANT_TRUE) << host.All();
    } else {
        ASSERT_TRUE(host.AddAnonymousLine(row.codecs)) << host.All();
    }
    if (row.phone == Phone::kSipp)
        SippRow(row);
    else
        BaresipRow(row);
    ASSERT_TRUE(host.PumpUntil([&] { return host.Find("OnCallSessionClosed") >= 0; })) << host.All();
    ExpectCallEvents(row.phone == Phone::kSipp);
    ExpectStandInHeard(row.aiPt);
}

INSTANTIATE_TEST_SUITE_P(Codecs, ServerRoad, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
