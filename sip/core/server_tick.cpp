/*
 * Turns timer firings into a cascade of tick callbacks. Fire adds 500 ms and calls OnSecond on
 * whole seconds, which calls OnMinute on whole minutes. Real firings enter through OnTimer and
 * made ones through AdvanceClock, and both end in Fire.
 */
#include "sip/core/server_tick.h"

#include "sip/message/sip_identifiers.h"

uint64_t CCoreClockSIP::NowMs() const {
    return TickCountSIP() + skewMs_;
}

bool CMainServerTick::Start() {
    elapsedMs_ = 0;
    carryMs_ = 0;
    return StartTimer(kPeriodMs);
}

void CMainServerTick::OnTimer() {
    if (held_) return;
    carryMs_ = 0;
    Fire();
}

void CMainServerTick::AdvanceClock(uint64_t spanMs) {
    // carryMs_ is the time since the last firing; each firing that falls due runs with the
    // clock at its own moment.
    while (carryMs_ + spanMs >= kPeriodMs) {
        // With carryMs_ at 200 and a span of 1000, the steps are 300 and 500, each with a firing,
        // and the last 200 become the new carry.
        const uint64_t step = kPeriodMs - carryMs_;
        clock_.Advance(step);
        spanMs -= step;
        carryMs_ = 0;
        Fire();
    }
    clock_.Advance(spanMs);
    carryMs_ += spanMs;
}

void CMainServerTick::Fire() {
    elapsedMs_ += kPeriodMs;
    OnHalfSecondTick(elapsedMs_);
    if (elapsedMs_ % 1000 == 0) OnSecond(elapsedMs_ / 1000);
}

void CMainServerTick::OnSecond(uint64_t seconds) {
    OnServerTick(kCodeSecond);
    if (seconds % 2 == 0) OnServerTick(kCode2s);
    if (seconds % 10 == 0) OnServerTick(kCode10s);
    if (seconds % 20 == 0) OnServerTick(kCode20s);
    if (seconds % 30 == 0) OnServerTick(kCode30s);
    if (seconds % 60 == 0) OnMinute(seconds / 60);
}

void CMainServerTick::OnMinute(uint64_t minutes) {
    OnServerTick(kCode60s);
    if (minutes % 4 == 0) OnServerTick(kCode240s);
}

void CKezTeleTickWnd::StartTeleTick(int32_t tick, int32_t intervalMs) {
    // A negative interval turns into a huge unsigned one and ends at the maximum: -1 becomes
    // 0x7FFFFFFF, while 0 becomes 10.
    uint32_t interval = static_cast<uint32_t>(intervalMs);
    if (interval < kMinIntervalMs) interval = kMinIntervalMs;
    if (interval > kMaxIntervalMs) interval = kMaxIntervalMs;
    StartTimer(static_cast<uint32_t>(tick), interval);
}
