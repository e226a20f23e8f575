/*
 * Splits capture from storage. An abstract owner builds a record for each callback and hands it to
 * one virtual method; a separate log stores records under a mutex and lets other threads wait on
 * them; a concrete owner joins the two and can react to what it receives. The log is created first
 * and passed in by reference, so a test can keep reading it independently of the owner, and it
 * must outlive that owner. Records are plain values, copied into the log and copied again for
 * readers.
 */
#pragma once
// An owner of the facade that turns each of the 74 callbacks into one record: its
// number in the callback order, its name, the thread it ran on and its arguments (copied,
// since the core frees them when the callback returns).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sip/core/server_lib_sip.h"
#include "tests/sipcore/testkit/call_arg.h"

// Plain value with no pointer back to the owner. The defaults mark a record that Record has not
// filled: real ones start at seq 1 and index 0.
struct CallbackRecordSIP {
    uint64_t seq = 0;    // 1, 2, ... in delivery order
    int64_t timeNs = 0;  // CLOCK_MONOTONIC at delivery
    int index = -1;      // 0 to 73
    // Same text as the method name, and the key that Named and CountNamed compare.
    std::string name;
    // Name of the delivering thread, taken during the callback, so a test can check where the
    // callback ran.
    std::string thread;
    CallArgsSIP args;
};

// Still abstract: a subclass supplies OnCallback and thereby decides what becomes of a record,
// without overriding the callbacks one by one.
class CRecordingOwnerSIP : public CKezServerLibSIP {
  public:
    // Indexes run from 0 to one less than this. It is a separate constant that nothing derives
    // from the overrides, so it changes by hand along with them.
    static constexpr int kCallbackCount = 74;

    // Takes the factory by value and moves it into the base, so a caller can pass a temporary or
    // give up its own.
    explicit CRecordingOwnerSIP(MainServerFactorySIP factory) : CKezServerLibSIP(std::move(factory)) {}

    // The override keyword matters on this list: if a signature in the base changes, the build
    // stops here instead of leaving a method that is no longer called and a callback that goes
    // unrecorded.
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort, int32_t regId) override;
    void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                               int32_t regId) override;
    void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId,
                              bool alias) override;
    void OnUnRegisterUser(const char* user, bool alias) override;
    void OnLineRegisterTrying(int32_t line) override;
    void OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) override;
    void OnLineRegisterSuccess(int32_t line) override;
    void OnLineUnRegisterTrying(int32_t line) override;
    void OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) override;
    void OnLineUnRegisterSuccess(int32_t line) override;
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value) override;
    void OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                              const char* value) override;
    void OnIncomingCallPeer(int32_t call, int32_t line, const char* user) override;
    void OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs) override;
    void OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs) override;
    void OnCallSessionCancelled(int32_t call) override;
    void OnOutgoingCallConnected(int32_t call) override;
    void OnIncomingCallConnected(int32_t call) override;
    void OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) override;
    void OnCallSessionFailed(int32_t call, int32_t status, const char* reason, const char* contact) override;
    void OnPlayWaveDone(int32_t wave, int32_t call) override;
    void OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) override;
    void OnCallSessionLost(int32_t call) override;
    void OnTransferCallBlind(int32_t call, const char* referredByUser, const char* referToUser,
                             const char* referTo) override;
    void OnTransferCallConsult(int32_t call, int32_t otherCall) override;
    void OnRemoteHoldCall(int32_t call) override;
    void OnRemoteUnHoldCall(int32_t call) override;
    void OnCallSessionTimeout(int32_t call) override;
    void OnIncomingCallTimeout(int32_t call) override;
    void OnKezTeleTick(int32_t tick) override;
    void OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) override;
    void OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) override;
    void OnSendReqTransferCallTimeout(int32_t call) override;
    void OnSendReqTransferCallAccepted(int32_t call) override;
    void OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) override;
    void OnHoldCallSuccess(int32_t call) override;
    void OnHoldCallTrying(int32_t call) override;
    void OnHoldCallTimeout(int32_t call, int32_t status, const char* reason) override;
    void OnHoldCallFailed(int32_t call, int32_t status, const char* reason) override;
    void OnUnHoldCallSuccess(int32_t call) override;
    void OnUnHoldCallTrying(int32_t call) override;
    void OnUnHoldCallTimeout(int32_t call, int32_t status, const char* reason) override;
    void OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) override;
    // Takes the block by reference, valid for the length of the call like the strings, so a test
    // reads the recording from the record's arguments.
    void OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) override;
    void OnChatMessageSuccess(int32_t chat, const char* text) override;
    void OnChatMessageTimeout(int32_t chat, const char* text) override;
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason, const char* text) override;
    void OnChatMessageTrying(int32_t chat, int32_t status, const char* reason, const char* text) override;
    void OnChatTypingSuccess(int32_t chat, bool active) override;
    void OnChatTypingTimeout(int32_t chat, bool active) override;
    void OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason) override;
    void OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason) override;
    void OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort) override;
    void OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser, const char* toUser,
                          const char* fromHeader, const char* toHeader, const char* sourceIp,
                          int32_t sourcePort) override;
    void OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                          const char* toUser, const char* fromHeader, const char* toHeader,
                          const char* sourceIp, int32_t sourcePort) override;
    void OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser, const char* toUser,
                              const char* fromHeader, const char* toHeader, const char* sourceIp,
                              int32_t sourcePort) override;
    void OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                              const char* toUser, const char* fromHeader, const char* toHeader,
                              const char* sourceIp, int32_t sourcePort) override;
    void OnSubscribeTimeout(int32_t subscription) override;
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) override;
    void OnServerConnectingREC(int32_t call, int32_t status, const char* reason) override;
    void OnServerConnectedREC(int32_t call) override;
    void OnServerFailedREC(int32_t call, int32_t status, const char* reason) override;
    void OnServerTimeoutREC(int32_t call) override;
    void OnServerHungupREC(int32_t call) override;
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                 int32_t addressType) override;
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) override;
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                       int32_t port, int32_t addressType) override;
    void OnCallSessionHangup(int32_t call) override;
    void OnCallClosed(int32_t call) override;
    void OnCallReleased(int32_t call) override;
    void OnSendNotifySuccess(int32_t notify) override;
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) override;
    void OnErrorCodeSIP(int32_t call, int32_t code, const char* text) override;

  protected:
    // Every callback ends here, on the owner's thread.
    virtual void OnCallback(CallbackRecordSIP& record) = 0;

  private:
    // Private, so subclasses receive finished records and cannot number their own. Its body is in
    // the source file, which is enough because the calls are there too.
    template <class... A>
    void Record(int index, const char* name, const A&... args);

    // Number of the last record made. Each owner has its own, so two owners writing to one log can
    // produce equal numbers; there the position in the log gives the order.
    uint64_t seq_ = 0;
};

// A record of callbacks that other threads can read and wait on.
class CCallbackLogSIP {
  public:
    // Stores a copy, so the caller's record may go away as soon as this returns.
    void Add(const CallbackRecordSIP& record);
    // Copies every record with its arguments; for a size alone Count is cheaper.
    std::vector<CallbackRecordSIP> Records() const;
    std::vector<CallbackRecordSIP> Named(const std::string& name) const;
    // True only for the moment of the call, as another record may follow at once. To wait for a
    // number use WaitCount instead of polling this.
    std::size_t Count() const;
    std::size_t CountNamed(const std::string& name) const;
    // Waits until `pred` (over the records, under the lock) holds; false after `timeout`.
    bool WaitFor(const std::function<bool(const std::vector<CallbackRecordSIP>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Counts records of every name since the last Clear. For a count of one name, give WaitFor a
    // predicate that checks it.
    bool WaitCount(std::size_t count,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) const;
    // Separates the phases of a test. A callback still on its way can be added right after it, so
    // wait for the earlier phase to finish first.
    void Clear();
    // One line per record, for failure messages.
    std::string Text() const;

  private:
    // Guards records_. Mutable, like the condition variable, because the const readers and waits
    // have to lock it.
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    // In order of arrival. Grows with every callback until Clear, with no upper limit.
    std::vector<CallbackRecordSIP> records_;
};

// The owner the gtests use: records every callback in a log, then runs `react` (which
// may call the facade) when set.
class CLoggingOwnerSIP : public CRecordingOwnerSIP {
  public:
    using React = std::function<void(CLoggingOwnerSIP&, const CallbackRecordSIP&)>;
    // An omitted reaction becomes an empty function, which means record only. The reaction is
    // fixed at construction, so it needs no lock against running callbacks.
    CLoggingOwnerSIP(MainServerFactorySIP factory, CCallbackLogSIP& log, React react = {})
        : CRecordingOwnerSIP(std::move(factory)), log_(log), react_(std::move(react)) {}

  protected:
    // Runs on the delivering thread, so a slow reaction holds up the return from the callback.
    void OnCallback(CallbackRecordSIP& record) override;

  private:
    // Not owned: the log has to stay alive as long as this owner can still deliver callbacks.
    CCallbackLogSIP& log_;
    // Gets the owner as its first argument, so it can call the facade without capturing an object
    // that does not exist yet when the function is written. Whatever else it captures by reference
    // must outlive the callbacks.
    React react_;
};
