// Lines against a scripted registrar on plain sockets, with the core's clock moved by
// the test: retransmission and time-outs, the wait after a 100, challenges that repeat,
// the re-registration delay for each way a 200 grants its expiry, a refused
// un-REGISTER, keep-alives on TCP, the API's errors, and which line a received request
// belongs to.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// A registrar that answers what the test tells it to, over UDP or TCP on 127.0.0.1.
class ScriptedRegistrar {
  public:
    // Closes the accepted connection and then the socket that listens or receives. A value of -1
    // marks one that was never opened, so a registrar whose Listen failed can be destroyed as
    // well.
    ~ScriptedRegistrar() {
        if (conn_ >= 0) ::close(conn_);
        if (fd_ >= 0) ::close(fd_);
    }
    // Binds to a port the system picks and reads it back, so tests can run side by side without
    // agreeing on numbers. On false, a socket that was already made stays in fd_ for the
    // destructor.
    bool Listen(int transport) {
        udp_ = transport == kTransportUDP;
        fd_ = ::socket(AF_INET, (udp_ ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        // The zeroed sin_port asks for a free port, and getsockname writes the chosen one into the
        // same structure.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        // Only TCP needs listen. The backlog lets the core connect before the test calls Receive,
        // which is where the connection is accepted.
        return udp_ || ::listen(fd_, 4) == 0;
    }
    int Port() const { return port_; }
    // The next text (a whole message, or a keep-alive on TCP); empty after `ms`.
    std::string Receive(int ms = 1000) {
        // On TCP each pass adds one read to input_ until a whole message is there. The limit `ms`
        // applies to each poll separately, so a message that arrives in pieces can take longer
        // than `ms` in total.
        for (;;) {
            if (!udp_) {
                // A buffer that begins with a double CRLF holds a keep-alive. It is returned
                // alone, and whatever follows it stays for the next call.
                if (input_.rfind("\r\n\r\n", 0) == 0) {
                    input_.erase(0, 4);
                    return "\r\n\r\n";
                }
                // The blank line ends a message. One split over several reads waits in input_, and
                // two that came in one read are handed out by two calls.
                const std::size_t head = input_.find("\r\n\r\n");
                if (head != std::string::npos) {
                    std::string msg = input_.substr(0, head + 4);  // our REGISTERs carry no body
                    input_.erase(0, head + 4);
                    return msg;
                }
            }
            // The connection is accepted on the first Receive and kept for all later ones, so a
            // registrar serves a single TCP connection.
            if (!udp_ && conn_ < 0) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, ms) != 1) return "";
                conn_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (conn_ < 0) return "";
            }
            const int fd = udp_ ? fd_ : conn_;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, ms) != 1) return "";
            char buffer[65536];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n =
                ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // A closed connection or an error gives the same empty text as a time-out.
            if (n <= 0) return "";
            // A datagram is a whole message, so it skips input_. Its sender is remembered because
            // Answer sends to the source of the latest datagram.
            if (udp_) {
                peer_ = from;
                return std::string(buffer, static_cast<std::size_t>(n));
            }
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Answers `request` with `status` and `headers` (each ending in CRLF).
    void Answer(const std::string& request, const std::string& status, const std::string& headers = "") {
        // Via, From, Call-ID and CSeq are copied from the request because the core matches an
        // answer to its transaction by them. To gains a tag, as a final answer's does. With "403
        // Forbidden" the first line becomes "SIP/2.0 403 Forbidden".
        const std::string text =
            "SIP/2.0 " + status + "\r\nVia: " + HeaderOf(request, "Via") +
            "\r\nFrom: " + HeaderOf(request, "From") + "\r\nTo: " + HeaderOf(request, "To") +
            ";tag=reg\r\nCall-ID: " + HeaderOf(request, "Call-ID") +
            "\r\nCSeq: " + HeaderOf(request, "CSeq") + "\r\n" + headers + "Content-Length: 0\r\n\r\n";
        // Both branches need an earlier Receive, which sets peer_ on UDP and conn_ on TCP.
        // MSG_NOSIGNAL turns a connection closed by the core into a failed send instead of a
        // signal that would end the test program.
        if (udp_) {
            ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        } else {
            ::send(conn_, text.data(), text.size(), MSG_NOSIGNAL);
        }
    }

  private:
    bool udp_ = true;
    // -1 means not open, or for the port not yet known.
    int fd_ = -1, conn_ = -1, port_ = -1;
    sockaddr_in peer_{};
    // TCP bytes that were read but not yet returned by Receive.
    std::string input_;
};

// Gives each test its own started core with both transports open. Tests reach it through OnOwner
// for the API calls and OnServer for the clock and internal state, and read results from its
// callback log.
class LinesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core_.Start());
        ASSERT_GT(core_.Open(kTransportUDP), 0);
        ASSERT_GT(core_.Open(kTransportTCP), 0);
        // With the timer held, a slow machine cannot add passes of its own, and the deadlines can
        // be compared exactly.
        core_.OnServer([](CMainServerSIP& s) { s.HoldTimer(true); });
    }
    void TearDown() override {
        // The callback log is printed only for a failed test, where it shows how far the line got.
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }
    // A line to the registrar, registering with `expiry`.
    void StartLine(ScriptedRegistrar& registrar, int transport, int32_t id = 1, int32_t expiry = 600) {
        // Listen must come first, because Port() is known only after the bind.
        ASSERT_TRUE(registrar.Listen(transport));
        bool ok = false;
        int32_t error = 0;
        // Both results are read right after OnOwner returns. RegisterLine runs only if AddLine
        // succeeded, so the error code belongs to the first call that failed.
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.AddLine(id, transport == kTransportUDP ? 0 : 1, "", "agent", "agent", "pw", "127.0.0.1",
                           "127.0.0.1", registrar.Port(), "", 0) &&
                 c.RegisterLine(id, expiry);
            error = c.GetLastErrorCode();
        });
        ASSERT_TRUE(ok) << error;
    }
    // One pass of the 2-second step.
    void Step() {
        core_.OnServer([](CMainServerSIP& s) { s.AdvanceClock(2000); });
    }
    bool Wait(const char* name, std::size_t count = 1) {
        // More callbacks than `count` also satisfy the wait. A test that needs an exact number has
        // to check CountNamed as well.
        return core_.log.WaitFor([&](const auto& r) { return Named(r, name) >= count; },
                                 std::chrono::milliseconds(3000));
    }
    // Seconds from now on the registration clock to the line's timer deadline; -1 when
    // it has no armed registration.
    int64_t SecondsToDeadline(int32_t id = 1) {
        // Stays -1 both when the pool has no registration for the line and when it has one that is
        // not armed.
        int64_t left = -1;
        core_.OnServer([&](CMainServerSIP& s) {
            if (const CLineReg* reg = s.LineRegistrations().Find(id); reg && reg->IsArmed())
                left = reg->Deadline() - CLineRegPool::Clock();
        });
        return left;
    }

    ServerCore core_;
};

TEST_F(LinesTest, ASilentServerGetsEightRegistersThenTheLineFails) {
    ScriptedRegistrar registrar;
    StartLine(registrar, kTransportUDP);
    std::vector<std::string> sent;
    // The limit of 12 passes ends the test even if the core never gives up; normally the failure
    // callback ends the loop earlier.
    for (int pass = 0; pass < 12 && core_.log.CountNamed("OnLineRegisterFailed") == 0; ++pass) {
        // Everything already sent is read before the clock moves on. The 300 and 100 ms are real
        // waiting time for the socket and do not move the core's clock.
        for (std::string text = registrar.Receive(300); !text.empty(); text = registrar.Receive(100))
            sent.push_back(text);
        Step();
    }
    ASSERT_TRUE(Wait("OnLineRegisterFailed"));
    // Picks up a REGISTER still in the socket when the loop ended, so that the count below is
    // complete.
    for (std::string text = registrar.Receive(200); !text.empty(); text = registrar.Receive(100))
        sent.push_back(text);
    // The first request and seven retransmissions.
    ASSERT_EQ(sent.size(), 8u);
    for (const std::string& text : sent) {
        // Retransmissions are the same request: same CSeq and branch.
        EXPECT_EQ(HeaderOf(text, "CSeq"), HeaderOf(sent[0], "CSeq"));
        EXPECT_EQ(HeaderOf(text, "Via"), HeaderOf(sent[0], "Via"));
    }
    // The registrar sent nothing, so the status and the text both come from the core itself.
    const auto failed = core_.log.Named("OnLineRegisterFailed")[0].args;
    EXPECT_EQ(failed[1].number, 408);
    EXPECT_EQ(failed[2].text, "Fail to register (time out)");
    EXPECT_EQ(SecondsToDeadline(), -1) << "the registration is gone";
}

TEST_F(LinesTest, AfterA100TheLineWaitsTwentySecondsWithoutRetransmitting) {
    ScriptedRegistrar registrar;
    StartLine(registrar, kTransportUDP);
    const std::string first = registrar.Receive();
    ASSERT_FALSE(first.empty());
    registrar.Answer(first, "100 Trying");
    ASSERT_TRUE(Wait("OnLineRegisterTrying"));
    EXPECT_EQ(SecondsToDeadline(), 20);
    // Nine passes are 18 seconds, just short of the 20-second deadline, so neither a
    // retransmission nor a failure may show yet.
    for (int pass = 0; pass < 9; ++pass) Step();
    EXPECT_EQ(registrar.Receive(300), "") << "no retransmission after a 100";
    EXPECT_EQ(core_.log.CountNamed("OnLineRegisterFailed"), 0u);
    // Three more passes make 24 seconds, which is past the deadline. The time-out is reported as
    // 408 although a 100 had arrived.
    for (int pass = 0; pass < 3; ++pass) Step();
    ASSERT_TRUE(Wait("OnLineRegisterFailed"));
    EXPECT_EQ(core_.log.Named("OnLineRegisterFailed")[0].args[1].number, 408);
}

TEST_F(LinesTest, ChallengesAreAnsweredOnceAndOnceMoreWhenStale) {
    // The list of challenges may be longer than the number of REGISTERs expected: "always 401"
    // offers three, but the core should send only two requests, the first and one with
    // credentials.
    struct Row {
        const char* name;
        std::vector<std::string> challenges;  // what each REGISTER gets
        std::size_t registers;
        int status;
    };
    const std::string plain = "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\"\r\n";
    // Both the new nonce and stale=true matter here: they tell the client that its password was
    // not refused, only the old nonce.
    const std::string stale = "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n2\", stale=true\r\n";
    const std::string proxy =
        "Proxy-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"p1\", qop=\"auth\"\r\n";
    const std::vector<Row> rows = {
        {"always 401", {plain, plain, plain}, 2, 401},
        {"a stale nonce earns one more try", {plain, stale, stale}, 3, 401},
        {"407 as well", {proxy, proxy}, 2, 407},
    };
    int32_t id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this, index 0 below could still be the failure of the row before.
        core_.log.Clear();
        ScriptedRegistrar registrar;
        // Each row needs a new id, since the core still has the earlier lines and refuses an id in
        // use.
        StartLine(registrar, kTransportUDP, ++id);
        std::size_t registers = 0;
        for (const std::string& challenge : row.challenges) {
            const std::string request = registrar.Receive();
            // No further REGISTER within a second means the core has given up, and the count stops
            // there.
            if (request.empty()) break;
            ++registers;
            // The header's name decides the status: Proxy-Authenticate goes with 407,
            // WWW-Authenticate with 401.
            const bool isProxy = challenge.rfind("Proxy", 0) == 0;
            registrar.Answer(request, isProxy ? "407 Proxy Authentication Required" : "401 Unauthorized",
                             challenge);
        }
        ASSERT_TRUE(Wait("OnLineRegisterFailed"));
        EXPECT_EQ(registrar.Receive(300), "");
        EXPECT_EQ(registers, row.registers);
        EXPECT_EQ(core_.log.Named("OnLineRegisterFailed")[0].args[1].number, row.status);
    }
}

TEST_F(LinesTest, TheGrantedExpirySetsTheReRegistration) {
    struct Row {
        const char* name;
        std::string headers;
        int64_t delay;
    };
    // The delay is the granted expiry less 5 seconds, but at least 1: 3600 gives 3595, 60 gives
    // 55, and 3 would give -2 and so gives 1. A 200 that grants no expiry gives 15.
    const std::vector<Row> rows = {
        {"Expires 3600", "Expires: 3600\r\n", 3595},
        {"Expires 3", "Expires: 3\r\n", 1},
        {"neither Expires nor a Contact expires", "", 15},
        {"Expires 0 falls back to the Contact's",
         "Expires: 0\r\nContact: <sip:agent@127.0.0.1>;expires=120\r\n", 115},
        {"only the Contact's", "Contact: <sip:agent@127.0.0.1>;expires=60\r\n", 55},
    };
    int32_t id = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        core_.log.Clear();
        ScriptedRegistrar registrar;
        StartLine(registrar, kTransportUDP, ++id);
        const std::string request = registrar.Receive();
        ASSERT_FALSE(request.empty());
        registrar.Answer(request, "200 OK", row.headers);
        ASSERT_TRUE(Wait("OnLineRegisterSuccess"));
        // An exact comparison works because the held clock does not move between the answer and
        // this check.
        EXPECT_EQ(SecondsToDeadline(id), row.delay);
    }
    // The re-registration keeps Call-ID and From tag, with a later CSeq.
    ScriptedRegistrar registrar;
    core_.log.Clear();
    StartLine(registrar, kTransportUDP, ++id);
    const std::string first = registrar.Receive();
    registrar.Answer(first, "200 OK", "Expires: 3\r\n");
    ASSERT_TRUE(Wait("OnLineRegisterSuccess"));
    // Two passes move the clock 4 seconds, past the 1-second delay that Expires 3 gives.
    Step();
    Step();
    const std::string again = registrar.Receive();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(HeaderOf(again, "Call-ID"), HeaderOf(first, "Call-ID"));
    EXPECT_EQ(HeaderOf(again, "From"), HeaderOf(first, "From"));
    // One counter serves the REGISTERs of all lines, so it has moved on at least by one.
    EXPECT_GT(std::stoul(HeaderOf(again, "CSeq")), std::stoul(HeaderOf(first, "CSeq")));
    // The re-registration is a new transaction, unlike a retransmission, which repeats the Via
    // unchanged.
    EXPECT_NE(HeaderOf(again, "Via"), HeaderOf(first, "Via")) << "a new branch";
}

TEST_F(LinesTest, KeepAlivesOnTcpAndARefusedUnregister) {
    ScriptedRegistrar registrar;
    StartLine(registrar, kTransportTCP);
    const std::string request = registrar.Receive();
    ASSERT_FALSE(request.empty());
    EXPECT_NE(HeaderOf(request, "Via").find("SIP/2.0/TCP"), std::string::npos);
    registrar.Answer(request, "200 OK", "Expires: 3600\r\n");
    ASSERT_TRUE(Wait("OnLineRegisterSuccess"));
    // Ten seconds bring one keep-alive, and the second round shows that they go on. The granted
    // 3600 seconds keep the re-registration far away, so no REGISTER can come in between.
    core_.OnServer([](CMainServerSIP& s) { s.AdvanceClock(10000); });
    EXPECT_EQ(registrar.Receive(), "\r\n\r\n");
    core_.OnServer([](CMainServerSIP& s) { s.AdvanceClock(10000); });
    EXPECT_EQ(registrar.Receive(), "\r\n\r\n");

    bool ok = false;
    // True only says that the request was started; the registrar's decision arrives later as a
    // callback.
    core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.UnRegisterLine(1); });
    ASSERT_TRUE(ok);
    const std::string unregister = registrar.Receive();
    // An expiry of 0 is how SIP removes a binding, and the kept Call-ID ties the request to the
    // registration it ends.
    EXPECT_EQ(HeaderOf(unregister, "Expires"), "0");
    EXPECT_EQ(HeaderOf(unregister, "Call-ID"), HeaderOf(request, "Call-ID"));
    registrar.Answer(unregister, "403 Forbidden");
    ASSERT_TRUE(Wait("OnLineUnRegisterFailed"));
    const auto failed = core_.log.Named("OnLineUnRegisterFailed")[0].args;
    EXPECT_EQ(failed[1].number, 403);
    // The text is the reason phrase of the registrar's status line, whereas a time-out has the
    // core's own text.
    EXPECT_EQ(failed[2].text, "Forbidden");
}

TEST_F(LinesTest, OperationErrors) {
    ScriptedRegistrar registrar;
    ASSERT_TRUE(registrar.Listen(kTransportUDP));
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ASSERT_TRUE(
            c.AddLine(1, 0, "", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1", registrar.Port(), "", 0));
        // The id alone makes this a duplicate, even with another server port.
        EXPECT_FALSE(c.AddLine(1, 0, "", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1", 5060, "", 0));
        EXPECT_EQ(c.GetLastErrorCode(), 230);
        EXPECT_FALSE(c.RegisterLine(2, 60));
        EXPECT_EQ(c.GetLastErrorCode(), 226);
        EXPECT_FALSE(c.UnRegisterLine(2));
        EXPECT_EQ(c.GetLastErrorCode(), 226);
        EXPECT_FALSE(c.UnRegisterLine(1));
        EXPECT_EQ(c.GetLastErrorCode(), 242);
        // An expiry that no 16-bit field could hold, and none at all.
        EXPECT_FALSE(c.RegisterLine(1, 0));
        EXPECT_EQ(c.GetLastErrorCode(), 247);
        EXPECT_FALSE(c.RegisterLine(1, -5));
        EXPECT_EQ(c.GetLastErrorCode(), 247);
        // 86400 is above 65535, so it would be cut short if the expiry passed through 16 bits
        // anywhere on its way to the header.
        EXPECT_TRUE(c.RegisterLine(1, 86400));
    });
    const std::string first = registrar.Receive();
    EXPECT_EQ(HeaderOf(first, "Expires"), "86400");
    // Registering again drops the first registration silently and starts a new Call-ID.
    core_.OnOwner([&](CLoggingOwnerSIP& c) { EXPECT_TRUE(c.RegisterLine(1, 40000)); });
    const std::string second = registrar.Receive();
    EXPECT_EQ(HeaderOf(second, "Expires"), "40000");
    EXPECT_NE(HeaderOf(second, "Call-ID"), HeaderOf(first, "Call-ID"));
    // The dropped request is answered first and without an expiry. If it counted, there would be a
    // second success callback.
    registrar.Answer(first, "200 OK");
    registrar.Answer(second, "200 OK", "Expires: 40000\r\n");
    ASSERT_TRUE(Wait("OnLineRegisterSuccess"));
    // 40000 less 5, so the deadline follows the second registration's answer.
    EXPECT_EQ(SecondsToDeadline(), 39995);
    // Wait returns at the first success, so a late second one gets time to show up before the
    // exact count.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(core_.log.CountNamed("OnLineRegisterSuccess"), 1u)
        << "the dropped one's answer counts for nothing";
}

TEST_F(LinesTest, ReceivedRequestsFindTheirLine) {
    core_.OnOwner([](CLoggingOwnerSIP& c) {
        ASSERT_TRUE(c.AddLine(1, 0, "", "sales", "sales", "", "example.com", "127.0.0.1", 7001, "", 0));
        ASSERT_TRUE(c.AddLine(2, 0, "", "support", "support", "", "example.com", "127.0.0.1", 7001, "", 0));
        ASSERT_TRUE(c.AddLine(3, 3, "", "out", "out", "", "example.com", "127.0.0.1", 7003, "", 0));
        ASSERT_TRUE(c.AddLine(4, 0, "", "", "", "", "", "255.255.255.255", -1, "", 0));
        ASSERT_TRUE(c.AddLine(5, 1, "", "", "", "", "", "255.255.255.255", 0, "", 0));
        ASSERT_TRUE(c.AddLine(6, 1, "", "only", "only", "", "example.com", "127.0.0.1", 7006, "", 0));
    });
    core_.OnServer([](CMainServerSIP& s) {
        struct Row {
            const char* name;
            int transport;
            int port;
            const char* user;
            int32_t line;  // 0: none
        };
        const std::vector<Row> rows = {
            {"two lines at one server: the one whose address holds the user", 0, 7001, "SUPPORT", 2},
            {"the other", 0, 7001, "sales", 1},
            {"neither holds the user", 0, 7001, "nobody", 0},
            {"an outbound-only line is never matched", 0, 7003, "out", 0},
            // Over TCP a request comes on the line's own connection.
            {"the one line at a server, whatever the user", 1, 7006, "someone", 6},
            {"another server", 0, 7999, "sales", 0},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            CAddrSIP source;
            if (row.transport == 1) {
                source = s.Lines().Find(6)->ServerAddress();
            } else {
                ASSERT_TRUE(s.CapturePeerSIP(row.transport, "127.0.0.1", row.port, source));
            }
            const CLineEntrySIP* line = s.Lines().FindLineForRequest(row.user, source);
            // Zero can stand for no line because the ids above start at 1.
            EXPECT_EQ(line ? line->Id() : 0, row.line);
        }
        // Port 7999 is no line's server, so the transport alone selects the catch-all line.
        CAddrSIP udp, tcp;
        ASSERT_TRUE(s.CapturePeerSIP(0, "127.0.0.1", 7999, udp));
        ASSERT_TRUE(s.CapturePeerSIP(1, "127.0.0.1", 7999, tcp));
        ASSERT_NE(s.Lines().FindCatchAllLine(udp), nullptr);
        EXPECT_EQ(s.Lines().FindCatchAllLine(udp)->Id(), 4);
        ASSERT_NE(s.Lines().FindCatchAllLine(tcp), nullptr);
        EXPECT_EQ(s.Lines().FindCatchAllLine(tcp)->Id(), 5);
        EXPECT_TRUE(s.Lines().Find(4)->IsCatchAll());
        EXPECT_FALSE(s.Lines().Find(4)->ServerAddress().HasPeer()) << "the catch-all line captures nothing";
    });
}

}  // namespace
}  // namespace sipcoretest
