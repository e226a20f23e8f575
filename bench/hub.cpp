// The agent server's call figures through its real hub and facade, with sipp's built-in caller
// (INVITE, 100, 200, ACK, BYE, 200) calling the catch-all line, beside the SIP core alone
// answering the same load in the same run (its host auto-accepts, as in bench_sip_core):
//  - set-up rate: the highest rate of a climb completed without a failed call;
//  - INVITE to 200, p50 and p99, timed by a caller of this program's own while sipp's load runs
//    at a fixed rate, and CPU per call (the process's CPU over the load, less what the two idle
//    servers spend in that time), the two servers in turns;
//  - concurrent calls held open: RSS per session;
//  - RSS after many calls (--calls, 100,000 by default) against the RSS before them, with the
//    figures at each quarter so that growth shows apart from a plateau;
//  - with AI sessions at the Realtime stand-in (--ai-calls, --workers): INVITE to 200 (which
//    waits for the AI side), CPU and RSS per session.
// The keyless host accepts without a key, so the hub answers at once and no AI session starts.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/hub/server_main.h"
#include "agent/server_lib.h"
#include "bench/answering_core.h"
#include "bench/bench_timing.h"
#include "bench/sip_probe.h"
#include "sip/core/main_server_sip.h"
#include "sip/layer/server_root.h"
#include "tests/interop/child_process.h"
#include "tests/interop/realtime_stand_in.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/testkit/fake_media_engine.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The host of the bench: accepts every incoming call (with `key`, or without one) and counts.
class HubHost final : public KezServerCOM::CKezServerLib {
  public:
    std::string key;
    std::atomic<std::uint64_t> incoming{0}, closed{0}, aiConnected{0}, aiFailed{0};

    void OnIncomingCall(std::uint64_t SessionId, const char*, const char*, const char*, std::int32_t,
                        const char*, const char*, const char*, std::int32_t) override {
        incoming.fetch_add(1, std::memory_order_relaxed);
        if (key.empty())
            AcceptCallSession(SessionId, 30, "", u"", "", "", 1.0);
        else
            AcceptCallSession(SessionId, 30, key.c_str(), u"Be brief.", "gpt-realtime", "alloy", 1.0);
    }
    void OnCallSessionClosed(std::uint64_t, std::int32_t) override {
        closed.fetch_add(1, std::memory_order_relaxed);
    }
    void OnSessionConnectedOpenAI(std::uint64_t) override {
        aiConnected.fetch_add(1, std::memory_order_relaxed);
    }
    void OnSessionFailedOpenAI(std::uint64_t, const char16_t*) override {
        aiFailed.fetch_add(1, std::memory_order_relaxed);
    }
};

// The hub on a thread that pumps its host event queue, as a host's thread does.
class Hub {
  public:
    int Start(const std::string& key) {
        m_thread.Call([&] {
            m_host = std::make_unique<HubHost>();
            m_host->key = key;
            return 0;
        });
        return m_thread.Call([&] {
            if (!m_host->Initialize("")) return -1;
            for (int attempt = 0; attempt < 5; ++attempt) {
                const int port = interop::FreeLoopbackPort(SOCK_DGRAM);
                if (!m_host->OpenNetworkUDP("127.0.0.1", port)) continue;
                if (!m_host->AddLine("AnonymousUDP", 0, "", "", "", "", "", "255.255.255.255", -1, "32"))
                    return -1;
                return port;
            }
            return -1;
        });
    }
    void Stop() {
        if (!m_host) return;
        m_thread.Call([&] {
            m_host->UnInitialize();
            m_host.reset();
            return 0;
        });
    }
    ~Hub() { Stop(); }
    HubHost& Host() { return *m_host; }
    std::size_t Sessions() {
        return m_thread.Call([&] { return m_host->Hub().Registry().Count(); });
    }

  private:
    KezTest::LoopThread m_thread;
    std::unique_ptr<HubHost> m_host;
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double RssMiB() {
    std::ifstream f("/proc/self/statm");
    long pages = 0, resident = 0;
    f >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(q * double(v.size() - 1))];
}

struct Load {
    bool ok = false;
    int calls = 0;
    double seconds = 0, cpu = 0;
    std::vector<double> rttMs;  // INVITE to 200, one a call
    double peakRss = 0;
};

// sipp's built-in caller against `port`: `calls` calls at `rate` a second, each held `holdMs`
// after its ACK, at most `limit` at once. Run in `dir`, where sipp writes its response times.
// `during`, when given, runs again and again while the load runs.
Load RunLoad(const fs::path& dir, int port, int rate, int calls, int holdMs = 0, int limit = 0,
             int timeoutS = 120, const std::function<void()>& during = nullptr) {
    static int run = 0;
    const fs::path work = dir / ("run" + std::to_string(++run));
    fs::create_directories(work);
    std::string command =
        "cd '" + work.string() + "' && exec sipp 127.0.0.1:" + std::to_string(port) +
        " -sn uac -i 127.0.0.1 -p " + std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)) + " -t u1 -r " +
        std::to_string(rate) + " -m " + std::to_string(calls) + " -d " + std::to_string(holdMs) +
        " -trace_rtt -rtt_freq 1 -nostdin -timeout " + std::to_string(timeoutS) + " -timeout_error";
    if (limit > 0) command += " -l " + std::to_string(limit);
    const double cpu0 = CpuSeconds();
    const auto start = Clock::now();
    interop::ChildProcess sipp({"sh", "-c", command}, (work / "sipp.out").string());
    Load load;
    int status = -1;
    while (!sipp.WaitExit(during ? 0 : 100, &status)) {
        if (during) during();
        load.peakRss = std::max(load.peakRss, RssMiB());
        if (Clock::now() - start > std::chrono::seconds(timeoutS + 30)) {
            sipp.Kill();
            return load;
        }
    }
    load.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.cpu = CpuSeconds() - cpu0;
    load.calls = calls;
    load.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    for (const auto& f : fs::directory_iterator(work)) {
        if (f.path().string().find("_rtt.csv") == std::string::npos) continue;
        std::ifstream in(f.path());
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            const std::size_t semi = line.find(';');
            if (semi != std::string::npos) load.rttMs.push_back(std::atof(line.c_str() + semi + 1));
        }
    }
    fs::remove_all(work);
    return load;
}

// The highest rate of the climb completed without a failed call.
double Climb(const fs::path& dir, int port) {
    double best = 0;
    for (int rate : {100, 200, 400, 800, 1600, 3200}) {
        Load run = RunLoad(dir, port, rate, rate * 3, 0, 0, 60);
        if (!run.ok) run = RunLoad(dir, port, rate, rate * 3, 0, 0, 60);
        if (!run.ok) break;
        best = std::max(best, run.calls / run.seconds);
    }
    return best;
}

void Beside(const char* name, double ours, double ref, const char* unit, const char* refName) {
    std::printf("%s: %.3f %s  (%s: %.3f %s, ratio %.2f)\n", name, ours, unit, refName, ref, unit,
                ref > 0 ? ours / ref : 0.0);
}

int IntOption(int argc, char** argv, const char* name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    if (!interop::ProgramExists("sipp")) {
        std::printf("hub: skipped (sipp is needed: scripts/bootstrap)\n");
        return 0;
    }
    const int manyCalls = IntOption(argc, argv, "--calls", 100000);
    const int aiCalls = IntOption(argc, argv, "--ai-calls", 20);
    const int workers = IntOption(argc, argv, "--workers", 2);
    const int rounds = IntOption(argc, argv, "--rounds", 3);
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_hub_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Both servers' SIP cores run with the media stand-in for the keyless figures, which are
    // about sessions; the AI sessions get the real media engine back.
    const MainServerFactorySIP realServer = GetServerFactoryExSIP();
    SetServerFactoryExSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make));

    kezbench::AnsweringCore core;
    Hub hub;
    const int corePort = core.Start();
    const int hubPort = hub.Start("");
    if (corePort < 0 || hubPort < 0) {
        std::fprintf(stderr, "the servers did not start (core %d, hub %d)\n", corePort, hubPort);
        return 1;
    }

    // ---- set-up rate ----
    const double hubRate = Climb(dir, hubPort), coreRate = Climb(dir, corePort);
    Beside("hub_keyless_setup_rate", hubRate, coreRate, "calls/s", "SIP core alone");

    // ---- INVITE to 200 and CPU per call, in turns ----
    // What the two servers spend idle, per second, is taken off each load's CPU.
    const double idle0 = CpuSeconds();
    const auto idleStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double idlePerSecond =
        (CpuSeconds() - idle0) / std::chrono::duration<double>(Clock::now() - idleStart).count();
    constexpr int kRate = 200, kCalls = 1000;
    std::vector<double> hubP50, hubP99, hubCpu, coreP50, coreP99, coreCpu;
    bool allOk = true;
    kezbench::SipProbe probe;
    for (int round = 0; round < rounds; ++round) {
        for (bool ours : {true, false}) {
            const int port = ours ? hubPort : corePort;
            std::vector<double> us;
            const Load l = RunLoad(dir, port, kRate, kCalls, 0, 0, 120, [&] {
                const double t = probe.Call(port);
                if (t >= 0) us.push_back(t);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            });
            allOk = allOk && l.ok && !us.empty();
            (ours ? hubP50 : coreP50).push_back(Percentile(us, 0.5) / 1000.0);
            (ours ? hubP99 : coreP99).push_back(Percentile(us, 0.99) / 1000.0);
            (ours ? hubCpu : coreCpu)
                .push_back((l.cpu - idlePerSecond * l.seconds) / (l.calls + us.size()) * 1e6);
        }
    }
    const auto med = [](const std::vector<double>& v) { return kezbench::SpreadOf(v).median; };
    Beside("hub_keyless_invite_to_200_p50", med(hubP50), med(coreP50), "ms", "SIP core alone");
    Beside("hub_keyless_invite_to_200_p99", med(hubP99), med(coreP99), "ms", "SIP core alone");
    Beside("hub_keyless_cpu_per_call", med(hubCpu), med(coreCpu), "us", "SIP core alone");
    kezbench::PrintSpread("hub_keyless_invite_to_200_p99", hubP99, "ms");
    kezbench::PrintSpread("core_invite_to_200_p99", coreP99, "ms");
    kezbench::PrintSpread("hub_keyless_cpu_per_call", hubCpu, "us");
    kezbench::PrintSpread("core_cpu_per_call", coreCpu, "us");
    std::printf("idle_cpu_of_both_servers: %.1f ms/s\n", idlePerSecond * 1e3);
    if (!allOk) std::printf("note: a fixed-rate run had failed calls\n");

    // ---- concurrent calls: RSS per session ----
    {
        constexpr int kHeld = 500;
        for (bool ours : {true, false}) {
            const double before = RssMiB();
            const Load l = RunLoad(dir, ours ? hubPort : corePort, 250, kHeld, 4000, kHeld);
            const double perSession = (l.peakRss - before) * 1024.0 / kHeld;
            std::printf("%s_concurrent_calls: %d calls held 4 s (%s)\n", ours ? "hub_keyless" : "core", kHeld,
                        l.ok ? "all completed" : "some failed");
            std::printf("%s_rss_per_session: %.1f KiB\n", ours ? "hub_keyless" : "core", perSession);
        }
    }

    // ---- RSS after many calls, the hub's and then the core's ----
    for (bool ours : {true, false}) {
        const char* name = ours ? "hub_keyless" : "core";
        const double before = RssMiB();
        const int rate = std::max(100, static_cast<int>(std::min(hubRate, coreRate) * 0.8));
        bool ok = true;
        std::printf("%s_rss_before_many_calls: %.1f MiB\n", name, before);
        for (int quarter = 1; quarter <= 4; ++quarter) {
            const int calls = manyCalls / 4;
            const Load l = RunLoad(dir, ours ? hubPort : corePort, rate, calls, 0, 0, calls / rate + 120);
            ok = ok && l.ok;
            std::printf("%s_rss_after_%d_calls: %.1f MiB  (%+.1f MiB)\n", name, calls * quarter, RssMiB(),
                        RssMiB() - before);
        }
        if (ours) std::printf("hub_keyless_sessions_open_after_many_calls: %zu\n", hub.Sessions());
        if (!ok) std::printf("note: some of the many calls failed\n");
    }
    hub.Stop();
    core.Stop();

    // ---- AI sessions at the stand-in ----
    if (!interop::MissingForStandIn().empty()) {
        std::printf("hub_ai: skipped (%s)\n", interop::MissingForStandIn().c_str());
    } else {
        interop::RealtimeStandIn standIn;
        if (!standIn.Start((dir / "standin").string(), {"--workers", std::to_string(workers)})) {
            std::printf("hub_ai: skipped (the stand-in did not start)\n");
        } else {
            setenv("OPENAI_BASE_URL", (standIn.Url() + "/v1").c_str(), 1);
            setenv("KEZ_OPENAI_CA_FILE", standIn.CaFile().c_str(), 1);
            SetServerFactoryExSIP(realServer);
            Hub aiHub;
            const int port = aiHub.Start("standin:load");
            const double before = RssMiB();
            const Load l = RunLoad(dir, port, 5, aiCalls, 3000, aiCalls, 120);
            std::printf("hub_ai_invite_to_200_p50: %.1f ms  (%d sessions, %d stand-in workers)\n",
                        Percentile(l.rttMs, 0.5), aiCalls, workers);
            std::printf("hub_ai_invite_to_200_p99: %.1f ms\n", Percentile(l.rttMs, 0.99));
            std::printf("hub_ai_cpu_per_session: %.1f ms  (keyless call: %.3f ms)\n", l.cpu / aiCalls * 1e3,
                        med(hubCpu) / 1e3);
            std::printf("hub_ai_rss_per_session: %.1f KiB\n", (l.peakRss - before) * 1024.0 / aiCalls);
            std::printf("hub_ai_sessions: %llu connected, %llu failed, %s\n",
                        static_cast<unsigned long long>(aiHub.Host().aiConnected.load()),
                        static_cast<unsigned long long>(aiHub.Host().aiFailed.load()),
                        l.ok ? "every call completed" : "some calls failed");
            aiHub.Stop();
            standIn.Stop();
        }
    }
    fs::remove_all(dir);
    return 0;
}
