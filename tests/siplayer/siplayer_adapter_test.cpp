// The core adapter: its line table, the routing of the core's 74 callbacks to the
// roots (with recording roots at all eight server indices), the call records and the
// codec lists that answers, dials and re-invites take.

#include <functional>
#include <string>
#include <vector>

#include "tests/siplayer/layer_fixture.h"

namespace siplayertest {
namespace {

using Strings = std::vector<std::string>;
using D = CServerDispatcherSIP;

// Drives the adapter on the layer thread and compares two recordings: the operations the core
// double received (OpArgs, Ops) and the hooks the roots heard (Hooks). Tests script the core's
// replies before the call that consumes them, because a reply the core has not been given falls
// back to the double's default success.
class AdapterTest : public LayerFixture {
  protected:
    // Set in the constructor because gtest runs SetUp only after construction, so the flag is
    // already in place when the fixture is built up.
    AdapterTest() { serverRootsOnly_ = true; }

    // Only the name and the codec list vary. The fixed texts come back in later expectations:
    // "Display" and "lineuser" are the parties a dial or a recording leg through the line presents
    // to the core. The first line added in a test gets id 11, the next 12.
    bool AddLine(const char* name, const char* codecs = "") {
        return OnLayer([&] {
            return adapter_->AddLine(name, 1, "Display", "lineuser", "login", "secret", "realm", "10.0.0.1",
                                     5060, "", -1, codecs);
        });
    }
    // Holds the code of the latest failure. A success does not reset it, so read it right after
    // the operation that is expected to fail.
    int32_t LastError() {
        return OnLayer([&] { return adapter_->GetLastError(); });
    }
};

// ---- the line table ----

TEST_F(AdapterTest, LineIdsStartAtElevenAndAreNeverReused) {
    // Core events name a line by its id alone, so handing out a removed id again would deliver a
    // late event of the old line to the new one. Here 11 and 12 are given, 11 is removed, and the
    // next line gets 13.
    ASSERT_TRUE(AddLine("Line-A"));
    ASSERT_TRUE(AddLine("line-b"));
    // Lookups use another letter case than the one the line was added with, so the id and the case
    // rule are checked together.
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("LINE-A")->id; }), 11);
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("Line-B")->id; }), 12);
    OnLayer([&] { adapter_->RemoveLine("LINE-a"); });
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("line-a") == nullptr; }), true);
    ASSERT_TRUE(AddLine("line-c"));
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("line-c")->id; }), 13);
    // The layer removes by name and the core by id: "LINE-a" has to arrive as 11.
    EXPECT_EQ(OpArgs("RemoveLine"), Strings{"[11]"});
    // The core gets the id and the texts; the codec list stays with the layer.
    EXPECT_EQ(OpArgs("AddLine").front(),
              R"([11,1,"Display","lineuser","login","secret","realm","10.0.0.1",5060])");
}

TEST_F(AdapterTest, LineNamesIgnoreLetterCase) {
    ASSERT_TRUE(AddLine("Line-A"));
    // The name differs from the stored one only in case, so it counts as a duplicate. An empty
    // name is refused with the same code, 252.
    EXPECT_FALSE(AddLine("LINE-A"));
    EXPECT_EQ(LastError(), 252);
    EXPECT_FALSE(AddLine(""));
    EXPECT_EQ(LastError(), 252);
    // One recorded operation for three attempts: both refusals happen in the layer, before the
    // core is asked.
    EXPECT_EQ(Ops("AddLine").size(), 1u);
    EXPECT_TRUE(OnLayer([&] { return adapter_->RegisterLine("lInE-a", 300); }));
    EXPECT_EQ(OpArgs("RegisterLine"), Strings{"[11,300]"});
}

TEST_F(AdapterTest, LineRefusedByTheCoreLeavesTheTableAgain) {
    // Scripts one reply: the core refuses the next AddLine with error 230. Later calls of the same
    // operation succeed again, which the second attempt below relies on.
    script_->Push("AddLine", ArgOf(false), 230);
    EXPECT_FALSE(AddLine("Line-A"));
    EXPECT_EQ(LastError(), 230);
    // The adapter has to undo its own entry when the core refuses, otherwise the name would stay
    // taken by a line the core does not have.
    EXPECT_EQ(OnLayer([&] { return adapter_->LineCount(); }), 0u);
    // The name is free again; the refused id is not handed out twice.
    ASSERT_TRUE(AddLine("Line-A"));
    // The refused attempt used up 11, so the same name now gets 12.
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("line-a")->id; }), 12);
}

TEST_F(AdapterTest, OperationsNamingALineFindItOrFailWith253) {
    ASSERT_TRUE(AddLine("Line-A"));
    // One operation that takes a line name. Operations that return an id are turned into a bool by
    // comparing with -1, so a single loop can check them all.
    struct Row {
        const char* op;
        std::function<bool(CKezServerExLibSIP&, const char*)> call;
        const char* args;                // what the core gets for "LINE-A"
        const char* recorded = nullptr;  // the server object's operation, when named otherwise
    };
    // The expected arguments all carry 11 where the caller gave a name. A new adapter operation
    // that takes a line name belongs in this table, so that its lookup and its error code are
    // covered.
    const std::vector<Row> rows = {
        {"RegisterLine", [](CKezServerExLibSIP& a, const char* l) { return a.RegisterLine(l, 60); },
         "[11,60]"},
        {"UnRegisterLine", [](CKezServerExLibSIP& a, const char* l) { return a.UnRegisterLine(l); }, "[11]"},
        {"SubscribePresenceLine",
         [](CKezServerExLibSIP& a, const char* l) { return a.SubscribePresenceLine(l, "bob") != -1; },
         R"([11,"bob"])"},
        {"SubscribePresenceLineById",
         [](CKezServerExLibSIP& a, const char* l) { return a.SubscribePresenceLineById(4, l, "bob"); },
         R"([4,11,"bob"])"},
        {"SendChatMessageLine",
         [](CKezServerExLibSIP& a, const char* l) {
             // The caller gives no message kind; the adapter adds 102 for text. Typing uses the
             // same core operation with kind 100 and with empty sender and text, which is why that
             // row names another recorded operation.
             return a.SendChatMessageLine(l, "me", "you", "hi") != -1;
         },
         R"([11,"me","you",102,"hi"])"},
        {"SendChatTypingLine",
         [](CKezServerExLibSIP& a, const char* l) { return a.SendChatTypingLine(true, l, "you") != -1; },
         R"([11,"","you",100,""])", "SendChatMessageLine"},
        {"SendNotifyLine",
         [](CKezServerExLibSIP& a, const char* l) { return a.SendNotifyLine(l, "u1", "u2") != -1; },
         R"([11,"u1","u2"])"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.op);
        // Recordings of the previous row would otherwise be counted in the checks for zero
        // operations and for exactly one.
        script_->Clear();
        // The unknown name goes first: it must fail with 253 and leave the core untouched, which
        // shows that the lookup comes before any core operation.
        EXPECT_FALSE(OnLayer([&] { return row.call(*adapter_, "no-such-line"); }));
        EXPECT_EQ(LastError(), 253);
        EXPECT_EQ(script_->Count(), 0u);
        EXPECT_TRUE(OnLayer([&] { return row.call(*adapter_, "LINE-A"); }));
        // Typing is recorded as SendChatMessageLine; rows without a separate name are recorded
        // under the operation's own name.
        EXPECT_EQ(OpArgs(row.recorded ? row.recorded : row.op), Strings{row.args});
    }
}

// ---- routing of the 74 callbacks ----

class RoutingTest : public AdapterTest {
  protected:
    void SetUp() override {
        AdapterTest::SetUp();
        ASSERT_TRUE(AddLine("Line-One"));
        // Call 7: an incoming call from local user alice, with its record.
        Raise([](D& d) {
            // The peer event only announces the call. The record comes with the second event,
            // which carries the caller's texts, so call 12 below, with the peer event alone, stays
            // without one.
            d.OnIncomingCallPeer(7, -1, "alice");
            d.OnIncomingCallUser(7, "alice", "Alice", "alice-id", "100", "<f>", "<t>", "UA/1", "127.0.0.1",
                                 5062, 0, "8");
        });
        // Call 12: offered to the layer (known to the core) but without a call record.
        Raise([](D& d) { d.OnIncomingCallPeer(12, -1, "zed"); });
        log_.Clear();
    }
    // Clears first, so the result holds just the hooks that this event caused, in the order they
    // were called. An empty result means that no root was told.
    Strings RaiseAndCollect(const std::function<void(D&)>& fn) {
        log_.Clear();
        Raise(fn);
        return Hooks();
    }
};

// Each expected text starts with the index of the root that must hear the event: 0 for headers,
// attacks and errors without a call, 1 for lines, 2 for chat and presence, 3 for registrations, 4
// for diagnostics, 5 for the tick, 6 for calls and recording legs, 7 for notify results. Line ids
// are replaced by names on the way, so 11 shows up as "Line-One".
TEST_F(RoutingTest, EveryCallbackReachesTheRootOfItsIndex) {
    // The "recorded" row captures this block by reference, so it must live until the loop has run.
    // Its expected text renders the same block and drops the leading bracket, so that the rest
    // joins on after "[7,".
    CSysByteBlock wave;
    const uint8_t bytes[] = {1, 2, 3, 4};
    wave.ConstructData(bytes, 4, 0);
    struct Row {
        const char* label;
        std::function<void(D&)> raise;
        Strings expected;
    };
    // Some core events split by an argument. A failed hold or unhold with code -1 becomes the
    // timeout hook, while 488 or 500 stays a failure. For chat results the second argument
    // decides: 100 is success, 101 failure, 103 timeout, and 102 (still trying) reaches no root.
    // An error for call -1 goes to root 0 without a call id, one for call 7 to root 6.
    const std::vector<Row> rows = {
        {"register",
         [](D& d) { d.OnRegisterUser("u", "dom", "ua", "1.2.3.4", 5060, 3); },
         {R"(server 3 OnRegisterUser ["u","dom","ua","1.2.3.4",5060,3])"}},
        {"register ok",
         [](D& d) { d.OnRegisterUserSuccess("u", "1.2.3.4", 5060, 3); },
         {R"(server 3 OnRegisterUserSuccess ["u","1.2.3.4",5060,3])"}},
        {"register failed",
         [](D& d) { d.OnRegisterUserFailed("u", "1.2.3.4", 5060, 3, true); },
         {R"(server 3 OnRegisterUserFailed ["u","1.2.3.4",5060,3,true])"}},
        {"unregister",
         [](D& d) { d.OnUnRegisterUser("u", true); },
         {R"(server 3 OnUnRegisterUser ["u",true])"}},
        {"line trying",
         [](D& d) { d.OnLineRegisterTrying(11); },
         {R"(server 1 OnLineRegisterTrying ["Line-One"])"}},
        {"line failed",
         [](D& d) { d.OnLineRegisterFailed(11, 403, "Forbidden"); },
         {R"(server 1 OnLineRegisterFailed ["Line-One",403,"Forbidden"])"}},
        {"line ok",
         [](D& d) { d.OnLineRegisterSuccess(11); },
         {R"(server 1 OnLineRegisterSuccess ["Line-One"])"}},
        {"line un trying",
         [](D& d) { d.OnLineUnRegisterTrying(11); },
         {R"(server 1 OnLineUnRegisterTrying ["Line-One"])"}},
        {"line un failed",
         [](D& d) { d.OnLineUnRegisterFailed(11, 408, "Timeout"); },
         {R"(server 1 OnLineUnRegisterFailed ["Line-One",408,"Timeout"])"}},
        {"line un ok",
         [](D& d) { d.OnLineUnRegisterSuccess(11); },
         {R"(server 1 OnLineUnRegisterSuccess ["Line-One"])"}},
        {"header",
         [](D& d) { d.OnParseHeaderSIP(5, 2, 3, "X-A", "v"); },
         {R"(server 0 OnParseHeaderSIP [5,2,3,"X-A","v"])"}},
        {"call header",
         [](D& d) { d.OnParseHeaderCallSIP(7, 1, 2, "Call-ID", "abc"); },
         {R"(server 6 OnParseHeaderCallSIP [7,1,2,"Call-ID","abc"])"}},
        {"line call",
         [](D& d) {
             // A call on a line: id 11 selects the line and the user name stays empty. The line
             // hook gets the texts and the address, but not the last two arguments; the codec
             // digits among them end up in the call record instead.
             d.OnIncomingCallPeer(8, 11, "");
             d.OnIncomingCallLine(8, 11, "Disp", "from", "to", "<f>", "<t>", "UA", "127.0.0.1", 5070, 1, "");
         },
         {R"(server 6 OnIncomingCallPeer [8,"Line-One",""])",
          R"(server 6 OnIncomingCallLine [8,"Line-One","Disp","from","to","<f>","<t>","UA","127.0.0.1",5070])"}},
        {"user call",
         [](D& d) {
             // A call from a local user: line id -1 means no line, and the hook then shows an
             // empty line name beside the user's name.
             d.OnIncomingCallPeer(9, -1, "alice");
             d.OnIncomingCallUser(9, "alice", "A", "a", "to", "<f>", "<t>", "UA", "127.0.0.1", 5071, 0, "");
         },
         {R"(server 6 OnIncomingCallPeer [9,"","alice"])",
          R"(server 6 OnIncomingCallUser [9,"alice","A","a","to","<f>","<t>","UA","127.0.0.1",5071])"}},
        {"cancelled", [](D& d) { d.OnCallSessionCancelled(7); }, {"server 6 OnCallSessionCancelled [7]"}},
        {"outgoing connected",
         [](D& d) { d.OnOutgoingCallConnected(7); },
         {"server 6 OnOutgoingCallConnected [7]"}},
        {"incoming connected",
         [](D& d) { d.OnIncomingCallConnected(7); },
         {"server 6 OnIncomingCallConnected [7]"}},
        {"connecting",
         [](D& d) { d.OnCallSessionConnecting(7, 180, "Ringing"); },
         {R"(server 6 OnCallSessionConnecting [7,180,"Ringing"])"}},
        {"failed",
         [](D& d) { d.OnCallSessionFailed(7, 486, "Busy", "<c>"); },
         {R"(server 6 OnCallSessionFailed [7,486,"Busy","<c>"])"}},
        {"play done", [](D& d) { d.OnPlayWaveDone(4, 7); }, {"server 6 OnPlayWaveDone [4,7]"}},
        {"digit",
         [](D& d) { d.OnDetectedDigitDTMF(7, 5, 0, 1); },
         {"server 6 OnDetectedDigitDTMF [7,5,0,1]"}},
        {"lost", [](D& d) { d.OnCallSessionLost(7); }, {"server 6 OnCallSessionLost [7]"}},
        {"blind",
         [](D& d) { d.OnTransferCallBlind(7, "rb", "rt", "<sip:rt@h>"); },
         {R"(server 6 OnTransferCallBlind [7,"rb","rt","<sip:rt@h>"])"}},
        {"consult", [](D& d) { d.OnTransferCallConsult(7, 9); }, {"server 6 OnTransferCallConsult [7,9]"}},
        {"remote hold", [](D& d) { d.OnRemoteHoldCall(7); }, {"server 6 OnRemoteHoldCall [7]"}},
        {"remote unhold", [](D& d) { d.OnRemoteUnHoldCall(7); }, {"server 6 OnRemoteUnHoldCall [7]"}},
        {"session timeout", [](D& d) { d.OnCallSessionTimeout(7); }, {"server 6 OnCallSessionTimeout [7]"}},
        {"incoming timeout",
         [](D& d) { d.OnIncomingCallTimeout(7); },
         {"server 6 OnIncomingCallTimeout [7]"}},
        {"tick", [](D& d) { d.OnKezTeleTick(77); }, {"server 5 OnKezTeleTick [77]"}},
        {"diag send",
         [](D& d) { d.OnDiagnosticSendSIP("OPTIONS", "1.2.3.4", 5060); },
         {R"(server 4 OnDiagnosticSendSIP ["OPTIONS","1.2.3.4",5060])"}},
        {"diag recv",
         [](D& d) { d.OnDiagnosticRecvSIP("SIP/2.0", "1.2.3.4", 5061); },
         {R"(server 4 OnDiagnosticRecvSIP ["SIP/2.0","1.2.3.4",5061])"}},
        {"refer timeout",
         [](D& d) { d.OnSendReqTransferCallTimeout(7); },
         {"server 6 OnSendReqTransferCallTimeout [7]"}},
        {"refer accepted",
         [](D& d) { d.OnSendReqTransferCallAccepted(7); },
         {"server 6 OnSendReqTransferCallAccepted [7]"}},
        {"refer failed",
         [](D& d) { d.OnSendReqTransferCallFailed(7, 603, "Decline"); },
         {R"(server 6 OnSendReqTransferCallFailed [7,603,"Decline"])"}},
        {"hold ok", [](D& d) { d.OnHoldCallSuccess(7); }, {"server 6 OnHoldCallSuccess [7]"}},
        {"hold trying", [](D& d) { d.OnHoldCallTrying(7); }, {"server 6 OnHoldCallTrying [7]"}},
        {"hold timeout",
         [](D& d) { d.OnHoldCallFailed(7, -1, "none"); },
         {R"(server 6 OnHoldCallTimeout [7,-1,"none"])"}},
        {"hold failed",
         [](D& d) { d.OnHoldCallFailed(7, 488, "Not Here"); },
         {R"(server 6 OnHoldCallFailed [7,488,"Not Here"])"}},
        {"unhold ok", [](D& d) { d.OnUnHoldCallSuccess(7); }, {"server 6 OnUnHoldCallSuccess [7]"}},
        {"unhold trying", [](D& d) { d.OnUnHoldCallTrying(7); }, {"server 6 OnUnHoldCallTrying [7]"}},
        {"unhold timeout",
         [](D& d) { d.OnUnHoldCallFailed(7, -1, "none"); },
         {R"(server 6 OnUnHoldCallTimeout [7,-1,"none"])"}},
        {"unhold failed",
         [](D& d) { d.OnUnHoldCallFailed(7, 500, "Err"); },
         {R"(server 6 OnUnHoldCallFailed [7,500,"Err"])"}},
        {"recorded",
         [&](D& d) { d.OnCallSessionRecordedWaveREC(7, wave); },
         {"server 6 OnCallSessionRecordedWaveREC [7," + ArgsText(ArgsOf(wave)).substr(1)}},
        {"message ok",
         [](D& d) { d.OnChatMessageResult(3, 100, 102, 200, "OK", "hi"); },
         {"server 2 OnChatMessageSuccess [3]"}},
        {"message timeout",
         [](D& d) { d.OnChatMessageResult(3, 103, 102, 408, "", "hi"); },
         {"server 2 OnChatMessageTimeout [3]"}},
        {"message failed",
         [](D& d) { d.OnChatMessageResult(3, 101, 102, 486, "Busy", "hi"); },
         {R"(server 2 OnChatMessageFailed [3,486,"Busy"])"}},
        {"message trying", [](D& d) { d.OnChatMessageResult(3, 102, 102, 100, "Trying", "hi"); }, {}},
        {"typing ok",
         [](D& d) { d.OnChatMessageResult(4, 100, 100, 200, "OK", ""); },
         {"server 2 OnChatMessageSuccess [4]"}},
        {"typing timeout",
         [](D& d) { d.OnChatMessageResult(4, 103, 101, 408, "", ""); },
         {"server 2 OnChatMessageTimeout [4]"}},
        {"typing failed",
         [](D& d) { d.OnChatMessageResult(4, 101, 100, 404, "Not Found", ""); },
         {R"(server 2 OnChatMessageFailed [4,404,"Not Found"])"}},
        {"typing trying", [](D& d) { d.OnChatMessageResult(4, 102, 101, 100, "Trying", ""); }, {}},
        {"text line",
         [](D& d) {
             // Two arguments choose the hook: 102 is text while 100 and 101 are typing, and 2 is a
             // message on a line while 1 is one from a user. The bracketed addresses are not
             // passed on.
             d.OnChatMessageReceived(5, 102, 2, 11, "", "fu", "tu", "<f>", "<t>", "hello", "1.2.3.4", 5060);
         },
         {R"(server 2 OnChatMessageTextLine [5,"Line-One","fu","tu","hello","1.2.3.4",5060])"}},
        {"text user",
         [](D& d) {
             // With 1 in third place the user name identifies the peer, and the line id is -1.
             d.OnChatMessageReceived(6, 102, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "hello", "1.2.3.4",
                                     5060);
         },
         {R"(server 2 OnChatMessageTextUser [6,"alice","fu","tu","hello","1.2.3.4",5060])"}},
        {"typing line",
         [](D& d) {
             // Kind 100 is reported as typing started, so the hook carries true.
             d.OnChatMessageReceived(7, 100, 2, 11, "", "fu", "tu", "<f>", "<t>", "", "1.2.3.4", 5060);
         },
         {R"(server 2 OnChatTypingLine [7,true,"Line-One","fu","tu","1.2.3.4",5060])"}},
        {"typing user",
         [](D& d) {
             // Kind 101 is reported as typing ended, so the hook carries false.
             d.OnChatMessageReceived(8, 101, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "", "1.2.3.4", 5060);
         },
         {R"(server 2 OnChatTypingUser [8,false,"alice","fu","tu","1.2.3.4",5060])"}},
        {"presence line",
         [](D& d) { d.OnPresenceNotify(9, 2, 11, "", "fu", "tu", "<f>", "<t>", "1.2.3.4", 5060); },
         {R"(server 2 OnPresenceNotifyLine [9,"Line-One","fu","tu","1.2.3.4",5060])"}},
        {"presence user",
         [](D& d) { d.OnPresenceNotify(10, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "1.2.3.4", 5060); },
         {R"(server 2 OnPresenceNotifyUser [10,"alice","fu","tu","1.2.3.4",5060])"}},
        {"subscribe timeout", [](D& d) { d.OnSubscribeTimeout(5); }, {"server 2 OnSubscribeTimeout [5]"}},
        {"subscribe failed",
         [](D& d) { d.OnSubscribeFailed(5, 404, "nf"); },
         {R"(server 2 OnSubscribeFailed [5,404,"nf"])"}},
        {"rec connecting",
         [](D& d) { d.OnServerConnectingREC(21, 183, "Progress"); },
         {R"(server 6 OnServerConnectingREC [21,183,"Progress"])"}},
        {"rec connected", [](D& d) { d.OnServerConnectedREC(21); }, {"server 6 OnServerConnectedREC [21]"}},
        {"rec failed",
         [](D& d) { d.OnServerFailedREC(21, true, false, 500, "Err"); },
         {R"(server 6 OnServerFailedREC [21,500,"Err"])"}},
        {"rec timeout",
         [](D& d) { d.OnServerFailedREC(21, false, true, 408, ""); },
         {"server 6 OnServerTimeoutREC [21]"}},
        {"rec hung up", [](D& d) { d.OnServerHungupREC(21); }, {"server 6 OnServerHungupREC [21]"}},
        {"scan",
         [](D& d) { d.OnAttackDetectedScanSIP("OPTIONS", "1.2.3.4", 5060, 0); },
         {R"(server 0 OnAttackDetectedScanSIP ["OPTIONS","1.2.3.4",5060,0])"}},
        {"flood",
         [](D& d) { d.OnAttackDetectedFloodSIP("1.2.3.4", 5060, 0); },
         {R"(server 0 OnAttackDetectedFloodSIP ["1.2.3.4",5060,0])"}},
        {"brute force",
         [](D& d) { d.OnAttackDetectedBruteForceSIP("REGISTER", 5, "1.2.3.4", 5060, 0); },
         {R"(server 0 OnAttackDetectedBruteForceSIP ["REGISTER",5,"1.2.3.4",5060,0])"}},
        {"hang-up", [](D& d) { d.OnCallSessionHangup(7); }, {"server 6 OnCallSessionHangup [7]"}},
        {"closed", [](D& d) { d.OnCallClosed(7); }, {"server 6 OnCallClosed [7]"}},
        {"notify ok", [](D& d) { d.OnSendNotifySuccess(3); }, {"server 7 OnSendNotifySuccess [3]"}},
        {"notify failed",
         [](D& d) { d.OnSendNotifyFailed(3, 481, "Gone"); },
         {R"(server 7 OnSendNotifyFailed [3,481,"Gone"])"}},
        {"error of no call",
         [](D& d) { d.OnErrorCodeSIP(-1, 500, "x"); },
         {R"(server 0 OnErrorCodeSIP [500,"x"])"}},
        {"error of a call",
         [](D& d) { d.OnErrorCodeSIP(7, 501, "y"); },
         {R"(server 6 OnErrorCodeCallSIP [7,501,"y"])"}},
        {"released", [](D& d) { d.OnCallReleased(7); }, {}},
    };
    // The rows share one fixture and run in order. The release of call 7 has to stay last, because
    // it erases the record, and a later event such as OnCallClosed(7) would then be dropped.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(RaiseAndCollect(row.raise), row.expected);
    }
}

TEST_F(RoutingTest, EventsOfUnknownLinesAndCallsAreDropped) {
    // No expected text per row: every row must leave the log empty.
    struct Row {
        const char* label;
        std::function<void(D&)> raise;
    };
    // Three ways to be dropped: a line id that is not in the table, a peer event with neither line
    // nor user, and a call event whose handling needs a record that does not exist.
    const std::vector<Row> rows = {
        {"line event of no line", [](D& d) { d.OnLineRegisterSuccess(99); }},
        {"line failure of no line", [](D& d) { d.OnLineUnRegisterFailed(99, 500, "x"); }},
        {"call on no line",
         [](D& d) {
             d.OnIncomingCallPeer(30, 99, "");
             d.OnIncomingCallLine(30, 99, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "");
         }},
        {"user call without a user", [](D& d) { d.OnIncomingCallPeer(31, -1, ""); }},
        {"message on no line",
         [](D& d) { d.OnChatMessageReceived(5, 102, 2, 99, "", "f", "t", "<f>", "<t>", "x", "1.2.3.4", 1); }},
        {"presence on no line",
         [](D& d) { d.OnPresenceNotify(5, 2, 99, "", "f", "t", "<f>", "<t>", "1.2.3.4", 1); }},
        // Call 12 is known to the core but has no record: these need one.
        {"cancel of no record", [](D& d) { d.OnCallSessionCancelled(12); }},
        {"loss of no record", [](D& d) { d.OnCallSessionLost(12); }},
        {"progress of no record", [](D& d) { d.OnCallSessionConnecting(12, 180, "Ringing"); }},
        {"digit of no record", [](D& d) { d.OnDetectedDigitDTMF(12, 1, 0, 1); }},
        {"close of no record", [](D& d) { d.OnCallClosed(12); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        EXPECT_EQ(RaiseAndCollect(row.raise), Strings{});
    }
    // Other call events of the same call still pass.
    EXPECT_EQ(RaiseAndCollect([](D& d) { d.OnCallSessionHangup(12); }),
              Strings{"server 6 OnCallSessionHangup [12]"});
}

TEST_F(RoutingTest, ARemovedLineAndAReleasedCallAreForgotten) {
    // The line was added as "Line-One", so the removal also depends on names ignoring letter case.
    OnLayer([&] { adapter_->RemoveLine("line-one"); });
    EXPECT_EQ(RaiseAndCollect([](D& d) { d.OnLineRegisterTrying(11); }), Strings{});
    EXPECT_EQ(RaiseAndCollect([](D& d) {
                  d.OnIncomingCallPeer(40, 11, "");
                  d.OnIncomingCallLine(40, 11, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "");
              }),
              Strings{});
    // An offer on a removed line must not leave a record behind, or the table would hold a call
    // that no root was ever told about.
    EXPECT_FALSE(OnLayer([&] { return adapter_->FindCall(40) != nullptr; }));

    // Makes sure the record exists beforehand; without this the check after the release would also
    // pass if call 7 had never been recorded.
    ASSERT_TRUE(OnLayer([&] { return adapter_->FindCall(7) != nullptr; }));
    // The release reaches no root, yet it is what erases the record. From then on a close event of
    // call 7 finds nothing and is dropped.
    Raise([](D& d) { d.OnCallReleased(7); });
    EXPECT_FALSE(OnLayer([&] { return adapter_->FindCall(7) != nullptr; }));
    EXPECT_EQ(RaiseAndCollect([](D& d) { d.OnCallClosed(7); }), Strings{});
}

TEST_F(RoutingTest, AUserCallWhoseUserCannotBeReadIsDropped) {
    // The adapter reads the user's codec list while it builds the record. If the core fails that
    // read, the whole offer is dropped, without a hook and without a record.
    script_->Push("GetUserCodecList", ArgOf(false), 224);
    // Call 12 already had its peer event in SetUp, so the user event is the only thing tested
    // here.
    EXPECT_EQ(RaiseAndCollect([](D& d) {
                  d.OnIncomingCallUser(12, "zed", "Z", "z", "to", "<f>", "<t>", "UA", "127.0.0.1", 5071, 0,
                                       "");
              }),
              Strings{});
    EXPECT_FALSE(OnLayer([&] { return adapter_->FindCall(12) != nullptr; }));
}

TEST_F(RoutingTest, IncomingCallRecordsHoldTheirPartiesAndAreOverwrittenByALaterOffer) {
    // Copies the record on the layer thread, which owns the table. The checks then read a snapshot
    // that later events cannot change.
    const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(7); });
    EXPECT_TRUE(record.incoming);
    EXPECT_STREQ(record.dialled.GetText(), "100");
    EXPECT_STREQ(record.callerName.GetText(), "Alice");
    EXPECT_STREQ(record.callerId.GetText(), "alice-id");
    EXPECT_STREQ(record.peerUser.GetText(), "alice");
    // A second offer of the same call replaces the texts and direction only.
    OnLayer([&] { adapter_->SetCallPeer(7, 0, "alice"); });
    // Connects the call before the second offer, so the check of `connected` below shows that the
    // flag survives being overwritten.
    Raise([](D& d) { d.OnIncomingCallConnected(7); });
    Raise([](D& d) {
        d.OnIncomingCallUser(7, "alice", "Alice2", "id2", "101", "<f>", "<t>", "UA", "127.0.0.1", 5062, 0,
                             "9");
    });
    // The texts come from the second offer: the name becomes "Alice2" and the codecs go from "8"
    // to "9", the new offer's digits. The connected flag and the peer set through SetCallPeer must
    // remain, since a repeated offer says nothing about them.
    const CCallRecordExSIP again = OnLayer([&] { return *adapter_->FindCall(7); });
    EXPECT_STREQ(again.callerName.GetText(), "Alice2");
    EXPECT_STREQ(again.codecs.GetText(), "9");
    EXPECT_TRUE(again.connected);
    EXPECT_EQ(again.peerType, 0);
    EXPECT_STREQ(again.peerName.GetText(), "alice");
}

// ---- codec lists ----

TEST_F(AdapterTest, IncomingCallsTakeThePeersListTheOfferOrThirtyTwo) {
    // The order of choice for an incoming leg is the list configured for the line or user, then
    // the digits of the offer, then "32". `peerCodecs` holds the configured list only and stays
    // empty in the other cases, so the record still tells where `codecs` came from.
    ASSERT_TRUE(AddLine("with-list", "95"));
    ASSERT_TRUE(AddLine("without-list"));
    // `userList` is null for line calls, where nothing is scripted. An empty text is different:
    // the user exists but has no list.
    struct Row {
        const char* label;
        std::function<void(D&)> raise;
        int32_t call;
        const char* userList;  // scripted for user calls
        const char* codecs;
        const char* peerCodecs;
    };
    const std::vector<Row> rows = {
        {"the line's list",
         [](D& d) {
             // The line's "95" is taken although the offer says "8", which is not in it: the
             // configured list is not compared with the offer at this point.
             d.OnIncomingCallLine(1, 11, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "8");
         },
         1, nullptr, "95", "95"},
        {"the offer's digits",
         [](D& d) {
             d.OnIncomingCallLine(2, 12, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "83");
         },
         2, nullptr, "83", ""},
        {"the user's list",
         [](D& d) {
             // The user's "5" wins over the offer's "8", the same rule as for a line.
             d.OnIncomingCallUser(3, "alice", "A", "a", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "8");
         },
         3, "5", "5", "5"},
        {"none",
         [](D& d) {
             // With neither a list nor offered digits the leg still needs something to answer
             // with, hence "32".
             d.OnIncomingCallUser(4, "bob", "B", "b", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "");
         },
         4, "", "32", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // The key with ":codecs" scripts the list that the core hands back; the plain
        // "GetUserCodecList" used elsewhere scripts whether the call succeeds.
        if (row.userList) script_->Push("GetUserCodecList:codecs", ArgOf(row.userList));
        Raise(row.raise);
        const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(row.call); });
        EXPECT_STREQ(record.codecs.GetText(), row.codecs);
        EXPECT_STREQ(record.peerCodecs.GetText(), row.peerCodecs);
        // The answer carries the leg's list.
        script_->Clear();
        // AcceptCall takes no codec argument, so the list in the recorded operation can only come
        // from the call record.
        EXPECT_TRUE(OnLayer([&] { return adapter_->AcceptCall(row.call, 30, "p"); }));
        EXPECT_EQ(OpArgs("AcceptCall"),
                  Strings{"[" + std::to_string(row.call) + ",\"" + row.codecs + "\",30,\"p\"]"});
    }
}

// Outgoing calls follow the same order as incoming ones, with the caller's preference in place of
// the offer's digits: the peer's list, then the preference, then "32".
TEST_F(AdapterTest, DialsTakeThePeersListThePreferenceOrThirtyTwo) {
    ASSERT_TRUE(AddLine("with-list", "95"));
    ASSERT_TRUE(AddLine("without-list"));
    // `peer` is a line name or a user name, depending on `line`. As above, a null `userList`
    // scripts nothing and an empty one means a user without a list.
    struct Row {
        const char* label;
        bool line;
        const char* peer;
        const char* userList;
        const char* preferred;
        const char* codecs;
    };
    const std::vector<Row> rows = {
        {"line list over preference", true, "with-list", nullptr, "8", "95"},
        {"preference", true, "without-list", nullptr, "83", "83"},
        {"line, none", true, "without-list", nullptr, "", "32"},
        {"user list over preference", false, "alice", "9", "8", "9"},
        {"user, preference", false, "alice", "", "3", "3"},
        {"user, none", false, "alice", "", "", "32"},
    };
    // Gives each row its own call id, 101 for the first and 106 for the last, so one row's record
    // cannot stand in for another's.
    int32_t expected = 1;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        script_->Clear();
        if (row.userList) script_->Push("GetUserCodecList:codecs", ArgOf(row.userList));
        // The core chooses the call id. The adapter has to return it unchanged and file the record
        // under it, which the FindCall below depends on.
        script_->Push(row.line ? "DialLine" : "DialUser", ArgOf(100 + expected));
        const int32_t call = OnLayer([&] {
            return row.line
                       ? adapter_->DialLine(row.peer, "Cn", "Ci", row.preferred, "555", 0x001E0020, "pipe")
                       : adapter_->DialUser(row.peer, "c1", "c2", "p1", "p2", "p3", row.preferred, "555",
                                            0x001E0020, "pipe");
        });
        ASSERT_EQ(call, 100 + expected);
        const auto args = OpArgs(row.line ? "DialLine" : "DialUser");
        // Stops the test here if the dial was not recorded exactly once, since args[0] is read
        // next.
        ASSERT_EQ(args.size(), 1u);
        if (row.line) {
            // Ids follow the order in which the lines were added: "with-list" is 11 and
            // "without-list" is 12.
            const int32_t id = std::string(row.peer) == "with-list" ? 11 : 12;
            // The adapter adds the line's own display name and user to the caller's "Cn" and "Ci".
            // The value 0x001E0020 is 30 * 65536 + 32, which prints as 1966112.
            EXPECT_EQ(args[0], "[" + std::to_string(id) +
                                   R"(,"Cn","Ci","Display","lineuser","lineuser","555",")" + row.codecs +
                                   R"(",1966112,"pipe"])");
        } else {
            // For a user the caller's five texts pass through in order; only the codec list is
            // chosen by the adapter.
            EXPECT_EQ(args[0], std::string(R"(["alice","c1","c2","p1","p2","p3","555",")") + row.codecs +
                                   R"(",1966112,"pipe"])");
        }
        const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(call); });
        EXPECT_FALSE(record.incoming);
        EXPECT_STREQ(record.codecs.GetText(), row.codecs);
        // The record keeps different parties for the two kinds. Through a line, `dialled` is the
        // number "555" and the caller is the line itself, not "Cn" and "Ci". To a user, `dialled`
        // is the user's name and the number is not kept there; the caller is "p1", "p2" and "p3".
        if (row.line) {
            EXPECT_STREQ(record.dialled.GetText(), "555");
            EXPECT_STREQ(record.callerName.GetText(), "Display");
            EXPECT_STREQ(record.callerId.GetText(), "lineuser");
            EXPECT_STREQ(record.peerUser.GetText(), "lineuser");
        } else {
            EXPECT_STREQ(record.dialled.GetText(), "alice");
            EXPECT_STREQ(record.callerName.GetText(), "p1");
            EXPECT_STREQ(record.callerId.GetText(), "p2");
            EXPECT_STREQ(record.peerUser.GetText(), "p3");
        }
        ++expected;
    }
}

// Takes a dial through its points of failure in order: the line lookup, the read of the user's
// list and the core's own dial. In each case the caller gets -1 and the table must stay empty.
TEST_F(AdapterTest, FailedDialsLeaveNoRecord) {
    EXPECT_EQ(OnLayer([&] { return adapter_->DialLine("no-line", "a", "b", "", "5", 0, ""); }), -1);
    EXPECT_EQ(LastError(), 253);
    // A user whose list cannot be read stops the dial before the core's DialUser, so that
    // operation is not recorded, and the core's 224 is passed on as the last error.
    script_->Push("GetUserCodecList", ArgOf(false), 224);
    EXPECT_EQ(OnLayer([&] { return adapter_->DialUser("ghost", "", "", "", "", "", "", "5", 0, ""); }), -1);
    EXPECT_EQ(LastError(), 224);
    EXPECT_TRUE(Ops("DialUser").empty());
    // This time the core itself refuses with -1. Filing a record under that id would leave an
    // entry that no release would ever remove.
    script_->Push("DialUser", ArgOf(-1), 233);
    EXPECT_EQ(OnLayer([&] { return adapter_->DialUser("alice", "", "", "", "", "", "", "5", 0, ""); }), -1);
    EXPECT_EQ(LastError(), 233);
    EXPECT_EQ(OnLayer([&] { return adapter_->CallCount(); }), 0u);
}

// Error 234 is the only one that leads to a second attempt, and only for a leg whose peer has no
// list of its own.
TEST_F(AdapterTest, AnAnswerWhoseCodecsTheOfferLacksIsRetriedOnceWithTheLegsOwnList) {
    // Call 1 on a line without a list (the offer said "83"), call 2 on a line with one.
    ASSERT_TRUE(AddLine("plain"));
    ASSERT_TRUE(AddLine("listed", "5"));
    Raise([](D& d) {
        d.OnIncomingCallPeer(1, 11, "");
        d.OnIncomingCallLine(1, 11, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "83");
        d.OnIncomingCallPeer(2, 12, "");
        d.OnIncomingCallLine(2, 12, "D", "f", "t", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0, "83");
    });
    // Only the first answer is refused; the retry meets the default success. With a second
    // scripted refusal the call would not end up connected.
    script_->Push("AcceptCall", ArgOf(false), 234);
    EXPECT_TRUE(OnLayer([&] { return adapter_->AcceptCallCodec(1, "9", 30, "p"); }));
    // The codec asked for goes out first, then the leg's own "83". Both attempts carry the same
    // other arguments.
    EXPECT_EQ(OpArgs("AcceptCall"), (Strings{R"([1,"9",30,"p"])", R"([1,"83",30,"p"])"}));
    // A successful answer marks the record as connected at once, without waiting for an event from
    // the core.
    EXPECT_TRUE(OnLayer([&] { return adapter_->IsCallConnected(1); }));

    // The peer's own list is not second-guessed, and other errors are not retried.
    script_->Clear();
    script_->Push("AcceptCall", ArgOf(false), 234);
    // The line's "5" replaces the requested "9" already in the first attempt, so there is nothing
    // else left to try and the 234 goes back to the caller.
    EXPECT_FALSE(OnLayer([&] { return adapter_->AcceptCallCodec(2, "9", 30, "p"); }));
    EXPECT_EQ(OpArgs("AcceptCall"), Strings{R"([2,"5",30,"p"])"});
    EXPECT_EQ(LastError(), 234);
    EXPECT_FALSE(OnLayer([&] { return adapter_->IsCallConnected(2); }));
    // Error 227 is not about codecs, so sending another list would not help.
    script_->Push("AcceptCall", ArgOf(false), 227);
    EXPECT_FALSE(OnLayer([&] { return adapter_->AcceptCallCodec(1, "", 30, "p"); }));
    // The script was not cleared in between: one operation belongs to call 2 and one to this
    // answer. A third would mean that 227 had been retried.
    EXPECT_EQ(Ops("AcceptCall").size(), 2u);
    EXPECT_EQ(LastError(), 227);
}

// A re-invite uses the leg's recorded list. A recording leg uses the list of the line or user it
// goes to, then the main call's list, then "32".
TEST_F(AdapterTest, ReInvitesAndRecordingLegsChooseTheirLists) {
    ASSERT_TRUE(AddLine("rec-line"));
    Raise([](D& d) {
        d.OnIncomingCallPeer(1, -1, "alice");
        d.OnIncomingCallUser(1, "alice", "Alice", "aid", "100", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0,
                             "0");
    });
    // The leg's "0", taken from the offer, wins over the "9" passed in.
    EXPECT_TRUE(OnLayer([&] { return adapter_->ReInviteCall(1, "u", "d", "9", 2, 0); }));
    // Call 99 has no record and is not refused for that: the request still goes to the core, with
    // "32" because no list is known.
    EXPECT_TRUE(OnLayer([&] { return adapter_->ReInviteCall(99, "u", "d", "", 2, 0); }));
    EXPECT_EQ(OpArgs("ReInviteCall"), (Strings{R"([1,"u","d","0",2,0])", R"([99,"u","d","32",2,0])"}));

    // The recording leg through a line without a list takes the main call's list.
    script_->Push("GetCallCodecList", ArgOf("58"));
    // The number is passed empty, so the main call's dialled "100" is used. The parties are those
    // of the recording line, and "58" is the main call's list as reported by the core.
    EXPECT_TRUE(OnLayer([&] { return adapter_->ConnectToServerRECLine(1, "REC-LINE", "rn", "ri", "", 10); }));
    EXPECT_EQ(OpArgs("ConnectToServerRECLine"),
              Strings{R"([1,11,"rn","ri","Display","lineuser","lineuser","100","58",10])"});
    // To a user: the main call's parties travel along.
    script_->Push("GetUserCodecList:codecs", ArgOf("9"));
    // Here a number is given, and "777" is used instead of "100". The user's own "9" means that
    // the main call's list is not needed.
    EXPECT_TRUE(
        OnLayer([&] { return adapter_->ConnectToServerRECUser(1, "recorder", "rn", "ri", "777", 10); }));
    EXPECT_EQ(OpArgs("ConnectToServerRECUser"),
              Strings{R"([1,"recorder","rn","ri","Alice","aid","alice","777","9",10])"});
    // Neither list: the last resort.
    script_->Push("GetCallCodecList", ArgOf(""));
    // No user list is scripted and the main call's list is empty, which leaves "32". The empty
    // number falls back to "100" again.
    EXPECT_TRUE(OnLayer([&] { return adapter_->ConnectToServerRECUser(1, "recorder", "rn", "ri", "", 10); }));
    EXPECT_EQ(OpArgs("ConnectToServerRECUser").back(),
              R"([1,"recorder","rn","ri","Alice","aid","alice","100","32",10])");
    // An unknown main call or line asks the core nothing.
    script_->Clear();
    // Both the main call and the line must be known before the core is asked; each one missing
    // gives 253.
    EXPECT_FALSE(OnLayer([&] { return adapter_->ConnectToServerRECLine(5, "rec-line", "", "", "", 10); }));
    EXPECT_EQ(LastError(), 253);
    EXPECT_FALSE(OnLayer([&] { return adapter_->ConnectToServerRECLine(1, "none", "", "", "", 10); }));
    EXPECT_EQ(LastError(), 253);
    EXPECT_FALSE(OnLayer([&] { return adapter_->ConnectToServerRECUser(5, "recorder", "", "", "", 10); }));
    EXPECT_EQ(LastError(), 253);
    // Covers all three refusals together: not even a codec list was queried.
    EXPECT_EQ(script_->Count(), 0u);
}

// ---- status responses and early media ----

TEST_F(AdapterTest, StatusResponsesAndEarlyMedia) {
    Raise([](D& d) {
        d.OnIncomingCallPeer(1, -1, "alice");
        d.OnIncomingCallUser(1, "alice", "Alice", "aid", "100", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0,
                             "8");
    });
    // The offer itself has called hooks on the call root; they must not count as early media
    // below.
    log_.Clear();
    EXPECT_FALSE(OnLayer([&] { return adapter_->SendStatusResponse(-1, 180, "Ringing", "", nullptr); }));
    EXPECT_EQ(LastError(), 253);

    // Without early media a 180 starts nothing.
    EXPECT_TRUE(OnLayer([&] { return adapter_->SendStatusResponse(1, 180, "Ringing", "", nullptr); }));
    // The caller gives no codecs; the adapter appends the leg's list, "8".
    EXPECT_EQ(OpArgs("SendStatusResponse"), Strings{R"([1,180,"Ringing","",{"out":true},"8"])"});
    EXPECT_TRUE(Hooks().empty());

    // The value 42 belongs to the caller. The adapter keeps it in the record and hands it back
    // with both the started and the stopped hook.
    ASSERT_TRUE(OnLayer([&] { return adapter_->EnableEarlyMedia(1, 42); }));
    EXPECT_EQ(OpArgs("DisableEarlyMedia").size(), 1u);  // enabling first turns it off
    EXPECT_EQ(OpArgs("EnableEarlyMedia"), Strings{"[1]"});
    EXPECT_TRUE(OnLayer([&] { return adapter_->SendStatusResponse(1, 180, "Ringing", "", nullptr); }));
    EXPECT_TRUE(OnLayer([&] { return adapter_->SendStatusResponse(1, 183, "Progress", "", nullptr); }));
    EXPECT_TRUE(OnLayer([&] { return adapter_->SendStatusResponse(1, 180, "Ringing", "", nullptr); }));
    // Three responses but one hook: the first 180 starts early media, and the 183 and the second
    // 180 find it already started.
    EXPECT_EQ(Hooks(), Strings{"server 6 OnEarlyMediaStarted [1,42]"});

    // Connecting the call stops it once; a connected call takes no status response.
    log_.Clear();
    Raise([](D& d) { d.OnIncomingCallConnected(1); });
    // The order matters to the root: it must hear that early media has ended before it is told
    // that the call is connected.
    EXPECT_EQ(Hooks(),
              (Strings{"server 6 OnEarlyMediaStopped [1,42]", "server 6 OnIncomingCallConnected [1]"}));
    script_->Clear();
    // Starts as true so that the false below shows the adapter writes the result even when it
    // refuses.
    bool final = true;
    // The refusal is the layer's own: the record says connected, so 245 is set and the core never
    // sees the 486.
    EXPECT_FALSE(OnLayer([&] { return adapter_->SendStatusResponse(1, 486, "Busy", "", &final); }));
    EXPECT_EQ(LastError(), 245);
    EXPECT_FALSE(final);
    EXPECT_TRUE(Ops("SendStatusResponse").empty());

    // No record: early media cannot be switched.
    EXPECT_FALSE(OnLayer([&] { return adapter_->EnableEarlyMedia(77, 1); }));
    EXPECT_EQ(LastError(), 253);
    EXPECT_FALSE(OnLayer([&] { return adapter_->DisableEarlyMedia(77); }));
    EXPECT_EQ(LastError(), 253);
    EXPECT_TRUE(Ops("EnableEarlyMedia").empty());
}

TEST_F(AdapterTest, ClosingACallEndsItsEarlyMedia) {
    Raise([](D& d) {
        d.OnIncomingCallPeer(1, -1, "alice");
        d.OnIncomingCallUser(1, "alice", "Alice", "aid", "100", "<f>", "<t>", "UA", "127.0.0.1", 5070, 0,
                             "8");
    });
    ASSERT_TRUE(OnLayer([&] { return adapter_->EnableEarlyMedia(1, 7); }));
    // Enabling alone starts nothing; the 183 does. Without it there would be no stopped hook to
    // expect.
    ASSERT_TRUE(OnLayer([&] { return adapter_->SendStatusResponse(1, 183, "Progress", "", nullptr); }));
    log_.Clear();
    script_->Clear();
    // The close itself has to stop early media, since the core raises no event here that could do
    // it. The root hears the stop with the value 7.
    EXPECT_TRUE(OnLayer([&] { return adapter_->CloseCall(1); }));
    EXPECT_EQ(Hooks(), Strings{"server 6 OnEarlyMediaStopped [1,7]"});
    EXPECT_EQ(OpArgs("DisableEarlyMedia"), Strings{"[1]"});
    EXPECT_EQ(OpArgs("CloseCall"), Strings{"[1]"});
    const CCallRecordExSIP record = OnLayer([&] { return *adapter_->FindCall(1); });
    // The record outlives the close but returns to its idle state: disabled, with the value back
    // at -1.
    EXPECT_FALSE(record.earlyMediaEnabled);
    EXPECT_EQ(record.earlyMediaValue, -1);
    // The record stays until the core releases the call.
    Raise([](D& d) { d.OnCallReleased(1); });
    EXPECT_EQ(OnLayer([&] { return adapter_->CallCount(); }), 0u);

    // Call -1 is no call; an unknown call is the core's to refuse, and the close of a
    // call without early media reports the core's error, not the early-media refusal.
    script_->Clear();
    EXPECT_FALSE(OnLayer([&] { return adapter_->CloseCall(-1); }));
    EXPECT_TRUE(script_->Ops().empty());
    script_->Push("CloseCall", ArgOf(false), 222);
    // Closing first tries to end early media, which has no record to work on here. The expected
    // 222 shows that its 253 does not hide the answer of the core.
    EXPECT_FALSE(OnLayer([&] { return adapter_->CloseCall(55); }));
    EXPECT_EQ(LastError(), 222);
}

// Root 6 is told about users only after the core has accepted the change.
TEST_F(AdapterTest, UsersAddedAndRemovedAreToldToTheCallSessionRoot) {
    EXPECT_TRUE(OnLayer([&] { return adapter_->AddUser("carol", "pw", "8"); }));
    // The core refuses "dave", so that name must be missing from the hooks at the end.
    script_->Push("AddUser", ArgOf(false), 225);
    EXPECT_FALSE(OnLayer([&] { return adapter_->AddUser("dave", "pw", ""); }));
    EXPECT_EQ(LastError(), 225);
    OnLayer([&] { adapter_->RemoveUser("carol"); });
    // The full list is compared, so an extra hook or a removal reported before the addition would
    // fail as well.
    EXPECT_EQ(Hooks(), (Strings{R"(server 6 OnUserAdded ["carol"])", R"(server 6 OnUserRemoved ["carol"])"}));
}

TEST_F(AdapterTest, FailuresStoreTheCoresErrorAndSuccessesKeepIt) {
    script_->Push("HoldCall", ArgOf(false), 244);
    // Call 3 has no record. Hold does not ask for one and leaves it to the core to refuse.
    EXPECT_FALSE(OnLayer([&] { return adapter_->HoldCall(3); }));
    EXPECT_EQ(LastError(), 244);
    EXPECT_TRUE(OnLayer([&] { return adapter_->UnHoldCall(3); }));
    // The successful unhold leaves 244 in place, so the last error says nothing about whether the
    // latest operation worked; the return value does.
    EXPECT_EQ(LastError(), 244);
    // Hold and unhold are one core operation, told apart by the flag.
    EXPECT_EQ(OpArgs("HoldCall"), (Strings{"[3,true]", "[3,false]"}));
    script_->Push("LoadWave", ArgOf(-1), 206);
    // Operations that return an id report failure as -1 and not as false, but store the core's
    // error in the same way.
    EXPECT_EQ(OnLayer([&] { return adapter_->LoadWave("missing.wav", nullptr); }), -1);
    EXPECT_EQ(LastError(), 206);
    // The two replies differ so that the result shows which core operation was used: true asks
    // GetCallMediaInfoEx and gives 9, false asks GetCallMediaInfo and gives 4.
    script_->Push("GetCallMediaInfoEx", ArgOf(9));
    script_->Push("GetCallMediaInfo", ArgOf(4));
    EXPECT_EQ(OnLayer([&] { return adapter_->GetCallMediaInfo(3, true); }), 9);
    EXPECT_EQ(OnLayer([&] { return adapter_->GetCallMediaInfo(3, false); }), 4);
}

}  // namespace
}  // namespace siplayertest
