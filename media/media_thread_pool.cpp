/*
 * Turns monotonic time into ticks and spreads calls over media threads. The clock thread arms a
 * timer for the next deadline, OnClockWake asks TicksDue how many deadlines passed and posts that
 * many ticks to each busy thread, and the timer is armed again. PlaceCall reads the loads and lets
 * ChooseThread pick a thread or ask for a new one. The tick arithmetic has no lock, so while the
 * clock thread runs, no other thread may drive it.
 */
#include "media/media_thread_pool.h"

#include <time.h>

#include <chrono>
#include <vector>

#include "media/media_message.h"
#include "media/media_thread.h"
#include "platform/os_thread.h"
#include "runtime/dispatcher_thread.h"
#include "runtime/system_info.h"

namespace {

constexpr int32_t kErrorMediaThread = 203;

}  // namespace

int64_t MediaClockNowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// ---- the arithmetic ----

void CMediaThreadTick::StartClock(int64_t nowNs) {
    origin_ = nowNs;
    counted_ = 0;
    carry_ = 0;
}

// With the origin at 0 and 3 ticks counted, a reading at 105 ms gives 105 / 20 - 3 = 2 due and
// carries 5 ms; the next deadline is 120 ms.
int32_t CMediaThreadTick::TicksDue(int64_t nowNs) {
    const int64_t elapsed = nowNs - origin_;
    if (elapsed < 0) return 0;
    int64_t due = elapsed / kTickNs - counted_;
    // After a 10 s stall from a fresh start 500 ticks are due: the origin moves to 5 s, 250 are
    // counted, and the next deadline is 10.02 s.
    if (due > kMaxCatchUpTicks) {
        // Start over from this wake-up: the clock keeps its phase to it from now on.
        origin_ = nowNs - kMaxCatchUpTicks * kTickNs;
        counted_ = 0;
        due = kMaxCatchUpTicks;
    }
    if (due < 0) due = 0;
    counted_ += due;
    carry_ = nowNs - (origin_ + counted_ * kTickNs);
    return static_cast<int32_t>(due);
}

// ---- the clock thread ----

// Sleeps on its loop until the next deadline, tells the pool, and arms the next one.
// It runs at normal priority: it only posts, and a late wake-up is caught up.
class CMediaThreadPool::CClockThread final : public CKezThreadUILib {
  public:
    explicit CClockThread(CMediaThreadPool* pool) : pool_(pool) {}
    ~CClockThread() override { StopThread(); }

    void OnThreadStart() override {
        KezPlatform::UsePreciseTimers();
        pool_->StartClock(pool_->NowNs());
        Arm();
    }
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void*, uint64_t) override {}

  private:
    void Arm() {
        KezPlatform::ThreadLoop* loop = GetThreadLoop();
        if (!loop) return;
        const int64_t deadline = pool_->NextDeadlineNs();
        using Clock = KezPlatform::ThreadLoop::Clock;
        // The default time source is the loop's own clock, so the deadline is armed as it
        // stands; another source is mapped onto it from now.
        const Clock::time_point due = pool_->HasOwnTimeSource()
                                          ? Clock::now() + std::chrono::nanoseconds(deadline - pool_->NowNs())
                                          : Clock::time_point(std::chrono::nanoseconds(deadline));
        // Re-arming after OnClockWake aims at the deadline behind those just counted; arming first
        // would fire again for one already due.
        loop->AddTimerAt(due, [this] {
            pool_->OnClockWake();
            Arm();
        });
    }

    CMediaThreadPool* pool_;
};

// ---- the pool ----

CMediaThreadPool::CMediaThreadPool() = default;

CMediaThreadPool::~CMediaThreadPool() {
    Stop();
}

void CMediaThreadPool::SetTimeSource(TimeSource source) {
    source_ = std::move(source);
}

bool CMediaThreadPool::Start(bool runClock) {
    if (started_) return true;
    lastError_ = 0;
    limit_ = limitSetting_ ? limitSetting_ : GetProcessorCount();
    if (limit_ == 0) limit_ = 1;
    if (runClock) {
        clock_ = std::make_unique<CClockThread>(this);
        if (!clock_->StartThread("xMediaClockThread")) {
            clock_.reset();
            lastError_ = kErrorMediaThread;
            return false;
        }
    } else {
        StartClock(NowNs());
    }
    auto first = std::make_unique<CMediaThread>();
    if (!first->Start()) {
        clock_.reset();
        lastError_ = kErrorMediaThread;
        return false;
    }
    CMediaThreadList::Global().Add(std::move(first));
    started_ = true;
    return true;
}

void CMediaThreadPool::Stop() {
    // The clock stops first so that it posts no tick to a thread being deleted, and the slots are
    // cleared before their threads go.
    if (clock_) clock_->StopThread();
    clock_.reset();
    if (!started_) return;
    CMediaThreadSlot::ClearAll();
    CMediaThreadList::Global().StopAll();
    started_ = false;
}

// With loads 201 and 150 the second thread is taken; with 201 and 230 a limit of 4 asks for a new
// thread, and a limit of 2 gives index 0, the lower load.
int32_t CMediaThreadPool::ChooseThread(const uint32_t* loads, std::size_t count, uint32_t limit) {
    for (std::size_t i = 0; i < count; ++i)
        if (loads[i] <= kCallsPerThread) return static_cast<int32_t>(i);
    if (count < limit) return -1;
    std::size_t best = 0;
    for (std::size_t i = 1; i < count; ++i)
        if (loads[i] < loads[best]) best = i;
    return count ? static_cast<int32_t>(best) : -1;
}

CMediaThread* CMediaThreadPool::PlaceCall() {
    if (!started_) {
        lastError_ = kErrorMediaThread;
        return nullptr;
    }
    std::vector<CMediaThread*> threads;
    std::vector<uint32_t> loads;
    // The pointers stay valid after the walk, since threads leave the list only in StopAll.
    CMediaThreadList::Global().ForEach([&](CMediaThread* t) {
        threads.push_back(t);
        loads.push_back(t->GetLoad());
    });
    const int32_t chosen = ChooseThread(loads.data(), loads.size(), limit_);
    if (chosen >= 0) return threads[static_cast<std::size_t>(chosen)];
    auto fresh = std::make_unique<CMediaThread>();
    if (fresh->Start()) {
        CMediaThread* raw = fresh.get();
        CMediaThreadList::Global().Add(std::move(fresh));
        return raw;
    }
    // The error is set even though the call may still get the newest existing thread.
    lastError_ = kErrorMediaThread;
    return threads.empty() ? nullptr : threads.back();
}

void CMediaThreadPool::OnClockWake() {
    const int64_t now = NowNs();
    // Read before TicksDue, which moves the next deadline on.
    const int64_t firstDue = NextDeadlineNs();
    const int32_t ticks = TicksDue(now);
    if (observer_) observer_(now - firstDue, ticks);
    if (ticks <= 0) return;
    CMediaThreadList::Global().ForEach([&](CMediaThread* t) {
        if (!t->IsBusy()) return;
        // A failed post ends this thread's share; the other threads still get their ticks.
        for (int32_t i = 0; i < ticks; ++i)
            if (!t->PostMessageToThread(kMediaMsgTick, nullptr, CMediaThread::kStepsPerTick)) break;
    });
}
