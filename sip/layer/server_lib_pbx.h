#pragma once
// The interface through which the host's side drives the whole SIP side: 55 operations,
// each relayed to the SIP layer thread and waited for, and 72 event slots, each raised
// on the thread that called Initialize when the event's record arrives there.
//
// Building the object starts the SIP layer thread (which builds the layer's features and
// with them the SIP core and its server thread); destroying it stops that thread. Every
// operation and every slot runs on the host's thread. Texts handed to a slot are valid
// only while it runs.
//
// A failed operation (false, -1 or an empty text) raises OnKezError with the layer's
// error code and an empty text before it returns, except the operations marked direct.

#include <cstdint>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"

class CSIPLayerExBridge;
class CKezSIPLayerExThreadUI;

class CKezServerLibPBX {
  public:
    CKezServerLibPBX();
    // Stops the SIP layer thread. Records still waiting for the host are freed without
    // raising their slots (the derived object is gone by now): a subclass that must see
    // them calls UnInitialize() in its own destructor.
    virtual ~CKezServerLibPBX();
    CKezServerLibPBX(const CKezServerLibPBX&) = delete;
    CKezServerLibPBX& operator=(const CKezServerLibPBX&) = delete;

    // ---- operations (a leg is 0 or 1 within the session, -1 the session's first) ----

    bool AcceptCallSession(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                           int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    bool AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName);
    bool AcceptRegister(int32_t reg);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm, const char* serverAddress,
                 int32_t serverPort, const char* codecs);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AddUser(const char* user, const char* password, const char* codecs);
    bool AttachCallSession(int32_t session, int32_t leg, const char* target);
    bool AttachRegister(int32_t reg, const char* user);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t interval);
    bool AttackDetectFloodSIP(int32_t limit);
    bool AttackDetectScanSIP(const char* domain);
    bool AudioSessionLost(int32_t session, int32_t leg, int32_t timeout);
    bool AuthRegister(int32_t reg);
    // Direct.
    bool CallSessionMuteVoice(int32_t session, int32_t leg, bool listen, bool speak);
    bool CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason, const char* contact);
    // Closes both legs with reason 8; true.
    bool CloseCallSession(int32_t session);
    bool ConnectToServerREC(int32_t session, int32_t leg, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout);
    // Direct; true once the core has taken the setting.
    bool CryptoMediaNONE(bool forced);
    bool CryptoMediaSDP(bool forced);
    bool DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable, int32_t timeoutMs);
    // The new session id (raising OnCallSessionAdded first), or -1.
    int32_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    // Empty on failure.
    CSysStringA GetUserAgentNameCall(int32_t session, int32_t leg);
    // Creates the event window on the calling thread; events flow until UnInitialize.
    bool Initialize(const char* realm);
    bool MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType);
    bool OpenNetworkTCP(const char* listenIp, int32_t port);
    bool OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate);
    bool OpenNetworkUDP(const char* listenIp, int32_t port);
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);
    bool RecordWavePauseToCallSession(int32_t session, int32_t leg, bool enable);
    bool RecordWaveSetCacheSize(int32_t size);
    bool RecordWaveStartToCallSession(int32_t session, int32_t leg, const char* file, int32_t type);
    // Direct.
    bool RecordWaveStopToCallSession(int32_t session, int32_t leg);
    bool RegisterLine(const char* line, int32_t expiry);
    bool RegisterUserExpiry(int32_t expiry);
    bool RejectCallSession(int32_t session, int32_t status, const char* reason);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    // Direct.
    void RemoveLine(const char* line);
    void RemoveUser(const char* user);
    // The chat message id, or -1.
    int32_t SendChatMessageText(const char* from, const char* to, const char* text, int32_t peerType,
                                const char* peerName);
    bool SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit);
    bool SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target);
    bool SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession, int32_t targetLeg);
    bool SetExtDataREC(int32_t session, int32_t leg, const char* data);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    bool SetSessionNameSDP(const char* name);
    bool SetUserAgentName(const char* name);
    bool StartKezTeleTick(int32_t tick, int32_t elapseMs);
    bool StopKezTeleTick(int32_t tick);
    // Destroys the event window (delivering what waits in it first) and resets the SIP
    // side to its state after construction, with a new core.
    void UnInitialize();
    bool UnRegisterLine(const char* line);

    // The SIP layer thread object, for the few callers that use its marshallers directly.
    CKezSIPLayerExThreadUI* LayerThread() const;
    CSIPLayerExBridge* Bridge() const { return bridge_.get(); }

    // ---- event slots, in their fixed order ----

    virtual void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* fromIp,
                                int32_t fromPort, int32_t regId) = 0;
    virtual void OnRegisterUserSuccess(const char* user, const char* fromIp, int32_t fromPort, int32_t regId) = 0;
    virtual void OnRegisterUserFailed(const char* user, const char* fromIp, int32_t fromPort, int32_t regId,
                                      bool alias) = 0;
    virtual void OnUnRegisterUser(const char* user, bool alias) = 0;
    virtual void OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                                     const char* contact) = 0;
    virtual void OnCallSessionConnected(int32_t session) = 0;
    virtual void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                  const char* value) = 0;
    virtual void OnParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name,
                                      const char* value) = 0;
    virtual void OnCallSessionCreated(int32_t session, const char* lineName, const char* userName) = 0;
    virtual void OnIncomingCall(int32_t session, const char* callerName, const char* callerId,
                                const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                const char* userAgent, const char* fromIp, int32_t fromPort) = 0;
    virtual void OnCallSessionAdded(int32_t session, bool dialled) = 0;
    virtual void OnCallSessionClosed(int32_t session, int32_t closingLeg, int32_t reason) = 0;
    virtual void OnCallSessionLost(int32_t session, int32_t leg) = 0;
    virtual void OnCallSessionHangup(int32_t session, int32_t leg) = 0;
    virtual void OnCallSessionTimeout(int32_t session, int32_t leg) = 0;
    virtual void OnCallSessionCancelled(int32_t session) = 0;
    virtual void OnRemoteHoldCall(int32_t session, int32_t leg) = 0;
    virtual void OnRemoteUnHoldCall(int32_t session, int32_t leg) = 0;
    virtual void OnTransferCallBlind(int32_t session, int32_t leg, const char* text0, const char* text1,
                                     const char* text2) = 0;
    virtual void OnTransferCallConsult(int32_t session, int32_t value1, int32_t value2, int32_t value3,
                                       int32_t value4, int32_t value5, const char* text0, const char* text1,
                                       const char* text2) = 0;
    virtual void OnTransferCallConnecting(int32_t session, int32_t leg, bool flag, int32_t status,
                                          const char* reason) = 0;
    virtual void OnTransferCallFailed(int32_t session, int32_t leg, bool flag, int32_t status,
                                      const char* reason) = 0;
    virtual void OnTransferCallTimeout(int32_t session, int32_t leg, bool flag) = 0;
    virtual void OnTransferCallConnected(int32_t session, int32_t leg) = 0;
    virtual void OnLineRegisterTrying(const char* line) = 0;
    virtual void OnLineRegisterFailed(const char* line, int32_t status, const char* reason) = 0;
    virtual void OnLineRegisterSuccess(const char* line) = 0;
    virtual void OnLineUnRegisterTrying(const char* line) = 0;
    virtual void OnLineUnRegisterFailed(const char* line, int32_t status, const char* reason) = 0;
    virtual void OnLineUnRegisterSuccess(const char* line) = 0;
    virtual void OnChatMessageText(int32_t chat, const char* from, const char* to, const char* text,
                                   int32_t fromPeerType, const char* fromPeerName, const char* fromIp,
                                   int32_t fromPort) = 0;
    virtual void OnChatTypingText(int32_t chat, const char* from, const char* to, bool active,
                                  int32_t fromPeerType, const char* fromPeerName, const char* fromIp,
                                  int32_t fromPort) = 0;
    virtual void OnPresenceNotify(int32_t id, const char* text0, const char* text1, int32_t value1,
                                  const char* text2, const char* text3, int32_t value2) = 0;
    virtual void OnSubscribeTimeout(int32_t id) = 0;
    virtual void OnSubscribeFailed(int32_t id, int32_t status, const char* reason) = 0;
    virtual void OnChatMessageSuccess(int32_t chat) = 0;
    virtual void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason) = 0;
    virtual void OnChatMessageTimeout(int32_t chat) = 0;
    virtual void OnDiagnosticSendSIP(const char* text, const char* address, int32_t port) = 0;
    virtual void OnDiagnosticRecvSIP(const char* text, const char* address, int32_t port) = 0;
    virtual void OnDetectedDigitDTMF(int32_t session, int32_t leg, const char* digits, int32_t type) = 0;
    virtual void OnKezTeleTick(int32_t tick) = 0;
    virtual void OnEarlyMediaStarted(int32_t session, int32_t leg, int32_t value) = 0;
    virtual void OnEarlyMediaStopped(int32_t session, int32_t leg, int32_t value) = 0;
    virtual void OnPlayWaveDone(int32_t session, int32_t leg, int32_t value) = 0;
    // The block (data, size, record type as its tag) is freed after the slot returns.
    virtual void OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) = 0;
    virtual void OnCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) = 0;
    virtual void OnKezErrorLog(const char* function, int32_t code, const char* text) = 0;
    virtual void OnServerEventSIP(int32_t value0, int32_t value1) = 0;
    virtual void OnServerConnectingREC(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnServerConnectedREC(int32_t session, int32_t leg) = 0;
    virtual void OnServerFailedREC(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnServerTimeoutREC(int32_t session, int32_t leg) = 0;
    virtual void OnServerHungupREC(int32_t session, int32_t leg) = 0;
    virtual void OnSendReqTransferCallTimeout(int32_t session, int32_t leg) = 0;
    virtual void OnSendReqTransferCallAccepted(int32_t session, int32_t leg) = 0;
    virtual void OnSendReqTransferCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnHoldCallSuccess(int32_t session, int32_t leg) = 0;
    virtual void OnHoldCallTrying(int32_t session, int32_t leg) = 0;
    virtual void OnHoldCallTimeout(int32_t session, int32_t leg) = 0;
    virtual void OnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnUnHoldCallSuccess(int32_t session, int32_t leg) = 0;
    virtual void OnUnHoldCallTrying(int32_t session, int32_t leg) = 0;
    virtual void OnUnHoldCallTimeout(int32_t session, int32_t leg) = 0;
    virtual void OnUnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) = 0;
    virtual void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                         int32_t addressType) = 0;
    virtual void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) = 0;
    virtual void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                               int32_t port, int32_t addressType) = 0;
    virtual void OnSendNotifySuccess(int32_t id) = 0;
    virtual void OnSendNotifyFailed(int32_t id, int32_t status, const char* reason) = 0;
    virtual void OnKezError(int32_t code, const char* text) = 0;

  private:
    std::unique_ptr<CSIPLayerExBridge> bridge_;
};
