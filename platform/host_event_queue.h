#pragma once
// The message queue of a thread that is not (necessarily) a dispatcher thread: the
// host's thread above all. Each thread has at most one queue, made on first use; message
// targets (HostWindow) created on the thread deliver through it.
//
// Posting works from any thread and never blocks on the owner. Delivery happens only on
// the owning thread, in posting order, when that thread pumps: it polls `Fd()` (readable
// while something is due) and calls `DispatchPending()`, or it blocks in
// `RunMessageLoop()` until `PostQuit()`. On a thread that runs a ThreadLoop the queue is
// pumped by that loop.
//
// Posting takes the queue's lock once, for an append. The owner takes everything queued
// with one swap under that lock and delivers it without locks: each message is claimed
// with one atomic exchange, which a window removed on another thread uses to take its
// messages back out of a batch under delivery.

#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KezPlatform {

class HostWindow;

// The queue's lock: its sections are a few instructions long (an append, a swap), so a
// poster that meets the owner or another poster spins instead of sleeping, and the
// release is a plain store. A holder that was preempted is waited for by yielding.
class ShortLock {
  public:
    void lock() {
        for (int spins = 0; held_.exchange(true, std::memory_order_acquire); ++spins) {
            while (held_.load(std::memory_order_relaxed)) {
                if (++spins > 64) {
                    std::this_thread::yield();
                } else {
#if defined(__x86_64__) || defined(__i386__)
                    __builtin_ia32_pause();
#endif
                }
            }
        }
    }
    void unlock() {
        held_.store(false, std::memory_order_release);
    }

  private:
    std::atomic<bool> held_{false};
};

class HostEventQueue {
  public:
    // The calling thread's queue, made (and, on a ThreadLoop thread, hooked to the
    // loop) on first use. Null only when the fds could not be made.
    static std::shared_ptr<HostEventQueue> ForCurrentThread();
    // The calling thread's queue if it has one.
    static std::shared_ptr<HostEventQueue> CurrentIfAny();
    // Closes the calling thread's queue (see Close) and forgets it; the thread's next
    // ForCurrentThread() makes a new one.
    static void CloseForCurrentThread();

    ~HostEventQueue();
    HostEventQueue(const HostEventQueue&) = delete;
    HostEventQueue& operator=(const HostEventQueue&) = delete;

    // Readable while messages or window ticks are due. Owned by the queue.
    int Fd() const { return epollFd_; }

    // Owner thread: delivers the messages queued when it was called, then the ticks that
    // are due; stops early at a quit marker (see PostQuit). Returns how many callbacks ran.
    std::size_t DispatchPending();

    // Owner thread: pumps until PostQuit(), returning its code.
    int RunMessageLoop();

    // Any thread: ends RunMessageLoop() once what is queued ahead of it was delivered.
    // False when the queue is closed.
    bool PostQuit(int code);

    // Owner thread: refuses every post from now on, then delivers what was accepted and
    // drops every timer. Windows bound to the queue stay created but can no longer be
    // posted to.
    void Close();
    bool IsClosed() const;

    bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

  private:
    friend class HostWindow;
    struct Message {
        std::uint64_t window;
        std::uint32_t message;
        bool ordered;  // posted through the window's ordered channel (PostOrdered)
        std::uint64_t wparam;
        std::uint64_t lparam;
    };
    // A queued message with the window it was posted to, resolved when it was posted: a
    // window that goes takes its messages out of the queue, so every window here is alive.
    // Whoever delivers or discards the message first swaps the window out (null: taken).
    struct Entry {
        Message message;
        std::atomic<HostWindow*> window;
        Entry(const Message& m, HostWindow* w) : message(m), window(w) {}
        Entry(Entry&& other) noexcept
            : message(other.message), window(other.window.load(std::memory_order_relaxed)) {}
        Entry& operator=(Entry&& other) noexcept {
            message = other.message;
            window.store(other.window.load(std::memory_order_relaxed), std::memory_order_relaxed);
            return *this;
        }
        HostWindow* Claim() { return window.exchange(nullptr, std::memory_order_acq_rel); }
    };
    struct Tick {
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point due;
    };
    using TimerKey = std::pair<std::uint64_t, std::uint32_t>;  // window, timer id
    // Owner thread: the ordered messages of one window in the batch, oldest first, by
    // their place in the batch.
    struct OrderedFifo {
        std::vector<std::size_t> places;
        std::size_t head = 0;
    };

    HostEventQueue();
    bool IsValid() const { return epollFd_ >= 0 && eventFd_ >= 0 && timerFd_ >= 0; }

    std::uint64_t AddWindow(HostWindow* window);
    // Removes the window and its timers. kDeliver hands its queued messages to it on
    // the owner thread (to its discard hook elsewhere); kDrop only forgets them.
    enum class RemoveMode { kDeliver, kDrop };
    void RemoveWindow(std::uint64_t id, RemoveMode mode);
    bool PostToWindow(std::uint64_t window, std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam,
                      bool ordered);
    bool SetTimer(std::uint64_t window, std::uint32_t id, std::chrono::milliseconds interval);
    bool KillTimer(std::uint64_t window, std::uint32_t id);

    void Signal();
    // Owner thread, with nothing left to deliver: unless a post comes within a few
    // hundred cycles, the fd goes quiet and the next post wakes the owner.
    void GoQuiet();
    static constexpr int kQuietSpins = 128;
    // Owner thread: replaces a used-up batch with what is queued (up to and including the
    // first quit marker). False when nothing was queued.
    bool Refill();
    // Owner thread: delivers the turn of the message at `place` of the batch.
    void DeliverTurn(std::size_t place);
    // Owner thread: delivers the oldest ordered message of `window` not taken yet, if any.
    void DeliverOldestOrdered(std::uint64_t window);
    // Delivers (owner thread) or discards the messages of one window taken out of the
    // queue, in order, the ordered ones as the batch would have delivered them. With
    // `firstPopped` the first message's turn has delivered its ordered message already.
    static void HandOver(HostWindow* window, std::vector<Message>& mine, bool deliver, bool firstPopped);
    void ArmTimerFd();
    std::size_t DeliverDueTicks();
    void HookToLoop();
    void UnhookFromLoop();

    std::thread::id owner_;
    int epollFd_ = -1;
    int eventFd_ = -1;
    int timerFd_ = -1;
    void* hookedLoop_ = nullptr;  // the ThreadLoop that pumps this queue, if any

    // What posters touch, apart from what only the owner touches.
    alignas(64) mutable ShortLock lock_;
    std::vector<Entry> queue_;       // posted, not yet taken by the owner
    std::size_t quitsQueued_ = 0;    // quit markers in queue_
    std::size_t orderedQueued_ = 0;  // ordered messages in queue_
    std::unordered_map<std::uint64_t, HostWindow*> windows_;
    std::uint64_t nextWindowId_ = 1;
    // queue_.size(), written under the lock: the owner looks at it without the lock to
    // see whether a refill is worth taking the lock for.
    std::atomic<std::size_t> queued_{0};
    // Under lock_: the fd is readable (or about to be), so posters need not write it.
    bool signalled_ = false;
    std::atomic<std::size_t> tickCount_{0};  // ticks_.size()
    bool closed_ = false;
    // Owner thread: a quit marker was reached by DispatchPending.
    bool quitReached_ = false;
    int quitCode_ = 0;
    static constexpr std::uint64_t kQuitWindow = 0;  // window ids start at 1
    std::map<TimerKey, Tick> ticks_;
    // The batch the owner delivers. Replaced only by the owner and only under batchLock_,
    // which a window removed on another thread holds while it takes its messages back.
    // Taken before `lock_` when both are held.
    alignas(64) std::mutex batchLock_;
    std::vector<Entry> batch_;
    std::size_t batchPlace_ = 0;  // owner thread: the next turn in batch_
    // Owner thread: the ordered messages of the batch by window; empty when it has none.
    std::unordered_map<std::uint64_t, OrderedFifo> ordered_;
    std::uint64_t lastOrderedWindow_ = 0;  // the window of lastOrdered_, 0: none
    OrderedFifo* lastOrdered_ = nullptr;
    // Owner thread: a plain message whose turn is delivering an ordered message first. A
    // window removed on the owner thread meanwhile takes it along (and clears `window`).
    struct Turn {
        Message message;
        HostWindow* window;
        Turn* outer;
    };
    Turn* turns_ = nullptr;
};

// A message target bound to the thread that created it (a message-only window).
class HostWindow {
  public:
    HostWindow() = default;
    // Unbinds without delivering anything (the derived object is already gone): a class
    // that must see its last messages calls Destroy() in its own destructor.
    virtual ~HostWindow();
    HostWindow(const HostWindow&) = delete;
    HostWindow& operator=(const HostWindow&) = delete;

    // Creates the window on the calling thread, destroying an existing one first.
    bool Create();
    // Kills the window's timers, delivers the messages still queued for it, then
    // unbinds: posts fail until the next Create(). Called off the owner thread, the
    // queued messages go to OnWindowDiscard instead.
    void Destroy();
    bool IsCreated() const;
    // True when the calling thread owns the window.
    bool IsOwnerThread() const;

    // Any thread. False when there is no window (or its queue is closed); the message
    // was then not queued and its payload stays the caller's.
    bool Post(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam);
    // The same through the window's ordered channel. Every message delivered to the
    // window, of either channel, first delivers the oldest ordered message not delivered
    // yet; an ordered message's own turn only does that. Ordered messages thus arrive in
    // posting order, each no later than its own turn, and ahead of the plain message
    // whose turn comes after them.
    bool PostOrdered(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam);

    // Owner thread. A repeating tick every `interval`; the same id replaces the old
    // timer, at most one tick per id is ever pending, and a killed timer's due tick is
    // dropped.
    bool SetTimer(std::uint32_t id, std::chrono::milliseconds interval);
    bool KillTimer(std::uint32_t id);

  protected:
    virtual void OnWindowMessage(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) = 0;
    virtual void OnWindowTimer(std::uint32_t /*id*/) {}
    // A queued message that can no longer be delivered (the window was destroyed on
    // another thread).
    virtual void OnWindowDiscard(std::uint32_t /*message*/, std::uint64_t /*wparam*/,
                                 std::uint64_t /*lparam*/) {}

  private:
    friend class HostEventQueue;
    // One registration of the window with a queue. Posts read the current one without a
    // lock; a binding once made stays allocated, with its queue, as long as the window
    // (a post that read it may still be on its way), and a window created again on the
    // same queue takes its old binding with the new id.
    struct Binding {
        std::shared_ptr<HostEventQueue> queue;
        std::atomic<std::uint64_t> id{0};
    };
    Binding* Current() const { return bound_.load(std::memory_order_acquire); }

    std::atomic<Binding*> bound_{nullptr};  // null: no window
    // Create, Destroy and the end of the window; never taken by posts.
    mutable std::mutex bindLock_;
    std::vector<std::unique_ptr<Binding>> bindings_;  // under bindLock_
};

}  // namespace KezPlatform
