/*
 * Runs calls on media threads: posted messages and clock ticks reach OnThreadMessage on the thread
 * itself, which alone touches its call list, so that list needs no lock. The posting side reads
 * atomics for the load, the busy state and the ticks run. The process-wide list owns the threads,
 * while the slots hold plain pointers into it, so ClearAll has to run before StopAll frees what
 * they point to.
 */
#include "media/media_thread.h"

#include <algorithm>
#include <unordered_set>

#include "media/call_rtp.h"
#include "media/media_message.h"

CMediaThread::~CMediaThread() {
    StopThread();
}

bool CMediaThread::Start() {
    if (!StartThread(kThreadName)) return false;
    RaisePriority();
    return true;
}

void CMediaThread::OnThreadStart() {
    tickList_ = std::make_unique<CMediaTickList>();
    waveThread_ = std::make_unique<CMediaWaveThread>();
}

void CMediaThread::OnThreadStop() {
    // Calls still here lose their sockets and pipes on this thread, whose loop goes away.
    const std::vector<CCallRTP*> left = calls_;
    // Walks the copy, since RemoveCall erases from calls_ and would invalidate a loop over it.
    for (CCallRTP* call : left) {
        CMediaMessageRTP m;
        m.call = call;
        CCallRTP::RunMessage(this, kMediaMsgDetach, m);
    }
    calls_.clear();
    busy_.store(false, std::memory_order_release);
    tickList_.reset();
    waveThread_.reset();
}

void CMediaThread::OnThreadMessage(int32_t id, void* pointer, uint64_t value) {
    // Ticks are taken before the checks below, which would drop them for their id of 124 and their
    // null pointer.
    if (id == kMediaMsgTick) {
        // A tick runs its steps back to back; a value out of reason is taken as one tick.
        RunSteps(value >= 1 && value <= 100 ? static_cast<int32_t>(value) : kStepsPerTick);
        ticksRun_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (id < kMediaMsgAttach || id > kMediaMsgTimeoutLimit || !pointer) return;
    auto* m = static_cast<CMediaMessageRTP*>(pointer);
    CCallRTP::RunMessage(this, id, *m);
    // Value 1: the poster waits, and the record is its own.
    if (value == 0) delete m;
}

void CMediaThread::AddCall(CCallRTP* call) {
    // A call listed twice would be stepped twice per 10 ms and run at double speed.
    if (!call || std::find(calls_.begin(), calls_.end(), call) != calls_.end()) return;
    calls_.push_back(call);
    busy_.store(true, std::memory_order_release);
}

void CMediaThread::RemoveCall(CCallRTP* call) {
    if (tickList_) tickList_->Remove(call);
    auto it = std::find(calls_.begin(), calls_.end(), call);
    if (it != calls_.end()) calls_.erase(it);
    busy_.store(!calls_.empty(), std::memory_order_release);
}

void CMediaThread::RunSteps(int32_t steps) {
    for (int32_t step = 0; step < steps; ++step) {
        // Wave players step first, then the timed sends, then each call's own 10 ms.
        if (waveThread_) waveThread_->Step();
        if (tickList_) tickList_->Step();
        // StepRTP must not add or remove calls on this thread, because that would invalidate this
        // loop.
        for (CCallRTP* call : calls_) call->StepRTP();
    }
}

// ---- the list of threads ----

CMediaThreadList& CMediaThreadList::Global() {
    static CMediaThreadList list;
    return list;
}

std::size_t CMediaThreadList::GetCount() const {
    std::shared_lock<std::shared_mutex> lock(lock_);
    return threads_.size();
}

void CMediaThreadList::Add(std::unique_ptr<CMediaThread> thread) {
    std::unique_lock<std::shared_mutex> lock(lock_);
    threads_.push_back(std::move(thread));
}

void CMediaThreadList::StopAll() {
    // The exclusive lock keeps ForEach from handing out a thread that is being stopped or freed.
    std::unique_lock<std::shared_mutex> lock(lock_);
    for (auto& t : threads_) t->StopThread();
    threads_.clear();
}

// ---- slots ----

namespace {

struct SlotRegistry {
    std::mutex lock;
    std::unordered_set<CMediaThreadSlot*> slots;
};

SlotRegistry& Slots() {
    static SlotRegistry registry;
    return registry;
}

}  // namespace

CMediaThreadSlot::CMediaThreadSlot() {
    SlotRegistry& r = Slots();
    std::lock_guard<std::mutex> g(r.lock);
    r.slots.insert(this);
}

CMediaThreadSlot::~CMediaThreadSlot() {
    SlotRegistry& r = Slots();
    std::lock_guard<std::mutex> g(r.lock);
    r.slots.erase(this);
}

void CMediaThreadSlot::ClearAll() {
    SlotRegistry& r = Slots();
    // Holding the lock keeps every listed slot alive, as a slot's destructor needs it to leave the
    // set.
    std::lock_guard<std::mutex> g(r.lock);
    for (CMediaThreadSlot* slot : r.slots) slot->Set(nullptr);
}
