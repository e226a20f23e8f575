#pragma once
// The SIP layer thread "xKezSIPLayerExThreadUI". Every operation of the SIP side is
// packed into a call record on the caller's stack, posted to this thread as a numbered
// message and waited for; the thread's dispatcher unpacks it and calls the handler of
// the layer's main object, whose features call the SIP core. The core is created on this
// thread too, so its events arrive here: the thread serialises every operation and every
// event of the SIP side, and nothing of the layer's state is touched from elsewhere.
//
// Operations on the direct queue (answers, dials, closes, registration answers,
// recording stops, pipe attachment) run ahead of the ordinary messages still queued.

#include <atomic>
#include <cstdint>
#include <functional>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_string.h"

class CSIPLayerExMain;
class CSIPLayerExBridge;

// A function run on the layer thread after a round trip through the host's thread.
using LayerDeferredFn = void (*)(uintptr_t value, void* data);

// The argument block of one posted operation.
struct CSIPLayerExCallRecord {
    CSysStringA Text[9];
    int32_t Int[3] = {};
    bool Flag[2] = {};
    int32_t Id[4] = {};
    CSIPLayerExBridge* Owner = nullptr;
    uintptr_t CallbackValue = 0;
    void* CallbackData = nullptr;
    LayerDeferredFn Callback = nullptr;
    bool Result = false;
    int32_t ResultId = -1;  // identifier results and the error code of message 102
    CSysStringA ResultText;
};

class CKezSIPLayerExThreadUI final : public CKezThreadUILib {
  public:
    static constexpr std::size_t kStackSize = 4000000;
    static constexpr int32_t kMessageDeferred = 147;

    CKezSIPLayerExThreadUI() = default;
    // Stops the thread (its stop hook deletes the main object there).
    ~CKezSIPLayerExThreadUI() override;

    // Starts the thread; returns once its start hook has built the main object.
    bool Start();
    void Stop();

    // The running layer thread of the process, or null.
    static CKezSIPLayerExThreadUI* Current();
    bool IsReady() const { return ready_.load(std::memory_order_acquire); }
    // On the layer thread only.
    CSIPLayerExMain* Main() const { return main_; }

    // Runs `fn` on the layer thread with the main object when a round trip through the
    // host's thread has delivered every record posted before; dropped unless the layer
    // is initialised by then. Any thread. False when it cannot be posted (no window).
    static bool DeferCall(LayerDeferredFn fn, uintptr_t value, void* data);

    // Diagnostics and tests: runs `hook` on the layer thread with the main object and
    // waits. False when it could not run.
    bool RunLayerHook(const std::function<void(CSIPLayerExMain&)>& hook);

    // ---- marshallers: each posts its message and waits for the handler ----
    // A post that fails (the thread does not run) gives false, -1, an empty text or 0.

    bool Initialize(const char* realm, CSIPLayerExBridge* owner);
    void UnInitialize();
    int32_t GetLastError();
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
    // Waited, so that no answer or dial on the direct queue can overtake the setting.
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

    void OnThreadStart() override;
    void OnThreadStop() override;
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

  private:
    template <int32_t Id, class... A>
    auto Call(A&&... args);
    // On the host's thread: hands the deferred call on to the layer thread.
    static void BounceDeferred(void* owner, void* data);
    void RunDeferred(CSIPLayerExCallRecord* record);

    CSIPLayerExMain* main_ = nullptr;
    std::atomic<bool> ready_{false};
};
