// baresip against the default core with its real media engine: calls in each direction
// for each codec both support, with the audio measured at both ends (the echo pipe, a
// wave played by the host, a recording made by the host); SDES keys on the wire; hold,
// resume, blind transfer and RFC 2833 digits driven from baresip's control socket.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/sipcore/baresip_phone.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;
using baresiptest::BaresipPhone;
using enginetest::AiPeer;

constexpr double kPhoneHz = 440;  // the tone baresip sends
constexpr double kHostHz = 1000;  // the wave the host plays

struct CodecRow {
    const char* name;
    const char* digits;   // the host's codec list
    const char* baresip;  // the one codec baresip may use
    int32_t payloadType;  // toward the core: the core's number in its offer or answer
    int32_t phoneType;    // toward baresip when baresip offered
    int rate, channels;   // of baresip's audio for this codec
};

const CodecRow kCodecs[] = {
    {"pcma", "2", "PCMA/8000", 8, 8, 8000, 1},
    {"pcmu", "3", "PCMU/8000", 0, 0, 8000, 1},
    {"g722", "5", "G722/8000", 9, 9, 16000, 1},
    {"gsm", "0", "GSM/8000", 3, 3, 8000, 1},
    // The core answers Opus under its own number; baresip offers it as 96.
    {"opus", "9", "opus/48000/2", 107, 96, 48000, 2},
};

bool CodecModulePresent(const CodecRow& row) {
    const std::string module =
        std::string(row.name) == "pcma" || std::string(row.name) == "pcmu" ? "g711" : row.name;
    return fs::exists("/usr/lib/baresip/modules/" + module + ".so");
}

void PrintTo(const CodecRow& row, std::ostream* os) {
    *os << row.name;
}

int32_t Arg(const CallbackRecordSIP& r, std::size_t i) {
    return r.args.size() > i ? static_cast<int32_t>(r.args[i].number) : -1;
}

// The core with a catch-all line, its UDP port, and a folder for the phone.
class BaresipMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!interop::ProgramExists("baresip"))
            GTEST_FAIL() << "baresip is not installed (scripts/bootstrap)";
        if (!interop::ProgramExists("sox")) GTEST_FAIL() << "sox is not installed (scripts/bootstrap)";
        // A short folder: baresip cuts the names of its dumps at 128 bytes with the path.
        static int tests = 0;
        dir_ = fs::temp_directory_path() /
               ("kez_bm_" + std::to_string(::getpid()) + "_" + std::to_string(++tests));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (phone_) {
            phone_->Stop();
            if (HasFailure()) std::cout << "baresip:\n" << phone_->Output().substr(0, 20000) << "\n";
        }
        if (HasFailure()) std::cout << "core:\n" << core_.log.Text().substr(0, 20000) << "\n";
        phone_.reset();
        core_.Stop();
        if (!HasFailure()) fs::remove_all(dir_);
    }

    // Starts the core; the host's reactions go in `react` before.
    void StartCore() {
        ASSERT_TRUE(core_.Start());
        ASSERT_TRUE(core_.CatchAllLine());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
    }

    // A phone with a tone of `row`'s rate and the account line; started.
    void StartPhone(const std::string& account, const CodecRow& row, int rtpFirst = 0) {
        const fs::path tone = dir_ / "tone.wav";
        ASSERT_TRUE(baresiptest::MakeTone(tone, kPhoneHz, row.rate, row.channels, 30));
        phone_ = std::make_unique<BaresipPhone>(dir_ / "phone", account, tone);
        ASSERT_TRUE(phone_->Start(rtpFirst)) << "baresip did not come up:\n" << phone_->Output();
    }
    std::string Target() const { return "sip:agent@127.0.0.1:" + std::to_string(port_); }

    // The call's payload types received and sent, read on the owner thread.
    std::pair<int32_t, int32_t> PayloadTypes(int32_t call) {
        std::pair<int32_t, int32_t> types{-1, -1};
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            types = {c.GetCallMediaInfo(call), c.GetCallMediaInfoEx(call)};
        });
        return types;
    }
    // Waits until the core has received audio of the call.
    bool WaitReceiving(int32_t call) {
        return KezTest::Eventually([&] { return PayloadTypes(call).first >= 0; }, 10000);
    }

    // Hangs up from the phone, waits for the core to end the call, and stops baresip so
    // that its dumps are complete.
    void HangUpFromPhone() {
        phone_->Control().Command("hangup");
        EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") >= 1; }, 15000))
            << "the core did not close the call after baresip's BYE";
        phone_->Stop();
    }

    // dumpcap on the loopback for baresip's RTP ports from `rtpFirst`, once it captures.
    std::unique_ptr<interop::ChildProcess> StartCapture(int rtpFirst, const fs::path& capture) {
        const std::string said = (dir_ / "dumpcap.out").string();
        auto dumpcap = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{
                "dumpcap", "-q", "-i", "lo", "-f",
                "udp portrange " + std::to_string(rtpFirst) + "-" + std::to_string(rtpFirst + 3), "-a",
                "duration:40", "-w", capture.string()},
            said);
        const bool capturing =
            dumpcap->Started() &&
            KezTest::Eventually(
                [&] { return interop::FileText(said).find("Capturing") != std::string::npos; }, 10000);
        EXPECT_TRUE(capturing) << interop::FileText(said);
        return capturing ? std::move(dumpcap) : nullptr;
    }
    // Ends a capture so that its file is whole.
    static void EndCapture(interop::ChildProcess& dumpcap) {
        dumpcap.Signal(SIGINT);
        EXPECT_TRUE(dumpcap.WaitExit(10000));
    }

    // What baresip sent and heard, at 8 kHz mono.
    std::vector<int16_t> PhoneDump(const char* which) {
        const fs::path dump = phone_->Dump(which);
        EXPECT_FALSE(dump.empty()) << "baresip wrote no " << which << " dump";
        return dump.empty() ? std::vector<int16_t>{} : baresiptest::ReadMono8k(dump);
    }

    ServerCore core_{DefaultServerFactorySIP()};
    std::unique_ptr<BaresipPhone> phone_;
    fs::path dir_;
    int port_ = -1;
};

// The frequency of the strongest tone between 300 and 1500 Hz, the first second skipped.
double Hz(const std::vector<int16_t>& pcm) {
    return pcm.size() > 16000 ? testsig::DominantHz(pcm, 8000, 300, 1500, 8000) : 0;
}

class BaresipCodec : public BaresipMedia, public ::testing::WithParamInterface<CodecRow> {
  protected:
    void SetUp() override {
        BaresipMedia::SetUp();
        if (!CodecModulePresent(GetParam()))
            GTEST_SKIP() << "this baresip build has no " << GetParam().name << " module";
    }
};

// baresip calls the catch-all line; the host answers with an echoing AI peer, so baresip
// hears its own tone back through the engine, encoded both ways in the row's codec.
TEST_P(BaresipCodec, CallsInAndHearsItsToneThroughTheEchoPipe) {
    const CodecRow& row = GetParam();
    AiPeer ai(enginetest::PipeName((std::string("bm_in_") + row.name).c_str()), AiPeer::kEcho);
    ASSERT_TRUE(ai.Created());
    core_.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        if (r.name == "OnIncomingCallLine") o.AcceptCall(Arg(r, 0), row.digits, 0, ai.Name().c_str());
        if (r.name == "OnCallSessionHangup") o.CloseCall(Arg(r, 0));
    };
    StartCore();
    StartPhone(std::string("<sip:phone@127.0.0.1>;regint=0;audio_codecs=") + row.baresip, row);
    phone_->Control().Command("dial", Target());
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallConnected") == 1; },
                                  std::chrono::milliseconds(15000)))
        << "the call did not connect";
    const int32_t call = Arg(core_.log.Named("OnIncomingCallConnected").front(), 0);
    ASSERT_TRUE(WaitReceiving(call)) << "no audio reached the core";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto types = PayloadTypes(call);
    EXPECT_EQ(types.first, row.payloadType) << "received";
    EXPECT_EQ(types.second, row.phoneType) << "sent";
    HangUpFromPhone();

    const auto sent = PhoneDump("enc");
    const auto heard = PhoneDump("dec");
    const double correlation = baresiptest::BestCorrelation(sent, heard);
    std::cout << row.name << ": sent " << Hz(sent) << " Hz, heard " << Hz(heard) << " Hz, correlation "
              << correlation << "\n";
    EXPECT_NEAR(Hz(sent), kPhoneHz, 3);
    EXPECT_NEAR(Hz(heard), kPhoneHz, 3) << "baresip did not hear its tone back";
    EXPECT_GT(correlation, 0.8) << "the echo is not the tone baresip sent";
}

// The host dials baresip once it has registered; it plays a wave to the call and records
// the call: baresip hears the wave, and the recording holds baresip's tone.
TEST_P(BaresipCodec, IsDialledHearsTheHostsWaveAndIsRecorded) {
    const CodecRow& row = GetParam();
    AiPeer ai(enginetest::PipeName((std::string("bm_out_") + row.name).c_str()));
    ASSERT_TRUE(ai.Created());
    const fs::path wave = dir_ / "host.wav";
    ASSERT_TRUE(baresiptest::MakeTone(wave, kHostHz, 8000, 1, 2.5));
    const fs::path recording = dir_ / "recording.wav";
    std::atomic<int32_t> waveId{-1};
    std::atomic<bool> played{false}, recordingStarted{false};
    std::atomic<int32_t> playError{0}, recordError{0};
    std::atomic<bool> started{false};  // set after the host's reaction to the connect
    core_.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        if (r.name == "OnRegisterUser") o.AuthRegister(Arg(r, 5));
        if (r.name == "OnOutgoingCallConnected") {
            played = o.PlayWaveEx(waveId, Arg(r, 0), false, 0);
            playError = o.GetLastErrorCode();
            recordingStarted = o.RecordWaveStart(recording.c_str(), Arg(r, 0), 1);
            recordError = o.GetLastErrorCode();
            started = true;
        }
    };
    StartCore();
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ASSERT_TRUE(c.AddUser("phone", "secret", ""));
        waveId = c.LoadWave(wave.c_str(), nullptr);
    });
    ASSERT_GT(waveId, 0) << "the host's wave did not load";
    StartPhone("<sip:phone@127.0.0.1:" + std::to_string(port_) +
                   ">;auth_pass=secret;regint=60;answermode=auto;audio_codecs=" + row.baresip,
               row);
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnRegisterUserSuccess") == 1; },
                                  std::chrono::milliseconds(15000)))
        << "baresip did not register";
    int32_t call = -1;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        call = c.DialUser("phone", "Agent", "agent", "", "", "", "", row.digits, 0, -1, ai.Name().c_str());
    });
    ASSERT_GT(call, 0);
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnOutgoingCallConnected") == 1; },
                                  std::chrono::milliseconds(15000)))
        << "baresip did not answer";
    ASSERT_TRUE(KezTest::Eventually([&] { return started.load(); }));
    ASSERT_TRUE(played) << "PlayWaveEx failed: " << playError;
    ASSERT_TRUE(recordingStarted) << "RecordWaveStart failed: " << recordError;
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnPlayWaveDone") == 1; },
                                  std::chrono::milliseconds(15000)))
        << "the wave did not end";
    // While the wave played the caller's packets skipped the pipe, and the received type
    // with them.
    ASSERT_TRUE(WaitReceiving(call)) << "no audio reached the core";
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto types = PayloadTypes(call);
    EXPECT_EQ(types.first, row.payloadType) << "received";
    EXPECT_EQ(types.second, row.payloadType) << "sent";
    bool stopped = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        stopped = c.RecordWaveStop(call);
        c.CloseCall(call);
    });
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(phone_->Control().WaitEvent("\"type\":\"CALL_CLOSED\"")) << "baresip saw no BYE";
    phone_->Stop();

    const auto sent = PhoneDump("enc");
    const auto heard = PhoneDump("dec");
    const auto played8k = baresiptest::ReadMono8k(wave);
    ASSERT_TRUE(fs::exists(recording));
    // The recording's channels: the host's side, then the phone's.
    const auto hostSide = baresiptest::ReadMono8k(recording, 1);
    const auto phoneSide = baresiptest::ReadMono8k(recording, 2);
    const double heardCorrelation = baresiptest::BestCorrelation(played8k, heard);
    const double recordedCorrelation = baresiptest::BestCorrelation(sent, phoneSide);
    std::cout << row.name << ": heard " << Hz(heard) << " Hz, correlation " << heardCorrelation
              << "; recorded " << Hz(phoneSide) << " Hz, correlation " << recordedCorrelation << "\n";
    EXPECT_NEAR(Hz(heard), kHostHz, 3) << "baresip did not hear the host's wave";
    EXPECT_GT(heardCorrelation, 0.8) << "what baresip heard is not the wave";
    EXPECT_NEAR(Hz(hostSide), kHostHz, 3) << "the recording does not hold the host's wave";
    EXPECT_GT(baresiptest::BestCorrelation(played8k, hostSide), 0.8);
    EXPECT_NEAR(Hz(phoneSide), kPhoneHz, 3) << "the recording does not hold baresip's tone";
    EXPECT_GT(recordedCorrelation, 0.8) << "the recording is not what baresip sent";
}

INSTANTIATE_TEST_SUITE_P(Codecs, BaresipCodec, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

const CodecRow kPcmu = kCodecs[1];

// The payloads of the RTP packets from (`from` true) or to baresip's `port` in a
// capture, as tshark decodes them.
std::vector<std::vector<uint8_t>> CapturedPayloads(const fs::path& capture, int port, bool from) {
    const std::string text =
        rtpinterop::Run("tshark -n -r '" + capture.string() + "' -d udp.port==" + std::to_string(port) +
                        ",rtp -Y 'rtp && udp." + (from ? "srcport" : "dstport") +
                        "==" + std::to_string(port) + "' -T fields -e rtp.payload");
    std::vector<std::vector<uint8_t>> payloads;
    for (const std::string& line : rtpinterop::Split(text, '\n')) {
        std::vector<uint8_t> bytes;
        for (std::size_t i = 0; i + 1 < line.size(); i += 2) {
            if (line[i] == ':') ++i;
            if (i + 1 >= line.size() || !std::isxdigit(static_cast<unsigned char>(line[i]))) break;
            bytes.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
        }
        // 20 ms of G.711, and under SRTP the authentication tag after it.
        if (bytes.size() >= 160) payloads.emplace_back(bytes.begin(), bytes.begin() + 160);
    }
    return payloads;
}

// The capture times of the RTP packets toward baresip's RTP port (the first of the
// range it was given that got any).
std::vector<double> PacketTimes(const fs::path& capture, int rtpFirst) {
    for (int port = rtpFirst; port < rtpFirst + 4; port += 2) {
        const std::string text = rtpinterop::Run(
            "tshark -n -r '" + capture.string() + "' -d udp.port==" + std::to_string(port) +
            ",rtp -Y 'rtp && udp.dstport==" + std::to_string(port) + "' -T fields -e frame.time_relative");
        std::vector<double> times;
        for (const std::string& line : rtpinterop::Split(text, '\n'))
            if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
                times.push_back(std::atof(line.c_str()));
        if (!times.empty()) return times;
    }
    return {};
}

// baresip insists on SDES keys, calling in or dialled: the call connects, the audio
// survives the round trip through the echo pipe, and what crosses the loopback either
// way is not the tone in clear G.711.
class BaresipSdes : public BaresipMedia, public ::testing::WithParamInterface<bool> {};

TEST_P(BaresipSdes, KeysProtectTheCallOnTheWire) {
    const bool dialled = GetParam();
    if (!interop::ProgramExists("dumpcap") || !interop::ProgramExists("tshark"))
        GTEST_FAIL() << "tshark is not installed (scripts/bootstrap)";
    AiPeer ai(enginetest::PipeName("bm_srtp"), AiPeer::kEcho);
    ASSERT_TRUE(ai.Created());
    std::atomic<int> sdesMode{-1};
    core_.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        if (r.name == "OnIncomingCallLine") {
            sdesMode = Arg(r, 10);
            o.AcceptCall(Arg(r, 0), kPcmu.digits, 0, ai.Name().c_str());
        }
        if (r.name == "OnRegisterUser") o.AuthRegister(Arg(r, 5));
        if (r.name == "OnCallSessionHangup") o.CloseCall(Arg(r, 0));
    };
    StartCore();
    // Dialling, the core offers keys only when they are required.
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        c.CryptoMediaSDP(dialled);
        if (dialled) c.AddUser("phone", "secret", "");
    });
    // baresip's RTP from a few ports the capture watches.
    const int rtpFirst = (interop::FreeLoopbackPort(SOCK_DGRAM) & ~1) - 4;
    const fs::path capture = dir_ / "call.pcapng";
    auto dumpcap = StartCapture(rtpFirst, capture);
    ASSERT_TRUE(dumpcap);
    int32_t call = -1;
    if (dialled) {
        StartPhone(
            "<sip:phone@127.0.0.1:" + std::to_string(port_) +
                ">;auth_pass=secret;regint=60;answermode=auto;mediaenc=srtp-mand;audio_codecs=PCMU/8000",
            kPcmu, rtpFirst);
        ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnRegisterUserSuccess") == 1; },
                                      std::chrono::milliseconds(15000)))
            << "baresip did not register";
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            call =
                c.DialUser("phone", "Agent", "agent", "", "", "", "", kPcmu.digits, 0, -1, ai.Name().c_str());
        });
        ASSERT_GT(call, 0);
        ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnOutgoingCallConnected") == 1; },
                                      std::chrono::milliseconds(15000)))
            << "baresip did not take the call";
    } else {
        StartPhone("<sip:phone@127.0.0.1>;regint=0;mediaenc=srtp-mand;audio_codecs=PCMU/8000", kPcmu,
                   rtpFirst);
        phone_->Control().Command("dial", Target());
        ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallConnected") == 1; },
                                      std::chrono::milliseconds(15000)))
            << "the call did not connect";
        EXPECT_GT(sdesMode, 0) << "the offer's keys were not reported";
        call = Arg(core_.log.Named("OnIncomingCallConnected").front(), 0);
    }
    ASSERT_TRUE(WaitReceiving(call));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    HangUpFromPhone();
    EndCapture(*dumpcap);

    const auto sent = PhoneDump("enc");
    const auto heard = PhoneDump("dec");
    EXPECT_NEAR(Hz(heard), kPhoneHz, 3) << "baresip did not hear its tone back";
    EXPECT_GT(baresiptest::BestCorrelation(sent, heard), 0.8);

    // Every packet either way, decoded as u-law, is noise: the tone, in clear, would fill
    // most of the energy near 440 Hz.
    int phonePort = -1;
    for (int p = rtpFirst; p < rtpFirst + 4 && phonePort < 0; p += 2)
        if (!CapturedPayloads(capture, p, true).empty()) phonePort = p;
    ASSERT_GT(phonePort, 0) << "no RTP from baresip in the capture";
    EXPECT_GT(baresiptest::ToneShare(sent, kPhoneHz), 0.5) << "the measure finds the tone in clear audio";
    for (const bool fromPhone : {true, false}) {
        SCOPED_TRACE(fromPhone ? "from baresip" : "from the core");
        std::vector<int16_t> wire;
        std::size_t packets = 0;
        for (const auto& payload : CapturedPayloads(capture, phonePort, fromPhone)) {
            ++packets;
            const auto pcm = enginetest::MuLawDecode(payload.data(), payload.size());
            wire.insert(wire.end(), pcm.begin(), pcm.end());
        }
        const double share = baresiptest::ToneShare(wire, kPhoneHz);
        std::cout << "srtp " << (fromPhone ? "from baresip: " : "from the core: ") << packets
                  << " packets, tone share " << share << "\n";
        EXPECT_GT(packets, 100u);
        EXPECT_LT(share, 0.05) << "the tone crossed the wire in clear";
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, BaresipSdes, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "dialled" : "calling"; });

// With keys forced, a plain offer cannot be accepted: AcceptCall fails with 261 and the
// call ends.
TEST_F(BaresipMedia, ForcedKeysRefuseAPlainOffer) {
    std::atomic<bool> accepted{true};
    std::atomic<int32_t> error{0};
    core_.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        if (r.name == "OnIncomingCallLine") {
            accepted = o.AcceptCall(Arg(r, 0), kPcmu.digits, 0, "");
            error = o.GetLastErrorCode();
            o.CloseCall(Arg(r, 0));
        }
    };
    StartCore();
    core_.OnOwner([](CLoggingOwnerSIP& c) { c.CryptoMediaSDP(true); });
    StartPhone("<sip:phone@127.0.0.1>;regint=0;audio_codecs=PCMU/8000", kPcmu);
    phone_->Control().Command("dial", Target());
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallLine") == 1; },
                                  std::chrono::milliseconds(15000)));
    EXPECT_TRUE(phone_->Control().WaitEvent("\"type\":\"CALL_CLOSED\"")) << "baresip's call did not end";
    EXPECT_FALSE(accepted);
    EXPECT_EQ(error, 261);
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), 0u);
}

// A connected call from baresip, answered with an echo; the call's id.
class BaresipSignalling : public BaresipMedia {
  protected:
    int32_t Connect(const char* tag, int rtpFirst = 0) {
        ai_ = std::make_unique<AiPeer>(enginetest::PipeName(tag), AiPeer::kEcho);
        EXPECT_TRUE(ai_->Created());
        core_.react = [&](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
            if (r.name == "OnIncomingCallLine") {
                o.AcceptCall(Arg(r, 0), kPcmu.digits, 0, ai_->Name().c_str());
                o.DetectDigitDTMF(0, Arg(r, 0), true);
            }
            if (r.name == "OnTransferCallBlind") o.AcceptTransferCall(Arg(r, 0));
            if (r.name == "OnCallSessionHangup") o.CloseCall(Arg(r, 0));
        };
        StartCore();
        if (HasFatalFailure()) return -1;
        core_.OnOwner([](CLoggingOwnerSIP& c) { c.EnableDiagnosticSIP(true, true); });
        StartPhone("<sip:phone@127.0.0.1>;regint=0;audio_codecs=PCMU/8000", kPcmu, rtpFirst);
        if (HasFatalFailure()) return -1;
        phone_->Control().Command("dial", Target());
        if (!core_.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallConnected") == 1; },
                               std::chrono::milliseconds(15000)) ||
            !phone_->Control().WaitEvent("\"type\":\"CALL_ESTABLISHED\""))
            return -1;
        return Arg(core_.log.Named("OnIncomingCallConnected").front(), 0);
    }
    bool WaitNamed(const char* name, std::size_t count = 1) {
        return core_.log.WaitFor([&](const auto& r) { return Named(r, name) >= count; },
                                 std::chrono::milliseconds(10000));
    }
    // The SIP texts the core received or sent.
    std::vector<std::string> Diagnostics(const char* name) {
        std::vector<std::string> texts;
        for (const auto& r : core_.log.Named(name)) texts.push_back(r.args.empty() ? "" : r.args[0].text);
        return texts;
    }

    std::unique_ptr<AiPeer> ai_;
};

// baresip holds and resumes the call, then transfers it blind: the core reports the
// remote hold and resume, offers the transfer, and the accepted REFER's NOTIFY with
// its sipfrag reaches baresip, which acknowledges it.
TEST_F(BaresipSignalling, HoldResumeAndBlindTransferFromThePhone) {
    const int rtpFirst = (interop::FreeLoopbackPort(SOCK_DGRAM) & ~1) - 4;
    const fs::path capture = dir_ / "call.pcapng";
    auto dumpcap = StartCapture(rtpFirst, capture);
    ASSERT_TRUE(dumpcap);
    const int32_t call = Connect("bm_hold", rtpFirst);
    ASSERT_GT(call, 0) << "the call did not connect";
    ASSERT_TRUE(ai_->WaitMessages(25)) << "no audio before the hold";
    EXPECT_NE(phone_->Control().Command("hold").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(WaitNamed("OnRemoteHoldCall")) << "no remote hold";
    EXPECT_EQ(Arg(core_.log.Named("OnRemoteHoldCall").front(), 0), call);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_NE(phone_->Control().Command("resume").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(WaitNamed("OnRemoteUnHoldCall")) << "no remote resume";
    EXPECT_EQ(Arg(core_.log.Named("OnRemoteUnHoldCall").front(), 0), call);
    // Resumed, the caller's audio flows to the pipe and back again.
    const std::size_t before = ai_->Messages().size();
    EXPECT_TRUE(ai_->WaitMessages(before + 25)) << "no audio after the resume";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    const std::string target = "sip:carol@127.0.0.1:" + std::to_string(port_);
    EXPECT_NE(phone_->Control().Command("transfer", target).find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(WaitNamed("OnTransferCallBlind")) << "the REFER did not reach the host";
    const auto refer = core_.log.Named("OnTransferCallBlind").front();
    EXPECT_EQ(Arg(refer, 0), call);
    ASSERT_GE(refer.args.size(), 4u);
    EXPECT_EQ(refer.args[2].text, "carol");
    EXPECT_NE(refer.args[3].text.find("carol@127.0.0.1"), std::string::npos) << refer.args[3].text;
    // The NOTIFY goes out with the sipfrag and baresip answers it 200.
    ASSERT_TRUE(KezTest::Eventually(
        [&] {
            for (const std::string& t : Diagnostics("OnDiagnosticRecvSIP"))
                if (t.rfind("SIP/2.0 200", 0) == 0 && t.find(" NOTIFY\r\n") != std::string::npos) return true;
            return false;
        },
        10000))
        << "baresip did not acknowledge the NOTIFY";
    bool sipfrag = false;
    for (const std::string& t : Diagnostics("OnDiagnosticSendSIP"))
        sipfrag = sipfrag || (t.rfind("NOTIFY ", 0) == 0 && t.find("message/sipfrag") != std::string::npos &&
                              t.find("\r\n\r\nSIP/2.0 200 OK") != std::string::npos);
    EXPECT_TRUE(sipfrag) << "no NOTIFY with a sipfrag of 200";

    // Held, baresip only sends: the core, answering recvonly, sends it nothing for as long
    // as the hold lasted, and sends again once resumed.
    phone_->Stop();
    EndCapture(*dumpcap);
    const std::vector<double> times = PacketTimes(capture, rtpFirst);
    ASSERT_GT(times.size(), 50u) << "no RTP from the core in the capture";
    double gap = 0, after = 0;
    for (std::size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > gap) {
            gap = times[i] - times[i - 1];
            after = times.back() - times[i];
        }
    std::cout << "hold: the core was silent " << gap << " s, then sent for " << after << " s\n";
    EXPECT_GT(gap, 1.2) << "the core went on sending while held";
    EXPECT_GT(after, 0.3) << "the core did not send again after the resume";
}

// Digits typed on baresip go as RFC 2833 events and reach the host as type 0 digits,
// each once, in order.
TEST_F(BaresipSignalling, Rfc2833DigitsFromThePhoneReachTheHost) {
    const int32_t call = Connect("bm_dtmf");
    ASSERT_GT(call, 0) << "the call did not connect";
    ASSERT_TRUE(WaitReceiving(call));
    // The keys baresip sends and the event codes the host is given.
    const std::string keys = "1590*#";
    const std::vector<int32_t> codes = {1, 5, 9, 0, 10, 11};
    for (char key : keys) {
        EXPECT_NE(phone_->Control().Command("sndcode", std::string(1, key)).find("\"ok\":true"),
                  std::string::npos);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_TRUE(WaitNamed("OnDetectedDigitDTMF", codes.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto got = core_.log.Named("OnDetectedDigitDTMF");
    ASSERT_EQ(got.size(), codes.size()) << "each digit once";
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE(keys.substr(i, 1));
        EXPECT_EQ(Arg(got[i], 0), call);
        EXPECT_EQ(Arg(got[i], 1), codes[i]);
        EXPECT_EQ(Arg(got[i], 2), 0) << "RFC 2833";
        EXPECT_EQ(Arg(got[i], 3), 1) << "the host was detecting them";
    }
}

}  // namespace
}  // namespace sipcoretest
