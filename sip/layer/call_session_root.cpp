/*
 * Routes the operations of the per-call roots to one shared call-session object, held in a single
 * file-level pointer. Building a root makes sure the object exists, registering puts the root in
 * one of its slots, and each operation then passes its arguments unchanged to the object's method
 * of the same name. The pointer is read afresh on every call and no root keeps a copy, so all
 * roots see its creation and deletion at once. The pointer has no lock, which is why everything
 * here has to stay on one thread.
 */
#include "sip/layer/call_session_root.h"

#include "sip/layer/call_session_sip.h"

namespace {

// The one call-session object of the process; only the SIP layer thread touches it.
CKezTeleCallSessionSIP* g_callSession = nullptr;

}  // namespace

// Later roots find the pointer set and share the object. The pointer is assigned only after the
// object's own constructor has returned, so during that constructor CallSession() still gives null
// and the forwarders still fail. A root built from inside it would see null too and start another
// object.
CKezTeleCallSessionRoot::CKezTeleCallSessionRoot() {
    if (!g_callSession) g_callSession = new CKezTeleCallSessionSIP;
}

// Any root's destruction ends the object for all of them, not just the last one's. With nine roots
// alive, the first to go deletes it and the other eight find null and return, provided no new root
// is built in between. A root built after the deletion creates a fresh object, which the older
// roots then reach as well, but nothing here registers them with it again.
CKezTeleCallSessionRoot::~CKezTeleCallSessionRoot() {
    CKezTeleCallSessionSIP* session = g_callSession;
    if (!session) return;
    // The pointer is cleared before the delete, so code that runs during the object's destruction
    // and comes back through a root gets the failure result instead of a half-destroyed object. A
    // root destroyed in that time returns early and does not delete twice.
    g_callSession = nullptr;
    delete session;
}

// May return null, and the pointer stays valid only until the next root is destroyed, so fetch it
// again for each use rather than storing it.
CKezTeleCallSessionSIP* CKezTeleCallSessionRoot::CallSession() {
    return g_callSession;
}

// Needs a live object and an index from 0 to 8; 9, which is kCallRootCount, and negative values
// are refused before the object is touched. The object receives the bare address of this root.
// True means only that the call was passed on, because no result of it is looked at.
bool CKezTeleCallSessionRoot::RegisterCallRoot(int32_t index) {
    if (!g_callSession || index < 0 || index >= kCallRootCount) return false;
    g_callSession->RegisterCallRoot(this, index);
    return true;
}

// Gives 0 when there is no object, so an operation that failed for that reason leaves no error
// code here. Check CallSession() for null to tell that case apart.
int32_t CKezTeleCallSessionRoot::GetLastError() const {
    return g_callSession ? g_callSession->GetLastError() : 0;
}

// ---- forwarders to the call-session object ----

bool CKezTeleCallSessionRoot::AcceptCallSession(int32_t session, const char* pipe,
                                                CKezTeleCallSessionRoot* feature) {
    // This shape repeats in the forwarders below: one read of the pointer serves both the test and
    // the call. No root may be destroyed while such a call is running, since its destructor would
    // delete the object whose method is still executing.
    CKezTeleCallSessionSIP* s = g_callSession;
    // The feature root is handed on as given, and the calling root is never put in its place. A
    // root that wants to be named as the feature must pass itself.
    return s ? s->AcceptCallSession(session, pipe, feature) : false;
}

bool CKezTeleCallSessionRoot::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->RejectCallSession(session, status, reason) : false;
}

bool CKezTeleCallSessionRoot::CallSessionSendStatusResponse(int32_t session, int32_t status,
                                                            const char* reason, const char* contact) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->CallSessionSendStatusResponse(session, status, reason, contact) : false;
}

bool CKezTeleCallSessionRoot::CloseCallSession(int32_t session, int32_t index, int32_t reason) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->CloseCallSession(session, index, reason) : false;
}

int32_t CKezTeleCallSessionRoot::DialCallSession(const char* callerName, const char* callerId,
                                                 const char* dialNumber, int32_t peerType,
                                                 const char* peerName, int32_t timeout, const char* pipe,
                                                 CKezTeleCallSessionRoot* feature) {
    // The failure value is -1, so compare the result with it: used as a plain condition, -1 would
    // count as true.
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->DialCallSession(callerName, callerId, dialNumber, peerType, peerName, timeout, pipe,
                                  feature)
             : -1;
}

bool CKezTeleCallSessionRoot::DialCallSessionLeg(int32_t session, const char* callerName,
                                                 const char* callerId, const char* dialNumber,
                                                 int32_t peerType, const char* peerName, int32_t timeout,
                                                 const char* pipe, CKezTeleCallSessionRoot* feature) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->DialCallSessionLeg(session, callerName, callerId, dialNumber, peerType, peerName, timeout,
                                     pipe, feature)
             : false;
}

bool CKezTeleCallSessionRoot::AcceptTransferCall(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->AcceptTransferCall(session, index) : false;
}

bool CKezTeleCallSessionRoot::RejectTransferCall(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->RejectTransferCall(session, index) : false;
}

// Both sessions come first, then both leg indices, unlike SendReqTransferCallConsult, which takes
// session and index in pairs. Leg 1 of session 12 with leg 0 of session 15 is (12, 15, 1, 0) here
// and (12, 1, 15, 0) there. All four are int32_t, so the compiler accepts a mix-up.
bool CKezTeleCallSessionRoot::JoinTransferCall(int32_t sessionA, int32_t sessionB, int32_t indexA,
                                               int32_t indexB) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->JoinTransferCall(sessionA, sessionB, indexA, indexB) : false;
}

bool CKezTeleCallSessionRoot::SendReqTransferCallBlind(int32_t session, int32_t index, const char* target) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SendReqTransferCallBlind(session, index, target) : false;
}

bool CKezTeleCallSessionRoot::SendReqTransferCallConsult(int32_t session, int32_t index,
                                                         int32_t secondSession, int32_t secondIndex) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SendReqTransferCallConsult(session, index, secondSession, secondIndex) : false;
}

bool CKezTeleCallSessionRoot::HoldCall(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->HoldCall(session, index) : false;
}

bool CKezTeleCallSessionRoot::UnHoldCall(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->UnHoldCall(session, index) : false;
}

bool CKezTeleCallSessionRoot::EnableEarlyMedia(int32_t session, int32_t value) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->EnableEarlyMedia(session, value) : false;
}

bool CKezTeleCallSessionRoot::DisableEarlyMedia(int32_t session) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->DisableEarlyMedia(session) : false;
}

// The flag is named for switching off, the reverse of the method's name, and is passed on without
// being inverted.
bool CKezTeleCallSessionRoot::AutoForwardStatusResponse(int32_t session, bool disable) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->AutoForwardStatusResponse(session, disable) : false;
}

bool CKezTeleCallSessionRoot::AttachCallPipe(int32_t session, int32_t index, const char* pipe) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->AttachCallPipe(session, index, pipe) : false;
}

bool CKezTeleCallSessionRoot::AudioSessionLost(int32_t session, int32_t index, int32_t timeout) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->AudioSessionLost(session, index, timeout) : false;
}

bool CKezTeleCallSessionRoot::MuteCallVoice(int32_t session, int32_t index, bool listen, bool speak) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->MuteCallVoice(session, index, listen, speak) : false;
}

bool CKezTeleCallSessionRoot::SetCallMediaValue(int32_t session, int32_t index, int32_t value) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SetCallMediaValue(session, index, value) : false;
}

bool CKezTeleCallSessionRoot::WriteCallMediaData(int32_t session, int32_t index, const CSysByteBlock* data) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->WriteCallMediaData(session, index, data) : false;
}

bool CKezTeleCallSessionRoot::DetectDigitDTMF(int32_t session, int32_t index, int32_t type, bool enable) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->DetectDigitDTMF(session, index, type, enable) : false;
}

bool CKezTeleCallSessionRoot::SendDigitDTMF(int32_t session, int32_t index, int32_t type, int32_t digit) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SendDigitDTMF(session, index, type, digit) : false;
}

int32_t CKezTeleCallSessionRoot::LoadWave(const char* file, const CSysByteBlock* memory) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->LoadWave(file, memory) : -1;
}

bool CKezTeleCallSessionRoot::SetPlayWaveState(int32_t session, int32_t index, int32_t state) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SetPlayWaveState(session, index, state) : false;
}

bool CKezTeleCallSessionRoot::PlayWaveOption(int32_t session, int32_t index, int32_t wave, int32_t option) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->PlayWaveOption(session, index, wave, option) : false;
}

bool CKezTeleCallSessionRoot::PlayWaveEx(int32_t session, int32_t index, int32_t wave, bool mix,
                                         int32_t startMs, CKezTeleCallSessionRoot* feature) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->PlayWaveEx(session, index, wave, mix, startMs, feature) : false;
}

bool CKezTeleCallSessionRoot::StopPlayWave(int32_t session, int32_t index, int32_t wave) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->StopPlayWave(session, index, wave) : false;
}

bool CKezTeleCallSessionRoot::RecordWaveStart(int32_t session, int32_t index, const char* file, int32_t type,
                                              CKezTeleCallSessionRoot* feature) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->RecordWaveStart(session, index, file, type, feature) : false;
}

bool CKezTeleCallSessionRoot::RecordWaveStop(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->RecordWaveStop(session, index) : false;
}

bool CKezTeleCallSessionRoot::RecordWavePause(int32_t session, int32_t index, bool enable) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->RecordWavePause(session, index, enable) : false;
}

bool CKezTeleCallSessionRoot::SetExtDataREC(int32_t session, int32_t index, const char* text) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->SetExtDataREC(session, index, text) : false;
}

bool CKezTeleCallSessionRoot::ConnectToServerREC(int32_t session, int32_t index, const char* callerName,
                                                 const char* callerId, const char* dialNumber,
                                                 int32_t peerType, const char* peerName, int32_t timeout) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->ConnectToServerREC(session, index, callerName, callerId, dialNumber, peerType, peerName,
                                     timeout)
             : false;
}

bool CKezTeleCallSessionRoot::ReInviteCall(int32_t session, int32_t index, const char* user,
                                           const char* display, const char* codecs, int32_t direction,
                                           int32_t timing) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->ReInviteCall(session, index, user, display, codecs, direction, timing) : false;
}

int32_t CKezTeleCallSessionRoot::GetCallMediaInfo(int32_t session, int32_t index, bool extended) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->GetCallMediaInfo(session, index, extended) : -1;
}

CSysStringA CKezTeleCallSessionRoot::GetCallIdSIP(int32_t session, bool secondLeg) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->GetCallIdSIP(session, secondLeg) : CSysStringA();
}

// Without the object both output arguments keep whatever the caller had in them, so read them only
// after a true result.
bool CKezTeleCallSessionRoot::GetCallPeer(int32_t session, int32_t index, int32_t& peerType,
                                          CSysStringA& peerName) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->GetCallPeer(session, index, peerType, peerName) : false;
}

CSysStringA CKezTeleCallSessionRoot::GetUserAgentName(int32_t session, int32_t index) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->GetUserAgentName(session, index) : CSysStringA();
}

// Leg indices are 0 and 1, so 0 could not mark a failure; -1 lies outside that range.
int32_t CKezTeleCallSessionRoot::GetFirstLegIndex(int32_t session) {
    CKezTeleCallSessionSIP* s = g_callSession;
    return s ? s->GetFirstLegIndex(session) : -1;
}
