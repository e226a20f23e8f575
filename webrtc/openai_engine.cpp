/*
 * Starts, runs and stops an engine whose state lives on a thread of its own. Start-up takes
 * libsrtp, the SCTP stack and the HTTPS client in turn, then starts the thread and posts
 * Initialize to it; flags record what was taken, so shutdown can undo a start that failed half
 * way. Session operations look up a peer record by id: those that configure a session create a
 * missing record, while those that need a running session only search for one. Settings and tools
 * gathered in the record go out as a JSON document when a session starts or is updated.
 */
#include "webrtc/openai_engine.h"

#include "media/srtp_library.h"
#include "runtime/system_info.h"
#include "webrtc/dtls_context.h"
#include "webrtc/html_thread.h"
#include "webrtc/media_device_openai.h"
#include "webrtc/openai_rest.h"
#include "webrtc/peer_rtc.h"
#include "webrtc/sctp_stack.h"
#include "webrtc/session_documents.h"

namespace KezServerOpenAI {

namespace {

// Ports below 1024 are normally reserved for privileged processes.
constexpr int32_t kPortMin = 1024;
constexpr int32_t kPortMax = 65535;
// Like 0, this id stands for the engine-wide default in ActivateStatusOpenAI, not for a session.
constexpr uint64_t kAllSessions = ~uint64_t{0};

// Lets the code below pass host texts on without a null test at each use.
const char* Text(const char* text) {
    return text ? text : "";
}

const char16_t* Text(const char16_t* text) {
    return text ? text : u"";
}

}  // namespace

// Adapts two free functions to the interface. The static object is built on first use and lives
// until the process ends, so the seams can hold its plain address.
IKezHtmlClientOpenAI& ProcessHtmlClientOpenAI() {
    struct Client final : IKezHtmlClientOpenAI {
        bool StartHtmlClient() override { return KezSystemWebRTC::StartHtmlClientWebRTC(); }
        void StopHtmlClient() override { KezSystemWebRTC::StopHtmlClientWebRTC(); }
    };
    static Client client;
    return client;
}

IKezStackSCTP& ProcessStackSCTPOpenAI() {
    struct Stack final : IKezStackSCTP {
        bool StartStackSCTP() override { return KezWebRTC::StartStackSCTP(); }
        bool FinishStackSCTP() override { return KezWebRTC::FinishStackSCTP(); }
    };
    static Stack stack;
    return stack;
}

// The seams are plain pointers and own nothing, so what they point to must outlive the engine;
// here the two adapters and the audio bridge last as long as the process.
CEngineSeamsOpenAI DefaultEngineSeamsOpenAI() {
    CEngineSeamsOpenAI seams;
    seams.peers = &LivePeerFactoryOpenAI();
    seams.sctp = &ProcessStackSCTPOpenAI();
    seams.html = &ProcessHtmlClientOpenAI();
    // One hub, so one engine, per process: the process-wide bridge keeps "one device per
    // engine". Never destroyed, so no exit-time destructor runs after the engine's threads.
    static CKezMediaDeviceBridgeOpenAI* const audio = new CKezMediaDeviceBridgeOpenAI;
    seams.audio = audio;
    return seams;
}

CKezServerMainOpenAI::CKezServerMainOpenAI(CKezServerLibOpenAI* lib, const CEngineSeamsOpenAI& seams)
    : CKezServerRunnableOpenAI(lib), seams_(seams) {
    // OnThreadStart dereferences the factory, so it can never be null. The other seams may be, and
    // are tested before use.
    if (!seams_.peers) seams_.peers = &OfflinePeerFactoryOpenAI();
}

CKezServerMainOpenAI::~CKezServerMainOpenAI() {
    // The thread has to end here: once this destructor is done, the members are gone and a base
    // destructor would no longer reach this class's thread hooks.
    ShutdownEngineOpenAI();
}

// ---- start and shutdown (the hub's thread) ----

bool CKezServerMainOpenAI::StartEngineOpenAI() {
    // Whatever an earlier start still holds is released first, so that each library start is
    // paired with one stop.
    if (IsThreadRunning() || srtpHeld_ || sctpStarted_ || htmlStarted_) ShutdownEngineOpenAI();
    if (!KezMediaSRTP::StartLibrarySRTP()) return false;
    srtpHeld_ = true;
    // Sockets need no process-wide start-up here.
    if (seams_.sctp) {
        if (!seams_.sctp->StartStackSCTP()) {
            ShutdownEngineOpenAI();
            return false;
        }
        // Set only after success: a stack that failed to start must not be finished by the
        // shutdown.
        sctpStarted_ = true;
    }
    if (seams_.html) {
        if (!seams_.html->StartHtmlClient()) {
            ShutdownEngineOpenAI();
            return false;
        }
        htmlStarted_ = true;
    }
    // The thread comes first because Initialize works on the state that OnThreadStart builds
    // there. A failure of any of the three steps takes the whole start back.
    if (!StartThread(kThreadName, kThreadStackSize, true) || !CreateEventWindow() ||
        !PostOperation<&CKezServerMainOpenAI::Initialize>()) {
        ShutdownEngineOpenAI();
        return false;
    }
    return true;
}

void CKezServerMainOpenAI::ShutdownEngineOpenAI() {
    // Users before the libraries they use: the window first (records it holds reach the
    // host), then the peers and media threads, then the thread, and only then the HTTPS
    // client, the SCTP stack and libsrtp, which no session of ours can touch any more.
    DestroyEventWindow();
    // The peers and media threads belong to the engine thread's own lists, so they must be
    // released by an operation on that thread, before it is stopped.
    if (IsThreadRunning()) PostOperation<&CKezServerMainOpenAI::UnInitialize>();
    StopThread();
    if (htmlStarted_) {
        // Cleared before the call, as are the flags below, so a second shutdown, for example from
        // the destructor, skips this step.
        htmlStarted_ = false;
        seams_.html->StopHtmlClient();
    }
    if (sctpStarted_) {
        sctpStarted_ = false;
        seams_.sctp->FinishStackSCTP();
    }
    if (srtpHeld_) {
        srtpHeld_ = false;
        KezMediaSRTP::StopLibrarySRTP();
    }
}

// ---- thread hooks ----

void CKezServerMainOpenAI::OnThreadStart() {
    KezWebDTLS::CreateThreadContextsDTLS();
    // Must be built on this thread: the media thread manager registers itself in a thread-local
    // variable and its lists are thread-local too, so from another thread they would look empty.
    state_ = std::make_unique<CEngineStateOpenAI>(*seams_.peers);
    state_->mediaThreads.SetErrorTarget(&lastError_);
}

void CKezServerMainOpenAI::OnThreadStop() {
    if (!state_) return;
    // Repeats the steps of UnInitialize for a thread that ends without it. The device is detached
    // before the state goes.
    state_->pool.FreeAllPeers();
    state_->mediaThreads.StopMediaThreads();
    if (seams_.audio) seams_.audio->DetachDevice();
    state_.reset();
}

void CKezServerMainOpenAI::OnThreadMessage(int32_t code, void* stub, uint64_t value) {
    // Posted operations arrive here, so their bodies run on the engine thread, where state_ may be
    // used.
    DispatchPackedCall(code, stub, value);
}

// ---- engine-wide operations ----

bool CKezServerMainOpenAI::SetListenPortRangeRTP(int32_t start, int32_t end) {
    if (!state_) return false;
    // Each bound is corrected on its own: 80 to 70000 becomes 1024 to 65535, and 5000 to 0 becomes
    // 5000 to 65535. The ring keeps its present order, shuffled or not.
    end = (end >= kPortMin && end <= kPortMax) ? end : kPortMax;
    start = (start >= kPortMin && start <= kPortMax) ? start : kPortMin;
    CPortRingOpenAI& ring = state_->pool.PortRing();
    ring.Build(start, end, ring.IsShuffled());
    return true;
}

bool CKezServerMainOpenAI::SetNetworkMediaRTP(const char* listenIP, int32_t listenStartPort) {
    if (!state_) return false;
    state_->mediaListenIP = Text(listenIP);
    CPortRingOpenAI& ring = state_->pool.PortRing();
    // Keeps the current range. A start port of -1 asks for a shuffled ring; another value, say
    // 20000, gives an unshuffled ring with the cursor placed there once it is built.
    ring.Build(ring.First(), ring.Last(), listenStartPort == -1);
    if (listenStartPort != -1) ring.SetCursor(listenStartPort);
    return true;
}

void CKezServerMainOpenAI::AddNetworkRouteRTP(const char* routerIP) {
    if (state_) state_->routeIP = Text(routerIP);
}

void CKezServerMainOpenAI::UnInitialize() {
    if (!state_) return;
    // Peers first: each one's media leaves its media thread while that thread runs.
    state_->pool.FreeAllPeers();
    // The state itself stays until the thread ends, so an operation that still arrives finds it.
    state_->mediaThreads.StopMediaThreads();
}

// Runs once the thread is up. Each failure returns false, which makes StartEngineOpenAI shut
// everything down again.
bool CKezServerMainOpenAI::Initialize() {
    if (!state_) return false;
    // Where REST requests go; a base that is not https starts nothing.
    if (!KezOpenHtml::LoadApiSettingsOpenAI()) return false;
    CEngineStateOpenAI& s = *state_;
    s.defaultStatus = false;
    if (!s.pool.StartTimer(retireTimerMs_.load(std::memory_order_relaxed))) {
        SetLastError(s.pool.GetErrorValue());
        return false;
    }
    CPortRingOpenAI& ring = s.pool.PortRing();
    ring.Clear();
    // Each start returns to the full shuffled range, so a narrower range or a start port has to be
    // set after the engine has started.
    ring.Build(kPortMin, kPortMax, true);
    const uint32_t limit = mediaThreadLimit_.load(std::memory_order_relaxed);
    // A configured limit of 0 means one media thread per processor: 8 processors allow 8 threads.
    s.mediaThreads.SetThreadLimit(limit ? limit : GetProcessorCount());
    // One thread is started ahead of need, so a system that cannot run media threads fails at
    // start-up and not at the first peer.
    if (!s.mediaThreads.StartMediaThread()) {
        s.pool.FreeAllPeers();
        s.mediaThreads.StopMediaThreads();
        SetLastError(kErrorNoMediaThread);
        return false;
    }
    return true;
}

// ---- per-session operations ----

CPeerRecordOpenAI* CKezServerMainOpenAI::PeerFor(uint64_t sessionId) {
    // Creates the record when the id is new, so settings and tools can be given before
    // StartSession. Null without engine state or when the pool yields no record.
    return state_ ? state_->pool.GetOrCreatePeer(sessionId) : nullptr;
}

bool CKezServerMainOpenAI::ActivateSemanticVAD(uint64_t sessionId, const char* eagerness) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    CSessionSettingsOpenAI& s = peer->Settings();
    // Only recorded here; the service learns of it from the next document, built by StartSession
    // or UpdateSessionOpenAI. The mode replaces server VAD, whose numbers stay stored.
    s.turnMode = kTurnSemanticVAD;
    s.eagerness = Text(eagerness);
    return true;
}

bool CKezServerMainOpenAI::ActivateAcousticVAD(uint64_t sessionId, double threshold, int32_t prefixPadding,
                                               int32_t silenceDuration) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    CSessionSettingsOpenAI& s = peer->Settings();
    s.turnMode = kTurnServerVAD;
    // -1 selects the default for each value separately: (-1, 300, -1) gives 0.5, 300 ms and 500
    // ms. Other values are stored as given.
    s.threshold = threshold == -1.0 ? 0.5 : threshold;
    s.prefixPaddingMs = prefixPadding == -1 ? 200 : prefixPadding;
    s.silenceDurationMs = silenceDuration == -1 ? 500 : silenceDuration;
    return true;
}

bool CKezServerMainOpenAI::InputTranscriptOpenAI(uint64_t sessionId, bool activate, const char* model,
                                                 const char* prompt, const char* language) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    CSessionSettingsOpenAI& s = peer->Settings();
    if (activate) {
        // An empty model name falls back to a default, so activation always leaves a model set.
        // Switching off clears all three fields, prompt and language included.
        s.transcriptionModel = IsEmptyText(model) ? "gpt-4o-transcribe" : model;
        s.transcriptionPrompt = Text(prompt);
        s.transcriptionLanguage = Text(language);
    } else {
        s.transcriptionModel.Empty();
        s.transcriptionPrompt.Empty();
        s.transcriptionLanguage.Empty();
    }
    return true;
}

bool CKezServerMainOpenAI::InputNoiseReductionOpenAI(uint64_t sessionId, bool activate,
                                                     const char* noiseReduction) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    CSessionSettingsOpenAI& s = peer->Settings();
    if (activate)
        s.noiseReduction = IsEmptyText(noiseReduction) ? "near_field" : noiseReduction;
    else
        s.noiseReduction.Empty();
    return true;
}

bool CKezServerMainOpenAI::StartSession(uint64_t sessionId, const char* pipeName, const char* apiKey,
                                        const char16_t* instructions, const char* model, const char* voice,
                                        double speed, const char* audioCode) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    // A session whose status was never chosen takes the engine default at its first start. The
    // mark then keeps that choice on later starts, even if the default has changed.
    if (!peer->IsStatusSet()) {
        peer->MarkStatusSet();
        peer->SetStatusForwarding(state_->defaultStatus);
    }
    // Written here, where the tools live; a document that cannot be written (a NaN
    // speed or threshold) starts nothing.
    KezOpenHtml::CCreateCall document;
    document.Build(Text(instructions), Text(model), Text(voice), speed, peer->Settings(), peer->Tools());
    CSysStringA text;
    if (!document.SerializeUTF8(text)) return false;
    // These texts belong to state_, to the caller or to this frame, so they are only sure to last
    // for the Start call; what is needed longer has to be copied there.
    const CPeerStartOpenAI start{state_->mediaListenIP.GetText(),
                                 state_->routeIP.GetText(),
                                 Text(pipeName),
                                 Text(apiKey),
                                 Text(instructions),
                                 Text(model),
                                 Text(voice),
                                 speed,
                                 Text(audioCode),
                                 text};
    return peer->Start(start);
}

void CKezServerMainOpenAI::CloseSession(uint64_t sessionId) {
    if (state_) state_->pool.ClosePeer(sessionId);
}

bool CKezServerMainOpenAI::UpdateSessionOpenAI(uint64_t sessionId, const char16_t* prompt, const char* model,
                                               const char* voice, double outputAudioSpeed) {
    // A session the engine does not hold has nothing to update: building a record here
    // would leave one that nothing ever closes.
    CPeerRecordOpenAI* peer = state_ ? state_->pool.FindPeer(sessionId) : nullptr;
    if (!peer) return false;
    KezOpenWebRTC::CUpdateSession event;
    // Combines the new texts with the settings and tools stored so far, so changes made since the
    // start go out with this event.
    event.Build(Text(prompt), Text(model), Text(voice), outputAudioSpeed, peer->Settings(), peer->Tools());
    CSysStringA text;
    if (!event.SerializeUTF8(text)) return false;
    return peer->UpdateSession(Text(prompt), Text(model), Text(voice), outputAudioSpeed, text);
}

bool CKezServerMainOpenAI::SendInputOpenAI(uint64_t sessionId, const char16_t* input) {
    // Searches without creating: input for an unknown session returns false and leaves no record
    // behind.
    CPeerRecordOpenAI* peer = state_ ? state_->pool.FindPeer(sessionId) : nullptr;
    return peer && peer->SendInput(Text(input));
}

bool CKezServerMainOpenAI::AddFunctionOpenAI(uint64_t sessionId, const char* funcName,
                                             const char16_t* funcDesc) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    // Tools can be added before the session starts. On a running session the change waits for the
    // next UpdateSessionOpenAI, as nothing is sent here.
    return peer && peer->Tools().AddFunctionOpenAI(funcName, funcDesc);
}

void CKezServerMainOpenAI::RemoveToolNode(uint64_t sessionId, const char* name) {
    if (CPeerRecordOpenAI* peer = PeerFor(sessionId)) peer->Tools().RemoveTool(name);
}

void CKezServerMainOpenAI::RemoveFunctionAllOpenAI(uint64_t sessionId) {
    // Removes by kind, so the session's vector store searches stay.
    if (CPeerRecordOpenAI* peer = PeerFor(sessionId)) peer->Tools().RemoveToolsOfKind(kToolKindFunction);
}

bool CKezServerMainOpenAI::AddFunctionParamOpenAI(uint64_t sessionId, const char* funcName,
                                                  const char* paramName, const char* type,
                                                  const char16_t* paramDesc) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    return peer && peer->Tools().AddParam(funcName, paramName, type, paramDesc);
}

bool CKezServerMainOpenAI::AddFunctionParamEnumOpenAI(uint64_t sessionId, const char* funcName,
                                                      const char* paramName, const char16_t* enumValue) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    return peer && peer->Tools().AddParamEnum(funcName, paramName, enumValue);
}

bool CKezServerMainOpenAI::SendFunctionResultOpenAI(uint64_t sessionId, const char* callId,
                                                    const char16_t* output) {
    // A result answers a call made by a running session, so an unknown id is refused here as well.
    CPeerRecordOpenAI* peer = state_ ? state_->pool.FindPeer(sessionId) : nullptr;
    return peer && peer->SendFunctionResult(Text(callId), Text(output));
}

bool CKezServerMainOpenAI::AddVectorStoreSearchOpenAI(uint64_t sessionId, const char* searchName,
                                                      const char16_t* searchDesc, const char* vectorStoreId,
                                                      const char16_t* filters, int32_t maxResults) {
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    return peer && peer->Tools().AddVectorStoreSearchOpenAI(searchName, searchDesc, vectorStoreId, filters,
                                                            maxResults);
}

void CKezServerMainOpenAI::RemoveVectorStoreSearchAllOpenAI(uint64_t sessionId) {
    if (CPeerRecordOpenAI* peer = PeerFor(sessionId)) peer->Tools().RemoveToolsOfKind(kToolKindVectorSearch);
}

bool CKezServerMainOpenAI::AttachAudioDeviceOpenAI(uint64_t sessionId, bool attach, int32_t inputDeviceId,
                                                   int32_t outputDeviceId) {
    // Detaching ignores the session id, because the engine has one device at most, and succeeds
    // even when there is no audio bridge.
    if (!attach) {
        if (seams_.audio) seams_.audio->DetachDevice();
        return true;
    }
    CPeerRecordOpenAI* peer = state_ ? state_->pool.FindPeer(sessionId) : nullptr;
    if (!peer || !seams_.audio) return false;
    // The device is attached by the pipe name and audio code held in the peer's record, which is
    // why the session must already exist.
    return seams_.audio->AttachDevice(peer->pipeName.GetText(), peer->audioCode.GetText(), inputDeviceId,
                                      outputDeviceId);
}

bool CKezServerMainOpenAI::ActivateStatusOpenAI(uint64_t sessionId, bool activate) {
    // Changes only the default, which StartSession gives to sessions without a choice of their
    // own; existing choices are not touched.
    if (sessionId == 0 || sessionId == kAllSessions) {
        if (!state_) return false;
        state_->defaultStatus = activate;
        return true;
    }
    CPeerRecordOpenAI* peer = PeerFor(sessionId);
    if (!peer) return false;
    // Marked so that StartSession does not overwrite the choice: session 7 activated before its
    // start keeps forwarding on although the default is off.
    peer->MarkStatusSet();
    return peer->SetStatusForwarding(activate);
}

}  // namespace KezServerOpenAI
