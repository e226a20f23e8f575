/*
 * Runs a plain function on a pthread whose stack size the caller picks, and lets a thread read its
 * kernel id or ask for finer timer wake-ups. Start passes the entry and its argument in a heap
 * block that the new thread frees before calling the entry. Join, which the destructor also runs,
 * waits for that thread, after which Start may be used again.
 */
#include "platform/os_thread.h"

#include <limits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace KezPlatform {

namespace {
struct StartArgs {
    OsThread::Entry entry;
    void* arg;
};

void* ThreadMain(void* p) {
    StartArgs args = *static_cast<StartArgs*>(p);
    delete static_cast<StartArgs*>(p);
    args.entry(args.arg);
    return nullptr;
}
}  // namespace

OsThread::~OsThread() {
    Join();
}

bool OsThread::Start(std::size_t stackBytes, Entry entry, void* arg) {
    if (started_) {
        error_ = EBUSY;
        return false;
    }
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        error_ = rc;
        return false;
    }
    const auto minStack = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    if (stackBytes < minStack) stackBytes = minStack;
    rc = pthread_attr_setstacksize(&attr, stackBytes);
    auto* args = new StartArgs{entry, arg};
    if (rc == 0) rc = pthread_create(&thread_, &attr, ThreadMain, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread was created to free the block, so it is still owned here.
        delete args;
        error_ = rc;
        return false;
    }
    started_ = true;
    error_ = 0;
    return true;
}

void OsThread::Join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

std::uint32_t CurrentThreadId() {
    // The system call runs once per thread; later calls return the thread's stored copy.
    thread_local std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

void UsePreciseTimers() {
    // A request the kernel may refuse; the timers then keep the default slack.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

}  // namespace KezPlatform
