/*
 * Each heap Record sits in bySip_ from its creation and in bySession_ only while bound, so the two
 * tables share pointers and a lookup either way is one hash find. bySip_ acts as the owner: Clear
 * deletes through it alone, while Drop takes a record out of both tables first.
 */
#include "agent/hub/session_id_map.h"

namespace KezServerCOM {

bool CSessionIdMap::Insert(uint32_t sipId) {
    if (bySip_.Find(uint64_t{sipId})) return false;
    auto* record = new Record{kNone, sipId};
    if (!bySip_.Insert(uint64_t{sipId}, record)) {
        delete record;
        return false;
    }
    return true;
}

bool CSessionIdMap::Bind(uint32_t sipId, uint64_t sessionId) {
    if (sessionId == kNone) return false;
    Record* const* found = bySip_.Find(uint64_t{sipId});
    Record* record = found ? *found : nullptr;
    // Settled before anything is created: for an unknown sipId, record is null and matches no
    // entry, so a taken SessionId is refused without leaving a new record behind.
    if (Record* const* other = bySession_.Find(sessionId)) {
        return *other == record;  // already bound to this one, or refused
    }
    if (!record) {
        if (!Insert(sipId)) return false;
        record = *bySip_.Find(uint64_t{sipId});
    }
    // A record rebound to a new SessionId leaves no entry under the old one.
    if (record->sessionId != kNone) bySession_.Remove(record->sessionId);
    record->sessionId = sessionId;
    return bySession_.Insert(sessionId, record);
}

uint64_t CSessionIdMap::ToSipId(uint64_t sessionId) const {
    Record* const* record = bySession_.Find(sessionId);
    return record ? (*record)->sipId : kNone;
}

uint64_t CSessionIdMap::ToSessionId(uint32_t sipId) const {
    Record* const* record = bySip_.Find(uint64_t{sipId});
    return record ? (*record)->sessionId : kNone;
}

void CSessionIdMap::Drop(Record* record) {
    // Both keys are read from the record, so the delete comes last.
    bySip_.Remove(record->sipId);
    if (record->sessionId != kNone) bySession_.Remove(record->sessionId);
    delete record;
}

void CSessionIdMap::Remove(uint32_t sipId) {
    Record* const* record = bySip_.Find(uint64_t{sipId});
    if (record) Drop(*record);
}

void CSessionIdMap::RemoveSession(uint64_t sessionId) {
    Record* const* record = bySession_.Find(sessionId);
    if (record) Drop(*record);
}

void CSessionIdMap::Clear() {
    bySession_.RemoveAll();
    bySip_.RemoveAllWith([](Record*& record) { delete record; });
}

}  // namespace KezServerCOM
