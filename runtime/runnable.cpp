#include "runtime/runnable.h"

namespace KezRuntime {

template <class Copy>
CKezRunnableUILibT<Copy>::~CKezRunnableUILibT() {
    std::lock_guard<Mutex> g(lock_);
    UnregisterLocked();
}

template <class Copy>
void CKezRunnableUILibT<Copy>::UnregisterLocked() {
    if (detached_) return;
    detached_ = true;
    // Once the bound thread has ended (its object may be gone too) the thread has
    // dropped the registration itself.
    if (registration_ && !registration_->ended.load(std::memory_order_acquire)) {
        // Calls already queued find no runnable and are dropped; the unregister item takes
        // the registration off the thread's list (the queued calls keep it alive).
        registration_->runnable.store(nullptr, std::memory_order_release);
        auto* item = new CKezSysThreadDataUIT<Copy>;
        item->kind = kKindRunnable;
        item->unregister = true;
        item->registration = registration_;
        // Refused only by an ending thread, which drops the registration itself.
        thread_->Post(item, false, false);
    }
    registration_.reset();
    thread_ = nullptr;
}

template <class Copy>
bool CKezRunnableUILibT<Copy>::AttachToCurrentThread() {
    std::lock_guard<Mutex> g(lock_);
    UnregisterLocked();
    auto* state = GetDispatcherState<Copy>();
    if (!state) return false;
    auto reg = std::make_shared<CKezRunnableRegistrationT<Copy>>();
    reg->runnable.store(this, std::memory_order_release);
    state->registrations.push_back(reg);
    registration_ = std::move(reg);
    thread_ = state->thread;
    detached_ = false;
    return true;
}

template <class Copy>
void CKezRunnableUILibT<Copy>::DetachThread() {
    std::lock_guard<Mutex> g(lock_);
    UnregisterLocked();
}

template <class Copy>
bool CKezRunnableUILibT<Copy>::IsAttached() const {
    std::lock_guard<Mutex> g(lock_);
    return !detached_ && !registration_->ended.load(std::memory_order_acquire);
}

template <class Copy>
bool CKezRunnableUILibT<Copy>::PostRunnable(int32_t id, void* pointer, uint64_t value,
                                            CKezRunnableNodeUIT<Copy>* node) {
    return Post(id, pointer, value, node, false);
}

template <class Copy>
bool CKezRunnableUILibT<Copy>::Post(int32_t id, void* pointer, uint64_t value,
                                    CKezRunnableNodeUIT<Copy>* node, bool direct) {
    auto post = [&] {
        if (detached_ || registration_->ended.load(std::memory_order_acquire)) return false;
        auto* item = new CKezSysThreadDataUIT<Copy>;
        item->kind = kKindRunnable;
        item->registration = registration_;
        item->id = id;
        item->pointer = pointer;
        item->value = value;
        item->node = node;
        return thread_->Post(item, direct, false);
    };
    if constexpr (kSharedPosting) {
        std::shared_lock<Mutex> g(lock_);
        return post();
    } else {
        std::lock_guard<Mutex> g(lock_);
        return post();
    }
}

template class CKezRunnableUILibT<CopyGlobal>;
template class CKezRunnableUILibT<CopyWebRTC>;

}  // namespace KezRuntime
