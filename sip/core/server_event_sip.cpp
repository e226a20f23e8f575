#include "sip/core/server_event_sip.h"

#include <memory>

bool CKezServerEventSIP::Attach() {
    return AttachToCurrentThread();
}

void CKezServerEventSIP::Detach() {
    DetachThread();
}

bool CKezServerEventSIP::PostEvent(UnpackEventSIP unpack, uint64_t value, CKezRunnableNodeUI* object) {
    return Post(false, unpack, value, object);
}

bool CKezServerEventSIP::PostEventDirect(UnpackEventSIP unpack, uint64_t value, CKezRunnableNodeUI* object) {
    return Post(true, unpack, value, object);
}

bool CKezServerEventSIP::Post(bool direct, UnpackEventSIP unpack, uint64_t value,
                              CKezRunnableNodeUI* object) {
    std::unique_ptr<CKezRunnableNodeUI> owned(object);
    auto* envelope = new CKezEventEnvelope(unpack, value, nullptr);
    envelope->object = std::move(owned);
    // The envelope is the item's node: the runtime frees it, and the event object with
    // it, after delivery or instead of it. An owner thread without a direct queue still
    // gets its direct events, on its ordinary queue.
    const bool posted = (direct && PostRunnableDirect(CKezEventEnvelope::kId, envelope, 0, envelope)) ||
                        PostRunnable(CKezEventEnvelope::kId, envelope, 0, envelope);
    if (!posted) delete envelope;
    return posted;
}

void CKezServerEventSIP::Raise(Queue queue, UnpackEventSIP unpack, CKezRunnableNodeUI* object) {
    Post(queue == Queue::kDirect, unpack, 0, object);
}

void CKezServerEventSIP::RaiseValue(Queue queue, UnpackEventSIP unpack, int32_t value) {
    Post(queue == Queue::kDirect, unpack, static_cast<uint32_t>(value), nullptr);
}

void CKezServerEventSIP::OnRunnable(int32_t id, void* pointer, uint64_t, CKezRunnableNodeUI* node) {
    if (id != CKezEventEnvelope::kId || !node || pointer != node) return;
    auto* envelope = static_cast<CKezEventEnvelope*>(node);
    // Nothing of this object is touched after the callback: it may destroy the facade,
    // and this poster with it.
    envelope->unpack(owner_, envelope->value, envelope->object.get());
}
