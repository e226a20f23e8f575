#pragma once
// The digits that DTMF detection collected per session, leg and DTMF type, until the
// feature's timer finds a whole interval without a new digit and reports them as one
// text. Keys are "%d-%d-%d" of (session, leg index, type).

#include <cstdint>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"

struct CDigitBufferSIP {
    int32_t session = -1;
    int32_t index = -1;
    CSysStringA digits;
    int32_t type = -1;
    bool reported = false;  // set by a tick; a new digit clears it
};

class CDigitBuffersSIP {
  public:
    static constexpr uint32_t kBuckets = 1024;

    CDigitBuffersSIP() = default;
    ~CDigitBuffersSIP();
    CDigitBuffersSIP(const CDigitBuffersSIP&) = delete;
    CDigitBuffersSIP& operator=(const CDigitBuffersSIP&) = delete;

    static CSysStringA MakeKey(int32_t session, int32_t index, int32_t type);

    // Appends the digit to the key's buffer (made when missing) and clears its flag.
    void AddDigit(int32_t session, int32_t index, int32_t type, const char* digit);
    // A copy of the digits collected under the key; empty when there is no buffer.
    CSysStringA TakeDigits(const char* key) const;
    // True when the flag was set already; otherwise sets it and returns false (false
    // too without a buffer).
    bool TestAndSet(const char* key);
    bool Remove(const char* key);
    void RemoveAll();
    uint32_t Count() const { return buffers_.GetCount(); }

  private:
    CKezHash<CSysStringA, CDigitBufferSIP*> buffers_{kBuckets};
};
