#pragma once
// The root of every server-level feature of the SIP layer. It gives a feature empty
// hooks for the core's events (the adapter routes each event to the root registered at
// its index), the core's operations as plain methods, and the life of the one core
// adapter of the thread: the first root built on a thread creates the adapter (and with
// it the SIP core and its server thread), the last one destroyed deletes it.
//
// Roots live on the SIP layer thread only. A hook's texts are valid only while it runs.

#include <cstdint>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "sip/core/main_server_api.h"

class CKezServerExLibSIP;

// The server-level indices.
inline constexpr int32_t kRootMainSIP = 0;
inline constexpr int32_t kRootLineSIP = 1;
inline constexpr int32_t kRootChatSIP = 2;
inline constexpr int32_t kRootRegisterSIP = 3;
inline constexpr int32_t kRootDiagnosticLog = 4;
inline constexpr int32_t kRootTick = 5;
inline constexpr int32_t kRootCallSession = 6;
inline constexpr int32_t kRootNotifySIP = 7;
inline constexpr int32_t kServerRootCount = 8;

// The server object that adapters created from now on build their core with. Set by
// whoever assembles the layer (the agent module, the tests) before the first root.
void SetServerFactoryExSIP(MainServerFactorySIP factory);
MainServerFactorySIP GetServerFactoryExSIP();

class CKezTeleServerRoot {
  public:
    // Creates the calling thread's adapter when it has none. The feature registers
    // itself afterwards.
    CKezTeleServerRoot();
    // Leaves the adapter's table; the last root of the thread deletes the adapter.
    virtual ~CKezTeleServerRoot();
    CKezTeleServerRoot(const CKezTeleServerRoot&) = delete;
    CKezTeleServerRoot& operator=(const CKezTeleServerRoot&) = delete;

    // The calling thread's adapter, or null.
    static CKezServerExLibSIP* Adapter();

    // Stores this root at `index` (0 to 7), replacing what was there.
    bool RegisterRoot(int32_t index);

    // ---- hooks, in slot order; all empty ----

    virtual void OnUnRegisterUser(const char*, bool) {}
    virtual void OnRegisterUser(const char*, const char*, const char*, const char*, int32_t, int32_t) {}
    virtual void OnRegisterUserSuccess(const char*, const char*, int32_t, int32_t) {}
    virtual void OnRegisterUserFailed(const char*, const char*, int32_t, int32_t, bool) {}
    // Line events carry the line's name.
    virtual void OnLineRegisterTrying(const char*) {}
    virtual void OnLineRegisterFailed(const char*, int32_t, const char*) {}
    virtual void OnLineRegisterSuccess(const char*) {}
    virtual void OnLineUnRegisterTrying(const char*) {}
    virtual void OnLineUnRegisterFailed(const char*, int32_t, const char*) {}
    virtual void OnLineUnRegisterSuccess(const char*) {}
    // (resource, request kind, header id, header name, value)
    virtual void OnParseHeaderSIP(int32_t, int32_t, int32_t, const char*, const char*) {}
    // (call, request kind, header id, header name, value)
    virtual void OnParseHeaderCallSIP(int32_t, int32_t, int32_t, const char*, const char*) {}
    // (call, line name, user name): one of the two names is empty.
    virtual void OnIncomingCallPeer(int32_t, const char*, const char*) {}
    // (call, user, caller name, caller id, dial number, From, To, user agent, source IP, port)
    virtual void OnIncomingCallUser(int32_t, const char*, const char*, const char*, const char*, const char*,
                                    const char*, const char*, const char*, int32_t) {}
    // (call, line name, caller name, caller id, dial number, From, To, user agent, source IP, port)
    virtual void OnIncomingCallLine(int32_t, const char*, const char*, const char*, const char*, const char*,
                                    const char*, const char*, const char*, int32_t) {}
    virtual void OnCallSessionCancelled(int32_t) {}
    virtual void OnCallSessionLost(int32_t) {}
    virtual void OnCallSessionConnecting(int32_t, int32_t, const char*) {}
    virtual void OnCallSessionFailed(int32_t, int32_t, const char*, const char*) {}
    virtual void OnIncomingCallConnected(int32_t) {}
    virtual void OnOutgoingCallConnected(int32_t) {}
    virtual void OnCallSessionHangup(int32_t) {}
    // (call, Referred-By user, Refer-To user, Refer-To text)
    virtual void OnTransferCallBlind(int32_t, const char*, const char*, const char*) {}
    virtual void OnTransferCallConsult(int32_t, int32_t) {}
    virtual void OnCallSessionTimeout(int32_t) {}
    virtual void OnIncomingCallTimeout(int32_t) {}
    // Received messages without their From and To header texts.
    // (chat, line name, from user, to user, text, source IP, port)
    virtual void OnChatMessageTextLine(int32_t, const char*, const char*, const char*, const char*,
                                       const char*, int32_t) {}
    // (chat, user, from user, to user, text, source IP, port)
    virtual void OnChatMessageTextUser(int32_t, const char*, const char*, const char*, const char*,
                                       const char*, int32_t) {}
    // (chat, active, line name, from user, to user, source IP, port)
    virtual void OnChatTypingLine(int32_t, bool, const char*, const char*, const char*, const char*,
                                  int32_t) {}
    // (chat, active, user, from user, to user, source IP, port)
    virtual void OnChatTypingUser(int32_t, bool, const char*, const char*, const char*, const char*,
                                  int32_t) {}
    // (subscription, line name, from user, to user, source IP, port)
    virtual void OnPresenceNotifyLine(int32_t, const char*, const char*, const char*, const char*, int32_t) {}
    // (subscription, user, from user, to user, source IP, port)
    virtual void OnPresenceNotifyUser(int32_t, const char*, const char*, const char*, const char*, int32_t) {}
    virtual void OnSubscribeTimeout(int32_t) {}
    virtual void OnSubscribeFailed(int32_t, int32_t, const char*) {}
    // Outcomes of sent messages and typing indications alike.
    virtual void OnChatMessageSuccess(int32_t) {}
    virtual void OnChatMessageFailed(int32_t, int32_t, const char*) {}
    virtual void OnChatMessageTimeout(int32_t) {}
    virtual void OnRemoteHoldCall(int32_t) {}
    virtual void OnRemoteUnHoldCall(int32_t) {}
    virtual void OnSpareHook39() {}
    virtual void OnSpareHook40() {}
    virtual void OnDiagnosticSendSIP(const char*, const char*, int32_t) {}
    virtual void OnDiagnosticRecvSIP(const char*, const char*, int32_t) {}
    virtual void OnKezTeleTick(int32_t) {}
    // (call, digit, type, detection flag)
    virtual void OnDetectedDigitDTMF(int32_t, int32_t, int32_t, int32_t) {}
    // (wave, call)
    virtual void OnPlayWaveDone(int32_t, int32_t) {}
    virtual void OnCallSessionRecordedWaveREC(int32_t, const CSysByteBlock&) {}
    // Raised by the adapter: (call, early-media value).
    virtual void OnEarlyMediaStarted(int32_t, int32_t) {}
    virtual void OnEarlyMediaStopped(int32_t, int32_t) {}
    virtual void OnSpareHook49() {}
    // Raised by the adapter's AddUser and RemoveUser.
    virtual void OnUserAdded(const char*) {}
    virtual void OnUserRemoved(const char*) {}
    virtual void OnCallClosed(int32_t) {}
    virtual void OnServerConnectingREC(int32_t, int32_t, const char*) {}
    virtual void OnServerConnectedREC(int32_t) {}
    virtual void OnServerFailedREC(int32_t, int32_t, const char*) {}
    virtual void OnServerTimeoutREC(int32_t) {}
    virtual void OnServerHungupREC(int32_t) {}
    virtual void OnSendReqTransferCallTimeout(int32_t) {}
    virtual void OnSendReqTransferCallAccepted(int32_t) {}
    virtual void OnSendReqTransferCallFailed(int32_t, int32_t, const char*) {}
    virtual void OnHoldCallSuccess(int32_t) {}
    virtual void OnHoldCallTrying(int32_t) {}
    virtual void OnHoldCallTimeout(int32_t, int32_t, const char*) {}
    virtual void OnHoldCallFailed(int32_t, int32_t, const char*) {}
    virtual void OnUnHoldCallSuccess(int32_t) {}
    virtual void OnUnHoldCallTrying(int32_t) {}
    virtual void OnUnHoldCallTimeout(int32_t, int32_t, const char*) {}
    virtual void OnUnHoldCallFailed(int32_t, int32_t, const char*) {}
    // (method, address, port, address type)
    virtual void OnAttackDetectedScanSIP(const char*, const char*, int32_t, int32_t) {}
    virtual void OnAttackDetectedFloodSIP(const char*, int32_t, int32_t) {}
    // (method, failures, address, port, address type)
    virtual void OnAttackDetectedBruteForceSIP(const char*, int32_t, const char*, int32_t, int32_t) {}
    virtual void OnSendNotifySuccess(int32_t) {}
    virtual void OnSendNotifyFailed(int32_t, int32_t, const char*) {}
    // A core error of no call: (code, text); of a call: (call, code, text).
    virtual void OnErrorCodeSIP(int32_t, const char*) {}
    virtual void OnErrorCodeCallSIP(int32_t, int32_t, const char*) {}

    // ---- the core's operations through the thread's adapter ----
    // Results as the adapter gives them; without an adapter every one fails.

    int32_t GetLastError() const;

    bool Initialize(const char* realm);
    bool AcceptRegister(int32_t reg);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AttachCallPipe(int32_t call, const char* pipe);
    bool AttachRegister(int32_t reg, const char* user);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds);
    bool AttackDetectFloodSIP(int32_t requestsPerSecond);
    bool AttackDetectScanSIP(const char* domain);
    bool AudioSessionLost(int32_t call, int32_t seconds);
    bool AuthRegister(int32_t reg);
    bool DetectDigitDTMF(int32_t type, int32_t call, bool enable);
    bool EnableDiagnosticSIP(bool received, bool sent);
    bool StartKezTeleTick(int32_t tick, int32_t intervalMs);
    bool StopKezTeleTick(int32_t tick);
    bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe);
    bool OpenNetworkUDP(const char* listenIp, int32_t port);
    bool OpenNetworkTCP(const char* listenIp, int32_t port);
    bool OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate);
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);
    int32_t LoadWave(const char* file, const CSysByteBlock* memory);
    bool SetPlayWaveState(int32_t call, int32_t value);
    bool PlayWaveOption(int32_t wave, int32_t call, int32_t level);
    bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs);
    bool StopPlayWave(int32_t wave, int32_t call);
    bool RecordWavePause(bool pause, int32_t call);
    bool RecordWaveSetCacheSize(int32_t size);
    bool RecordWaveStart(const char* file, int32_t call, int32_t type);
    bool RecordWaveStop(int32_t call);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    bool WriteCallMediaData(int32_t call, const CSysByteBlock* block);
    bool AcceptChatMessage(int32_t chat);
    bool RejectChatMessage(int32_t chat, int32_t status, const char* reason);
    bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason);
    bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target);
    int32_t SubscribePresenceUser(const char* from, const char* target);
    bool SendDigitDTMF(int32_t type, int32_t call, int32_t digit);
    int32_t SendChatMessageUser(const char* from, const char* to, const char* text);
    int32_t SendChatTypingUser(bool active, const char* from, const char* to);
    int32_t SendNotifyUser(const char* user, const char* user1, const char* user2);
    bool HoldCall(int32_t call);
    bool UnHoldCall(int32_t call);
    bool SendReqTransferCallBlind(int32_t call, const char* target);
    bool SendReqTransferCallConsult(int32_t call, int32_t otherCall);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    bool SetExtDataREC(int32_t call, const char* text);
    bool SetSessionNameSDP(const char* name);
    bool SetUserAgentName(const char* name);
    bool AcceptTransferCall(int32_t call);
    bool RejectTransferCall(int32_t call);
    bool SetCallMediaValue(int32_t call, int32_t value);
    CSysStringA GetCallIdSIP(int32_t call);
    CSysStringA GetCallCodecList(int32_t call);
    CSysStringA GetCallCodecListEx(int32_t call);
    CSysStringA GetUserAgentNameCall(int32_t call);
    CSysStringA GetInfoText();
    int32_t GetCallMediaInfo(int32_t call, bool extended);

    bool RegisterLine(const char* line, int32_t expiry);
    bool UnRegisterLine(const char* line);
    int32_t SubscribePresenceLine(const char* line, const char* target);
    bool SubscribePresenceLineById(int32_t subscription, const char* line, const char* target);
    int32_t SendChatMessageLine(const char* line, const char* from, const char* to, const char* text);
    int32_t SendChatTypingLine(bool active, const char* line, const char* to);
    int32_t SendNotifyLine(const char* line, const char* user1, const char* user2);

    bool AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm,
                 const char* serverAddress, int32_t serverPort, const char* furtherText, int32_t furtherValue,
                 const char* codecs);
    void RemoveLine(const char* line);
    bool AddUser(const char* user, const char* password, const char* codecs);
    void RemoveUser(const char* user);
    bool AcceptCall(int32_t call, int32_t timing, const char* pipe);
    bool AcceptCallCodec(int32_t call, const char* preferred, int32_t timing, const char* pipe);
    bool CloseCall(int32_t call);
    int32_t DialLine(const char* line, const char* callerName, const char* callerId, const char* preferred,
                     const char* dialNumber, int32_t timeout, const char* pipe);
    int32_t DialUser(const char* user, const char* caller1, const char* caller2, const char* party1,
                     const char* party2, const char* party3, const char* preferred, const char* dialNumber,
                     int32_t timeout, const char* pipe);
    bool ConnectToServerRECLine(int32_t mainCall, const char* line, const char* callerName,
                                const char* callerId, const char* dialNumber, int32_t timeout);
    bool ConnectToServerRECUser(int32_t mainCall, const char* user, const char* callerName,
                                const char* callerId, const char* dialNumber, int32_t timeout);
    bool ReInviteCall(int32_t call, const char* user, const char* display, const char* preferred,
                      int32_t direction, int32_t timing);
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final);
    bool EnableEarlyMedia(int32_t call, int32_t value);
    bool DisableEarlyMedia(int32_t call);

    // The core's own operations, posted to its thread and waited for without the
    // adapter's bookkeeping; the caller reads GetCoreLastError after a failure.
    void CoreUnInitialize();
    bool CoreRegisterUserExpiry(int32_t seconds);
    void CoreCloseNetwork(int32_t transport);
    void CoreCryptoMediaNONE(bool forced);
    void CoreCryptoMediaSDP(bool forced);
    int32_t GetCoreLastError();
};
