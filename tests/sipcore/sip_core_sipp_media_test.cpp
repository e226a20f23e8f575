// sipp's callers against the core on its real media engine: audio and RFC 2833 digits
// played from pcaps made here (sox's audio in RTP), echoed by the AI peer and captured on
// the way back; calls through a lossy link in private network namespaces; and a flood of
// INVITEs with fresh Call-IDs at a line with a password, which must leave neither memory
// nor media threads nor calls behind.

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "sip/core/active_call_count.h"
#include "tests/interop/child_process.h"
#include "tests/interop/loopback_capture.h"
#include "tests/interop/rtp_peer_tools.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/sipcore/server_fixture.h"
#include "tests/sipcore/sipp_scenarios.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;
using enginetest::AiPeer;
using enginetest::Bytes;

constexpr int kTelephoneEvent = 101;

long ResidentKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// One second of a 300 to 3000 Hz sweep from sox as G.711 packets of 20 ms (payload type
// 0 or 8): a sweep, so that no two packets carry the same bytes.
std::vector<Bytes> SweepPackets(const rtpinterop::TempDir& dir, int payloadType) {
    const std::string raw = dir.File("sweep.raw");
    rtpinterop::Run("sox -n -r 8000 -c 1 -t raw -e " + std::string(payloadType == 8 ? "a-law" : "mu-law") +
                    " '" + raw + "' synth 1 sine 300-3000 vol 0.5");
    std::ifstream in(raw, std::ios::binary);
    const Bytes audio((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<Bytes> packets;
    for (std::size_t at = 0; at + 160 <= audio.size(); at += 160) {
        const auto n = static_cast<uint16_t>(packets.size());
        packets.push_back(rtptest::MakePacket(static_cast<uint8_t>(payloadType), static_cast<uint16_t>(1 + n),
                                              160u * n, 0x5A5A, n == 0,
                                              Bytes(audio.begin() + at, audio.begin() + at + 160)));
    }
    return packets;
}

// RFC 2833 events for `digits`, each 100 ms long (its start with the marker, updates,
// then the end three times, as senders repeat it) and 100 ms apart.
std::vector<Bytes> DigitPackets(const std::vector<uint8_t>& digits) {
    std::vector<Bytes> packets;
    uint16_t seq = 1;
    uint32_t timestamp = 8000;
    for (uint8_t digit : digits) {
        for (int i = 0; i < 8; ++i) {
            const bool end = i >= 5;
            const auto duration = static_cast<uint16_t>(160 * std::min(i + 1, 5));
            packets.push_back(
                rtptest::MakePacket(kTelephoneEvent, seq++, timestamp, 0xD7F, i == 0,
                                    {digit, static_cast<uint8_t>((end ? 0x80 : 0) | 10),
                                     static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)}));
        }
        timestamp += 1600;
    }
    return packets;
}

// A call that sends the pcap once it is answered, lets the echo come back and hangs up.
std::string PlayPcapSteps(const std::vector<int>& formats, const std::string& pcap) {
    return SippInviteWithOffer("sipp", formats) + R"(  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200"/>
)" + SippInDialog("ACK", 1) +
           R"(  <nop>
    <action>
      <exec play_pcap_audio=")" +
           pcap + R"("/>
    </action>
  </nop>
  <pause milliseconds="2500"/>
)" + SippInDialog("BYE", 2) +
           R"(  <recv response="200"/>
)";
}

// The payload type and payload (hex) of each RTP packet tshark reads in `pcap` toward
// `port`.
std::vector<std::pair<int, std::string>> RtpPayloads(const std::string& pcap, int port) {
    std::vector<std::pair<int, std::string>> out;
    const std::string text =
        rtpinterop::Run("tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(port) +
                        ",rtp -T fields -E separator=, -e rtp.p_type -e rtp.payload");
    for (const std::string& line : rtpinterop::Split(text, '\n')) {
        const auto f = rtpinterop::Split(line, ',');
        if (f.size() < 2 || f[0].empty()) continue;
        std::string hex;
        for (char c : f[1])
            if (c != ':') hex += c;
        out.emplace_back(std::atoi(f[0].c_str()), hex);
    }
    return out;
}

bool Have(const char* program) {
    return interop::ProgramExists(program);
}

class SippMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {"sipp", "sox", "tshark", "dumpcap"})
            ASSERT_TRUE(Have(p)) << p << " is not installed (scripts/bootstrap: sip-tester, sox, tshark)";
        ASSERT_TRUE(ai_.Created());
        // The host: answers with the echoing AI peer, detects RFC 2833 digits when told,
        // and closes each call that ended.
        core_.react = [this](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
            const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
            if (r.name == "OnIncomingCallLine") {
                accepted_ = o.AcceptCall(call, codecs_.c_str(), 0, ai_.Name().c_str());
                if (detect_) detecting_ = o.DetectDigitDTMF(CMediaLayer::kDigitRFC2833, call, true);
            } else if (r.name == "OnCallSessionHangup") {
                o.CloseCall(call);
            }
        };
        ASSERT_TRUE(core_.Start());
        ASSERT_TRUE(core_.CatchAllLine());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }

    // One call from sipp that offers `formats` and plays `packets` from a pcap; what came
    // back toward sipp's media port, as tshark reads it (once `expectBack` packets are
    // there, or a while later: the capture hands packets over in blocks).
    std::vector<std::pair<int, std::string>> PlayedCall(const std::vector<int>& formats,
                                                        const std::vector<Bytes>& packets,
                                                        std::size_t expectBack = 0) {
        const std::string pcap = dir_.File("played.pcap");
        EXPECT_TRUE(rtptest::WritePcap(pcap, packets, 7000, 7002, true));
        const std::string scenario = dir_.File("play.xml");
        std::ofstream(scenario) << SippScenario("play a pcap", PlayPcapSteps(formats, pcap));
        const std::string back = dir_.File("back.pcap");
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int mediaPort = interop::FreeLoopbackPort(SOCK_DGRAM) & ~1;
            interop::LoopbackCapture capture(back, mediaPort, dir_.path);
            EXPECT_TRUE(capture.Ready()) << capture.Output();
            if (!capture.Ready()) return {};
            std::string output;
            const int status = RunSipp(
                dir_.path, "127.0.0.1:" + std::to_string(port_), "u1",
                {"-sf", scenario, "-m", "1", "-mi", "127.0.0.1", "-mp", std::to_string(mediaPort)}, output);
            if (expectBack)
                KezTest::Eventually([&] { return RtpPayloads(back, mediaPort).size() >= expectBack; }, 10000);
            EXPECT_TRUE(capture.Stop());
            if (status != 0 && interop::TakenPortSaid(output)) continue;
            EXPECT_EQ(status, 0) << output.substr(0, 4000);
            EXPECT_TRUE(accepted_) << "AcceptCall failed";
            EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") == 1; }));
            return RtpPayloads(back, mediaPort);
        }
        ADD_FAILURE() << "sipp found no free port";
        return {};
    }

    rtpinterop::TempDir dir_;
    AiPeer ai_{enginetest::PipeName("sippmedia"), AiPeer::kEcho};
    ServerCore core_{DefaultServerFactorySIP()};
    int port_ = -1;
    std::string codecs_ = "3";
    bool detect_ = false;
    bool accepted_ = false;
    bool detecting_ = false;
};

// A pcap of PCMU or PCMA played into the call reaches the AI peer, and its echo comes
// back to the caller in the same codec, packet for packet.
TEST_F(SippMedia, G711FromAPcapComesBackThroughTheEchoPipe) {
    struct Case {
        const char* name;
        int payloadType;
        const char* codecs;
    } cases[] = {{"PCMU", 0, "3"}, {"PCMA", 8, "2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_.log.Clear();
        codecs_ = c.codecs;
        const std::vector<Bytes> sent = SweepPackets(dir_, c.payloadType);
        ASSERT_EQ(sent.size(), 50u) << "sox made no second of audio";
        std::set<std::string> sentPayloads;
        for (const Bytes& p : sent) {
            const Bytes payload = enginetest::Payload(p);
            sentPayloads.insert(rtpinterop::Hex(payload.data(), payload.size()));
        }
        const auto back = PlayedCall({c.payloadType, kTelephoneEvent}, sent, sent.size());
        std::size_t echoed = 0, otherType = 0;
        for (const auto& [pt, payload] : back) {
            if (pt != c.payloadType) ++otherType;
            echoed += sentPayloads.count(payload);
        }
        EXPECT_EQ(otherType, 0u) << "the answer's codec is the only one sent back";
        // Loopback loses nothing; a few packets may fall at the edges of the call.
        EXPECT_GE(echoed, sent.size() * 8 / 10) << "of " << back.size() << " packets back";
    }
}

// RFC 2833 events from a pcap are detected as digits of the call, in order.
TEST_F(SippMedia, TelephoneEventsFromAPcapAreDetectedDigits) {
    detect_ = true;
    const std::vector<uint8_t> digits = {1, 5, 9, 0};
    PlayedCall({0, kTelephoneEvent}, DigitPackets(digits));
    EXPECT_TRUE(detecting_) << "DetectDigitDTMF failed";
    std::vector<uint8_t> detected;
    for (const auto& r : core_.log.Named("OnDetectedDigitDTMF")) {
        ASSERT_EQ(r.args.size(), 4u);
        EXPECT_EQ(r.args[2].number, CMediaLayer::kDigitRFC2833) << "type 0: RFC 2833";
        detected.push_back(static_cast<uint8_t>(r.args[1].number));
    }
    EXPECT_EQ(detected, digits);
}

// The host of the signalling-only runs: answers every call with the media stand-in and
// closes each that ended; the caller is a catch-all line, with a password when given.
void AnsweringHost(ServerCore& core, const char* password = "") {
    core.react = [](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnIncomingCallLine") o.AcceptCall(call, "3", 0, "");
        if (r.name == "OnCallSessionHangup" || r.name == "OnCallSessionCancelled") o.CloseCall(call);
    };
    ASSERT_TRUE(core.Start());
    ASSERT_TRUE(core.CatchAllLine(password));
}

// Calls held by the core: in the pool, by Call-ID, and as the facade counts them.
struct HeldCalls {
    uint32_t pool = 0, byCallId = 0, active = 0;
    bool None() const { return pool == 0 && byCallId == 0 && active == 0; }
};
HeldCalls Held(ServerCore& core) {
    HeldCalls h;
    core.OnServer([&](CMainServerSIP& s) {
        h.pool = s.Calls().Count();
        h.byCallId = s.Calls().CallIdCount();
    });
    h.active = g_activeCallCountSIP.load();
    return h;
}

// Runs the core's clock a minute ahead: every give-up and sweep falls due.
void RunClockAMinute(ServerCore& core) {
    for (int i = 0; i < 12; ++i) core.OnServer([](CMainServerSIP& s) { s.AdvanceClock(5000); });
}

int Shell(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// sipp's calls cross a veth pair between two private network namespaces, with 5% of
// the packets dropped each way by nftables: sipp's retransmissions and the core's recover
// every call, and the core keeps none afterwards.
TEST(SippLoss, CallsThroughALinkLosingFivePercentSetUpAndEnd) {
    for (const char* p : {"sipp", "ip", "nft", "unshare"})
        ASSERT_TRUE(Have(p)) << p << " is not installed (scripts/bootstrap: sip-tester, iproute2, nftables)";
    // This process (and the threads it starts from here on) moves into a namespace of its
    // own, which ends with it: nothing here reaches or changes the host's network.
    if (::unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "no private network namespace (needs CAP_SYS_ADMIN): " << std::strerror(errno);
    rtpinterop::TempDir dir;
    ASSERT_EQ(Shell("ip link set lo up && ip link add kzcore type veth peer name kzsipp && "
                    "ip addr add 10.77.0.1/24 dev kzcore && ip link set kzcore up"),
              0);
    const std::string rules = dir.File("loss.nft");
    std::ofstream(rules)
        << "table inet kezloss {\n"
           "  chain in { type filter hook input priority 0; iifname \"kzcore\" numgen random mod "
           "100 < 5 counter drop; }\n"
           "  chain out { type filter hook output priority 0; oifname \"kzcore\" numgen random "
           "mod 100 < 5 counter drop; }\n"
           "}\n";
    ASSERT_EQ(Shell("nft -f '" + rules + "'"), 0);

    ServerCore core;
    AnsweringHost(core);
    const int port = core.Open(kTransportUDP, "10.77.0.1");
    ASSERT_GT(port, 0);

    // sipp runs in a second private namespace that gets the link's other end once it
    // exists (it waits on its input for that).
    constexpr int kCalls = 30;
    const std::string script =
        "read go && ip link set lo up && ip addr add 10.77.0.2/24 dev kzsipp && ip link set kzsipp up && "
        "exec sipp 10.77.0.1:" +
        std::to_string(port) + " -sn uac -m " + std::to_string(kCalls) +
        " -r 10 -d 200 -t u1 -i 10.77.0.2 -p 5060 -nostdin -timeout 90 -timeout_error";
    interop::ChildProcess sipp({"unshare", "-n", "sh", "-c", script}, dir.File("sipp.out"), dir.path);
    ASSERT_TRUE(sipp.Started());
    // The link moves once the child has left this namespace (unshare runs after the fork).
    const std::string ours = fs::read_symlink("/proc/self/ns/net").string();
    const std::string theirs = "/proc/" + std::to_string(sipp.Pid()) + "/ns/net";
    ASSERT_TRUE(KezTest::Eventually([&] {
        std::error_code error;
        const fs::path ns = fs::read_symlink(theirs, error);
        return !error && ns.string() != ours;
    })) << "sipp's namespace was not made";
    ASSERT_EQ(Shell("ip link set kzsipp netns " + std::to_string(sipp.Pid())), 0);
    sipp.Write("go\n");
    sipp.CloseInput();
    int status = -1;
    ASSERT_TRUE(sipp.WaitExit(120000, &status)) << "sipp did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sipp.Output().substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core.log.CountNamed("OnCallClosed") == kCalls; }, 20000))
        << core.log.CountNamed("OnCallClosed") << " calls closed";
    // Once each, however often the INVITE came; a call whose ACK was lost may hear the
    // caller's BYE first, and then ends without having been connected.
    EXPECT_EQ(core.log.CountNamed("OnIncomingCallLine"), static_cast<std::size_t>(kCalls));

    const std::string counters = rtpinterop::Run("nft list table inet kezloss");
    std::size_t dropped = 0;
    for (std::size_t at = counters.find("packets "); at != std::string::npos;
         at = counters.find("packets ", at + 1))
        dropped += std::strtoul(counters.c_str() + at + 8, nullptr, 10);
    EXPECT_GT(dropped, 0u) << "the link lost nothing:\n" << counters;

    RunClockAMinute(core);
    const HeldCalls held = Held(core);
    EXPECT_TRUE(held.None()) << held.pool << " calls in the pool, " << held.byCallId << " by Call-ID, "
                             << held.active << " active";
}

// A caller that gives up at the challenge: INVITE, 401, ACK.
const std::string kChallengedSteps = SippInviteWithOffer() + R"(  <recv response="100" optional="true"/>
  <recv response="401"/>
)" + SippAckOfError();

// INVITEs with fresh Call-IDs at a line with a password, as a scanner sends them: each is
// challenged, none is offered or takes media, the sweeps free them all, and round after
// round leaves the media threads and the resident memory where they were.
TEST(SippFlood, FreshCallIdsAtALineWithAPasswordLeaveNothingBehind) {
    ASSERT_TRUE(Have("sipp")) << "sipp is not installed (scripts/bootstrap: sip-tester)";
    ServerCore core(DefaultServerFactorySIP());
    AnsweringHost(core, "secret");
    const int port = core.Open(kTransportUDP);
    ASSERT_GT(port, 0);
    rtpinterop::TempDir dir;
    const std::string scenario = dir.File("challenged.xml");
    std::ofstream(scenario) << SippScenario("challenged", kChallengedSteps);

    constexpr int kRounds = 3;
    constexpr int kCallsPerRound = 1500;
    const int mediaThreadsBefore = CountThreadsNamed("xMedia");
    ASSERT_GT(mediaThreadsBefore, 0) << "the core runs the media engine";
    std::vector<long> resident;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::string output;
        EXPECT_EQ(RunSipp(dir.path, "127.0.0.1:" + std::to_string(port), "u1",
                          {"-sf", scenario, "-m", std::to_string(kCallsPerRound), "-r", "500", "-l", "2000"},
                          output),
                  0)
            << output.substr(0, 4000);
        EXPECT_GT(Held(core).byCallId, 0u) << "the challenged calls wait for their credentials";
        RunClockAMinute(core);
        const HeldCalls held = Held(core);
        EXPECT_TRUE(held.None()) << held.pool << " calls in the pool, " << held.byCallId << " by Call-ID, "
                                 << held.active << " active";
        resident.push_back(ResidentKb());
        EXPECT_EQ(CountThreadsNamed("xMedia"), mediaThreadsBefore) << "a challenged call took a media thread";
    }
    EXPECT_EQ(core.log.CountNamed("OnIncomingCallLine"), 0u) << "no caller without credentials is offered";
    RecordProperty("resident_kb_after_rounds",
                   std::to_string(resident.front()) + " " + std::to_string(resident.back()));
#if defined(__SANITIZE_ADDRESS__)
    // ASan's quarantine holds freed memory back from reuse: the figure says nothing here.
#else
    // The first round grows the pools to their size; later rounds reuse what it freed.
    EXPECT_LT(resident.back() - resident.front(), 16 * 1024)
        << "resident memory grew from " << resident.front() << " kB to " << resident.back() << " kB";
#endif
}

}  // namespace
}  // namespace sipcoretest
