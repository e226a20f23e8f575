// The stream transport under pressure, through the SIP socket facade: peers that end the
// exchange in every way, a flood at a slow handler, accept floods and silent TLS clients,
// listeners reopened over lingering connections, and sends from other threads.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/sip_socket.h"
#include "net/socket_error.h"
#include "runtime/thread_pool.h"
#include "tests/net/error_sink.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

using siptest::PeerClosed;
using siptest::ReadSome;
using siptest::RecordingFacade;
using siptest::SendAll;
using siptest::ServerThread;
using siptest::Sip;

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

long RssKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n - 3;  // ".", ".." and the directory's own descriptor
}

// Raises the soft descriptor limit to `want` when the hard limit allows it.
bool EnsureDescriptors(rlim_t want) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
    if (lim.rlim_cur >= want) return true;
    if (lim.rlim_max < want) return false;
    lim.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A non-blocking connect to a loopback port, left to complete in the background.
int StartConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

template <class P>
bool Eventually(P pred, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

size_t Occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) ++n;
    return n;
}

class StreamPressure : public ::testing::Test {
  protected:
    void SetUp() override {
        server.Call([&] {
            saved = StreamSocketSettings();
            facade = std::make_unique<RecordingFacade>(&server);
        });
        const std::string& pem = DefaultCertificatePEM();
        caFile = ::testing::TempDir() + "kez-pressure-ca-" + std::to_string(getpid()) + ".pem";
        std::ofstream(caFile) << pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----"));
        SetTrustedCaFileTLS(caFile);
    }
    void TearDown() override {
        server.Call([&] {
            facade.reset();
            StreamSocketSettings() = saved;
        });
        for (int fd : fds) close(fd);
        SetTrustedCaFileTLS("");
        std::remove(caFile.c_str());
    }
    void Settings(std::function<void(CStreamSocketSettings&)> change) {
        server.Call([&] { change(StreamSocketSettings()); });
    }
    int Open(int transport, int port = 0) {
        bool ok = false;
        int bound = -1;
        server.Call([&] {
            ok = facade->OpenSocket(transport, "127.0.0.1", port, "");
            std::string a;
            if (ok) facade->GetLocalAddress(transport, "127.0.0.1", a, bound);
        });
        EXPECT_TRUE(ok) << "transport " << transport << " port " << port << ": last error "
                        << CKezSocketLibSIP::GetLastSocketErrorCode();
        return bound;
    }
    int Track(int fd) {
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    CKezStreamListener& Listener(int transport) {
        return transport == 1 ? facade->Main().m_tcp.Listener() : facade->Main().m_tls.Listener();
    }
    // A TLS client to our listener that trusts our default certificate, handshake done.
    std::unique_ptr<tlstest::Side> TlsClient(int port) {
        auto side = std::make_unique<tlstest::Side>();
        side->fd = tlstest::ConnectTo(port);
        std::string error;
        TlsContextPtr ctx = GetClientContextTLS(&error);
        EXPECT_TRUE(ctx) << error;
        EXPECT_TRUE(side->tls.StartClient(ctx, side->fd, "127.0.0.1"));
        EXPECT_TRUE(tlstest::Pump({side.get()}, [&] { return side->established || side->Finished(); }));
        EXPECT_TRUE(side->established) << side->error;
        return side;
    }

    ServerThread server;
    CStreamSocketSettings saved;
    std::unique_ptr<RecordingFacade> facade;
    std::vector<int> fds;
    std::string caFile;
};

// ---- endings ----

// A client sends requests and ends at once: with close(), every request still reaches the
// owner; with shutdown(SHUT_WR), every request is answered, in order, before the
// connection closes. Over TCP and TLS.
TEST_F(StreamPressure, EveryEndingDeliversAndAnswers) {
    Settings([](CStreamSocketSettings& s) { s.halfCloseLingerMs = 500; });
    facade->respond = true;
    struct Case {
        int transport;
        int requests;
        bool halfClose;
    } cases[] = {{1, 20, false}, {1, 1, true}, {1, 10, true}, {1, 1000, true},
                 {2, 20, false}, {2, 1, true}, {2, 10, true}, {2, 1000, true}};
    const int ports[3] = {0, Open(1), Open(2)};
    for (const Case& c : cases) {
        facade->Clear();
        std::string burst;
        for (int i = 1; i <= c.requests; ++i) burst += Sip("OPTIONS", i, "", "end");
        const std::string what = std::string(c.transport == 1 ? "TCP" : "TLS") + ", " +
                                 std::to_string(c.requests) + (c.halfClose ? ", half-close" : ", close");
        if (c.transport == 1) {
            int fd = tlstest::ConnectBlocking(ports[1]);
            ASSERT_GE(fd, 0);
            SendAll(fd, burst);
            if (!c.halfClose) {
                close(fd);
            } else {
                shutdown(fd, SHUT_WR);
                std::string answers = ReadSome(fd, size_t(-1), 20000);  // up to the close
                close(fd);
                EXPECT_EQ(Occurrences(answers, "SIP/2.0 200 OK"), size_t(c.requests)) << what;
                EXPECT_NE(answers.find("CSeq: " + std::to_string(c.requests) + " OPTIONS"), std::string::npos)
                    << what;
                size_t last = 0;
                for (int i = 1; i <= c.requests; ++i) {
                    size_t at = answers.find("Call-ID: end" + std::to_string(i) + "\r\n");
                    ASSERT_NE(at, std::string::npos) << what << ": answer " << i;
                    EXPECT_GT(at, last) << what << ": answers out of order at " << i;
                    last = at;
                }
            }
        } else {
            std::unique_ptr<tlstest::Side> cli = TlsClient(ports[2]);
            ASSERT_TRUE(cli->queue.Push(burst.data(), burst.size()));
            ASSERT_TRUE(tlstest::Pump({cli.get()}, [&] { return cli->queue.Empty() || cli->Finished(); }));
            if (!c.halfClose) {
                cli.reset();  // close_notify, then the descriptor closes
            } else {
                shutdown(cli->fd, SHUT_WR);  // no close_notify: the stream just ends
                ASSERT_TRUE(tlstest::Pump(
                    {cli.get()}, [&] { return cli->Finished(); }, 20000))
                    << what;
                EXPECT_EQ(cli->messages.size(), size_t(c.requests)) << what << ": " << cli->error;
                for (size_t i = 0; i < cli->messages.size(); ++i)
                    ASSERT_NE(cli->messages[i].find("Call-ID: end" + std::to_string(i + 1) + "\r\n"),
                              std::string::npos)
                        << what << ": answer " << i + 1;
            }
        }
        EXPECT_TRUE(facade->WaitCount("data", size_t(c.requests), 20000)) << what;
        EXPECT_TRUE(facade->WaitCount("closed", 1, 20000)) << what;
        EXPECT_EQ(facade->Count("data"), size_t(c.requests)) << what;
    }
}

// ---- reopening ----

// Closing a transport with a live, used connection leaves our end of it in TIME_WAIT on
// the listener's port; opening the transport on that port again must work at once.
TEST_F(StreamPressure, ReopenOnTheSamePortAfterClosingLiveConnections) {
    facade->respond = true;
    for (int transport : {1, 2}) {
        const int port = Open(transport);
        if (transport == 1) {
            int fd = Track(tlstest::ConnectBlocking(port));
            SendAll(fd, Sip("OPTIONS", 1));
            ASSERT_NE(ReadSome(fd, 1).find("200 OK"), std::string::npos);
            server.Call([&] { facade->CloseSocket(transport); });
            EXPECT_TRUE(PeerClosed(fd, 5000));
        } else {
            std::unique_ptr<tlstest::Side> cli = TlsClient(port);
            const std::string req = Sip("OPTIONS", 2);
            ASSERT_TRUE(cli->queue.Push(req.data(), req.size()));
            ASSERT_TRUE(
                tlstest::Pump({cli.get()}, [&] { return !cli->messages.empty() || cli->Finished(); }));
            server.Call([&] { facade->CloseSocket(transport); });
            ASSERT_TRUE(tlstest::Pump({cli.get()}, [&] { return cli->Finished(); }));
        }
        EXPECT_EQ(Open(transport, port), port) << "transport " << transport;
        server.Call([&] { facade->CloseSocket(transport); });
    }
}

// ---- a flood at a slow handler ----

// One client pipelines requests as fast as it can at a handler that spends 20 µs on each:
// the messages the owner has not consumed stay within the budget (the socket thread stops
// reading, and the client's sends stall), and a second client on another connection gets
// every answer, in order, meanwhile.
TEST_F(StreamPressure, FloodAtASlowHandlerStaysWithinBudget) {
    constexpr int kBudget = 16;
    Settings([](CStreamSocketSettings& s) { s.inFlightMessages = kBudget; });
    std::atomic<int64_t> maxInFlight{0};
    server.Call([&] {
        facade->hook = [&](const std::string& kind) {
            if (kind != "data") return;
            int64_t n = facade->Main().m_tcp.Listener().InFlightMessages();
            if (n > maxInFlight) maxInFlight = n;
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
            while (std::chrono::steady_clock::now() < until) {
            }
        };
    });
    // Only the well-behaved client's requests are answered (below); the flood is just
    // consumed.
    facade->respond = false;
    const int port = Open(1);
    int good = Track(tlstest::ConnectBlocking(port));
    int flood = Track(StartConnect(port));
    ASSERT_GE(flood, 0);
    ASSERT_TRUE(facade->WaitCount("accepted", 2));
    const long rssBefore = RssKiB();

    std::atomic<bool> stop{false};
    std::atomic<size_t> floodBytes{0};
    std::atomic<int> stalls{0};
    std::thread flooder([&] {
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += Sip("OPTIONS", i, "", "flood");
        size_t off = 0;
        while (!stop) {
            ssize_t n = send(flood, burst.data() + off, burst.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                floodBytes += size_t(n);
                off = (off + size_t(n)) % burst.size();
            } else if (errno == EAGAIN) {
                ++stalls;
                pollfd p{flood, POLLOUT, 0};
                poll(&p, 1, 5);
            } else {
                break;
            }
        }
    });
    // The good client's requests and answers, one at a time, while the flood runs.
    std::string answers;
    for (int i = 1; i <= 50; ++i) {
        const std::string req = Sip("OPTIONS", i, "", "good");
        SendAll(good, req);
        ASSERT_TRUE(facade->WaitFor(
            [&](const std::vector<siptest::Event>& ev) {
                for (const auto& e : ev)
                    if (e.kind == "data" && e.data == req) return true;
                return false;
            },
            20000))
            << "request " << i << " of the good client never reached the owner";
        server.Call([&] {
            for (const auto& e : facade->Events())
                if (e.kind == "data" && e.data == req) {
                    std::string reply = RecordingFacade::Answer(req);
                    facade->SendToPeer(e.handle, reply.data(), int(reply.size()));
                    break;
                }
        });
        std::string got = ReadSome(good, RecordingFacade::Answer(req).size(), 20000);
        ASSERT_NE(got.find("Call-ID: good" + std::to_string(i) + "\r\n"), std::string::npos) << i;
        answers += got;
        facade->Clear();  // the record of the flood would otherwise grow without bound here
    }
    stop = true;
    flooder.join();
    const long rssAfter = RssKiB();
    // The flood's budget, and the one request of the good client.
    EXPECT_LE(maxInFlight.load(), kBudget + 1) << "messages handed over beyond the budget";
    EXPECT_GT(stalls.load(), 0) << "the flood's sends never stalled: its window never closed";
    if (!kSanitized) {
        EXPECT_LT(rssAfter - rssBefore, 64 * 1024) << "KiB grown under the flood";
    }
    server.Call([&] { facade->hook = nullptr; });
}

// ---- accept floods ----

// 3000 clients connect at once to a listener capped at 1000 connections: the process keeps
// at most that many (plus the backlog in the kernel), its socket threads stay within their
// setting, its memory stays bounded, and a client connected before the flood is served
// throughout; when flood connections go, waiting ones are taken.
TEST_F(StreamPressure, AcceptFloodAgainstTheCap) {
    if (!EnsureDescriptors(8192)) GTEST_SKIP() << "needs 8192 descriptors";
    Settings([](CStreamSocketSettings& s) { s.maxAccepted = 1000; });
    facade->respond = true;
    const int port = Open(1);
    int early = Track(tlstest::ConnectBlocking(port));
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    const int fdBefore = OpenDescriptors();
    const long rssBefore = RssKiB();
    std::vector<int> flood;
    for (int i = 0; i < 3000; ++i) {
        int fd = StartConnect(port);
        if (fd >= 0) flood.push_back(fd);
    }
    for (int fd : flood) Track(fd);
    size_t held = 0;
    ASSERT_TRUE(Eventually(
        [&] {
            server.Call([&] { held = Listener(1).AcceptedCount(); });
            return held == 1000;
        },
        60000))
        << "held " << held;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Call([&] { held = Listener(1).AcceptedCount(); });
    EXPECT_EQ(held, 1000u);
    // Ours: the 999 flood connections taken and the socket threads' loops, on top of the
    // 3000 client ends of this process.
    EXPECT_LE(OpenDescriptors() - fdBefore, 3000 + 999 + 2 * int(std::thread::hardware_concurrency()) + 16);
    EXPECT_LE(KezRuntime::GetPoolThreadCount(KezRuntime::kPoolRowSocket),
              size_t(std::thread::hardware_concurrency()));
    if (!kSanitized) {
        EXPECT_LT(RssKiB() - rssBefore, 64 * 1024) << "KiB for 1000 connections";
    }

    SendAll(early, Sip("OPTIONS", 1));
    EXPECT_NE(ReadSome(early, 1).find("CSeq: 1 OPTIONS"), std::string::npos)
        << "the early client is not served";
    const size_t acceptedBefore = facade->Count("accepted");
    for (int i = 0; i < 20; ++i) shutdown(flood[size_t(i)], SHUT_RDWR);
    EXPECT_TRUE(facade->WaitCount("accepted", acceptedBefore + 20, 60000))
        << "waiting clients were not taken";
}

// 3000 TLS clients connect and say nothing: none gets a TLS session (memory stays at a
// few kilobytes a connection), a client connected before them is served meanwhile, and
// once they go the listener serves a new client. (The handshake limit that drops such
// clients is tested on the socket itself.)
TEST_F(StreamPressure, SilentTlsFlood) {
    if (!EnsureDescriptors(16384)) GTEST_SKIP() << "needs 16384 descriptors";
    Settings([](CStreamSocketSettings& s) {
        s.maxAccepted = 4000;
        s.handshakeLimitMs = 120000;
    });
    facade->respond = true;
    const int port = Open(2);
    std::unique_ptr<tlstest::Side> early = TlsClient(port);
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    const long rssBefore = RssKiB();
    std::vector<int> silent;
    for (int i = 0; i < 3000; ++i) {
        int fd = StartConnect(port);
        if (fd >= 0) silent.push_back(fd);
    }
    // A few of the clients may never be seen: when the backlog overflows, the kernel drops
    // the last step of their connect, and a silent client never sends again. So the count
    // is taken once it stops growing.
    size_t held = 0, last = 0;
    auto steadySince = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually(
        [&] {
            server.Call([&] { held = Listener(2).AcceptedCount(); });
            if (held != last) steadySince = std::chrono::steady_clock::now();
            last = held;
            return held == 3001 || std::chrono::steady_clock::now() - steadySince > std::chrono::seconds(3);
        },
        90000));
    EXPECT_GT(held, 2500u);
    if (!kSanitized) {
        EXPECT_LT(1024 * (RssKiB() - rssBefore) / long(held), 16 * 1024) << "bytes per silent TLS connection";
    }
    const std::string req = Sip("OPTIONS", 1);
    ASSERT_TRUE(early->queue.Push(req.data(), req.size()));
    ASSERT_TRUE(tlstest::Pump({early.get()}, [&] { return !early->messages.empty() || early->Finished(); }));
    EXPECT_EQ(early->messages.size(), 1u) << early->error;
    for (int fd : silent) close(fd);
    ASSERT_TRUE(Eventually(
        [&] {
            server.Call([&] { held = Listener(2).AcceptedCount(); });
            return held == 1;
        },
        60000))
        << "held " << held;
    std::unique_ptr<tlstest::Side> late = TlsClient(port);
    EXPECT_TRUE(late->established);
}

// TLS handshakes under way count against the accept budget: with a budget of two, two
// clients that stop in the middle of their handshake hold the listener, and a third is
// taken once one of them finishes.
TEST_F(StreamPressure, PendingHandshakesHoldTheListener) {
    Settings([](CStreamSocketSettings& s) { s.acceptBudget = 2; });
    const int port = Open(2);
    std::string error;
    TlsContextPtr ctx = GetClientContextTLS(&error);
    ASSERT_TRUE(ctx) << error;
    std::vector<std::unique_ptr<tlstest::Side>> stalled;
    for (int i = 0; i < 2; ++i) {
        auto side = std::make_unique<tlstest::Side>();
        side->fd = tlstest::ConnectTo(port);
        ASSERT_TRUE(side->tls.StartClient(ctx, side->fd, "127.0.0.1"));
        side->Step();  // the ClientHello goes out; the rest of the handshake waits
        stalled.push_back(std::move(side));
    }
    std::shared_ptr<CStreamFlowGate> gate;
    server.Call([&] { gate = Listener(2).Flow(); });
    // Both connections handed over (so their descriptors' shares are given back) and both
    // handshakes counted: until then a descriptor's share and a handshake's can add up to 2
    // for a moment while one handshake is not yet under way.
    size_t accepted = 0;
    ASSERT_TRUE(Eventually([&] {
        server.Call([&] { accepted = Listener(2).AcceptedCount(); });
        return accepted == 2 && gate->Count() == 2;
    })) << "accepted " << accepted << ", handshakes under way: " << gate->Count();
    int third = Track(tlstest::ConnectBlocking(port));
    ASSERT_GE(third, 0);
    ASSERT_TRUE(Eventually([&] { return gate->IsPaused(); })) << "the listener went on accepting";
    size_t held = 0;
    server.Call([&] { held = Listener(2).AcceptedCount(); });
    EXPECT_EQ(held, 2u);
    ASSERT_TRUE(tlstest::Pump({stalled[0].get()}, [&] { return stalled[0]->established; }));
    EXPECT_TRUE(Eventually([&] {
        server.Call([&] { held = Listener(2).AcceptedCount(); });
        return held == 3;
    }));
}

// ---- quiet connections ----

// After its first message, an accepted connection on which nothing happens is closed at
// the idle limit; one that sends CRLF keep-alives stays.
TEST_F(StreamPressure, IdleLimitAfterTheFirstMessage) {
    Settings([](CStreamSocketSettings& s) { s.idleLimitMs = 400; });
    const int port = Open(1);
    int quiet = Track(tlstest::ConnectBlocking(port));
    int alive = Track(tlstest::ConnectBlocking(port));
    SendAll(quiet, Sip("REGISTER", 1));
    SendAll(alive, Sip("REGISTER", 2));
    ASSERT_TRUE(facade->WaitCount("data", 2));
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < end) {
        SendAll(alive, "\r\n\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(PeerClosed(quiet, 10000));
    EXPECT_FALSE(PeerClosed(alive, 50));
    EXPECT_TRUE(facade->WaitCount("closed", 1));
}

// The cap a listener works with never passes what the descriptor limit leaves it.
TEST(StreamCap, DerivedFromTheDescriptorLimit) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct Case {
        rlim_t soft;
        size_t configured, expected;
    } cases[] = {
        {1024, 20000, 224}, {1024, 100, 100}, {65536, 20000, 16352}, {200, 20000, 18}, {100, 20000, 16}};
    for (const auto& c : cases) {
        if (c.soft > saved.rlim_max) continue;
        rlimit lim = saved;
        lim.rlim_cur = c.soft;
        if (c.soft < rlim_t(OpenDescriptors() + 8)) continue;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
        EXPECT_EQ(MaxAcceptedForDescriptors(c.configured), c.expected) << c.soft;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

// ---- sends from other threads ----

using ErrorSink = KezTest::SocketErrorSink;

// The SIP core's build thread sends: through a peer handle and by address, on UDP, TCP
// and TLS, from a thread that is not the facade's, everything arrives, in order.
TEST_F(StreamPressure, SendsFromAnotherThreadArriveInOrder) {
    const int udpPort = Open(0), tcpPort = Open(1), tlsPort = Open(2);
    (void)udpPort;
    int udpPeer = Track(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(udpPeer, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
    socklen_t len = sizeof self;
    getsockname(udpPeer, reinterpret_cast<sockaddr*>(&self), &len);
    const int udpPeerPort = ntohs(self.sin_port);
    int tcpPeer = Track(tlstest::ConnectBlocking(tcpPort));
    std::unique_ptr<tlstest::Side> tlsPeer = TlsClient(tlsPort);
    ASSERT_TRUE(facade->WaitCount("accepted", 2));
    CSocketPeerHandle udp, tcp, tls;
    server.Call([&] {
        ASSERT_TRUE(facade->CapturePeer(0, "127.0.0.1", udpPeerPort, udp));
        for (const auto& e : facade->Events()) {
            if (e.kind == "accepted" && e.transport == 1) tcp = e.handle;
            if (e.kind == "accepted" && e.transport == 2) tls = e.handle;
        }
    });
    ASSERT_TRUE(tcp.IsTCP() && tls.IsTLS());
    constexpr int kSends = 100;
    std::thread builder([&] {
        for (int i = 1; i <= kSends; ++i) {
            const std::string m = Sip("MESSAGE", i, "", "off");
            facade->SendToPeer(udp, m.data(), int(m.size()));
            facade->SendToPeer(tcp, m.data(), int(m.size()));
            facade->SendToPeer(tls, m.data(), int(m.size()));
        }
        const std::string last = Sip("MESSAGE", kSends + 1, "", "off");
        facade->SendTo(0, last.data(), int(last.size()), "127.0.0.1", udpPeerPort);
    });
    builder.join();
    std::string tcpExpected;
    for (int i = 1; i <= kSends; ++i) tcpExpected += Sip("MESSAGE", i, "", "off");
    std::string tcpGot = ReadSome(tcpPeer, tcpExpected.size(), 20000);
    ASSERT_TRUE(tlstest::Pump({tlsPeer.get()},
                              [&] { return tlsPeer->messages.size() == kSends || tlsPeer->Finished(); }));
    std::vector<std::string> datagrams;
    char buf[4096];
    for (int i = 0; i <= kSends; ++i) {
        pollfd p{udpPeer, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t n = recv(udpPeer, buf, sizeof buf, 0);
        if (n > 0) datagrams.emplace_back(buf, size_t(n));
    }
    ASSERT_EQ(datagrams.size(), size_t(kSends + 1));
    ASSERT_EQ(tlsPeer->messages.size(), size_t(kSends));
    for (int i = 1; i <= kSends; ++i) {
        const std::string m = Sip("MESSAGE", i, "", "off");
        EXPECT_EQ(datagrams[size_t(i - 1)], m);
        EXPECT_EQ(tlsPeer->messages[size_t(i - 1)], m);
    }
    EXPECT_EQ(tcpGot, tcpExpected);
    EXPECT_EQ(datagrams.back(), Sip("MESSAGE", kSends + 1, "", "off"));
    server.Call([&] {
        udp.Release();
        tcp.Release();
        tls.Release();
    });
}

// A send from another thread that cannot be handed to the owning thread (it has stopped)
// is reported as 290 and leaves 290 as the last error, on every transport.
TEST(StreamHandOff, RefusedSendsAreReported) {
    ErrorSink sink;
    ServerThread server;
    std::unique_ptr<RecordingFacade> facade;
    int tcpPort = -1;
    server.Call([&] {
        facade = std::make_unique<RecordingFacade>(&server);
        ASSERT_TRUE(facade->OpenSocket(0, "127.0.0.1", 0, ""));
        ASSERT_TRUE(facade->OpenSocket(1, "127.0.0.1", 0, ""));
        std::string a;
        facade->GetLocalAddress(1, "127.0.0.1", a, tcpPort);
    });
    int phone = tlstest::ConnectBlocking(tcpPort);
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    CSocketPeerHandle udp, tcp;
    server.Call([&] {
        ASSERT_TRUE(facade->CapturePeer(0, "127.0.0.1", 5999, udp));
        tcp = facade->Events()[0].handle;
    });
    server.StopThread();
    struct {
        const char* name;
        std::function<void()> send;
        const char* type;
    } cases[] = {
        {"UDP handle", [&] { facade->SendToPeer(udp, "x", 1); }, "SocketType: UDP"},
        {"TCP handle", [&] { facade->SendToPeer(tcp, "x", 1); }, "SocketType: TCP"},
        {"UDP by address", [&] { facade->SendTo(0, "x", 1, "127.0.0.1", 5999); }, "SocketType: UDP"},
        {"TCP by address", [&] { facade->SendTo(1, "x", 1, "127.0.0.1", 5999); }, "SocketType: TCP"},
    };
    for (const auto& c : cases) {
        SetLastSocketErrorCode(0);
        c.send();
        EXPECT_EQ(GetLastSocketErrorCode(), 290) << c.name;
        EXPECT_TRUE(sink.Has(std::string("[290], SysError: Unknown [-1], ") + c.type)) << c.name;
    }
    // The facade goes on its own thread, started again for it.
    ASSERT_TRUE(server.StartThread("xKezServerThreadSIP", 4000000));
    server.Call([&] {
        udp.Release();
        tcp.Release();
        facade.reset();
    });
    close(phone);
}

}  // namespace
