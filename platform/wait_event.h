#pragma once
// An event handle on an eventfd: set from any thread, waited on directly or watched by a
// thread loop (its fd turns readable while the event is set).

#include <chrono>

namespace KezPlatform {

class WaitEvent {
  public:
    // An auto-reset event is reset by the wait (or the loop's watch) that sees it set; a
    // manual-reset event stays set until Reset().
    explicit WaitEvent(bool manualReset = false, bool initiallySet = false);
    ~WaitEvent();
    WaitEvent(const WaitEvent&) = delete;
    WaitEvent& operator=(const WaitEvent&) = delete;

    bool IsValid() const { return fd_ >= 0; }
    bool IsManualReset() const { return manual_; }
    int Fd() const { return fd_; }

    void Set();
    void Reset();
    // True when the event was set within `timeout` (negative: no limit).
    bool Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    // For a watcher that saw the fd readable: consumes the signal of an auto-reset event.
    void Consume();

  private:
    int fd_ = -1;
    bool manual_;
};

}  // namespace KezPlatform
