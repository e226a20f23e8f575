#pragma once
// The hub: joins the SIP side and the AI engine. It issues the SessionIds the host sees,
// keeps one record per call session, names each session's audio pipe, maps the SIP side's
// session ids to SessionIds, sequences the AI leg before the SIP leg, and merges the events
// of both sides into the facade's event virtuals. Host's thread only: every call into
// either side waits for it, and both sides' events arrive on this thread.
//
// Sessions end exactly once. A record is freed by the SIP side's closed event, by the host's
// close of a session that has no SIP leg, by a dial that fails, or by UnInitialize; each of
// these raises OnCallSessionClosed once (except the failed dial, whose result says it) and
// tells the engine to close the AI side. Events of either side for a session without a
// record are dropped, and the engine is told to close whatever it still has for it.

#include <cstdint>
#include <memory>

#include "agent/hub/session_id_map.h"
#include "agent/hub/session_registry.h"
#include "runtime/kez_hash.h"
#include "sip/layer/server_lib.h"
#include "webrtc/engine_events.h"
#include "webrtc/engine_seams.h"
#include "webrtc/openai_engine.h"

namespace KezServerCOM {

class CKezServerLib;
class CKezServerMain;

// Close reasons the hub gives itself.
enum : int32_t {
    kCloseReasonFailed = 5,
    kCloseReasonOpenAIOnly = 2,
    kCloseReasonHost = 8,
};
inline constexpr int32_t kErrorUnknownSession = 272;
inline constexpr int32_t kErrorSipTaskManager = 217;
inline constexpr const char* kUserAgentName = "KezDeridAdedED/v2.6.2.0";

// The SIP side's events that the hub acts on, with SessionIds in place of SIP ids. The sink
// passes every other event straight to the facade.
class IKezServerSIP {
  public:
    virtual void OnCallSessionClosed(uint64_t sessionId, int32_t reason) = 0;
    // Issues the SessionId of a new incoming call session.
    virtual uint64_t OnCallSessionCreated() = 0;
    virtual void OnIncomingCall(uint64_t sessionId, const char* callerName, const char* callerId,
                                const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                const char* userAgent, const char* fromIp, int32_t fromPort) = 0;
    // Lost, hang-up, time-out and cancel: the AI side is closed before the host hears.
    virtual void OnCallSessionEnding(uint64_t sessionId, int32_t which) = 0;
    virtual CKezServerLib& Facade() = 0;

  protected:
    ~IKezServerSIP() = default;
};

// The hub's window on the SIP side: receives its events, maps their ids, and answers and
// dials SIP legs for the hub.
class CKezServerExLib final : public KezServerSIP::CKezServerLib {
  public:
    enum : int32_t { kEndingLost, kEndingHangup, kEndingTimeout, kEndingCancelled };

    explicit CKezServerExLib(IKezServerSIP* receiver) : receiver_(receiver) {}

    bool AcceptCallSessionSIP(uint64_t sessionId, const char* pipeName, int32_t timeout);
    bool DialCallSessionSIP(uint64_t sessionId, const char* callerName, const char* callerId,
                            const char* dialNumber, const char* toPeerName, const char* pipeName,
                            int32_t timeout);
    CSessionIdMap& Map() { return map_; }

    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* fromIp,
                        int32_t fromPort, int32_t regId) override;
    void OnRegisterUserSuccess(const char* user, const char* fromIp, int32_t fromPort,
                               int32_t regId) override;
    void OnRegisterUserFailed(const char* user, const char* fromIp, int32_t fromPort, int32_t regId) override;
    void OnUnRegisterUser(const char* user) override;
    void OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                             const char* contact) override;
    void OnCallSessionConnected(int32_t session) override;
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value) override;
    void OnParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    void OnCallSessionCreated(int32_t session, const char* lineName, const char* userName) override;
    void OnIncomingCall(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                        int32_t fromPeerType, const char* fromPeerName, const char* resolvedKey,
                        int32_t resolvedType, const char* resolvedPeer, const char* userAgent,
                        const char* fromIp, int32_t fromPort) override;
    void OnCallSessionAdded(int32_t session, bool dialled) override;
    void OnCallSessionClosed(int32_t session, int32_t closingLeg, int32_t reason) override;
    void OnCallSessionLost(int32_t session, int32_t leg) override;
    void OnCallSessionHangup(int32_t session, int32_t leg) override;
    void OnCallSessionTimeout(int32_t session, int32_t leg) override;
    void OnCallSessionCancelled(int32_t session) override;
    void OnLineRegisterTrying(const char* line) override;
    void OnLineRegisterFailed(const char* line, int32_t status, const char* reason) override;
    void OnLineRegisterSuccess(const char* line) override;
    void OnLineUnRegisterTrying(const char* line) override;
    void OnLineUnRegisterFailed(const char* line, int32_t status, const char* reason) override;
    void OnLineUnRegisterSuccess(const char* line) override;
    void OnChatMessageText(int32_t chat, const char* from, const char* to, const char* text,
                           int32_t fromPeerType, const char* fromPeerName, const char* fromIp,
                           int32_t fromPort) override;
    void OnChatMessageSuccess(int32_t chat) override;
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason) override;
    void OnChatMessageTimeout(int32_t chat) override;
    void OnDetectedDigitDTMF(int32_t session, int32_t leg, const char* digits, int32_t type) override;
    void OnKezTeleTick(int32_t tick) override;
    void OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const void* data, int32_t size,
                                      int32_t type) override;
    void OnCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) override;
    void OnKezErrorLog(const char* function, int32_t code, const char* text) override;
    void OnServerConnectingREC(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnServerConnectedREC(int32_t session, int32_t leg) override;
    void OnServerFailedREC(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnServerTimeoutREC(int32_t session, int32_t leg) override;
    void OnServerHungupREC(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallTimeout(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallAccepted(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallFailed(int32_t session, int32_t leg, int32_t status,
                                     const char* reason) override;
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                 int32_t addressType) override;
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) override;
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                       int32_t port, int32_t addressType) override;

  private:
    // The SessionId of a SIP session, or none (the event is then dropped).
    bool Mapped(int32_t session, uint64_t& sessionId) const;

    IKezServerSIP* receiver_;
    CSessionIdMap map_;
};

class CKezServerMain final : public KezServerOpenAI::CKezServerLibOpenAI, public IKezServerSIP {
  public:
    static constexpr uint32_t kCodecBuckets = 4096;
    static constexpr uint64_t kNoSession = ~uint64_t{0};

    CKezServerMain(CKezServerLib* facade, const KezServerOpenAI::CEngineSeamsOpenAI& seams);
    ~CKezServerMain() override;

    bool Initialize(const char* realm);
    void UnInitialize();
    bool AcceptCallSession(uint64_t sessionId, int32_t timeout, const char* key, const char16_t* prompt,
                           const char* model, const char* voice, double speed);
    uint64_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                             const char* toPeerName, int32_t timeout, const char* key, const char16_t* prompt,
                             const char* model, const char* voice, double speed);
    bool CloseCallSession(uint64_t sessionId);
    bool AttachCallSession(uint64_t sessionId, uint64_t sessionOpenAI);
    bool AutoForwardStatusResponseSIP(bool disable) {
        autoForward_ = !disable;
        return true;
    }

    // True when the session has a record; otherwise 272 becomes the last error and is
    // reported under `function`.
    bool CheckSession(uint64_t sessionId, const char* function);
    // The SIP side's id of a session, -1 when it has none.
    int32_t SipSession(uint64_t sessionId) { return sink_.Map().ToSipSession(sessionId); }

    CKezServerExLib& Sip() { return sink_; }
    KezServerSIP::CKezServerMainLib& Pbx() { return sink_.Main(); }
    KezServerOpenAI::CKezServerMainOpenAI& Engine() { return *engine_; }
    CSessionRegistry& Registry() { return registry_; }
    CKezHash<CSysStringA, CSysStringA>& Codecs() { return codecs_; }
    bool IsInitialized() const { return initialized_; }

    // ---- IKezServerSIP ----
    void OnCallSessionClosed(uint64_t sessionId, int32_t reason) override;
    uint64_t OnCallSessionCreated() override;
    void OnIncomingCall(uint64_t sessionId, const char* callerName, const char* callerId,
                        const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                        const char* userAgent, const char* fromIp, int32_t fromPort) override;
    void OnCallSessionEnding(uint64_t sessionId, int32_t which) override;
    CKezServerLib& Facade() override { return *facade_; }

    // ---- the engine's events ----
    void OnFunctionCallOpenAI(uint64_t sessionId, const char* funcName, const char* callId,
                              const char16_t* const* paramNames, const char16_t* const* paramValues) override;
    void OnSessionConnectingOpenAI(uint64_t sessionId) override;
    void OnSessionTryingOpenAI(uint64_t sessionId) override;
    void OnSessionFailedOpenAI(uint64_t sessionId, const char16_t* msg) override;
    void OnSessionConnectedOpenAI(uint64_t sessionId) override;
    void OnAudioInputStartedOpenAI(uint64_t sessionId) override;
    void OnAudioInputStoppedOpenAI(uint64_t sessionId) override;
    void OnAudioOutputStartedOpenAI(uint64_t sessionId) override;
    void OnAudioOutputStoppedOpenAI(uint64_t sessionId) override;
    void OnSessionUpdatedOpenAI(uint64_t sessionId) override;
    void OnAudioOutputTranscriptOpenAI(uint64_t sessionId, const char16_t* transcript) override;
    void OnAudioInputTranscriptOpenAI(uint64_t sessionId, const char16_t* transcript) override;
    void OnResponseDoneUsageOpenAI(uint64_t sessionId, int32_t total, int32_t input, int32_t output) override;
    void OnVectorSearchStartedOpenAI(uint64_t sessionId, const char* name, const char16_t* query) override;
    void OnVectorSearchTryingOpenAI(uint64_t sessionId, const char* name) override;
    void OnVectorSearchSuccessOpenAI(uint64_t sessionId, const char* name, const char16_t* content) override;
    void OnVectorSearchFailedOpenAI(uint64_t sessionId, const char* name, const char16_t* msg) override;
    void OnStatusOpenAI(uint64_t sessionId, int32_t statusId, const char* status) override;
    void OnErrorOpenAI(uint64_t sessionId, const char16_t* msg) override;

  private:
    bool StartSessionOpenAI(uint64_t sessionId, const char* pipeName, const char* key, const char16_t* prompt,
                            const char* model, const char* voice, double speed, const char* codecDigits);
    void CloseSessionOpenAI(uint64_t sessionId);
    // The record of an AI event's session; none: the event is dropped and the engine told to
    // close what it has for the session.
    CSessionRecord* RecordOfAIEvent(uint64_t sessionId);
    // Raises the close, frees the record, closes the AI side.
    void CloseSession(uint64_t sessionId, int32_t reason);
    void SendStatusToCaller(uint64_t sessionId, int32_t status, const char* reason);
    void Reset();

    CKezHash<CSysStringA, CSysStringA> codecs_{kCodecBuckets};
    CKezServerLib* facade_;
    CSessionRegistry registry_;
    bool autoForward_ = true;
    bool initialized_ = false;
    bool stopping_ = false;
    CKezServerExLib sink_;
    std::unique_ptr<KezServerOpenAI::CKezServerMainOpenAI> engine_;
};

}  // namespace KezServerCOM
