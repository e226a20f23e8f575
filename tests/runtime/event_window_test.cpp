#include "runtime/event_window.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dispatcher_test_util.h"

using KezPlatform::HostEventQueue;

namespace {

struct Events : CKezRunnableEventUILib {
    std::vector<std::pair<int32_t, uint64_t>> got;
    std::thread::id deliveredOn;
    std::function<void(int32_t)> onEvent;
    ~Events() override { DestroyEventWindow(); }
    void OnEvent(int32_t id, void* pointer, uint64_t value) override {
        deliveredOn = std::this_thread::get_id();
        got.emplace_back(id, value);
        delete static_cast<int*>(pointer);
        if (onEvent) onEvent(id);
    }
};

template <class Fn>
void OnHostThread(Fn fn) {
    std::thread([&] {
        fn();
        HostEventQueue::CloseForCurrentThread();
    }).join();
}

void Pump() {
    HostEventQueue::ForCurrentThread()->DispatchPending();
}

TEST(EventWindow, PostsFailWithoutAWindow) {
    OnHostThread([] {
        Events e;
        EXPECT_FALSE(e.PostEvent(1, nullptr, 0));
        EXPECT_FALSE(e.PostEventQueued(1, nullptr, 0));
        ASSERT_TRUE(e.CreateEventWindow());
        EXPECT_TRUE(e.PostEvent(1, new int(1), 0));
        e.DestroyEventWindow();
        EXPECT_EQ(e.got.size(), 1u) << "destroy delivers what is queued";
        EXPECT_FALSE(e.PostEvent(2, nullptr, 0));
        EXPECT_FALSE(e.PostEventQueued(2, nullptr, 0));
    });
}

// Q records arrive in their order, each no later than its own wake-up, and ahead of the
// D record whose delivery happens to come after them.
TEST(EventWindow, QueuedRecordsOvertakeTheDirectRecordThatWakesTheWindow) {
    OnHostThread([] {
        Events e;
        ASSERT_TRUE(e.CreateEventWindow());
        // Posting order: D1, Q1, Q2, D2. Delivery: D1's message first delivers the oldest
        // Q record (Q1) and then D1; Q1's wake-up delivers Q2; Q2's wake-up finds nothing;
        // D2 last.
        ASSERT_TRUE(e.PostEvent(101, nullptr, 1));
        ASSERT_TRUE(e.PostEventQueued(201, nullptr, 2));
        ASSERT_TRUE(e.PostEventQueued(202, nullptr, 3));
        ASSERT_TRUE(e.PostEvent(102, nullptr, 4));
        Pump();
        std::vector<int32_t> ids;
        for (auto& g : e.got) ids.push_back(g.first);
        EXPECT_EQ(ids, (std::vector<int32_t>{201, 101, 202, 102}));
    });
}

// Many producers on both channels: every record is delivered once, on the window's
// thread, each producer's records of one channel in posting order.
TEST(EventWindow, ManyProducersOnBothChannels) {
    OnHostThread([] {
        constexpr int kProducers = 6, kPer = 3000;
        Events e;
        ASSERT_TRUE(e.CreateEventWindow());
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPer; ++i) {
                    uint64_t v = static_cast<uint64_t>(p) << 32 | static_cast<uint32_t>(i);
                    ASSERT_TRUE(i % 2 ? e.PostEventQueued(1, new int(i), v) : e.PostEvent(2, new int(i), v));
                }
            });
        for (auto& t : producers) t.join();
        Pump();
        ASSERT_EQ(e.got.size(), static_cast<size_t>(kProducers * kPer));
        EXPECT_EQ(e.deliveredOn, std::this_thread::get_id());
        std::vector<int64_t> last(2 * kProducers, -1);
        for (auto& [id, v] : e.got) {
            int p = static_cast<int>(v >> 32);
            int64_t i = static_cast<uint32_t>(v);
            int64_t& l = last[(id - 1) * kProducers + p];
            EXPECT_GT(i, l);
            l = i;
        }
    });
}

// Destroyed off its thread, a window delivers nothing there: queued records of both
// channels are freed instead.
TEST(EventWindow, DestroyOffTheWindowThreadDeliversNothing) {
    OnHostThread([] {
        Events e;
        ASSERT_TRUE(e.CreateEventWindow());
        ASSERT_TRUE(e.PostEvent(1, nullptr, 0));
        ASSERT_TRUE(e.PostEventQueued(2, nullptr, 0));
        std::thread([&] { e.DestroyEventWindow(); }).join();
        Pump();
        EXPECT_TRUE(e.got.empty());
        EXPECT_FALSE(e.PostEvent(3, nullptr, 0));
    });
}

// A window on a dispatcher thread delivers through the thread's loop.
TEST(EventWindow, WindowOnADispatcherThreadDeliversThroughItsLoop) {
    KezTest::FnThread t;
    ASSERT_TRUE(t.StartThread("xWindowHost", 0, false));
    Events* e = nullptr;
    std::atomic<int> delivered{0};
    ASSERT_TRUE(t.Call([&] {
        e = new Events;
        e->onEvent = [&](int32_t) { delivered++; };
        ASSERT_TRUE(e->CreateEventWindow());
    }));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(e->PostEventQueued(i, nullptr, 0));
    for (int i = 0; i < 5000 && delivered.load() < 10; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(delivered.load(), 10);
    ASSERT_TRUE(t.Call([&] { delete e; }));
}

// A source destroyed while others still post: posts either land before the window goes
// (and are delivered) or fail (and the poster keeps its payload).
TEST(EventWindow, DestroyWhilePostingLosesNothing) {
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false}, stop{false};
        std::atomic<Events*> source{nullptr};
        size_t delivered = 0;
        std::thread host([&] {
            Events e;
            ASSERT_TRUE(e.CreateEventWindow());
            source = &e;
            go = true;
            std::this_thread::sleep_for(std::chrono::microseconds(200 * (round % 5)));
            Pump();
            e.DestroyEventWindow();
            while (!stop) std::this_thread::yield();
            delivered = e.got.size();
            HostEventQueue::CloseForCurrentThread();
        });
        while (!go) std::this_thread::yield();
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&, p] {
                Events* e = source;
                for (;;) {
                    int* payload = new int(p);
                    bool ok = p % 2 ? e->PostEventQueued(1, payload, 0) : e->PostEvent(1, payload, 0);
                    if (!ok) {
                        delete payload;
                        break;
                    }
                    accepted++;
                }
            });
        for (auto& t : producers) t.join();
        stop = true;
        host.join();
        EXPECT_EQ(delivered, static_cast<size_t>(accepted.load()));
    }
}

}  // namespace
