// Incoming calls over real sockets against the core's own server object: the INVITE
// becomes an offered call, the host accepts it and the ACK connects it; BYE both ways,
// CANCEL before and after the answer, a missing ACK, retransmission counts on the
// server's clock, and requests of strangers that know only the Call-ID.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/core/digest_auth.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/call_peer_fixture.h"

namespace sipcoretest {
namespace {

// Answered hands back two things the later steps need: the call id for the host's side, and the
// tag the server put in its 200, which goes in the To of each in-dialog request that follows.
TEST_F(CallTest, AnInviteIsOfferedAcceptedAndConnectedByItsAck) {
    int32_t call = -1;
    const std::string tag = Answered("in1", call);
    ASSERT_FALSE(tag.empty());
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "in1", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    // The peer event must come exactly once per offered call. A second one would mean that the
    // offer was raised again along the way.
    const auto peerEvents = core_.log.Named("OnIncomingCallPeer");
    ASSERT_EQ(peerEvents.size(), 1u);
    EXPECT_EQ(peerEvents[0].args[1].number, 7) << "the line id";
    const auto line = core_.log.Named("OnIncomingCallLine").back();
    EXPECT_EQ(line.args.back().text, "32") << "the remote codecs as digits";
    // No 200 is resent once the ACK came.
    Advance(4000);
    // The clock has just crossed two of the two-second resend steps, so a server still waiting for
    // the ACK would have sent the 200 again. An empty string from Expect means that no matching
    // message came within the 600 ms.
    EXPECT_EQ(Expect("SIP/2.0 200", 600), "");
}

// The host decides when a caller's BYE is answered: the hangup event comes first, and the 200 goes
// out only after CloseCall. A host that ignores OnCallSessionHangup would leave the caller without
// an answer.
TEST_F(CallTest, TheCallersByeIsKeptUntilCloseCallThenAnsweredAndRepeatsGetItAgain) {
    int32_t call = -1;
    const std::string tag = Answered("bye1", call);
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "bye1", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    ASSERT_TRUE(peer_.Send(InDialog("BYE", "bye1", 2, tag)));
    ASSERT_TRUE(Logged("OnCallSessionHangup"));
    // The bare prefix matches a response of whatever status, so this also catches a provisional or
    // an error answer, not just an early 200.
    EXPECT_EQ(Expect("SIP/2.0", 500), "") << "no answer before CloseCall";
    ASSERT_TRUE(Close(call));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200);
    ASSERT_TRUE(Logged("OnCallClosed"));
    // The repeat has the same CSeq and tag as the first BYE, as when the 200 was lost on the way.
    // The server must still be able to answer after it has reported the call closed.
    ASSERT_TRUE(peer_.Send(InDialog("BYE", "bye1", 2, tag)));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200) << "a repeated BYE is answered again";
}

TEST_F(CallTest, CloseCallOfAConnectedCallSendsByeResentUntilAnswered) {
    int32_t call = -1;
    const std::string tag = Answered("bye2", call);
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "bye2", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    ASSERT_TRUE(Close(call));
    const std::string bye = Expect("BYE ");
    ASSERT_FALSE(bye.empty());
    // The server was called, so its own tag stood in the To of the INVITE's dialog. When it sends
    // a request itself the two sides swap: its tag goes in the From and the caller's tag, "ph"
    // plus the Call-ID, in the To.
    EXPECT_EQ(TagOf(HeaderOf(bye, "From")), tag);
    EXPECT_EQ(HeaderOf(bye, "To").find("tag=phbye2") != std::string::npos, true) << bye;
    EXPECT_EQ(bye.rfind("BYE sip:phone@127.0.0.1:", 0), 0u) << "sent to the caller's Contact\n" << bye;
    Advance(2000);
    const std::string again = Expect("BYE ");
    ASSERT_FALSE(again.empty()) << "resent on the two-second step";
    // Answer it: the call closes and is released at once.
    std::string ok = "SIP/2.0 200 OK\r\n";
    // A response is matched to its request by these five headers, so they are copied from the BYE
    // unchanged. A changed Via branch or CSeq would leave the server resending.
    for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"})
        ok += std::string(h) + ": " + HeaderOf(bye, h) + "\r\n";
    ok += "Content-Length: 0\r\n\r\n";
    ASSERT_TRUE(peer_.Send(ok));
    ASSERT_TRUE(Logged("OnCallClosed"));
    ASSERT_TRUE(Logged("OnCallReleased"));
}

// The same CANCEL is sent at two moments. Before the final answer it ends the INVITE; after the
// 200 it has nothing left to stop, so it gets its own 200 while the call waits for its ACK as
// before.
TEST_F(CallTest, CancelBeforeTheAnswerTerminatesAfterItChangesNothing) {
    // Before: 200 to the CANCEL, 487 to the INVITE, cancelled event.
    ASSERT_TRUE(peer_.Send(Invite("can1")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    const int32_t call = OfferedCall();
    ASSERT_TRUE(peer_.Send(RequestText("CANCEL", "can1", 1, "UDP")));
    // Both the CANCEL and the INVITE get a response here, with the same CSeq number. Only the
    // method in the CSeq tells which request was answered, hence the check of "1 CANCEL" here and
    // "1 INVITE" on the 487.
    EXPECT_EQ(HeaderOf(Expect("SIP/2.0 200"), "CSeq"), "1 CANCEL");
    const std::string terminated = Expect("SIP/2.0 487");
    EXPECT_EQ(HeaderOf(terminated, "CSeq"), "1 INVITE");
    ASSERT_TRUE(Logged("OnCallSessionCancelled"));
    EXPECT_FALSE(Accept(call)) << "a cancelled call cannot be accepted";

    // After the 200: the CANCEL is answered, the call stays and its ACK connects it.
    core_.log.Clear();
    int32_t second = -1;
    const std::string tag = Answered("can2", second);
    ASSERT_TRUE(peer_.Send(RequestText("CANCEL", "can2", 1, "UDP")));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200);
    // A 487 now would contradict the 200 already sent for the INVITE, which can have just one
    // final response.
    EXPECT_EQ(Expect("SIP/2.0 487", 500), "");
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "can2", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionCancelled"), 0u);
}

TEST_F(CallTest, ACancelWithAnotherBranchIsRefused) {
    ASSERT_TRUE(peer_.Send(Invite("can3")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    OfferedCall();
    std::string cancel = RequestText("CANCEL", "can3", 1, "UDP");
    // The 14 characters replaced are "branch=" and the z9hG4bK prefix that RFC 3261 requires.
    // Putting "other" behind them keeps the branch well formed but makes it differ from the
    // INVITE's, so the CANCEL belongs to no known transaction although Call-ID, CSeq and From fit.
    cancel.replace(cancel.find("branch=z9hG4bK"), 14, "branch=z9hG4bKother");
    ASSERT_TRUE(peer_.Send(cancel));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 481")), 481);
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionCancelled"), 0u);
}

// A dialog is known by the Call-ID and both tags together. Each row gets one part wrong: the To
// tag is wrong or absent, or the From tag is another's. All must get 481 with no event to the
// host, since a match on the Call-ID alone would let an outsider hang up or transfer the call.
TEST_F(CallTest, StrangersWithTheCallIdButNotTheTagsGet481AndChangeNothing) {
    int32_t call = -1;
    const std::string tag = Answered("tags1", call);
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "tags1", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    struct Case {
        const char* method;
        std::string toTag;
        bool otherFromTag;
    } cases[] = {
        {"BYE", "wrong", false},    {"BYE", tag, true}, {"REFER", "wrong", false},
        {"INVITE", "wrong", false}, {"BYE", "", false},
    };
    // Numbers start well above the ACK's 1 and rise with each request, so a 481 here comes from
    // the tags and not from an old or repeated CSeq.
    int cseq = 10;
    for (const Case& c : cases) {
        std::string text = InDialog(c.method, "tags1", cseq++, c.toTag, "Refer-To: <sip:x@127.0.0.1>\r\n");
        // With an empty tag the header ends in ";tag=" and a line break. These 7 characters become
        // the line break alone, which gives a To with no tag parameter at all rather than one with
        // an empty value.
        if (c.toTag.empty()) text.replace(text.find(";tag=\r\n"), 7, "\r\n");
        // Only the first "tag=phtags1" is replaced, 11 characters long, so that the caller's tag
        // becomes one the dialog has never seen while the To tag stays right.
        if (c.otherFromTag) text.replace(text.find("tag=phtags1"), 11, "tag=intruder");
        ASSERT_TRUE(peer_.Send(text));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 481) << c.method << " to-tag " << c.toTag;
    }
    // A re-INVITE of a dialog nobody holds.
    ASSERT_TRUE(peer_.Send(InDialog("INVITE", "tags-unknown", 1, "x")));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 481);
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionHangup"), 0u);
    EXPECT_EQ(core_.log.CountNamed("OnTransferCallBlind"), 0u);
    // The one id left is that of the connected call. The refused re-INVITE with an unknown Call-ID
    // must not have created a call of its own.
    EXPECT_EQ(CallIdCount(), 1u);
}

TEST_F(CallTest, ARetransmittedInviteGets100EachTimeAndOneOffer) {
    // A caller on UDP repeats its INVITE until it hears something, so each copy needs a 100 of its
    // own. The copies must still lead to one offer, or the host would see three calls ringing.
    for (int copy = 0; copy < 3; ++copy) {
        ASSERT_TRUE(peer_.Send(Invite("dup1")));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 100")), 100) << "copy " << copy;
    }
    OfferedCall();
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallLine"), 1u);
    EXPECT_EQ(CallIdCount(), 1u);
}

// Each row is turned away before the host hears of it, either with an error status or with
// silence. A Call-ID of its own per row keeps the rows from being taken as retransmissions of each
// other.
TEST_F(CallTest, RefusedOffersAndCallers) {
    struct Case {
        std::string name;
        std::string user;
        std::string extra;
        std::string body;
        int status;  // 0: no answer
    } cases[] = {
        {"no caller we serve", "nobody", "", kOffer, 0},
        {"accepts no SDP", "agent", "Accept: text/plain\r\n", kOffer, 406},
        {"no known codec", "agent", "",
         "v=0\r\no=p 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP "
         "99\r\n"
         "a=rtpmap:99 X-UNKNOWN/8000\r\n",
         488},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string callId = "ref" + std::to_string(n++);
        ASSERT_TRUE(peer_.Send(Invite(callId, c.extra, c.body, c.user)));
        // For status 0 the prefix matches every response, so the row passes only when 800 ms go by
        // in silence and StatusOf of the empty text gives 0. The other rows wait for their own
        // status line, such as "SIP/2.0 406".
        const std::string answer = Expect(c.status ? "SIP/2.0 " + std::to_string(c.status) : "SIP/2.0", 800);
        EXPECT_EQ(StatusOf(answer), c.status) << c.name << "\n" << answer;
    }
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallPeer"), 0u);
    EXPECT_EQ(CallIdCount(), 0u) << "refused INVITEs leave no call";
}

// The codecs are passed as a string of digits, one digit for a codec. A failed accept must not use
// up the offer: the host reads error 234, tries another digit and still gets its 200 out.
TEST_F(CallTest, AcceptWithNoCodecInCommonFails234) {
    ASSERT_TRUE(peer_.Send(Invite("acc1")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    const int32_t call = OfferedCall();
    EXPECT_FALSE(Accept(call, "0")) << "GSM, not offered";
    EXPECT_EQ(LastError(), 234);
    EXPECT_TRUE(Accept(call, "2")) << "the call stays answerable";
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200);
}

TEST_F(CallTest, AMissingAckResendsThe200ThenTimesOutAndEndsWithBye) {
    int32_t call = -1;
    Answered("noack1", call);
    int resent = 0;
    // Four steps cover 8 s, still short of the 10 s time-out. Three resends are enough, because
    // the first firing after the accept only starts the count and one step may pass without a
    // copy.
    for (int step = 0; step < 4; ++step) {
        Advance(2000);
        if (!Expect("SIP/2.0 200", 800).empty()) ++resent;
    }
    EXPECT_GE(resent, 3) << "the 200 is resent every two seconds";
    // This brings the total to 16 s, well past the 10 s that the server waits for an ACK.
    Advance(8000);
    ASSERT_TRUE(Logged("OnIncomingCallTimeout"));
    EXPECT_FALSE(Expect("BYE ", 2000).empty()) << "a 200 that may have reached the caller is ended by a BYE";
}

TEST_F(CallTest, AByeSentByATimeOutOnTheTwoSecondStepIsNotSentTwice) {
    // Accepted when the next firing is on an even second, the call's 10 s time-out falls
    // on a firing that runs the two-second step too.
    uint64_t elapsed = 0;
    for (int i = 0; i < 4; ++i) {
        // The elapsed time belongs to the server, so it is read inside OnServer and not straight
        // from the test. With firings 500 ms apart the remainder goes 0, 500, 1000, 1500, and the
        // right moment is at most three advances away.
        core_.OnServer([&](CMainServerSIP& s) { elapsed = s.ElapsedMs(); });
        if (elapsed % 2000 == 1500) break;
        Advance(500);
    }
    // The rest of the test depends on this phase. With another remainder the time-out would fall
    // on a firing without the two-second step, and the double sending could not show.
    ASSERT_EQ(elapsed % 2000, 1500u);
    int32_t call = -1;
    Answered("noack2", call);
    // The first firing after the accept starts the time-out; 10 s after it, the firing
    // that ends the call is the last of these.
    for (int step = 0; step < 5; ++step) Advance(2000);
    // Traced with a start at 1500 ms: the firing at 2000 starts the time-out, five steps lead to
    // 11500, and this half second reaches 12000. That is 10 s after 2000 and also a multiple of
    // 2000, so the time-out and the resend step share one firing.
    Advance(500);
    ASSERT_TRUE(Logged("OnIncomingCallTimeout"));
    // The first BYE comes from the time-out itself. The resend step in the same firing must see
    // that it has just gone out and leave it for the next step.
    ASSERT_FALSE(Expect("BYE ").empty());
    EXPECT_EQ(Expect("BYE ", 500), "") << "the BYE went twice in the tick that sent it";
    Advance(2000);
    EXPECT_FALSE(Expect("BYE ").empty()) << "resent on the next two-second step";
}

// The host closes between the 200 and the ACK. What ends the dialog then depends on the caller:
// after its ACK the server sends a BYE, while a BYE from the caller only needs its 200. Either way
// the host gets one closed event, and none for a connection or a hangup.
TEST_F(CallTest, ACallClosedBeforeItsAckEndsWithOneByeAndOneCloseWhateverTheCallerSends) {
    struct Case {
        const char* callerSends;
        const char* weSend;
    } cases[] = {{"ACK", "BYE "}, {"BYE", "SIP/2.0 200"}};
    for (const Case& c : cases) {
        core_.log.Clear();
        const std::string callId = std::string("late") + c.callerSends;
        int32_t call = -1;
        const std::string tag = Answered(callId, call);
        ASSERT_TRUE(Close(call));
        // An ACK takes the CSeq number of its INVITE, 1, while a BYE is a new request and takes
        // the next one. The comparison adds 1 only for the name that starts with 'B', giving 2.
        ASSERT_TRUE(peer_.Send(InDialog(c.callerSends, callId, 1 + (c.callerSends[0] == 'B'), tag)));
        EXPECT_FALSE(Expect(c.weSend).empty()) << c.callerSends;
        ASSERT_TRUE(Logged("OnCallClosed"));
        // One more two-second step gives a second close the chance to be logged before the exact
        // counts are taken.
        Advance(2000);
        EXPECT_EQ(core_.log.CountNamed("OnCallClosed"), 1u) << c.callerSends;
        EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), 0u);
        EXPECT_EQ(core_.log.CountNamed("OnCallSessionHangup"), 0u) << "the host let go already";
    }
}

// Closing a call that is only offered refuses it with 480. The host hears OnCallClosed at once,
// but the refusal lives on behind it and is resent, as no ACK comes here.
TEST_F(CallTest, CloseOfAnOfferedCallSends480KeptUntilAcked) {
    ASSERT_TRUE(peer_.Send(Invite("rej1")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    const int32_t call = OfferedCall();
    ASSERT_TRUE(Close(call));
    const std::string refusal = Expect("SIP/2.0 480");
    ASSERT_EQ(StatusOf(refusal), 480);
    ASSERT_TRUE(Logged("OnCallClosed"));
    // The count starts at 1 for the copy already read. Eight steps follow and a total of 7 is
    // expected, so six of them bring a resend and two stay silent: the check covers the resending
    // and also that it stops.
    int seen = 1;
    for (int step = 0; step < 8; ++step) {
        Advance(2000);
        if (!Expect("SIP/2.0 480", 400).empty()) ++seen;
    }
    EXPECT_EQ(seen, 7) << "a kept final response is seen seven times without an ACK";
}

TEST_F(CallTest, AChallengedCallerAuthenticatesOrGets403AndLeavesNothing) {
    // Every round uses the same Call-ID. That is why the loop below waits for the id to disappear
    // first: an INVITE sent earlier would meet what is left of the refused call instead of
    // starting a new one.
    auto challenged = [&] { return Challenged("auth1"); };
    auto withAuth = [&](const Challenge& c, const std::string& user, const std::string& response) {
        return AuthorizedInvite("auth1", c, user, response);
    };
    // The response is worked out from the challenge alone, not from the user name sent. So the
    // first row has a good response under the wrong name and the second the right name with a
    // wrong response, and each refusal has a single cause.
    auto good = [](const Challenge& c) { return GoodResponse(c); };
    struct Case {
        std::string name;
        std::string user;
        bool goodResponse;
        std::string reason;
    } failures[] = {
        {"another user", "someone", true, "Does not match"},
        {"a wrong response", "phone", false, "Forbidden (Bad auth)"},
    };
    for (const Case& f : failures) {
        const Challenge c = challenged();
        ASSERT_FALSE(c.nonce.empty());
        ASSERT_TRUE(peer_.Send(withAuth(c, f.user, f.goodResponse ? good(c) : std::string(32, '0'))));
        const std::string refused = Expect("SIP/2.0 403");
        EXPECT_NE(refused.find(f.reason), std::string::npos) << f.name << "\n" << refused;
        // The 403 can reach the test before the server has removed the call, so the count is
        // polled instead of read once.
        EXPECT_TRUE(KezTest::Eventually([&] { return CallIdCount() == 0; }))
            << f.name << ": the call is gone";
    }
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallPeer"), 0u) << "not offered before it authenticates";
    const Challenge c = challenged();
    ASSERT_TRUE(peer_.Send(withAuth(c, "phone", good(c))));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    OfferedCall();
}

// A phone answers the challenge with a new INVITE, the next CSeq on a new branch: that INVITE
// is the call's own, so the ACK of its 200 connects the call and a CANCEL of it ends the call.
TEST_F(CallTest, TheInviteAnsweringAChallengeIsTheOneItsAckAndCancelMatch) {
    // Both endings refer to the second INVITE, with CSeq 2. If the server still held the first
    // INVITE's branch or CSeq as the call's own, the ACK would connect nothing and the CANCEL
    // would find no match.
    for (const std::string ending : {"ACK", "CANCEL"}) {
        SCOPED_TRACE(ending);
        const std::string callId = "reauth" + ending;
        const Challenge c = Challenged(callId);
        ASSERT_FALSE(c.nonce.empty());
        ASSERT_TRUE(peer_.Send(AuthorizedInvite(callId, c, "phone", GoodResponse(c), 2)));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
        const int32_t call = OfferedCall();
        if (ending == "CANCEL") {
            std::string cancel = RequestText("CANCEL", callId, 2, "UDP", "", "<sip:locked@127.0.0.1>");
            // A CANCEL must have the same request URI as the INVITE it stops. RequestText writes
            // sip:agent@, and these 10 characters are changed to the user who was called here, the
            // one that asks for credentials.
            cancel.replace(cancel.find("sip:agent@"), 10, "sip:locked@");
            ASSERT_TRUE(peer_.Send(cancel));
            EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200) << "the CANCEL matches the second INVITE";
            EXPECT_EQ(StatusOf(Expect("SIP/2.0 487")), 487);
            ASSERT_TRUE(Logged("OnCallSessionCancelled"));
            continue;
        }
        ASSERT_TRUE(Accept(call)) << "error " << LastError();
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 180")), 180);
        const std::string ok = Expect("SIP/2.0 200");
        ASSERT_EQ(StatusOf(ok), 200);
        EXPECT_NE(ok.find("CSeq: 2 INVITE"), std::string::npos) << ok;
        // The ACK repeats the 2 of the authorized INVITE, and its To tag is taken from the 200 it
        // confirms.
        ASSERT_TRUE(peer_.Send(InDialog("ACK", callId, 2, TagOf(HeaderOf(ok, "To")))));
        ASSERT_TRUE(Logged("OnIncomingCallConnected")) << "the ACK of the second INVITE connects the call";
    }
}

TEST_F(CallTest, AChallengedCallerThatNeverComesBackLeavesNothing) {
    // Half of them acknowledge the 401, as RFC 3261 has them do; the ACK must not keep
    // the call waiting for credentials that never come.
    for (int n = 0; n < 20; ++n) {
        const std::string callId = "flood" + std::to_string(n);
        ASSERT_TRUE(peer_.Send(Invite(callId, "", kOffer, "locked")));
        const std::string challenge = Expect("SIP/2.0 401");
        ASSERT_EQ(StatusOf(challenge), 401) << n;
        // Even numbers leave the 401 without an ACK and odd numbers go on to send one, so ten
        // calls of each sort wait side by side.
        if (n % 2 == 0) continue;
        // The ACK of an error response carries the To header of that response, tag included, and
        // the CSeq number of the INVITE. With the To as first sent it would not fit the 401.
        std::string ack = RequestText("ACK", callId, 1, "UDP", "", HeaderOf(challenge, "To"));
        ack.replace(ack.find("sip:agent@"), 10, "sip:locked@");
        ASSERT_TRUE(peer_.Send(ack));
    }
    // The last ACK gets no response to wait for, so the count is polled. All 20 calls must be
    // there first, or the later count of zero would prove nothing about their removal.
    ASSERT_TRUE(KezTest::Eventually([&] { return CallIdCount() == 20; }));
    uint32_t sessions = 0;
    core_.OnServer([&](CMainServerSIP& s) { sessions = s.Media().SessionCount(); });
    EXPECT_EQ(sessions, 0u) << "no media before the caller is offered";
    Advance(16000);
    EXPECT_EQ(CallIdCount(), 0u);
    // It starts at 1 so that the check below fails if the lambda never ran, instead of passing on
    // an initial zero.
    uint32_t released = 1;
    core_.OnServer([&](CMainServerSIP& s) { released = s.Calls().ReleasedCount(); });
    EXPECT_EQ(released, 0u) << "freed, not only released";
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallPeer"), 0u);
}

// The caller drops its connection while the call is up, so the BYE that the host's close sends can
// never be answered. The call has to end by the BYE giving up, with both events raised and no
// Call-ID left over.
TEST_F(CallTest, ACallerOverTcpThatLeavesMidCallLeavesNothing) {
    const int tcp = core_.Open(kTransportTCP);
    ASSERT_GT(tcp, 0);
    SipPeer caller;
    ASSERT_TRUE(caller.Connect(kTransportTCP, tcp));
    std::string invite = RequestText("INVITE", "gone1", 1, "TCP",
                                     "Contact: <sip:phone@127.0.0.1:5999;transport=tcp>\r\nContent-Type: "
                                     "application/sdp\r\n",
                                     "<sip:agent@127.0.0.1>", kOffer);
    ASSERT_TRUE(caller.Send(invite));
    ASSERT_EQ(StatusOf(caller.Receive()), 100);
    const int32_t call = OfferedCall();
    ASSERT_TRUE(Accept(call));
    std::string ok;
    // Reads past the provisional responses until the 200 comes or Receive returns nothing. The
    // empty result ends the loop, so a server that never answers fails the assertion below instead
    // of hanging the test.
    while (StatusOf(ok) != 200 && !(ok = caller.Receive()).empty()) {
    }
    ASSERT_EQ(StatusOf(ok), 200);
    ASSERT_TRUE(caller.Send(
        RequestText("ACK", "gone1", 1, "TCP", "", "<sip:agent@127.0.0.1>;tag=" + TagOf(HeaderOf(ok, "To")))));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    caller.Close();
    ASSERT_TRUE(Close(call));
    // The steps add up to 16 s on the server's clock, enough for the unanswered BYE to use up its
    // resends.
    for (int step = 0; step < 8; ++step) Advance(2000);
    ASSERT_TRUE(Logged("OnCallClosed"));
    ASSERT_TRUE(Logged("OnCallReleased")) << "a BYE that gave up frees the call at once";
    Advance(2000);
    EXPECT_EQ(CallIdCount(), 0u);
}

TEST_F(CallTest, ReInviteDirectionsAreAnsweredAndHoldIsReportedOnce) {
    int32_t call = -1;
    const std::string tag = Answered("hold1", call);
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "hold1", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    struct Case {
        std::string offered;
        std::string answered;
        // These are totals since the start of the test, as the log is not cleared between rows.
        // The second sendonly therefore keeps 1 and 0: it changes nothing, so no event may be
        // added.
        std::size_t holds, unholds;
    } cases[] = {
        {"sendonly", "recvonly", 1, 0}, {"sendonly", "recvonly", 1, 0}, {"sendrecv", "sendrecv", 1, 1},
        {"recvonly", "sendonly", 1, 1}, {"inactive", "inactive", 2, 1}, {"sendrecv", "sendrecv", 2, 2},
    };
    int cseq = 2;
    // Directions are written from the sender's side, so sendonly is answered by recvonly and the
    // reverse, while sendrecv and inactive answer themselves. Only sendonly and inactive count as
    // a hold. The recvonly row leaves the totals at 1 and 1, because the caller can still hear us.
    for (const Case& c : cases) {
        ASSERT_TRUE(peer_.Send(InDialog("INVITE", "hold1", cseq, tag, "Content-Type: application/sdp\r\n",
                                        OfferWith(c.offered))));
        const std::string ok = Expect("SIP/2.0 200");
        ASSERT_EQ(StatusOf(ok), 200) << c.offered;
        EXPECT_NE(ok.find("a=" + c.answered), std::string::npos) << c.offered << "\n" << ok;
        // The number goes up only after the ACK has used it, so each ACK matches its own re-INVITE
        // and the next one gets a higher number.
        ASSERT_TRUE(peer_.Send(InDialog("ACK", "hold1", cseq++, tag)));
        ASSERT_TRUE(Logged("OnRemoteHoldCall", c.holds));
        ASSERT_TRUE(Logged("OnRemoteUnHoldCall", c.unholds));
        // Logged waits for the events to arrive; the exact counts then make sure that no extra one
        // came with them.
        EXPECT_EQ(core_.log.CountNamed("OnRemoteHoldCall"), c.holds) << c.offered;
        EXPECT_EQ(core_.log.CountNamed("OnRemoteUnHoldCall"), c.unholds) << c.offered;
    }
    ASSERT_TRUE(peer_.Send(InDialog("INVITE", "hold1", cseq, tag, "Content-Type: application/sdp\r\n",
                                    OfferWith("sendrecv", "224.0.0.1"))));
    // The prefix accepts every 4xx, so a refusal with the wrong status is shown in the failure
    // rather than reported as silence.
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 4")), 488) << "a multicast address is refused";
}

// The three simple requests are answered by the server alone. The REFER is different: it raises an
// event and stays open until the host accepts it, which sends the 202 and then a NOTIFY with the
// result.
TEST_F(CallTest, InDialogUpdateInfoAndNotifyAre200AndAReferWaitsForTheHost) {
    int32_t call = -1;
    const std::string tag = Answered("misc1", call);
    ASSERT_TRUE(peer_.Send(InDialog("ACK", "misc1", 1, tag)));
    ASSERT_TRUE(Logged("OnIncomingCallConnected"));
    int cseq = 2;
    for (const char* method : {"UPDATE", "INFO", "NOTIFY"}) {
        ASSERT_TRUE(peer_.Send(InDialog(method, "misc1", cseq++, tag, "Event: dialog\r\n")));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 200) << method;
    }
    ASSERT_TRUE(
        peer_.Send(InDialog("REFER", "misc1", cseq, tag,
                            "Refer-To: <sip:desk@127.0.0.1>\r\nReferred-By: <sip:phone@127.0.0.1>\r\n")));
    ASSERT_TRUE(Logged("OnTransferCallBlind"));
    EXPECT_EQ(Expect("SIP/2.0", 400), "") << "unanswered until the host decides";
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AcceptTransferCall(call); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 202")), 202);
    const std::string notify = Expect("NOTIFY ");
    // The id is the CSeq number of the REFER that the NOTIFY reports on. The three requests before
    // it used 2, 3 and 4, so the header reads "refer;id=5".
    EXPECT_EQ(HeaderOf(notify, "Event"), "refer;id=" + std::to_string(cseq));
    EXPECT_NE(notify.find("SIP/2.0 200 OK"), std::string::npos);
    core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AcceptTransferCall(call); });
    EXPECT_FALSE(ok);
    // The first accept used up the pending REFER, so a second one finds nothing to accept and
    // reports error 256.
    EXPECT_EQ(LastError(), 256);
}

}  // namespace
}  // namespace sipcoretest

namespace sipcoretest {
namespace {

// The roles are turned round from here on: the core sends the INVITE and the test's peer answers
// it. Connected returns the INVITE's text, so that the offer can be checked after the call is up.
TEST_F(DialTest, ADialRingsConnectsAcksAndEndsWithByeAnswered) {
    int32_t call = -1;
    const std::string invite = Connected(call);
    EXPECT_NE(invite.find("m=audio "), std::string::npos) << invite;
    EXPECT_NE(invite.find("a=sendrecv"), std::string::npos);
    CSysStringA agent;
    core_.OnServer([&](CMainServerSIP& s) { agent = s.GetUserAgentNameCall(call); });
    EXPECT_STREQ(agent.GetText(), "Phone/2") << "the agent that answered";
    ASSERT_TRUE(Close(call));
    const std::string bye = Expect("BYE ");
    ASSERT_FALSE(bye.empty());
    // The core is the caller here, so the peer's tag belongs in the To of its BYE and the request
    // goes to the Contact the peer gave, port included.
    EXPECT_EQ(TagOf(HeaderOf(bye, "To")), "callee");
    EXPECT_EQ(bye.rfind("BYE sip:phone@127.0.0.1:" + std::to_string(peer_.LocalPort()), 0), 0u) << bye;
    ASSERT_TRUE(peer_.Send(ResponseTo(bye, 200, "OK")));
    ASSERT_TRUE(Logged("OnCallReleased"));
}

TEST_F(DialTest, FinalErrorsAreAckedOnTheInvitesBranchAndReported) {
    struct Case {
        int status;
        std::string reason;
        std::string extra;
        std::string contact;
    } cases[] = {
        {486, "Busy Here", "", ""},
        {302, "Moved Temporarily", "Contact: <sip:elsewhere@127.0.0.1>\r\n", "<sip:elsewhere@127.0.0.1>"},
        {603, "Decline", "", ""},
    };
    for (const Case& c : cases) {
        core_.log.Clear();
        const int32_t call = Dial();
        ASSERT_NE(call, -1);
        const std::string invite = Expect("INVITE ");
        ASSERT_TRUE(peer_.Send(ResponseTo(invite, c.status, c.reason, c.extra)));
        const std::string ack = Expect("ACK ");
        // The ACK of an error response is part of the INVITE's own transaction and repeats its
        // branch. With a new branch the peer could not match it and would go on resending the
        // error.
        EXPECT_EQ(BranchOf(ack), BranchOf(invite)) << c.status;
        ASSERT_TRUE(Logged("OnCallSessionFailed"));
        const auto failed = core_.log.Named("OnCallSessionFailed").back();
        EXPECT_EQ(failed.args[1].number, c.status);
        // The contact is filled for the redirect only. For the 486 and the 603, which carry none,
        // the field must be empty and not hold the value of an earlier call.
        EXPECT_EQ(failed.args[3].text, c.contact) << c.status;
        // A repeated error response is acknowledged again.
        ASSERT_TRUE(peer_.Send(ResponseTo(invite, c.status, c.reason, c.extra)));
        // A repeated error means that the first ACK was lost, so the call must still be able to
        // acknowledge after it has been reported as failed.
        EXPECT_FALSE(Expect("ACK ").empty()) << c.status;
        Close(call);
    }
}

TEST_F(DialTest, ASilentPeerGetsTheInviteEveryTwoSecondsThenACancelAtTheTimeout) {
    const int32_t call = Dial(0);
    ASSERT_NE(call, -1);
    const std::string invite = Expect("INVITE ");
    int copies = 0;
    for (int step = 0; step < 4; ++step) {
        Advance(2000);
        if (!Expect("INVITE ", 500).empty()) ++copies;
    }
    EXPECT_EQ(copies, 4);
    // This makes 10.5 s without an answer, and the core gives up on the call within it.
    Advance(2500);
    const std::string cancel = Expect("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    EXPECT_EQ(BranchOf(cancel), BranchOf(invite));
    // The full CSeq values differ in the method, so only the part before the space is compared.
    // For "1 INVITE" and "1 CANCEL" that is 1 on both sides.
    EXPECT_EQ(HeaderOf(cancel, "CSeq").substr(0, HeaderOf(cancel, "CSeq").find(' ')),
              HeaderOf(invite, "CSeq").substr(0, HeaderOf(invite, "CSeq").find(' ')));
    // The To must be that of the INVITE being cancelled, and no response ever came that could have
    // added a tag.
    EXPECT_EQ(HeaderOf(cancel, "To").find(";tag="), std::string::npos);
    ASSERT_TRUE(Logged("OnCallSessionTimeout"));
}

TEST_F(DialTest, AChallengeIsAnsweredOnceWithANewBranchAndASecondIsOnlyAcked) {
    const int32_t call = Dial();
    ASSERT_NE(call, -1);
    const std::string first = Expect("INVITE ");
    const std::string challenge = "Proxy-Authenticate: Digest realm=\"pbx\", nonce=\"n1\", qop=\"auth\"\r\n";
    ASSERT_TRUE(peer_.Send(ResponseTo(first, 407, "Proxy Authentication Required", challenge)));
    EXPECT_FALSE(Expect("ACK ").empty());
    const std::string second = Expect("INVITE ");
    ASSERT_FALSE(second.empty());
    // An INVITE with credentials is a new transaction. On the old branch the peer would take it
    // for a copy of the request it has already refused.
    EXPECT_NE(BranchOf(second), BranchOf(first));
    const std::string auth = HeaderOf(second, "Proxy-Authorization");
    EXPECT_NE(auth.find("username=\"agent\""), std::string::npos) << auth;
    EXPECT_NE(auth.find("qop=auth"), std::string::npos) << auth;
    EXPECT_NE(second.find("m=audio "), std::string::npos) << "the offer goes again";
    // The same challenge again, with no word of a stale nonce, means that the credentials were not
    // accepted. Answering it once more would only go round in circles.
    ASSERT_TRUE(peer_.Send(ResponseTo(second, 407, "Proxy Authentication Required", challenge)));
    EXPECT_FALSE(Expect("ACK ").empty());
    EXPECT_EQ(Expect("INVITE ", 600), "") << "no third INVITE";
}

// The 200 crosses the CANCEL on its way. The peer then has an open dialog that a CANCEL can no
// longer stop, so the core must confirm it and end it with a BYE. The host has let go of the call
// already and is not told of a connection.
TEST_F(DialTest, A200AfterTheHostsCancelIsAckedAndEndedWithBye) {
    const int32_t call = Dial();
    const std::string invite = Expect("INVITE ");
    ASSERT_TRUE(peer_.Send(ResponseTo(invite, 180, "Ringing", Contact())));
    ASSERT_TRUE(Logged("OnCallSessionConnecting"));
    ASSERT_TRUE(Close(call));
    const std::string cancel = Expect("CANCEL ");
    ASSERT_FALSE(cancel.empty());
    ASSERT_TRUE(peer_.Send(ResponseTo(cancel, 200, "OK")));
    ASSERT_TRUE(peer_.Send(ResponseTo(invite, 200, "OK", Contact(), kOffer)));
    EXPECT_FALSE(Expect("ACK ").empty());
    EXPECT_FALSE(Expect("BYE ").empty()) << "an established dialog ends with a BYE";
    EXPECT_EQ(core_.log.CountNamed("OnOutgoingCallConnected"), 0u);
}

TEST_F(DialTest, AReliableRingingIsPracked) {
    Dial();
    const std::string invite = Expect("INVITE ");
    ASSERT_TRUE(
        peer_.Send(ResponseTo(invite, 180, "Ringing", Contact() + "Require: 100rel\r\nRSeq: 4711\r\n")));
    const std::string prack = Expect("PRACK ");
    ASSERT_FALSE(prack.empty());
    // RAck names the response being confirmed: its RSeq, then the CSeq number and method of the
    // INVITE. With a CSeq of "1 INVITE" the header reads "4711 1 INVITE".
    EXPECT_EQ(HeaderOf(prack, "RAck"), "4711 " + HeaderOf(invite, "CSeq"));
    EXPECT_EQ(TagOf(HeaderOf(prack, "To")), "callee");
}

TEST_F(DialTest, HoldIsTriedThenSucceedsOnceOrFails) {
    int32_t call = -1;
    Connected(call);
    struct Case {
        int status;
        const char* event;
    } cases[] = {{200, "OnHoldCallSuccess"}, {488, "OnHoldCallFailed"}};
    for (const Case& c : cases) {
        core_.log.Clear();
        bool ok = false;
        // Both rows use the same call, so the second one asks for a hold that is already in place.
        // HoldCall still succeeds and sends a re-INVITE, and the 488 to that is reported as a
        // failure.
        core_.OnOwner([&](CLoggingOwnerSIP& o) { ok = o.HoldCall(call); });
        ASSERT_TRUE(ok);
        const std::string reinvite = Expect("INVITE ");
        EXPECT_NE(reinvite.find("a=sendonly"), std::string::npos) << reinvite;
        // The hold is expressed in two ways at once, by the sendonly direction and by the zero
        // connection address.
        EXPECT_NE(reinvite.find("c=IN IP4 0.0.0.0"), std::string::npos);
        EXPECT_EQ(TagOf(HeaderOf(reinvite, "To")), "callee");
        ASSERT_TRUE(
            peer_.Send(ResponseTo(reinvite, c.status, "X", Contact(), c.status == 200 ? kOffer : "")));
        EXPECT_FALSE(Expect("ACK ").empty());
        ASSERT_TRUE(Logged(c.event));
        ASSERT_TRUE(
            peer_.Send(ResponseTo(reinvite, c.status, "X", Contact(), c.status == 200 ? kOffer : "")));
        // This second ACK also shows that the core has dealt with the repeated answer, so the
        // counts below are taken after a duplicate event could have been raised.
        EXPECT_FALSE(Expect("ACK ").empty());
        EXPECT_EQ(core_.log.CountNamed("OnHoldCallTrying"), 1u);
        EXPECT_EQ(core_.log.CountNamed(c.event), 1u) << "a repeated answer raises nothing more";
    }
}

// A BYE may be challenged too and is then sent again with credentials. After a second refusal the
// call is closed all the same, since a peer that accepts no BYE must not keep it open for ever.
TEST_F(DialTest, AByeChallengedTwiceFinishesTheCall) {
    int32_t call = -1;
    Connected(call);
    ASSERT_TRUE(Close(call));
    const std::string challenge = "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"b1\"\r\n";
    const std::string bye = Expect("BYE ");
    ASSERT_TRUE(peer_.Send(ResponseTo(bye, 401, "Unauthorized", challenge)));
    const std::string again = Expect("BYE ");
    ASSERT_FALSE(again.empty());
    EXPECT_NE(HeaderOf(again, "Authorization").find("nonce=\"b1\""), std::string::npos) << again;
    ASSERT_TRUE(peer_.Send(ResponseTo(again, 401, "Unauthorized", challenge)));
    ASSERT_TRUE(Logged("OnCallClosed"));
    EXPECT_EQ(Expect("BYE ", 500), "") << "no third BYE";
}

// BYE, PRACK, REFER and a hold re-INVITE answer one challenge with credentials and one
// more only when the next says the nonce went stale; a third challenge, or a second that
// is not stale, ends the request as a refusal.
TEST_F(DialTest, InDialogChallengesAreAnsweredOnceAndOnceMoreWhenTheNonceWentStale) {
    const std::string plain = "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n1\"\r\n";
    const std::string stale = "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"n2\", stale=true\r\n";
    struct Row {
        const char* name;
        std::vector<std::string> challenges;  // what each copy of the request gets
        bool answered;                        // then a 200
        std::size_t sent;                     // copies of the request in all
    };
    const Row rows[] = {
        {"a second challenge that is not stale", {plain, plain}, false, 2},
        {"a stale second, then a third", {plain, stale, stale}, false, 3},
        {"a stale second, then the answer", {plain, stale}, true, 3},
    };
    // How each request is made to go, and what tells that it failed or went through.
    struct Kind {
        const char* method;
        const char* failed;     // empty: no event
        const char* succeeded;  // empty: no event
    };
    // The four kinds share the challenge loop and differ in how they start and in which event
    // reports the end. A PRACK raises no event, so its rows are judged by the number of copies
    // alone.
    const Kind kinds[] = {
        {"BYE", "OnCallClosed", "OnCallReleased"},
        {"PRACK", "", ""},
        {"REFER", "OnSendReqTransferCallFailed", "OnSendReqTransferCallAccepted"},
        {"INVITE", "OnHoldCallFailed", "OnHoldCallSuccess"},
    };
    for (const Kind& kind : kinds) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(kind.method) + ": " + row.name);
            core_.log.Clear();
            const std::string method = kind.method;
            int32_t call = -1;
            bool ok = true;
            // A PRACK cannot be asked for by the host. It follows from a ringing response marked
            // 100rel, so this kind needs a call that is still being set up, while the others need
            // a connected one.
            if (method == "PRACK") {
                call = Dial();
                const std::string invite = Expect("INVITE ");
                ASSERT_TRUE(peer_.Send(
                    ResponseTo(invite, 180, "Ringing", Contact() + "Require: 100rel\r\nRSeq: 7\r\n")));
            } else {
                Connected(call);
                core_.OnOwner([&](CLoggingOwnerSIP& o) {
                    if (method == "BYE") ok = o.CloseCall(call);
                    if (method == "REFER") ok = o.SendReqTransferCallBlind(call, "desk");
                    if (method == "INVITE") ok = o.HoldCall(call);
                });
            }
            ASSERT_TRUE(ok);
            std::string request = Expect(method + " ");
            ASSERT_FALSE(request.empty());
            std::size_t sent = 1;
            // Traced for the first row, two challenges and 2 copies: after challenge 0 another
            // copy is due, as 1 < 2; after challenge 1 none is, as 2 < 2 is false, and the loop
            // ends in silence. In the last row both challenges are answered and the third copy
            // gets the 200.
            for (std::size_t i = 0; i < row.challenges.size(); ++i) {
                ASSERT_TRUE(peer_.Send(ResponseTo(request, 401, "Unauthorized", row.challenges[i])));
                const bool retried = i + 1 < row.sent;
                // A copy that is due may take up to three seconds, while silence is accepted after
                // half a second to keep the twelve rounds short.
                const std::string next = Expect(method + " ", retried ? 3000 : 500);
                if (!retried) {
                    EXPECT_EQ(next, "") << "no further copy";
                    break;
                }
                ASSERT_FALSE(next.empty()) << "challenge " << i + 1 << " was not answered";
                ++sent;
                // The nonce in the credentials tells which challenge was answered. After the stale
                // one it must be n2; credentials still worked out from n1 would be refused again.
                const std::string nonce = row.challenges[i] == stale ? "n2" : "n1";
                EXPECT_NE(HeaderOf(next, "Authorization").find("nonce=\"" + nonce + "\""), std::string::npos)
                    << next;
                request = next;
            }
            EXPECT_EQ(sent, row.sent);
            const char* outcome = row.answered ? kind.succeeded : kind.failed;
            if (row.answered) {
                ASSERT_TRUE(peer_.Send(ResponseTo(request, 200, "OK", Contact(), "")));
            }
            if (*outcome) {
                ASSERT_TRUE(Logged(outcome));
                // BYE is left out because its failure shows as a plain OnCallClosed, which is not
                // checked for a status. The other failure events carry the refusing status as
                // their second argument.
                if (!row.answered && method != "BYE") {
                    EXPECT_EQ(core_.log.Named(outcome).back().args[1].number, 401);
                }
            }
            if (method == "BYE") {
                EXPECT_EQ(core_.log.CountNamed("OnCallReleased"), row.answered ? 1u : 0u)
                    << "a refused BYE waits for the sweep";
            } else {
                // A failed transfer, hold or PRACK leaves the call alive, so it is closed here
                // before the next round dials again.
                Close(call);
            }
        }
    }
}

}  // namespace
}  // namespace sipcoretest

namespace sipcoretest {
namespace {

// Three things must come together before a NOTIFY ends the call: the REFER has been accepted, the
// id is that of the REFER, and the body reports a 200. Each NOTIFY is still answered with 200,
// whether it counts or not.
TEST_F(DialTest, ABlindTransferEndsTheCallOnTheSipfrag200AndStrayNotifiesDoNothing) {
    int32_t call = -1;
    Connected(call);
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& o) { ok = o.SendReqTransferCallBlind(call, "desk"); });
    ASSERT_TRUE(ok);
    const std::string refer = Expect("REFER ");
    ASSERT_FALSE(refer.empty());
    EXPECT_EQ(HeaderOf(refer, "Refer-To"), "<sip:desk@127.0.0.1:" + std::to_string(peer_.LocalPort()) + ">");
    const std::string cseq = HeaderOf(refer, "CSeq");
    const std::string id = cseq.substr(0, cseq.find(' '));
    // The peer is the sender now, so From and To are those of the REFER swapped. The number n
    // serves as CSeq and as the end of the branch, so every NOTIFY is a new request and not a
    // retransmission.
    auto notify = [&](const std::string& event, const std::string& frag, int n) {
        std::string text =
            "NOTIFY sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKn" +
            std::to_string(n) + "\r\nMax-Forwards: 70\r\nFrom: " + HeaderOf(refer, "To") +
            "\r\nTo: " + HeaderOf(refer, "From") + "\r\nCall-ID: " + HeaderOf(refer, "Call-ID") +
            "\r\nCSeq: " + std::to_string(n) + " NOTIFY\r\nEvent: " + event +
            "\r\nContent-Type: message/sipfrag\r\nContent-Length: " + std::to_string(frag.size()) +
            "\r\n\r\n" + frag;
        return text;
    };
    // Before the REFER is accepted, and for another REFER, a NOTIFY changes nothing.
    ASSERT_TRUE(peer_.Send(notify("refer;id=" + id, "SIP/2.0 200 OK", 50)));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 200);
    ASSERT_TRUE(peer_.Send(ResponseTo(refer, 202, "Accepted")));
    ASSERT_TRUE(Logged("OnSendReqTransferCallAccepted"));
    // In turn: the id of another REFER, no id at all, a provisional result, and a body that is no
    // status line. With a REFER numbered 2 the first row would read "refer;id=12".
    struct Case {
        std::string event;
        std::string frag;
    } stray[] = {
        {"refer;id=1" + id, "SIP/2.0 200 OK"},
        {"refer", "SIP/2.0 200 OK"},
        {"refer;id=" + id, "SIP/2.0 180 Ringing"},
        {"refer;id=" + id, "garbage"},
    };
    int n = 51;
    for (const Case& c : stray) {
        ASSERT_TRUE(peer_.Send(notify(c.event, c.frag, n++)));
        EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 200) << c.event << " " << c.frag;
    }
    EXPECT_EQ(Expect("BYE ", 300), "");
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionHangup"), 0u);
    ASSERT_TRUE(peer_.Send(notify("refer;id=" + id, "SIP/2.0 200 OK", n++)));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 ")), 200);
    ASSERT_TRUE(Logged("OnCallSessionHangup"));
    EXPECT_FALSE(Expect("BYE ").empty()) << "the transferred call ends";
}

// The transfer of the first call names the second one in a Replaces part inside the Refer-To URI.
// There its separators must be escaped: ';' as %3B, '=' as %3D and '@' as %40, or they would be
// read as part of the URI itself.
TEST_F(DialTest, AConsultativeTransferCarriesTheOtherCallsDialogEncoded) {
    int32_t first = -1, second = -1;
    Connected(first);
    const std::string invite = Connected(second);
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& o) { ok = o.SendReqTransferCallConsult(first, second); });
    ASSERT_TRUE(ok);
    const std::string refer = Expect("REFER ");
    const std::string referTo = HeaderOf(refer, "Refer-To");
    // The core placed the second call, so its own tag is in the INVITE's From. Replaces is written
    // for the party that gets the new call, whose own tag "callee" is the to-tag and the core's
    // the from-tag.
    const std::string localTag = TagOf(HeaderOf(invite, "From"));
    std::string callId = HeaderOf(invite, "Call-ID");
    if (const std::size_t at = callId.find('@'); at != std::string::npos) callId.replace(at, 1, "%40");
    const std::string expected = "?Replaces=" + callId + "%3Bto-tag%3Dcallee%3Bfrom-tag%3D" + localTag + ">";
    EXPECT_NE(referTo.find(expected), std::string::npos) << referTo << "\n" << expected;
    // The search starts at "?Replaces" because the URI before it has an at-sign of its own between
    // user and host.
    EXPECT_EQ(referTo.find('@', referTo.find("?Replaces")), std::string::npos) << "no bare at-sign";
}

TEST_F(CallTest, EarlyMediaGoesInAReliable183ResentUntilPrack) {
    ASSERT_TRUE(peer_.Send(Invite("early1", "Supported: 100rel\r\n")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    const int32_t call = OfferedCall();
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        c.EnableEarlyMedia(call);
        bool final = false;
        // One call by the host sends two responses once early media is on: a plain 180, and a 183
        // that carries the SDP for the codec given as "2".
        ok = c.SendStatusResponse(call, 180, "Ringing", "", &final, "2");
    });
    ASSERT_TRUE(ok) << LastError();
    const std::string ringing = Expect("SIP/2.0 180");
    EXPECT_EQ(HeaderOf(ringing, "RSeq"), "") << "with early media the 180 goes unreliably";
    const std::string progress = Expect("SIP/2.0 183");
    ASSERT_FALSE(progress.empty());
    const std::string rseq = HeaderOf(progress, "RSeq");
    EXPECT_FALSE(rseq.empty());
    // RSeq counts reliable responses and has nothing to do with the CSeq. The INVITE's number is
    // 1, so a 1 here would suggest that the wrong counter was used.
    EXPECT_NE(rseq, "1") << "RSeq is not the INVITE's CSeq";
    EXPECT_NE(progress.find("RTP/AVP 8 101"), std::string::npos) << "the given codecs matched to the offer\n"
                                                                 << progress;
    Advance(2000);
    EXPECT_FALSE(Expect("SIP/2.0 183", 800).empty()) << "resent until its PRACK";
    const std::string tag = TagOf(HeaderOf(progress, "To"));
    // The PRACK is a request of its own with CSeq 2, while its RAck points back to the 183 and the
    // INVITE numbered 1. If the two did not match, the 183 would go on being resent.
    ASSERT_TRUE(peer_.Send(InDialog("PRACK", "early1", 2, tag, "RAck: " + rseq + " 1 INVITE\r\n")));
    EXPECT_EQ(StatusOf(Expect("SIP/2.0 200")), 200);
    // Two more resend steps pass, so the silence that follows shows that the PRACK has stopped the
    // 183.
    Advance(4000);
    EXPECT_EQ(Expect("SIP/2.0 183", 500), "");
    // A codec list with nothing in common gives 234 and no 183.
    core_.log.Clear();
    ASSERT_TRUE(peer_.Send(Invite("early2")));
    ASSERT_EQ(StatusOf(Expect("SIP/2.0 100")), 100);
    const int32_t second = OfferedCall();
    // A 183 asked for directly needs a common codec just like an accept. Digit 0 is not in the
    // offer, so the call into the core fails with 234.
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        bool final = false;
        ok = c.SendStatusResponse(second, 183, "Session Progress", "", &final, "0");
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(LastError(), 234);
}

}  // namespace
}  // namespace sipcoretest
