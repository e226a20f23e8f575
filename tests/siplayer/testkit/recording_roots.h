/*
 * Gathers the events that two test doubles, one for the whole server and one per call session, get
 * through their overridden hooks. Both forward to a private Record() template, which ties the
 * root's index and the hook's slot and name to the arguments for a shared CHookLogSIP. The layer
 * thread adds records while the test thread queries or waits, so the log guards its state with a
 * mutex and signals changes through a condition variable. Several roots can share one log and so
 * one sequence of numbers. The roots hold the log by reference, so build it before them and
 * destroy it after them.
 */
#pragma once
// Feature roots that stand in for the layer's sixteen features in the tests: a
// recording root at a server or per-call index turns every hook it receives into one
// record (its root kind, index, slot, name and arguments, copied) and one JSON line, in
// one log that the test reads and waits on from its own thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sip/layer/call_session_root.h"
#include "sip/layer/server_root.h"
#include "tests/sipcore/testkit/call_arg.h"

// One delivered hook as plain values, so a copy stays usable after the hook has returned and its
// argument pointers have expired.
struct HookRecordSIP {
    uint64_t seq = 0;  // 1, 2, ... in delivery order
    std::string root;  // "server" or "call"
    // Index and slot start at -1, which no array position can have, so an unfilled record is not
    // mistaken for one from position 0.
    int32_t index = -1;
    int32_t slot = -1;
    std::string hook;
    CallArgsSIP args;
    // {"seq":..,"root":..,"index":..,"slot":..,"hook":..,"args":[..]}
    std::string Json() const;
};

// Thread-safe list of records, written by the roots and read by the test. Queries return copies
// instead of references, so the layer thread can go on adding while a test walks its result.
class CHookLogSIP {
  public:
    // Runs on the layer thread after each record was added (outside the log's lock).
    using React = std::function<void(const HookRecordSIP&)>;

    // Takes the record by value because the log keeps it. The number comes from the log and not
    // from the caller, which gives records from different roots one common order.
    void Add(HookRecordSIP record);
    // Set it before the hooks of interest can arrive, since the callback runs as part of adding a
    // record. Whatever it captures by reference must outlive its use by the layer thread.
    void SetReact(React react);
    // A snapshot: records added later do not appear in it, and a later Clear() does not empty it.
    std::vector<HookRecordSIP> Records() const;
    // Records of one hook, optionally of one root kind and index only.
    std::vector<HookRecordSIP> Named(const std::string& hook, const std::string& root = "",
                                     int32_t index = -1) const;
    // Takes the same filters as Named(). Several hook names, such as OnCallSessionHangup and
    // OnUserAdded, exist on both roots, so with the defaults a count can mix server and call
    // records. Pass the root kind when only one of them is meant.
    std::size_t CountNamed(const std::string& hook, const std::string& root = "", int32_t index = -1) const;
    // The predicate gets the whole list and not just the newest record, so it can test counts or
    // the order of several hooks. With the default limit, a condition that never comes true holds
    // the test for ten seconds. Do not wait from inside React: that blocks the layer thread, which
    // is the one delivering the hooks being waited for.
    bool WaitFor(const std::function<bool(const std::vector<HookRecordSIP>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Lets a test separate phases, so that later counts and waits do not match hooks from an
    // earlier step.
    void Clear();
    // The JSON lines, for failure messages and logs.
    std::string Text() const;

  private:
    // Mutable, like the condition variable, because the const queries and WaitFor() must lock too.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<HookRecordSIP> records_;
    // Last number given out: starting from 0, the first record gets 1 and the second 2.
    uint64_t seq_ = 0;
    // Called with the log's lock released, so the callback can query the log itself without
    // deadlocking on the non-recursive mutex.
    React react_;
};

// Server-level double. Marking the hooks override makes the compiler reject one whose signature no
// longer matches the base class, instead of letting it silently stop recording.
class CRecordingServerRootSIP final : public CKezTeleServerRoot {
  public:
    // Equals the number of hooks overridden below, spares included. Keep the two in step when a
    // hook is added or removed.
    static constexpr int kHookCount = 76;
    // Registers at `index`.
    CRecordingServerRootSIP(int32_t index, CHookLogSIP& log);

    void OnUnRegisterUser(const char* a0, bool a1) override;
    void OnRegisterUser(const char* a0, const char* a1, const char* a2, const char* a3, int32_t a4,
                        int32_t a5) override;
    void OnRegisterUserSuccess(const char* a0, const char* a1, int32_t a2, int32_t a3) override;
    void OnRegisterUserFailed(const char* a0, const char* a1, int32_t a2, int32_t a3, bool a4) override;
    void OnLineRegisterTrying(const char* a0) override;
    void OnLineRegisterFailed(const char* a0, int32_t a1, const char* a2) override;
    void OnLineRegisterSuccess(const char* a0) override;
    void OnLineUnRegisterTrying(const char* a0) override;
    void OnLineUnRegisterFailed(const char* a0, int32_t a1, const char* a2) override;
    void OnLineUnRegisterSuccess(const char* a0) override;
    void OnParseHeaderSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3, const char* a4) override;
    // Carries the same argument types as OnParseHeaderSIP, so only the hook name and slot tell the
    // two kinds of record apart.
    void OnParseHeaderCallSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3, const char* a4) override;
    void OnIncomingCallPeer(int32_t a0, const char* a1, const char* a2) override;
    void OnIncomingCallUser(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                            const char* a5, const char* a6, const char* a7, const char* a8,
                            int32_t a9) override;
    // Same argument list as OnIncomingCallUser: the call number, eight strings and a closing
    // integer.
    void OnIncomingCallLine(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                            const char* a5, const char* a6, const char* a7, const char* a8,
                            int32_t a9) override;
    void OnCallSessionCancelled(int32_t a0) override;
    void OnCallSessionLost(int32_t a0) override;
    void OnCallSessionConnecting(int32_t a0, int32_t a1, const char* a2) override;
    void OnCallSessionFailed(int32_t a0, int32_t a1, const char* a2, const char* a3) override;
    void OnIncomingCallConnected(int32_t a0) override;
    void OnOutgoingCallConnected(int32_t a0) override;
    void OnCallSessionHangup(int32_t a0) override;
    void OnTransferCallBlind(int32_t a0, const char* a1, const char* a2, const char* a3) override;
    void OnTransferCallConsult(int32_t a0, int32_t a1) override;
    void OnCallSessionTimeout(int32_t a0) override;
    void OnIncomingCallTimeout(int32_t a0) override;
    void OnChatMessageTextLine(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                               const char* a5, int32_t a6) override;
    void OnChatMessageTextUser(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                               const char* a5, int32_t a6) override;
    void OnChatTypingLine(int32_t a0, bool a1, const char* a2, const char* a3, const char* a4, const char* a5,
                          int32_t a6) override;
    void OnChatTypingUser(int32_t a0, bool a1, const char* a2, const char* a3, const char* a4, const char* a5,
                          int32_t a6) override;
    void OnPresenceNotifyLine(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                              int32_t a5) override;
    void OnPresenceNotifyUser(int32_t a0, const char* a1, const char* a2, const char* a3, const char* a4,
                              int32_t a5) override;
    void OnSubscribeTimeout(int32_t a0) override;
    void OnSubscribeFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnChatMessageSuccess(int32_t a0) override;
    void OnChatMessageFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnChatMessageTimeout(int32_t a0) override;
    void OnRemoteHoldCall(int32_t a0) override;
    void OnRemoteUnHoldCall(int32_t a0) override;
    // The number in a spare hook's name is its zero-based place in this list: 39 hooks are
    // declared before this one. Inserting or moving a hook above it breaks that match.
    void OnSpareHook39() override;
    void OnSpareHook40() override;
    void OnDiagnosticSendSIP(const char* a0, const char* a1, int32_t a2) override;
    void OnDiagnosticRecvSIP(const char* a0, const char* a1, int32_t a2) override;
    void OnKezTeleTick(int32_t a0) override;
    void OnDetectedDigitDTMF(int32_t a0, int32_t a1, int32_t a2, int32_t a3) override;
    void OnPlayWaveDone(int32_t a0, int32_t a1) override;
    // The block arrives by reference, so its bytes have to be copied into the record before the
    // hook returns; the test reads them later on another thread.
    void OnCallSessionRecordedWaveREC(int32_t a0, const CSysByteBlock& a1) override;
    void OnEarlyMediaStarted(int32_t a0, int32_t a1) override;
    void OnEarlyMediaStopped(int32_t a0, int32_t a1) override;
    // Again the zero-based place: 49 hooks come before it.
    void OnSpareHook49() override;
    void OnUserAdded(const char* a0) override;
    void OnUserRemoved(const char* a0) override;
    void OnCallClosed(int32_t a0) override;
    void OnServerConnectingREC(int32_t a0, int32_t a1, const char* a2) override;
    void OnServerConnectedREC(int32_t a0) override;
    void OnServerFailedREC(int32_t a0, int32_t a1, const char* a2) override;
    void OnServerTimeoutREC(int32_t a0) override;
    void OnServerHungupREC(int32_t a0) override;
    void OnSendReqTransferCallTimeout(int32_t a0) override;
    void OnSendReqTransferCallAccepted(int32_t a0) override;
    void OnSendReqTransferCallFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnHoldCallSuccess(int32_t a0) override;
    void OnHoldCallTrying(int32_t a0) override;
    // Has a code and a text here, while the per-call hook of the same name has two integers only,
    // so expected argument lists cannot be shared between the roots.
    void OnHoldCallTimeout(int32_t a0, int32_t a1, const char* a2) override;
    void OnHoldCallFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnUnHoldCallSuccess(int32_t a0) override;
    void OnUnHoldCallTrying(int32_t a0) override;
    void OnUnHoldCallTimeout(int32_t a0, int32_t a1, const char* a2) override;
    void OnUnHoldCallFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnAttackDetectedScanSIP(const char* a0, const char* a1, int32_t a2, int32_t a3) override;
    void OnAttackDetectedFloodSIP(const char* a0, int32_t a1, int32_t a2) override;
    void OnAttackDetectedBruteForceSIP(const char* a0, int32_t a1, const char* a2, int32_t a3,
                                       int32_t a4) override;
    void OnSendNotifySuccess(int32_t a0) override;
    void OnSendNotifyFailed(int32_t a0, int32_t a1, const char* a2) override;
    void OnErrorCodeSIP(int32_t a0, const char* a1) override;
    void OnErrorCodeCallSIP(int32_t a0, int32_t a1, const char* a2) override;

  private:
    // Variadic because hooks differ in argument count and mix integers, bools, strings and byte
    // blocks. The arguments are bound by reference and are good only during the call. The body is
    // not in this header, so the source that defines it must also hold the hooks that instantiate
    // it.
    template <class... A>
    void Record(int32_t slot, const char* hook, const A&... args);

    int32_t index_;
    // Not owned. A hook that arrives after the log is gone would write through a dangling
    // reference.
    CHookLogSIP& log_;
};

// Per-call double. Many hooks share a name with a server hook but take one more integer, for
// example OnCallSessionHangup with two instead of one.
class CRecordingCallRootSIP final : public CKezTeleCallSessionRoot {
  public:
    // Equals the number of overrides below, spares included, and is separate from the server
    // root's count.
    static constexpr int kHookCount = 47;
    // Registers at per-call `index` of the call-session object.
    CRecordingCallRootSIP(int32_t index, CHookLogSIP& log);

    void OnIncomingCallPeer(int32_t a0, const char* a1, const char* a2) override;
    void OnParseHeaderCallSIP(int32_t a0, int32_t a1, int32_t a2, int32_t a3, const char* a4,
                              const char* a5) override;
    void OnIncomingCall(int32_t a0, const char* a1, const char* a2, const char* a3, int32_t a4,
                        const char* a5, const char* a6, const char* a7, int32_t a8) override;
    void OnCallSessionCancelled(int32_t a0) override;
    void OnCallSessionConnecting(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnCallSessionFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3, const char* a4) override;
    // Keeps a single integer, unlike OnOutgoingCallConnected, which takes two here.
    void OnIncomingCallConnected(int32_t a0) override;
    void OnOutgoingCallConnected(int32_t a0, int32_t a1) override;
    void OnIncomingCallTimeout(int32_t a0, int32_t a1) override;
    void OnCallSessionTimeout(int32_t a0, int32_t a1) override;
    void OnCallSessionLost(int32_t a0, int32_t a1) override;
    void OnCallSessionHangup(int32_t a0, int32_t a1) override;
    void OnRemoteHoldCall(int32_t a0, int32_t a1) override;
    void OnRemoteUnHoldCall(int32_t a0, int32_t a1) override;
    void OnTransferCallBlind(int32_t a0, int32_t a1, const char* a2, const char* a3, const char* a4) override;
    // Much wider than the server form: four integers and three strings against two integers.
    void OnTransferCallConsult(int32_t a0, int32_t a1, int32_t a2, int32_t a3, const char* a4, const char* a5,
                               const char* a6) override;
    void OnDetectedDigitDTMF(int32_t a0, int32_t a1, int32_t a2, int32_t a3, int32_t a4) override;
    void OnPlayWaveDone(int32_t a0, int32_t a1, int32_t a2) override;
    void OnCallSessionRecordedWaveREC(int32_t a0, int32_t a1, const CSysByteBlock& a2) override;
    void OnEarlyMediaStarted(int32_t a0, int32_t a1, int32_t a2) override;
    void OnEarlyMediaStopped(int32_t a0, int32_t a1, int32_t a2) override;
    void OnCallLegCreated(bool a0, int32_t a1, int32_t a2, int32_t a3, const char* a4) override;
    // As on the server root, the number is the zero-based place, here after 22 hooks. This list
    // has its own numbering, so one hook name can have different places on the two roots.
    void OnSpareHook22() override;
    void OnCallLegClosed(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnSpareHook24() override;
    void OnSpareHook25() override;
    void OnCallSessionEnded(int32_t a0, int32_t a1, int32_t a2) override;
    void OnCallSessionClosed(int32_t a0, int32_t a1, int32_t a2) override;
    // Takes no leading integer, unlike the call hooks around it; its one argument is a string, as
    // on the server root.
    void OnUserAdded(const char* a0) override;
    void OnUserRemoved(const char* a0) override;
    void OnServerConnectingREC(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnServerConnectedREC(int32_t a0, int32_t a1) override;
    void OnServerFailedREC(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnServerTimeoutREC(int32_t a0, int32_t a1) override;
    void OnServerHungupREC(int32_t a0, int32_t a1) override;
    void OnSendReqTransferCallTimeout(int32_t a0, int32_t a1) override;
    void OnSendReqTransferCallAccepted(int32_t a0, int32_t a1) override;
    void OnSendReqTransferCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnHoldCallSuccess(int32_t a0, int32_t a1) override;
    void OnHoldCallTrying(int32_t a0, int32_t a1) override;
    void OnHoldCallTimeout(int32_t a0, int32_t a1) override;
    void OnHoldCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnUnHoldCallSuccess(int32_t a0, int32_t a1) override;
    void OnUnHoldCallTrying(int32_t a0, int32_t a1) override;
    void OnUnHoldCallTimeout(int32_t a0, int32_t a1) override;
    void OnUnHoldCallFailed(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;
    void OnErrorCodeCallSIP(int32_t a0, int32_t a1, int32_t a2, const char* a3) override;

  private:
    // Same contract as the server root's Record(), kept separate because the root kind in the
    // record differs.
    template <class... A>
    void Record(int32_t slot, const char* hook, const A&... args);

    int32_t index_;
    CHookLogSIP& log_;
};
