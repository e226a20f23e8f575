#pragma once
// The media threads of the SIP side ("xMediaThread"). Each carries a list of calls and
// runs, for every 20 ms tick of the media clock, two 10 ms steps of every call on it;
// between ticks it runs the messages posted for its calls and the datagrams and pipe
// messages of their sockets, which are attached to its loop.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "media/call_play_wave.h"
#include "media/call_temp_tick.h"
#include "runtime/dispatcher_thread.h"

class CCallRTP;

class CMediaThread final : public CKezThreadUILib {
  public:
    static constexpr const char* kThreadName = "xMediaThread";
    // Steps of 10 ms a clock tick runs.
    static constexpr int32_t kStepsPerTick = 2;

    CMediaThread() = default;
    ~CMediaThread() override;

    // Starts the thread and raises it to the highest priority the process may set.
    bool Start();

    // Posting side. The load is the call count the thread reported in its last reply.
    uint32_t GetLoad() const { return load_.load(std::memory_order_acquire); }
    void SetLoad(uint32_t load) { load_.store(load, std::memory_order_release); }
    // True while the thread carries a call: only busy threads get clock ticks.
    bool IsBusy() const { return busy_.load(std::memory_order_acquire); }
    // Ticks run so far (for the clock's tests and the bench).
    uint64_t GetTicksRun() const { return ticksRun_.load(std::memory_order_relaxed); }

    // ---- on the thread ----
    // Adds a call to the end of the call list (once).
    void AddCall(CCallRTP* call);
    // Takes a call off the call list and the tick list.
    void RemoveCall(CCallRTP* call);
    uint32_t GetCallCount() const { return static_cast<uint32_t>(calls_.size()); }
    CMediaTickList* GetTickList() { return tickList_.get(); }
    CMediaWaveThread* GetWaveThread() { return waveThread_.get(); }

    void OnThreadStart() override;
    void OnThreadStop() override;
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

  private:
    void RunSteps(int32_t steps);

    std::atomic<uint32_t> load_{0};
    std::atomic<bool> busy_{false};
    std::atomic<uint64_t> ticksRun_{0};
    // Thread-owned: made when the thread starts, freed when it stops.
    std::vector<CCallRTP*> calls_;
    std::unique_ptr<CMediaTickList> tickList_;
    std::unique_ptr<CMediaWaveThread> waveThread_;
};

// The process-wide list of media threads, in creation order, under a reader/writer
// lock: shared for walking (placement, the clock's ticks), exclusive for adding and for
// stopping.
class CMediaThreadList {
  public:
    static CMediaThreadList& Global();

    // Walks the threads under the shared lock.
    template <class F>
    void ForEach(F&& f) const {
        std::shared_lock<std::shared_mutex> lock(lock_);
        for (const auto& t : threads_) f(t.get());
    }
    std::size_t GetCount() const;
    void Add(std::unique_ptr<CMediaThread> thread);
    // Stops and deletes every thread.
    void StopAll();

  private:
    CMediaThreadList() = default;
    mutable std::shared_mutex lock_;
    std::vector<std::unique_ptr<CMediaThread>> threads_;
};

// A call's media thread, or none. Every slot is registered process-wide so that stopping
// the pool can clear each call's thread at once. Used on the thread that owns the facade.
class CMediaThreadSlot {
  public:
    CMediaThreadSlot();
    ~CMediaThreadSlot();
    CMediaThreadSlot(const CMediaThreadSlot&) = delete;
    CMediaThreadSlot& operator=(const CMediaThreadSlot&) = delete;

    CMediaThread* Get() const { return thread_.load(std::memory_order_acquire); }
    void Set(CMediaThread* thread) { thread_.store(thread, std::memory_order_release); }
    static void ClearAll();

  private:
    std::atomic<CMediaThread*> thread_{nullptr};
};
