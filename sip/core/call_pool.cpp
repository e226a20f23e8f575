/*
 * Owns the calls and finds them by two keys: byCallId_ holds the owning pointers, ids_ only raw
 * ones to calls still reachable by number. Create enters a call in both maps, Close takes it out
 * of ids_, and Release moves the owning pointer to released_, where it waits for DeleteReleased so
 * that references held further up the stack stay valid.
 */
#include "sip/core/call_pool.h"

#include "sip/core/active_call_count.h"
#include "sip/core/call_sip.h"

CCallPoolSIP::~CCallPoolSIP() {
    Clear();
}

void CCallPoolSIP::Clear() {
    released_.clear();
    ids_.clear();
    byCallId_.clear();
    PublishCount();
}

void CCallPoolSIP::PublishCount() {
    // Relaxed order is enough, because the count stands alone and guards no other data.
    g_activeCallCountSIP.store(static_cast<uint32_t>(ids_.size()), std::memory_order_relaxed);
}

// Ids run from 1 to 0xFFFFFFFE, so neither 0 nor the failure value -1 (0xFFFFFFFF as a signed
// number) is handed out. Until the counter wraps, its numbers are fresh and need no lookup;
// afterwards each candidate is checked against ids_.
int32_t CCallPoolSIP::NewCallId() {
    const uint32_t old = lastId_;
    lastId_ = old == 0xFFFFFFFEu ? 0 : old + 1;
    if (lastId_ == 0) {
        wrapped_ = true;
        lastId_ = 1;
    }
    if (!wrapped_) return static_cast<int32_t>(lastId_);
    if (ids_.empty()) {
        wrapped_ = false;
        lastId_ = 1;
        return 1;
    }
    for (uint32_t tries = 0; tries < kMaxIdTries; ++tries) {
        if (lastId_ == 0 || lastId_ == 0xFFFFFFFFu) lastId_ = 1;
        if (!ids_.count(static_cast<int32_t>(lastId_))) return static_cast<int32_t>(lastId_);
        ++lastId_;
    }
    return -1;
}

CCallSIP* CCallPoolSIP::FindById(int32_t call) const {
    const auto it = ids_.find(call);
    return it == ids_.end() ? nullptr : it->second;
}

CCallSIP* CCallPoolSIP::FindByCallIdText(const char* callId) const {
    if (!callId || !*callId) return nullptr;
    const auto it = byCallId_.find(callId);
    return it == byCallId_.end() ? nullptr : it->second.get();
}

CCallSIP* CCallPoolSIP::FindByCallId(const CMsgSIP& msg) const {
    CSysStringA callId;
    msg.GetCallId(callId);
    return FindByCallIdText(callId.GetText());
}

CCallSIP* CCallPoolSIP::Create(const char* callId) {
    if (!media_ || !owner_) return nullptr;
    const int32_t id = NewCallId();
    if (id == -1) return nullptr;
    auto call = std::make_unique<CCallSIP>(id, callId, *media_, *owner_);
    CCallSIP* raw = call.get();
    // The key is read back from the call, since a null callId makes the constructor generate one.
    // On a duplicate the new call is destroyed here and its id is skipped.
    const std::string key = raw->GetCallIdText().GetText();
    if (byCallId_.count(key)) return nullptr;
    byCallId_.emplace(key, std::move(call));
    ids_.emplace(id, raw);
    PublishCount();
    return raw;
}

CCallSIP* CCallPoolSIP::CreateIncoming(const char* callId) {
    return Create(callId);
}

CCallSIP* CCallPoolSIP::CreateOutgoing() {
    return Create(nullptr);
}

void CCallPoolSIP::Close(CCallSIP& call) {
    if (call.released) return;
    if (call.releaseOnClose) {
        Release(call);
        return;
    }
    if (call.inClosing) return;
    ids_.erase(call.Id());
    PublishCount();
    call.inClosing = true;
    call.closingMark = false;
}

void CCallPoolSIP::Release(CCallSIP& call) {
    if (call.released) return;
    call.released = true;
    call.inAllCalls = false;
    call.inClosing = false;
    ids_.erase(call.Id());
    PublishCount();
    const auto it = byCallId_.find(call.GetCallIdText().GetText());
    if (it != byCallId_.end() && it->second.get() == &call) {
        released_.push_back(std::move(it->second));
        byCallId_.erase(it);
    }
}

void CCallPoolSIP::MarkReleaseOnClose(CCallSIP& call) {
    call.releaseOnClose = true;
    if (call.inClosing) Release(call);
}

void CCallPoolSIP::DeleteReleased() {
    released_.clear();
}

std::vector<CCallSIP*> CCallPoolSIP::Snapshot() const {
    std::vector<CCallSIP*> calls;
    calls.reserve(byCallId_.size());
    for (const auto& [key, call] : byCallId_) calls.push_back(call.get());
    return calls;
}

void CCallPoolSIP::StopAllMedia() {
    for (const auto& [key, call] : byCallId_) {
        if (call->mediaCreated) call->ReleaseMedia();
        // Cleared so that the call's destructor does not release the media a second time.
        call->mediaCreated = false;
    }
}
