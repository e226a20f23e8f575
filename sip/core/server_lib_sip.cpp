/*
 * Turns calls on the facade into requests for members of the server dispatcher and brings their
 * results back as plain C++ values. A typical wrapper picks three things: the dispatcher member,
 * the ordinary or direct mode, and the value to return on failure. The local helpers then pass the
 * request to the core, which carries results in a single machine word. Numbers and texts are
 * handed on without checks of their own here. GetLastErrorCode and RunServerHook invoke the core
 * themselves because they need its accepted-or-refused answer, while the active call count comes
 * from an atomic with no request at all.
 */
#include "sip/core/server_lib_sip.h"

#include "sip/core/active_call_count.h"
#include "sip/core/core_kinds.h"
#include "sip/core/server_main_sip.h"

namespace {

using D = CServerDispatcherSIP;

// The two values of the `direct` argument of Invoke, named so that a call site shows its mode. The
// mode belongs to the operation and not to the caller: PlayWaveEx goes direct and PlayWave
// ordinary, so keep the existing choice when copying a wrapper.
constexpr bool kOrdinary = false;
constexpr bool kDirect = true;

// Error codes made up on this side of the thread boundary, for cases where the server object
// cannot supply one itself. GetLastErrorCode is the one place that returns them.
constexpr int32_t kNotInitialized = 212;
constexpr int32_t kThreadNotStarted = 278;
constexpr int32_t kPostRefused = 279;

// Typing notices travel through the same dispatcher operation as chat texts, so the on/off state
// has to be expressed as a message kind.
int32_t TypingKind(bool active) {
    return active ? kChatTypingActive : kChatTypingIdle;
}

// Runs `Op` and returns its result, or `failure` when it could not run. The result word
// is never read after a refused post.
template <auto Op, class... A>
typename CServerOperationSIP<Op>::Result Call(CKezServerMainSIP& core, bool direct,
                                              typename CServerOperationSIP<Op>::Result failure, A&&... args) {
    using R = typename CServerOperationSIP<Op>::Result;
    // The word starts out as the encoded failure, not as zero, so a request that was accepted but
    // left the word untouched still reads as a failure. For DialUser the preset stands for -1,
    // where a plain zero could pass for an id.
    uintptr_t word = ResultWordSIP<R>::Failure(failure);
    if (!core.Invoke<Op>(direct, word, std::forward<A>(args)...)) return failure;
    return ResultWordSIP<R>::To(word);
}

// Counterpart of Call for operations without a result. The answer of Invoke is dropped, so the
// caller of CloseNetwork or RemoveLine cannot tell a refused request from one that ran.
template <auto Op, class... A>
void CallNone(CKezServerMainSIP& core, bool direct, A&&... args) {
    // Invoke takes a result word in every case; here nobody reads it afterwards.
    uintptr_t word = 0;
    core.Invoke<Op>(direct, word, std::forward<A>(args)...);
}

}  // namespace

// The core receives a reference to this object while the derived class is not yet constructed. It
// may keep the reference, but no callback may run through it before the outermost constructor has
// finished, because the callbacks are still pure virtual at this point.
CKezServerLibSIP::CKezServerLibSIP(MainServerFactorySIP factory)
    : core_(std::make_unique<CKezServerMainSIP>(*this, std::move(factory))) {}

// Defaulted here and not in the header because deleting the core needs its complete type, which
// only this side includes. Moving it into the class would stop users of the header from compiling.
CKezServerLibSIP::~CKezServerLibSIP() = default;

// Goes around Call because the answer wanted is whether the hook ran, which is the return value of
// Invoke itself; the word is only there to fill the parameter.
bool CKezServerLibSIP::RunServerHook(const std::function<void(CServerDispatcherSIP&)>& hook) {
    uintptr_t word = 0;
    // Only the address of the caller's function object is passed on. It stays valid because this
    // method does not return before the request is over, so the hook must not be kept for later
    // use.
    const std::function<void(CServerDispatcherSIP&)>* pointer = &hook;
    return core_->Invoke<&D::RunHook>(kOrdinary, word, pointer);
}

// Tells apart three states in which the server object has no code to give. No thread gives 278, a
// refused request gives 279, and an accepted request that leaves the preset word alone gives 212;
// otherwise the caller sees the code written by the dispatcher.
int32_t CKezServerLibSIP::GetLastErrorCode() {
    // Has to come before the request: a refusal by Invoke alone could not be told from a thread
    // that never started, and both would read as 279.
    if (!core_->IsStarted()) return kThreadNotStarted;
    // A core whose factory built no server object never becomes usable.
    uintptr_t word = ResultWordSIP<int32_t>::From(kNotInitialized);
    // Returns early so that the preset 212 is not reported for a request that was never accepted.
    if (!core_->Invoke<&D::GetLastErrorCode>(kOrdinary, word)) return kPostRefused;
    return ResultWordSIP<int32_t>::To(word);
}

// Reads a counter that lives outside this object, so two facades in one process would see the same
// number. The relaxed load yields a whole value but orders nothing else: do not conclude from a
// changed count that other call data is already visible.
uint32_t CKezServerLibSIP::GetActiveCallCount() const {
    return g_activeCallCountSIP.load(std::memory_order_relaxed);
}

// ---- transports, routes, settings ----

bool CKezServerLibSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Call<&D::AddNetworkRouteSIP>(*core_, kOrdinary, false, assignedIp, routerIp);
}

// Same shape as the SIP route above, but a separate dispatcher operation, so setting one route
// does not pass through the other.
bool CKezServerLibSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Call<&D::AddNetworkRouteRTP>(*core_, kOrdinary, false, assignedIp, routerIp);
}

// The three Open methods share one dispatcher operation and differ in the transport constant. Only
// the TLS variant hands through a certificate from the caller; the other two fill that position
// themselves to match the common signature.
bool CKezServerLibSIP::OpenNetworkUDP(const char* listenIp, int32_t port) {
    return Call<&D::OpenNetwork>(*core_, kOrdinary, false, kTransportUDP, listenIp, port, "");
}

bool CKezServerLibSIP::OpenNetworkTCP(const char* listenIp, int32_t port) {
    return Call<&D::OpenNetwork>(*core_, kOrdinary, false, kTransportTCP, listenIp, port, "");
}

bool CKezServerLibSIP::OpenNetworkTLS(const char* listenIp, int32_t port, const char* certificate) {
    return Call<&D::OpenNetwork>(*core_, kOrdinary, false, kTransportTLS, listenIp, port, certificate);
}

// Takes the transport as a bare number and passes it on unchecked, whereas the Open methods fix it
// by their name.
void CKezServerLibSIP::CloseNetwork(int32_t transport) {
    CallNone<&D::CloseNetwork>(*core_, kOrdinary, transport);
}

bool CKezServerLibSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Call<&D::SetListenPortRangeRTP>(*core_, kOrdinary, false, firstPort, lastPort);
}

bool CKezServerLibSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Call<&D::SetNetworkMediaRTP>(*core_, kOrdinary, false, listenIp, startPort);
}

// Returns nothing, so a caller that must know whether the shutdown request was accepted has to ask
// by other means.
void CKezServerLibSIP::UnInitialize() {
    CallNone<&D::UnInitialize>(*core_, kOrdinary);
}

bool CKezServerLibSIP::Initialize(void* reserved) {
    return Call<&D::Initialize>(*core_, kOrdinary, false, reserved);
}

void CKezServerLibSIP::CryptoMediaNONE(bool forced) {
    CallNone<&D::CryptoMediaNONE>(*core_, kOrdinary, forced);
}

void CKezServerLibSIP::CryptoMediaSDP(bool forced) {
    CallNone<&D::CryptoMediaSDP>(*core_, kOrdinary, forced);
}

bool CKezServerLibSIP::EnableDiagnosticSIP(bool received, bool sent) {
    return Call<&D::EnableDiagnosticSIP>(*core_, kOrdinary, false, received, sent);
}

bool CKezServerLibSIP::SetUserAgentName(const char* name) {
    return Call<&D::SetUserAgentName>(*core_, kOrdinary, false, name);
}

// The failure value is an empty string, which a caller cannot tell from a text that is really
// empty. The same holds for the other getters that return a string.
CSysStringA CKezServerLibSIP::GetInfoText() {
    return Call<&D::GetInfoText>(*core_, kOrdinary, CSysStringA());
}

bool CKezServerLibSIP::SetSessionNameSDP(const char* name) {
    return Call<&D::SetSessionNameSDP>(*core_, kOrdinary, false, name);
}

CSysStringA CKezServerLibSIP::GetSessionNameSDP() {
    return Call<&D::GetSessionNameSDP>(*core_, kOrdinary, CSysStringA());
}

// ---- calls ----

bool CKezServerLibSIP::AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) {
    // The request gets a pointer into this local copy of the codec list. The copy outlives the
    // request because Call returns only after the wait, so `list` must stay a named local and not
    // become a temporary of a narrower scope.
    const CSysStringA list(codecs);
    return Call<&D::AcceptCall>(*core_, kDirect, false, call, list.GetText(), timing, pipe);
}

bool CKezServerLibSIP::AttachCallPipe(int32_t call, const char* pipe) {
    return Call<&D::AttachCallPipe>(*core_, kDirect, false, call, pipe);
}

bool CKezServerLibSIP::CloseCall(int32_t call) {
    return Call<&D::CloseCall>(*core_, kDirect, false, call);
}

// Unlike the accept, close and dial wrappers, this one runs in the ordinary mode, although it
// prepares its codec list in the same way.
bool CKezServerLibSIP::ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                                    int32_t direction, int32_t timing) {
    const CSysStringA list(codecs);
    return Call<&D::ReInviteCall>(*core_, kOrdinary, false, call, user, display, list.GetText(), direction,
                                  timing);
}

// Nearly all parameters are plain text pointers, so swapping two of them compiles without a
// warning. The order here must match the dispatcher member position by position, with the codec
// list between `text6` and `timing`.
int32_t CKezServerLibSIP::DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                                   const char* text4, const char* text5, const char* text6,
                                   const char* codecs, int32_t timing, int32_t unused, const char* pipe) {
    const CSysStringA list(codecs);
    // The failure value is -1 and not false or 0, since the result is a call id. Test for -1; a
    // test for zero would take a failed dial for a success.
    return Call<&D::DialUser>(*core_, kDirect, -1, user, text1, text2, text3, text4, text5, text6,
                              list.GetText(), timing, unused, pipe);
}

// Line counterpart of DialUser: a line number leads and the caller is described by separate name
// and id texts. `unused` is still forwarded, because the dispatcher signature has a position for
// it.
int32_t CKezServerLibSIP::DialLine(int32_t line, const char* callerName, const char* callerId,
                                   const char* displayName, const char* userName, const char* authUser,
                                   const char* dialled, const char* codecs, int32_t timing, int32_t unused,
                                   const char* pipe) {
    const CSysStringA list(codecs);
    return Call<&D::DialLine>(*core_, kDirect, -1, line, callerName, callerId, displayName, userName,
                              authUser, dialled, list.GetText(), timing, unused, pipe);
}

// `final` goes across as the caller's own pointer, so the variable behind it has to live until
// this method returns. The codec list is also passed as received, without the local copy that
// AcceptCall makes.
bool CKezServerLibSIP::SendStatusResponse(int32_t call, int32_t status, const char* reason,
                                          const char* contact, bool* final, const char* codecs) {
    return Call<&D::SendStatusResponse>(*core_, kDirect, false, call, status, reason, contact, final, codecs);
}

bool CKezServerLibSIP::AcceptTransferCall(int32_t call) {
    return Call<&D::AcceptTransferCall>(*core_, kOrdinary, false, call);
}

bool CKezServerLibSIP::RejectTransferCall(int32_t call) {
    return Call<&D::RejectTransferCall>(*core_, kOrdinary, false, call);
}

bool CKezServerLibSIP::SendReqTransferCallBlind(int32_t call, const char* target) {
    return Call<&D::SendReqTransferCallBlind>(*core_, kOrdinary, false, call, target);
}

bool CKezServerLibSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    return Call<&D::SendReqTransferCallConsult>(*core_, kOrdinary, false, call, otherCall);
}

// Hold and unhold are one dispatcher operation with a flag: true here, false in UnHoldCall. A
// change to the dispatcher member therefore affects both.
bool CKezServerLibSIP::HoldCall(int32_t call) {
    return Call<&D::HoldCall>(*core_, kOrdinary, false, call, true);
}

bool CKezServerLibSIP::UnHoldCall(int32_t call) {
    return Call<&D::HoldCall>(*core_, kOrdinary, false, call, false);
}

bool CKezServerLibSIP::EnableEarlyMedia(int32_t call) {
    return Call<&D::EnableEarlyMedia>(*core_, kDirect, false, call);
}

bool CKezServerLibSIP::DisableEarlyMedia(int32_t call) {
    return Call<&D::DisableEarlyMedia>(*core_, kDirect, false, call);
}

CSysStringA CKezServerLibSIP::GetCallIdSIP(int32_t call) {
    return Call<&D::GetCallIdSIP>(*core_, kOrdinary, CSysStringA(), call);
}

// Shares its dispatcher operation with GetCallCodecListEx; the last argument, 0 here and 1 there,
// selects the form of the list.
CSysStringA CKezServerLibSIP::GetCallCodecList(int32_t call) {
    return Call<&D::GetCallCodecList>(*core_, kOrdinary, CSysStringA(), call, 0);
}

CSysStringA CKezServerLibSIP::GetCallCodecListEx(int32_t call) {
    return Call<&D::GetCallCodecList>(*core_, kOrdinary, CSysStringA(), call, 1);
}

CSysStringA CKezServerLibSIP::GetUserAgentNameCall(int32_t call) {
    return Call<&D::GetUserAgentNameCall>(*core_, kOrdinary, CSysStringA(), call);
}

bool CKezServerLibSIP::SetExtDataREC(int32_t call, const char* text) {
    return Call<&D::SetExtDataREC>(*core_, kOrdinary, false, call, text);
}

// The recorder connection exists in two forms that differ in the second argument, a user name here
// and a line number in the next method. The seven texts and the timeout after it keep the same
// order in both.
bool CKezServerLibSIP::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1,
                                              const char* text2, const char* text3, const char* text4,
                                              const char* text5, const char* text6, const char* text7,
                                              int32_t timeout) {
    return Call<&D::ConnectToServerRECUser>(*core_, kOrdinary, false, mainCall, user, text1, text2, text3,
                                            text4, text5, text6, text7, timeout);
}

bool CKezServerLibSIP::ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1,
                                              const char* text2, const char* text3, const char* text4,
                                              const char* text5, const char* text6, const char* text7,
                                              int32_t timeout) {
    return Call<&D::ConnectToServerRECLine>(*core_, kOrdinary, false, mainCall, line, text1, text2, text3,
                                            text4, text5, text6, text7, timeout);
}

// ---- lines, users, registrations ----

bool CKezServerLibSIP::RegisterLine(int32_t line, int32_t expiry) {
    return Call<&D::RegisterLine>(*core_, kOrdinary, false, line, expiry);
}

bool CKezServerLibSIP::UnRegisterLine(int32_t line) {
    return Call<&D::UnRegisterLine>(*core_, kOrdinary, false, line);
}

// Carries eleven values whose order must match the dispatcher member. `line` and `type` are both
// integers and lie side by side, so a swap would go unnoticed by the compiler.
bool CKezServerLibSIP::AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                               const char* authLogin, const char* authPassword, const char* realm,
                               const char* serverAddress, int32_t serverPort, const char* codecs,
                               int32_t further) {
    return Call<&D::AddLine>(*core_, kOrdinary, false, line, type, displayName, userName, authLogin,
                             authPassword, realm, serverAddress, serverPort, codecs, further);
}

void CKezServerLibSIP::RemoveLine(int32_t line) {
    CallNone<&D::RemoveLine>(*core_, kOrdinary, line);
}

bool CKezServerLibSIP::AddUser(const char* user, const char* password, const char* codecs) {
    return Call<&D::AddUser>(*core_, kOrdinary, false, user, password, codecs);
}

void CKezServerLibSIP::RemoveUser(const char* user) {
    CallNone<&D::RemoveUser>(*core_, kOrdinary, user);
}

bool CKezServerLibSIP::GetUserCodecList(const char* user, CSysStringA& codecs) {
    // The server thread writes into a string of its own making, never into the
    // caller's buffers.
    CSysStringA list;
    // The dispatcher takes the output as a pointer argument, while its bool result travels in the
    // word like that of any other operation.
    CSysStringA* out = &list;
    // On failure the caller's string keeps whatever it held before, so old content must not be
    // read as an answer. The move below happens only after success.
    if (!Call<&D::GetUserCodecList>(*core_, kOrdinary, false, user, out)) return false;
    codecs = std::move(list);
    return true;
}

// Uses -1 as failure because 0 would be a valid count of seconds, the first moment of 1970.
int64_t CKezServerLibSIP::GetUserRegisterTime(const char* user) {
    return Call<&D::GetUserRegisterTime>(*core_, kOrdinary, int64_t{-1}, user);
}

bool CKezServerLibSIP::IsUserExist(const char* user) {
    return Call<&D::IsUserExist>(*core_, kOrdinary, false, user);
}

bool CKezServerLibSIP::IsUserRegistered(const char* user) {
    return Call<&D::IsUserRegistered>(*core_, kOrdinary, false, user);
}

bool CKezServerLibSIP::RegisterUserExpiry(int32_t seconds) {
    return Call<&D::RegisterUserExpiry>(*core_, kOrdinary, false, seconds);
}

// Attaching, accepting and rejecting a registration go direct, while AuthRegister is ordinary. The
// same `reg` number links the four.
bool CKezServerLibSIP::AttachRegister(int32_t reg, const char* user) {
    return Call<&D::AttachRegister>(*core_, kDirect, false, reg, user);
}

bool CKezServerLibSIP::AuthRegister(int32_t reg) {
    return Call<&D::AuthRegister>(*core_, kOrdinary, false, reg);
}

bool CKezServerLibSIP::AcceptRegister(int32_t reg) {
    return Call<&D::AcceptRegister>(*core_, kDirect, false, reg);
}

bool CKezServerLibSIP::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Call<&D::RejectRegister>(*core_, kDirect, false, reg, status, reason);
}

// ---- media of calls ----

int32_t CKezServerLibSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    return Call<&D::LoadWave>(*core_, kDirect, -1, file, memory);
}

// Pass the id that LoadWave returned. A failed load gives -1, and that value is not filtered out
// here.
void CKezServerLibSIP::RemoveWave(int32_t wave) {
    CallNone<&D::RemoveWave>(*core_, kDirect, wave);
}

bool CKezServerLibSIP::SetPlayWaveState(int32_t call, int32_t value) {
    return Call<&D::SetPlayWaveState>(*core_, kDirect, false, call, value);
}

// The wave comes first and the call second, as in StopPlayWave and PlayWave, but SetPlayWaveState
// starts with the call. Both are integers, so the compiler will not catch a mix-up.
bool CKezServerLibSIP::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    return Call<&D::PlayWaveEx>(*core_, kDirect, false, wave, call, mix, startMs);
}

bool CKezServerLibSIP::StopPlayWave(int32_t wave, int32_t call) {
    return Call<&D::StopPlayWave>(*core_, kDirect, false, wave, call);
}

bool CKezServerLibSIP::PlayWave(int32_t wave, int32_t call) {
    return Call<&D::PlayWave>(*core_, kOrdinary, false, wave, call);
}

bool CKezServerLibSIP::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    return Call<&D::PlayWaveOption>(*core_, kDirect, false, wave, call, level);
}

// The type precedes the call here and in DetectDigitDTMF, while the callback OnDetectedDigitDTMF
// starts with the call and has the type third.
bool CKezServerLibSIP::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    return Call<&D::SendDigitDTMF>(*core_, kOrdinary, false, type, call, digit);
}

bool CKezServerLibSIP::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    return Call<&D::DetectDigitDTMF>(*core_, kDirect, false, type, call, enable);
}

bool CKezServerLibSIP::AudioSessionLost(int32_t call, int32_t seconds) {
    return Call<&D::AudioSessionLost>(*core_, kOrdinary, false, call, seconds);
}

// A result of 0 is ambiguous, as it is also the failure value; GetLastErrorCode is the way to look
// further.
int32_t CKezServerLibSIP::GetCallMediaInfoEx(int32_t call) {
    return Call<&D::GetCallMediaInfoEx>(*core_, kOrdinary, 0, call);
}

int32_t CKezServerLibSIP::GetCallMediaInfo(int32_t call) {
    return Call<&D::GetCallMediaInfo>(*core_, kOrdinary, 0, call);
}

bool CKezServerLibSIP::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    return Call<&D::MuteCallVoice>(*core_, kOrdinary, false, call, towardPeer, towardPipe);
}

bool CKezServerLibSIP::SetCallMediaValue(int32_t call, int32_t value) {
    return Call<&D::SetCallMediaValue>(*core_, kOrdinary, false, call, value);
}

// The block is passed by address, so its bytes must stay unchanged and alive until the method
// returns.
bool CKezServerLibSIP::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    return Call<&D::WriteCallMediaData>(*core_, kDirect, false, call, block);
}

bool CKezServerLibSIP::RecordWaveSetCacheSize(int32_t size) {
    return Call<&D::RecordWaveSetCacheSize>(*core_, kDirect, false, size);
}

bool CKezServerLibSIP::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    return Call<&D::RecordWaveStart>(*core_, kDirect, false, file, call, type);
}

bool CKezServerLibSIP::RecordWaveStop(int32_t call) {
    return Call<&D::RecordWaveStop>(*core_, kDirect, false, call);
}

// The flag comes before the call, the reverse of most call operations. Written the wrong way
// round, RecordWavePause(7, true) still compiles: 7 converts to true and true to 1, so call 1 is
// paused instead of call 7.
bool CKezServerLibSIP::RecordWavePause(bool pause, int32_t call) {
    return Call<&D::RecordWavePause>(*core_, kDirect, false, pause, call);
}

bool CKezServerLibSIP::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    return Call<&D::StartKezTeleTick>(*core_, kOrdinary, false, tick, intervalMs);
}

bool CKezServerLibSIP::StopKezTeleTick(int32_t tick) {
    return Call<&D::StopKezTeleTick>(*core_, kOrdinary, false, tick);
}

// ---- messages, presence, NOTIFY ----

bool CKezServerLibSIP::AcceptChatMessage(int32_t chat) {
    // Accepting and rejecting are one answer operation with a selector. An accept has no status or
    // reason from the caller, so it passes 0 and leaves the text positions to fixed fillers.
    return Call<&D::AnswerChatMessage>(*core_, kOrdinary, false, kChatAnswerAccept, chat, 0, "", "", "");
}

bool CKezServerLibSIP::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    return Call<&D::AnswerChatMessage>(*core_, kOrdinary, false, kChatAnswerReject, chat, status, reason, "",
                                       "");
}

int32_t CKezServerLibSIP::SendChatMessageLine(int32_t line, const char* from, const char* to,
                                              const char* text) {
    // One dispatcher operation serves all four chat senders. Its arguments are the target type,
    // line, sender, receiver, five texts not used by these wrappers, the kind and the message
    // text; keep the fillers at five, or the kind and the text shift out of place.
    return Call<&D::SendChatMessage>(*core_, kOrdinary, -1, kChatTargetLine, line, from, to, "", "", "", "",
                                     "", kChatText, text);
}

// A user target has no line, so -1 fills that position.
int32_t CKezServerLibSIP::SendChatMessageUser(const char* from, const char* to, const char* text) {
    return Call<&D::SendChatMessage>(*core_, kOrdinary, -1, kChatTargetUser, -1, from, to, "", "", "", "", "",
                                     kChatText, text);
}

// Has no sender parameter, unlike SendChatTypingUser: the line number identifies the sending side.
int32_t CKezServerLibSIP::SendChatTypingLine(bool active, int32_t line, const char* to) {
    return Call<&D::SendChatMessage>(*core_, kOrdinary, -1, kChatTargetLine, line, "", to, "", "", "", "", "",
                                     TypingKind(active), "");
}

int32_t CKezServerLibSIP::SendChatTypingUser(bool active, const char* from, const char* to) {
    return Call<&D::SendChatMessage>(*core_, kOrdinary, -1, kChatTargetUser, -1, from, to, "", "", "", "", "",
                                     TypingKind(active), "");
}

// With the ById forms the caller chooses the subscription number and gets only success or failure
// back. The forms without it return the number as the result, or -1.
bool CKezServerLibSIP::SubscribePresenceUserById(int32_t subscription, const char* from, const char* target) {
    return Call<&D::SubscribePresenceUserById>(*core_, kOrdinary, false, subscription, from, target);
}

bool CKezServerLibSIP::SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) {
    return Call<&D::SubscribePresenceLineById>(*core_, kOrdinary, false, subscription, line, target);
}

int32_t CKezServerLibSIP::SubscribePresenceUser(const char* from, const char* target) {
    return Call<&D::SubscribePresenceUser>(*core_, kOrdinary, -1, from, target);
}

int32_t CKezServerLibSIP::SubscribePresenceLine(int32_t line, const char* target) {
    return Call<&D::SubscribePresenceLine>(*core_, kOrdinary, -1, line, target);
}

bool CKezServerLibSIP::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    return Call<&D::RespondSubscribe>(*core_, kOrdinary, false, subscription, status, reason);
}

int32_t CKezServerLibSIP::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    return Call<&D::SendNotifyUser>(*core_, kOrdinary, -1, user, user1, user2);
}

int32_t CKezServerLibSIP::SendNotifyLine(int32_t line, const char* user1, const char* user2) {
    return Call<&D::SendNotifyLine>(*core_, kOrdinary, -1, line, user1, user2);
}

// ---- headers and attack detection ----

bool CKezServerLibSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Call<&D::ParseHeaderSIP>(*core_, kOrdinary, false, activate, kind, header);
}

bool CKezServerLibSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Call<&D::AddCustomHeaderSIP>(*core_, kOrdinary, false, kind, name, value);
}

bool CKezServerLibSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Call<&D::RemoveCustomHeaderSIP>(*core_, kOrdinary, false, kind, name);
}

// Takes a kind but no name, so the kind is what limits the removal.
bool CKezServerLibSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Call<&D::RemoveCustomHeaderAllSIP>(*core_, kOrdinary, false, kind);
}

bool CKezServerLibSIP::AttackDetectScanSIP(const char* domain) {
    return Call<&D::AttackDetectScanSIP>(*core_, kOrdinary, false, domain);
}

bool CKezServerLibSIP::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    return Call<&D::AttackDetectFloodSIP>(*core_, kOrdinary, false, requestsPerSecond);
}

// Two integers in a fixed order: (10, 60) means 10 failures and an interval of 60 seconds, and
// swapping them gives 60 failures in 10 seconds without any complaint here.
bool CKezServerLibSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    return Call<&D::AttackDetectBruteForceSIP>(*core_, kOrdinary, false, failures, intervalSeconds);
}
