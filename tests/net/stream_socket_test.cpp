#include "net/stream_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/net/socket_thread_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

using streamtest::LoopThread;
using streamtest::Recorder;

std::string Sip(int cseq, const std::string& body = "") {
    return "MESSAGE sip:u@127.0.0.1 SIP/2.0\r\nCSeq: " + std::to_string(cseq) +
           " MESSAGE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void SendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        ASSERT_GT(n, 0);
        off += size_t(n);
    }
}

// Whether the peer has closed `fd` (read returns 0 or an error) within `ms`.
bool PeerClosed(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (std::chrono::steady_clock::now() < end) {
        if (poll(&p, 1, 50) == 1) {
            ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return true;
        }
    }
    return false;
}

class StreamSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = loop.Call([] { return StreamSocketSettings(); });
    }
    void TearDown() override {
        loop.Call([&] {
            accepted.clear();
            outgoing.reset();
            listener.reset();
            StreamSocketSettings() = saved;
        });
        for (int fd : clients) close(fd);
        SetTrustedCaFileTLS("");
    }
    void Settings(std::function<void(CStreamSocketSettings&)> change) {
        loop.Call([&] { change(StreamSocketSettings()); });
    }

    // A listener of the transport on a free loopback port; each incoming connection is
    // taken by a new socket object whose events `connRec` records.
    int OpenListener(int transport, TlsContextPtr ctx = nullptr) {
        return loop.Call([&] {
            listener = std::make_unique<CKezSocketSysStream>(transport, &listenRec, nullptr, ctx);
            std::string error;
            EXPECT_TRUE(listener->Create("127.0.0.1", 0, true, &error)) << error;
            EXPECT_TRUE(listener->Listen(1024, &error)) << error;
            std::string addr;
            int port = 0;
            listener->GetLocalName(addr, port);
            return port;
        });
    }
    // Takes the next incoming connection of the listener.
    void TakeIncoming(int transport, TlsContextPtr ctx = nullptr) {
        ASSERT_TRUE(listenRec.WaitFor([&] { return listenRec.incoming.size() > taken; }));
        int fd = listenRec.incoming[taken++];
        loop.Call([&] {
            accepted.push_back(std::make_unique<CKezSocketSysStream>(transport, &connRec, nullptr, ctx));
            std::string error;
            EXPECT_TRUE(accepted.back()->TakeAccepted(fd, &error)) << error;
        });
    }

    LoopThread loop;
    CStreamSocketSettings saved;
    Recorder listenRec, connRec, outRec;
    std::unique_ptr<CKezSocketSysStream> listener, outgoing;
    std::vector<std::unique_ptr<CKezSocketSysStream>> accepted;
    std::vector<int> clients;
    size_t taken = 0;
};

// Pipelined and split messages from a real TCP peer arrive framed and in order, and the
// peer's close is reported.
TEST_F(StreamSocket, AcceptedTcpFramesAndReportsClose) {
    int port = OpenListener(1);
    int c = tlstest::ConnectBlocking(port);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    TakeIncoming(1);
    ASSERT_TRUE(connRec.WaitEvent("accepted"));
    std::string stream = "\r\n\r\n" + Sip(1) + Sip(2, "body") + Sip(3, std::string(3000, 'x'));
    for (size_t off = 0; off < stream.size(); off += 997) {
        SendAll(c, stream.substr(off, 997));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(connRec.WaitFor([&] { return connRec.messages.size() == 3; }));
    EXPECT_EQ(connRec.Messages(),
              (std::vector<std::string>{Sip(1), Sip(2, "body"), Sip(3, std::string(3000, 'x'))}));
    close(c);
    clients.clear();
    ASSERT_TRUE(connRec.WaitEvent("closed"));
}

TEST_F(StreamSocket, FramingViolationClosesConnection) {
    int port = OpenListener(1);
    int c = tlstest::ConnectBlocking(port);
    clients.push_back(c);
    TakeIncoming(1);
    SendAll(c, Sip(1) + "OPTIONS sip:x SIP/2.0\r\nContent-Length: -4\r\n\r\n" + Sip(2));
    ASSERT_TRUE(connRec.WaitEvent("closed"));
    EXPECT_EQ(connRec.Messages(), std::vector<std::string>{Sip(1)});
    EXPECT_TRUE(PeerClosed(c, 5000));
}

// An accepted connection that never completes a message is dropped; one that does is kept.
TEST_F(StreamSocket, FirstMessageLimit) {
    Settings([](CStreamSocketSettings& s) { s.firstMessageLimitMs = 300; });
    int port = OpenListener(1);
    int silent = tlstest::ConnectBlocking(port);
    clients.push_back(silent);
    TakeIncoming(1);
    SendAll(silent, "OPTIONS sip:x SIP/2.0\r\n");  // never finished
    EXPECT_TRUE(PeerClosed(silent, 10000));
    EXPECT_TRUE(connRec.WaitEvent("closed"));

    Recorder quiet;
    int talker = tlstest::ConnectBlocking(port);
    clients.push_back(talker);
    ASSERT_TRUE(listenRec.WaitFor([&] { return listenRec.incoming.size() == 2; }));
    int fd = listenRec.incoming[1];
    loop.Call([&] {
        accepted.push_back(std::make_unique<CKezSocketSysStream>(1, &quiet));
        std::string error;
        EXPECT_TRUE(accepted.back()->TakeAccepted(fd, &error));
    });
    SendAll(talker, Sip(1));
    ASSERT_TRUE(quiet.WaitEvent("message"));
    EXPECT_FALSE(PeerClosed(talker, 800));
    EXPECT_FALSE(quiet.WaitEvent("closed", 10));
}

// CPU time of the whole process so far, in milliseconds.
double ProcessCpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Out of descriptors, a listener with a connection waiting stays readable: it must rest
// instead of spinning its thread, and take the connection once descriptors are free again.
TEST_F(StreamSocket, ListenerOutOfDescriptorsRestsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizer runtimes open descriptors of their own (the vptr check probes memory
    // through a pipe), so with none left they report faults that are not there.
    GTEST_SKIP() << "needs free descriptors for the sanitizer runtime";
#endif
    int port = OpenListener(1);
    int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(c, 0);
    clients.push_back(c);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowestFree = dup(c);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    rlimit none = saved;
    none.rlim_cur = rlim_t(lowestFree);  // no new descriptor can be made from here on
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);  // completes in the backlog
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double before = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    double used = ProcessCpuMs() - before;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_LT(used, 300.0) << "the socket thread spun on a listener it could not accept from";
    EXPECT_TRUE(listenRec.WaitFor([&] { return listenRec.incoming.size() == 1; }));
}

TEST_F(StreamSocket, ConnectRefusedIsReported) {
    int port = 0;
    int fd = tlstest::Listen(port);
    close(fd);  // nothing listens there now
    for (int transport : {1, 2}) {
        Recorder rec;
        loop.Call([&] {
            outgoing = std::make_unique<CKezSocketSysStream>(transport, &rec);
            std::string error;
            EXPECT_TRUE(outgoing->Create("", -1, false, &error)) << error;
            EXPECT_TRUE(outgoing->ConnectTo(htonl(INADDR_LOOPBACK), port, "127.0.0.1", &error)) << error;
        });
        EXPECT_TRUE(rec.WaitEvent("connect failed")) << transport;
        loop.Call([&] { outgoing.reset(); });
    }
}

// Everything sent on an outgoing connection reaches a slow reader complete and in order,
// however little the socket takes at a time.
TEST_F(StreamSocket, SendsSurvivePartialWrites) {
    int port = 0;
    int lfd = tlstest::Listen(port);
    loop.Call([&] {
        outgoing = std::make_unique<CKezSocketSysStream>(1, &outRec);
        std::string error;
        EXPECT_TRUE(outgoing->Create("", -1, false, &error));
        outgoing->SetBuffers(4096, -1);
        EXPECT_TRUE(outgoing->ConnectTo(htonl(INADDR_LOOPBACK), port, "127.0.0.1", &error)) << error;
    });
    int peer = tlstest::AcceptWithin(lfd, 5000);
    close(lfd);
    ASSERT_GE(peer, 0);
    clients.push_back(peer);
    ASSERT_TRUE(outRec.WaitEvent("connected"));
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += Sip(i, std::string(5000, char('a' + i % 26)));
    size_t maxQueued = loop.Call([&] {
        for (size_t off = 0; off < expected.size(); off += 7000)
            outgoing->Send(expected.data() + off, std::min<size_t>(7000, expected.size() - off));
        return outgoing->QueuedBytes();
    });
    EXPECT_GT(maxQueued, 0u) << "the socket took everything at once; nothing was partial";
    std::string got;
    char buf[8192];
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.size() < expected.size() && std::chrono::steady_clock::now() < end) {
        pollfd p{peer, POLLIN, 0};
        if (poll(&p, 1, 100) != 1) continue;
        ssize_t n = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) break;
        got.append(buf, size_t(n));
    }
    EXPECT_TRUE(got == expected) << "received " << got.size() << " of " << expected.size();
    EXPECT_FALSE(outRec.WaitEvent("closed", 10));
}

// A peer that stops reading cannot make a connection hold unbounded data: once the queue
// limit is passed the connection is closed.
TEST_F(StreamSocket, SendQueueOverflowCloses) {
    Settings([](CStreamSocketSettings& s) { s.sendQueueLimit = 64 * 1024; });
    int port = OpenListener(1);
    int c = tlstest::ConnectBlocking(port);
    clients.push_back(c);
    TakeIncoming(1);
    ASSERT_TRUE(connRec.WaitEvent("accepted"));
    std::string chunk(16 * 1024, 'z');
    bool closedWhileSending = loop.Call([&] {
        for (int i = 0; i < 2000 && accepted[0]->IsOpen(); ++i) accepted[0]->Send(chunk.data(), chunk.size());
        return !accepted[0]->IsOpen();
    });
    EXPECT_TRUE(closedWhileSending);
    EXPECT_TRUE(connRec.WaitEvent("closed"));
}

// Over its budget of messages the owner has not consumed, a connection stops reading; as
// the owner consumes them it reads on, and nothing is lost or reordered on the way.
TEST_F(StreamSocket, ReadingStopsAtTheBudgetAndResumes) {
    int port = OpenListener(1);
    int c = tlstest::ConnectBlocking(port);
    clients.push_back(c);
    ASSERT_TRUE(listenRec.WaitFor([&] { return listenRec.incoming.size() == 1; }));
    connRec.holdCredits = true;
    CStreamFlowGate::Limits limits;
    limits.count = 4;
    limits.resumeCount = 2;
    auto gate = std::make_shared<CStreamFlowGate>(limits);
    int fd = listenRec.incoming[0];
    loop.Call([&] {
        accepted.push_back(std::make_unique<CKezSocketSysStream>(1, &connRec, gate));
        std::string error;
        EXPECT_TRUE(accepted.back()->TakeAccepted(fd, &error)) << error;
    });
    std::string stream;
    std::vector<std::string> sent;
    for (int i = 0; i < 40; ++i) {
        sent.push_back(Sip(i, std::string(size_t(i), 'b')));
        stream += sent.back();
    }
    SendAll(c, stream);
    ASSERT_TRUE(connRec.WaitFor([&] { return connRec.messages.size() == 4; }));
    EXPECT_TRUE(loop.Call([&] { return accepted[0]->IsReadPaused(); }));
    EXPECT_EQ(gate->Count(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connRec.Messages().size(), 4u) << "read on past the budget";
    // The owner consumes whatever it holds, again and again, until everything came.
    ASSERT_TRUE(connRec.WaitFor(
        [&] {
            connRec.credits.clear();
            return connRec.messages.size() == sent.size();
        },
        15000));
    EXPECT_EQ(connRec.Messages(), sent);
    connRec.ReleaseCredits();
    EXPECT_EQ(gate->Count(), 0);
}

class StreamSocketTls : public StreamSocket {
  protected:
    void SetUp() override {
        StreamSocket::SetUp();
        std::string error;
        server = CreateServerContextTLS("", &error);
        ASSERT_TRUE(server) << error;
        const std::string& pem = DefaultCertificatePEM();
        caFile = ::testing::TempDir() + "kez_stream_ca_" + std::to_string(getpid()) + ".pem";
        std::ofstream(caFile) << pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----"));
        SetTrustedCaFileTLS(caFile);
    }
    void TearDown() override {
        StreamSocket::TearDown();
        std::remove(caFile.c_str());
    }
    // Our TLS client socket object, connecting to the loopback port; `outRec` records it.
    void ConnectClient(int port) {
        loop.Call([&] {
            outgoing = std::make_unique<CKezSocketSysStream>(2, &outRec);
            std::string error;
            EXPECT_TRUE(outgoing->Create("", -1, false, &error));
            EXPECT_TRUE(outgoing->ConnectTo(htonl(INADDR_LOOPBACK), port, "127.0.0.1", &error)) << error;
        });
    }
    TlsContextPtr server;
    std::string caFile;
};

// Our TLS client and server socket objects on one socket thread: handshake events on both
// sides, then messages both ways, including a send queued before the handshake finished.
TEST_F(StreamSocketTls, ConnectAcceptAndExchange) {
    int port = OpenListener(2, server);
    ConnectClient(port);
    TakeIncoming(2, server);
    ASSERT_TRUE(outRec.WaitEvent("connected"));
    ASSERT_TRUE(connRec.WaitEvent("accepted"));
    const std::string a = Sip(1), b = Sip(2, std::string(9000, 'q'));
    loop.Call([&] {
        std::string both = a + b;
        outgoing->Send(both.data(), both.size());
        accepted[0]->Send(a.data(), a.size());
    });
    ASSERT_TRUE(connRec.WaitFor([&] { return connRec.messages.size() == 2; }));
    EXPECT_EQ(connRec.Messages(), (std::vector<std::string>{a, b}));
    ASSERT_TRUE(outRec.WaitEvent("message"));
    EXPECT_EQ(outRec.Messages(), std::vector<std::string>{a});
    loop.Call([&] { outgoing.reset(); });
    EXPECT_TRUE(connRec.WaitEvent("closed"));
}

TEST_F(StreamSocketTls, UntrustedServerFailsConnect) {
    SetTrustedCaFileTLS("");
    int port = OpenListener(2, server);
    ConnectClient(port);
    TakeIncoming(2, server);
    EXPECT_TRUE(outRec.WaitEvent("connect failed"));
    EXPECT_TRUE(connRec.WaitEvent("accept failed"));
}

// A client that cannot start its handshake (its CA file is unusable) fails the connect at
// once rather than when the handshake limit ends.
TEST_F(StreamSocketTls, ClientWithoutUsableTrustFailsAtOnce) {
    Settings([](CStreamSocketSettings& s) { s.handshakeLimitMs = 120000; });
    SetTrustedCaFileTLS(caFile + ".missing");
    int port = OpenListener(2, server);
    ConnectClient(port);
    EXPECT_TRUE(outRec.WaitEvent("connect failed"));
    EXPECT_EQ(outRec.Events(), std::vector<std::string>{"connect failed"});
    EXPECT_FALSE(loop.Call([&] { return outgoing->IsOpen(); }));
}

// An accepted TLS connection gets its session, and the memory that takes, only when the
// client's first bytes arrive.
TEST_F(StreamSocketTls, SessionWaitsForTheFirstBytes) {
    int port = OpenListener(2, server);
    int silent = tlstest::ConnectBlocking(port);
    clients.push_back(silent);
    TakeIncoming(2, server);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(loop.Call([&] { return accepted[0]->HasTlsSession(); }));
    ConnectClient(port);
    TakeIncoming(2, server);
    ASSERT_TRUE(outRec.WaitEvent("connected"));
    ASSERT_TRUE(connRec.WaitEvent("accepted"));
    EXPECT_TRUE(loop.Call([&] { return accepted[1]->HasTlsSession(); }));
    EXPECT_FALSE(loop.Call([&] { return accepted[0]->HasTlsSession(); }));
}

// A client that connects and never starts the handshake is dropped when the limit ends.
TEST_F(StreamSocketTls, SilentClientHitsHandshakeLimit) {
    Settings([](CStreamSocketSettings& s) { s.handshakeLimitMs = 300; });
    int port = OpenListener(2, server);
    int c = tlstest::ConnectBlocking(port);
    clients.push_back(c);
    TakeIncoming(2, server);
    EXPECT_TRUE(connRec.WaitEvent("accept failed"));
    EXPECT_TRUE(PeerClosed(c, 5000));
    EXPECT_EQ(connRec.Events(), std::vector<std::string>{"accept failed"});
}

}  // namespace
