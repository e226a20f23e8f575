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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace KezPlatform {

class HostWindow;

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
        std::uint64_t wparam;
        std::uint64_t lparam;
    };
    struct Tick {
        std::chrono::milliseconds interval;
        std::chrono::steady_clock::time_point due;
    };
    using TimerKey = std::pair<std::uint64_t, std::uint32_t>;  // window, timer id
    struct Pending {
        Message message;
        HostWindow* window;  // resolved when the batch was taken; null: skip it
    };

    HostEventQueue();
    bool IsValid() const { return epollFd_ >= 0 && eventFd_ >= 0 && timerFd_ >= 0; }

    std::uint64_t AddWindow(HostWindow* window);
    // Removes the window and its timers. kDeliver hands its queued messages to it on
    // the owner thread (to its discard hook elsewhere); kDrop only forgets them.
    enum class RemoveMode { kDeliver, kDrop };
    void RemoveWindow(std::uint64_t id, RemoveMode mode);
    bool PostToWindow(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
                      std::uint64_t lparam);
    bool SetTimer(std::uint64_t window, std::uint32_t id, std::chrono::milliseconds interval);
    bool KillTimer(std::uint64_t window, std::uint32_t id);

    void SignalLocked();
    // Owner thread: the next message of the batch (false when it is used up).
    bool TakeFromBatch(Pending& out);
    void ArmTimerFd();
    std::size_t DeliverDueTicks();
    void HookToLoop();
    void UnhookFromLoop();

    std::thread::id owner_;
    int epollFd_ = -1;
    int eventFd_ = -1;
    int timerFd_ = -1;
    void* hookedLoop_ = nullptr;  // the ThreadLoop that pumps this queue, if any

    mutable std::mutex lock_;
    // Each message carries its window, resolved when it was posted: a window that goes
    // takes its messages out of the queue, so every window here is alive.
    std::deque<Pending> queue_;
    std::size_t quitsQueued_ = 0;  // quit markers in queue_
    std::unordered_map<std::uint64_t, HostWindow*> windows_;
    std::uint64_t nextWindowId_ = 1;
    bool signalled_ = false;
    bool closed_ = false;
    // Owner thread: a quit marker was reached by DispatchPending.
    bool quitReached_ = false;
    int quitCode_ = 0;
    static constexpr std::uint64_t kQuitWindow = 0;  // window ids start at 1
    std::map<TimerKey, Tick> ticks_;
    // Messages taken out of the queue by the owner thread and not delivered yet. Posters
    // never touch it; its own lock lets a window removed on another thread take its
    // messages back out for its discard hook. Taken before `lock_` when both are held.
    std::mutex batchLock_;
    std::deque<Pending> batch_;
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
    mutable std::mutex bindLock_;
    std::shared_ptr<HostEventQueue> queue_;
    std::uint64_t id_ = 0;
};

}  // namespace KezPlatform
