/*
 * Stands between the host and the server object: operations come down through a ready check to
 * server_, and calls dialled here are noted in knownCalls_, which the event relays need. Start and
 * Reset switch ready_, and until Initialize has succeeded the checked operations fail with 212.
 * Error codes are kept in the server object, the one place GetLastErrorCode reads. A refused
 * operation reports false if it returns a bool, -1 for an id, an empty string for a text and 0 for
 * the media info queries. A few settings skip the check and go straight to the server object.
 */
#include "sip/core/server_dispatcher.h"

#include <cstring>

#include "sip/core/core_kinds.h"
#include "sip/core/server_event_sip.h"

namespace {

constexpr int32_t kNotReady = 212;
constexpr int32_t kLoginLength = 225;
constexpr int32_t kInvalidDigit = 240;
constexpr int32_t kInvalidDtmfType = 235;
// Inclusive: digits run from 0 to 16.
constexpr uint32_t kHighestDigit = 16;

}  // namespace

// The events object is kept by reference and has to outlive the dispatcher. The factory receives
// the dispatcher while server_ is still empty, so the server object may keep the reference but
// must not call operations through it yet. Operations use server_ without a null test, so a
// factory that delivers an object is a precondition.
CServerDispatcherSIP::CServerDispatcherSIP(CKezServerEventSIP& events, const MainServerFactorySIP& factory)
    : events_(events) {
    if (factory) server_ = factory(*this);
}

CServerDispatcherSIP::~CServerDispatcherSIP() {
    // The server object may still raise events while it goes; the relays need the map.
    server_.reset();
    knownCalls_.RemoveAll();
}

// Begins with a Reset, so a second Initialize restarts the server object and forgets old calls;
// UnInitialize therefore also runs on an object that was never initialized. The argument is
// ignored.
bool CServerDispatcherSIP::Start(void*) {
    Reset();
    if (!server_->Initialize()) {
        Reset();
        return false;
    }
    // Set last: an operation called from an event during Initialize still fails with 212.
    ready_ = true;
    return true;
}

// The order matters: ready_ drops first so that events raised during the shutdown cannot start new
// checked operations, and the map is emptied last because those events may still look calls up.
void CServerDispatcherSIP::Reset() {
    ready_ = false;
    server_->UnInitialize();
    knownCalls_.RemoveAll();
}

// Not a pure query: when it fails it stores 212, overwriting the previous error. That is how a
// caller tells a not-ready false from one that came from the server object.
bool CServerDispatcherSIP::IsReady() {
    if (ready_) return true;
    server_->SetLastErrorCode(kNotReady);
    return false;
}

// The value is a number kept with the call; the dial operations store -1.
bool CServerDispatcherSIP::AddKnownCall(int32_t call, int32_t value) {
    return knownCalls_.Insert(call, value);
}

// The value pointer may be null when only presence matters, and its target is left untouched for
// an unknown call, so the caller's default survives.
bool CServerDispatcherSIP::IsKnownCall(int32_t call, int32_t* value) const {
    const int32_t* stored = knownCalls_.Find(call);
    if (stored && value) *value = *stored;
    return stored != nullptr;
}

bool CServerDispatcherSIP::RemoveKnownCall(int32_t call) {
    return knownCalls_.Remove(call);
}

// Tests only the length. A name of exactly kMaxUserNameLength bytes passes, one byte more stores
// 225. Null passes too and goes on to the server object.
bool CServerDispatcherSIP::IsUserNameUsable(const char* user) {
    if (!user || std::strlen(user) <= static_cast<std::size_t>(kMaxUserNameLength)) return true;
    server_->SetLastErrorCode(kLoginLength);
    return false;
}

// Accepts a null pointer as well as an empty function; neither does anything, so callers need no
// test.
void CServerDispatcherSIP::RunHook(const std::function<void(CServerDispatcherSIP&)>* hook) {
    if (hook && *hook) (*hook)(*this);
}

// ---- operations without the ready check ----

int32_t CServerDispatcherSIP::GetLastErrorCode() {
    // No ready check here: when not ready it would replace the very error the caller is asking for
    // with 212.
    return server_->GetLastErrorCode();
}

bool CServerDispatcherSIP::Initialize(void* reserved) {
    return Start(reserved);
}

// Leaves the server object in place, so Initialize can be called again.
void CServerDispatcherSIP::UnInitialize() {
    Reset();
}

// This and the two settings below reach the server object without a ready check, so they can be
// called before Initialize.
void CServerDispatcherSIP::CryptoMediaNONE(bool forced) {
    server_->CryptoMediaNONE(forced);
}

void CServerDispatcherSIP::CryptoMediaSDP(bool forced) {
    server_->CryptoMediaSDP(forced);
}

bool CServerDispatcherSIP::RegisterUserExpiry(int32_t seconds) {
    return server_->RegisterUserExpiry(seconds);
}

// ---- operations with checks of their own ----

bool CServerDispatcherSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    if (!IsReady()) return false;
    // The server object gets pointers into these local strings, valid only until the call returns;
    // it has to copy what it keeps.
    const CSysStringA assigned(assignedIp), router(routerIp);
    return server_->AddNetworkRouteSIP(assigned.GetText(), router.GetText());
}

bool CServerDispatcherSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    if (!IsReady()) return false;
    const CSysStringA assigned(assignedIp), router(routerIp);
    return server_->AddNetworkRouteRTP(assigned.GetText(), router.GetText());
}

// The unnamed number before pipe is ignored. -1 stands for failure, whether from the ready check
// or from the server object.
int32_t CServerDispatcherSIP::DialUser(const char* user, const char* text1, const char* text2,
                                       const char* text3, const char* text4, const char* text5,
                                       const char* text6, const char* codecs, int32_t timing, int32_t,
                                       const char* pipe) {
    if (!IsReady()) return -1;
    const int32_t call =
        server_->DialUser(user, text1, text2, text3, text4, text5, text6, codecs, timing, pipe);
    // Only a successful dial becomes a known call; a failed one must not leave an entry for the
    // number -1.
    if (call != -1) AddKnownCall(call, -1);
    return call;
}

int32_t CServerDispatcherSIP::DialLine(int32_t line, const char* text1, const char* text2, const char* text3,
                                       const char* text4, const char* text5, const char* text6,
                                       const char* codecs, int32_t timing, int32_t, const char* pipe) {
    if (!IsReady()) return -1;
    const int32_t call =
        server_->DialLine(line, text1, text2, text3, text4, text5, text6, codecs, timing, pipe);
    if (call != -1) AddKnownCall(call, -1);
    return call;
}

// The last two arguments are accepted but ignored; the server object takes the nine before them.
bool CServerDispatcherSIP::AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                                   const char* authLogin, const char* authPassword, const char* realm,
                                   const char* serverAddress, int32_t serverPort, const char*, int32_t) {
    if (!IsReady()) return false;
    return server_->AddLine(line, type, displayName, userName, authLogin, authPassword, realm, serverAddress,
                            serverPort);
}

// The name is tested before readiness, so a name that is too long on a dispatcher that is not
// ready reports 225, not 212.
bool CServerDispatcherSIP::AddUser(const char* user, const char* password, const char* codecs) {
    if (!IsUserNameUsable(user) || !IsReady()) return false;
    return server_->AddUser(user, password, codecs);
}

void CServerDispatcherSIP::RemoveUser(const char* user) {
    // With no result to return, a name that is too long is dropped silently: unlike in AddUser,
    // 225 is not stored.
    if (user && std::strlen(user) > static_cast<std::size_t>(kMaxUserNameLength)) return;
    if (IsReady()) server_->RemoveUser(user);
}

bool CServerDispatcherSIP::GetUserCodecList(const char* user, CSysStringA* codecs) {
    // The null test for codecs comes last and stores no error of its own; when one of these tests
    // fails, the caller's string is left as it was.
    if (!IsUserNameUsable(user) || !IsReady() || !codecs) return false;
    return server_->GetUserCodecList(user, *codecs);
}

int64_t CServerDispatcherSIP::GetUserRegisterTime(const char* user) {
    if (!IsUserNameUsable(user) || !IsReady()) return -1;
    return server_->GetUserRegisterTime(user);
}

bool CServerDispatcherSIP::IsUserExist(const char* user) {
    return IsUserNameUsable(user) && IsReady() && server_->IsUserExist(user);
}

bool CServerDispatcherSIP::IsUserRegistered(const char* user) {
    return IsUserNameUsable(user) && IsReady() && server_->IsUserRegistered(user);
}

bool CServerDispatcherSIP::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    if (!IsReady()) return false;
    // The cast folds both bounds into one test: -1 becomes 4294967295 and is refused like 17,
    // while 0 and 16 pass. The digit is tested before the type, so digit 17 with type 5 reports
    // 240 rather than 235.
    if (static_cast<uint32_t>(digit) > kHighestDigit) {
        server_->SetLastErrorCode(kInvalidDigit);
        return false;
    }
    if (type == -1) type = 0;
    if (type != 0 && type != 1) {
        server_->SetLastErrorCode(kInvalidDtmfType);
        return false;
    }
    return server_->SendDigitDTMF(type, call, digit);
}

bool CServerDispatcherSIP::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    // Call -1, the failure value of the dial operations, is refused without setting an error code.
    if (!IsReady() || call == -1) return false;
    return server_->DetectDigitDTMF(type, call, enable);
}

bool CServerDispatcherSIP::AnswerChatMessage(int32_t answerKind, int32_t chat, int32_t status,
                                             const char* reason, const char*, const char*) {
    if (!IsReady()) return false;
    if (answerKind == kChatAnswerAccept) return server_->AcceptChatMessage(chat);
    if (answerKind == kChatAnswerReject) return server_->RejectChatMessage(chat, status, reason);
    // Kind 100 has no sender and no operation of the server object; like any other kind
    // it fails and keeps the previous error.
    return false;
}

// The unnamed arguments are ignored. A line target passes on both line and from; for a user target
// line is unused. Any other target returns -1 and keeps the previous error.
int32_t CServerDispatcherSIP::SendChatMessage(int32_t targetKind, int32_t line, const char* from,
                                              const char* to, const char*, const char*, const char*,
                                              const char*, const char*, int32_t contentKind,
                                              const char* text) {
    if (!IsReady()) return -1;
    if (targetKind == kChatTargetUser) return server_->SendChatMessageUser(from, to, contentKind, text);
    if (targetKind == kChatTargetLine) return server_->SendChatMessageLine(line, from, to, contentKind, text);
    return -1;
}

CSysStringA CServerDispatcherSIP::GetInfoText() {
    // Called only for its side effect: the text is empty either way, but when not ready the error
    // becomes 212.
    IsReady();
    return CSysStringA();
}

int32_t CServerDispatcherSIP::GetCallMediaInfoEx(int32_t call) {
    return IsReady() ? server_->GetCallMediaInfoEx(call) : 0;
}

int32_t CServerDispatcherSIP::GetCallMediaInfo(int32_t call) {
    return IsReady() ? server_->GetCallMediaInfo(call) : 0;
}

// ---- operations that only need the ready check ----

bool CServerDispatcherSIP::OpenNetwork(int32_t transport, const char* listenIp, int32_t port,
                                       const char* certificate) {
    // The short circuit keeps the operation from reaching the server object while not ready; that
    // false carries 212, any other false is the server object's own. The forwards below share this
    // pattern and pass their arguments on unchecked.
    return IsReady() && server_->OpenNetwork(transport, listenIp, port, certificate);
}

void CServerDispatcherSIP::CloseNetwork(int32_t transport) {
    // There is no result: a call while not ready does nothing and shows only as 212 in the last
    // error.
    if (IsReady()) server_->CloseNetwork(transport);
}

bool CServerDispatcherSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return IsReady() && server_->SetListenPortRangeRTP(firstPort, lastPort);
}

bool CServerDispatcherSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return IsReady() && server_->SetNetworkMediaRTP(listenIp, startPort);
}

// Accepting, unlike dialling, adds nothing to knownCalls_.
bool CServerDispatcherSIP::AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) {
    return IsReady() && server_->AcceptCall(call, codecs, timing, pipe);
}

bool CServerDispatcherSIP::AttachCallPipe(int32_t call, const char* pipe) {
    return IsReady() && server_->AttachCallPipe(call, pipe);
}

// The entry in knownCalls_ stays; it goes with RemoveKnownCall or the next Reset.
bool CServerDispatcherSIP::CloseCall(int32_t call) {
    return IsReady() && server_->CloseCall(call);
}

bool CServerDispatcherSIP::ReInviteCall(int32_t call, const char* user, const char* display,
                                        const char* codecs, int32_t direction, int32_t timing) {
    return IsReady() && server_->ReInviteCall(call, user, display, codecs, direction, timing);
}

// The final flag is not written when the dispatcher is not ready, so the caller should initialise
// it.
bool CServerDispatcherSIP::SendStatusResponse(int32_t call, int32_t status, const char* reason,
                                              const char* contact, bool* final, const char* codecs) {
    return IsReady() && server_->SendStatusResponse(call, status, reason, contact, final, codecs);
}

bool CServerDispatcherSIP::RegisterLine(int32_t line, int32_t expiry) {
    return IsReady() && server_->RegisterLine(line, expiry);
}

bool CServerDispatcherSIP::UnRegisterLine(int32_t line) {
    return IsReady() && server_->UnRegisterLine(line);
}

void CServerDispatcherSIP::RemoveLine(int32_t line) {
    if (IsReady()) server_->RemoveLine(line);
}

bool CServerDispatcherSIP::AttachRegister(int32_t reg, const char* user) {
    return IsReady() && server_->AttachRegister(reg, user);
}

// Has the phone's digest checked against the account's password before the phone is bound.
bool CServerDispatcherSIP::AuthRegister(int32_t reg) {
    return IsReady() && server_->AuthRegister(reg);
}

// Binds the phone without checking its digest; the account still has to exist.
bool CServerDispatcherSIP::AcceptRegister(int32_t reg) {
    return IsReady() && server_->AcceptRegister(reg);
}

bool CServerDispatcherSIP::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return IsReady() && server_->RejectRegister(reg, status, reason);
}

int32_t CServerDispatcherSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    return IsReady() ? server_->LoadWave(file, memory) : -1;
}

void CServerDispatcherSIP::RemoveWave(int32_t wave) {
    if (IsReady()) server_->RemoveWave(wave);
}

bool CServerDispatcherSIP::SetPlayWaveState(int32_t call, int32_t value) {
    return IsReady() && server_->SetPlayWaveState(call, value);
}

bool CServerDispatcherSIP::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    return IsReady() && server_->PlayWaveEx(wave, call, mix, startMs);
}

bool CServerDispatcherSIP::StopPlayWave(int32_t wave, int32_t call) {
    return IsReady() && server_->StopPlayWave(wave, call);
}

bool CServerDispatcherSIP::PlayWave(int32_t wave, int32_t call) {
    return IsReady() && server_->PlayWave(wave, call);
}

bool CServerDispatcherSIP::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    return IsReady() && server_->PlayWaveOption(wave, call, level);
}

bool CServerDispatcherSIP::AcceptTransferCall(int32_t call) {
    return IsReady() && server_->AcceptTransferCall(call);
}

bool CServerDispatcherSIP::RejectTransferCall(int32_t call) {
    return IsReady() && server_->RejectTransferCall(call);
}

bool CServerDispatcherSIP::AudioSessionLost(int32_t call, int32_t seconds) {
    return IsReady() && server_->AudioSessionLost(call, seconds);
}

bool CServerDispatcherSIP::EnableEarlyMedia(int32_t call) {
    return IsReady() && server_->EnableEarlyMedia(call);
}

bool CServerDispatcherSIP::DisableEarlyMedia(int32_t call) {
    return IsReady() && server_->DisableEarlyMedia(call);
}

bool CServerDispatcherSIP::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    return IsReady() && server_->StartKezTeleTick(tick, intervalMs);
}

bool CServerDispatcherSIP::StopKezTeleTick(int32_t tick) {
    return IsReady() && server_->StopKezTeleTick(tick);
}

bool CServerDispatcherSIP::EnableDiagnosticSIP(bool received, bool sent) {
    return IsReady() && server_->EnableDiagnosticSIP(received, sent);
}

bool CServerDispatcherSIP::SendReqTransferCallBlind(int32_t call, const char* target) {
    return IsReady() && server_->SendReqTransferCallBlind(call, target);
}

bool CServerDispatcherSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    return IsReady() && server_->SendReqTransferCallConsult(call, otherCall);
}

bool CServerDispatcherSIP::HoldCall(int32_t call, bool hold) {
    return IsReady() && server_->HoldCall(call, hold);
}

bool CServerDispatcherSIP::SetUserAgentName(const char* name) {
    return IsReady() && server_->SetUserAgentName(name);
}

bool CServerDispatcherSIP::SetSessionNameSDP(const char* name) {
    return IsReady() && server_->SetSessionNameSDP(name);
}

CSysStringA CServerDispatcherSIP::GetSessionNameSDP() {
    return IsReady() ? server_->GetSessionNameSDP() : CSysStringA();
}

// The caller chooses the subscription number here and gets a bool; SubscribePresenceUser returns a
// number instead, with -1 when not ready.
bool CServerDispatcherSIP::SubscribePresenceUserById(int32_t subscription, const char* from,
                                                     const char* target) {
    return IsReady() && server_->SubscribePresenceUserById(subscription, from, target);
}

bool CServerDispatcherSIP::SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) {
    return IsReady() && server_->SubscribePresenceLineById(subscription, line, target);
}

int32_t CServerDispatcherSIP::SubscribePresenceUser(const char* from, const char* target) {
    return IsReady() ? server_->SubscribePresenceUser(from, target) : -1;
}

int32_t CServerDispatcherSIP::SubscribePresenceLine(int32_t line, const char* target) {
    return IsReady() ? server_->SubscribePresenceLine(line, target) : -1;
}

bool CServerDispatcherSIP::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    return IsReady() && server_->RespondSubscribe(subscription, status, reason);
}

bool CServerDispatcherSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return IsReady() && server_->ParseHeaderSIP(activate, kind, header);
}

bool CServerDispatcherSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return IsReady() && server_->AddCustomHeaderSIP(kind, name, value);
}

bool CServerDispatcherSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return IsReady() && server_->RemoveCustomHeaderSIP(kind, name);
}

bool CServerDispatcherSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    return IsReady() && server_->RemoveCustomHeaderAllSIP(kind);
}

CSysStringA CServerDispatcherSIP::GetCallIdSIP(int32_t call) {
    return IsReady() ? server_->GetCallIdSIP(call) : CSysStringA();
}

bool CServerDispatcherSIP::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    return IsReady() && server_->MuteCallVoice(call, towardPeer, towardPipe);
}

// An empty list with 212 as the last error means not ready, not a call without codecs.
CSysStringA CServerDispatcherSIP::GetCallCodecList(int32_t call, int32_t selector) {
    return IsReady() ? server_->GetCallCodecList(call, selector) : CSysStringA();
}

bool CServerDispatcherSIP::SetExtDataREC(int32_t call, const char* text) {
    return IsReady() && server_->SetExtDataREC(call, text);
}

// Returns only success, not the number of a call, so nothing is added to knownCalls_ here.
bool CServerDispatcherSIP::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1,
                                                  const char* text2, const char* text3, const char* text4,
                                                  const char* text5, const char* text6, const char* text7,
                                                  int32_t timeout) {
    return IsReady() && server_->ConnectToServerRECUser(mainCall, user, text1, text2, text3, text4, text5,
                                                        text6, text7, timeout);
}

bool CServerDispatcherSIP::ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1,
                                                  const char* text2, const char* text3, const char* text4,
                                                  const char* text5, const char* text6, const char* text7,
                                                  int32_t timeout) {
    return IsReady() && server_->ConnectToServerRECLine(mainCall, line, text1, text2, text3, text4, text5,
                                                        text6, text7, timeout);
}

bool CServerDispatcherSIP::SetCallMediaValue(int32_t call, int32_t value) {
    return IsReady() && server_->SetCallMediaValue(call, value);
}

bool CServerDispatcherSIP::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    return IsReady() && server_->WriteCallMediaData(call, block);
}

CSysStringA CServerDispatcherSIP::GetUserAgentNameCall(int32_t call) {
    return IsReady() ? server_->GetUserAgentNameCall(call) : CSysStringA();
}

bool CServerDispatcherSIP::RecordWaveSetCacheSize(int32_t size) {
    return IsReady() && server_->RecordWaveSetCacheSize(size);
}

bool CServerDispatcherSIP::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    return IsReady() && server_->RecordWaveStart(file, call, type);
}

bool CServerDispatcherSIP::RecordWaveStop(int32_t call) {
    return IsReady() && server_->RecordWaveStop(call);
}

bool CServerDispatcherSIP::RecordWavePause(bool pause, int32_t call) {
    return IsReady() && server_->RecordWavePause(pause, call);
}

// Not ready gives -1, which counts as true in a boolean test, so callers have to compare with -1.
int32_t CServerDispatcherSIP::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    return IsReady() ? server_->SendNotifyUser(user, user1, user2) : -1;
}

int32_t CServerDispatcherSIP::SendNotifyLine(int32_t line, const char* user1, const char* user2) {
    return IsReady() ? server_->SendNotifyLine(line, user1, user2) : -1;
}

bool CServerDispatcherSIP::AttackDetectScanSIP(const char* domain) {
    return IsReady() && server_->AttackDetectScanSIP(domain);
}

bool CServerDispatcherSIP::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    return IsReady() && server_->AttackDetectFloodSIP(requestsPerSecond);
}

// Both limits go through as given; zero and negative values are not filtered here.
bool CServerDispatcherSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    return IsReady() && server_->AttackDetectBruteForceSIP(failures, intervalSeconds);
}
