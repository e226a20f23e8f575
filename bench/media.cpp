// N calls of the media engine on one media thread. Each call's caller sends 50 packets/s
// of G.711 from a paced generator; the AI peer's end of the call's pipe either echoes
// (G.711 passed through both ways) or answers each packet with 20 ms of Opus made at
// 24 kHz (the engine decodes it, converts it to 8 kHz and sends G.711). Measured: packets
// lost, the round trip's latency, the media clock's lateness and catch-up ticks, and the
// media thread's CPU per packet beside the same work (the socket and pipe calls, the
// decode, rate conversion and encode) done in a plain epoll loop in the same run; then
// the most calls one media thread carries at 0 loss within the 20 ms clock.
#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/media_bench_core.h"
#include "bench/media_generator.h"
#include "media/call_pool_rtp.h"
#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "media/media_layer_lib.h"
#include "media/media_main.h"
#include "media/media_thread.h"
#include "media/rate_converter.h"
#include "media/rtp_packet.h"
#include "media/web_codec_set.h"
#include "net/named_pipe.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "tests/net/loop_thread.h"
#include "tests/runtime/dispatcher_test_util.h"

namespace {

using kezbench::BenchCore;
using kezbench::Generator;
using kezbench::Percentile;
using kezbench::TaskCpuSeconds;
using Bytes = std::vector<uint8_t>;

// The mode sets what the AI end sends back and, in RunBare, whether the media thread decodes and
// converts; the OpusAnswers packets go unused in kEcho.
enum class Mode { kEcho, kOpus };

const char* Name(Mode m) {
    return m == Mode::kEcho ? "media_echo" : "media_opus";
}

// 20 ms packets of Opus made from a 24 kHz tone, as the AI peer sends them (type 107).
std::vector<Bytes> OpusAnswers() {
    // Makes one second of packets, 50 of 480 samples, which the AI ends then repeat. The sine's
    // phase runs on across packets through k * 480 + i, and 440 Hz fits a whole number of cycles
    // into the second, so the tone has no jump where packet 49 is followed by packet 0 again.
    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    std::vector<Bytes> out;
    std::vector<int16_t> pcm(480);
    for (int k = 0; k < 50; ++k) {
        for (int i = 0; i < 480; ++i)
            pcm[static_cast<std::size_t>(i)] =
                static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * (k * 480 + i) / 24000.0));
        uint8_t payload[960];
        // The 960 here is the input's size in bytes: 480 samples of two bytes.
        const int32_t n = WebCodecEncode(web.get(), kWebCodecOpus24K, pcm.data(), 960, payload);
        // Twelve bytes hold an RTP header without extras: 0x80 is version 2 with no padding,
        // extension or contributing sources, and the type byte leaves the marker bit clear.
        Bytes p(12 + static_cast<std::size_t>(n));
        p[0] = 0x80;
        p[1] = 107;
        PutNet16RTP(p.data() + 2, static_cast<uint16_t>(k));
        // Opus counts RTP time at 48 kHz whatever rate it was encoded from, so 20 ms is 960 units
        // although the input had 480 samples; packet 3 carries 2880.
        PutNet32RTP(p.data() + 4, static_cast<uint32_t>(k * 960));
        PutNet32RTP(p.data() + 8, 0xA1A1);
        std::memcpy(p.data() + 12, payload, static_cast<std::size_t>(n));
        out.push_back(std::move(p));
    }
    return out;
}

// The figures of one run. cpu and seconds are in seconds, the latencies and lateness in
// microseconds. RunBare has no media clock, so its lateness, tick and idle fields stay 0, and a
// run that failed to set up leaves sent at 0, which Within and main test for.
struct Result {
    int calls = 0;
    uint64_t sent = 0, lost = 0;
    double cpu = 0, seconds = 0;
    double p50 = 0, p99 = 0;
    double lateP50 = 0, lateP99 = 0, lateMax = 0;
    int64_t ticks = 0, catchUp = 0;
    double idleCpuPerSecond = 0;
    // For example, 0.4 s of CPU over 40,000 packets is 10 us. With nothing sent the divisor is 1,
    // which only avoids a division by zero; the value then means nothing.
    double UsPerPacket() const { return 1e6 * cpu / static_cast<double>(sent ? sent : 1); }
    // Percent of one core over the run's wall time: 0.43 s of CPU in 4.3 s is 10.
    double Load() const { return seconds > 0 ? 100.0 * cpu / seconds : 0; }
};

void Finish(Generator& gen, Result& r) {
    r.sent = gen.sent.load();
    // The min keeps the unsigned subtraction from wrapping: 100 sent and 101 received gives 0
    // lost, not a huge number.
    r.lost = r.sent - std::min(r.sent, gen.received.load());
    // Sorts the generator's own vector in place and without a lock, so the receiver thread must
    // have been joined before Finish is called, as both runs do.
    std::sort(gen.latencyUs.begin(), gen.latencyUs.end());
    r.p50 = Percentile(gen.latencyUs, 0.5);
    r.p99 = Percentile(gen.latencyUs, 0.99);
}

// ---- the engine ----

struct AiEnd final : KezPipeWebRTC::CKezServerPipeLib {
    Mode mode = Mode::kEcho;
    // Borrowed, not owned: main's vector has to outlive every AiEnd, and OnPipeMessage reads it
    // only in kOpus.
    const std::vector<Bytes>* answers = nullptr;
    // Each end keeps its own place in the answers, whereas the AI thread of RunBare shares one
    // among all calls.
    std::size_t next = 0;
    ~AiEnd() override { ClosePipe(); }
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        if (mode == Mode::kEcho) {
            WritePipe(d, n);
            return;
        }
        // One answer goes out for each message that comes in, so the generator's pace also sets
        // the pace of the Opus direction. The remainder wraps the index from the last packet to
        // the first.
        const Bytes& a = (*answers)[next++ % answers->size()];
        WritePipe(a.data(), static_cast<int32_t>(a.size()));
    }
};

// Sets up the engine with its calls, measures the clock alone for a second, then measures it under
// traffic. When the engine or a call cannot be set up it returns early with sent at 0.
Result RunEngine(int calls, double seconds, Mode mode, const std::vector<Bytes>& answers) {
    Result r;
    r.calls = calls;
    // The clock observer fills late while this function clears and reads it, hence the lock. The
    // observer holds references to late, lateLock and r, so all three are declared before core and
    // outlive it.
    std::mutex lateLock;
    std::vector<int64_t> late;
    BenchCore core;
    CMediaThreadPool& pool = core.GetMediaMain().GetPool();
    // One thread has to carry every call, because the CPU figures below are read from a single
    // thread id.
    pool.SetProcessorLimit(1);
    pool.SetClockObserver([&](int64_t lateNs, int32_t ticks) {
        std::lock_guard<std::mutex> g(lateLock);
        late.push_back(lateNs);
        r.ticks += ticks;
        // A clock step normally covers one tick; one that covers three has two to catch up on.
        if (ticks > 1) r.catchUp += ticks - 1;
    });
    bool started = false;
    core.On([&] { started = core.StartMedia(); });
    if (!started) {
        std::fprintf(stderr, "the media engine did not start\n");
        return r;
    }
    KezTest::LoopThread ai;
    std::vector<std::unique_ptr<AiEnd>> ends;
    // The process id and the call count keep the pipe names of parallel benches and of different
    // sweep sizes apart. Rounds of the same size reuse the names, so each run destroys its ends
    // before it returns.
    const std::string prefix = "bench-media-" + std::to_string(getpid()) + "-" + std::to_string(calls) + "-";
    ai.Call([&] {
        for (int i = 0; i < calls; ++i) {
            auto end = std::make_unique<AiEnd>();
            end->mode = mode;
            end->answers = &answers;
            // The pipes are created before the engine's calls connect to them by the same names
            // further down.
            end->CreatePipe(prefix + std::to_string(i));
            ends.push_back(std::move(end));
        }
        return 0;
    });
    Generator gen(calls, true);
    std::vector<CCallPoolRTP*> list;
    core.On([&] {
        for (int i = 0; i < calls; ++i) {
            CCallPoolRTP* call = core.CreateCall(i, false);
            int32_t port = -1;
            if (!call || !core.OpenPortRTP(call, "127.0.0.1", port)) break;
            CCodecListSIP codecs;
            // PCMU is the only codec offered, under its static RTP type 0, so in kOpus the engine
            // cannot pass the answers through and has to transcode them.
            codecs.Add(kCodecPCMU, 0);
            core.SetRemoteMediaRTP(call, 0, htonl(INADDR_LOOPBACK),
                                   gen.localPorts[static_cast<std::size_t>(i)], codecs, 101,
                                   CCryptoMediaSIP());
            core.ConnectCallPipe(call, (prefix + std::to_string(i)).c_str());
            // Ports are added in call order, so targetPorts[i] and localPorts[i] belong to the
            // same call.
            gen.targetPorts.push_back(port);
            list.push_back(call);
        }
    });
    // The loop above stops at the first call that fails. Measuring fewer calls than asked for
    // would put the figures under the wrong size, so the run is given up.
    if (static_cast<int>(list.size()) != calls) {
        std::fprintf(stderr, "only %zu of %d calls could be set up\n", list.size(), calls);
        return r;
    }
    uint32_t tid = 0;
    CMediaThreadList::Global().ForEach([&](CMediaThread* t) {
        if (!tid) tid = t->GetThreadId();
    });
    // The keep-alive silence after remote media is over before the generator starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    {
        // Drops what the clock reported during start-up and call set-up. The lateness and tick
        // figures therefore cover the idle second as well as the traffic.
        std::lock_guard<std::mutex> g(lateLock);
        late.clear();
        r.ticks = r.catchUp = 0;
    }
    // The clock's steps alone, without a packet: what the media thread spends on ticks.
    const double idle0 = TaskCpuSeconds(tid);
    const auto i0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // Divided by the time really slept, since a sleep can overrun its second.
    r.idleCpuPerSecond = (TaskCpuSeconds(tid) - idle0) /
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - i0).count();
    // Receiving starts before sending, so the first packets back are not left waiting in the
    // sockets.
    std::thread receiver([&] { gen.Receive(); });
    const double cpu0 = TaskCpuSeconds(tid);
    const auto t0 = std::chrono::steady_clock::now();
    gen.Send(seconds);
    // Gives the last packets time to come back before they would count as lost. The wait is part
    // of r.seconds too: a send of 4 s is measured over about 4.3 s, which lowers Load() a little
    // but not the CPU per packet.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = TaskCpuSeconds(tid) - cpu0;
    gen.stop = true;
    receiver.join();
    Finish(gen, r);
    {
        // The media thread is still running here and its clock may still report, so the lock is
        // needed until StopMedia.
        std::lock_guard<std::mutex> g(lateLock);
        std::sort(late.begin(), late.end());
        // The observer reports nanoseconds; dividing by 1000 gives the microseconds Result holds.
        r.lateP50 = Percentile(late, 0.5) / 1000;
        r.lateP99 = Percentile(late, 0.99) / 1000;
        r.lateMax = late.empty() ? 0 : static_cast<double>(late.back()) / 1000;
    }
    // The engine stops first, while the pipes' other ends still exist; the ends are then destroyed
    // on the loop thread that created them.
    core.On([&] { core.StopMedia(); });
    ai.Call([&] {
        ends.clear();
        return 0;
    });
    return r;
}

// ---- the same work in a plain loop ----

Result RunBare(int calls, double seconds, Mode mode, const std::vector<Bytes>& answers) {
    // This thread paces the packets while three others run: media does the work being measured, ai
    // answers, and receiver takes the packets back. Only the media thread's CPU is counted.
    Result r;
    r.calls = calls;
    Generator gen(calls, true);
    kezbench::BareCalls bare(calls, gen);
    auto& rtp = bare.rtp;
    auto& mediaEnd = bare.mediaEnd;
    auto& aiEnd = bare.aiEnd;
    auto& peer = bare.peer;
    const int mediaEp = bare.mediaEp, aiEp = bare.aiEp;
    const auto n = static_cast<std::size_t>(calls);
    // Each call has its own coder and converter, since a decoder and a rate converter carry state
    // from one packet to the next and calls must not mix.
    std::vector<std::unique_ptr<CCodecSet>> coders(n);
    std::vector<std::unique_ptr<KezWebRTC::CKezConvertCOMM>> converters(n);
    for (std::size_t k = 0; k < n; ++k) {
        coders[k] = std::make_unique<CCodecSet>();
        coders[k]->Create();
        converters[k] = std::make_unique<KezWebRTC::CKezConvertCOMM>();
    }
    std::vector<uint16_t> sequence(n, 1);
    // Timestamps advance by 160, which is 20 ms at the 8 kHz of G.711.
    std::vector<uint32_t> timestamp(n, 160);
    std::atomic<bool> stop{false};
    std::atomic<double> cpu{0};
    std::thread media([&] {
        const double c0 = kezbench::ThreadCpuSeconds();
        epoll_event evs[256];
        uint8_t buf[4096], out[4096];
        int16_t pcm[4096], pcm8[2048];
        while (!stop.load(std::memory_order_relaxed)) {
            // The 20 ms limit lets the thread notice stop even when no packet arrives.
            const int got = epoll_wait(mediaEp, evs, 256, 20);
            for (int e = 0; e < got; ++e) {
                // The event's number holds the call and the socket: twice the call's index for its
                // RTP socket, one more for its pipe end. 6 is call 3's RTP socket and 7 its pipe
                // end.
                const std::size_t k = evs[e].data.u64 / 2;
                if (evs[e].data.u64 % 2 == 0) {
                    socklen_t len = sizeof(sockaddr_in);
                    // Also records the caller's address in peer[k], where the sendto below sends
                    // the answer. The AI side speaks only when spoken to, so the address is known
                    // before it is needed.
                    const ssize_t m = recvfrom(rtp[k], buf, sizeof buf, MSG_DONTWAIT,
                                               reinterpret_cast<sockaddr*>(&peer[k]), &len);
                    CHeaderRTP h;
                    // The packet goes on whole, header included. With MSG_DONTWAIT a full socket
                    // drops this packet, which then shows as lost, instead of holding up all the
                    // other calls.
                    if (m > 0 && ParseHeaderRTP(buf, static_cast<int32_t>(m), h))
                        send(mediaEnd[k], buf, static_cast<std::size_t>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
                    continue;
                }
                const ssize_t m = recv(mediaEnd[k], buf, sizeof buf, MSG_DONTWAIT);
                CHeaderRTP h;
                if (m <= 0 || !ParseHeaderRTP(buf, static_cast<int32_t>(m), h)) continue;
                int32_t payload = h.payloadLength;
                if (mode == Mode::kEcho) {
                    std::memcpy(out + 12, h.payload, static_cast<std::size_t>(payload));
                } else {
                    int32_t bytes = 0;
                    // An Opus decoder can put out a rate other than the one encoded from, so
                    // packets made at 24 kHz decode straight to 16 kHz. When decoding fails
                    // nothing is sent and the sequence number does not move.
                    if (!coders[k]->Decode(kCodecOpus16K, h.payload, h.payloadLength, pcm, sizeof pcm,
                                           &bytes))
                        continue;
                    const int32_t bytes8 = converters[k]->ConvertRate(kRate16K, kRate8K, pcm, bytes, pcm8);
                    // 20 ms is 320 samples at 16 kHz and 160 at 8 kHz; mu-law takes one byte a
                    // sample, so the payload is 160 bytes.
                    payload = EncodeMuLawBlock(pcm8, bytes8, out + 12);
                }
                // The header is written anew in both modes, with type 0 for PCMU and the call's
                // own sequence and timestamp, so an echoed packet does not carry the caller's
                // header back.
                out[0] = 0x80;
                out[1] = 0;
                PutNet16RTP(out + 2, sequence[k]++);
                PutNet32RTP(out + 4, timestamp[k]);
                timestamp[k] += 160;
                PutNet32RTP(out + 8, 0xBEEF);
                sendto(rtp[k], out, static_cast<std::size_t>(12 + payload), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&peer[k]), sizeof(sockaddr_in));
            }
        }
        cpu = kezbench::ThreadCpuSeconds() - c0;
    });
    std::thread ai([&] {
        epoll_event evs[256];
        uint8_t buf[4096];
        std::size_t next = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const int got = epoll_wait(aiEp, evs, 256, 20);
            for (int e = 0; e < got; ++e) {
                const std::size_t k = evs[e].data.u64;
                const ssize_t m = recv(aiEnd[k], buf, sizeof buf, MSG_DONTWAIT);
                if (m <= 0) continue;
                if (mode == Mode::kEcho) {
                    send(aiEnd[k], buf, static_cast<std::size_t>(m), MSG_DONTWAIT | MSG_NOSIGNAL);
                } else {
                    const Bytes& a = answers[next++ % answers.size()];
                    send(aiEnd[k], a.data(), a.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                }
            }
        }
    });
    std::thread receiver([&] { gen.Receive(); });
    const auto t0 = std::chrono::steady_clock::now();
    gen.Send(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Both flags are needed: stop ends the media and AI loops, gen.stop the receiver. The media
    // thread stores cpu as its last act, so it may be read only after the join.
    stop = true;
    gen.stop = true;
    media.join();
    ai.join();
    receiver.join();
    r.cpu = cpu;
    Finish(gen, r);
    return r;
}

void Print(Mode mode, const Result& ours, const Result& bare) {
    const char* m = Name(mode);
    std::printf("%s_calls: %d calls on one media thread\n", m, ours.calls);
    std::printf("%s_packets_sent: %llu packets (bare %llu)\n", m, static_cast<unsigned long long>(ours.sent),
                static_cast<unsigned long long>(bare.sent));
    std::printf("%s_packets_lost: %llu packets (bare %llu)\n", m, static_cast<unsigned long long>(ours.lost),
                static_cast<unsigned long long>(bare.lost));
    std::printf("%s_latency_p50: %.0f us (bare %.0f, added %.0f)\n", m, ours.p50, bare.p50,
                ours.p50 - bare.p50);
    std::printf("%s_latency_p99: %.0f us (bare %.0f, added %.0f)\n", m, ours.p99, bare.p99,
                ours.p99 - bare.p99);
    std::printf("%s_clock_lateness_p50: %.0f us\n", m, ours.lateP50);
    std::printf("%s_clock_lateness_p99: %.0f us\n", m, ours.lateP99);
    std::printf("%s_clock_lateness_max: %.0f us\n", m, ours.lateMax);
    std::printf("%s_clock_catch_up_ticks: %lld ticks (of %lld)\n", m, static_cast<long long>(ours.catchUp),
                static_cast<long long>(ours.ticks));
    std::printf("%s_media_thread_load: %.1f %% (bare %.1f)\n", m, ours.Load(), bare.Load());
    // The lower bound of 1e-9 keeps the ratio finite when the bare run shows no CPU.
    std::printf("%s_cpu_per_packet: %.2f us (bare work %.2f, ratio %.2f; target at most 1.30)\n", m,
                ours.UsPerPacket(), bare.UsPerPacket(),
                ours.UsPerPacket() / std::max(bare.UsPerPacket(), 1e-9));
    // The 10 ms steps of every call run whether packets come or not; their share of a packet.
    const double packetsPerSecond = static_cast<double>(ours.calls) * kezbench::kPacketsPerSecond;
    // With 200 calls at 50 packets a second, 0.02 s of idle CPU per second spread over 10,000
    // packets is 2 us each.
    std::printf("%s_steps_cpu_per_packet: %.2f us (the clock's steps of %d calls without traffic)\n", m,
                1e6 * ours.idleCpuPerSecond / std::max(packetsPerSecond, 1.0), ours.calls);
}

// Within the clock: no packet lost, the round trip's p99 inside one 20 ms packet time,
// and the media thread busy less than 90 % of the time.
bool Within(const Result& r) {
    // The test of sent matters: a run that failed to set up has 0 lost, 0 latency and 0 load, and
    // would otherwise pass.
    return r.sent > 0 && r.lost == 0 && r.p99 < 20000 && r.Load() < 90;
}

}  // namespace

int main(int argc, char** argv) {
    // Done before any run, as every call needs several sockets and the sweep goes up to 1600
    // calls.
    kezbench::RaiseDescriptorLimit();
    double seconds = 4;
    int calls = 200;
    int rounds = 3;
    bool sweep = true;
    // An option that takes a value is ignored when it comes last without one, as are unknown
    // options. Rounds are held to at least 1, since the comparison below needs one result from
    // each side.
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--calls") && i + 1 < argc)
            calls = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--rounds") && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--no-sweep"))
            sweep = false;
    }
    // Encoded once, before any measuring, and shared by all runs, so the cost of making the Opus
    // packets is in no figure.
    const std::vector<Bytes> answers = OpusAnswers();
    for (Mode mode : {Mode::kEcho, Mode::kOpus}) {
        // Rounds of each side in turn; the round that spent least CPU per packet stands
        // for each, so that a busy neighbour on a shared machine distorts the figures least.
        Result ours, bare;
        for (int round = 0; round < rounds; ++round) {
            const Result o = RunEngine(calls, seconds, mode, answers);
            const Result b = RunBare(calls, seconds, mode, answers);
            // After the first round, a run that sent nothing is passed over; its 0 us per packet
            // would otherwise beat every real one. All printed figures, loss and latency included,
            // come from the one round chosen.
            if (round == 0 || (o.sent && o.UsPerPacket() < ours.UsPerPacket())) ours = o;
            if (round == 0 || (b.sent && b.UsPerPacket() < bare.UsPerPacket())) bare = b;
        }
        Print(mode, ours, bare);
        if (!sweep) continue;
        int best = Within(ours) ? calls : 0;
        for (int n : {300, 400, 600, 800, 1200, 1600}) {
            // Sizes up to --calls are skipped, having been covered by the rounds above; with
            // --calls 500 the sweep starts at 600.
            if (n <= calls) continue;
            const Result r = RunEngine(n, 3, mode, answers);
            std::printf("%s_sweep_%d: lost %llu packets, load %.1f %%, p99 %.0f us, clock p99 %.0f us\n",
                        Name(mode), n, static_cast<unsigned long long>(r.lost), r.Load(), r.p99, r.lateP99);
            // The first size that falls outside ends the sweep, so the result is a step of the
            // list and not an exact limit: if 600 holds and 800 does not, 600 is printed.
            if (!Within(r)) break;
            best = n;
        }
        std::printf("%s_calls_per_thread: %d calls at 0 loss within the 20 ms clock (target at least 200)\n",
                    Name(mode), best);
    }
    return 0;
}
