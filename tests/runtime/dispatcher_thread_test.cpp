/*
 * Exercises the dispatcher thread from outside and from its own callbacks: start and stop, normal,
 * direct and waited posts, completions, wait handles, thread storage and the per-thread arena.
 * Tests hand lambdas to Call, which waits until its item has run, or to Post, which does not. That
 * wait is also the synchronisation: plain locals written on the dispatcher thread are read by the
 * test after Call, StartThread or StopThread has returned. Completion and wait nodes are created,
 * registered and deleted inside Call, because registration acts on the calling thread's own
 * context.
 */
#include "runtime/dispatcher_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher_test_util.h"
#include "platform/thread_name.h"
#include "runtime/runnable.h"
#include "runtime/system_error.h"
#include "runtime/thread_arena.h"

using namespace std::chrono_literals;
using KezTest::FnThread;
using KezTest::FnThreadWebRTC;
using KezTest::Gate;

namespace {

TEST(DispatcherThread, StartRunsOnThreadStartOnTheNewThreadBeforeReturning) {
    FnThread t;
    std::thread::id startedOn;
    std::string fullName, osName;
    size_t stack = 0;
    // The hook has to be assigned before StartThread, which runs it on the new thread; the locals
    // it fills can be read without a lock afterwards because it has finished by then.
    t.onStart = [&] {
        startedOn = std::this_thread::get_id();
        fullName = GetCurrentThreadName();
        osName = KezPlatform::GetOsThreadName();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
    };
    ASSERT_TRUE(t.StartThread("xKezServerThreadSIP", 4000000, false));
    EXPECT_NE(startedOn, std::thread::id());
    EXPECT_NE(startedOn, std::this_thread::get_id());
    EXPECT_EQ(fullName, "xKezServerThreadSIP");
    EXPECT_EQ(osName, "xKezServerThrea");
    EXPECT_GE(stack, 4000000u);
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_TRUE(t.IsThreadRunning());
}

// 0 means the default: the same stack as an explicit 2 MiB (sanitizers may enlarge both).
TEST(DispatcherThread, DefaultStackIsTwoMebibytes) {
    auto stackOf = [](size_t requested) {
        FnThread t;
        size_t stack = 0;
        t.onStart = [&] {
            pthread_attr_t attr;
            pthread_getattr_np(pthread_self(), &attr);
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        };
        EXPECT_TRUE(t.StartThread("xStack", requested, false));
        return stack;
    };
    EXPECT_GE(stackOf(0), 0x200000u);
    EXPECT_EQ(stackOf(0), stackOf(0x200000));
}

// Stop runs what was queued before it, frees the context, then calls OnThreadStop with
// no context left, then joins; a second stop returns at once and later posts fail.
TEST(DispatcherThread, StopRunsQueuedItemsThenStopHookWithoutContext) {
    FnThread t;
    std::vector<int> order;
    std::string nameInStop = "unset";
    // A non-null start value gives the later nullptr check its meaning: it passes only if the stop
    // hook ran and the arena refused the allocation. The text "unset" does the same for the name.
    void* arenaInStop = reinterpret_cast<void*>(1);
    t.onStop = [&] {
        order.push_back(-1);
        nameInStop = GetCurrentThreadName();
        arenaInStop = ThreadArenaAlloc(16);
    };
    ASSERT_TRUE(t.StartThread("xStopOrder", 0, true));
    // The first item blocks the thread on the gate, so the 100 items behind it are still queued
    // when the stop is requested.
    Gate gate;
    ASSERT_TRUE(t.Post([&] { gate.Wait(); }));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(t.Post([&, i] { order.push_back(i); }, i % 4 == 0));
    std::thread stopper([&] { t.StopThread(); });
    // Gives the stopper time to enter StopThread before the gate opens; otherwise the queue could
    // drain before the stop is requested.
    std::this_thread::sleep_for(10ms);
    gate.Open();
    stopper.join();
    ASSERT_EQ(order.size(), 101u);
    EXPECT_EQ(order.back(), -1);
    EXPECT_EQ(nameInStop, "");
    EXPECT_EQ(arenaInStop, nullptr);
    EXPECT_FALSE(t.IsThreadRunning());
    t.StopThread();
    EXPECT_FALSE(t.Post([] {}));
    EXPECT_FALSE(t.Call([] {}));
}

// Collects system error reports as "code text" lines for as long as the object lives. The lock
// covers reports made on a thread other than the test's.
struct ErrorLines : CKezSystemErrorHandler {
    std::mutex lock;
    std::vector<std::string> lines;
    ErrorLines() { InstallSystemErrorHandler(); }
    ~ErrorLines() override { UninstallSystemErrorHandler(); }
    void OnSystemError(int32_t code, const char* text) override {
        std::lock_guard<std::mutex> g(lock);
        lines.push_back(std::to_string(code) + " " + text);
    }
};

// A thread that cannot be created: false, error 278 under the name it was to have, and
// the object stays usable.
TEST(DispatcherThread, StartFailureReports278UnderTheNewName) {
    // Declared before the threads, so it is destroyed after them and a report made while they stop
    // still finds a live handler.
    ErrorLines sink;
    FnThread t;
    bool started = false;
    t.onStart = [&] { started = true; };
    EXPECT_FALSE(t.StartThread("xTooBigAStack", std::size_t(1) << 60, false));
    EXPECT_FALSE(started);
    EXPECT_FALSE(t.Post([] {}));
    {
        // The guard's scope ends before the next StartThread: a report made on this thread would
        // lock the same mutex again and block.
        std::lock_guard<std::mutex> g(sink.lock);
        ASSERT_EQ(sink.lines.size(), 1u);
        EXPECT_EQ(sink.lines[0].rfind("278 ThreadName: xTooBigAStack, SystemError: ", 0), 0u)
            << sink.lines[0];
        EXPECT_NE(sink.lines[0].find("Unable to create thread dispatcher"), std::string::npos)
            << sink.lines[0];
    }
    EXPECT_TRUE(t.StartThread("xSmallStack", 0, false));
    EXPECT_TRUE(t.Call([] {}));

    // The WebRTC copy discards its failures.
    FnThreadWebRTC w;
    EXPECT_FALSE(w.StartThread("xWebRTCTooBig", std::size_t(1) << 60, false));
    std::lock_guard<std::mutex> g(sink.lock);
    EXPECT_EQ(sink.lines.size(), 1u);
}

TEST(DispatcherThread, PostsThatMustFail) {
    FnThread never;
    EXPECT_FALSE(never.Post([] {})) << "never started";
    EXPECT_FALSE(never.Call([] {}));

    FnThread t;
    ASSERT_TRUE(t.StartThread("xNoDirect", 0, false));
    EXPECT_FALSE(t.Post([] {}, true)) << "no direct queue";
    bool selfWait = true;
    // The inner Call would wait for an item that cannot start until the outer one returns.
    // selfWait starts as true, so false shows that the post was refused.
    ASSERT_TRUE(t.Call([&] { selfWait = t.Call([] {}); }));
    EXPECT_FALSE(selfWait) << "a waited post to the calling thread itself must not block";
    EXPECT_FALSE(t.PostCompletion(10, 1)) << "no completion node";
}

// Many producers mix normal, direct and waited posts; each producer's items of one
// queue run in its posting order and a waited post returns only after its item ran.
TEST(DispatcherThread, ManyProducersMixingNormalDirectAndWaitedPosts) {
    constexpr int kProducers = 8, kPer = 3000;
    FnThread t;
    ASSERT_TRUE(t.StartThread("xOrder", 0, true));
    // These vectors need no lock, as only items running on the dispatcher thread touch them.
    // Waited posts share lastNormal because Call uses the normal queue; direct items have their
    // own record, as order between the two queues is not checked. For one producer, items 0, 1, 2,
    // 4, 5 must arrive rising in lastNormal, and 3, 8, 13 in lastDirect.
    std::vector<int> lastNormal(kProducers, -1), lastDirect(kProducers, -1);
    std::atomic<int> ran{0}, outOfOrder{0}, waitedEarly{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPer; ++i) {
                const int kind = i % 5;  // 0,1,2 normal, 3 direct, 4 waited
                if (kind == 4) {
                    bool done = false;
                    ASSERT_TRUE(t.Call([&, p, i] {
                        if (i <= lastNormal[p]) outOfOrder++;
                        lastNormal[p] = i;
                        done = true;
                        ran++;
                    }));
                    if (!done) waitedEarly++;
                    continue;
                }
                const bool direct = kind == 3;
                ASSERT_TRUE(t.Post(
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
    // Runs the items still queued, so the counts are final: 8 producers times 3000 posts make
    // 24000.
    t.StopThread();
    EXPECT_EQ(ran.load(), kProducers * kPer);
    EXPECT_EQ(outOfOrder.load(), 0);
    EXPECT_EQ(waitedEarly.load(), 0);
}

// A stop racing with posts: no waiter hangs, every accepted post runs, posts after the
// stop fail. (A waited post that returned false never ran.)
TEST(DispatcherThread, StopRacingWithPostsNeverHangsAWaiter) {
    for (int round = 0; round < 20; ++round) {
        FnThread t;
        ASSERT_TRUE(t.StartThread("xStopRace", 0, true));
        std::atomic<int> accepted{0}, ran{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> producers;
        for (int p = 0; p < 6; ++p) {
            producers.emplace_back([&, p] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 500; ++i) {
                    if (p % 3 == 0) {
                        // accepted is raised only after the post returns, possibly after the item
                        // has run, so the two counters can differ until the producers are joined.
                        if (t.Call([&] { ran++; })) accepted++;
                    } else if (t.Post([&] { ran++; }, p % 3 == 1)) {
                        accepted++;
                    }
                }
            });
        }
        go = true;
        // The stop comes about 0 to 600 microseconds after the producers are released, for example
        // 200 in round 9, so it lands at different stages of their posting.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 7)));
        t.StopThread();
        EXPECT_FALSE(t.Post([] {}));
        EXPECT_FALSE(t.Call([] {}));
        for (auto& th : producers) th.join();  // would hang if a waiter were left behind
        EXPECT_EQ(ran.load(), accepted.load());
    }
}

TEST(DispatcherThread, RestartStopsTheOldThreadFirst) {
    FnThread t;
    // Both threads append here without a lock. That holds because the restart joins the first
    // thread before the second one's start hook runs.
    std::vector<std::string> events;
    t.onStart = [&] { events.push_back(std::string("start:") + GetCurrentThreadName()); };
    t.onStop = [&] { events.push_back("stop"); };
    ASSERT_TRUE(t.StartThread("xFirst", 0, false));
    ASSERT_TRUE(t.StartThread("xSecond", 0, false));
    std::string name;
    ASSERT_TRUE(t.Call([&] { name = GetCurrentThreadName(); }));
    t.StopThread();
    EXPECT_EQ(events, (std::vector<std::string>{"start:xFirst", "stop", "start:xSecond", "stop"}));
    EXPECT_EQ(name, "xSecond");
}

// The two runtime copies keep separate contexts: a thread of one is no dispatcher of the
// other.
TEST(DispatcherThread, CopiesHaveSeparateContexts) {
    FnThread global;
    FnThreadWebRTC webrtc;
    ASSERT_TRUE(global.StartThread("xGlobalCopy", 0, false));
    ASSERT_TRUE(webrtc.StartThread("xWebRTCCopy", 0, false));
    std::string g1, g2, w1, w2;
    // Each item asks both copies: the one that owns the thread answers, while the other finds no
    // context and gives an empty name or a null pointer.
    ASSERT_TRUE(global.Call([&] {
        g1 = GetCurrentThreadName();
        g2 = KezSystemWebRTC::GetCurrentThreadName();
        EXPECT_NE(GetThreadLoop(), nullptr);
        EXPECT_EQ(KezSystemWebRTC::GetThreadLoop(), nullptr);
    }));
    ASSERT_TRUE(webrtc.Call([&] {
        w1 = GetCurrentThreadName();
        w2 = KezSystemWebRTC::GetCurrentThreadName();
        EXPECT_NE(KezSystemWebRTC::ThreadArenaAlloc(8), nullptr);
        EXPECT_EQ(ThreadArenaAlloc(8), nullptr);
    }));
    EXPECT_EQ(g1, "xGlobalCopy");
    EXPECT_EQ(g2, "");
    EXPECT_EQ(w1, "");
    EXPECT_EQ(w2, "xWebRTCCopy");
}

// The arena is reset before every dispatched item, and never inside one: a callback's
// temporaries stay valid while it runs, whatever it posts to its own thread.
TEST(DispatcherThread, ArenaIsResetBetweenItemsAndNeverInsideOne) {
    FnThread t;
    ASSERT_TRUE(t.StartThread("xArena", 0, true));
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_TRUE(t.Call([&] { first = ThreadArenaAlloc(64); }));
    ASSERT_TRUE(t.Call([&] { second = ThreadArenaAlloc(64); }));
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second) << "reset before the second item";

    char* text = nullptr;
    bool intact = false;
    ASSERT_TRUE(t.Call([&] {
        text = static_cast<char*>(ThreadArenaAlloc(32));
        std::snprintf(text, 32, "still here");
        // Items posted to this very thread run later, from the top of the loop.
        t.Post([] { ThreadArenaAlloc(32); }, true);
        t.Post([] { ThreadArenaAlloc(32); });
        PostKeyToThread(1);  // no completion node: refused, and nothing runs inside
        // text was the item's first allocation, so after a reset the next 32 bytes would start at
        // the same address; a different address and unchanged text together show that no reset
        // took place.
        intact = std::string(text) == "still here" && ThreadArenaAlloc(32) != text;
    }));
    EXPECT_TRUE(intact);
}

struct KeyNode final : CKezThreadAsyncNodeIOCP {
    std::vector<uint64_t> keys;
    // Points at a flag that the posting callback holds true while it posts, so a key delivered
    // synchronously would be caught.
    bool* insideCaller = nullptr;
    void OnPostedKey(uint64_t key) override {
        EXPECT_FALSE(insideCaller && *insideCaller) << "posted key ran inside the poster's callback";
        keys.push_back(key);
    }
};

TEST(DispatcherThread, PostedKeysAndCompletionsComeFromTheTopOfTheLoop) {
    FnThread t;
    std::vector<std::pair<uint32_t, uint64_t>> completions;
    t.onCompletion = [&](uint32_t bytes, uint64_t key) { completions.emplace_back(bytes, key); };
    ASSERT_TRUE(t.StartThread("xCompletion", 0, false));
    KeyNode* node = nullptr;
    bool inside = false;
    ASSERT_TRUE(t.Call([&] {
        node = new KeyNode;
        node->insideCaller = &inside;
        ASSERT_TRUE(SetThreadCompletionPort(node));
        inside = true;
        EXPECT_TRUE(PostKeyToThread(7));
        EXPECT_TRUE(PostKeyToThread(8));
        inside = false;
    }));
    EXPECT_TRUE(t.PostCompletion(5, 99));
    EXPECT_FALSE(t.PostCompletion(0, 1));
    EXPECT_FALSE(t.PostCompletion(0xFFFFFFEC, 1));
    // The keys must have been delivered before this item runs, and the completion before it ends,
    // so that both lists can be read without further waiting.
    ASSERT_TRUE(t.Call([&] {
        EXPECT_EQ(node->keys, (std::vector<uint64_t>{7, 8}));
        delete node;  // clears the thread's completion node
    }));
    EXPECT_EQ(completions, (std::vector<std::pair<uint32_t, uint64_t>>{{5, 99}}));
    EXPECT_FALSE(t.PostCompletion(5, 1));
}

struct SignalNode final : CKezThreadNodeUI {
    std::atomic<int> signalled{0};
    void OnSignalled(KezPlatform::WaitEvent*) override { signalled++; }
};

TEST(DispatcherThread, WaitHandlesAreServedUntilRemoved) {
    FnThread t;
    ASSERT_TRUE(t.StartThread("xWaitHandles", 0, false));
    // The events are destroyed before t, which is declared earlier, so both registrations have to
    // be removed before the test ends.
    KezPlatform::WaitEvent autoReset(false), manual(true);
    SignalNode* a = nullptr;
    SignalNode* b = nullptr;
    EXPECT_FALSE(AddWaitHandle(&autoReset, a)) << "not a dispatcher thread";
    ASSERT_TRUE(t.Call([&] {
        a = new SignalNode;
        b = new SignalNode;
        ASSERT_TRUE(AddWaitHandle(&autoReset, a));
        EXPECT_FALSE(AddWaitHandle(&autoReset, b)) << "one registration per handle";
        ASSERT_TRUE(AddWaitHandle(&manual, b));
        EXPECT_EQ(GetWaitHandleCount(), 2u);
    }));
    autoReset.Set();
    // Polls for roughly 10 seconds at most, 5000 times 2 ms, and leaves once the first signal is
    // seen. The fixed sleep after it leaves room for a wrong second signal to show.
    for (int i = 0; i < 5000 && a->signalled.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a->signalled.load(), 1) << "an auto-reset event is served once per Set";
    manual.Set();
    for (int i = 0; i < 5000 && b->signalled.load() < 3; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_GE(b->signalled.load(), 3) << "a manual-reset event is served while set";
    // Runs on the dispatcher thread, so the loop cannot deliver a signal between the removal and
    // the delete, although manual is still set.
    ASSERT_TRUE(t.Call([&] {
        RemoveWaitHandle(&autoReset, a);
        delete b;  // its destructor removes its pair
        EXPECT_EQ(GetWaitHandleCount(), 0u);
    }));
    const int before = a->signalled.load();
    autoReset.Set();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(a->signalled.load(), before);
    ASSERT_TRUE(t.Call([&] { delete a; }));
}

TEST(DispatcherThread, ThreadStorageIsDeletedInOrderBeforeTheStopHook) {
    // A local class cannot refer to the function's automatic variables, so the destructor reaches
    // events through this static pointer.
    static std::vector<int>* log;
    std::vector<int> events;
    log = &events;
    struct Storage final : CKezThreadStorageUI {
        int n;
        explicit Storage(int v) : n(v) {}
        ~Storage() override { log->push_back(n); }
    };
    FnThread t;
    t.onStop = [&] { events.push_back(0); };
    ASSERT_TRUE(t.StartThread("xStorage", 0, false));
    // A stack object: it must be refused here and stay with this scope, because an accepted one
    // would be deleted by the thread. It logs 99 only when the scope ends, after the comparison.
    Storage outside(99);
    EXPECT_FALSE(AddThreadStorage(&outside));
    ASSERT_TRUE(t.Call([&] {
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(AddThreadStorage(new Storage(i)));
    }));
    t.StopThread();
    EXPECT_EQ(events, (std::vector<int>{1, 2, 3, 0}));
}

// A worker destroyed without stopping first: its thread still ends, the items still
// queued are dropped, and a waiting poster is released with false instead of hanging.
TEST(DispatcherThread, DestroyingARunningWorkerReleasesWaiters) {
    // Unlike FnThread, this worker has no StopThread call in its destructor, so destruction starts
    // with the thread still running.
    struct NoStop final : CKezThreadUILib {
        void OnThreadStart() override {}
        void OnThreadStop() override {}
        void OnThreadMessage(int32_t, void* p, uint64_t) override {
            (*static_cast<std::function<void()>*>(p))();
        }
    };
    // Keeps the thread busy without calling into the worker that is being destroyed.
    struct Blocker final : CKezRunnableUILib {
        Gate gate;
        std::promise<void> running;
        void OnRunnable(int32_t, void*, uint64_t, CKezRunnableNodeUI*) override {
            running.set_value();
            gate.Wait();
        }
    } blocker;
    auto worker = std::make_unique<NoStop>();
    ASSERT_TRUE(worker->StartThread("xNoStop", 0, false));
    // Attaching binds the blocker to the thread that runs this function, so it is posted to the
    // worker. Passing the address of a local works because that post waits.
    std::function<void()> attach = [&] { ASSERT_TRUE(blocker.AttachToCurrentThread()); };
    ASSERT_TRUE(worker->PostMessageToThread(1, &attach, 0, true));
    ASSERT_TRUE(blocker.PostRunnable(0, nullptr, 0, nullptr));
    // Once the promise is set the thread sits inside the blocker, so a message posted from here on
    // stays queued until the gate opens.
    blocker.running.get_future().wait();

    bool ran = false;
    std::function<void()> never = [&] { ran = true; };
    // The waiter uses a raw pointer because reset() changes the unique_ptr while the waiter is
    // still inside the post.
    NoStop* raw = worker.get();
    std::atomic<int> result{-1};
    std::atomic<bool> posting{false};
    std::thread waiter([&] {
        posting = true;
        result = raw->PostMessageToThread(1, &never, 0, true) ? 1 : 0;
    });
    while (!posting) std::this_thread::yield();
    std::this_thread::sleep_for(200ms);  // a few instructions after the flag: queued by now
    // The gate opens from a separate thread, so reset() can begin while the worker's thread is
    // blocked and still finish if it has to wait for that thread.
    std::thread opener([&] {
        std::this_thread::sleep_for(30ms);
        blocker.gate.Open();
    });
    worker.reset();
    waiter.join();
    opener.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_FALSE(ran);
}

}  // namespace
