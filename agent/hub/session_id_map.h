#pragma once
// The map between the SIP side's 32-bit call-session ids and the hub's SessionIds. A record
// is made when the SIP side tells of a session (the added event), bound to its SessionId
// when the hub issues one, and gone with the session's closed event. An id the map does not
// hold reads as all ones both ways, which the SIP side refuses as a session id.

#include <cstdint>

#include "runtime/kez_hash.h"

namespace KezServerCOM {

class CSessionIdMap {
  public:
    static constexpr uint32_t kBuckets = 8192;
    static constexpr uint64_t kNone = ~uint64_t{0};

    CSessionIdMap() = default;
    ~CSessionIdMap() { Clear(); }
    CSessionIdMap(const CSessionIdMap&) = delete;
    CSessionIdMap& operator=(const CSessionIdMap&) = delete;

    // A record for `sipId`, not yet bound; false (the record kept) when it is there.
    bool Insert(uint32_t sipId);
    // Binds the record of `sipId` to `sessionId`, making it when the added event was
    // missed; false when the SessionId is bound to another SIP id already.
    bool Bind(uint32_t sipId, uint64_t sessionId);
    uint64_t ToSipId(uint64_t sessionId) const;
    uint64_t ToSessionId(uint32_t sipId) const;
    // The SIP side's signed form: -1 for an unknown SessionId.
    int32_t ToSipSession(uint64_t sessionId) const {
        const uint64_t sip = ToSipId(sessionId);
        return sip == kNone ? -1 : static_cast<int32_t>(static_cast<uint32_t>(sip));
    }
    // Removes the record of `sipId` from both tables.
    void Remove(uint32_t sipId);
    void RemoveSession(uint64_t sessionId);
    void Clear();

    uint32_t Count() const { return bySip_.GetCount(); }
    uint32_t BoundCount() const { return bySession_.GetCount(); }

  private:
    struct Record {
        uint64_t sessionId = kNone;
        uint64_t sipId = 0;
    };
    void Drop(Record* record);

    CKezHash<uint64_t, Record*> bySip_{kBuckets};
    CKezHash<uint64_t, Record*> bySession_{kBuckets};
};

}  // namespace KezServerCOM
