/*
 * Checks the two kinds of timer: nodes that call OnTimer on a dispatcher thread, and tick timers
 * told apart by id. Node tests start a KezTest::FnThread and create, inspect and delete the node
 * through its Call, leaving only atomic counters to be read from outside. The first tick test has
 * no dispatcher loop, so it pumps the thread's HostEventQueue by hand, and no tick arrives between
 * pumps. Time limits are loose upwards and strict where a call would come too early or too often.
 */
#include "runtime/thread_timer.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "dispatcher_test_util.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using KezPlatform::HostEventQueue;

namespace {

struct FnTimer : CKezThreadTimerNodeUI {
    std::function<void(FnTimer*)> onTimer;
    std::vector<Clock::time_point> fired;
    void OnTimer() override {
        // Recorded first, as onTimer may delete this node; no member may be touched after it
        // returns.
        fired.push_back(Clock::now());
        if (onTimer) onTimer(this);
    }
};

template <class Pred>
void WaitFor(Pred p, std::chrono::milliseconds limit = 10s) {
    auto end = Clock::now() + limit;
    while (!p() && Clock::now() < end) std::this_thread::sleep_for(2ms);
}

// The interval runs from the end of each callback: a slow callback stretches the period.
TEST(ThreadTimerNode, PeriodIsIntervalPlusRunTime) {
    KezTest::FnThread t;
    ASSERT_TRUE(t.StartThread("xTimerPeriod", 0, false));
    FnTimer* timer = nullptr;
    std::atomic<int> count{0};
    ASSERT_TRUE(t.Call([&] {
        timer = new FnTimer;
        timer->onTimer = [&](FnTimer*) {
            std::this_thread::sleep_for(30ms);
            count++;
        };
        ASSERT_TRUE(timer->StartTimer(50));
        EXPECT_TRUE(timer->IsRunning());
        EXPECT_EQ(timer->IntervalMs(), 50);
    }));
    WaitFor([&] { return count.load() >= 4; });
    ASSERT_TRUE(t.Call([&] {
        ASSERT_GE(timer->fired.size(), 4u);
        // Both stamps are taken at the start of a callback, so they lie 30 ms of sleep plus the 50
        // ms interval apart. 78 leaves 2 ms for rounding.
        for (size_t i = 1; i < timer->fired.size(); ++i)
            EXPECT_GE(timer->fired[i] - timer->fired[i - 1], 78ms) << i;  // never sooner than 50 + 30
        delete timer;
    }));
}

// What a callback does to its own node, and what the node does next.
TEST(ThreadTimerNode, CallbackActionsOnItsOwnNode) {
    enum Action { kStop, kRestartSlower, kDelete, kNothing };
    // The upper bound follows the time that passed: a doubly armed timer exceeds it.
    struct Case {
        // After 120 ms, for example, the restart case allows 2 + 120 / 40 = 5 calls. If the 20 ms
        // timer kept running beside the 40 ms one, there would be about 9.
        Action action;
        const char* name;
        int minCalls;
        int (*maxCalls)(int64_t elapsedMs);
    } cases[] = {
        {kStop, "stop inside", 1, [](int64_t) { return 1; }},
        {kRestartSlower, "restart inside with 40 ms", 3,
         [](int64_t ms) { return 2 + static_cast<int>(ms / 40); }},
        {kDelete, "delete inside", 1, [](int64_t) { return 1; }},
        {kNothing, "keeps running", 3, [](int64_t ms) { return 1 + static_cast<int>(ms / 20); }},
    };
    for (const Case& c : cases) {
        KezTest::FnThread t;
        ASSERT_TRUE(t.StartThread("xTimerActions", 0, false));
        std::atomic<int> calls{0};
        FnTimer* timer = nullptr;
        // Needs no atomic: it is written in the callback and read inside Call, both on the timer's
        // thread.
        bool deleted = false;
        Clock::time_point started;
        ASSERT_TRUE(t.Call([&] {
            started = Clock::now();
            timer = new FnTimer;
            timer->onTimer = [&, c](FnTimer* self) {
                int n = ++calls;
                switch (c.action) {
                    case kStop:
                        self->StopTimer();
                        EXPECT_FALSE(self->IsRunning());
                        break;
                    case kRestartSlower:
                        // Only the first call restarts the timer. The later ones come from the new
                        // 40 ms interval without another start.
                        if (n == 1) {
                            EXPECT_TRUE(self->StartTimer(40));
                        }
                        break;
                    case kDelete:
                        deleted = true;
                        delete self;  // destroys this very closure: touch nothing after
                        return;
                    case kNothing:
                        break;
                }
            };
            ASSERT_TRUE(timer->StartTimer(20));
        }));
        WaitFor([&] { return calls.load() >= c.minCalls; });
        // Gives surplus calls time to happen: five periods of the 20 ms timer.
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(t.Call([&] {
            auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            // Elapsed time and call count are both taken on the timer's thread, so no callback can
            // slip in between them.
            EXPECT_LE(calls.load(), c.maxCalls(elapsed)) << c.name << " after " << elapsed << " ms";
            EXPECT_GE(calls.load(), c.minCalls) << c.name;
            // In the delete case the pointer is dangling and must be neither read nor deleted
            // again.
            if (!deleted) {
                EXPECT_EQ(timer->IsRunning(), c.action != kStop) << c.name;
                delete timer;
            }
        }));
        const int after = calls.load();
        // The thread is still running, so a timer left armed would have three 20 ms periods in
        // which to fire.
        std::this_thread::sleep_for(60ms);
        EXPECT_EQ(calls.load(), after) << c.name << ": no call after the node is gone";
    }
}

TEST(ThreadTimerNode, StartOffADispatcherThreadFails) {
    FnTimer timer;
    EXPECT_FALSE(timer.StartTimer(10));
    EXPECT_FALSE(timer.IsRunning());
    // A failed start leaves no interval behind; -1 stands for none.
    EXPECT_EQ(timer.IntervalMs(), -1);
}

struct Ticks : CKezTimerTickLib {
    std::vector<uint32_t> ids;
    void OnTick(uint32_t id) override { ids.push_back(id); }
};

template <class Pred>
void PumpUntil(Pred done) {
    auto q = HostEventQueue::ForCurrentThread();
    auto end = Clock::now() + 10s;
    while (!done() && Clock::now() < end) {
        // Waits at most 5 ms at a time, so the condition and the deadline are checked again even
        // when no event comes.
        pollfd p{q->Fd(), POLLIN, 0};
        ::poll(&p, 1, 5);
        q->DispatchPending();
    }
}

// Pumps for the whole span instead of stopping early, which is what a check that no tick arrives
// needs.
void PumpFor(std::chrono::milliseconds d) {
    auto q = HostEventQueue::ForCurrentThread();
    auto end = Clock::now() + d;
    while (Clock::now() < end) {
        pollfd p{q->Fd(), POLLIN, 0};
        ::poll(&p, 1, 5);
        q->DispatchPending();
    }
}

TEST(TimerTick, SameIdReplacesKillAndStopDropDueTicks) {
    // Uses a thread of its own because the test closes the thread's event queue at the end. The
    // inner scope destroys ticks before that happens.
    std::thread([] {
        {
            Ticks ticks;
            ASSERT_TRUE(ticks.StartTimer(1, 10));
            ASSERT_TRUE(ticks.StartTimer(1, 100000));  // one timer, with the second interval
            ASSERT_TRUE(ticks.StartTimer(2, 10));
            // Id 2 has the interval that id 1 had at first. By its third tick, a surviving 10 ms
            // timer for id 1 would have shown up as well.
            PumpUntil([&] { return ticks.ids.size() >= 3; });
            EXPECT_EQ(std::count(ticks.ids.begin(), ticks.ids.end(), 1u), 0);
            EXPECT_GE(std::count(ticks.ids.begin(), ticks.ids.end(), 2u), 1);

            ticks.KillTimer(2);
            ticks.ids.clear();
            PumpFor(40ms);
            EXPECT_TRUE(ticks.ids.empty());

            // A tick already due when StopTimers runs is not delivered.
            ASSERT_TRUE(ticks.StartTimer(3, 5));
            // Sleeps without pumping, so the 5 ms tick falls due but stays undelivered until
            // StopTimers runs.
            std::this_thread::sleep_for(20ms);
            ticks.StopTimers();
            PumpFor(20ms);
            EXPECT_TRUE(ticks.ids.empty());
            // The next start makes a new window.
            ASSERT_TRUE(ticks.StartTimer(4, 5));
            PumpUntil([&] { return !ticks.ids.empty(); });
            EXPECT_FALSE(ticks.ids.empty());
        }
        HostEventQueue::CloseForCurrentThread();
    }).join();
}

// On a dispatcher thread the ticks come through the thread's loop.
TEST(TimerTick, TicksOnADispatcherThread) {
    KezTest::FnThread t;
    ASSERT_TRUE(t.StartThread("xTickThread", 0, false));
    Ticks* ticks = nullptr;
    ASSERT_TRUE(t.Call([&] {
        ticks = new Ticks;
        ASSERT_TRUE(ticks->StartTimer(7, 5));
    }));
    size_t seen = 0;
    // Tries for at least 5 seconds in all. ids has no lock, so its size is read on the thread that
    // appends to it.
    for (int i = 0; i < 1000 && seen < 3; ++i) {
        std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(t.Call([&] { seen = ticks->ids.size(); }));
    }
    EXPECT_GE(seen, 3u);
    // Deleted on the thread that delivers its ticks, so none can be running meanwhile.
    ASSERT_TRUE(t.Call([&] { delete ticks; }));
}

}  // namespace
