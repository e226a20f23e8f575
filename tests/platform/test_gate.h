#pragma once
// Holds test threads until another thread opens it.

#include <condition_variable>
#include <mutex>

namespace KezTest {

struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Wait() {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return open; });
    }
    void Open() {
        std::lock_guard<std::mutex> g(m);
        open = true;
        cv.notify_all();
    }
};

}  // namespace KezTest
