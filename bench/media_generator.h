// The far ends of N calls for the media benches: one UDP socket per call sending a 20 ms
// G.711 packet 50 times a second (each call at its own offset within the 20 ms), and a
// receiver thread taking what comes back. The round trip of a packet is measured from
// its send time, which the packet carries in its payload, or, when the path changes the
// payload, from the send times kept per call in order.
#pragma once

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace kezbench {

constexpr int kPacketBytes = 172;  // G.711, 20 ms: 12-byte header and 160 bytes of payload
constexpr int kPacketsPerSecond = 50;

inline uint64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

inline double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each call takes several descriptors (its socket, the generator's, both pipe ends).
inline void RaiseDescriptorLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// The p-th fraction of sorted values (0 for none).
template <class T>
double Percentile(const std::vector<T>& sorted, double p) {
    if (sorted.empty()) return 0;
    const std::size_t i =
        std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())));
    return static_cast<double>(sorted[i]);
}

struct Generator {
    // `inOrder`: latency from the send times kept per call (the payload does not come back).
    explicit Generator(int n, bool inOrder = false) : calls(n), byOrder(inOrder) {
        for (int i = 0; i < n; ++i) {
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            socklen_t len = sizeof sa;
            getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
            localPorts.push_back(ntohs(sa.sin_port));
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = static_cast<uint64_t>(i);
            epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
            fds.push_back(fd);
        }
        sendTimes.resize(static_cast<std::size_t>(n));
        latencyUs.reserve(static_cast<std::size_t>(n) * kPacketsPerSecond * 12);
    }
    ~Generator() {
        for (int fd : fds) close(fd);
        close(epfd);
    }

    // Sends for `seconds` at 50 packets/s per call to `targetPorts`.
    void Send(double seconds) {
        const uint64_t start = NowNs() + 20000000ull;
        const uint64_t period = 1000000000ull / kPacketsPerSecond;
        const uint64_t ticks = static_cast<uint64_t>(seconds * kPacketsPerSecond);
        uint8_t pkt[kPacketBytes] = {0x80, 0x00};
        std::memset(pkt + 12, 0xFF, kPacketBytes - 12);
        for (uint64_t t = 0; t < ticks; ++t) {
            pkt[2] = static_cast<uint8_t>(t >> 8);
            pkt[3] = static_cast<uint8_t>(t);
            const uint32_t ts = static_cast<uint32_t>(t * 160);
            for (int b = 0; b < 4; ++b) pkt[4 + b] = static_cast<uint8_t>(ts >> (24 - 8 * b));
            for (int slot = 0; slot < 20; ++slot) {  // 1 ms slots
                const uint64_t due = start + t * period + static_cast<uint64_t>(slot) * 1000000ull;
                timespec ts2{static_cast<time_t>(due / 1000000000ull),
                             static_cast<long>(due % 1000000000ull)};
                clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts2, nullptr);
                for (int i = slot; i < calls; i += 20) {
                    const auto k = static_cast<std::size_t>(i);
                    pkt[8] = static_cast<uint8_t>(i >> 8);
                    pkt[9] = static_cast<uint8_t>(i);
                    const uint64_t now = NowNs();
                    std::memcpy(pkt + 12, &now, 8);
                    if (byOrder) {
                        std::lock_guard<std::mutex> g(lock);
                        sendTimes[k].push_back(now);
                    }
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    to.sin_port = htons(static_cast<uint16_t>(targetPorts[k]));
                    if (sendto(fds[k], pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                        sizeof pkt)
                        sent.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }

    // Runs on its own thread until `stop`.
    void Receive() {
        epoll_event evs[256];
        uint8_t buf[4096];
        while (!stop.load(std::memory_order_relaxed)) {
            const int n = epoll_wait(epfd, evs, 256, 50);
            for (int e = 0; e < n; ++e) {
                const auto k = static_cast<std::size_t>(evs[e].data.u64);
                for (;;) {
                    const ssize_t got = recv(fds[k], buf, sizeof buf, MSG_DONTWAIT);
                    if (got < 0) break;
                    if (got < 20) continue;
                    const uint64_t now = NowNs();
                    uint64_t t = 0;
                    if (byOrder) {
                        std::lock_guard<std::mutex> g(lock);
                        if (sendTimes[k].empty()) continue;  // not one of ours (keep-alive silence)
                        t = sendTimes[k].front();
                        sendTimes[k].pop_front();
                    } else {
                        std::memcpy(&t, buf + 12, 8);
                    }
                    latencyUs.push_back(static_cast<uint32_t>((now - t) / 1000));
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }
        }
    }

    int calls;
    bool byOrder;
    std::vector<int> fds;
    std::vector<int> localPorts;
    std::vector<int> targetPorts;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> sent{0}, received{0};
    std::vector<uint32_t> latencyUs;  // receiver thread only
    std::mutex lock;
    std::vector<std::deque<uint64_t>> sendTimes;
    int epfd = epoll_create1(EPOLL_CLOEXEC);
};

// The calls of a bare reference: per call an RTP socket on loopback (the generator's
// target) and a socketpair standing for its pipe; the media side's sockets on one epoll
// (RTP socket k as 2k, its pipe end as 2k + 1), the AI side's pipe ends on another (as k).
struct BareCalls {
    BareCalls(int n, Generator& gen)
        : rtp(static_cast<std::size_t>(n)), mediaEnd(rtp.size()), aiEnd(rtp.size()), peer(rtp.size()) {
        for (std::size_t k = 0; k < rtp.size(); ++k) {
            rtp[k] = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(rtp[k], reinterpret_cast<sockaddr*>(&sa), sizeof sa);
            socklen_t len = sizeof sa;
            getsockname(rtp[k], reinterpret_cast<sockaddr*>(&sa), &len);
            gen.targetPorts.push_back(ntohs(sa.sin_port));
            int pair[2];
            socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair);
            mediaEnd[k] = pair[0];
            aiEnd[k] = pair[1];
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u64 = k * 2;
            epoll_ctl(mediaEp, EPOLL_CTL_ADD, rtp[k], &ev);
            ev.data.u64 = k * 2 + 1;
            epoll_ctl(mediaEp, EPOLL_CTL_ADD, mediaEnd[k], &ev);
            ev.data.u64 = k;
            epoll_ctl(aiEp, EPOLL_CTL_ADD, aiEnd[k], &ev);
        }
    }
    ~BareCalls() {
        for (std::size_t k = 0; k < rtp.size(); ++k) {
            close(rtp[k]);
            close(mediaEnd[k]);
            close(aiEnd[k]);
        }
        close(mediaEp);
        close(aiEp);
    }
    BareCalls(const BareCalls&) = delete;
    BareCalls& operator=(const BareCalls&) = delete;

    std::vector<int> rtp, mediaEnd, aiEnd;
    std::vector<sockaddr_in> peer;  // where each call's caller sends from
    int mediaEp = epoll_create1(EPOLL_CLOEXEC);
    int aiEp = epoll_create1(EPOLL_CLOEXEC);
};

}  // namespace kezbench
