#include "platform/host_event_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread_loop.h"

using namespace KezPlatform;
using namespace std::chrono_literals;

namespace {

struct Received {
    std::uint32_t message;
    std::uint64_t wparam;
    std::uint64_t lparam;
};

class RecordingWindow : public HostWindow {
  public:
    ~RecordingWindow() override { Destroy(); }
    std::vector<Received> messages;
    std::vector<std::uint32_t> ticks;
    std::vector<Received> discarded;
    std::thread::id deliveredOn;
    std::function<void(const Received&)> onMessage;
    std::function<void(std::uint32_t)> onTick;

  protected:
    void OnWindowMessage(std::uint32_t m, std::uint64_t w, std::uint64_t l) override {
        deliveredOn = std::this_thread::get_id();
        messages.push_back({m, w, l});
        if (onMessage) onMessage(messages.back());
    }
    void OnWindowTimer(std::uint32_t id) override {
        ticks.push_back(id);
        if (onTick) onTick(id);
    }
    void OnWindowDiscard(std::uint32_t m, std::uint64_t w, std::uint64_t l) override {
        discarded.push_back({m, w, l});
    }
};

bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// Pumps the calling thread's queue until `done` or a generous limit.
template <class Pred>
void PumpUntil(Pred done, std::chrono::milliseconds limit = 10s) {
    auto q = HostEventQueue::ForCurrentThread();
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd p{q->Fd(), POLLIN, 0};
        ::poll(&p, 1, 10);
        q->DispatchPending();
    }
}

// Each test runs on a fresh thread so that it has a fresh queue.
template <class Fn>
void OnFreshThread(Fn fn) {
    std::thread([&] {
        fn();
        HostEventQueue::CloseForCurrentThread();
    }).join();
}

TEST(HostEventQueue, ManyProducersDeliverInPostingOrderOnTheOwnerThread) {
    OnFreshThread([] {
        constexpr int kProducers = 6, kPer = 5000;
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        auto q = HostEventQueue::ForCurrentThread();
        EXPECT_FALSE(Readable(q->Fd()));
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < kPer; ++i) ASSERT_TRUE(win.Post(1125, p, i));
            });
        for (auto& t : producers) t.join();
        EXPECT_TRUE(Readable(q->Fd()));
        q->DispatchPending();
        EXPECT_FALSE(Readable(q->Fd()));
        ASSERT_EQ(win.messages.size(), static_cast<size_t>(kProducers * kPer));
        EXPECT_EQ(win.deliveredOn, std::this_thread::get_id());
        std::vector<std::int64_t> last(kProducers, -1);
        for (const auto& m : win.messages) {
            EXPECT_GT(static_cast<std::int64_t>(m.lparam), last[m.wparam]);
            last[m.wparam] = m.lparam;
        }
        // Nothing is delivered off the owner thread.
        std::thread([&] { EXPECT_EQ(q->DispatchPending(), 0u); }).join();
    });
}

// Two windows share the thread's queue: delivery follows posting order across windows.
TEST(HostEventQueue, OrderHoldsAcrossWindowsOfOneThread) {
    OnFreshThread([] {
        std::vector<int> order;
        RecordingWindow a, b;
        a.onMessage = [&](const Received& r) { order.push_back(static_cast<int>(r.wparam)); };
        b.onMessage = a.onMessage;
        ASSERT_TRUE(a.Create());
        ASSERT_TRUE(b.Create());
        for (int i = 0; i < 10; ++i) ASSERT_TRUE((i % 2 ? a : b).Post(1, i, 0));
        HostEventQueue::ForCurrentThread()->DispatchPending();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    });
}

TEST(HostEventQueue, WindowDestroyDeliversWhatIsQueuedThenRefuses) {
    OnFreshThread([] {
        RecordingWindow win, other;
        EXPECT_FALSE(win.Post(1, 0, 0)) << "no window yet";
        ASSERT_TRUE(win.Create());
        ASSERT_TRUE(other.Create());
        ASSERT_TRUE(win.Post(1, 1, 0));
        ASSERT_TRUE(other.Post(1, 9, 0));
        ASSERT_TRUE(win.Post(1, 2, 0));
        // A message delivered by Destroy posts to its own window: refused.
        bool repost = true;
        win.onMessage = [&](const Received&) { repost = win.Post(1, 3, 0); };
        win.Destroy();
        EXPECT_FALSE(repost);
        ASSERT_EQ(win.messages.size(), 2u);
        EXPECT_EQ(win.messages[1].wparam, 2u);
        EXPECT_FALSE(win.Post(1, 4, 0));
        EXPECT_TRUE(other.messages.empty()) << "other windows wait for the pump";
        HostEventQueue::ForCurrentThread()->DispatchPending();
        EXPECT_EQ(other.messages.size(), 1u);
        // Created again, it takes posts again.
        ASSERT_TRUE(win.Create());
        EXPECT_TRUE(win.Post(1, 5, 0));
    });
}

TEST(HostEventQueue, WindowDestroyedOffItsThreadHandsPendingToDiscard) {
    OnFreshThread([] {
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        ASSERT_TRUE(win.Post(7, 1, 2));
        std::thread([&] { win.Destroy(); }).join();
        HostEventQueue::ForCurrentThread()->DispatchPending();
        EXPECT_TRUE(win.messages.empty());
        ASSERT_EQ(win.discarded.size(), 1u);
        EXPECT_EQ(win.discarded[0].message, 7u);
    });
}

// Producers post while the owner closes its queue: every accepted post is delivered,
// every later one is refused.
// A window destroyed on another thread while its owner is delivering a batch that still
// holds messages for it: those go to its discard hook, neither delivered nor dropped
// (dropped, their payloads would leak).
TEST(HostEventQueue, WindowDestroyedOffItsThreadMidBatchDiscardsWhatTheBatchHeld) {
    OnFreshThread([] {
        RecordingWindow a, b;
        ASSERT_TRUE(a.Create());
        ASSERT_TRUE(b.Create());
        ASSERT_TRUE(a.Post(1, 0, 0));
        ASSERT_TRUE(b.Post(2, 0, 0));
        ASSERT_TRUE(b.Post(3, 0, 0));
        a.onMessage = [&](const Received&) { std::thread([&] { b.Destroy(); }).join(); };
        HostEventQueue::ForCurrentThread()->DispatchPending();
        EXPECT_EQ(a.messages.size(), 1u);
        EXPECT_TRUE(b.messages.empty());
        ASSERT_EQ(b.discarded.size(), 2u);
        EXPECT_EQ(b.discarded[0].message, 2u);
        EXPECT_EQ(b.discarded[1].message, 3u);
    });
}

TEST(HostEventQueue, CloseWhilePostingLosesNothing) {
    for (int round = 0; round < 10; ++round) {
        std::atomic<int> accepted{0};
        std::atomic<bool> go{false};
        RecordingWindow* win = nullptr;
        std::promise<void> ready, producersDone;
        std::promise<size_t> delivered;
        std::thread owner([&] {
            RecordingWindow w;
            ASSERT_TRUE(w.Create());
            win = &w;
            ready.set_value();
            go = true;
            std::this_thread::sleep_for(std::chrono::microseconds(300 * (round % 4)));
            HostEventQueue::ForCurrentThread()->DispatchPending();
            HostEventQueue::CloseForCurrentThread();
            producersDone.get_future().wait();
            delivered.set_value(w.messages.size());
            w.Destroy();
        });
        ready.get_future().wait();
        std::vector<std::thread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                while (win->Post(1, 0, 0)) accepted++;
            });
        for (auto& t : producers) t.join();
        producersDone.set_value();
        EXPECT_EQ(delivered.get_future().get(), static_cast<size_t>(accepted.load()));
        owner.join();
    }
}

// The ordered channel: every turn of a window's message first delivers the window's oldest
// ordered message not delivered yet; an ordered message's own turn does only that. Plain
// messages are "D", ordered ones "Q"; each case gives the posting order and the delivery.
TEST(HostEventQueue, OrderedChannelDeliversAheadOfTheTurnsThatComeAfterIt) {
    struct Case {
        const char* posted;
        const char* delivered;
    };
    const Case cases[] = {
        {"D1 Q1 Q2 D2", "Q1 D1 Q2 D2"},
        {"D1 D2 Q1 Q2", "Q1 D1 Q2 D2"},
        {"D1 Q1 D2 Q2", "Q1 D1 Q2 D2"},
        {"Q1 Q2 Q3", "Q1 Q2 Q3"},
        {"Q1 D1 Q2", "Q1 Q2 D1"},
        {"D1 D2 D3 Q1", "Q1 D1 D2 D3"},
        {"D1 D2", "D1 D2"},
    };
    for (const Case& c : cases) {
        OnFreshThread([&] {
            RecordingWindow win;
            ASSERT_TRUE(win.Create());
            std::istringstream in(c.posted);
            std::string token;
            while (in >> token) {
                const std::uint64_t n = std::stoul(token.substr(1));
                ASSERT_TRUE(token[0] == 'Q' ? win.PostOrdered(2, n, 0) : win.Post(1, n, 0));
            }
            HostEventQueue::ForCurrentThread()->DispatchPending();
            std::string got;
            for (const auto& m : win.messages)
                got += (got.empty() ? "" : " ") + std::string(m.message == 2 ? "Q" : "D") +
                       std::to_string(m.wparam);
            EXPECT_EQ(got, c.delivered) << "posted " << c.posted;
        });
    }
}

// A window destroyed on its own thread while one of its plain messages waits for the
// ordered message its turn delivers first: Destroy takes that message along and delivers
// it with the rest, each once, in order.
TEST(HostEventQueue, DestroyDuringAnOrderedDeliveryKeepsTheWaitingMessage) {
    OnFreshThread([] {
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        ASSERT_TRUE(win.Post(1, 1, 0));
        ASSERT_TRUE(win.PostOrdered(2, 1, 0));
        ASSERT_TRUE(win.Post(1, 2, 0));
        ASSERT_TRUE(win.PostOrdered(2, 2, 0));
        bool destroyed = false;
        win.onMessage = [&](const Received& r) {
            if (r.message == 2 && !destroyed) {
                destroyed = true;
                win.Destroy();
            }
        };
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::string got;
        for (const auto& m : win.messages)
            got +=
                (got.empty() ? "" : " ") + std::string(m.message == 2 ? "Q" : "D") + std::to_string(m.wparam);
        EXPECT_EQ(got, "Q1 D1 Q2 D2");
        EXPECT_TRUE(win.discarded.empty());
    });
}

// Destroyed on another thread while its owner delivers, a window's messages of both
// channels go to its discard hook, each once; none is delivered after.
TEST(HostEventQueue, OrderedMessagesOfAWindowDestroyedOffItsThreadAreDiscardedOnce) {
    OnFreshThread([] {
        RecordingWindow a, b;
        ASSERT_TRUE(a.Create());
        ASSERT_TRUE(b.Create());
        ASSERT_TRUE(a.Post(1, 0, 0));
        ASSERT_TRUE(b.Post(1, 1, 0));
        ASSERT_TRUE(b.PostOrdered(2, 2, 0));
        ASSERT_TRUE(b.PostOrdered(2, 3, 0));
        a.onMessage = [&](const Received&) { std::thread([&] { b.Destroy(); }).join(); };
        HostEventQueue::ForCurrentThread()->DispatchPending();
        EXPECT_TRUE(b.messages.empty());
        ASSERT_EQ(b.discarded.size(), 3u);
        for (size_t i = 0; i < 3; ++i) EXPECT_EQ(b.discarded[i].wparam, i + 1);
    });
}

// A callback that pumps the queue itself goes on with the batch and takes in what was
// posted since; nothing is delivered twice or lost, and each producer's order holds.
TEST(HostEventQueue, NestedPumpsDeliverEveryMessageOnce) {
    OnFreshThread([] {
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        auto q = HostEventQueue::ForCurrentThread();
        int depth = 0;
        size_t reposts = 0;
        win.onMessage = [&](const Received& r) {
            if (r.wparam % 7 == 0 && depth < 3) {
                ++depth;
                ++reposts;
                ASSERT_TRUE(win.Post(r.message, r.wparam + 1000, 0));
                q->DispatchPending();
                --depth;
            }
        };
        for (std::uint64_t i = 0; i < 100; ++i)
            ASSERT_TRUE(i % 3 ? win.Post(1, i, 0) : win.PostOrdered(2, i, 0));
        PumpUntil([&] { return win.messages.size() >= 100 + reposts; });
        EXPECT_EQ(win.messages.size(), 100 + reposts);
        std::map<std::uint64_t, int> seen;
        for (const auto& m : win.messages) ++seen[m.wparam];
        for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], 1) << i;
        for (const auto& [v, n] : seen) EXPECT_EQ(n, 1) << v;
        std::vector<std::uint64_t> ordered;
        for (const auto& m : win.messages)
            if (m.message == 2 && m.wparam < 1000) ordered.push_back(m.wparam);
        EXPECT_TRUE(std::is_sorted(ordered.begin(), ordered.end()));
    });
}

// A window destroyed on one thread, whose thread then ends, and created again on another,
// while a producer keeps posting to it: every accepted post is delivered once, on one of
// the two threads, and no post reaches a queue that is gone.
TEST(HostEventQueue, RecreatedOnAnotherThreadWhilePostingLosesNothing) {
    RecordingWindow win;
    std::atomic<bool> created{false}, stop{false};
    std::atomic<int> accepted{0};
    std::thread producer([&] {
        while (!created) std::this_thread::yield();
        while (!stop)
            if (win.Post(1, 0, 0)) accepted++;
    });
    std::thread first([&] {
        ASSERT_TRUE(win.Create());
        created = true;
        PumpUntil([&] { return win.messages.size() >= 2000; });
        win.Destroy();
        HostEventQueue::CloseForCurrentThread();
    });
    first.join();
    std::thread second([&] {
        ASSERT_TRUE(win.Create());
        PumpUntil([&] { return win.messages.size() >= 4000; });
        stop = true;
        producer.join();
        win.Destroy();
        HostEventQueue::CloseForCurrentThread();
    });
    second.join();
    EXPECT_EQ(win.messages.size(), static_cast<size_t>(accepted.load()));
    EXPECT_TRUE(win.discarded.empty());
}

TEST(HostEventQueue, RunMessageLoopEndsOnQuitFromAnotherThread) {
    OnFreshThread([] {
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        auto q = HostEventQueue::ForCurrentThread();
        std::thread poster([&] {
            for (int i = 0; i < 100; ++i) ASSERT_TRUE(win.Post(1, i, 0));
            ASSERT_TRUE(q->PostQuit(42));
        });
        EXPECT_EQ(q->RunMessageLoop(), 42);
        poster.join();
        EXPECT_EQ(win.messages.size(), 100u) << "what was queued ahead of the quit is delivered";
    });
}

// Window-style timers: the same id replaces, at most one tick is pending per id however
// late the pump is, and a killed timer's due tick is dropped.
TEST(HostEventQueue, WindowTimerSemantics) {
    OnFreshThread([] {
        RecordingWindow win;
        ASSERT_TRUE(win.Create());
        auto q = HostEventQueue::ForCurrentThread();
        ASSERT_TRUE(win.SetTimer(1, 10ms));
        ASSERT_TRUE(win.SetTimer(2, 10ms));
        ASSERT_TRUE(win.SetTimer(3, 10000ms));
        ASSERT_TRUE(win.SetTimer(3, 10ms));  // replaces the 10 s timer
        std::this_thread::sleep_for(60ms);   // several periods overdue
        EXPECT_TRUE(Readable(q->Fd()));
        ASSERT_TRUE(win.KillTimer(2));
        q->DispatchPending();
        std::vector<std::uint32_t> ticks = win.ticks;
        std::sort(ticks.begin(), ticks.end());
        EXPECT_EQ(ticks, (std::vector<std::uint32_t>{1, 3}));
        // Ticks keep coming for live timers.
        PumpUntil([&] { return win.ticks.size() >= 4; });
        EXPECT_GE(win.ticks.size(), 4u);
        EXPECT_EQ(std::count(win.ticks.begin(), win.ticks.end(), 2u), 0);
        // Destroy kills every timer.
        win.Destroy();
        std::this_thread::sleep_for(30ms);
        EXPECT_FALSE(Readable(q->Fd()));
        EXPECT_FALSE(win.SetTimer(1, 10ms)) << "no window";
    });
}

// On a thread that runs a ThreadLoop, windows deliver through the loop.
TEST(HostEventQueue, LoopThreadPumpsItsQueue) {
    ThreadLoop loop;
    loop.Open();
    RecordingWindow* win = nullptr;
    std::promise<void> created, got, ticked;
    std::thread t([&] {
        loop.BindToCurrentThread();
        win = new RecordingWindow;
        win->onMessage = [&](const Received&) { got.set_value(); };
        win->onTick = [&](std::uint32_t) {
            if (win->ticks.size() == 1) ticked.set_value();
        };
        ASSERT_TRUE(win->Create());
        ASSERT_TRUE(win->SetTimer(5, 1ms));
        created.set_value();
        loop.Run();
        EXPECT_GE(win->ticks.size(), 1u);
        delete win;
        HostEventQueue::CloseForCurrentThread();
    });
    created.get_future().wait();
    ASSERT_TRUE(win->Post(1125, 1, 2));
    EXPECT_EQ(got.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(ticked.get_future().wait_for(10s), std::future_status::ready);
    loop.RequestStop();
    t.join();
}

}  // namespace
