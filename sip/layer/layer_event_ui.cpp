/*
 * Carries events from the threads that raise them to the host's thread and acts on them there. The
 * posting methods build a record and give it to the window, which later calls OnEvent to run a
 * callback, re-post a closing session or pass the record to the bridge. A posted record belongs to
 * the window until OnEvent frees it; a refused one is freed by the poster at once. The current
 * poster and the sink limit are atomics because several threads read them.
 */
#include "sip/layer/layer_event_ui.h"

#include "sip/layer/layer_bridge.h"

namespace {

std::atomic<CKezSIPLayerExEventUI*> g_poster{nullptr};
std::atomic<uint32_t> g_sinkBacklog{CKezSIPLayerExEventUI::kDefaultSinkBacklog};

}  // namespace

CKezSIPLayerExEventUI::CKezSIPLayerExEventUI() {
    static_assert(sizeof(Record) <= Record::kBlock);
    g_poster.store(this, std::memory_order_release);
    // Last: reports from other threads may arrive from here on.
    InstallSocketErrorHandler();
    InstallSystemErrorHandler();
}

CKezSIPLayerExEventUI::~CKezSIPLayerExEventUI() {
    // First: no report may reach a poster that is going.
    UninstallSystemErrorHandler();
    UninstallSocketErrorHandler();
    CKezSIPLayerExEventUI* self = this;
    // Clears the pointer only while it still names this poster, so one that has taken its place
    // stays current.
    g_poster.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
    DropWindow();
}

CKezSIPLayerExEventUI* CKezSIPLayerExEventUI::Current() {
    return g_poster.load(std::memory_order_acquire);
}

void CKezSIPLayerExEventUI::SetSinkBacklog(uint32_t records) {
    g_sinkBacklog.store(records, std::memory_order_relaxed);
}

bool CKezSIPLayerExEventUI::AttachWindow(CSIPLayerExBridge* owner) {
    owner_ = owner;
    return CreateEventWindow();
}

void CKezSIPLayerExEventUI::DetachWindow() {
    DestroyEventWindow();
}

void CKezSIPLayerExEventUI::DropWindow() {
    // Cleared before the window goes, so that a record reaching OnEvent from then on raises no
    // slot.
    owner_ = nullptr;
    DestroyEventWindow();
}

bool CKezSIPLayerExEventUI::PostCallback(LayerCallbackFn fn, void* owner, void* data) {
    auto* r = new Record;
    r->Id = kRecCallback;
    r->Callback = fn;
    r->CallbackOwner = owner;
    r->CallbackData = data;
    if (PostEvent(kRecCallback, r, 0)) return true;
    // The caller keeps `data`.
    r->CallbackData = nullptr;
    delete r;
    return false;
}

bool CKezSIPLayerExEventUI::Send(Record* record, LayerChannel channel) {
    const bool posted = channel == LayerChannel::kDirect ? PostEvent(record->Id, record, 0)
                                                         : PostEventQueued(record->Id, record, 0);
    if (!posted) Free(record);
    return posted;
}

void CKezSIPLayerExEventUI::Free(Record* record) {
    // The counterpart of the count in PostSinkReport; it runs both after delivery and after a
    // refused post.
    if (record->FromSink) sinkWaiting_.fetch_sub(1, std::memory_order_relaxed);
    delete record;
}

void CKezSIPLayerExEventUI::PostSinkReport(const char* tag, int32_t code, const char* text) {
    // Counts itself first and compares the count before it: with a limit of 1024, a report that
    // finds 1023 waiting passes, and one that finds 1024 takes its count back and is dropped.
    if (sinkWaiting_.fetch_add(1, std::memory_order_relaxed) >= g_sinkBacklog.load(std::memory_order_relaxed)) {
        sinkWaiting_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    auto* r = new Record;
    r->Id = kRecKezErrorLog;
    // Set before Send, so a refused post also gives its count back.
    r->FromSink = true;
    LayerRecord<kRecKezErrorLog>::Fill(*r, tag, code, text);
    Send(r, LayerRecord<kRecKezErrorLog>::kChannel);
}

void CKezSIPLayerExEventUI::OnSocketError(int32_t code, const char* text) {
    PostSinkReport("Socket-Core", code, text);
}

void CKezSIPLayerExEventUI::OnSystemError(int32_t code, const char* text) {
    PostSinkReport("System-Core", code, text);
}

void CKezSIPLayerExEventUI::OnPipeError(int32_t code, const char* text) {
    PostSinkReport("Pipe-Core", code, text);
}

void CKezSIPLayerExEventUI::OnEvent(int32_t id, void* pointer, uint64_t) {
    auto* record = static_cast<Record*>(pointer);
    if (!record) return;
    if (id == kRecCallback) {
        // A callback owns its data: it runs even when no owner is left, to free it.
        if (record->Callback) record->Callback(record->CallbackOwner, record->CallbackData);
    } else if (id == kRecCallSessionClosing) {
        // The session closes for the host only when this second record arrives, after
        // the records that were already waiting.
        if (owner_) {
            auto* closed = new Record;
            closed->Id = kRecCallSessionClosed;
            for (int i = 0; i < 3; ++i) closed->Value[i] = record->Value[i];
            // Send frees `closed` itself if the window refuses it; the first record is freed below
            // in either case.
            Send(closed, LayerRecord<kRecCallSessionClosed>::kChannel);
        }
    } else if (owner_) {
        owner_->Deliver(*record);
    }
    Free(record);
}
