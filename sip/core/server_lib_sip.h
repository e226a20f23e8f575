/*
 * Declares the abstract class through which an application uses the SIP core: it derives from it,
 * implements the callbacks and calls the operations. Numbers tie the two halves together, since
 * calls, lines, waves, chats and subscriptions appear as plain integers in both. Callbacks return
 * nothing, so an application answers an event by calling an operation with the number it was
 * given, for example AcceptCall or CloseCall for an incoming call. The class itself holds just the
 * pointer to the core; the implementation stays out of this header.
 */
#pragma once
// The facade of the SIP server core. Creating it starts the server thread
// "xKezServerThreadSIP" and binds the core's events to the creating thread, which must
// be a dispatcher thread; every operation below is posted to the server thread and
// waited for, so all core state is touched by that thread alone. Events come back as
// the callbacks of the first block, always on the creating thread and in order within
// their queue.
//
// Call the operations from the creating thread. A callback may call them: the core
// never waits for its owner. From the server thread itself every operation fails at
// once (its wait could never end).

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "sip/core/main_server_api.h"

// Forward declarations suffice here: the core is held by pointer and the dispatcher appears only
// as a reference in the hook's signature. Because the core is incomplete, the destructor cannot be
// defined in this header.
class CKezServerMainSIP;
class CServerDispatcherSIP;

// Cannot be instantiated until a derived class implements every callback, so adding one here
// breaks each implementer at compile time. As the callbacks share the creating thread, a slow one
// holds up the events behind it.
class CKezServerLibSIP {
  public:
    // `factory` builds the server object on the server thread when the thread starts.
    explicit CKezServerLibSIP(MainServerFactorySIP factory = DefaultServerFactorySIP());
    // Unbinds the events (queued ones are freed undelivered), then stops the server
    // thread, which destroys the server object there.
    virtual ~CKezServerLibSIP();
    // The core is given a reference to this very object, so a copy would leave events going to the
    // original. Declaring these also keeps the compiler from generating moves, which means the
    // object stays at one address for life.
    CKezServerLibSIP(const CKezServerLibSIP&) = delete;
    CKezServerLibSIP& operator=(const CKezServerLibSIP&) = delete;

    // ---- the core's events, in their fixed order ----
    // Texts and blocks are valid only while the callback runs.

    virtual void OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                const char* sourceIp, int32_t sourcePort, int32_t regId) = 0;
    // The two outcome events carry the source address and `regId` again, so a handler can match
    // them to the request without storing those details.
    virtual void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                       int32_t regId) = 0;
    virtual void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort,
                                      int32_t regId, bool alias) = 0;
    // Identifies the user by name alone; there is no registration number to match here.
    virtual void OnUnRegisterUser(const char* user, bool alias) = 0;
    // Registering and unregistering a line each have a trying, a failed and a success event. Only
    // the failed ones carry a status and a reason, and the line number is the only key.
    virtual void OnLineRegisterTrying(int32_t line) = 0;
    virtual void OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) = 0;
    virtual void OnLineRegisterSuccess(int32_t line) = 0;
    virtual void OnLineUnRegisterTrying(int32_t line) = 0;
    virtual void OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) = 0;
    virtual void OnLineUnRegisterSuccess(int32_t line) = 0;
    // Reports one header per call as a name and value pair. The first number is a resource here
    // and a call in the next callback; both are integers, so do not feed one into code written for
    // the other.
    virtual void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                  const char* value) = 0;
    virtual void OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                                      const char* value) = 0;
    // The short form of an incoming call: it has no headers, peer address or codec list, so a
    // handler that needs those cannot get them from its arguments.
    virtual void OnIncomingCallPeer(int32_t call, int32_t line, const char* user) = 0;
    // Shares its fields from `fromDisplay` onwards, in the same order, with the user variant
    // below; the only difference is that the second argument is a line number here and a user name
    // there.
    virtual void OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay, const char* fromUser,
                                    const char* toUser, const char* fromHeader, const char* toHeader,
                                    const char* userAgent, const char* peerIp, int32_t peerPort,
                                    int32_t sdesMode, const char* codecs) = 0;
    // The texts may be passed straight into an operation from inside the handler, because the
    // operation is finished before it returns. To answer the call later, copy the codec list and
    // the names first.
    virtual void OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay,
                                    const char* fromUser, const char* toUser, const char* fromHeader,
                                    const char* toHeader, const char* userAgent, const char* peerIp,
                                    int32_t peerPort, int32_t sdesMode, const char* codecs) = 0;
    virtual void OnCallSessionCancelled(int32_t call) = 0;
    virtual void OnOutgoingCallConnected(int32_t call) = 0;
    virtual void OnIncomingCallConnected(int32_t call) = 0;
    // Comes with a status and reason like a failure, yet reports progress, so a handler must go by
    // the callback and not by the presence of a status.
    virtual void OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) = 0;
    // Adds a contact text that OnCallSessionConnecting does not have.
    virtual void OnCallSessionFailed(int32_t call, int32_t status, const char* reason,
                                     const char* contact) = 0;
    // Uses the wave-then-call order of the PlayWave operations.
    virtual void OnPlayWaveDone(int32_t wave, int32_t call) = 0;
    virtual void OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) = 0;
    virtual void OnCallSessionLost(int32_t call) = 0;
    // Delivers a request and not a finished transfer: the application decides with
    // AcceptTransferCall or RejectTransferCall on the same call number.
    virtual void OnTransferCallBlind(int32_t call, const char* referredByUser, const char* referToUser,
                                     const char* referTo) = 0;
    // A consultation transfer names a second call where the blind one names a target in text, so a
    // handler has to look up two calls.
    virtual void OnTransferCallConsult(int32_t call, int32_t otherCall) = 0;
    // Concerns a hold by the remote side. The answers to this side's own HoldCall and UnHoldCall
    // are the separate groups of success, trying, timeout and failed callbacks further down.
    virtual void OnRemoteHoldCall(int32_t call) = 0;
    virtual void OnRemoteUnHoldCall(int32_t call) = 0;
    virtual void OnCallSessionTimeout(int32_t call) = 0;
    virtual void OnIncomingCallTimeout(int32_t call) = 0;
    // Delivered on the creating thread like the other events, so a busy owner receives it late; do
    // not use the number of ticks as an exact clock.
    virtual void OnKezTeleTick(int32_t tick) = 0;
    // The sent and received texts have separate callbacks. EnableDiagnosticSIP switches them with
    // two flags, the received one first, which is the reverse of the order of declaration here.
    virtual void OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) = 0;
    virtual void OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) = 0;
    // Reports only the call, whereas the hold timeouts below also bring a status and a reason.
    virtual void OnSendReqTransferCallTimeout(int32_t call) = 0;
    virtual void OnSendReqTransferCallAccepted(int32_t call) = 0;
    virtual void OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnHoldCallSuccess(int32_t call) = 0;
    virtual void OnHoldCallTrying(int32_t call) = 0;
    // Has the same arguments as the failed event, so one helper can serve both, but the two remain
    // distinct outcomes.
    virtual void OnHoldCallTimeout(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnHoldCallFailed(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnUnHoldCallSuccess(int32_t call) = 0;
    virtual void OnUnHoldCallTrying(int32_t call) = 0;
    virtual void OnUnHoldCallTimeout(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) = 0;
    // The recording arrives as a reference to a block that is gone after the callback. Copy the
    // bytes, not the reference or a pointer into it, if they are to be written out later.
    virtual void OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) = 0;
    // The four message outcomes hand the original text back, so an application does not need its
    // own table from chat number to text to show what failed.
    virtual void OnChatMessageSuccess(int32_t chat, const char* text) = 0;
    virtual void OnChatMessageTimeout(int32_t chat, const char* text) = 0;
    virtual void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason, const char* text) = 0;
    virtual void OnChatMessageTrying(int32_t chat, int32_t status, const char* reason, const char* text) = 0;
    virtual void OnChatTypingSuccess(int32_t chat, bool active) = 0;
    virtual void OnChatTypingTimeout(int32_t chat, bool active) = 0;
    // The typing outcomes have the `active` flag directly after the chat number, while the message
    // outcomes have the status there and the text last. As bool and integer convert into each
    // other, check the order when copying a handler.
    virtual void OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason) = 0;
    virtual void OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason) = 0;
    // Incoming texts again come in a line form and a user form. The chat number is the one to give
    // to AcceptChatMessage or RejectChatMessage.
    virtual void OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser, const char* toUser,
                                       const char* fromHeader, const char* toHeader, const char* text,
                                       const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser,
                                       const char* toUser, const char* fromHeader, const char* toHeader,
                                       const char* text, const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser,
                                  const char* toUser, const char* fromHeader, const char* toHeader,
                                  const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                                  const char* toUser, const char* fromHeader, const char* toHeader,
                                  const char* sourceIp, int32_t sourcePort) = 0;
    // Follows the same line and user split as the chat events, with the subscription number in
    // front; that number is what RespondSubscribe takes.
    virtual void OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser,
                                      const char* toUser, const char* fromHeader, const char* toHeader,
                                      const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                                      const char* toUser, const char* fromHeader, const char* toHeader,
                                      const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnSubscribeTimeout(int32_t subscription) = 0;
    virtual void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) = 0;
    // Events of the recorder connection, keyed by a call number. Only connecting and failed have a
    // status and a reason.
    virtual void OnServerConnectingREC(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnServerConnectedREC(int32_t call) = 0;
    virtual void OnServerFailedREC(int32_t call, int32_t status, const char* reason) = 0;
    virtual void OnServerTimeoutREC(int32_t call) = 0;
    virtual void OnServerHungupREC(int32_t call) = 0;
    // Reports address, port and address type; the method is included here and in the brute force
    // event but not in the flood event.
    virtual void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                         int32_t addressType) = 0;
    virtual void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) = 0;
    virtual void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                               int32_t port, int32_t addressType) = 0;
    virtual void OnCallSessionHangup(int32_t call) = 0;
    virtual void OnCallClosed(int32_t call) = 0;
    virtual void OnCallReleased(int32_t call) = 0;
    virtual void OnSendNotifySuccess(int32_t notify) = 0;
    virtual void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) = 0;
    // Pushed by the core with a call number, a code and a text, unlike GetLastErrorCode, which has
    // to be asked and returns a bare number.
    virtual void OnErrorCodeSIP(int32_t call, int32_t code, const char* text) = 0;

    // ---- operations ----
    // A failure returns false, -1 for an id, 0 for a count or media value, or an empty
    // text, and leaves its code for GetLastErrorCode. Operations of no result report
    // nothing.

    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp);
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp);
    bool OpenNetworkUDP(const char* listenIp, int32_t port);
    bool OpenNetworkTCP(const char* listenIp, int32_t port);
    // `certificate`: certificate and private key as PEM text, or the name of a file that
    // holds them.
    bool OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate);
    // Gives no result, so it cannot report that the transport was not open.
    void CloseNetwork(int32_t transport);
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort);
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort);
    void UnInitialize();
    // The argument may be left out and is then null; it is passed through untouched to the server
    // object.
    bool Initialize(void* reserved = nullptr);
    void CryptoMediaNONE(bool forced);
    void CryptoMediaSDP(bool forced);
    bool AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe);
    bool AttachCallPipe(int32_t call, const char* pipe);
    bool CloseCall(int32_t call);
    // The server object's last error. 278 when the server thread never started, 279
    // when this very request could not be posted.
    int32_t GetLastErrorCode();
    // Has no pipe argument, in contrast to AcceptCall and the dial operations.
    bool ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                      int32_t direction, int32_t timing);
    // Returns the new call's number, or -1. Keep it, since the later events of the call identify
    // it by that number alone.
    int32_t DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                     const char* text4, const char* text5, const char* text6, const char* codecs,
                     int32_t timing, int32_t unused, const char* pipe);
    int32_t DialLine(int32_t line, const char* callerName, const char* callerId, const char* displayName,
                     const char* userName, const char* authUser, const char* dialled, const char* codecs,
                     int32_t timing, int32_t unused, const char* pipe);
    // `final` (may be null) tells whether a final answer went out.
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final, const char* codecs);
    // `expiry` is given for each registration of a line, while RegisterUserExpiry takes a single
    // value without naming a user.
    bool RegisterLine(int32_t line, int32_t expiry);
    bool UnRegisterLine(int32_t line);
    bool AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm,
                 const char* serverAddress, int32_t serverPort, const char* codecs, int32_t further);
    void RemoveLine(int32_t line);
    bool AddUser(const char* user, const char* password, const char* codecs);
    void RemoveUser(const char* user);
    // `codecs` is written only when the result is true; otherwise it keeps its old content.
    bool GetUserCodecList(const char* user, CSysStringA& codecs);
    // Seconds since 1970 of the user's registration, -1 when unknown or not registered.
    int64_t GetUserRegisterTime(const char* user);
    bool IsUserExist(const char* user);
    bool IsUserRegistered(const char* user);
    bool RegisterUserExpiry(int32_t seconds);
    bool AttachRegister(int32_t reg, const char* user);
    bool AuthRegister(int32_t reg);
    bool AcceptRegister(int32_t reg);
    bool RejectRegister(int32_t reg, int32_t status, const char* reason);
    // Returns the wave number that the play, stop and remove operations expect, or -1. Both
    // sources are passed on together, the file name and the memory block.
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
    // The caller picks the tick number, which comes back in OnKezTeleTick and is also what stops
    // the tick, so use distinct numbers for distinct purposes.
    bool StartKezTeleTick(int32_t tick, int32_t intervalMs);
    bool StopKezTeleTick(int32_t tick);
    // Returns 0 on failure, unlike operations that return an id, so a check for -1 would miss it.
    int32_t GetCallMediaInfoEx(int32_t call);
    int32_t GetCallMediaInfo(int32_t call);
    bool EnableDiagnosticSIP(bool received, bool sent);
    bool SendReqTransferCallBlind(int32_t call, const char* target);
    bool SendReqTransferCallConsult(int32_t call, int32_t otherCall);
    // A true result concerns the request; how the hold turned out arrives through the OnHoldCall
    // events.
    bool HoldCall(int32_t call);
    bool UnHoldCall(int32_t call);
    bool SetUserAgentName(const char* name);
    CSysStringA GetInfoText();
    bool SetSessionNameSDP(const char* name);
    CSysStringA GetSessionNameSDP();
    bool AcceptChatMessage(int32_t chat);
    bool RejectChatMessage(int32_t chat, int32_t status, const char* reason);
    int32_t SendChatMessageLine(int32_t line, const char* from, const char* to, const char* text);
    int32_t SendChatMessageUser(const char* from, const char* to, const char* text);
    int32_t SendChatTypingLine(bool active, int32_t line, const char* to);
    int32_t SendChatTypingUser(bool active, const char* from, const char* to);
    bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target);
    bool SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target);
    int32_t SubscribePresenceUser(const char* from, const char* target);
    int32_t SubscribePresenceLine(int32_t line, const char* target);
    bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason);
    // One method for both directions: `activate` true starts the reporting of a header and false
    // ends it, so there is no separate remove operation.
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header);
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value);
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name);
    bool RemoveCustomHeaderAllSIP(int32_t kind);
    CSysStringA GetCallIdSIP(int32_t call);
    // The two flags are independent, one for each direction of the voice. Both are set on every
    // call, so to change one, pass the current value of the other as well.
    bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe);
    CSysStringA GetCallCodecList(int32_t call);
    CSysStringA GetCallCodecListEx(int32_t call);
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
    // Read without going to the server thread; may be one step behind.
    uint32_t GetActiveCallCount() const;
    int32_t SendNotifyUser(const char* user, const char* user1, const char* user2);
    int32_t SendNotifyLine(int32_t line, const char* user1, const char* user2);
    bool AttackDetectScanSIP(const char* domain);
    bool AttackDetectFloodSIP(int32_t requestsPerSecond);
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds);

    // Test hooks of the harness: runs `hook` on the server thread with its dispatcher and
    // waits for it, past the ready check. False when it could not run.
    bool RunServerHook(const std::function<void(CServerDispatcherSIP&)>& hook);

  private:
    // Created in the constructor and not replaced afterwards, which is why the operations use it
    // without a null check. When it is destroyed the derived part of the object is already gone,
    // so from then on no callback may be delivered.
    std::unique_ptr<CKezServerMainSIP> core_;
};
