#pragma once
// A thread loop running on its own thread for the length of a test.

#include <functional>
#include <future>
#include <thread>

#include "platform/thread_loop.h"

namespace KezTest {

class FnItem final : public KezPlatform::LoopItem {
  public:
    explicit FnItem(std::function<void()> f) : fn_(std::move(f)) {}
    void Run() override {
        fn_();
        delete this;
    }
    void Discard() override { delete this; }

  private:
    std::function<void()> fn_;
};

struct LoopThread {
    KezPlatform::ThreadLoop loop;
    std::thread thread;
    LoopThread() {
        loop.Open();
        thread = std::thread([this] { loop.Run(); });
    }
    ~LoopThread() { Stop(); }
    void Stop() {
        if (!thread.joinable()) return;
        loop.RequestStop();
        thread.join();
    }
    void Post(std::function<void()> fn) {
        auto* item = new FnItem(std::move(fn));
        if (!loop.Post(item)) delete item;
    }
    // Runs `fn` on the loop's thread and waits for its result.
    template <class F>
    auto Call(F fn) -> decltype(fn()) {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto result = task.get_future();
        Post([&task] { task(); });
        return result.get();
    }
};

// Polls `pred` on the calling thread until it holds or a generous bound passes.
template <class P>
bool Eventually(P pred, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace KezTest
