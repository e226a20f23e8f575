// Call sessions over the recording double: ids, legs and their indices, the events the
// nine per-call roots receive, and how sessions close (order and reason) when the core
// reports what happened to their legs.

#include <functional>
#include <string>
#include <vector>

#include "sip/layer/digit_buffers.h"
#include "tests/siplayer/layer_fixture.h"

namespace siplayertest {
namespace {

using Strings = std::vector<std::string>;
using D = CServerDispatcherSIP;

// Checks how call sessions are created, joined and ended, by playing the core's part through a
// scripted double. Raise delivers a core event, OnLayer runs a call on the session object, and the
// results are read back as operations asked of the core (OpArgs) and hooks received by the roots
// (Hooks). The script and the hook log are shared through the fixture and keep growing, so tests
// clear them before the step they measure. Several kinds of close stay pending until the test
// raises OnCallClosed for the leg. The digit buffer test at the end needs none of this.
class SessionTest : public LayerFixture {
  protected:
    int32_t LastError() {
        return OnLayer([&] { return session_->GetLastError(); });
    }
    bool Exists(int32_t session) {
        return OnLayer([&] { return session_->FindSession(session) != nullptr; });
    }
    // The same hook as the nine per-call roots receive it, in index order.
    static Strings AtAllCallRoots(const std::string& hook, const std::string& args) {
        // Root 0 comes first, so with args "[7]" the first line is "call 0 " plus the hook name
        // plus " [7]", and the later lines differ in the root number alone.
        Strings lines;
        for (int i = 0; i < kCallRootCount; ++i)
            lines.push_back("call " + std::to_string(i) + " " + hook + " " + args);
        return lines;
    }
    static std::string Text(int32_t value) { return std::to_string(value); }
    // "[s,index,reason]"
    static std::string Close(int32_t session, int32_t index, int32_t reason) {
        // Session 7 closed through index 0 for reason 8 reads "[7,0,8]", the form in which the log
        // prints the arguments.
        return "[" + Text(session) + "," + Text(index) + "," + Text(reason) + "]";
    }
    // The close of `session` as the roots see it: each root's OnCallSessionEnded, then
    // OnCallSessionClosed at root 5, once.
    void ExpectClosed(int32_t session, int32_t index, int32_t reason) {
        // The comparison covers the hooks of this name logged since the last clear, so a caller
        // must clear the log first and end a single session before calling this.
        EXPECT_EQ(Hooks("OnCallSessionEnded"),
                  AtAllCallRoots("OnCallSessionEnded", Close(session, index, reason)));
        EXPECT_EQ(Hooks("OnCallSessionClosed"),
                  Strings{"call 5 OnCallSessionClosed " + Close(session, index, reason)});
        EXPECT_FALSE(Exists(session));
    }
};

// ---- ids and incoming legs ----

TEST_F(SessionTest, AnIncomingCallGetsANewSessionWithItsLegAtIndexZero) {
    const int32_t s = IncomingUserCall(5);
    ASSERT_NE(s, -1);
    EXPECT_EQ(OnLayer([&] { return session_->GetLegIndex(5); }), 0);
    // Index 0 is taken by the caller, which leaves 1 for the leg that is dialled later.
    EXPECT_EQ(OnLayer([&] { return session_->GetFreeLegIndex(s); }), 1);
    EXPECT_EQ(Hooks("OnCallLegCreated"),
              AtAllCallRoots("OnCallLegCreated", "[false," + Text(s) + R"(,0,0,"alice"])"));
    EXPECT_EQ(Hooks("OnIncomingCallPeer"),
              Strings{"call 0 OnIncomingCallPeer [" + Text(s) + R"(,"","alice"])"});
    EXPECT_EQ(Hooks("OnIncomingCall"),
              Strings{"call 0 OnIncomingCall [" + Text(s) +
                      R"(,"Alice","alice-id","100",0,"alice","UA/1","127.0.0.1",5062])"});
    const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(5); });
    EXPECT_EQ(record.peerType, 0);
    EXPECT_STREQ(record.peerName.GetText(), "alice");

    // The next call gets the next id; a repeated offer keeps its session.
    const int32_t next = IncomingUserCall(6);
    // The sum is done unsigned because the id may be the largest signed value, where adding 1 to
    // an int32_t would be undefined.
    EXPECT_EQ(static_cast<uint32_t>(next), static_cast<uint32_t>(s) + 1);
    log_.Clear();
    // Leg 5 already belongs to a session, so the repeated offer must not create another one or
    // announce the peer again.
    Raise([](D& d) { d.OnIncomingCallPeer(5, -1, "alice"); });
    EXPECT_EQ(OnLayer([&] { return session_->GetSessionOfLeg(5); }), s);
    EXPECT_TRUE(Hooks("OnIncomingCallPeer").empty());
}

TEST_F(SessionTest, IdsSkipMinusOneZeroAndIdsInUse) {
    // Counting on from -2 gives -1 and then 0, both of which are skipped, so the first id is 1 and
    // the second is 2.
    OnLayer([&] { session_->SetSessionCounter(-2); });
    EXPECT_EQ(IncomingUserCall(1), 1);
    EXPECT_EQ(IncomingUserCall(2), 2);
    OnLayer([&] { session_->SetSessionCounter(-1); });
    EXPECT_EQ(IncomingUserCall(3), 3);  // 1 and 2 are in use
    // Once 1 is free again, a counter at -1 gives it.
    EXPECT_TRUE(OnLayer([&] { return session_->CallSessionSendStatusResponse(1, 404, "Not Found", ""); }));
    // A 404 ends the session without waiting for the core's confirmation, so id 1 is free here
    // although leg 1 has not been released. The next call therefore uses leg number 6 and not 1.
    ASSERT_FALSE(Exists(1));
    OnLayer([&] { session_->SetSessionCounter(-1); });
    EXPECT_EQ(IncomingUserCall(6), 1);
    // From 0x7FFFFFFE the next ids are 0x7FFFFFFF and then 0x80000000, which is negative as an
    // int32_t. A negative id other than -1 is thus a valid session, and code must not test for
    // failure with "less than zero".
    OnLayer([&] { session_->SetSessionCounter(0x7FFFFFFE); });
    EXPECT_EQ(IncomingUserCall(4), 0x7FFFFFFF);
    EXPECT_EQ(IncomingUserCall(5), static_cast<int32_t>(0x80000000u));
}

TEST_F(SessionTest, AcceptingAnswersTheIncomingLegAndTellsTheAcceptingFeature) {
    const int32_t s = IncomingUserCall(5);
    EXPECT_TRUE(OnLayer([&] { return session_->AcceptCallSession(s, "pipe-1", Feature(kCallRootCallSIP)); }));
    EXPECT_EQ(OpArgs("AcceptCall"), Strings{R"([5,"32",30,"pipe-1"])"});
    log_.Clear();
    Raise([](D& d) { d.OnIncomingCallConnected(5); });
    EXPECT_EQ(Hooks(), Strings{"call 0 OnIncomingCallConnected [" + Text(s) + "]"});

    // The refusals tell their causes apart: 274 for a caller who is already answered, 272 for an
    // unknown session, and 273 for a dialled session, which has no leg at index 0 to accept.
    EXPECT_FALSE(OnLayer([&] { return session_->AcceptCallSession(s, "p", nullptr); }));
    EXPECT_EQ(LastError(), 274);
    EXPECT_FALSE(OnLayer([&] { return session_->AcceptCallSession(12345, "p", nullptr); }));
    EXPECT_EQ(LastError(), 272);
    const int32_t dialled = DialUserSession(20);
    EXPECT_FALSE(OnLayer([&] { return session_->AcceptCallSession(dialled, "p", nullptr); }));
    EXPECT_EQ(LastError(), 273);
    // The double refuses the next AcceptCall with 234, and the layer must hand on the core's own
    // code in place of one of its own.
    script_->Push("AcceptCall", ArgOf(false), 234);
    const int32_t other = IncomingUserCall(6);
    EXPECT_FALSE(OnLayer([&] { return session_->AcceptCallSession(other, "p", nullptr); }));
    EXPECT_EQ(LastError(), 234);
}

// ---- how a single-leg incoming session ends ----

TEST_F(SessionTest, EndsOfAnIncomingSessionCarryTheirReason) {
    struct Row {
        const char* label;
        std::function<void(int32_t session)> act;
        bool confirm;  // the end waits for the core's close confirmation
        int32_t reason;
    };
    // The rows take two paths. After a hang-up, lost media, a cancel, a rejection or a close by
    // the application, the session lives on until the core confirms. After a final status, a
    // timeout, an error or a transfer, it is gone by the time the action returns.
    const std::vector<Row> rows = {
        {"hang-up", [&](int32_t) { Raise([](D& d) { d.OnCallSessionHangup(5); }); }, true, 0},
        {"media lost", [&](int32_t) { Raise([](D& d) { d.OnCallSessionLost(5); }); }, true, 1},
        {"cancelled", [&](int32_t) { Raise([](D& d) { d.OnCallSessionCancelled(5); }); }, true, 6},
        {"rejected",
         [&](int32_t s) {
             EXPECT_TRUE(OnLayer([&] { return session_->RejectCallSession(s, 486, "Busy Here"); }));
             EXPECT_EQ(OpArgs("SendStatusResponse"), Strings{R"([5,486,"Busy Here","",{"out":true},"32"])"});
         },
         true, 4},
        {"closed by the application",
         [&](int32_t s) { EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s, 0, 8); })); }, true,
         8},
        {"3xx sent",
         [&](int32_t s) {
             // The status decides the reason: the 302 sent here gives 9, while the 404 of the next
             // row gives 10.
             EXPECT_TRUE(OnLayer([&] {
                 return session_->CallSessionSendStatusResponse(s, 302, "Moved", "<sip:x@127.0.0.1>");
             }));
         },
         false, 9},
        {"404 sent",
         [&](int32_t s) {
             EXPECT_TRUE(
                 OnLayer([&] { return session_->CallSessionSendStatusResponse(s, 404, "Not Found", ""); }));
         },
         false, 10},
        {"not answered", [&](int32_t) { Raise([](D& d) { d.OnIncomingCallTimeout(5); }); }, false, 7},
        {"error on the leg", [&](int32_t) { Raise([](D& d) { d.OnErrorCodeSIP(5, 500, "boom"); }); }, false,
         5},
        {"transferred",
         [&](int32_t s) { EXPECT_TRUE(OnLayer([&] { return session_->AcceptTransferCall(s, -1); })); }, false,
         3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int32_t s = IncomingUserCall(5);
        ASSERT_NE(s, -1);
        log_.Clear();
        script_->Clear();
        row.act(s);
        // The layer asks the core to close leg 5 exactly once, also when the far end was the one
        // to hang up or cancel.
        EXPECT_EQ(OpArgs("CloseCall"), Strings{"[5]"});
        if (row.confirm) {
            // The leg is closed (a BYE is answered) only now; the session waits for it.
            EXPECT_TRUE(Exists(s));
            EXPECT_TRUE(Hooks("OnCallSessionClosed").empty());
            Raise([](D& d) { d.OnCallClosed(5); });
        }
        EXPECT_EQ(Hooks("OnCallLegClosed"),
                  AtAllCallRoots("OnCallLegClosed", "[" + Text(s) + R"(,0,0,"alice"])"));
        ExpectClosed(s, 0, row.reason);
        // The next row offers call 5 again, so the core's release of the old one has to come
        // first.
        Raise([](D& d) { d.OnCallReleased(5); });
    }
}

TEST_F(SessionTest, AProvisionalStatusEndsNothingAndASecondCloseIsRefused) {
    const int32_t s = IncomingUserCall(5);
    // A 180 is provisional, so the session stays and no CloseCall goes out; compare the 302 and
    // 404 rows above, which end it.
    EXPECT_TRUE(OnLayer([&] { return session_->CallSessionSendStatusResponse(s, 180, "Ringing", ""); }));
    EXPECT_TRUE(Exists(s));
    EXPECT_TRUE(Ops("CloseCall").empty());
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s, 0, 8); }));
    // The first close is still waiting for its confirmation. The second gets 251 and must not send
    // the core another CloseCall, as the count of one below checks.
    EXPECT_FALSE(OnLayer([&] { return session_->CloseCallSession(s, 0, 8); }));
    EXPECT_EQ(LastError(), 251);
    EXPECT_EQ(Ops("CloseCall").size(), 1u);
    // The core refusing the close ends the session at once.
    const int32_t t = IncomingUserCall(6);
    // No confirmation will follow a refused close, so waiting for one would keep the session
    // forever. The call returns false and yet the session has ended: false does not mean that the
    // session is still there.
    script_->Push("CloseCall", ArgOf(false), 222);
    log_.Clear();
    EXPECT_FALSE(OnLayer([&] { return session_->CloseCallSession(t, 0, 8); }));
    ExpectClosed(t, 0, 8);
}

// ---- dialled sessions ----

TEST_F(SessionTest, ADialledSessionHasItsOnlyLegAtIndexOne) {
    script_->SetDefault("GetUserAgentNameCall", ArgOf("FarEnd/2.0"));
    const int32_t s = DialUserSession(20);
    ASSERT_NE(s, -1);
    EXPECT_EQ(OpArgs("DialUser"), Strings{R"(["bob","","","Caller","caller-id","","200","32",40,"pipe-d"])"});
    // A dialled party goes to index 1 even as the first leg, which keeps 0 free for a leg that
    // joins later.
    EXPECT_EQ(OnLayer([&] { return session_->GetLegIndex(20); }), 1);
    EXPECT_EQ(OnLayer([&] { return session_->GetFirstLegIndex(s); }), 1);
    EXPECT_EQ(OnLayer([&] { return session_->GetTimeout(s); }), 40);
    EXPECT_EQ(Hooks("OnCallLegCreated"),
              AtAllCallRoots("OnCallLegCreated", "[true," + Text(s) + R"(,1,0,"bob"])"));
    // The User-Agent of the session's first leg, which is the dialled one.
    EXPECT_STREQ(OnLayer([&] { return session_->GetUserAgentName(s, -1); }).GetText(), "FarEnd/2.0");
    EXPECT_EQ(OpArgs("GetUserAgentNameCall"), Strings{"[20]"});
    // Index 0 is empty in this session, so the text is empty and the error is 251. An index of -1,
    // as used above, picks the first leg that exists.
    EXPECT_TRUE(OnLayer([&] { return session_->GetUserAgentName(s, 0); }).IsEmpty());
    EXPECT_EQ(LastError(), 251);

    log_.Clear();
    Raise([](D& d) { d.OnOutgoingCallConnected(20); });
    // The last argument is the index of a leg that still waits for its answer; with a single leg
    // there is none, hence -1.
    EXPECT_EQ(Hooks(), Strings{"call 0 OnOutgoingCallConnected [" + Text(s) + ",-1]"});
}

TEST_F(SessionTest, EndsOfADialledSession) {
    struct Row {
        const char* label;
        std::function<void(D&)> raise;
        Strings ownerHooks;  // what the dialling feature hears, "%s" for the session
        bool confirm;
        int32_t reason;
    };
    // A failed or timed-out dial ends the session within the event itself. A hang-up leaves it
    // pending until OnCallClosed, as on the incoming side.
    const std::vector<Row> rows = {
        {"busy",
         [](D& d) { d.OnCallSessionFailed(20, 486, "Busy Here", ""); },
         {R"(call 0 OnCallSessionFailed [%s,1,486,"Busy Here",""])"},
         false,
         5},
        {"no answer",
         [](D& d) { d.OnCallSessionTimeout(20); },
         {"call 0 OnCallSessionTimeout [%s,1]"},
         false,
         7},
        {"hung up", [](D& d) { d.OnCallSessionHangup(20); }, {"call 0 OnCallSessionHangup [%s,1]"}, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const int32_t s = DialUserSession(20);
        ASSERT_NE(s, -1);
        log_.Clear();
        Raise(row.raise);
        Strings expected;
        // Puts the session id in place of the marker: for session 7, "[%s,1]" becomes "[7,1]". The
        // id is not known when the rows are built, because each row dials a new session.
        for (std::string line : row.ownerHooks) expected.push_back(line.replace(line.find("%s"), 2, Text(s)));
        // The dialling feature must hear the cause before the roots hear of closed legs, so its
        // hook has to be the first in the log.
        EXPECT_EQ(Hooks().front(), expected.front());
        if (row.confirm) Raise([](D& d) { d.OnCallClosed(20); });
        EXPECT_EQ(Hooks("OnCallLegClosed"),
                  AtAllCallRoots("OnCallLegClosed", "[" + Text(s) + R"(,1,0,"bob"])"));
        ExpectClosed(s, 1, row.reason);
        Raise([](D& d) { d.OnCallReleased(20); });
    }
}

TEST_F(SessionTest, DialsThatFailOrCannotJoinLeaveNoLegBehind) {
    // The fourth argument selects what is dialled: 1 is a line and 0, further down, a user. A
    // value of 2 is neither and is refused with 247.
    EXPECT_EQ(OnLayer([&] {
                  return session_->DialCallSession("c", "i", "300", 1, "no-line", 30, "p",
                                                   Feature(kCallRootCallSIP));
              }),
              -1);
    EXPECT_EQ(LastError(), 253);  // the adapter knows no such line
    EXPECT_EQ(OnLayer([&] { return session_->DialCallSession("c", "i", "300", 2, "x", 30, "p", nullptr); }),
              -1);
    EXPECT_EQ(LastError(), 247);
    // The catch-all line cannot be dialled: the core's refusal comes back.
    ASSERT_TRUE(OnLayer([&] { return adapter_->AddLine("any", 0, "", "", "", "", "", "", 0, "", -1, ""); }));
    // A DialLine result of -1 means that no call was made, and the 270 queued with it must come
    // through as the last error.
    script_->Push("DialLine", ArgOf(-1), 270);
    EXPECT_EQ(OnLayer([&] { return session_->DialCallSession("c", "i", "300", 1, "any", 30, "p", nullptr); }),
              -1);
    EXPECT_EQ(LastError(), 270);

    // A dialled call that cannot join a session is closed again.
    const int32_t s = IncomingUserCall(5);
    script_->Clear();
    // The double answers the dial with 5, a leg that already sits in session s. Joining a session
    // then fails with 254, and the layer has to close the call it has just dialled, or the core
    // would keep a call that no session owns.
    script_->Push("DialUser", ArgOf(5));
    EXPECT_EQ(OnLayer([&] { return session_->DialCallSession("c", "i", "300", 0, "bob", 30, "p", nullptr); }),
              -1);
    EXPECT_EQ(LastError(), 254);
    EXPECT_EQ(OpArgs("CloseCall"), Strings{"[5]"});
    script_->Clear();
    // The same clash when the new leg is meant for an existing session: 254 again, and the dialled
    // call is closed.
    EXPECT_FALSE(DialUserLeg(s, 5));
    EXPECT_EQ(LastError(), 254);
    EXPECT_EQ(OpArgs("CloseCall"), Strings{"[5]"});
}

// ---- sessions of two legs ----

class TwoLegTest : public SessionTest {
  protected:
    // Leaves s_ with the caller, leg 5, at index 0 and the dialled leg 21 at index 1. Log and
    // script are cleared last, so a test sees nothing of these first steps.
    void SetUp() override {
        SessionTest::SetUp();
        s_ = IncomingUserCall(5);
        ASSERT_NE(s_, -1);
        // Queued before the dial, which asks for the caller's codecs and offers them to the second
        // leg; the "8" turns up again in that leg's call record.
        script_->Push("GetCallCodecList", ArgOf("8"));
        ASSERT_TRUE(DialUserLeg(s_, 21));
        log_.Clear();
        script_->Clear();
    }
    int32_t s_ = -1;
};

TEST_F(TwoLegTest, TheSecondLegIsDialledWithTheCallersPartiesAndCodecs) {
    // Done in SetUp; the dial and the legs are checked here.
    EXPECT_EQ(OnLayer([&] { return session_->GetLegIndex(21); }), 1);
    // Both indices are taken, and -1 reports that no place is left.
    EXPECT_EQ(OnLayer([&] { return session_->GetFreeLegIndex(s_); }), -1);
    const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(21); });
    EXPECT_STREQ(record.callerName.GetText(), "Alice");
    EXPECT_STREQ(record.codecs.GetText(), "8");
    EXPECT_EQ(record.peerType, 0);
    EXPECT_STREQ(record.peerName.GetText(), "bob");
    // A third leg does not fit.
    EXPECT_FALSE(DialUserLeg(s_, 22));
    EXPECT_EQ(LastError(), 252);
    // The full session is noticed before the core is asked, so no call has to be closed again.
    EXPECT_TRUE(Ops("DialUser").empty());
}

TEST_F(TwoLegTest, ProgressOfTheDialledLegReachesTheCallerOnlyWithAutoForward) {
    // By default the layer passes the dialled leg's progress on to the caller: the 180 from leg 21
    // is sent to leg 5 with its text, and the dialling feature hears it as well.
    Raise([](D& d) { d.OnCallSessionConnecting(21, 180, "Ringing"); });
    EXPECT_EQ(OpArgs("SendStatusResponse"), Strings{R"([5,180,"Ringing","",{"out":true},"32"])"});
    EXPECT_EQ(Hooks(), Strings{"call 0 OnCallSessionConnecting [" + Text(s_) + R"(,1,180,"Ringing"])"});
    script_->Clear();
    // Once this flag is set, the layer sends the caller no status of its own for such progress, so
    // the 183 below leads to no SendStatusResponse.
    EXPECT_TRUE(OnLayer([&] { return session_->AutoForwardStatusResponse(s_, true); }));
    Raise([](D& d) { d.OnCallSessionConnecting(21, 183, "Progress"); });
    EXPECT_TRUE(Ops("SendStatusResponse").empty());
}

TEST_F(TwoLegTest, AFailedDialledLegAnswersTheCallerAndClosesBoth) {
    // The failure passes its status, text and contact on to the caller. Both closes are then asked
    // for without waiting for a confirmation, unlike a close by the application, which takes the
    // legs one after the other.
    Raise([](D& d) { d.OnCallSessionFailed(21, 486, "Busy Here", "<sip:busy@h>"); });
    EXPECT_EQ(OpArgs("SendStatusResponse"),
              Strings{R"([5,486,"Busy Here","<sip:busy@h>",{"out":true},"32"])"});
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[5]", "[21]"}));
    EXPECT_EQ(Hooks("OnCallSessionFailed"),
              Strings{"call 0 OnCallSessionFailed [" + Text(s_) + R"(,1,486,"Busy Here","<sip:busy@h>"])"});
    const Strings legClosed = Hooks("OnCallLegClosed");
    // Two legs at nine roots make 18 lines: entries 0 to 8 report index 0, and entries 9 to 17
    // report index 1.
    ASSERT_EQ(legClosed.size(), 18u);
    EXPECT_EQ(legClosed[0], "call 0 OnCallLegClosed [" + Text(s_) + R"(,0,0,"alice"])");
    EXPECT_EQ(legClosed[9], "call 0 OnCallLegClosed [" + Text(s_) + R"(,1,0,"bob"])");
    // The session's close names index 1, the leg that failed, and not the caller.
    ExpectClosed(s_, 1, 5);
}

TEST_F(TwoLegTest, TheCallersAnswerPrefersTheDialledLegsCodecs) {
    log_.Clear();
    Raise([](D& d) { d.OnOutgoingCallConnected(21); });
    // The caller is not answered yet: the dialling feature hears which leg waits.
    EXPECT_EQ(Hooks(), Strings{"call 0 OnOutgoingCallConnected [" + Text(s_) + ",0]"});
    // The dialled leg now reports "9". The accept must ask leg 21 and give that list to the
    // caller, where a session with one leg answered with "32".
    script_->Push("GetCallCodecList", ArgOf("9"));
    EXPECT_TRUE(OnLayer([&] { return session_->AcceptCallSession(s_, "", Feature(kCallRootCallSIP)); }));
    EXPECT_EQ(OpArgs("GetCallCodecList"), Strings{"[21,0]"});
    EXPECT_EQ(OpArgs("AcceptCall"), Strings{R"([5,"9",30,""])"});
}

TEST_F(TwoLegTest, AClosedSessionEndsTheOtherLegFirstThenTheClosingOne) {
    // Closing through index 0 asks for the other leg first. Leg 5 gets its CloseCall when leg 21
    // is confirmed, and the session lasts until leg 5 is confirmed too.
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s_, 0, 8); }));
    EXPECT_EQ(OpArgs("CloseCall"), Strings{"[21]"});
    Raise([](D& d) { d.OnCallClosed(21); });
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[21]", "[5]"}));
    EXPECT_TRUE(Exists(s_));
    EXPECT_TRUE(Hooks("OnCallLegClosed").empty());
    Raise([](D& d) { d.OnCallClosed(5); });
    // Each leg's close, then the session's, in that order.
    const auto records = log_.Records();
    // Root 0 stands for the nine roots here, which leaves one line per hook; OnCallSessionClosed
    // is missing from the list because it goes to root 5. The legs are reported by index, 0 before
    // 1, although leg 21 was the first to close.
    std::vector<std::string> order;
    for (const auto& r : records)
        if (r.index == 0) order.push_back(r.hook + " " + ArgsText(r.args));
    EXPECT_EQ(order, (Strings{"OnCallLegClosed [" + Text(s_) + R"(,0,0,"alice"])",
                              "OnCallLegClosed [" + Text(s_) + R"(,1,0,"bob"])",
                              "OnCallSessionEnded " + Close(s_, 0, 8)}));
    ExpectClosed(s_, 0, 8);
}

TEST_F(TwoLegTest, ACallerWhoCancelsWhileTheDialledLegRingsEndsBoth) {
    Raise([](D& d) { d.OnCallSessionConnecting(21, 180, "Ringing"); });
    script_->Clear();
    log_.Clear();
    Raise([](D& d) { d.OnCallSessionCancelled(5); });
    // The cancel is reported at once, before either leg is confirmed closed.
    EXPECT_EQ(Hooks("OnCallSessionCancelled"), Strings{"call 0 OnCallSessionCancelled [" + Text(s_) + "]"});
    EXPECT_EQ(OpArgs("CloseCall"), Strings{"[21]"});
    Raise([](D& d) { d.OnCallClosed(21); });
    Raise([](D& d) { d.OnCallClosed(5); });
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[21]", "[5]"}));
    // Index 0 and reason 6 name the caller's cancel as the cause, even though leg 21 was the first
    // to be closed.
    ExpectClosed(s_, 0, 6);
}

TEST_F(TwoLegTest, ALegLostWhileTheSessionClosesDoesNotStallTheClose) {
    // The close goes to leg 21 first; 21 fails before confirming, so leg 5 is closed next.
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s_, 0, 8); }));
    EXPECT_TRUE(OnLayer([&] { return session_->AutoForwardStatusResponse(s_, true); }));
    Raise([](D& d) { d.OnCallSessionFailed(21, 487, "Request Terminated", ""); });
    // Leg 21 appears twice: once for the close by the application and once for its own failure.
    // The failure also counts as the end of that leg, so the close moves on to leg 5 without an
    // OnCallClosed for 21.
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[21]", "[21]", "[5]"}));
    EXPECT_TRUE(Exists(s_));
    Raise([](D& d) { d.OnCallClosed(5); });
    // The first cause is kept: the session still closes with index 0 and reason 8, not with index
    // 1 and the 5 of a failed leg.
    ExpectClosed(s_, 0, 8);
}

TEST_F(TwoLegTest, OnlyTheLastOfTwoDialledLegsToAnswerConnectsTheSession) {
    const int32_t t = DialUserSession(30);
    ASSERT_TRUE(DialUserLeg(t, 31));
    // The first dialled leg, 30, holds index 1, so the second one gets the free index 0.
    EXPECT_EQ(OnLayer([&] { return session_->GetLegIndex(31); }), 0);
    log_.Clear();
    // Leg 31 has not answered yet, so the dialling feature hears nothing. When 31 answers, the
    // hook carries -1 because no leg is left waiting.
    Raise([](D& d) { d.OnOutgoingCallConnected(30); });
    EXPECT_TRUE(Hooks().empty());
    Raise([](D& d) { d.OnOutgoingCallConnected(31); });
    EXPECT_EQ(Hooks(), Strings{"call 0 OnOutgoingCallConnected [" + Text(t) + ",-1]"});
}

TEST_F(TwoLegTest, AJoinedTransferMovesTheLegIntoTheOtherSession) {
    // Session B: a dialled leg at index 1 and one dialled into it at index 0.
    const int32_t b = DialUserSession(40);
    ASSERT_TRUE(DialUserLeg(b, 41));
    script_->Clear();
    log_.Clear();
    // Takes the leg at index 1 of b, 40, and puts it in place of the leg at index 1 of s_, 21. Leg
    // 21 is told that its transfer is accepted and is then closed, and s_ goes on with legs 5 and
    // 40.
    EXPECT_TRUE(OnLayer([&] { return session_->JoinTransferCall(s_, b, 1, 1); }));
    EXPECT_EQ(OpArgs("AcceptTransferCall"), Strings{"[21]"});
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[21]", "[41]"}));
    int32_t leg0 = -1, leg1 = -1;
    EXPECT_TRUE(OnLayer([&] { return session_->GetLegs(s_, leg0, leg1); }));
    EXPECT_EQ(leg0, 5);
    EXPECT_EQ(leg1, 40);
    // What remains in b is leg 41 at index 0, which cannot go on alone: it is closed, and b ends
    // through that index with reason 3.
    ExpectClosed(b, 0, 3);
    EXPECT_FALSE(OnLayer([&] { return session_->JoinTransferCall(s_, 999, 1, 1); }));
    EXPECT_EQ(LastError(), 251);
}

TEST_F(SessionTest, AJoinedTransferIntoASessionThatEndedClosesTheMovedLeg) {
    const int32_t a = DialUserSession(60);
    const int32_t b = DialUserSession(61);
    script_->Clear();
    // Taking out leg 60, the one leg of a, ends that session before leg 61 can move in. The move
    // then fails with 254, and leg 61 is closed as well, since it no longer belongs to a session.
    EXPECT_FALSE(OnLayer([&] { return session_->JoinTransferCall(a, b, 1, 1); }));
    EXPECT_EQ(LastError(), 254);
    EXPECT_EQ(OpArgs("CloseCall"), (Strings{"[60]", "[61]"}));
    EXPECT_FALSE(Exists(a));
    EXPECT_FALSE(Exists(b));
    EXPECT_EQ(OnLayer([&] { return session_->LegCount(); }), 0u);
}

// ---- events of legs without a session, and owners of outcomes ----

TEST_F(SessionTest, EventsOfALegWithoutASession) {
    // A call the adapter dialled outside any session.
    script_->Push("DialUser", ArgOf(50));
    ASSERT_EQ(OnLayer([&] { return adapter_->DialUser("bob", "", "", "", "", "", "", "1", 0, ""); }), 50);
    struct Row {
        const char* label;
        std::function<void(D&)> raise;
        Strings expected;
    };
    // The events fall into two groups. Those with an empty list are dropped when the leg has no
    // session; the others still reach their feature, with -1 where the session and the leg index
    // would stand. A feature must therefore expect -1 in these hooks.
    const std::vector<Row> rows = {
        {"hang-up", [](D& d) { d.OnCallSessionHangup(50); }, {}},
        {"progress", [](D& d) { d.OnCallSessionConnecting(50, 180, "Ringing"); }, {}},
        {"failure", [](D& d) { d.OnCallSessionFailed(50, 486, "Busy", ""); }, {}},
        {"header", [](D& d) { d.OnParseHeaderCallSIP(50, 1, 2, "Call-ID", "x"); }, {}},
        {"error", [](D& d) { d.OnErrorCodeSIP(50, 500, "x"); }, {}},
        {"blind transfer", [](D& d) { d.OnTransferCallBlind(50, "a", "b", "c"); }, {}},
        {"consult transfer", [](D& d) { d.OnTransferCallConsult(50, 51); }, {}},
        {"play done of no call", [](D& d) { d.OnPlayWaveDone(3, -1); }, {}},
        {"cancelled", [](D& d) { d.OnCallSessionCancelled(50); }, {"call 0 OnCallSessionCancelled [-1]"}},
        {"lost", [](D& d) { d.OnCallSessionLost(50); }, {"call 0 OnCallSessionLost [-1,-1]"}},
        {"remote hold", [](D& d) { d.OnRemoteHoldCall(50); }, {"call 2 OnRemoteHoldCall [-1,-1]"}},
        {"hold failed",
         [](D& d) { d.OnHoldCallFailed(50, 488, "x"); },
         {R"(call 2 OnHoldCallFailed [-1,-1,488,"x"])"}},
        {"digit",
         [](D& d) { d.OnDetectedDigitDTMF(50, 1, 0, 1); },
         {"call 1 OnDetectedDigitDTMF [-1,-1,1,0,1]"}},
        {"refer accepted",
         [](D& d) { d.OnSendReqTransferCallAccepted(50); },
         {"call 4 OnSendReqTransferCallAccepted [-1,-1]"}},
        {"recording leg", [](D& d) { d.OnServerConnectedREC(50); }, {"call 8 OnServerConnectedREC [-1,-1]"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log_.Clear();
        Raise(row.raise);
        // The whole log is compared, so a hook at a further root would fail the row too.
        EXPECT_EQ(Hooks(), row.expected);
    }
}

TEST_F(SessionTest, OutcomesReachTheFeatureThatStartedThem) {
    const int32_t s = IncomingUserCall(5);
    CSysByteBlock wave;
    const uint8_t bytes[] = {9, 8, 7};
    wave.ConstructData(bytes, 3, 0);
    // Nobody played or recorded yet: the outcomes reach no one.
    log_.Clear();
    Raise([&](D& d) {
        d.OnPlayWaveDone(3, 5);
        d.OnCallSessionRecordedWaveREC(5, wave);
    });
    EXPECT_TRUE(Hooks().empty());
    // The feature passed here is remembered as the owner of wave 3 on this leg, so the
    // OnPlayWaveDone(3, 5) below goes to root 6. The recording started next has an owner of its
    // own, root 7.
    EXPECT_TRUE(OnLayer([&] { return session_->PlayWaveEx(s, 0, 3, true, 0, Feature(kCallRootPlayCall)); }));
    EXPECT_TRUE(
        OnLayer([&] { return session_->RecordWaveStart(s, 0, "r.wav", 1, Feature(kCallRootRecordCall)); }));
    Raise([&](D& d) {
        d.OnPlayWaveDone(3, 5);
        d.OnCallSessionRecordedWaveREC(5, wave);
    });
    // ArgsText starts with a bracket of its own; substr(1) drops it so that the wave's arguments
    // continue the list opened by hand.
    EXPECT_EQ(Hooks(), (Strings{"call 6 OnPlayWaveDone [" + Text(s) + ",0,3]",
                                "call 7 OnCallSessionRecordedWaveREC [" + Text(s) + ",0," +
                                    ArgsText(ArgsOf(wave)).substr(1)}));
    // Stopping the wave forgets its owner.
    EXPECT_TRUE(OnLayer([&] { return session_->StopPlayWave(s, 0, 3); }));
    log_.Clear();
    Raise([](D& d) { d.OnPlayWaveDone(3, 5); });
    EXPECT_TRUE(Hooks().empty());
    // Even a refused stop of both legs forgets it.
    EXPECT_TRUE(OnLayer([&] { return session_->PlayWaveEx(s, 0, 3, true, 0, Feature(kCallRootPlayCall)); }));
    script_->Push("StopPlayWave", ArgOf(false), 253);
    // The index -1 addresses both legs. The call returns true despite the refusal queued above,
    // and the owner is gone, so a later OnPlayWaveDone has no one to go to.
    EXPECT_TRUE(OnLayer([&] { return session_->StopPlayWave(s, -1, 3); }));
    Raise([](D& d) { d.OnPlayWaveDone(3, 5); });
    EXPECT_TRUE(Hooks().empty());
}

TEST_F(SessionTest, EarlyMediaStartsOnceAndStopsWithTheConnect) {
    const int32_t s = IncomingUserCall(5);
    // The 17 given here comes back as the last argument of both the start and the stop hook.
    EXPECT_TRUE(OnLayer([&] { return session_->EnableEarlyMedia(s, 17); }));
    log_.Clear();
    // The first provisional status starts early media. The 183 that follows finds it running and
    // must not report a second start.
    EXPECT_TRUE(OnLayer([&] { return session_->CallSessionSendStatusResponse(s, 180, "Ringing", ""); }));
    EXPECT_TRUE(OnLayer([&] { return session_->CallSessionSendStatusResponse(s, 183, "Progress", ""); }));
    EXPECT_EQ(Hooks(), Strings{"call 3 OnEarlyMediaStarted [" + Text(s) + ",0,17]"});
    log_.Clear();
    EXPECT_TRUE(OnLayer([&] { return session_->AcceptCallSession(s, "p", Feature(kCallRootCallSIP)); }));
    Raise([](D& d) { d.OnIncomingCallConnected(5); });
    // The stop is reported before the connect, so early media is over by the time the feature
    // hears of the answered call.
    EXPECT_EQ(Hooks(), (Strings{"call 3 OnEarlyMediaStopped [" + Text(s) + ",0,17]",
                                "call 0 OnIncomingCallConnected [" + Text(s) + "]"}));
}

TEST_F(SessionTest, TransferRequestsReachTheTransferFeature) {
    const int32_t s = IncomingUserCall(5);
    ASSERT_TRUE(DialUserLeg(s, 21));
    const int32_t t = IncomingUserCall(6, "carol");
    ASSERT_TRUE(DialUserLeg(t, 22));
    log_.Clear();
    // The blind transfer is reported with the session and index of leg 5, and "bob", the party on
    // the other leg, stands between the referrer and the target. The consult transfer turns calls
    // 5 and 6 into their sessions, s and t, with index 0 for both.
    Raise([](D& d) {
        d.OnTransferCallBlind(5, "referrer", "target", "<sip:target@h>");
        d.OnTransferCallConsult(5, 6);
    });
    // The party of a dialled leg is its dialled text: the user it went to.
    EXPECT_EQ(Hooks(), (Strings{"call 4 OnTransferCallBlind [" + Text(s) + R"(,0,"referrer","bob","target"])",
                                "call 4 OnTransferCallConsult [" + Text(s) + "," + Text(t) +
                                    R"(,0,0,"alice-id","bob","bob"])"}));
}

TEST_F(SessionTest, UsersAddedReachAllNineRoots) {
    EXPECT_TRUE(OnLayer([&] { return adapter_->AddUser("erin", "pw", ""); }));
    // This event comes from the adapter and belongs to no session, yet each of the nine roots gets
    // it.
    EXPECT_EQ(Hooks("OnUserAdded"), AtAllCallRoots("OnUserAdded", R"(["erin"])"));
}

TEST_F(SessionTest, HooksThatCallBackIntoTheSessionsWhileTheyEndAreSafe) {
    const int32_t s = IncomingUserCall(5);
    ASSERT_TRUE(DialUserLeg(s, 21));
    // While the session's end is reported, a feature tries to close and move its legs.
    log_.SetReact([&](const HookRecordSIP& r) {
        // Limits the reaction to the two hooks that are raised while the session is being taken
        // apart.
        if (r.hook != "OnCallLegClosed" && r.hook != "OnCallSessionEnded") return;
        // The session is already ending, so a close from inside the hook is refused. The calls
        // after it try to close leg 5, detach leg 21 and add leg 99; none of them may repeat the
        // end or leave a leg behind.
        EXPECT_FALSE(session_->CloseCallSession(s, 0, 8));
        session_->CloseLeg(5, 5);
        session_->DetachLeg(21, 5);
        session_->AddLeg(s, 0, 99);
    });
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s, 0, 8); }));
    Raise([](D& d) { d.OnCallClosed(21); });
    Raise([](D& d) { d.OnCallClosed(5); });
    // The reaction refers to locals of this test, so it is taken off before they go out of scope.
    log_.SetReact({});
    EXPECT_FALSE(Exists(s));
    // Exactly one close, although the reaction ran at many hooks during the end.
    EXPECT_EQ(Hooks("OnCallSessionClosed").size(), 1u);
    EXPECT_EQ(OnLayer([&] { return session_->LegCount(); }), 0u);
}

TEST_F(SessionTest, AFloodOfCallsThatComeAndGoLeavesNothingBehind) {
    constexpr int32_t kCalls = 3000;
    log_.SetReact({});
    // The 3000 calls arrive within one Raise and none ends before the count below, so the sessions
    // exist side by side.
    Raise([](D& d) {
        for (int32_t call = 1000; call < 1000 + kCalls; ++call) {
            d.OnIncomingCallPeer(call, -1, "alice");
            d.OnIncomingCallUser(call, "alice", "A", "a", "100", "<f>", "<t>", "UA", "127.0.0.1", 5062, 0,
                                 "");
        }
    });
    EXPECT_EQ(OnLayer([&] { return session_->SessionCount(); }), static_cast<uint32_t>(kCalls));
    // Half hang up and close; the other half are cancelled; the core then frees them all.
    Raise([](D& d) {
        for (int32_t call = 1000; call < 1000 + kCalls; ++call) {
            // Odd numbers hang up and even ones cancel, 1500 of each. Both kinds stay pending
            // until the closes of the next step.
            if (call % 2) {
                d.OnCallSessionHangup(call);
            } else {
                d.OnCallSessionCancelled(call);
            }
        }
    });
    Raise([](D& d) {
        for (int32_t call = 1000; call < 1000 + kCalls; ++call) {
            // The close comes before the release for each call. The sessions and legs must then be
            // gone, and so must the adapter's call records, which CallCount checks.
            d.OnCallClosed(call);
            d.OnCallReleased(call);
        }
    });
    EXPECT_EQ(OnLayer([&] { return session_->SessionCount() + session_->LegCount(); }), 0u);
    EXPECT_EQ(OnLayer([&] { return adapter_->CallCount(); }), 0u);
    // This hook goes to a single root, so 3000 calls make 3000 entries; a session closed twice or
    // not at all would change the number.
    EXPECT_EQ(log_.CountNamed("OnCallSessionClosed"), static_cast<std::size_t>(kCalls));
}

// ---- digit buffers ----

TEST(DigitBuffersTest, CollectDigitsPerSessionLegAndType) {
    // Walks one buffer through its life: digits are added, two ticks without a new digit mark it
    // as finished, and then it is read and removed.
    CDigitBuffersSIP buffers;
    // The key joins session, leg index and type with dashes. A session of -1 keeps its sign, which
    // gives "-1-1-2".
    EXPECT_STREQ(CDigitBuffersSIP::MakeKey(7, 0, 1).GetText(), "7-0-1");
    EXPECT_STREQ(CDigitBuffersSIP::MakeKey(-1, 1, 2).GetText(), "-1-1-2");
    EXPECT_FALSE(buffers.TestAndSet("7-0-1"));  // no buffer
    buffers.AddDigit(7, 0, 1, "1");
    // Another type means another buffer: the "9" must not mix with the digits kept under "7-0-1".
    buffers.AddDigit(7, 0, 2, "9");
    EXPECT_FALSE(buffers.TestAndSet("7-0-1"));  // the first tick marks it
    buffers.AddDigit(7, 0, 1, "2");             // a new digit clears the mark
    EXPECT_FALSE(buffers.TestAndSet("7-0-1"));
    EXPECT_TRUE(buffers.TestAndSet("7-0-1"));  // a whole interval without a digit
    // Reading the digits does not remove the buffer, which is why the Remove below still succeeds;
    // the second Remove finds nothing and returns false.
    EXPECT_STREQ(buffers.TakeDigits("7-0-1").GetText(), "12");
    EXPECT_STREQ(buffers.TakeDigits("7-0-2").GetText(), "9");
    EXPECT_TRUE(buffers.Remove("7-0-1"));
    EXPECT_FALSE(buffers.Remove("7-0-1"));
    // A key without a buffer gives empty text and no error.
    EXPECT_TRUE(buffers.TakeDigits("7-0-1").IsEmpty());
    // "7-0-2" was read but not removed, so it is the one buffer that still counts.
    EXPECT_EQ(buffers.Count(), 1u);
}

}  // namespace
}  // namespace siplayertest
