#pragma once
// The object the SIP layer thread builds when it starts and deletes when it stops. It
// owns the sixteen feature objects, built and torn down in one fixed order (the first
// server-level feature creates the thread's core adapter and with it the SIP core and
// its server thread, the last one destroyed deletes them), serves each operation the
// thread's dispatcher hands it through the right feature, keeps the layer's last error,
// and passes every event a feature raises on to the bridge as a record.
//
// Everything here runs on the SIP layer thread.

#include <cstdint>
#include <memory>
#include <utility>

#include "runtime/kez_string.h"
#include "sip/layer/layer_bridge.h"

class CKezMainSIP;
class CKezChatSIP;
class CKezRegisterSIP;
class CKezCallSIP;
class CKezCallMain;
class CKezPlayCall;
class CKezRecordCall;
class CKezLineSIP;
class CKezDiagnosticLog;
class CKezTick;
class CKezHoldCall;
class CKezTransferCall;
class CKezDigitDTMF;
class CKezDialTone;
class CKezServerREC;
class CKezNotifySIP;

class CSIPLayerExMain {
  public:
    static constexpr int32_t kFeatureCount = 16;

    CSIPLayerExMain();
    virtual ~CSIPLayerExMain();
    CSIPLayerExMain(const CSIPLayerExMain&) = delete;
    CSIPLayerExMain& operator=(const CSIPLayerExMain&) = delete;

    // Tears the features down (when built) and builds them anew.
    void Build();
    void Teardown();
    bool IsBuilt() const { return built_; }

    // ---- handlers, one per message of the layer thread ----

    bool Initialize(const char* realm, CSIPLayerExBridge* bridge);
    void UnInitialize();
    int32_t GetLastError() const { return lastError_; }
    bool AddUser(const char* user, const char* password, const char* codecs);
    void RemoveUser(const char* user);
    bool RegisterUserExpiry(int32_t expiry);
    bool AcceptRegister(int32_t reg);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    bool AuthRegister(int32_t reg);
    bool AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm, const char* serverAddress,
                 int32_t serverPort, const char* furtherText, int32_t furtherValue, const char* codecs);
    void RemoveLine(const char* line);
    bool RegisterLine(const char* line, int32_t expiry);
    bool UnRegisterLine(const char* line);
    bool AcceptCallSession(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                           int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    bool RejectCallSession(int32_t session, int32_t status, const char* reason);
    // True whatever could be closed.
    bool CloseCallSession(int32_t session, int32_t reason);
    int32_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    bool RecordWaveStartToCallSession(int32_t session, int32_t leg, const char* file, int32_t type);
    bool RecordWaveStopToCallSession(int32_t session, int32_t leg);
    bool RecordWavePauseToCallSession(int32_t session, int32_t leg, bool enable);
    bool AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName);
    void RejectChatMessage(int32_t chat, int32_t status, const char* reason);
    bool AudioSessionLost(int32_t session, int32_t leg, int32_t timeout);
    bool StartKezTeleTick(int32_t tick, int32_t elapseMs);
    bool StopKezTeleTick(int32_t tick);
    bool SetUserAgentName(const char* name);
    bool SetSessionNameSDP(const char* name);
    bool SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit);
    bool DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable, int32_t timeoutMs);
    bool CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason, const char* contact);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    int32_t SendChatMessageText(bool textMessage, bool typing, const char* from, const char* to, const char* text,
                                int32_t peerType, const char* peerName);
    bool CallSessionMuteVoice(int32_t session, int32_t leg, bool listen, bool speak);
    bool ConnectToServerREC(int32_t session, int32_t leg, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout);
    bool SetExtDataREC(int32_t session, int32_t leg, const char* data);
    CSysStringA GetUserAgentNameCall(int32_t session, int32_t leg);
    bool SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target);
    bool SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession, int32_t targetLeg);
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool OpenNetworkUDP(const char* listenIp, int32_t port);
    bool OpenNetworkTCP(const char* listenIp, int32_t port);
    bool OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate);
    void CloseNetworkUDP();
    void CloseNetworkTCP();
    void CloseNetworkTLS();
    void CryptoMediaNONE(bool forced);
    void CryptoMediaSDP(bool forced);
    bool MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType);
    bool AttachRegister(int32_t reg, const char* user);
    bool RecordWaveSetCacheSize(int32_t size);
    bool AttackDetectScanSIP(const char* domain);
    bool AttackDetectFloodSIP(int32_t limit);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t interval);
    bool AttachCallSession(int32_t session, int32_t leg, const char* pipe);
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);

    // ---- event relays: record N to the host's thread ----
    // False when the event is lost (no bridge yet, or no window).

    template <int32_t N, class... A>
    bool Relay(A&&... args) {
        return bridge_ && bridge_->Upcall<N>(std::forward<A>(args)...);
    }
    // A core error of no call: record 179 with an empty function name.
    bool RelayErrorLog(int32_t code, const char* text) { return bridge_ && bridge_->UpcallErrorLog(code, text); }

    CSIPLayerExBridge* Bridge() const { return bridge_; }

    // The features, for diagnostics and tests (null while not built).
    CKezMainSIP* MainSIP() const { return mainSip_.get(); }
    CKezChatSIP* ChatSIP() const { return chatSip_.get(); }
    CKezDigitDTMF* DigitDTMF() const { return digitDtmf_.get(); }

  private:
    // Copies the feature's last error when `result` is a failure.
    template <class Feature>
    bool Keep(const Feature& feature, bool result);
    template <class Feature>
    int32_t Keep(const Feature& feature, int32_t result);
    template <class Feature>
    CSysStringA Keep(const Feature& feature, CSysStringA result);

    std::unique_ptr<CKezMainSIP> mainSip_;
    std::unique_ptr<CKezChatSIP> chatSip_;
    std::unique_ptr<CKezRegisterSIP> registerSip_;
    std::unique_ptr<CKezCallSIP> callSip_;
    std::unique_ptr<CKezCallMain> callMain_;
    std::unique_ptr<CKezPlayCall> playCall_;
    std::unique_ptr<CKezRecordCall> recordCall_;
    std::unique_ptr<CKezLineSIP> lineSip_;
    std::unique_ptr<CKezDiagnosticLog> diagnosticLog_;
    std::unique_ptr<CKezTick> tick_;
    std::unique_ptr<CKezHoldCall> holdCall_;
    std::unique_ptr<CKezTransferCall> transferCall_;
    std::unique_ptr<CKezDigitDTMF> digitDtmf_;
    std::unique_ptr<CKezDialTone> dialTone_;
    CSIPLayerExBridge* bridge_ = nullptr;
    std::unique_ptr<CKezServerREC> serverRec_;
    std::unique_ptr<CKezNotifySIP> notifySip_;
    int32_t lastError_ = 0;
    bool built_ = false;
};

#include "sip/layer/feature_base.h"

template <class Base>
template <int32_t N, class... A>
void CKezFeatureOf<Base>::Relay(A&&... args) {
    if (owner_) owner_->template Relay<N>(std::forward<A>(args)...);
}
