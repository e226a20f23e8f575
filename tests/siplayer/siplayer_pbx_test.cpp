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
#include "sip/layer/layer_codes.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/server_root.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/pbx_double_fixture.h"
#include "tests/siplayer/real_core.h"
#include "tests/siplayer/testkit/recording_pbx.h"

namespace siplayertest {
namespace {

using KezPlatform::HostEventQueue;
using namespace std::chrono_literals;

// Counts the entries of /proc/self/fd whose names do not start with a dot, which skips "." and
// "..". The descriptor that opendir itself holds is in the count, so a result is one higher than
// the number open before the call; that cancels out when two results are compared. Gives -1 if the
// directory cannot be opened.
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
    // The steady clock does not follow changes of the wall clock, so the ten seconds cannot be cut
    // short or stretched by a time adjustment.
    const auto until = std::chrono::steady_clock::now() + 10s;
    // `done` is tested ahead of the deadline and of the dispatch. A condition that already holds
    // returns true without delivering anything, and one that comes true in the last dispatch still
    // counts although the time is up.
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Delivery happens inside this call, on the calling thread, so `done` can read what the
        // callbacks stored there without a lock. The short sleep below leaves the layer thread
        // time to post more.
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Delivers what is queued now and a little after.
void PumpAWhile() {
    // Fifty rounds with a sleep of 1 ms each make at least 50 ms. Tests that expect nothing to
    // arrive use this, since they have no condition that PumpUntil could wait for.
    for (int i = 0; i < 50; ++i) {
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(1ms);
    }
}

// Each test gets its own PBX interface, built and destroyed on the test's thread, which is also
// the thread whose queue it pumps. Only the server factory is shared by the whole suite.
class PbxTest : public ::testing::Test {
  protected:
    // The factory has to be in place before the first SetUp calls Initialize. It is set once for
    // the suite and taken back with null after the last test, so that the choice does not reach
    // other suites in the same process.
    static void SetUpTestSuite() { SetServerFactoryExSIP(CoreServerFactoryForLayerSIP()); }
    static void TearDownTestSuite() { SetServerFactoryExSIP(nullptr); }
    void SetUp() override {
        // A failed Initialize stops the test here and shows the first event raised, if there was
        // one. The emptiness check keeps the message from indexing an empty list.
        pbx_ = std::make_unique<CRecordingPBX>();
        ASSERT_TRUE(pbx_->Initialize("realm.test")) << (pbx_->events.empty() ? "" : pbx_->events[0]);
    }
    void TearDown() override {
        // The interface goes first, while this thread's queue still exists, and the queue is
        // closed after it. Tests run one after another on the same thread, so a queue left open
        // would still be there for the next one.
        pbx_.reset();
        HostEventQueue::CloseForCurrentThread();
    }
    // Runs `hook` on the layer thread with the main object and waits.
    void OnLayer(const std::function<void(CSIPLayerExMain&)>& hook) {
        // A fatal assertion in a helper leaves only the helper: if the hook could not be run, the
        // failure is recorded and the calling test goes on.
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook(hook));
    }
    std::unique_ptr<CRecordingPBX> pbx_;
};

// Compares the raised event with what GetLastError gives instead of with fixed numbers. If the
// layer reports 247, for example, the one event must read "KezError(247,)", where nothing after
// the comma is the empty text.
TEST_F(PbxTest, AFailedOperationRaisesTheLayersErrorWithAnEmptyText) {
    // Each operation fails on an unknown id or name; the error it raises is the code that
    // message 102 reads back.
    struct Case {
        const char* what;
        // True stands for success whatever the operation's own result type is: an id is compared
        // with -1 and a returned text is tested for being empty, so one EXPECT_FALSE serves all
        // the cases.
        std::function<bool(CKezServerLibPBX&)> op;
    };
    // No test step has created a session 999 or added a line or user called "nope", so each
    // operation has something it cannot find. The other arguments are plausible values that play
    // no part in the failure.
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
        // There is no pumping between the operation and this check, so the event must have been
        // raised on this thread before the operation returned. The check is fatal because
        // events[0] is read below.
        ASSERT_EQ(pbx_->events.size(), 1u);
        const int32_t code = pbx_->LayerThread()->GetLastError();
        EXPECT_NE(code, 0);
        EXPECT_EQ(pbx_->events[0], "KezError(" + std::to_string(code) + ",)");
    }
}

// Covers two kinds of silence: closing an unknown session counts as success, while muting one
// returns false and still raises no error event. Callers of such an operation have only the result
// to go by.
TEST_F(PbxTest, DirectOperationsAndClosesRaiseNothing) {
    EXPECT_TRUE(pbx_->CloseCallSession(999));
    EXPECT_FALSE(pbx_->CallSessionMuteVoice(999, -1, true, true));
    EXPECT_TRUE(pbx_->CryptoMediaSDP(true));
    EXPECT_TRUE(pbx_->CryptoMediaNONE(false));
    pbx_->RemoveLine("nope");
    pbx_->RemoveUser("nope");
    // An event that was only queued would show up during this wait. Checking the list straight
    // away would miss it.
    PumpAWhile();
    EXPECT_TRUE(pbx_->events.empty()) << pbx_->events[0];
}

TEST_F(PbxTest, TheLastErrorIsKeptAcrossSuccesses) {
    // The text cannot be parsed as an address, which gives a failure with a code other than 0 to
    // start from.
    EXPECT_FALSE(pbx_->OpenNetworkUDP("not-an-address", 0));
    const int32_t code = pbx_->LayerThread()->GetLastError();
    EXPECT_NE(code, 0);
    EXPECT_TRUE(pbx_->SetUserAgentName("agent"));
    // A success does not reset the code to 0, so GetLastError says something about an operation
    // only after that operation has failed.
    EXPECT_EQ(pbx_->LayerThread()->GetLastError(), code);
}

TEST_F(PbxTest, CryptoSettingsWaitForTheLayerThread) {
    // Held layer thread: the setting must not return before the thread has taken it, or an
    // answer on the direct queue could overtake it.
    std::atomic<bool> release{false}, held{false}, returned{false};
    // Occupies the layer thread from a thread of its own, because RunLayerHook returns only when
    // the hook has ended. `held` tells the test that the hook is really running, not just queued.
    std::thread holder([&] {
        pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            held = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);
    // The call under test is expected to block, so it needs its own thread; made from the test's
    // thread it would never get to the line that releases the holder.
    std::thread setter([&] {
        pbx_->LayerThread()->CryptoMediaSDP(true);
        returned = true;
    });
    // Gives the setter time to get as far as its blocking call, so that `returned` still being
    // false means that it waits and not that it has yet to start.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(returned);
    // Must come before the joins: the hook spins until it sees this flag, and the setter waits
    // behind the hook.
    release = true;
    holder.join();
    setter.join();
    EXPECT_TRUE(returned);
}

// The thread object here is built but never started. Waiting for an answer that no thread will
// give would hang, so each waited operation comes back with its own failing value: false, -1 or an
// empty text. The last error stays 0, as no layer code ran that could have set it.
TEST_F(PbxTest, AWaitedPostToAStoppedThreadFailsAtOnce) {
    CKezSIPLayerExThreadUI idle;
    EXPECT_FALSE(idle.Initialize("realm.test", nullptr));
    EXPECT_EQ(idle.DialCallSession("", "", "1", 0, "", 1, ""), -1);
    EXPECT_TRUE(idle.GetUserAgentNameCall(1, -1).IsEmpty());
    EXPECT_EQ(idle.GetLastError(), 0);
    EXPECT_FALSE(idle.IsReady());
}

TEST_F(PbxTest, ASocketErrorFromAnyThreadReachesTheErrorLogAsSocketCore) {
    // The thread is joined at once, so the report is complete and its thread gone before the
    // host's thread looks for it. The record must therefore not depend on the reporting thread
    // still being alive.
    std::thread([] { ReportSocketError(0, ECONNRESET, 100, "127.0.0.1", 5060); }).join();
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->Named("KezErrorLog").empty(); }));
    const auto logs = pbx_->Named("KezErrorLog");
    ASSERT_EQ(logs.size(), 1u);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // part after the source name is left open and is printed if the test fails.
    EXPECT_EQ(logs[0].rfind("KezErrorLog(Socket-Core,", 0), 0u) << logs[0];
}

// Checks both producers while the layer is un-initialised: a socket report from outside and a
// relay made on the layer thread. The layer thread itself is still running then, as the hook is
// carried out, but Relay answers false.
TEST_F(PbxTest, RecordsBeforeInitializeOrAfterUnInitializeAreFreed) {
    pbx_->UnInitialize();
    ReportSocketError(0, ECONNRESET, 100, "127.0.0.1", 5060);
    OnLayer([](CSIPLayerExMain& m) { EXPECT_FALSE(m.Relay<kRecKezTeleTick>(7)); });
    PumpAWhile();
    EXPECT_TRUE(pbx_->events.empty());
    // Besides not being delivered, the refused records must not stay in the poster's count, where
    // they would use up part of the backlog for good.
    EXPECT_EQ(pbx_->Bridge()->Poster()->SinkRecordsWaiting(), 0u);
    // And a new Initialize delivers again.
    ASSERT_TRUE(pbx_->Initialize("realm.test"));
    // The same relay that was refused before is now taken and delivered. The value 8 instead of 7
    // shows that the event is the new one and not the dropped one arriving late.
    OnLayer([](CSIPLayerExMain& m) { EXPECT_TRUE(m.Relay<kRecKezTeleTick>(8)); });
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->events.empty(); }));
    EXPECT_EQ(pbx_->events, std::vector<std::string>{"KezTeleTick(8)"});
}

TEST_F(PbxTest, ADeferredCallRunsAfterTheRecordsPostedBeforeIt) {
    // The callback captures nothing, so it reaches its counter through a static. The initialiser
    // runs only once per process, hence the explicit reset for a repeated run of the test.
    static std::atomic<int> ran{0};
    ran = 0;
    // Everything is queued in one hook: ticks 1, 2 and 3, then the deferred call with the value 9.
    // When the call runs it relays its value as a fourth tick, so the order of the events shows
    // where the call ran relative to the records before it.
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
    // Waits for exactly four events, the three direct ticks and the one relayed by the callback.
    // The list comparison below then fixes their order.
    ASSERT_TRUE(PumpUntil([&] { return pbx_->events.size() == 4; }));
    EXPECT_EQ(pbx_->events, (std::vector<std::string>{"KezTeleTick(1)", "KezTeleTick(2)", "KezTeleTick(3)",
                                                      "KezTeleTick(9)"}));
    EXPECT_EQ(ran, 1);
}

TEST_F(PbxTest, ADeferredCallIsDroppedWhenTheLayerIsNoLongerReady) {
    static std::atomic<int> ran{0};
    ran = 0;
    // The hook only queues the deferral. This thread does not dispatch its queue until the layer
    // has been un-initialised, so the callback cannot have run before that.
    OnLayer([](CSIPLayerExMain&) {
        CKezSIPLayerExThreadUI::DeferCall([](uintptr_t, void*) { ++ran; }, 0, nullptr);
    });
    // The layer is un-initialised before the host's thread bounces the call back.
    pbx_->LayerThread()->UnInitialize();
    // Hands over whatever is still queued. The counter stays 0, so a deferred function cannot
    // count on being run, and an owner of data passed along with it has to allow for that.
    PumpAWhile();
    EXPECT_EQ(ran, 0);
}

// Session 41 is created and session 42 is not, so both records for 42 vanish, its closing
// included. The creation of 41 yields two events, the added one with false and then the created
// one.
TEST_F(PbxTest, SessionRecordsReachTheHostOnlyForKnownSessions) {
    // All six records are relayed before this thread pumps at all, as OnLayer returns only when
    // the hook is done. That is how header X-C gets in between the closing record and the moment
    // the host handles it.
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
    // By now the host has seen the close, so session 41 is no longer known and header X-D is
    // dropped, although the same call was delivered for X-A and X-C.
    OnLayer([](CSIPLayerExMain& m) { m.Relay<kRecParseHeaderCallSIP>(41, 0, 1, 2, "X-D", "d"); });
    PumpAWhile();
    // X-C was relayed after the closing record and is still listed before CallSessionClosed: the
    // close reaches the host behind the records that were already posted when it was taken up.
    EXPECT_EQ(pbx_->events,
              (std::vector<std::string>{"CallSessionAdded(41,false)", "CallSessionCreated(41,line,user)",
                                        "ParseHeaderCallSIP(41,0,1,2,X-A,a)",
                                        "ParseHeaderCallSIP(41,0,1,2,X-C,c)", "CallSessionClosed(41,0,5)"}));
    // The bridge has forgotten session 41 after its close, and the records for 42 did not make it
    // an entry either.
    EXPECT_EQ(pbx_->Bridge()->SessionCount(), 0u);
}

// Four threads make 4 x 2000 = 8000 reports while this thread takes none, so with a bound of 64
// nearly all of them have to be discarded. The reporting threads must not block either, or the
// joins would not return.
TEST_F(PbxTest, AFloodOfSinkReportsIsBoundedUntilTheHostTakesThem) {
    CKezSIPLayerExEventUI::SetSinkBacklog(64);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 2000; ++i) ReportSocketError(1, EPIPE, 100, "127.0.0.1", 5060);
        });
    for (auto& t : threads) t.join();
    // Read after the producers have ended and before the first dispatch, when the backlog is at
    // its highest.
    EXPECT_LE(pbx_->Bridge()->Poster()->SinkRecordsWaiting(), 64u);
    ASSERT_TRUE(PumpUntil([&] { return pbx_->Bridge()->Poster()->SinkRecordsWaiting() == 0; }));
    // No reports are made any more while the queue is emptied, so the number of delivered events
    // is limited by the same 64. The check after it makes sure that the bound does not simply drop
    // everything.
    EXPECT_LE(pbx_->events.size(), 64u);
    EXPECT_GT(pbx_->events.size(), 0u);
    // The bound is a static setting and outlives this test's interface, so the default is put back
    // for the tests that follow.
    CKezSIPLayerExEventUI::SetSinkBacklog(CKezSIPLayerExEventUI::kDefaultSinkBacklog);
}

TEST_F(PbxTest, InitializeCyclesLeaveAFreshSipSideAndNoThreadsOrFdsBehind) {
    // Puts the layer into the state in which each cycle below ends, so that the descriptor count
    // taken next is comparable with the one after the last cycle.
    pbx_->UnInitialize();
    const int fds = CountOpenFds();
    // Each round opens a UDP socket on port 0, where the system picks a free port, and adds the
    // same custom header again. One leaked descriptor per round would make the final count differ
    // by 20, which cannot be taken for a chance difference.
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(pbx_->Initialize("realm.test"));
        EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
        ASSERT_TRUE(pbx_->OpenNetworkUDP("127.0.0.1", 0));
        ASSERT_TRUE(pbx_->AddCustomHeaderSIP(0, "X-Cycle", "1")) << i;
        pbx_->UnInitialize();
    }
    // One server thread exists even though the last step was an UnInitialize, the same number as
    // inside the loop. Twenty cycles must therefore replace the thread and not add to it.
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    EXPECT_EQ(CountOpenFds(), fds);
    EXPECT_EQ(CountThreadsNamed("xKezSIPLayerExT"), 1);  // the kernel keeps 15 characters
}

}  // namespace
}  // namespace siplayertest

// ---- the PBX interface over the core's recording double ----

namespace siplayertest {
namespace {

// Replaces each "{name}" of `pattern` by its value.
std::string Fill(std::string pattern, const std::vector<std::pair<std::string, std::string>>& values) {
    // The braces are part of the key, so "{c}" does not match inside "{c2}" and the order of the
    // values does not matter. With s = 17, "CallSessionLost({s},0)" becomes
    // "CallSessionLost(17,0)". The search resumes at the start of the inserted text, so a value
    // must not contain its own key; numbers never do.
    for (const auto& [name, value] : values) {
        const std::string key = "{" + name + "}";
        for (std::size_t at = pattern.find(key); at != std::string::npos; at = pattern.find(key, at))
            pattern.replace(at, key.size(), value);
    }
    return pattern;
}

// An operation's result as the tables below write it.
std::string Text(bool ok) {
    return ok ? "true" : "false";
}
std::string Text(const CSysStringA& text) {
    // The quotes make an empty text visible as a pair of quotes in the tables, where it is the
    // expected result of a failed call.
    return std::string("\"") + text.GetText() + "\"";
}

// The ids one case works with: a fresh incoming call (core call `c`, session `s`) and a
// second leg `c2` when the case dials one.
struct CallIds {
    // An id of -1 means not set. FreshCall and DialledCall fill all four, while `c2` is only a
    // reserved number until a second leg is really dialled with it.
    int32_t c = -1;
    int32_t s = -1;
    int32_t c2 = -1;
    int32_t line = -1;
    // The names are the placeholders that the expected texts use. The values are read when this is
    // called, so a case that changes its ids has to do so before Fill runs.
    std::vector<std::pair<std::string, std::string>> Values() const {
        return {{"s", std::to_string(s)},
                {"c2", std::to_string(c2)},
                {"c", std::to_string(c)},
                {"line", std::to_string(line)}};
    }
};

// The cases of the tables below reach the fixture through a reference to it.
class PbxDoubleTest : public PbxDoubleFixture {
  public:
    using PbxDoubleFixture::adapter_;
    using PbxDoubleFixture::OnLayer;
    using PbxDoubleFixture::pbx_;
    using PbxDoubleFixture::Pump;
    using PbxDoubleFixture::Raise;
    using PbxDoubleFixture::script_;

    // Adds line L1, which the line cases use by name and by id. The traces of doing so are then
    // cleared, events as well as recorded core operations, so that a test starts with both lists
    // empty.
    void SetUp() override {
        PbxDoubleFixture::SetUp();
        ASSERT_TRUE(pbx_->AddLine("L1", 0, "Line One", "l1user", "l1login", "l1pass", "l1.test", "127.0.0.5",
                                  5090, ""));
        line_ = LineId("L1");
        ASSERT_NE(line_, -1);
        Pump();
        pbx_->events.clear();
        script_->Clear();
    }
    // A fresh incoming call on a core call id not used before in this test.
    CallIds FreshCall() {
        CallIds ids;
        // Two numbers are taken per call, one for the call itself and one for a possible second
        // leg: the first call gets 100 and 101, the next 102 and 103. No core id is therefore used
        // twice within a test.
        ids.c = nextCall_;
        nextCall_ += 2;
        ids.c2 = ids.c + 1;
        ids.s = IncomingCall(ids.c);
        ids.line = line_;
        // A session id of -1 means that the layer did not take the call, and the expectations of
        // the case would then be filled with a meaningless number.
        EXPECT_NE(ids.s, -1);
        return ids;
    }
    // The second leg of `ids`'s session, dialled to local user bob by accepting with a target.
    bool DialSecondLeg(const CallIds& ids) {
        // The answer has to be scripted before the operation that dials. It makes the core hand
        // out `c2` as the id of the new leg, so the test knows that id without asking for it.
        script_->Push("DialUser", ArgOf(ids.c2));
        return pbx_->AcceptCallSession(ids.s, "Alice", "alice-id", "200", kPeerUserSIP, "bob", 30, "pipe-2");
    }
    // A session the host dialled, instead of an incoming one: core call `ids.c` is its
    // only leg.
    CallIds DialledCall() {
        CallIds ids;
        ids.c = nextCall_;
        nextCall_ += 2;
        ids.c2 = ids.c + 1;
        ids.line = line_;
        // The scripted answer makes `ids.c` the core id of the dialled leg, so events raised on
        // `ids.c` hit that leg just as they hit the caller's leg after FreshCall.
        script_->Push("DialUser", ArgOf(ids.c));
        ids.s = pbx_->DialCallSession("Caller", "caller-id", "300", kPeerUserSIP, "bob", 30, "pipe-d");
        EXPECT_NE(ids.s, -1);
        return ids;
    }
    // The id of the line named so, or -1.
    int32_t LineId(const char* name) {
        // The lookup runs on the layer thread, and only the id is brought back. The record's
        // pointer does not leave the hook, so nothing is held here that a later RemoveLine could
        // invalidate.
        return OnLayer([&](CSIPLayerExMain&) {
            const CLineRecordExSIP* record = CKezTeleServerRoot::Adapter()->FindLine(name);
            return record ? record->id : -1;
        });
    }
    // After the SIP side was built anew: initialised again unless `initialised`, with the
    // new adapter and line L1 added again.
    void Reinitialised(bool initialised) {
        // A rebuild after a failed or undone initialisation needs a new Initialize. After a
        // successful one a second call would add another operation to the core's record and hide
        // the one under test.
        if (!initialised) {
            ASSERT_TRUE(pbx_->Initialize("realm.test"));
        }
        // The pointer kept by the fixture belongs to the adapter from before the rebuild and must
        // be fetched again before anything uses it. The id of L1 is looked up anew below for the
        // same reason.
        adapter_ = OnLayer([](CSIPLayerExMain&) { return CKezTeleServerRoot::Adapter(); });
        ASSERT_TRUE(pbx_->AddLine("L1", 0, "Line One", "l1user", "l1login", "l1pass", "l1.test", "127.0.0.5",
                                  5090, ""));
        line_ = LineId("L1");
        Pump();
    }
    // The id the adapter gave to L1, not its name. It changes whenever the SIP side is rebuilt, so
    // it is refreshed in Reinitialised.
    int32_t line_ = -1;
    int32_t nextCall_ = 100;
    // The other call of a consult transfer. The operations test sets it for that one case; the
    // case passes its session and the expected core arguments use its core call id.
    CallIds second_;
};

// Every slot, raised by the core event (or the layer's own action) that leads to it, with
// each of its fields told apart from the others, on the host's thread. The few slots
// that no core event can reach are fed by the layer's upcall, so that their record and
// its fields are still covered.
TEST_F(PbxDoubleTest, EverySlotReceivesItsFieldsInPlace) {
    using D = CServerDispatcherSIP;
    struct Case {
        // The position in the table, checked against a running count, so an entry that is left out
        // or misplaced shows up by its number.
        int slot;
        const char* name;
        // Takes the ids by reference because a case may work on a call of its own: it then
        // overwrites them, and the expected text is filled with the new ones.
        std::function<void(PbxDoubleTest&, CallIds&)> raise;
        const char* expected;
    };
    auto core = [](std::function<void(D&, const CallIds&)> fn) {
        // The short form for cases that need just one core event on the incoming call the loop has
        // made. `fn` is copied into the returned function because the parameter is gone by the
        // time the table runs.
        return [fn](PbxDoubleTest& t, CallIds& ids) { t.Raise([&](D& d) { fn(d, ids); }); };
    };
    // On a session the host dialled (core call ids.c, at leg index 1).
    auto dialled = [](std::function<void(D&, const CallIds&)> fn) {
        // Swaps the loop's incoming call for a session the host dials. The expected texts of these
        // cases show leg 1 after the session id, where the incoming call's leg shows 0.
        return [fn](PbxDoubleTest& t, CallIds& ids) {
            ids = t.DialledCall();
            t.Raise([&](D& d) { fn(d, ids); });
        };
    };
    // On the recording-server leg of the call.
    auto recLeg = [](std::function<void(D&, const CallIds&)> fn) {
        return [fn](PbxDoubleTest& t, CallIds& ids) {
            // The recording connection belongs to the leg of the call, so the events are raised
            // with `ids.c` and not with an id of the recorder's own. If the connection fails, the
            // assertion leaves only this lambda, and the comparison in the loop fails as well.
            ASSERT_TRUE(
                t.pbx_->ConnectToServerREC(ids.s, -1, "Rec", "rec-id", "900", kPeerUserSIP, "rec", 30));
            t.Raise([&](D& d) { fn(d, ids); });
        };
    };
    // On message `chat` the host sent.
    auto sent = [](int32_t chat, std::function<void(D&)> fn) {
        return [chat, fn](PbxDoubleTest& t, CallIds&) {
            // The core's answer is the id of the message, so scripting it first fixes the number
            // that the result event must carry. The check below makes sure that the host was given
            // the same number.
            t.script_->Push("SendChatMessageUser", ArgOf(chat));
            ASSERT_EQ(t.pbx_->SendChatMessageText("me", "you", "hi", kPeerUserSIP, "bob"), chat);
            t.Raise(fn);
        };
    };
    auto upcall = [](std::function<void(CSIPLayerExMain&)> fn) {
        return [fn](PbxDoubleTest& t, CallIds&) {
            // Relays the record on the layer thread without going through the adapter or the core,
            // so such a case shows only that the record and its slot carry the fields in place,
            // not that something raises it.
            t.OnLayer([&](CSIPLayerExMain& m) {
                fn(m);
                return 0;
            });
            t.Pump();
        };
    };
    // clang-format off
    const Case cases[] = {
        {0, "RegisterUser", core([](D& d, auto&) { d.OnRegisterUser("carol", "realm.test", "UA/2", "127.0.0.2", 5070, 41); }),
         "RegisterUser(carol,realm.test,UA/2,127.0.0.2,5070,41)"},
        {1, "RegisterUserSuccess", core([](D& d, auto&) { d.OnRegisterUserSuccess("carol", "127.0.0.2", 5070, 42); }),
         "RegisterUserSuccess(carol,127.0.0.2,5070,42)"},
        {2, "RegisterUserFailed", core([](D& d, auto&) { d.OnRegisterUserFailed("carol", "127.0.0.2", 5070, 43, true); }),
         "RegisterUserFailed(carol,127.0.0.2,5070,43,true)"},
        {3, "UnRegisterUser", core([](D& d, auto&) { d.OnUnRegisterUser("carol", true); }), "UnRegisterUser(carol,true)"},
        {4, "CallSessionConnecting",
         dialled([](D& d, const CallIds& ids) { d.OnCallSessionConnecting(ids.c, 183, "Session Progress"); }),
         "CallSessionConnecting({s},1,183,Session Progress)"},
        {5, "CallSessionFailed",
         dialled([](D& d, const CallIds& ids) { d.OnCallSessionFailed(ids.c, 486, "Busy Here", "<sip:bob@h>"); }),
         "CallSessionFailed({s},1,486,Busy Here,<sip:bob@h>)"},
        {6, "CallSessionConnected",
         [](PbxDoubleTest& t, CallIds& ids) {
             // The call is answered by the host first, without a target, and only then reported as
             // connected by the core, which is the order a real call takes.
             ASSERT_TRUE(t.pbx_->AcceptCallSession(ids.s, "", "", "", -1, "", 30, "pipe-a"));
             t.Raise([&](D& d) { d.OnIncomingCallConnected(ids.c); });
         },
         "CallSessionConnected({s})"},
        {7, "ParseHeaderSIP", core([](D& d, auto&) { d.OnParseHeaderSIP(5, 1, 2, "X-A", "a"); }), "ParseHeaderSIP(5,1,2,X-A,a)"},
        {8, "ParseHeaderCallSIP", core([](D& d, const CallIds& ids) { d.OnParseHeaderCallSIP(ids.c, 3, 4, "X-B", "b"); }),
         "ParseHeaderCallSIP({s},0,3,4,X-B,b)"},
        {9, "CallSessionCreated", [](PbxDoubleTest& t, CallIds& ids) { ids = t.FreshCall(); },
         "CallSessionCreated({s},,alice)"},
        {10, "IncomingCall", [](PbxDoubleTest& t, CallIds& ids) { ids = t.FreshCall(); },
         "IncomingCall({s},Alice,alice-id,100,0,alice,UA/1,127.0.0.1,5062)"},
        {11, "CallSessionAdded", [](PbxDoubleTest& t, CallIds& ids) { ids = t.DialledCall(); },
         "CallSessionAdded({s},true)"},
        {12, "CallSessionClosed", [](PbxDoubleTest& t, CallIds& ids) {
             // The host's request alone does not finish the close; the core's report that the call
             // has closed does. That report carries only the call id, so the 8 in the expected
             // text comes from the layer.
             ASSERT_TRUE(t.pbx_->CloseCallSession(ids.s));
             t.Raise([&](D& d) { d.OnCallClosed(ids.c); });
         },
         "CallSessionClosed({s},0,8)"},
        {13, "CallSessionLost", core([](D& d, const CallIds& ids) { d.OnCallSessionLost(ids.c); }), "CallSessionLost({s},0)"},
        {14, "CallSessionHangup", core([](D& d, const CallIds& ids) { d.OnCallSessionHangup(ids.c); }),
         "CallSessionHangup({s},0)"},
        {15, "CallSessionTimeout",
         dialled([](D& d, const CallIds& ids) { d.OnCallSessionTimeout(ids.c); }),
         "CallSessionTimeout({s},1)"},
        {16, "CallSessionCancelled", core([](D& d, const CallIds& ids) { d.OnCallSessionCancelled(ids.c); }),
         "CallSessionCancelled({s})"},
        {17, "RemoteHoldCall", core([](D& d, const CallIds& ids) { d.OnRemoteHoldCall(ids.c); }), "RemoteHoldCall({s},0)"},
        {18, "RemoteUnHoldCall", core([](D& d, const CallIds& ids) { d.OnRemoteUnHoldCall(ids.c); }),
         "RemoteUnHoldCall({s},0)"},
        {19, "TransferCallBlind",
         [](PbxDoubleTest& t, CallIds& ids) {
             // The second leg must exist first. The event names only carol and dave; bob, in the
             // middle of the expected text, is the user this leg was dialled to.
             ASSERT_TRUE(t.DialSecondLeg(ids));
             t.Raise([&](D& d) { d.OnTransferCallBlind(ids.c, "carol", "dave", "<sip:dave@h>"); });
         },
         "TransferCallBlind({s},0,carol,bob,dave)"},
        {20, "TransferCallConsult",
         [](PbxDoubleTest& t, CallIds& ids) {
             // Both sessions get a leg to bob before the event ties their incoming calls together.
             // The placeholder c2 is then reused for the second session's id, since the expected
             // text needs both sessions.
             ASSERT_TRUE(t.DialSecondLeg(ids));
             CallIds other = t.FreshCall();
             ASSERT_TRUE(t.DialSecondLeg(other));
             ids.c2 = other.s;  // the second session, for the expected line
             t.Raise([&](D& d) { d.OnTransferCallConsult(ids.c, other.c); });
         },
         "TransferCallConsult({s},{s},{c2},0,1,1,alice-id,bob,bob)"},
        // The transfer feature owns no leg (no operation dials one for it), so the progress
        // of its legs never comes from the core: 21 to 24 are fed by the upcall.
        {21, "TransferCallConnecting", upcall([](CSIPLayerExMain& m) { m.Relay<kRecTransferCallConnecting>(61, 1, 1, 180, "Ringing"); }),
         "TransferCallConnecting(61,1,true,180,Ringing)"},
        {22, "TransferCallFailed", upcall([](CSIPLayerExMain& m) { m.Relay<kRecTransferCallFailed>(62, 1, 0, 603, "Decline"); }),
         "TransferCallFailed(62,1,false,603,Decline)"},
        {23, "TransferCallTimeout", upcall([](CSIPLayerExMain& m) { m.Relay<kRecTransferCallTimeout>(63, 1, 1); }),
         "TransferCallTimeout(63,1,true)"},
        {24, "TransferCallConnected", upcall([](CSIPLayerExMain& m) { m.Relay<kRecTransferCallConnected>(64, 1); }),
         "TransferCallConnected(64,1)"},
        {25, "LineRegisterTrying", core([](D& d, const CallIds& ids) { d.OnLineRegisterTrying(ids.line); }),
         "LineRegisterTrying(L1)"},
        {26, "LineRegisterFailed", core([](D& d, const CallIds& ids) { d.OnLineRegisterFailed(ids.line, 403, "Forbidden"); }),
         "LineRegisterFailed(L1,403,Forbidden)"},
        {27, "LineRegisterSuccess", core([](D& d, const CallIds& ids) { d.OnLineRegisterSuccess(ids.line); }),
         "LineRegisterSuccess(L1)"},
        {28, "LineUnRegisterTrying", core([](D& d, const CallIds& ids) { d.OnLineUnRegisterTrying(ids.line); }),
         "LineUnRegisterTrying(L1)"},
        {29, "LineUnRegisterFailed",
         core([](D& d, const CallIds& ids) { d.OnLineUnRegisterFailed(ids.line, 408, "Request Timeout"); }),
         "LineUnRegisterFailed(L1,408,Request Timeout)"},
        {30, "LineUnRegisterSuccess", core([](D& d, const CallIds& ids) { d.OnLineUnRegisterSuccess(ids.line); }),
         "LineUnRegisterSuccess(L1)"},
        {31, "ChatMessageText",
         core([](D& d, auto&) {
             // With a line id of -1 the sender is the user, which the expected text shows as 0 and
             // alice. The two header texts in angle brackets are not passed on to the host.
             d.OnChatMessageReceived(71, 102, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "hello", "127.0.0.3", 5063);
         }),
         "ChatMessageText(71,fu,tu,hello,0,alice,127.0.0.3,5063)"},
        {32, "ChatTypingText",
         core([](D& d, const CallIds& ids) {
             // Compared with the case above, the pair 102, 1 is now 100, 2 and the message comes
             // out in the typing slot with true. The valid line id replaces the user, so the
             // source reads 1 and L1.
             d.OnChatMessageReceived(72, 100, 2, ids.line, "", "fu", "tu", "<f>", "<t>", "", "127.0.0.3", 5063);
         }),
         "ChatTypingText(72,fu,tu,true,1,L1,127.0.0.3,5063)"},
        {33, "PresenceNotify",
         core([](D& d, auto&) {
             d.OnPresenceNotify(73, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "127.0.0.3", 5063);
         }),
         "PresenceNotify(73,fu,tu,0,alice,127.0.0.3,5063)"},
        {34, "SubscribeTimeout", core([](D& d, auto&) { d.OnSubscribeTimeout(74); }), "SubscribeTimeout(74)"},
        {35, "SubscribeFailed", core([](D& d, auto&) { d.OnSubscribeFailed(75, 404, "Not Found"); }),
         "SubscribeFailed(75,404,Not Found)"},
        {36, "ChatMessageSuccess",
         sent(86, [](D& d) { d.OnChatMessageResult(86, 100, 102, 200, "OK", "hi"); }),
         "ChatMessageSuccess(86)"},
        {37, "ChatMessageFailed",
         sent(87, [](D& d) { d.OnChatMessageResult(87, 101, 102, 486, "Busy Here", "hi"); }),
         "ChatMessageFailed(87,486,Busy Here)"},
        {38, "ChatMessageTimeout",
         sent(88, [](D& d) { d.OnChatMessageResult(88, 103, 102, 408, "", "hi"); }),
         "ChatMessageTimeout(88)"},
        {39, "DiagnosticSendSIP", core([](D& d, auto&) { d.OnDiagnosticSendSIP("OPTIONS a", "127.0.0.4", 5064); }),
         "DiagnosticSendSIP(OPTIONS a,127.0.0.4,5064)"},
        {40, "DiagnosticRecvSIP", core([](D& d, auto&) { d.OnDiagnosticRecvSIP("OPTIONS b", "127.0.0.4", 5065); }),
         "DiagnosticRecvSIP(OPTIONS b,127.0.0.4,5065)"},
        {41, "DetectedDigitDTMF",
         [](PbxDoubleTest& t, CallIds& ids) {
             // Detection is switched on through the interface before the core reports a digit on
             // the call. The digit 5 is the third field of the expected text, behind the session
             // and the leg.
             ASSERT_TRUE(t.pbx_->DetectDigitDTMF(ids.s, -1, 1, true, -1));
             t.Raise([&](D& d) { d.OnDetectedDigitDTMF(ids.c, 5, 1, 1); });
         },
         "DetectedDigitDTMF({s},0,5,1)"},
        {42, "KezTeleTick",
         [](PbxDoubleTest& t, CallIds&) {
             // The tick is registered with the interval 1000 but raised by hand, so the case does
             // not have to wait for a timer.
             ASSERT_TRUE(t.pbx_->StartKezTeleTick(76, 1000));
             t.Raise([](D& d) { d.OnKezTeleTick(76); });
         },
         "KezTeleTick(76)"},
        {43, "EarlyMediaStarted",
         [](PbxDoubleTest& t, CallIds& ids) {
             // No core event is raised here. Early media is prepared on the adapter, and the 183
             // sent through the interface is what starts it, so the event comes out of the layer's
             // own action.
             ASSERT_TRUE(t.OnLayer([&](CSIPLayerExMain&) { return t.adapter_->EnableEarlyMedia(ids.c, -1); }));
             ASSERT_TRUE(t.pbx_->CallSessionSendStatusResponse(ids.s, 183, "Session Progress", ""));
             t.Pump();
         },
         "EarlyMediaStarted({s},0,-1)"},
        {44, "EarlyMediaStopped",
         [](PbxDoubleTest& t, CallIds& ids) {
             // Starts early media exactly as in the case before, since it can only be stopped once
             // it runs. Answering the call and the core's connected event then lead to the stop.
             ASSERT_TRUE(t.OnLayer([&](CSIPLayerExMain&) { return t.adapter_->EnableEarlyMedia(ids.c, -1); }));
             ASSERT_TRUE(t.pbx_->CallSessionSendStatusResponse(ids.s, 183, "Session Progress", ""));
             ASSERT_TRUE(t.pbx_->AcceptCallSession(ids.s, "", "", "", -1, "", 30, "pipe-a"));
             t.Raise([&](D& d) { d.OnIncomingCallConnected(ids.c); });
         },
         "EarlyMediaStopped({s},0,-1)"},
        // No playback is owned by the playback feature (the dial tone owns its own), so
        // the core's end of a playback never reaches this slot.
        {45, "PlayWaveDone", upcall([](CSIPLayerExMain& m) { m.Relay<kRecPlayWaveDone>(65, 1, 9); }),
         "PlayWaveDone(65,1,9)"},
        {46, "CallSessionRecordedWaveREC",
         [](PbxDoubleTest& t, CallIds& ids) {
             // Recording is started first so that the wave has a recording to belong to. The block
             // is given 5 bytes and the extra value 2, and the expected "bytes:5/2" shows both
             // numbers arriving.
             ASSERT_TRUE(t.pbx_->RecordWaveStartToCallSession(ids.s, -1, "/tmp/none.wav", 2));
             static const uint8_t bytes[5] = {1, 2, 3, 4, 5};
             CSysByteBlock wave;
             wave.ConstructData(bytes, sizeof bytes, 2);
             t.Raise([&](D& d) { d.OnCallSessionRecordedWaveREC(ids.c, wave); });
         },
         "CallSessionRecordedWaveREC({s},0,bytes:5/2)"},
        {47, "CallSessionErrorLog", core([](D& d, const CallIds& ids) { d.OnErrorCodeSIP(ids.c, 260, "media"); }),
         "CallSessionErrorLog({s},0,260,media)"},
        {48, "KezErrorLog", core([](D& d, auto&) { d.OnErrorCodeSIP(-1, 233, "oops"); }), "KezErrorLog(,233,oops)"},
        // Nothing raises the server event; only its record and slot are there.
        {49, "ServerEventSIP", upcall([](CSIPLayerExMain& m) { m.Relay<kRecServerEventSIP>(66, 67); }),
         "ServerEventSIP(66,67)"},
        {50, "ServerConnectingREC",
         recLeg([](D& d, const CallIds& ids) { d.OnServerConnectingREC(ids.c, 180, "Ringing"); }),
         "ServerConnectingREC({s},0,180,Ringing)"},
        {51, "ServerConnectedREC",
         recLeg([](D& d, const CallIds& ids) { d.OnServerConnectedREC(ids.c); }),
         "ServerConnectedREC({s},0)"},
        {52, "ServerFailedREC",
         recLeg([](D& d, const CallIds& ids) { d.OnServerFailedREC(ids.c, true, false, 503, "Service Unavailable"); }),
         "ServerFailedREC({s},0,503,Service Unavailable)"},
        {53, "ServerTimeoutREC",
         recLeg([](D& d, const CallIds& ids) { d.OnServerFailedREC(ids.c, false, true, 408, ""); }),
         "ServerTimeoutREC({s},0)"},
        {54, "ServerHungupREC",
         recLeg([](D& d, const CallIds& ids) { d.OnServerHungupREC(ids.c); }),
         "ServerHungupREC({s},0)"},
        {55, "SendReqTransferCallTimeout", core([](D& d, const CallIds& ids) { d.OnSendReqTransferCallTimeout(ids.c); }),
         "SendReqTransferCallTimeout({s},0)"},
        {56, "SendReqTransferCallAccepted", core([](D& d, const CallIds& ids) { d.OnSendReqTransferCallAccepted(ids.c); }),
         "SendReqTransferCallAccepted({s},0)"},
        {57, "SendReqTransferCallFailed",
         core([](D& d, const CallIds& ids) { d.OnSendReqTransferCallFailed(ids.c, 603, "Decline"); }),
         "SendReqTransferCallFailed({s},0,603,Decline)"},
        {58, "HoldCallSuccess", core([](D& d, const CallIds& ids) { d.OnHoldCallSuccess(ids.c); }), "HoldCallSuccess({s},0)"},
        {59, "HoldCallTrying", core([](D& d, const CallIds& ids) { d.OnHoldCallTrying(ids.c); }), "HoldCallTrying({s},0)"},
        {60, "HoldCallTimeout", core([](D& d, const CallIds& ids) { d.OnHoldCallFailed(ids.c, -1, ""); }),
         "HoldCallTimeout({s},0)"},
        {61, "HoldCallFailed", core([](D& d, const CallIds& ids) { d.OnHoldCallFailed(ids.c, 491, "Request Pending"); }),
         "HoldCallFailed({s},0,491,Request Pending)"},
        {62, "UnHoldCallSuccess", core([](D& d, const CallIds& ids) { d.OnUnHoldCallSuccess(ids.c); }),
         "UnHoldCallSuccess({s},0)"},
        {63, "UnHoldCallTrying", core([](D& d, const CallIds& ids) { d.OnUnHoldCallTrying(ids.c); }),
         "UnHoldCallTrying({s},0)"},
        {64, "UnHoldCallTimeout", core([](D& d, const CallIds& ids) { d.OnUnHoldCallFailed(ids.c, -1, ""); }),
         "UnHoldCallTimeout({s},0)"},
        {65, "UnHoldCallFailed", core([](D& d, const CallIds& ids) { d.OnUnHoldCallFailed(ids.c, 500, "Server Error"); }),
         "UnHoldCallFailed({s},0,500,Server Error)"},
        {66, "AttackDetectedScanSIP", core([](D& d, auto&) { d.OnAttackDetectedScanSIP("OPTIONS", "127.0.0.9", 5099, 1); }),
         "AttackDetectedScanSIP(OPTIONS,127.0.0.9,5099,1)"},
        {67, "AttackDetectedFloodSIP", core([](D& d, auto&) { d.OnAttackDetectedFloodSIP("127.0.0.10", 5100, 2); }),
         "AttackDetectedFloodSIP(127.0.0.10,5100,2)"},
        {68, "AttackDetectedBruteForceSIP",
         core([](D& d, auto&) { d.OnAttackDetectedBruteForceSIP("REGISTER", 12, "127.0.0.11", 5101, 3); }),
         "AttackDetectedBruteForceSIP(REGISTER,12,127.0.0.11,5101,3)"},
        {69, "SendNotifySuccess", core([](D& d, auto&) { d.OnSendNotifySuccess(77); }), "SendNotifySuccess(77)"},
        {70, "SendNotifyFailed", core([](D& d, auto&) { d.OnSendNotifyFailed(78, 481, "No Subscription"); }),
         "SendNotifyFailed(78,481,No Subscription)"},
        {71, "KezError",
         [](PbxDoubleTest& t, CallIds&) {
             // Scripts the core to refuse with code 279. The layer turns the refusal into the
             // event by itself, with that code and an empty text.
             t.script_->Push("SetUserAgentName", ArgOf(false), 279);
             EXPECT_FALSE(t.pbx_->SetUserAgentName("agent"));
         },
         "KezError(279,)"},
    };
    // clang-format on
    int next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.slot) + " " + c.name);
        EXPECT_EQ(c.slot, next++);  // the table covers the slots in their order, none left out
        // A fresh call per case keeps sessions that an earlier case closed, held or transferred
        // from influencing this one. Its own added, created and incoming events are cleared next,
        // so slots 9 to 11 have to make another call.
        CallIds ids = FreshCall();
        pbx_->events.clear();
        c.raise(*this, ids);
        Pump();
        // Exactly one event of this name is allowed, so a duplicate fails too. Events under other
        // names are tolerated, since some cases raise several on their way. Fill runs after the
        // case because the case may have replaced the ids.
        EXPECT_EQ(pbx_->Named(c.name), std::vector<std::string>{Fill(c.expected, ids.Values())});
        // An event text that begins with "wrong thread" marks a callback that did not come on the
        // host's thread. All events of the case are searched, not only the one it is about.
        for (const auto& e : pbx_->events) EXPECT_EQ(e.rfind("wrong thread", 0), std::string::npos) << e;
    }
    // Slots 0 to 71 make 72 entries. This catches a table that ends too early, which the running
    // comparison in the loop cannot see.
    EXPECT_EQ(next, 72);
}

// Every operation: its arguments reach the core in their order and at their width, its
// result comes back, and a failure of the core brings the layer's error code (read back
// from the layer) to OnKezError with an empty text before the operation returns; direct
// operations raise nothing. Each case runs on a fresh incoming call, once with the core
// answering and once with the core failing with code 931.
TEST_F(PbxDoubleTest, EveryOperationPassesItsArgumentsAndReportsItsFailure) {
    // The value is 2147483632. Cut to 16 bits it would become 65520 or -16, so a narrow field on
    // the way shows up in the recorded arguments. It also leaves room for kWide + 9 = 2147483641,
    // still below the limit of int32_t.
    constexpr int32_t kWide = 0x7ffffff0;  // survives no narrowing on the way
    using P = PbxDoubleTest;
    using Run = std::function<std::string(P&, const CallIds&)>;
    // kRelayed: a failure raises OnKezError with the core's code.
    // kOwnError: with the layer's own code (247: the chat feature refused the send).
    // kDirect: a failure raises nothing.
    // kIgnoresCore: the core's answer is not looked at (accepting a held message without
    //   a target): still true, nothing raised.
    // kCannotFail: no failing answer to give (no result, or true whatever happens).
    enum class Kind { kRelayed, kOwnError, kDirect, kIgnoresCore, kCannotFail };
    struct Case {
        const char* op;
        Run run;
        const char* coreOp;   // the core operation it must reach
        const char* args;     // that operation's arguments
        const char* result;   // the operation's result when the core answers
        // Has to be of the type the core operation returns, since the layer recognises a failure
        // by that value: false, -1 or an empty text.
        CallArgSIP failWith;  // the core's failing answer
        const char* failed;   // the operation's result then
        Kind kind = Kind::kRelayed;
        // Runs once per run and not once per case, as both runs have their own call and so their
        // own ids and line name.
        std::function<void(P&, const CallIds&)> prepare = nullptr;  // before both runs
        int failAfter = 0;  // calls of the core operation that answer before the failing one
    };
    const CallArgSIP no = ArgOf(false), none = ArgOf(int32_t{-1}), empty = ArgOf("");
    const CallArgSIP noFailure{};
    auto held = [](P& t, const CallIds& ids) {
        // Raises an incoming message that uses the call's id as its message id. The case can then
        // accept it by `ids.c`, and the placeholder {c} fits the recorded argument.
        t.Raise([&](CServerDispatcherSIP& d) {
            d.OnChatMessageReceived(ids.c, 102, 1, -1, "alice", "fu", "tu", "<f>", "<t>", "hi", "127.0.0.1",
                                    5062);
        });
    };
    // clang-format off
    const Case cases[] = {
        // Answering uses the session's own time-out, not the one the host passes.
        {"AcceptCallSession",
         [](P& t, const CallIds& ids) {
             return Text(t.pbx_->AcceptCallSession(ids.s, "", "", "", -1, "", kWide, "pipe-a"));
         },
         "AcceptCall", R"([{c},"32",30,"pipe-a"])", "true", no, "false"},
        {"AcceptChatMessage", [](P& t, const CallIds& ids) { return Text(t.pbx_->AcceptChatMessage(ids.c, -1, "")); },
         "AcceptChatMessage", "[{c}]", "true", no, "true", Kind::kIgnoresCore, held},
        {"AcceptRegister", [](P& t, auto&) { return Text(t.pbx_->AcceptRegister(kWide)); }, "AcceptRegister",
         "[{wide}]", "true", no, "false"},
        {"AddCustomHeaderSIP", [](P& t, auto&) { return Text(t.pbx_->AddCustomHeaderSIP(kWide, "X-N", "v")); },
         "AddCustomHeaderSIP", R"([{wide},"X-N","v"])", "true", no, "false"},
        {"AddLine",
         [](P& t, const CallIds& ids) {
             // Call ids start at 100, so the name is L100 or higher and does not collide with L1.
             // The run's own id in the name also keeps the second run from adding the same line
             // again.
             const std::string name = "L" + std::to_string(ids.c);
             return Text(t.pbx_->AddLine(name.c_str(), 1, "Disp", "user", "login", "secret", "realm.l", "127.0.0.6",
                                         kWide, "PCMU"));
         },
         "AddLine", R"([{linec},1,"Disp","user","login","secret","realm.l","127.0.0.6",{wide}])", "true", no,
         "false"},
        {"AddNetworkRouteRTP", [](P& t, auto&) { return Text(t.pbx_->AddNetworkRouteRTP("127.0.0.7", "127.0.0.8")); },
         "AddNetworkRouteRTP", R"(["127.0.0.7","127.0.0.8"])", "true", no, "false"},
        {"AddNetworkRouteSIP", [](P& t, auto&) { return Text(t.pbx_->AddNetworkRouteSIP("127.0.0.9", "127.0.0.10")); },
         "AddNetworkRouteSIP", R"(["127.0.0.9","127.0.0.10"])", "true", no, "false"},
        {"AddUser", [](P& t, auto&) { return Text(t.pbx_->AddUser("erin", "pw", "PCMA")); }, "AddUser",
         R"(["erin","pw","PCMA"])", "true", no, "false"},
        {"AttachCallSession",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->AttachCallSession(ids.s, -1, "pipe-x")); },
         "AttachCallPipe", R"([{c},"pipe-x"])", "true", no, "false"},
        {"AttachRegister", [](P& t, auto&) { return Text(t.pbx_->AttachRegister(kWide, "erin")); }, "AttachRegister",
         R"([{wide},"erin"])", "true", no, "false"},
        {"AttackDetectBruteForceSIP", [](P& t, auto&) { return Text(t.pbx_->AttackDetectBruteForceSIP(kWide, 7)); },
         "AttackDetectBruteForceSIP", "[{wide},7]", "true", no, "false"},
        {"AttackDetectFloodSIP", [](P& t, auto&) { return Text(t.pbx_->AttackDetectFloodSIP(kWide)); },
         "AttackDetectFloodSIP", "[{wide}]", "true", no, "false"},
        {"AttackDetectScanSIP", [](P& t, auto&) { return Text(t.pbx_->AttackDetectScanSIP("scan.test")); },
         "AttackDetectScanSIP", R"(["scan.test"])", "true", no, "false"},
        {"AudioSessionLost", [](P& t, const CallIds& ids) { return Text(t.pbx_->AudioSessionLost(ids.s, 0, kWide)); },
         "AudioSessionLost", "[{c},{wide}]", "true", no, "false"},
        {"AuthRegister", [](P& t, auto&) { return Text(t.pbx_->AuthRegister(kWide)); }, "AuthRegister", "[{wide}]",
         "true", no, "false"},
        {"CallSessionMuteVoice",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->CallSessionMuteVoice(ids.s, -1, true, false)); },
         "MuteCallVoice", "[{c},true,false]", "true", no, "false", Kind::kDirect},
        {"CallSessionSendStatusResponse",
         [](P& t, const CallIds& ids) {
             return Text(t.pbx_->CallSessionSendStatusResponse(ids.s, 180, "Ringing", "<sip:c@h>"));
         },
         "SendStatusResponse", R"([{c},180,"Ringing","<sip:c@h>",{"out":true},"32"])", "true", no, "false"},
        {"CloseCallSession", [](P& t, const CallIds& ids) { return Text(t.pbx_->CloseCallSession(ids.s)); },
         "CloseCall", "[{c}]", "true", noFailure, "true", Kind::kCannotFail},
        {"ConnectToServerREC",
         [](P& t, const CallIds& ids) {
             // The host passes only the recorder's names, number and target. Alice, alice-id and
             // alice in the expected arguments are filled in by the layer from the incoming call.
             return Text(t.pbx_->ConnectToServerREC(ids.s, -1, "Rec", "rec-id", "900", kPeerUserSIP, "rec", kWide));
         },
         "ConnectToServerRECUser", R"([{c},"rec","Rec","rec-id","Alice","alice-id","alice","900","32",{wide}])", "true", no, "false"},
        {"CryptoMediaNONE", [](P& t, auto&) { return Text(t.pbx_->CryptoMediaNONE(true)); }, "CryptoMediaNONE",
         "[true]", "true", noFailure, "true", Kind::kCannotFail},
        {"CryptoMediaSDP", [](P& t, auto&) { return Text(t.pbx_->CryptoMediaSDP(true)); }, "CryptoMediaSDP", "[true]",
         "true", noFailure, "true", Kind::kCannotFail},
        {"DetectDigitDTMF",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->DetectDigitDTMF(ids.s, -1, 1, true, -1)); },
         "DetectDigitDTMF", "[1,{c},true]", "true", no, "false", Kind::kRelayed, nullptr, 1},
        {"DialCallSession",
         [](P& t, auto&) {
             // The session id cannot be known in advance, so the result is reduced to whether
             // there is one. The failing run expects the plain -1.
             const int32_t id = t.pbx_->DialCallSession("Caller", "caller-id", "300", kPeerUserSIP, "bob", kWide, "pipe-d");
             return id == -1 ? std::string("-1") : std::string("a session");
         },
         "DialUser", R"(["bob","","","Caller","caller-id","","300","32",{wide},"pipe-d"])", "a session", none, "-1"},
        {"GetUserAgentNameCall",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->GetUserAgentNameCall(ids.s, -1)); },
         "GetUserAgentNameCall", "[{c}]", R"("UA/9")", empty, R"("")", Kind::kRelayed,
         [](P& t, auto&) { t.script_->SetDefault("GetUserAgentNameCall", ArgOf("UA/9")); }},
        {"Initialize",
         [](P& t, auto&) {
             // The result is stored first, then the fixture is brought up to date, because the
             // adapter and L1 are replaced. In the failing run Reinitialised calls Initialize once
             // more, by which time the scripted refusal has been used up.
             const bool ok = t.pbx_->Initialize("realm.again");
             t.Reinitialised(ok);
             return Text(ok);
         },
         "Initialize", "[]", "true", no, "false"},
        {"MuteCallServerREC",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->MuteCallServerREC(ids.s, -1, kWide)); },
         "SetCallMediaValue", "[{c},{wide}]", "true", no, "false"},
        {"OpenNetworkTCP", [](P& t, auto&) { return Text(t.pbx_->OpenNetworkTCP("127.0.0.11", 5071)); },
         "OpenNetwork", R"([1,"127.0.0.11",5071,""])", "true", no, "false"},
        {"OpenNetworkTLS", [](P& t, auto&) { return Text(t.pbx_->OpenNetworkTLS("127.0.0.12", 5072, "PEM")); },
         "OpenNetwork", R"([2,"127.0.0.12",5072,"PEM"])", "true", no, "false"},
        {"OpenNetworkUDP", [](P& t, auto&) { return Text(t.pbx_->OpenNetworkUDP("127.0.0.13", 5073)); },
         "OpenNetwork", R"([0,"127.0.0.13",5073,""])", "true", no, "false"},
        {"ParseHeaderSIP", [](P& t, auto&) { return Text(t.pbx_->ParseHeaderSIP(true, kWide, 3)); }, "ParseHeaderSIP",
         "[true,{wide},3]", "true", no, "false"},
        {"RecordWavePauseToCallSession",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->RecordWavePauseToCallSession(ids.s, -1, true)); },
         "RecordWavePause", "[true,{c}]", "true", no, "false"},
        {"RecordWaveSetCacheSize", [](P& t, auto&) { return Text(t.pbx_->RecordWaveSetCacheSize(kWide)); },
         "RecordWaveSetCacheSize", "[{wide}]", "true", no, "false"},
        {"RecordWaveStartToCallSession",
         [](P& t, const CallIds& ids) {
             return Text(t.pbx_->RecordWaveStartToCallSession(ids.s, -1, "/tmp/rec.wav", 2));
         },
         "RecordWaveStart", R"(["/tmp/rec.wav",{c},2])", "true", no, "false"},
        {"RecordWaveStopToCallSession",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->RecordWaveStopToCallSession(ids.s, 0)); },
         "RecordWaveStop", "[{c}]", "true", no, "false", Kind::kDirect},
        {"RegisterLine", [](P& t, auto&) { return Text(t.pbx_->RegisterLine("L1", kWide)); }, "RegisterLine",
         "[{line},{wide}]", "true", no, "false"},
        {"RegisterUserExpiry", [](P& t, auto&) { return Text(t.pbx_->RegisterUserExpiry(kWide)); },
         "RegisterUserExpiry", "[{wide}]", "true", no, "false"},
        {"RejectCallSession",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->RejectCallSession(ids.s, 486, "Busy Here")); },
         "SendStatusResponse", R"([{c},486,"Busy Here","",{"out":true},"32"])", "true", no, "false"},
        {"RejectRegister", [](P& t, auto&) { return Text(t.pbx_->RejectRegister(kWide, 403, "Forbidden")); },
         "RejectRegister", R"([{wide},403,"Forbidden"])", "true", no, "false"},
        {"RemoveCustomHeaderSIP", [](P& t, auto&) { return Text(t.pbx_->RemoveCustomHeaderSIP(kWide, "X-N")); },
         "RemoveCustomHeaderSIP", R"([{wide},"X-N"])", "true", no, "false"},
        {"RemoveCustomHeaderAllSIP", [](P& t, auto&) { return Text(t.pbx_->RemoveCustomHeaderAllSIP(kWide)); },
         "RemoveCustomHeaderAllSIP", "[{wide}]", "true", no, "false"},
        {"RemoveLine",
         [](P& t, const CallIds& ids) {
             // The operation returns nothing, so "done" only says that it came back. What counts
             // is that the core was asked to remove the id which the line had.
             t.pbx_->RemoveLine(("L" + std::to_string(ids.c)).c_str());
             return std::string("done");
         },
         "RemoveLine", "[{linec}]", "done", noFailure, "done", Kind::kCannotFail,
         [](P& t, const CallIds& ids) {
             ASSERT_TRUE(t.pbx_->AddLine(("L" + std::to_string(ids.c)).c_str(), 0, "", "u", "", "", "", "127.0.0.5",
                                         5090, ""));
         }},
        {"RemoveUser",
         [](P& t, auto&) {
             t.pbx_->RemoveUser("erin");
             return std::string("done");
         },
         "RemoveUser", R"(["erin"])", "done", noFailure, "done", Kind::kCannotFail},
        {"SendChatMessageText",
         [](P& t, auto&) {
             const int32_t id = t.pbx_->SendChatMessageText("me", "you", "hello", kPeerUserSIP, "bob");
             return id == -1 ? std::string("-1") : std::string("an id");
         },
         "SendChatMessageUser", R"(["me","bob",102,"hello"])", "an id", none, "-1", Kind::kOwnError},
        {"SendDigitDTMF", [](P& t, const CallIds& ids) { return Text(t.pbx_->SendDigitDTMF(ids.s, -1, 1, 11)); },
         "SendDigitDTMF", "[1,{c},11]", "true", no, "false"},
        {"SendReqTransferCallBlind",
         [](P& t, const CallIds& ids) { return Text(t.pbx_->SendReqTransferCallBlind(ids.s, -1, "sip:z@h")); },
         "SendReqTransferCallBlind", R"([{c},"sip:z@h"])", "true", no, "false"},
        {"SendReqTransferCallConsult",
         [](P& t, const CallIds& ids) {
             // The operation is given the other call's session id, while the expected core
             // arguments hold its core call id, so the case also checks the translation from one
             // to the other.
             return Text(t.pbx_->SendReqTransferCallConsult(ids.s, -1, t.second_.s, -1));
         },
         "SendReqTransferCallConsult", "[{c},{other}]", "true", no, "false"},
        {"SetExtDataREC", [](P& t, const CallIds& ids) { return Text(t.pbx_->SetExtDataREC(ids.s, -1, "ext")); },
         "SetExtDataREC", R"([{c},"ext"])", "true", no, "false"},
        {"SetListenPortRangeRTP", [](P& t, auto&) { return Text(t.pbx_->SetListenPortRangeRTP(kWide, kWide + 9)); },
         "SetListenPortRangeRTP", "[{wide},{wide9}]", "true", no, "false"},
        {"SetNetworkMediaRTP", [](P& t, auto&) { return Text(t.pbx_->SetNetworkMediaRTP("127.0.0.14", kWide)); },
         "SetNetworkMediaRTP", R"(["127.0.0.14",{wide}])", "true", no, "false"},
        {"SetSessionNameSDP", [](P& t, auto&) { return Text(t.pbx_->SetSessionNameSDP("sdp-name")); },
         "SetSessionNameSDP", R"(["sdp-name"])", "true", no, "false"},
        {"SetUserAgentName", [](P& t, auto&) { return Text(t.pbx_->SetUserAgentName("agent/1")); }, "SetUserAgentName",
         R"(["agent/1"])", "true", no, "false"},
        {"StartKezTeleTick", [](P& t, auto&) { return Text(t.pbx_->StartKezTeleTick(kWide, 1000)); },
         "StartKezTeleTick", "[{wide},1000]", "true", no, "false"},
        {"StopKezTeleTick", [](P& t, auto&) { return Text(t.pbx_->StopKezTeleTick(kWide)); }, "StopKezTeleTick",
         "[{wide}]", "true", no, "false"},
        {"UnInitialize",
         [](P& t, auto&) {
             // The layer is un-initialised at this point, so the fixture initialises it again; the
             // cases after this one need a working layer and line L1.
             t.pbx_->UnInitialize();
             t.Reinitialised(false);
             return std::string("done");
         },
         "UnInitialize", "[]", "done", noFailure, "done", Kind::kCannotFail},
        {"UnRegisterLine", [](P& t, auto&) { return Text(t.pbx_->UnRegisterLine("L1")); }, "UnRegisterLine",
         "[{line}]", "true", no, "false"},
    };
    // clang-format on
    EXPECT_EQ(std::size(cases), 55u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        // The answered run checks arguments and result, the failing run checks result and error
        // event. Cases without a failing answer do only the first.
        for (const bool fail : {false, true}) {
            SCOPED_TRACE(fail ? "the core fails" : "the core answers");
            if (fail && c.kind == Kind::kCannotFail) continue;
            CallIds ids = FreshCall();
            // The operation is compared as a std::string because comparing two char pointers would
            // compare addresses. The second call is made before the script is cleared, so its own
            // core operations do not appear in the record.
            if (c.op == std::string("SendReqTransferCallConsult")) second_ = FreshCall();
            script_->Clear();
            // Comes after the Clear so that answers scripted by the preparation are still there
            // for the run.
            if (c.prepare) c.prepare(*this, ids);
            const std::string lineName = "L" + std::to_string(ids.c);
            // Looked up before the operation for RemoveLine, whose line is gone afterwards. For
            // AddLine this gives -1, as the line does not exist yet, and the lookup is repeated
            // after the run.
            int32_t lineOfCall = LineId(lineName.c_str());
            Pump();
            pbx_->events.clear();
            if (fail) {
                // Some operations ask the core more than once. With a failAfter of 1, as for
                // DetectDigitDTMF, the first request gets an unremarkable answer and the second
                // one the refusal with 931.
                for (int i = 0; i < c.failAfter; ++i) script_->Push(c.coreOp, {});
                script_->Push(c.coreOp, c.failWith, 931);
            }
            const std::string result = c.run(*this, ids);
            const auto errors = pbx_->Named("KezError");  // raised before the operation returned
            Pump();
            if (lineOfCall == -1) lineOfCall = LineId(lineName.c_str());
            EXPECT_EQ(result, fail ? c.failed : c.result);
            const auto ops = OpArgs(c.coreOp);
            // Checked in both runs: an operation that the layer refused by itself would return the
            // failing result too, without the core's failure having been tested.
            ASSERT_FALSE(ops.empty()) << "never reached the core";
            if (!fail) {
                // The last recorded call is compared, since an operation may reach the core
                // several times. "[{wide},{wide9}]" is filled to "[2147483632,2147483641]". Keys
                // that do not occur in a case's text are simply not used.
                EXPECT_EQ(ops.back(), Fill(c.args, {{"wide9", std::to_string(kWide + 9)},
                                                    {"wide", std::to_string(kWide)},
                                                    {"linec", std::to_string(lineOfCall)},
                                                    {"other", std::to_string(second_.c)},
                                                    {"line", std::to_string(line_)},
                                                    {"c", std::to_string(ids.c)}}));
            }
            if (fail && c.kind == Kind::kRelayed) {
                EXPECT_EQ(errors, std::vector<std::string>{"KezError(931,)"});
            } else if (fail && c.kind == Kind::kOwnError) {
                // The core's 931 must not come through here: the chat feature replaces it by its
                // own code.
                EXPECT_EQ(errors, std::vector<std::string>{"KezError(247,)"});
            } else {
                // Reached by the answered runs and by failing runs of direct operations and of
                // those that ignore the core's answer. The first error is read for the message
                // only if the list is not empty.
                EXPECT_TRUE(errors.empty()) << errors[0];
            }
        }
    }
}

TEST_F(PbxDoubleTest, AFailedAttachReportsItsOwnErrorNotAnOlderOne) {
    // Leaves 279 behind as the last error. As a code is not reset by later calls, an attach that
    // failed without setting its own would report this one.
    script_->Push("SetUserAgentName", ArgOf(false), 279);
    ASSERT_FALSE(pbx_->SetUserAgentName("agent"));
    pbx_->events.clear();
    EXPECT_FALSE(pbx_->AttachCallSession(999, -1, "pipe-x"));  // no such session
    const int32_t code = pbx_->LayerThread()->GetLastError();
    // Ruling out 279 shows that the code is new, and ruling out 0 shows that there is one. The
    // event must then carry that same code.
    EXPECT_NE(code, 279);
    EXPECT_NE(code, 0);
    EXPECT_EQ(pbx_->events, std::vector<std::string>{"KezError(" + std::to_string(code) + ",)"});
}

TEST_F(PbxDoubleTest, AnIncomingCallIsAddedAndCreatedBeforeItIsOffered) {
    const CallIds ids = FreshCall();
    const std::string s = std::to_string(ids.s);
    // The list is compared as a whole, so the order is fixed and no further event is allowed. The
    // empty field in the created event is the line, since this call comes from user alice and not
    // over a line.
    EXPECT_EQ(pbx_->events, (std::vector<std::string>{
                                "CallSessionAdded(" + s + ",false)", "CallSessionCreated(" + s + ",,alice)",
                                "IncomingCall(" + s + ",Alice,alice-id,100,0,alice,UA/1,127.0.0.1,5062)"}));
}

TEST_F(PbxDoubleTest, ADirectOperationOvertakesOrdinaryOnesQueuedAheadOfIt) {
    // The layer thread is held while two ordinary operations and then a direct one are
    // queued (not waited for, so the order of posting is certain); the direct one runs
    // first once the thread is free.
    std::atomic<bool> held{false}, release{false};
    // Keeps the layer thread busy so that all three messages pile up. On an idle thread each would
    // run as soon as it was posted, and the order of running would say nothing about priority.
    std::thread holder([&] {
        pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            held = true;
            while (!release) std::this_thread::sleep_for(1ms);
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);
    // The messages carry pointers to these local records and are posted without waiting. They must
    // stay alive until the layer thread has handled them, which the Pump before the checks
    // ensures.
    CSIPLayerExCallRecord first, second, direct;
    first.Text[0].AssignText("first");
    second.Text[0].AssignText("second");
    direct.Id[0] = 5;
    CKezSIPLayerExThreadUI* layer = pbx_->LayerThread();
    // The fourth argument is false in all three posts, so none of them waits for its result;
    // waiting would block here, with the layer thread still held. The last argument is true only
    // for the message meant for the direct queue.
    ASSERT_TRUE(layer->PostMessageToThread(138, &first, 0, false, false));   // SetUserAgentName
    ASSERT_TRUE(layer->PostMessageToThread(140, &second, 0, false, false));  // SetSessionNameSDP
    ASSERT_TRUE(layer->PostMessageToThread(106, &direct, 0, false, true));   // AcceptRegister
    release = true;
    holder.join();
    Pump();  // waited ordinary hooks: everything posted above has run
    std::vector<std::string> order;
    for (const auto& op : script_->Ops()) order.push_back(op.name);
    // AcceptRegister was posted last and comes first, while the two ordinary messages keep the
    // order in which they were posted.
    EXPECT_EQ(order, (std::vector<std::string>{"AcceptRegister", "SetUserAgentName", "SetSessionNameSDP"}));
    // The layer writes an operation's outcome into the record that was posted, so the results can
    // be read here even though nothing waited for them at the time of posting.
    EXPECT_TRUE(direct.Result);
    EXPECT_TRUE(first.Result);
}

}  // namespace
}  // namespace siplayertest
