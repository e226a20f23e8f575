#pragma once
// DTMF digits per call (per-call index 1). With a time-out, detected digits are collected
// per session, leg and DTMF type on a repeating timer of the SIP layer thread and
// reported as one text once a whole interval has passed without a new digit; without one
// (-1) each digit is reported at once. A digit that arrives while detection of its type is
// off on the call is passed on to the session's other leg. A stream longer than the cap
// is reported in pieces of the cap's length, so a peer that never pauses cannot grow the
// buffer without end.

#include <cstdint>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "runtime/thread_timer.h"
#include "sip/layer/call_session_root.h"
#include "sip/layer/digit_buffers.h"
#include "sip/layer/feature_base.h"

inline constexpr int32_t kMinDigitIntervalMs = 500;
inline constexpr uint32_t kDefaultDigitCapDTMF = 256;

// Digits one buffer may hold before it is reported (256 unless set; at least 1).
void SetDigitCapDTMF(uint32_t digits);
uint32_t GetDigitCapDTMF();

// The timers: one repeating window timer per (session, leg, type), with ids from one
// process-wide counter that starts at 1.
class CKezTeleTickDigitDTMF : public CKezTimerTickLib {
  public:
    static constexpr uint32_t kTimerBuckets = 1024;

    CKezTeleTickDigitDTMF() = default;
    ~CKezTeleTickDigitDTMF() override;

    void OnTick(uint32_t id) override;
    virtual void Flush(int32_t session, int32_t leg, int32_t type) = 0;

    uint32_t TimerCount() const { return byId_.GetCount(); }

  protected:
    struct Timer {
        int32_t session;
        int32_t leg;
        int32_t type;
        uint32_t id;
        CSysStringA key;
    };
    // Replaces the key's timer by a new one with the next id; false when it cannot start.
    bool StartKeyTimer(int32_t session, int32_t leg, int32_t type, uint32_t intervalMs);
    void StopKeyTimer(const char* key);
    bool HasKeyTimer(const char* key) const { return byKey_.Find(key) != nullptr; }
    // Stops every timer of an earlier run.
    void ResetTimers();

  private:
    CKezHash<uint32_t, Timer*> byId_{kTimerBuckets};
    CKezHash<CSysStringA, Timer*> byKey_{kTimerBuckets};
};

class CKezTeleDigitDTMF : public CKezTeleFeature<CKezTeleCallSessionRoot>, public CKezTeleTickDigitDTMF {
  public:
    CKezTeleDigitDTMF();
    ~CKezTeleDigitDTMF() override;

    bool SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit);
    // Type -1 stands for all types; time-out -1 reports each digit at once, otherwise
    // digits are collected for max(time-out, 500 ms).
    bool DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable, int32_t timeoutMs);

    void OnDetectedDigitDTMF(int32_t session, int32_t leg, int32_t digit, int32_t type, int32_t detecting) override;
    void OnCallLegClosed(int32_t session, int32_t leg, int32_t peerType, const char* peerName) override;
    void Flush(int32_t session, int32_t leg, int32_t type) override;

    virtual void ReportDetectedDigitDTMF(int32_t, int32_t, const char*, int32_t) {}

    uint32_t BufferCount() const { return buffers_.Count(); }

  private:
    // Reports the key's digits and drops its buffer.
    void ReportBuffer(int32_t session, int32_t leg, int32_t type, const char* key);
    void StopKey(int32_t session, int32_t leg, int32_t type, bool dropBuffer);

    CDigitBuffersSIP buffers_;
    bool timersStarted_ = false;
};

class CKezDigitDTMF final : public CKezFeatureOf<CKezTeleDigitDTMF> {
  public:
    void ReportDetectedDigitDTMF(int32_t session, int32_t leg, const char* digits, int32_t type) override;
};
