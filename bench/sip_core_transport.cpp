// OPTIONS answered per second by the core's server object (the real receive path: the
// socket, the receive thread's parser, the routing table on the server thread, the build
// thread, the send) beside kamailio answering OPTIONS statelessly (sl_send_reply) with one
// worker process per transport, driven by the same sipp in the same run at rising rates
// (the two in turn at each rate); the figure is the highest rate sipp completes without a
// failed call, as sipp achieved it.
// Then the p99 of CloseCall of an unknown id, a direct operation, from the owner thread
// while sipp floods the core at that rate, beside the idle p99.

#include "bench/sip_core_transport.h"

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/dispatcher_thread.h"
#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "tests/interop/child_process.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "tests/sipcore/testkit/recording_owner.h"

namespace kezbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class Thread final : public CKezThreadUILib {
  public:
    ~Thread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void* pointer, uint64_t) override {
        (*static_cast<std::function<void()>*>(pointer))();
    }
    void Call(std::function<void()> fn) { PostMessageToThread(1, &fn, 0, true); }
};

class QuietOwner final : public CRecordingOwnerSIP {
  public:
    QuietOwner() : CRecordingOwnerSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make)) {}

  protected:
    void OnCallback(CallbackRecordSIP&) override {}
};

const std::string kScenario = sipcoretest::SippScenario(
    "options", sipcoretest::SippRequest("OPTIONS", 1) + "  <recv response=\"200\" timeout=\"5000\"/>\n");

struct Run {
    bool ok = false;
    double perSecond = 0;
};

// One sipp run of `seconds` at `rate` calls per second; ok when every call succeeded.
Run Sipp(const fs::path& dir, int port, const char* mode, int rate, int seconds) {
    const int calls = rate * seconds;
    const auto start = Clock::now();
    interop::ChildProcess sipp(
        {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", (dir / "options.xml").string(), "-t", mode, "-i",
         "127.0.0.1", "-p", std::to_string(interop::FreeLoopbackPort()), "-r", std::to_string(rate), "-m",
         std::to_string(calls), "-nostdin", "-timeout", "60"},
        (dir / "sipp.out").string());
    int status = -1;
    Run run;
    if (!sipp.WaitExit(90000, &status)) return run;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.perSecond = calls / took;
    return run;
}

// The climb of one server: the highest rate it completed, as sipp achieved it.
struct Climb {
    int port = -1;
    bool done = false;
    double best = 0;
    int offered = 0;
};

// Both servers climb the same rising rates in turn, so that the load of a shared machine
// falls on both alike; a rate is tried twice before a server's climb ends there.
void ClimbTogether(const fs::path& dir, const char* mode, Climb& ours, Climb& theirs) {
    static constexpr int kRates[] = {1000, 2000, 4000, 8000, 12000, 16000, 24000, 32000, 48000, 64000};
    for (int rate : kRates) {
        for (Climb* c : {&ours, &theirs}) {
            if (c->done || c->port < 0) continue;
            Run run = Sipp(dir, c->port, mode, rate, 2);
            if (!run.ok) run = Sipp(dir, c->port, mode, rate, 2);
            if (!run.ok) {
                c->done = true;
                continue;
            }
            c->best = std::max(c->best, run.perSecond);
            c->offered = rate;
        }
    }
}

double Quantile(std::vector<double> us, double q) {
    if (us.empty()) return 0;
    const auto k = static_cast<std::size_t>(q * static_cast<double>(us.size() - 1));
    std::nth_element(us.begin(), us.begin() + static_cast<std::ptrdiff_t>(k), us.end());
    return us[k];
}

// CloseCall of an unknown id from the owner thread, one per millisecond until `stop`.
std::vector<double> CloseCallLatency(Thread& owner, QuietOwner& core, const std::function<bool()>& stop) {
    std::vector<double> us;
    owner.Call([&] {
        while (!stop()) {
            const auto t0 = Clock::now();
            core.CloseCall(0x7FFFFF00);
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    return us;
}

class Kamailio {
  public:
    Kamailio(const fs::path& dir, int port) {
        const fs::path cfg = dir / "kamailio.cfg";
        std::ofstream(cfg)
            << "#!KAMAILIO\nchildren=1\ntcp_children=1\nlog_stderror=yes\ndebug=1\n"
               "auto_aliases=no\nlisten=udp:127.0.0.1:"
            << port << "\nlisten=tcp:127.0.0.1:" << port
            << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\nloadmodule \"sl.so\"\n"
               "loadmodule \"textops.so\"\nrequest_route {\n  if (is_method(\"OPTIONS\")) {\n"
               "    sl_send_reply(\"200\", \"OK\");\n    exit;\n  }\n"
               "  sl_send_reply(\"405\", \"Method Not Allowed\");\n}\n";
        child_ = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"kamailio", "-DD", "-E", "-f", cfg.string()},
            (dir / "kamailio.out").string());
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (Clock::now() < end && child_->Running()) {
            if (child_->Output().find("Aliases:") != std::string::npos) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // Its workers come up just after the listening report.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ~Kamailio() {
        if (child_) {
            child_->Signal(SIGTERM);
            if (!child_->WaitExit(5000)) child_->Kill();
        }
    }
    bool Ready() const { return ready_; }
    std::string Output() const { return child_ ? child_->Output() : ""; }

  private:
    std::unique_ptr<interop::ChildProcess> child_;
    bool ready_ = false;
};

void PrintRatio(const char* name, double ours, const char* refName, double reference, const char* unit) {
    std::printf("%s: %.0f %s  (%s: %.0f %s, ratio %.2f)\n", name, ours, unit, refName, reference, unit,
                reference > 0 ? ours / reference : 0.0);
}

}  // namespace

void RunSipCoreTransportFigures() {
    if (!interop::ProgramExists("sipp") || !interop::ProgramExists("kamailio")) {
        std::printf("options_per_second: skipped (sipp and kamailio are needed: scripts/bootstrap)\n");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_sip_core_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "options.xml") << kScenario;

    Thread owner;
    owner.StartThread("xKezSIPLayerExThreadUI", 0, true);
    std::unique_ptr<QuietOwner> core;
    int ports[2] = {-1, -1};
    owner.Call([&] {
        core = std::make_unique<QuietOwner>();
        core->Initialize();
        core->OpenNetworkUDP("127.0.0.1", 0);
        core->OpenNetworkTCP("127.0.0.1", 0);
        core->RunServerHook([&](CServerDispatcherSIP& d) {
            auto& s = dynamic_cast<CMainServerSIP&>(*d.Server());
            ports[0] = s.ListenPort(kTransportUDP);
            ports[1] = s.ListenPort(kTransportTCP);
        });
    });

    const int kamailioPort = interop::FreeLoopbackPort();
    Kamailio kamailio(dir, kamailioPort);
    if (!kamailio.Ready())
        std::printf("kamailio did not start:\n%s\n", kamailio.Output().substr(0, 2000).c_str());
    struct Figure {
        const char* transport;
        const char* mode;
        Climb ours, theirs;
    } figures[] = {{"udp", "u1", {}, {}}, {"tcp", "t1", {}, {}}};
    for (int t = 0; t < 2; ++t) {
        Figure& f = figures[t];
        f.ours.port = ports[t];
        f.theirs.port = kamailio.Ready() ? kamailioPort : -1;
        ClimbTogether(dir, f.mode, f.ours, f.theirs);
        char name[64], ref[64];
        std::snprintf(name, sizeof name, "options_per_second_%s", f.transport);
        std::snprintf(ref, sizeof ref, "kamailio_stateless_1_worker_%s", f.transport);
        PrintRatio(name, f.ours.best, ref, f.theirs.best, "calls/s");
        std::printf("  (highest rate offered without a failed call: ours %d, kamailio %d calls/s)\n",
                    f.ours.offered, f.theirs.offered);
    }
    uint64_t dropped = 0;
    owner.Call([&] {
        core->RunServerHook([&](CServerDispatcherSIP& d) {
            dropped = dynamic_cast<CMainServerSIP&>(*d.Server()).DroppedReceived();
        });
    });
    std::printf("  (received texts the core dropped at its cap of texts in flight: %llu)\n",
                static_cast<unsigned long long>(dropped));

    // A direct operation while the core is flooded at its best UDP rate, beside idle.
    const int floodRate = std::max(figures[0].ours.offered, 1000);
    const auto idleEnd = Clock::now() + std::chrono::seconds(2);
    const std::vector<double> idle = CloseCallLatency(owner, *core, [&] { return Clock::now() >= idleEnd; });
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        Sipp(dir, ports[0], "u1", floodRate, 3);
        flooding = false;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<double> flooded = CloseCallLatency(owner, *core, [&] { return !flooding.load(); });
    flood.join();
    for (const auto& [name, q] : {std::pair<const char*, double>{"p50", 0.5}, {"p99", 0.99}}) {
        const double f = Quantile(flooded, q), i = Quantile(idle, q);
        std::printf("close_call_%s_flooded: %.1f us  (close_call_%s_idle: %.1f us, ratio %.2f)\n", name, f,
                    name, i, i > 0 ? f / i : 0.0);
    }
    std::printf(
        "  (%zu flooded and %zu idle samples, one per ms from the owner thread; flood: sipp at %d calls/s)\n",
        flooded.size(), idle.size(), floodRate);

    owner.Call([&] { core.reset(); });
    fs::remove_all(dir);
}

}  // namespace kezbench
