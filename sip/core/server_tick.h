#pragma once
// The core's one periodic clock and the host's own timers.
//
// CMainServerTick fires every 500 ms on the SIP server thread: each firing is a
// half-second tick, and every second firing runs the whole-second schedule of tick codes
// 200 to 206 (1, 2, 10, 20, 30, 60 and 240 s), counted from the firings, never from a
// clock. CKezTeleTickWnd gives the host window-style timers of its own whose firings
// come back as OnKezTeleTick.
//
// CCoreClockSIP is the time the core reads (the system tick count plus a skew). The test
// hook AdvanceClock moves it and the firings forward together, running every firing that
// falls due in order; HoldTimer keeps the real timer from firing meanwhile, so a test
// counts only the firings it made.

#include <cstdint>

#include "runtime/thread_timer.h"

class CCoreClockSIP {
  public:
    // Milliseconds since the system started, as the core sees them.
    uint64_t NowMs() const;
    void Advance(uint64_t ms) { skewMs_ += ms; }
    uint64_t SkewMs() const { return skewMs_; }

  private:
    uint64_t skewMs_ = 0;
};

class CMainServerTick : public CKezThreadTimerNodeUI {
  public:
    static constexpr uint32_t kPeriodMs = 500;
    static constexpr int32_t kCodeSecond = 200;
    static constexpr int32_t kCode2s = 201;
    static constexpr int32_t kCode10s = 202;
    static constexpr int32_t kCode20s = 203;
    static constexpr int32_t kCode30s = 204;
    static constexpr int32_t kCode60s = 205;
    static constexpr int32_t kCode240s = 206;

    explicit CMainServerTick(CCoreClockSIP& clock) : clock_(clock) {}
    ~CMainServerTick() override { StopTimer(); }

    // Elapsed time 0, then the 500 ms timer on the calling (server) thread.
    bool Start();
    void Stop() { StopTimer(); }
    uint64_t ElapsedMs() const { return elapsedMs_; }

    // Test hooks: moves the clock forward by `spanMs` and runs the firings that fall due
    // in it (a remainder below 500 ms waits for the next call); and holds or releases the
    // real timer.
    void AdvanceClock(uint64_t spanMs);
    void HoldTimer(bool hold) { held_ = hold; }
    bool IsTimerHeld() const { return held_; }

    void OnTimer() override;

  protected:
    // Every firing, with the elapsed milliseconds.
    virtual void OnHalfSecondTick(uint64_t elapsedMs) = 0;
    // The codes of a whole second, in ascending order.
    virtual void OnServerTick(int32_t code) = 0;

  private:
    void Fire();
    void OnSecond(uint64_t seconds);
    void OnMinute(uint64_t minutes);

    CCoreClockSIP& clock_;
    uint64_t elapsedMs_ = 0;
    uint64_t carryMs_ = 0;
    bool held_ = false;
};

class CKezTeleTickWnd : public CKezTimerTickLib {
  public:
    // Intervals are taken between 10 ms and 2^31-1 ms, as window timers take them.
    static constexpr uint32_t kMinIntervalMs = 10;
    static constexpr uint32_t kMaxIntervalMs = 0x7FFFFFFF;

    ~CKezTeleTickWnd() override { StopTimers(); }
    void StartTeleTick(int32_t tick, int32_t intervalMs);
    void StopTeleTick(int32_t tick) { KillTimer(static_cast<uint32_t>(tick)); }
    void StopTeleTicks() { StopTimers(); }

  protected:
    virtual void OnTeleTick(int32_t tick) = 0;

  private:
    void OnTick(uint32_t id) final { OnTeleTick(static_cast<int32_t>(id)); }
};
