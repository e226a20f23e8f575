#pragma once
// The seven server-level features of the SIP layer: the main feature (network, settings,
// custom headers, header reports, attack detection, core errors), lines, chat and
// presence, local users and their registrations, diagnostics, application timers and
// out-of-dialog NOTIFY results. Each base class registers at its server index,
// implements the feature's operations on the thread's core adapter and turns root hooks
// into hooks of its own where there is work to do; each derived class passes the events
// that leave the layer to the owner. SIP layer thread only.

#include <chrono>
#include <cstdint>

#include "runtime/thread_timer.h"
#include "sip/layer/feature_base.h"
#include "sip/layer/server_root.h"

// ---- main (index 0) ----

class CKezTeleMainSIP : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleMainSIP();

    bool Initialize(const char* realm);
    // The core's own UnInitialize, waited for; nothing is looked at.
    void StopCore();
    bool SetUserAgentName(const char* name);
    bool SetSessionNameSDP(const char* name);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool OpenNetworkUDP(const char* listenIp, int32_t port);
    bool OpenNetworkTCP(const char* listenIp, int32_t port);
    bool OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);
    bool AttackDetectScanSIP(const char* domain);
    bool AttackDetectFloodSIP(int32_t limit);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t interval);

    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value) override;
    virtual void ReportParseHeaderSIP(int32_t, int32_t, int32_t, const char*, const char*) {}
};

class CKezMainSIP final : public CKezFeatureOf<CKezTeleMainSIP> {
  public:
    void ReportParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                 int32_t addressType) override;
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) override;
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address, int32_t port,
                                       int32_t addressType) override;
    void OnErrorCodeSIP(int32_t code, const char* text) override;
};

// ---- lines (index 1) ----

class CKezTeleLineSIP : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleLineSIP();

    bool AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm, const char* serverAddress,
                 int32_t serverPort, const char* furtherText, int32_t furtherValue, const char* codecs);
    bool RegisterLine(const char* line, int32_t expiry);
    bool UnRegisterLine(const char* line);
};

class CKezLineSIP final : public CKezFeatureOf<CKezTeleLineSIP> {
  public:
    void OnLineRegisterTrying(const char* line) override;
    void OnLineRegisterFailed(const char* line, int32_t status, const char* reason) override;
    void OnLineRegisterSuccess(const char* line) override;
    void OnLineUnRegisterTrying(const char* line) override;
    void OnLineUnRegisterFailed(const char* line, int32_t status, const char* reason) override;
    void OnLineUnRegisterSuccess(const char* line) override;
};

// ---- chat and presence (index 2) ----

// How long a received message or typing indication may wait for the host's answer
// before it is rejected with 480; 120 s unless set. Read when a relay is held.
void SetChatHoldTimeoutSIP(std::chrono::milliseconds timeout);
std::chrono::milliseconds GetChatHoldTimeoutSIP();

class CKezTeleChatSIP : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    // Both empty the relay table.
    CKezTeleChatSIP();
    ~CKezTeleChatSIP() override;

    // 253 for an id without a held relay, 247 when the forward is refused.
    bool AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName);
    void RejectChatMessage(int32_t chat, int32_t status, const char* reason);
    // A text message when `textMessage`, else a typing indication in the `typing` state.
    // The new chat message id, or -1 with 247.
    int32_t SendChatMessage(bool textMessage, bool typing, const char* from, const char* to, const char* text,
                            int32_t peerType, const char* peerName);

    void OnChatMessageTextLine(int32_t chat, const char* line, const char* from, const char* to, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatMessageTextUser(int32_t chat, const char* user, const char* from, const char* to, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatTypingLine(int32_t chat, bool active, const char* line, const char* from, const char* to,
                          const char* sourceIp, int32_t sourcePort) override;
    void OnChatTypingUser(int32_t chat, bool active, const char* user, const char* from, const char* to,
                          const char* sourceIp, int32_t sourcePort) override;
    void OnPresenceNotifyLine(int32_t subscription, const char* line, const char* from, const char* to,
                              const char* sourceIp, int32_t sourcePort) override;
    void OnPresenceNotifyUser(int32_t subscription, const char* user, const char* from, const char* to,
                              const char* sourceIp, int32_t sourcePort) override;
    void OnChatMessageSuccess(int32_t chat) override;
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason) override;
    void OnChatMessageTimeout(int32_t chat) override;

    // (relay id, from, to, text, peer type, peer name, source IP, source port)
    virtual void ReportChatMessageText(int32_t, const char*, const char*, const char*, int32_t, const char*,
                                       const char*, int32_t) {}
    // (relay id, from, to, active, peer type, peer name, source IP, source port)
    virtual void ReportChatTypingText(int32_t, const char*, const char*, bool, int32_t, const char*, const char*,
                                      int32_t) {}
    // (subscription, from, to, line flag, line or user name, source IP, source port)
    virtual void ReportPresenceNotify(int32_t, const char*, const char*, int32_t, const char*, const char*,
                                      int32_t) {}
    virtual void ReportChatSendSuccess(int32_t) {}
    virtual void ReportChatSendFailed(int32_t, int32_t, const char*) {}
    virtual void ReportChatSendTimeout(int32_t) {}

  private:
    class Sweep final : public CKezThreadTimerNodeUI {
      public:
        explicit Sweep(CKezTeleChatSIP& chat) : chat_(chat) {}
        void OnTimer() override { chat_.SweepHeld(); }

      private:
        CKezTeleChatSIP& chat_;
    };
    // Keeps the sweep running while relays are held.
    void ArmSweep();
    void SweepHeld();

    Sweep sweep_{*this};
};

class CKezChatSIP final : public CKezFeatureOf<CKezTeleChatSIP> {
  public:
    void ReportChatMessageText(int32_t chat, const char* from, const char* to, const char* text, int32_t peerType,
                               const char* peerName, const char* sourceIp, int32_t sourcePort) override;
    void ReportChatTypingText(int32_t chat, const char* from, const char* to, bool active, int32_t peerType,
                              const char* peerName, const char* sourceIp, int32_t sourcePort) override;
    void ReportPresenceNotify(int32_t subscription, const char* from, const char* to, int32_t lineFlag,
                              const char* name, const char* sourceIp, int32_t sourcePort) override;
    void ReportChatSendSuccess(int32_t chat) override;
    void ReportChatSendFailed(int32_t chat, int32_t status, const char* reason) override;
    void ReportChatSendTimeout(int32_t chat) override;
    void OnSubscribeTimeout(int32_t subscription) override;
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) override;
};

// ---- local users and registrations (index 3) ----

class CKezTeleRegisterSIP : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleRegisterSIP();

    bool AddUser(const char* user, const char* password, const char* codecs);
    bool AcceptRegister(int32_t reg);
    bool AttachRegister(int32_t reg, const char* user);
    bool AuthRegister(int32_t reg);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    // The core's own operation, waited for; a failure keeps the core's error.
    bool RegisterUserExpiry(int32_t expiry);
};

class CKezRegisterSIP final : public CKezFeatureOf<CKezTeleRegisterSIP> {
  public:
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort, int32_t reg) override;
    void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort, int32_t reg) override;
    void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t reg,
                              bool alias) override;
    void OnUnRegisterUser(const char* user, bool alias) override;
};

// ---- diagnostics (index 4) ----

class CKezTeleDiagnosticLog : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleDiagnosticLog();

    void OnDiagnosticSendSIP(const char* text, const char* address, int32_t port) override;
    void OnDiagnosticRecvSIP(const char* text, const char* address, int32_t port) override;
    virtual void ReportDiagnosticSend(const char*, const char*, int32_t) {}
    virtual void ReportDiagnosticRecv(const char*, const char*, int32_t) {}
};

class CKezDiagnosticLog final : public CKezFeatureOf<CKezTeleDiagnosticLog> {
  public:
    void ReportDiagnosticSend(const char* text, const char* address, int32_t port) override;
    void ReportDiagnosticRecv(const char* text, const char* address, int32_t port) override;
};

// ---- application timers (index 5) ----

class CKezTeleTick : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleTick();

    bool StartKezTeleTick(int32_t tick, int32_t elapseMs);
    bool StopKezTeleTick(int32_t tick);
};

class CKezTick final : public CKezFeatureOf<CKezTeleTick> {
  public:
    void OnKezTeleTick(int32_t tick) override;
};

// ---- NOTIFY results (index 7) ----

class CKezTeleNotifySIP : public CKezTeleFeature<CKezTeleServerRoot> {
  public:
    CKezTeleNotifySIP();
};

class CKezNotifySIP final : public CKezFeatureOf<CKezTeleNotifySIP> {
  public:
    void OnSendNotifySuccess(int32_t notify) override;
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) override;
};
