/*
 * Runs work that other threads post to named threads. A post packs its arguments into a pooled
 * item and queues it on the target's loop; Run() there calls the owner, a runnable or the
 * completion node, then frees the item and releases a waiting poster. ThreadMain() builds the
 * thread's context and dispatcher state, opens and runs the loop, then takes the state down in a
 * fixed order. The free functions reach that state through the calling thread's context, so it
 * needs no lock, and they give up off a dispatcher thread.
 */
#include "runtime/dispatcher_thread.h"

#include <sys/resource.h>

#include <algorithm>

#include "platform/dispatch_scope.h"
#include "platform/host_event_queue.h"
#include "platform/thread_name.h"
#include "runtime/runnable.h"
#include "runtime/system_error.h"
#include "runtime/thread_arena.h"

namespace KezRuntime {

namespace {

template <class Copy>
void ResetArenaHook(void*) {
    ResetThreadArena<Copy>();
}

// The release store pairs with the acquire load in Post(), so a poster that wakes sees what the
// item wrote.
void ReleaseWaiter(std::atomic<uint32_t>* wait, uint32_t state) {
    if (!wait) return;
    wait->store(state, std::memory_order_release);
    wait->notify_one();
}

}  // namespace

// ---- work items ----

template <class Copy>
void CKezSysThreadDataUIT<Copy>::Run() {
    CKezMainThreadUIT<Copy>* t = thread;
    // An item reached after the owner's destructor has begun is dropped, and its waiter gets
    // false.
    if (t->ownerGone.load(std::memory_order_acquire)) {
        Discard();
        return;
    }
    switch (kind) {
        case kKindThreadMessage:
            t->Owner()->OnThreadMessage(id, pointer, value);
            break;
        case kKindRunnable:
            if (unregister) {
                if (auto* state = GetDispatcherState<Copy>()) {
                    auto& regs = state->registrations;
                    auto it = std::find_if(regs.begin(), regs.end(),
                                           [&](const auto& r) { return r == registration; });
                    // The last entry fills the gap, since the list's order carries no meaning:
                    // removing A from A, B, C leaves C, B. This item's own reference keeps the
                    // record alive until the item is deleted.
                    if (it != regs.end()) {
                        *it = std::move(regs.back());
                        regs.pop_back();
                    }
                }
            } else if (auto* r = registration->runnable.load(std::memory_order_acquire)) {
                // A runnable that detached after the call was queued has left a null pointer; the
                // call is then skipped, but its node is still freed and a waiter is told kWaitRan.
                r->OnRunnable(id, pointer, value, node);
            }
            break;
        case kKindCompletion:
            t->Owner()->OnCompletion(static_cast<uint32_t>(id), value);
            break;
        case kKindPostedKey:
            // The node is looked up now, not stored in the item: if it was replaced since the key
            // was queued, the new node gets the key, and if it was cleared, the key is dropped.
            if (auto* state = GetDispatcherState<Copy>())
                if (state->completionNode) state->completionNode->OnPostedKey(value);
            break;
    }
    // The node's destructor finishes before the waiter is released, so a synchronous poster never
    // runs alongside it.
    delete node;
    ReleaseWaiter(wait, kWaitRan);
    delete this;
}

template <class Copy>
void CKezSysThreadDataUIT<Copy>::Discard() {
    delete node;
    ReleaseWaiter(wait, kWaitFailed);
    delete this;
}

// ---- thread object ----

template <class Copy>
bool CKezMainThreadUIT<Copy>::Start(const char* name, std::size_t stackSize, bool direct) {
    if (IsCurrentThread()) return false;  // a thread cannot wait for its own end
    // An earlier run is joined first, since its ThreadMain() uses the name and the loop that the
    // new thread takes over.
    Stop();
    name_ = name ? name : "";
    started_.store(0, std::memory_order_relaxed);
    if (!os_.Start(stackSize ? stackSize : kDefaultStackSize, &Entry, this)) {
        ReportSystemErrorT<Copy>(name_.c_str(), 278, os_.Error());
        return false;
    }
    // ThreadMain() stores 1 once the loop is open and OnThreadStart() has returned, so the thread
    // is ready for posts when this wait ends.
    started_.wait(0, std::memory_order_acquire);
    // Direct posts are refused until here, so one made from inside OnThreadStart() fails.
    hasDirect_.store(direct, std::memory_order_release);
    return true;
}

template <class Copy>
void CKezMainThreadUIT<Copy>::Stop() {
    if (!os_.Joinable() || IsCurrentThread()) return;
    hasDirect_.store(false, std::memory_order_release);
    // The stop request must come before the join: it makes the loop finish its accepted items and
    // return, while a join alone would wait on a loop that still takes posts.
    loop_.RequestStop();
    os_.Join();
}

template <class Copy>
void CKezMainThreadUIT<Copy>::Entry(void* self) {
    static_cast<CKezMainThreadUIT*>(self)->ThreadMain();
}

template <class Copy>
void CKezMainThreadUIT<Copy>::ThreadMain() {
    KezPlatform::SetOsThreadName(name_.c_str());
    threadId_.store(KezPlatform::CurrentThreadId(), std::memory_order_release);
    auto* ctx = CreateThreadContext<Copy>(name_.c_str());
    CKezDispatcherStateT<Copy> state;
    state.thread = this;
    ctx->dispatcher = &state;
    // Bound and opened before OnThreadStart(), so that hook can add watches and timers and post to
    // its own thread; such items wait until the loop runs.
    loop_.BindToCurrentThread();
    loop_.Open();
    KezPlatform::SetThreadDispatchHook(&ResetArenaHook<Copy>, nullptr);

    if (!ownerGone.load(std::memory_order_acquire)) owner_->OnThreadStart();
    // Stored ahead of the handshake, so the flag is already up when the starter wakes.
    running_.store(true, std::memory_order_release);
    started_.store(1, std::memory_order_release);
    started_.notify_one();

    // Runs until a stop was requested and every accepted item ran.
    if (!loop_.Run()) ReportThreadSystemErrorT<Copy>(280, loop_.Error());
    running_.store(false, std::memory_order_release);

    // Windows of this thread (tick windows) get what is still queued for them.
    KezPlatform::HostEventQueue::CloseForCurrentThread();
    // Storage objects go while the context still points at the dispatcher state, so their
    // destructors can look it up.
    for (auto* object : state.storage) delete object;
    state.storage.clear();
    state.waitHandles.clear();
    state.completionNode = nullptr;
    hasCompletionPort.store(false, std::memory_order_release);
    KezPlatform::SetThreadDispatchHook(nullptr, nullptr);
    // The state is a local of this function, so the context must let go of it before this frame
    // ends. OnThreadStop() runs later still, and a node destroyed there finds no state to clean
    // up.
    ctx->dispatcher = nullptr;
    FreeThreadContext<Copy>();

    // Runnables still bound to this thread are detached: their later posts fail.
    for (auto& reg : state.registrations) reg->ended.store(true, std::memory_order_release);
    state.registrations.clear();
    if (!ownerGone.load(std::memory_order_acquire)) owner_->OnThreadStop();
}

template <class Copy>
bool CKezMainThreadUIT<Copy>::Post(CKezSysThreadDataUIT<Copy>* item, bool direct, bool waitForRun) {
    std::atomic<uint32_t> state{kWaitPending};
    // Two posts are turned away before the queue: a direct one to a thread that does not take
    // them, and a waited one from the thread itself, which would block the very thread that has to
    // run it.
    bool refused =
        (direct && !hasDirect_.load(std::memory_order_acquire)) || (waitForRun && IsCurrentThread());
    // Filled in before the loop gets the item: once accepted, it may run and delete itself at any
    // moment, so it is not touched after a successful post.
    item->thread = this;
    item->wait = waitForRun ? &state : nullptr;
    // A refused item is deleted here, so after false the caller must not use it; the node is what
    // the caller still has to free.
    if (refused || !loop_.Post(item, direct)) {
        item->node = nullptr;  // stays the poster's
        item->wait = nullptr;
        delete item;
        return false;
    }
    if (!waitForRun) return true;
    state.wait(kWaitPending, std::memory_order_acquire);
    // kWaitFailed comes from Discard(): the item was accepted but dropped, because the owner was
    // going away or the loop's wait failed.
    return state.load(std::memory_order_acquire) == kWaitRan;
}

// ---- public base ----

template <class Copy>
CKezThreadUILibT<Copy>::CKezThreadUILibT() : thread_(std::make_unique<CKezMainThreadUIT<Copy>>(this)) {}

template <class Copy>
CKezThreadUILibT<Copy>::~CKezThreadUILibT() {
    // Raised before Stop(), which lets the loop drain: the derived part is already destroyed here,
    // and a queued item would otherwise call its virtual functions.
    thread_->ownerGone.store(true, std::memory_order_release);
    thread_->Stop();
}

template <class Copy>
bool CKezThreadUILibT<Copy>::StartThread(const char* name, std::size_t stackSize, bool direct) {
    return thread_->Start(name, stackSize, direct);
}

template <class Copy>
void CKezThreadUILibT<Copy>::StopThread() {
    thread_->Stop();
}

template <class Copy>
bool CKezThreadUILibT<Copy>::PostMessageToThread(int32_t id, void* pointer, uint64_t value, bool wait,
                                                 bool direct) {
    auto* item = new CKezSysThreadDataUIT<Copy>;
    item->kind = kKindThreadMessage;
    item->id = id;
    item->pointer = pointer;
    item->value = value;
    return thread_->Post(item, direct, wait);
}

template <class Copy>
bool CKezThreadUILibT<Copy>::PostCompletion(uint32_t bytes, uint64_t key) {
    // The flag is tested at posting time alone. If the node is cleared afterwards, the queued
    // packet still reaches OnCompletion(), which belongs to the owner and not to the node.
    if (bytes == 0 || bytes == kWakePacketBytes ||
        !thread_->hasCompletionPort.load(std::memory_order_acquire))
        return false;
    auto* item = new CKezSysThreadDataUIT<Copy>;
    item->kind = CKezSysThreadDataUIT<Copy>::kKindCompletion;
    // The id is signed, so counts from 0x80000000 up are stored as negative numbers: 0xFFFFFFF0
    // travels as -16 and Run() casts it back.
    item->id = static_cast<int32_t>(bytes);
    item->value = key;
    return thread_->Post(item, false, false);
}

template <class Copy>
void CKezThreadUILibT<Copy>::RaisePriority() {
    // Refused without the privilege; the thread then keeps its priority.
    if (uint32_t tid = thread_->ThreadId()) setpriority(PRIO_PROCESS, tid, -20);
}

// ---- nodes ----

template <class Copy>
CKezThreadNodeUIT<Copy>::~CKezThreadNodeUIT() {
    // The watches hold a bare pointer to this node, so they must go before it does. Only the
    // calling thread's state is searched, which is why the node has to die on the thread it is
    // registered with.
    auto* state = GetDispatcherState<Copy>();
    if (!state) return;
    auto& pairs = state->waitHandles;
    for (auto it = pairs.begin(); it != pairs.end();) {
        if (it->node == this) {
            state->thread->Loop().RemoveWatch(it->handle->Fd());
            it = pairs.erase(it);
        } else {
            ++it;
        }
    }
    if (state->completionNode == static_cast<void*>(this)) {
        state->completionNode = nullptr;
        state->thread->hasCompletionPort.store(false, std::memory_order_release);
    }
}

// ---- the calling thread's context ----

template <class Copy>
CKezDispatcherStateT<Copy>* GetDispatcherState() {
    auto* ctx = GetThreadContext<Copy>();
    return ctx ? ctx->dispatcher : nullptr;
}

template <class Copy>
KezPlatform::ThreadLoop* GetThreadLoop() {
    auto* state = GetDispatcherState<Copy>();
    return state ? &state->thread->Loop() : nullptr;
}

template <class Copy>
CKezMainThreadUIT<Copy>* GetCurrentThreadObject() {
    auto* state = GetDispatcherState<Copy>();
    return state ? state->thread : nullptr;
}

template <class Copy>
bool AddWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUIT<Copy>* node) {
    auto* state = GetDispatcherState<Copy>();
    if (!state || !handle || !node || !handle->IsValid()) return false;
    for (const auto& p : state->waitHandles)
        if (p.handle == handle) return false;
    bool ok =
        state->thread->Loop().AddWatch(handle->Fd(), KezPlatform::kFdRead, [handle, node](std::uint32_t) {
            // Consumed before the call, so a Set() made during OnSignalled() survives and brings
            // another call; consuming afterwards would swallow it. A manual-reset event stays
            // readable and keeps calling the node until Reset().
            handle->Consume();
            node->OnSignalled(handle);
        });
    if (ok) state->waitHandles.push_back({handle, node});
    return ok;
}

template <class Copy>
void RemoveWaitHandle(KezPlatform::WaitEvent* handle, CKezThreadNodeUIT<Copy>* node) {
    auto* state = GetDispatcherState<Copy>();
    if (!state) return;
    auto& pairs = state->waitHandles;
    // Both handle and node must match, so a node cannot remove a registration that another node
    // holds.
    auto it = std::find_if(pairs.begin(), pairs.end(),
                           [&](const auto& p) { return p.handle == handle && p.node == node; });
    if (it == pairs.end()) return;
    state->thread->Loop().RemoveWatch(handle->Fd());
    pairs.erase(it);
}

template <class Copy>
uint32_t GetWaitHandleCount() {
    auto* state = GetDispatcherState<Copy>();
    return state ? static_cast<uint32_t>(state->thread->Loop().WatchCount()) : 0;
}

template <class Copy>
bool SetThreadCompletionPort(CKezThreadAsyncNodeIOCPT<Copy>* node) {
    auto* state = GetDispatcherState<Copy>();
    if (!state) return false;
    state->completionNode = node;
    // Mirrors completionNode for PostCompletion(), which may run on other threads and must not
    // read the node pointer itself.
    state->thread->hasCompletionPort.store(node != nullptr, std::memory_order_release);
    return true;
}

template <class Copy>
bool PostKeyToThread(uint64_t key) {
    auto* state = GetDispatcherState<Copy>();
    if (!state || !state->completionNode) {
        ReportThreadSystemErrorT<Copy>(294, 0);
        return false;
    }
    auto* item = new CKezSysThreadDataUIT<Copy>;
    item->kind = CKezSysThreadDataUIT<Copy>::kKindPostedKey;
    item->value = key;
    // Not waited, because Post() refuses a wait on the calling thread.
    if (state->thread->Post(item, false, false)) return true;
    ReportThreadSystemErrorT<Copy>(294, 0);
    return false;
}

template <class Copy>
bool AddThreadStorage(CKezThreadStorageUIT<Copy>* object) {
    auto* state = GetDispatcherState<Copy>();
    if (!state || !object) return false;
    state->storage.push_back(object);
    return true;
}

// The item's operator new ignores the requested size and hands out 96-byte blocks, so a larger
// item would write past its block.
static_assert(sizeof(CKezSysThreadDataUIT<CopyGlobal>) <= 96 &&
              sizeof(CKezSysThreadDataUIT<CopyWebRTC>) <= 96);

// The templates are defined in this file and not in the header, so a function used elsewhere must
// be listed here for both copies; one left out shows up as an undefined symbol at link time.
#define KEZ_INSTANTIATE_DISPATCHER(Copy)                                                     \
    template struct CKezSysThreadDataUIT<Copy>;                                              \
    template class CKezMainThreadUIT<Copy>;                                                  \
    template class CKezThreadUILibT<Copy>;                                                   \
    template class CKezThreadNodeUIT<Copy>;                                                  \
    template CKezDispatcherStateT<Copy>* GetDispatcherState<Copy>();                         \
    template KezPlatform::ThreadLoop* GetThreadLoop<Copy>();                                 \
    template CKezMainThreadUIT<Copy>* GetCurrentThreadObject<Copy>();                        \
    template bool AddWaitHandle<Copy>(KezPlatform::WaitEvent*, CKezThreadNodeUIT<Copy>*);    \
    template void RemoveWaitHandle<Copy>(KezPlatform::WaitEvent*, CKezThreadNodeUIT<Copy>*); \
    template uint32_t GetWaitHandleCount<Copy>();                                            \
    template bool SetThreadCompletionPort<Copy>(CKezThreadAsyncNodeIOCPT<Copy>*);            \
    template bool PostKeyToThread<Copy>(uint64_t);                                           \
    template bool AddThreadStorage<Copy>(CKezThreadStorageUIT<Copy>*);

KEZ_INSTANTIATE_DISPATCHER(CopyGlobal)
KEZ_INSTANTIATE_DISPATCHER(CopyWebRTC)

}  // namespace KezRuntime
