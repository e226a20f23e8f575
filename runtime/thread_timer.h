#pragma once
// Timers that fire on the thread that started them, so their callbacks need no lock
// against the objects of that thread.
//
// CKezThreadTimerNodeUI: a one-shot timer of a dispatcher thread's loop, re-armed after
// each callback, so the period is the interval plus the callback's run time.
// CKezTimerTickLib: repeating window-style ticks on the calling thread's host queue
// (pumped by the loop on a dispatcher thread, by the host elsewhere).

#include <cstdint>
#include <memory>

#include "platform/host_event_queue.h"
#include "platform/thread_loop.h"
#include "runtime/runtime_copy.h"

namespace KezRuntime {

template <class Copy>
class CKezThreadTimerNodeUIT {
  public:
    CKezThreadTimerNodeUIT() = default;
    virtual ~CKezThreadTimerNodeUIT();
    CKezThreadTimerNodeUIT(const CKezThreadTimerNodeUIT&) = delete;
    CKezThreadTimerNodeUIT& operator=(const CKezThreadTimerNodeUIT&) = delete;

    // Arms the timer on the calling dispatcher thread (stopping a running one first).
    // False off a dispatcher thread of this copy.
    bool StartTimer(uint32_t intervalMs);
    // Cancels the timer; from inside OnTimer it stays stopped. Call it on the arming
    // thread.
    void StopTimer();
    bool IsRunning() const { return intervalMs_ >= 0; }
    int64_t IntervalMs() const { return intervalMs_; }

    virtual void OnTimer() = 0;

  private:
    void Expire(uint64_t generation);

    KezPlatform::ThreadLoop* loop_ = nullptr;
    KezPlatform::ThreadLoop::TimerId timerId_ = 0;
    int64_t intervalMs_ = -1;
    uint64_t generation_ = 0;    // a restart inside OnTimer must not be re-armed twice
    bool* destroyed_ = nullptr;  // set while OnTimer runs: the node may delete itself
};

template <class Copy>
class CKezTimerTickLibT {
  public:
    CKezTimerTickLibT();
    virtual ~CKezTimerTickLibT();
    CKezTimerTickLibT(const CKezTimerTickLibT&) = delete;
    CKezTimerTickLibT& operator=(const CKezTimerTickLibT&) = delete;

    // Creates the tick window on the calling thread if there is none, then sets a
    // repeating timer; the same id replaces the old timer.
    bool StartTimer(uint32_t id, uint32_t intervalMs);
    void KillTimer(uint32_t id);
    // Stops every tick (ticks already due are dropped) and destroys the window; the
    // next StartTimer makes a new one.
    void StopTimers();

    virtual void OnTick(uint32_t /*id*/) {}

  private:
    class Window;
    std::unique_ptr<Window> window_;
};

}  // namespace KezRuntime

using CKezThreadTimerNodeUI = KezRuntime::CKezThreadTimerNodeUIT<KezRuntime::CopyGlobal>;
using CKezTimerTickLib = KezRuntime::CKezTimerTickLibT<KezRuntime::CopyGlobal>;
namespace KezSystemWebRTC {
using CKezThreadTimerNodeUI = KezRuntime::CKezThreadTimerNodeUIT<KezRuntime::CopyWebRTC>;
using CKezTimerTickLib = KezRuntime::CKezTimerTickLibT<KezRuntime::CopyWebRTC>;
}  // namespace KezSystemWebRTC
