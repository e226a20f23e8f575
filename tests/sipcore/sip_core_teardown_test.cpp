// Tearing the core down with thousands of events queued for the owner and operations in
// flight: nothing leaks (LeakSanitizer), no callback runs after the destructor, every
// waiting caller returns.

#include <gtest/gtest.h>

#include "tests/net/loop_thread.h"
#include "tests/platform/test_gate.h"
#include "tests/sipcore/sip_core_fixture.h"

namespace sipcoretest {
namespace {

class TeardownTest : public CoreFixture {};

void RaiseMany(CServerDispatcherSIP& d, int count) {
    CSysByteBlock image;
    const uint8_t riff[] = {'R', 'I', 'F', 'F', 0, 1, 2, 3};
    image.ConstructData(riff, sizeof riff, 7);
    d.AddKnownCall(3, -1);
    for (int i = 0; i < count; ++i) {
        switch (i % 6) {
            case 0:
                d.OnKezTeleTick(i);
                break;
            case 1:
                d.OnCallSessionRecordedWaveREC(3, image);
                break;
            case 2:
                d.OnIncomingCallUser(3, "alice", "A", "a", "b", "F", "T", "UA", "10.0.0.1", 5060, 0, "85");
                break;
            case 3:
                d.OnChatMessageReceived(i, 102, 1, -1, "u", "f", "t", "F", "T", "text", "10.0.0.1", 5060);
                break;
            case 4:
                d.OnCallSessionConnecting(3, 180, "Ringing");
                break;
            default:
                d.OnDiagnosticRecvSIP("SIP/2.0 200 OK\r\n\r\n", "10.0.0.1", i);
                break;
        }
    }
}

TEST_F(TeardownTest, DestroyingTheFacadeWithEventsQueuedAndOperationsInFlightLosesNothingElse) {
    Initialize();
    // The server object raises more while it is destroyed; those are lost by design.
    script_->OnDestroy([](CRecordingServerSIP& server) { RaiseMany(server.Dispatcher(), 600); });

    // The owner thread waits in one item; the destructor will run there, in front of
    // everything queued behind it.
    KezTest::Gate destroy, entered;
    std::atomic<bool> destroyed{false};
    ASSERT_TRUE(ownerThread_.Post([&] {
        entered.Open();
        destroy.Wait();
        owner_.reset();
        destroyed = true;
    }));
    entered.Wait();  // running, so that no direct event slips in before it
    RunOnServer([](CServerDispatcherSIP& d) { RaiseMany(d, 6000); });

    // Operations in flight: the server thread is held, callers wait on both queues.
    KezTest::Gate hold;
    CKezServerLibSIP* core = owner_.get();
    BlockedCaller holder([&] { core->RunServerHook([&](CServerDispatcherSIP&) { hold.Wait(); }); });
    ASSERT_TRUE(holder.WaitBlocked());
    std::vector<std::unique_ptr<BlockedCaller>> callers;
    std::atomic<int> returned{0};
    for (int i = 0; i < 8; ++i) {
        callers.push_back(std::make_unique<BlockedCaller>([&, i] {
            if (i % 2) {
                core->CloseCall(i);  // direct
            } else {
                core->GetCallIdSIP(i);  // ordinary, with a text result to free
            }
            ++returned;
        }));
        ASSERT_TRUE(callers.back()->WaitBlocked());
    }

    destroy.Open();  // the destructor now waits for the server thread...
    hold.Open();     // ...which runs what it accepted, then stops
    holder.Join();
    for (auto& c : callers) c->Join();
    ASSERT_TRUE(KezTest::Eventually([&] { return destroyed.load(); }, 10000));
    EXPECT_EQ(returned.load(), 8);
    // Let the items still queued for the gone owner run their course: they are freed.
    ownerThread_.Call([] {});
    EXPECT_EQ(log_.Count(), 0u) << "no callback after (or during) the destructor";
    EXPECT_EQ(script_->OpsNamed("CloseCall").size() + script_->OpsNamed("GetCallIdSIP").size(), 8u);
}

TEST_F(TeardownTest, RepeatedBuildAndTeardownUnderEventsLeaksNothing) {
    for (int round = 0; round < 20; ++round) {
        Initialize();
        RunOnServer([](CServerDispatcherSIP& d) { RaiseMany(d, 300); });
        StopCore();
        StartCore();
    }
}

}  // namespace
}  // namespace sipcoretest
