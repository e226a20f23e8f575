#pragma once
// The hub's session records: the 64-bit SessionIds the host sees, one record per call
// session with what its SIP leg needs when it is answered or dialled later, and the name
// of the in-process pipe that carries the session's audio.

#include <cstdint>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"

namespace KezServerCOM {

enum : uint32_t {
    kSessionIncoming = 0,
    kSessionOutgoing = 1,
    kSessionOpenAIOnly = 2,
};

struct CSessionRecord {
    uint32_t type = kSessionIncoming;
    int32_t timeout = 30;
    CSysStringA pipeName;
    CSysStringA callerName;
    CSysStringA callerId;
    CSysStringA dialNumber;
    CSysStringA peerName;  // incoming: the user or line it came from; outgoing: ToPeerName
};

class CSessionRegistry {
  public:
    static constexpr uint32_t kBuckets = 4096;
    static constexpr uint64_t kNoSession = ~uint64_t{0};

    CSessionRegistry();
    ~CSessionRegistry();
    CSessionRegistry(const CSessionRegistry&) = delete;
    CSessionRegistry& operator=(const CSessionRegistry&) = delete;

    // Frees every record and starts over: last SessionId 0, a new counter and prefix.
    void Reset();

    // A new record of `type` under the next SessionId (1 upward, never 0 or all ones).
    uint64_t NewSession(uint32_t type);
    CSessionRecord* Find(uint64_t sessionId) {
        CSessionRecord** record = table_.Find(sessionId);
        return record ? *record : nullptr;
    }
    // Frees the record; false when there was none.
    bool Free(uint64_t sessionId);
    uint32_t Count() const { return table_.GetCount(); }
    template <class F>
    void ForEachId(F&& f) {
        table_.ForEach([&](uint64_t id, CSessionRecord*) { f(id); });
    }

    const CSysStringA& Prefix() const { return prefix_; }
    uint64_t LastSessionId() const { return last_; }
    uint64_t Counter() const { return counter_; }
    // Where the next SessionId is counted from (tests of the wrap).
    void SetLastSessionId(uint64_t last) { last_ = last; }
    // An empty prefix makes the pipe names that carry the SessionId instead.
    void SetPrefix(const char* prefix) { prefix_.AssignText(prefix); }

  private:
    void NewPrefixAndCounter();

    CSysStringA prefix_;
    uint64_t counter_ = 0;
    uint64_t last_ = 0;
    CKezHash<uint64_t, CSessionRecord*> table_{kBuckets};
};

// The codec digits a session's AI leg is offered: "2" (Opus) when the list is empty or holds
// any Opus variant (6 to 9); else "0" or "1" for the first A-law (2) or mu-law (3) digit;
// else "2".
const char* AudioCodeForCodecs(const char* codecDigits);

// An AI-only session's pipe name from its ToPeerName: true when the name starts with
// "\\.\pipe\" in any letter case, with the rest (possibly empty) in `pipe`.
bool PipeNameFromPeer(const char* toPeerName, CSysStringA& pipe);

}  // namespace KezServerCOM
