/*
 * Counts down the timed sends of calls from one shared 10 ms step. A call and its list point at
 * each other, so the destructor of either one breaks the link. Step serves the calls, drops those
 * whose counters ran out, and tolerates callbacks that add or remove calls during the walk.
 */
#include "media/call_temp_tick.h"

#include <algorithm>

CCallTempTick::~CCallTempTick() {
    if (tickList_) tickList_->Remove(this);
}

bool CCallTempTick::TimedStep(bool keepAliveStep, uint32_t ms) {
    if (keepAliveStep && keepAliveCount_ > 0) {
        // Counting down before the callback lets the callback start a new count without losing a
        // step of it.
        --keepAliveCount_;
        OnKeepAliveTick(ms);
    }
    if (eventCount_ > 0) {
        --eventCount_;
        OnEventTick();
    }
    return NeedsTicks();
}

CMediaTickList::~CMediaTickList() {
    for (CCallTempTick* call : calls_)
        if (call) call->tickList_ = nullptr;
}

void CMediaTickList::Add(CCallTempTick* call) {
    if (!call || call->tickList_) return;
    call->tickList_ = this;
    calls_.push_back(call);
}

void CMediaTickList::Remove(CCallTempTick* call) {
    if (!call || call->tickList_ != this) return;
    call->tickList_ = nullptr;
    auto it = std::find(calls_.begin(), calls_.end(), call);
    if (it == calls_.end()) return;
    // During a step the slot is only emptied, so the walk stays valid.
    if (stepping_)
        *it = nullptr;
    else
        calls_.erase(it);
}

void CMediaTickList::Step() {
    stepping_ = true;
    // Calls added by a timed step wait for the next step.
    const std::size_t n = calls_.size();
    // Indexing survives a callback's Add, which may reallocate the vector and would invalidate an
    // iterator.
    for (std::size_t i = 0; i < n; ++i) {
        CCallTempTick* call = calls_[i];
        // The slot is compared again because the callback may have removed the call, or removed
        // and re-added it in a later slot; clearing tickList_ then would break the new entry.
        if (call && !call->TimedStep(flag_, ms_) && calls_[i] == call) {
            call->tickList_ = nullptr;
            calls_[i] = nullptr;
        }
    }
    stepping_ = false;
    calls_.erase(std::remove(calls_.begin(), calls_.end(), nullptr), calls_.end());
    // The flag starts true, so a call listed from the start gets its ten keep-alives at ms 0, 20
    // and so on to 180.
    flag_ = !flag_;
    ms_ += 10;
}

std::size_t CMediaTickList::GetCount() const {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(), [](auto* c) { return c; }));
}
