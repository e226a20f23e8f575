// Network events of the shared system socket on its thread's loop.
#include "net/socket_sys.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "loop_thread.h"

using KezTest::Eventually;
using KezTest::LoopThread;

namespace {

// Records the events it sees, in order; reads what is readable.
struct Recorder : CKezSocketSysIP {
    std::mutex m;
    std::vector<std::string> events;
    std::string data;
    std::atomic<int> acceptedFd{-1};
    void Note(std::string e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(std::move(e));
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    void OnSocketConnected() override { Note("connected"); }
    void OnSocketConnectFailed(int err) override { Note("connect-failed:" + std::to_string(err)); }
    void OnSocketReadable() override {
        char buf[256];
        const ssize_t n = recv(GetSocket(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            std::lock_guard<std::mutex> g(m);
            data.append(buf, static_cast<std::size_t>(n));
            if (events.empty() || events.back() != "read") events.push_back("read");
        }
    }
    void OnSocketClosed() override {
        Note("closed");
        CloseSocketIP();
    }
    void OnSocketAcceptable() override {
        acceptedFd = accept4(GetSocket(), nullptr, nullptr, SOCK_CLOEXEC);
        Note("accept");
    }
};

TEST(SocketSys, ConnectAcceptThenDataBeforeClose) {
    LoopThread loop;
    Recorder listener, client, server;
    int port = 0;
    ASSERT_TRUE(loop.Call([&] {
        std::string a;
        return listener.OpenSocketIP(SOCK_STREAM, "127.0.0.1", 0) && listener.GetLocalName(a, port) &&
               listen(listener.GetSocket(), 4) == 0 && listener.SelectEvents(a, port, kNetAccept);
    }));
    ASSERT_TRUE(loop.Call([&] {
        return client.OpenSocketIP(SOCK_STREAM, "127.0.0.1", 0) &&
               client.SelectEvents("127.0.0.1", port, kNetConnect | kNetRead | kNetClose) &&
               client.ConnectTo("127.0.0.1", port);
    }));
    ASSERT_TRUE(Eventually([&] { return !client.Events().empty() && listener.acceptedFd >= 0; }));
    EXPECT_EQ(client.Events(), std::vector<std::string>{"connected"});
    ASSERT_TRUE(loop.Call([&] { return server.AttachAccepted(listener.acceptedFd, kNetRead | kNetClose); }));

    // Data and the close arrive together: the data is delivered first, then the close.
    loop.Call([&] {
        send(client.GetSocket(), "INVITE", 6, MSG_NOSIGNAL);
        client.CloseSocketIP();
    });
    ASSERT_TRUE(Eventually([&] { return server.Events().size() == 2; }));
    EXPECT_EQ(server.Events(), (std::vector<std::string>{"read", "closed"}));
    EXPECT_EQ(loop.Call([&] { return server.data; }), "INVITE");
    loop.Call([&] { listener.CloseSocketIP(); });
}

TEST(SocketSys, RefusedConnectAndPlainFailures) {
    LoopThread loop;
    int closedPort = 0;
    {
        CKezSocketSysIP probe;
        std::string a;
        ASSERT_TRUE(probe.OpenSocketIP(SOCK_STREAM, "127.0.0.1", 0));
        ASSERT_TRUE(probe.GetLocalName(a, closedPort));
    }
    Recorder client;
    ASSERT_TRUE(loop.Call([&] {
        return client.OpenSocketIP(SOCK_STREAM, "127.0.0.1", 0) &&
               client.SelectEvents("127.0.0.1", closedPort, kNetConnect | kNetRead | kNetClose) &&
               client.ConnectTo("127.0.0.1", closedPort);
    }));
    ASSERT_TRUE(Eventually([&] { return !client.Events().empty(); }));
    EXPECT_EQ(client.Events()[0], "connect-failed:" + std::to_string(ECONNREFUSED));

    CKezSocketSysIP none;
    EXPECT_FALSE(none.ConnectTo("127.0.0.1", 5060)) << "no socket";
    EXPECT_FALSE(none.SetSocketBuffers(16000, 16000));
    std::string a;
    int p = 0;
    uint32_t ip = 0;
    EXPECT_FALSE(none.GetLocalName(a, p));
    EXPECT_FALSE(none.GetPeerName(a, ip, p));
    ASSERT_TRUE(none.OpenSocketIP(SOCK_DGRAM, "", -1));
    EXPECT_FALSE(none.ConnectTo("no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid", 5060));
    EXPECT_TRUE(none.SetSocketBuffers(-1, 16000));
    EXPECT_FALSE(none.SelectEvents("", 0, kNetRead)) << "no loop on this thread";
    loop.Call([&] { client.CloseSocketIP(); });
}

}  // namespace
