/*
 * Spreads peers over a limited set of media threads and keeps the bookkeeping lock-free by giving
 * each thread its own thread-local lists. The engine thread picks or starts a thread, notes it in
 * a peer's slot, and at shutdown clears the slots before it stops the threads. A media thread
 * builds its peer list on start, routes messages by the peer pointer they carry, and tells the
 * peers left at its end that they are unlisted. The peer-list functions do nothing on a thread
 * without such a list.
 */
#include "webrtc/media_thread.h"

#include <memory>

#include "webrtc/dtls_context.h"

namespace KezServerOpenAI {

namespace {

// Engine thread: its media threads (newest first) and the peers' slots.
thread_local CKezList<CMediaThread*> t_mediaThreads;
thread_local CKezList<CMediaThreadSlot*> t_slots;

thread_local CMediaThreadsOpenAI* t_current = nullptr;

// Media thread: the peers it carries.
thread_local std::unique_ptr<CMediaPeerListOpenAI> t_peers;

void UnlinkSlot(CMediaThreadSlot& slot) {
    if (slot.node) t_slots.RemoveAt(slot.node);
    // A null node marks the slot as unlisted, so unlinking it again does nothing.
    slot.node = nullptr;
}

}  // namespace

void CMediaThread::OnThreadStart() {
    KezWebDTLS::CreateThreadContextsDTLS();
    t_peers = std::make_unique<CMediaPeerListOpenAI>();
}

void CMediaThread::OnThreadStop() {
    // With the list moved out first, an unlist call made from OnMediaUnlisted finds no list and
    // cannot remove an entry twice.
    std::unique_ptr<CMediaPeerListOpenAI> peers = std::move(t_peers);
    if (!peers) return;
    while (IKezMediaPeerOpenAI* peer = peers->RemoveHead()) peer->OnMediaUnlisted();
}

void CMediaThread::OnThreadMessage(int32_t id, void* pointer, uint64_t value) {
    if (auto* peer = reinterpret_cast<IKezMediaPeerOpenAI*>(value)) peer->OnMediaMessage(id, pointer);
}

CMediaPeerListOpenAI::Node* ListMediaPeerOpenAI(IKezMediaPeerOpenAI* peer) {
    return t_peers && peer ? t_peers->AddTail(peer) : nullptr;
}

void UnlistMediaPeerOpenAI(CMediaPeerListOpenAI::Node* node) {
    if (t_peers && node) t_peers->RemoveAt(node);
}

int32_t GetMediaPeerCountOpenAI() {
    return t_peers ? static_cast<int32_t>(t_peers->GetCount()) : 0;
}

CMediaThreadSlot::~CMediaThreadSlot() {
    UnlinkSlot(*this);
}

CMediaThreadsOpenAI::CMediaThreadsOpenAI() {
    t_current = this;
}

CMediaThreadsOpenAI::~CMediaThreadsOpenAI() {
    StopMediaThreads();
    // A later instance on this thread may have taken the place; it must stay.
    if (t_current == this) t_current = nullptr;
}

CMediaThreadsOpenAI* CMediaThreadsOpenAI::ForCurrentThread() {
    return t_current;
}

void CMediaThreadsOpenAI::ReportNoThread() {
    if (lastError_) lastError_->store(kErrorNoMediaThread, std::memory_order_release);
}

CMediaThread* CMediaThreadsOpenAI::ChooseThreadForPeer() {
    // The count is tested before the new peer is added: a thread that reported 200 still takes one
    // more.
    for (CMediaThread* thread : t_mediaThreads)
        if (thread->GetPeerCount() <= kPeersPerThread) return thread;
    if (static_cast<uint32_t>(t_mediaThreads.GetCount()) < limit_) {
        // The new thread heads the list with no peer: the least loaded.
        if (CMediaThread* thread = StartMediaThread()) return thread;
        // The error is recorded even though a peer may still be placed on the newest existing
        // thread, however loaded.
        ReportNoThread();
        if (t_mediaThreads.IsEmpty()) return nullptr;
        return t_mediaThreads.GetHeadPosition()->element;
    }
    CMediaThread* best = nullptr;
    for (CMediaThread* thread : t_mediaThreads)
        if (!best || thread->GetPeerCount() < best->GetPeerCount()) best = thread;
    if (!best) ReportNoThread();
    return best;
}

CMediaThread* CMediaThreadsOpenAI::StartMediaThread() {
    auto thread = std::make_unique<CMediaThread>();
    if (!thread->StartThread(CMediaThread::kThreadName, 0, true)) return nullptr;
    thread->RaisePriority();
    // Listed only once it runs; from here the list owns the thread, and StopMediaThreads deletes
    // it.
    t_mediaThreads.AddHead(thread.get());
    return thread.release();
}

void CMediaThreadsOpenAI::StopMediaThreads() {
    // Peers forget their threads before the threads go.
    while (CMediaThreadSlot* slot = t_slots.RemoveHead()) {
        // RemoveHead has already dropped the entry, so the slot's destructor must not remove it
        // again.
        slot->node = nullptr;
        slot->thread = nullptr;
    }
    while (CMediaThread* thread = t_mediaThreads.RemoveHead()) {
        thread->StopThread();
        delete thread;
    }
}

void CMediaThreadsOpenAI::AssignSlot(CMediaThreadSlot& slot, CMediaThread* thread) {
    slot.thread = thread;
    // A slot moved to another thread keeps its entry, so it is listed at most once.
    if (thread && !slot.node) slot.node = t_slots.AddTail(&slot);
    if (!thread) UnlinkSlot(slot);
}

const CKezList<CMediaThread*>& CMediaThreadsOpenAI::Threads() const {
    return t_mediaThreads;
}

int32_t CMediaThreadsOpenAI::GetSlotCount() const {
    return static_cast<int32_t>(t_slots.GetCount());
}

}  // namespace KezServerOpenAI
