// The registrar of local users over real sockets: the host decides every first
// registration, nonces are single-use, short-lived and tied to the challenged address,
// refreshes are answered at once, every binding expires, aliases come and go with their
// registration, and the pending table stays within its cap.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "sip/core/digest_auth.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// A parameter of an auth header ("nonce" of `Digest realm="x", nonce="y"`), unquoted.
std::string AuthParam(const std::string& header, const std::string& name) {
    // Finds the first `name=` and takes the value up to the closing quote, or up to the next comma
    // when it is unquoted. From `Digest realm="x", nonce="y"` the name nonce gives y; `stale=true`
    // gives true. A missing parameter gives an empty string, and a value without its end mark runs
    // to the end of the header.
    const std::size_t at = header.find(name + "=");
    if (at == std::string::npos) return "";
    std::size_t start = at + name.size() + 1;
    const bool quoted = start < header.size() && header[start] == '"';
    if (quoted) ++start;
    const std::size_t end = header.find(quoted ? "\"" : ",", start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// One phone: a socket, its Contact user and its REGISTERs.
struct Phone {
    // Must be connected through the fixture's Connect before a REGISTER is built, because its
    // local port is written into the Via and the Contact.
    SipPeer peer;
    std::string user = "alice";
    std::string contactUser = "alice";
    std::string password = "secret";
    std::string callId = "reg-1";
    int cseq = 0;
    std::string transport = "UDP";

    std::string Register(const std::string& extra, const std::string& auth = "") {
        // Each REGISTER gets a new CSeq and, through it, a new Via branch: Call-ID reg-1 with CSeq
        // 2 gives z9hG4bKreg-12. That makes it a new transaction and not a resend, so a test that
        // wants to send the same message twice must keep the string.
        ++cseq;
        const std::string uri = "sip:127.0.0.1";
        // Both `auth` and `extra` are pasted in as whole header lines, so each must be empty or
        // end with CRLF; otherwise Content-Length would run into them.
        return "REGISTER " + uri + " SIP/2.0\r\nVia: SIP/2.0/" + transport +
               " 127.0.0.1:" + std::to_string(peer.LocalPort()) + ";branch=z9hG4bK" + callId +
               std::to_string(cseq) + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + user +
               "@127.0.0.1>;tag=f" + callId + "\r\nTo: <sip:" + user + "@127.0.0.1>\r\nCall-ID: " + callId +
               "\r\nCSeq: " + std::to_string(cseq) + " REGISTER\r\nContact: <sip:" + contactUser +
               "@127.0.0.1:" + std::to_string(peer.LocalPort()) + ">\r\nUser-Agent: phone/1\r\n" + auth +
               extra + "Content-Length: 0\r\n\r\n";
    }
    // Credentials for `nonce` (the plain form our challenges ask for).
    std::string Credentials(const std::string& nonce, const std::string& name = "",
                            const std::string& pass = "") {
        // An empty name or password means the phone's own, so a test can falsify one of them and
        // leave the other right.
        const std::string u = name.empty() ? user : name;
        // The method, URI and realm must be those that Register and the challenge use, since they
        // all go into the digest. The server would otherwise compute another response and the
        // credentials would count as wrong.
        const CSysStringA response = VerifyDigestSIP(u.c_str(), (pass.empty() ? password : pass).c_str(),
                                                     "REGISTER", "sip:127.0.0.1", "127.0.0.1", nonce.c_str());
        return "Authorization: Digest username=\"" + u + "\", realm=\"127.0.0.1\", nonce=\"" + nonce +
               "\", uri=\"sip:127.0.0.1\", response=\"" + response.GetText() + "\", algorithm=MD5\r\n";
    }
    // Sends `text` and gives the answers up to the first final one (or all within `ms`).
    std::vector<std::string> Exchange(const std::string& text, int ms = 2000) {
        // The number of answers tells the tests what happened: two are a 100 and a final answer,
        // one is either a bare 100 with the host still to decide or a refresh answered at once,
        // and none means the message was dropped. When no final answer comes, the call lasts until
        // a receive has waited the full `ms`.
        std::vector<std::string> answers;
        if (!peer.Send(text)) return answers;
        for (;;) {
            std::string answer = peer.Receive(ms);
            if (answer.empty()) return answers;
            answers.push_back(answer);
            if (StatusOf(answer) >= 200) return answers;
        }
    }
};

// Holds one core with a UDP and a TCP port and the account alice. The usual path is Connect,
// Challenge for a nonce, a second REGISTER with credentials, RegId for the id the host was given,
// and then the host's decision on that id; RegisterFully runs all but the Connect. The clock is
// held, so nonces, bindings and pending entries age only through Advance.
class RegistrarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core_.Start());
        udpPort_ = core_.Open(kTransportUDP);
        tcpPort_ = core_.Open(kTransportTCP);
        ASSERT_GT(udpPort_, 0);
        ASSERT_GT(tcpPort_, 0);
        // The codec list "0 8" is read back through an alias in
        // VerifiedUnregisterAndTheAliasLifeCycle.
        core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AddUser("alice", "secret", "0 8")); });
        // The tests move the clock themselves.
        core_.OnServer([](CMainServerSIP& s) { s.HoldTimer(true); });
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }
    bool Connect(Phone& phone, int transport = kTransportUDP) {
        // The Via written by Register has to name the transport the socket really uses, so the two
        // are set together.
        phone.transport = transport == kTransportUDP ? "UDP" : "TCP";
        return phone.peer.Connect(transport, transport == kTransportUDP ? udpPort_ : tcpPort_);
    }
    // The nonce of a 401 to a REGISTER without credentials.
    std::string Challenge(Phone& phone, const std::string& extra = "Expires: 60\r\n") {
        const auto answers = phone.Exchange(phone.Register(extra));
        // Reports with ADD_FAILURE because an ASSERT cannot be used in a function that returns a
        // value. The test goes on with an empty nonce, and the failure is already recorded.
        if (answers.size() != 2 || StatusOf(answers[0]) != 100 || StatusOf(answers[1]) != 401) {
            ADD_FAILURE() << "no challenge: " << answers.size();
            return "";
        }
        return AuthParam(HeaderOf(answers[1], "WWW-Authenticate"), "nonce");
    }
    // The registration id of the `n`th OnRegisterUser (1-based), -1 after a wait without.
    int32_t RegId(std::size_t n = 1) {
        // `n` counts from the last Clear of the log, so a test that does not clear it must count
        // the registrations of its earlier phones too.
        if (!core_.log.WaitFor([&](const auto& r) { return Named(r, "OnRegisterUser") >= n; },
                               std::chrono::milliseconds(3000)))
            return -1;
        return static_cast<int32_t>(core_.log.Named("OnRegisterUser")[n - 1].args[5].number);
    }
    // Challenge, credentials, the host's AuthRegister: the 200.
    std::string RegisterFully(Phone& phone, const std::string& extra = "Expires: 60\r\n") {
        const std::string nonce = Challenge(phone, extra);
        // Counted before the credentials are sent, so the id taken is that of this registration:
        // with two events already in the log, RegId waits for the third.
        const std::size_t before = core_.log.CountNamed("OnRegisterUser");
        const auto answers = phone.Exchange(phone.Register(extra, phone.Credentials(nonce)), 500);
        EXPECT_EQ(answers.size(), 1u) << "only a 100 before the host decides";
        const int32_t id = RegId(before + 1);
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AuthRegister(id); });
        EXPECT_TRUE(ok);
        // The final answer arrives on the same socket after the host's decision. It is returned
        // unchecked, so the caller must look at its status.
        return phone.peer.Receive();
    }
    bool Registered(const char* user) {
        bool registered = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { registered = c.IsUserRegistered(user); });
        return registered;
    }
    void Advance(uint64_t ms) {
        core_.OnServer([&](CMainServerSIP& s) { s.AdvanceClock(ms); });
    }

    ServerCore core_;
    int udpPort_ = -1, tcpPort_ = -1;
};

TEST_F(RegistrarTest, FirstRegistrationIsChallengedThenDecidedByTheHost) {
    // Each transport gets an account of its own, because alice is still bound from the UDP round
    // when the TCP round starts.
    core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AddUser("carol", "pass", "")); });
    for (int transport : {kTransportUDP, kTransportTCP}) {
        SCOPED_TRACE(transport);
        // RegId() and the check for one OnRegisterUserSuccess both count from the start of the
        // log, so each round needs an empty one.
        core_.log.Clear();
        Phone phone;
        const std::string user = transport == kTransportUDP ? "alice" : "carol";
        phone.user = phone.contactUser = user;
        phone.password = transport == kTransportUDP ? "secret" : "pass";
        phone.callId = "first-" + std::to_string(transport);
        ASSERT_TRUE(Connect(phone, transport));
        const auto challenge = phone.Exchange(phone.Register("Expires: 60\r\n"));
        ASSERT_EQ(challenge.size(), 2u);
        EXPECT_EQ(StatusOf(challenge[0]), 100);
        ASSERT_EQ(StatusOf(challenge[1]), 401);
        const std::string www = HeaderOf(challenge[1], "WWW-Authenticate");
        EXPECT_EQ(AuthParam(www, "realm"), "127.0.0.1") << www;
        // Without qop the digest has no client nonce and no count, which is the form Credentials
        // computes.
        EXPECT_EQ(www.find("qop"), std::string::npos) << www;
        // The first REGISTER carried no nonce, so there is none that could have gone stale.
        EXPECT_EQ(www.find("stale"), std::string::npos) << www;
        const std::string nonce = AuthParam(www, "nonce");
        ASSERT_FALSE(nonce.empty());

        const auto pending = phone.Exchange(phone.Register("Expires: 60\r\n", phone.Credentials(nonce)), 500);
        ASSERT_EQ(pending.size(), 1u) << "the host decides, so only a 100 comes";
        EXPECT_EQ(StatusOf(pending[0]), 100);
        const int32_t id = RegId();
        ASSERT_GT(id, 0);
        // Arguments 0 and 2 are the user and the User-Agent of the REGISTER, 4 is the port of the
        // phone's socket, and 5, which RegId reads, is the id the host must give back in its
        // decision.
        const auto event = core_.log.Named("OnRegisterUser")[0].args;
        EXPECT_EQ(event[0].text, user);
        EXPECT_EQ(event[1].text, "127.0.0.1");
        EXPECT_EQ(event[2].text, "phone/1");
        EXPECT_EQ(event[3].text, "127.0.0.1");
        EXPECT_EQ(event[4].number, phone.peer.LocalPort());
        // Right credentials alone bind nothing; the binding exists only after the host's
        // AuthRegister.
        EXPECT_FALSE(Registered(user.c_str()));

        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AuthRegister(id); });
        ASSERT_TRUE(ok);
        const std::string granted = phone.peer.Receive();
        ASSERT_EQ(StatusOf(granted), 200) << granted;
        EXPECT_EQ(HeaderOf(granted, "Expires"), "30") << "the default setting wins over the client's 60";
        EXPECT_NE(HeaderOf(granted, "Contact").find("expires=30"), std::string::npos) << granted;
        EXPECT_TRUE(core_.log.WaitFor([&](const auto& r) { return Named(r, "OnRegisterUserSuccess") == 1; }));
        EXPECT_TRUE(Registered("alice"));

        // A refresh from the bound phone: 200 at once, no 100, no challenge, no event.
        const std::size_t events = core_.log.Count();
        const auto refresh = phone.Exchange(phone.Register("Expires: 60\r\n"));
        // The refresh has the same Call-ID and Contact, a higher CSeq and no credentials. A single
        // answer shows that the 100 and the challenge of a first registration were both left out.
        ASSERT_EQ(refresh.size(), 1u);
        EXPECT_EQ(StatusOf(refresh[0]), 200);
        EXPECT_EQ(HeaderOf(refresh[0], "Expires"), "30");
        EXPECT_EQ(core_.log.Count(), events);
    }
}

TEST_F(RegistrarTest, CapturedCredentialsCannotBeReplayed) {
    Phone phone;
    ASSERT_TRUE(Connect(phone));
    const std::string nonce = Challenge(phone);
    // Kept as a string because the rows below send it again byte for byte; calling Register again
    // would raise the CSeq and change the branch.
    const std::string credentialed = phone.Register("Expires: 60\r\n", phone.Credentials(nonce));
    ASSERT_EQ(phone.Exchange(credentialed, 500).size(), 1u);
    ASSERT_GT(RegId(), 0);

    // A nonce nobody used yet, presented from an address it was not issued to.
    Phone other;
    other.callId = "other";
    ASSERT_TRUE(Connect(other));
    // This nonce is never used by the phone that got it, so in the last row only the sending
    // address can be the reason for the refusal.
    const std::string unused = Challenge(other);
    struct Row {
        const char* name;
        const char* bindIp;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"the same text again from another port", "127.0.0.1", credentialed},
        {"the same text from another address", "127.0.0.2", credentialed},
        {"an unused nonce from another address", "127.0.0.2",
         other.Register("Expires: 60\r\n", other.Credentials(unused))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string& text = row.text;
        // A plain socket is used because the row chooses the source address. The Via in the text
        // still names the first phone's port, but it carries rport, so the answers come back to
        // the address and port the message came from.
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in local{};
        // The port stays 0, so bind picks a free one. That is how the first row comes from another
        // port of the same address.
        local.sin_family = AF_INET;
        inet_pton(AF_INET, row.bindIp, &local.sin_addr);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        server.sin_port = htons(static_cast<uint16_t>(udpPort_));
        ASSERT_EQ(
            ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server),
            static_cast<ssize_t>(text.size()));
        std::vector<int> statuses;
        std::string last;
        // Two messages are expected, a 100 and a 401. A poll that times out ends the loop early,
        // and the shorter list then fails the comparison.
        for (int i = 0; i < 2; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            last.assign(buffer, static_cast<std::size_t>(n));
            statuses.push_back(StatusOf(last));
        }
        ::close(fd);
        EXPECT_EQ(statuses, (std::vector<int>{100, 401}));
        // stale=true tells the client that its nonce was refused and not its password, so it may
        // try again with the new nonce without asking the user.
        EXPECT_EQ(AuthParam(HeaderOf(last, "WWW-Authenticate"), "stale"), "true") << last;
    }
    EXPECT_EQ(core_.log.CountNamed("OnRegisterUser"), 1u) << "the host was asked once";

    // A nonce that outlived its minute is stale too, even from the challenged phone.
    Phone late;
    late.callId = "late";
    ASSERT_TRUE(Connect(late));
    const std::string old = Challenge(late);
    // One second more than the minute a nonce lives. The clock is held, so the age comes from this
    // call and not from how long the test took.
    Advance(61000);
    const auto answers = late.Exchange(late.Register("Expires: 60\r\n", late.Credentials(old)));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(StatusOf(answers[1]), 401);
    EXPECT_EQ(AuthParam(HeaderOf(answers[1], "WWW-Authenticate"), "stale"), "true");
    // Its fresh nonce works.
    const std::string fresh = AuthParam(HeaderOf(answers[1], "WWW-Authenticate"), "nonce");
    // Only a 100 comes back, so the fresh nonce was accepted and the host is asked. This is the
    // second OnRegisterUser of the test, after that of the first phone.
    EXPECT_EQ(late.Exchange(late.Register("Expires: 60\r\n", late.Credentials(fresh)), 500).size(), 1u);
    EXPECT_GT(RegId(2), 0);
}

TEST_F(RegistrarTest, IntakeCasesGetTheirAnswers) {
    struct Row {
        const char* name;
        // Builds the second REGISTER of the phone from the nonce of its challenge (or, with
        // `challenge` false, the only one).
        std::function<std::string(Phone&, const std::string& nonce)> text;
        bool challenge;
        std::vector<int> statuses;
        const char* reason;
        bool stale = false;
    };
    const std::vector<Row> rows = {
        {"credentials of another user",
         [](Phone& p, const std::string& n) { return p.Register("", p.Credentials(n, "mallory", "secret")); },
         true,
         {100, 403},
         "Does not match"},
        {"credentials of the To user in another case",
         [](Phone& p, const std::string& n) { return p.Register("", p.Credentials(n, "ALICE")); },
         true,
         {100},
         nullptr},
        {"a nonce we never issued",
         [](Phone& p, const std::string&) { return p.Register("", p.Credentials("0123456789abcdef")); },
         true,
         {100, 401},
         "Unauthorized"},
        {"an un-REGISTER of a phone that is not bound",
         [](Phone& p, const std::string&) { return p.Register("Expires: 0\r\n"); },
         false,
         {100, 404},
         "Not Found"},
        {"an un-REGISTER by Contact expires of an unbound phone",
         [](Phone& p, const std::string& n) {
             // Without an Expires header, the lifetime can come only from the Contact. The
             // replacement puts the parameter after the closing bracket, giving
             // `<sip:alice@...>;expires=0`, where it belongs to the header and not to the URI.
             std::string text = p.Register("", p.Credentials(n));
             text.replace(text.find(">\r\nUser-Agent"), 1, ">;expires=0");
             return text;
         },
         true,
         {100, 404},
         "Not Found"},
        {"no Contact at all",
         [](Phone& p, const std::string&) {
             std::string text = p.Register("");
             const std::size_t at = text.find("Contact:");
             // Removes the whole line with its CRLF: from `at` to the line end plus 2. Leaving the
             // CRLF behind would make an empty line, which ends the headers.
             text.erase(at, text.find("\r\n", at) + 2 - at);
             return text;
         },
         false,
         {},
         nullptr},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Phone phone;
        // A Call-ID for each row keeps it clear of what the registrar still holds from the row
        // before; the second row, for one, is left waiting for the host.
        phone.callId = "intake-" + std::to_string(++n);
        ASSERT_TRUE(Connect(phone));
        // Rows without a challenge send their text as the phone's first REGISTER, and the empty
        // nonce is ignored by their builder.
        const std::string nonce = row.challenge ? Challenge(phone) : "";
        const auto answers = phone.Exchange(row.text(phone, nonce), 700);
        std::vector<int> statuses;
        for (const std::string& a : answers) statuses.push_back(StatusOf(a));
        EXPECT_EQ(statuses, row.statuses);
        if (row.reason && !answers.empty()) {
            // "SIP/2.0 " is 8 characters and "403 " is 4, so the reason starts at 12 and runs to
            // the first line end.
            EXPECT_EQ(answers.back().substr(12, answers.back().find("\r\n") - 12), row.reason);
        }
    }
    // The other rows are settled by the registrar itself. The pending one is never decided, so
    // alice must still be unregistered.
    EXPECT_EQ(core_.log.CountNamed("OnRegisterUser"), 1u) << "only the case-blind username reached the host";
    EXPECT_FALSE(Registered("alice"));
}

TEST_F(RegistrarTest, HostDecisionsAndTheirErrors) {
    core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AttackDetectBruteForceSIP(3, 60)); });
    // Three wrong passwords from one source: 403 each, a failure event each, and the
    // brute-force report with method and count.
    Phone guesser;
    ASSERT_TRUE(Connect(guesser));
    for (int i = 0; i < 3; ++i) {
        // The same phone is used for all three tries, so they share one source address; only the
        // Call-ID and the password change.
        Phone& phone = guesser;
        phone.callId = "bad-" + std::to_string(i);
        phone.password = "guess" + std::to_string(i);
        const std::string nonce = Challenge(phone);
        // A wrong password is not refused here. The nonce is good and the username matches, so the
        // registration waits for the host like any other.
        ASSERT_EQ(phone.Exchange(phone.Register("", phone.Credentials(nonce)), 500).size(), 1u);
        const int32_t id = RegId(static_cast<std::size_t>(i) + 1);
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AuthRegister(id); });
        // True means that the id was found and the decision carried out, not that the password was
        // right; the phone still gets a 403.
        EXPECT_TRUE(ok);
        const std::string answer = phone.peer.Receive();
        // The 33 characters include the CR, so the check also fails if anything follows the
        // reason. The 23 characters for the rejected phone below take in the CR and LF in the same
        // way.
        EXPECT_EQ(answer.substr(0, 33), "SIP/2.0 403 Forbidden (Bad auth)\r");
    }
    ASSERT_TRUE(core_.log.WaitFor([&](const auto& r) {
        return Named(r, "OnAttackDetectedBruteForceSIP") == 1 && Named(r, "OnRegisterUserFailed") == 3;
    }));
    const auto report = core_.log.Named("OnAttackDetectedBruteForceSIP")[0].args;
    EXPECT_EQ(report[0].text, "REGISTER");
    EXPECT_EQ(report[1].number, 3);
    EXPECT_FALSE(Registered("alice"));

    // RejectRegister without a reason sends 403 Forbidden; ids that do not exist fail
    // with 231; a registration for a name that is no account is answered 404 with 224.
    Phone phone;
    phone.callId = "reject";
    ASSERT_TRUE(Connect(phone));
    std::string nonce = Challenge(phone);
    ASSERT_EQ(phone.Exchange(phone.Register("", phone.Credentials(nonce)), 500).size(), 1u);
    // The three failed tries took the first three events of this log, so the rejected phone's is
    // the fourth.
    int32_t id = RegId(4);
    bool ok = false;
    int32_t error = 0;
    // The status -1 and the empty text leave both to the core, which sends 403 Forbidden.
    core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.RejectRegister(id, -1, ""); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(phone.peer.Receive().substr(0, 23), "SIP/2.0 403 Forbidden\r\n");
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        EXPECT_FALSE(c.AuthRegister(12345678));
        EXPECT_EQ(c.GetLastErrorCode(), 231);
        EXPECT_FALSE(c.AcceptRegister(-1));
        EXPECT_FALSE(c.RejectRegister(0, 500, "x"));
        EXPECT_FALSE(c.AttachRegister(12345678, "desk"));
        EXPECT_EQ(c.GetLastErrorCode(), 231);
    });
    Phone stranger;
    // Nobody added bob. He is challenged and handed to the host all the same, and the missing
    // account shows only when the host accepts: the call fails with 224 and the phone gets its
    // 404.
    stranger.user = stranger.contactUser = "bob";
    stranger.callId = "stranger";
    ASSERT_TRUE(Connect(stranger));
    nonce = Challenge(stranger);
    ASSERT_EQ(stranger.Exchange(stranger.Register("", stranger.Credentials(nonce)), 500).size(), 1u);
    id = RegId(5);
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ok = c.AcceptRegister(id);
        error = c.GetLastErrorCode();
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, 224);
    EXPECT_EQ(StatusOf(stranger.peer.Receive()), 404);
}

TEST_F(RegistrarTest, ExpiryFollowsTheSettingAndEveryBindingRunsOut) {
    struct Row {
        const char* name;
        int32_t setting;
        const char* expires;  // the client's header, null for none
        const char* granted;
    };
    const std::vector<Row> rows = {
        {"no Expires header: 30 s whatever the setting", 120, nullptr, "30"},
        {"the setting over the client's value", 120, "3600", "120"},
        {"the client's value when the setting is -1", -1, "45", "45"},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        core_.OnOwner([&](CLoggingOwnerSIP& c) { c.RegisterUserExpiry(row.setting); });
        Phone phone;
        phone.callId = "expiry-" + std::to_string(++n);
        // Another Contact user and Call-ID in each round make it a first registration again,
        // although alice may still be bound from the round before.
        phone.contactUser = "alice-0x" + std::to_string(n);  // not the account name
        ASSERT_TRUE(Connect(phone));
        const std::string extra = row.expires ? std::string("Expires: ") + row.expires + "\r\n" : "";
        const std::string granted = RegisterFully(phone, extra);
        ASSERT_EQ(StatusOf(granted), 200) << granted;
        EXPECT_EQ(HeaderOf(granted, "Expires"), row.granted);
        // Bound under its own Contact user: the refresh is answered at once.
        const auto refresh = phone.Exchange(phone.Register(extra));
        ASSERT_EQ(refresh.size(), 1u);
        EXPECT_EQ(StatusOf(refresh[0]), 200);
        EXPECT_EQ(HeaderOf(refresh[0], "Expires"), row.granted);
    }

    // The last binding has 45 s: it outlives them by more than 10 and at most 30 s.
    core_.log.Clear();
    // 50 s is past the granted 45, and alice is still there. At 80 s she must be gone, although
    // the second row was granted 120 s: its binding no longer counts after the later registration.
    Advance(50000);
    EXPECT_TRUE(Registered("alice"));
    Advance(30000);
    ASSERT_TRUE(core_.log.WaitFor([&](const auto& r) { return Named(r, "OnUnRegisterUser") == 1; }));
    EXPECT_EQ(core_.log.Named("OnUnRegisterUser")[0].args[0].text, "alice");
    // 0 stands for a binding that ran out; a phone that signs off itself gives 1, as the alias
    // test shows.
    EXPECT_EQ(core_.log.Named("OnUnRegisterUser")[0].args[1].number, 0);
    EXPECT_FALSE(Registered("alice"));
}

TEST_F(RegistrarTest, VerifiedUnregisterAndTheAliasLifeCycle) {
    // With the setting at -1 the client's own value counts, so the 600 s it asks for are granted.
    core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.RegisterUserExpiry(-1)); });
    Phone phone;
    phone.callId = "alias";
    phone.contactUser = "desk-phone";
    ASSERT_TRUE(Connect(phone));
    const std::string nonce = Challenge(phone);
    ASSERT_EQ(phone.Exchange(phone.Register("Expires: 600\r\n", phone.Credentials(nonce)), 500).size(), 1u);
    const int32_t id = RegId();
    bool ok = false;
    // The alias has to be attached while the registration is still pending: the decision that
    // follows binds the phone under the name attached by then, so desk becomes registered and
    // alice does not.
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        // A main account cannot become an alias; an existing alias is replaced.
        EXPECT_FALSE(c.AttachRegister(id, "ALICE"));
        EXPECT_EQ(c.GetLastErrorCode(), 252);
        EXPECT_TRUE(c.AttachRegister(id, "desk"));
        EXPECT_TRUE(c.AttachRegister(id, "desk"));
        ok = c.AuthRegister(id);
    });
    ASSERT_TRUE(ok);
    ASSERT_EQ(StatusOf(phone.peer.Receive()), 200);
    ASSERT_TRUE(core_.log.WaitFor([&](const auto& r) { return Named(r, "OnRegisterUserSuccess") == 1; }));
    EXPECT_EQ(core_.log.Named("OnRegisterUserSuccess")[0].args[0].text, "desk");
    EXPECT_TRUE(Registered("desk"));
    EXPECT_FALSE(Registered("alice"));
    CSysStringA codecs;
    // The name is written "Desk" to show that aliases are found whatever the case of their
    // letters.
    core_.OnOwner([&](CLoggingOwnerSIP& c) { EXPECT_TRUE(c.GetUserCodecList("Desk", codecs)); });
    EXPECT_STREQ(codecs.GetText(), "0 8") << "an alias reads its main account's codecs";

    // Un-REGISTER: challenged, then verified against the main account's password.
    const auto challenge = phone.Exchange(phone.Register("Expires: 0\r\n"));
    // A refresh from a bound phone needs no credentials, but ending the binding does, so even the
    // phone that holds it is challenged first.
    ASSERT_EQ(challenge.size(), 2u);
    ASSERT_EQ(StatusOf(challenge[1]), 401);
    const std::string again = AuthParam(HeaderOf(challenge[1], "WWW-Authenticate"), "nonce");
    const auto bye = phone.Exchange(phone.Register("Expires: 0\r\n", phone.Credentials(again)));
    ASSERT_EQ(bye.size(), 2u);
    EXPECT_EQ(StatusOf(bye[1]), 200);
    ASSERT_TRUE(core_.log.WaitFor([&](const auto& r) { return Named(r, "OnUnRegisterUser") == 1; }));
    EXPECT_EQ(core_.log.Named("OnUnRegisterUser")[0].args[0].text, "desk");
    EXPECT_EQ(core_.log.Named("OnUnRegisterUser")[0].args[1].number, 1);
    // The alias went once the un-REGISTER was handled; the main account stays.
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        EXPECT_FALSE(c.IsUserExist("desk"));
        EXPECT_TRUE(c.IsUserExist("alice"));
    });
    // The same un-REGISTER again: its nonce is spent.
    const auto replay = phone.Exchange(phone.Register("Expires: 0\r\n", phone.Credentials(again)));
    // The answer is 404 and not a 401 marked stale: with the binding gone, it is the same answer
    // an unbound phone gets for an un-REGISTER in IntakeCasesGetTheirAnswers.
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(StatusOf(replay[1]), 404) << "nothing is bound any more";
}

TEST_F(RegistrarTest, RemovingAMainAccountTakesItsAliasesQuietly) {
    Phone phone;
    phone.callId = "remove";
    ASSERT_TRUE(Connect(phone));
    const std::string nonce = Challenge(phone);
    ASSERT_EQ(phone.Exchange(phone.Register("", phone.Credentials(nonce)), 500).size(), 1u);
    const int32_t id = RegId();
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ASSERT_TRUE(c.AttachRegister(id, "desk"));
        ASSERT_TRUE(c.AcceptRegister(id));
    });
    ASSERT_EQ(StatusOf(phone.peer.Receive()), 200);
    ASSERT_TRUE(Registered("desk"));
    const std::size_t events = core_.log.Count();
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        // The account was added as "alice", so this also shows that removal ignores case.
        c.RemoveUser("Alice");
        EXPECT_FALSE(c.IsUserExist("alice"));
        EXPECT_FALSE(c.IsUserExist("desk"));
        EXPECT_EQ(c.GetUserRegisterTime("desk"), -1);
        EXPECT_EQ(c.GetLastErrorCode(), 224);
    });
    // Asked of the server itself, because once both names are gone a binding left behind could not
    // be seen through the user calls.
    core_.OnServer([](CMainServerSIP& s) { EXPECT_EQ(s.Users().BindingCount(), 0u); });
    // Nothing is bound any more: the same phone's REGISTER is challenged again.
    EXPECT_FALSE(Challenge(phone).empty());
    // Removing the account raises no OnUnRegisterUser, although a registered phone was dropped.
    // The new challenge adds no event either, since the host is asked only after credentials.
    EXPECT_EQ(core_.log.Count(), events);
}

TEST_F(RegistrarTest, FreshCallIdsBeyondTheCapAreDropped) {
    // The limit is on Call-IDs held, so three phones are enough to fill the table in this test.
    core_.OnServer([](CMainServerSIP& s) { s.Registrations().SetLimit(3); });
    Phone phone;
    ASSERT_TRUE(Connect(phone));
    for (int i = 0; i < 10; ++i) {
        phone.callId = "flood-" + std::to_string(i);
        // The first three get a 100 and a 401. From flood-3 on nothing at all comes back, not even
        // an error, so a shorter wait is enough to see the silence.
        const auto answers = phone.Exchange(phone.Register(""), i < 3 ? 2000 : 300);
        EXPECT_EQ(answers.size(), i < 3 ? 2u : 0u) << i;
    }
    // A Call-ID the table holds is still served.
    phone.callId = "flood-1";
    EXPECT_EQ(phone.Exchange(phone.Register("")).size(), 2u);
    uint32_t count = 0;
    core_.OnServer([&](CMainServerSIP& s) { count = s.Registrations().Count(); });
    // Serving flood-1 again used its existing entry, so the count stays at the limit.
    EXPECT_EQ(count, 3u);
    // Two sweeps free the table again.
    Advance(120000);
    // A Call-ID the table has not seen would have been dropped before the clock moved, so an
    // answer now proves that entries were freed.
    phone.callId = "after";
    EXPECT_EQ(phone.Exchange(phone.Register("")).size(), 2u);
}

}  // namespace
}  // namespace sipcoretest
