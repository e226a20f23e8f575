#pragma once
// The pool of media threads and the 20 ms media clock. The clock thread wakes at
// absolute deadlines t0 + k * 20 ms and, for every deadline that passed, posts one tick
// to each media thread that carries a call: a late wake-up is caught up tick by tick,
// and the time past the last deadline is carried, never split into a partial tick, so
// the clock does not drift however late it wakes. New calls go to the first thread
// with room, a new thread while there are fewer than processors, else the least loaded.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class CMediaThread;

// Nanoseconds on CLOCK_MONOTONIC.
int64_t MediaClockNowNs();

// The clock's arithmetic: which deadlines passed, and what is carried.
class CMediaThreadTick {
  public:
    static constexpr int64_t kTickNs = 20'000'000;
    // A stall longer than this (a suspended machine) is not made up beyond it: the clock
    // starts again from the wake-up rather than flooding the media threads.
    static constexpr int32_t kMaxCatchUpTicks = 250;

    // The first deadline is one period after `nowNs`.
    void StartClock(int64_t nowNs);
    // The number of deadlines passed since the last call (at most kMaxCatchUpTicks).
    int32_t TicksDue(int64_t nowNs);
    // The next deadline not yet passed.
    int64_t NextDeadlineNs() const { return origin_ + (counted_ + 1) * kTickNs; }
    // Time past the last passed deadline at the last reading.
    int64_t GetCarryNs() const { return carry_; }
    int64_t GetTicksCounted() const { return counted_; }

  private:
    int64_t origin_ = 0;
    int64_t counted_ = 0;
    int64_t carry_ = 0;
};

class CMediaThreadPool : public CMediaThreadTick {
  public:
    // A thread takes new calls while it carries at most this many.
    static constexpr uint32_t kCallsPerThread = 200;
    using TimeSource = std::function<int64_t()>;
    // Called on the clock thread at each wake: how late it woke past the first deadline
    // due, and how many ticks it posted.
    using ClockObserver = std::function<void(int64_t lateNs, int32_t ticks)>;

    CMediaThreadPool();
    ~CMediaThreadPool();
    CMediaThreadPool(const CMediaThreadPool&) = delete;
    CMediaThreadPool& operator=(const CMediaThreadPool&) = delete;

    // Set before Start. The processor limit caps the number of media threads (0: the
    // processors this process may run on); the time source replaces CLOCK_MONOTONIC.
    void SetProcessorLimit(uint32_t limit) { limitSetting_ = limit; }
    void SetTimeSource(TimeSource source);
    void SetClockObserver(ClockObserver observer) { observer_ = std::move(observer); }

    // Starts the clock thread (unless `runClock` is false: the caller then drives
    // OnClockWake itself), reads the processor limit and starts the first media thread.
    // False with error 203 when a thread cannot start (nothing is left running).
    bool Start(bool runClock = true);
    // Stops the clock, clears every call's thread slot, stops and deletes every thread.
    void Stop();
    bool IsStarted() const { return started_; }

    // The thread a new call goes to; null (error 203) when none can take it.
    CMediaThread* PlaceCall();
    // One wake of the clock: the ticks due by the time source go to every busy thread.
    void OnClockWake();

    // Placement over the threads' loads in creation order: the index of the thread to
    // take, or -1 to start a new thread.
    static int32_t ChooseThread(const uint32_t* loads, std::size_t count, uint32_t limit);

    uint32_t GetProcessorLimit() const { return limit_; }
    int32_t GetLastError() const { return lastError_; }
    int64_t NowNs() const { return source_ ? source_() : MediaClockNowNs(); }
    bool HasOwnTimeSource() const { return static_cast<bool>(source_); }

  private:
    class CClockThread;

    TimeSource source_;
    ClockObserver observer_;
    std::unique_ptr<CClockThread> clock_;
    uint32_t limitSetting_ = 0;
    uint32_t limit_ = 1;
    int32_t lastError_ = 0;
    bool started_ = false;
};
