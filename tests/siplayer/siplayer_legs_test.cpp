// Which leg each session operation acts on, for the leg indices -1, 0, 1 and 2 on
// sessions whose legs sit at {0}, {1} and {0, 1}, and what it reports without one.
//
// Operations pick their leg in one of three ways: by index (-1 is the session's first
// leg), plain (-1 and every index but 0 name the leg at 1), or both (-1 is every leg).

#include <functional>
#include <string>
#include <vector>

#include "tests/siplayer/layer_fixture.h"

namespace siplayertest {
namespace {

// The first three kinds are the ways told above. kMediaInfo is a fourth and the strictest: 0 and 1
// name their own legs, and -1 or 2 selects nothing instead of falling back to a leg. A row of the
// table below carries one of these, and Expected turns it into the call ids that should be acted
// on.
enum class Pick { kByIndex, kPlain, kBoth, kMediaInfo };

// What MakeSession built: the session's id and the core call id at each leg index. A leg left at
// -1 is absent, and Expected and the tests rely on that mark.
struct LegsSIP {
    int32_t session = -1;
    int32_t legs[2] = {-1, -1};
};

// The legs an operation of the kind acts on, in order.
std::vector<int32_t> Expected(Pick pick, const LegsSIP& s, int32_t index) {
    // Index 0 reads the leg at 0; -1, 1 and 2 all read the leg at 1. With legs {100, -1}, index 2
    // therefore gives -1, which the filter at the end removes.
    const int32_t plain = s.legs[index == 0 ? 0 : 1];
    std::vector<int32_t> legs;
    switch (pick) {
        case Pick::kByIndex:
            if (index == -1) {
                // The first leg is the lowest one present, so a session with only a dialled leg
                // still has one for -1.
                legs.push_back(s.legs[0] != -1 ? s.legs[0] : s.legs[1]);
            } else {
                // An index of 2 is not refused here; it lands on the leg at 1 just as 1 does.
                legs.push_back(plain);
            }
            break;
        case Pick::kPlain:
            legs.push_back(plain);
            break;
        case Pick::kBoth:
            if (index == -1) {
                // Leg 0 goes in before leg 1, and the caller compares whole vectors, so the order
                // in which an operation visits the legs is checked too.
                for (int32_t leg : s.legs) legs.push_back(leg);
            } else {
                legs.push_back(plain);
            }
            break;
        case Pick::kMediaInfo:
            if (index == 0 || index == 1) legs.push_back(plain);
            break;
    }
    // Absent legs are dropped in this one place, so the cases above may push -1 freely. An empty
    // result tells the caller to expect a failed operation.
    std::vector<int32_t> present;
    for (int32_t leg : legs)
        if (leg != -1) present.push_back(leg);
    return present;
}

// Builds the sessions the tests work on and hands out their call ids, so that an expected leg can
// be told by its number alone.
class LegSelectionTest : public LayerFixture {
  protected:
    // A fresh session of the shape: incoming leg at 0, dialled leg at 1, or both.
    LegsSIP MakeSession(bool at0, bool at1) {
        LegsSIP s;
        // Both ids are taken even if one goes unused, so no two sessions of a test share a call
        // id: the first gets 100 and 101, the next 102 and 103. An operation that reached another
        // session's leg would show up as a wrong number.
        const int32_t first = nextCall_++, second = nextCall_++;
        if (at0) {
            s.session = IncomingUserCall(first);
            s.legs[0] = first;
            if (at1) {
                EXPECT_TRUE(DialUserLeg(s.session, second));
                s.legs[1] = second;
            }
        } else {
            // Without an incoming leg the session is always a dialled one; at1 is not consulted
            // here, so callers pass at least one true flag.
            s.session = DialUserSession(second);
            s.legs[1] = second;
        }
        // A non-fatal check, as gtest's ASSERT macros need a function that returns void. A failed
        // set-up is reported and the test carries on.
        EXPECT_NE(s.session, -1);
        return s;
    }
    // Starts again at 100 for each test, since gtest makes a new fixture object every time.
    int32_t nextCall_ = 100;
};

// Runs each row on twelve fresh sessions, three shapes by four indices. The calls the server
// object recorded are read back and their call ids compared with Expected's; the return value and
// the last error must then agree with whether a leg was found.
TEST_F(LegSelectionTest, EveryOperationPicksItsLeg) {
    using Fn = std::function<bool(CKezTeleCallSessionSIP&, int32_t session, int32_t index)>;
    struct Row {
        const char* op;
        Pick pick;
        int32_t missing;       // the error without a leg (0: none is stored)
        // Not always the layer's own name: UnHoldCall arrives as HoldCall, and GetUserAgentName as
        // GetUserAgentNameCall.
        const char* recorded;  // the server object's operation
        // 1 where another argument comes before the call id, as the digit type does in
        // SendDigitDTMF.
        int position;          // where the call id sits in its arguments
        // True means success for every row, so the getters are wrapped: a name must be non-empty,
        // a media value other than -1.
        Fn call;
    };
    // Some of the lambdas below capture owner and data by reference, so both must live as long as
    // the rows are called.
    CKezTeleCallSessionRoot* owner = Feature(kCallRootCallSIP);
    CSysByteBlock data;
    const uint8_t bytes[] = {1, 2};
    data.ConstructData(bytes, 2, 0);
    // The error for an absent leg differs by operation: mostly 251, but 253 for the digit
    // operations and ConnectToServerREC, and 211 for GetCallMediaInfo.
    const std::vector<Row> rows = {
        {"AcceptTransferCall", Pick::kByIndex, 251, "AcceptTransferCall", 0,
         [](auto& c, int32_t s, int32_t i) { return c.AcceptTransferCall(s, i); }},
        {"RejectTransferCall", Pick::kPlain, 251, "RejectTransferCall", 0,
         [](auto& c, int32_t s, int32_t i) { return c.RejectTransferCall(s, i); }},
        {"SendReqTransferCallBlind", Pick::kByIndex, 251, "SendReqTransferCallBlind", 0,
         [](auto& c, int32_t s, int32_t i) { return c.SendReqTransferCallBlind(s, i, "target"); }},
        {"SendReqTransferCallConsult", Pick::kByIndex, 251, "SendReqTransferCallConsult", 0,
         [](auto& c, int32_t s, int32_t i) { return c.SendReqTransferCallConsult(s, i, s, -1); }},
        {"HoldCall", Pick::kByIndex, 251, "HoldCall", 0,
         [](auto& c, int32_t s, int32_t i) { return c.HoldCall(s, i); }},
        {"UnHoldCall", Pick::kByIndex, 251, "HoldCall", 0,
         [](auto& c, int32_t s, int32_t i) { return c.UnHoldCall(s, i); }},
        {"AttachCallPipe", Pick::kByIndex, 251, "AttachCallPipe", 0,
         [](auto& c, int32_t s, int32_t i) { return c.AttachCallPipe(s, i, "pipe"); }},
        {"MuteCallVoice", Pick::kByIndex, 251, "MuteCallVoice", 0,
         [](auto& c, int32_t s, int32_t i) { return c.MuteCallVoice(s, i, true, false); }},
        {"SetCallMediaValue", Pick::kByIndex, 251, "SetCallMediaValue", 0,
         [](auto& c, int32_t s, int32_t i) { return c.SetCallMediaValue(s, i, 3); }},
        {"WriteCallMediaData", Pick::kByIndex, 251, "WriteCallMediaData", 0,
         [&](auto& c, int32_t s, int32_t i) { return c.WriteCallMediaData(s, i, &data); }},
        {"DetectDigitDTMF", Pick::kByIndex, 253, "DetectDigitDTMF", 1,
         [](auto& c, int32_t s, int32_t i) { return c.DetectDigitDTMF(s, i, 0, true); }},
        {"SendDigitDTMF", Pick::kByIndex, 253, "SendDigitDTMF", 1,
         [](auto& c, int32_t s, int32_t i) { return c.SendDigitDTMF(s, i, 0, 5); }},
        {"RecordWaveStart", Pick::kByIndex, 251, "RecordWaveStart", 1,
         [&](auto& c, int32_t s, int32_t i) { return c.RecordWaveStart(s, i, "r.wav", 1, owner); }},
        {"SetExtDataREC", Pick::kByIndex, 251, "SetExtDataREC", 0,
         [](auto& c, int32_t s, int32_t i) { return c.SetExtDataREC(s, i, "ext"); }},
        {"ConnectToServerREC", Pick::kByIndex, 253, "ConnectToServerRECUser", 0,
         [](auto& c, int32_t s, int32_t i) {
             return c.ConnectToServerREC(s, i, "n", "i", "9", 0, "recorder", 10);
         }},
        {"GetUserAgentName", Pick::kByIndex, 251, "GetUserAgentNameCall", 0,
         [](auto& c, int32_t s, int32_t i) { return !c.GetUserAgentName(s, i).IsEmpty(); }},
        {"AudioSessionLost", Pick::kBoth, 251, "AudioSessionLost", 0,
         [](auto& c, int32_t s, int32_t i) { return c.AudioSessionLost(s, i, 5); }},
        {"SetPlayWaveState", Pick::kBoth, 251, "SetPlayWaveState", 0,
         [](auto& c, int32_t s, int32_t i) { return c.SetPlayWaveState(s, i, 1); }},
        {"PlayWaveOption", Pick::kBoth, 251, "PlayWaveOption", 1,
         [](auto& c, int32_t s, int32_t i) { return c.PlayWaveOption(s, i, 4, 2); }},
        {"PlayWaveEx", Pick::kBoth, 251, "PlayWaveEx", 1,
         [&](auto& c, int32_t s, int32_t i) { return c.PlayWaveEx(s, i, 4, true, 0, owner); }},
        {"StopPlayWave", Pick::kBoth, 251, "StopPlayWave", 1,
         [](auto& c, int32_t s, int32_t i) { return c.StopPlayWave(s, i, 4); }},
        {"RecordWaveStop", Pick::kBoth, 251, "RecordWaveStop", 0,
         [](auto& c, int32_t s, int32_t i) { return c.RecordWaveStop(s, i); }},
        {"RecordWavePause", Pick::kBoth, 251, "RecordWavePause", 1,
         [](auto& c, int32_t s, int32_t i) { return c.RecordWavePause(s, i, true); }},
        {"ReInviteCall", Pick::kBoth, 251, "ReInviteCall", 0,
         [](auto& c, int32_t s, int32_t i) { return c.ReInviteCall(s, i, "u", "d", "8", 2, 0); }},
        {"GetCallMediaInfo", Pick::kMediaInfo, 211, "GetCallMediaInfo", 0,
         [](auto& c, int32_t s, int32_t i) { return c.GetCallMediaInfo(s, i, false) != -1; }},
    };
    // Answers that count as success for the two wrapped getters: "UA" is not empty and 1 is not
    // -1.
    script_->SetDefault("GetUserAgentNameCall", ArgOf("UA"));
    script_->SetDefault("GetCallMediaInfo", ArgOf(1));
    const struct {
        const char* label;
        bool at0, at1;
    } shapes[] = {{"{0}", true, false}, {"{1}", false, true}, {"{0,1}", true, true}};
    for (const auto& row : rows) {
        for (const auto& shape : shapes) {
            for (int32_t index : {-1, 0, 1, 2}) {
                SCOPED_TRACE(std::string(row.op) + " on " + shape.label + " index " + std::to_string(index));
                // A new session for each combination, so a hold, transfer or recording begun by
                // one cannot affect the next.
                const LegsSIP s = MakeSession(shape.at0, shape.at1);
                // Drops what the set-up recorded, so that only the row's own calls are counted;
                // the getters' answers are then set again for the call to come.
                script_->Clear();
                script_->SetDefault("GetUserAgentNameCall", ArgOf("UA"));
                script_->SetDefault("GetCallMediaInfo", ArgOf(1));
                // Taken before the call because the silent case below must leave this value as it
                // was.
                const int32_t before = OnLayer([&] { return session_->GetLastError(); });
                const bool ok = OnLayer([&] { return row.call(*session_, s.session, index); });
                std::vector<int32_t> acted;
                for (const auto& op : script_->OpsNamed(row.recorded))
                    acted.push_back(static_cast<int32_t>(op.args[row.position].number));
                const std::vector<int32_t> expected = Expected(row.pick, s, index);
                // Also catches a leg acted on twice. In the first row, shape {0,1} with index -1
                // has calls 116 and 117 and must act on 116 alone; with index 2 it has 122 and 123
                // and must act on 123.
                EXPECT_EQ(acted, expected);
                const int32_t error = OnLayer([&] { return session_->GetLastError(); });
                if (expected.empty()) {
                    EXPECT_FALSE(ok);
                    // The media value of an index other than 0 and 1 is -1 without an error.
                    const bool silent = row.pick == Pick::kMediaInfo && index != 0 && index != 1;
                    // So GetCallMediaInfo on {0} must store 211 for index 1, yet leave the error
                    // untouched for index 2.
                    EXPECT_EQ(error, silent ? before : row.missing);
                } else {
                    EXPECT_TRUE(ok);
                }
            }
        }
    }
}

// The peer is looked up before the close, while the session is still as MakeSession left it. Both
// calls must find the same leg, or both must fail.
TEST_F(LegSelectionTest, ClosingAndPeersUseThePlainIndex) {
    const struct {
        const char* label;
        bool at0, at1;
    } shapes[] = {{"{0}", true, false}, {"{1}", false, true}, {"{0,1}", true, true}};
    for (const auto& shape : shapes) {
        for (int32_t index : {-1, 0, 1, 2}) {
            SCOPED_TRACE(std::string(shape.label) + " index " + std::to_string(index));
            const LegsSIP s = MakeSession(shape.at0, shape.at1);
            // The rule of Pick::kPlain again: on {0}, index -1 finds nothing although the session
            // has a leg.
            const int32_t leg = s.legs[index == 0 ? 0 : 1];
            int32_t type = -2;
            CSysStringA name;
            const bool found = OnLayer([&] { return session_->GetCallPeer(s.session, index, type, name); });
            EXPECT_EQ(found, leg != -1);
            if (leg != -1) {
                // The name proves which leg answered: the incoming one belongs to alice, the
                // dialled one to bob.
                EXPECT_STREQ(name.GetText(), leg == s.legs[0] ? "alice" : "bob");
            }
            const bool closed = OnLayer([&] { return session_->CloseCallSession(s.session, index, 8); });
            EXPECT_EQ(closed, leg != -1);
            if (leg == -1) {
                EXPECT_EQ(OnLayer([&] { return session_->GetLastError(); }), 251);
            } else {
                // The session can still be found after a successful close; closingLeg holds the
                // call id of the leg being closed, not its index.
                EXPECT_EQ(OnLayer([&] { return session_->FindSession(s.session)->closingLeg; }), leg);
            }
        }
    }
}

// Covers failures that the table above does not reach: a session of the wrong direction, and an id
// with no session. It ends with the one operation that picks its leg by a flag.
TEST_F(LegSelectionTest, IncomingLegOperationsAndTheRestOnUnknownSessions) {
    // The incoming-leg operations on a dialled session find no incoming leg.
    const LegsSIP dialled = MakeSession(false, true);
    // These do not fall back to the leg at 1. The 273 also differs from the 272 that
    // RejectCallSession gives below for an unknown session.
    for (const auto& call : std::vector<std::function<bool()>>{
             [&] { return session_->RejectCallSession(dialled.session, 486, "Busy"); },
             [&] { return session_->EnableEarlyMedia(dialled.session, 1); },
             [&] { return session_->DisableEarlyMedia(dialled.session); },
         }) {
        EXPECT_FALSE(OnLayer(call));
        EXPECT_EQ(OnLayer([&] { return session_->GetLastError(); }), 273);
    }
    // An unknown session: both-leg operations say 253, the others find no leg.
    struct Row {
        std::function<bool()> call;
        int32_t error;
    };
    // The test relies on 9999 being no session's id. GetCallMediaInfo tells the two failures
    // apart: 222 here, 211 when only the leg is absent.
    const std::vector<Row> rows = {
        {[&] { return session_->AudioSessionLost(9999, -1, 5); }, 253},
        {[&] { return session_->RecordWaveStop(9999, -1); }, 253},
        {[&] { return session_->RecordWavePause(9999, -1, true); }, 253},
        {[&] { return session_->ReInviteCall(9999, -1, "", "", "", 0, 0); }, 253},
        {[&] { return session_->HoldCall(9999, 0); }, 251},
        {[&] { return session_->RejectCallSession(9999, 486, ""); }, 272},
        {[&] { return session_->CallSessionSendStatusResponse(9999, 180, "", ""); }, 253},
        {[&] { return session_->GetCallMediaInfo(9999, 0, false) != -1; }, 222},
        {[&] { return !session_->GetCallIdSIP(9999, false).IsEmpty(); }, 253},
        {[&] { return session_->DialCallSessionLeg(9999, "", "", "1", 0, "bob", 0, "", nullptr); }, 252},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The rows have no label, so a failure is traced by the row's place, counted from zero.
        SCOPED_TRACE(i);
        EXPECT_FALSE(OnLayer(rows[i].call));
        EXPECT_EQ(OnLayer([&] { return session_->GetLastError(); }), rows[i].error);
    }
    // The Call-ID of a session's second leg, and of its first.
    const LegsSIP both = MakeSession(true, true);
    script_->Clear();
    script_->SetDefault("GetCallIdSIP", ArgOf("cid@h"));
    EXPECT_STREQ(OnLayer([&] { return session_->GetCallIdSIP(both.session, true); }).GetText(), "cid@h");
    EXPECT_STREQ(OnLayer([&] { return session_->GetCallIdSIP(both.session, false); }).GetText(), "cid@h");
    // Both legs answer with the same text, so only the recorded arguments show which was asked:
    // true the leg at 1, false the leg at 0. The dialled session took 100 and 101, so this one has
    // 102 and 103, and the list is "[103]", "[102]".
    EXPECT_EQ(OpArgs("GetCallIdSIP"), (std::vector<std::string>{"[" + std::to_string(both.legs[1]) + "]",
                                                                "[" + std::to_string(both.legs[0]) + "]"}));
}

}  // namespace
}  // namespace siplayertest
