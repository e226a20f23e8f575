/*
 * Ties the life of one SIP adapter per thread to the roots living on that thread, and passes each
 * root's calls on to it. The constructor builds the adapter from the process-wide factory when the
 * thread has none, and the destructor deletes it once its root table is empty. The operations look
 * the adapter up in the thread's slot at the time of the call, so a root holds no pointer to it
 * and a call from a thread without one fails quietly. The Core operations go straight to the
 * adapter's base class, while the others use the adapter's own version. The factory must be set
 * before a thread's first root, since an existing adapter is not rebuilt.
 */
#include "sip/layer/server_root.h"

#include <mutex>
#include <utility>

#include "sip/layer/server_ex_lib_sip.h"

namespace {

// One adapter per thread that builds roots; in the system that is the SIP layer thread.
thread_local CKezServerExLibSIP* t_adapter = nullptr;

// The mutex is a function-local static, so it is constructed on first use and is ready even when
// another unit's static initializer sets the factory. C++ makes that first construction
// thread-safe.
std::mutex& FactoryLock() {
    static std::mutex lock;
    return lock;
}

// Hands out a bare reference to the one stored factory, default-constructed until someone sets it.
// Hold FactoryLock for as long as the reference is in use, because this function takes no lock
// itself.
MainServerFactorySIP& Factory() {
    static MainServerFactorySIP factory;
    return factory;
}

}  // namespace

// Affects adapters created later. If one thread already has a root and the factory is then
// replaced, that thread keeps its present adapter, while the first root on another thread builds
// with the new factory.
void SetServerFactoryExSIP(MainServerFactorySIP factory) {
    std::lock_guard<std::mutex> g(FactoryLock());
    // The argument came by value, so it can be moved in, and the copying was done by the caller
    // before the lock was taken.
    Factory() = std::move(factory);
}

// Returns a copy instead of a reference, so the caller can run the factory without the lock while
// another thread replaces the stored one.
MainServerFactorySIP GetServerFactoryExSIP() {
    std::lock_guard<std::mutex> g(FactoryLock());
    // The returned copy is made before the guard is destroyed, so it is complete before a writer
    // can get in.
    return Factory();
}

// A second root on the same thread finds the slot filled and shares that adapter without reading
// the factory. The new root is not yet in the adapter's table; RegisterRoot puts it there.
CKezTeleServerRoot::CKezTeleServerRoot() {
    // The slot is assigned after the adapter's constructor has finished. Until then Adapter()
    // returns null on this thread, and if construction throws the slot stays null, so a later root
    // can try again.
    if (!t_adapter) t_adapter = new CKezServerExLibSIP(GetServerFactoryExSIP());
}

// Must run on the thread whose adapter the root is registered with, because the slot read here
// belongs to the calling thread. With two registered roots, destroying the first leaves a count of
// 1 and keeps the adapter; destroying the second brings it to 0 and deletes it.
CKezTeleServerRoot::~CKezTeleServerRoot() {
    // The local copy keeps the pointer for the delete after the slot has been emptied.
    CKezServerExLibSIP* adapter = t_adapter;
    if (!adapter) return;
    // Comes before the count, which would otherwise still include this root and keep the adapter
    // alive. It also ends the routing of events to an object being destroyed.
    adapter->UnregisterRoot(this);
    if (adapter->CountRoots() != 0) return;
    // The slot is cleared first: the core's teardown below must find no adapter.
    t_adapter = nullptr;
    // A forwarder reached during this delete takes its no-adapter branch instead of entering a
    // half-destroyed object. A root built on this thread afterwards starts a new adapter with
    // whatever factory is then set.
    delete adapter;
}

// The pointer is borrowed and dangles once the thread's last root is gone, so fetch it for each
// use instead of storing it or giving it to another thread.
CKezServerExLibSIP* CKezTeleServerRoot::Adapter() {
    return t_adapter;
}

// Indices 0 and 7 are accepted, -1 and 8 are refused before the adapter sees them. A refusal here
// records no error code. True means the request was passed on.
bool CKezTeleServerRoot::RegisterRoot(int32_t index) {
    if (!t_adapter || index < 0 || index >= kServerRootCount) return false;
    t_adapter->RegisterRoot(this, index);
    return true;
}

// Reads the adapter's own error, which is separate from the one GetCoreLastError reads. A result
// of 0 after a failed call can also mean that the thread has no adapter, which Adapter() tells
// apart.
int32_t CKezTeleServerRoot::GetLastError() const {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetLastError() : 0;
}

// ---- the core's own operations ----

void CKezTeleServerRoot::CoreUnInitialize() {
    // The qualified name picks the base class's version even where the adapter has its own of the
    // same name. Dropping the qualifier would bring the adapter's handling back in; the same holds
    // for the other Core operations.
    if (CKezServerExLibSIP* a = Adapter()) a->CKezServerLibSIP::UnInitialize();
}

// False stands for two cases: no adapter, where the short circuit skips the call, or a refusal by
// the core. GetCoreLastError gives 0 in the first case.
bool CKezTeleServerRoot::CoreRegisterUserExpiry(int32_t seconds) {
    CKezServerExLibSIP* a = Adapter();
    return a && a->CKezServerLibSIP::RegisterUserExpiry(seconds);
}

// There is no result to test, so a missing adapter goes unnoticed here.
void CKezTeleServerRoot::CoreCloseNetwork(int32_t transport) {
    if (CKezServerExLibSIP* a = Adapter()) a->CKezServerLibSIP::CloseNetwork(transport);
}

void CKezTeleServerRoot::CoreCryptoMediaNONE(bool forced) {
    if (CKezServerExLibSIP* a = Adapter()) a->CKezServerLibSIP::CryptoMediaNONE(forced);
}

void CKezTeleServerRoot::CoreCryptoMediaSDP(bool forced) {
    if (CKezServerExLibSIP* a = Adapter()) a->CKezServerLibSIP::CryptoMediaSDP(forced);
}

// Asks the base class for its code, matching the qualified calls above. After a failed Core
// operation read this one, not GetLastError, which goes through the adapter.
int32_t CKezTeleServerRoot::GetCoreLastError() {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->CKezServerLibSIP::GetLastErrorCode() : 0;
}

// ---- forwarders to the adapter ----

bool CKezTeleServerRoot::Initialize(const char* realm) {
    // The pattern of the forwarders below: the slot is read once, the arguments go on unchanged
    // and unchecked, and a missing adapter yields the failure value of the return type. That is
    // false for bool, -1 for int32_t and an empty string for text.
    CKezServerExLibSIP* a = Adapter();
    return a ? a->Initialize(realm) : false;
}

bool CKezTeleServerRoot::AcceptRegister(int32_t reg) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AcceptRegister(reg) : false;
}

bool CKezTeleServerRoot::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AddCustomHeaderSIP(kind, name, value) : false;
}

bool CKezTeleServerRoot::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AddNetworkRouteRTP(assignedIp, routerIp) : false;
}

bool CKezTeleServerRoot::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AddNetworkRouteSIP(assignedIp, routerIp) : false;
}

// The pipe name is handed on as a raw pointer with no null test, as are the other text arguments
// in these forwarders. What null means is up to the adapter.
bool CKezTeleServerRoot::AttachCallPipe(int32_t call, const char* pipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AttachCallPipe(call, pipe) : false;
}

bool CKezTeleServerRoot::AttachRegister(int32_t reg, const char* user) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AttachRegister(reg, user) : false;
}

bool CKezTeleServerRoot::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AttackDetectBruteForceSIP(failures, intervalSeconds) : false;
}

bool CKezTeleServerRoot::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AttackDetectFloodSIP(requestsPerSecond) : false;
}

bool CKezTeleServerRoot::AttackDetectScanSIP(const char* domain) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AttackDetectScanSIP(domain) : false;
}

bool CKezTeleServerRoot::AudioSessionLost(int32_t call, int32_t seconds) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AudioSessionLost(call, seconds) : false;
}

bool CKezTeleServerRoot::AuthRegister(int32_t reg) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AuthRegister(reg) : false;
}

// The type comes before the call here and in SendDigitDTMF, whereas RecordWaveStart takes the call
// first. Both are int32_t, so the compiler accepts them swapped.
bool CKezTeleServerRoot::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->DetectDigitDTMF(type, call, enable) : false;
}

bool CKezTeleServerRoot::EnableDiagnosticSIP(bool received, bool sent) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->EnableDiagnosticSIP(received, sent) : false;
}

bool CKezTeleServerRoot::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->StartKezTeleTick(tick, intervalMs) : false;
}

bool CKezTeleServerRoot::StopKezTeleTick(int32_t tick) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->StopKezTeleTick(tick) : false;
}

// The two directions are separate adjacent flags, so swapping them compiles and mutes the wrong
// side.
bool CKezTeleServerRoot::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->MuteCallVoice(call, towardPeer, towardPipe) : false;
}

bool CKezTeleServerRoot::OpenNetworkUDP(const char* listenIp, int32_t port) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->OpenNetworkUDP(listenIp, port) : false;
}

bool CKezTeleServerRoot::OpenNetworkTCP(const char* listenIp, int32_t port) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->OpenNetworkTCP(listenIp, port) : false;
}

bool CKezTeleServerRoot::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->OpenNetworkTLS(listenIp, port, certificate) : false;
}

bool CKezTeleServerRoot::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->ParseHeaderSIP(activate, kind, header) : false;
}

// Compare the result with -1 instead of testing it as a condition: -1 converts to true, so "if
// (LoadWave(...))" would take a missing adapter for success. The same goes for the other
// forwarders returning int32_t.
int32_t CKezTeleServerRoot::LoadWave(const char* file, const CSysByteBlock* memory) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->LoadWave(file, memory) : -1;
}

bool CKezTeleServerRoot::SetPlayWaveState(int32_t call, int32_t value) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetPlayWaveState(call, value) : false;
}

// The wave comes first and the call second, as in PlayWaveEx and StopPlayWave, while
// SetPlayWaveState starts with the call.
bool CKezTeleServerRoot::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->PlayWaveOption(wave, call, level) : false;
}

bool CKezTeleServerRoot::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->PlayWaveEx(wave, call, mix, startMs) : false;
}

bool CKezTeleServerRoot::StopPlayWave(int32_t wave, int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->StopPlayWave(wave, call) : false;
}

// The flag precedes the call. Since bool and int32_t convert to each other, RecordWavePause(5,
// true) compiles and asks to pause call 1 instead of call 5.
bool CKezTeleServerRoot::RecordWavePause(bool pause, int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RecordWavePause(pause, call) : false;
}

bool CKezTeleServerRoot::RecordWaveSetCacheSize(int32_t size) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RecordWaveSetCacheSize(size) : false;
}

bool CKezTeleServerRoot::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RecordWaveStart(file, call, type) : false;
}

bool CKezTeleServerRoot::RecordWaveStop(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RecordWaveStop(call) : false;
}

bool CKezTeleServerRoot::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RejectRegister(reg, status, reason) : false;
}

bool CKezTeleServerRoot::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RemoveCustomHeaderSIP(kind, name) : false;
}

bool CKezTeleServerRoot::RemoveCustomHeaderAllSIP(int32_t kind) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RemoveCustomHeaderAllSIP(kind) : false;
}

bool CKezTeleServerRoot::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->WriteCallMediaData(call, block) : false;
}

bool CKezTeleServerRoot::AcceptChatMessage(int32_t chat) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AcceptChatMessage(chat) : false;
}

bool CKezTeleServerRoot::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RejectChatMessage(chat, status, reason) : false;
}

bool CKezTeleServerRoot::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RespondSubscribe(subscription, status, reason) : false;
}

// The caller supplies the subscription number and gets a bool back, while SubscribePresenceUser
// takes no number and returns an int32_t.
bool CKezTeleServerRoot::SubscribePresenceUserById(int32_t subscription, const char* from,
                                                   const char* target) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SubscribePresenceUserById(subscription, from, target) : false;
}

int32_t CKezTeleServerRoot::SubscribePresenceUser(const char* from, const char* target) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SubscribePresenceUser(from, target) : -1;
}

bool CKezTeleServerRoot::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendDigitDTMF(type, call, digit) : false;
}

int32_t CKezTeleServerRoot::SendChatMessageUser(const char* from, const char* to, const char* text) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendChatMessageUser(from, to, text) : -1;
}

int32_t CKezTeleServerRoot::SendChatTypingUser(bool active, const char* from, const char* to) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendChatTypingUser(active, from, to) : -1;
}

int32_t CKezTeleServerRoot::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendNotifyUser(user, user1, user2) : -1;
}

bool CKezTeleServerRoot::HoldCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->HoldCall(call) : false;
}

bool CKezTeleServerRoot::UnHoldCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->UnHoldCall(call) : false;
}

bool CKezTeleServerRoot::SendReqTransferCallBlind(int32_t call, const char* target) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendReqTransferCallBlind(call, target) : false;
}

// Both arguments are call numbers and their order is kept, so the call to be transferred must come
// first. The blind form takes a target text in the second place.
bool CKezTeleServerRoot::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendReqTransferCallConsult(call, otherCall) : false;
}

// The order of the two ports is not checked here; a first port above the last one reaches the
// adapter as given.
bool CKezTeleServerRoot::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetListenPortRangeRTP(firstPort, lastPort) : false;
}

bool CKezTeleServerRoot::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetNetworkMediaRTP(listenIp, startPort) : false;
}

bool CKezTeleServerRoot::SetExtDataREC(int32_t call, const char* text) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetExtDataREC(call, text) : false;
}

bool CKezTeleServerRoot::SetSessionNameSDP(const char* name) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetSessionNameSDP(name) : false;
}

bool CKezTeleServerRoot::SetUserAgentName(const char* name) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetUserAgentName(name) : false;
}

bool CKezTeleServerRoot::AcceptTransferCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AcceptTransferCall(call) : false;
}

bool CKezTeleServerRoot::RejectTransferCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RejectTransferCall(call) : false;
}

bool CKezTeleServerRoot::SetCallMediaValue(int32_t call, int32_t value) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SetCallMediaValue(call, value) : false;
}

// The string is returned by value, so the caller holds its own object. An empty text may mean that
// this thread has no adapter, here and in the other text getters.
CSysStringA CKezTeleServerRoot::GetCallIdSIP(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetCallIdSIP(call) : CSysStringA();
}

CSysStringA CKezTeleServerRoot::GetCallCodecList(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetCallCodecList(call) : CSysStringA();
}

CSysStringA CKezTeleServerRoot::GetCallCodecListEx(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetCallCodecListEx(call) : CSysStringA();
}

CSysStringA CKezTeleServerRoot::GetUserAgentNameCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetUserAgentNameCall(call) : CSysStringA();
}

CSysStringA CKezTeleServerRoot::GetInfoText() {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetInfoText() : CSysStringA();
}

int32_t CKezTeleServerRoot::GetCallMediaInfo(int32_t call, bool extended) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->GetCallMediaInfo(call, extended) : -1;
}

bool CKezTeleServerRoot::RegisterLine(const char* line, int32_t expiry) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->RegisterLine(line, expiry) : false;
}

bool CKezTeleServerRoot::UnRegisterLine(const char* line) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->UnRegisterLine(line) : false;
}

int32_t CKezTeleServerRoot::SubscribePresenceLine(const char* line, const char* target) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SubscribePresenceLine(line, target) : -1;
}

bool CKezTeleServerRoot::SubscribePresenceLineById(int32_t subscription, const char* line,
                                                   const char* target) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SubscribePresenceLineById(subscription, line, target) : false;
}

// Four text arguments of one type stand in a row, so a swap goes unnoticed by the compiler. The
// line comes before the sender, and SendChatTypingLine has no sender argument at all.
int32_t CKezTeleServerRoot::SendChatMessageLine(const char* line, const char* from, const char* to,
                                                const char* text) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendChatMessageLine(line, from, to, text) : -1;
}

int32_t CKezTeleServerRoot::SendChatTypingLine(bool active, const char* line, const char* to) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendChatTypingLine(active, line, to) : -1;
}

int32_t CKezTeleServerRoot::SendNotifyLine(const char* line, const char* user1, const char* user2) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendNotifyLine(line, user1, user2) : -1;
}

// Nine of the twelve arguments are plain text pointers, so exchanging neighbours such as authLogin
// and authPassword still compiles. Keep this order in step with the adapter's AddLine when adding
// or moving one.
bool CKezTeleServerRoot::AddLine(const char* line, int32_t type, const char* displayName,
                                 const char* userName, const char* authLogin, const char* authPassword,
                                 const char* realm, const char* serverAddress, int32_t serverPort,
                                 const char* furtherText, int32_t furtherValue, const char* codecs) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AddLine(line, type, displayName, userName, authLogin, authPassword, realm, serverAddress,
                          serverPort, furtherText, furtherValue, codecs)
             : false;
}

// Does nothing when the thread has no adapter, and the caller gets no sign of it.
void CKezTeleServerRoot::RemoveLine(const char* line) {
    if (CKezServerExLibSIP* a = Adapter()) a->RemoveLine(line);
}

// Must stay on the adapter's version, as must RemoveUser: the adapter raises OnUserAdded and
// OnUserRemoved there, and a call qualified with the base class would skip them.
bool CKezTeleServerRoot::AddUser(const char* user, const char* password, const char* codecs) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AddUser(user, password, codecs) : false;
}

void CKezTeleServerRoot::RemoveUser(const char* user) {
    if (CKezServerExLibSIP* a = Adapter()) a->RemoveUser(user);
}

bool CKezTeleServerRoot::AcceptCall(int32_t call, int32_t timing, const char* pipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AcceptCall(call, timing, pipe) : false;
}

// The preferred codec text sits between the call and the timing, so the timing is the third
// argument here but the second in AcceptCall.
bool CKezTeleServerRoot::AcceptCallCodec(int32_t call, const char* preferred, int32_t timing,
                                         const char* pipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->AcceptCallCodec(call, preferred, timing, pipe) : false;
}

bool CKezTeleServerRoot::CloseCall(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->CloseCall(call) : false;
}

int32_t CKezTeleServerRoot::DialLine(const char* line, const char* callerName, const char* callerId,
                                     const char* preferred, const char* dialNumber, int32_t timeout,
                                     const char* pipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->DialLine(line, callerName, callerId, preferred, dialNumber, timeout, pipe) : -1;
}

// Eight text arguments precede the timeout, and dialNumber is the eighth, where DialLine has it
// fifth. A call changed from one form to the other needs its arguments laid out anew.
int32_t CKezTeleServerRoot::DialUser(const char* user, const char* caller1, const char* caller2,
                                     const char* party1, const char* party2, const char* party3,
                                     const char* preferred, const char* dialNumber, int32_t timeout,
                                     const char* pipe) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->DialUser(user, caller1, caller2, party1, party2, party3, preferred, dialNumber, timeout,
                           pipe)
             : -1;
}

// Returns a bool where DialLine returns an int32_t, so the caller gets no number for the recording
// leg back and keeps working with mainCall.
bool CKezTeleServerRoot::ConnectToServerRECLine(int32_t mainCall, const char* line, const char* callerName,
                                                const char* callerId, const char* dialNumber,
                                                int32_t timeout) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->ConnectToServerRECLine(mainCall, line, callerName, callerId, dialNumber, timeout) : false;
}

bool CKezTeleServerRoot::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* callerName,
                                                const char* callerId, const char* dialNumber,
                                                int32_t timeout) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->ConnectToServerRECUser(mainCall, user, callerName, callerId, dialNumber, timeout) : false;
}

// Direction and timing are adjacent int32_t values, so swapped ones compile and are passed on as
// they are.
bool CKezTeleServerRoot::ReInviteCall(int32_t call, const char* user, const char* display,
                                      const char* preferred, int32_t direction, int32_t timing) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->ReInviteCall(call, user, display, preferred, direction, timing) : false;
}

// Without an adapter the function returns before anything is written through final. Give the
// variable a value beforehand, or read it only after a true result.
bool CKezTeleServerRoot::SendStatusResponse(int32_t call, int32_t status, const char* reason,
                                            const char* contact, bool* final) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->SendStatusResponse(call, status, reason, contact, final) : false;
}

bool CKezTeleServerRoot::EnableEarlyMedia(int32_t call, int32_t value) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->EnableEarlyMedia(call, value) : false;
}

// Takes no early-media value, unlike EnableEarlyMedia. The value that OnEarlyMediaStopped carries
// therefore has to come from the adapter.
bool CKezTeleServerRoot::DisableEarlyMedia(int32_t call) {
    CKezServerExLibSIP* a = Adapter();
    return a ? a->DisableEarlyMedia(call) : false;
}
