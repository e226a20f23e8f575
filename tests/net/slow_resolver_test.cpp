// Outgoing connections with a resolver that takes its time. This binary puts its own
// getaddrinfo in front of the system's: the name "slow.kez.test" resolves to 127.0.0.1
// only when the test lets it, and every lookup of it is counted.
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "net/sip_socket.h"
#include "runtime/thread_pool.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

constexpr const char* kSlowName = "slow.kez.test";

std::atomic<int> gSlowLookups{0};
std::mutex gGateLock;
std::condition_variable gGateChanged;
bool gGateOpen = true;

void SetGate(bool open) {
    std::lock_guard<std::mutex> g(gGateLock);
    gGateOpen = open;
    gGateChanged.notify_all();
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) {
    using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, kSlowName) == 0) {
        ++gSlowLookups;
        std::unique_lock<std::mutex> l(gGateLock);
        // Bounded, so that a test that goes wrong still ends.
        gGateChanged.wait_for(l, std::chrono::seconds(20), [] { return gGateOpen; });
        node = "127.0.0.1";
    }
    return real(node, service, hints, res);
}

namespace {

using siptest::ReadSome;
using siptest::RecordingFacade;
using siptest::SendAll;
using siptest::ServerThread;
using siptest::Sip;

// The name of a captured peer is looked up once, on the thread that captured it. While
// that connection connects, nothing resolves it again: other connections on the same
// socket thread keep flowing, and a handle released on another thread never waits.
TEST(SlowResolver, ConnectPeerNeitherResolvesAgainNorHoldsOthersUp) {
    KezRuntime::SetPoolRowThreads(KezRuntime::kPoolRowSocket, 1);  // everything on one socket thread
    ServerThread server;
    std::unique_ptr<RecordingFacade> facade;
    int port = -1;
    server.Call([&] {
        facade = std::make_unique<RecordingFacade>(&server);
        facade->respond = true;
        ASSERT_TRUE(facade->OpenSocket(1, "127.0.0.1", 0, ""));
        std::string a;
        facade->GetLocalAddress(1, "127.0.0.1", a, port);
    });
    int phone = tlstest::ConnectBlocking(port);
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    int upPort = 0;
    int upstream = tlstest::Listen(upPort);

    CSocketPeerHandle pinned;
    server.Call([&] { ASSERT_TRUE(facade->CapturePeer(1, kSlowName, upPort, pinned)); });
    EXPECT_EQ(gSlowLookups.load(), 1);
    uint32_t ipv4 = 0;
    int p = 0;
    ASSERT_TRUE(pinned.GetAddressNumeric(ipv4, p));
    EXPECT_EQ(ipv4, htonl(INADDR_LOOPBACK)) << "the record keeps the address it connects to";

    SetGate(false);  // from now on a lookup of the name would hang
    std::promise<bool> connected;
    std::thread asker([&] {
        bool ok = false;
        server.Call([&] {
            ok = facade->ConnectPeer(pinned);
            const std::string m = Sip("INVITE", 7);
            facade->SendToPeer(pinned, m.data(), int(m.size()));
        });
        connected.set_value(ok);
    });
    // An unrelated connection keeps flowing on the same socket thread.
    SendAll(phone, Sip("OPTIONS", 1));
    EXPECT_NE(ReadSome(phone, 1, 10000).find("CSeq: 1 OPTIONS"), std::string::npos);
    // Another thread lets go of a handle of that connection without waiting for anyone.
    CSocketPeerHandle copy;
    server.Call([&] { copy = facade->Events()[0].handle; });
    auto released = std::async(std::launch::async, [&] { copy.Release(); });
    EXPECT_EQ(released.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto done = connected.get_future();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "ConnectPeer is stuck";
    EXPECT_TRUE(done.get());
    int conn = tlstest::AcceptWithin(upstream, 10000);
    ASSERT_GE(conn, 0);
    EXPECT_NE(ReadSome(conn, Sip("INVITE", 7).size()).find("INVITE sip:"), std::string::npos);
    EXPECT_EQ(gSlowLookups.load(), 1) << "the name was looked up again";

    SetGate(true);
    asker.join();
    server.Call([&] {
        pinned.Release();
        facade.reset();
    });
    close(conn);
    close(upstream);
    close(phone);
    KezRuntime::SetPoolRowThreads(KezRuntime::kPoolRowSocket, -1);
}

}  // namespace
