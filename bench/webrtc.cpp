// bench_webrtc: AI sessions end to end against the Realtime stand-in run with --workers.
//
// - set-up latency, p50 and p95 from StartSession to record 105, split into HTTPS (to
//   record 103), STUN (status 113), DTLS (status 121), SCTP (the stand-in's DTLS up to its
//   channel open, on its own clock) and session.created (the rest);
// - peers per media thread, with one media thread, at 1 % loss or less each way and 5 ms
//   or less of added forwarding delay (p99, from the pipe write to the datagram leaving,
//   seen on the loopback device by a packet socket with kernel time stamps), for A-law
//   passed through and for A-law to Opus 24 kHz;
// - CPU per packet of the media thread, each way, beside the bare codec and SRTP work;
// - RSS per session, and RSS and descriptors after a churn of sessions;
// - the reference: bench/aiortc_bridge.py (aiortc doing the same pipe-to-WebRTC job from a
//   local socket, against the same stand-in), measured the same way: its peers per core.
//
//   bench_webrtc [--workers N] [--max-peers N] [--bridge-max N] [--latency N] [--churn N]
//                [--phases latency,capacity,bridge,churn]
//
// The packet socket needs CAP_NET_RAW; without it the delay figures are left out.

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <opus/opus.h>
#include <speex/speex_resampler.h>
#include <srtp2/srtp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/bench_timing.h"
#include "media/g711_codec.h"
#include "media/srtp_library.h"
#include "net/named_pipe.h"
#include "tests/interop/child_process.h"
#include "tests/interop/realtime_stand_in.h"
#include "tests/media/srtp_packets.h"
#include "tests/net/loop_thread.h"
#include "webrtc/openai_engine.h"
#include "webrtc/openai_rest.h"
#include "webrtc/peer_rtc.h"
#include "webrtc/session_html.h"

namespace {

using namespace KezServerOpenAI;
using Steady = std::chrono::steady_clock;

// Realtime, not steady, because the kernel stamps captured datagrams on this clock and UpFigures
// subtracts write times from those stamps. Never mix these values with TimedHub::Now, which is
// steady.
int64_t RealNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Linux builds such a clock id from the inverted thread id shifted left by three, with the low
// bits choosing a per-thread scheduler clock. For thread 100: ~100 is -101, shifted -808, and with
// 6 in the low bits -802. A clock that cannot be read gives 0.
int64_t ThreadCpuNs(uint32_t tid) {
    // The per-thread CPU clock of another thread of this process.
    const clockid_t clock = static_cast<clockid_t>((~static_cast<clockid_t>(tid) << 3) | 6);
    timespec t;
    if (clock_gettime(clock, &t) != 0) return 0;
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nearest rank on a sorted copy, so the caller's order stays. With 20 values and p = 0.95, 0.95 *
// 19 + 0.5 = 18.55 picks index 18, the second largest. No values give NAN, which fails any later
// comparison with a bound.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    const std::size_t i =
        std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    // The kernel pads the number and adds " kB" after it; stol skips the blanks and stops at the
    // unit.
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int OpenFds() {
    int n = 0;
    // The descriptor that the iteration itself holds open is counted too. It is in both readings,
    // so it cancels out in the difference Churn prints.
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += !e.path().empty();
    return n;
}

// CPU seconds (user + system) of another process.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may hold blanks or ')' itself, so counting starts
    // after the last ')'. Two characters on is field 3, the process state.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double user = 0, system = 0;
    // i follows the field numbers of the stat format: 14 is user time and 15 system time, both in
    // clock ticks. At 100 ticks a second, 150 and 50 ticks give 2.0 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::stod(field);
        if (i == 15) system = std::stod(field);
    }
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ---- the hub: every record with the time it reached the host's thread ----

struct SessionTimes {
    // Steady-clock nanoseconds; -1 means the step has not been reached, which the waiting loops
    // and SetUpLatency test for.
    int64_t start = 0, trying = -1, stun = -1, dtls = -1, connected = -1, failed = -1;
};

// Engine callbacks write the marks while the bench's own thread polls them through Get, so every
// access to the map takes the mutex.
class TimedHub final : public CKezServerLibOpenAI {
  public:
    void Begin(uint64_t id) {
        std::lock_guard<std::mutex> g(m_);
        // Sets the start alone; the other marks go back to -1. It has to run before the session is
        // posted, or an early callback's mark would be wiped.
        times_[id] = SessionTimes{Now()};
    }
    SessionTimes Get(uint64_t id) {
        std::lock_guard<std::mutex> g(m_);
        // An id that was never begun gets a fresh entry with all marks at -1, so it reads as not
        // connected and not failed.
        return times_[id];
    }
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now().time_since_epoch()).count();
    }
    void OnSessionTryingOpenAI(uint64_t id) override { Set(id, &SessionTimes::trying); }
    void OnSessionConnectedOpenAI(uint64_t id) override { Set(id, &SessionTimes::connected); }
    void OnSessionFailedOpenAI(uint64_t id, const char16_t*) override { Set(id, &SessionTimes::failed); }
    void OnStatusOpenAI(uint64_t id, int32_t status, const char*) override {
        if (status == 113) Set(id, &SessionTimes::stun);
        if (status == 121) Set(id, &SessionTimes::dtls);
    }

  private:
    void Set(uint64_t id, int64_t SessionTimes::*field) {
        std::lock_guard<std::mutex> g(m_);
        SessionTimes& t = times_[id];
        // The first occurrence wins: a status or callback that comes again does not move the mark.
        if (t.*field < 0) t.*field = Now();
    }
    std::mutex m_;
    std::unordered_map<uint64_t, SessionTimes> times_;
};

using E = CKezServerMainOpenAI;

class BenchEngine final : public CKezServerMainOpenAI {
  public:
    using CKezServerMainOpenAI::CKezServerMainOpenAI;
    // The address of fn travels as an integer argument and Probe turns it back into the function.
    // Callers capture locals by reference and read them right afterwards, so this depends on the
    // call having run before it returns.
    bool OnEngine(const std::function<void(BenchEngine&)>& fn) {
        return PostPackedCall<&BenchEngine::Probe>(*this, this, reinterpret_cast<uint64_t>(&fn)) != 0;
    }
    bool Probe(uint64_t fn) {
        (*reinterpret_cast<const std::function<void(BenchEngine&)>*>(fn))(*this);
        return true;
    }
};

// The engine is created, started and destroyed on the loop thread, while other methods reach it by
// posting. Member order counts: thread and hub are declared before the engine, so they outlive it.
struct Engine {
    KezTest::LoopThread thread;
    TimedHub hub;
    std::unique_ptr<BenchEngine> engine;

    bool Start() {
        return thread.Call([&] {
            engine = std::make_unique<BenchEngine>(&hub);
            engine->SetRetireTimerMs(500);
            // Both the peers-per-thread figures and MediaThreadId depend on there being a single
            // media thread.
            engine->SetMediaThreadLimit(1);
            // Statuses 113 and 121 time the set-up's steps.
            return engine->StartEngineOpenAI() &&
                   engine->PostOperation<&E::ActivateStatusOpenAI>(0, true) == 1;
        });
    }
    ~Engine() {
        // Destroys the engine on the loop thread while that thread and the hub still exist;
        // leaving it to the member destructors would run it on the bench's thread.
        thread.Call([&] { engine.reset(); });
    }
    template <auto Op, class... A>
    uint64_t Post(A&&... args) {
        return engine->PostOperation<Op>(std::forward<A>(args)...);
    }
    bool StartSession(uint64_t id, const char* key, const char* code, const std::string& marker) {
        // The clock starts before the post, so the HTTPS share includes the time the request waits
        // for the engine.
        hub.Begin(id);
        // OurStep opens the caller's end under this same name, so the two must change together.
        const std::string pipe = "bench-" + std::to_string(id);
        CSysStringW instructions(("Be brief. " + marker).c_str());
        return Post<&E::StartSession>(id, pipe.c_str(), key, instructions.GetText(), "", "", 1.0, code) == 1;
    }
    int LocalPort(uint64_t id) {
        // Stays -1 when the pool has no peer with this id.
        int port = -1;
        engine->OnEngine([&](BenchEngine& e) {
            if (CPeerRecordOpenAI* p = e.GetEngineState()->pool.FindPeer(id)) port = p->localPort;
        });
        return port;
    }
    uint32_t MediaThreadId() {
        uint32_t tid = 0;
        engine->OnEngine([&](BenchEngine& e) {
            // Keeps the last thread of the list, which is the only one under the limit of one. The
            // result is 0 when there is none.
            for (CMediaThread* t : e.GetEngineState()->mediaThreads.Threads()) tid = t->GetThreadId();
        });
        return tid;
    }
    bool WaitFreed(int ms = 30000) {
        return KezTest::Eventually(
            [&] {
                bool freed = false;
                engine->OnEngine([&](BenchEngine& e) {
                    // Closed peers move through a retired stage, so both counts must be zero
                    // before the next step starts from a clean pool.
                    freed = e.GetEngineState()->pool.GetPeerCount() == 0 &&
                            e.GetEngineState()->pool.GetRetiredCount() == 0;
                });
                return freed;
            },
            ms);
    }
    // Starts `ids` and waits until each is connected; false when one is not.
    bool Connect(const std::vector<uint64_t>& ids, const char* key, const char* code) {
        // A session that cannot be posted ends the start early with the earlier ones still
        // running, so callers close the whole list after a failure as well.
        for (uint64_t id : ids)
            if (!StartSession(id, key, code, "bench-" + std::to_string(id))) return false;
        return KezTest::Eventually(
                   [&] {
                       for (uint64_t id : ids) {
                           const SessionTimes t = hub.Get(id);
                           // A failure ends the wait at once rather than after 120 s; the all_of
                           // below then turns it into false. The scan stops at the first id still
                           // pending, so a later id's failure is noticed once the ids before it
                           // have settled.
                           if (t.failed >= 0) return true;
                           if (t.connected < 0) return false;
                       }
                       return true;
                   },
                   120000) &&
               std::all_of(ids.begin(), ids.end(), [&](uint64_t id) { return hub.Get(id).failed < 0; });
    }
    void Close(const std::vector<uint64_t>& ids) {
        // This posts the closes without waiting for the peers to go; follow it with WaitFreed
        // where the next measurement needs them gone.
        for (uint64_t id : ids) Post<&E::CloseSession>(id);
    }
};

// ---- datagrams on the loopback device, with the kernel's send time ----

class Capture {
  public:
    struct Seen {
        uint16_t seq;
        int64_t ns;
    };

    ~Capture() { Stop(); }

    bool Start() {
        // SOCK_DGRAM on a packet socket strips the link header, so the data begins at the IP
        // header, as Take expects.
        fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
        if (fd_ < 0) return false;
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = htons(ETH_P_IP);
        a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
        // 64 << 20 is 64 MiB, room for bursts while Run is busy. Going past the system limit needs
        // its own privilege; when refused, the call changes nothing and capture goes on with the
        // default size.
        const int on = 1, size = 64 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd_);
            fd_ = -1;
            return false;
        }
        // Cleared before the thread starts, or a Run after an earlier Stop would leave its loop at
        // once.
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        // The thread is joined before the descriptor is closed, so Run cannot read from a number
        // that has been closed or reused.
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // RTP of payload type `pt` from these ports (sent) and to them (received).
    void Watch(const std::set<int>& ports, int pt) {
        // Ports, type and lists change under one lock, so datagrams of the previous step cannot
        // land in the new lists. Call it before the writer starts: UpFigures takes the first
        // datagram seen as the caller's first packet.
        std::lock_guard<std::mutex> g(m_);
        ports_ = ports;
        pt_ = pt;
        sent_.clear();
        received_.clear();
    }
    std::map<int, std::vector<Seen>> Sent() {
        std::lock_guard<std::mutex> g(m_);
        // Hands back a copy, so the figures are worked out without holding up the capture thread.
        return sent_;
    }
    // Datagrams towards the ports between two times (kernel clock).
    long ReceivedBetween(int64_t from, int64_t to) {
        std::lock_guard<std::mutex> g(m_);
        long n = 0;
        // The range includes `from` and excludes `to`, as in Callers::ReceivedBetween, so the two
        // counts cover the same window.
        for (const auto& [port, list] : received_)
            for (const Seen& s : list) n += s.ns >= from && s.ns < to;
        return n;
    }
    unsigned Drops() {
        tpacket_stats st{};
        socklen_t n = sizeof st;
        getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &st, &n);
        return st.tp_drops;
    }

  private:
    void Run() {
        constexpr int kBatch = 64;
        // Static to keep these 128 KiB of packets and the control space off the thread's stack.
        // They are shared by all instances, so one Run at a time may use them.
        static uint8_t data[kBatch][2048];
        static char control[kBatch][256];
        sockaddr_ll from[kBatch];
        iovec iov[kBatch];
        mmsghdr msgs[kBatch];
        while (!stop_) {
            // The kernel overwrites the name length, control length and flags of the headers it
            // fills, so they are rebuilt before each call.
            for (int i = 0; i < kBatch; ++i) {
                iov[i] = {data[i], sizeof data[i]};
                msgs[i].msg_hdr = {};
                msgs[i].msg_hdr.msg_name = &from[i];
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_control = control[i];
                msgs[i].msg_hdr.msg_controllen = sizeof control[i];
            }
            timespec wait{0, 100000000};
            // MSG_WAITFORONE blocks for the first datagram, then takes what else is queued without
            // waiting, up to 64 for one system call.
            const int n = recvmmsg(fd_, msgs, kBatch, MSG_WAITFORONE, &wait);
            if (n <= 0) continue;
            // One lock covers the whole batch; it also guards pt_ and ports_, which Take reads.
            std::lock_guard<std::mutex> g(m_);
            for (int i = 0; i < n; ++i) {
                // The loopback device hands each datagram over as it is sent.
                if (from[i].sll_pkttype != PACKET_HOST && from[i].sll_pkttype != PACKET_OUTGOING) continue;
                int64_t ns = 0;
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&msgs[i].msg_hdr, c))
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
                        timespec t;
                        // Copied out, as control data need not be aligned for a timespec.
                        std::memcpy(&t, CMSG_DATA(c), sizeof t);
                        ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
                    }
                Take(data[i], static_cast<int>(msgs[i].msg_len), ns);
            }
        }
    }
    void Take(const uint8_t* p, int length, int64_t ns) {
        if (length < 20 || (p[0] >> 4) != 4 || p[9] != IPPROTO_UDP) return;
        // The low four bits count 32-bit words: 5 means 20 bytes. With the 8 of UDP and the 12 of
        // a bare RTP header, the shortest datagram taken is then 40 bytes.
        const int ihl = (p[0] & 15) * 4;
        if (length < ihl + 8 + 12) return;
        const int src = (p[ihl] << 8) | p[ihl + 1];
        const int dst = (p[ihl + 2] << 8) | p[ihl + 3];
        const uint8_t* rtp = p + ihl + 8;
        // The top two bits must be 10, RTP version 2, which drops STUN and DTLS on the same ports.
        // Bit 7 of the second byte is the marker, so 0x88 still counts as type 8. SRTP leaves this
        // header readable, so no key is needed.
        if ((rtp[0] & 0xC0) != 0x80 || (rtp[1] & 0x7F) != pt_) return;
        const uint16_t seq = static_cast<uint16_t>((rtp[2] << 8) | rtp[3]);
        // A kernel that shows a datagram both ways gives it twice in a row: once counts.
        auto add = [&](std::vector<Seen>& list) {
            if (list.empty() || list.back().seq != seq) list.push_back({seq, ns});
        };
        // A watched source port means the peer sent it, a watched destination that it was sent to
        // the peer.
        if (ports_.count(src)) add(sent_[src]);
        if (ports_.count(dst)) add(received_[dst]);
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex m_;
    std::set<int> ports_;
    // No RTP type equals -1, so nothing is recorded until Watch has been called.
    int pt_ = -1;
    std::map<int, std::vector<Seen>> sent_;
    std::map<int, std::vector<Seen>> received_;
};

// ---- the callers: one 20 ms A-law packet to every pipe (or socket) per tick ----

std::vector<uint8_t> ToneAlawPayload(int index) {
    // 160 samples are 20 ms at 8 kHz, and A-law takes one byte for each. The sine's phase runs on
    // from packet to packet through `index`.
    std::vector<uint8_t> out(160);
    int16_t pcm[160];
    for (int s = 0; s < 160; ++s)
        pcm[s] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (160.0 * index + s) / 8000));
    EncodeALawBlock(pcm, sizeof pcm, out.data());
    return out;
}

// A writer thread feeds all callers in turn and a reader thread drains them, both noting times
// under m_. The descriptors stay the creator's: stop both threads before closing them.
class Callers {
  public:
    // Pipes (to = nullptr) or UDP sockets towards `to[i]`.
    explicit Callers(std::vector<int> fds, std::vector<sockaddr_in> to = {})
        : fds_(std::move(fds)), to_(std::move(to)), writes_(fds_.size()), received_(fds_.size()) {
        // One packet holds 8.8 cycles of the 440 Hz tone, so 50 packets hold exactly 440 and the
        // list can repeat without a jump in the waveform.
        for (int i = 0; i < 50; ++i) payloads_.push_back(ToneAlawPayload(i));
    }
    ~Callers() {
        StopWriting();
        StopReading();
    }

    void StartReading() {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            // The event carries the caller's index, not its descriptor, so Read can go straight to
            // the right list.
            ev.data.u64 = i;
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fds_[i], &ev);
        }
        reading_ = true;
        reader_ = std::thread([this] { Read(); });
    }
    void StopReading() {
        reading_ = false;
        // Joined before the epoll descriptor is closed. Read waits 100 ms at most per turn, so it
        // sees the cleared flag soon.
        if (reader_.joinable()) reader_.join();
        if (epoll_ >= 0) close(epoll_);
        epoll_ = -1;
    }
    void StartWriting() {
        writing_ = true;
        writer_ = std::thread([this] { Write(); });
    }
    void StopWriting() {
        writing_ = false;
        if (writer_.joinable()) writer_.join();
    }
    // The caller packets read back between two times (realtime).
    long ReceivedBetween(int64_t from, int64_t to) {
        std::lock_guard<std::mutex> g(m_);
        long n = 0;
        for (const auto& list : received_)
            for (int64_t t : list) n += t >= from && t < to;
        return n;
    }
    // Write time of packet `index` of caller `i` (0: not written).
    int64_t WriteTime(std::size_t i, std::size_t index) {
        std::lock_guard<std::mutex> g(m_);
        // A packet whose send failed reads as -1, which is distinct from 0 for one not yet
        // attempted.
        return index < writes_[i].size() ? writes_[i][index] : 0;
    }
    std::size_t Written(std::size_t i) {
        std::lock_guard<std::mutex> g(m_);
        return writes_[i].size();
    }

  private:
    // Each caller has its own place in the 20 ms, as calls that began at different times.
    void Write() {
        const auto start = Steady::now();
        const auto period = std::chrono::microseconds(20000);
        // Ten callers are 2000 us apart, 400 callers 50 us. The minimum of one avoids dividing by
        // zero when there are no callers.
        const auto slot = period / static_cast<int64_t>(std::max<std::size_t>(1, fds_.size()));
        for (uint32_t tick = 0; writing_; ++tick) {
            const std::vector<uint8_t>& payload = payloads_[tick % payloads_.size()];
            for (std::size_t i = 0; i < fds_.size() && writing_; ++i) {
                // Wake-up times are counted from the start, so a late turn does not push back
                // those after it. With ten callers, caller 2 at tick 3 is due at 60 + 4 = 64 ms.
                std::this_thread::sleep_until(start + period * tick + slot * static_cast<int64_t>(i));
                std::vector<uint8_t> packet = KezTestSRTP::MakeRtp(
                    static_cast<uint16_t>(tick), 160 * tick, static_cast<uint32_t>(0xCA110000 + i), 160, 8);
                // The marker bit goes on the first packet, the RTP way to show where speech
                // begins.
                if (tick == 0) packet[1] |= 0x80;
                std::memcpy(packet.data() + 12, payload.data(), 160);
                // Taken just before the send, so the measured delay includes the cost of the
                // system call.
                const int64_t at = RealNs();
                // MSG_DONTWAIT makes a full pipe fail at once instead of holding up the other
                // callers, and MSG_NOSIGNAL turns a closed one into an error rather than a
                // SIGPIPE.
                const ssize_t n =
                    to_.empty() ? send(fds_[i], packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
                                : sendto(fds_[i], packet.data(), packet.size(), MSG_DONTWAIT,
                                         reinterpret_cast<const sockaddr*>(&to_[i]), sizeof to_[i]);
                std::lock_guard<std::mutex> g(m_);
                // An entry is added even when the send fails, which keeps the position in the list
                // equal to the packet's number; UpFigures looks packets up by it.
                writes_[i].push_back(n > 0 ? at : -1);
            }
        }
    }
    void Read() {
        epoll_event events[256];
        uint8_t buffer[4096];
        while (reading_) {
            const int n = epoll_wait(epoll_, events, 256, 100);
            for (int e = 0; e < n; ++e) {
                const std::size_t i = events[e].data.u64;
                // Empties the descriptor before moving on, so packets that queued up together are
                // stamped close to their arrival.
                while (recv(fds_[i], buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                    std::lock_guard<std::mutex> g(m_);
                    received_[i].push_back(RealNs());
                }
            }
        }
    }

    std::vector<int> fds_;
    std::vector<sockaddr_in> to_;
    std::vector<std::vector<uint8_t>> payloads_;
    std::mutex m_;
    std::vector<std::vector<int64_t>> writes_;
    std::vector<std::vector<int64_t>> received_;
    std::atomic<bool> writing_{false}, reading_{false};
    std::thread writer_, reader_;
    int epoll_ = -1;
};

// ---- one load step: N callers through N peers ----

struct StepFigures {
    int peers = 0;
    // Figures that were not measured stay NAN. Comparisons with NAN are false, so a step without
    // them cannot pass the bounds.
    double p50Ms = NAN, p99Ms = NAN;
    double lossUp = NAN, lossDown = NAN;
    double cpuUpUs = NAN, cpuDownUs = NAN;  // per packet
    double cores = NAN;                     // of the process (or thread) doing the work
    bool ok = false;
};

// Delay and loss towards the service: `ports[i]` sends what caller i writes, one datagram
// per packet, in order, from the writer's first packet.
void UpFigures(Callers& callers, Capture& capture, const std::vector<int>& ports, int64_t from, int64_t to,
               StepFigures& f) {
    // Matches captured datagrams to written packets by sequence number, then derives delay from
    // the matched pairs and loss from the written ones without a match.
    const auto sent = capture.Sent();
    std::vector<double> delays;
    long expected = 0, seen = 0;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto it = sent.find(ports[i]);
        // A set, so a datagram seen again does not hide the loss of another one.
        std::set<std::size_t> indexes;
        if (it != sent.end() && !it->second.empty()) {
            const uint16_t first = it->second.front().seq;
            for (const Capture::Seen& s : it->second) {
                // The peer may start at any sequence number, so the first one seen becomes index
                // 0. The 16-bit subtraction carries over the wrap: first 65530 and seq 4 give 10.
                const std::size_t index = static_cast<uint16_t>(s.seq - first);
                const int64_t written = callers.WriteTime(i, index);
                // The window goes by write time, not send time, so a packet written just before
                // the end still counts when it leaves later.
                if (written <= 0 || written < from || written >= to) continue;
                indexes.insert(index);
                delays.push_back(static_cast<double>(s.ns - written) / 1e6);
            }
        }
        for (std::size_t index = 0; index < callers.Written(i); ++index) {
            const int64_t written = callers.WriteTime(i, index);
            // A failed write has no time to compare, so it counts as expected wherever it fell and
            // shows up as loss.
            if (written == -1 || (written >= from && written < to)) ++expected;
        }
        seen += static_cast<long>(indexes.size());
    }
    f.p50Ms = Percentile(delays, 0.50);
    f.p99Ms = Percentile(delays, 0.99);
    // With 2500 packets expected and 2480 seen, the loss is 1 - 2480 / 2500 = 0.008, inside the 1
    // % bound.
    f.lossUp = expected ? 1.0 - static_cast<double>(seen) / static_cast<double>(expected) : NAN;
}

struct Options {
    int workers = 4;
    int maxPeers = 400;
    int bridgeMax = 64;
    int latencySessions = 20;
    int churnSessions = 200;
    std::string phases = "latency,capacity,bridge,churn";
    // A plain substring search, so the list's separators and order do not matter; main fixes the
    // order the phases run in.
    bool Runs(const char* phase) const { return phases.find(phase) != std::string::npos; }
};

constexpr int64_t kSecond = 1000000000;
// Both OurStep and BridgeStep judge by these two bounds, which is what makes the two peer counts
// comparable.
constexpr double kMaxLoss = 0.01;
constexpr double kMaxDelayMs = 5.0;

class Bench {
  public:
    Bench(const Options& o, interop::RealtimeStandIn& s) : opt_(o), standIn_(s) {}

    bool Start() {
        if (!engine_.Start()) return false;
        // A missing capture does not stop the bench. Delay and loss then stay NAN, no step passes,
        // and Capacity and Bridge end after their first step with a count of 0.
        havePackets_ = capture_.Start();
        if (!havePackets_) std::printf("capture: unavailable (a packet socket needs CAP_NET_RAW)\n");
        return true;
    }

    void SetUpLatency() {
        std::vector<double> total, https, stun, dtls, sctp, created;
        for (int i = 0; i < opt_.latencySessions; ++i) {
            const uint64_t id = NextId();
            const std::string marker = "latency-" + std::to_string(id);
            // Sessions are started one after another, so none shares its set-up time with another.
            // One that neither connects nor fails within 30 s is closed and skipped.
            if (!engine_.StartSession(id, "standin:", "0", marker) ||
                !KezTest::Eventually(
                    [&] { return engine_.hub.Get(id).connected >= 0 || engine_.hub.Get(id).failed >= 0; },
                    30000)) {
                std::printf("latency: session %d did not connect\n", i);
                engine_.Close({id});
                continue;
            }
            const SessionTimes t = engine_.hub.Get(id);
            engine_.Close({id});
            // A session lacking any mark is left out altogether, so total, HTTPS, STUN and DTLS
            // rest on the same sessions.
            if (t.connected < 0 || t.trying < 0 || t.stun < 0 || t.dtls < 0) continue;
            const double channel = StandInChannelMs(marker);
            total.push_back(static_cast<double>(t.connected - t.start) / 1e6);
            https.push_back(static_cast<double>(t.trying - t.start) / 1e6);
            stun.push_back(static_cast<double>(t.stun - t.trying) / 1e6);
            dtls.push_back(static_cast<double>(t.dtls - t.stun) / 1e6);
            // The marks follow one another, so the parts add up to the total. With trying at 120
            // ms, STUN 125, DTLS 165 and connected 200, the parts are 120, 5, 40 and a rest of 35;
            // a channel time of 15 splits that into 15 and 20.
            const double rest = static_cast<double>(t.connected - t.dtls) / 1e6;
            if (!std::isnan(channel)) {
                sctp.push_back(std::min(channel, rest));
                created.push_back(rest - std::min(channel, rest));
            }
        }
        engine_.WaitFreed();
        auto line = [](const char* name, const std::vector<double>& v) {
            std::printf("setup_%s_p50: %.1f ms\nsetup_%s_p95: %.1f ms\n", name, Percentile(v, 0.5), name,
                        Percentile(v, 0.95));
        };
        std::printf("setup_sessions: %zu\n", total.size());
        line("total", total);
        line("https", https);
        line("stun", stun);
        line("dtls", dtls);
        line("sctp", sctp);
        line("session_created", created);
    }

    // The largest step of peers on the one media thread within the bounds.
    void Capacity(const char* name, const char* code, int pt) {
        int best = 0;
        StepFigures at{};
        // Doubling gives 10, 20, 40 up to 320 under the default limit of 400. The result is
        // therefore the last step that passed, not the exact limit.
        for (int peers = 10; peers <= opt_.maxPeers; peers *= 2) {
            const StepFigures f = OurStep(code, pt, peers);
            std::printf(
                "%s_step_%d: p50 %.2f ms, p99 %.2f ms, loss up %.2f %%, loss down %.2f %%, cpu up %.1f us, "
                "cpu down %.1f us per packet, media thread %.2f cores%s\n",
                name, peers, f.p50Ms, f.p99Ms, 100 * f.lossUp, 100 * f.lossDown, f.cpuUpUs, f.cpuDownUs,
                f.cores, f.ok ? "" : " (over the bounds)");
            // The first failing step ends the search, and `at` keeps the figures of the last
            // passing one for the lines below.
            if (!f.ok) break;
            best = peers;
            at = f;
        }
        std::printf("%s_peers_per_media_thread: %d peers\n", name, best);
        oursAtBound_[name] = best;
        if (best) {
            std::printf("%s_cpu_up: %.1f us/packet\n%s_cpu_down: %.1f us/packet\n", name, at.cpuUpUs, name,
                        at.cpuDownUs);
            // Scales to a full core: 160 peers at 0.40 cores give 400. The floor of 0.01 cores
            // avoids dividing by a reading of zero.
            std::printf("%s_peers_per_core: %.0f peers (media thread at %.2f cores)\n", name,
                        best / std::max(at.cores, 0.01), at.cores);
        }
        // Bridge reads this under the same name, so Capacity has to run first. Without it the map
        // supplies 0 and the printed ratio is 0.
        ours_[name] = best ? best / std::max(at.cores, 0.01) : 0;
    }

    // aiortc is judged like ours; when it meets the delay bound at no count, its peers per
    // core are taken from the CPU it needed at the largest count within the loss bound,
    // which can only favour it.
    void Bridge(const char* name, int pt) {
        // Two results are tracked: the largest count within all bounds, and the largest within the
        // loss bound alone, which serves when the first stays 0.
        int best = 0, bestLoss = 0;
        double bestCores = NAN, lossCores = NAN;
        for (int peers = 2; peers <= opt_.bridgeMax; peers *= 2) {
            const StepFigures f = BridgeStep(pt, peers);
            std::printf(
                "%s_bridge_step_%d: p50 %.2f ms, p99 %.2f ms, loss up %.2f %%, loss down %.2f %%, process "
                "%.2f cores%s\n",
                name, peers, f.p50Ms, f.p99Ms, 100 * f.lossUp, 100 * f.lossDown, f.cores,
                f.ok ? "" : " (over the bounds)");
            // Missing loss figures are NAN and fail this test too, so a run without capture ends
            // here after one step.
            const bool lossOk = f.lossUp <= kMaxLoss && f.lossDown <= kMaxLoss;
            if (f.ok) {
                best = peers;
                bestCores = f.cores;
            }
            // Too much delay alone does not end the loop: larger counts are still tried for their
            // CPU figure.
            if (!lossOk) break;
            bestLoss = peers;
            lossCores = f.cores;
            if (f.cores > 0.95) break;  // one thread: a whole core is all it can have
        }
        std::printf("%s_bridge_peers_at_bounds: %d peers\n", name, best);
        double perCore = best ? best / std::max(bestCores, 0.01) : 0;
        if (best) {
            std::printf("%s_bridge_peers_per_core: %.0f peers (process at %.2f cores)\n", name, perCore,
                        bestCores);
        } else if (bestLoss) {
            perCore = bestLoss / std::max(lossCores, 0.01);
            std::printf(
                "%s_bridge_peers_per_core: %.0f peers by CPU alone (%d peers at %.2f cores; its p99 delay is "
                "over %.0f ms at every count)\n",
                name, perCore, bestLoss, lossCores, kMaxDelayMs);
        }
        // Without a usable bridge figure the ratio prints as NAN instead of dividing by zero.
        std::printf("%s_peers_per_core_ratio: %.1f (ours %.0f, aiortc %.0f)\n", name,
                    perCore > 0 ? ours_[name] / perCore : NAN, ours_[name], perCore);
    }

    void Churn() {
        engine_.WaitFreed();
        // Both readings are taken with no peers left, and the later growth is measured against
        // them.
        const long rssBefore = ResidentKiB();
        const int fdsBefore = OpenFds();
        std::vector<uint64_t> ids;
        constexpr int kIdle = 50;
        for (int i = 0; i < kIdle; ++i) ids.push_back(NextId());
        // The sessions stay open while memory is read; growth of 25000 KiB over 50 sessions would
        // print as 500 KiB each.
        if (engine_.Connect(ids, "standin:", "0")) {
            std::printf("rss_per_session: %.1f KiB (%d connected sessions)\n",
                        static_cast<double>(ResidentKiB() - rssBefore) / kIdle, kIdle);
        }
        engine_.Close(ids);
        engine_.WaitFreed();
        // Whole waves of 25 with at least one: 200 sessions make 8 waves, 30 make 1. The count
        // printed later is the number really asked for, waves * 25.
        const int waves = std::max(1, opt_.churnSessions / 25);
        for (int w = 0; w < waves; ++w) {
            std::vector<uint64_t> wave;
            for (int i = 0; i < 25; ++i) wave.push_back(NextId());
            // Waves alternate between the two codes that main measures in the capacity phase, so
            // what either path leaves behind shows up.
            if (!engine_.Connect(wave, "standin:", w % 2 ? "2" : "0"))
                std::printf("churn: a wave did not connect\n");
            engine_.Close(wave);
            engine_.WaitFreed();
        }
        // HTTP sessions can outlive their peers, so their live count has to reach zero as well.
        // The pause after it spans three of the 500 ms periods that main sets.
        KezTest::Eventually([] { return KezOpenHtml::CSessionHtml::GetLiveCount() == 0; }, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        std::printf("churn_sessions: %d\n", waves * 25);
        std::printf("churn_rss_after: %ld KiB (%+ld KiB)\n", ResidentKiB(), ResidentKiB() - rssBefore);
        std::printf("churn_fds_after: %d (%+d)\n", OpenFds(), OpenFds() - fdsBefore);
    }

  private:
    // Starts at 1 and never repeats within a Bench, so pipe names, hub entries and log markers
    // cannot collide between steps.
    uint64_t NextId() { return ++lastId_; }

    // The stand-in's own time from its DTLS connection to its channel opening, in ms.
    double StandInChannelMs(const std::string& marker) {
        std::string call;
        KezTest::Eventually(
            [&] {
                for (const std::string& line : standIn_.LogLines())
                    if (line.find("\"/v1/realtime/calls\"") != std::string::npos &&
                        line.find(marker) != std::string::npos) {
                        const std::size_t at = line.find("\"call\":\"");
                        if (at != std::string::npos)
                            call = line.substr(at + 8, line.find('"', at + 8) - at - 8);
                    }
                return !call.empty();
            },
            5000);
        // If either state is never logged the difference is NAN, and SetUpLatency then leaves the
        // session out of the SCTP and session.created figures.
        double dtls = NAN, open = NAN;
        for (const std::string& line : standIn_.LogLines()) {
            if (line.find("\"call\":\"" + call + "\"") == std::string::npos) continue;
            const std::size_t t = line.find("\"t\":");
            // The log's times are in seconds: 1.250 for DTLS and 1.265 for the channel return 15
            // ms.
            const double at = t == std::string::npos ? NAN : std::atof(line.c_str() + t + 4);
            if (line.find("\"state\":\"dtls:connected\"") != std::string::npos) dtls = at;
            if (line.find("\"state\":\"channel:open\"") != std::string::npos) open = at;
        }
        return (open - dtls) * 1000.0;
    }

    StepFigures OurStep(const char* code, int pt, int peers) {
        StepFigures f;
        f.peers = peers;
        std::vector<uint64_t> ids;
        for (int i = 0; i < peers; ++i) ids.push_back(NextId());
        if (!engine_.Connect(ids, "standin:load", code)) {
            std::printf("step %d: the sessions did not all connect\n", peers);
            engine_.Close(ids);
            engine_.WaitFreed();
            // The figures are still unset and ok is false, so Capacity ends its search here.
            return f;
        }
        std::vector<int> fds, ports;
        std::set<int> portSet;
        for (uint64_t id : ids) {
            fds.push_back(KezPipe::OpenClientEnd("bench-" + std::to_string(id)));
            ports.push_back(engine_.LocalPort(id));
            portSet.insert(ports.back());
        }
        // Watching starts before any caller writes, so the first datagram recorded for a port
        // belongs to packet 0.
        capture_.Watch(portSet, pt);
        Callers callers(fds);
        callers.StartReading();
        const uint32_t tid = engine_.MediaThreadId();
        // Down only: what the media thread spends per packet from the service.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Wall time and thread CPU are read together at both ends, so the packets counted and the
        // CPU charged cover the same two seconds.
        const int64_t a0 = RealNs(), cpuA0 = ThreadCpuNs(tid);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const int64_t a1 = RealNs(), cpuA1 = ThreadCpuNs(tid);
        const long downA = callers.ReceivedBetween(a0, a1);
        // Nanoseconds to microseconds, then per packet: 30,000,000 ns over 1000 packets is 30 us.
        f.cpuDownUs = downA ? static_cast<double>(cpuA1 - cpuA0) / 1e3 / static_cast<double>(downA) : NAN;
        // Both ways.
        callers.StartWriting();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64_t b0 = RealNs(), cpuB0 = ThreadCpuNs(tid);
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const int64_t b1 = RealNs(), cpuB1 = ThreadCpuNs(tid);
        // The writer keeps going past the window, so the load stays even while packets written
        // near its end still travel and get captured.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        callers.StopWriting();
        const long downB = callers.ReceivedBetween(b0, b1);
        const long inB = havePackets_ ? capture_.ReceivedBetween(b0, b1) : 0;
        long upB = 0;
        for (std::size_t i = 0; i < fds.size(); ++i)
            for (std::size_t k = 0; k < callers.Written(i); ++k) {
                const int64_t w = callers.WriteTime(i, k);
                // Failed writes are stored as -1 and fall outside the window, so the CPU is shared
                // among packets that did enter a pipe.
                upB += w >= b0 && w < b1;
            }
        const double cpuB = static_cast<double>(cpuB1 - cpuB0) / 1e3;
        if (upB && !std::isnan(f.cpuDownUs))
            f.cpuUpUs = (cpuB - f.cpuDownUs * static_cast<double>(downB)) / upB;
        // Microseconds of CPU over seconds of wall time: 2,000,000 us in 5 s is 0.40 cores.
        f.cores = cpuB / 1e6 / (static_cast<double>(b1 - b0) / 1e9);
        if (havePackets_) {
            UpFigures(callers, capture_, ports, b0, b1, f);
            // Compares datagrams sent to the peers with packets read from the pipes. Those in
            // flight at the window's edges can make the second count larger, so the result is held
            // at zero or above.
            f.lossDown =
                inB ? std::max(0.0, 1.0 - static_cast<double>(downB) / static_cast<double>(inB)) : NAN;
        }
        // The reader must have stopped before the descriptors close, as their numbers could be
        // reused while it still polls them.
        callers.StopReading();
        for (int fd : fds)
            if (fd >= 0) close(fd);
        engine_.Close(ids);
        engine_.WaitFreed();
        f.ok = havePackets_ && f.p99Ms <= kMaxDelayMs && f.lossUp <= kMaxLoss && f.lossDown <= kMaxLoss;
        return f;
    }

    StepFigures BridgeStep(int pt, int peers) {
        StepFigures f;
        f.peers = peers;
        const std::string script = std::string(KEZ_SOURCE_DIR) + "/bench/aiortc_bridge.py";
        interop::ChildProcess bridge(
            {interop::RealtimeStandIn::kPython, script, "--port", std::to_string(standIn_.Port()), "--ca",
             standIn_.CaFile(), "--sessions", std::to_string(peers), "--pt", std::to_string(pt)},
            standIn_.Dir() + "/bridge.out");
        // "ready" must be a line of its own, so it is looked for after a line break or at the very
        // start of the output.
        if (!bridge.Started() || !KezTest::Eventually(
                                     [&] {
                                         return bridge.Output().find("\nready\n") != std::string::npos ||
                                                bridge.Output().rfind("ready\n", 0) == 0;
                                     },
                                     120000)) {
            std::printf("bridge: did not get ready: %s\n", bridge.Output().c_str());
            bridge.CloseInput();
            bridge.WaitExit(30000, nullptr);
            return f;
        }
        std::vector<int> fds, ports;
        std::vector<sockaddr_in> to;
        std::set<int> portSet;
        // The bridge's output has one line per session with its feed and RTC ports. Entries go
        // into fds, to and ports together, so the same position means the same session whatever
        // order the lines come in.
        std::istringstream lines(bridge.Output());
        for (std::string line; std::getline(lines, line);) {
            int index = 0, feed = 0, rtc = 0;
            if (std::sscanf(line.c_str(), "session %d feed %d rtc %d", &index, &feed, &rtc) != 3) continue;
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // Binding to port 0 lets the system choose the caller's own port; the same structure
            // is then reused with the feed port as the destination.
            bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            a.sin_port = htons(static_cast<uint16_t>(feed));
            fds.push_back(fd);
            to.push_back(a);
            ports.push_back(rtc);
            portSet.insert(rtc);
        }
        capture_.Watch(portSet, pt);
        Callers callers(fds, to);
        callers.StartReading();
        // Both directions run from the start: here CPU is compared as whole cores, so no down-only
        // part is needed to split it.
        callers.StartWriting();
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        const int64_t b0 = RealNs();
        const double cpu0 = ProcessCpuSeconds(bridge.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const int64_t b1 = RealNs();
        const double cpu1 = ProcessCpuSeconds(bridge.Pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        callers.StopWriting();
        const long downB = callers.ReceivedBetween(b0, b1);
        const long inB = havePackets_ ? capture_.ReceivedBetween(b0, b1) : 0;
        // The whole process is charged, not one thread: 4.0 CPU seconds over 5 s is 0.80 cores.
        f.cores = (cpu1 - cpu0) / (static_cast<double>(b1 - b0) / 1e9);
        if (havePackets_) {
            UpFigures(callers, capture_, ports, b0, b1, f);
            f.lossDown =
                inB ? std::max(0.0, 1.0 - static_cast<double>(downB) / static_cast<double>(inB)) : NAN;
        }
        callers.StopReading();
        for (int fd : fds) close(fd);
        // The end of its input tells the child to finish; it is killed only if it has not exited
        // within 60 s.
        bridge.CloseInput();
        if (!bridge.WaitExit(60000, nullptr)) bridge.Kill();
        if (std::getenv("KEZ_BENCH_DEBUG")) std::printf("%s", bridge.Output().c_str());
        // Every session must also have reported its ports, or a smaller load would pass under the
        // larger peer count.
        f.ok = havePackets_ && f.p99Ms <= kMaxDelayMs && f.lossUp <= kMaxLoss && f.lossDown <= kMaxLoss &&
               static_cast<int>(ports.size()) == peers;
        return f;
    }

    Options opt_;
    interop::RealtimeStandIn& standIn_;
    Engine engine_;
    Capture capture_;
    bool havePackets_ = false;
    uint64_t lastId_ = 0;
    // Peers per core by codec name, written by Capacity and read by Bridge for the ratio.
    std::map<std::string, double> ours_;
    std::map<std::string, int> oursAtBound_;
};

// ---- the floor: the codec and SRTP work of one packet, nothing else ----

void Floor() {
    // The library has to be running before the two sessions are made, and is stopped after both
    // are released.
    KezMediaSRTP::StartLibrarySRTP();
    // 16 bytes of key and 14 of salt, the usual SRTP master pair. Both sessions get the same
    // bytes, so `in` can open what `out` protects.
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i * 11 + 1);
    srtp_t out = KezTestSRTP::DirectSessionSRTP(key, true);
    srtp_t in = KezTestSRTP::DirectSessionSRTP(key, false);
    constexpr int kPackets = 20000;
    std::vector<std::vector<uint8_t>> protectedPackets;
    uint8_t buffer[2048];
    const std::vector<uint8_t> alaw = ToneAlawPayload(0);
    auto packet = [&](int i) {
        auto p =
            KezTestSRTP::MakeRtp(static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), 0xF100, 160, 8);
        std::memcpy(p.data() + 12, alaw.data(), 160);
        return p;
    };
    const double protect = kezbench::NanosPerOp(kPackets, 1, [&] {
        for (int i = 0; i < kPackets; ++i) {
            const auto p = packet(i);
            // srtp_protect works in place, appends its tag and raises len, so it runs on a buffer
            // with spare room and the kept copy ends at the new length.
            std::memcpy(buffer, p.data(), p.size());
            int len = static_cast<int>(p.size());
            srtp_protect(out, buffer, &len);
            protectedPackets.emplace_back(buffer, buffer + len);
        }
    });
    // One round is all this data allows: packets are opened in place, and the session's replay
    // check accepts a sequence number once.
    const double unprotect = kezbench::NanosPerOp(kPackets, 1, [&] {
        for (auto& p : protectedPackets) {
            int len = static_cast<int>(p.size());
            srtp_unprotect(in, p.data(), &len);
        }
    });
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
    SpeexResamplerState* resampler =
        speex_resampler_init(1, 8000, 24000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
    // 20 ms of sound at either rate: 160 samples at 8 kHz and 480 at 24 kHz.
    int16_t pcm8[160], pcm24[480];
    constexpr int kTranscoded = 5000;
    const double transcode = kezbench::NanosPerOp(kTranscoded, 1, [&] {
        for (int i = 0; i < kTranscoded; ++i) {
            DecodeALawBlock(alaw.data(), 160, pcm8, sizeof pcm8);
            // The resampler overwrites both counts with what it consumed and produced, so they are
            // set afresh for each packet.
            spx_uint32_t inCount = 160, outCount = 480;
            speex_resampler_process_int(resampler, 0, pcm8, &inCount, pcm24, &outCount);
            // The encoder writes behind the space for the 12-byte RTP header, which is copied in
            // afterwards. The limit of 1000 bytes leaves room in the buffer for the SRTP tag.
            const int n = opus_encode(encoder, pcm24, 480, buffer + 12, 1000);
            const auto p = packet(i);
            std::memcpy(buffer, p.data(), 12);
            int len = 12 + (n > 0 ? n : 0);
            srtp_protect(out, buffer, &len);
        }
    });
    // The system calls every packet takes on its way: a pipe message in and a datagram out.
    int pair[2];
    // SOCK_SEQPACKET keeps message boundaries, so one recv returns exactly one packet.
    socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair);
    const int udpIn = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int udpOut = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the system for a free port; getsockname then writes it into `to`, which becomes
    // the destination of the sends.
    bind(udpIn, reinterpret_cast<sockaddr*>(&to), sizeof to);
    socklen_t toLength = sizeof to;
    getsockname(udpIn, reinterpret_cast<sockaddr*>(&to), &toLength);
    const double io = kezbench::NanosPerOp(kPackets, 1, [&] {
        for (int i = 0; i < kPackets; ++i) {
            // 172 is the 12-byte header plus 160 bytes of A-law. Each message is read back in the
            // same round, so the queues stay short and these blocking calls have data waiting.
            send(pair[0], buffer, 172, MSG_NOSIGNAL);
            recv(pair[1], buffer, sizeof buffer, 0);
            sendto(udpOut, buffer, 182, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            recv(udpIn, buffer, sizeof buffer, 0);
        }
    });
    close(pair[0]);
    close(pair[1]);
    close(udpIn);
    close(udpOut);
    opus_encoder_destroy(encoder);
    speex_resampler_destroy(resampler);
    srtp_dealloc(out);
    srtp_dealloc(in);
    KezMediaSRTP::StopLibrarySRTP();
    std::printf("floor_up_passthrough: %.1f us/packet (srtp_protect)\n", protect / 1e3);
    std::printf(
        "floor_up_alaw_to_opus: %.1f us/packet (A-law decode, 8 to 24 kHz, opus_encode, srtp_protect)\n",
        transcode / 1e3);
    std::printf("floor_down: %.1f us/packet (srtp_unprotect)\n", unprotect / 1e3);
    std::printf(
        "floor_io: %.1f us/packet (a pipe message sent and read, a datagram sent and read; each way "
        "takes one of each)\n",
        io / 1e3);
}

Options ReadOptions(int argc, char** argv) {
    Options o;
    // Arguments are taken in pairs. A last name without a value is ignored, an unknown name is
    // skipped along with its value, and text that is no number reads as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const int value = std::atoi(argv[i + 1]);
        if (name == "--workers") o.workers = value;
        if (name == "--max-peers") o.maxPeers = value;
        if (name == "--bridge-max") o.bridgeMax = value;
        if (name == "--latency") o.latencySessions = value;
        if (name == "--churn") o.churnSessions = value;
        if (name == "--phases") o.phases = argv[i + 1];
    }
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ReadOptions(argc, argv);
    // Line buffering shows each figure as it is printed even when the output goes to a file, which
    // helps in a run of many minutes.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Floor();
    const std::string dir = interop::FreshStandInDir("kez_bench_webrtc", "run");
    interop::RealtimeStandIn standIn;
    if (!standIn.Start(dir, {"--workers", std::to_string(options.workers)})) {
        std::printf("the stand-in did not start:\n%s\n", standIn.Output().c_str());
        return 1;
    }
    // Set before the engine and its threads start, since changing the environment while other
    // threads may read it is not allowed for.
    setenv(KezOpenHtml::kBaseUrlVariableOpenAI, (standIn.Url() + "/v1").c_str(), 1);
    setenv(KezOpenHtml::kCaFileVariableOpenAI, standIn.CaFile().c_str(), 1);
    // Closed sessions' requests go soon, so the churn figures show what stays.
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(500);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(500);
    int status = 0;
    {
        Bench bench(options, standIn);
        if (!bench.Start()) {
            std::printf("the engine did not start\n");
            status = 1;
        } else {
            if (options.Runs("latency")) bench.SetUpLatency();
            if (options.Runs("capacity")) {
                // The code given to the session and the payload type must agree: Capture drops
                // other types, so a mismatch would look like total loss.
                bench.Capacity("passthrough_alaw", "0", 8);
                bench.Capacity("alaw_to_opus", "2", 107);
            }
            if (options.Runs("bridge")) {
                // The names must match those given to Capacity, as the ratio looks up our figure
                // by name.
                bench.Bridge("passthrough_alaw", 8);
                bench.Bridge("alaw_to_opus", 107);
            }
            if (options.Runs("churn")) bench.Churn();
        }
    }
    standIn.Stop();
    std::filesystem::remove_all(dir);
    return status;
}
