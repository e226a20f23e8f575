#pragma once
// The timed sends of a call and the tick list that drives them: keep-alive silence after
// remote media (it opens NAT bindings toward the peer) and the queued RFC 2833 packets,
// one per 10 ms step.

#include <cstdint>
#include <vector>

class CMediaTickList;

class CCallTempTick {
  public:
    static constexpr int32_t kKeepAliveSteps = 10;

    CCallTempTick() = default;
    virtual ~CCallTempTick();
    CCallTempTick(const CCallTempTick&) = delete;
    CCallTempTick& operator=(const CCallTempTick&) = delete;

    // Remote media: the next ten keep-alive steps may send silence.
    void StartKeepAlive() { keepAliveCount_ = kKeepAliveSteps; }
    // A digit was queued: its packets and pause need this many steps.
    void AddEventSteps(int32_t steps) { eventCount_ += steps; }
    void ClearTimedSteps() { keepAliveCount_ = eventCount_ = 0; }
    int32_t GetKeepAliveCount() const { return keepAliveCount_; }
    int32_t GetEventCount() const { return eventCount_; }
    bool NeedsTicks() const { return keepAliveCount_ > 0 || eventCount_ > 0; }
    bool IsInTickList() const { return tickList_ != nullptr; }

  protected:
    // A keep-alive step (every second step of the list); `ms` is the list's clock.
    virtual void OnKeepAliveTick(uint32_t ms) = 0;
    // An event step: the next queued RFC 2833 packet, if any.
    virtual void OnEventTick() = 0;

  private:
    friend class CMediaTickList;
    // One step of the list; false once the call needs no more.
    bool TimedStep(bool keepAliveStep, uint32_t ms);

    int32_t keepAliveCount_ = 0;
    int32_t eventCount_ = 0;
    CMediaTickList* tickList_ = nullptr;
};

// The calls of one media thread that need per-step service. The alternating flag flips
// once per step, so every call on the list sees the same keep-alive steps.
class CMediaTickList {
  public:
    CMediaTickList() = default;
    ~CMediaTickList();
    CMediaTickList(const CMediaTickList&) = delete;
    CMediaTickList& operator=(const CMediaTickList&) = delete;

    // Appends a call that is not on a list yet.
    void Add(CCallTempTick* call);
    void Remove(CCallTempTick* call);
    // One 10 ms step: every call's timed step in list order; calls with nothing left
    // leave the list; the flag flips; the clock grows by 10.
    void Step();

    bool GetFlag() const { return flag_; }
    uint32_t GetMs() const { return ms_; }
    std::size_t GetCount() const;

  private:
    std::vector<CCallTempTick*> calls_;
    bool flag_ = true;
    uint32_t ms_ = 0;
    bool stepping_ = false;
};
