#pragma once
// An OS thread with a chosen stack size (std::thread cannot set one).

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace KezPlatform {

class OsThread {
  public:
    using Entry = void (*)(void* arg);

    OsThread() = default;
    ~OsThread();  // joins a thread that was not joined
    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;

    // Starts `entry(arg)` on a new thread with `stackBytes` of stack (rounded up to the
    // system's minimum). False, with errno saved in `Error()`, when it cannot be created.
    bool Start(std::size_t stackBytes, Entry entry, void* arg);
    void Join();
    bool Joinable() const { return started_; }
    int Error() const { return error_; }

  private:
    pthread_t thread_{};
    bool started_ = false;
    int error_ = 0;
};

// The kernel's id of the calling thread.
std::uint32_t CurrentThreadId();

// The calling thread's timers wake as close to their deadlines as the kernel allows,
// instead of within the default 50 us of slack (a clock thread's high-resolution timer).
void UsePreciseTimers();

}  // namespace KezPlatform
