#pragma once
// Runnables: objects bound to one dispatcher thread. Any thread may post a runnable a
// call; the call runs on the bound thread, in posting order, through that thread's
// normal or direct queue. Calls still queued when the runnable detaches are dropped and
// their node objects deleted.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>

#include "runtime/dispatcher_thread.h"

namespace KezRuntime {

// The data object that travels with a posted call. The bound thread deletes it after
// OnRunnable returned, or instead of running the call.
template <class Copy>
class CKezRunnableNodeUIT {
  public:
    virtual ~CKezRunnableNodeUIT() = default;
};

template <class Copy>
class CKezRunnableUILibT {
  public:
    CKezRunnableUILibT() = default;
    virtual ~CKezRunnableUILibT();
    CKezRunnableUILibT(const CKezRunnableUILibT&) = delete;
    CKezRunnableUILibT& operator=(const CKezRunnableUILibT&) = delete;

    // Detaches, then binds to the calling dispatcher thread of this copy; false on any
    // other thread.
    bool AttachToCurrentThread();
    // Unbinds; calls still queued are dropped on the thread (their nodes deleted).
    void DetachThread();
    // Queues a call without waiting. False when detached (or the bound thread ended);
    // the node then stays the caller's.
    bool PostRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUIT<Copy>* node);
    // The same through the bound thread's direct queue (the global copy only).
    bool PostRunnableDirect(int32_t id, void* pointer, uint64_t value,
                            CKezRunnableNodeUIT<Copy>* node) requires std::is_same_v<Copy, CopyGlobal> {
        return Post(id, pointer, value, node, true);
    }
    bool IsAttached() const;

    virtual void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUIT<Copy>* node) = 0;

  private:
    // Posts from many threads do not block each other in the WebRTC copy.
    static constexpr bool kSharedPosting = std::is_same_v<Copy, CopyWebRTC>;
    using Mutex = std::conditional_t<kSharedPosting, std::shared_mutex, std::mutex>;

    bool Post(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUIT<Copy>* node, bool direct);
    void UnregisterLocked();

    mutable Mutex lock_;
    std::shared_ptr<CKezRunnableRegistrationT<Copy>> registration_;
    CKezMainThreadUIT<Copy>* thread_ = nullptr;
    bool detached_ = true;
};

}  // namespace KezRuntime

using CKezRunnableNodeUI = KezRuntime::CKezRunnableNodeUIT<KezRuntime::CopyGlobal>;
using CKezRunnableUILib = KezRuntime::CKezRunnableUILibT<KezRuntime::CopyGlobal>;

namespace KezSystemWebRTC {
using CKezRunnableNodeUI = KezRuntime::CKezRunnableNodeUIT<KezRuntime::CopyWebRTC>;
using CKezRunnableUILib = KezRuntime::CKezRunnableUILibT<KezRuntime::CopyWebRTC>;
}  // namespace KezSystemWebRTC
