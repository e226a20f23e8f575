#pragma once
// The root of every per-call feature of the SIP layer. Per-call features see call
// sessions, never legs: each hook names a session id and, mostly, a leg index (0 or 1).
// The first per-call root built creates the one call-session object of the process
// (which registers itself as server-level root 6 of the thread's adapter); the first
// one destroyed deletes it, so the roots destroyed after it reach no call-session
// object.
//
// Roots live on the SIP layer thread only. A hook's texts are valid only while it runs.

#include <cstdint>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"

class CKezTeleCallSessionSIP;

// The per-call indices.
inline constexpr int32_t kCallRootCallSIP = 0;
inline constexpr int32_t kCallRootDigitDTMF = 1;
inline constexpr int32_t kCallRootHoldCall = 2;
inline constexpr int32_t kCallRootDialTone = 3;
inline constexpr int32_t kCallRootTransferCall = 4;
inline constexpr int32_t kCallRootCallMain = 5;
inline constexpr int32_t kCallRootPlayCall = 6;
inline constexpr int32_t kCallRootRecordCall = 7;
inline constexpr int32_t kCallRootServerREC = 8;
inline constexpr int32_t kCallRootCount = 9;

class CKezTeleCallSessionRoot {
  public:
    CKezTeleCallSessionRoot();
    // Deletes the call-session object when it still exists.
    virtual ~CKezTeleCallSessionRoot();
    CKezTeleCallSessionRoot(const CKezTeleCallSessionRoot&) = delete;
    CKezTeleCallSessionRoot& operator=(const CKezTeleCallSessionRoot&) = delete;

    // The process's call-session object, or null.
    static CKezTeleCallSessionSIP* CallSession();

    // Stores this root at `index` (0 to 8) of the call-session object.
    bool RegisterCallRoot(int32_t index);

    // ---- hooks, in slot order; all empty ----

    // A new incoming session: (session, line name, user name).
    virtual void OnIncomingCallPeer(int32_t, const char*, const char*) {}
    // (session, index, request kind, header id, header name, value)
    virtual void OnParseHeaderCallSIP(int32_t, int32_t, int32_t, int32_t, const char*, const char*) {}
    // (session, caller name, caller id, dial number, peer type, peer name, user agent,
    //  source IP, source port)
    virtual void OnIncomingCall(int32_t, const char*, const char*, const char*, int32_t, const char*,
                                const char*, const char*, int32_t) {}
    virtual void OnCallSessionCancelled(int32_t) {}
    // (session, index, status, reason)
    virtual void OnCallSessionConnecting(int32_t, int32_t, int32_t, const char*) {}
    // (session, index, status, reason, contact)
    virtual void OnCallSessionFailed(int32_t, int32_t, int32_t, const char*, const char*) {}
    virtual void OnIncomingCallConnected(int32_t) {}
    // (session, index of the session's other leg while it is not connected, else -1)
    virtual void OnOutgoingCallConnected(int32_t, int32_t) {}
    virtual void OnIncomingCallTimeout(int32_t, int32_t) {}
    virtual void OnCallSessionTimeout(int32_t, int32_t) {}
    virtual void OnCallSessionLost(int32_t, int32_t) {}
    virtual void OnCallSessionHangup(int32_t, int32_t) {}
    virtual void OnRemoteHoldCall(int32_t, int32_t) {}
    virtual void OnRemoteUnHoldCall(int32_t, int32_t) {}
    // (session, index, Referred-By user, party of the session's other leg, Refer-To user)
    virtual void OnTransferCallBlind(int32_t, int32_t, const char*, const char*, const char*) {}
    // (session, session of the second leg, index, index of the second leg, party of the
    //  leg, party of its other leg, party of the second leg's other leg)
    virtual void OnTransferCallConsult(int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                                       const char*) {}
    // (session, index, digit, type, detection flag)
    virtual void OnDetectedDigitDTMF(int32_t, int32_t, int32_t, int32_t, int32_t) {}
    // (session, index, wave)
    virtual void OnPlayWaveDone(int32_t, int32_t, int32_t) {}
    virtual void OnCallSessionRecordedWaveREC(int32_t, int32_t, const CSysByteBlock&) {}
    // (session, index, early-media value)
    virtual void OnEarlyMediaStarted(int32_t, int32_t, int32_t) {}
    virtual void OnEarlyMediaStopped(int32_t, int32_t, int32_t) {}
    // (dialled, session, index, peer type, peer name)
    virtual void OnCallLegCreated(bool, int32_t, int32_t, int32_t, const char*) {}
    virtual void OnSpareHook22() {}
    // (session, index, peer type, peer name)
    virtual void OnCallLegClosed(int32_t, int32_t, int32_t, const char*) {}
    virtual void OnSpareHook24() {}
    virtual void OnSpareHook25() {}
    // (session, index of the closing leg or -1, reason)
    virtual void OnCallSessionEnded(int32_t, int32_t, int32_t) {}
    virtual void OnCallSessionClosed(int32_t, int32_t, int32_t) {}
    virtual void OnUserAdded(const char*) {}
    virtual void OnUserRemoved(const char*) {}
    virtual void OnServerConnectingREC(int32_t, int32_t, int32_t, const char*) {}
    virtual void OnServerConnectedREC(int32_t, int32_t) {}
    virtual void OnServerFailedREC(int32_t, int32_t, int32_t, const char*) {}
    virtual void OnServerTimeoutREC(int32_t, int32_t) {}
    virtual void OnServerHungupREC(int32_t, int32_t) {}
    virtual void OnSendReqTransferCallTimeout(int32_t, int32_t) {}
    virtual void OnSendReqTransferCallAccepted(int32_t, int32_t) {}
    virtual void OnSendReqTransferCallFailed(int32_t, int32_t, int32_t, const char*) {}
    virtual void OnHoldCallSuccess(int32_t, int32_t) {}
    virtual void OnHoldCallTrying(int32_t, int32_t) {}
    virtual void OnHoldCallTimeout(int32_t, int32_t) {}
    virtual void OnHoldCallFailed(int32_t, int32_t, int32_t, const char*) {}
    virtual void OnUnHoldCallSuccess(int32_t, int32_t) {}
    virtual void OnUnHoldCallTrying(int32_t, int32_t) {}
    virtual void OnUnHoldCallTimeout(int32_t, int32_t) {}
    virtual void OnUnHoldCallFailed(int32_t, int32_t, int32_t, const char*) {}
    // (session, index, code, text)
    virtual void OnErrorCodeCallSIP(int32_t, int32_t, int32_t, const char*) {}

    // ---- the call-session operations through the process's call-session object ----
    // Without that object every one fails.

    int32_t GetLastError() const;

    bool AcceptCallSession(int32_t session, const char* pipe, CKezTeleCallSessionRoot* feature);
    bool RejectCallSession(int32_t session, int32_t status, const char* reason);
    bool CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason,
                                       const char* contact);
    bool CloseCallSession(int32_t session, int32_t index, int32_t reason);
    int32_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, int32_t timeout, const char* pipe,
                            CKezTeleCallSessionRoot* feature);
    bool DialCallSessionLeg(int32_t session, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout,
                            const char* pipe, CKezTeleCallSessionRoot* feature);
    bool AcceptTransferCall(int32_t session, int32_t index);
    bool RejectTransferCall(int32_t session, int32_t index);
    bool JoinTransferCall(int32_t sessionA, int32_t sessionB, int32_t indexA, int32_t indexB);
    bool SendReqTransferCallBlind(int32_t session, int32_t index, const char* target);
    bool SendReqTransferCallConsult(int32_t session, int32_t index, int32_t secondSession,
                                    int32_t secondIndex);
    bool HoldCall(int32_t session, int32_t index);
    bool UnHoldCall(int32_t session, int32_t index);
    bool EnableEarlyMedia(int32_t session, int32_t value);
    bool DisableEarlyMedia(int32_t session);
    bool AutoForwardStatusResponse(int32_t session, bool disable);
    bool AttachCallPipe(int32_t session, int32_t index, const char* pipe);
    bool AudioSessionLost(int32_t session, int32_t index, int32_t timeout);
    bool MuteCallVoice(int32_t session, int32_t index, bool listen, bool speak);
    bool SetCallMediaValue(int32_t session, int32_t index, int32_t value);
    bool WriteCallMediaData(int32_t session, int32_t index, const CSysByteBlock* data);
    bool DetectDigitDTMF(int32_t session, int32_t index, int32_t type, bool enable);
    bool SendDigitDTMF(int32_t session, int32_t index, int32_t type, int32_t digit);
    int32_t LoadWave(const char* file, const CSysByteBlock* memory);
    bool SetPlayWaveState(int32_t session, int32_t index, int32_t state);
    bool PlayWaveOption(int32_t session, int32_t index, int32_t wave, int32_t option);
    bool PlayWaveEx(int32_t session, int32_t index, int32_t wave, bool mix, int32_t startMs,
                    CKezTeleCallSessionRoot* feature);
    bool StopPlayWave(int32_t session, int32_t index, int32_t wave);
    bool RecordWaveStart(int32_t session, int32_t index, const char* file, int32_t type,
                         CKezTeleCallSessionRoot* feature);
    bool RecordWaveStop(int32_t session, int32_t index);
    bool RecordWavePause(int32_t session, int32_t index, bool enable);
    bool SetExtDataREC(int32_t session, int32_t index, const char* text);
    bool ConnectToServerREC(int32_t session, int32_t index, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout);
    bool ReInviteCall(int32_t session, int32_t index, const char* user, const char* display,
                      const char* codecs, int32_t direction, int32_t timing);
    int32_t GetCallMediaInfo(int32_t session, int32_t index, bool extended);
    CSysStringA GetCallIdSIP(int32_t session, bool secondLeg);
    bool GetCallPeer(int32_t session, int32_t index, int32_t& peerType, CSysStringA& peerName);
    CSysStringA GetUserAgentName(int32_t session, int32_t index);
    int32_t GetFirstLegIndex(int32_t session);
};
