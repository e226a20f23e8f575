/*
 * Forwards the host's calls to the SIP layer thread through the bridge this object owns, its only
 * state. A typical method hands Relay a pointer to the layer member of the same name plus its own
 * arguments and returns the answer unchanged; arguments are not checked here. Some calls go
 * straight to the thread object and so skip Relay's failure report. AddLine, CloseCallSession and
 * SendChatMessageText add fixed arguments, and DialCallSession also announces the new session.
 * Initialize and UnInitialize are handled by the bridge itself and bracket the time in which
 * events reach the slots.
 */
#include "sip/layer/server_lib_pbx.h"

#include "sip/layer/layer_bridge.h"

namespace {

using T = CKezSIPLayerExThreadUI;

// Fixed values the interface adds before relaying.
constexpr int32_t kCloseReasonHost = 8;

}  // namespace

// The bridge receives this object while the subclass part is not built yet. The slots are pure
// virtual here, so none may be raised until the subclass constructor has taken over.
CKezServerLibPBX::CKezServerLibPBX() : bridge_(std::make_unique<CSIPLayerExBridge>(this)) {}

// Defaulted here and not in the header because unique_ptr needs the complete CSIPLayerExBridge
// type to delete it, and the header only forward-declares that class.
CKezServerLibPBX::~CKezServerLibPBX() = default;

// A call made through this pointer bypasses Relay, so the caller has to look at the result itself
// instead of waiting for OnKezError. The pointer is lent, not handed over: the caller must not
// delete it.
CKezSIPLayerExThreadUI* CKezServerLibPBX::LayerThread() const {
    return bridge_->Thread();
}

// Blocks the host's thread until the layer has answered, as does every method here that goes
// through Relay.
bool CKezServerLibPBX::AcceptCallSession(int32_t session, const char* callerName, const char* callerId,
                                         const char* dialNumber, int32_t peerType, const char* peerName,
                                         int32_t timeout, const char* pipe) {
    return bridge_->Relay(&T::AcceptCallSession, session, callerName, callerId, dialNumber, peerType,
                          peerName, timeout, pipe);
}
bool CKezServerLibPBX::AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName) {
    return bridge_->Relay(&T::AcceptChatMessage, chat, peerType, peerName);
}
bool CKezServerLibPBX::AcceptRegister(int32_t reg) {
    return bridge_->Relay(&T::AcceptRegister, reg);
}
bool CKezServerLibPBX::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return bridge_->Relay(&T::AddCustomHeaderSIP, kind, name, value);
}
bool CKezServerLibPBX::AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                               const char* authLogin, const char* authPassword, const char* realm,
                               const char* serverAddress, int32_t serverPort, const char* codecs) {
    // The layer's AddLine takes a text and a number between the server port and the codecs that
    // this interface does not offer, so both are fixed here for every line. Most of the arguments
    // are texts in a row: swapping two of them, say realm and serverAddress, still compiles, so
    // keep the order in step with the layer's declaration.
    return bridge_->Relay(&T::AddLine, line, type, displayName, userName, authLogin, authPassword, realm,
                          serverAddress, serverPort, "", -1, codecs);
}
bool CKezServerLibPBX::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return bridge_->Relay(&T::AddNetworkRouteRTP, assignedIp, routerIp);
}
bool CKezServerLibPBX::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return bridge_->Relay(&T::AddNetworkRouteSIP, assignedIp, routerIp);
}
bool CKezServerLibPBX::AddUser(const char* user, const char* password, const char* codecs) {
    return bridge_->Relay(&T::AddUser, user, password, codecs);
}
bool CKezServerLibPBX::AttachCallSession(int32_t session, int32_t leg, const char* target) {
    return bridge_->Relay(&T::AttachCallSession, session, leg, target);
}
bool CKezServerLibPBX::AttachRegister(int32_t reg, const char* user) {
    return bridge_->Relay(&T::AttachRegister, reg, user);
}
bool CKezServerLibPBX::AttackDetectBruteForceSIP(int32_t failures, int32_t interval) {
    return bridge_->Relay(&T::AttackDetectBruteForceSIP, failures, interval);
}
bool CKezServerLibPBX::AttackDetectFloodSIP(int32_t limit) {
    return bridge_->Relay(&T::AttackDetectFloodSIP, limit);
}
bool CKezServerLibPBX::AttackDetectScanSIP(const char* domain) {
    return bridge_->Relay(&T::AttackDetectScanSIP, domain);
}
bool CKezServerLibPBX::AudioSessionLost(int32_t session, int32_t leg, int32_t timeout) {
    return bridge_->Relay(&T::AudioSessionLost, session, leg, timeout);
}
bool CKezServerLibPBX::AuthRegister(int32_t reg) {
    return bridge_->Relay(&T::AuthRegister, reg);
}
// The layer's answer is returned as it is, and a false raises no OnKezError, so the return value
// is the host's only sign of failure. Listen comes before speak; both are bool, so a swap would go
// unnoticed by the compiler.
bool CKezServerLibPBX::CallSessionMuteVoice(int32_t session, int32_t leg, bool listen, bool speak) {
    return bridge_->Thread()->CallSessionMuteVoice(session, leg, listen, speak);
}
bool CKezServerLibPBX::CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason,
                                                     const char* contact) {
    return bridge_->Relay(&T::CallSessionSendStatusResponse, session, status, reason, contact);
}
bool CKezServerLibPBX::CloseCallSession(int32_t session) {
    // The layer's version takes a reason as well. The host cannot choose one, which lets reason 8
    // mark a close that was asked for through this interface.
    return bridge_->Relay(&T::CloseCallSession, session, kCloseReasonHost);
}
bool CKezServerLibPBX::ConnectToServerREC(int32_t session, int32_t leg, const char* callerName,
                                          const char* callerId, const char* dialNumber, int32_t peerType,
                                          const char* peerName, int32_t timeout) {
    return bridge_->Relay(&T::ConnectToServerREC, session, leg, callerName, callerId, dialNumber, peerType,
                          peerName, timeout);
}
// The result is a constant: nothing is read back from the layer, so true means only that the
// direct call has returned. CryptoMediaSDP works the same way.
bool CKezServerLibPBX::CryptoMediaNONE(bool forced) {
    bridge_->Thread()->CryptoMediaNONE(forced);
    return true;
}
bool CKezServerLibPBX::CryptoMediaSDP(bool forced) {
    bridge_->Thread()->CryptoMediaSDP(forced);
    return true;
}
bool CKezServerLibPBX::DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable,
                                       int32_t timeoutMs) {
    return bridge_->Relay(&T::DetectDigitDTMF, session, leg, type, enable, timeoutMs);
}
int32_t CKezServerLibPBX::DialCallSession(const char* callerName, const char* callerId,
                                          const char* dialNumber, int32_t peerType, const char* peerName,
                                          int32_t timeout, const char* pipe) {
    const int32_t session = bridge_->Relay(&T::DialCallSession, callerName, callerId, dialNumber, peerType,
                                           peerName, timeout, pipe);
    // Only a real id is registered; -1 means no session exists, and Relay has already reported the
    // error. AddSession raises OnCallSessionAdded before this method returns: if the layer answers
    // 17, the slot runs with (17, true) while the caller still waits for its 17. Slot code must
    // therefore take the id from its parameter, not from a variable the caller fills with the
    // result.
    if (session != -1) bridge_->AddSession(session, true);
    return session;
}
// Relay's return type follows the member it is given, so the same path that carries bool and
// int32_t answers brings back a text here. An empty text counts as the failure value.
CSysStringA CKezServerLibPBX::GetUserAgentNameCall(int32_t session, int32_t leg) {
    return bridge_->Relay(&T::GetUserAgentNameCall, session, leg);
}
// Goes to the bridge and not through Relay because the event window must belong to the calling
// thread. Relayed, it would be created on the layer thread and the slots would run there.
bool CKezServerLibPBX::Initialize(const char* realm) {
    return bridge_->Initialize(realm);
}
bool CKezServerLibPBX::MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType) {
    return bridge_->Relay(&T::MuteCallServerREC, session, leg, muteType);
}
bool CKezServerLibPBX::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return bridge_->Relay(&T::OpenNetworkTCP, listenIp, port);
}
bool CKezServerLibPBX::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return bridge_->Relay(&T::OpenNetworkTLS, listenIp, port, certificate);
}
bool CKezServerLibPBX::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return bridge_->Relay(&T::OpenNetworkUDP, listenIp, port);
}
bool CKezServerLibPBX::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return bridge_->Relay(&T::ParseHeaderSIP, activate, kind, header);
}
bool CKezServerLibPBX::RecordWavePauseToCallSession(int32_t session, int32_t leg, bool enable) {
    return bridge_->Relay(&T::RecordWavePauseToCallSession, session, leg, enable);
}
bool CKezServerLibPBX::RecordWaveSetCacheSize(int32_t size) {
    return bridge_->Relay(&T::RecordWaveSetCacheSize, size);
}
bool CKezServerLibPBX::RecordWaveStartToCallSession(int32_t session, int32_t leg, const char* file,
                                                    int32_t type) {
    return bridge_->Relay(&T::RecordWaveStartToCallSession, session, leg, file, type);
}
// Unlike the start and pause calls, this one does not pass through Relay, so a false result comes
// without OnKezError.
bool CKezServerLibPBX::RecordWaveStopToCallSession(int32_t session, int32_t leg) {
    return bridge_->Thread()->RecordWaveStopToCallSession(session, leg);
}
bool CKezServerLibPBX::RegisterLine(const char* line, int32_t expiry) {
    return bridge_->Relay(&T::RegisterLine, line, expiry);
}
bool CKezServerLibPBX::RegisterUserExpiry(int32_t expiry) {
    return bridge_->Relay(&T::RegisterUserExpiry, expiry);
}
bool CKezServerLibPBX::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    return bridge_->Relay(&T::RejectCallSession, session, status, reason);
}
bool CKezServerLibPBX::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return bridge_->Relay(&T::RejectRegister, reg, status, reason);
}
bool CKezServerLibPBX::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return bridge_->Relay(&T::RemoveCustomHeaderSIP, kind, name);
}
bool CKezServerLibPBX::RemoveCustomHeaderAllSIP(int32_t kind) {
    return bridge_->Relay(&T::RemoveCustomHeaderAllSIP, kind);
}
// Gives no sign of whether the line existed: there is no result, and the direct call raises no
// OnKezError. RemoveUser behaves alike.
void CKezServerLibPBX::RemoveLine(const char* line) {
    bridge_->Thread()->RemoveLine(line);
}
void CKezServerLibPBX::RemoveUser(const char* user) {
    bridge_->Thread()->RemoveUser(user);
}
int32_t CKezServerLibPBX::SendChatMessageText(const char* from, const char* to, const char* text,
                                              int32_t peerType, const char* peerName) {
    // The two leading flags are fixed for every message sent from here and have no counterpart in
    // this method's parameters. The result is an id, not a bool, so test it against -1: a plain
    // truth test would take the failure for success.
    return bridge_->Relay(&T::SendChatMessageText, true, false, from, to, text, peerType, peerName);
}
bool CKezServerLibPBX::SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit) {
    return bridge_->Relay(&T::SendDigitDTMF, session, leg, type, digit);
}
bool CKezServerLibPBX::SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target) {
    return bridge_->Relay(&T::SendReqTransferCallBlind, session, leg, target);
}
// Four int32_t in a row form two pairs, first the session and leg that get the request, then the
// session and leg they are to be transferred to. The compiler cannot notice swapped pairs.
bool CKezServerLibPBX::SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession,
                                                  int32_t targetLeg) {
    return bridge_->Relay(&T::SendReqTransferCallConsult, session, leg, targetSession, targetLeg);
}
bool CKezServerLibPBX::SetExtDataREC(int32_t session, int32_t leg, const char* data) {
    return bridge_->Relay(&T::SetExtDataREC, session, leg, data);
}
// The bounds are passed on as given, without a check of their order or range; the layer's answer
// decides.
bool CKezServerLibPBX::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return bridge_->Relay(&T::SetListenPortRangeRTP, firstPort, lastPort);
}
bool CKezServerLibPBX::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return bridge_->Relay(&T::SetNetworkMediaRTP, listenIp, startPort);
}
bool CKezServerLibPBX::SetSessionNameSDP(const char* name) {
    return bridge_->Relay(&T::SetSessionNameSDP, name);
}
bool CKezServerLibPBX::SetUserAgentName(const char* name) {
    return bridge_->Relay(&T::SetUserAgentName, name);
}
bool CKezServerLibPBX::StartKezTeleTick(int32_t tick, int32_t elapseMs) {
    return bridge_->Relay(&T::StartKezTeleTick, tick, elapseMs);
}
bool CKezServerLibPBX::StopKezTeleTick(int32_t tick) {
    return bridge_->Relay(&T::StopKezTeleTick, tick);
}
// Slots can run inside this call, since waiting events are delivered before the window goes. Call
// it on the host's thread while the subclass is still whole, and hold no lock that a slot also
// takes.
void CKezServerLibPBX::UnInitialize() {
    bridge_->UnInitialize();
}
bool CKezServerLibPBX::UnRegisterLine(const char* line) {
    return bridge_->Relay(&T::UnRegisterLine, line);
}
