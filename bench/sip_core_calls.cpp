// Calls per second: sipp's built-in caller (INVITE, 100, 180, 200, ACK, BYE, 200) against
// the core's server object, whose host answers each offered call with AcceptCall and
// closes it with CloseCall when the caller hangs up, beside the same caller against
// sipp's built-in answering side, the upper bound of what the caller can drive. Both
// climb the same rising rates in turn; the figure is the highest rate completed without
// a failed call, as sipp achieved it.

#include "bench/sip_core_calls.h"

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/answering_core.h"
#include "tests/interop/child_process.h"

namespace kezbench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Run {
    bool ok = false;
    double perSecond = 0;
};

Run Caller(const fs::path& dir, int port, int rate, int seconds) {
    const int calls = rate * seconds;
    const auto start = Clock::now();
    interop::ChildProcess sipp(
        {"sipp", "127.0.0.1:" + std::to_string(port), "-sn", "uac", "-t", "u1", "-i", "127.0.0.1", "-p",
         std::to_string(interop::FreeLoopbackPort()), "-r", std::to_string(rate), "-m", std::to_string(calls),
         "-nostdin", "-timeout", "60"},
        (dir / "uac.out").string());
    int status = -1;
    Run run;
    if (!sipp.WaitExit(90000, &status)) return run;
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.perSecond = calls / took;
    return run;
}

struct Climb {
    int port = -1;
    bool done = false;
    double best = 0;
};

}  // namespace

void RunSipCoreCallFigures() {
    if (!interop::ProgramExists("sipp")) {
        std::printf("calls_per_second: skipped (sipp is needed: scripts/bootstrap)\n");
        return;
    }
    const fs::path dir = fs::temp_directory_path() / ("kez_bench_sip_calls_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    AnsweringCore core;
    Climb ours, theirs;
    ours.port = core.Start();

    // sipp's answering side, the reference.
    theirs.port = interop::FreeLoopbackPort(SOCK_DGRAM);
    interop::ChildProcess uas(
        {"sipp", "-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(theirs.port), "-t", "u1", "-nostdin"},
        (dir / "uas.out").string());

    static constexpr int kRates[] = {100, 200, 400, 800, 1600, 3200};
    for (int rate : kRates) {
        for (Climb* c : {&ours, &theirs}) {
            if (c->done || c->port < 0) continue;
            Run run = Caller(dir, c->port, rate, 3);
            if (!run.ok) run = Caller(dir, c->port, rate, 3);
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
    core.Stop();
    fs::remove_all(dir);
}

}  // namespace kezbench
