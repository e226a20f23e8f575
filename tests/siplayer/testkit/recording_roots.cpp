/*
 * Records the hooks raised on a server root and on a per-call root into a log that both can share.
 * A hook override passes its slot number, its name and its arguments to Record(), which builds a
 * HookRecordSIP and gives it to CHookLogSIP::Add(). Add() numbers and stores the record under the
 * lock, wakes waiting tests, and then runs the optional reaction on the thread that raised the
 * hook. Tests read the log through copies, counts, a timed wait or a JSON dump. The log must
 * outlive the roots, because they keep a reference to it.
 */
#include "tests/siplayer/testkit/recording_roots.h"

#include <utility>

// Writes one record as a JSON object with the keys in the fixed order seq, root, index, slot,
// hook, args. It reads only the record itself and takes no lock, which lets Text() call it while
// holding the log's lock.
std::string HookRecordSIP::Json() const {
    rapidjson::StringBuffer buffer;
    JsonWriterSIP writer(buffer);
    writer.StartObject();
    writer.Key("seq");
    writer.Uint64(seq);
    writer.Key("root");
    writer.String(root.c_str());
    writer.Key("index");
    writer.Int(index);
    writer.Key("slot");
    writer.Int(slot);
    writer.Key("hook");
    writer.String(hook.c_str());
    writer.Key("args");
    // Must write exactly one JSON value, since the key "args" has just been written and the object
    // closes right after.
    WriteArgsJson(writer, args);
    writer.EndObject();
    // The characters belong to the local buffer; the std::string return type copies them out
    // before the buffer is destroyed.
    return buffer.GetString();
}

// Runs on the thread that raised the hook, and the hook does not return until the reaction has
// finished. Several threads may add at once: numbering and storing are serialised, but their
// reactions can overlap or run in a different order from the sequence numbers.
void CHookLogSIP::Add(HookRecordSIP record) {
    // Both locals are filled under the lock and used after it, so the reaction works on private
    // copies that other threads cannot change.
    React react;
    HookRecordSIP copy;
    {
        std::lock_guard<std::mutex> g(lock_);
        // Replaces the 0 that Record() put there. Counting and appending under the same lock keeps
        // the stored order equal to the order of sequence numbers.
        record.seq = ++seq_;
        records_.push_back(record);
        react = react_;
        // Must come after push_back, which copies the record. Moving first would store a record
        // whose strings had already been taken away.
        copy = std::move(record);
    }
    // Signalled after the lock is released, so a woken waiter does not run straight into a mutex
    // still held here. A waiter may return before the reaction below has run, so waiting for a
    // record does not prove that its reaction is complete.
    changed_.notify_all();
    // Called without the lock because a reaction may read the log, replace itself, or trigger a
    // further hook that enters Add() again on this thread. With the non-recursive mutex held, any
    // of these would lock it twice. An empty reaction is skipped.
    if (react) react(copy);
}

// Affects records added from now on; an empty function switches reactions off. An Add() on another
// thread that has already copied the old reaction can still call it after this returns, so
// whatever the old one captured must live long enough for that.
void CHookLogSIP::SetReact(React react) {
    std::lock_guard<std::mutex> g(lock_);
    react_ = std::move(react);
}

// Returns a copy taken under the lock, so the caller can walk it while hooks keep arriving. Later
// records do not appear in it.
std::vector<HookRecordSIP> CHookLogSIP::Records() const {
    std::lock_guard<std::mutex> g(lock_);
    return records_;
}

// An empty root and a negative index act as wildcards, while the hook name must match exactly.
// "OnUserAdded" with root "" and index -1 finds entries of both kinds of root; with root "call"
// and index 0 it finds only those of the call root registered with index 0. Matches keep their log
// order.
std::vector<HookRecordSIP> CHookLogSIP::Named(const std::string& hook, const std::string& root,
                                              int32_t index) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<HookRecordSIP> found;
    for (const auto& r : records_)
        if (r.hook == hook && (root.empty() || r.root == root) && (index < 0 || r.index == index))
            found.push_back(r);
    return found;
}

// Counts at one moment; another thread may add a match directly afterwards. To wait for a number
// of records, use WaitFor() rather than polling this.
std::size_t CHookLogSIP::CountNamed(const std::string& hook, const std::string& root, int32_t index) const {
    return Named(hook, root, index).size();
}

// Blocks the calling thread until the predicate holds or the time is up, so the expected hooks
// must arrive on another thread. The predicate runs with the lock held: it has to inspect the
// vector it is given, as calling Records(), Named() or CountNamed() from inside it would lock the
// same mutex again. It should not keep references into that vector either.
bool CHookLogSIP::WaitFor(const std::function<bool(const std::vector<HookRecordSIP>&)>& pred,
                          std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> g(lock_);
    // The predicate is tested before the first sleep, so records that are already present return
    // true at once, and it is tested again on each wakeup, which covers spurious ones. At the
    // timeout its last result is returned, so false means the condition was still unmet.
    return changed_.wait_for(g, timeout, [&] { return pred(records_); });
}

// Drops the records but keeps the counter and the reaction. If the last record had seq 5, the next
// one after clearing gets 6, so numbers stay distinct across the phases of a test.
void CHookLogSIP::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    records_.clear();
}

// Gives one JSON object per record, each followed by a newline; an empty log gives an empty
// string. Holding the lock throughout makes the dump one consistent state, and hooks raised
// meanwhile wait in Add().
std::string CHookLogSIP::Text() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string text;
    for (const auto& r : records_) {
        text += r.Json();
        text += '\n';
    }
    return text;
}

// ---- the server root ----

CRecordingServerRootSIP::CRecordingServerRootSIP(int32_t index, CHookLogSIP& log) : index_(index), log_(log) {
    // Registration stands in the body, after the members are initialised, so a hook arriving as
    // soon as the root is registered already finds its index and log.
    RegisterRoot(index);
}

// The 0 is a placeholder for the sequence number that Add() assigns. ArgsOf() converts the
// arguments before Add() takes the lock, so that work does not hold up other threads. The template
// can live in this source file because its callers are here as well.
template <class... A>
void CRecordingServerRootSIP::Record(int32_t slot, const char* hook, const A&... args) {
    log_.Add(HookRecordSIP{0, "server", index_, slot, hook, ArgsOf(args...)});
}

// Slot numbers of this root run from 0 to 75 without gaps, in the order of the definitions below.
// Number and name are separate literals that nothing here checks against each other, so change
// them together.
void CRecordingServerRootSIP::OnUnRegisterUser(const char* a0, bool a1) {
    Record(0, "OnUnRegisterUser", a0, a1);
}

void CRecordingServerRootSIP::OnRegisterUser(const char* a0, const char* a1, const char* a2, const char* a3,
                                             int32_t a4, int32_t a5) {
    Record(1, "OnRegisterUser", a0, a1, a2, a3, a4, a5);
}

void CRecordingServerRootSIP::OnRegisterUserSuccess(const char* a0, const char* a1, int32_t a2, int32_t a3) {
    Record(2, "OnRegisterUserSuccess", a0, a1, a2, a3);
}

void CRecordingServerRootSIP::OnRegisterUserFailed(const char* a0, const char* a1, int32_t a2, int32_t a3,
                                                   bool a4) {
    Record(3, "OnRegisterUserFailed", a0, a1, a2, a3, a4);
}

void CRecordingServerRootSIP::OnLineRegisterTrying(const char* a0) {
    Record(4, "OnLineRegisterTrying", a0);
}

void CRecordingServerRootSIP::OnLineRegisterFailed(const char* a0, int32_t a1, const char* a2) {
    Record(5, "OnLineRegisterFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnLineRegisterSuccess(const char* a0) {
    Record(6, "OnLineRegisterSuccess", a0);
}

void CRecordingServerRootSIP::OnLineUnRegisterTrying(const char* a0) {
    Record(7, "OnLineUnRegisterTrying", a0);
}

void CRecordingServerRootSIP::OnLineUnRegisterFailed(const char* a0, int32_t a1, const char* a2) {
    Record(8, "OnLineUnRegisterFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnLineUnRegisterSuccess(const char* a0) {
    Record(9, "OnLineUnRegisterSuccess", a0);
}

void CRecordingServerRootSIP::OnParseHeaderSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3,
                                               const char* a4) {
    Record(10, "OnParseHeaderSIP", a0, a1, a2, a3, a4);
}

// Takes three numbers before the texts, where the call root's hook of the same name takes four. A
// test that reads arguments by position has to know which root the record came from.
void CRecordingServerRootSIP::OnParseHeaderCallSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3,
                                                   const char* a4) {
    Record(11, "OnParseHeaderCallSIP", a0, a1, a2, a3, a4);
}

void CRecordingServerRootSIP::OnIncomingCallPeer(int32_t a0, const char* a1, const char* a2) {
    Record(12, "OnIncomingCallPeer", a0, a1, a2);
}

// Has the same argument types as the line variant in slot 14: a number, eight texts, a number.
// Only slot and hook name tell the two records apart.
void CRecordingServerRootSIP::OnIncomingCallUser(int32_t a0, const char* a1, const char* a2, const char* a3,
                                                 const char* a4, const char* a5, const char* a6,
                                                 const char* a7, const char* a8, int32_t a9) {
    Record(13, "OnIncomingCallUser", a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

void CRecordingServerRootSIP::OnIncomingCallLine(int32_t a0, const char* a1, const char* a2, const char* a3,
                                                 const char* a4, const char* a5, const char* a6,
                                                 const char* a7, const char* a8, int32_t a9) {
    Record(14, "OnIncomingCallLine", a0, a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

void CRecordingServerRootSIP::OnCallSessionCancelled(int32_t a0) {
    Record(15, "OnCallSessionCancelled", a0);
}

void CRecordingServerRootSIP::OnCallSessionLost(int32_t a0) {
    Record(16, "OnCallSessionLost", a0);
}

void CRecordingServerRootSIP::OnCallSessionConnecting(int32_t a0, int32_t a1, const char* a2) {
    Record(17, "OnCallSessionConnecting", a0, a1, a2);
}

void CRecordingServerRootSIP::OnCallSessionFailed(int32_t a0, int32_t a1, const char* a2, const char* a3) {
    Record(18, "OnCallSessionFailed", a0, a1, a2, a3);
}

void CRecordingServerRootSIP::OnIncomingCallConnected(int32_t a0) {
    Record(19, "OnIncomingCallConnected", a0);
}

void CRecordingServerRootSIP::OnOutgoingCallConnected(int32_t a0) {
    Record(20, "OnOutgoingCallConnected", a0);
}

void CRecordingServerRootSIP::OnCallSessionHangup(int32_t a0) {
    Record(21, "OnCallSessionHangup", a0);
}

void CRecordingServerRootSIP::OnTransferCallBlind(int32_t a0, const char* a1, const char* a2,
                                                  const char* a3) {
    Record(22, "OnTransferCallBlind", a0, a1, a2, a3);
}

// Records just two numbers; the call root's version carries four numbers and three texts.
void CRecordingServerRootSIP::OnTransferCallConsult(int32_t a0, int32_t a1) {
    Record(23, "OnTransferCallConsult", a0, a1);
}

void CRecordingServerRootSIP::OnCallSessionTimeout(int32_t a0) {
    Record(24, "OnCallSessionTimeout", a0);
}

void CRecordingServerRootSIP::OnIncomingCallTimeout(int32_t a0) {
    Record(25, "OnIncomingCallTimeout", a0);
}

void CRecordingServerRootSIP::OnChatMessageTextLine(int32_t a0, const char* a1, const char* a2,
                                                    const char* a3, const char* a4, const char* a5,
                                                    int32_t a6) {
    Record(26, "OnChatMessageTextLine", a0, a1, a2, a3, a4, a5, a6);
}

void CRecordingServerRootSIP::OnChatMessageTextUser(int32_t a0, const char* a1, const char* a2,
                                                    const char* a3, const char* a4, const char* a5,
                                                    int32_t a6) {
    Record(27, "OnChatMessageTextUser", a0, a1, a2, a3, a4, a5, a6);
}

// The flag is the second argument here, ahead of the texts, so the texts start at position 2
// rather than 1 as in the text-message hooks.
void CRecordingServerRootSIP::OnChatTypingLine(int32_t a0, bool a1, const char* a2, const char* a3,
                                               const char* a4, const char* a5, int32_t a6) {
    Record(28, "OnChatTypingLine", a0, a1, a2, a3, a4, a5, a6);
}

void CRecordingServerRootSIP::OnChatTypingUser(int32_t a0, bool a1, const char* a2, const char* a3,
                                               const char* a4, const char* a5, int32_t a6) {
    Record(29, "OnChatTypingUser", a0, a1, a2, a3, a4, a5, a6);
}

void CRecordingServerRootSIP::OnPresenceNotifyLine(int32_t a0, const char* a1, const char* a2, const char* a3,
                                                   const char* a4, int32_t a5) {
    Record(30, "OnPresenceNotifyLine", a0, a1, a2, a3, a4, a5);
}

void CRecordingServerRootSIP::OnPresenceNotifyUser(int32_t a0, const char* a1, const char* a2, const char* a3,
                                                   const char* a4, int32_t a5) {
    Record(31, "OnPresenceNotifyUser", a0, a1, a2, a3, a4, a5);
}

void CRecordingServerRootSIP::OnSubscribeTimeout(int32_t a0) {
    Record(32, "OnSubscribeTimeout", a0);
}

void CRecordingServerRootSIP::OnSubscribeFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(33, "OnSubscribeFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnChatMessageSuccess(int32_t a0) {
    Record(34, "OnChatMessageSuccess", a0);
}

void CRecordingServerRootSIP::OnChatMessageFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(35, "OnChatMessageFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnChatMessageTimeout(int32_t a0) {
    Record(36, "OnChatMessageTimeout", a0);
}

void CRecordingServerRootSIP::OnRemoteHoldCall(int32_t a0) {
    Record(37, "OnRemoteHoldCall", a0);
}

void CRecordingServerRootSIP::OnRemoteUnHoldCall(int32_t a0) {
    Record(38, "OnRemoteUnHoldCall", a0);
}

// Spare slots are recorded too, with an empty argument list. Should one ever be raised, it shows
// up in the log under its own number instead of passing unnoticed.
void CRecordingServerRootSIP::OnSpareHook39() {
    Record(39, "OnSpareHook39");
}

void CRecordingServerRootSIP::OnSpareHook40() {
    Record(40, "OnSpareHook40");
}

void CRecordingServerRootSIP::OnDiagnosticSendSIP(const char* a0, const char* a1, int32_t a2) {
    Record(41, "OnDiagnosticSendSIP", a0, a1, a2);
}

void CRecordingServerRootSIP::OnDiagnosticRecvSIP(const char* a0, const char* a1, int32_t a2) {
    Record(42, "OnDiagnosticRecvSIP", a0, a1, a2);
}

// Ticks share the log with the other hooks, so select by name rather than relying on the total
// number of records.
void CRecordingServerRootSIP::OnKezTeleTick(int32_t a0) {
    Record(43, "OnKezTeleTick", a0);
}

void CRecordingServerRootSIP::OnDetectedDigitDTMF(int32_t a0, int32_t a1, int32_t a2, int32_t a3) {
    Record(44, "OnDetectedDigitDTMF", a0, a1, a2, a3);
}

void CRecordingServerRootSIP::OnPlayWaveDone(int32_t a0, int32_t a1) {
    Record(45, "OnPlayWaveDone", a0, a1);
}

// The block goes through ArgsOf() like the other arguments, so its form in the record is decided
// there and not in this hook.
void CRecordingServerRootSIP::OnCallSessionRecordedWaveREC(int32_t a0, const CSysByteBlock& a1) {
    Record(46, "OnCallSessionRecordedWaveREC", a0, a1);
}

void CRecordingServerRootSIP::OnEarlyMediaStarted(int32_t a0, int32_t a1) {
    Record(47, "OnEarlyMediaStarted", a0, a1);
}

void CRecordingServerRootSIP::OnEarlyMediaStopped(int32_t a0, int32_t a1) {
    Record(48, "OnEarlyMediaStopped", a0, a1);
}

void CRecordingServerRootSIP::OnSpareHook49() {
    Record(49, "OnSpareHook49");
}

// The call root has a hook with this same name in slot 28. When both roots write to one log, pass
// the root to Named() or CountNamed() to avoid counting both.
void CRecordingServerRootSIP::OnUserAdded(const char* a0) {
    Record(50, "OnUserAdded", a0);
}

void CRecordingServerRootSIP::OnUserRemoved(const char* a0) {
    Record(51, "OnUserRemoved", a0);
}

void CRecordingServerRootSIP::OnCallClosed(int32_t a0) {
    Record(52, "OnCallClosed", a0);
}

void CRecordingServerRootSIP::OnServerConnectingREC(int32_t a0, int32_t a1, const char* a2) {
    Record(53, "OnServerConnectingREC", a0, a1, a2);
}

void CRecordingServerRootSIP::OnServerConnectedREC(int32_t a0) {
    Record(54, "OnServerConnectedREC", a0);
}

void CRecordingServerRootSIP::OnServerFailedREC(int32_t a0, int32_t a1, const char* a2) {
    Record(55, "OnServerFailedREC", a0, a1, a2);
}

void CRecordingServerRootSIP::OnServerTimeoutREC(int32_t a0) {
    Record(56, "OnServerTimeoutREC", a0);
}

void CRecordingServerRootSIP::OnServerHungupREC(int32_t a0) {
    Record(57, "OnServerHungupREC", a0);
}

void CRecordingServerRootSIP::OnSendReqTransferCallTimeout(int32_t a0) {
    Record(58, "OnSendReqTransferCallTimeout", a0);
}

void CRecordingServerRootSIP::OnSendReqTransferCallAccepted(int32_t a0) {
    Record(59, "OnSendReqTransferCallAccepted", a0);
}

void CRecordingServerRootSIP::OnSendReqTransferCallFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(60, "OnSendReqTransferCallFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnHoldCallSuccess(int32_t a0) {
    Record(61, "OnHoldCallSuccess", a0);
}

void CRecordingServerRootSIP::OnHoldCallTrying(int32_t a0) {
    Record(62, "OnHoldCallTrying", a0);
}

// Carries a second number and a text, the same shape as the failure hook below, whereas the
// success and trying hooks have a single number. The call root's timeout hook has two numbers and
// no text.
void CRecordingServerRootSIP::OnHoldCallTimeout(int32_t a0, int32_t a1, const char* a2) {
    Record(63, "OnHoldCallTimeout", a0, a1, a2);
}

void CRecordingServerRootSIP::OnHoldCallFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(64, "OnHoldCallFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnUnHoldCallSuccess(int32_t a0) {
    Record(65, "OnUnHoldCallSuccess", a0);
}

void CRecordingServerRootSIP::OnUnHoldCallTrying(int32_t a0) {
    Record(66, "OnUnHoldCallTrying", a0);
}

void CRecordingServerRootSIP::OnUnHoldCallTimeout(int32_t a0, int32_t a1, const char* a2) {
    Record(67, "OnUnHoldCallTimeout", a0, a1, a2);
}

void CRecordingServerRootSIP::OnUnHoldCallFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(68, "OnUnHoldCallFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnAttackDetectedScanSIP(const char* a0, const char* a1, int32_t a2,
                                                      int32_t a3) {
    Record(69, "OnAttackDetectedScanSIP", a0, a1, a2, a3);
}

void CRecordingServerRootSIP::OnAttackDetectedFloodSIP(const char* a0, int32_t a1, int32_t a2) {
    Record(70, "OnAttackDetectedFloodSIP", a0, a1, a2);
}

// The number between the two texts moves the address to position 2; in the scan hook it is at
// position 1.
void CRecordingServerRootSIP::OnAttackDetectedBruteForceSIP(const char* a0, int32_t a1, const char* a2,
                                                            int32_t a3, int32_t a4) {
    Record(71, "OnAttackDetectedBruteForceSIP", a0, a1, a2, a3, a4);
}

void CRecordingServerRootSIP::OnSendNotifySuccess(int32_t a0) {
    Record(72, "OnSendNotifySuccess", a0);
}

void CRecordingServerRootSIP::OnSendNotifyFailed(int32_t a0, int32_t a1, const char* a2) {
    Record(73, "OnSendNotifyFailed", a0, a1, a2);
}

void CRecordingServerRootSIP::OnErrorCodeSIP(int32_t a0, const char* a1) {
    Record(74, "OnErrorCodeSIP", a0, a1);
}

// Adds a leading number to the shape of slot 74. This is the last slot of the server root.
void CRecordingServerRootSIP::OnErrorCodeCallSIP(int32_t a0, int32_t a1, const char* a2) {
    Record(75, "OnErrorCodeCallSIP", a0, a1, a2);
}

// ---- the per-call root ----

CRecordingCallRootSIP::CRecordingCallRootSIP(int32_t index, CHookLogSIP& log) : index_(index), log_(log) {
    // As with the server root, registering last means the index and the log reference are in place
    // before a hook can be recorded. This root registers through a different call from the server
    // root.
    RegisterCallRoot(index);
}

// Differs from the server root's version only in the root text "call", which is the value to give
// Named() as its root filter.
template <class... A>
void CRecordingCallRootSIP::Record(int32_t slot, const char* hook, const A&... args) {
    log_.Add(HookRecordSIP{0, "call", index_, slot, hook, ArgsOf(args...)});
}

// Numbering starts again at 0 for this root and runs to 46. Slot 0 is this hook here but
// OnUnRegisterUser on the server root, so a slot number identifies a hook only together with the
// root.
void CRecordingCallRootSIP::OnIncomingCallPeer(int32_t a0, const char* a1, const char* a2) {
    Record(0, "OnIncomingCallPeer", a0, a1, a2);
}

void CRecordingCallRootSIP::OnParseHeaderCallSIP(int32_t a0, int32_t a1, int32_t a2, int32_t a3,
                                                 const char* a4, const char* a5) {
    Record(1, "OnParseHeaderCallSIP", a0, a1, a2, a3, a4, a5);
}

void CRecordingCallRootSIP::OnIncomingCall(int32_t a0, const char* a1, const char* a2, const char* a3,
                                           int32_t a4, const char* a5, const char* a6, const char* a7,
                                           int32_t a8) {
    Record(2, "OnIncomingCall", a0, a1, a2, a3, a4, a5, a6, a7, a8);
}

void CRecordingCallRootSIP::OnCallSessionCancelled(int32_t a0) {
    Record(3, "OnCallSessionCancelled", a0);
}

void CRecordingCallRootSIP::OnCallSessionConnecting(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(4, "OnCallSessionConnecting", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnCallSessionFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3,
                                                const char* a4) {
    Record(5, "OnCallSessionFailed", a0, a1, a2, a3, a4);
}

void CRecordingCallRootSIP::OnIncomingCallConnected(int32_t a0) {
    Record(6, "OnIncomingCallConnected", a0);
}

// Many call-root hooks carry one number more than their server-root namesakes: two here, one
// there. Expected arguments cannot simply be shared between the roots.
void CRecordingCallRootSIP::OnOutgoingCallConnected(int32_t a0, int32_t a1) {
    Record(7, "OnOutgoingCallConnected", a0, a1);
}

void CRecordingCallRootSIP::OnIncomingCallTimeout(int32_t a0, int32_t a1) {
    Record(8, "OnIncomingCallTimeout", a0, a1);
}

void CRecordingCallRootSIP::OnCallSessionTimeout(int32_t a0, int32_t a1) {
    Record(9, "OnCallSessionTimeout", a0, a1);
}

void CRecordingCallRootSIP::OnCallSessionLost(int32_t a0, int32_t a1) {
    Record(10, "OnCallSessionLost", a0, a1);
}

void CRecordingCallRootSIP::OnCallSessionHangup(int32_t a0, int32_t a1) {
    Record(11, "OnCallSessionHangup", a0, a1);
}

void CRecordingCallRootSIP::OnRemoteHoldCall(int32_t a0, int32_t a1) {
    Record(12, "OnRemoteHoldCall", a0, a1);
}

void CRecordingCallRootSIP::OnRemoteUnHoldCall(int32_t a0, int32_t a1) {
    Record(13, "OnRemoteUnHoldCall", a0, a1);
}

void CRecordingCallRootSIP::OnTransferCallBlind(int32_t a0, int32_t a1, const char* a2, const char* a3,
                                                const char* a4) {
    Record(14, "OnTransferCallBlind", a0, a1, a2, a3, a4);
}

void CRecordingCallRootSIP::OnTransferCallConsult(int32_t a0, int32_t a1, int32_t a2, int32_t a3,
                                                  const char* a4, const char* a5, const char* a6) {
    Record(15, "OnTransferCallConsult", a0, a1, a2, a3, a4, a5, a6);
}

// Takes five numbers against four in the server root's hook, so a value read by position may sit
// one place later.
void CRecordingCallRootSIP::OnDetectedDigitDTMF(int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4) {
    Record(16, "OnDetectedDigitDTMF", a0, a1, a2, a3, a4);
}

void CRecordingCallRootSIP::OnPlayWaveDone(int32_t a0, int32_t a1, int32_t a2) {
    Record(17, "OnPlayWaveDone", a0, a1, a2);
}

void CRecordingCallRootSIP::OnCallSessionRecordedWaveREC(int32_t a0, int32_t a1, const CSysByteBlock& a2) {
    Record(18, "OnCallSessionRecordedWaveREC", a0, a1, a2);
}

void CRecordingCallRootSIP::OnEarlyMediaStarted(int32_t a0, int32_t a1, int32_t a2) {
    Record(19, "OnEarlyMediaStarted", a0, a1, a2);
}

void CRecordingCallRootSIP::OnEarlyMediaStopped(int32_t a0, int32_t a1, int32_t a2) {
    Record(20, "OnEarlyMediaStopped", a0, a1, a2);
}

// The only hook of this root with a flag, and it comes first, so the numbers start at position 1.
void CRecordingCallRootSIP::OnCallLegCreated(bool a0, int32_t a1, int32_t a2, int32_t a3, const char* a4) {
    Record(21, "OnCallLegCreated", a0, a1, a2, a3, a4);
}

// Slots 22, 24 and 25 are spares on this root. Keeping them recorded leaves the numbers of the
// hooks that follow unchanged.
void CRecordingCallRootSIP::OnSpareHook22() {
    Record(22, "OnSpareHook22");
}

void CRecordingCallRootSIP::OnCallLegClosed(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(23, "OnCallLegClosed", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnSpareHook24() {
    Record(24, "OnSpareHook24");
}

void CRecordingCallRootSIP::OnSpareHook25() {
    Record(25, "OnSpareHook25");
}

// Shares its argument types with OnCallSessionClosed in slot 27, so the hook name or slot decides
// which of the two a record means. Their sequence numbers show which came first.
void CRecordingCallRootSIP::OnCallSessionEnded(int32_t a0, int32_t a1, int32_t a2) {
    Record(26, "OnCallSessionEnded", a0, a1, a2);
}

void CRecordingCallRootSIP::OnCallSessionClosed(int32_t a0, int32_t a1, int32_t a2) {
    Record(27, "OnCallSessionClosed", a0, a1, a2);
}

void CRecordingCallRootSIP::OnUserAdded(const char* a0) {
    Record(28, "OnUserAdded", a0);
}

void CRecordingCallRootSIP::OnUserRemoved(const char* a0) {
    Record(29, "OnUserRemoved", a0);
}

void CRecordingCallRootSIP::OnServerConnectingREC(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(30, "OnServerConnectingREC", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnServerConnectedREC(int32_t a0, int32_t a1) {
    Record(31, "OnServerConnectedREC", a0, a1);
}

void CRecordingCallRootSIP::OnServerFailedREC(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(32, "OnServerFailedREC", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnServerTimeoutREC(int32_t a0, int32_t a1) {
    Record(33, "OnServerTimeoutREC", a0, a1);
}

void CRecordingCallRootSIP::OnServerHungupREC(int32_t a0, int32_t a1) {
    Record(34, "OnServerHungupREC", a0, a1);
}

void CRecordingCallRootSIP::OnSendReqTransferCallTimeout(int32_t a0, int32_t a1) {
    Record(35, "OnSendReqTransferCallTimeout", a0, a1);
}

void CRecordingCallRootSIP::OnSendReqTransferCallAccepted(int32_t a0, int32_t a1) {
    Record(36, "OnSendReqTransferCallAccepted", a0, a1);
}

void CRecordingCallRootSIP::OnSendReqTransferCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(37, "OnSendReqTransferCallFailed", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnHoldCallSuccess(int32_t a0, int32_t a1) {
    Record(38, "OnHoldCallSuccess", a0, a1);
}

void CRecordingCallRootSIP::OnHoldCallTrying(int32_t a0, int32_t a1) {
    Record(39, "OnHoldCallTrying", a0, a1);
}

// Two numbers and no text, unlike the failure hook that follows, so a check written for one does
// not fit the other.
void CRecordingCallRootSIP::OnHoldCallTimeout(int32_t a0, int32_t a1) {
    Record(40, "OnHoldCallTimeout", a0, a1);
}

void CRecordingCallRootSIP::OnHoldCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(41, "OnHoldCallFailed", a0, a1, a2, a3);
}

void CRecordingCallRootSIP::OnUnHoldCallSuccess(int32_t a0, int32_t a1) {
    Record(42, "OnUnHoldCallSuccess", a0, a1);
}

void CRecordingCallRootSIP::OnUnHoldCallTrying(int32_t a0, int32_t a1) {
    Record(43, "OnUnHoldCallTrying", a0, a1);
}

void CRecordingCallRootSIP::OnUnHoldCallTimeout(int32_t a0, int32_t a1) {
    Record(44, "OnUnHoldCallTimeout", a0, a1);
}

void CRecordingCallRootSIP::OnUnHoldCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(45, "OnUnHoldCallFailed", a0, a1, a2, a3);
}

// Slot 46 ends this root's table. It takes three numbers before the text, where the server root's
// slot 75 takes two.
void CRecordingCallRootSIP::OnErrorCodeCallSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3) {
    Record(46, "OnErrorCodeCallSIP", a0, a1, a2, a3);
}
