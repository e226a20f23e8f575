#pragma once
// The implementation behind the PBX interface. It owns the SIP layer thread, the event
// poster and the set of session ids the host has been told about, and works three ways:
// - API relays (host's thread): each operation runs the thread's marshaller, which posts
//   it to the SIP layer thread and waits; a failure fetches the layer's error code and
//   raises OnKezError with it.
// - Upcalls (SIP layer thread): every event of the layer becomes a record that the
//   poster posts to the host's thread.
// - Event relays (host's thread): every delivered record raises its slot; the session
//   set decides about the records of sessions the host may not know.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/layer/layer_event_ui.h"
#include "sip/layer/layer_thread.h"

class CKezServerLibPBX;

class CSIPLayerExBridge {
  public:
    static constexpr uint32_t kSessionBuckets = 8192;

    // Starts the SIP layer thread, which builds the layer's features (and with them the
    // SIP core and its server thread) before this returns.
    explicit CSIPLayerExBridge(CKezServerLibPBX* facade);
    // Stops the thread, then destroys the poster: records still waiting are freed without
    // raising their slots.
    ~CSIPLayerExBridge();
    CSIPLayerExBridge(const CSIPLayerExBridge&) = delete;
    CSIPLayerExBridge& operator=(const CSIPLayerExBridge&) = delete;

    bool Initialize(const char* realm);
    void UnInitialize();

    CKezSIPLayerExThreadUI* Thread() const { return thread_.get(); }
    CKezSIPLayerExEventUI* Poster() const { return poster_.get(); }
    CKezServerLibPBX* Facade() const { return facade_; }

    // ---- API relays (host's thread) ----

    // Runs the marshaller `op` with `args`; a false, -1 or empty result raises
    // OnKezError with the layer's error code first.
    template <class R, class... P, class... A>
    R Relay(R (CKezSIPLayerExThreadUI::*op)(P...), A&&... args) {
        R result = (thread_.get()->*op)(std::forward<A>(args)...);
        if (Failed(result)) RaiseLayerError();
        return result;
    }

    // ---- upcalls (SIP layer thread) ----

    template <int32_t N, class... A>
    bool Upcall(A&&... args) {
        return poster_->Post<N>(std::forward<A>(args)...);
    }
    bool UpcallErrorLog(int32_t code, const char* text) { return poster_->PostErrorLog(code, text); }

    // ---- event relays (host's thread) ----

    // Raises the slot of a delivered record.
    void Deliver(const CSIPLayerExEventRecord& record);
    // Enters the session and raises OnCallSessionAdded when the host did not know it.
    void AddSession(int32_t session, bool dialled);
    bool HasSession(int32_t session) const;
    uint32_t SessionCount() const { return sessions_->GetCount(); }

  private:
    static bool Failed(bool ok) { return !ok; }
    static bool Failed(int32_t id) { return id == -1; }
    static bool Failed(const CSysStringA& text) { return text.IsEmpty(); }
    void RaiseLayerError();
    void EmptySessions() { sessions_->RemoveAll(); }
    template <int32_t N>
    void DeliverRecord(const CSIPLayerExEventRecord& record);
    template <int32_t... N>
    friend struct LayerDeliveryTable;

    CKezServerLibPBX* facade_;
    std::unique_ptr<CKezSIPLayerExThreadUI> thread_;
    std::unique_ptr<CKezSIPLayerExEventUI> poster_;
    std::unique_ptr<CKezHash<uint32_t, uint8_t>> sessions_;
};
