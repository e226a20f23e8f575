// The dispatcher's known-call filter and the forwarders through the server thread's
// server pointer.

#include <gtest/gtest.h>

#include "sip/core/server_forwarders.h"
#include "tests/sipcore/sip_core_fixture.h"

namespace sipcoretest {
namespace {

// The call events that reach the owner only for calls it knows.
struct Filtered {
    const char* relay;
    const char* args;  // %d: the call id
};
const Filtered kFiltered[] = {
    {"OnCallSessionCancelled", "[%d]"},
    {"OnOutgoingCallConnected", "[%d]"},
    {"OnIncomingCallConnected", "[%d]"},
    {"OnCallSessionConnecting", R"([%d,180,"Ringing"])"},
    {"OnCallSessionFailed", R"([%d,486,"Busy",""])"},
    {"OnDetectedDigitDTMF", "[%d,1,0,0]"},
    {"OnCallSessionLost", "[%d]"},
    {"OnCallSessionTimeout", "[%d]"},
    {"OnIncomingCallTimeout", "[%d]"},
    {"OnCallSessionHangup", "[%d]"},
    {"OnRemoteHoldCall", "[%d]"},
    {"OnRemoteUnHoldCall", "[%d]"},
    {"OnTransferCallBlind", R"([%d,"a","b","c"])"},
    {"OnTransferCallConsult", "[%d,-1]"},
};

class DispatcherTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        Initialize();
    }
    // Raises every filtered event of `call`, then a sentinel; returns how many of the
    // filtered ones arrived.
    std::size_t RaiseFiltered(int32_t call) {
        DeliveredBeforeSentinel();  // what was raised before is in, and out of the count
        log_.Clear();
        for (const Filtered& f : kFiltered) {
            char args[128];
            std::snprintf(args, sizeof args, f.args, call);
            Raise(f.relay, args);
        }
        return DeliveredBeforeSentinel();
    }
    // Everything raised before it has arrived once the sentinel (ordinary, raised last)
    // has: direct events overtake it, ordinary ones precede it.
    std::size_t DeliveredBeforeSentinel() {
        const int32_t sentinel = --sentinel_;
        Raise("OnKezTeleTick", ("[" + std::to_string(sentinel) + "]").c_str());
        std::size_t before = 0;
        EXPECT_TRUE(log_.WaitFor([&](const auto& records) {
            for (std::size_t i = 0; i < records.size(); ++i) {
                if (records[i].name == "OnKezTeleTick" && records[i].args[0].number == sentinel) {
                    before = i;
                    return true;
                }
            }
            return false;
        })) << log_.Text();
        return before;
    }

    int32_t sentinel_ = -1000;
};

TEST_F(DispatcherTest, CallEventsReachTheOwnerOnlyForCallsItKnows) {
    // Dialled: the id the dial returned becomes known; a failed dial adds nothing.
    script_->Push("DialLine", ArgOf(int32_t{41}));
    ASSERT_EQ(Core().DialLine(3, "", "", "", "", "", "5", "", 0, -1, ""), 41);
    script_->Push("DialUser", ArgOf(int32_t{-1}), 233);
    ASSERT_EQ(Core().DialUser("u", "", "", "", "", "", "", "", 0, -1, ""), -1);
    EXPECT_EQ(RaiseFiltered(41), std::size(kFiltered));
    EXPECT_EQ(RaiseFiltered(-1), 0u);

    // Offered: known from its first incoming-call event on.
    EXPECT_EQ(RaiseFiltered(42), 0u);
    Raise("OnIncomingCallPeer", R"([42,-1,"alice"])");
    EXPECT_EQ(RaiseFiltered(42), std::size(kFiltered));

    // Released: forgotten, though its release and close still arrive.
    log_.Clear();
    Raise("OnCallReleased", "[42]");
    Raise("OnCallClosed", "[42]");
    EXPECT_EQ(DeliveredBeforeSentinel(), 2u);
    EXPECT_EQ(RaiseFiltered(42), 0u);

    // Never known (a recording leg): none of its call events; its other events do.
    log_.Clear();
    Raise("OnCallClosed", "[43]");
    Raise("OnCallReleased", "[43]");
    Raise("OnHoldCallSuccess", "[43]");
    Raise("OnServerConnectedREC", "[43]");
    EXPECT_EQ(DeliveredBeforeSentinel(), 4u);
    EXPECT_EQ(RaiseFiltered(43), 0u);

    // After a reset nothing is known any more.
    Core().UnInitialize();
    EXPECT_EQ(RaiseFiltered(41), 0u) << "relays still work while not ready";
    Initialize();
    EXPECT_EQ(RaiseFiltered(41), 0u);
}

TEST_F(DispatcherTest, AnIncomingCallOfAKnownIdStaysKnownOnce) {
    RunOnServer([](CServerDispatcherSIP& d) {
        EXPECT_TRUE(d.AddKnownCall(5, -1));
        EXPECT_FALSE(d.AddKnownCall(5, 3)) << "present: not replaced";
        int32_t value = 0;
        EXPECT_TRUE(d.IsKnownCall(5, &value));
        EXPECT_EQ(value, -1);
        d.OnIncomingCallPeer(5, 11, "");
        EXPECT_EQ(d.KnownCallCount(), 1u);
        EXPECT_TRUE(d.RemoveKnownCall(5));
        EXPECT_FALSE(d.RemoveKnownCall(5));
    });
}

TEST_F(DispatcherTest, CallEndingForwardersReleaseTheMediaBeforeTheOwnerHears) {
    struct Case {
        const char* callback;
        std::function<void(int32_t)> forward;
    };
    const Case cases[] = {
        {"OnIncomingCallTimeout", [](int32_t c) { ForwardIncomingCallTimeoutSIP(c); }},
        {"OnCallClosed", [](int32_t c) { ForwardCallClosedSIP(c); }},
        {"OnCallSessionFailed", [](int32_t c) { ForwardCallSessionFailedSIP(c, 480, "Unavailable", ""); }},
        {"OnCallSessionTimeout", [](int32_t c) { ForwardCallSessionTimeoutSIP(c); }},
        {"OnCallSessionHangup", [](int32_t c) { ForwardCallSessionHangupSIP(c); }},
        {"OnCallSessionCancelled", [](int32_t c) { ForwardCallSessionCancelledSIP(c); }},
        {"OnErrorCodeSIP", [](int32_t c) { ForwardErrorCodeSIP(c, 286, "pipe"); }},
    };
    int32_t call = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.callback);
        ++call;
        log_.Clear();
        script_->Clear();
        bool releasedFirst = false;
        RunOnServer([&](CServerDispatcherSIP& d) {
            d.AddKnownCall(call, -1);
            auto* server = static_cast<CRecordingServerSIP*>(d.Server());
            CFakeMediaCallSIP* session = server->Media().CreateCall(call, false);
            ASSERT_NE(session, nullptr);
            c.forward(call);
            releasedFirst = session->released;
        });
        EXPECT_TRUE(releasedFirst);
        ASSERT_EQ(script_->OpsNamed("ReleaseCallMedia").size(), 1u);
        EXPECT_EQ(script_->OpsNamed("ReleaseCallMedia")[0].args[0].number, call);
        ASSERT_TRUE(log_.WaitCount(1));
        EXPECT_EQ(log_.Records()[0].name, c.callback);
    }
    // An error of no call releases nothing.
    script_->Clear();
    RunOnServer([](CServerDispatcherSIP&) { ForwardErrorCodeSIP(-1, 217, "timers"); });
    EXPECT_TRUE(script_->OpsNamed("ReleaseCallMedia").empty());
}

TEST_F(DispatcherTest, ForwardersReachOnlyTheServerThreadsServer) {
    RunOnServer([](CServerDispatcherSIP& d) {
        EXPECT_EQ(GetThreadServerSIP(), d.Server());
        RaiseThreadEventSIP(&CServerDispatcherSIP::OnKezTeleTick, 5);
    });
    ASSERT_TRUE(log_.WaitCount(1));
    EXPECT_EQ(ArgsText(log_.Records()[0].args), "[5]");
    // Elsewhere there is no server: nothing happens.
    EXPECT_EQ(GetThreadServerSIP(), nullptr);
    ForwardCallSessionHangupSIP(1);
    RaiseThreadEventSIP(&CServerDispatcherSIP::OnKezTeleTick, 6);
    script_->Clear();
    log_.Clear();
    Raise("OnKezTeleTick", "[7]");
    ASSERT_TRUE(log_.WaitCount(1));
    EXPECT_EQ(ArgsText(log_.Records()[0].args), "[7]");
    EXPECT_TRUE(script_->OpsNamed("ReleaseCallMedia").empty());
}

}  // namespace
}  // namespace sipcoretest
