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
    // Both channels carry a record; the queue delivers them in the order of the channels.
    void OnWindowMessage(uint32_t message, uint64_t wparam, uint64_t lparam) override {
        if (owner_) {
            owner_->Deliver(reinterpret_cast<Record*>(lparam));
        } else {
            OnWindowDiscard(message, wparam, lparam);
        }
    }
    void OnWindowDiscard(uint32_t, uint64_t, uint64_t lparam) override {
        delete reinterpret_cast<Record*>(lparam);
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
    // OnEvent is gone with the derived part: what is still queued is freed undelivered.
    window_->Detach();
    window_->Destroy();
    window_.reset();
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::CreateEventWindow() {
    DestroyEventWindow();
    return window_->Create();
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::DestroyEventWindow() {
    // Delivers the records of both channels still queued for the window (on its thread;
    // elsewhere they are freed undelivered).
    window_->Destroy();
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::HasEventWindow() const {
    return window_->IsCreated();
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::PostEvent(int32_t id, void* pointer, uint64_t value) {
    return Queue(kEventMessage, id, pointer, value);
}

template <class Copy>
bool CKezRunnableEventUILibT<Copy>::Queue(uint32_t message, int32_t id, void* pointer, uint64_t value) {
    auto* record = new Record{id, pointer, value};
    const auto lparam = reinterpret_cast<uint64_t>(record);
    if (message == kEventMessage ? window_->Post(message, 0, lparam)
                                 : window_->PostOrdered(message, 0, lparam))
        return true;
    delete record;
    return false;
}

template <class Copy>
void CKezRunnableEventUILibT<Copy>::Deliver(Record* record) {
    std::unique_ptr<Record> owned(record);
    OnEvent(record->id, record->pointer, record->value);
}

template class CKezRunnableEventUILibT<CopyGlobal>;
template class CKezRunnableEventUILibT<CopyWebRTC>;

}  // namespace KezRuntime
