// The core's events: each of the 74 callbacks with its arguments intact after the raiser
// freed them, on the owner's thread, through the queue it belongs to; order within each
// queue under load; the hold split; a callback that calls the API; events with nowhere
// to go are freed.

#include <gtest/gtest.h>

#include <set>

#include "tests/net/loop_thread.h"
#include "tests/platform/test_gate.h"
#include "tests/sipcore/callback_rows.h"
#include "tests/sipcore/sip_core_fixture.h"

namespace sipcoretest {
namespace {

// Raised as the argument of the marker tick; the expected text "[-7]" below repeats this value, so
// both change together.
constexpr int32_t kMarkerTick = -7;

// Holding the owner's thread lets a test fill both queues before anything is delivered, so the
// arrival order shows which queue goes first and not how the threads happened to run.
class EventsTest : public CoreFixture {
  protected:
    // Holds the owner's thread until the returned gate opens.
    std::shared_ptr<KezTest::Gate> HoldOwner() {
        // The posted task holds its own references to both gates, so they outlive this function.
        // The owner's thread stays blocked until the caller opens the returned one.
        auto gate = std::make_shared<KezTest::Gate>();
        auto entered = std::make_shared<KezTest::Gate>();
        EXPECT_TRUE(ownerThread_.Post([gate, entered] {
            entered->Open();
            gate->Wait();
        }));
        // Without this wait, events raised next could be delivered before the hold takes effect.
        entered->Wait();
        return gate;
    }
    // Raises through a relay; the argument texts die when this returns.
    void RaiseFrom(CServerDispatcherSIP& d, const char* relay, const char* json, InvokeReplySIP& reply) {
        rapidjson::Document args;
        args.Parse(json);
        ASSERT_FALSE(args.HasParseError()) << json;
        const auto* invoker = FindInvokerSIP(DispatcherRelaysSIP(), relay);
        // A failed assertion here leaves only this helper; the caller goes on and then fails for
        // want of the event's record.
        ASSERT_NE(invoker, nullptr) << relay;
        ASSERT_TRUE(invoker->call(d, args, reply)) << relay << ": " << reply.error;
    }
};

TEST_F(EventsTest, EveryCallbackArrivesWholeOnTheOwnerThreadThroughItsQueue) {
    // Equal lengths, together with the index check in the loop, mean that no callback is left out
    // or listed twice.
    ASSERT_EQ(std::size(kRows), std::size_t{CRecordingOwnerSIP::kCallbackCount});
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.callback);
        ASSERT_EQ(&row - kRows, row.index) << "rows follow the callback order";
        log_.Clear();
        // Some events arrive only for known calls, and a release forgets the call, so it is added
        // again for each row.
        RunOnServer([](CServerDispatcherSIP& d) { d.AddKnownCall(kCall, -1); });
        auto gate = HoldOwner();
        InvokeReplySIP raised;
        RunOnServer([&](CServerDispatcherSIP& d) {
            d.OnKezTeleTick(kMarkerTick);  // an ordinary event raised first
            RaiseFrom(d, row.relay, row.args, raised);
        });
        gate->Open();
        ASSERT_TRUE(log_.WaitCount(2)) << log_.Text();
        const auto records = log_.Records();
        ASSERT_EQ(records.size(), 2u) << log_.Text();
        // The marker was raised first, so an ordinary event arrives second (marker 0, event 1),
        // while a direct one overtakes it (event 0, marker 1).
        const bool direct = kDirect.count(row.index) > 0;
        const CallbackRecordSIP& event = records[direct ? 0 : 1];
        const CallbackRecordSIP& marker = records[direct ? 1 : 0];
        EXPECT_EQ(marker.name, "OnKezTeleTick");
        EXPECT_EQ(ArgsText(marker.args), "[-7]");
        EXPECT_EQ(event.index, row.index);
        EXPECT_EQ(event.name, row.callback);
        EXPECT_EQ(event.thread, kOwnerThread);
        rapidjson::Document expected;
        if (row.expected) expected.Parse(row.expected);
        // A row without its own expected text is compared with the arguments noted in the reply
        // during the raise. Both sides go through the same formatter, so spacing in the row's JSON
        // does not matter.
        EXPECT_EQ(ArgsText(event.args),
                  row.expected ? ArgsText(ArgsFromJson(expected)) : ArgsText(raised.given));
    }
}

TEST_F(EventsTest, ATextChangedByTheRaiserAfterTheRaiseArrivesAsRaised) {
    // The hold ensures that the buffers are overwritten and deleted before delivery; an event that
    // kept the pointers would show "Xession Progress" or read freed memory.
    auto gate = HoldOwner();
    RunOnServer([](CServerDispatcherSIP& d) {
        char reason[] = "Session Progress";
        auto* contact = new char[32];
        std::snprintf(contact, 32, "<sip:a@b>");
        d.AddKnownCall(kCall, -1);
        d.OnCallSessionFailed(kCall, 183, reason, contact);
        reason[0] = 'X';
        delete[] contact;
    });
    gate->Open();
    ASSERT_TRUE(log_.WaitCount(1));
    EXPECT_EQ(ArgsText(log_.Records()[0].args), R"([7,183,"Session Progress","<sip:a@b>"])");
}

TEST_F(EventsTest, EachQueueKeepsItsOrderAndDirectEventsGoFirst) {
    constexpr int kEach = 3000;
    auto gate = HoldOwner();
    RunOnServer([](CServerDispatcherSIP& d) {
        // Raised as tick 0, header 0, tick 1, header 1 and so on; expected as headers 0 to 2999,
        // then ticks 0 to 2999.
        for (int i = 0; i < kEach; ++i) {
            d.OnKezTeleTick(i);
            d.OnParseHeaderSIP(i, 0, 1, "From", "x");
        }
    });
    gate->Open();
    ASSERT_TRUE(log_.WaitCount(2 * kEach));
    const auto records = log_.Records();
    for (int i = 0; i < kEach; ++i) {
        ASSERT_EQ(records[i].name, "OnParseHeaderSIP") << i;
        ASSERT_EQ(records[i].args[0].number, i);
        ASSERT_EQ(records[kEach + i].name, "OnKezTeleTick") << i;
        ASSERT_EQ(records[kEach + i].args[0].number, i);
    }
}

TEST_F(EventsTest, UnderLoadEachQueueStaysInOrder) {
    constexpr int kTotal = 20000;
    // The owner delivers while the server raises, so the queues interleave freely.
    RunOnServer([](CServerDispatcherSIP& d) {
        for (int i = 0; i < kTotal; ++i) {
            // Numbers 0, 3, 6 go to the direct queue and 1, 2, 4, 5 to the ordinary one, so each
            // queue has gaps but must still rise strictly, which also catches duplicates.
            if (i % 3 == 0) {
                d.OnRegisterUserSuccess("u", "10.0.0.1", 5060, i);
            } else {
                d.OnDiagnosticRecvSIP("SIP/2.0 100 Trying\r\n\r\n", "10.0.0.1", i);
            }
        }
    });
    ASSERT_TRUE(log_.WaitCount(kTotal));
    // Starting at -1 lets number 0 pass the strict comparison.
    int64_t lastDirect = -1, lastOrdinary = -1;
    for (const auto& r : log_.Records()) {
        EXPECT_EQ(r.thread, kOwnerThread);
        int64_t& last = r.name == "OnRegisterUserSuccess" ? lastDirect : lastOrdinary;
        const int64_t n = r.args[r.name == "OnRegisterUserSuccess" ? 3 : 2].number;
        ASSERT_GT(n, last) << r.name;
        last = n;
    }
}

TEST_F(EventsTest, ACallbackMayCallTheApi) {
    StopCore();
    // Written on the owner's thread and read on the test's; -100 differs from the 233 expected
    // later.
    std::atomic<int32_t> codeSeen{-100};
    std::atomic<bool> added{false};
    StartCore([&](CLoggingOwnerSIP& owner, const CallbackRecordSIP& r) {
        if (r.name != "OnKezTeleTick" || r.args[0].number != 99) return;
        codeSeen = owner.GetLastErrorCode();
        added = owner.AddUser("from-callback", "pw", "8");
    });
    Initialize();
    RunOnServer([](CServerDispatcherSIP& d) {
        d.Server()->SetLastErrorCode(233);
        d.OnKezTeleTick(99);
    });
    ASSERT_TRUE(log_.WaitCount(1));
    // The logged record alone does not show that the callback has finished. The code is stored
    // before this flag, so once the flag is set the code can be checked too.
    ASSERT_TRUE(KezTest::Eventually([&] { return added.load(); }));
    EXPECT_EQ(codeSeen.load(), 233);
    EXPECT_EQ(script_->OpsNamed("AddUser").size(), 1u);
}

TEST_F(EventsTest, AnOwnerThreadWithoutADirectQueueGetsItsDirectEventsInOrder) {
    // The fixture's own core shares the log, so it is stopped first and only the new owner's
    // events are counted.
    StopCore();
    KezTest::FnThread plain;
    ASSERT_TRUE(plain.StartThread("xPlainOwner", 0, false));
    std::unique_ptr<CLoggingOwnerSIP> owner;
    // The facade is made on the thread that is to receive its events, and is destroyed there too
    // at the end.
    plain.Call(
        [&] { owner = std::make_unique<CLoggingOwnerSIP>(CRecordingServerSIP::Factory(script_), log_); });
    ASSERT_TRUE(owner->RunServerHook([](CServerDispatcherSIP& d) {
        for (int i = 0; i < 100; ++i) d.OnRegisterUserSuccess("u", "10.0.0.1", 5060, i);
    }));
    ASSERT_TRUE(log_.WaitCount(100));
    const auto records = log_.Records();
    for (int i = 0; i < 100; ++i) EXPECT_EQ(records[i].args[3].number, i);
    plain.Call([&] { owner.reset(); });
}

TEST_F(EventsTest, EventsOfAFacadeMadeOffADispatcherThreadAreFreedUndelivered) {
    // Declared outside the inner scope so that the log outlives the owner and is checked only
    // after the owner's destruction, when no late delivery can follow.
    CCallbackLogSIP log;
    auto script = std::make_shared<CServerScriptSIP>();
    {
        CLoggingOwnerSIP owner(CRecordingServerSIP::Factory(script), log);
        ASSERT_TRUE(owner.Initialize()) << "operations work without an event thread";
        ASSERT_TRUE(owner.RunServerHook([](CServerDispatcherSIP& d) {
            for (int i = 0; i < 100; ++i) {
                d.OnDiagnosticSendSIP("OPTIONS", "10.0.0.1", i);
                d.OnKezTeleTick(i);
            }
        }));
    }
    EXPECT_EQ(log.Count(), 0u);
}

TEST_F(EventsTest, EventsRaisedAfterTheOwnerThreadEndedAreFreed) {
    Initialize();
    ownerThread_.StopThread();
    RunOnServer([](CServerDispatcherSIP& d) {
        for (int i = 0; i < 100; ++i) {
            // Neither event is among those filtered by known call, so call 1 need not be added for
            // it to get past the filter.
            d.OnCallSessionRecordedWaveREC(1, CSysByteBlock());
            d.OnLineRegisterFailed(i, 403, "Forbidden");
        }
    });
    // Destroying the owner before counting includes anything its shutdown might still have
    // delivered.
    owner_.reset();
    EXPECT_EQ(log_.Count(), 0u);
}

}  // namespace
}  // namespace sipcoretest
