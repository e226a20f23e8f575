#include "platform/thread_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/dispatch_scope.h"
#include "tests/platform/test_gate.h"

using namespace KezPlatform;
using namespace std::chrono_literals;

namespace {

using KezTest::Gate;

// An item that runs a function; it frees itself and counts discards.
struct FnItem final : LoopItem {
    std::function<void()> fn;
    std::atomic<int>* discarded;
    FnItem(std::function<void()> f, std::atomic<int>* d = nullptr) : fn(std::move(f)), discarded(d) {}
    void Run() override {
        fn();
        delete this;
    }
    void Discard() override {
        if (discarded) discarded->fetch_add(1);
        delete this;
    }
};

bool PostFn(ThreadLoop& loop, std::function<void()> fn, bool direct = false) {
    auto* item = new FnItem(std::move(fn));
    if (loop.Post(item, direct)) return true;
    delete item;
    return false;
}

// A loop running on its own thread for the length of a test.
struct LoopThread {
    ThreadLoop loop;
    std::thread thread;
    std::atomic<bool> ranOk{false};
    LoopThread() {
        loop.Open();
        thread = std::thread([this] { ranOk = loop.Run(); });
    }
    ~LoopThread() { Stop(); }
    void Stop() {
        if (!thread.joinable()) return;
        loop.RequestStop();
        thread.join();
    }
    // Runs `fn` on the loop's thread and waits for it.
    void Call(std::function<void()> fn) {
        std::promise<void> done;
        ASSERT_TRUE(PostFn(loop, [&] {
            fn();
            done.set_value();
        }));
        done.get_future().wait();
    }
};

TEST(ThreadLoop, PostsFailUnlessOpenAndAcceptedItemsAllRun) {
    std::atomic<int> discarded{0};
    {
        ThreadLoop loop;
        ASSERT_TRUE(loop.IsValid());
        EXPECT_FALSE(PostFn(loop, [] {})) << "never opened";
        loop.Open();
        // Accepted by a loop that never runs: discarded by the destructor, not leaked.
        ASSERT_TRUE(loop.Post(new FnItem([] {}, &discarded)));
    }
    EXPECT_EQ(discarded.load(), 1);

    LoopThread t;
    t.Stop();
    EXPECT_TRUE(t.ranOk);
    EXPECT_FALSE(PostFn(t.loop, [] {})) << "after stop";
}

// Many producers mix normal and direct posts; each producer's items of one kind run in
// its posting order, and every accepted item runs exactly once.
TEST(ThreadLoop, ManyProducersKeepPerProducerOrder) {
    constexpr int kProducers = 8, kPerProducer = 5000;
    LoopThread t;
    std::vector<int> lastNormal(kProducers, -1), lastDirect(kProducers, -1);
    std::atomic<int> ran{0}, outOfOrder{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                bool direct = (i % 3) == 0;
                ASSERT_TRUE(PostFn(
                    t.loop,
                    [&, p, i, direct] {
                        int& last = direct ? lastDirect[p] : lastNormal[p];
                        if (i <= last) outOfOrder++;
                        last = i;
                        ran++;
                    },
                    direct));
            }
        });
    }
    for (auto& th : producers) th.join();
    t.Stop();
    EXPECT_EQ(ran.load(), kProducers * kPerProducer);
    EXPECT_EQ(outOfOrder.load(), 0);
}

// Direct items overtake queued normal items, but never more than 10000 of them in a row
// while a normal item waits.
TEST(ThreadLoop, DirectItemsOvertakeNormalOnesUpToTheCap) {
    struct Case {
        int direct;
        int directBeforeNormal;
    } cases[] = {{5, 5}, {10000, 10000}, {10005, 10000}};
    for (const Case& c : cases) {
        LoopThread t;
        Gate gate;
        std::promise<void> blocked;
        std::vector<char> order;  // 'd' or 'n', written on the loop thread only
        ASSERT_TRUE(PostFn(t.loop, [&] {
            blocked.set_value();
            gate.Wait();
        }));
        blocked.get_future().wait();
        ASSERT_TRUE(PostFn(t.loop, [&] { order.push_back('n'); }));
        for (int i = 0; i < c.direct; ++i)
            ASSERT_TRUE(PostFn(
                t.loop, [&] { order.push_back('d'); }, true));
        gate.Open();
        t.Stop();
        ASSERT_EQ(order.size(), static_cast<size_t>(c.direct + 1));
        int before = 0;
        while (order[before] == 'd') ++before;
        EXPECT_EQ(before, c.directBeforeNormal) << c.direct;
    }
}

// A stop racing with producers: every post either fails or runs before Run() returns.
TEST(ThreadLoop, StopRacingWithPostsLosesNothing) {
    for (int round = 0; round < 20; ++round) {
        auto t = std::make_unique<LoopThread>();
        std::atomic<int> accepted{0}, ran{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p) {
            producers.emplace_back([&, p] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 2000; ++i)
                    if (PostFn(
                            t->loop, [&] { ran++; }, (i + p) % 2 == 0))
                        accepted++;
            });
        }
        go = true;
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
        t->Stop();
        for (auto& th : producers) th.join();
        EXPECT_EQ(ran.load(), accepted.load());
    }
}

TEST(ThreadLoop, WatchReportsReadinessAndFollowsInterest) {
    LoopThread t;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::promise<std::uint32_t> readable;
    std::atomic<int> reads{0};
    t.Call([&] {
        ASSERT_TRUE(t.loop.AddWatch(fds[0], kFdRead, [&](std::uint32_t ev) {
            char c;
            ASSERT_EQ(read(fds[0], &c, 1), 1);
            if (reads++ == 0) readable.set_value(ev);
        }));
        EXPECT_FALSE(t.loop.AddWatch(fds[0], kFdRead, [](std::uint32_t) {})) << "one watch per fd";
    });
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_EQ(readable.get_future().get() & kFdRead, kFdRead);

    // Interest 0: data waits unread, no callback.
    t.Call([&] { ASSERT_TRUE(t.loop.ModifyWatch(fds[0], 0)); });
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    std::this_thread::sleep_for(20ms);
    t.Call([&] { EXPECT_EQ(reads.load(), 1); });

    // Write interest on the write end.
    std::promise<std::uint32_t> writable;
    t.Call([&] {
        ASSERT_TRUE(t.loop.AddWatch(fds[1], kFdWrite, [&](std::uint32_t ev) {
            t.loop.RemoveWatch(fds[1]);
            writable.set_value(ev);
        }));
    });
    EXPECT_EQ(writable.get_future().get() & kFdWrite, kFdWrite);
    t.Call([&] { EXPECT_EQ(t.loop.WatchCount(), 1u); });
    t.Stop();
    close(fds[0]);
    close(fds[1]);
}

// Two fds are ready in the same pass and each callback removes the other's watch: once
// removal returned, the other callback must not run even though its readiness was
// already collected.
TEST(ThreadLoop, RemovedWatchNeverRunsAgainEvenWithinTheSamePass) {
    LoopThread t;
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    std::atomic<int> calls{0};
    t.Call([&] {
        auto onReady = [&](int other) {
            return [&, other](std::uint32_t) {
                calls++;
                // Each side removes both watches: the other's and its own.
                for (int fd : {a[0], b[0]})
                    if (fd != other) t.loop.RemoveWatch(fd);
                EXPECT_TRUE(t.loop.RemoveWatch(other));
                EXPECT_FALSE(t.loop.RemoveWatch(other));
            };
        };
        ASSERT_TRUE(t.loop.AddWatch(a[0], kFdRead, onReady(b[0])));
        ASSERT_TRUE(t.loop.AddWatch(b[0], kFdRead, onReady(a[0])));
        // Both fds are ready before the loop next waits, so one wait reports both.
    });
    std::this_thread::sleep_for(30ms);
    t.Call([&] { EXPECT_EQ(t.loop.WatchCount(), 0u); });
    EXPECT_EQ(calls.load(), 1);
    t.Stop();
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

TEST(ThreadLoop, WatchesAndTimersBelongToTheLoopThread) {
    LoopThread t;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_FALSE(t.loop.AddWatch(fds[0], kFdRead, [](std::uint32_t) {}));
    EXPECT_EQ(t.loop.AddTimer(1ms, [] {}), 0u);
    EXPECT_FALSE(t.loop.CancelTimer(1));
    t.Stop();
    close(fds[0]);
    close(fds[1]);
}

TEST(ThreadLoop, TimersFireInDeadlineOrderAndCancelledOnesNever) {
    LoopThread t;
    std::vector<int> fired;
    std::promise<void> done;
    t.Call([&] {
        struct Case {
            int delayMs;
            int tag;
        } cases[] = {{30, 3}, {10, 1}, {20, 2}, {25, -1}, {0, 0}};
        ThreadLoop::TimerId cancelMe = 0;
        for (const Case& c : cases) {
            auto id =
                t.loop.AddTimer(std::chrono::milliseconds(c.delayMs), [&, c] { fired.push_back(c.tag); });
            ASSERT_NE(id, 0u);
            if (c.tag == -1) cancelMe = id;
        }
        EXPECT_TRUE(t.loop.CancelTimer(cancelMe));
        EXPECT_FALSE(t.loop.CancelTimer(cancelMe));
        t.loop.AddTimer(60ms, [&] { done.set_value(); });
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    t.Call([&] { EXPECT_EQ(fired, (std::vector<int>{0, 1, 2, 3})); });
}

// A periodic source re-armed at absolute deadlines t0 + k * period: no callback runs
// before its deadline, a deadline already passed fires at once, and the k-th deadline
// stays t0 + k * period however late the callbacks before it ran.
TEST(ThreadLoop, AbsoluteTimersNeverFireEarlyAndKeepTheirPhase) {
    LoopThread t;
    constexpr int kFirings = 25;
    constexpr auto kPeriod = 3ms;
    std::vector<ThreadLoop::Clock::time_point> due, ran;
    std::promise<void> done;
    bool pastRan = false;
    ThreadLoop::Clock::time_point t0;
    std::function<void(int)> arm;
    t.Call([&] {
        EXPECT_NE(t.loop.AddTimerAt(ThreadLoop::Clock::now() - 1s, [&] { pastRan = true; }), 0u);
        t0 = ThreadLoop::Clock::now();
        arm = [&](int k) {
            due.push_back(t0 + k * kPeriod);
            t.loop.AddTimerAt(due.back(), [&, k] {
                ran.push_back(ThreadLoop::Clock::now());
                // A slow callback now and then: the next deadline does not move.
                if (k % 5 == 0) std::this_thread::sleep_for(4ms);
                if (k == kFirings)
                    done.set_value();
                else
                    arm(k + 1);
            });
        };
        arm(1);
    });
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    t.Call([&] {
        EXPECT_TRUE(pastRan);
        ASSERT_EQ(ran.size(), due.size());
        for (std::size_t i = 0; i < ran.size(); ++i) EXPECT_GE(ran[i], due[i]) << i;
        EXPECT_EQ(due.back() - due.front(), (kFirings - 1) * kPeriod);
    });
    EXPECT_EQ(ThreadLoop().AddTimerAt(ThreadLoop::Clock::now(), [] {}), 0u) << "only on the loop's thread";
}

// A due timer cancelled by the callback of another timer due in the same pass does not run.
TEST(ThreadLoop, TimerCancelledByAnEarlierCallbackOfThePassDoesNotRun) {
    LoopThread t;
    std::atomic<int> second{0};
    ThreadLoop::TimerId b = 0;
    t.Call([&] {
        t.loop.AddTimer(5ms, [&] { EXPECT_TRUE(t.loop.CancelTimer(b)); });
        b = t.loop.AddTimer(5ms, [&] { second++; });
        // Both are due by the time the loop next looks.
        std::this_thread::sleep_for(15ms);
    });
    std::this_thread::sleep_for(30ms);
    t.Call([] {});
    EXPECT_EQ(second.load(), 0);
}

TEST(ThreadLoop, StopDropsTimersAndWatchesWithoutCallingThem) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::atomic<int> calls{0};
    {
        LoopThread t;
        t.Call([&] {
            t.loop.AddTimer(50ms, [&] { calls++; });
            t.loop.AddWatch(fds[0], kFdRead, [&](std::uint32_t) { calls++; });
        });
        t.Stop();
    }
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(calls.load(), 0);
    close(fds[0]);
    close(fds[1]);
}

// The hook runs before each callback delivered from the top of the loop (items, direct
// items, timers, watches), and not for a scope opened inside a callback.
TEST(ThreadLoop, DispatchHookRunsOncePerTopLevelCallback) {
    LoopThread t;
    static thread_local int hooks;
    t.Call([] {
        SetThreadDispatchHook([](void*) { hooks++; }, nullptr);
        hooks = 0;
    });
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::promise<void> done;
    std::vector<int> topLevel;  // the hook count seen by each top-level callback
    int insideBefore = -1, insideAfter = -1;
    Gate gate;
    ASSERT_TRUE(PostFn(t.loop, [&] { gate.Wait(); }));
    ASSERT_TRUE(PostFn(t.loop, [&] {
        topLevel.push_back(hooks);
        insideBefore = hooks;
        DispatchScope nested;  // as a callback that delivers something itself
        insideAfter = hooks;
    }));
    ASSERT_TRUE(PostFn(
        t.loop, [&] { topLevel.push_back(hooks); }, true));
    ASSERT_TRUE(PostFn(t.loop, [&] {
        t.loop.AddTimer(1ms, [&] { topLevel.push_back(hooks); });
        t.loop.AddWatch(fds[0], kFdRead, [&](std::uint32_t) {
            t.loop.RemoveWatch(fds[0]);
            topLevel.push_back(hooks);
            done.set_value();
        });
    }));
    gate.Open();
    std::this_thread::sleep_for(20ms);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    done.get_future().wait();
    t.Call([&] {
        EXPECT_EQ(insideBefore, insideAfter);
        ASSERT_EQ(topLevel.size(), 4u);
        for (size_t i = 1; i < topLevel.size(); ++i) EXPECT_LT(topLevel[i - 1], topLevel[i]) << i;
        SetThreadDispatchHook(nullptr, nullptr);
    });
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

// A stop that lands while the loop is going idle (its last item just ran, nothing else
// is queued) must still end Run(): the loop may not decide to sleep on a stale view of
// the stop flag. A missed stop would wait for ever, so the test gives each round a
// generous bound and then wakes the loop by stopping it again.
TEST(ThreadLoop, StopWhileTheLoopGoesIdleAlwaysEndsIt) {
    int stuck = 0;
    for (int round = 0; round < 1000 && stuck == 0; ++round) {
        ThreadLoop loop;
        loop.Open();
        std::promise<void> returned;
        std::thread th([&] {
            loop.Run();
            returned.set_value();
        });
        std::atomic<bool> ran{false};
        ASSERT_TRUE(PostFn(loop, [&] { ran.store(true, std::memory_order_release); }));
        while (!ran.load(std::memory_order_acquire)) {
        }
        for (int spin = round % 64; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        loop.RequestStop();
        if (returned.get_future().wait_for(10s) != std::future_status::ready) {
            ++stuck;
            loop.RequestStop();  // the loop sleeps now, so this wakes it
        }
        th.join();
    }
    EXPECT_EQ(stuck, 0) << "a stop was missed by a loop going idle";
}

namespace {

// RunAndWait runs the function on the loop's thread and returns after it; called on that
// thread it runs at once (a wait there could never end); a loop that takes no more work
// refuses it without running it.
TEST(ThreadLoop, RunAndWaitRunsOnTheLoopOrRefuses) {
    LoopThread t;
    std::thread::id ranOn;
    int nested = 0;
    ASSERT_TRUE(t.loop.RunAndWait([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(t.loop.RunAndWait([&] { ++nested; }));
        EXPECT_EQ(nested, 1) << "ran at once on the loop's own thread";
    }));
    EXPECT_EQ(ranOn, t.thread.get_id());
    t.Stop();
    bool ran = false;
    EXPECT_FALSE(t.loop.RunAndWait([&] { ran = true; }));
    EXPECT_FALSE(ran);
    ThreadLoop never;
    EXPECT_FALSE(never.RunAndWait([&] { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
