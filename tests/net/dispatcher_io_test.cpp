// The I/O pieces on real dispatcher threads of both runtime copies.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "loop_thread.h"
#include "net/named_pipe.h"
#include "net/rtp_socket.h"
#include "net/webrtc_udp_socket.h"
#include "tests/runtime/dispatcher_test_util.h"

using KezTest::Eventually;
using KezTest::FnThread;
using KezTest::FnThreadWebRTC;

namespace {

struct AiPeerPipe : KezPipeWebRTC::CKezServerPipeLib {
    std::atomic<int> got{0};
    void OnPipeMessage(const uint8_t* d, int32_t n, KezPipe::CPipeMessageRecord*) override {
        // The count goes up before the echo is written, so a client that has received 50 echoes
        // implies that this count is already 50. The test relies on that when it reads the
        // server's count without polling.
        ++got;
        WritePipe(d, n);  // echo, as the AI peer answers with audio
    }
};

struct CallPipe : KezPipeSIP::CKezClientPipeLib {
    std::atomic<int> got{0};
    void OnPipeMessage(const uint8_t*, int32_t, KezPipe::CPipeMessageRecord*) override { ++got; }
};

TEST(DispatcherIo, PipeBetweenSipAndWebRTCDispatchers) {
    FnThread sipMedia;
    FnThreadWebRTC webMedia;
    ASSERT_TRUE(sipMedia.StartThread("xMediaThread"));
    ASSERT_TRUE(webMedia.StartThread("xMediaThread"));
    AiPeerPipe* server = nullptr;
    CallPipe* client = nullptr;
    const std::string name = "session-1-" + std::to_string(getpid());
    bool created = false, opened = false;
    webMedia.Call([&] {
        server = new AiPeerPipe;
        created = server->CreatePipe(name);
    });
    ASSERT_TRUE(created);
    sipMedia.Call([&] {
        client = new CallPipe;
        opened = client->ConnectPipe(name);
        client->StartReadPipe();
        const uint8_t rtp[172] = {0x80, 0x08};
        // The 50 messages go out back to back without waiting for an echo, so the count of 50 is
        // reached only if neither direction drops one.
        for (int i = 0; i < 50; ++i) client->WritePipe(rtp, sizeof rtp);
    });
    ASSERT_TRUE(opened);
    EXPECT_TRUE(Eventually([&] { return client->got.load() == 50; }));
    EXPECT_EQ(server->got.load(), 50);
    // Each end is deleted on the thread that created it. Call waits, so the client is gone before
    // the server is deleted and both are gone before the threads are destroyed.
    sipMedia.Call([&] { delete client; });
    webMedia.Call([&] { delete server; });
}

struct Transport : KezSocketWebRTC::CKezSocketLibUDP {
    std::atomic<int> got{0};
    std::atomic<int> wrongThread{0};
    KezRuntime::CKezMainThreadUIT<KezRuntime::CopyWebRTC>* expected = nullptr;
    void OnDatagramUDP(const uint8_t*, int, const char*, uint32_t, int) override {
        // The thread is compared before the datagram is counted. Once the test sees the count it
        // waits for, the verdict on that datagram is already in wrongThread.
        if (KezRuntime::GetCurrentThreadObject<KezRuntime::CopyWebRTC>() != expected) ++wrongThread;
        ++got;
    }
};

// Sends one datagram from a fresh socket to a loopback port given in host byte order. The result
// is not checked; a lost datagram shows up as a wait for the count that runs out.
void SendTo(int port, const char* text) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    sendto(fd, text, strlen(text), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(fd);
}

// A peer's shift group moves from one WebRTC media thread to another: the socket is
// detached on the old thread and attached on the new one with the same port.
TEST(DispatcherIo, WebRTCSocketMovesWithItsShiftGroup) {
    FnThreadWebRTC first, second;
    ASSERT_TRUE(first.StartThread("xMediaThread"));
    ASSERT_TRUE(second.StartThread("xMediaThread"));
    Transport transport;
    KezSocketWebRTC::CKezSocketMainUDP* socket = nullptr;
    int port = 0;
    first.Call([&] {
        KezSystemWebRTC::BeginThreadShiftGroup();
        socket = new KezSocketWebRTC::CKezSocketMainUDP(&transport);
        // Port 0 lets the system pick a free port. GetLocalName reads the choice back, and both
        // datagrams of this test are sent to it.
        socket->BindSocketUDP("127.0.0.1", 0);
        std::string a;
        socket->GetLocalName(a, port);
        // Set before the attach, because from then on a callback may read it; it is a plain
        // pointer without a lock.
        transport.expected = KezRuntime::GetCurrentThreadObject<KezRuntime::CopyWebRTC>();
        socket->AttachGroup();
    });
    ASSERT_GT(port, 0);
    SendTo(port, "stun");
    ASSERT_TRUE(Eventually([&] { return transport.got.load() == 1; }));
    // The first datagram has been counted by now, and Call returns only when the detach has run.
    // No callback therefore reads `expected` while the second thread rewrites it.
    first.Call([&] { socket->DetachGroup(); });
    EXPECT_FALSE(socket->IsAttached());
    second.Call([&] {
        transport.expected = KezRuntime::GetCurrentThreadObject<KezRuntime::CopyWebRTC>();
        socket->AttachGroup();
    });
    // Nothing binds the socket again after the move, so an arrival at the same port shows that the
    // binding outlived the detach.
    SendTo(port, "dtls");
    ASSERT_TRUE(Eventually([&] { return transport.got.load() == 2; }));
    EXPECT_EQ(transport.wrongThread.load(), 0);
    second.Call([&] { delete socket; });
}

struct Rtp : CKezSocketLibUDP {
    std::atomic<int> got{0};
    void OnDatagramRTP(const uint8_t*, int, const char*, uint32_t, int) override { ++got; }
};

// A socket closed from another thread has its detach done on its own thread: no callback
// reaches it afterwards, although datagrams keep arriving.
TEST(DispatcherIo, ClosedElsewhereIsDetachedOnItsOwnThread) {
    FnThread media;
    ASSERT_TRUE(media.StartThread("xMediaThread"));
    auto* rtp = new Rtp;
    int port = 0;
    media.Call([&] {
        rtp->OpenSocket("127.0.0.1", 0, true);
        port = rtp->GetPort();
    });
    SendTo(port, "a");
    ASSERT_TRUE(Eventually([&] { return rtp->got.load() == 1; }));
    // The burst is not waited for, so the close is likely to meet a media thread that is still
    // receiving, with datagrams left unread.
    for (int i = 0; i < 200; ++i) SendTo(port, "flood");
    rtp->CloseSocket();  // from the test's thread
    // Read after CloseSocket has returned. The comparison below holds only if no callback is still
    // running or starts after that point.
    const int seen = rtp->got.load();
    for (int i = 0; i < 50; ++i) SendTo(port, "late");
    // Checked on the media thread, where a late callback would have run, and the socket is deleted
    // there as well.
    media.Call([&] {
        EXPECT_EQ(rtp->got.load(), seen);
        EXPECT_FALSE(rtp->IsAttached());
        delete rtp;
    });
}

}  // namespace
