/*
 * Turns callbacks of the PBX interface into plain text that a test can compare. An override hands
 * its arguments to Log(), which formats them through the Put() overload for their type and appends
 * one entry to events. A test builds the object on the thread that will drive the host side, runs
 * its scenario, then reads events directly or through Named(). The vector and the remembered
 * thread id are the only state here, and no lock guards them, so reading belongs on the host
 * thread too.
 */
#pragma once
// The PBX interface with every slot recorded as one line "Name(arg,arg,...)", for tests
// that drive the whole SIP layer from a host thread. Slots run on the host's thread only;
// a slot raised elsewhere is recorded as "wrong thread".

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "runtime/byte_buffer.h"
#include "sip/layer/server_lib_pbx.h"

namespace siplayertest {

// Overrides only record and never answer or call back into the base class, so a scenario moves on
// only by what the test itself calls. The entry name is the method name without its "On" prefix:
// OnCallSessionLost is logged as "CallSessionLost(...)". A new slot needs the same one-line
// override, otherwise its calls leave no trace in events.
class CRecordingPBX : public CKezServerLibPBX {
  public:
    // The constructing thread becomes the host thread for the whole life of the object. Building
    // it on one thread and driving it from another would mark the entries "wrong thread".
    CRecordingPBX() : host_(std::this_thread::get_id()) {}
    // Delivers what still waits while the slots are still there.
    ~CRecordingPBX() override { UnInitialize(); }

    // Entries stand in the order the slots ran. The vector still exists while the destructor body
    // runs, so slots delivered by UnInitialize() there can append to it, but those last entries
    // vanish with the object. A test that wants to check them has to have them delivered before
    // destruction.
    std::vector<std::string> events;

    // Lines naming `slot`.
    std::vector<std::string> Named(const std::string& slot) const {
        // The opening bracket is part of the comparison, so a name matches only in full. For
        // "RegisterUser" the first 13 characters must be "RegisterUser("; "RegisterUserSuccess("
        // has an "S" in that place and is left out. Entries marked "wrong thread" start with other
        // text and are not found either, so a count from here covers host-thread calls only.
        std::vector<std::string> out;
        // Walks from oldest to newest and copies, so the result keeps the order of events and
        // stays valid when later slots grow the vector.
        for (const auto& e : events)
            if (e.compare(0, slot.size() + 1, slot + "(") == 0) out.push_back(e);
        return out;
    }

    // clang-format off
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* fromIp, int32_t fromPort, int32_t regId) override { Log("RegisterUser", user, domain, userAgent, fromIp, fromPort, regId); }
    void OnRegisterUserSuccess(const char* user, const char* fromIp, int32_t fromPort, int32_t regId) override { Log("RegisterUserSuccess", user, fromIp, fromPort, regId); }
    // The trailing flag is logged as a word, so a failed registration ends in ",true)" or
    // ",false)", never in 1 or 0.
    void OnRegisterUserFailed(const char* user, const char* fromIp, int32_t fromPort, int32_t regId, bool alias) override { Log("RegisterUserFailed", user, fromIp, fromPort, regId, alias); }
    void OnUnRegisterUser(const char* user, bool alias) override { Log("UnRegisterUser", user, alias); }
    void OnCallSessionConnecting(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("CallSessionConnecting", session, leg, status, reason); }
    void OnCallSessionFailed(int32_t session, int32_t leg, int32_t status, const char* reason, const char* contact) override { Log("CallSessionFailed", session, leg, status, reason, contact); }
    void OnCallSessionConnected(int32_t session) override { Log("CallSessionConnected", session); }
    // This form has no session or leg. The per-call form below has its own name,
    // "ParseHeaderCallSIP", and puts those two first, so the header number is the third value here
    // and the fourth there.
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name, const char* value) override { Log("ParseHeaderSIP", resource, kind, header, name, value); }
    void OnParseHeaderCallSIP(int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name, const char* value) override { Log("ParseHeaderCallSIP", session, leg, kind, header, name, value); }
    void OnCallSessionCreated(int32_t session, const char* lineName, const char* userName) override { Log("CallSessionCreated", session, lineName, userName); }
    void OnIncomingCall(int32_t session, const char* callerName, const char* callerId, const char* dialNumber, int32_t fromPeerType, const char* fromPeerName, const char* userAgent, const char* fromIp, int32_t fromPort) override { Log("IncomingCall", session, callerName, callerId, dialNumber, fromPeerType, fromPeerName, userAgent, fromIp, fromPort); }
    void OnCallSessionAdded(int32_t session, bool dialled) override { Log("CallSessionAdded", session, dialled); }
    void OnCallSessionClosed(int32_t session, int32_t closingLeg, int32_t reason) override { Log("CallSessionClosed", session, closingLeg, reason); }
    void OnCallSessionLost(int32_t session, int32_t leg) override { Log("CallSessionLost", session, leg); }
    void OnCallSessionHangup(int32_t session, int32_t leg) override { Log("CallSessionHangup", session, leg); }
    void OnCallSessionTimeout(int32_t session, int32_t leg) override { Log("CallSessionTimeout", session, leg); }
    void OnCallSessionCancelled(int32_t session) override { Log("CallSessionCancelled", session); }
    void OnRemoteHoldCall(int32_t session, int32_t leg) override { Log("RemoteHoldCall", session, leg); }
    void OnRemoteUnHoldCall(int32_t session, int32_t leg) override { Log("RemoteUnHoldCall", session, leg); }
    void OnTransferCallBlind(int32_t session, int32_t leg, const char* text0, const char* text1, const char* text2) override { Log("TransferCallBlind", session, leg, text0, text1, text2); }
    // Nine values go out in signature order: the session, five numbers, then three texts. Expected
    // strings in tests depend on this order, so swapping two arguments here changes them without
    // any compile error.
    void OnTransferCallConsult(int32_t session, int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5, const char* text0, const char* text1, const char* text2) override { Log("TransferCallConsult", session, value1, value2, value3, value4, value5, text0, text1, text2); }
    void OnTransferCallConnecting(int32_t session, int32_t leg, bool flag, int32_t status, const char* reason) override { Log("TransferCallConnecting", session, leg, flag, status, reason); }
    // The flag sits between leg and status. Session 3, leg 2, true, 486 and "Busy" give
    // "TransferCallFailed(3,2,true,486,Busy)".
    void OnTransferCallFailed(int32_t session, int32_t leg, bool flag, int32_t status, const char* reason) override { Log("TransferCallFailed", session, leg, flag, status, reason); }
    void OnTransferCallTimeout(int32_t session, int32_t leg, bool flag) override { Log("TransferCallTimeout", session, leg, flag); }
    void OnTransferCallConnected(int32_t session, int32_t leg) override { Log("TransferCallConnected", session, leg); }
    void OnLineRegisterTrying(const char* line) override { Log("LineRegisterTrying", line); }
    void OnLineRegisterFailed(const char* line, int32_t status, const char* reason) override { Log("LineRegisterFailed", line, status, reason); }
    void OnLineRegisterSuccess(const char* line) override { Log("LineRegisterSuccess", line); }
    void OnLineUnRegisterTrying(const char* line) override { Log("LineUnRegisterTrying", line); }
    void OnLineUnRegisterFailed(const char* line, int32_t status, const char* reason) override { Log("LineUnRegisterFailed", line, status, reason); }
    void OnLineUnRegisterSuccess(const char* line) override { Log("LineUnRegisterSuccess", line); }
    // Message text is written raw. A comma inside it looks like an argument separator, so compare
    // the complete entry instead of splitting it at commas.
    void OnChatMessageText(int32_t chat, const char* from, const char* to, const char* text, int32_t fromPeerType, const char* fromPeerName, const char* fromIp, int32_t fromPort) override { Log("ChatMessageText", chat, from, to, text, fromPeerType, fromPeerName, fromIp, fromPort); }
    void OnChatTypingText(int32_t chat, const char* from, const char* to, bool active, int32_t fromPeerType, const char* fromPeerName, const char* fromIp, int32_t fromPort) override { Log("ChatTypingText", chat, from, to, active, fromPeerType, fromPeerName, fromIp, fromPort); }
    void OnPresenceNotify(int32_t id, const char* text0, const char* text1, int32_t value1, const char* text2, const char* text3, int32_t value2) override { Log("PresenceNotify", id, text0, text1, value1, text2, text3, value2); }
    void OnSubscribeTimeout(int32_t id) override { Log("SubscribeTimeout", id); }
    void OnSubscribeFailed(int32_t id, int32_t status, const char* reason) override { Log("SubscribeFailed", id, status, reason); }
    void OnChatMessageSuccess(int32_t chat) override { Log("ChatMessageSuccess", chat); }
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason) override { Log("ChatMessageFailed", chat, status, reason); }
    void OnChatMessageTimeout(int32_t chat) override { Log("ChatMessageTimeout", chat); }
    // The text comes first and keeps its line breaks, so one entry may span several printed lines
    // while still being one element of events.
    void OnDiagnosticSendSIP(const char* text, const char* address, int32_t port) override { Log("DiagnosticSendSIP", text, address, port); }
    void OnDiagnosticRecvSIP(const char* text, const char* address, int32_t port) override { Log("DiagnosticRecvSIP", text, address, port); }
    void OnDetectedDigitDTMF(int32_t session, int32_t leg, const char* digits, int32_t type) override { Log("DetectedDigitDTMF", session, leg, digits, type); }
    // Ticks land in the same vector as the call events, so a test that compares positions or the
    // total size must allow for them or select by name.
    void OnKezTeleTick(int32_t tick) override { Log("KezTeleTick", tick); }
    void OnEarlyMediaStarted(int32_t session, int32_t leg, int32_t value) override { Log("EarlyMediaStarted", session, leg, value); }
    void OnEarlyMediaStopped(int32_t session, int32_t leg, int32_t value) override { Log("EarlyMediaStopped", session, leg, value); }
    void OnPlayWaveDone(int32_t session, int32_t leg, int32_t value) override { Log("PlayWaveDone", session, leg, value); }
    // Only the size and tag of the block reach the entry, so two recordings with equal size and
    // tag look the same in the log.
    void OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) override { Log("CallSessionRecordedWaveREC", session, leg, wave); }
    void OnCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) override { Log("CallSessionErrorLog", session, leg, code, text); }
    void OnKezErrorLog(const char* function, int32_t code, const char* text) override { Log("KezErrorLog", function, code, text); }
    void OnServerEventSIP(int32_t value0, int32_t value1) override { Log("ServerEventSIP", value0, value1); }
    void OnServerConnectingREC(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("ServerConnectingREC", session, leg, status, reason); }
    void OnServerConnectedREC(int32_t session, int32_t leg) override { Log("ServerConnectedREC", session, leg); }
    void OnServerFailedREC(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("ServerFailedREC", session, leg, status, reason); }
    void OnServerTimeoutREC(int32_t session, int32_t leg) override { Log("ServerTimeoutREC", session, leg); }
    void OnServerHungupREC(int32_t session, int32_t leg) override { Log("ServerHungupREC", session, leg); }
    void OnSendReqTransferCallTimeout(int32_t session, int32_t leg) override { Log("SendReqTransferCallTimeout", session, leg); }
    void OnSendReqTransferCallAccepted(int32_t session, int32_t leg) override { Log("SendReqTransferCallAccepted", session, leg); }
    void OnSendReqTransferCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("SendReqTransferCallFailed", session, leg, status, reason); }
    void OnHoldCallSuccess(int32_t session, int32_t leg) override { Log("HoldCallSuccess", session, leg); }
    void OnHoldCallTrying(int32_t session, int32_t leg) override { Log("HoldCallTrying", session, leg); }
    void OnHoldCallTimeout(int32_t session, int32_t leg) override { Log("HoldCallTimeout", session, leg); }
    void OnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("HoldCallFailed", session, leg, status, reason); }
    void OnUnHoldCallSuccess(int32_t session, int32_t leg) override { Log("UnHoldCallSuccess", session, leg); }
    void OnUnHoldCallTrying(int32_t session, int32_t leg) override { Log("UnHoldCallTrying", session, leg); }
    void OnUnHoldCallTimeout(int32_t session, int32_t leg) override { Log("UnHoldCallTimeout", session, leg); }
    void OnUnHoldCallFailed(int32_t session, int32_t leg, int32_t status, const char* reason) override { Log("UnHoldCallFailed", session, leg, status, reason); }
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port, int32_t addressType) override { Log("AttackDetectedScanSIP", method, address, port, addressType); }
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) override { Log("AttackDetectedFloodSIP", address, port, addressType); }
    // The failure count stands between method and address, unlike the scan entry above, where the
    // address follows the method directly.
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address, int32_t port, int32_t addressType) override { Log("AttackDetectedBruteForceSIP", method, failures, address, port, addressType); }
    void OnSendNotifySuccess(int32_t id) override { Log("SendNotifySuccess", id); }
    void OnSendNotifyFailed(int32_t id, int32_t status, const char* reason) override { Log("SendNotifyFailed", id, status, reason); }
    void OnKezError(int32_t code, const char* text) override { Log("KezError", code, text); }
    // clang-format on

  private:
    // A null pointer gets a visible mark, which keeps it apart from an empty string that adds
    // nothing: null gives "LineRegisterTrying(<null>)", empty gives "LineRegisterTrying()".
    // Appending a null pointer to std::string directly would be undefined behaviour.
    static void Put(std::string& s, const char* v) { s += v ? v : "<null>"; }
    // Pointers would also convert to bool, but the const char* overload is an exact match and
    // wins. Without it, texts would be logged as "true".
    static void Put(std::string& s, bool v) { s += v ? "true" : "false"; }
    // Prints plain signed decimal, so -1 appears as "-1". A slot with a new argument type needs
    // its own overload: an int64_t, for instance, would be ambiguous between this one and the bool
    // one.
    static void Put(std::string& s, int32_t v) { s += std::to_string(v); }
    // A block of 320 bytes with tag 8 becomes "bytes:320/8"; the content is not printed, which
    // keeps entries short.
    static void Put(std::string& s, const CSysByteBlock& v) {
        s += "bytes:" + std::to_string(v.GetSize()) + "/" + std::to_string(v.GetTag());
    }
    // The fold expression visits the arguments from left to right. The first adds no comma and
    // clears the flag, and each later one puts a comma before itself. Values 7, 1, 486, "Busy" and
    // a null contact under "CallSessionFailed" give "CallSessionFailed(7,1,486,Busy,<null>)".
    template <class... A>
    void Log(const char* name, const A&... args) {
        std::string line = name;
        line += '(';
        bool first = true;
        ((line += first ? "" : ",", first = false, Put(line, args)), ...);
        line += ')';
        // The mark goes in front of the finished line, so the arguments stay readable and the
        // entry no longer equals the string a test expects.
        if (std::this_thread::get_id() != host_) line = "wrong thread " + line;
        events.push_back(std::move(line));
    }
    // Set once in the constructor and only compared afterwards.
    std::thread::id host_;
};

}  // namespace siplayertest
