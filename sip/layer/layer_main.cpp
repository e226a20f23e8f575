/*
 * Carries out the SIP layer's operations by handing each to the feature object that implements it.
 * Build creates the features in a fixed order, Teardown destroys them in the same order, and
 * UnInitialize uses both to return to a fresh set. Many operations pass their result through Keep,
 * which saves the feature's error code in lastError_ when the result means failure. Success leaves
 * lastError_ as it was, so the code is worth reading only right after a failure that stores one.
 * The feature pointers are used without a null check, so operations need a finished Build.
 */
#include "sip/layer/layer_main.h"

#include "sip/layer/call_features.h"
#include "sip/layer/call_session_sip.h"
#include "sip/layer/digit_dtmf.h"
#include "sip/layer/layer_codes.h"
#include "sip/layer/server_features.h"

namespace {

// Creates a feature and gives it its owner at once: its constructor registers it with the
// core adapter or the call-session object, and events may reach it from then on.
template <class Feature>
void Make(std::unique_ptr<Feature>& slot, CSIPLayerExMain* owner) {
    // The assignment would destroy a feature still in the slot only after the new one had been
    // constructed. Build therefore empties the slots first, so that an old and a new feature don't
    // exist side by side.
    slot = std::make_unique<Feature>();
    slot->SetOwner(owner);
}

}  // namespace

// The features exist once this returns, but the bridge is handed over only by Initialize.
CSIPLayerExMain::CSIPLayerExMain() {
    Build();
}

// Called explicitly because the members' own destructors would run in reverse order of
// declaration, not in the order Teardown sets.
CSIPLayerExMain::~CSIPLayerExMain() {
    Teardown();
}

// Serves the first construction and also the restart in UnInitialize.
void CSIPLayerExMain::Build() {
    // Returns at once when no set has been built; otherwise the old features are gone before the
    // first new one is made.
    Teardown();
    // The first server-level feature brings up the thread's core adapter, the core and its
    // server thread; the first per-call feature brings up the call-session object.
    Make(mainSip_, this);
    Make(callSip_, this);
    Make(registerSip_, this);
    Make(lineSip_, this);
    Make(chatSip_, this);
    Make(diagnosticLog_, this);
    Make(tick_, this);
    Make(holdCall_, this);
    Make(transferCall_, this);
    Make(digitDtmf_, this);
    Make(dialTone_, this);
    Make(callMain_, this);
    Make(playCall_, this);
    Make(recordCall_, this);
    Make(serverRec_, this);
    // A feature added to this list needs its reset in Teardown at the matching place.
    Make(notifySip_, this);
    // Set after the last Make, so that Teardown works on a complete set.
    built_ = true;
}

void CSIPLayerExMain::Teardown() {
    if (!built_) return;
    // Cleared before the first reset, so a second call finds nothing to do.
    built_ = false;
    // The same order as Build: the call-session object goes with the call feature, the
    // core adapter (and with it the core) with the last server-level feature.
    mainSip_.reset();
    callSip_.reset();
    registerSip_.reset();
    lineSip_.reset();
    chatSip_.reset();
    diagnosticLog_.reset();
    tick_.reset();
    holdCall_.reset();
    transferCall_.reset();
    digitDtmf_.reset();
    dialTone_.reset();
    callMain_.reset();
    playCall_.reset();
    recordCall_.reset();
    serverRec_.reset();
    notifySip_.reset();
}

// The operation's result is an argument here, so the operation has already run when LastError is
// read. The return type picks the overload: bool comes here, int32_t and text go to the two below.
// Changing a feature method from bool to int32_t therefore also changes what counts as failure.
template <class Feature>
bool CSIPLayerExMain::Keep(const Feature& feature, bool result) {
    if (!result) lastError_ = feature.LastError();
    return result;
}

// Only -1 means failure; 0 is passed on as a valid result and leaves lastError_ alone.
template <class Feature>
int32_t CSIPLayerExMain::Keep(const Feature& feature, int32_t result) {
    if (result == -1) lastError_ = feature.LastError();
    return result;
}

// Empty text means failure, so an operation that finds nothing to return also stores an error
// code.
template <class Feature>
CSysStringA CSIPLayerExMain::Keep(const Feature& feature, CSysStringA result) {
    if (result.IsEmpty()) lastError_ = feature.LastError();
    return result;
}

bool CSIPLayerExMain::Initialize(const char* realm, CSIPLayerExBridge* bridge) {
    // Stored before the feature's Initialize runs, so it is already in place for events raised
    // during that call. It stays set even when the call fails.
    bridge_ = bridge;
    return Keep(*mainSip_, mainSip_->Initialize(realm));
}

// Leaves the object ready for another Initialize, with new features in place of the old ones.
// bridge_ and lastError_ keep their values.
void CSIPLayerExMain::UnInitialize() {
    // Stops the core while the features are still there; Build then begins by destroying them.
    mainSip_->StopCore();
    Build();
}

bool CSIPLayerExMain::AddUser(const char* user, const char* password, const char* codecs) {
    return Keep(*registerSip_, registerSip_->AddUser(user, password, codecs));
}
// Goes to the main feature, although AddUser goes to the register feature. It returns nothing and
// stores no error, so a caller can't learn from lastError_ whether the user existed.
void CSIPLayerExMain::RemoveUser(const char* user) {
    mainSip_->RemoveUser(user);
}
bool CSIPLayerExMain::RegisterUserExpiry(int32_t expiry) {
    return Keep(*registerSip_, registerSip_->RegisterUserExpiry(expiry));
}
bool CSIPLayerExMain::AcceptRegister(int32_t reg) {
    return Keep(*registerSip_, registerSip_->AcceptRegister(reg));
}
bool CSIPLayerExMain::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Keep(*registerSip_, registerSip_->RejectRegister(reg, status, reason));
}
bool CSIPLayerExMain::AuthRegister(int32_t reg) {
    return Keep(*registerSip_, registerSip_->AuthRegister(reg));
}

// The arguments go on unchanged and in the same order. Many of them are neighbouring const char*
// values, so two swapped ones would still compile.
bool CSIPLayerExMain::AddLine(const char* line, int32_t type, const char* displayName, const char* userName,
                              const char* authLogin, const char* authPassword, const char* realm,
                              const char* serverAddress, int32_t serverPort, const char* furtherText,
                              int32_t furtherValue, const char* codecs) {
    return Keep(*lineSip_,
                lineSip_->AddLine(line, type, displayName, userName, authLogin, authPassword, realm,
                                  serverAddress, serverPort, furtherText, furtherValue, codecs));
}
// Follows RemoveUser: the main feature does the work, and neither a result nor an error comes
// back.
void CSIPLayerExMain::RemoveLine(const char* line) {
    mainSip_->RemoveLine(line);
}
bool CSIPLayerExMain::RegisterLine(const char* line, int32_t expiry) {
    return Keep(*lineSip_, lineSip_->RegisterLine(line, expiry));
}
bool CSIPLayerExMain::UnRegisterLine(const char* line) {
    return Keep(*lineSip_, lineSip_->UnRegisterLine(line));
}

bool CSIPLayerExMain::AcceptCallSession(int32_t session, const char* callerName, const char* callerId,
                                        const char* dialNumber, int32_t peerType, const char* peerName,
                                        int32_t timeout, const char* pipe) {
    return Keep(*callSip_, callSip_->AcceptCallSession(session, callerName, callerId, dialNumber, peerType,
                                                       peerName, timeout, pipe));
}
bool CSIPLayerExMain::RejectCallSession(int32_t session, int32_t status, const char* reason) {
    return Keep(*callSip_, callSip_->RejectCallSession(session, status, reason));
}
// Runs through callMain_, while accepting, rejecting and dialling go through callSip_.
bool CSIPLayerExMain::CloseCallSession(int32_t session, int32_t reason) {
    callMain_->CloseCallSession(session, reason);
    // The result is true whatever the session id, so this call doesn't touch lastError_.
    return true;
}
// Returns an id or -1 and so uses the int32_t form of Keep; an id of 0 would count as a success.
int32_t CSIPLayerExMain::DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                                         int32_t peerType, const char* peerName, int32_t timeout,
                                         const char* pipe) {
    return Keep(*callSip_, callSip_->DialCallSession(callerName, callerId, dialNumber, peerType, peerName,
                                                     timeout, pipe));
}

bool CSIPLayerExMain::RecordWaveStartToCallSession(int32_t session, int32_t leg, const char* file,
                                                   int32_t type) {
    return Keep(*recordCall_, recordCall_->RecordWaveStart(session, leg, file, type));
}
bool CSIPLayerExMain::RecordWaveStopToCallSession(int32_t session, int32_t leg) {
    return Keep(*recordCall_, recordCall_->RecordWaveStop(session, leg));
}
bool CSIPLayerExMain::RecordWavePauseToCallSession(int32_t session, int32_t leg, bool enable) {
    return Keep(*recordCall_, recordCall_->RecordWavePause(session, leg, enable));
}

bool CSIPLayerExMain::AcceptChatMessage(int32_t chat, int32_t peerType, const char* peerName) {
    return Keep(*chatSip_, chatSip_->AcceptChatMessage(chat, peerType, peerName));
}
// Unlike AcceptChatMessage it has no result, so lastError_ says nothing about how it went.
void CSIPLayerExMain::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    chatSip_->RejectChatMessage(chat, status, reason);
}

bool CSIPLayerExMain::AudioSessionLost(int32_t session, int32_t leg, int32_t timeout) {
    return Keep(*callSip_, callSip_->AudioSessionLost(session, leg, timeout));
}
bool CSIPLayerExMain::StartKezTeleTick(int32_t tick, int32_t elapseMs) {
    return Keep(*tick_, tick_->StartKezTeleTick(tick, elapseMs));
}
bool CSIPLayerExMain::StopKezTeleTick(int32_t tick) {
    return Keep(*tick_, tick_->StopKezTeleTick(tick));
}
bool CSIPLayerExMain::SetUserAgentName(const char* name) {
    return Keep(*mainSip_, mainSip_->SetUserAgentName(name));
}
bool CSIPLayerExMain::SetSessionNameSDP(const char* name) {
    return Keep(*mainSip_, mainSip_->SetSessionNameSDP(name));
}
bool CSIPLayerExMain::SendDigitDTMF(int32_t session, int32_t leg, int32_t type, int32_t digit) {
    return Keep(*digitDtmf_, digitDtmf_->SendDigitDTMF(session, leg, type, digit));
}
// `enable` stands between integers, and bool and int32_t convert into each other silently, so the
// compiler won't catch a changed argument order.
bool CSIPLayerExMain::DetectDigitDTMF(int32_t session, int32_t leg, int32_t type, bool enable,
                                      int32_t timeoutMs) {
    return Keep(*digitDtmf_, digitDtmf_->DetectDigitDTMF(session, leg, type, enable, timeoutMs));
}
// Handled by callMain_, under the shorter name SendStatusResponse.
bool CSIPLayerExMain::CallSessionSendStatusResponse(int32_t session, int32_t status, const char* reason,
                                                    const char* contact) {
    return Keep(*callMain_, callMain_->SendStatusResponse(session, status, reason, contact));
}

bool CSIPLayerExMain::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Keep(*mainSip_, mainSip_->AddCustomHeaderSIP(kind, name, value));
}
bool CSIPLayerExMain::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Keep(*mainSip_, mainSip_->RemoveCustomHeaderSIP(kind, name));
}
bool CSIPLayerExMain::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Keep(*mainSip_, mainSip_->RemoveCustomHeaderAllSIP(kind));
}
bool CSIPLayerExMain::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Keep(*mainSip_, mainSip_->SetNetworkMediaRTP(listenIp, startPort));
}
bool CSIPLayerExMain::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Keep(*mainSip_, mainSip_->SetListenPortRangeRTP(firstPort, lastPort));
}
// Returns the feature's int32_t result, with -1 as the failure mark. The two leading flags are
// both bool, so their order has to be watched at the call.
int32_t CSIPLayerExMain::SendChatMessageText(bool textMessage, bool typing, const char* from, const char* to,
                                             const char* text, int32_t peerType, const char* peerName) {
    return Keep(*chatSip_,
                chatSip_->SendChatMessage(textMessage, typing, from, to, text, peerType, peerName));
}
// Bypasses the features and asks the call-session object directly. A failure returns false without
// updating lastError_, which may then still hold the code of an earlier operation.
bool CSIPLayerExMain::CallSessionMuteVoice(int32_t session, int32_t leg, bool listen, bool speak) {
    // Fetched on each call and not stored, because the object goes with the call feature; a kept
    // pointer would dangle after UnInitialize has rebuilt the set.
    CKezTeleCallSessionSIP* calls = CKezTeleCallSessionRoot::CallSession();
    return calls && calls->MuteCallVoice(session, leg, listen, speak);
}

bool CSIPLayerExMain::ConnectToServerREC(int32_t session, int32_t leg, const char* callerName,
                                         const char* callerId, const char* dialNumber, int32_t peerType,
                                         const char* peerName, int32_t timeout) {
    return Keep(*serverRec_, serverRec_->ConnectToServerREC(session, leg, callerName, callerId, dialNumber,
                                                            peerType, peerName, timeout));
}
bool CSIPLayerExMain::SetExtDataREC(int32_t session, int32_t leg, const char* data) {
    return Keep(*serverRec_, serverRec_->SetExtDataREC(session, leg, data));
}
// Uses the text form of Keep, so an empty name is treated as a failure and lastError_ takes the
// feature's code.
CSysStringA CSIPLayerExMain::GetUserAgentNameCall(int32_t session, int32_t leg) {
    return Keep(*callMain_, callMain_->GetUserAgentNameCall(session, leg));
}
bool CSIPLayerExMain::SendReqTransferCallBlind(int32_t session, int32_t leg, const char* target) {
    return Keep(*transferCall_, transferCall_->SendReqTransferCallBlind(session, leg, target));
}
// Takes four integers in a row: the leg to transfer comes first, then the target session and leg.
// A swapped pair would compile and address another call.
bool CSIPLayerExMain::SendReqTransferCallConsult(int32_t session, int32_t leg, int32_t targetSession,
                                                 int32_t targetLeg) {
    return Keep(*transferCall_,
                transferCall_->SendReqTransferCallConsult(session, leg, targetSession, targetLeg));
}

bool CSIPLayerExMain::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Keep(*mainSip_, mainSip_->AddNetworkRouteSIP(assignedIp, routerIp));
}
bool CSIPLayerExMain::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Keep(*mainSip_, mainSip_->AddNetworkRouteRTP(assignedIp, routerIp));
}
bool CSIPLayerExMain::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return Keep(*mainSip_, mainSip_->OpenNetworkUDP(listenIp, port));
}
bool CSIPLayerExMain::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return Keep(*mainSip_, mainSip_->OpenNetworkTCP(listenIp, port));
}
bool CSIPLayerExMain::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return Keep(*mainSip_, mainSip_->OpenNetworkTLS(listenIp, port, certificate));
}
// The number passed on selects the transport: 0 for UDP here, 1 for TCP and 2 for TLS in the two
// methods below. None of the three reports a result.
void CSIPLayerExMain::CloseNetworkUDP() {
    mainSip_->CoreCloseNetwork(0);
}
void CSIPLayerExMain::CloseNetworkTCP() {
    mainSip_->CoreCloseNetwork(1);
}
void CSIPLayerExMain::CloseNetworkTLS() {
    mainSip_->CoreCloseNetwork(2);
}
// Like CryptoMediaSDP below, a plain pass-through that neither returns a result nor changes
// lastError_.
void CSIPLayerExMain::CryptoMediaNONE(bool forced) {
    mainSip_->CoreCryptoMediaNONE(forced);
}
void CSIPLayerExMain::CryptoMediaSDP(bool forced) {
    mainSip_->CoreCryptoMediaSDP(forced);
}

bool CSIPLayerExMain::MuteCallServerREC(int32_t session, int32_t leg, int32_t muteType) {
    return Keep(*serverRec_, serverRec_->MuteCallServerREC(session, leg, muteType));
}
bool CSIPLayerExMain::AttachRegister(int32_t reg, const char* user) {
    return Keep(*registerSip_, registerSip_->AttachRegister(reg, user));
}
bool CSIPLayerExMain::RecordWaveSetCacheSize(int32_t size) {
    return Keep(*recordCall_, recordCall_->RecordWaveSetCacheSize(size));
}
bool CSIPLayerExMain::AttackDetectScanSIP(const char* domain) {
    return Keep(*mainSip_, mainSip_->AttackDetectScanSIP(domain));
}
bool CSIPLayerExMain::AttackDetectFloodSIP(int32_t limit) {
    return Keep(*mainSip_, mainSip_->AttackDetectFloodSIP(limit));
}
bool CSIPLayerExMain::AttackDetectBruteForceSIP(int32_t failures, int32_t interval) {
    return Keep(*mainSip_, mainSip_->AttackDetectBruteForceSIP(failures, interval));
}
// Tries the call-session object and returns early on success, so lastError_ changes only on the
// failing path.
bool CSIPLayerExMain::AttachCallSession(int32_t session, int32_t leg, const char* pipe) {
    CKezTeleCallSessionSIP* calls = CKezTeleCallSessionRoot::CallSession();
    if (calls && calls->AttachCallPipe(session, leg, pipe)) return true;
    // Relayed, unlike the mute: the host is told the layer's error of this failure, so it
    // must not be an older failure's code (or 0).
    lastError_ = calls ? calls->GetLastError() : kErrorNotInitializedSIP;
    return false;
}
// `kind` and `header` are both int32_t and are passed on in this order, so a swap at the call
// would go unnoticed by the compiler.
bool CSIPLayerExMain::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Keep(*mainSip_, mainSip_->ParseHeaderSIP(activate, kind, header));
}
