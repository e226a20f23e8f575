// One media thread carrying N calls: each call's RTP socket receives 50 packets/s from
// a generator, writes each packet into the call's pipe, an AI-side thread echoes it back
// through the pipe, and the media thread sends it back out of the RTP socket. Measured:
// packets lost, media-thread CPU per call, round-trip latency through the media thread,
// the pipes and the AI thread, and the most calls one thread carries within its budget.
// Beside it the same path built on bare epoll and syscalls, as a reference. Both run in
// turns, several times at each number of calls, and each count says in how many runs it
// held its budget; figures are medians over the runs.
#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/media_generator.h"
#include "bench/bench_timing.h"
#include "net/named_pipe.h"
#include "net/rtp_socket.h"
#include "platform/thread_loop.h"
#include "tests/net/loop_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using kezbench::Generator;
using kezbench::ThreadCpuSeconds;
using KezTest::LoopThread;

struct Result {
    uint64_t sent = 0, lost = 0;
    double mediaCpu = 0, seconds = 0;
    double p50 = 0, p99 = 0;
    int calls = 0;
    double CpuPercentPerCall() const { return 100.0 * mediaCpu / seconds / calls; }
    double UtilisationPercent() const { return 100.0 * mediaCpu / seconds; }
    double UsPerPacket() const { return 1e6 * mediaCpu / static_cast<double>(sent ? sent : 1); }
};

void Finish(Generator& gen, Result& r) {
    r.sent = gen.sent.load();
    r.lost = r.sent - gen.received.load();
    auto& l = gen.latencyUs;
    if (!l.empty()) {
        std::sort(l.begin(), l.end());
        r.p50 = l[l.size() / 2];
        r.p99 = l[std::min(l.size() - 1, l.size() * 99 / 100)];
    }
}

// ---- our stack ----

struct AiEnd : KezPipeWebRTC::CKezServerPipeLib {
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        WritePipe(d, n);
    }
};

struct Call;

struct CallPipe : KezPipeSIP::CKezClientPipeLib {
    Call* call = nullptr;
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override;
};

struct Call : CKezSocketLibUDP {
    CallPipe pipe;
    uint32_t peerIp = 0;
    int peerPort = 0;
    Call() { pipe.call = this; }
    void OnDatagramRTP(const uint8_t* d, int n, const char*, uint32_t ipv4, int port) override {
        peerIp = ipv4;
        peerPort = port;
        pipe.WritePipe(d, n);
    }
};

void CallPipe::OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) {
    if (call->peerPort) call->SendTo(d, n, call->peerIp, call->peerPort);
}

Result RunOurs(int calls, double seconds) {
    LoopThread media, ai;
    std::vector<std::unique_ptr<AiEnd>> servers;
    std::vector<std::unique_ptr<Call>> list;
    const std::string prefix = "bench-" + std::to_string(getpid()) + "-" + std::to_string(calls) + "-";
    ai.Call([&] {
        for (int i = 0; i < calls; ++i) {
            servers.push_back(std::make_unique<AiEnd>());
            servers.back()->CreatePipe(prefix + std::to_string(i));
        }
        return 0;
    });
    Generator gen(calls);
    // Named for profiles of the two sides.
    media.Call([] { return pthread_setname_np(pthread_self(), "media-ours"); });
    ai.Call([] { return pthread_setname_np(pthread_self(), "ai-ours"); });
    media.Call([&] {
        for (int i = 0; i < calls; ++i) {
            auto c = std::make_unique<Call>();
            c->OpenSocket("127.0.0.1", 0, false);
            c->AttachSocket(0);
            c->pipe.ConnectPipe(prefix + std::to_string(i));
            c->pipe.StartReadPipe();
            gen.targetPorts.push_back(c->GetPort());
            list.push_back(std::move(c));
        }
        return 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::thread receiver([&] { gen.Receive(); });
    Result r;
    r.calls = calls;
    const double cpu0 = media.Call([] { return ThreadCpuSeconds(); });
    const auto t0 = Clock::now();
    gen.Send(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.mediaCpu = media.Call([] { return ThreadCpuSeconds(); }) - cpu0;
    gen.stop = true;
    receiver.join();
    Finish(gen, r);
    media.Call([&] {
        list.clear();
        return 0;
    });
    ai.Call([&] {
        servers.clear();
        return 0;
    });
    return r;
}

// ---- reference: the same path on bare epoll and syscalls ----

Result RunReference(int calls, double seconds) {
    Generator gen(calls);
    kezbench::BareCalls bare(calls, gen);
    auto& rtp = bare.rtp;
    auto& mediaEnd = bare.mediaEnd;
    auto& aiEnd = bare.aiEnd;
    auto& peer = bare.peer;
    const int mediaEp = bare.mediaEp, aiEp = bare.aiEp;
    std::atomic<bool> stop{false};
    std::atomic<double> mediaCpu{0};
    std::thread media([&] {
        pthread_setname_np(pthread_self(), "media-reference");
        const double c0 = ThreadCpuSeconds();
        epoll_event evs[256];
        uint8_t buf[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(mediaEp, evs, 256, 20);
            for (int e = 0; e < n; ++e) {
                const std::size_t k = evs[e].data.u64 / 2;
                if (evs[e].data.u64 % 2 == 0) {
                    socklen_t len = sizeof(sockaddr_in);
                    const ssize_t got = recvfrom(rtp[k], buf, sizeof buf, MSG_DONTWAIT,
                                                 reinterpret_cast<sockaddr*>(&peer[k]), &len);
                    if (got > 0)
                        send(mediaEnd[k], buf, static_cast<std::size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
                } else {
                    const ssize_t got = recv(mediaEnd[k], buf, sizeof buf, MSG_DONTWAIT);
                    if (got > 0)
                        sendto(rtp[k], buf, static_cast<std::size_t>(got), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&peer[k]), sizeof(sockaddr_in));
                }
            }
        }
        mediaCpu = ThreadCpuSeconds() - c0;
    });
    std::thread ai([&] {
        pthread_setname_np(pthread_self(), "ai-reference");
        epoll_event evs[256];
        uint8_t buf[4096];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(aiEp, evs, 256, 20);
            for (int e = 0; e < n; ++e) {
                const std::size_t k = evs[e].data.u64;
                const ssize_t got = recv(aiEnd[k], buf, sizeof buf, MSG_DONTWAIT);
                if (got > 0) send(aiEnd[k], buf, static_cast<std::size_t>(got), MSG_DONTWAIT | MSG_NOSIGNAL);
            }
        }
    });
    std::thread receiver([&] { gen.Receive(); });
    Result r;
    r.calls = calls;
    const auto t0 = Clock::now();
    gen.Send(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    stop = true;
    gen.stop = true;
    media.join();
    ai.join();
    receiver.join();
    r.mediaCpu = mediaCpu;
    Finish(gen, r);
    return r;
}

// Medians over runs of one side.
struct Summary {
    int calls = 0;
    int runs = 0;
    int held = 0;  // runs within the budget
    double lost = 0, p50 = 0, p99 = 0, load = 0, cpuPerCall = 0, usPerPacket = 0;
    uint64_t sent = 0;
};

// The budget slips when a packet is lost, the round trip's p99 passes one 20 ms packet
// time, or the media thread's work per 20 ms no longer fits comfortably in 20 ms (busy
// 90 % of the time).
bool Within(const Result& r) {
    return r.lost == 0 && r.p99 < 20000 && r.UtilisationPercent() < 90;
}

Summary Summarise(const std::vector<Result>& runs) {
    Summary s;
    std::vector<double> lost, p50, p99, load, cpu, us, sent;
    for (const Result& r : runs) {
        s.calls = r.calls;
        ++s.runs;
        s.held += Within(r) ? 1 : 0;
        lost.push_back(static_cast<double>(r.lost));
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        load.push_back(r.UtilisationPercent());
        cpu.push_back(r.CpuPercentPerCall());
        us.push_back(r.UsPerPacket());
        sent.push_back(static_cast<double>(r.sent));
    }
    s.lost = kezbench::SpreadOf(lost).median;
    s.p50 = kezbench::SpreadOf(p50).median;
    s.p99 = kezbench::SpreadOf(p99).median;
    s.load = kezbench::SpreadOf(load).median;
    s.cpuPerCall = kezbench::SpreadOf(cpu).median;
    s.usPerPacket = kezbench::SpreadOf(us).median;
    s.sent = static_cast<uint64_t>(kezbench::SpreadOf(sent).median);
    return s;
}

void Print(const char* what, const Summary& ours, const Summary& ref) {
    std::printf("%s_calls: %d calls, median of %d runs\n", what, ours.calls, ours.runs);
    std::printf("%s_packets_sent: %llu packets (reference %llu)\n", what,
                static_cast<unsigned long long>(ours.sent), static_cast<unsigned long long>(ref.sent));
    std::printf("%s_packets_lost: %.0f packets (reference %.0f)\n", what, ours.lost, ref.lost);
    std::printf("%s_cpu_per_call: %.4f %%core (reference %.4f, ratio %.2f)\n", what, ours.cpuPerCall,
                ref.cpuPerCall, ours.cpuPerCall / std::max(ref.cpuPerCall, 1e-9));
    std::printf("%s_cpu_per_round_trip: %.2f us (reference %.2f, ratio %.2f)\n", what, ours.usPerPacket,
                ref.usPerPacket, ours.usPerPacket / std::max(ref.usPerPacket, 1e-9));
    std::printf("%s_media_thread_load: %.1f %% (reference %.1f)\n", what, ours.load, ref.load);
    std::printf("%s_latency_p50: %.0f us (reference %.0f)\n", what, ours.p50, ref.p50);
    std::printf("%s_latency_p99: %.0f us (reference %.0f, ratio %.2f)\n", what, ours.p99, ref.p99,
                ours.p99 / std::max(ref.p99, 1.0));
}

// Ours and the reference in turns, `runs` times each.
void RunBoth(int calls, double seconds, int runs, Summary& ours, Summary& ref) {
    std::vector<Result> o, r;
    for (int i = 0; i < runs; ++i) {
        o.push_back(RunOurs(calls, seconds));
        r.push_back(RunReference(calls, seconds));
    }
    ours = Summarise(o);
    ref = Summarise(r);
}

}  // namespace

int main(int argc, char** argv) {
    // Each call takes five fds (RTP, generator, both pipe ends, the listener's notifier).
    kezbench::RaiseDescriptorLimit();
    double seconds = 5;
    int calls = 200;
    int runs = 3;
    bool sweep = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-sweep"))
            sweep = false;
    }
    Summary ours, ref;
    RunBoth(calls, seconds, runs, ours, ref);
    Print("media_io", ours, ref);

    if (!sweep) return 0;
    // Both sides over the same counts: a count holds for a side when every run of it kept
    // the budget. The sweep ends once neither side holds a count. On a loaded machine the
    // p99 is the first to go: the projection from the thread's own CPU time says what the
    // thread itself could carry.
    int best[2] = {ours.held == ours.runs ? calls : 0, ref.held == ref.runs ? calls : 0};
    bool climbing[2] = {best[0] > 0, best[1] > 0};
    double projected = ours.load > 0 ? calls * 90.0 / ours.load : 0;
    for (int n : {400, 800, 1200, 1600, 2000, 2400, 3200}) {
        Summary o, r;
        RunBoth(n, std::min(seconds, 3.0), runs, o, r);
        std::printf(
            "media_io_sweep_%d: ours held %d of %d runs (lost %.0f, load %.1f %%, p99 %.0f us); reference "
            "held "
            "%d of %d (lost %.0f, load %.1f %%, p99 %.0f us)\n",
            n, o.held, o.runs, o.lost, o.load, o.p99, r.held, r.runs, r.lost, r.load, r.p99);
        if (o.lost == 0 && o.load > 0) projected = n * 90.0 / o.load;
        const bool held[2] = {o.held == o.runs, r.held == r.runs};
        for (int side = 0; side < 2; ++side) {
            climbing[side] = climbing[side] && held[side];
            if (climbing[side]) best[side] = n;
        }
        if (o.held == 0 && r.held == 0) break;
    }
    std::printf(
        "media_io_max_calls_per_thread: %d calls (reference %d; the largest count held in every run)\n",
        best[0], best[1]);
    std::printf("media_io_projected_calls_per_thread: %.0f calls (from the last step's load)\n", projected);
    return 0;
}
