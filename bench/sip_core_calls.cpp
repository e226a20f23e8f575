// Calls per second: sipp's built-in caller (INVITE, 100, 180, 200, ACK, BYE, 200) against
// the core's server object, whose host answers each offered call with AcceptCall and
// closes it with CloseCall when the caller hangs up, beside the same caller against
// sipp's built-in answering side, the upper bound of what the caller can drive. Both
// climb the same rising rates in turn; the figure is the highest rate completed without
// a failed call, as sipp achieved it. The INVITE-to-200 times of both come from a
// capture of a run at one common rate below both figures.
//
// Held calls follow: 500, 1000 and 2000 calls held at once with RTP from sipp's pcap play
// (a tone made by sox at run time), answered by the core with its real media engine and
// an echo at each call's pipe, where the AI peer would be, beside sipp's answering side
// echoing the RTP at its socket; CPU and RSS per held call of each process, and the loss
// and jitter tshark finds on the return path.

#include "bench/sip_core_calls.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/answering_core.h"
#include "bench/sip_core_peers.h"
#include "net/named_pipe.h"

#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/interop/child_process.h"
#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace kezbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Climb {
    int port = -1;
    bool done = false;
    double best = 0;
};

// The AI peers' ends of the calls' pipes, spread over a few loop threads: each writes
// back what its call writes, as an echo peer does.
class EchoPipes {
    static constexpr std::size_t kLoops = 4;

  public:
    EchoPipes(const std::string& prefix, int count) {
        for (auto& l : loops_) l = std::make_unique<KezTest::LoopThread>();
        for (int i = 0; i < count; ++i) names_.push_back(prefix + std::to_string(i));
        for (std::size_t t = 0; t < kLoops; ++t) {
            loops_[t]->Call([&, t] {
                for (std::size_t i = t; i < names_.size(); i += kLoops) {
                    auto echo = std::make_unique<Echo>();
                    if (echo->CreatePipe(names_[i])) servers_[t].push_back(std::move(echo));
                }
                return 0;
            });
        }
    }
    ~EchoPipes() {
        for (std::size_t t = 0; t < kLoops; ++t)
            loops_[t]->Call([&, t] {
                servers_[t].clear();
                return 0;
            });
    }
    const std::vector<std::string>& Names() const { return names_; }

  private:
    struct Echo final : KezPipeWebRTC::CKezServerPipeLib {
        ~Echo() override { ClosePipe(); }
        void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) override {
            WritePipe(data, length);
        }
    };
    std::unique_ptr<KezTest::LoopThread> loops_[kLoops];
    std::vector<std::unique_ptr<Echo>> servers_[kLoops];
    std::vector<std::string> names_;
};

// The pcap sipp plays into each call: `seconds` of a 440 Hz tone in u-law by sox, one RTP
// packet of 20 ms each, framed as Ethernet, IPv4 and UDP as sipp's player reads them.
bool MakeTonePcap(const fs::path& dir, int seconds, std::string& pcap) {
    const std::string raw = (dir / "tone.ul").string();
    {
        interop::ChildProcess sox({"sox", "-n", "-r", "8000", "-c", "1", "-e", "u-law", "-t", "raw", raw,
                                   "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"},
                                  (dir / "sox.out").string());
        int status = -1;
        if (!sox.WaitExit(30000, &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    }
    const std::string audio = interop::FileText(raw);
    pcap = (dir / "tone.pcap").string();
    FILE* f = std::fopen(pcap.c_str(), "wb");
    if (!f) return false;
    auto put = [f](const void* p, std::size_t n) { std::fwrite(p, 1, n, f); };
    const uint32_t header[] = {0xA1B2C3D4, 0x00040002, 0, 0, 65535, 1};
    put(header, sizeof header);
    for (std::size_t i = 0; (i + 1) * 160 <= audio.size(); ++i) {
        const rtptest::Bytes payload(audio.begin() + static_cast<std::ptrdiff_t>(i * 160),
                                     audio.begin() + static_cast<std::ptrdiff_t>((i + 1) * 160));
        const rtptest::Bytes rtp = rtptest::MakePacket(
            0, static_cast<uint16_t>(i + 1), static_cast<uint32_t>(160 * i), 0x7e57, i == 0, payload);
        const uint16_t udpLength = static_cast<uint16_t>(8 + rtp.size());
        const uint16_t ipLength = static_cast<uint16_t>(20 + udpLength);
        uint8_t frame[42] = {0};
        frame[12] = 0x08;  // IPv4
        uint8_t* ip = frame + 14;
        ip[0] = 0x45;
        ip[2] = static_cast<uint8_t>(ipLength >> 8);
        ip[3] = static_cast<uint8_t>(ipLength);
        ip[8] = 64;
        ip[9] = 17;
        ip[12] = ip[16] = 127;
        ip[15] = ip[19] = 1;
        uint8_t* udp = ip + 20;
        udp[0] = 0x1f;  // the ports are sipp's to replace
        udp[1] = 0x40;
        udp[2] = 0x1f;
        udp[3] = 0x42;
        udp[4] = static_cast<uint8_t>(udpLength >> 8);
        udp[5] = static_cast<uint8_t>(udpLength);
        const uint32_t usec = static_cast<uint32_t>(i * 20000);
        const uint32_t record[] = {usec / 1000000, usec % 1000000, static_cast<uint32_t>(42 + rtp.size()),
                                   static_cast<uint32_t>(42 + rtp.size())};
        put(record, sizeof record);
        put(frame, sizeof frame);
        put(rtp.data(), rtp.size());
    }
    std::fclose(f);
    return true;
}

// A caller that plays the pcap into its call and hangs up after `holdMs`.
std::string HeldCallScenario(const std::string& pcap, int holdMs) {
    return sipcoretest::SippScenario(
        "held call with audio",
        sipcoretest::SippInviteWithOffer() +
            "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"180\" optional=\"true\"/>\n"
            "  <recv response=\"200\"/>\n" +
            sipcoretest::SippInDialog("ACK", 1) + "  <nop>\n    <action>\n      <exec play_pcap_audio=\"" +
            pcap + "\"/>\n    </action>\n  </nop>\n  <pause milliseconds=\"" + std::to_string(holdMs) +
            "\"/>\n" + sipcoretest::SippInDialog("BYE", 2) + "  <recv response=\"200\"/>\n");
}

// Held calls are set up at this rate.
constexpr int kHeldSetupRate = 100;

// CPU time (user and system, in seconds) and resident memory (KiB) of a process.
struct Usage {
    double cpu = 0;
    long rssKb = 0;
};

Usage UsageOf(pid_t pid) {
    Usage u;
    const std::string base = "/proc/" + (pid ? std::to_string(pid) : std::string("self"));
    const std::string stat = interop::FileText(base + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::stringstream s(stat.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && s >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        u.cpu = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::stringstream status(interop::FileText(base + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(line.c_str() + 6);
    return u;
}

// tshark's RTP streams of a capture toward and from the caller's media port: of those
// toward it (the return path), packets, lost packets, the mean of the streams' mean
// jitter and the worst max jitter (ms); the packets of the others (the caller's own).
struct StreamFigures {
    int streams = 0;
    long packets = 0, lost = 0, forward = 0;
    double meanJitter = 0, maxJitter = 0;
};

StreamFigures RtpStreams(const std::string& pcap, const fs::path& dir, int callerPort) {
    StreamFigures f;
    const std::string out = (dir / "streams.out").string();
    {
        interop::ChildProcess tshark(
            {"tshark", "-n", "-q", "-r", pcap, "-o", "rtp.heuristic_rtp:TRUE", "-z", "rtp,streams"}, out);
        if (!tshark.WaitExit(120000)) return f;
    }
    // Rows: start and end time, source address and port, destination address and port,
    // SSRC, payload (one word or more), packets, lost and "(n%)", min/mean/max delta,
    // min/mean/max jitter, and a mark for problems.
    std::stringstream text(interop::FileText(out));
    std::string line;
    double jitterSum = 0;
    while (std::getline(text, line)) {
        std::stringstream s(line);
        std::vector<std::string> cells;
        std::string cell;
        while (s >> cell) cells.push_back(cell);
        std::size_t k = 0;
        while (k < cells.size() && cells[k].rfind("0x", 0) != 0) ++k;
        if (k < 1 || k >= cells.size()) continue;
        const bool back = std::atoi(cells[k - 1].c_str()) == callerPort;
        ++k;
        while (k < cells.size() && cells[k].find_first_not_of("0123456789") != std::string::npos) ++k;
        if (k + 8 >= cells.size()) continue;
        if (!back) {
            f.forward += std::atol(cells[k].c_str());
            continue;
        }
        ++f.streams;
        f.packets += std::atol(cells[k].c_str());
        f.lost += std::max(0L, std::atol(cells[k + 1].c_str()));
        jitterSum += std::atof(cells[k + 7].c_str());
        f.maxJitter = std::max(f.maxJitter, std::atof(cells[k + 8].c_str()));
    }
    if (f.streams) f.meanJitter = jitterSum / f.streams;
    return f;
}

struct Held {
    bool ok = false;
    int reached = 0;
    Usage before, during;
    double window = 0;
    StreamFigures streams;
    std::string why;
};

// `count` calls toward `port` held at once: set up at `rate` per second; once all are up
// (as `connected` says), the usage of `pid` (0: this process) and the return path toward
// sipp's media port are measured for a few seconds; then sipp hangs up every call.
Held HoldCalls(const fs::path& dir, const std::string& pcap, int port, int count, pid_t pid,
               const std::function<int()>& connected, const char* tag) {
    constexpr int kRate = kHeldSetupRate;
    constexpr int kWindowMs = 4000;
    Held h;
    const int setupMs = count * 1000 / kRate;
    // Room for a setup that runs late: the first call must still be up when the last one
    // comes up and the window closes.
    const int holdMs = 2 * setupMs + kWindowMs + 6000;
    const std::string name = std::string("held_") + tag + "_" + std::to_string(count);
    const std::string scenario = (dir / (name + ".xml")).string();
    std::ofstream(scenario) << HeldCallScenario(pcap, holdMs);
    int mediaPort = interop::FreeLoopbackPort(SOCK_DGRAM) & ~1;
    h.before = UsageOf(pid);
    const std::string out = (dir / (name + ".out")).string();
    interop::ChildProcess sipp({"sipp",     "127.0.0.1:" + std::to_string(port),
                                "-sf",      scenario,
                                "-t",       "u1",
                                "-i",       "127.0.0.1",
                                "-p",       std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)),
                                "-mi",      "127.0.0.1",
                                "-mp",      std::to_string(mediaPort),
                                "-r",       std::to_string(kRate),
                                "-m",       std::to_string(count),
                                "-l",       std::to_string(count),
                                "-nostdin", "-timeout",
                                "120"},
                               out);
    const auto deadline = Clock::now() + std::chrono::milliseconds(setupMs + 20000);
    while (connected() < count && Clock::now() < deadline && sipp.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    h.reached = connected();
    if (h.reached == count) {
        const fs::path cap = dir / (name + ".pcap");
        const auto start = Clock::now();
        const Usage atStart = UsageOf(pid);
        {
            LoopbackCapture capture(cap, "udp port " + std::to_string(mediaPort), 128);
            std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMs));
        }
        h.during = UsageOf(pid);
        h.window = std::chrono::duration<double>(Clock::now() - start).count();
        h.during.cpu -= atStart.cpu;
        h.streams = RtpStreams(cap.string(), dir, mediaPort);
    } else {
        h.why = sipp.Running() ? "not all calls came up in time" : "sipp ended early";
    }
    int status = -1;
    if (!sipp.WaitExit(holdMs + 60000, &status)) {
        h.why += h.why.empty() ? "sipp did not finish" : "; sipp did not finish";
        return h;
    }
    h.ok = h.reached == count && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!h.ok && h.why.empty())
        h.why = "sipp ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                ", its statistics in " + out;
    return h;
}

void PrintHeld(const char* name, int count, const Held& h) {
    if (!h.ok) {
        std::printf("%s_%d: not held (%d of %d came up: %s)\n", name, count, h.reached, count, h.why.c_str());
        return;
    }
    const double cpuPercent = h.window > 0 ? 100.0 * h.during.cpu / h.window : 0;
    // The caller's packets in the window, against the 50 a second of each call that its
    // player should send: a starved player sends fewer, and fewer come back.
    const double expected = 50.0 * count * h.window;
    std::printf(
        "%s_%d: cpu %.1f %% of a core (%.3f %% per call), rss %ld KiB (%.1f KiB per call over the %ld "
        "KiB before); caller sent %ld packets in the window (%.0f %% of 50/s a call), return path %ld",
        name, count, cpuPercent, cpuPercent / count, h.during.rssKb,
        static_cast<double>(h.during.rssKb - h.before.rssKb) / count, h.before.rssKb, h.streams.forward,
        expected > 0 ? 100.0 * static_cast<double>(h.streams.forward) / expected : 0.0, h.streams.packets);
    if (h.streams.streams > 1)
        std::printf(" in %d streams, %ld lost by sequence, jitter mean %.2f ms, max %.2f ms\n",
                    h.streams.streams, h.streams.lost, h.streams.meanJitter, h.streams.maxJitter);
    else
        std::printf(" in %d streams (every call's echo from one socket: no loss or jitter by call)\n",
                    h.streams.streams);
}

void RunHeldCallFigures(const fs::path& dir) {
    for (const char* program : {"sox", "dumpcap", "tshark"}) {
        if (!interop::ProgramExists(program)) {
            std::printf("held_calls: skipped (%s is needed: scripts/bootstrap)\n", program);
            return;
        }
    }
    std::string pcap;
    if (!MakeTonePcap(dir, 30, pcap)) {
        std::printf("held_calls: skipped (sox could not make the tone)\n");
        return;
    }
    for (int count : {500, 1000, 2000}) {
        {
            EchoPipes echoes(
                "kez-bench-held-" + std::to_string(::getpid()) + "-" + std::to_string(count) + "-", count);
            AnsweringCore core(DefaultServerFactorySIP(), echoes.Names());
            const int port = core.Start();
            const Held h = HoldCalls(
                dir, pcap, port, count, 0, [&] { return core.Connected() - core.HungUp(); }, "ours");
            PrintHeld("held_calls_media_engine_echo_pipe", count, h);
            if (core.Refused()) std::printf("held_calls_refused_accepts: %d\n", core.Refused());
        }
        // sipp's answering side, echoing the RTP where it arrives: no codec, no pipe, no
        // clock of its own; what it holds per call is the floor of the work.
        int port = interop::FreeLoopbackPort(SOCK_DGRAM);
        interop::ChildProcess uas(
            {"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(port), "-t", "u1", "-mi",
             "127.0.0.1", "-mp", std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM) & ~1), "-rtp_echo",
             "-nostdin"},
            (dir / "held_uas.out").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // sipp's answering side says nothing per call: its calls are up once its caller
        // has sent every INVITE and the setup time has passed.
        const auto started = Clock::now();
        const Held h = HoldCalls(
            dir, pcap, port, count, uas.Pid(),
            [&] {
                const double s = std::chrono::duration<double>(Clock::now() - started).count();
                return s * 1000 >= count * 1000 / kHeldSetupRate + 1000 ? count : 0;
            },
            "sipp_uas");
        PrintHeld("held_calls_sipp_uas_rtp_echo", count, h);
    }
    std::printf(
        "(held calls: sipp's caller at %d calls/s plays a sox tone by pcap into each call and hangs "
        "up once the 4 s window is measured; ours answers with the real media engine, u-law, "
        "an echo at each call's pipe; the reference is sipp's answering side echoing RTP at its "
        "socket, without decoding, mixing or a pipe; cpu and rss are of the answering process: the "
        "bench's for ours, which also holds the echo peers; a count not held says how far it came)\n",
        kHeldSetupRate);
}

}  // namespace

void RunSipCoreCallFigures() {
    if (!interop::ProgramExists("sipp")) {
        std::printf("calls_per_second: skipped (sipp is needed: scripts/bootstrap)\n");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_sip_calls_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    Climb ours, theirs;
    {
        AnsweringCore core;
        ours.port = core.Start();

        // sipp's answering side, the reference.
        theirs.port = interop::FreeLoopbackPort(SOCK_DGRAM);
        interop::ChildProcess uas({"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(theirs.port),
                                   "-t", "u1", "-nostdin"},
                                  (dir / "uas.out").string());

        static constexpr int kRates[] = {100, 200, 400, 800, 1600, 3200};
        for (int rate : kRates) {
            for (Climb* c : {&ours, &theirs}) {
                if (c->done || c->port < 0) continue;
                const std::string target = "127.0.0.1:" + std::to_string(c->port);
                SippRun run = RunSipp(dir, target, rate, rate * 3, {"-sn", "uac"}, "uac.out");
                if (!run.ok) run = RunSipp(dir, target, rate, rate * 3, {"-sn", "uac"}, "uac.out");
                if (!run.ok) {
                    c->done = true;
                    continue;
                }
                c->best = std::max(c->best, run.perSecond);
            }
        }
        std::printf("calls_per_second_udp: %.0f calls/s\n", ours.best);
        std::printf("calls_per_second_udp_sipp_uas: %.0f calls/s\n", theirs.best);
        std::printf("calls_per_second_udp_ratio: %.2f x\n", theirs.best > 0 ? ours.best / theirs.best : 0.0);

        if (interop::ProgramExists("dumpcap") && interop::ProgramExists("tshark")) {
            const int common = std::max(50, static_cast<int>(std::min(ours.best, theirs.best) / 2));
            std::vector<double> times[2];
            int i = 0;
            for (Climb* c : {&ours, &theirs}) {
                const fs::path pcap = dir / ("invite_" + std::to_string(i) + ".pcap");
                {
                    LoopbackCapture capture(pcap, "udp port " + std::to_string(c->port));
                    RunSipp(dir, "127.0.0.1:" + std::to_string(c->port), common, common * 3, {"-sn", "uac"},
                            "uac.out");
                }
                times[i] = ResponseTimes(pcap.string(), (dir / "tshark.out").string())["1:200"];
                ++i;
            }
            std::printf(
                "invite_to_200 at %d calls/s, from capture timestamps (auto-accept by the host "
                "on its thread):\n",
                common);
            PrintTimesBeside("invite_to_200", times[0], "sipp_uas", times[1]);
        }
    }
    if (!std::getenv("KEZ_BENCH_KEEP")) fs::remove_all(dir);
}

void RunSipCoreHeldCallFigures() {
    if (!interop::ProgramExists("sipp")) {
        std::printf("held_calls: skipped (sipp is needed: scripts/bootstrap)\n");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_sip_held_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    RunHeldCallFigures(dir);
    if (!std::getenv("KEZ_BENCH_KEEP")) fs::remove_all(dir);
}

}  // namespace kezbench
