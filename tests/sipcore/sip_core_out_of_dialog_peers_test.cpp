// The out-of-dialog services of the server object with registered phones over real
// sockets: a phone's MESSAGE reported and answered as the host decided, messages and
// NOTIFYs the host sends to a phone with its challenge and its answers, and a presence
// subscription of one phone relayed to another.

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "sip/core/digest_auth.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// A phone registered to the server: its socket, and the requests and answers it writes.
struct Phone {
    // Request and Contact read this name, so Register sets it before it writes the first request.
    std::string user;
    SipPeer peer;
    // Numbers the OPTIONS of Sync and nothing else; the tests pass the CSeq of their own requests
    // by hand.
    int cseq = 0;

    // Comes without branch and line end so that Request can append them. The port is the socket's
    // own, so the peer has to be connected before a request is built.
    std::string Via() const { return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.LocalPort()); }
    std::string Contact() const {
        // A whole header line with its CRLF, unlike Via, so that a test can cut exactly this text
        // out of a request and leave a well-formed one.
        return "Contact: <sip:" + user + "@127.0.0.1:" + std::to_string(peer.LocalPort()) + ">\r\n";
    }
    // The text depends on nothing but the arguments, the user and the port. The branch is built
    // from Call-ID and CSeq, so "msg-1" with 1 gives z9hG4bKmsg-11 each time: the same arguments
    // make a retransmission, a higher number a new transaction with the same From tag. The extra
    // headers must each end in CRLF, as they are pasted in front of Content-Length.
    std::string Request(const std::string& method, const std::string& callId, int number,
                        const std::string& to, const std::string& extra, const std::string& body = "") const {
        return method + " sip:" + to + "@127.0.0.1 SIP/2.0\r\n" + Via() + ";branch=z9hG4bK" + callId +
               std::to_string(number) + ";rport\r\nMax-Forwards: 70\r\nFrom: <sip:" + user +
               "@127.0.0.1>;tag=f" + callId + "\r\nTo: <sip:" + to + "@127.0.0.1>\r\nCall-ID: " + callId +
               "\r\nCSeq: " + std::to_string(number) + " " + method + "\r\n" + Contact() + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // The answer to a request the server sent: its Via, From, To (tagged), Call-ID, CSeq.
    static std::string Answer(const std::string& request, int status, const std::string& reason,
                              const std::string& extra = "", const std::string& body = "") {
        std::string to = HeaderOf(request, "To");
        // The tag is fixed, so a 100 and a later 200 belong to one dialog, and a test can write a
        // request of the phone's own in that dialog with ";tag=phone".
        if (to.find(";tag=") == std::string::npos) to += ";tag=phone";
        return "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\nVia: " + HeaderOf(request, "Via") +
               "\r\nFrom: " + HeaderOf(request, "From") + "\r\nTo: " + to +
               "\r\nCall-ID: " + HeaderOf(request, "Call-ID") + "\r\nCSeq: " + HeaderOf(request, "CSeq") +
               "\r\n" + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
};

// The records of that name among `records` (the log's lock is held while a wait looks).
std::size_t Named(const std::vector<CallbackRecordSIP>& records, const char* name) {
    std::size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& r : records) n += r.name == name;
    return n;
}

// Each test gets its own server with one UDP port. The timer is held, so a test moves the server's
// time itself through Pass and resends come when it asks for them, not by the wall clock.
class OutOfDialogPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        InstallDigestSIP();
        ASSERT_TRUE(core_.Start());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
        core_.OnServer([](CMainServerSIP& s) { s.HoldTimer(true); });
    }
    void TearDown() override {
        // The callback log is printed for a failed test alone; it shows which report was absent or
        // came twice.
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }
    // Adds the user and registers a phone for it: challenge, credentials, AuthRegister.
    void Register(Phone& phone, const std::string& user) {
        // Must come before the first Request, which writes the name into From and Contact.
        phone.user = user;
        // The password has to be the one the digest is computed with further down.
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AddUser(user.c_str(), "secret", "")); });
        ASSERT_TRUE(phone.peer.Connect(kTransportUDP, port_));
        const std::string callId = "reg-" + user;
        const std::string expires = "Expires: 300\r\n";
        ASSERT_TRUE(phone.peer.Send(phone.Request("REGISTER", callId, 1, user, expires)));
        std::string challenge;
        // A 100 is provisional; the loop stops at the first text with another status, which must
        // be the 401.
        while (StatusOf(challenge = phone.peer.Receive()) == 100) {
        }
        ASSERT_EQ(StatusOf(challenge), 401) << challenge;
        const std::string www = HeaderOf(challenge, "WWW-Authenticate");
        // Seven is the length of nonce=" with its quote, so the index stands on the first
        // character of the nonce and the next quote ends it.
        const std::size_t at = www.find("nonce=\"") + 7;
        const std::string nonce = www.substr(at, www.find('"', at) - at);
        // The digest covers method and URI, so this must equal the request line that Request
        // writes when the target is the user itself.
        const std::string uri = "sip:" + user + "@127.0.0.1";
        const CSysStringA response =
            VerifyDigestSIP(user.c_str(), "secret", "REGISTER", uri.c_str(), "127.0.0.1", nonce.c_str());
        // Taken before the second REGISTER so that an earlier phone's report is not mistaken for
        // this one. If alice left one record, bob starts with 1, waits for a second and reads
        // index 1.
        const std::size_t before = core_.log.CountNamed("OnRegisterUser");
        // Same Call-ID with CSeq 2: the registration goes on with credentials instead of starting
        // anew.
        ASSERT_TRUE(phone.peer.Send(phone.Request(
            "REGISTER", callId, 2, user,
            expires + "Authorization: Digest username=\"" + user + "\", realm=\"127.0.0.1\", nonce=\"" +
                nonce + "\", uri=\"" + uri + "\", response=\"" + response.GetText() + "\"\r\n")));
        ASSERT_TRUE(core_.log.WaitFor([&](const auto& r) { return Named(r, "OnRegisterUser") > before; },
                                      std::chrono::milliseconds(3000)));
        // Argument 5 of the report is the number AuthRegister takes to name this registration.
        const int32_t reg = static_cast<int32_t>(core_.log.Named("OnRegisterUser")[before].args[5].number);
        // Right credentials alone do not finish the registration here; the host confirms it, and
        // then the 200 is awaited.
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AuthRegister(reg)); });
        std::string ok;
        while (StatusOf(ok = phone.peer.Receive()) == 100) {
        }
        ASSERT_EQ(StatusOf(ok), 200) << ok;
    }
    // The next request the phone receives (answers to its own requests skipped).
    static std::string NextRequest(Phone& phone, int ms = 2000) {
        // Status 0 marks a text that is not an answer. An empty text means nothing came in time
        // and is handed back as it is, so tests compare with "" to check for silence. The wait
        // applies to each Receive, so a skipped answer starts it again.
        for (;;) {
            std::string text = phone.peer.Receive(ms);
            if (text.empty() || StatusOf(text) == 0) return text;
        }
    }
    // Counts from the start of the test, so a record that came before the call satisfies it at
    // once. False after three seconds without enough of them.
    bool WaitNamed(const char* name, std::size_t count = 1) {
        return core_.log.WaitFor([&](const auto& r) { return Named(r, name) >= count; },
                                 std::chrono::milliseconds(3000));
    }
    // Returns once the server has taken everything the phone sent before (it answers in
    // order).
    static void Sync(Phone& phone) {
        // The CSeq grows with each call, which keeps a second Sync from looking like a
        // retransmission of the first.
        ASSERT_TRUE(phone.peer.Send(phone.Request("OPTIONS", "sync", ++phone.cseq, "agent", "")));
        for (;;) {
            const std::string text = phone.peer.Receive();
            ASSERT_FALSE(text.empty()) << "no answer to OPTIONS";
            // Whatever else arrives before this answer is read and thrown away, so a test must not
            // expect to receive it afterwards.
            if (HeaderOf(text, "Call-ID") == "sync") return;
        }
    }
    void Pass(int passes = 1) {
        // One pass is 2000 ms of server time; Pass(3) moves the clock by 6000 ms in one step.
        core_.OnServer([&](CMainServerSIP& s) { s.AdvanceClock(2000ull * passes); });
    }

    ServerCore core_;
    int port_ = -1;
};

TEST_F(OutOfDialogPeers, APhonesMessageIsReportedOnceAndAnsweredAsTheHostDecided) {
    Phone alice;
    Register(alice, "alice");
    // Kept as one string so that the later sends are exact copies with the same Call-ID, CSeq and
    // branch.
    const std::string message =
        alice.Request("MESSAGE", "msg-1", 1, "agent", "Content-Type: text/plain\r\n", "hi");
    ASSERT_TRUE(alice.peer.Send(message));
    ASSERT_TRUE(WaitNamed("OnChatMessageTextUser"));
    // A copy sent while the host is still undecided must bring neither a second report nor an
    // answer.
    ASSERT_TRUE(alice.peer.Send(message));
    EXPECT_EQ(alice.peer.Receive(500), "") << "nothing before the host decides";
    const auto event = core_.log.Named("OnChatMessageTextUser")[0];
    EXPECT_EQ(event.args[1].text, "alice");
    EXPECT_EQ(event.args[6].text, "hi");
    bool ok = false;
    core_.OnOwner(
        [&](CLoggingOwnerSIP& c) { ok = c.AcceptChatMessage(static_cast<int32_t>(event.args[0].number)); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(StatusOf(alice.peer.Receive()), 202);
    // Once decided, the stored decision answers a late copy without asking the host again.
    ASSERT_TRUE(alice.peer.Send(message));
    EXPECT_EQ(StatusOf(alice.peer.Receive()), 202);
    // Checked after the third copy has been answered, so the server has surely seen all three by
    // now.
    EXPECT_EQ(core_.log.CountNamed("OnChatMessageTextUser"), 1u);

    // Same Call-ID but CSeq 2, so this is a new message and not another copy of the first.
    ASSERT_TRUE(alice.peer.Send(alice.Request("MESSAGE", "msg-1", 2, "agent",
                                              "Content-Type: application/im-iscomposing+xml\r\n",
                                              "<state>idle</state>")));
    ASSERT_TRUE(WaitNamed("OnChatTypingUser"));
    EXPECT_EQ(core_.log.Named("OnChatTypingUser")[0].args[1].number, 0) << "idle";
}

TEST_F(OutOfDialogPeers, AMessageWithoutContactIsKnownByItsFromUserAtTheRegisteredAddress) {
    Phone alice;
    Register(alice, "alice");
    std::string message = alice.Request("MESSAGE", "msg-2", 1, "agent", "Content-Type: text/plain\r\n", "hi");
    // Contact() returns the very line Request inserted, CRLF included, so the remaining headers
    // stay intact.
    message.erase(message.find(alice.Contact()), alice.Contact().size());
    // The same request from another address of the same machine is a stranger's.
    SipPeer stranger;
    // The second socket has a port of its own. The text still names alice in From and her port in
    // Via, so the source address alone tells the two senders apart.
    ASSERT_TRUE(stranger.Connect(kTransportUDP, port_));
    ASSERT_TRUE(stranger.Send(message));
    EXPECT_EQ(stranger.Receive(300), "");
    ASSERT_TRUE(alice.peer.Send(message));
    ASSERT_TRUE(WaitNamed("OnChatMessageTextUser"));
    const auto event = core_.log.Named("OnChatMessageTextUser")[0];
    EXPECT_EQ(event.args[1].text, "alice");
    // Argument 8 is the port the message came from, here that of the registered phone.
    EXPECT_EQ(event.args[8].number, alice.peer.LocalPort());
    core_.OnOwner(
        [&](CLoggingOwnerSIP& c) { c.AcceptChatMessage(static_cast<int32_t>(event.args[0].number)); });
    EXPECT_EQ(StatusOf(alice.peer.Receive()), 202);
    // The stranger's copy was sent first, so a single event shows that it raised none.
    EXPECT_EQ(core_.log.CountNamed("OnChatMessageTextUser"), 1u);
}

TEST_F(OutOfDialogPeers, AMessageToAPhonePassesItsChallenge) {
    Phone alice;
    Register(alice, "alice");
    int32_t id = -1;
    core_.OnOwner([&](CLoggingOwnerSIP& c) { id = c.SendChatMessageUser("agent", "alice", "hello"); });
    ASSERT_GE(id, 80);
    const std::string first = NextRequest(alice);
    ASSERT_EQ(first.rfind("MESSAGE ", 0), 0u) << first;
    EXPECT_EQ(HeaderOf(first, "Content-Type"), "text/html");
    // The phone plays the challenging side here: the server has to answer for its own request.
    ASSERT_TRUE(alice.peer.Send(Phone::Answer(
        first, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"127.0.0.1\", nonce=\"n1\"\r\n")));
    const std::string retry = NextRequest(alice);
    ASSERT_EQ(retry.rfind("MESSAGE ", 0), 0u) << retry;
    EXPECT_EQ(HeaderOf(retry, "Call-ID"), HeaderOf(first, "Call-ID"));
    // The retry stays in the same call but needs a higher CSeq to count as a new request.
    EXPECT_GT(std::stoi(HeaderOf(retry, "CSeq")), std::stoi(HeaderOf(first, "CSeq")));
    // The credentials are those of the phone's account, not of the sender name "agent".
    EXPECT_NE(HeaderOf(retry, "Authorization").find("username=\"alice\""), std::string::npos) << retry;
    ASSERT_TRUE(alice.peer.Send(Phone::Answer(retry, 200, "OK")));
    ASSERT_TRUE(WaitNamed("OnChatMessageSuccess"));
    EXPECT_EQ(core_.log.Named("OnChatMessageSuccess")[0].args[0].number, id);
    // The 401 led to a retry and so must not be reported as an outcome.
    EXPECT_EQ(core_.log.CountNamed("OnChatMessageFailed") + core_.log.CountNamed("OnChatMessageTimeout"), 0u);
}

TEST_F(OutOfDialogPeers, ANotifyToAPhoneCarriesTheHostsHeadersAndEndsOnce) {
    Phone alice;
    Register(alice, "alice");
    int32_t id = -1;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        // Added in the same owner call just before the NOTIFY that has to carry it.
        ASSERT_TRUE(c.AddCustomHeaderSIP(6, "Event", "check-sync"));
        id = c.SendNotifyUser("alice", "", "");
    });
    ASSERT_NE(id, -1);
    const std::string notify = NextRequest(alice);
    ASSERT_EQ(notify.rfind("NOTIFY ", 0), 0u) << notify;
    EXPECT_EQ(HeaderOf(notify, "Event"), "check-sync");
    ASSERT_TRUE(alice.peer.Send(Phone::Answer(notify, 100, "Trying")));
    // The clock may move only after the server has taken the 100; otherwise the NOTIFY could still
    // be resent and the check below would depend on timing.
    Sync(alice);
    Pass(3);
    EXPECT_EQ(NextRequest(alice, 300), "") << "a 100 ends the resending";
    // The 100 stopped the resending but not the wait, so this final answer still finds its NOTIFY.
    ASSERT_TRUE(alice.peer.Send(Phone::Answer(notify, 200, "OK")));
    ASSERT_TRUE(WaitNamed("OnSendNotifySuccess"));
    EXPECT_EQ(core_.log.Named("OnSendNotifySuccess")[0].args[0].number, id);
    EXPECT_EQ(core_.log.CountNamed("OnSendNotifyFailed"), 0u);

    int32_t code = 0;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ASSERT_TRUE(c.AddUser("bob", "secret", ""));
        EXPECT_EQ(c.SendNotifyUser("bob", "", ""), -1);
        // Read in the same owner call, right after the failure, before another operation can set a
        // different code.
        code = c.GetLastErrorCode();
    });
    EXPECT_EQ(code, 233) << "bob is not registered";
}

TEST_F(OutOfDialogPeers, PresenceOfOnePhoneIsRelayedToAnother) {
    Phone alice, bob;
    Register(alice, "alice");
    Register(bob, "bob");
    ASSERT_TRUE(alice.peer.Send(
        alice.Request("SUBSCRIBE", "sub-1", 1, "bob", "Event: presence\r\nExpires: 120\r\n")));
    ASSERT_TRUE(WaitNamed("OnPresenceNotifyUser"));
    const int32_t id = static_cast<int32_t>(core_.log.Named("OnPresenceNotifyUser")[0].args[0].number);
    bool ok = false;
    // The host names the reported subscription by its number and decides who gets it; the
    // SUBSCRIBE to bob is sent as a result.
    core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.SubscribePresenceUserById(id, "alice", "bob"); });
    ASSERT_TRUE(ok);
    const std::string subscribe = NextRequest(bob);
    ASSERT_EQ(subscribe.rfind("SUBSCRIBE ", 0), 0u) << subscribe;
    EXPECT_EQ(HeaderOf(subscribe, "Event"), "presence");
    EXPECT_EQ(HeaderOf(subscribe, "Expires"), "120");
    ASSERT_TRUE(bob.peer.Send(Phone::Answer(subscribe, 200, "OK", "Expires: 120\r\n")));
    // Plain Receive, not NextRequest, which would skip the answer looked for here.
    const std::string accepted = alice.peer.Receive();
    EXPECT_EQ(StatusOf(accepted), 200) << accepted;
    EXPECT_EQ(HeaderOf(accepted, "Call-ID"), "sub-1");

    const std::string pidf = "<presence entity='sip:bob@127.0.0.1'><tuple id='t'/></presence>";
    // Bob's NOTIFY runs against the direction of the SUBSCRIBE, so From and To change places. The
    // tag "phone" is the one Answer put into his 200, and with the Call-ID it ties the NOTIFY to
    // that dialog.
    std::string to = HeaderOf(subscribe, "From");
    const std::string notify =
        "NOTIFY sip:alice@127.0.0.1 SIP/2.0\r\n" + bob.Via() +
        ";branch=z9hG4bKbn1;rport\r\nMax-Forwards: 70\r\nFrom: " + HeaderOf(subscribe, "To") +
        ";tag=phone\r\nTo: " + to + "\r\nCall-ID: " + HeaderOf(subscribe, "Call-ID") +
        "\r\nCSeq: 5 NOTIFY\r\n" + bob.Contact() +
        "Event: presence\r\nSubscription-State: active;expires=120\r\n"
        "Content-Type: application/pidf+xml\r\nContent-Length: " +
        std::to_string(pidf.size()) + "\r\n\r\n" + pidf;
    ASSERT_TRUE(bob.peer.Send(notify));
    const std::string relayed = NextRequest(alice);
    ASSERT_EQ(relayed.rfind("NOTIFY ", 0), 0u) << relayed;
    EXPECT_EQ(HeaderOf(relayed, "Call-ID"), "sub-1");
    // The header line is compared in lower case because header names may be written in either
    // case; the body is searched in the untouched text since it has to arrive unchanged.
    std::string lower = relayed;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("\r\nsubscription-state: active;expires=120\r\n"), std::string::npos) << relayed;
    EXPECT_NE(relayed.find(pidf), std::string::npos) << relayed;
    ASSERT_TRUE(alice.peer.Send(Phone::Answer(relayed, 200, "OK")));
    const std::string back = bob.peer.Receive();
    EXPECT_EQ(StatusOf(back), 200) << back;
    // Bob gets back the CSeq of his own NOTIFY, whatever number the relayed one carried.
    EXPECT_EQ(HeaderOf(back, "CSeq"), "5 NOTIFY");
}

}  // namespace
}  // namespace sipcoretest
