/*
 * Turns detected DTMF codes into text reports, either digit by digit or collected. DetectDigitDTMF
 * switches detection on in the call session and, with a time-out, starts a timer for the key.
 * OnDetectedDigitDTMF then passes a digit to the other leg, reports it at once, or buffers it if
 * its key has a timer. Ticks reach Flush through OnTick, and Flush reports a buffer that has gone
 * quiet. Timers and buffers share the key text from MakeKey, so both must be stopped under the
 * same session, leg and type.
 */
#include "sip/layer/digit_dtmf.h"

#include <algorithm>
#include <atomic>

#include "sip/layer/layer_main.h"

namespace {

// The position is the digit code: 10 is '*', 11 is '#', 15 is 'D' and 16 is 'R'. kDigitCodes must
// match the length of this string.
constexpr const char* kDigitChars = "0123456789*#ABCDR";
constexpr int32_t kDigitCodes = 17;
constexpr int32_t kDtmfTypes[] = {0, 1, 2};

// Digits are detected as RFC 2833 events (0), SIP INFO (1) or in-band tones (2), but sent
// as RFC 2833 events (0) or in-band tones (1); the core refuses any other sending type.
constexpr int32_t kDetectInBand = 2;
constexpr int32_t kSendInBand = 1;

// The type a digit passed on to the other leg is sent with: an in-band digit goes on as
// tones (sent with its detection type it would be refused and lost).
int32_t SendTypeOfDetected(int32_t type) {
    return type == kDetectInBand ? kSendInBand : type;
}

std::atomic<uint32_t> g_timerCounter{0};
std::atomic<uint32_t> g_digitCap{kDefaultDigitCapDTMF};

uint32_t NextTimerId() {
    // fetch_add returns the old value, so the first id is 0 + 1 = 1. When the counter wraps, the
    // loop passes over 0 and UINT32_MAX.
    uint32_t id = g_timerCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0 || id == UINT32_MAX) id = g_timerCounter.fetch_add(1, std::memory_order_relaxed) + 1;
    return id;
}

}  // namespace

void SetDigitCapDTMF(uint32_t digits) {
    // A cap of 0 is raised to 1, which makes each collected digit go out as it arrives.
    g_digitCap.store(std::max<uint32_t>(digits, 1), std::memory_order_relaxed);
}

uint32_t GetDigitCapDTMF() {
    return g_digitCap.load(std::memory_order_relaxed);
}

// ---- timers ----

CKezTeleTickDigitDTMF::~CKezTeleTickDigitDTMF() {
    ResetTimers();
}

bool CKezTeleTickDigitDTMF::StartKeyTimer(int32_t session, int32_t leg, int32_t type, uint32_t intervalMs) {
    const CSysStringA key = CDigitBuffersSIP::MakeKey(session, leg, type);
    // The old timer goes first to free the key. A late tick with its id then finds nothing in
    // byId_.
    StopKeyTimer(key.GetText());
    auto* timer = new Timer{session, leg, type, NextTimerId(), key};
    // The timer enters both tables before it starts, so StopKeyTimer can undo a refused start
    // completely.
    byId_.Insert(timer->id, timer);
    byKey_.Insert(key, timer);
    if (StartTimer(timer->id, intervalMs)) return true;
    StopKeyTimer(key.GetText());
    return false;
}

void CKezTeleTickDigitDTMF::StopKeyTimer(const char* key) {
    Timer* timer = nullptr;
    if (!byKey_.Remove(key, &timer)) return;
    KillTimer(timer->id);
    byId_.Remove(timer->id);
    delete timer;
}

void CKezTeleTickDigitDTMF::ResetTimers() {
    StopTimers();
    // Both tables hold the same pointers, and only the pass over byId_ deletes them.
    byKey_.RemoveAll();
    byId_.RemoveAllWith([](Timer*& timer) { delete timer; });
}

void CKezTeleTickDigitDTMF::OnTick(uint32_t id) {
    Timer** found = byId_.Find(id);
    if (!found) return;
    const Timer& timer = **found;
    Flush(timer.session, timer.leg, timer.type);
}

// ---- the feature ----

CKezTeleDigitDTMF::CKezTeleDigitDTMF() {
    RegisterCallRoot(kCallRootDigitDTMF);
}

CKezTeleDigitDTMF::~CKezTeleDigitDTMF() {
    // The timers stop while this class's Flush can still be called. In the base destructor, which
    // repeats the reset, Flush is pure virtual.
    ResetTimers();
}

bool CKezTeleDigitDTMF::SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit) {
    return Keep(CKezTeleCallSessionRoot::SendDigitDTMF(session, leg, type, digit));
}

void CKezTeleDigitDTMF::StopKey(int32_t session, int32_t leg, int32_t type, bool dropBuffer) {
    const CSysStringA key = CDigitBuffersSIP::MakeKey(session, leg, type);
    StopKeyTimer(key.GetText());
    if (dropBuffer) buffers_.Remove(key.GetText());
}

bool CKezTeleDigitDTMF::DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable,
                                        int32_t timeoutMs) {
    // The keys name the leg by its index, as the digits arrive.
    if (leg == -1) leg = GetFirstLegIndex(session);
    if (type == -1) {
        CKezTeleCallSessionRoot::DetectDigitDTMF(session, leg, -1, false);
        for (int32_t t : kDtmfTypes) StopKey(session, leg, t, true);
    } else {
        // Changing a single type keeps its buffer, so digits collected so far carry over to a
        // restarted timer. Type -1 drops the buffers of all three types instead.
        StopKey(session, leg, type, false);
        CKezTeleCallSessionRoot::DetectDigitDTMF(session, leg, type, false);
    }
    if (!enable) return true;
    if (timeoutMs == -1) return Keep(CKezTeleCallSessionRoot::DetectDigitDTMF(session, leg, type, true));

    if (!timersStarted_) {
        ResetTimers();
        timersStarted_ = true;
    }
    // A time-out of 200 becomes 500, and 2000 stays as it is.
    const auto interval = static_cast<uint32_t>(std::max(timeoutMs, kMinDigitIntervalMs));
    // The timer is registered before detection is switched on, so the very first digit is already
    // collected and not reported on its own.
    StartKeyTimer(session, leg, type, interval);
    if (Keep(CKezTeleCallSessionRoot::DetectDigitDTMF(session, leg, type, true))) return true;
    StopKey(session, leg, type, false);
    return false;
}

void CKezTeleDigitDTMF::OnDetectedDigitDTMF(int32_t session, int32_t leg, int32_t digit, int32_t type,
                                            int32_t detecting) {
    if (!detecting) {
        // Leg 0 passes to leg 1, and any other leg to 0. Calling the root directly leaves the
        // feature's last error unchanged if the send fails.
        CKezTeleCallSessionRoot::SendDigitDTMF(session, leg == 0 ? 1 : 0, SendTypeOfDetected(type), digit);
        return;
    }
    // The code indexes kDigitChars below, so anything outside 0 to 16 is dropped here.
    if (digit < 0 || digit >= kDigitCodes) return;
    const char text[2] = {kDigitChars[digit], 0};
    const CSysStringA key = CDigitBuffersSIP::MakeKey(session, leg, type);
    if (!HasKeyTimer(key.GetText())) {
        ReportDetectedDigitDTMF(session, leg, text, type);
        return;
    }
    buffers_.AddDigit(session, leg, type, text);
    // With a cap of 256 the 256th digit triggers the report at once. The timer keeps running, and
    // the next digit starts a new buffer.
    if (static_cast<uint32_t>(buffers_.TakeDigits(key.GetText()).GetLength()) >= GetDigitCapDTMF())
        ReportBuffer(session, leg, type, key.GetText());
}

void CKezTeleDigitDTMF::ReportBuffer(int32_t session, int32_t leg, int32_t type, const char* key) {
    // The copy has to be made before Remove frees the buffer that holds the digits.
    const CSysStringA digits = buffers_.TakeDigits(key);
    buffers_.Remove(key);
    ReportDetectedDigitDTMF(session, leg, digits.GetText(), type);
}

// Digits go out between one and two intervals after the last one. With ticks every 500 ms, a digit
// at 600 is marked at 1000 and reported at 1500. Another digit at 1200 clears the mark, so both go
// out together at 2000.
void CKezTeleDigitDTMF::Flush(int32_t session, int32_t leg, int32_t type) {
    const CSysStringA key = CDigitBuffersSIP::MakeKey(session, leg, type);
    if (buffers_.TakeDigits(key.GetText()).IsEmpty()) return;
    // The first tick after a digit only marks the buffer; a second one with no digit in
    // between reports it.
    if (!buffers_.TestAndSet(key.GetText())) return;
    ReportBuffer(session, leg, type, key.GetText());
}

void CKezTeleDigitDTMF::OnCallLegClosed(int32_t session, int32_t leg, int32_t, const char*) {
    // DetectDigitDTMF with type -1 and a time-out starts a timer under type -1 itself, which the
    // loop over the real types would miss.
    StopKey(session, leg, -1, true);
    for (int32_t t : kDtmfTypes) StopKey(session, leg, t, true);
}

void CKezDigitDTMF::ReportDetectedDigitDTMF(int32_t session, int32_t leg, const char* digits, int32_t type) {
    Relay<kRecDetectedDigitDTMF>(session, leg, digits, type);
}
