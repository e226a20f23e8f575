#pragma once
// The server thread's dispatcher: owns the server object, decides whether the core is
// ready to serve the API, applies the argument checks that belong to no single table,
// and relays the server object's events to the event poster. While relaying it keeps
// the calls its owner knows (dialled by it or offered to it) and drops the call events
// of every other call.
//
// Created by the server thread's start hook and destroyed by its stop hook; only the
// server thread touches it.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/core/main_server_api.h"

class CKezServerEventSIP;

class CServerDispatcherSIP {
  public:
    static constexpr uint32_t kKnownCallBuckets = 8192;
    static constexpr int kMaxUserNameLength = 1024;

    // Builds the server object with `factory`; Server() is null when it gave none.
    CServerDispatcherSIP(CKezServerEventSIP& events, const MainServerFactorySIP& factory);
    ~CServerDispatcherSIP();
    CServerDispatcherSIP(const CServerDispatcherSIP&) = delete;
    CServerDispatcherSIP& operator=(const CServerDispatcherSIP&) = delete;

    CMainServerApiSIP* Server() const { return server_.get(); }

    // The thread sides of Initialize and UnInitialize.
    bool Start(void* reserved);
    void Reset();
    // True when ready; otherwise 212 becomes the server's last error.
    bool IsReady();
    bool AddKnownCall(int32_t call, int32_t value);
    bool IsKnownCall(int32_t call, int32_t* value = nullptr) const;
    bool RemoveKnownCall(int32_t call);
    uint32_t KnownCallCount() const { return knownCalls_.GetCount(); }

    // Runs a harness hook on the server thread, past the ready check.
    void RunHook(const std::function<void(CServerDispatcherSIP&)>* hook);

    // ---- the API, one method per thread-side operation ----
    int32_t GetLastErrorCode();
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool OpenNetwork(int32_t transport, const char* listenIp, int32_t port, const char* certificate);
    void CloseNetwork(int32_t transport);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    void UnInitialize();
    bool Initialize(void* reserved);
    void CryptoMediaNONE(bool forced);
    void CryptoMediaSDP(bool forced);
    bool AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe);
    bool AttachCallPipe(int32_t call, const char* pipe);
    bool CloseCall(int32_t call);
    bool ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                      int32_t direction, int32_t timing);
    int32_t DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                     const char* text4, const char* text5, const char* text6, const char* codecs,
                     int32_t timing, int32_t unused, const char* pipe);
    int32_t DialLine(int32_t line, const char* text1, const char* text2, const char* text3, const char* text4,
                     const char* text5, const char* text6, const char* codecs, int32_t timing, int32_t unused,
                     const char* pipe);
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final, const char* codecs);
    bool RegisterLine(int32_t line, int32_t expiry);
    bool UnRegisterLine(int32_t line);
    // The codec list and the further value travel with the request but are not read.
    bool AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm,
                 const char* serverAddress, int32_t serverPort, const char* codecs, int32_t further);
    void RemoveLine(int32_t line);
    bool AddUser(const char* user, const char* password, const char* codecs);
    void RemoveUser(const char* user);
    bool GetUserCodecList(const char* user, CSysStringA* codecs);
    int64_t GetUserRegisterTime(const char* user);
    bool IsUserExist(const char* user);
    bool IsUserRegistered(const char* user);
    bool RegisterUserExpiry(int32_t seconds);
    bool AttachRegister(int32_t reg, const char* user);
    bool AuthRegister(int32_t reg);
    bool AcceptRegister(int32_t reg);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    int32_t LoadWave(const char* file, const CSysByteBlock* memory);
    void RemoveWave(int32_t wave);
    bool SetPlayWaveState(int32_t call, int32_t value);
    bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs);
    bool StopPlayWave(int32_t wave, int32_t call);
    bool PlayWave(int32_t wave, int32_t call);
    bool PlayWaveOption(int32_t wave, int32_t call, int32_t level);
    bool AcceptTransferCall(int32_t call);
    bool RejectTransferCall(int32_t call);
    bool SendDigitDTMF(int32_t type, int32_t call, int32_t digit);
    bool DetectDigitDTMF(int32_t type, int32_t call, bool enable);
    bool AudioSessionLost(int32_t call, int32_t seconds);
    bool EnableEarlyMedia(int32_t call);
    bool DisableEarlyMedia(int32_t call);
    bool StartKezTeleTick(int32_t tick, int32_t intervalMs);
    bool StopKezTeleTick(int32_t tick);
    int32_t GetCallMediaInfoEx(int32_t call);
    int32_t GetCallMediaInfo(int32_t call);
    bool EnableDiagnosticSIP(bool received, bool sent);
    bool SendReqTransferCallBlind(int32_t call, const char* target);
    bool SendReqTransferCallConsult(int32_t call, int32_t otherCall);
    bool HoldCall(int32_t call, bool hold);
    bool SetUserAgentName(const char* name);
    CSysStringA GetInfoText();
    bool SetSessionNameSDP(const char* name);
    CSysStringA GetSessionNameSDP();
    // Answer kind 101 accepts, 102 rejects with the status and reason.
    bool AnswerChatMessage(int32_t answerKind, int32_t chat, int32_t status, const char* reason,
                           const char* text1, const char* text2);
    // Target kind 1 a local user, 2 a line; the five words are not read.
    int32_t SendChatMessage(int32_t targetKind, int32_t line, const char* from, const char* to,
                            const char* word1, const char* word2, const char* word3, const char* word4,
                            const char* word5, int32_t contentKind, const char* text);
    bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target);
    bool SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target);
    int32_t SubscribePresenceUser(const char* from, const char* target);
    int32_t SubscribePresenceLine(int32_t line, const char* target);
    bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason);
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    CSysStringA GetCallIdSIP(int32_t call);
    bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe);
    CSysStringA GetCallCodecList(int32_t call, int32_t selector);
    bool SetExtDataREC(int32_t call, const char* text);
    bool ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout);
    bool ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout);
    bool SetCallMediaValue(int32_t call, int32_t value);
    bool WriteCallMediaData(int32_t call, const CSysByteBlock* block);
    CSysStringA GetUserAgentNameCall(int32_t call);
    bool RecordWaveSetCacheSize(int32_t size);
    bool RecordWaveStart(const char* file, int32_t call, int32_t type);
    bool RecordWaveStop(int32_t call);
    bool RecordWavePause(bool pause, int32_t call);
    int32_t SendNotifyUser(const char* user, const char* user1, const char* user2);
    int32_t SendNotifyLine(int32_t line, const char* user1, const char* user2);
    bool AttackDetectScanSIP(const char* domain);
    bool AttackDetectFloodSIP(int32_t requestsPerSecond);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds);

    // ---- event relays, called by the server object ----
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort, int32_t regId);
    void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId);
    void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId,
                              bool alias);
    void OnUnRegisterUser(const char* user, bool alias);
    void OnLineRegisterTrying(int32_t line);
    void OnLineRegisterFailed(int32_t line, int32_t status, const char* reason);
    void OnLineRegisterSuccess(int32_t line);
    void OnLineUnRegisterTrying(int32_t line);
    void OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason);
    void OnLineUnRegisterSuccess(int32_t line);
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value);
    void OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                              const char* value);
    // The call becomes known.
    void OnIncomingCallPeer(int32_t call, int32_t line, const char* user);
    void OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs);
    void OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs);
    // Dropped unless the call is known: from here to OnTransferCallConsult.
    void OnCallSessionCancelled(int32_t call);
    void OnOutgoingCallConnected(int32_t call);
    void OnIncomingCallConnected(int32_t call);
    void OnCallSessionConnecting(int32_t call, int32_t status, const char* reason);
    void OnCallSessionFailed(int32_t call, int32_t status, const char* reason, const char* contact);
    void OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra);
    void OnCallSessionLost(int32_t call);
    void OnCallSessionTimeout(int32_t call);
    void OnIncomingCallTimeout(int32_t call);
    void OnCallSessionHangup(int32_t call);
    void OnRemoteHoldCall(int32_t call);
    void OnRemoteUnHoldCall(int32_t call);
    void OnTransferCallBlind(int32_t call, const char* referredByUser, const char* referToUser,
                             const char* referTo);
    void OnTransferCallConsult(int32_t call, int32_t otherCall);
    void OnPlayWaveDone(int32_t wave, int32_t call);
    void OnKezTeleTick(int32_t tick);
    void OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort);
    void OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort);
    void OnSendReqTransferCallTimeout(int32_t call);
    void OnSendReqTransferCallAccepted(int32_t call);
    void OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason);
    void OnHoldCallSuccess(int32_t call);
    void OnHoldCallTrying(int32_t call);
    // Status -1: no answer came in time.
    void OnHoldCallFailed(int32_t call, int32_t status, const char* reason);
    void OnUnHoldCallSuccess(int32_t call);
    void OnUnHoldCallTrying(int32_t call);
    void OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason);
    void OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording);
    // The outcome of a sent message or typing indication. Content kind 102 a message,
    // 100 and 101 typing (active when 100); result 100 success, 101 failed, 102 trying,
    // 103 time-out. Other kinds and results raise nothing.
    void OnChatMessageResult(int32_t chat, int32_t result, int32_t contentKind, int32_t status,
                             const char* reason, const char* text);
    // A received message (content kind 102) or typing indication (100 active, 101 idle)
    // from a local user (target kind 1) or through a line (2).
    void OnChatMessageReceived(int32_t chat, int32_t contentKind, int32_t targetKind, int32_t line,
                               const char* user, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort);
    // A received SUBSCRIBE from a local user (target kind 1) or through a line (2).
    void OnPresenceNotify(int32_t subscription, int32_t targetKind, int32_t line, const char* user,
                          const char* fromUser, const char* toUser, const char* fromHeader,
                          const char* toHeader, const char* sourceIp, int32_t sourcePort);
    void OnSubscribeTimeout(int32_t subscription);
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason);
    void OnServerConnectingREC(int32_t call, int32_t status, const char* reason);
    void OnServerConnectedREC(int32_t call);
    // A failed leg: the failure when `failed`, else the time-out when `timedOut`.
    void OnServerFailedREC(int32_t call, bool failed, bool timedOut, int32_t status, const char* reason);
    void OnServerHungupREC(int32_t call);
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port, int32_t addressType);
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType);
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                       int32_t port, int32_t addressType);
    void OnCallClosed(int32_t call);
    // The call is forgotten; the event is always posted.
    void OnCallReleased(int32_t call);
    void OnSendNotifySuccess(int32_t notify);
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason);
    void OnErrorCodeSIP(int32_t call, int32_t code, const char* text);

  private:
    // 225 for a name over 1024 characters (the server's last error), before readiness.
    bool IsUserNameUsable(const char* user);

    CKezServerEventSIP& events_;
    std::unique_ptr<CMainServerApiSIP> server_;
    bool ready_ = false;
    CKezHash<int32_t, int32_t> knownCalls_{kKnownCallBuckets};
};
