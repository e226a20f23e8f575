#include "tests/sipcore/testkit/recording_server.h"

#include <type_traits>

#include "runtime/thread_context.h"

// ---- shared state ----

void CServerScriptSIP::Push(const std::string& op, CallArgSIP result, int32_t error) {
    std::lock_guard<std::mutex> g(lock_);
    // Each operation name has its own first-in, first-out queue. Pushing 7 and then 9 for
    // "DialUser" makes the first dial return 7 and the second 9, whatever other operations run in
    // between.
    queued_[op].push_back({std::move(result), error});
}

void CServerScriptSIP::SetDefault(const std::string& op, CallArgSIP result, int32_t error) {
    std::lock_guard<std::mutex> g(lock_);
    // Assignment replaces an earlier default of the same name, and queued answers stay in front of
    // it. Unlike a queued answer, the default is not used up; it stays until it is replaced or
    // Clear drops it.
    defaults_[op] = {std::move(result), error};
}

std::vector<RecordedOpSIP> CServerScriptSIP::Ops() const {
    std::lock_guard<std::mutex> g(lock_);
    // The copy is made while the lock is held, so the caller gets a snapshot it can walk freely
    // while the server thread goes on appending.
    return ops_;
}

std::vector<RecordedOpSIP> CServerScriptSIP::OpsNamed(const std::string& op) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<RecordedOpSIP> found;
    // Matches keep their call order. The name must be equal in full, so media callbacks are found
    // only with their "media:" prefix.
    for (const auto& o : ops_)
        if (o.name == op) found.push_back(o);
    return found;
}

std::size_t CServerScriptSIP::Count() const {
    std::lock_guard<std::mutex> g(lock_);
    // Counts server operations and media callbacks together, as both are stored in the one list.
    return ops_.size();
}

void CServerScriptSIP::Clear() {
    std::lock_guard<std::mutex> g(lock_);
    // Record and scripts go together, so answers meant for a later call must be pushed after
    // Clear. The destroy hooks stay registered, and the double's id counter is not reset: if ids 1
    // and 2 were handed out before, the next unscripted id is 3.
    ops_.clear();
    queued_.clear();
    defaults_.clear();
}

void CServerScriptSIP::OnDestroy(std::function<void(CRecordingServerSIP&)> hook) {
    std::lock_guard<std::mutex> g(lock_);
    // Hooks add up rather than replace each other, and they run in the order they were registered.
    onDestroy_.push_back(std::move(hook));
}

ScriptedResultSIP CServerScriptSIP::Take(const std::string& op) {
    std::lock_guard<std::mutex> g(lock_);
    // Lookup with find leaves the map unchanged for names that were never scripted; operator[]
    // would create an empty queue for each of them.
    auto q = queued_.find(op);
    // A queue that has been used up stays in the map as an empty deque, so finding the key is not
    // enough: front() on an empty deque is undefined behaviour.
    if (q != queued_.end() && !q->second.empty()) {
        // The answer is moved out before pop_front destroys the element it came from.
        ScriptedResultSIP s = std::move(q->second.front());
        q->second.pop_front();
        return s;
    }
    auto d = defaults_.find(op);
    // The default is copied so that it can serve later calls. With no default either, the empty
    // result has error 0 and leaves the choice of value to Answer.
    return d != defaults_.end() ? d->second : ScriptedResultSIP{};
}

void CServerScriptSIP::Add(RecordedOpSIP op) {
    std::lock_guard<std::mutex> g(lock_);
    // The entry was built by the caller before the lock was taken, so its thread name is that of
    // the thread making the call and the lock is held just for the append.
    ops_.push_back(std::move(op));
}

// ---- the double's media engine ----

namespace {

// Gives the record a plain number in place of the session pointer, which may be null. Reading the
// id at callback time also means that the record does not depend on how long the session lives.
int32_t CallOf(const CFakeMediaCallSIP* session) {
    return session ? session->callId : -1;
}

}  // namespace

bool CRecordingMediaSIP::OnWaveReleased(CFakeWaveSIP* wave) {
    // A null wave is logged as -1, as CallOf does for a null session. Media callbacks go straight
    // to Add, not through Answer, so a script queued under a "media:" name is not consulted and
    // the return value here is fixed.
    script_.Add({"media:OnWaveReleased", ArgsOf(wave ? wave->id : -1), GetCurrentThreadName()});
    return true;
}

void CRecordingMediaSIP::OnPlayWaveDone(CFakeWaveSIP* wave, CFakeMediaCallSIP* session) {
    // The wave id comes first and the call id second. With wave 4 and no session the arguments are
    // 4 and -1.
    script_.Add(
        {"media:OnPlayWaveDone", ArgsOf(wave ? wave->id : -1, CallOf(session)), GetCurrentThreadName()});
}

void CRecordingMediaSIP::OnDetectedDTMF(CFakeMediaCallSIP* session, int32_t digit, int32_t kind) {
    // Digit and kind are logged as the raw numbers received, without translation or range check.
    script_.Add({"media:OnDetectedDTMF", ArgsOf(CallOf(session), digit, kind), GetCurrentThreadName()});
}

void CRecordingMediaSIP::OnTimeoutRTP(CFakeMediaCallSIP* session) {
    script_.Add({"media:OnTimeoutRTP", ArgsOf(CallOf(session)), GetCurrentThreadName()});
}

void CRecordingMediaSIP::OnRecordedWave(CFakeMediaCallSIP* session, const CSysByteBuffer& image) {
    // The cast hands the image to ArgsOf as a CSysByteBlock, the type that LoadWave and
    // WriteCallMediaData also use for binary data.
    script_.Add({"media:OnRecordedWave", ArgsOf(CallOf(session), static_cast<const CSysByteBlock&>(image)),
                 GetCurrentThreadName()});
}

void CRecordingMediaSIP::OnMediaEvent(CFakeMediaCallSIP* session, int32_t code, const char* text) {
    // The event is just logged: none of these callbacks passes anything on to the dispatcher, so a
    // test that needs the server event as well has to raise it itself.
    script_.Add({"media:OnMediaEvent", ArgsOf(CallOf(session), code, text), GetCurrentThreadName()});
}

// ---- the double ----

CRecordingServerSIP::CRecordingServerSIP(CServerDispatcherSIP& dispatcher,
                                         std::shared_ptr<CServerScriptSIP> script)
    : CMainServerApiSIP(dispatcher), script_(std::move(script)), media_(*script_) {}

CRecordingServerSIP::~CRecordingServerSIP() {
    // The hooks are copied under the lock and run after it is released. A hook may call
    // Script().Push or Script().Ops, which take the same non-recursive mutex and would deadlock if
    // it were still held here.
    std::vector<std::function<void(CRecordingServerSIP&)>> hooks;
    {
        std::lock_guard<std::mutex> g(script_->lock_);
        hooks = script_->onDestroy_;
    }
    // The members are still alive in the destructor body, so a hook can use Script() and Media()
    // on the object. A hook registered by another hook is not in the copy and does not run in this
    // pass. The shared list is left as it was, so a later double built on the same script runs the
    // hooks again.
    for (auto& hook : hooks) hook(*this);
}

MainServerFactorySIP CRecordingServerSIP::Factory(std::shared_ptr<CServerScriptSIP> script) {
    // The lambda captures the shared pointer by value, which keeps the script alive for as long as
    // the factory exists. Each invocation builds a new double with its own media engine and id
    // counter, but all of them write to the same record and draw on the same answers.
    return [script](CServerDispatcherSIP& dispatcher) -> std::unique_ptr<CMainServerApiSIP> {
        return std::make_unique<CRecordingServerSIP>(dispatcher, script);
    };
}

void CRecordingServerSIP::Note(const char* op, CallArgsSIP args) {
    // Records without drawing an answer. Answer uses it as its first step, and ReleaseCallMedia
    // calls it directly.
    script_->Add({op, std::move(args), GetCurrentThreadName()});
}

template <class R, class... A>
R CRecordingServerSIP::Answer(const char* op, const A&... args) {
    // The call is recorded before its answer is looked up, so it appears in the record whatever
    // the script holds. The two steps lock separately, so a test thread may get in between them.
    Note(op, ArgsOf(args...));
    const ScriptedResultSIP s = script_->Take(op);
    // An error of 0 leaves the last error untouched instead of resetting it, so a value set
    // earlier remains readable after a successful call.
    if (s.error) SetLastErrorCode(s.error);
    // Error and value are independent: an answer of kind kNull with error 5 sets the last error to
    // 5 and still gives the default value, true for a bool operation. To make such an operation
    // fail, script a result whose number is 0.
    const bool scripted = s.result.kind != CallArgSIP::Kind::kNull;
    if constexpr (std::is_void_v<R>) {
        // A void operation drops the value, but by now it has used up one queued answer and
        // applied its error, so void calls can be scripted to leave an error.
        return;
    } else if constexpr (std::is_same_v<R, bool>) {
        return scripted ? s.result.number != 0 : true;
    } else if constexpr (std::is_same_v<R, int32_t>) {
        // The counter moves only when no value is scripted. With dials answered by default, by a
        // scripted 50 and by default again, the ids are 1, 50 and 2. All int32_t operations share
        // it, so an unscripted LoadWave and DialUser get different ids.
        return scripted ? static_cast<int32_t>(s.result.number) : nextId_++;
    } else if constexpr (std::is_same_v<R, int64_t>) {
        // The number is returned without narrowing, and an unscripted call gives 0 rather than an
        // id from the counter.
        return scripted ? s.result.number : 0;
    } else {
        // Any further return type fails to compile here, so a new kind of operation needs a branch
        // of its own before it can use Answer.
        static_assert(std::is_same_v<R, CSysStringA>);
        // The kind is not checked in this branch: the text field is used as it stands, whatever
        // kind the result has.
        return CSysStringA(s.result.text.c_str());
    }
}

bool CRecordingServerSIP::Initialize() {
    // The engine starts before the answer is drawn, so it has been started even when the script
    // makes Initialize return false.
    media_.StartMedia();
    return Answer<bool>("Initialize");
}

void CRecordingServerSIP::UnInitialize() {
    // Recorded before the engine stops, so that any callback raised by StopMedia would follow
    // "UnInitialize" in the record.
    Answer<void>("UnInitialize");
    media_.StopMedia();
}

void CRecordingServerSIP::ReleaseCallMedia(int32_t call) {
    Note("ReleaseCallMedia", ArgsOf(call));
    if (CFakeMediaCallSIP* session = media_.FindCall(call)) media_.ReleaseCall(session);
}

bool CRecordingServerSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    return Answer<bool>("AddNetworkRouteSIP", assignedIp, routerIp);
}

bool CRecordingServerSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return Answer<bool>("AddNetworkRouteRTP", assignedIp, routerIp);
}

bool CRecordingServerSIP::OpenNetwork(int32_t transport, const char* listenIp, int32_t port,
                                      const char* certificate) {
    // No socket is opened and the certificate is not read; the arguments are just recorded. A
    // failing listen is played by scripting a zero result, with the error code the caller should
    // find.
    return Answer<bool>("OpenNetwork", transport, listenIp, port, certificate);
}

void CRecordingServerSIP::CloseNetwork(int32_t transport) {
    Answer<void>("CloseNetwork", transport);
}

bool CRecordingServerSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    return Answer<bool>("SetListenPortRangeRTP", firstPort, lastPort);
}

bool CRecordingServerSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    return Answer<bool>("SetNetworkMediaRTP", listenIp, startPort);
}

void CRecordingServerSIP::CryptoMediaNONE(bool forced) {
    Answer<void>("CryptoMediaNONE", forced);
}

void CRecordingServerSIP::CryptoMediaSDP(bool forced) {
    Answer<void>("CryptoMediaSDP", forced);
}

bool CRecordingServerSIP::EnableDiagnosticSIP(bool received, bool sent) {
    return Answer<bool>("EnableDiagnosticSIP", received, sent);
}

bool CRecordingServerSIP::SetUserAgentName(const char* name) {
    return Answer<bool>("SetUserAgentName", name);
}

bool CRecordingServerSIP::SetSessionNameSDP(const char* name) {
    return Answer<bool>("SetSessionNameSDP", name);
}

CSysStringA CRecordingServerSIP::GetSessionNameSDP() {
    return Answer<CSysStringA>("GetSessionNameSDP");
}

bool CRecordingServerSIP::AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) {
    // The double keeps no table of calls, so an id that was never announced is accepted as readily
    // as a known one. Refusals have to be scripted.
    return Answer<bool>("AcceptCall", call, codecs, timing, pipe);
}

bool CRecordingServerSIP::AttachCallPipe(int32_t call, const char* pipe) {
    return Answer<bool>("AttachCallPipe", call, pipe);
}

bool CRecordingServerSIP::CloseCall(int32_t call) {
    // Does not release the call in the media engine; that happens in ReleaseCallMedia, which the
    // caller invokes separately.
    return Answer<bool>("CloseCall", call);
}

bool CRecordingServerSIP::ReInviteCall(int32_t call, const char* user, const char* display,
                                       const char* codecs, int32_t direction, int32_t timing) {
    return Answer<bool>("ReInviteCall", call, user, display, codecs, direction, timing);
}

int32_t CRecordingServerSIP::DialUser(const char* user, const char* text1, const char* text2,
                                      const char* text3, const char* text4, const char* text5,
                                      const char* text6, const char* codecs, int32_t timing,
                                      const char* pipe) {
    // The scripted number becomes the call id. After Push("DialUser", ArgOf(7)) this returns 7,
    // and later events for the call must be raised with that same id.
    return Answer<int32_t>("DialUser", user, text1, text2, text3, text4, text5, text6, codecs, timing, pipe);
}

int32_t CRecordingServerSIP::DialLine(int32_t line, const char* text1, const char* text2, const char* text3,
                                      const char* text4, const char* text5, const char* text6,
                                      const char* codecs, int32_t timing, const char* pipe) {
    return Answer<int32_t>("DialLine", line, text1, text2, text3, text4, text5, text6, codecs, timing, pipe);
}

bool CRecordingServerSIP::SendStatusResponse(int32_t call, int32_t status, const char* reason,
                                             const char* contact, bool* final, const char* codecs) {
    // OutArgSIP holds the place of the output pointer in the record, so codecs stays the sixth
    // argument, as in the signature, and no address gets into the text a test compares.
    const bool ok = Answer<bool>("SendStatusResponse", call, status, reason, contact, OutArgSIP{}, codecs);
    // The output is optional and is computed rather than scripted. Status 180 or 200 gives false
    // and 486 gives true, but 486 with a scripted failure gives false, because ok is part of the
    // condition.
    if (final) *final = ok && status >= 300;
    return ok;
}

bool CRecordingServerSIP::AcceptTransferCall(int32_t call) {
    return Answer<bool>("AcceptTransferCall", call);
}

bool CRecordingServerSIP::RejectTransferCall(int32_t call) {
    return Answer<bool>("RejectTransferCall", call);
}

bool CRecordingServerSIP::SendReqTransferCallBlind(int32_t call, const char* target) {
    return Answer<bool>("SendReqTransferCallBlind", call, target);
}

bool CRecordingServerSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    return Answer<bool>("SendReqTransferCallConsult", call, otherCall);
}

bool CRecordingServerSIP::HoldCall(int32_t call, bool hold) {
    return Answer<bool>("HoldCall", call, hold);
}

bool CRecordingServerSIP::EnableEarlyMedia(int32_t call) {
    return Answer<bool>("EnableEarlyMedia", call);
}

bool CRecordingServerSIP::DisableEarlyMedia(int32_t call) {
    return Answer<bool>("DisableEarlyMedia", call);
}

CSysStringA CRecordingServerSIP::GetCallIdSIP(int32_t call) {
    // Without a script the text is empty, so a test that compares SIP call ids has to supply one.
    return Answer<CSysStringA>("GetCallIdSIP", call);
}

CSysStringA CRecordingServerSIP::GetCallCodecList(int32_t call, int32_t selector) {
    return Answer<CSysStringA>("GetCallCodecList", call, selector);
}

CSysStringA CRecordingServerSIP::GetUserAgentNameCall(int32_t call) {
    return Answer<CSysStringA>("GetUserAgentNameCall", call);
}

bool CRecordingServerSIP::SetExtDataREC(int32_t call, const char* text) {
    return Answer<bool>("SetExtDataREC", call, text);
}

bool CRecordingServerSIP::ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1,
                                                 const char* text2, const char* text3, const char* text4,
                                                 const char* text5, const char* text6, const char* text7,
                                                 int32_t timeout) {
    return Answer<bool>("ConnectToServerRECUser", mainCall, user, text1, text2, text3, text4, text5, text6,
                        text7, timeout);
}

bool CRecordingServerSIP::ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1,
                                                 const char* text2, const char* text3, const char* text4,
                                                 const char* text5, const char* text6, const char* text7,
                                                 int32_t timeout) {
    return Answer<bool>("ConnectToServerRECLine", mainCall, line, text1, text2, text3, text4, text5, text6,
                        text7, timeout);
}

bool CRecordingServerSIP::RegisterLine(int32_t line, int32_t expiry) {
    return Answer<bool>("RegisterLine", line, expiry);
}

bool CRecordingServerSIP::UnRegisterLine(int32_t line) {
    return Answer<bool>("UnRegisterLine", line);
}

bool CRecordingServerSIP::AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                                  const char* authLogin, const char* authPassword, const char* realm,
                                  const char* serverAddress, int32_t serverPort) {
    // The arguments are recorded in signature order, nine in all, and nothing is remembered about
    // the line: RegisterLine succeeds by default whether or not AddLine came first.
    return Answer<bool>("AddLine", line, type, displayName, userName, authLogin, authPassword, realm,
                        serverAddress, serverPort);
}

void CRecordingServerSIP::RemoveLine(int32_t line) {
    Answer<void>("RemoveLine", line);
}

bool CRecordingServerSIP::AddUser(const char* user, const char* password, const char* codecs) {
    return Answer<bool>("AddUser", user, password, codecs);
}

void CRecordingServerSIP::RemoveUser(const char* user) {
    Answer<void>("RemoveUser", user);
}

bool CRecordingServerSIP::GetUserCodecList(const char* user, CSysStringA& codecs) {
    // The marker stands for the output string, which has no meaningful value yet when the call is
    // recorded.
    const bool ok = Answer<bool>("GetUserCodecList", user, OutArgSIP{});
    // The list the caller gets back is scripted apart, under the operation's name plus ":codecs".
    codecs.AssignText(script_->Take("GetUserCodecList:codecs").result.text.c_str());
    return ok;
}

int64_t CRecordingServerSIP::GetUserRegisterTime(const char* user) {
    return Answer<int64_t>("GetUserRegisterTime", user);
}

bool CRecordingServerSIP::IsUserExist(const char* user) {
    // Not derived from AddUser and RemoveUser: the default is true for any name, so a test about
    // an unknown user must script a zero result.
    return Answer<bool>("IsUserExist", user);
}

bool CRecordingServerSIP::IsUserRegistered(const char* user) {
    return Answer<bool>("IsUserRegistered", user);
}

bool CRecordingServerSIP::RegisterUserExpiry(int32_t seconds) {
    return Answer<bool>("RegisterUserExpiry", seconds);
}

bool CRecordingServerSIP::AttachRegister(int32_t reg, const char* user) {
    return Answer<bool>("AttachRegister", reg, user);
}

bool CRecordingServerSIP::AuthRegister(int32_t reg) {
    return Answer<bool>("AuthRegister", reg);
}

bool CRecordingServerSIP::AcceptRegister(int32_t reg) {
    return Answer<bool>("AcceptRegister", reg);
}

bool CRecordingServerSIP::RejectRegister(int32_t reg, int32_t status, const char* reason) {
    return Answer<bool>("RejectRegister", reg, status, reason);
}

int32_t CRecordingServerSIP::LoadWave(const char* file, const CSysByteBlock* memory) {
    // An unscripted load gives a fresh id even though nothing is read from file or memory.
    return Answer<int32_t>("LoadWave", file, memory);
}

void CRecordingServerSIP::RemoveWave(int32_t wave) {
    Answer<void>("RemoveWave", wave);
}

bool CRecordingServerSIP::SetPlayWaveState(int32_t call, int32_t value) {
    return Answer<bool>("SetPlayWaveState", call, value);
}

bool CRecordingServerSIP::PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) {
    // Playing does not reach the media engine, so no end of playback follows by itself; a test
    // must trigger it. The wave comes before the call in the record, as in the signature.
    return Answer<bool>("PlayWaveEx", wave, call, mix, startMs);
}

bool CRecordingServerSIP::StopPlayWave(int32_t wave, int32_t call) {
    return Answer<bool>("StopPlayWave", wave, call);
}

bool CRecordingServerSIP::PlayWave(int32_t wave, int32_t call) {
    return Answer<bool>("PlayWave", wave, call);
}

bool CRecordingServerSIP::PlayWaveOption(int32_t wave, int32_t call, int32_t level) {
    return Answer<bool>("PlayWaveOption", wave, call, level);
}

bool CRecordingServerSIP::SendDigitDTMF(int32_t type, int32_t call, int32_t digit) {
    return Answer<bool>("SendDigitDTMF", type, call, digit);
}

bool CRecordingServerSIP::DetectDigitDTMF(int32_t type, int32_t call, bool enable) {
    return Answer<bool>("DetectDigitDTMF", type, call, enable);
}

bool CRecordingServerSIP::AudioSessionLost(int32_t call, int32_t seconds) {
    return Answer<bool>("AudioSessionLost", call, seconds);
}

int32_t CRecordingServerSIP::GetCallMediaInfoEx(int32_t call) {
    // As an int32_t operation this draws on the id counter when unscripted, so two calls in a row
    // give different numbers. Script it wherever the value matters.
    return Answer<int32_t>("GetCallMediaInfoEx", call);
}

int32_t CRecordingServerSIP::GetCallMediaInfo(int32_t call) {
    return Answer<int32_t>("GetCallMediaInfo", call);
}

bool CRecordingServerSIP::MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) {
    return Answer<bool>("MuteCallVoice", call, towardPeer, towardPipe);
}

bool CRecordingServerSIP::SetCallMediaValue(int32_t call, int32_t value) {
    return Answer<bool>("SetCallMediaValue", call, value);
}

bool CRecordingServerSIP::WriteCallMediaData(int32_t call, const CSysByteBlock* block) {
    return Answer<bool>("WriteCallMediaData", call, block);
}

bool CRecordingServerSIP::RecordWaveSetCacheSize(int32_t size) {
    return Answer<bool>("RecordWaveSetCacheSize", size);
}

bool CRecordingServerSIP::RecordWaveStart(const char* file, int32_t call, int32_t type) {
    // Creates no file. The record has the file first and the call second, while RecordWaveStop has
    // the call alone.
    return Answer<bool>("RecordWaveStart", file, call, type);
}

bool CRecordingServerSIP::RecordWaveStop(int32_t call) {
    return Answer<bool>("RecordWaveStop", call);
}

bool CRecordingServerSIP::RecordWavePause(bool pause, int32_t call) {
    return Answer<bool>("RecordWavePause", pause, call);
}

bool CRecordingServerSIP::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    // Starts no timer; a test that needs ticks raises them through the dispatcher.
    return Answer<bool>("StartKezTeleTick", tick, intervalMs);
}

bool CRecordingServerSIP::StopKezTeleTick(int32_t tick) {
    return Answer<bool>("StopKezTeleTick", tick);
}

bool CRecordingServerSIP::AcceptChatMessage(int32_t chat) {
    return Answer<bool>("AcceptChatMessage", chat);
}

bool CRecordingServerSIP::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    return Answer<bool>("RejectChatMessage", chat, status, reason);
}

int32_t CRecordingServerSIP::SendChatMessageUser(const char* from, const char* to, int32_t contentKind,
                                                 const char* text) {
    return Answer<int32_t>("SendChatMessageUser", from, to, contentKind, text);
}

int32_t CRecordingServerSIP::SendChatMessageLine(int32_t line, const char* from, const char* to,
                                                 int32_t contentKind, const char* text) {
    return Answer<int32_t>("SendChatMessageLine", line, from, to, contentKind, text);
}

bool CRecordingServerSIP::SubscribePresenceUserById(int32_t subscription, const char* from,
                                                    const char* target) {
    // The caller supplies the subscription id here, so the answer is a plain success flag.
    // SubscribePresenceUser, without such a parameter, returns the id instead.
    return Answer<bool>("SubscribePresenceUserById", subscription, from, target);
}

bool CRecordingServerSIP::SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) {
    return Answer<bool>("SubscribePresenceLineById", subscription, line, target);
}

int32_t CRecordingServerSIP::SubscribePresenceUser(const char* from, const char* target) {
    return Answer<int32_t>("SubscribePresenceUser", from, target);
}

int32_t CRecordingServerSIP::SubscribePresenceLine(int32_t line, const char* target) {
    return Answer<int32_t>("SubscribePresenceLine", line, target);
}

bool CRecordingServerSIP::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    return Answer<bool>("RespondSubscribe", subscription, status, reason);
}

int32_t CRecordingServerSIP::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    // Has a queue separate from that of SendNotifyLine, as scripts are keyed by the full operation
    // name, but takes its unscripted ids from the same counter.
    return Answer<int32_t>("SendNotifyUser", user, user1, user2);
}

int32_t CRecordingServerSIP::SendNotifyLine(int32_t line, const char* user1, const char* user2) {
    return Answer<int32_t>("SendNotifyLine", line, user1, user2);
}

bool CRecordingServerSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return Answer<bool>("ParseHeaderSIP", activate, kind, header);
}

bool CRecordingServerSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    return Answer<bool>("AddCustomHeaderSIP", kind, name, value);
}

bool CRecordingServerSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    return Answer<bool>("RemoveCustomHeaderSIP", kind, name);
}

bool CRecordingServerSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    return Answer<bool>("RemoveCustomHeaderAllSIP", kind);
}

bool CRecordingServerSIP::AttackDetectScanSIP(const char* domain) {
    return Answer<bool>("AttackDetectScanSIP", domain);
}

bool CRecordingServerSIP::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    // The limit is just recorded. The double counts no requests, so exceeding it has no effect
    // here.
    return Answer<bool>("AttackDetectFloodSIP", requestsPerSecond);
}

bool CRecordingServerSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    return Answer<bool>("AttackDetectBruteForceSIP", failures, intervalSeconds);
}
