// The whole SIP side as the host drives it: the PBX interface on this test's thread, which
// pumps its event queue, over the layer thread, its sixteen features and the core's own
// server object (with the core test kit's media stand-in: signalling only).

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "net/socket_error.h"
#include "platform/host_event_queue.h"
#include "sip/layer/layer_bridge.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/server_root.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/real_core.h"
#include "tests/siplayer/testkit/recording_pbx.h"

namespace siplayertest {
namespace {

using KezPlatform::HostEventQueue;
using namespace std::chrono_literals;

int CountOpenFds() {
    int count = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

// Pumps this thread's queue until `done` holds; false after a generous bound.
bool PumpUntil(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Delivers what is queued now and a little after.
void PumpAWhile() {
    for (int i = 0; i < 50; ++i) {
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(1ms);
    }
}

class PbxTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SetServerFactoryExSIP(CoreServerFactoryForLayerSIP()); }
    static void TearDownTestSuite() { SetServerFactoryExSIP(nullptr); }
    void SetUp() override {
        pbx_ = std::make_unique<CRecordingPBX>();
        ASSERT_TRUE(pbx_->Initialize("realm.test")) << (pbx_->events.empty() ? "" : pbx_->events[0]);
    }
    void TearDown() override {
        pbx_.reset();
        HostEventQueue::CloseForCurrentThread();
    }
    // Runs `hook` on the layer thread with the main object and waits.
    void OnLayer(const std::function<void(CSIPLayerExMain&)>& hook) {
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook(hook));
    }
    std::unique_ptr<CRecordingPBX> pbx_;
};

TEST_F(PbxTest, AFailedOperationRaisesTheLayersErrorWithAnEmptyText) {
    // Each operation fails on an unknown id or name; the error it raises is the code that
    // message 102 reads back.
    struct Case {
        const char* what;
        std::function<bool(CKezServerLibPBX&)> op;
    };
    const Case cases[] = {
        {"RegisterLine", [](auto& p) { return p.RegisterLine("nope", 60); }},
        {"UnRegisterLine", [](auto& p) { return p.UnRegisterLine("nope"); }},
        {"AcceptCallSession", [](auto& p) { return p.AcceptCallSession(999, "", "", "", 0, "", 30, ""); }},
        {"RejectCallSession", [](auto& p) { return p.RejectCallSession(999, 486, "Busy Here"); }},
        {"DialCallSession",
         [](auto& p) { return p.DialCallSession("", "", "100", 1, "nope", 30, "") != -1; }},
        {"GetUserAgentNameCall", [](auto& p) { return !p.GetUserAgentNameCall(999, -1).IsEmpty(); }},
        {"AcceptRegister", [](auto& p) { return p.AcceptRegister(999); }},
        {"SendDigitDTMF", [](auto& p) { return p.SendDigitDTMF(999, -1, 0, 1); }},
        {"AcceptChatMessage", [](auto& p) { return p.AcceptChatMessage(999, 0, ""); }},
        {"SendChatMessageText",
         [](auto& p) { return p.SendChatMessageText("a", "b", "hi", 1, "nope") != -1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pbx_->events.clear();
        EXPECT_FALSE(c.op(*pbx_));
        ASSERT_EQ(pbx_->events.size(), 1u);
        const int32_t code = pbx_->LayerThread()->GetLastError();
        EXPECT_NE(code, 0);
        EXPECT_EQ(pbx_->events[0], "KezError(" + std::to_string(code) + ",)");
    }
}

TEST_F(PbxTest, DirectOperationsAndClosesRaiseNothing) {
    EXPECT_TRUE(pbx_->CloseCallSession(999));
    EXPECT_FALSE(pbx_->CallSessionMuteVoice(999, -1, true, true));
    EXPECT_TRUE(pbx_->CryptoMediaSDP(true));
    EXPECT_TRUE(pbx_->CryptoMediaNONE(false));
    pbx_->RemoveLine("nope");
    pbx_->RemoveUser("nope");
    PumpAWhile();
    EXPECT_TRUE(pbx_->events.empty()) << pbx_->events[0];
}

TEST_F(PbxTest, TheLastErrorIsKeptAcrossSuccesses) {
    EXPECT_FALSE(pbx_->OpenNetworkUDP("not-an-address", 0));
    const int32_t code = pbx_->LayerThread()->GetLastError();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(pbx_->SetUserAgentName("agent"));
    EXPECT_EQ(pbx_->LayerThread()->GetLastError(), code);
}

TEST_F(PbxTest, CryptoSettingsWaitForTheLayerThread) {
    // Held layer thread: the setting must not return before the thread has taken it, or an
    // answer on the direct queue could overtake it.
    std::atomic<bool> release{false}, held{false}, returned{false};
    std::thread holder([&] {
        pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            held = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);
    std::thread setter([&] {
        pbx_->LayerThread()->CryptoMediaSDP(true);
        returned = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    release = true;
    holder.join();
    setter.join();
    EXPECT_TRUE(returned);
}

TEST_F(PbxTest, AWaitedPostToAStoppedThreadFailsAtOnce) {
    CKezSIPLayerExThreadUI idle;
    EXPECT_FALSE(idle.Initialize("realm.test", nullptr));
    EXPECT_EQ(idle.DialCallSession("", "", "1", 0, "", 1, ""), -1);
    EXPECT_TRUE(idle.GetUserAgentNameCall(1, -1).IsEmpty());
    EXPECT_EQ(idle.GetLastError(), 0);
    EXPECT_FALSE(idle.IsReady());
}

TEST_F(PbxTest, ASocketErrorFromAnyThreadReachesTheErrorLogAsSocketCore) {
    std::thread([] { ReportSocketError(0, ECONNRESET, 100, "127.0.0.1", 5060); }).join();
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->Named("KezErrorLog").empty(); }));
    const auto logs = pbx_->Named("KezErrorLog");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].rfind("KezErrorLog(Socket-Core,", 0), 0u) << logs[0];
}

TEST_F(PbxTest, RecordsBeforeInitializeOrAfterUnInitializeAreFreed) {
    pbx_->UnInitialize();
    ReportSocketError(0, ECONNRESET, 100, "127.0.0.1", 5060);
    OnLayer([](CSIPLayerExMain& m) { EXPECT_FALSE(m.Relay<kRecKezTeleTick>(7)); });
    PumpAWhile();
    EXPECT_TRUE(pbx_->events.empty());
    EXPECT_EQ(pbx_->Bridge()->Poster()->SinkRecordsWaiting(), 0u);
    // And a new Initialize delivers again.
    ASSERT_TRUE(pbx_->Initialize("realm.test"));
    OnLayer([](CSIPLayerExMain& m) { EXPECT_TRUE(m.Relay<kRecKezTeleTick>(8)); });
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->events.empty(); }));
    EXPECT_EQ(pbx_->events, std::vector<std::string>{"KezTeleTick(8)"});
}

TEST_F(PbxTest, ADeferredCallRunsAfterTheRecordsPostedBeforeIt) {
    static std::atomic<int> ran{0};
    ran = 0;
    OnLayer([](CSIPLayerExMain& m) {
        for (int32_t i = 1; i <= 3; ++i) m.Relay<kRecKezTeleTick>(i);
        CKezSIPLayerExThreadUI::DeferCall(
            [](uintptr_t value, void*) {
                ++ran;
                // On the layer thread again: its record follows the three.
                CKezSIPLayerExThreadUI::Current()->Main()->Relay<kRecKezTeleTick>(
                    static_cast<int32_t>(value));
            },
            9, nullptr);
    });
    ASSERT_TRUE(PumpUntil([&] { return pbx_->events.size() == 4; }));
    EXPECT_EQ(pbx_->events, (std::vector<std::string>{"KezTeleTick(1)", "KezTeleTick(2)", "KezTeleTick(3)",
                                                      "KezTeleTick(9)"}));
    EXPECT_EQ(ran, 1);
}

TEST_F(PbxTest, ADeferredCallIsDroppedWhenTheLayerIsNoLongerReady) {
    static std::atomic<int> ran{0};
    ran = 0;
    OnLayer([](CSIPLayerExMain&) {
        CKezSIPLayerExThreadUI::DeferCall([](uintptr_t, void*) { ++ran; }, 0, nullptr);
    });
    // The layer is un-initialised before the host's thread bounces the call back.
    pbx_->LayerThread()->UnInitialize();
    PumpAWhile();
    EXPECT_EQ(ran, 0);
}

TEST_F(PbxTest, SessionRecordsReachTheHostOnlyForKnownSessions) {
    OnLayer([](CSIPLayerExMain& m) {
        m.Relay<kRecCallSessionCreated>(41, "line", "user");
        m.Relay<kRecParseHeaderCallSIP>(41, 0, 1, 2, "X-A", "a");
        m.Relay<kRecParseHeaderCallSIP>(42, 0, 1, 2, "X-B", "b");  // never created
        m.Relay<kRecCallSessionClosing>(42, 0, 3);
        m.Relay<kRecCallSessionClosing>(41, 0, 5);
        // Posted before the close reaches the host: it still counts.
        m.Relay<kRecParseHeaderCallSIP>(41, 0, 1, 2, "X-C", "c");
    });
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->Named("CallSessionClosed").empty(); }));
    OnLayer([](CSIPLayerExMain& m) { m.Relay<kRecParseHeaderCallSIP>(41, 0, 1, 2, "X-D", "d"); });
    PumpAWhile();
    EXPECT_EQ(pbx_->events,
              (std::vector<std::string>{"CallSessionAdded(41,false)", "CallSessionCreated(41,line,user)",
                                        "ParseHeaderCallSIP(41,0,1,2,X-A,a)",
                                        "ParseHeaderCallSIP(41,0,1,2,X-C,c)", "CallSessionClosed(41,0,5)"}));
    EXPECT_EQ(pbx_->Bridge()->SessionCount(), 0u);
}

TEST_F(PbxTest, AFloodOfSinkReportsIsBoundedUntilTheHostTakesThem) {
    CKezSIPLayerExEventUI::SetSinkBacklog(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) ReportSocketError(1, EPIPE, 100, "127.0.0.1", 5060);
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(pbx_->Bridge()->Poster()->SinkRecordsWaiting(), 64u);
    ASSERT_TRUE(PumpUntil([&] { return pbx_->Bridge()->Poster()->SinkRecordsWaiting() == 0; }));
    EXPECT_LE(pbx_->events.size(), 64u);
    EXPECT_GT(pbx_->events.size(), 0u);
    CKezSIPLayerExEventUI::SetSinkBacklog(CKezSIPLayerExEventUI::kDefaultSinkBacklog);
}

TEST_F(PbxTest, InitializeCyclesLeaveAFreshSipSideAndNoThreadsOrFdsBehind) {
    pbx_->UnInitialize();
    const int fds = CountOpenFds();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pbx_->Initialize("realm.test"));
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
        ASSERT_TRUE(pbx_->OpenNetworkUDP("127.0.0.1", 0));
        ASSERT_TRUE(pbx_->AddCustomHeaderSIP(0, "X-Cycle", "1")) << i;
        pbx_->UnInitialize();
    }
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(CountThreadsNamed("xKezSIPLayerExT"), 1);  // the kernel keeps 15 characters
}

}  // namespace
}  // namespace siplayertest
