#pragma once
// Dispatcher threads: named worker threads that run, one at a time and in order, the
// work other threads post to them. Objects belong to the thread that created them and
// are driven only from it; other threads reach them by posting, and a synchronous API
// is a post that waits until the item ran.
//
// Written once over the runtime copy; the global names below are the global copy, the
// same names inside namespace KezSystemWebRTC the WebRTC copy.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/os_thread.h"
#include "platform/thread_loop.h"
#include "platform/wait_event.h"
#include "runtime/item_pool.h"
#include "runtime/runtime_copy.h"
#include "runtime/thread_context.h"

namespace KezRuntime {

// Thread-message ids and work-item kinds the runtime and its users share.
inline constexpr int32_t kItemMessage = 1125;
inline constexpr int32_t kQuitMessage = 1126;
inline constexpr int32_t kKindThreadMessage = 1001;
inline constexpr int32_t kKindRunnable = 1002;
inline constexpr std::size_t kDefaultStackSize = 0x200000;
inline constexpr std::size_t kDirectBatch = KezPlatform::ThreadLoop::kDirectBatch;
// Byte counts that PostCompletion refuses (other packet kinds use them).
inline constexpr uint32_t kWakePacketBytes = 0xFFFFFFEC;

template <class Copy>
class CKezThreadUILibT;
template <class Copy>
class CKezMainThreadUIT;
template <class Copy>
class CKezRunnableUILibT;
template <class Copy>
class CKezRunnableNodeUIT;

// A node that a dispatcher thread calls back: for its registered wait handles and for
// keys posted with PostKeyToThread. Destroying it (on its thread) removes its wait
// handles and, when it is the thread's completion node, clears that.
template <class Copy>
class CKezThreadNodeUIT {
  public:
    CKezThreadNodeUIT() = default;
    virtual ~CKezThreadNodeUIT();
    CKezThreadNodeUIT(const CKezThreadNodeUIT&) = delete;
    CKezThreadNodeUIT& operator=(const CKezThreadNodeUIT&) = delete;

    virtual void OnSignalled(KezPlatform::WaitEvent* /*handle*/) {}
    virtual void OnPostedKey(uint64_t /*key*/) {}
};

// The node of a thread's completion machinery (the I/O library implements it). On this
// platform the "port" is the thread's loop: I/O owners watch their fds on
// GetThreadLoop() and reach their own thread again through PostKeyToThread.
template <class Copy>
class CKezThreadAsyncNodeIOCPT : public CKezThreadNodeUIT<Copy> {
  public:
    void OnPostedKey(uint64_t key) override = 0;
};

// An object handed to the calling thread, which deletes it when it ends (in
// registration order, before OnThreadStop).
template <class Copy>
class CKezThreadStorageUIT {
  public:
    virtual ~CKezThreadStorageUIT() = default;
};

// The record that binds one runnable to one dispatcher thread. The runnable and the
// thread's registration list both hold it; `runnable` is cleared when the runnable
// detaches (its queued calls are then dropped) and `ended` is set when the thread ends.
template <class Copy>
struct CKezRunnableRegistrationT {
    std::atomic<CKezRunnableUILibT<Copy>*> runnable{nullptr};
    std::atomic<bool> ended{false};
};

// The dispatcher's part of a thread's context (CSysThreadContextT::dispatcher).
template <class Copy>
struct CKezDispatcherStateT {
    CKezMainThreadUIT<Copy>* thread = nullptr;
    struct WaitPair {
        KezPlatform::WaitEvent* handle;
        CKezThreadNodeUIT<Copy>* node;
    };
    std::vector<WaitPair> waitHandles;
    std::vector<CKezThreadStorageUIT<Copy>*> storage;
    CKezThreadAsyncNodeIOCPT<Copy>* completionNode = nullptr;
    std::vector<std::shared_ptr<CKezRunnableRegistrationT<Copy>>> registrations;
};

// One posted work item. The poster allocates it; the thread frees it after it ran (or
// instead of running it, together with its node object).
template <class Copy>
struct CKezSysThreadDataUIT final : KezPlatform::LoopItem {
    enum : int32_t { kKindCompletion = 1003, kKindPostedKey = 1004 };

    std::atomic<uint32_t>* wait = nullptr;  // the waiting poster's state, or null
    int32_t kind = kKindThreadMessage;
    bool unregister = false;
    // Counted: a queued call keeps its runnable's registration alive whatever order the
    // queues run in (a normal unregister item may overtake older direct items).
    std::shared_ptr<CKezRunnableRegistrationT<Copy>> registration;
    int32_t id = 0;
    void* pointer = nullptr;
    uint64_t value = 0;
    CKezRunnableNodeUIT<Copy>* node = nullptr;
    CKezMainThreadUIT<Copy>* thread = nullptr;

    void Run() override;
    void Discard() override;

    static void* operator new(std::size_t) { return CKezBlockPool<kBlockSize>::Allocate(); }
    static void operator delete(void* p) { CKezBlockPool<kBlockSize>::Free(p); }

  private:
    static constexpr std::size_t kBlockSize = 96;  // every item of both copies fits
};

// States of a waiting poster.
inline constexpr uint32_t kWaitPending = 0;
inline constexpr uint32_t kWaitRan = 1;
inline constexpr uint32_t kWaitFailed = 2;

// The thread object a CKezThreadUILib owns: the OS thread, its loop and the start/stop
// handshakes.
template <class Copy>
class CKezMainThreadUIT {
  public:
    explicit CKezMainThreadUIT(CKezThreadUILibT<Copy>* owner) : owner_(owner) {}
    ~CKezMainThreadUIT() { Stop(); }

    bool Start(const char* name, std::size_t stackSize, bool direct);
    void Stop();
    // Hands `item` to the thread; with `waitForRun` blocks until it ran. False when the
    // thread does not accept it (the caller then still owns the item).
    bool Post(CKezSysThreadDataUIT<Copy>* item, bool direct, bool waitForRun);

    bool IsRunning() const { return running_.load(std::memory_order_acquire); }
    bool IsCurrentThread() const { return KezPlatform::ThreadLoop::Current() == &loop_; }
    const std::string& Name() const { return name_; }
    uint32_t ThreadId() const { return threadId_.load(std::memory_order_acquire); }
    KezPlatform::ThreadLoop& Loop() { return loop_; }
    CKezThreadUILibT<Copy>* Owner() const { return owner_; }
    // Set by the thread when it gets a completion node; PostCompletion needs one.
    std::atomic<bool> hasCompletionPort{false};
    // The owner is being destroyed: items still queued are dropped, no hook runs.
    std::atomic<bool> ownerGone{false};

  private:
    static void Entry(void* self);
    void ThreadMain();

    CKezThreadUILibT<Copy>* owner_;
    alignas(64) KezPlatform::ThreadLoop loop_;
    KezPlatform::OsThread os_;
    std::string name_;
    std::atomic<bool> running_{false};
    std::atomic<bool> hasDirect_{false};
    std::atomic<uint32_t> threadId_{0};
    std::atomic<uint32_t> started_{0};
};

// Public base of every named worker.
template <class Copy>
class CKezThreadUILibT {
  public:
    CKezThreadUILibT();
    // Stops a thread that still runs without calling the hooks any more (the derived part
    // is gone): items still queued are dropped and their waiters released with false. A
    // worker that needs its OnThreadStop calls StopThread() in its own destructor.
    virtual ~CKezThreadUILibT();
    CKezThreadUILibT(const CKezThreadUILibT&) = delete;
    CKezThreadUILibT& operator=(const CKezThreadUILibT&) = delete;

    // Stops the thread if it runs, then starts it under `name` with `stackSize` bytes of
    // stack (0: 2 MiB) and returns once OnThreadStart has run on it. With `direct` the
    // thread takes direct posts. False (error 278 reported) when it cannot start.
    bool StartThread(const char* name, std::size_t stackSize = 0, bool direct = false);
    // Refuses posts from now on, lets the thread run what it had accepted, free its
    // context and call OnThreadStop, then joins it. Returns at once on a stopped thread
    // or when called on the thread itself (which cannot wait for its own end).
    void StopThread();

    // Posts one OnThreadMessage item. With `wait` returns after it ran (never waits on
    // the calling thread itself: that post fails). With `direct` the item goes through
    // the direct queue (only on a thread started with it). False when not posted, or,
    // for a waited post, when the thread ended before running it.
    bool PostMessageToThread(int32_t id, void* pointer, uint64_t value, bool wait = false,
                             bool direct = false);
    // Posts a completion packet for OnCompletion. False when the thread has no
    // completion node, the byte count is 0 or 0xFFFFFFEC, or the post fails.
    bool PostCompletion(uint32_t bytes, uint64_t key);
    // Best effort: the highest priority the process may set (media threads).
    void RaisePriority();

    bool IsThreadRunning() const { return thread_->IsRunning(); }
    uint32_t GetThreadId() const { return thread_->ThreadId(); }
    CKezMainThreadUIT<Copy>* GetThreadObject() const { return thread_.get(); }

    virtual void OnThreadStart() = 0;
    virtual void OnThreadStop() = 0;
    virtual void OnThreadMessage(int32_t id, void* pointer, uint64_t value) = 0;
    virtual void OnCompletion(uint32_t /*bytes*/, uint64_t /*key*/) {}

  private:
    std::unique_ptr<CKezMainThreadUIT<Copy>> thread_;
};

// ---- the calling dispatcher thread's own context ----

// The calling thread's dispatcher state, or null off a dispatcher thread of the copy.
template <class Copy>
CKezDispatcherStateT<Copy>* GetDispatcherState();
// The calling dispatcher thread's loop (for fd watchers and timers), or null.
template <class Copy>
KezPlatform::ThreadLoop* GetThreadLoop();
// The thread object running on the calling thread, or null.
template <class Copy>
CKezMainThreadUIT<Copy>* GetCurrentThreadObject();

// Serves `handle` on the calling thread: `node->OnSignalled(handle)` runs whenever it is
// set (an auto-reset event is reset first). False off a dispatcher thread, for an
// invalid handle or for a handle already registered on this thread.
template <class Copy>
bool AddWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUIT<Copy>* node);
template <class Copy>
void RemoveWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUIT<Copy>* node);
// Registered wait handles plus fd watches of the calling thread (what a pool thread
// counts against its row's limit).
template <class Copy>
uint32_t GetWaitHandleCount();
// Gives the calling thread its completion node (null clears it).
template <class Copy>
bool SetThreadCompletionPort(CKezThreadAsyncNodeIOCPT<Copy>* node);
// Queues `key` for the completion node's OnPostedKey on the calling thread, behind
// everything already queued; it runs from the top of the loop, never inside the caller.
// False (error 294 reported) when there is no completion node or the post fails.
template <class Copy>
bool PostKeyToThread(uint64_t key);
// See CKezThreadStorageUIT. False off a dispatcher thread (the caller keeps `object`).
template <class Copy>
bool AddThreadStorage(CKezThreadStorageUIT<Copy>* object);

}  // namespace KezRuntime

// ---- the global copy ----
using CKezThreadUILib = KezRuntime::CKezThreadUILibT<KezRuntime::CopyGlobal>;
using CKezThreadNodeUI = KezRuntime::CKezThreadNodeUIT<KezRuntime::CopyGlobal>;
using CKezThreadAsyncNodeIOCP = KezRuntime::CKezThreadAsyncNodeIOCPT<KezRuntime::CopyGlobal>;
using CKezThreadStorageUI = KezRuntime::CKezThreadStorageUIT<KezRuntime::CopyGlobal>;

inline KezPlatform::ThreadLoop* GetThreadLoop() {
    return KezRuntime::GetThreadLoop<KezRuntime::CopyGlobal>();
}
inline bool AddWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUI* node) {
    return KezRuntime::AddWaitHandle<KezRuntime::CopyGlobal>(handle, node);
}
inline void RemoveWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUI* node) {
    KezRuntime::RemoveWaitHandle<KezRuntime::CopyGlobal>(handle, node);
}
inline uint32_t GetWaitHandleCount() {
    return KezRuntime::GetWaitHandleCount<KezRuntime::CopyGlobal>();
}
inline bool SetThreadCompletionPort(CKezThreadAsyncNodeIOCP* node) {
    return KezRuntime::SetThreadCompletionPort<KezRuntime::CopyGlobal>(node);
}
inline bool PostKeyToThread(uint64_t key) {
    return KezRuntime::PostKeyToThread<KezRuntime::CopyGlobal>(key);
}
inline bool AddThreadStorage(CKezThreadStorageUI* object) {
    return KezRuntime::AddThreadStorage<KezRuntime::CopyGlobal>(object);
}

// ---- the WebRTC copy ----
namespace KezSystemWebRTC {
using CKezThreadUILib = KezRuntime::CKezThreadUILibT<KezRuntime::CopyWebRTC>;
using CKezThreadNodeUI = KezRuntime::CKezThreadNodeUIT<KezRuntime::CopyWebRTC>;
using CKezThreadAsyncNodeIOCP = KezRuntime::CKezThreadAsyncNodeIOCPT<KezRuntime::CopyWebRTC>;
using CKezThreadStorageUI = KezRuntime::CKezThreadStorageUIT<KezRuntime::CopyWebRTC>;

inline KezPlatform::ThreadLoop* GetThreadLoop() {
    return KezRuntime::GetThreadLoop<KezRuntime::CopyWebRTC>();
}
inline bool AddWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUI* node) {
    return KezRuntime::AddWaitHandle<KezRuntime::CopyWebRTC>(handle, node);
}
inline void RemoveWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUI* node) {
    KezRuntime::RemoveWaitHandle<KezRuntime::CopyWebRTC>(handle, node);
}
inline uint32_t GetWaitHandleCount() {
    return KezRuntime::GetWaitHandleCount<KezRuntime::CopyWebRTC>();
}
inline bool SetThreadCompletionPort(CKezThreadAsyncNodeIOCP* node) {
    return KezRuntime::SetThreadCompletionPort<KezRuntime::CopyWebRTC>(node);
}
inline bool PostKeyToThread(uint64_t key) {
    return KezRuntime::PostKeyToThread<KezRuntime::CopyWebRTC>(key);
}
inline bool AddThreadStorage(CKezThreadStorageUI* object) {
    return KezRuntime::AddThreadStorage<KezRuntime::CopyWebRTC>(object);
}
}  // namespace KezSystemWebRTC
