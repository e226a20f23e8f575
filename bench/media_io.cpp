// One media thread carrying N calls: each call's RTP socket receives 50 packets/s from
// a generator, writes each packet into the call's pipe, an AI-side thread echoes it back
// through the pipe, and the media thread sends it back out of the RTP socket. Measured:
// packets lost, media-thread CPU per call, round-trip latency through the media thread,
// the pipes and the AI thread, and the most calls one thread carries within its budget.
// Beside it the same path built on bare epoll and syscalls, as a reference.
#include <arpa/inet.h>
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

void Print(const char* what, const Result& ours, const Result& ref) {
    std::printf("%s_calls: %d calls\n", what, ours.calls);
    std::printf("%s_packets_sent: %llu packets (reference %llu)\n", what,
                static_cast<unsigned long long>(ours.sent), static_cast<unsigned long long>(ref.sent));
    std::printf("%s_packets_lost: %llu packets (reference %llu)\n", what,
                static_cast<unsigned long long>(ours.lost), static_cast<unsigned long long>(ref.lost));
    std::printf("%s_cpu_per_call: %.4f %%core (reference %.4f, ratio %.2f)\n", what, ours.CpuPercentPerCall(),
                ref.CpuPercentPerCall(), ours.CpuPercentPerCall() / std::max(ref.CpuPercentPerCall(), 1e-9));
    std::printf("%s_cpu_per_round_trip: %.2f us (reference %.2f, ratio %.2f)\n", what, ours.UsPerPacket(),
                ref.UsPerPacket(), ours.UsPerPacket() / std::max(ref.UsPerPacket(), 1e-9));
    std::printf("%s_media_thread_load: %.1f %% (reference %.1f)\n", what, ours.UtilisationPercent(),
                ref.UtilisationPercent());
    std::printf("%s_latency_p50: %.0f us (reference %.0f)\n", what, ours.p50, ref.p50);
    std::printf("%s_latency_p99: %.0f us (reference %.0f, ratio %.2f)\n", what, ours.p99, ref.p99,
                ours.p99 / std::max(ref.p99, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    // Each call takes five fds (RTP, generator, both pipe ends, the listener's notifier).
    kezbench::RaiseDescriptorLimit();
    double seconds = 10;
    int calls = 200;
    bool sweep = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-sweep"))
            sweep = false;
    }
    const Result ours = RunOurs(calls, seconds);
    const Result ref = RunReference(calls, seconds);
    Print("media_io", ours, ref);

    if (!sweep) return 0;
    // The budget slips when a packet is lost, the round trip's p99 passes one 20 ms packet
    // time, or the media thread's work per 20 ms no longer fits comfortably in 20 ms (busy
    // 90 % of the time). On a loaded machine the p99 is the first to go: the projection
    // from the thread's own CPU time says what the thread itself could carry.
    auto within = [](const Result& r) { return r.lost == 0 && r.p99 < 20000 && r.UtilisationPercent() < 90; };
    int best = within(ours) ? calls : 0;
    double projected = ours.UtilisationPercent() > 0 ? calls * 90.0 / ours.UtilisationPercent() : 0;
    for (int n : {400, 800, 1200, 1600, 2000, 2400, 3200}) {
        const Result r = RunOurs(n, 3);
        const bool ok = within(r);
        std::printf("media_io_sweep_%d: lost %llu packets, load %.1f %%, p99 %.0f us\n", n,
                    static_cast<unsigned long long>(r.lost), r.UtilisationPercent(), r.p99);
        if (r.lost == 0 && r.UtilisationPercent() > 0) projected = n * 90.0 / r.UtilisationPercent();
        if (!ok) break;
        best = n;
    }
    std::printf("media_io_max_calls_per_thread: %d calls (largest step within the budget)\n", best);
    std::printf("media_io_projected_calls_per_thread: %.0f calls (from the last step's load)\n", projected);
    return 0;
}
