#pragma once
// The loop of one dispatcher thread: an epoll fd woken by an eventfd, a FIFO of normal
// items and a FIFO of direct items, a timer heap on CLOCK_MONOTONIC that sets the wait
// time-out, and fd watchers for sockets and pipes.
//
// Items may be posted from any thread. Everything else (watchers, timers) belongs to the
// loop's thread: it is set up there and its callbacks run there, from the top of the loop
// only, one at a time, each inside a DispatchScope.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

struct epoll_event;

namespace KezPlatform {

// One unit of posted work. The poster allocates it; once Post() has accepted it the loop
// calls exactly one of Run() (it ran) or Discard() (it never will), on the loop's thread
// or, for a loop that was never run, in the loop's destructor. Either call ends the
// loop's use of the item, so the item may free itself there.
class LoopItem {
  public:
    virtual void Run() = 0;
    virtual void Discard() = 0;

  protected:
    ~LoopItem() = default;

  private:
    friend class ThreadLoop;
    std::atomic<LoopItem*> next_{nullptr};
};

// Readiness bits of an fd watch. kFdRead and kFdWrite select the interest; a callback
// also receives kFdError and kFdHangup whenever the fd reports them.
enum FdEvent : std::uint32_t {
    kFdRead = 1u << 0,
    kFdWrite = 1u << 1,
    kFdError = 1u << 2,
    kFdHangup = 1u << 3,
    // Interest flag for a callback that delivers callbacks of its own, each in its own
    // DispatchScope (a host queue pumped by the loop); the loop opens none around it.
    kFdOwnScopes = 1u << 4,
};

class ThreadLoop {
  public:
    using FdCallback = std::function<void(std::uint32_t events)>;
    using TimerCallback = std::function<void()>;
    using TimerId = std::uint64_t;
    using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC

    // At most this many direct items run before the next normal item.
    static constexpr std::size_t kDirectBatch = 10000;

    // The loop starts closed: posts fail until Open().
    ThreadLoop();
    ~ThreadLoop();
    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

    // False when the epoll fd or the eventfd could not be made; `Error()` has the errno.
    bool IsValid() const { return epollFd_ >= 0 && wakeFd_ >= 0; }
    int Error() const { return error_; }

    // The loop running (or about to run) on the calling thread, or null.
    static ThreadLoop* Current();

    // ---- any thread ----

    // Starts accepting posts (again, after a stop).
    void Open();

    // Queues an item in the normal or the direct FIFO. False, and the item stays the
    // caller's, when the loop is not accepting (never opened, or a stop was requested):
    // the check is made under the queue lock, so an accepted item always runs.
    bool Post(LoopItem* item, bool direct = false);

    // Refuses further posts and wakes the loop, which runs every item it had accepted
    // and then returns from Run().
    void RequestStop();

    bool IsAccepting() const;

    // Runs `fn` on the loop's thread and waits until it has run; runs it at once when
    // called there. False, with `fn` not run, when the loop no longer takes work (it is
    // stopping, or was never opened). Goes through the direct queue: closing paths that
    // another thread takes use it, and the loop's watches are only ever changed on it.
    bool RunAndWait(const std::function<void()>& fn);

    // ---- the loop's thread ----

    // Makes this the calling thread's current loop, so that watchers and timers can be
    // set up before Run() (a thread's start hook does that). Run() does it too.
    void BindToCurrentThread();

    // Runs until RequestStop() and the accepted items have run. Then cancels every timer
    // and watch without calling it, and unbinds the thread. Returns false when the wait
    // itself failed (`Error()` has the errno); accepted items are discarded then.
    bool Run();

    // Watches `fd` (level-triggered) for the kFdRead/kFdWrite bits of `interest`; an
    // interest of 0 keeps the watch but reports only errors and hang-ups. One watch per
    // fd. False (errno in `Error()`) when not on the loop's thread, the fd is already
    // watched or epoll refuses it.
    bool AddWatch(int fd, std::uint32_t interest, FdCallback callback);
    bool ModifyWatch(int fd, std::uint32_t interest);
    // After this returns the callback never runs again, even for readiness that was
    // already collected in the current pass. Safe from inside that very callback.
    bool RemoveWatch(int fd);
    std::size_t WatchCount() const { return watches_.size(); }
    // Loop thread: how many times the loop has collected readiness so far. A watcher
    // reported in two passes in a row had more waiting than it took the first time.
    std::uint64_t FdPass() const { return fdPass_; }

    // One-shot timer `delay` from now; re-arm from the callback for periodic work.
    // Returns 0 when not on the loop's thread.
    TimerId AddTimer(std::chrono::milliseconds delay, TimerCallback callback);
    // One-shot timer at an absolute CLOCK_MONOTONIC time (at once when it has passed). A
    // periodic source that re-arms at t0 + k * period from its callback does not drift,
    // however late each callback runs. Returns 0 when not on the loop's thread.
    TimerId AddTimerAt(Clock::time_point due, TimerCallback callback);
    // After this returns the callback never runs. False when the timer is not pending
    // (it already ran, or was cancelled).
    bool CancelTimer(TimerId id);

  private:
    struct Watch {
        int fd;
        std::uint32_t interest;
        FdCallback callback;
        bool removed = false;
        bool ownScopes = false;
    };
    struct ItemList {  // single-threaded FIFO (under the lock)
        LoopItem* head = nullptr;
        LoopItem* tail = nullptr;
        void Append(LoopItem* item);
        LoopItem* PopFront();
        bool Empty() const { return head == nullptr; }
    };

    bool OnLoopThread() const;
    // The watch of `fd`, or null with `error_` set (off the loop's thread, or no watch).
    Watch* FindWatch(int fd);
    void Wake();
    // Runs what is queued now; true when items remain.
    bool RunItems();
    std::size_t RunDirect(std::size_t limit);
    void DispatchFdEvents(int count);
    void RunDueTimers();
    int WaitTimeoutMs() const;
    // Waits for fd events: at once (`timeoutMs` 0), without end (-1) or until the first
    // timer is due, to the nanosecond where the kernel allows it.
    int WaitEvents(epoll_event* events, int timeoutMs);
    void DiscardAll();
    void CloseGate();
    void ClearWatchesAndTimers();

    int epollFd_ = -1;
    int wakeFd_ = -1;
    int error_ = 0;

    // Normal items: an intrusive multi-producer queue that posters append to without a
    // lock (one exchange on the tail), so that many posters never sleep on each other.
    // A post passes the gate first: it counts itself in flight in its thread's share of
    // the gate, then checks the closed flag; a stop sets the flag and waits until no
    // share counts a post in flight, so an accepted item is always in the queue before the
    // loop drains for the last time (a poster links it to its predecessor just after
    // leaving the gate; a drain that finds a link pending waits for it). Posters of
    // different threads count in shares of their own and do not contend for one counter.
    static constexpr int kGateShares = 16;
    struct alignas(64) GateShare {
        std::atomic<std::uint32_t> inFlight{0};
    };
    struct Stub final : LoopItem {
        void Run() override {}
        void Discard() override {}
    };
    // The calling thread's share, or null when the gate is closed.
    GateShare* EnterGate();
    static void LeaveGate(GateShare* share) { share->inFlight.fetch_sub(1, std::memory_order_release); }
    void PushNormal(LoopItem* item);
    LoopItem* PopNormal(bool& busy);
    bool NormalEmpty() const;
    bool WorkPending() const;
    // Pauses a loop spends looking for the next item before it sleeps or yields.
    static constexpr int kBusySpins = 128;

    GateShare gateShares_[kGateShares];
    alignas(64) std::atomic<bool> gateClosed_{true};
    alignas(64) std::atomic<LoopItem*> tail_;
    alignas(64) std::atomic<bool> sleeping_{false};  // the loop waits and needs the eventfd

    // Direct items and the stop flag, under the lock (direct posts are rare).
    alignas(64) mutable std::mutex lock_;
    ItemList direct_;
    bool stopRequested_ = false;
    alignas(64) std::atomic<std::size_t> directCount_{0};

    // Loop-thread state.
    alignas(64) LoopItem* head_;
    Stub stub_;
    std::size_t directSinceNormal_ = 0;
    std::unordered_map<int, Watch*> watches_;
    std::vector<Watch*> retired_;
    bool inFdDispatch_ = false;
    std::uint64_t fdPass_ = 0;
    std::map<std::pair<Clock::time_point, TimerId>, TimerCallback> timers_;
    std::unordered_map<TimerId, Clock::time_point> timerDue_;
    TimerId nextTimerId_ = 1;
    std::vector<TimerId> dueScratch_;
};

}  // namespace KezPlatform
