#pragma once
// A dispatcher thread's list of retired objects and the timer that frees them. Objects
// that finish inside their own events (HTTPS requests, call set-ups) cannot be freed
// there; they are appended here instead. Each expiry of the timer marks the unmarked ones
// and deletes the marked ones, so an object lives one to two periods after retirement (or
// up to one once it marked itself). The list belongs to its thread and deletes what it
// still holds when that thread ends.

#include <atomic>
#include <cstdint>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_list.h"
#include "runtime/thread_timer.h"

namespace KezSystemWebRTC {

// T has HasSweepMark(), SetSweepMark() and kSweepMs, the default period.
template <class T>
class CRetiredSweepWebRTC final : public CKezThreadStorageUI, public CKezThreadTimerNodeUI {
  public:
    ~CRetiredSweepWebRTC() override {
        if (current_ == this) current_ = nullptr;
        StopTimer();
        while (!retired_.IsEmpty()) delete retired_.RemoveHead();
    }

    // The calling thread's list, made (and its timer started with the current period)
    // when `create` is set and there is none; null off a dispatcher thread of the AI side,
    // and once the thread has begun to end.
    static CRetiredSweepWebRTC* ForCurrentThread(bool create) {
        if (!KezRuntime::GetDispatcherState<KezRuntime::CopyWebRTC>()) return nullptr;
        // Once the loop has ended the thread is deleting its storage: no list is added then.
        if (current_ || !create || !KezPlatform::ThreadLoop::Current()) return current_;
        auto* list = new CRetiredSweepWebRTC;
        if (!AddThreadStorage(list)) {
            delete list;
            return nullptr;
        }
        current_ = list;
        list->StartTimer(periodMs_.load(std::memory_order_relaxed));
        return list;
    }

    // Appends `object`, or deletes it at once on a thread that has no list.
    static void Retire(T* object) {
        if (CRetiredSweepWebRTC* list = ForCurrentThread(true))
            list->retired_.AddTail(object);
        else
            delete object;
    }

    // The period of lists made from now on.
    static void SetPeriodMs(uint32_t ms) { periodMs_.store(ms, std::memory_order_relaxed); }

    int32_t GetRetiredCount() const { return static_cast<int32_t>(retired_.GetCount()); }

    void OnTimer() override {
        auto* node = retired_.GetHeadPosition();
        while (node) {
            auto* next = node->next;
            if (node->element->HasSweepMark())
                delete retired_.RemoveAt(node);
            else
                node->element->SetSweepMark();
            node = next;
        }
    }

  private:
    CRetiredSweepWebRTC() = default;

    static inline std::atomic<uint32_t> periodMs_{T::kSweepMs};
    static thread_local CRetiredSweepWebRTC* current_;
    CKezList<T*> retired_;
};

template <class T>
thread_local CRetiredSweepWebRTC<T>* CRetiredSweepWebRTC<T>::current_ = nullptr;

}  // namespace KezSystemWebRTC
