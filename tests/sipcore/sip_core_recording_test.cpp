// Legs to a recording server, against the core's own server object on plain sockets: one
// socket is the caller of the recorded call, another the recording server behind a line.
// What the leg does becomes the recorded call's events; a leg that fails, times out or is
// replaced leaves its pair; the server's BYE is answered at once; the API's errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipcore/call_peer_fixture.h"

namespace sipcoretest {
namespace {

// The recording server's answer: a receive-only stream for each party.
const std::string kRecorderAnswer =
    "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
    "m=audio 41002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n";

// CallTest brings the core and the caller's socket, and this class adds the recording server as a
// second socket that line kLine points at. Record dials a leg, AtRecorder reads what the leg
// sends, LegOf asks the core which leg the call's pair holds, and RecordingEvents gives what the
// host was told.
class RecordingTest : public CallTest {
  protected:
    static constexpr int32_t kLine = 5;

    void SetUp() override {
        CallTest::SetUp();
        // The socket must be connected before AddLine, because its local port is the server port
        // the line is given.
        ASSERT_TRUE(recorder_.Connect(kTransportUDP, port_));
        bool ok = false;
        // The result comes back through `ok`, captured by reference, so the fixture relies on
        // OnOwner having run the lambda when it returns.
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.AddLine(kLine, 0, "Recorder", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1",
                           recorder_.LocalPort(), "", 0);
        });
        ASSERT_TRUE(ok);
    }

    // True means only that the leg was dialled; how it ends shows later in the events. The
    // time-out is in seconds: a leg given 3 has run out after Advance(3500).
    bool Record(int32_t main, int32_t timeout = 30) {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.ConnectToServerRECLine(main, kLine, "Caller", "100", "Recorder", "agent", "agent",
                                          "5550100", "3", timeout);
        });
        return ok;
    }
    // Gives -1 when the call has no pair. Tests that need the leg's id after it ended must read it
    // while the pair still stands.
    int32_t LegOf(int32_t main) {
        int32_t leg = -1;
        core_.OnServer([&](CMainServerSIP& s) { leg = s.RecPairs().LegOf(main); });
        return leg;
    }
    // The next message to the recording server that starts with `start`.
    std::string AtRecorder(const std::string& start, int ms = 3000) {
        // Messages that do not match are read and dropped, so calls must ask for messages in the
        // order they arrive. The wait applies to each receive, not to the whole search, and an
        // empty string means that nothing more came in time.
        for (;;) {
            std::string msg = recorder_.Receive(ms);
            if (msg.empty() || msg.rfind(start, 0) == 0) return msg;
        }
    }
    // The recording events in the order they came, as "name(arguments)".
    std::vector<std::string> RecordingEvents() {
        std::vector<std::string> out;
        // The filter takes every event with this prefix, not just the expected ones, so comparing
        // the whole list also catches a doubled or unwanted event.
        for (const auto& r : core_.log.Records())
            if (r.name.rfind("OnServer", 0) == 0) out.push_back(r.name + ArgsText(r.args));
        return out;
    }
    std::string Event(const char* name, const std::string& args) { return std::string(name) + args; }

    SipPeer recorder_;
};

TEST_F(RecordingTest, TheLegsProgressIsTheRecordedCallsAndTheLegFollowsTheMediaOfTheCall) {
    const int32_t main = ConnectedIncoming("rec1");
    ASSERT_TRUE(Record(main));
    const int32_t leg = LegOf(main);
    ASSERT_GT(leg, 0);
    EXPECT_NE(leg, main);
    const std::string invite = AtRecorder("INVITE ");
    ASSERT_FALSE(invite.empty());
    // The request goes to the number passed as the called party, 5550100, and not to the line's
    // own user, agent.
    EXPECT_EQ(invite.rfind("INVITE sip:5550100@127.0.0.1", 0), 0u) << invite;

    // The leg has no media thread of its own: the recorded call's session feeds it.
    bool deferred = false;
    std::vector<std::string> links;
    // Without the fake engine the lambda returns early, `deferred` stays false and `links` stays
    // empty, so the expectations after it fail.
    core_.OnServer([&](CMainServerSIP& s) {
        auto* engine = dynamic_cast<CFakeMediaEngineSIP*>(s.Media().Engine());
        if (!engine) return;
        if (CFakeMediaCallSIP* session = engine->FindCall(leg)) deferred = session->deferred;
        for (const auto& op : engine->Operations())
            if (op.name == "LinkCalls") links.push_back(ArgsText(op.args));
    });
    EXPECT_TRUE(deferred);
    EXPECT_EQ(links, std::vector<std::string>{"[" + std::to_string(main) + "," + std::to_string(leg) + "]"});

    // In SIP the Contact of the answer is where later requests of the dialog go, so it must name
    // the recorder's own port for the ACK and the BYE to arrive on this socket.
    const std::string contact =
        "Contact: <sip:srs@127.0.0.1:" + std::to_string(recorder_.LocalPort()) + ">\r\n";
    ASSERT_TRUE(recorder_.Send(ResponseTo(invite, 100, "Trying")));
    ASSERT_TRUE(recorder_.Send(ResponseTo(invite, 180, "Ringing", contact)));
    ASSERT_TRUE(recorder_.Send(ResponseTo(invite, 200, "OK", contact, kRecorderAnswer)));
    EXPECT_FALSE(AtRecorder("ACK ").empty());
    ASSERT_TRUE(Logged("OnServerConnectedREC"));
    // The bracket is left open on purpose: for call 7 this is "[7", and each expected event adds
    // the rest, as in "[7,100,"Trying"]".
    const std::string m = "[" + std::to_string(main);
    EXPECT_EQ(RecordingEvents(),
              (std::vector<std::string>{Event("OnServerConnectingREC", m + ",100,\"Trying\"]"),
                                        Event("OnServerConnectingREC", m + ",180,\"Ringing\"]"),
                                        Event("OnServerConnectedREC", m + "]")}));
    // The leg's own call events never reach the host: it did not dial the leg.
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionConnecting"), 0u);
    EXPECT_EQ(core_.log.CountNamed("OnOutgoingCallConnected"), 0u);
    // Both streams of the answer are applied to the leg.
    std::vector<std::string> streams;
    // The engine keeps one list of operations for all calls, so only those whose first argument is
    // the leg count here.
    core_.OnServer([&](CMainServerSIP& s) {
        auto* engine = dynamic_cast<CFakeMediaEngineSIP*>(s.Media().Engine());
        for (const auto& op : engine->Operations())
            if (op.name == "SetRemoteMediaRTP" && !op.args.empty() && op.args[0].number == leg)
                streams.push_back(ArgsText(op.args));
    });
    // This has to be an ASSERT, since the next two lines index both entries. They must stand in
    // the order of the answer's media lines, 41000 before 41002.
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NE(streams[0].find("41000"), std::string::npos) << streams[0];
    EXPECT_NE(streams[1].find("41002"), std::string::npos) << streams[1];

    // The recorded call ends: its leg ends with it.
    ASSERT_TRUE(Close(main));
    // The leg was answered, so it ends with a BYE; the unanswered legs of the later tests end with
    // a CANCEL.
    const std::string bye = AtRecorder("BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(HeaderOf(bye, "Content-Disposition"), "recording-session");
    // Checked before the recorder answers the BYE: the pair is dissolved when the call closes and
    // does not wait for the 200.
    EXPECT_EQ(LegOf(main), -1);
    ASSERT_TRUE(recorder_.Send(ResponseTo(bye, 200, "OK")));
    EXPECT_TRUE(core_.log.WaitFor([&](const auto& records) {
        for (const auto& r : records)
            if (r.name == "OnCallReleased" && r.args[0].number == leg) return true;
        return false;
    }));
}

TEST_F(RecordingTest, ALegThatFailsOrGetsNoAnswerLeavesItsPairAndIsReportedOnce) {
    struct Case {
        const char* what;
        int status;  // 0: the server stays silent until the leg's time-out
        std::string event;
    } cases[] = {
        {"busy", 486, "OnServerFailedREC"},
        {"unavailable", 503, "OnServerFailedREC"},
        {"silent", 0, "OnServerTimeoutREC"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // RecordingEvents reads the whole log and is compared with a single event, so the events
        // of the previous case must go first.
        core_.log.Clear();
        const int32_t main = ConnectedIncoming("fail" + std::to_string(n++));
        ASSERT_TRUE(Record(main, 3));
        // Read now, because LegOf gives -1 once the leg has failed and the id is still needed to
        // find its OnCallClosed.
        const int32_t leg = LegOf(main);
        const std::string invite = AtRecorder("INVITE ");
        ASSERT_FALSE(invite.empty());
        if (c.status) {
            // The reason phrase is passed on to the host as it was sent: a 486 on call 7 is
            // expected as "[7,486,"No"]". A time-out has neither status nor text, so its event is
            // just "[7]".
            ASSERT_TRUE(recorder_.Send(ResponseTo(invite, c.status, "No")));
            EXPECT_FALSE(AtRecorder("ACK ").empty());
        } else {
            Advance(3500);
            EXPECT_FALSE(AtRecorder("CANCEL ").empty());
        }
        ASSERT_TRUE(Logged(c.event.c_str()));
        const std::string args =
            c.status ? "[" + std::to_string(main) + "," + std::to_string(c.status) + ",\"No\"]"
                     : "[" + std::to_string(main) + "]";
        EXPECT_EQ(RecordingEvents(), std::vector<std::string>{c.event + args});
        EXPECT_EQ(LegOf(main), -1) << "the pair is gone";
        EXPECT_TRUE(core_.log.WaitFor([&](const auto& records) {
            for (const auto& r : records)
                if (r.name == "OnCallClosed" && r.args[0].number == leg) return true;
            return false;
        })) << "the leg is closed with its pair";
        // The call goes on and can be recorded again.
        ASSERT_TRUE(Record(main, 3));
        EXPECT_FALSE(AtRecorder("INVITE ").empty());
        ASSERT_TRUE(Close(main));
        // This second INVITE got no answer, so closing the recorded call has to cancel it.
        EXPECT_FALSE(AtRecorder("CANCEL ").empty()) << "the new leg goes with the call";
    }
}

TEST_F(RecordingTest, ASecondLegReplacesTheFirstAndTheServersByeIsAnsweredAtOnce) {
    const int32_t main = ConnectedIncoming("again1");
    ASSERT_TRUE(Record(main));
    const int32_t first = LegOf(main);
    const std::string firstInvite = AtRecorder("INVITE ");
    const std::string contact =
        "Contact: <sip:srs@127.0.0.1:" + std::to_string(recorder_.LocalPort()) + ">\r\n";
    // This puts one event of the first leg into the log before it is replaced, and the final list
    // must still begin with it.
    ASSERT_TRUE(recorder_.Send(ResponseTo(firstInvite, 180, "Ringing", contact)));
    ASSERT_TRUE(Logged("OnServerConnectingREC"));

    ASSERT_TRUE(Record(main));
    const int32_t second = LegOf(main);
    EXPECT_NE(second, first);
    // The reads fix the order on the wire: the new INVITE comes before the CANCEL of the old leg.
    // Asking for the CANCEL first would drop the INVITE.
    const std::string secondInvite = AtRecorder("INVITE ");
    ASSERT_FALSE(secondInvite.empty());
    EXPECT_NE(HeaderOf(secondInvite, "Call-ID"), HeaderOf(firstInvite, "Call-ID"));
    const std::string cancel = AtRecorder("CANCEL ");
    ASSERT_FALSE(cancel.empty()) << "the replaced leg is cancelled";
    EXPECT_EQ(HeaderOf(cancel, "Call-ID"), HeaderOf(firstInvite, "Call-ID"));
    // What the replaced leg hears now is no event of the call.
    ASSERT_TRUE(recorder_.Send(ResponseTo(cancel, 200, "OK")));
    // A cancelled INVITE still ends with a final response of its own, 487, and that must be
    // acknowledged even though the leg has left the pair.
    ASSERT_TRUE(recorder_.Send(ResponseTo(firstInvite, 487, "Request Terminated")));
    EXPECT_FALSE(AtRecorder("ACK ").empty());

    ASSERT_TRUE(recorder_.Send(ResponseTo(secondInvite, 200, "OK", contact, kRecorderAnswer)));
    EXPECT_FALSE(AtRecorder("ACK ").empty());
    ASSERT_TRUE(Logged("OnServerConnectedREC"));

    // The recording server hangs up: nobody above the core could close the leg, so the
    // BYE is answered now and the leg leaves its pair.
    const std::string bye =
        "BYE sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
        std::to_string(recorder_.LocalPort()) +
        ";branch=z9hG4bKsrsbye\r\nMax-Forwards: 70\r\nFrom: " + HeaderOf(secondInvite, "To") +
        ";tag=callee\r\nTo: " + HeaderOf(secondInvite, "From") +
        "\r\nCall-ID: " + HeaderOf(secondInvite, "Call-ID") + "\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
    // The BYE runs against the direction of the INVITE, so its From is built from the INVITE's To
    // and its To from the INVITE's From, which carries the core's tag. The Call-ID is that of the
    // second leg.
    ASSERT_TRUE(recorder_.Send(bye));
    EXPECT_EQ(StatusOf(AtRecorder("SIP/2.0 ")), 200);
    ASSERT_TRUE(Logged("OnServerHungupREC"));
    EXPECT_EQ(LegOf(main), -1);
    const std::string m = "[" + std::to_string(main);
    EXPECT_EQ(RecordingEvents(),
              (std::vector<std::string>{Event("OnServerConnectingREC", m + ",180,\"Ringing\"]"),
                                        Event("OnServerConnectedREC", m + "]"),
                                        Event("OnServerHungupREC", m + "]")}));
    EXPECT_EQ(core_.log.CountNamed("OnServerFailedREC"), 0u) << "the replaced leg's 487 is not the call's";
    // The call ends without another word to the recording server.
    ASSERT_TRUE(Close(main));
    // Silence is the expected result, so the wait is short. The leg was already over when the call
    // closed.
    EXPECT_EQ(AtRecorder("BYE ", 500), "");
}

TEST_F(RecordingTest, TheOperationsFailWithTheirCodesAndDialNothing) {
    bool added = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        added = c.AddLine(9, 0, "", "", "agent", "", "", "255.255.255.255", 0, "", 0) &&
                c.AddUser("bob", "pw", "");
    });
    ASSERT_TRUE(added);
    const int32_t main = ConnectedIncoming("api1");
    struct Case {
        const char* what;
        int32_t call;
        int32_t line;  // -1: toward the user
        const char* user;
        int32_t code;
    } cases[] = {
        {"unknown call", 999, kLine, "", 222},         {"unknown line", main, 77, "", 226},
        {"catch-all line", main, 9, "", 270},          {"unknown user", main, -1, "carol", 224},
        {"user not registered", main, -1, "bob", 233},
    };
    for (const Case& c : cases) {
        // Starts as true so that only a call that really returned false passes the check.
        bool ok = true;
        int32_t code = 0;
        core_.OnOwner([&](CLoggingOwnerSIP& o) {
            ok = c.line >= 0
                     ? o.ConnectToServerRECLine(c.call, c.line, "", "", "", "", "", "5550100", "3", 30)
                     : o.ConnectToServerRECUser(c.call, c.user, "", "", "", "", "", "", "3", 30);
            // The code is read in the same owner call as the failed operation, before another
            // operation can replace it.
            code = o.GetLastErrorCode();
        });
        EXPECT_FALSE(ok) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
    bool ok = true;
    core_.OnOwner([&](CLoggingOwnerSIP& o) { ok = o.SetExtDataREC(999, "<x/>"); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastError(), 222);
    EXPECT_EQ(LegOf(main), -1);
    // Looks at the wire as well as the pair: an operation that returned an error but had already
    // sent its INVITE would show here.
    EXPECT_EQ(AtRecorder("INVITE ", 300), "") << "nothing was dialled";
}

}  // namespace
}  // namespace sipcoretest
