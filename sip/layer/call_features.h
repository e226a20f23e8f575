/*
 * Connects the per-call features to the call-session object in both directions. An operation such
 * as AcceptCallSession goes down to that object, which can remember the asking feature as owner of
 * the leg. Later events of the leg come back through the On... overrides, and where a base class
 * has a Report... hook the final class fills it in; the hold results have no hook and are
 * overridden straight in the final class. Leg arguments of the events are positions in the
 * session, 0 or 1, not call ids.
 */
#pragma once
// The per-call features of the SIP layer (the DTMF feature has a header of its own):
// calls and their progress, closing and status responses, playback, recording, hold,
// transfer, the early-media tone and the leg to a recording server. Each base class
// registers at its per-call index of the call-session object and implements its
// operations on that object; each derived class passes the events that leave the layer
// to the owner. SIP layer thread only.

#include <cstdint>

#include "sip/layer/call_session_root.h"
#include "sip/layer/feature_base.h"

// ---- calls (index 0) ----

class CKezTeleCallSIP : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleCallSIP();

    // Answers the session's incoming leg, or, with a dial number and a peer, dials a
    // second leg to that peer into the session.
    bool AcceptCallSession(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                           int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    // The session object needs an incoming leg that is not connected yet. It sends the status on
    // that leg first and then closes the whole session, so a send that fails leaves the session
    // open.
    bool RejectCallSession(int32_t session, int32_t status, const char* reason);
    // Opens a new session with the dialled leg at index 1 and gives its id, or -1 on failure.
    // Success means that the dial started; the answer comes later through OnOutgoingCallConnected.
    int32_t DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, int32_t timeout, const char* pipe);
    // With leg -1 the session object hands the timeout to both legs and ignores their results, so
    // true means that the session was found. With a leg given, the adapter's result for that leg
    // counts.
    bool AudioSessionLost(int32_t session, int32_t leg, int32_t timeout);

    // The session exists already, with the incoming leg at index 0. The caller's details come
    // separately, with OnIncomingCall.
    void OnIncomingCallPeer(int32_t session, const char* lineName, const char* userName) override;
    void OnParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    // peerType tells how to read peerName: a user for kPeerUserSIP, a line for kPeerLineSIP. The
    // roots have been told of the leg through OnCallLegCreated before this runs.
    void OnIncomingCall(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                        int32_t peerType, const char* peerName, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort) override;
    // The session still exists here; the session object closes it as soon as this returns.
    void OnCallSessionCancelled(int32_t session) override;
    // Comes for legs that this feature dialled. A leg dialled by the transfer feature reports to
    // the override in CKezTeleTransferCall instead.
    void OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    // The failed leg is closed after this returns, so its index is still good during the call.
    void OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                             const char* contact) override;
    // Needs this feature to be the owner recorded when the leg was accepted; without an owner the
    // event ends in the session object.
    void OnIncomingCallConnected(int32_t session) override;
    // A dialled leg connected: the session is connected, or its incoming leg is answered
    // now; when that answer fails the session fails and closes.
    void OnOutgoingCallConnected(int32_t session, int32_t otherLeg) override;
    // Found through the accept owner of the leg, while OnCallSessionTimeout is found through the
    // dial owner. In both cases the leg is closed with kCloseNoAnswer afterwards.
    void OnIncomingCallTimeout(int32_t session, int32_t leg) override;
    void OnCallSessionTimeout(int32_t session, int32_t leg) override;
    // Needs no owner: it comes by the fixed index for whichever leg lost its media, and the whole
    // session is closed afterwards. The same holds for a hangup.
    void OnCallSessionLost(int32_t session, int32_t leg) override;
    void OnCallSessionHangup(int32_t session, int32_t leg) override;
    void OnErrorCodeCallSIP(int32_t session, int32_t leg, int32_t code, const char* text) override;

    // The hooks do nothing by default, so the base is complete without an owner behind it and a
    // final class overrides just what it passes on.
    virtual void ReportParseHeaderCallSIP(int32_t, int32_t, int32_t, int32_t, const char*, const char*) {}
    virtual void ReportCallSessionCreated(int32_t, const char*, const char*) {}
    virtual void ReportIncomingCall(int32_t, const char*, const char*, const char*, int32_t, const char*,
                                    const char*, const char*, int32_t) {}
    virtual void ReportCallSessionConnecting(int32_t, int32_t, int32_t, const char*) {}
    virtual void ReportCallSessionFailed(int32_t, int32_t, int32_t, const char*, const char*) {}
    // Carries no leg because it speaks for the session as a whole, not for the leg that answered.
    virtual void ReportCallSessionConnected(int32_t) {}
    virtual void ReportCallSessionLost(int32_t, int32_t) {}
    virtual void ReportCallSessionHangup(int32_t, int32_t) {}
    virtual void ReportCallSessionTimeout(int32_t, int32_t) {}
    virtual void ReportCallSessionCancelled(int32_t) {}
    virtual void ReportCallSessionErrorLog(int32_t, int32_t, int32_t, const char*) {}
};

// Overrides the Report... hooks of the base and none of its On... methods, so the handling of a
// call event stays entirely in the base.
class CKezCallSIP final : public CKezFeatureOf<CKezTeleCallSIP> {
  public:
    void ReportParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name,
                                  const char* value) override;
    void ReportCallSessionCreated(int32_t session, const char* lineName, const char* userName) override;
    void ReportIncomingCall(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                            int32_t peerType, const char* peerName, const char* userAgent, const char* sourceIp,
                            int32_t sourcePort) override;
    void ReportCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void ReportCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                                 const char* contact) override;
    void ReportCallSessionConnected(int32_t session) override;
    void ReportCallSessionLost(int32_t session, int32_t leg) override;
    void ReportCallSessionHangup(int32_t session, int32_t leg) override;
    void ReportCallSessionTimeout(int32_t session, int32_t leg) override;
    void ReportCallSessionCancelled(int32_t session) override;
    void ReportCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) override;
};

// ---- closing, status responses, User-Agent (index 5) ----

class CKezTeleCallMain : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleCallMain();

    // Closes from leg 0, then from leg 1; true whatever happened.
    bool CloseCallSession(int32_t session, int32_t reason);
    // Goes to the leg at index 0. When the adapter marks the status as final the leg is closed
    // too: a final 302 closes it as redirected, a final 486 as an ordinary final response.
    bool SendStatusResponse(int32_t session, int32_t status, const char* reason, const char* contact);
    // Empty on failure.
    CSysStringA GetUserAgentNameCall(int32_t session, int32_t leg);

    // Sent after the roots have seen OnCallSessionEnded, both when a session is closed with its
    // legs and when it runs out of legs.
    void OnCallSessionClosed(int32_t session, int32_t leg, int32_t reason) override;
    virtual void ReportCallSessionClosed(int32_t, int32_t, int32_t) {}
};

class CKezCallMain final : public CKezFeatureOf<CKezTeleCallMain> {
  public:
    void ReportCallSessionClosed(int32_t session, int32_t leg, int32_t reason) override;
};

// ---- playback (index 6) ----

class CKezTelePlayCall : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTelePlayCall();

    // Arrives at the feature that last started a wave on the leg. A successful stop removes that
    // entry, so an end that is signalled later is not reported.
    void OnPlayWaveDone(int32_t session, int32_t leg, int32_t wave) override;
    virtual void ReportPlayWaveDone(int32_t, int32_t, int32_t) {}
};

class CKezPlayCall final : public CKezFeatureOf<CKezTelePlayCall> {
  public:
    void ReportPlayWaveDone(int32_t session, int32_t leg, int32_t wave) override;
};

// ---- recording (index 7) ----

class CKezTeleRecordCall : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleRecordCall();

    // Records one leg; -1 stands for the first leg of the session. A successful start makes this
    // feature the owner, which is how the recording finds its way to OnCallSessionRecordedWaveREC.
    bool RecordWaveStart(int32_t session, int32_t leg, const char* file, int32_t type);
    // Here -1 means both legs, with their results ignored, unlike in RecordWaveStart, where it
    // means one leg.
    bool RecordWaveStop(int32_t session, int32_t leg);
    bool RecordWavePause(int32_t session, int32_t leg, bool enable);
    // The core adapter's setting; a failure keeps the adapter's error.
    bool RecordWaveSetCacheSize(int32_t size);

    // Routed by the owner set in RecordWaveStart, not by the fixed index: a recording started for
    // another feature goes to that feature.
    void OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) override;
    virtual void ReportRecordedWaveREC(int32_t, int32_t, const CSysByteBlock&) {}
};

class CKezRecordCall final : public CKezFeatureOf<CKezTeleRecordCall> {
  public:
    void ReportRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) override;
};

// ---- hold (index 2) ----

class CKezTeleHoldCall : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleHoldCall();

    void OnRemoteHoldCall(int32_t session, int32_t leg) override;
    void OnRemoteUnHoldCall(int32_t session, int32_t leg) override;
    virtual void ReportRemoteHoldCall(int32_t, int32_t) {}
    virtual void ReportRemoteUnHoldCall(int32_t, int32_t) {}
};

// Eight hold and unhold results are overridden here directly, so they pass no base code; the two
// remote events go through the base and its hooks.
class CKezHoldCall final : public CKezFeatureOf<CKezTeleHoldCall> {
  public:
    void ReportRemoteHoldCall(int32_t session, int32_t leg) override;
    void ReportRemoteUnHoldCall(int32_t session, int32_t leg) override;
    void OnHoldCallSuccess(int32_t session, int32_t leg) override;
    void OnHoldCallTrying(int32_t session, int32_t leg) override;
    // The core sends a number and a text with a timeout as well; the session object drops them
    // before this call.
    void OnHoldCallTimeout(int32_t session, int32_t leg) override;
    void OnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnUnHoldCallSuccess(int32_t session, int32_t leg) override;
    void OnUnHoldCallTrying(int32_t session, int32_t leg) override;
    void OnUnHoldCallTimeout(int32_t session, int32_t leg) override;
    void OnUnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override;
};

// ---- transfer (index 4) ----

class CKezTeleTransferCall : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleTransferCall();

    // True means that the adapter took the request. Whether the transfer was accepted, failed or
    // timed out follows in the OnSendReqTransferCall... events.
    bool SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target);
    // The second call is named by session and position, and the session object resolves both calls
    // to call ids. For either leg, -1 stands for the first leg of its session.
    bool SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession, int32_t targetLeg);

    // otherParty is the text of the session's other leg: its caller id if that leg is incoming,
    // its dialled number if not. Without another leg the event is dropped before it gets here.
    void OnTransferCallBlind(int32_t session, int32_t leg, const char* referredBy, const char* otherParty,
                             const char* referTo) override;
    // party and otherParty belong to the first session, secondOtherParty to the other leg of the
    // second one.
    void OnTransferCallConsult(int32_t session, int32_t secondSession, int32_t leg, int32_t secondLeg,
                               const char* party, const char* otherParty, const char* secondOtherParty) override;
    // Progress of the legs this feature dialled.
    void OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    // Overriding the progress events here as well keeps the legs of a transfer out of the reports
    // of the call feature.
    void OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                             const char* contact) override;
    void OnCallSessionTimeout(int32_t session, int32_t leg) override;
    // otherLeg is -1 when no other leg waits for an answer; otherwise it is the index of a leg
    // that was not dialled and still has to be answered.
    void OnOutgoingCallConnected(int32_t session, int32_t otherLeg) override;

    virtual void ReportTransferCallBlind(int32_t, int32_t, const char*, const char*, const char*) {}
    // The six numbers share one type, so a changed order would compile without complaint; the
    // caller in the base and the override in CKezTransferCall must agree on it.
    virtual void ReportTransferCallConsult(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const char*,
                                           const char*, const char*) {}
    virtual void ReportTransferConnecting(int32_t, int32_t, int32_t, int32_t, const char*) {}
    // Takes no contact, although OnCallSessionFailed brings one: a failed transfer leg is reported
    // by status and reason.
    virtual void ReportTransferFailed(int32_t, int32_t, int32_t, int32_t, const char*) {}
    virtual void ReportTransferTimeout(int32_t, int32_t, int32_t) {}
    virtual void ReportTransferConnected(int32_t, int32_t) {}
};

// The Report... overrides cover transfers asked for by the other side and the legs dialled for
// them; the three On... overrides cover the outcome of a request sent from here.
class CKezTransferCall final : public CKezFeatureOf<CKezTeleTransferCall> {
  public:
    void ReportTransferCallBlind(int32_t session, int32_t leg, const char* text0, const char* text1,
                                 const char* text2) override;
    void ReportTransferCallConsult(int32_t session, int32_t value1, int32_t value2, int32_t value3, int32_t value4,
                                   int32_t value5, const char* text0, const char* text1, const char* text2) override;
    void ReportTransferConnecting(int32_t session, int32_t leg, int32_t flag, int32_t status,
                                  const char* reason) override;
    void ReportTransferFailed(int32_t session, int32_t leg, int32_t flag, int32_t status, const char* reason) override;
    void ReportTransferTimeout(int32_t session, int32_t leg, int32_t flag) override;
    void ReportTransferConnected(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallTimeout(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallAccepted(int32_t session, int32_t leg) override;
    void OnSendReqTransferCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override;
};

// ---- early-media tone (index 3) ----

class CKezTeleDialTone : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleDialTone();

    // Plays (or stops) the early-media wave on the leg when there is one.
    void OnEarlyMediaStarted(int32_t session, int32_t leg, int32_t wave) override;
    void OnEarlyMediaStopped(int32_t session, int32_t leg, int32_t wave) override;
    virtual void ReportDialToneStarted(int32_t, int32_t, int32_t) {}
    virtual void ReportDialToneStopped(int32_t, int32_t, int32_t) {}
};

class CKezDialTone final : public CKezFeatureOf<CKezTeleDialTone> {
  public:
    void ReportDialToneStarted(int32_t session, int32_t leg, int32_t wave) override;
    void ReportDialToneStopped(int32_t session, int32_t leg, int32_t wave) override;
};

// ---- the recording-server leg (index 8) ----

class CKezTeleServerREC : public CKezTeleFeature<CKezTeleCallSessionRoot> {
  public:
    CKezTeleServerREC();

    // leg is the main call to be recorded, and -1 picks the first leg of the session. A peerType
    // other than the user or line kind is refused before the adapter is asked.
    bool ConnectToServerREC(int32_t session, int32_t leg, const char* callerName, const char* callerId,
                            const char* dialNumber, int32_t peerType, const char* peerName, int32_t timeout);
    bool MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType);
    bool SetExtDataREC(int32_t session, int32_t leg, const char* data);
};

// The base has no hooks, so these events are overridden straight from the root. They arrive by the
// fixed index, whoever asked for the recording leg.
class CKezServerREC final : public CKezFeatureOf<CKezTeleServerREC> {
  public:
    void OnServerConnectingREC(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnServerConnectedREC(int32_t session, int32_t leg) override;
    void OnServerFailedREC(int32_t session, int32_t leg, int32_t status, const char* reason) override;
    void OnServerTimeoutREC(int32_t session, int32_t leg) override;
    // Unlike a hangup of the call itself, this closes nothing in the session object.
    void OnServerHungupREC(int32_t session, int32_t leg) override;
};
