/*
 * Implements two timers that call back on their own thread. The one-shot node arms a timer on the
 * thread's loop, and Expire runs OnTimer and arms the next one; a generation number ties each
 * armed callback to one start, so a stop or restart makes older callbacks harmless. The tick class
 * forwards the timers of a window, created on first use, to OnTick.
 */
#include "runtime/thread_timer.h"

#include "runtime/dispatcher_thread.h"

namespace KezRuntime {

template <class Copy>
CKezThreadTimerNodeUIT<Copy>::~CKezThreadTimerNodeUIT() {
    StopTimer();
    // Tells an Expire still on the call stack that the node is gone, so that it returns without
    // touching a member.
    if (destroyed_) *destroyed_ = true;
}

template <class Copy>
bool CKezThreadTimerNodeUIT<Copy>::StartTimer(uint32_t intervalMs) {
    StopTimer();
    KezPlatform::ThreadLoop* loop = GetThreadLoop<Copy>();
    if (!loop) return false;
    // The callback carries this number by value; after a later stop or restart generation_ differs
    // and Expire returns at once.
    const uint64_t generation = ++generation_;
    auto id =
        loop->AddTimer(std::chrono::milliseconds(intervalMs), [this, generation] { Expire(generation); });
    if (id == 0) return false;
    loop_ = loop;
    timerId_ = id;
    intervalMs_ = intervalMs;
    return true;
}

template <class Copy>
void CKezThreadTimerNodeUIT<Copy>::StopTimer() {
    // Only the arming thread can cancel; its loop clears every timer when it ends.
    if (timerId_ != 0 && KezPlatform::ThreadLoop::Current() == loop_) loop_->CancelTimer(timerId_);
    timerId_ = 0;
    intervalMs_ = -1;
    // Changes even with no timer pending: inside OnTimer timerId_ is already 0, and this step is
    // what keeps Expire from re-arming.
    ++generation_;
}

template <class Copy>
void CKezThreadTimerNodeUIT<Copy>::Expire(uint64_t generation) {
    if (generation != generation_) return;
    timerId_ = 0;
    bool destroyed = false;
    destroyed_ = &destroyed;
    OnTimer();
    if (destroyed) return;
    destroyed_ = nullptr;
    // Stopped (or restarted) from inside the callback: nothing to re-arm.
    if (generation != generation_) return;
    // Measured from the end of the callback: the period is interval + run time.
    const uint64_t next = generation_;
    timerId_ = loop_->AddTimer(std::chrono::milliseconds(intervalMs_), [this, next] { Expire(next); });
    // A failed re-arm must make IsRunning() false.
    if (timerId_ == 0) intervalMs_ = -1;
}

template <class Copy>
class CKezTimerTickLibT<Copy>::Window final : public KezPlatform::HostWindow {
  public:
    explicit Window(CKezTimerTickLibT* owner) : owner_(owner) {}
    ~Window() override { Destroy(); }

  protected:
    void OnWindowMessage(uint32_t, uint64_t, uint64_t) override {}
    void OnWindowTimer(uint32_t id) override { owner_->OnTick(id); }

  private:
    CKezTimerTickLibT* owner_;
};

template <class Copy>
CKezTimerTickLibT<Copy>::CKezTimerTickLibT() : window_(std::make_unique<Window>(this)) {}

template <class Copy>
CKezTimerTickLibT<Copy>::~CKezTimerTickLibT() {
    StopTimers();
}

template <class Copy>
bool CKezTimerTickLibT<Copy>::StartTimer(uint32_t id, uint32_t intervalMs) {
    if (!window_->IsCreated() && !window_->Create()) return false;
    return window_->SetTimer(id, std::chrono::milliseconds(intervalMs));
}

template <class Copy>
void CKezTimerTickLibT<Copy>::KillTimer(uint32_t id) {
    window_->KillTimer(id);
}

template <class Copy>
void CKezTimerTickLibT<Copy>::StopTimers() {
    // The window's timers die first, so no tick is delivered while it goes.
    window_->Destroy();
}

// The member bodies are defined here and not in the header, so both copies have to be instantiated
// here for other code to link.
template class CKezThreadTimerNodeUIT<CopyGlobal>;
template class CKezThreadTimerNodeUIT<CopyWebRTC>;
template class CKezTimerTickLibT<CopyGlobal>;
template class CKezTimerTickLibT<CopyWebRTC>;

}  // namespace KezRuntime
