// The per-packet path of a call's media: a datagram in, its payload into the call's pipe,
// the pipe's echo out again. These tests hold that path to what it must not do per packet
// (allocate, or lose track of who sent a datagram).
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "loop_thread.h"
#include "net/named_pipe.h"
#include "net/rtp_socket.h"

using KezTest::Eventually;
using KezTest::LoopThread;

namespace {

// Allocations made on a thread while it counts them.
thread_local bool tCounting = false;
thread_local long tAllocations = 0;

struct Counted {
    Counted() { tCounting = true; }
    ~Counted() { tCounting = false; }
};

}  // namespace

// The counting replacement of the global allocator: malloc and free underneath, which g++
// cannot tell pair up with the operators they implement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t n) {
    if (tCounting) ++tAllocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

// A plain socket on a loopback address that sends to the call and reads what comes back.
struct Peer {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    explicit Peer(const char* address = "127.0.0.1") {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        inet_pton(AF_INET, address, &sa.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~Peer() { close(fd); }
    bool SendTo(int port, const std::string& data) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               static_cast<ssize_t>(data.size());
    }
    std::string Receive() {
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<std::size_t>(n));
    }
};

struct Echo : KezPipeWebRTC::CKezServerPipeLib {
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        WritePipe(d, n);
    }
};

struct Call;

struct CallPipe : KezPipeSIP::CKezClientPipeLib {
    Call* call = nullptr;
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override;
};

// Counts what its own callbacks allocate: the pipe write of a received datagram and the
// send of an echoed message.
struct Call : CKezSocketLibUDP {
    CallPipe pipe;
    uint32_t peerIp = 0;
    int peerPort = 0;
    std::atomic<long> allocations{0};
    std::atomic<int> packets{0};
    Call() { pipe.call = this; }
    ~Call() override { CloseSocket(); }
    void OnDatagramRTP(const uint8_t* d, int n, const char*, uint32_t ipv4, int port) override {
        peerIp = ipv4;
        peerPort = port;
        tAllocations = 0;
        {
            Counted c;
            pipe.WritePipe(d, n);
        }
        allocations += tAllocations;
    }
};

void CallPipe::OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) {
    tAllocations = 0;
    {
        Counted c;
        call->SendTo(d, n, call->peerIp, call->peerPort);
    }
    call->allocations += tAllocations;
    ++call->packets;
}

TEST(MediaHotPath, NoAllocationPerPacketInTheSteadyState) {
    LoopThread media, ai;
    const std::string name = "hot-path-" + std::to_string(getpid());
    auto echo = ai.Call([&] {
        auto e = std::make_unique<Echo>();
        EXPECT_TRUE(e->CreatePipe(name));
        return e;
    });
    auto call = media.Call([&] {
        auto c = std::make_unique<Call>();
        EXPECT_TRUE(c->OpenSocket("127.0.0.1", 0, false));
        c->AttachSocket(0);
        EXPECT_TRUE(c->pipe.ConnectPipe(name));
        c->pipe.StartReadPipe();
        return c;
    });
    ASSERT_TRUE(Eventually([&] { return ai.Call([&] { return echo->IsConnected(); }); }));
    Peer peer;
    // One packet at a time, each echoed before the next: the queued way is never needed.
    for (int i = 0; i < 300; ++i) {
        const std::string packet = "packet " + std::to_string(i);
        ASSERT_TRUE(peer.SendTo(call->GetPort(), packet));
        ASSERT_EQ(peer.Receive(), packet) << i;
    }
    // The echo reaches the peer before its sender has counted it.
    EXPECT_TRUE(Eventually([&] { return call->packets.load() == 300; }));
    EXPECT_EQ(call->allocations.load(), 0) << "heap allocations in 300 pipe writes and 300 sends";
    media.Call([&] { call.reset(); });
    ai.Call([&] { echo.reset(); });
}

struct Sources : CKezSocketLibUDP {
    std::mutex m;
    std::vector<std::pair<std::string, uint32_t>> from;
    ~Sources() override { CloseSocket(); }
    void OnDatagramRTP(const uint8_t*, int, const char* address, uint32_t ipv4, int) override {
        std::lock_guard<std::mutex> g(m);
        from.emplace_back(address, ipv4);
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return from.size();
    }
};

// The sender's address text is kept from one datagram to the next and written again when
// another sender's datagram comes: every datagram names its own sender.
TEST(MediaHotPath, EachDatagramNamesItsOwnSender) {
    LoopThread media;
    auto s = media.Call([] {
        auto p = std::make_unique<Sources>();
        EXPECT_TRUE(p->OpenSocket("127.0.0.1", 0, false));
        p->AttachSocket(0);
        return p;
    });
    Peer one("127.0.0.1"), two("127.0.0.2");
    const char* order[] = {"1", "1", "2", "1", "2", "2", "1"};
    for (const char* who : order) {
        const std::size_t before = s->Count();
        ASSERT_TRUE((*who == '1' ? one : two).SendTo(s->GetPort(), who));
        ASSERT_TRUE(Eventually([&] { return s->Count() == before + 1; }));
    }
    {
        // Released before the socket is destroyed on its thread below.
        std::lock_guard<std::mutex> g(s->m);
        EXPECT_EQ(s->from.size(), std::size(order));
        for (std::size_t i = 0; i < std::size(order) && i < s->from.size(); ++i) {
            const std::string want = *order[i] == '1' ? "127.0.0.1" : "127.0.0.2";
            EXPECT_EQ(s->from[i].first, want) << i;
            in_addr a{};
            a.s_addr = s->from[i].second;
            EXPECT_EQ(std::string(inet_ntoa(a)), want) << i;
        }
    }
    media.Call([&] { s.reset(); });
}

}  // namespace
