/*
 * Connects the layer thread to the host-facing facade and keeps the set of sessions the host
 * knows. Initialize attaches the poster's window and starts the layer. Deliver then looks up each
 * record's number in a compile-time table and calls the DeliverRecord instance for it. The
 * record's delivery kind decides whether the session set is checked or changed around the facade
 * call.
 */
#include "sip/layer/layer_bridge.h"

#include <array>

#include "sip/layer/layer_codes.h"
#include "sip/layer/server_lib_pbx.h"

namespace {

constexpr int32_t kErrorEventHandler = 238;

uint32_t SessionKey(int32_t session) {
    return static_cast<uint32_t>(session);
}

}  // namespace

// One entry per record number, indexed by number - 100; numbers without a row stay null.
template <int32_t... N>
struct LayerDeliveryTable {
    using Entry = void (CSIPLayerExBridge::*)(const CSIPLayerExEventRecord&);
    static constexpr std::array<Entry, kLayerRecordSpan> Make() {
        std::array<Entry, kLayerRecordSpan> table{};
        ((table[N - kFirstLayerRecord] = &CSIPLayerExBridge::DeliverRecord<N>), ...);
        return table;
    }
};

namespace {

template <int32_t... N>
constexpr auto MakeDeliveryTable(std::integer_sequence<int32_t, N...>) {
    return LayerDeliveryTable<N...>::Make();
}

// Since the table is a constant, a record number outside the span fails the build. With the first
// number at 100, record 103 sits in slot 3.
constexpr auto kDeliveryTable = MakeDeliveryTable(LayerRecordNumbers{});

}  // namespace

CSIPLayerExBridge::CSIPLayerExBridge(CKezServerLibPBX* facade)
    : facade_(facade), sessions_(std::make_unique<CKezHash<uint32_t, uint8_t>>(kSessionBuckets)) {
    poster_ = std::make_unique<CKezSIPLayerExEventUI>();
    thread_ = std::make_unique<CKezSIPLayerExThreadUI>();
    thread_->Start();
}

CSIPLayerExBridge::~CSIPLayerExBridge() {
    // The thread is stopped and destroyed before the poster, so the poster outlives the thread
    // object.
    thread_->Stop();
    thread_.reset();
    // The facade's derived part is gone: nothing may reach its slots any more.
    poster_->DropWindow();
    poster_.reset();
    EmptySessions();
}

void CSIPLayerExBridge::RaiseLayerError() {
    facade_->OnKezError(thread_->GetLastError(), "");
}

bool CSIPLayerExBridge::Initialize(const char* realm) {
    // Any earlier run is torn down first, so Initialize can be called repeatedly; sessions from
    // that run are forgotten.
    thread_->UnInitialize();
    poster_->DetachWindow();
    EmptySessions();
    // The window is attached before the layer starts, so events raised during the start already
    // have a way to the host.
    if (!poster_->AttachWindow(this)) {
        facade_->OnKezError(kErrorEventHandler, "");
        return false;
    }
    if (!thread_->IsThreadRunning()) {
        facade_->OnKezError(kErrorNotInitializedSIP, "");
        return false;
    }
    if (thread_->Initialize(realm, this)) return true;
    // The error is read from the thread before UnInitialize tears the layer down.
    RaiseLayerError();
    thread_->UnInitialize();
    poster_->DetachWindow();
    EmptySessions();
    return false;
}

void CSIPLayerExBridge::UnInitialize() {
    thread_->UnInitialize();
    poster_->DetachWindow();
    EmptySessions();
}

void CSIPLayerExBridge::AddSession(int32_t session, bool dialled) {
    // A session already in the set is not announced to the facade a second time.
    if (!sessions_->Insert(SessionKey(session), uint8_t{1})) return;
    facade_->OnCallSessionAdded(session, dialled);
}

bool CSIPLayerExBridge::HasSession(int32_t session) const {
    return sessions_->Find(SessionKey(session)) != nullptr;
}

void CSIPLayerExBridge::Deliver(const CSIPLayerExEventRecord& record) {
    const int32_t slot = record.Id - kFirstLayerRecord;
    // Numbers outside the span are ignored, and so are those inside it whose entry is null.
    if (slot < 0 || slot >= kLayerRecordSpan) return;
    if (auto entry = kDeliveryTable[static_cast<std::size_t>(slot)]) (this->*entry)(record);
}

template <int32_t N>
void CSIPLayerExBridge::DeliverRecord(const CSIPLayerExEventRecord& record) {
    using Row = LayerRecord<N>;
    const int32_t session = record.Value[0];
    if constexpr (Row::kDelivery == LayerDelivery::kRepost || Row::kDelivery == LayerDelivery::kCallback) {
        return;  // the poster's own work
    } else if constexpr (Row::kDelivery == LayerDelivery::kKnownSession) {
        // Records for a session that was never added or has already closed are dropped.
        if (HasSession(session)) Row::Raise(*facade_, record);
    } else if constexpr (Row::kDelivery == LayerDelivery::kCloseSession) {
        if (!HasSession(session)) return;
        // The session is still known while the facade handles its closing and is removed only
        // afterwards. A second close record then fails the check above.
        Row::Raise(*facade_, record);
        sessions_->Remove(SessionKey(session));
    } else if constexpr (Row::kDelivery == LayerDelivery::kAddSession) {
        // The session is announced before the record's own event, so the facade knows it by then.
        // The event is raised even if the session was already known.
        AddSession(session, false);
        Row::Raise(*facade_, record);
    } else {
        Row::Raise(*facade_, record);
    }
}
