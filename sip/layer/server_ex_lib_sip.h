#pragma once
// The one object through which the SIP layer drives the SIP core: the core's facade
// with its 74 callbacks implemented. It routes every callback to the feature root
// registered at the callback's index, turns the core's line ids into the layer's line
// names (and back for operations), and keeps a record per call leg so that answers,
// dials and re-invites get the codec list, party texts and state the caller does not
// pass.
//
// Built by the first server-level root of a thread and deleted with the last one;
// everything here runs on that thread (the core delivers its callbacks there too).

#include <cstdint>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/core/server_lib_sip.h"
#include "sip/layer/server_root.h"

// What the adapter knows of one call leg.
struct CCallRecordExSIP {
    CSysStringA dialled;     // incoming: the dialled number; dialled: the number or the user
    CSysStringA callerName;  // incoming: the caller's name; dialled: the line's display name or party 1
    CSysStringA callerId;    // incoming: the caller's id; dialled: the line's user name or party 2
    CSysStringA peerUser;    // the line's user name, the local user, or party 3
    CSysStringA codecs;      // the list used to answer and re-invite the leg
    CSysStringA peerCodecs;  // the list of the line or local user of the leg, maybe empty
    bool incoming = false;
    bool connected = false;
    bool earlyMediaActive = false;
    int32_t earlyMediaValue = -1;  // the wave played to the caller while early media runs
    bool earlyMediaEnabled = false;
    int32_t peerType = -1;  // 0 local user, 1 line; set by the call-session object
    CSysStringA peerName;
};

// One line as the layer added it.
struct CLineRecordExSIP {
    int32_t id = 0;
    CSysStringA name;
    int32_t type = 0;
    CSysStringA displayName;
    CSysStringA userName;
    CSysStringA authLogin;
    CSysStringA authPassword;
    CSysStringA realm;
    CSysStringA serverAddress;
    int32_t serverPort = 0;
    CSysStringA codecs;
};

class CKezServerExLibSIP final : public CKezServerLibSIP {
  public:
    static constexpr uint32_t kCallBuckets = 8192;
    static constexpr uint32_t kLineBuckets = 512;
    static constexpr uint32_t kFirstLineCounter = 10;
    // The list of last resort: G.711 mu-law, then A-law.
    static constexpr const char* kFallbackCodecs = "32";

    explicit CKezServerExLibSIP(MainServerFactorySIP factory);
    // Frees the call and line records, then the core (which stops its server thread).
    ~CKezServerExLibSIP() override;

    // ---- roots ----
    void RegisterRoot(CKezTeleServerRoot* root, int32_t index);
    // Clears the first slot that holds the root; its index, or -1.
    int32_t UnregisterRoot(const CKezTeleServerRoot* root);
    int32_t CountRoots() const;
    CKezTeleServerRoot* Root(int32_t index) const;

    int32_t GetLastError() const { return lastError_; }

    // ---- operations passed through (failures store the core's error) ----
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
    // The extended media value when `extended` is set.
    int32_t GetCallMediaInfo(int32_t call, bool extended);

    // ---- operations that name a line (unknown names: 253, the core is not asked) ----
    bool RegisterLine(const char* line, int32_t expiry);
    bool UnRegisterLine(const char* line);
    int32_t SubscribePresenceLine(const char* line, const char* target);
    bool SubscribePresenceLineById(int32_t subscription, const char* line, const char* target);
    int32_t SendChatMessageLine(const char* line, const char* from, const char* to, const char* text);
    int32_t SendChatTypingLine(bool active, const char* line, const char* to);
    int32_t SendNotifyLine(const char* line, const char* user1, const char* user2);

    // ---- operations with bookkeeping ----
    // A new line under a fresh id; the two further values go to the core only, the
    // codec list to the line record only.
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
    // `final` (may be null) tells whether the answer was final.
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final);
    bool EnableEarlyMedia(int32_t call, int32_t value);
    bool DisableEarlyMedia(int32_t call);

    // ---- the call table, for the call-session object ----
    bool GetCallParty(int32_t call, CSysStringA& callerId, CSysStringA& dialled, bool& incoming);
    // Incoming: caller name, caller id, peer user; otherwise the dialled text twice and
    // the peer user.
    bool GetCallNames(int32_t call, bool incoming, CSysStringA& first, CSysStringA& second,
                      CSysStringA& third);
    bool GetCallPeer(int32_t call, int32_t& peerType, CSysStringA& peerName);
    bool SetCallPeer(int32_t call, int32_t peerType, const char* peerName);
    bool IsCallConnected(int32_t call) const;
    bool IsCallIncoming(int32_t call) const;
    bool IsCallOutgoing(int32_t call) const;

    // For tests and diagnostics.
    const CCallRecordExSIP* FindCall(int32_t call) const;
    const CLineRecordExSIP* FindLine(const char* name) const;
    const CLineRecordExSIP* FindLineById(int32_t id) const;
    uint32_t CallCount() const { return calls_.GetCount(); }
    uint32_t LineCount() const { return linesById_.GetCount(); }

    // ---- the core's callbacks ----
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort, int32_t regId) override;
    void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                               int32_t regId) override;
    void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId,
                              bool alias) override;
    void OnUnRegisterUser(const char* user, bool alias) override;
    void OnLineRegisterTrying(int32_t line) override;
    void OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) override;
    void OnLineRegisterSuccess(int32_t line) override;
    void OnLineUnRegisterTrying(int32_t line) override;
    void OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) override;
    void OnLineUnRegisterSuccess(int32_t line) override;
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value) override;
    void OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    void OnIncomingCallPeer(int32_t call, int32_t line, const char* user) override;
    void OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs) override;
    void OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs) override;
    void OnCallSessionCancelled(int32_t call) override;
    void OnOutgoingCallConnected(int32_t call) override;
    void OnIncomingCallConnected(int32_t call) override;
    void OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) override;
    void OnCallSessionFailed(int32_t call, int32_t status, const char* reason, const char* contact) override;
    void OnPlayWaveDone(int32_t wave, int32_t call) override;
    void OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) override;
    void OnCallSessionLost(int32_t call) override;
    void OnTransferCallBlind(int32_t call, const char* referredByUser, const char* referToUser,
                             const char* referTo) override;
    void OnTransferCallConsult(int32_t call, int32_t otherCall) override;
    void OnRemoteHoldCall(int32_t call) override;
    void OnRemoteUnHoldCall(int32_t call) override;
    void OnCallSessionTimeout(int32_t call) override;
    void OnIncomingCallTimeout(int32_t call) override;
    void OnKezTeleTick(int32_t tick) override;
    void OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) override;
    void OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) override;
    void OnSendReqTransferCallTimeout(int32_t call) override;
    void OnSendReqTransferCallAccepted(int32_t call) override;
    void OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) override;
    void OnHoldCallSuccess(int32_t call) override;
    void OnHoldCallTrying(int32_t call) override;
    void OnHoldCallTimeout(int32_t call, int32_t status, const char* reason) override;
    void OnHoldCallFailed(int32_t call, int32_t status, const char* reason) override;
    void OnUnHoldCallSuccess(int32_t call) override;
    void OnUnHoldCallTrying(int32_t call) override;
    void OnUnHoldCallTimeout(int32_t call, int32_t status, const char* reason) override;
    void OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) override;
    void OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) override;
    void OnChatMessageSuccess(int32_t chat, const char* text) override;
    void OnChatMessageTimeout(int32_t chat, const char* text) override;
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason, const char* text) override;
    void OnChatMessageTrying(int32_t chat, int32_t status, const char* reason, const char* text) override;
    void OnChatTypingSuccess(int32_t chat, bool active) override;
    void OnChatTypingTimeout(int32_t chat, bool active) override;
    void OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason) override;
    void OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason) override;
    void OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser, const char* toUser,
                          const char* fromHeader, const char* toHeader, const char* sourceIp,
                          int32_t sourcePort) override;
    void OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                          const char* toUser, const char* fromHeader, const char* toHeader,
                          const char* sourceIp, int32_t sourcePort) override;
    void OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser, const char* toUser,
                              const char* fromHeader, const char* toHeader, const char* sourceIp,
                              int32_t sourcePort) override;
    void OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                              const char* toUser, const char* fromHeader, const char* toHeader,
                              const char* sourceIp, int32_t sourcePort) override;
    void OnSubscribeTimeout(int32_t subscription) override;
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) override;
    void OnServerConnectingREC(int32_t call, int32_t status, const char* reason) override;
    void OnServerConnectedREC(int32_t call) override;
    void OnServerFailedREC(int32_t call, int32_t status, const char* reason) override;
    void OnServerTimeoutREC(int32_t call) override;
    void OnServerHungupREC(int32_t call) override;
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                 int32_t addressType) override;
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) override;
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                       int32_t port, int32_t addressType) override;
    void OnCallSessionHangup(int32_t call) override;
    void OnCallClosed(int32_t call) override;
    void OnCallReleased(int32_t call) override;
    void OnSendNotifySuccess(int32_t notify) override;
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) override;
    void OnErrorCodeSIP(int32_t call, int32_t code, const char* text) override;

  private:
    // Stores the core's last error when `ok` is false.
    bool Check(bool ok);
    int32_t CheckId(int32_t id);
    CSysStringA CheckText(CSysStringA text);
    void Fail(int32_t code) { lastError_ = code; }

    CCallRecordExSIP* Call(int32_t call);
    const CCallRecordExSIP* Call(int32_t call) const;
    // The record of the call, made when missing; the texts and the direction are the
    // caller's to set.
    CCallRecordExSIP* MakeCall(int32_t call);
    CLineRecordExSIP* Line(const char* name) const;
    CLineRecordExSIP* LineById(int32_t id) const;
    int32_t NextLineId();
    // The line's id, or -1 with 253.
    int32_t LineIdOf(const char* name);

    // `f` (root, line name) at server root `index` when the line is known; the name is a
    // copy, so the hook may remove the line.
    template <class F>
    void ToLineRoot(int32_t index, int32_t line, F f) {
        const CLineRecordExSIP* record = LineById(line);
        CKezTeleServerRoot* root = Root(index);
        if (!record || !root) return;
        const CSysStringA name(record->name);
        f(*root, name.GetText());
    }

    // Ends early media on the call when it runs, telling the call-session root.
    void StopEarlyMedia(int32_t call);

    CKezTeleServerRoot* roots_[kServerRootCount] = {};
    CKezHash<int32_t, std::unique_ptr<CCallRecordExSIP>> calls_{kCallBuckets};
    CKezHash<int32_t, std::unique_ptr<CLineRecordExSIP>> linesById_{kLineBuckets};
    // Lower-cased names to the records of linesById_.
    CKezHash<CSysStringA, CLineRecordExSIP*> linesByName_{kLineBuckets};
    uint32_t nextLineId_ = kFirstLineCounter;
    int32_t lastError_ = 0;
};

// The codec list of an answer or dial: the peer's own list wins, then the caller's
// preference, then the list of last resort.
const char* ChooseCodecsExSIP(const char* peerList, const char* preferred);
