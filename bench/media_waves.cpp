// 200 calls on one media thread, each playing one shared wave (looping) and recording
// type 9 (16 kHz stereo) to a file, while each call's caller sends 50 packets/s of G.711
// from a paced generator. Measured: the media clock's ticks that came late by a whole
// tick or more, its lateness, and the media thread's CPU per call beside a plain loop
// that encodes and sends each call's wave packets itself and takes its caller's packets.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/media_bench_core.h"
#include "bench/media_generator.h"
#include "media/call_pool_rtp.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "media/media_main.h"
#include "media/media_thread.h"
#include "media/rtp_packet.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"

namespace {

using kezbench::BenchCore;
using kezbench::Generator;
using kezbench::Percentile;

// Three seconds at 440 Hz is 1320 whole cycles, so the looped wave's end meets its start without a
// jump in phase.
constexpr int kWaveSeconds = 3;

// Builds 24000 samples of 8 kHz mono sine; both runs use it, so they encode the same audio.
std::vector<int16_t> WavePcm() {
    std::vector<int16_t> pcm(8000 * kWaveSeconds);
    for (std::size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 8000.0));
    return pcm;
}

struct Result {
    int calls = 0;
    double cpu = 0, seconds = 0;
    int64_t ticks = 0, lateTicks = 0, catchUp = 0;
    double lateP50 = 0, lateP99 = 0, lateMax = 0;
    uint64_t bytesRecorded = 0;
    // CPU microseconds per call for each second of the run: 0.4 CPU seconds over 4 s with 200
    // calls gives 500. A run that stopped during setup has zero seconds and yields 0.
    double UsPerCallSecond() const { return seconds > 0 ? 1e6 * cpu / seconds / (calls ? calls : 1) : 0; }
};

Result RunEngine(int calls, double seconds, const std::string& dir) {
    Result r;
    r.calls = calls;
    // Guards `late`, `counting` and the tick fields of `r`, which the clock observer shares with
    // this function.
    std::mutex lateLock;
    std::vector<int64_t> late;
    BenchCore core;
    CMediaThreadPool& pool = core.GetMediaMain().GetPool();
    // One processor keeps the calls on one media thread, so the CPU time of a single thread id can
    // stand for the whole load.
    pool.SetProcessorLimit(1);
    bool counting = false;
    pool.SetClockObserver([&](int64_t lateNs, int32_t ticks) {
        std::lock_guard<std::mutex> g(lateLock);
        if (!counting) return;
        late.push_back(lateNs);
        r.ticks += ticks;
        // The limit is one 20 ms tick in nanoseconds; a lateness of exactly 20 ms counts.
        if (lateNs >= 20000000) ++r.lateTicks;
        // One observer call can cover several ticks, and those beyond the first are catch-up: a
        // call with 3 ticks adds 2.
        if (ticks > 1) r.catchUp += ticks - 1;
    });
    bool started = false;
    core.On([&] { started = core.StartMedia(); });
    if (!started) {
        std::fprintf(stderr, "the media engine did not start\n");
        return r;
    }
    const std::vector<int16_t> pcm = WavePcm();
    CSysByteBlock block;
    // The length is in bytes, two per sample: 48000 for the 24000 samples.
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    CMediaWave* wave = nullptr;
    core.On([&] { wave = core.LoadWave(nullptr, &block); });
    Generator gen(calls);
    std::vector<CCallPoolRTP*> list;
    // Setup stops at the first call that fails, and a call enters both lists only once it records
    // and plays. Target port i therefore belongs to call i, and a short list reveals the failure
    // below.
    core.On([&] {
        for (int i = 0; i < calls; ++i) {
            CCallPoolRTP* call = core.CreateCall(i, false);
            int32_t port = -1;
            if (!call || !core.OpenPortRTP(call, "127.0.0.1", port)) break;
            CCodecListSIP codecs;
            codecs.Add(kCodecPCMU, 0);
            core.SetRemoteMediaRTP(call, 0, htonl(INADDR_LOOPBACK),
                                   gen.localPorts[static_cast<std::size_t>(i)], codecs, 101,
                                   CCryptoMediaSIP());
            const std::string file = dir + "/call" + std::to_string(i) + ".wav";
            if (!core.StartRecording(file.c_str(), call, 64000, 9) || !core.PlayWave(wave, call, true, 0))
                break;
            gen.targetPorts.push_back(port);
            list.push_back(call);
        }
    });
    if (static_cast<int>(list.size()) != calls) {
        std::fprintf(stderr, "only %zu of %d calls could be set up\n", list.size(), calls);
        return r;
    }
    uint32_t tid = 0;
    CMediaThreadList::Global().ForEach([&](CMediaThread* t) {
        if (!tid) tid = t->GetThreadId();
    });
    // Counting begins 300 ms after setup, so ticks delayed by opening ports and files stay out of
    // the figures.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> g(lateLock);
        counting = true;
    }
    std::thread receiver([&] { gen.Receive(); });
    // CPU and wall time are read right around Send, which leaves setup, stopping and file handling
    // out of the cost per call.
    const double cpu0 = kezbench::TaskCpuSeconds(tid);
    const auto t0 = std::chrono::steady_clock::now();
    gen.Send(seconds);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = kezbench::TaskCpuSeconds(tid) - cpu0;
    {
        // After this block the observer returns before touching `late` or `r`, so the sorting and
        // reading below need no lock.
        std::lock_guard<std::mutex> g(lateLock);
        counting = false;
    }
    gen.stop = true;
    receiver.join();
    // Recordings are stopped before the files are opened, so the sizes added up are those of ended
    // recordings.
    core.On([&] {
        for (CCallPoolRTP* call : list) core.StopRecording(call);
    });
    for (int i = 0; i < calls; ++i) {
        const std::string file = dir + "/call" + std::to_string(i) + ".wav";
        FILE* f = std::fopen(file.c_str(), "rb");
        if (!f) continue;
        std::fseek(f, 0, SEEK_END);
        r.bytesRecorded += static_cast<uint64_t>(std::ftell(f));
        std::fclose(f);
        // Each file has to go, because main's rmdir removes only an empty directory.
        std::remove(file.c_str());
    }
    // Sorting puts the largest lateness last, where lateMax takes it; the values go from
    // nanoseconds to microseconds.
    std::sort(late.begin(), late.end());
    r.lateP50 = Percentile(late, 0.5) / 1000;
    r.lateP99 = Percentile(late, 0.99) / 1000;
    r.lateMax = late.empty() ? 0 : static_cast<double>(late.back()) / 1000;
    core.On([&] { core.StopMedia(); });
    return r;
}

// The same calls in a plain loop: every 20 ms each call's wave packet is encoded from
// the wave and sent, and its caller's packet is read and decoded.
Result RunBare(int calls, double seconds) {
    Result r;
    r.calls = calls;
    Generator gen(calls);
    // Each call's socket is the generator's target (its pipe pair stays unused here).
    kezbench::BareCalls bareCalls(calls, gen);
    const int ep = bareCalls.mediaEp;
    const std::vector<int16_t> pcm = WavePcm();
    std::thread receiver([&] { gen.Receive(); });
    std::atomic<bool> stop{false};
    // Written by the loop thread as it ends and read only after the join, so it needs no lock.
    double cpu = 0;
    std::thread loop([&] {
        const double c0 = kezbench::ThreadCpuSeconds();
        uint64_t due = kezbench::NowNs();
        std::size_t position = 0;
        // A 12-byte RTP header plus 160 mu-law bytes, which is 20 ms at 8 kHz.
        uint8_t packet[172];
        uint8_t in[4096];
        int16_t decoded[4096];
        uint16_t seq = 0;
        epoll_event evs[256];
        while (!stop.load(std::memory_order_relaxed)) {
            // The deadline moves in fixed steps rather than from the current time, so a late round
            // does not delay later ones; overdue rounds run back to back.
            due += 20000000ull;
            for (;;) {
                const uint64_t now = kezbench::NowNs();
                if (now >= due) break;
                // The timeout is cut to whole milliseconds: with 5.7 ms left it waits at most 5,
                // and under 1 ms it polls without sleeping.
                const int n = epoll_wait(ep, evs, 256, static_cast<int>((due - now) / 1000000ull));
                for (int e = 0; e < n; ++e) {
                    // Only even tags are handled, and half the tag is the call's index: 6 means
                    // call 3.
                    if (evs[e].data.u64 % 2 != 0) continue;
                    const int fd = bareCalls.rtp[evs[e].data.u64 / 2];
                    ssize_t got;
                    // Drains the socket until recv fails or returns no more than a bare header, so
                    // one wake-up can take several packets.
                    while ((got = recv(fd, in, sizeof in, MSG_DONTWAIT)) > 12)
                        DecodeMuLawBlock(in + 12, static_cast<int32_t>(got - 12), decoded, 4096);
                }
            }
            ++seq;
            for (int i = 0; i < calls; ++i) {
                // RTP version 2 with no padding, extension or contributing sources; the zero in
                // the next byte is payload type PCMU.
                packet[0] = 0x80;
                packet[1] = 0;
                PutNet16RTP(packet + 2, seq);
                PutNet32RTP(packet + 4, static_cast<uint32_t>(seq) * 160u);
                PutNet32RTP(packet + 8, static_cast<uint32_t>(i));
                // 320 is the byte length of 160 samples, which become the 160 payload bytes.
                EncodeMuLawBlock(pcm.data() + position, 320, packet + 12);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(static_cast<uint16_t>(gen.localPorts[static_cast<std::size_t>(i)]));
                sendto(bareCalls.rtp[static_cast<std::size_t>(i)], packet, sizeof packet, 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            // Wrapping at 23840 keeps a full 160-sample block inside the wave: after 23680 the
            // position returns to 0.
            position = (position + 160) % (pcm.size() - 160);
        }
        cpu = kezbench::ThreadCpuSeconds() - c0;
    });
    const auto t0 = std::chrono::steady_clock::now();
    gen.Send(seconds);
    // The loop is joined before the receiver is told to stop, so Receive is still running while
    // the last packets go out.
    stop = true;
    loop.join();
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu;
    gen.stop = true;
    receiver.join();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    kezbench::RaiseDescriptorLimit();
    double seconds = 4;
    int calls = 200;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
    }
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/kez_bench_waves_XXXXXX";
    if (!mkdtemp(dir)) {
        std::fprintf(stderr, "no temporary directory\n");
        return 1;
    }
    // The two runs follow one another, so neither competes with the other for the processor.
    const Result ours = RunEngine(calls, seconds, dir);
    const Result bare = RunBare(calls, seconds);
    rmdir(dir);
    const double perCall = ours.UsPerCallSecond(), barePerCall = bare.UsPerCallSecond();
    std::printf(
        "media_waves_calls: %d calls on one media thread, each playing a shared wave and recording type 9\n",
        ours.calls);
    std::printf("media_waves_late_ticks: %lld ticks late by 20 ms or more (of %lld; target 0)\n",
                static_cast<long long>(ours.lateTicks), static_cast<long long>(ours.ticks));
    std::printf("media_waves_catch_up_ticks: %lld ticks\n", static_cast<long long>(ours.catchUp));
    std::printf("media_waves_clock_lateness_p50: %.0f us\n", ours.lateP50);
    std::printf("media_waves_clock_lateness_p99: %.0f us\n", ours.lateP99);
    std::printf("media_waves_clock_lateness_max: %.0f us\n", ours.lateMax);
    std::printf("media_waves_recorded: %.1f MB in files\n", static_cast<double>(ours.bytesRecorded) / 1e6);
    std::printf("media_waves_cpu_per_call: %.1f us per second (bare encoding loop %.1f, ratio %.2f)\n",
                perCall, barePerCall, barePerCall > 0 ? perCall / barePerCall : 0);
    // Load is the share of one core: 0.4 CPU seconds in a 4 s run prints as 10 %.
    std::printf("media_waves_media_thread_load: %.1f %% (bare %.1f)\n", 100 * ours.cpu / ours.seconds,
                100 * bare.cpu / bare.seconds);
    return 0;
}
