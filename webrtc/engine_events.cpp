/*
 * Carries reports from any thread to the host's thread as heap records. A posting helper fills the
 * fields its code uses and passes the record to PostEventRecordOpenAI, which posts it to the
 * window registered in g_poster. OnEvent later takes the record back on the window's thread, picks
 * the handler by code and frees the record when the handler returns. Ownership thus moves from
 * helper to window to OnEvent, and a record that cannot be posted is deleted on the posting
 * thread.
 */
#include "webrtc/engine_events.h"

#include <atomic>
#include <memory>
#include <vector>

namespace KezServerOpenAI {

// The record's operator new ignores the requested size and hands out a block of kBlockSize bytes,
// so a record that outgrew it would write past its block. Adding fields may mean raising
// kBlockSize.
static_assert(sizeof(CKezEventRecordOpenAI) <= CKezEventRecordOpenAI::kBlockSize);

namespace {

// The window that reports go through, or null when there is none. The release store in the
// constructor pairs with the acquire load in PostEventRecordOpenAI, so a posting thread that sees
// the pointer also sees what was written before it was stored.
std::atomic<CKezServerRunnableOpenAI*> g_poster{nullptr};

// The texts of a list as an array ending with a null entry. The record owns the texts
// and outlives the call, so the array points at them directly.
void FillArray(const CSysStringListW& list, std::vector<const char16_t*>& out) {
    out.clear();
    // One slot more than the texts, for the closing null: two parameters need three entries.
    out.reserve(static_cast<std::size_t>(list.GetCount()) + 1);
    for (auto* n = list.GetHead(); n; n = n->next) out.push_back(n->text.GetText());
    out.push_back(nullptr);
}

}  // namespace

CKezServerRunnableOpenAI::CKezServerRunnableOpenAI(CKezServerLibOpenAI* lib) : lib_(lib) {
    g_poster.store(this, std::memory_order_release);
}

CKezServerRunnableOpenAI::~CKezServerRunnableOpenAI() {
    CKezServerRunnableOpenAI* self = this;
    // Clears the slot only if it still holds this object, so destroying an older window leaves a
    // newer one registered. The exchange writes the current value into its first argument on
    // failure, hence the local copy of this.
    g_poster.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
}

void CKezServerRunnableOpenAI::OnEvent(int32_t code, void* pointer, uint64_t) {
    // Taking ownership before any test means that every way out deletes the record, including a
    // null lib_ and an unknown code. The texts passed to the handlers point into the record, so
    // they die with it on return.
    std::unique_ptr<CKezEventRecordOpenAI> record(static_cast<CKezEventRecordOpenAI*>(pointer));
    if (!record || !lib_) return;
    const CKezEventRecordOpenAI& r = *record;
    const uint64_t id = r.sessionId;
    switch (code) {
        case kEventFunctionCall:
            // Gets the whole record rather than single fields because it also needs both parameter
            // lists.
            OnFunctionCallEvent(r);
            break;
        case kEventConnecting:
            OnConnectingEvent(id);
            break;
        case kEventTrying:
            OnTryingEvent(id);
            break;
        case kEventFailed:
            OnFailedEvent(id, r.message.GetText());
            break;
        case kEventConnected:
            OnConnectedEvent(id);
            break;
        case kEventSessionUpdated:
            OnSessionUpdatedEvent(id);
            break;
        case kEventStatus:
            OnStatusEvent(id, r.statusId, r.statusText.GetText());
            break;
        case kEventError:
            OnErrorEvent(id, r.message.GetText());
            break;
        case kEventUsage:
            OnUsageEvent(id, r.totalTokens, r.inputTokens, r.outputTokens);
            break;
        case kEventSearchStarted:
            OnSearchStartedEvent(id, r.name.GetText(), r.message.GetText());
            break;
        case kEventSearchTrying:
            OnSearchTryingEvent(id, r.name.GetText());
            break;
        case kEventSearchSuccess:
            OnSearchSuccessEvent(id, r.name.GetText(), r.message.GetText());
            break;
        case kEventSearchFailed:
            OnSearchFailedEvent(id, r.name.GetText(), r.message.GetText());
            break;
        case kEventOutputTranscript:
            OnOutputTranscriptEvent(id, r.transcript.GetText());
            break;
        case kEventInputTranscript:
            OnInputTranscriptEvent(id, r.transcript.GetText());
            break;
        case kEventAudioInput:
            OnAudioInputEvent(id, r.started);
            break;
        case kEventAudioOutput:
            OnAudioOutputEvent(id, r.started);
            break;
        default:
            break;  // unknown: deleted without a call
    }
}

void CKezServerRunnableOpenAI::OnFunctionCallEvent(const CKezEventRecordOpenAI& r) {
    std::vector<const char16_t*> names, values;
    // Both arrays are locals that point into the record, so the hub must copy whatever it keeps.
    // Names "a" and "b" arrive as a, b, null; an empty list arrives as a lone null, not as a null
    // array.
    FillArray(r.paramNames, names);
    FillArray(r.paramValues, values);
    lib_->OnFunctionCallOpenAI(r.sessionId, r.name.GetText(), r.callId.GetText(), names.data(),
                               values.data());
}

void CKezServerRunnableOpenAI::OnAudioInputEvent(uint64_t id, int32_t started) {
    // Any non-zero flag counts as started.
    if (started)
        lib_->OnAudioInputStartedOpenAI(id);
    else
        lib_->OnAudioInputStoppedOpenAI(id);
}

void CKezServerRunnableOpenAI::OnAudioOutputEvent(uint64_t id, int32_t started) {
    if (started)
        lib_->OnAudioOutputStartedOpenAI(id);
    else
        lib_->OnAudioOutputStoppedOpenAI(id);
}

bool PostEventRecordOpenAI(int32_t code, CKezEventRecordOpenAI* record) {
    CKezServerRunnableOpenAI* poster = g_poster.load(std::memory_order_acquire);
    // Once PostEvent succeeds the record belongs to the window's thread, which may already have
    // deleted it, so it must not be touched here again. On failure it is still ours and is deleted
    // below; deleting a null record does nothing.
    if (record && poster && poster->PostEvent(code, record, 0)) return true;
    delete record;
    return false;
}

bool PostSessionEventOpenAI(int32_t code, uint64_t sessionId) {
    // No fields beyond the id are set, so this suits only codes whose handler reads nothing else.
    return PostEventRecordOpenAI(code, new CKezEventRecordOpenAI(sessionId));
}

bool PostMessageEventOpenAI(int32_t code, uint64_t sessionId, const char16_t* message) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->message.AssignWideText(message);
    return PostEventRecordOpenAI(code, r);
}

bool PostTranscriptEventOpenAI(int32_t code, uint64_t sessionId, const char16_t* transcript) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->transcript.AssignWideText(transcript);
    return PostEventRecordOpenAI(code, r);
}

bool PostFlagEventOpenAI(int32_t code, uint64_t sessionId, bool started) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->started = started ? 1 : 0;
    return PostEventRecordOpenAI(code, r);
}

bool PostStatusEventOpenAI(uint64_t sessionId, int32_t statusId, const char* text) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->statusId = statusId;
    r->statusText = text;
    return PostEventRecordOpenAI(kEventStatus, r);
}

bool PostUsageEventOpenAI(uint64_t sessionId, int32_t total, int32_t input, int32_t output) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    // Counts are stored unchanged, so a -1 for a missing count reaches the hub as -1.
    r->totalTokens = total;
    r->inputTokens = input;
    r->outputTokens = output;
    return PostEventRecordOpenAI(kEventUsage, r);
}

bool PostSearchEventOpenAI(int32_t code, uint64_t sessionId, const char* name, const char16_t* message) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->name = name;
    // Means the query, the content or the failure text, depending on the code. For
    // kEventSearchTrying, OnEvent passes on only the name.
    r->message.AssignWideText(message);
    return PostEventRecordOpenAI(code, r);
}

bool PostFunctionCallEventOpenAI(uint64_t sessionId, const char* name, const char* callId,
                                 const CSysStringListW& paramNames, const CSysStringListW& paramValues) {
    auto* r = new CKezEventRecordOpenAI(sessionId);
    r->name = name;
    r->callId = callId;
    // The record needs its own lists, since the host reads them after this call has returned and
    // the caller's may be gone.
    r->paramNames = paramNames;
    r->paramValues = paramValues;
    return PostEventRecordOpenAI(kEventFunctionCall, r);
}

void PostSessionFailureOpenAI(uint64_t sessionId, const char16_t* message) {
    // Two separate records, because each is deleted after its own dispatch. The second is posted
    // even if the first could not be, and neither result is reported.
    PostMessageEventOpenAI(kEventFailed, sessionId, message);
    PostMessageEventOpenAI(kEventError, sessionId, message);
}

void PostSearchFailureOpenAI(uint64_t sessionId, const char* name, const char16_t* message) {
    // Only this first record names the search; the error that follows carries just the session id
    // and the message.
    PostSearchEventOpenAI(kEventSearchFailed, sessionId, name, message);
    PostMessageEventOpenAI(kEventError, sessionId, message);
}

}  // namespace KezServerOpenAI
