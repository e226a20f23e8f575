#pragma once
// Event windows: event sources that deliver on the thread that created their window
// (the host's thread), through that thread's host event queue.
//
// Two channels. PostEvent queues a record behind everything posted to the thread's queue
// so far. PostEventQueued (global copy) queues the record through the window's ordered
// channel, as its wake-up: each wake-up delivers the oldest ordered record, and so does
// each PostEvent record before it is delivered itself. Records of one channel thus arrive
// in posting order, and an ordered record arrives no later than its own wake-up. Either
// post is one append to the thread's queue.

#include <cstdint>
#include <memory>
#include <type_traits>

#include "platform/host_event_queue.h"
#include "runtime/item_pool.h"
#include "runtime/runtime_copy.h"

namespace KezRuntime {

inline constexpr uint32_t kEventMessage = 1125;
inline constexpr uint32_t kEventWakeMessage = 1126;

template <class Copy>
class CKezRunnableEventUILibT {
  public:
    CKezRunnableEventUILibT();
    // Destroys the window without delivering (the derived part is gone): a source that
    // must see its last events calls DestroyEventWindow() in its own destructor.
    virtual ~CKezRunnableEventUILibT();
    CKezRunnableEventUILibT(const CKezRunnableEventUILibT&) = delete;
    CKezRunnableEventUILibT& operator=(const CKezRunnableEventUILibT&) = delete;

    // Creates the window on the calling thread (replacing an existing one).
    bool CreateEventWindow();
    // On the window's thread: delivers every event still queued for the window, then
    // destroys it; posts fail from then on.
    void DestroyEventWindow();
    bool HasEventWindow() const;

    // Any thread. False when there is no window; the caller then keeps what `pointer`
    // owns.
    bool PostEvent(int32_t id, void* pointer, uint64_t value);
    bool PostEventQueued(int32_t id, void* pointer,
                         uint64_t value) requires std::is_same_v<Copy, CopyGlobal> {
        return Queue(kEventWakeMessage, id, pointer, value);
    }

    // On the window's thread, for every delivered event; frees what `pointer` owns.
    virtual void OnEvent(int32_t id, void* pointer, uint64_t value) = 0;

  private:
    struct Record {
        int32_t id;
        void* pointer;
        uint64_t value;
        // Allocated by the poster, freed on the window's thread: recycled blocks.
        static void* operator new(std::size_t) { return CKezBlockPool<kRecordBlock>::Allocate(); }
        static void operator delete(void* p) { CKezBlockPool<kRecordBlock>::Free(p); }
    };
    static constexpr std::size_t kRecordBlock = 32;
    class Window;
    friend class Window;

    bool Queue(uint32_t message, int32_t id, void* pointer, uint64_t value);
    void Deliver(Record* record);

    std::unique_ptr<Window> window_;
};

}  // namespace KezRuntime

using CKezRunnableEventUILib = KezRuntime::CKezRunnableEventUILibT<KezRuntime::CopyGlobal>;
namespace KezSystemWebRTC {
using CKezRunnableEventUILib = KezRuntime::CKezRunnableEventUILibT<KezRuntime::CopyWebRTC>;
}  // namespace KezSystemWebRTC
