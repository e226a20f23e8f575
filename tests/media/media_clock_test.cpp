// The media clock and the placement of calls on media threads: ticks and carry against
// an injected time source, which threads get ticks, and where a new call goes.
#include "media/media_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "media/call_rtp.h"
#include "media/media_message.h"
#include "media/media_thread.h"
#include "tests/net/loop_thread.h"

namespace {

// Nanoseconds in a millisecond; the clock works in nanoseconds.
constexpr int64_t kMs = 1000000;

TEST(MediaClock, EachPassedDeadlineIsOneTickAndTheRestIsCarried) {
    struct Case {
        // Wakes are measured from the start, not from the wake before. Each has its own expected
        // tick count and the time left over after it.
        const char* name;
        std::vector<int64_t> wakesMs;  // since the clock started
        std::vector<int32_t> ticks;
        std::vector<int64_t> carryMs;
    };
    // A tick is due for every 20 ms. In the last but one stall, 1000 ms gives 50 ticks with
    // nothing left. In "late then early", the wake at 25 leaves 5, the one at 39 brings that to 19
    // and no tick, and the one at 41 makes 21, so one tick with 1 left.
    const Case cases[] = {
        {"on time", {20, 40, 60}, {1, 1, 1}, {0, 0, 0}},
        {"early wake", {19, 20}, {0, 1}, {19, 0}},
        {"20 ms stall", {40, 60}, {2, 1}, {0, 0}},
        {"45 ms stall", {45, 60}, {2, 1}, {5, 0}},
        {"70 ms stall", {70, 80}, {3, 1}, {10, 0}},
        {"1 s stall", {1000, 1020}, {50, 1}, {0, 0}},
        {"late then early", {25, 39, 41}, {1, 0, 1}, {5, 19, 1}},
        // A suspended machine is not made up in full: the clock goes on from the wake-up.
        {"10 s stall", {10000, 10020}, {CMediaThreadTick::kMaxCatchUpTicks, 1}, {0, 0}},
    };
    // An arbitrary start other than zero shows that only the time since StartClock counts.
    const int64_t base = 123456789;
    for (const Case& c : cases) {
        CMediaThreadTick clock;
        clock.StartClock(base);
        for (std::size_t i = 0; i < c.wakesMs.size(); ++i) {
            EXPECT_EQ(clock.TicksDue(base + c.wakesMs[i] * kMs), c.ticks[i]) << c.name << " wake " << i;
            EXPECT_EQ(clock.GetCarryNs(), c.carryMs[i] * kMs) << c.name << " wake " << i;
        }
    }
}

// A call attached to a media thread as the engine attaches one (message 100).
struct AttachedCall {
    CCallRTP call{nullptr};
    CMediaThread* thread;
    explicit AttachedCall(CMediaThread* t) : thread(t) { EXPECT_TRUE(Run(kMediaMsgAttach)); }
    // Detaching in the destructor body comes before the call member is destroyed, so the thread
    // lets go of the call while it still exists. The scope must also end before the pool stops,
    // because thread points into the pool.
    ~AttachedCall() { Run(kMediaMsgDetach); }
    bool Run(int32_t id) {
        CMediaMessageRTP m;
        m.call = &call;
        return thread->PostMessageToThread(id, &m, 1, true);
    }
};

// Every message a thread had before this one has run.
void Flush(CMediaThread* thread) {
    CMediaMessageRTP m;
    ASSERT_TRUE(thread->PostMessageToThread(kMediaMsgCallValue, &m, 1, true));
}

TEST(MediaClock, OnlyBusyThreadsGetTicksOnePerPassedDeadline) {
    // Atomic because the time source may be read from another thread than the one that moves it
    // on.
    std::atomic<int64_t> now{5000 * kMs};
    CMediaThreadPool pool;
    pool.SetProcessorLimit(2);
    pool.SetTimeSource([&] { return now.load(); });
    // Started without the clock thread, so time passes only when the test changes now and calls
    // OnClockWake itself.
    ASSERT_TRUE(pool.Start(false));
    CMediaThread* busy = pool.PlaceCall();
    ASSERT_NE(busy, nullptr);
    // One call over the limit makes this thread full, so the next PlaceCall has to create another.
    busy->SetLoad(CMediaThreadPool::kCallsPerThread + 1);
    CMediaThread* idle = pool.PlaceCall();
    ASSERT_NE(idle, nullptr);
    ASSERT_NE(idle, busy) << "a full thread with a processor to spare makes a second one";
    EXPECT_FALSE(idle->IsBusy());
    {
        AttachedCall call(busy);
        EXPECT_TRUE(busy->IsBusy());
        struct Step {
            int64_t advanceMs;
            uint64_t ticksAfter;
            int64_t carryMs;
        };
        // The ticks add up over the steps. 70 ms gives 3 with 10 left, and 10 more completes the
        // fourth. After 5 ms, another 1000 makes 1005, which is 50 ticks with 5 left, and the
        // final 15 completes number 55.
        const Step steps[] = {{70, 3, 10}, {10, 4, 0}, {5, 4, 5}, {1000, 54, 5}, {15, 55, 0}};
        for (const Step& s : steps) {
            now += s.advanceMs * kMs;
            pool.OnClockWake();
            // Ticks reach the thread as messages, so the test first waits for enough of them.
            // Flush then lets any surplus tick run too, and the exact comparison catches it.
            EXPECT_TRUE(KezTest::Eventually([&] { return busy->GetTicksRun() >= s.ticksAfter; }));
            Flush(busy);
            EXPECT_EQ(busy->GetTicksRun(), s.ticksAfter) << "after +" << s.advanceMs << " ms";
            EXPECT_EQ(pool.GetCarryNs(), s.carryMs * kMs) << "after +" << s.advanceMs << " ms";
        }
        // Without this, a tick wrongly sent to the idle thread could still be waiting in its queue
        // when the count is read.
        Flush(idle);
        EXPECT_EQ(idle->GetTicksRun(), 0u);
    }
    EXPECT_FALSE(busy->IsBusy()) << "the last call left";
    now += 100 * kMs;
    pool.OnClockWake();
    Flush(busy);
    // The 100 ms would have been five ticks, but a thread without calls gets none and stays at 55.
    EXPECT_EQ(busy->GetTicksRun(), 55u);
    pool.Stop();
}

TEST(MediaClock, PlacementByLoad) {
    struct Case {
        const char* name;
        std::vector<uint32_t> loads;
        uint32_t processors;
        int32_t chosen;  // -1: a new thread
    };
    // The first thread with at most 200 calls wins, even if a later one has fewer: of 250, 199 and
    // 10, index 1 is taken. If all are full, a new thread is made while there are fewer threads
    // than processors; after that the least loaded takes the call, the earliest on a tie.
    const Case cases[] = {
        {"no thread yet", {}, 1, -1},
        {"200 calls still take one more", {200}, 1, 0},
        {"201 calls, one processor", {201}, 1, 0},
        {"201 calls, two processors", {201}, 2, -1},
        {"first with room", {250, 199, 10}, 3, 1},
        {"equal loads: the earliest", {300, 300, 300}, 3, 0},
        {"least loaded when all are full", {300, 240, 260}, 3, 1},
        {"room below the limit", {300, 240}, 4, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CMediaThreadPool::ChooseThread(c.loads.data(), c.loads.size(), c.processors), c.chosen)
            << c.name;
}

TEST(MediaClock, ThreadsNeverOutnumberTheProcessors) {
    for (uint32_t processors : {1u, 2u}) {
        CMediaThreadPool pool;
        pool.SetProcessorLimit(processors);
        ASSERT_TRUE(pool.Start(false));
        CMediaThread* first = pool.PlaceCall();
        // The load is set by hand, so no 201 real calls are needed.
        first->SetLoad(201);
        CMediaThread* next = pool.PlaceCall();
        if (processors == 1) {
            EXPECT_EQ(next, first) << "one processor: the only thread takes call 202";
        } else {
            EXPECT_NE(next, first);
            next->SetLoad(201);
            EXPECT_EQ(pool.PlaceCall(), first) << "full and at the limit: equal loads go to the earliest";
        }
        EXPECT_EQ(CMediaThreadList::Global().GetCount(), processors);
        pool.Stop();
        // The list is global, so a thread left behind here would also upset the count of the next
        // round.
        EXPECT_EQ(CMediaThreadList::Global().GetCount(), 0u);
    }
}

// The real clock thread: it wakes at the deadlines (never before one), and every tick
// it counts reaches the busy thread.
TEST(MediaClock, TheClockThreadTicksAtItsDeadlines) {
    // Guards late and counted, which the observer fills while the clock thread is running.
    std::mutex lock;
    std::vector<int64_t> late;
    int64_t counted = 0;
    CMediaThreadPool pool;
    pool.SetClockObserver([&](int64_t lateNs, int32_t ticks) {
        std::lock_guard<std::mutex> g(lock);
        late.push_back(lateNs);
        counted += ticks;
    });
    ASSERT_TRUE(pool.Start(true));
    CMediaThread* thread = pool.PlaceCall();
    {
        AttachedCall call(thread);
        // Ten ticks are 200 ms of real time; the generous limit is for a busy machine.
        EXPECT_TRUE(KezTest::Eventually([&] { return thread->GetTicksRun() >= 10; }, 10000));
    }
    pool.Stop();
    std::lock_guard<std::mutex> g(lock);
    ASSERT_FALSE(late.empty());
    for (int64_t l : late) EXPECT_GE(l, 0) << "a wake-up before its deadline";
    // The thread ran at least ten ticks, so the clock must have counted at least as many.
    EXPECT_GE(counted, 10);
}

}  // namespace
