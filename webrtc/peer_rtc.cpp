/*
 * Runs one live session across two threads. On the engine thread, Start takes a port, writes the
 * offer and sends it; the answer then goes to PlaceAnswer, which hands the transport to a media
 * thread by a message it waits for. From there the media thread carries audio between pipe and
 * transport and posts events, while function calls travel back to the engine thread as runnables.
 * The atomic set-up state is shared by both threads and decides which outcome is reported. Stop
 * takes the media back from its thread before the port is released.
 */
#include "webrtc/peer_rtc.h"

#include <string>

#include "webrtc/dtls_context.h"
#include "webrtc/engine_events.h"
#include "webrtc/rtp_sender.h"

namespace KezServerOpenAI {

namespace {

constexpr int kPortTries = 2000;
constexpr int kSocketBufferBytes = 16000;

// Turns null into an empty string, so callers may test the first character without a null check.
const char* Text(const char* text) {
    return text ? text : "";
}

}  // namespace

// ---- pipe ----

void CPeerPipe::OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord* record) {
    // The message sits in the pipe's own read buffer, which is ours until the next read.
    if (record && record->data == data) peer_.OnPipePacket(record->data, length);
}

// ---- media side ----

CPeerRTC::CPeerRTC(uint64_t sessionId, CPortRingOpenAI& ring)
    : CPeerRecordOpenAI(sessionId, ring), protocol_(this), pipe_(*this) {}

CPeerRTC::~CPeerRTC() {
    // Whatever still runs stops while this peer can still report it.
    pipe_.ClosePipe();
    protocol_.Transport().ResetTransport();
}

bool CPeerRTC::TakePort(const char* listenIP, const char* routeIP) {
    KezWebRTC::CKezMainWebRTC& transport = protocol_.Transport();
    KezSocketWebRTC::CKezSocketMainUDP& socket = transport.GetSocketWebRTC();
    // The offer advertises the route, else the listen address, else loopback.
    const char* advertised = *Text(routeIP) ? routeIP : *Text(listenIP) ? listenIP : "127.0.0.1";
    // Only failed binds are counted; an empty ring ends the loop at once. Because a refused port
    // goes back to the tail, a short ring is walked repeatedly: with three free ports that cannot
    // be bound, the loop passes over them in turn until 2000 tries are used up.
    for (int tries = 0;;) {
        uint16_t port = 0;
        if (!PortRing().Take(port)) {
            ReleasePort();
            return false;
        }
        socket.CloseSocket();
        transport.SetLocalAddress(advertised, port);
        if (socket.BindSocketUDP(Text(listenIP), port)) {
            socket.SetSocketBuffers(kSocketBufferBytes, kSocketBufferBytes);
            transport.SetSocketOpen(true);
            // Set only after a successful bind. A refused port is released directly below while
            // this is still -1, so ReleasePort does not release it a second time.
            localPort = port;
            return true;
        }
        // A port that cannot be bound goes to the end of the ring; the next is tried at once.
        socket.CloseSocket();
        PortRing().Release(port);
        if (++tries >= kPortTries) {
            ReleasePort();
            return false;
        }
    }
}

// May be called again or without a port: -1 means there is nothing to give back, and the socket is
// closed either way.
void CPeerRTC::ReleasePort() {
    if (localPort >= 0) PortRing().Release(static_cast<uint16_t>(localPort));
    localPort = -1;
    protocol_.Transport().SetSocketOpen(false);
    protocol_.Transport().GetSocketWebRTC().CloseSocket();
}

// The message lives on the caller's stack and holds borrowed pointers, so the post has to wait
// until the media thread has finished with it.
bool CPeerRTC::PostMedia(int32_t id, CMediaMessageOpenAI& message) {
    CMediaThread* thread = MediaSlot().thread;
    return thread && thread->PostMessageToThread(id, &message, MediaValue(), true, true);
}

void CPeerRTC::ReportFailure(const char16_t* message, const char16_t* errorText) {
    // The exchange from running to failed picks a single winner. If the timeout on the engine
    // thread and a failure on the media thread coincide, the second finds the state changed and
    // reports nothing.
    if (!EndSetup(kSetupFailed)) return;
    if (!errorText) {
        PostSessionFailureOpenAI(SessionId(), message);
        return;
    }
    PostMessageEventOpenAI(kEventError, SessionId(), errorText);
    PostMessageEventOpenAI(kEventFailed, SessionId(), message);
}

void CPeerRTC::OnMediaMessage(int32_t id, void* record) {
    auto* m = static_cast<CMediaMessageOpenAI*>(record);
    switch (id) {
        case kMediaAcceptAnswer:
            if (m) AcceptAnswerOnMedia(*m);
            break;
        case kMediaStopPeer:
            if (m) StopOnMedia(*m);
            break;
        case kMediaSendUpdate:
            if (m) m->result = m->updateEvent && protocol_.SendSessionUpdate(*m->updateEvent);
            break;
        case kMediaSendInput:
            if (m) m->result = protocol_.SendUserText(m->text);
            break;
        case kMediaSendResult:
            if (m) m->result = protocol_.SendFunctionOutput(m->callId, m->text);
            break;
        case kMediaSetStatus:
            // Here the pointer is just a flag, non-null for on. It must not be read as a message,
            // since the sender does not wait and passes the peer itself.
            protocol_.Transport().SetStatusForwarding(record != nullptr);
            break;
        default:
            break;
    }
}

// Runs on the media thread while the engine thread waits in PlaceAnswer. The pipe is only named
// here; it is created when the session is reported as created.
void CPeerRTC::AcceptAnswerOnMedia(CMediaMessageOpenAI& m) {
    // The socket joins this thread's loop and starts reading.
    AttachGroup();
    pipe_.name = Text(m.pipeName);
    protocol_.ClearSessionCreated();
    protocol_.ReportTrying();
    if (!KezWebDTLS::HasThreadContextDTLS())
        protocol_.RaiseSetupFailure(kNoDtlsContextOpenAI, "");
    else if (!protocol_.Transport().AcceptAnswer(Text(m.answer)))
        protocol_.RaiseSetupFailure(kAcceptAnswerFailedOpenAI, Text(m.answer));
    // Listed even when the set-up has just failed, because the peer stays on this thread until the
    // stop message unlists it. The check keeps it from being listed twice.
    if (!mediaNode_) mediaNode_ = ListMediaPeerOpenAI(this);
    m.peerCount = GetMediaPeerCountOpenAI();
}

void CPeerRTC::StopOnMedia(CMediaMessageOpenAI& m) {
    pipe_.ClosePipe();
    protocol_.Transport().ResetTransport();
    if (mediaNode_) UnlistMediaPeerOpenAI(mediaNode_);
    mediaNode_ = nullptr;
    // Counted after the peer is unlisted, so the engine thread gets a number that no longer
    // includes it.
    m.peerCount = GetMediaPeerCountOpenAI();
    // The socket leaves this thread's loop and keeps its port.
    DetachGroup();
}

void CPeerRTC::OnPipePacket(uint8_t* packet, int32_t length) {
    // Anything shorter than an RTP header is dropped before the transport rewrites the packet.
    if (length < KezWebRTC::kRtpHeaderBytes) return;
    protocol_.Transport().SendPipeAudio(packet, length);
}

void CPeerRTC::OnAudioPacketOpenAI(const uint8_t* packet, int length) {
    // Without a connected client the packet goes nowhere.
    pipe_.WritePipe(packet, length);
}

void CPeerRTC::OnTryingOpenAI() {
    PostSessionEventOpenAI(kEventTrying, SessionId());
}

void CPeerRTC::OnSessionCreatedOpenAI() {
    // A repeated report, or one that arrives after a timeout or close, must not create a pipe.
    if (GetSetupState() != kSetupRunning) return;
    // The SIP side opens the pipe once it hears the session is connected, so the pipe
    // comes first; without it the call would be accepted with no audio.
    if (!pipe_.CreatePipe(pipe_.name.GetText())) {
        protocol_.RaiseSetupFailure(kCreatePipeFailedOpenAI, pipe_.name.GetText());
        return;
    }
    // The engine thread may time out or close the session while the pipe is being made. The
    // exchange then fails, and the new pipe is closed without a connected event.
    if (!EndSetup(kSetupConnected)) {
        pipe_.ClosePipe();
        return;
    }
    PostSessionEventOpenAI(kEventConnected, SessionId());
}

void CPeerRTC::OnSessionUpdatedOpenAI() {
    PostSessionEventOpenAI(kEventSessionUpdated, SessionId());
}

void CPeerRTC::OnSpeechStartedOpenAI() {
    // Start and stop share one event id; the flag tells them apart, true for start. The output
    // audio reports below work the same way.
    PostFlagEventOpenAI(kEventAudioInput, SessionId(), true);
}

void CPeerRTC::OnSpeechStoppedOpenAI() {
    PostFlagEventOpenAI(kEventAudioInput, SessionId(), false);
}

void CPeerRTC::OnOutputTranscriptOpenAI(const char16_t* transcript) {
    PostTranscriptEventOpenAI(kEventOutputTranscript, SessionId(), transcript);
}

void CPeerRTC::OnInputTranscriptOpenAI(const char16_t* transcript) {
    PostTranscriptEventOpenAI(kEventInputTranscript, SessionId(), transcript);
}

void CPeerRTC::OnUsageOpenAI(int32_t total, int32_t input, int32_t output) {
    PostUsageEventOpenAI(SessionId(), total, input, output);
}

void CPeerRTC::OnOutputAudioStartedOpenAI() {
    PostFlagEventOpenAI(kEventAudioOutput, SessionId(), true);
}

void CPeerRTC::OnOutputAudioStoppedOpenAI() {
    PostFlagEventOpenAI(kEventAudioOutput, SessionId(), false);
}

void CPeerRTC::OnStatusOpenAI(int32_t id, const char* text) {
    PostStatusEventOpenAI(SessionId(), id, text);
}

void CPeerRTC::OnErrorOpenAI(const char16_t* message) {
    PostMessageEventOpenAI(kEventError, SessionId(), message);
}

// ---- function calls ----

void CPeerPoolRunnableRTC::OnRunnable(int32_t id, void*, uint64_t,
                                      KezSystemWebRTC::CKezRunnableNodeUI* node) {
    auto* call = dynamic_cast<CPeerPoolRunnableNodeUI*>(node);
    if (id == kFunctionCallItem && call) peer_.HandleFunctionCall(*call);
}

void CPeerSetupTimerRTC::OnTimer() {
    // Stopped first, so one start leads to at most one timeout.
    StopTimer();
    peer_.OnSetupTimeout();
}

// ---- the whole peer ----

CPeerPoolRTC::CPeerPoolRTC(uint64_t sessionId, CPortRingOpenAI& ring, uint32_t setupTimeoutMs)
    : CPeerRTC(sessionId, ring),
      setupTimeoutMs_(setupTimeoutMs),
      session_(this),
      searchEvents_(*this),
      runnable_(*this),
      timer_(*this) {}

CPeerPoolRTC::~CPeerPoolRTC() {
    // Called here, while the derived members still exist and before the base class destroys the
    // transport and pipe the media thread may be using. After ClosePeer this is a second Stop,
    // which finds no media thread and no port left.
    Stop();
}

bool CPeerPoolRTC::Start(const CPeerStartOpenAI& start) {
    // A started session keeps its port and its call; starting it again would leak both.
    if (GetSetupState() != kSetupIdle) return false;
    // Kept in the record because PlaceAnswer needs the name later, when the answer arrives.
    pipeName = Text(start.pipeName);
    apiKey = Text(start.apiKey);
    // Attached before the port is taken, so a failure here has nothing to undo; the later failures
    // detach it again.
    if (!runnable_.AttachToCurrentThread()) return false;
    if (!TakePort(start.mediaListenIP, start.routeIP)) {
        runnable_.DetachThread();
        return false;
    }
    audioCode = Text(start.audioCode);
    std::string offer;
    // Set before the offer and the call, since the request, answer and failure handlers act only
    // while the set-up is running.
    setup_.store(kSetupRunning, std::memory_order_release);
    if (!Protocol().Transport().CreateOffer(audioCode.GetText(), offer) ||
        !session_.StartCall(apiKey.GetText(), offer.c_str(), start.sessionDocument)) {
        // Nothing went out: the session may be started again.
        setup_.store(kSetupIdle, std::memory_order_release);
        runnable_.DetachThread();
        ReleasePort();
        return false;
    }
    // Not stopped when the session connects: a late timeout then finds the state no longer running
    // and does nothing.
    timer_.StartTimer(setupTimeoutMs_);
    return true;
}

// The order matters. Incoming function calls and the HTTPS call are cut off first, then the state
// is closed so the media thread can no longer report an outcome, and only then is the media taken
// back. The state stays closed, so Start refuses this record afterwards.
void CPeerPoolRTC::Stop() {
    // Function calls still on their way are dropped by their poster from here on.
    runnable_.DetachThread();
    session_.CloseCall();
    RetireSearches();
    timer_.StopTimer();
    setup_.store(kSetupClosed, std::memory_order_release);
    if (CMediaThread* thread = MediaSlot().thread) {
        CMediaMessageOpenAI m;
        // Waits until the media thread has reset the transport and detached the socket, which
        // ReleasePort then closes on this thread.
        if (thread->PostMessageToThread(kMediaStopPeer, &m, MediaValue(), true, true))
            thread->SetPeerCount(m.peerCount);
        ForgetMediaThread();
    }
    ReleasePort();
}

// The slot is cleared through the thread registry if the calling thread has one, otherwise
// directly. Either way, later calls no longer post to the old thread.
void CPeerPoolRTC::ForgetMediaThread() {
    if (CMediaThreadsOpenAI* threads = CMediaThreadsOpenAI::ForCurrentThread())
        threads->AssignSlot(MediaSlot(), nullptr);
    else
        MediaSlot().thread = nullptr;
}

void CPeerPoolRTC::RetireSearches() {
    struct Retire final : KezOpenHtml::IKezTrvsFuncToolOpenAI {
        void OnToolKind(bool, const char*, const char16_t*,
                        KezOpenHtml::CKezFuncToolsNodeOpenAI* kind) override {
            // Tools of another node type fail the cast and are passed over; for the rest, dropping
            // the search is what retires it.
            if (auto* node = dynamic_cast<CKezFuncToolsNode*>(kind)) node->search.reset();
        }
    } retire;
    Tools().WalkToolsOnly(retire);
}

// The separate settings go unread, because the event text is what gets sent. Success needs both a
// delivered message and a successful send on the media thread.
bool CPeerPoolRTC::UpdateSession(const char16_t*, const char*, const char*, double,
                                 const CSysStringA& updateEvent) {
    CMediaMessageOpenAI m;
    m.updateEvent = &updateEvent;
    if (MediaSlot().thread) return PostMedia(kMediaSendUpdate, m) && m.result;
    // Before the answer the channel is not open: the send fails.
    return Protocol().SendSessionUpdate(updateEvent);
}

bool CPeerPoolRTC::SendInput(const char16_t* text) {
    CMediaMessageOpenAI m;
    m.text = text;
    // Once a media thread holds the transport, the send must happen there; without one, this
    // thread may use the protocol object directly. SendFunctionResult follows the same rule.
    if (MediaSlot().thread) return PostMedia(kMediaSendInput, m) && m.result;
    return Protocol().SendUserText(text);
}

bool CPeerPoolRTC::SendFunctionResult(const char* callId, const char16_t* output) {
    CMediaMessageOpenAI m;
    m.callId = callId;
    m.text = output;
    if (MediaSlot().thread) return PostMedia(kMediaSendResult, m) && m.result;
    return Protocol().SendFunctionOutput(callId, output);
}

// With a media thread, true means only that the message was posted, since the change is made
// later. Without one, the transport is set at once.
bool CPeerPoolRTC::SetStatusForwarding(bool on) {
    if (CMediaThread* thread = MediaSlot().thread)
        return thread->PostMessageToThread(kMediaSetStatus, on ? this : nullptr, MediaValue(), false, true);
    Protocol().Transport().SetStatusForwarding(on);
    return true;
}

void CPeerPoolRTC::OnSessionRequestSent() {
    // Nothing is reported if the set-up has already ended by the time the request is out.
    if (GetSetupState() == kSetupRunning) PostSessionEventOpenAI(kEventConnecting, SessionId());
}

void CPeerPoolRTC::OnSessionAnswer(const char* sdp) {
    // An answer after the set-up gave up (or was closed) is not used.
    if (GetSetupState() != kSetupRunning) return;
    PlaceAnswer(sdp);
}

void CPeerPoolRTC::OnSessionFailed(const char16_t* message) {
    // Without a separate error text, the message serves for both the error and the failure record.
    ReportFailure(message, nullptr);
}

void CPeerPoolRTC::PlaceAnswer(const char* sdp) {
    CMediaThreadsOpenAI* threads = CMediaThreadsOpenAI::ForCurrentThread();
    // No registry on this thread and no thread to choose both leave this null and end in the same
    // failure report.
    CMediaThread* thread = threads ? threads->ChooseThreadForPeer() : nullptr;
    CMediaMessageOpenAI m;
    m.pipeName = pipeName.GetText();
    m.answer = sdp;
    if (!thread || !thread->PostMessageToThread(kMediaAcceptAnswer, &m, MediaValue(), true, true)) {
        if (threads) threads->ReportNoThread();
        const CSysStringW text(kNoMediaThreadOpenAI);
        ReportFailure(text.GetText(), nullptr);
        return;
    }
    thread->SetPeerCount(m.peerCount);
    // Assigned only after the peer has reached the thread. This also happens when the answer was
    // refused there, so that Stop can still take the peer off that thread.
    threads->AssignSlot(MediaSlot(), thread);
}

void CPeerPoolRTC::OnSetupTimeout() {
    const CSysStringW text(kSetupTimeoutOpenAI);
    // Has an effect only while the set-up is running, so a connected or closed session is left
    // alone.
    ReportFailure(text.GetText(), nullptr);
}

void CPeerPoolRTC::HandOffFunctionCall(const char* name, const char* callId, const CSysStringListW& names,
                                       const CSysStringListW& values) {
    // Allocated on the heap because the engine thread handles it after this function has returned.
    // It is deleted here only if the post is refused.
    auto* call = new CPeerPoolRunnableNodeUI;
    // Keeps the low 32 bits of the id: 0x100000005 becomes 5.
    call->sessionLow = static_cast<uint32_t>(SessionId());
    call->name = name;
    call->callId = callId;
    call->names = names;
    call->values = values;
    // Detached once the session closed: the call is dropped.
    if (!runnable_.PostRunnable(CPeerPoolRunnableRTC::kFunctionCallItem, nullptr, 0, call)) delete call;
}

void CPeerPoolRTC::HandleFunctionCall(const CPeerPoolRunnableNodeUI& call) {
    // Runs on the engine thread, where the record's tools may be used; searches started for the
    // call report to searchEvents_.
    HandleFunctionCallOpenAI(*this, searchEvents_, call.name.GetText(), call.callId.GetText(), call.names,
                             call.values);
}

// ---- factory ----

std::unique_ptr<CPeerRecordOpenAI> CPeerFactoryRTC::CreatePeer(uint64_t sessionId, CPortRingOpenAI& ring) {
    // The peer and its socket form a group of their own, which moves between threads.
    KezSystemWebRTC::BeginThreadShiftGroup();
    // The timeout is read once per peer, so changing the setting leaves existing peers as they
    // are.
    auto peer = std::make_unique<CPeerPoolRTC>(sessionId, ring, GetSetupTimeoutMs());
    // Starts another group, so that objects made after this peer do not join its group and move
    // with it.
    KezSystemWebRTC::BeginThreadShiftGroup();
    return peer;
}

CPeerFactoryRTC& LivePeerFactoryOpenAI() {
    // Built on the first call and shared by all callers, so a changed timeout applies to every
    // peer made through it later.
    static CPeerFactoryRTC factory;
    return factory;
}

}  // namespace KezServerOpenAI
