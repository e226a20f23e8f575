// The shared objects' lives: the adapter (and with it the core and its server thread)
// from the first server root of the thread to the last, the call-session object from
// the first per-call root to the first one destroyed, and a rebuild that starts over.

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/siplayer/layer_fixture.h"

namespace siplayertest {
namespace {

using D = CServerDispatcherSIP;

class LifecycleTest : public LayerFixture {
  protected:
    void SetUp() override { ASSERT_TRUE(thread_.StartThread(kLayerThread, 4000000, true)); }

    // Destroys the oldest root left.
    void DestroyOne() {
        thread_.Call([&] {
            roots_.erase(roots_.begin());
            adapter_ = CKezTeleServerRoot::Adapter();
            session_ = CKezTeleCallSessionRoot::CallSession();
        });
    }
    pid_t ServerThreadId() {
        pid_t tid = 0;
        EXPECT_TRUE(adapter_->RunServerHook([&](D&) { tid = static_cast<pid_t>(::syscall(SYS_gettid)); }));
        return tid;
    }
};

TEST_F(LifecycleTest, TheLayersBuildAndTeardownStartAndStopOneServerThread) {
    ASSERT_EQ(CountThreadsNamed(kServerThreadComm), 0);
    const auto& order = LayerBuildOrder();
    for (std::size_t i = 0; i < order.size(); ++i) {
        BuildOne(order[i]);
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1) << "after building root " << i;
        ASSERT_NE(adapter_, nullptr);
        // The call-session object exists from the first per-call root and sits at 6.
        EXPECT_EQ(session_ != nullptr, i >= 1);
        if (session_) {
            EXPECT_EQ(adapter_->Root(kRootCallSession), static_cast<CKezTeleServerRoot*>(session_));
        }
    }
    EXPECT_EQ(OnLayer([&] { return adapter_->CountRoots(); }), 8);
    for (int32_t i = 0; i < kCallRootCount; ++i) EXPECT_NE(session_->CallRoot(i), nullptr) << i;
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize(""); }));

    // The main feature goes first: its events are dropped, the others still arrive.
    DestroyOne();
    log_.Clear();
    Raise([](D& d) {
        d.OnAttackDetectedScanSIP("OPTIONS", "127.0.0.1", 5060, 0);
        d.OnKezTeleTick(4);
    });
    EXPECT_EQ(Hooks(), std::vector<std::string>{"server 5 OnKezTeleTick [4]"});
    // The call feature next: the call-session object goes with it, index 6 is empty.
    DestroyOne();
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(adapter_->Root(kRootCallSession), nullptr);
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    for (std::size_t i = 2; i + 1 < order.size(); ++i) {
        DestroyOne();
        EXPECT_NE(adapter_, nullptr) << "after destroying root " << i;
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    }
    // The notify feature last: the adapter and the core go with it.
    DestroyOne();
    EXPECT_EQ(adapter_, nullptr);
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 0);
}

TEST_F(LifecycleTest, ARebuildBringsANewAdapterCoreAndCallSessions) {
    BuildRoots();
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize(""); }));
    const pid_t firstThread = ServerThreadId();
    ASSERT_TRUE(
        OnLayer([&] { return adapter_->AddLine("a", 1, "", "u", "", "", "", "h", 5060, "", -1, ""); }));
    ASSERT_TRUE(
        OnLayer([&] { return adapter_->AddLine("b", 1, "", "u", "", "", "", "h", 5060, "", -1, ""); }));
    const int32_t oldSession = IncomingUserCall(5);
    ASSERT_NE(oldSession, -1);

    TearDownRoots();
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 0);
    BuildRoots();
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize(""); }));
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    EXPECT_NE(ServerThreadId(), firstThread);
    EXPECT_EQ(OnLayer([&] { return adapter_->LineCount() + adapter_->CallCount(); }), 0u);
    ASSERT_TRUE(
        OnLayer([&] { return adapter_->AddLine("c", 1, "", "u", "", "", "", "h", 5060, "", -1, ""); }));
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("c")->id; }), 11);
    EXPECT_EQ(OnLayer([&] { return session_->SessionCount(); }), 0u);
    EXPECT_FALSE(OnLayer([&] { return session_->FindSession(oldSession) != nullptr; }));
    // The per-call roots sit in the new object at their indices and hear its events.
    log_.Clear();
    const int32_t fresh = IncomingUserCall(5);
    ASSERT_NE(fresh, -1);
    EXPECT_EQ(log_.CountNamed("OnCallLegCreated", "call"), 9u);
}

TEST_F(LifecycleTest, TeardownWithLiveSessionsFreesEverything) {
    BuildRoots();
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize(""); }));
    ASSERT_TRUE(
        OnLayer([&] { return adapter_->AddLine("a", 1, "", "u", "", "", "", "h", 5060, "", -1, "9"); }));
    const int32_t one = IncomingUserCall(5);
    const int32_t two = IncomingUserCall(6);
    ASSERT_TRUE(DialUserLeg(two, 7));
    const int32_t dialled = DialUserSession(8);
    ASSERT_NE(dialled, -1);
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(one, 0, 8); }));  // left waiting
    EXPECT_TRUE(OnLayer([&] { return session_->EnableEarlyMedia(two, 3); }));
    EXPECT_TRUE(
        OnLayer([&] { return session_->PlayWaveEx(two, -1, 1, true, 0, Feature(kCallRootPlayCall)); }));
    log_.Clear();
    TearDownRoots();
    // Nothing is reported while the objects go; the leak check sees the rest.
    EXPECT_TRUE(log_.Records().empty()) << LogText();
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 0);
}

TEST_F(LifecycleTest, RootsForwardTheirOperations) {
    BuildRoots();
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize(""); }));
    auto* server = static_cast<CRecordingServerRootSIP*>(roots_[0].get());
    auto* call = static_cast<CRecordingCallRootSIP*>(roots_[1].get());
    EXPECT_TRUE(OnLayer([&] { return server->AddLine("x", 1, "", "u", "", "", "", "h", 5060, "", -1, ""); }));
    EXPECT_EQ(OnLayer([&] { return adapter_->FindLine("X")->id; }), 11);
    script_->Push("RegisterLine", ArgOf(false), 242);
    EXPECT_FALSE(OnLayer([&] { return server->RegisterLine("x", 60); }));
    EXPECT_EQ(OnLayer([&] { return server->GetLastError(); }), 242);
    script_->Push("DialUser", ArgOf(30));
    const int32_t s = OnLayer([&] { return call->DialCallSession("n", "i", "1", 0, "bob", 20, "", call); });
    EXPECT_EQ(OnLayer([&] { return session_->GetSessionOfLeg(30); }), s);
    EXPECT_FALSE(OnLayer([&] { return call->HoldCall(s, 0); }));
    EXPECT_EQ(OnLayer([&] { return call->GetLastError(); }), 251);
    // The core's own operations.
    script_->Clear();
    OnLayer([&] { server->CoreCryptoMediaSDP(true); });
    EXPECT_TRUE(OnLayer([&] { return server->CoreRegisterUserExpiry(600); }));
    OnLayer([&] { server->CoreUnInitialize(); });
    EXPECT_EQ(script_->OpsNamed("CryptoMediaSDP").size(), 1u);
    EXPECT_EQ(script_->OpsNamed("RegisterUserExpiry").size(), 1u);
    EXPECT_EQ(script_->OpsNamed("UnInitialize").size(), 1u);
    EXPECT_FALSE(OnLayer([&] { return server->HoldCall(30); }));
    EXPECT_EQ(OnLayer([&] { return server->GetCoreLastError(); }), 212);

    // Once the call feature has gone, the other per-call roots reach no call sessions.
    DestroyAt(1);
    auto* hold = Feature(kCallRootHoldCall);
    EXPECT_EQ(CKezTeleCallSessionRoot::CallSession(), nullptr);
    EXPECT_FALSE(OnLayer([&] { return hold->HoldCall(s, -1); }));
    EXPECT_EQ(OnLayer([&] { return hold->DialCallSession("n", "i", "1", 0, "bob", 20, "", hold); }), -1);
}

}  // namespace
}  // namespace siplayertest
