// The operations of the per-call features: each picks the leg (or both legs) of a
// session, drives the adapter with the leg's call id, keeps the session bookkeeping in
// step, and remembers which feature asked so that the outcome reaches it.

#include "sip/layer/call_session_sip.h"
#include "sip/layer/layer_codes.h"
#include "sip/layer/server_ex_lib_sip.h"

// Takes over the error of the adapter and returns false, so a caller can end with a result or this
// call. It has to follow the failed operation directly, before another adapter call can change the
// error. Without an adapter the error becomes 0.
bool CKezTeleCallSessionSIP::FailFromAdapter() {
    CKezServerExLibSIP* ex = Ex();
    lastError_ = ex ? ex->GetLastError() : 0;
    return false;
}

// Runs op on one leg and gives each kind of failure its error: missing for a leg of -1,
// kErrorNotInitializedSIP without an adapter, and the adapter's own error when op returns false.
// In the first two cases op does not run; if both leg and adapter are lacking, the code for the
// leg wins.
template <class Op>
bool CKezTeleCallSessionSIP::OnLeg(int32_t leg, int32_t missing, Op op) {
    CKezServerExLibSIP* ex = Ex();
    if (leg == -1 || !ex) {
        Fail(leg == -1 ? missing : kErrorNotInitializedSIP);
        return false;
    }
    return op(*ex, leg) || FailFromAdapter();
}

// Reads -1 as the first leg the session has; 0 and 1 go to GetLeg as they are. The result can
// still be -1, which OnLeg turns into an error.
int32_t CKezTeleCallSessionSIP::LegByIndex(int32_t session, int32_t index) const {
    return index == -1 ? GetFirstLeg(session) : GetLeg(session, index);
}

// Finds the incoming leg that can still be answered, with an error of its own for an unknown
// session, no adapter, no incoming leg and a leg that is already connected. A result other than -1
// also proves that the adapter is there, which lets callers use Ex() without a test.
int32_t CKezTeleCallSessionSIP::IncomingLeg(int32_t session) {
    int32_t legs[2];
    if (!GetLegs(session, legs[0], legs[1])) {
        Fail(kErrorSessionNotFoundSIP);
        return -1;
    }
    CKezServerExLibSIP* ex = Ex();
    if (!ex) {
        Fail(kErrorNotInitializedSIP);
        return -1;
    }
    int32_t leg = -1;
    // The first match wins: with two incoming legs the one at index 0 is taken.
    for (int32_t candidate : legs)
        if (leg == -1 && candidate != -1 && ex->IsCallIncoming(candidate)) leg = candidate;
    if (leg == -1) {
        Fail(kErrorNoIncomingCallSIP);
        return -1;
    }
    if (ex->IsCallConnected(leg)) {
        Fail(kErrorAnsweredSIP);
        return -1;
    }
    return leg;
}

// Incoming and dialled legs keep their codecs behind different adapter calls, and this picks the
// right one. The text serves as the preference for the session's other leg; it is empty without a
// leg or an adapter.
CSysStringA CKezTeleCallSessionSIP::LegCodecs(int32_t leg) {
    CKezServerExLibSIP* ex = Ex();
    if (!ex || leg == -1) return CSysStringA();
    return ex->IsCallIncoming(leg) ? ex->GetCallCodecList(leg) : ex->GetCallCodecListEx(leg);
}

// Runs op on one leg for a given index and on both legs for -1. The two flags matter just for -1:
// stopOnFailure leaves the second leg untouched when the first one fails, and ignoreResults gives
// true once the session was found.
template <class Op>
bool CKezTeleCallSessionSIP::ForLegs(int32_t session, int32_t index, bool stopOnFailure, bool ignoreResults,
                                     Op op) {
    if (index != -1) return OnLeg(GetLeg(session, index), kErrorInvalidIdSIP, op);
    CKezServerExLibSIP* ex = Ex();
    int32_t legs[2];
    if (!GetLegs(session, legs[0], legs[1]) || !ex) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    bool all = true;
    for (int32_t leg : legs) {
        if (leg == -1) continue;
        if (op(*ex, leg)) continue;
        all = false;
        if (stopOnFailure) return FailFromAdapter();
    }
    // Example with legs 10 and 11, where op fails on 10: with stopOnFailure the result was false
    // before 11 was tried; with ignoreResults 11 is tried and the result is true; with neither, 11
    // is tried and the result is false.
    return ignoreResults || all || FailFromAdapter();
}

// ---- answering and rejecting ----

bool CKezTeleCallSessionSIP::AcceptCallSession(int32_t session, const char* pipe,
                                               CKezTeleCallSessionRoot* feature) {
    const int32_t leg = IncomingLeg(session);
    if (leg == -1) return false;
    CKezServerExLibSIP* ex = Ex();
    const int32_t timeout = GetTimeout(session);
    int32_t other = -1, otherIndex = -1;
    bool ok;
    // With another leg in the session the answer prefers that leg's codecs, so that both sides can
    // settle on a common one. A leg that is alone is answered without a preference.
    if (GetOtherLeg(session, leg, other, otherIndex)) {
        const CSysStringA preferred = ex->GetCallCodecList(other);
        ok = ex->AcceptCallCodec(leg, preferred.GetText(), timeout, pipe);
    } else {
        ok = ex->AcceptCall(leg, timeout, pipe);
    }
    if (!ok) return FailFromAdapter();
    // Set after success, so a refused accept does not make this feature the owner of the leg.
    SetOwner(accept_, leg, feature);
    return true;
}

bool CKezTeleCallSessionSIP::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    const int32_t leg = IncomingLeg(session);
    if (leg == -1) return false;
    // The response goes out before the close, because a closed call could no longer carry the
    // given status. The session ends either way, so the final flag is not asked for.
    if (!Ex()->SendStatusResponse(leg, status, reason, "", nullptr)) return FailFromAdapter();
    if (!CloseSession(leg, kCloseRejected)) {
        Fail(kErrorInvalidIdSIP);
        return false;
    }
    return true;
}

bool CKezTeleCallSessionSIP::CallSessionSendStatusResponse(int32_t session, int32_t status,
                                                           const char* reason, const char* contact) {
    // Index 0 is where OnIncomingCallPeer puts an incoming leg.
    const int32_t leg = GetLeg(session, 0);
    CKezServerExLibSIP* ex = Ex();
    if (leg == -1 || !ex) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    bool final = false;
    if (!ex->SendStatusResponse(leg, status, reason, contact, &final)) return FailFromAdapter();
    // A final status ends the leg, with the reason taken from its range: a final 302 gives
    // kCloseRedirected, a final 486 gives kCloseFinalResponse. As long as final stays false, as
    // for a 180, the leg stays open.
    if (final) CloseLeg(leg, status >= 300 && status <= 399 ? kCloseRedirected : kCloseFinalResponse);
    return true;
}

// One leg is enough to close the whole session, but the given position must hold one. This is why
// CKezTeleCallMain tries index 0 and then index 1.
bool CKezTeleCallSessionSIP::CloseCallSession(int32_t session, int32_t index, int32_t reason) {
    const int32_t leg = GetLeg(session, index);
    if (leg == -1 || !CloseSession(leg, reason)) {
        Fail(kErrorInvalidIdSIP);
        return false;
    }
    return true;
}

// ---- dialling ----

bool CKezTeleCallSessionSIP::AttachDialledLeg(int32_t session, int32_t index, int32_t leg, int32_t peerType,
                                              const char* peerName, CKezTeleCallSessionRoot* feature) {
    // The shared end of both dial operations. It does not test the adapter; the callers have done
    // so and have just dialled with it.
    CKezServerExLibSIP* ex = Ex();
    // Set before AddLeg, so the peer is already known to whatever the attaching sets off.
    ex->SetCallPeer(leg, peerType, peerName);
    if (!AddLeg(session, index, leg)) {
        // No leg is left outside a session.
        ex->CloseCall(leg);
        Fail(kErrorCannotCreateSIP);
        return false;
    }
    SetOwner(dial_, leg, feature);
    return true;
}

int32_t CKezTeleCallSessionSIP::DialCallSession(const char* callerName, const char* callerId,
                                                const char* dialNumber, int32_t peerType,
                                                const char* peerName, int32_t timeout, const char* pipe,
                                                CKezTeleCallSessionRoot* feature) {
    CKezServerExLibSIP* ex = Ex();
    // The peer kind is tested before dialling, so the choice between user and line below covers
    // all that is left.
    if (!ex || (peerType != kPeerUserSIP && peerType != kPeerLineSIP)) {
        Fail(kErrorBadParameterSIP);
        return -1;
    }
    // With no first leg to draw on, the caller's name and id take the fourth and fifth places of
    // DialUser, where DialCallSessionLeg puts texts of the first leg, and the codec preference
    // stays empty.
    const int32_t leg =
        peerType == kPeerUserSIP
            ? ex->DialUser(peerName, "", "", callerName, callerId, "", "", dialNumber, timeout, pipe)
            : ex->DialLine(peerName, callerName, callerId, "", dialNumber, timeout, pipe);
    if (leg == -1) {
        FailFromAdapter();
        return -1;
    }
    // Session -1 asks for a new session. The leg goes to index 1, which keeps index 0 free for a
    // leg that is dialled into the session later.
    if (!AttachDialledLeg(-1, 1, leg, peerType, peerName, feature)) return -1;
    const int32_t session = GetSessionOfLeg(leg);
    // The session keeps the timeout; AcceptCallSession reads it back with GetTimeout when it
    // answers a leg.
    SetTimeout(session, timeout);
    const CSysStringA name(peerName);
    // The true marks a dialled leg. Sent after the attach, so the roots can already ask for the
    // session and its leg.
    ToAllRoots(
        [&](CKezTeleCallSessionRoot& r) { r.OnCallLegCreated(true, session, 1, peerType, name.GetText()); });
    return session;
}

bool CKezTeleCallSessionSIP::DialCallSessionLeg(int32_t session, const char* callerName, const char* callerId,
                                                const char* dialNumber, int32_t peerType,
                                                const char* peerName, int32_t timeout, const char* pipe,
                                                CKezTeleCallSessionRoot* feature) {
    // A session has two places. When neither is free the dial is refused before the adapter is
    // asked.
    const int32_t index = GetFreeLegIndex(session);
    if (index == -1) {
        Fail(kErrorExistsSIP);
        return false;
    }
    CKezServerExLibSIP* ex = Ex();
    if (!ex || (peerType != kPeerUserSIP && peerType != kPeerLineSIP)) {
        Fail(kErrorBadParameterSIP);
        return false;
    }
    // The leg that is already in the session supplies names and codecs for the new one, so the
    // called side can see the first party and the codecs can match.
    const int32_t first = GetFirstLeg(session);
    const bool firstIncoming = ex->IsCallIncoming(first);
    const CSysStringA preferred = LegCodecs(first);
    int32_t leg;
    // A user dial also carries three name texts of the first leg; a line dial has no place for
    // them and takes the codecs alone.
    if (peerType == kPeerUserSIP) {
        CSysStringA party1, party2, party3;
        ex->GetCallNames(first, firstIncoming, party1, party2, party3);
        leg = ex->DialUser(peerName, callerName, callerId, party1.GetText(), party2.GetText(),
                           party3.GetText(), preferred.GetText(), dialNumber, timeout, pipe);
    } else {
        leg = ex->DialLine(peerName, callerName, callerId, preferred.GetText(), dialNumber, timeout, pipe);
    }
    // Nothing has been attached yet, so a failed dial leaves the session and its first leg as they
    // were.
    if (leg == -1) return FailFromAdapter();
    if (!AttachDialledLeg(session, index, leg, peerType, peerName, feature)) return false;
    const CSysStringA name(peerName);
    ToAllRoots([&](CKezTeleCallSessionRoot& r) {
        r.OnCallLegCreated(true, session, index, peerType, name.GetText());
    });
    return true;
}

// ---- transfers ----

bool CKezTeleCallSessionSIP::AcceptTransferCall(int32_t session, int32_t index) {
    const int32_t leg = LegByIndex(session, index);
    if (!OnLeg(leg, kErrorInvalidIdSIP,
               [](CKezServerExLibSIP& ex, int32_t l) { return ex.AcceptTransferCall(l); }))
        return false;
    // Closed after the adapter has accepted the transfer; a refusal leaves the leg in its session.
    CloseLeg(leg, kCloseTransferred);
    return true;
}

bool CKezTeleCallSessionSIP::RejectTransferCall(int32_t session, int32_t index) {
    // The index goes to GetLeg as it is, so -1 does not stand for the first leg here as it does in
    // AcceptTransferCall.
    return OnLeg(GetLeg(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.RejectTransferCall(leg); });
}

// Moves leg b out of session B into the place of leg a in session A and closes the two legs that
// are left over. Example: A has 10 and 11, B has 20 and 21, with a being 10 and b being 21. Then
// 10 and 20 are closed, and A goes on with 21 at index 0 and 11 at index 1.
bool CKezTeleCallSessionSIP::JoinTransferCall(int32_t sessionA, int32_t sessionB, int32_t indexA,
                                              int32_t indexB) {
    const int32_t a = GetLeg(sessionA, indexA), b = GetLeg(sessionB, indexB);
    int32_t legsB[2];
    // Both legs and session B are tested before the adapter accepts anything, so a wrong index
    // changes nothing.
    if (a == -1 || b == -1 || !GetLegs(sessionB, legsB[0], legsB[1])) {
        Fail(kErrorInvalidIdSIP);
        return false;
    }
    if (!OnLeg(a, kErrorInvalidIdSIP,
               [](CKezServerExLibSIP& ex, int32_t l) { return ex.AcceptTransferCall(l); }))
        return false;
    // The leg of B that is not b, or -1 when b was alone there.
    const int32_t remainingB = legsB[0] == b ? legsB[1] : legsB[0];
    // b leaves its session without being closed, then takes a's place.
    DetachLeg(b, kCloseTransferred);
    CloseLeg(a, kCloseTransferred);
    // b has left B by now, so ending B here cannot take b along.
    if (remainingB != -1) CloseLeg(remainingB, kCloseTransferred);
    // An index other than 0 counts as 1. This succeeds as long as A still lives through its other
    // leg.
    if (AddLeg(sessionA, indexA == 0 ? 0 : 1, b)) return true;
    // A ended with a's close: b would be left in no session, so it ends too.
    Ex()->CloseCall(b);
    // b is in no session any more, so its owner entries are dropped by hand; left in place, they
    // would still tie the call id to features.
    accept_.Remove(b);
    dial_.Remove(b);
    play_.Remove(b);
    record_.Remove(b);
    Fail(kErrorCannotCreateSIP);
    return false;
}

// No owner is recorded for the request; its outcome goes to the transfer feature by the fixed
// index.
bool CKezTeleCallSessionSIP::SendReqTransferCallBlind(int32_t session, int32_t index, const char* target) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP, [&](CKezServerExLibSIP& ex, int32_t leg) {
        return ex.SendReqTransferCallBlind(leg, target);
    });
}

bool CKezTeleCallSessionSIP::SendReqTransferCallConsult(int32_t session, int32_t index, int32_t secondSession,
                                                        int32_t secondIndex) {
    // The second leg is resolved and tested here because OnLeg tests just the leg it is given. The
    // lambda then passes the finished call id.
    const int32_t second = LegByIndex(secondSession, secondIndex);
    if (second == -1) {
        Fail(kErrorInvalidIdSIP);
        return false;
    }
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP, [&](CKezServerExLibSIP& ex, int32_t leg) {
        return ex.SendReqTransferCallConsult(leg, second);
    });
}

// ---- hold, early media, auto-forward ----

bool CKezTeleCallSessionSIP::HoldCall(int32_t session, int32_t index) {
    // True means that the adapter took the request; the result follows later as one of the hold
    // events.
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.HoldCall(leg); });
}

bool CKezTeleCallSessionSIP::UnHoldCall(int32_t session, int32_t index) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.UnHoldCall(leg); });
}

bool CKezTeleCallSessionSIP::EnableEarlyMedia(int32_t session, int32_t value) {
    // Works while the call is unanswered: once the leg is connected, IncomingLeg fails with
    // kErrorAnsweredSIP and the adapter is not asked.
    const int32_t leg = IncomingLeg(session);
    return leg != -1 && (Ex()->EnableEarlyMedia(leg, value) || FailFromAdapter());
}

bool CKezTeleCallSessionSIP::DisableEarlyMedia(int32_t session) {
    const int32_t leg = IncomingLeg(session);
    return leg != -1 && (Ex()->DisableEarlyMedia(leg) || FailFromAdapter());
}

bool CKezTeleCallSessionSIP::AutoForwardStatusResponse(int32_t session, bool disable) {
    SetAutoForward(session, disable);
    return true;
}

// ---- media ----

bool CKezTeleCallSessionSIP::AttachCallPipe(int32_t session, int32_t index, const char* pipe) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.AttachCallPipe(leg, pipe); });
}

bool CKezTeleCallSessionSIP::AudioSessionLost(int32_t session, int32_t index, int32_t timeout) {
    // The flags let both legs be tried for -1 even if the first one refuses the timeout.
    return ForLegs(session, index, false, true,
                   [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.AudioSessionLost(leg, timeout); });
}

bool CKezTeleCallSessionSIP::MuteCallVoice(int32_t session, int32_t index, bool listen, bool speak) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.MuteCallVoice(leg, listen, speak); });
}

bool CKezTeleCallSessionSIP::SetCallMediaValue(int32_t session, int32_t index, int32_t value) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.SetCallMediaValue(leg, value); });
}

bool CKezTeleCallSessionSIP::WriteCallMediaData(int32_t session, int32_t index, const CSysByteBlock* data) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.WriteCallMediaData(leg, data); });
}

bool CKezTeleCallSessionSIP::DetectDigitDTMF(int32_t session, int32_t index, int32_t type, bool enable) {
    // The adapter takes the type before the leg, here and in SendDigitDTMF. Both are int32_t, so
    // swapped arguments would compile unnoticed.
    return OnLeg(LegByIndex(session, index), kErrorNoSuchValueSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.DetectDigitDTMF(type, leg, enable); });
}

bool CKezTeleCallSessionSIP::SendDigitDTMF(int32_t session, int32_t index, int32_t type, int32_t digit) {
    return OnLeg(LegByIndex(session, index), kErrorNoSuchValueSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.SendDigitDTMF(type, leg, digit); });
}

// Needs no session or leg: the id that comes back can be played on different legs through
// PlayWaveEx. Without an adapter the result is -1 with an error of 0.
int32_t CKezTeleCallSessionSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    CKezServerExLibSIP* ex = Ex();
    const int32_t wave = ex ? ex->LoadWave(file, memory) : -1;
    if (wave == -1) FailFromAdapter();
    return wave;
}

bool CKezTeleCallSessionSIP::SetPlayWaveState(int32_t session, int32_t index, int32_t state) {
    // For -1 a refusal on the first leg ends the operation, and the second leg keeps its state.
    return ForLegs(session, index, true, false,
                   [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.SetPlayWaveState(leg, state); });
}

bool CKezTeleCallSessionSIP::PlayWaveOption(int32_t session, int32_t index, int32_t wave, int32_t option) {
    return ForLegs(session, index, false, true,
                   [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.PlayWaveOption(wave, leg, option); });
}

// The owner is set leg by leg as each start succeeds. With -1 and legs 10 and 11, a failure on 11
// gives false although 10 is playing, and 10 keeps its owner, so the end of its wave is still
// reported.
bool CKezTeleCallSessionSIP::PlayWaveEx(int32_t session, int32_t index, int32_t wave, bool mix,
                                        int32_t startMs, CKezTeleCallSessionRoot* feature) {
    return ForLegs(session, index, true, false, [&](CKezServerExLibSIP& ex, int32_t leg) {
        if (!ex.PlayWaveEx(wave, leg, mix, startMs)) return false;
        SetOwner(play_, leg, feature);
        return true;
    });
}

bool CKezTeleCallSessionSIP::StopPlayWave(int32_t session, int32_t index, int32_t wave) {
    const bool both = index == -1;
    return ForLegs(session, index, false, true, [&](CKezServerExLibSIP& ex, int32_t leg) {
        const bool ok = ex.StopPlayWave(wave, leg);
        // Stopping both legs drops the owners even where the adapter reports a failure, since the
        // results do not count in that form. When a single leg fails to stop, its owner stays and
        // still hears the end of the wave.
        if (ok || both) play_.Remove(leg);
        return ok;
    });
}

bool CKezTeleCallSessionSIP::RecordWaveStart(int32_t session, int32_t index, const char* file, int32_t type,
                                             CKezTeleCallSessionRoot* feature) {
    // -1 records the first leg alone, not both. The leg is resolved once, so the start and the
    // owner entry are sure to use the same call id.
    const int32_t leg = LegByIndex(session, index);
    if (!OnLeg(leg, kErrorInvalidIdSIP,
               [&](CKezServerExLibSIP& ex, int32_t l) { return ex.RecordWaveStart(file, l, type); }))
        return false;
    SetOwner(record_, leg, feature);
    return true;
}

bool CKezTeleCallSessionSIP::RecordWaveStop(int32_t session, int32_t index) {
    // For -1 both legs are asked to stop, although perhaps one of them is being recorded, so their
    // results are ignored.
    return ForLegs(session, index, false, true,
                   [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.RecordWaveStop(leg); });
}

bool CKezTeleCallSessionSIP::RecordWavePause(int32_t session, int32_t index, bool enable) {
    // A single leg goes through ForLegs. The form for both legs is written out below because
    // ForLegs has no way to let the result of one particular leg decide.
    if (index != -1) {
        return ForLegs(session, index, true, false,
                       [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.RecordWavePause(enable, leg); });
    }
    CKezServerExLibSIP* ex = Ex();
    int32_t legs[2];
    if (!GetLegs(session, legs[0], legs[1]) || !ex) {
        Fail(kErrorNoSuchValueSIP);
        return false;
    }
    // The leg at index 1 answers for both when it exists.
    bool result = false;
    // A later result replaces an earlier one: false at index 0 and true at index 1 give true, the
    // other way round gives false. With a leg at index 0 alone, its result stands.
    for (int32_t leg : legs)
        if (leg != -1) result = ex->RecordWavePause(enable, leg);
    return result || FailFromAdapter();
}

bool CKezTeleCallSessionSIP::SetExtDataREC(int32_t session, int32_t index, const char* text) {
    return OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP,
                 [&](CKezServerExLibSIP& ex, int32_t leg) { return ex.SetExtDataREC(leg, text); });
}

bool CKezTeleCallSessionSIP::ConnectToServerREC(int32_t session, int32_t index, const char* callerName,
                                                const char* callerId, const char* dialNumber,
                                                int32_t peerType, const char* peerName, int32_t timeout) {
    // No leg goes on as the unknown main call, which the adapter refuses with 253.
    const int32_t leg = LegByIndex(session, index);
    CKezServerExLibSIP* ex = Ex();
    if (!ex || (peerType != kPeerUserSIP && peerType != kPeerLineSIP)) {
        Fail(kErrorBadParameterSIP);
        return false;
    }
    const bool ok =
        peerType == kPeerLineSIP
            ? ex->ConnectToServerRECLine(leg, peerName, callerName, callerId, dialNumber, timeout)
            : ex->ConnectToServerRECUser(leg, peerName, callerName, callerId, dialNumber, timeout);
    // The recording leg is not attached to the session here and no owner is recorded. Its progress
    // reaches the recording-server feature by the fixed index.
    return ok || FailFromAdapter();
}

bool CKezTeleCallSessionSIP::ReInviteCall(int32_t session, int32_t index, const char* user,
                                          const char* display, const char* codecs, int32_t direction,
                                          int32_t timing) {
    return ForLegs(session, index, true, false, [&](CKezServerExLibSIP& ex, int32_t leg) {
        CSysStringA preferred(codecs);
        int32_t other = -1, otherIndex = -1;
        // An empty codec text is replaced by the codecs of the session's other leg, so the new
        // offer suits both sides. A given list is used as it is, and a leg that is alone keeps the
        // empty text. With index -1 each leg is offered the other one's codecs in turn.
        if (IsEmptyText(codecs) && GetOtherLeg(session, leg, other, otherIndex)) preferred = LegCodecs(other);
        return ex.ReInviteCall(leg, user, display, preferred.GetText(), direction, timing);
    });
}

// ---- queries ----

int32_t CKezTeleCallSessionSIP::GetCallMediaInfo(int32_t session, int32_t index, bool extended) {
    if (!FindSession(session)) {
        Fail(kErrorNoSessionSIP);
        return -1;
    }
    // Just the two positions are valid; -1 does not stand for the first leg in this query.
    if (index != 0 && index != 1) return -1;
    const int32_t leg = GetLeg(session, index);
    CKezServerExLibSIP* ex = Ex();
    if (leg == -1 || !ex) {
        Fail(kErrorNotConnectedSIP);
        return -1;
    }
    return ex->GetCallMediaInfo(leg, extended);
}

CSysStringA CKezTeleCallSessionSIP::GetCallIdSIP(int32_t session, bool secondLeg) {
    CKezServerExLibSIP* ex = Ex();
    if (!FindSession(session) || !ex) {
        Fail(kErrorNoSuchValueSIP);
        return CSysStringA();
    }
    // A missing leg goes to the adapter as -1. An empty id counts as a failure and brings the
    // adapter's error along.
    CSysStringA callId = ex->GetCallIdSIP(GetLeg(session, secondLeg ? 1 : 0));
    if (callId.IsEmpty()) FailFromAdapter();
    return callId;
}

bool CKezTeleCallSessionSIP::GetCallPeer(int32_t session, int32_t index, int32_t& peerType,
                                         CSysStringA& peerName) {
    // Cleared first, so that without an adapter the caller still finds -1 and an empty name and
    // not its old values.
    peerType = -1;
    peerName.Empty();
    CKezServerExLibSIP* ex = Ex();
    return ex && (ex->GetCallPeer(GetLeg(session, index), peerType, peerName) || FailFromAdapter());
}

CSysStringA CKezTeleCallSessionSIP::GetUserAgentName(int32_t session, int32_t index) {
    // By index: a dialled session's only leg sits at index 1, and -1 finds it.
    CSysStringA agent;
    // OnLeg returns just a bool, so the name comes out through the captured variable. An empty
    // name makes the lambda fail, which stores the adapter's error; the result itself is not
    // needed, since the empty text tells the caller the same.
    OnLeg(LegByIndex(session, index), kErrorInvalidIdSIP, [&](CKezServerExLibSIP& ex, int32_t leg) {
        agent = ex.GetUserAgentNameCall(leg);
        return !agent.IsEmpty();
    });
    return agent;
}
