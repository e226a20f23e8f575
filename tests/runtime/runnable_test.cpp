#include "runtime/runnable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dispatcher_test_util.h"

using KezTest::FnThread;
using KezTest::FnThreadWebRTC;
using KezTest::Gate;

namespace {

std::atomic<int> gNodesAlive{0};
std::atomic<int> gNodesDeleted{0};

template <class Copy>
struct CountedNode final : KezRuntime::CKezRunnableNodeUIT<Copy> {
    int tag;
    explicit CountedNode(int t) : tag(t) { gNodesAlive++; }
    ~CountedNode() override {
        gNodesAlive--;
        gNodesDeleted++;
    }
};

template <class Copy>
struct Recorder : KezRuntime::CKezRunnableUILibT<Copy> {
    std::vector<int> ids;
    std::vector<int> nodeTags;
    std::thread::id ranOn;
    std::function<void()> onRun;
    void OnRunnable(int32_t id, void*, uint64_t, KezRuntime::CKezRunnableNodeUIT<Copy>* node) override {
        ranOn = std::this_thread::get_id();
        ids.push_back(id);
        if (node) nodeTags.push_back(static_cast<CountedNode<Copy>*>(node)->tag);
        if (onRun) onRun();
    }
};

TEST(Runnable, AttachPostAndRunOnTheBoundThread) {
    FnThread t;
    ASSERT_TRUE(t.StartThread("xRunnable", 0, true));
    Recorder<KezRuntime::CopyGlobal> r;
    EXPECT_FALSE(r.PostRunnable(1, nullptr, 0, nullptr)) << "before any attach";
    EXPECT_FALSE(r.AttachToCurrentThread()) << "the test thread is no dispatcher thread";
    std::thread::id threadId;
    ASSERT_TRUE(t.Call([&] {
        threadId = std::this_thread::get_id();
        EXPECT_TRUE(r.AttachToCurrentThread());
    }));
    auto* node = new CountedNode<KezRuntime::CopyGlobal>(5);
    ASSERT_TRUE(r.PostRunnable(1, nullptr, 0, node));
    ASSERT_TRUE(r.PostRunnable(2, nullptr, 0, nullptr));
    ASSERT_TRUE(r.PostRunnableDirect(3, nullptr, 0, nullptr));
    ASSERT_TRUE(t.Call([] {}));
    EXPECT_EQ(r.ranOn, threadId);
    ASSERT_EQ(r.ids.size(), 3u);
    EXPECT_EQ(r.nodeTags, std::vector<int>{5});
    EXPECT_EQ(gNodesAlive.load(), 0) << "the thread deletes the node after the call";
    ASSERT_TRUE(t.Call([&] { r.DetachThread(); }));
}

// Calls queued before a detach are dropped on the thread, each node deleted exactly once.
TEST(Runnable, DetachDropsQueuedCallsAndDeletesEachNodeOnce) {
    FnThread t;
    ASSERT_TRUE(t.StartThread("xDetach", 0, true));
    Recorder<KezRuntime::CopyGlobal> r;
    ASSERT_TRUE(t.Call([&] { ASSERT_TRUE(r.AttachToCurrentThread()); }));
    Gate gate;
    // The thread detaches the runnable once every call below is queued behind it.
    std::promise<void> blocked;
    ASSERT_TRUE(t.Post([&] {
        blocked.set_value();
        gate.Wait();
        r.DetachThread();
    }));
    blocked.get_future().wait();
    const int deletedBefore = gNodesDeleted.load();
    for (int i = 0; i < 50; ++i) {
        auto* node = new CountedNode<KezRuntime::CopyGlobal>(i);
        ASSERT_TRUE(i % 2 ? r.PostRunnable(i, nullptr, 0, node) : r.PostRunnableDirect(i, nullptr, 0, node));
    }
    gate.Open();
    ASSERT_TRUE(t.Call([] {}));
    EXPECT_TRUE(r.ids.empty());
    EXPECT_EQ(gNodesDeleted.load() - deletedBefore, 50);
    EXPECT_EQ(gNodesAlive.load(), 0);
    auto* node = new CountedNode<KezRuntime::CopyGlobal>(0);
    EXPECT_FALSE(r.PostRunnable(1, nullptr, 0, node));
    delete node;  // refused: still ours
}

TEST(Runnable, PostsFailOnceTheBoundThreadEnded) {
    Recorder<KezRuntime::CopyGlobal> r;
    {
        FnThread t;
        ASSERT_TRUE(t.StartThread("xEnding", 0, false));
        ASSERT_TRUE(t.Call([&] { ASSERT_TRUE(r.AttachToCurrentThread()); }));
        EXPECT_TRUE(r.IsAttached());
        t.StopThread();
        EXPECT_FALSE(r.PostRunnable(1, nullptr, 0, nullptr));
        // Restarted, the thread object does not take calls for the old binding.
        ASSERT_TRUE(t.StartThread("xEnding", 0, false));
        EXPECT_FALSE(r.PostRunnable(1, nullptr, 0, nullptr));
        EXPECT_FALSE(r.IsAttached());
    }
    EXPECT_TRUE(r.ids.empty());
}

// The WebRTC copy: posts from many threads (shared lock) keep each poster's order; a
// runnable of one copy cannot attach to a thread of the other.
TEST(Runnable, WebRTCCopyManyPostersAndNoCrossCopyAttach) {
    FnThreadWebRTC t;
    ASSERT_TRUE(t.StartThread("xWebRTCRunnable", 0, false));
    Recorder<KezRuntime::CopyWebRTC> r;
    Recorder<KezRuntime::CopyGlobal> wrongCopy;
    ASSERT_TRUE(t.Call([&] {
        EXPECT_TRUE(r.AttachToCurrentThread());
        EXPECT_FALSE(wrongCopy.AttachToCurrentThread());
    }));
    constexpr int kPosters = 6, kPer = 2000;
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < kPer; ++i) ASSERT_TRUE(r.PostRunnable(p * kPer + i, nullptr, 0, nullptr));
        });
    for (auto& th : posters) th.join();
    ASSERT_TRUE(t.Call([&] { r.DetachThread(); }));
    ASSERT_EQ(r.ids.size(), static_cast<size_t>(kPosters * kPer));
    std::vector<int> last(kPosters, -1);
    for (int id : r.ids) {
        int p = id / kPer, i = id % kPer;
        EXPECT_GT(i, last[p]);
        last[p] = i;
    }
}

}  // namespace

namespace {

// More direct calls than one direct batch, then a detach: the detach's item is a normal
// one, so it runs after the first batch and before the rest of the direct calls. Those
// must still find their registration (AddressSanitizer watches this test) and be dropped.
TEST(Runnable, DetachBehindADirectBacklogDropsTheRestSafely) {
    FnThread t;
    ASSERT_TRUE(t.StartThread("xDirectBacklog", 0, true));
    auto r = std::make_unique<Recorder<KezRuntime::CopyGlobal>>();
    ASSERT_TRUE(t.Call([&] { ASSERT_TRUE(r->AttachToCurrentThread()); }));
    Gate gate;
    std::promise<void> blocked;
    ASSERT_TRUE(t.Post([&] {
        blocked.set_value();
        gate.Wait();
    }));
    blocked.get_future().wait();
    const int deletedBefore = gNodesDeleted.load();
    constexpr int kCalls = int(KezRuntime::kDirectBatch) + 5;
    for (int i = 0; i < kCalls; ++i)
        ASSERT_TRUE(r->PostRunnableDirect(i, nullptr, 0, new CountedNode<KezRuntime::CopyGlobal>(i)));
    r->DetachThread();
    const size_t ranBeforeDetach = r->ids.size();
    r.reset();  // the runnable is gone before its queued calls run
    gate.Open();
    ASSERT_TRUE(t.Call([] {}));
    EXPECT_EQ(ranBeforeDetach, 0u);
    EXPECT_EQ(gNodesDeleted.load() - deletedBefore, kCalls);
    EXPECT_EQ(gNodesAlive.load(), 0);
}

}  // namespace
