#include "net/sip_socket.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "net/socket_error.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

using siptest::Event;
using siptest::RecordingFacade;
using siptest::ServerThread;

using siptest::PeerClosed;
using siptest::ReadSome;
using siptest::SendAll;
using siptest::Sip;

class SipSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Call([&] { facade = std::make_unique<RecordingFacade>(&server); });
    }
    void TearDown() override {
        server.Call([&] {
            held.clear();
            facade.reset();
        });
        for (int fd : fds) close(fd);
        SetTrustedCaFileTLS("");
        CKezSocketTickUI::SetPeriodMs(CKezSocketTickUI::kDefaultPeriodMs);
    }
    int ListenerPort(int transport) {
        int port = -1;
        server.Call([&] {
            std::string addr;
            facade->GetLocalAddress(transport, "127.0.0.1", addr, port);
        });
        return port;
    }
    int OpenAndPort(int transport, const std::string& cert = "") {
        bool ok = false;
        server.Call([&] { ok = facade->OpenSocket(transport, "127.0.0.1", 0, cert); });
        EXPECT_TRUE(ok);
        return ListenerPort(transport);
    }
    int Track(int fd) {
        fds.push_back(fd);
        return fd;
    }

    ServerThread server;
    std::unique_ptr<RecordingFacade> facade;
    std::vector<CSocketPeerHandle> held;  // handles the test keeps, used on the server thread
    std::vector<int> fds;
};

TEST_F(SipSocket, OpenAndCloseByType) {
    server.Call([&] {
        EXPECT_FALSE(facade->OpenSocket(3, "127.0.0.1", 0, ""));
        EXPECT_TRUE(facade->OpenSocket(0, "127.0.0.1", 0, ""));
        EXPECT_TRUE(facade->SetBufferSizes(0, 20000000, 20000000));
        EXPECT_TRUE(facade->SetBufferSizes(1, 1, 1));
        EXPECT_FALSE(facade->SetBufferSizes(7, 1, 1));
        facade->CloseSocket(-1);
        EXPECT_FALSE(facade->SetBufferSizes(0, 1, 1));
        // Opening twice on one port works: the first listener is closed first.
        EXPECT_TRUE(facade->OpenSocket(1, "127.0.0.1", 0, ""));
        std::string a;
        int port = 0;
        facade->GetLocalAddress(1, "127.0.0.1", a, port);
        EXPECT_TRUE(facade->OpenSocket(1, "127.0.0.1", port, ""));
        EXPECT_EQ(a, "127.0.0.1");
    });
}

// A phone's TCP connection: accepted, pipelined requests delivered one by one on the
// server thread, answers sent back over the same connection, and its close reported.
// Unpinning a copy of its handle (what a registrar does when the phone unregisters) must
// not cut the phone's connection.
TEST_F(SipSocket, AcceptedTcpConnection) {
    facade->respond = true;
    int port = OpenAndPort(1);
    int phone = Track(tlstest::ConnectBlocking(port));
    ASSERT_GE(phone, 0);
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    SendAll(phone, Sip("REGISTER", 1) + "\r\n\r\n" + Sip("OPTIONS", 2, "hi"));
    ASSERT_TRUE(facade->WaitCount("data", 2));
    std::string answers = ReadSome(phone, 2 * RecordingFacade::Answer(Sip("REGISTER", 1)).size() - 1);
    EXPECT_NE(answers.find("CSeq: 1 REGISTER"), std::string::npos) << answers;
    EXPECT_NE(answers.find("CSeq: 2 OPTIONS"), std::string::npos) << answers;

    server.Call([&] {
        for (const Event& e : facade->Events()) {
            EXPECT_TRUE(e.onOwnerThread) << e.kind;
            EXPECT_EQ(e.transport, 1);
            EXPECT_FALSE(e.handle.IsPinned());
        }
        CSocketPeerHandle copy = facade->Events()[1].handle;
        facade->UnpinPeer(copy);
    });
    std::vector<Event> ev = facade->Events();
    EXPECT_EQ(ev[1].data, Sip("REGISTER", 1));
    EXPECT_EQ(ev[2].data, Sip("OPTIONS", 2, "hi"));
    EXPECT_EQ(ev[0].handle.GetConnectionId(), ev[2].handle.GetConnectionId());
    EXPECT_FALSE(PeerClosed(phone, 300)) << "unpinning a handle that does not own the connection closed it";

    close(phone);
    fds.clear();
    ASSERT_TRUE(facade->WaitCount("closed", 1));
    // A handle kept past the close still reads its peer but sends nothing.
    server.Call([&] {
        CSocketPeerHandle after = facade->Events().back().handle;
        std::string addr;
        int p = 0;
        EXPECT_TRUE(after.GetAddress(addr, p));
        EXPECT_EQ(addr, "127.0.0.1");
        facade->SendToPeer(after, "x", 1);
    });
}

// Outgoing connection owned by a pinned handle: sends made before it is connected go out
// in order once it is, the local address reported is the listener's, and unpinning closes it.
TEST_F(SipSocket, CapturedTcpConnection) {
    int upstreamPort = 0;
    int upstream = Track(tlstest::Listen(upstreamPort));
    CSocketPeerHandle* pinned = nullptr;
    int localPort = -1;
    server.Call([&] {
        held.emplace_back();
        pinned = &held.back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", upstreamPort, *pinned));
        EXPECT_TRUE(pinned->IsPinned());
        EXPECT_TRUE(pinned->IsTCP());
        ASSERT_TRUE(facade->ConnectPeer(*pinned));
        for (int i = 1; i <= 3; ++i) {
            std::string m = Sip("INVITE", i);
            facade->SendToPeer(*pinned, m.data(), int(m.size()));
        }
        std::string a;
        EXPECT_TRUE(facade->GetLocalAddressForPeer(*pinned, "127.0.0.1", a, localPort));
    });
    int conn = Track(tlstest::AcceptWithin(upstream, 5000));
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(facade->WaitCount("connected", 1));
    std::string expected = Sip("INVITE", 1) + Sip("INVITE", 2) + Sip("INVITE", 3);
    EXPECT_EQ(ReadSome(conn, expected.size()), expected);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    getpeername(conn, reinterpret_cast<sockaddr*>(&peer), &len);
    EXPECT_EQ(localPort, ListenerPort(1));
    EXPECT_NE(localPort, ntohs(peer.sin_port)) << "reported the connection's own port, not the listener's";

    SendAll(conn, Sip("OPTIONS", 9));
    ASSERT_TRUE(facade->WaitCount("data", 1));
    // A copy that is released closes nothing; the pinned handle's unpin does.
    server.Call([&] {
        CSocketPeerHandle copy = *pinned;
        copy.Release();
    });
    EXPECT_FALSE(PeerClosed(conn, 200));
    server.Call([&] { facade->UnpinPeer(*pinned); });
    EXPECT_TRUE(PeerClosed(conn, 5000));
    EXPECT_EQ(facade->Count("closed"), 0u);
}

// Sends held while a captured connection connects are bounded: the send that would pass the
// bound resets the connection with a connect-failed event, and nothing held goes out.
TEST_F(SipSocket, SendsHeldWhileConnectingAreBounded) {
    int upstreamPort = 0;
    int upstream = Track(tlstest::Listen(upstreamPort));
    const std::string m = Sip("MESSAGE", 1, std::string(1000, 'm'));
    size_t savedLimit = 0;
    server.Call([&] {
        savedLimit = StreamSocketSettings().sendQueueLimit;
        StreamSocketSettings().sendQueueLimit = 20 * m.size();
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", upstreamPort, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
        // The connected event cannot run before this call returns, so every send is held.
        for (int i = 0; i < 20; ++i) facade->SendToPeer(held.back(), m.data(), int(m.size()));
        EXPECT_EQ(facade->Count("connect failed"), 0u);
        facade->SendToPeer(held.back(), m.data(), int(m.size()));
        EXPECT_EQ(facade->Count("connect failed"), 1u);
        StreamSocketSettings().sendQueueLimit = savedLimit;
    });
    int conn = Track(tlstest::AcceptWithin(upstream, 5000));
    if (conn >= 0) {
        EXPECT_EQ(ReadSome(conn, 1, 5000), "");  // closed without sending a byte
        EXPECT_TRUE(PeerClosed(conn, 5000));
    }
    EXPECT_EQ(facade->Count("connected"), 0u);
}

// Capturing a new destination into a handle that pins a connection closes that connection.
TEST_F(SipSocket, RecaptureClosesPinnedConnection) {
    int p1 = 0, p2 = 0;
    int l1 = Track(tlstest::Listen(p1)), l2 = Track(tlstest::Listen(p2));
    server.Call([&] {
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", p1, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
    });
    int c1 = Track(tlstest::AcceptWithin(l1, 5000));
    ASSERT_TRUE(facade->WaitCount("connected", 1));
    server.Call([&] {
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", p2, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
    });
    EXPECT_TRUE(PeerClosed(c1, 5000));
    EXPECT_GE(Track(tlstest::AcceptWithin(l2, 5000)), 0);
    ASSERT_TRUE(facade->WaitCount("connected", 2));
}

TEST_F(SipSocket, CaptureAndConnectFailures) {
    int closedPort = 0;
    close(tlstest::Listen(closedPort));
    server.Call([&] {
        CSocketPeerHandle empty;
        EXPECT_FALSE(facade->ConnectPeer(empty));
        EXPECT_EQ(CKezSocketLibSIP::GetLastSocketErrorCode(), 275);
        CSocketPeerHandle udp;
        EXPECT_FALSE(facade->CapturePeer(
            0, "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid", 5060, udp));
        EXPECT_EQ(CKezSocketLibSIP::GetLastSocketErrorCode(), 276);
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", closedPort, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
        std::string m = Sip("INVITE", 1);
        facade->SendToPeer(held.back(), m.data(), int(m.size()));
    });
    EXPECT_TRUE(facade->WaitCount("connect failed", 1));
}

// SendTo keeps one silent, auto-managed connection per destination (names compared without
// case) and closes it after two idle ticks.
TEST_F(SipSocket, AutoManagedConnectionsAndIdleTick) {
    CKezSocketTickUI::SetPeriodMs(1000);
    int port = 0, port2 = 0;
    int upstream = Track(tlstest::Listen(port));
    int upstream2 = Track(tlstest::Listen(port2));
    server.Call([&] {
        std::string a = Sip("MESSAGE", 1), b = Sip("MESSAGE", 2);
        facade->SendTo(1, a.data(), int(a.size()), "localhost", port);
        facade->SendTo(1, b.data(), int(b.size()), "LocalHost", port);
        facade->SendTo(1, a.data(), int(a.size()), "localhost", port2);
        EXPECT_EQ(facade->Main().m_tcp.Table().AutoCount(), 2u);
        EXPECT_TRUE(CKezSocketTickUI::Exists());
    });
    int conn = Track(tlstest::AcceptWithin(upstream, 5000));
    int conn2 = Track(tlstest::AcceptWithin(upstream2, 5000));
    ASSERT_GE(conn, 0);
    ASSERT_GE(conn2, 0);
    std::string both = Sip("MESSAGE", 1) + Sip("MESSAGE", 2);
    EXPECT_EQ(ReadSome(conn, both.size()), both);
    pollfd p{upstream, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 100), 0) << "a second connection was opened to the same destination";
    // Replies come back as data; nothing else is raised for these connections.
    SendAll(conn, Sip("MESSAGE", 3));
    ASSERT_TRUE(facade->WaitCount("data", 1));
    EXPECT_TRUE(PeerClosed(conn, 10000));
    EXPECT_TRUE(PeerClosed(conn2, 10000));
    server.Call([&] {
        EXPECT_EQ(facade->Main().m_tcp.Table().AutoCount(), 0u);
        EXPECT_FALSE(CKezSocketTickUI::Exists());
    });
    EXPECT_EQ(facade->Events().size(), 1u);
}

TEST_F(SipSocket, TlsListenerRefusesUnusableCertificate) {
    std::string missing = ::testing::TempDir() + "kez-no-such-cert.pem";
    server.Call([&] {
        EXPECT_FALSE(facade->OpenSocket(2, "127.0.0.1", 0, missing));
        EXPECT_EQ(CKezSocketLibSIP::GetLastSocketErrorCode(), 267);
        EXPECT_NE(facade->GetLastOpenErrorText().find("cannot open certificate file"), std::string::npos);
        std::string a;
        int port = 0;
        facade->GetLocalAddress(2, "127.0.0.1", a, port);
        EXPECT_EQ(port, -1);
    });
}

// A TLS connection from the facade to its own TLS listener: the listener reports it
// accepted after the handshake, the captured side connected, and messages flow both ways.
TEST_F(SipSocket, TlsCaptureToOwnListener) {
    std::string ca = ::testing::TempDir() + "kez-sip-socket-ca-" + std::to_string(getpid()) + ".pem";
    const std::string& pem = DefaultCertificatePEM();
    std::ofstream(ca) << pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----"));
    SetTrustedCaFileTLS(ca);
    facade->respond = true;
    int port = OpenAndPort(2);
    server.Call([&] {
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(2, "127.0.0.1", port, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
        std::string m = Sip("OPTIONS", 5);
        facade->SendToPeer(held.back(), m.data(), int(m.size()));
    });
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    ASSERT_TRUE(facade->WaitCount("connected", 1));
    ASSERT_TRUE(facade->WaitCount("data", 2));  // the request, then its answer
    std::vector<Event> ev = facade->Events();
    EXPECT_EQ(facade->Count("data", 2), 2u);
    std::remove(ca.c_str());
}

}  // namespace

namespace {

// Closing a transport closes its accepted and outgoing connections at once, silently.
TEST_F(SipSocket, CloseTransportClosesEverythingSilently) {
    int port = OpenAndPort(1);
    int phone = Track(tlstest::ConnectBlocking(port));
    int upPort = 0;
    int up = Track(tlstest::Listen(upPort));
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    server.Call([&] {
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", upPort, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
        std::string m = Sip("MESSAGE", 1);
        facade->SendTo(1, m.data(), int(m.size()), "127.0.0.1", upPort);
    });
    int captured = Track(tlstest::AcceptWithin(up, 5000));
    int automatic = Track(tlstest::AcceptWithin(up, 5000));
    ASSERT_TRUE(facade->WaitCount("connected", 1));
    size_t before = facade->Events().size();
    server.Call([&] { facade->CloseSocket(1); });
    EXPECT_TRUE(PeerClosed(phone, 5000));
    EXPECT_TRUE(PeerClosed(captured, 5000));
    EXPECT_TRUE(PeerClosed(automatic, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(facade->Events().size(), before);
    server.Call([&] {
        // The pinned handle outlived its connection: it still names the peer and sends nothing.
        EXPECT_FALSE(facade->ConnectPeer(held.back()));
        facade->SendToPeer(held.back(), "x", 1);
    });
}

// At the configured number of accepted connections the listener stops accepting: a
// further client waits in the kernel's backlog, unanswered but not refused, and is taken
// as soon as one of the others goes.
TEST_F(SipSocket, AcceptedConnectionCap) {
    size_t saved = StreamSocketSettings().maxAccepted;
    server.Call([&] { StreamSocketSettings().maxAccepted = 2; });
    facade->respond = true;
    int port = OpenAndPort(1);
    int a = Track(tlstest::ConnectBlocking(port)), b = Track(tlstest::ConnectBlocking(port));
    ASSERT_TRUE(facade->WaitCount("accepted", 2));
    int c = Track(tlstest::ConnectBlocking(port));
    ASSERT_GE(c, 0) << "the backlog takes the connection";
    SendAll(c, Sip("OPTIONS", 3));
    SendAll(a, Sip("OPTIONS", 1));
    EXPECT_NE(ReadSome(a, 1).find("CSeq: 1 OPTIONS"), std::string::npos) << "the connections held are served";
    EXPECT_EQ(ReadSome(c, 1, 300), "") << "the connection past the cap was served";
    EXPECT_FALSE(PeerClosed(c, 100));
    EXPECT_EQ(facade->Count("accepted"), 2u);
    server.Call([&] { EXPECT_EQ(facade->Main().m_tcp.Listener().AcceptedCount(), 2u); });
    close(b);
    fds.erase(fds.begin() + 1);
    ASSERT_TRUE(facade->WaitCount("accepted", 3));
    EXPECT_NE(ReadSome(c, 1).find("CSeq: 3 OPTIONS"), std::string::npos) << "its request waited for it";
    server.Call([&] { StreamSocketSettings().maxAccepted = saved; });
}

// A connection its pinned handle let go is stopped at once but deleted only at the next
// stream send of its transport; an auto-managed connection used before every tick stays.
TEST_F(SipSocket, DeletionListAndBusyConnectionSurvivesTicks) {
    CKezSocketTickUI::SetPeriodMs(500);
    int upPort = 0;
    int up = Track(tlstest::Listen(upPort));
    server.Call([&] {
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", upPort, held.back()));
        facade->UnpinPeer(held.back());
        EXPECT_EQ(facade->Main().m_tcp.Table().CapturedCount(), 0u);
        EXPECT_EQ(facade->Main().m_tcp.Table().DeletionCount(), 1u);
        std::string m = Sip("MESSAGE", 1);
        facade->SendTo(1, m.data(), int(m.size()), "127.0.0.1", upPort);
        EXPECT_EQ(facade->Main().m_tcp.Table().DeletionCount(), 0u);
    });
    int conn = Track(tlstest::AcceptWithin(up, 5000));
    ASSERT_GE(conn, 0);
    for (int i = 2; i < 22; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        server.Call([&] {
            std::string m = Sip("MESSAGE", i);
            facade->SendTo(1, m.data(), int(m.size()), "127.0.0.1", upPort);
        });
    }
    EXPECT_FALSE(PeerClosed(conn, 50));
    EXPECT_TRUE(PeerClosed(conn, 10000));  // idle from now on
}

}  // namespace

namespace {

// Datagrams reach slot 4 with transport 0 on the server thread, and a UDP capture names the
// peer by its dotted address.
TEST_F(SipSocket, UdpDatagramsAndCapture) {
    int port = -1;
    server.Call([&] {
        ASSERT_TRUE(facade->OpenSocket(0, "127.0.0.1", 0, ""));
        std::string a;
        facade->GetLocalAddress(0, "127.0.0.1", a, port);
    });
    int peer = Track(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    std::string m = Sip("OPTIONS", 1);
    ASSERT_EQ(sendto(peer, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(m.size()));
    ASSERT_TRUE(facade->WaitCount("data", 1));
    Event e = facade->Events()[0];
    EXPECT_EQ(e.transport, 0);
    EXPECT_EQ(e.data, m);
    EXPECT_TRUE(e.onOwnerThread);
    server.Call([&] {
        CSocketPeerHandle h;
        ASSERT_TRUE(facade->CapturePeer(0, "localhost", 5060, h));
        std::string a;
        int p = 0;
        ASSERT_TRUE(h.GetAddress(a, p));
        EXPECT_EQ(a, "127.0.0.1");
        EXPECT_FALSE(h.IsPinned());
    });
}

}  // namespace

namespace {

// The SIP core may close a whole transport from inside one of its events; the connection
// whose event it is must not be deleted under its own feet (ASan watches this test).
TEST_F(SipSocket, ClosingTransportFromInsideEvents) {
    int port = OpenAndPort(1);
    server.Call([&] {
        facade->hook = [&](const std::string& kind) {
            if (kind == "data" || kind == "closed") facade->CloseSocket(1);
        };
    });
    int phone = Track(tlstest::ConnectBlocking(port));
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    SendAll(phone, Sip("OPTIONS", 1));
    EXPECT_TRUE(PeerClosed(phone, 5000));

    int upPort = 0;
    int up = Track(tlstest::Listen(upPort));
    server.Call([&] {
        std::string m = Sip("MESSAGE", 2);
        facade->SendTo(1, m.data(), int(m.size()), "127.0.0.1", upPort);
    });
    int automatic = Track(tlstest::AcceptWithin(up, 5000));
    ASSERT_GE(automatic, 0);
    SendAll(automatic, Sip("MESSAGE", 3));
    EXPECT_TRUE(PeerClosed(automatic, 5000));

    server.Call([&] {
        held.emplace_back();
        ASSERT_TRUE(facade->CapturePeer(1, "127.0.0.1", upPort, held.back()));
        ASSERT_TRUE(facade->ConnectPeer(held.back()));
    });
    int captured = tlstest::AcceptWithin(up, 5000);
    ASSERT_GE(captured, 0);
    ASSERT_TRUE(facade->WaitCount("connected", 1));
    close(captured);
    EXPECT_TRUE(facade->WaitCount("closed", 1));
    server.Call([&] {
        facade->hook = nullptr;
        // The transport works again after all that.
        EXPECT_TRUE(facade->OpenSocket(1, "127.0.0.1", 0, ""));
    });
}

}  // namespace
