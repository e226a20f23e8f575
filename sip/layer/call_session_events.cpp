// The call events of the core as the call-session object turns them into session
// events: for the per-call root at a fixed index, for the feature that started what
// the event answers (the owner tables), or for all nine roots.

#include "sip/layer/call_session_sip.h"
#include "sip/layer/layer_codes.h"
#include "sip/layer/server_ex_lib_sip.h"

// The tables hold plain pointers to the features, so emptying them ends the routing and frees no
// feature.
CKezTeleCallSessionSIP::~CKezTeleCallSessionSIP() {
    accept_.RemoveAll();
    dial_.RemoveAll();
    play_.RemoveAll();
    record_.RemoveAll();
}

// An index outside the table is ignored; with nine roots, 8 is the last one accepted. A second
// registration at an index replaces the first.
void CKezTeleCallSessionSIP::RegisterCallRoot(CKezTeleCallSessionRoot* root, int32_t index) {
    if (index >= 0 && index < kCallRootCount) callRoots_[index] = root;
}

// Null for an index out of range, so a caller has to test the result before using it.
CKezTeleCallSessionRoot* CKezTeleCallSessionSIP::CallRoot(int32_t index) const {
    return index >= 0 && index < kCallRootCount ? callRoots_[index] : nullptr;
}

// Can be null. A method either tests it or relies on a test already made, as RejectCallSession
// relies on IncomingLeg.
CKezServerExLibSIP* CKezTeleCallSessionSIP::Ex() const {
    return Adapter();
}

// Removing first makes the newest feature the owner, whatever Insert does with a key that is
// already there. A null feature just clears the entry, and the outcome on that leg is then
// reported to nobody.
void CKezTeleCallSessionSIP::SetOwner(OwnerTable& table, int32_t leg, CKezTeleCallSessionRoot* feature) {
    table.Remove(leg);
    if (feature) table.Insert(leg, feature);
}

// Null when no feature is recorded for the leg. The event methods then leave out the report but
// still close the leg where the event calls for it.
CKezTeleCallSessionRoot* CKezTeleCallSessionSIP::Owner(const OwnerTable& table, int32_t leg) {
    CKezTeleCallSessionRoot* const* owner = table.Find(leg);
    return owner ? *owner : nullptr;
}

// Names the far party of a leg: the caller id of an incoming leg, the dialled number of an
// outgoing one. With a call from 100 to 200 an incoming leg gives 100 and a dialled leg gives 200.
// On failure text is left as it was.
bool CKezTeleCallSessionSIP::PartyText(int32_t leg, CSysStringA& text) {
    CKezServerExLibSIP* ex = Ex();
    CSysStringA callerId, dialled;
    bool incoming = false;
    if (!ex || !ex->GetCallParty(leg, callerId, dialled, incoming)) return false;
    text = incoming ? callerId : dialled;
    return true;
}

// ---- the five operations of the session table ----

void CKezTeleCallSessionSIP::OnLegAttached(bool, int32_t, int32_t, int32_t) {}

// Nothing is reported at this moment. The roots hear of a leg through OnCallLegCreated, which is
// sent once its peer is known.
void CKezTeleCallSessionSIP::OnSessionCreated(int32_t) {}

// Tells the roots which peer the closed leg had. The peer is asked from the adapter by call id,
// and the roots receive the position in the session in place of that id.
void CKezTeleCallSessionSIP::OnLegClosed(int32_t session, int32_t index, int32_t, int32_t leg) {
    int32_t peerType = -1;
    CSysStringA peerName;
    if (CKezServerExLibSIP* ex = Ex(); !ex || !ex->GetCallPeer(leg, peerType, peerName)) {
        // Sets both values again after a failed lookup, so that the roots see -1 and an empty name
        // and nothing half filled.
        peerType = -1;
        peerName.Empty();
    }
    // From here on a late event of this call id finds no owner. This is why timeouts and failures
    // notify the owner before they close the leg.
    accept_.Remove(leg);
    dial_.Remove(leg);
    play_.Remove(leg);
    record_.Remove(leg);
    ToAllRoots(
        [&](CKezTeleCallSessionRoot& r) { r.OnCallLegClosed(session, index, peerType, peerName.GetText()); });
}

void CKezTeleCallSessionSIP::OnSessionClosed(int32_t session, int32_t index, int32_t reason, int32_t leg0,
                                             int32_t leg1) {
    for (int32_t leg : {leg0, leg1}) {
        // A session with one leg passes -1 for the other place, which has no entries to remove.
        if (leg == -1) continue;
        play_.Remove(leg);
        dial_.Remove(leg);
        accept_.Remove(leg);
    }
    // The roots hear of the end first and the closing feature reports last, so the per-session
    // state of the features can be gone before the close leaves the layer.
    ToAllRoots([&](CKezTeleCallSessionRoot& r) { r.OnCallSessionEnded(session, index, reason); });
    ToRoot(kCallRootCallMain,
           [&](CKezTeleCallSessionRoot& r) { r.OnCallSessionClosed(session, index, reason); });
}

// A session that ran out of legs ends with the same two reports in the same order. No legs are
// passed, so there are no owner entries to remove here.
void CKezTeleCallSessionSIP::OnSessionEmpty(int32_t session, int32_t index, int32_t reason) {
    ToAllRoots([&](CKezTeleCallSessionRoot& r) { r.OnCallSessionEnded(session, index, reason); });
    ToRoot(kCallRootCallMain,
           [&](CKezTeleCallSessionRoot& r) { r.OnCallSessionClosed(session, index, reason); });
}

// ---- incoming calls ----

void CKezTeleCallSessionSIP::OnIncomingCallPeer(int32_t leg, const char* lineName, const char* userName) {
    // A repeated offer of a leg that has its session already keeps it and reports nothing.
    if (!AddLeg(-1, 0, leg)) return;
    // AddLeg with session -1 opened a new session and put the leg at index 0; the new id is read
    // back through the leg.
    const int32_t session = GetSessionOfLeg(leg);
    ToRoot(kCallRootCallSIP,
           [&](CKezTeleCallSessionRoot& r) { r.OnIncomingCallPeer(session, lineName, userName); });
}

// Expects the leg to have its session already, from OnIncomingCallPeer, and adds who is calling.
// The two unnamed texts are not passed on.
void CKezTeleCallSessionSIP::OnIncomingCallUser(int32_t leg, const char* user, const char* callerName,
                                                const char* callerId, const char* dialNumber, const char*,
                                                const char*, const char* userAgent, const char* sourceIp,
                                                int32_t sourcePort) {
    // Stored before the roots are told, so a feature that asks for the peer from inside its event
    // gets this user, and OnLegClosed can still name it at the end.
    if (CKezServerExLibSIP* ex = Ex()) ex->SetCallPeer(leg, kPeerUserSIP, user);
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    // The false marks an incoming leg; the dial operations send the same event with true.
    ToAllRoots(
        [&](CKezTeleCallSessionRoot& r) { r.OnCallLegCreated(false, session, index, kPeerUserSIP, user); });
    ToRoot(kCallRootCallSIP, [&](CKezTeleCallSessionRoot& r) {
        r.OnIncomingCall(session, callerName, callerId, dialNumber, kPeerUserSIP, user, userAgent, sourceIp,
                         sourcePort);
    });
}

// The counterpart of OnIncomingCallUser for a line. Steps and order are the same and just the peer
// kind and name differ, so a change in one usually belongs in the other.
void CKezTeleCallSessionSIP::OnIncomingCallLine(int32_t leg, const char* lineName, const char* callerName,
                                                const char* callerId, const char* dialNumber, const char*,
                                                const char*, const char* userAgent, const char* sourceIp,
                                                int32_t sourcePort) {
    if (CKezServerExLibSIP* ex = Ex()) ex->SetCallPeer(leg, kPeerLineSIP, lineName);
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    ToAllRoots([&](CKezTeleCallSessionRoot& r) {
        r.OnCallLegCreated(false, session, index, kPeerLineSIP, lineName);
    });
    ToRoot(kCallRootCallSIP, [&](CKezTeleCallSessionRoot& r) {
        r.OnIncomingCall(session, callerName, callerId, dialNumber, kPeerLineSIP, lineName, userAgent,
                         sourceIp, sourcePort);
    });
}

void CKezTeleCallSessionSIP::OnParseHeaderCallSIP(int32_t leg, int32_t kind, int32_t header, const char* name,
                                                  const char* value) {
    const int32_t session = GetSessionOfLeg(leg);
    // A header of a leg without a session has no session id to be reported under and is dropped.
    if (session == -1) return;
    const int32_t index = GetLegIndex(leg);
    ToRoot(kCallRootCallSIP, [&](CKezTeleCallSessionRoot& r) {
        r.OnParseHeaderCallSIP(session, index, kind, header, name, value);
    });
}

// ---- ends reported by the core ----

void CKezTeleCallSessionSIP::OnCallSessionCancelled(int32_t leg) {
    // Looked up before the close, because afterwards the leg no longer leads to its session.
    const int32_t session = GetSessionOfLeg(leg);
    ToRoot(kCallRootCallSIP, [&](CKezTeleCallSessionRoot& r) { r.OnCallSessionCancelled(session); });
    // A cancel, lost media and a hangup end the whole session through CloseSessionByLeg. A
    // timeout, an error or a failed dial closes by leg instead.
    CloseSessionByLeg(leg, kCloseCancelled);
}

void CKezTeleCallSessionSIP::OnCallSessionLost(int32_t leg) {
    // ToRootOfLeg finds the session and the index of the leg itself and hands them to the lambda;
    // the methods that spell out the lookup need the values for more than one report or test them
    // on their own.
    ToRootOfLeg(kCallRootCallSIP, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnCallSessionLost(s, i); });
    CloseSessionByLeg(leg, kCloseMediaLost);
}

void CKezTeleCallSessionSIP::OnCallSessionHangup(int32_t leg) {
    const int32_t session = GetSessionOfLeg(leg);
    // A hangup of a leg that has left its session already is ignored: nothing is reported and
    // nothing is closed a second time.
    if (session == -1) return;
    const int32_t index = GetLegIndex(leg);
    ToRoot(kCallRootCallSIP, [&](CKezTeleCallSessionRoot& r) { r.OnCallSessionHangup(session, index); });
    CloseSessionByLeg(leg, kCloseHangup);
}

// Goes to the feature that accepted the call, found in accept_, rather than to a fixed root. The
// leg is closed even when it has no owner.
void CKezTeleCallSessionSIP::OnIncomingCallTimeout(int32_t leg) {
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    if (CKezTeleCallSessionRoot* owner = Owner(accept_, leg)) owner->OnIncomingCallTimeout(session, index);
    CloseLeg(leg, kCloseNoAnswer);
}

// The same for a dialled leg, through dial_. A leg dialled for a transfer therefore reports its
// timeout to the transfer feature and not to the call feature.
void CKezTeleCallSessionSIP::OnCallSessionTimeout(int32_t leg) {
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    if (CKezTeleCallSessionRoot* owner = Owner(dial_, leg)) owner->OnCallSessionTimeout(session, index);
    CloseLeg(leg, kCloseNoAnswer);
}

// Goes to the call feature by its fixed index, whichever feature dialled or accepted the leg; the
// leg is closed after the report.
void CKezTeleCallSessionSIP::OnErrorCodeCallSIP(int32_t leg, int32_t code, const char* text) {
    const int32_t session = GetSessionOfLeg(leg);
    if (session == -1) return;
    const int32_t index = GetLegIndex(leg);
    ToRoot(kCallRootCallSIP,
           [&](CKezTeleCallSessionRoot& r) { r.OnErrorCodeCallSIP(session, index, code, text); });
    CloseLeg(leg, kCloseFailure);
}

// ---- progress of a dialled leg ----

void CKezTeleCallSessionSIP::OnCallSessionConnecting(int32_t leg, int32_t status, const char* reason) {
    const int32_t session = GetSessionOfLeg(leg);
    if (session == -1) return;
    const int32_t index = GetLegIndex(leg);
    int32_t other = -1, otherIndex = -1;
    CKezServerExLibSIP* ex = Ex();
    // When IsAutoForward holds, the caller waiting on the other leg sees the progress of the
    // dialled one: a 180 from the new leg is sent on as 180. The other leg must be incoming,
    // because a status response answers a request that was received on it; with two dialled legs
    // this step is skipped.
    if (ex && IsAutoForward(session) && GetOtherLeg(session, leg, other, otherIndex) &&
        ex->IsCallIncoming(other))
        ex->SendStatusResponse(other, status, reason, "", nullptr);
    // The owner is told whether or not the status was sent on to the other leg.
    if (CKezTeleCallSessionRoot* owner = Owner(dial_, leg))
        owner->OnCallSessionConnecting(session, index, status, reason);
}

void CKezTeleCallSessionSIP::OnCallSessionFailed(int32_t leg, int32_t status, const char* reason,
                                                 const char* contact) {
    const int32_t session = GetSessionOfLeg(leg);
    if (session == -1) return;
    const int32_t index = GetLegIndex(leg);
    int32_t other = -1, otherIndex = -1;
    CKezServerExLibSIP* ex = Ex();
    // Here the forwarded status ends the other call as well, so the contact goes with it and that
    // leg is closed. The failed leg is still in the session at this point, and its dial entry,
    // kept under its own call id, is still there for the report below.
    if (ex && IsAutoForward(session) && GetOtherLeg(session, leg, other, otherIndex) &&
        ex->IsCallIncoming(other)) {
        ex->SendStatusResponse(other, status, reason, contact, nullptr);
        CloseLeg(other, kCloseFailure);
    }
    if (CKezTeleCallSessionRoot* owner = Owner(dial_, leg))
        owner->OnCallSessionFailed(session, index, status, reason, contact);
    // Comes last, because closing the leg removes its dial entry and the owner could no longer be
    // found.
    CloseLeg(leg, kCloseFailure);
}

// Nothing changes in the session table. A leg that was accepted without a feature has no owner,
// and the event ends here.
void CKezTeleCallSessionSIP::OnIncomingCallConnected(int32_t leg) {
    const int32_t session = GetSessionOfLeg(leg);
    if (CKezTeleCallSessionRoot* owner = Owner(accept_, leg)) owner->OnIncomingCallConnected(session);
}

// Decides whether the answer of a dialled leg completes the session. It takes the state of the
// other leg into account, so the feature hears of the connection once and learns whether something
// is left to answer.
void CKezTeleCallSessionSIP::OnOutgoingCallConnected(int32_t leg) {
    const int32_t session = GetSessionOfLeg(leg);
    int32_t other = -1, otherIndex = -1;
    CKezServerExLibSIP* ex = Ex();
    const bool hasOther = GetOtherLeg(session, leg, other, otherIndex);
    const bool otherWaiting = hasOther && ex && !ex->IsCallConnected(other);
    // Two dialled legs: the session goes on only when both have answered.
    if (otherWaiting && ex->IsCallOutgoing(other)) return;
    // -1 says that nothing is left to wait for, because there is no other leg or it is connected.
    // An index names an incoming leg that the feature now has to answer.
    if (CKezTeleCallSessionRoot* owner = Owner(dial_, leg))
        owner->OnOutgoingCallConnected(session, otherWaiting ? otherIndex : -1);
}

// ---- transfers ----

void CKezTeleCallSessionSIP::OnTransferCallBlind(int32_t leg, const char* referredByUser,
                                                 const char* referToUser, const char*) {
    const int32_t session = GetSessionOfLeg(leg);
    int32_t other = -1, otherIndex = -1;
    // The transfer is to connect the party on the other leg with the target, so a session with a
    // single leg has nobody to transfer and the event is dropped.
    if (session == -1 || !GetOtherLeg(session, leg, other, otherIndex)) return;
    CSysStringA otherParty;
    if (!PartyText(other, otherParty)) return;
    const int32_t index = GetLegIndex(leg);
    ToRoot(kCallRootTransferCall, [&](CKezTeleCallSessionRoot& r) {
        r.OnTransferCallBlind(session, index, referredByUser, otherParty.GetText(), referToUser);
    });
}

void CKezTeleCallSessionSIP::OnTransferCallConsult(int32_t leg, int32_t secondLeg) {
    const int32_t session = GetSessionOfLeg(leg), secondSession = GetSessionOfLeg(secondLeg);
    if (session == -1 || secondSession == -1) Fail(kErrorNoSuchValueSIP);
    // The parties to be brought together sit on the other legs of the two sessions. Their
    // positions are not needed, so both lookups write them into the same variable.
    int32_t other = -1, secondOther = -1, ignored = -1;
    GetOtherLeg(session, leg, other, ignored);
    GetOtherLeg(secondSession, secondLeg, secondOther, ignored);
    CSysStringA party, otherParty, secondOtherParty;
    // All three texts have to be readable; if one is not, the transfer is not reported at all.
    if (!PartyText(leg, party) || !PartyText(other, otherParty) || !PartyText(secondOther, secondOtherParty))
        return;
    const int32_t index = GetLegIndex(leg), secondIndex = GetLegIndex(secondLeg);
    ToRoot(kCallRootTransferCall, [&](CKezTeleCallSessionRoot& r) {
        r.OnTransferCallConsult(session, secondSession, index, secondIndex, party.GetText(),
                                otherParty.GetText(), secondOtherParty.GetText());
    });
}

// The three outcomes of a transfer request close nothing and change no table. Whether the leg
// stays or ends is left to whoever receives the report.
void CKezTeleCallSessionSIP::OnSendReqTransferCallTimeout(int32_t leg) {
    ToRootOfLeg(kCallRootTransferCall, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnSendReqTransferCallTimeout(s, i);
    });
}

void CKezTeleCallSessionSIP::OnSendReqTransferCallAccepted(int32_t leg) {
    ToRootOfLeg(kCallRootTransferCall, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnSendReqTransferCallAccepted(s, i);
    });
}

void CKezTeleCallSessionSIP::OnSendReqTransferCallFailed(int32_t leg, int32_t status, const char* reason) {
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    ToRoot(kCallRootTransferCall, [&](CKezTeleCallSessionRoot& r) {
        r.OnSendReqTransferCallFailed(session, index, status, reason);
    });
}

// ---- hold ----

void CKezTeleCallSessionSIP::OnRemoteHoldCall(int32_t leg) {
    // Hold events go by the fixed index, because HoldCall and UnHoldCall record no owner for the
    // leg.
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnRemoteHoldCall(s, i); });
}

void CKezTeleCallSessionSIP::OnRemoteUnHoldCall(int32_t leg) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnRemoteUnHoldCall(s, i); });
}

void CKezTeleCallSessionSIP::OnHoldCallSuccess(int32_t leg) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnHoldCallSuccess(s, i); });
}

void CKezTeleCallSessionSIP::OnHoldCallTrying(int32_t leg) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnHoldCallTrying(s, i); });
}

// The number and the text that come with a timeout are dropped, as the root event takes just
// session and leg. A failure keeps its status and reason.
void CKezTeleCallSessionSIP::OnHoldCallTimeout(int32_t leg, int32_t, const char*) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnHoldCallTimeout(s, i); });
}

void CKezTeleCallSessionSIP::OnHoldCallFailed(int32_t leg, int32_t status, const char* reason) {
    ToRootOfLeg(kCallRootHoldCall, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnHoldCallFailed(s, i, status, reason);
    });
}

void CKezTeleCallSessionSIP::OnUnHoldCallSuccess(int32_t leg) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnUnHoldCallSuccess(s, i); });
}

void CKezTeleCallSessionSIP::OnUnHoldCallTrying(int32_t leg) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnUnHoldCallTrying(s, i); });
}

void CKezTeleCallSessionSIP::OnUnHoldCallTimeout(int32_t leg, int32_t, const char*) {
    ToRootOfLeg(kCallRootHoldCall, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnUnHoldCallTimeout(s, i); });
}

void CKezTeleCallSessionSIP::OnUnHoldCallFailed(int32_t leg, int32_t status, const char* reason) {
    ToRootOfLeg(kCallRootHoldCall, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnUnHoldCallFailed(s, i, status, reason);
    });
}

// ---- recording-server legs ----

void CKezTeleCallSessionSIP::OnServerConnectingREC(int32_t leg, int32_t status, const char* reason) {
    // The five recording-server events are pure reports: none of them closes a leg or a session,
    // so a server that fails or hangs up leaves the call in the session table as it is.
    ToRootOfLeg(kCallRootServerREC, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnServerConnectingREC(s, i, status, reason);
    });
}

void CKezTeleCallSessionSIP::OnServerConnectedREC(int32_t leg) {
    ToRootOfLeg(kCallRootServerREC, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnServerConnectedREC(s, i); });
}

void CKezTeleCallSessionSIP::OnServerFailedREC(int32_t leg, int32_t status, const char* reason) {
    ToRootOfLeg(kCallRootServerREC, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnServerFailedREC(s, i, status, reason);
    });
}

void CKezTeleCallSessionSIP::OnServerTimeoutREC(int32_t leg) {
    ToRootOfLeg(kCallRootServerREC, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnServerTimeoutREC(s, i); });
}

void CKezTeleCallSessionSIP::OnServerHungupREC(int32_t leg) {
    ToRootOfLeg(kCallRootServerREC, leg,
                [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) { r.OnServerHungupREC(s, i); });
}

// ---- media ----

void CKezTeleCallSessionSIP::OnDetectedDigitDTMF(int32_t leg, int32_t digit, int32_t type, int32_t extra) {
    // DetectDigitDTMF records no owner, so a digit goes to the DTMF feature by its fixed index.
    ToRootOfLeg(kCallRootDigitDTMF, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnDetectedDigitDTMF(s, i, digit, type, extra);
    });
}

// The wave comes before the leg here and last in the root event. A wave that ended on no leg has
// no session to report and is dropped.
void CKezTeleCallSessionSIP::OnPlayWaveDone(int32_t wave, int32_t leg) {
    if (leg == -1) return;
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    // The owner entry stays after the wave has ended. It goes when the leg closes or playing is
    // stopped, and another start on the leg replaces it.
    if (CKezTeleCallSessionRoot* owner = Owner(play_, leg)) owner->OnPlayWaveDone(session, index, wave);
}

// RecordWaveStop leaves the entry in record_ alone, so a recording that is handed over after the
// stop still finds the feature that started it.
void CKezTeleCallSessionSIP::OnCallSessionRecordedWaveREC(int32_t leg, const CSysByteBlock& recording) {
    const int32_t session = GetSessionOfLeg(leg), index = GetLegIndex(leg);
    if (CKezTeleCallSessionRoot* owner = Owner(record_, leg))
        owner->OnCallSessionRecordedWaveREC(session, index, recording);
}

void CKezTeleCallSessionSIP::OnEarlyMediaStarted(int32_t leg, int32_t value) {
    // The value arrives at the early-media feature as its wave argument.
    ToRootOfLeg(kCallRootDialTone, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnEarlyMediaStarted(s, i, value);
    });
}

void CKezTeleCallSessionSIP::OnEarlyMediaStopped(int32_t leg, int32_t value) {
    ToRootOfLeg(kCallRootDialTone, leg, [&](CKezTeleCallSessionRoot& r, int32_t s, int32_t i) {
        r.OnEarlyMediaStopped(s, i, value);
    });
}

// ---- users ----

void CKezTeleCallSessionSIP::OnUserAdded(const char* user) {
    // A user belongs to no single session, so this goes to all roots without a session or leg.
    ToAllRoots([&](CKezTeleCallSessionRoot& r) { r.OnUserAdded(user); });
}

void CKezTeleCallSessionSIP::OnUserRemoved(const char* user) {
    ToAllRoots([&](CKezTeleCallSessionRoot& r) { r.OnUserRemoved(user); });
}
