#include "runtime/event_window.h"

namespace KezRuntime {

template <class Copy>
class CKezRunnableEventUILibT<Copy>::Window final : public KezPlatform::HostWindow {
  public:
    explicit Window(CKezRunnableEventUILibT* owner) : owner_(owner) {}
    ~Window() override {
        // Unbinding drops nothing of ours: records still queued are freed here.
        Detach();
    }
    void Detach() { owner_ = nullptr; }

  protected:
    void OnWindowMessage(uint32_t message, uint64_t, uint64_t lparam) override {
        if (owner_) {
            owner_->OnWindowMessage(message, lparam);
        } else {
            OnWindowDiscard(message, 0, lparam);
        }
    }
    void OnWindowDiscard(uint32_t message, uint64_t, uint64_t lparam) override {
        if (message == kEventMessage) delete reinterpret_cast<Record*>(lparam);
    }

  private:
    CKezRunnableEventUILibT* owner_;
};

template <class Copy>
CKezRunnableEventUILibT<Copy>::CKezRunnableEventUILibT() : window_(std::make_unique<Window>(this)) {
    static_assert(sizeof(Record) <= kRecordBlock);
}

template <class Copy>
CKezRunnableEventUILibT<Copy>::~CKezRunnableEventUILibT() {
    {
        std::lock_guard<std::mutex> g(orderedLock_);
        open_ = false;
    }
    // OnEvent is gone with the derived part: what is still queued is freed undelivered.
    window_->Detach();
    window_->Destroy();
    window_.reset();
    for (Record* r : ordered_) delete r;
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::CreateEventWindow() {
    DestroyEventWindow();
    if (!window_->Create()) return false;
    std::lock_guard<std::mutex> g(orderedLock_);
    open_ = true;
    return true;
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::DestroyEventWindow() {
    {
        std::lock_guard<std::mutex> g(orderedLock_);
        open_ = false;
    }
    const bool onWindowThread = window_->IsOwnerThread();
    // Delivers the records and wake-ups still queued for the window (on its thread).
    window_->Destroy();
    // An ordered record whose wake-up could not be posted any more is delivered too: it
    // was accepted, so it is not lost. Off the window's thread nothing may be delivered.
    std::deque<Record*> left;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(orderedLock_);
            if (ordered_.empty()) break;
            if (!onWindowThread) {
                left.swap(ordered_);
                orderedCount_.store(0, std::memory_order_relaxed);
                break;
            }
        }
        DeliverOneOrdered();
    }
    for (Record* r : left) delete r;
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::HasEventWindow() const {
    return window_->IsCreated();
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::PostEvent(int32_t id, void* pointer, uint64_t value) {
    auto* record = new Record{id, pointer, value};
    if (window_->Post(kEventMessage, 0, reinterpret_cast<uint64_t>(record))) return true;
    delete record;
    return false;
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::QueueOrdered(int32_t id, void* pointer, uint64_t value) {
    {
        std::lock_guard<std::mutex> g(orderedLock_);
        if (!open_) return false;
        ordered_.push_back(new Record{id, pointer, value});
        orderedCount_.fetch_add(1, std::memory_order_release);
    }
    // A lost wake-up is made up by the next delivery of either channel, or by destroy.
    window_->Post(kEventWakeMessage, 0, 0);
    return true;
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::OnWindowMessage(uint32_t message, uint64_t lparam) {
    if (message == kEventMessage) {
        DeliverOneOrdered();
        Deliver(reinterpret_cast<Record*>(lparam));
    } else if (message == kEventWakeMessage) {
        DeliverOneOrdered();
    }
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::DeliverOneOrdered() {
    // Most deliveries find the ordered list empty: skip its lock then.
    if (orderedCount_.load(std::memory_order_acquire) == 0) return;
    Record* record = nullptr;
    {
        std::lock_guard<std::mutex> g(orderedLock_);
        if (ordered_.empty()) return;
        record = ordered_.front();
        ordered_.pop_front();
        orderedCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    Deliver(record);
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::Deliver(Record* record) {
    std::unique_ptr<Record> owned(record);
    OnEvent(record->id, record->pointer, record->value);
}

template class CKezRunnableEventUILibT<CopyGlobal>;
template class CKezRunnableEventUILibT<CopyWebRTC>;

}  // namespace KezRuntime
