/*
 * Keeps two tables, session id to record and leg to session id, and drives the steps by which a
 * session gains legs, closes and ends. AddLeg fills both tables. CloseSession starts a two-step
 * close that OnCallClosed carries on as the core confirms, and FreeSession raises the final events
 * and clears the tables. CloseLeg and DetachLeg take out a single leg through RemoveLeg, which
 * also keeps a running close moving. The closing, secondCloseSent and freeing flags of the record
 * tell these methods how far the end has come.
 */
#include "sip/layer/call_session_sip.h"

#include "runtime/kez_random.h"
#include "sip/layer/server_ex_lib_sip.h"

namespace {

bool IsSlot(int32_t index) {
    return index == 0 || index == 1;
}

}  // namespace

CCallSessionSIP::CCallSessionSIP() : nextId_(RandomUInt31()) {
    RegisterRoot(kRootCallSession);
}

CCallSessionSIP::~CCallSessionSIP() {
    // The table holds raw pointers, so the records are deleted here. Hooks cannot be raised at
    // this point: they are pure virtual in this class and the derived part is already destroyed.
    sessions_.RemoveAllWith([](CCallSessionRecSIP*& record) { delete record; });
    legs_.RemoveAll();
}

CCallSessionRecSIP* CCallSessionSIP::Session(int32_t session) const {
    CCallSessionRecSIP* const* record = sessions_.Find(session);
    return record ? *record : nullptr;
}

// The leg table stores ids, not pointers, so an entry whose session has gone gives null here
// instead of a dangling record.
CCallSessionRecSIP* CCallSessionSIP::SessionOfLeg(int32_t leg) const {
    const int32_t* session = legs_.Find(leg);
    return session ? Session(*session) : nullptr;
}

int32_t CCallSessionSIP::IssueId() {
    // Upward from a random start; 0 and -1 are never issued, nor an id still in use.
    do {
        ++nextId_;
        // The counter is unsigned, so large ids turn negative when cast. From 0xFFFFFFFE the step
        // gives 0xFFFFFFFF, which is -1 as an id, and the counter restarts at 1; if 1 is in use
        // the loop tries 2.
        if (nextId_ == 0xFFFFFFFFu || nextId_ == 0) nextId_ = 1;
    } while (Session(static_cast<int32_t>(nextId_)));
    return static_cast<int32_t>(nextId_);
}

bool CCallSessionSIP::AddLeg(int32_t session, int32_t index, int32_t leg) {
    // Tested before a session is made, so a bad index or a leg already in a session creates
    // nothing.
    if (leg == -1 || !IsSlot(index) || legs_.Find(leg)) return false;
    bool created = false;
    if (session == -1) {
        auto* record = new CCallSessionRecSIP;
        record->id = IssueId();
        if (!sessions_.Insert(record->id, record)) {
            delete record;
            return false;
        }
        session = record->id;
        created = true;
        OnSessionCreated(session);
    }
    // OnSessionCreated may have called back and ended the session, hence the fresh lookup.
    CCallSessionRecSIP* record = Session(session);
    if (!record || record->freeing || record->legs[index] != -1) return false;
    if (!legs_.Insert(leg, session)) return false;
    record->legs[index] = leg;
    OnLegAttached(created, session, leg, index);
    return true;
}

// With legs {10, 20}, CloseSession(10) asks the core to close 20; OnCallClosed(20) then asks for
// 10, and OnCallClosed(10) frees the session. With 20 as the only leg, 20 is closed at once and
// its confirmation frees the session.
bool CCallSessionSIP::CloseSession(int32_t leg, int32_t reason) {
    CCallSessionRecSIP* record = SessionOfLeg(leg);
    if (!record || record->closing || record->freeing) return false;
    // Set before CloseCall, because OnCallClosed ignores a session that is not marked as closing.
    record->closing = true;
    record->secondCloseSent = false;
    record->closeReason = reason;
    record->closingLeg = leg;
    // Copied now, since the record may no longer exist once the core has been called.
    const int32_t session = record->id;
    const int32_t other = record->legs[0] == leg ? record->legs[1] : record->legs[0];
    CKezServerExLibSIP* adapter = Adapter();
    if (adapter && adapter->CloseCall(other != -1 ? other : leg)) return true;
    FreeSession(session);
    return false;
}

void CCallSessionSIP::OnCallClosed(int32_t leg) {
    CCallSessionRecSIP* record = SessionOfLeg(leg);
    if (!record || !record->closing || record->freeing) return;
    const int32_t session = record->id;
    const int32_t other = record->legs[0] == leg ? record->legs[1] : record->legs[0];
    if (!record->secondCloseSent && other != -1) {
        // Marked before the call, so that the next confirmation ends the session instead of asking
        // for another close.
        record->secondCloseSent = true;
        CKezServerExLibSIP* adapter = Adapter();
        if (adapter && adapter->CloseCall(other)) return;
    }
    FreeSession(session);
}

void CCallSessionSIP::FreeSession(int32_t session) {
    CCallSessionRecSIP* record = Session(session);
    if (!record || record->freeing) return;
    // From here AddLeg, CloseSession, CloseLeg, DetachLeg and a nested FreeSession refuse this
    // session, so hooks cannot change it. Both tables keep their entries until the hooks return,
    // so lookups from a hook still work.
    record->freeing = true;
    const int32_t legs[2] = {record->legs[0], record->legs[1]};
    const int32_t reason = record->closeReason;
    // An empty slot also holds -1, so without the first test a session with no closing leg could
    // match its empty slot. The result is also -1 when the closing leg was taken out earlier.
    const int32_t closingIndex =
        record->closingLeg == -1
            ? -1
            : (legs[0] == record->closingLeg ? 0 : (legs[1] == record->closingLeg ? 1 : -1));
    for (int32_t i = 0; i < 2; ++i)
        if (legs[i] != -1) OnLegClosed(session, i, reason, legs[i]);
    OnSessionClosed(session, closingIndex, reason, legs[0], legs[1]);
    for (int32_t leg : legs) {
        // Only an entry that still points to this session is removed.
        const int32_t* owner = leg != -1 ? legs_.Find(leg) : nullptr;
        if (owner && *owner == session) legs_.Remove(leg);
    }
    CCallSessionRecSIP* freed = nullptr;
    if (sessions_.Remove(session, &freed)) delete freed;
}

void CCallSessionSIP::RemoveLeg(int32_t session, int32_t leg, int32_t reason) {
    CCallSessionRecSIP* record = Session(session);
    if (!record) return;
    int32_t index = -1;
    for (int32_t i = 0; i < 2; ++i)
        if (record->legs[i] == leg) index = i;
    if (index == -1) return;
    record->legs[index] = -1;
    legs_.Remove(leg);
    const int32_t remaining = record->legs[1 - index];
    if (remaining == -1) {
        // The record goes before the hook runs, so OnSessionEmpty gets an id that no longer finds
        // a session. OnSessionClosed is not raised on this path.
        CCallSessionRecSIP* freed = nullptr;
        if (sessions_.Remove(session, &freed)) delete freed;
        OnSessionEmpty(session, index, reason);
        return;
    }
    if (!record->closing || record->freeing) return;
    // A session being closed loses a leg on the way: the confirmation that leg owed
    // will not count, so the close goes on with the leg that stays.
    if (leg != record->closingLeg && !record->secondCloseSent) {
        // With legs {10, 20} closing from 10, the loss of 20 before its confirmation brings the
        // close of 10 forward. If 10 leaves first, nothing is done here: the confirmation of 20
        // finds no other leg and frees the session.
        record->secondCloseSent = true;
        CKezServerExLibSIP* adapter = Adapter();
        if (adapter && adapter->CloseCall(remaining)) return;
        FreeSession(session);
    } else if (leg == record->closingLeg && record->secondCloseSent) {
        // The leg that stays has had its turn, and the one still awaited has just left, so no
        // confirmation would end the session.
        FreeSession(session);
    }
}

// The leg is reported and removed even when the core refuses the close; the result only tells
// whether the core accepted it.
bool CCallSessionSIP::CloseLeg(int32_t leg, int32_t reason) {
    CCallSessionRecSIP* record = SessionOfLeg(leg);
    if (!record || record->freeing) return false;
    const int32_t session = record->id;
    const int32_t index = record->legs[0] == leg ? 0 : 1;
    CKezServerExLibSIP* adapter = Adapter();
    const bool closed = adapter && adapter->CloseCall(leg);
    // Raised before RemoveLeg, so the hook can still find the leg and its session.
    OnLegClosed(session, index, reason, leg);
    RemoveLeg(session, leg, reason);
    return closed;
}

// Raises no OnLegClosed, though OnSessionEmpty still follows when this was the last leg.
bool CCallSessionSIP::DetachLeg(int32_t leg, int32_t reason) {
    CCallSessionRecSIP* record = SessionOfLeg(leg);
    if (!record || record->freeing) return false;
    RemoveLeg(record->id, leg, reason);
    return true;
}

// ---- queries ----

const CCallSessionRecSIP* CCallSessionSIP::FindByLeg(int32_t leg) const {
    return SessionOfLeg(leg);
}

const CCallSessionRecSIP* CCallSessionSIP::FindSession(int32_t session) const {
    return Session(session);
}

int32_t CCallSessionSIP::GetSessionOfLeg(int32_t leg) const {
    const CCallSessionRecSIP* record = SessionOfLeg(leg);
    return record ? record->id : -1;
}

int32_t CCallSessionSIP::GetLegIndex(int32_t leg) const {
    const CCallSessionRecSIP* record = SessionOfLeg(leg);
    if (!record) return -1;
    return record->legs[0] == leg ? 0 : (record->legs[1] == leg ? 1 : -1);
}

int32_t CCallSessionSIP::GetLeg(int32_t session, int32_t index) const {
    const CCallSessionRecSIP* record = Session(session);
    if (!record) return -1;
    return record->legs[index == 0 ? 0 : 1];
}

bool CCallSessionSIP::GetLegs(int32_t session, int32_t& leg0, int32_t& leg1) const {
    const CCallSessionRecSIP* record = Session(session);
    leg0 = record ? record->legs[0] : -1;
    leg1 = record ? record->legs[1] : -1;
    return record != nullptr;
}

int32_t CCallSessionSIP::GetFirstLeg(int32_t session) const {
    const CCallSessionRecSIP* record = Session(session);
    if (!record) return -1;
    return record->legs[0] != -1 ? record->legs[0] : record->legs[1];
}

int32_t CCallSessionSIP::GetFirstLegIndex(int32_t session) const {
    const CCallSessionRecSIP* record = Session(session);
    if (!record) return -1;
    if (record->legs[0] != -1) return 0;
    return record->legs[1] != -1 ? 1 : -1;
}

// Gives -1 for a full session as well as for an unknown one.
int32_t CCallSessionSIP::GetFreeLegIndex(int32_t session) const {
    const CCallSessionRecSIP* record = Session(session);
    if (!record) return -1;
    if (record->legs[0] == -1) return 0;
    return record->legs[1] == -1 ? 1 : -1;
}

bool CCallSessionSIP::GetOtherLeg(int32_t session, int32_t leg, int32_t& other, int32_t& index) const {
    other = -1;
    index = -1;
    const CCallSessionRecSIP* record = Session(session);
    if (!record) return false;
    // A leg that is in neither slot selects slot 0: with legs {10, 20}, asking for the other of 99
    // gives 10 at index 0.
    const int32_t slot = record->legs[0] == leg ? 1 : 0;
    if (record->legs[slot] == -1) return false;
    other = record->legs[slot];
    index = slot;
    return true;
}

void CCallSessionSIP::SetAutoForward(int32_t session, bool disable) {
    if (CCallSessionRecSIP* record = Session(session)) record->autoForward = !disable;
}

bool CCallSessionSIP::IsAutoForward(int32_t session) const {
    const CCallSessionRecSIP* record = Session(session);
    // An unknown session answers with the default of a new record, as GetTimeout does.
    return record ? record->autoForward : true;
}

int32_t CCallSessionSIP::GetTimeout(int32_t session) const {
    const CCallSessionRecSIP* record = Session(session);
    return record ? record->timeout : kDefaultTimeout;
}

bool CCallSessionSIP::SetTimeout(int32_t session, int32_t value) {
    CCallSessionRecSIP* record = Session(session);
    if (!record) return false;
    record->timeout = value;
    return true;
}
