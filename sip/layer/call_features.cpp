/*
 * Connects call features with the session root that carries them out: calls, closing, playback,
 * recording, hold, transfer, dial tone and the recording-server leg. Commands run downward, mostly
 * to CKezTeleCallSessionRoot with the result passed through Keep. Events run upward: an On method
 * either calls a Report method, which passes the values to Relay under a kRec code, or calls Relay
 * itself. Session and leg numbers travel as arguments, so the methods look up no call state of
 * their own. A few do more than forward, such as accepting the caller once a dialled leg connects
 * or playing a tone during early media.
 */
#include "sip/layer/call_features.h"

#include "sip/layer/call_session_sip.h"
#include "sip/layer/layer_codes.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/server_ex_lib_sip.h"

// ---- calls ----

CKezTeleCallSIP::CKezTeleCallSIP() {
    // Construction registers the object under its root code; the other feature classes below do
    // the same, each with its own kCallRoot constant.
    RegisterCallRoot(kCallRootCallSIP);
}

// Accepts an incoming session in one of two ways. Without a full target (a dial number, a peer
// type other than -1 and a peer name) the session itself is accepted, and the caller fields and
// timeout are not used. With a full target a further leg is dialled first, and accepting is left
// to OnOutgoingCallConnected. A dial number of 100 with peer type -1 thus still takes the first
// way.
bool CKezTeleCallSIP::AcceptCallSession(int32_t session, const char* callerName, const char* callerId,
                                        const char* dialNumber, int32_t peerType, const char* peerName,
                                        int32_t timeout, const char* pipe) {
    if (IsEmptyText(dialNumber) || peerType == -1 || IsEmptyText(peerName))
        return Keep(CKezTeleCallSessionRoot::AcceptCallSession(session, pipe, this));
    return Keep(DialCallSessionLeg(session, callerName, callerId, dialNumber, peerType, peerName, timeout, pipe,
                                   this));
}

bool CKezTeleCallSIP::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    // The class qualifier matters: the root's method has the same name and arguments, so an
    // unqualified call would enter this method again without end. The same holds for the other
    // forwards whose signature matches the root's.
    return Keep(CKezTeleCallSessionRoot::RejectCallSession(session, status, reason));
}

// Dials without an existing session, so there is no session argument and the result is an id
// passed through KeepId rather than a bool.
int32_t CKezTeleCallSIP::DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                                         int32_t peerType, const char* peerName, int32_t timeout,
                                         const char* pipe) {
    return KeepId(CKezTeleCallSessionRoot::DialCallSession(callerName, callerId, dialNumber, peerType, peerName,
                                                           timeout, pipe, this));
}

bool CKezTeleCallSIP::AudioSessionLost(int32_t session, int32_t leg, int32_t timeout) {
    return Keep(CKezTeleCallSessionRoot::AudioSessionLost(session, leg, timeout));
}

void CKezTeleCallSIP::OnIncomingCallPeer(int32_t session, const char* lineName, const char* userName) {
    ReportCallSessionCreated(session, lineName, userName);
}
void CKezTeleCallSIP::OnParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header,
                                           const char* name, const char* value) {
    ReportParseHeaderCallSIP(session, leg, kind, header, name, value);
}
void CKezTeleCallSIP::OnIncomingCall(int32_t session, const char* callerName, const char* callerId,
                                     const char* dialNumber, int32_t peerType, const char* peerName,
                                     const char* userAgent, const char* sourceIp, int32_t sourcePort) {
    ReportIncomingCall(session, callerName, callerId, dialNumber, peerType, peerName, userAgent, sourceIp,
                       sourcePort);
}
void CKezTeleCallSIP::OnCallSessionCancelled(int32_t session) {
    ReportCallSessionCancelled(session);
}
void CKezTeleCallSIP::OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) {
    ReportCallSessionConnecting(session, leg, status, reason);
}
void CKezTeleCallSIP::OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                                          const char* contact) {
    ReportCallSessionFailed(session, leg, status, reason, contact);
}
void CKezTeleCallSIP::OnIncomingCallConnected(int32_t session) {
    ReportCallSessionConnected(session);
}
// Both timeout handlers end in the same report, with only session and leg to go by; a receiver
// that must tell incoming timeouts from others has to remember how the session began.
void CKezTeleCallSIP::OnIncomingCallTimeout(int32_t session, int32_t leg) {
    ReportCallSessionTimeout(session, leg);
}
void CKezTeleCallSIP::OnCallSessionTimeout(int32_t session, int32_t leg) {
    ReportCallSessionTimeout(session, leg);
}
void CKezTeleCallSIP::OnCallSessionLost(int32_t session, int32_t leg) {
    ReportCallSessionLost(session, leg);
}
void CKezTeleCallSIP::OnCallSessionHangup(int32_t session, int32_t leg) {
    ReportCallSessionHangup(session, leg);
}
void CKezTeleCallSIP::OnErrorCodeCallSIP(int32_t session, int32_t leg, int32_t code, const char* text) {
    ReportCallSessionErrorLog(session, leg, code, text);
}

// Handles the answer of a dialled leg. With otherLeg at -1 there is no second party to bring in,
// and the session is reported as connected at once. Any other value means the session still has to
// be accepted, which is done now with an empty pipe.
void CKezTeleCallSIP::OnOutgoingCallConnected(int32_t session, int32_t otherLeg) {
    if (otherLeg == -1) {
        ReportCallSessionConnected(session);
        return;
    }
    // A successful accept reports nothing here; the connected report for the incoming side is made
    // in OnIncomingCallConnected.
    if (CKezTeleCallSessionRoot::AcceptCallSession(session, "", this)) return;
    CSysStringA text;
    // An error code of 5 gives the text "Accept Call Failed: 5"; the report then carries -1 in
    // place of a status and an empty contact.
    text.Format("Accept Call Failed: %d", GetLastError());
    ReportCallSessionFailed(session, 0, -1, text.GetText(), "");
    // The failure is reported before the close is requested, so the reason goes out ahead of the
    // closing.
    CloseCallSession(session, 0, kCloseFailure);
}

// From here on each Report method names its kRec code as the template argument and passes its
// parameters to Relay in declared order, session first. The code is thereby fixed at compile time,
// and reordering the arguments would change what arrives in each position.
void CKezCallSIP::ReportParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header,
                                           const char* name, const char* value) {
    Relay<kRecParseHeaderCallSIP>(session, leg, kind, header, name, value);
}
void CKezCallSIP::ReportCallSessionCreated(int32_t session, const char* lineName, const char* userName) {
    Relay<kRecCallSessionCreated>(session, lineName, userName);
}
void CKezCallSIP::ReportIncomingCall(int32_t session, const char* callerName, const char* callerId,
                                     const char* dialNumber, int32_t peerType, const char* peerName,
                                     const char* userAgent, const char* sourceIp, int32_t sourcePort) {
    Relay<kRecIncomingCall>(session, callerName, callerId, dialNumber, peerType, peerName, userAgent, sourceIp,
                            sourcePort);
}
void CKezCallSIP::ReportCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) {
    Relay<kRecCallSessionConnecting>(session, leg, status, reason);
}
void CKezCallSIP::ReportCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason,
                                          const char* contact) {
    Relay<kRecCallSessionFailed>(session, leg, status, reason, contact);
}
void CKezCallSIP::ReportCallSessionConnected(int32_t session) {
    Relay<kRecCallSessionConnected>(session);
}
void CKezCallSIP::ReportCallSessionLost(int32_t session, int32_t leg) {
    Relay<kRecCallSessionLost>(session, leg);
}
void CKezCallSIP::ReportCallSessionHangup(int32_t session, int32_t leg) {
    Relay<kRecCallSessionHangup>(session, leg);
}
void CKezCallSIP::ReportCallSessionTimeout(int32_t session, int32_t leg) {
    Relay<kRecCallSessionTimeout>(session, leg);
}
void CKezCallSIP::ReportCallSessionCancelled(int32_t session) {
    Relay<kRecCallSessionCancelled>(session);
}
void CKezCallSIP::ReportCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) {
    Relay<kRecCallSessionErrorLog>(session, leg, code, text);
}

// ---- closing ----

CKezTeleCallMain::CKezTeleCallMain() {
    RegisterCallRoot(kCallRootCallMain);
}

// Closes leg 0 and then leg 1 with the same reason. Both results are dropped and the return is
// true in any case, so it does not tell whether either leg was open; OnCallSessionClosed reports
// closings leg by leg.
bool CKezTeleCallMain::CloseCallSession(int32_t session, int32_t reason) {
    CKezTeleCallSessionRoot::CloseCallSession(session, 0, reason);
    CKezTeleCallSessionRoot::CloseCallSession(session, 1, reason);
    return true;
}

bool CKezTeleCallMain::SendStatusResponse(int32_t session, int32_t status, const char* reason,
                                          const char* contact) {
    return Keep(CallSessionSendStatusResponse(session, status, reason, contact));
}

CSysStringA CKezTeleCallMain::GetUserAgentNameCall(int32_t session, int32_t leg) {
    return KeepText(GetUserAgentName(session, leg));
}

void CKezTeleCallMain::OnCallSessionClosed(int32_t session, int32_t leg, int32_t reason) {
    ReportCallSessionClosed(session, leg, reason);
}

void CKezCallMain::ReportCallSessionClosed(int32_t session, int32_t leg, int32_t reason) {
    // A closed leg is relayed under the closing code, so receivers have to look for
    // kRecCallSessionClosing.
    Relay<kRecCallSessionClosing>(session, leg, reason);
}

// ---- playback ----

CKezTelePlayCall::CKezTelePlayCall() {
    RegisterCallRoot(kCallRootPlayCall);
}

void CKezTelePlayCall::OnPlayWaveDone(int32_t session, int32_t leg, int32_t wave) {
    ReportPlayWaveDone(session, leg, wave);
}

void CKezPlayCall::ReportPlayWaveDone(int32_t session, int32_t leg, int32_t wave) {
    Relay<kRecPlayWaveDone>(session, leg, wave);
}

// ---- recording ----

CKezTeleRecordCall::CKezTeleRecordCall() {
    RegisterCallRoot(kCallRootRecordCall);
}

bool CKezTeleRecordCall::RecordWaveStart(int32_t session, int32_t leg, const char* file, int32_t type) {
    return Keep(CKezTeleCallSessionRoot::RecordWaveStart(session, leg, file, type, this));
}
bool CKezTeleRecordCall::RecordWaveStop(int32_t session, int32_t leg) {
    return Keep(CKezTeleCallSessionRoot::RecordWaveStop(session, leg));
}
bool CKezTeleRecordCall::RecordWavePause(int32_t session, int32_t leg, bool enable) {
    return Keep(CKezTeleCallSessionRoot::RecordWavePause(session, leg, enable));
}
// Works without a session: the size goes to the server adapter and not to the session root, so it
// is not tied to one recording.
bool CKezTeleRecordCall::RecordWaveSetCacheSize(int32_t size) {
    CKezServerExLibSIP* adapter = CKezTeleServerRoot::Adapter();
    // Without an adapter the call fails with a code of its own, and the size is not remembered for
    // later.
    if (!adapter) return Fail(kErrorNotInitializedSIP);
    if (adapter->RecordWaveSetCacheSize(size)) return true;
    return Fail(adapter->GetLastError());
}

void CKezTeleRecordCall::OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) {
    ReportRecordedWaveREC(session, leg, wave);
}

void CKezRecordCall::ReportRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) {
    Relay<kRecRecordedWaveREC>(session, leg, wave);
}

// ---- hold ----

CKezTeleHoldCall::CKezTeleHoldCall() {
    RegisterCallRoot(kCallRootHoldCall);
}

// Remote hold events pass through a Report method, while the results of hold and unhold requests
// go straight to Relay in the handlers below.
void CKezTeleHoldCall::OnRemoteHoldCall(int32_t session, int32_t leg) {
    ReportRemoteHoldCall(session, leg);
}
void CKezTeleHoldCall::OnRemoteUnHoldCall(int32_t session, int32_t leg) {
    ReportRemoteUnHoldCall(session, leg);
}

void CKezHoldCall::ReportRemoteHoldCall(int32_t session, int32_t leg) {
    Relay<kRecRemoteHoldCall>(session, leg);
}
void CKezHoldCall::ReportRemoteUnHoldCall(int32_t session, int32_t leg) {
    Relay<kRecRemoteUnHoldCall>(session, leg);
}
void CKezHoldCall::OnHoldCallSuccess(int32_t session, int32_t leg) {
    Relay<kRecHoldCallSuccess>(session, leg);
}
void CKezHoldCall::OnHoldCallTrying(int32_t session, int32_t leg) {
    Relay<kRecHoldCallTrying>(session, leg);
}
void CKezHoldCall::OnHoldCallTimeout(int32_t session, int32_t leg) {
    Relay<kRecHoldCallTimeout>(session, leg);
}
void CKezHoldCall::OnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) {
    Relay<kRecHoldCallFailed>(session, leg, status, reason);
}
void CKezHoldCall::OnUnHoldCallSuccess(int32_t session, int32_t leg) {
    Relay<kRecUnHoldCallSuccess>(session, leg);
}
void CKezHoldCall::OnUnHoldCallTrying(int32_t session, int32_t leg) {
    Relay<kRecUnHoldCallTrying>(session, leg);
}
void CKezHoldCall::OnUnHoldCallTimeout(int32_t session, int32_t leg) {
    Relay<kRecUnHoldCallTimeout>(session, leg);
}
void CKezHoldCall::OnUnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) {
    Relay<kRecUnHoldCallFailed>(session, leg, status, reason);
}

// ---- transfer ----

CKezTeleTransferCall::CKezTeleTransferCall() {
    RegisterCallRoot(kCallRootTransferCall);
}

bool CKezTeleTransferCall::SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target) {
    return Keep(CKezTeleCallSessionRoot::SendReqTransferCallBlind(session, leg, target));
}
bool CKezTeleTransferCall::SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession,
                                                      int32_t targetLeg) {
    return Keep(CKezTeleCallSessionRoot::SendReqTransferCallConsult(session, leg, targetSession, targetLeg));
}

// The report's texts have only numbers for names, so their order is the contract: text0 is
// referredBy, text1 otherParty and text2 referTo.
void CKezTeleTransferCall::OnTransferCallBlind(int32_t session, int32_t leg, const char* referredBy,
                                               const char* otherParty, const char* referTo) {
    ReportTransferCallBlind(session, leg, referredBy, otherParty, referTo);
}
// The session is sent twice, as the record's session and as value1, followed by secondSession and
// leg. Value4 and value5 are comparisons with 0, which for legs numbered 0 and 1 yield the
// opposite leg. Session 7, second session 9, leg 1 and second leg 0 go out as 7, 7, 9, 1, 0, 1.
void CKezTeleTransferCall::OnTransferCallConsult(int32_t session, int32_t secondSession, int32_t leg,
                                                 int32_t secondLeg, const char* party, const char* otherParty,
                                                 const char* secondOtherParty) {
    ReportTransferCallConsult(session, session, secondSession, leg, leg == 0, secondLeg == 0, party, otherParty,
                              secondOtherParty);
}
// The four handlers from here on share their names with those of CKezTeleCallSIP but report under
// the transfer codes. The leg that comes with the event is ignored and leg 0 is reported instead,
// with a flag of 1 where the report has one. An event on leg 1 with status 180 becomes leg 0, flag
// 1, status 180.
void CKezTeleTransferCall::OnCallSessionConnecting(int32_t session, int32_t, int32_t status, const char* reason) {
    ReportTransferConnecting(session, 0, 1, status, reason);
}
void CKezTeleTransferCall::OnCallSessionFailed(int32_t session, int32_t, int32_t status, const char* reason,
                                               const char*) {
    ReportTransferFailed(session, 0, 1, status, reason);
}
void CKezTeleTransferCall::OnCallSessionTimeout(int32_t session, int32_t) {
    ReportTransferTimeout(session, 0, 1);
}
// Unlike its counterpart for ordinary calls, this accepts nothing: the other leg is not looked at
// and only the report is sent.
void CKezTeleTransferCall::OnOutgoingCallConnected(int32_t session, int32_t) {
    ReportTransferConnected(session, 0);
}

void CKezTransferCall::ReportTransferCallBlind(int32_t session, int32_t leg, const char* text0, const char* text1,
                                               const char* text2) {
    Relay<kRecTransferCallBlind>(session, leg, text0, text1, text2);
}
void CKezTransferCall::ReportTransferCallConsult(int32_t session, int32_t value1, int32_t value2, int32_t value3,
                                                 int32_t value4, int32_t value5, const char* text0,
                                                 const char* text1, const char* text2) {
    Relay<kRecTransferCallConsult>(session, value1, value2, value3, value4, value5, text0, text1, text2);
}
void CKezTransferCall::ReportTransferConnecting(int32_t session, int32_t leg, int32_t flag, int32_t status,
                                                const char* reason) {
    Relay<kRecTransferCallConnecting>(session, leg, flag, status, reason);
}
void CKezTransferCall::ReportTransferFailed(int32_t session, int32_t leg, int32_t flag, int32_t status,
                                            const char* reason) {
    Relay<kRecTransferCallFailed>(session, leg, flag, status, reason);
}
void CKezTransferCall::ReportTransferTimeout(int32_t session, int32_t leg, int32_t flag) {
    Relay<kRecTransferCallTimeout>(session, leg, flag);
}
void CKezTransferCall::ReportTransferConnected(int32_t session, int32_t leg) {
    Relay<kRecTransferCallConnected>(session, leg);
}
// The three results of a sent transfer request go directly to Relay, under codes separate from
// those of the transferred call, so a request that timed out and a call that timed out stay
// distinguishable.
void CKezTransferCall::OnSendReqTransferCallTimeout(int32_t session, int32_t leg) {
    Relay<kRecSendReqTransferCallTimeout>(session, leg);
}
void CKezTransferCall::OnSendReqTransferCallAccepted(int32_t session, int32_t leg) {
    Relay<kRecSendReqTransferCallAccepted>(session, leg);
}
void CKezTransferCall::OnSendReqTransferCallFailed(int32_t session, int32_t leg, int32_t status,
                                                   const char* reason) {
    Relay<kRecSendReqTransferCallFailed>(session, leg, status, reason);
}

// ---- early-media tone ----

CKezTeleDialTone::CKezTeleDialTone() {
    RegisterCallRoot(kCallRootDialTone);
}

// A wave of -1 means there is no tone to play. The report goes out either way, so it tells that
// early media began, not that a tone is sounding. Otherwise playback is requested before the
// report is sent.
void CKezTeleDialTone::OnEarlyMediaStarted(int32_t session, int32_t leg, int32_t wave) {
    if (wave != -1) PlayWaveEx(session, leg, wave, true, 0, this);
    ReportDialToneStarted(session, leg, wave);
}

// Mirrors the start: the same wave number has to come back for the tone to be stopped, and -1
// leaves playback alone.
void CKezTeleDialTone::OnEarlyMediaStopped(int32_t session, int32_t leg, int32_t wave) {
    if (wave != -1) StopPlayWave(session, leg, wave);
    ReportDialToneStopped(session, leg, wave);
}

void CKezDialTone::ReportDialToneStarted(int32_t session, int32_t leg, int32_t wave) {
    Relay<kRecEarlyMediaStarted>(session, leg, wave);
}
void CKezDialTone::ReportDialToneStopped(int32_t session, int32_t leg, int32_t wave) {
    Relay<kRecEarlyMediaStopped>(session, leg, wave);
}

// ---- the recording-server leg ----

CKezTeleServerREC::CKezTeleServerREC() {
    RegisterCallRoot(kCallRootServerREC);
}

// Takes the same target fields as an ordinary dial, but for a session and leg that already exist.
// The return covers only the request; the outcome arrives through the handlers of CKezServerREC
// below.
bool CKezTeleServerREC::ConnectToServerREC(int32_t session, int32_t leg, const char* callerName,
                                           const char* callerId, const char* dialNumber, int32_t peerType,
                                           const char* peerName, int32_t timeout) {
    return Keep(CKezTeleCallSessionRoot::ConnectToServerREC(session, leg, callerName, callerId, dialNumber,
                                                            peerType, peerName, timeout));
}
// Muting is a media value set on the leg: the type is passed through unchanged, and there is no
// separate method for unmuting.
bool CKezTeleServerREC::MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType) {
    return Keep(SetCallMediaValue(session, leg, muteType));
}
bool CKezTeleServerREC::SetExtDataREC(int32_t session, int32_t leg, const char* data) {
    return Keep(CKezTeleCallSessionRoot::SetExtDataREC(session, leg, data));
}

// The recording-server leg has its own set of codes, so its failure or hang-up is not relayed as
// the end of the call itself.
void CKezServerREC::OnServerConnectingREC(int32_t session, int32_t leg, int32_t status, const char* reason) {
    Relay<kRecServerConnectingREC>(session, leg, status, reason);
}
void CKezServerREC::OnServerConnectedREC(int32_t session, int32_t leg) {
    Relay<kRecServerConnectedREC>(session, leg);
}
void CKezServerREC::OnServerFailedREC(int32_t session, int32_t leg, int32_t status, const char* reason) {
    Relay<kRecServerFailedREC>(session, leg, status, reason);
}
void CKezServerREC::OnServerTimeoutREC(int32_t session, int32_t leg) {
    Relay<kRecServerTimeoutREC>(session, leg);
}
void CKezServerREC::OnServerHungupREC(int32_t session, int32_t leg) {
    Relay<kRecServerHungupREC>(session, leg);
}
