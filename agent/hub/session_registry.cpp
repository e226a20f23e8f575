/*
 * Issues SessionIds by counting up and keeps a heap record for each in table_, which owns it until
 * Free, Reset or the destructor deletes it. Pipe names join a prefix to counter_, which rises with
 * each session and is drawn afresh with the prefix on Reset. Two free functions turn a codec list
 * into a code and a peer name into a pipe name.
 */
#include "agent/hub/session_registry.h"

#include <strings.h>

#include <cstring>

#include "runtime/kez_random.h"

namespace KezServerCOM {

CSessionRegistry::CSessionRegistry() {
    NewPrefixAndCounter();
}

CSessionRegistry::~CSessionRegistry() {
    table_.RemoveAllWith([](CSessionRecord*& record) { delete record; });
}

void CSessionRegistry::NewPrefixAndCounter() {
    // An empty prefix makes NewSession build names from the SessionId: session 10 with counter 255
    // gives "KezVoAI:A-FF".
    if (!MakeGuidText(prefix_)) prefix_.Empty();
    counter_ = RandomUInt31();
}

void CSessionRegistry::Reset() {
    table_.RemoveAllWith([](CSessionRecord*& record) { delete record; });
    last_ = 0;
    NewPrefixAndCounter();
}

uint64_t CSessionRegistry::NewSession(uint32_t type) {
    // 0 means no session and all ones is the failure value of a dial: neither is issued.
    last_ = last_ >= kNoSession - 1 ? 1 : last_ + 1;
    const uint64_t sessionId = last_;
    auto* record = new CSessionRecord;
    record->type = type;
    if (!prefix_.IsEmpty()) {
        record->pipeName.Format("%s-%llX", prefix_.GetText(), static_cast<unsigned long long>(counter_));
    } else {
        record->pipeName.Format("KezVoAI:%llX-%llX", static_cast<unsigned long long>(sessionId),
                                static_cast<unsigned long long>(counter_));
    }
    ++counter_;
    if (!table_.Insert(sessionId, record)) delete record;  // the record already there stays
    return sessionId;
}

bool CSessionRegistry::Free(uint64_t sessionId) {
    CSessionRecord* record = nullptr;
    if (!table_.Remove(sessionId, &record)) return false;
    delete record;
    return true;
}

const char* AudioCodeForCodecs(const char* codecDigits) {
    // A digit from 6 to 9 wins wherever it stands, so "26" gives "2".
    if (!codecDigits || !*codecDigits || std::strpbrk(codecDigits, "6789")) return "2";
    // List order decides: "32" gives "1" and "23" gives "0".
    for (const char* p = codecDigits; *p; ++p) {
        if (*p == '2') return "0";
        if (*p == '3') return "1";
    }
    return "2";
}

bool PipeNameFromPeer(const char* toPeerName, CSysStringA& pipe) {
    static constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
    // Leaves out the terminating zero, so 9 characters are compared and skipped.
    static constexpr std::size_t kLength = sizeof kPipePrefix - 1;
    if (!toPeerName || std::strlen(toPeerName) < kLength ||
        strncasecmp(toPeerName, kPipePrefix, kLength) != 0)
        return false;
    pipe.AssignText(toPeerName + kLength);
    return true;
}

}  // namespace KezServerCOM
