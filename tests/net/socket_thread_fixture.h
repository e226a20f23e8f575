// Test fixture: one socket thread (a platform loop on its own thread) on which stream
// socket objects live, and an owner that records what they report.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/stream_socket.h"
#include "platform/thread_loop.h"

namespace streamtest {

class LoopThread {
  public:
    LoopThread() {
        m_loop.Open();
        m_thread = std::thread([this] { m_loop.Run(); });
    }
    ~LoopThread() {
        m_loop.RequestStop();
        m_thread.join();
    }
    // Runs `fn` on the loop's thread and waits for it.
    template <class F>
    auto Call(F fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::packaged_task<R()> task(std::move(fn));
        auto result = task.get_future();
        struct Item final : KezPlatform::LoopItem {
            std::packaged_task<R()> t;
            void Run() override {
                t();
                delete this;
            }
            void Discard() override { delete this; }
        };
        auto* item = new Item;
        item->t = std::move(task);
        if (!m_loop.Post(item)) {
            delete item;
            ADD_FAILURE() << "loop refused a post";
            return R();
        }
        return result.get();
    }
    KezPlatform::ThreadLoop& Loop() { return m_loop; }

  private:
    KezPlatform::ThreadLoop m_loop;
    std::thread m_thread;
};

// Records a socket object's events (raised on the socket thread) for the test thread.
struct Recorder : IStreamSocketEvents {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;  // "connected", "closed", ...
    std::vector<std::string> messages;
    std::vector<int> incoming;
    bool holdCredits = false;
    std::vector<CStreamFlowCredit> credits;

    void Add(std::string e) {
        std::lock_guard<std::mutex> g(lock);
        events.push_back(std::move(e));
        changed.notify_all();
    }
    void OnStreamConnected() override { Add("connected"); }
    void OnStreamConnectFailed() override { Add("connect failed"); }
    void OnStreamAccepted() override { Add("accepted"); }
    void OnStreamAcceptFailed() override { Add("accept failed"); }
    void OnStreamClosed() override { Add("closed"); }
    void OnStreamIncoming(int fd, const sockaddr_in&, CStreamFlowCredit credit) override {
        {
            std::lock_guard<std::mutex> g(lock);
            incoming.push_back(fd);
            if (holdCredits) credits.push_back(std::move(credit));
        }
        Add("incoming");
    }
    void OnStreamMessage(std::string m, CStreamFlowCredit credit) override {
        {
            std::lock_guard<std::mutex> g(lock);
            messages.push_back(std::move(m));
            if (holdCredits) credits.push_back(std::move(credit));
        }
        Add("message");
    }
    // Plays an owner that has not consumed what it was handed: the credits are kept
    // until ReleaseCredits (from any thread, as the owning thread would).
    void ReleaseCredits() {
        std::vector<CStreamFlowCredit> taken;
        {
            std::lock_guard<std::mutex> g(lock);
            taken.swap(credits);
        }
    }
    size_t HeldCredits() {
        std::lock_guard<std::mutex> g(lock);
        return credits.size();
    }

    // Waits (bounded, only to prove nothing is stuck) until `pred` holds.
    bool WaitFor(std::function<bool()> pred, int ms = 15000) {
        std::unique_lock<std::mutex> g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    bool WaitEvent(const std::string& e, int ms = 15000) {
        return WaitFor([&] { return std::find(events.begin(), events.end(), e) != events.end(); }, ms);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(lock);
        return events;
    }
    std::vector<std::string> Messages() {
        std::lock_guard<std::mutex> g(lock);
        return messages;
    }
};

}  // namespace streamtest
