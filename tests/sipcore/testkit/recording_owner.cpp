/*
 * Turns the SIP facade's callbacks into data that a test can inspect. Each override hands a fixed
 * index, its own name and its arguments to Record, which stamps them with a sequence number, a
 * time and the thread name, then passes the result to the virtual OnCallback. In the logging owner
 * that step appends a copy to a mutex-guarded log and then runs the optional reaction on the same
 * thread. Test threads read the log through copies or block in WaitFor, which Add wakes. The
 * sequence counter belongs to the owner and the lock to the log, so clearing the log does not
 * restart the numbering.
 */
#include "tests/sipcore/testkit/recording_owner.h"

#include <time.h>

#include "runtime/thread_context.h"

namespace {

// Reads a clock that setting the system time does not move backwards, so the difference of two
// stamps is an elapsed time. A single stamp says nothing about the date.
int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that the product is formed in 64 bits whatever
    // the width of tv_sec. With tv_sec 5 and tv_nsec 20 the result is 5000000020.
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

// Common path of all the overrides. Arguments arrive as const references with their own types, so
// ints, bools, strings and the byte block reach ArgsOf undisturbed. The template can be defined
// here rather than in the header because its callers are all in this source file.
template <class... A>
void CRecordingOwnerSIP::Record(int index, const char* name, const A&... args) {
    CallbackRecordSIP record;
    // Incremented before use, so the first record gets 1 and 0 is left to mean a record that was
    // not filled in. The counter has no lock and relies on callbacks arriving one at a time.
    record.seq = ++seq_;
    record.timeNs = MonotonicNs();
    record.index = index;
    record.name = name;
    // Must be read here, inside the callback, because a reader of the log runs on another thread
    // and would get its own name instead.
    record.thread = GetCurrentThreadName();
    // Has to happen before the callback returns, while the pointers are still valid; a record may
    // be read long afterwards by a waiting test.
    record.args = ArgsOf(args...);
    // The record is a local, so the reference is good only during this call. An implementation
    // that wants to keep it must copy it, as the log does.
    OnCallback(record);
}

// The callbacks, numbered in their order.

void CRecordingOwnerSIP::OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                        const char* sourceIp, int32_t sourcePort, int32_t regId) {
    // The index and the name are written by hand in every override and nothing compares them, so a
    // new or moved callback needs both checked. Arguments go on in parameter order, which is what
    // a test relies on when it picks one by position.
    Record(0, "OnRegisterUser", user, domain, userAgent, sourceIp, sourcePort, regId);
}

void CRecordingOwnerSIP::OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                               int32_t regId) {
    // Without the domain and user agent, sourceIp is argument 1 here but argument 3 in
    // OnRegisterUser.
    Record(1, "OnRegisterUserSuccess", user, sourceIp, sourcePort, regId);
}

void CRecordingOwnerSIP::OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort,
                                              int32_t regId, bool alias) {
    Record(2, "OnRegisterUserFailed", user, sourceIp, sourcePort, regId, alias);
}

void CRecordingOwnerSIP::OnUnRegisterUser(const char* user, bool alias) {
    Record(3, "OnUnRegisterUser", user, alias);
}

void CRecordingOwnerSIP::OnLineRegisterTrying(int32_t line) {
    Record(4, "OnLineRegisterTrying", line);
}

void CRecordingOwnerSIP::OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) {
    Record(5, "OnLineRegisterFailed", line, status, reason);
}

void CRecordingOwnerSIP::OnLineRegisterSuccess(int32_t line) {
    Record(6, "OnLineRegisterSuccess", line);
}

void CRecordingOwnerSIP::OnLineUnRegisterTrying(int32_t line) {
    // The unregister trio repeats the order of the register trio three places on: trying 4 and 7,
    // failed 5 and 8, success 6 and 9.
    Record(7, "OnLineUnRegisterTrying", line);
}

void CRecordingOwnerSIP::OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) {
    Record(8, "OnLineUnRegisterFailed", line, status, reason);
}

void CRecordingOwnerSIP::OnLineUnRegisterSuccess(int32_t line) {
    Record(9, "OnLineUnRegisterSuccess", line);
}

void CRecordingOwnerSIP::OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                          const char* value) {
    // The parameter called name is argument 3 of the record. The record's own name stays
    // OnParseHeaderSIP, so Named and CountNamed cannot select by header name.
    Record(10, "OnParseHeaderSIP", resource, kind, header, name, value);
}

void CRecordingOwnerSIP::OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                                              const char* value) {
    Record(11, "OnParseHeaderCallSIP", call, kind, header, name, value);
}

void CRecordingOwnerSIP::OnIncomingCallPeer(int32_t call, int32_t line, const char* user) {
    Record(12, "OnIncomingCallPeer", call, line, user);
}

void CRecordingOwnerSIP::OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t sdesMode, const char* codecs) {
    // Line and user variants differ in argument 1, an int here and a string in OnIncomingCallUser.
    // The other eleven keep their places, with codecs last at position 11, so one check can serve
    // both.
    Record(13, "OnIncomingCallLine", call, line, fromDisplay, fromUser, toUser, fromHeader, toHeader,
           userAgent, peerIp, peerPort, sdesMode, codecs);
}

void CRecordingOwnerSIP::OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t sdesMode, const char* codecs) {
    Record(14, "OnIncomingCallUser", call, user, fromDisplay, fromUser, toUser, fromHeader, toHeader,
           userAgent, peerIp, peerPort, sdesMode, codecs);
}

void CRecordingOwnerSIP::OnCallSessionCancelled(int32_t call) {
    Record(15, "OnCallSessionCancelled", call);
}

void CRecordingOwnerSIP::OnOutgoingCallConnected(int32_t call) {
    Record(16, "OnOutgoingCallConnected", call);
}

void CRecordingOwnerSIP::OnIncomingCallConnected(int32_t call) {
    Record(17, "OnIncomingCallConnected", call);
}

void CRecordingOwnerSIP::OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) {
    Record(18, "OnCallSessionConnecting", call, status, reason);
}

void CRecordingOwnerSIP::OnCallSessionFailed(int32_t call, int32_t status, const char* reason,
                                             const char* contact) {
    // The contact follows the reason, so arguments 0 to 2 match those of OnCallSessionConnecting.
    Record(19, "OnCallSessionFailed", call, status, reason, contact);
}

void CRecordingOwnerSIP::OnPlayWaveDone(int32_t wave, int32_t call) {
    // The wave comes first and the call second, unlike the callbacks that lead with the call. A
    // test matching on the call must look at argument 1.
    Record(20, "OnPlayWaveDone", wave, call);
}

void CRecordingOwnerSIP::OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) {
    Record(21, "OnDetectedDigitDTMF", call, digit, type, extra);
}

void CRecordingOwnerSIP::OnCallSessionLost(int32_t call) {
    Record(22, "OnCallSessionLost", call);
}

void CRecordingOwnerSIP::OnTransferCallBlind(int32_t call, const char* referredByUser,
                                             const char* referToUser, const char* referTo) {
    Record(23, "OnTransferCallBlind", call, referredByUser, referToUser, referTo);
}

void CRecordingOwnerSIP::OnTransferCallConsult(int32_t call, int32_t otherCall) {
    Record(24, "OnTransferCallConsult", call, otherCall);
}

void CRecordingOwnerSIP::OnRemoteHoldCall(int32_t call) {
    Record(25, "OnRemoteHoldCall", call);
}

void CRecordingOwnerSIP::OnRemoteUnHoldCall(int32_t call) {
    Record(26, "OnRemoteUnHoldCall", call);
}

void CRecordingOwnerSIP::OnCallSessionTimeout(int32_t call) {
    Record(27, "OnCallSessionTimeout", call);
}

void CRecordingOwnerSIP::OnIncomingCallTimeout(int32_t call) {
    Record(28, "OnIncomingCallTimeout", call);
}

void CRecordingOwnerSIP::OnKezTeleTick(int32_t tick) {
    // A tick is recorded like anything else and adds to Count and WaitCount. A test that waits for
    // a particular event is steadier with a predicate on the name than with a total.
    Record(29, "OnKezTeleTick", tick);
}

void CRecordingOwnerSIP::OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    Record(30, "OnDiagnosticSendSIP", sipText, peerAddress, peerPort);
}

void CRecordingOwnerSIP::OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    Record(31, "OnDiagnosticRecvSIP", sipText, peerAddress, peerPort);
}

void CRecordingOwnerSIP::OnSendReqTransferCallTimeout(int32_t call) {
    Record(32, "OnSendReqTransferCallTimeout", call);
}

void CRecordingOwnerSIP::OnSendReqTransferCallAccepted(int32_t call) {
    Record(33, "OnSendReqTransferCallAccepted", call);
}

void CRecordingOwnerSIP::OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) {
    Record(34, "OnSendReqTransferCallFailed", call, status, reason);
}

void CRecordingOwnerSIP::OnHoldCallSuccess(int32_t call) {
    // In this group success (35) comes before trying (36), the reverse of the line registration
    // group, so an outcome cannot be worked out from an index offset.
    Record(35, "OnHoldCallSuccess", call);
}

void CRecordingOwnerSIP::OnHoldCallTrying(int32_t call) {
    Record(36, "OnHoldCallTrying", call);
}

void CRecordingOwnerSIP::OnHoldCallTimeout(int32_t call, int32_t status, const char* reason) {
    // Carries a status and a reason, whereas OnCallSessionTimeout has the call alone.
    Record(37, "OnHoldCallTimeout", call, status, reason);
}

void CRecordingOwnerSIP::OnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    Record(38, "OnHoldCallFailed", call, status, reason);
}

void CRecordingOwnerSIP::OnUnHoldCallSuccess(int32_t call) {
    // The unhold group mirrors the hold group four places on, from 35 and 39 to 38 and 42.
    Record(39, "OnUnHoldCallSuccess", call);
}

void CRecordingOwnerSIP::OnUnHoldCallTrying(int32_t call) {
    Record(40, "OnUnHoldCallTrying", call);
}

void CRecordingOwnerSIP::OnUnHoldCallTimeout(int32_t call, int32_t status, const char* reason) {
    Record(41, "OnUnHoldCallTimeout", call, status, reason);
}

void CRecordingOwnerSIP::OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    Record(42, "OnUnHoldCallFailed", call, status, reason);
}

void CRecordingOwnerSIP::OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) {
    // The one callback with a binary argument. It travels by reference as far as ArgsOf, so Record
    // itself makes no extra copy of the block.
    Record(43, "OnCallSessionRecordedWaveREC", call, recording);
}

void CRecordingOwnerSIP::OnChatMessageSuccess(int32_t chat, const char* text) {
    Record(44, "OnChatMessageSuccess", chat, text);
}

void CRecordingOwnerSIP::OnChatMessageTimeout(int32_t chat, const char* text) {
    Record(45, "OnChatMessageTimeout", chat, text);
}

void CRecordingOwnerSIP::OnChatMessageFailed(int32_t chat, int32_t status, const char* reason,
                                             const char* text) {
    // The status and reason push the text to argument 3; in the success and timeout callbacks it
    // is argument 1.
    Record(46, "OnChatMessageFailed", chat, status, reason, text);
}

void CRecordingOwnerSIP::OnChatMessageTrying(int32_t chat, int32_t status, const char* reason,
                                             const char* text) {
    Record(47, "OnChatMessageTrying", chat, status, reason, text);
}

void CRecordingOwnerSIP::OnChatTypingSuccess(int32_t chat, bool active) {
    Record(48, "OnChatTypingSuccess", chat, active);
}

void CRecordingOwnerSIP::OnChatTypingTimeout(int32_t chat, bool active) {
    Record(49, "OnChatTypingTimeout", chat, active);
}

void CRecordingOwnerSIP::OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason) {
    Record(50, "OnChatTypingTrying", chat, active, status, reason);
}

void CRecordingOwnerSIP::OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason) {
    Record(51, "OnChatTypingFailed", chat, active, status, reason);
}

void CRecordingOwnerSIP::OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser,
                                               const char* toUser, const char* fromHeader,
                                               const char* toHeader, const char* text, const char* sourceIp,
                                               int32_t sourcePort) {
    Record(52, "OnChatMessageTextLine", chat, line, fromUser, toUser, fromHeader, toHeader, text, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser,
                                               const char* toUser, const char* fromHeader,
                                               const char* toHeader, const char* text, const char* sourceIp,
                                               int32_t sourcePort) {
    Record(53, "OnChatMessageTextUser", chat, user, fromUser, toUser, fromHeader, toHeader, text, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser,
                                          const char* toUser, const char* fromHeader, const char* toHeader,
                                          const char* sourceIp, int32_t sourcePort) {
    // The active flag sits at position 1 and moves the line to 2, while OnChatMessageTextLine has
    // the line at 1. The source address is argument 7 in both, since that one has a text further
    // on.
    Record(54, "OnChatTypingLine", chat, active, line, fromUser, toUser, fromHeader, toHeader, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                                          const char* toUser, const char* fromHeader, const char* toHeader,
                                          const char* sourceIp, int32_t sourcePort) {
    Record(55, "OnChatTypingUser", chat, active, user, fromUser, toUser, fromHeader, toHeader, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser,
                                              const char* toUser, const char* fromHeader,
                                              const char* toHeader, const char* sourceIp,
                                              int32_t sourcePort) {
    // With neither a flag nor a text, the source address is argument 6 here, one place earlier
    // than in the chat callbacks.
    Record(56, "OnPresenceNotifyLine", subscription, line, fromUser, toUser, fromHeader, toHeader, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                                              const char* toUser, const char* fromHeader,
                                              const char* toHeader, const char* sourceIp,
                                              int32_t sourcePort) {
    Record(57, "OnPresenceNotifyUser", subscription, user, fromUser, toUser, fromHeader, toHeader, sourceIp,
           sourcePort);
}

void CRecordingOwnerSIP::OnSubscribeTimeout(int32_t subscription) {
    Record(58, "OnSubscribeTimeout", subscription);
}

void CRecordingOwnerSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    Record(59, "OnSubscribeFailed", subscription, status, reason);
}

void CRecordingOwnerSIP::OnServerConnectingREC(int32_t call, int32_t status, const char* reason) {
    Record(60, "OnServerConnectingREC", call, status, reason);
}

void CRecordingOwnerSIP::OnServerConnectedREC(int32_t call) {
    Record(61, "OnServerConnectedREC", call);
}

void CRecordingOwnerSIP::OnServerFailedREC(int32_t call, int32_t status, const char* reason) {
    Record(62, "OnServerFailedREC", call, status, reason);
}

void CRecordingOwnerSIP::OnServerTimeoutREC(int32_t call) {
    Record(63, "OnServerTimeoutREC", call);
}

void CRecordingOwnerSIP::OnServerHungupREC(int32_t call) {
    Record(64, "OnServerHungupREC", call);
}

void CRecordingOwnerSIP::OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                                 int32_t addressType) {
    Record(65, "OnAttackDetectedScanSIP", method, address, port, addressType);
}

void CRecordingOwnerSIP::OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) {
    Record(66, "OnAttackDetectedFloodSIP", address, port, addressType);
}

void CRecordingOwnerSIP::OnAttackDetectedBruteForceSIP(const char* method, int32_t failures,
                                                       const char* address, int32_t port,
                                                       int32_t addressType) {
    // The failure count stands between method and address, so the address is argument 2 here, 1 in
    // the scan callback and 0 in the flood callback.
    Record(67, "OnAttackDetectedBruteForceSIP", method, failures, address, port, addressType);
}

void CRecordingOwnerSIP::OnCallSessionHangup(int32_t call) {
    // Hangup, closed and released are three separate records. Their indexes 68 to 70 give the
    // place in the numbering, not the order of arrival; compare seq for that.
    Record(68, "OnCallSessionHangup", call);
}

void CRecordingOwnerSIP::OnCallClosed(int32_t call) {
    Record(69, "OnCallClosed", call);
}

void CRecordingOwnerSIP::OnCallReleased(int32_t call) {
    Record(70, "OnCallReleased", call);
}

void CRecordingOwnerSIP::OnSendNotifySuccess(int32_t notify) {
    Record(71, "OnSendNotifySuccess", notify);
}

void CRecordingOwnerSIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    Record(72, "OnSendNotifyFailed", notify, status, reason);
}

void CRecordingOwnerSIP::OnErrorCodeSIP(int32_t call, int32_t code, const char* text) {
    // Last index, one below kCallbackCount. A callback added after it would take 74 and need the
    // constant raised to 75.
    Record(73, "OnErrorCodeSIP", call, code, text);
}

// ---- the log ----

void CCallbackLogSIP::Add(const CallbackRecordSIP& record) {
    {
        // The inner scope releases the lock before the notification, so a woken waiter does not at
        // once block on a mutex this thread still holds.
        std::lock_guard<std::mutex> g(lock_);
        records_.push_back(record);
    }
    // Wakes all waiters because each may have a different predicate; waking one could pick a
    // thread whose condition is still false and leave the right one asleep.
    changed_.notify_all();
}

// Returns a snapshot made under the lock. Later callbacks do not change it, and the caller can
// walk it without holding anything.
std::vector<CallbackRecordSIP> CCallbackLogSIP::Records() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

std::vector<CallbackRecordSIP> CCallbackLogSIP::Named(const std::string& name) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<CallbackRecordSIP> found;
    // Matches the whole name, case included, and keeps the order of arrival. An unknown name gives
    // an empty vector.
    for (const auto& r : records_)
        if (r.name == name) found.push_back(r);
    return found;
}

std::size_t CCallbackLogSIP::Count() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_.size();
}

std::size_t CCallbackLogSIP::CountNamed(const std::string& name) const {
    // Takes no lock here because Named does; locking first would lock the same non-recursive mutex
    // twice on one thread.
    return Named(name).size();
}

// The predicate runs with lock_ held, so it must work on the vector it is given and not call back
// into this log, which would lock the mutex again.
bool CCallbackLogSIP::WaitFor(const std::function<bool(const std::vector<CallbackRecordSIP>&)>& pred,
                              std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> l(lock_);
    // Tests the predicate before sleeping, so records that arrived earlier count and a zero
    // timeout is a plain check. Wakeups that leave it false go back to waiting, and at the
    // deadline it is tested once more and that result returned.
    return changed_.wait_for(l, timeout, [&] { return pred(records_); });
}

bool CCallbackLogSIP::WaitCount(std::size_t count, std::chrono::milliseconds timeout) const {
    // Uses at least rather than exactly, since several records can arrive before the waiter runs.
    // Waiting for 3 succeeds when it wakes to find 5.
    return WaitFor([count](const auto& records) { return records.size() >= count; }, timeout);
}

// Empties the log without notifying anyone and without touching the owner's counter: after records
// 1 to 3 and a Clear, the next one is still number 4.
void CCallbackLogSIP::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

std::string CCallbackLogSIP::Text() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string text;
    // Prints seq, name, thread and arguments, and leaves out the time and index. An empty log
    // gives an empty string.
    for (const auto& r : records_)
        text += std::to_string(r.seq) + " " + r.name + " [" + r.thread + "] " + ArgsText(r.args) + "\n";
    return text;
}

void CLoggingOwnerSIP::OnCallback(CallbackRecordSIP& record) {
    // Logged before the reaction so that a callback set off from inside it lands after its cause:
    // 5 is stored, then 6. A waiter may therefore wake while the reaction is still running.
    log_.Add(record);
    // An empty std::function tests false, and calling one would throw, hence the check. The log's
    // lock is already released, so the reaction may read the log.
    if (react_) react_(*this, record);
}
