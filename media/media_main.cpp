/*
 * Runs the engine from the facade's thread and ties together the call registry, the media thread
 * pool, the wave store and the callback queue. Commands travel to a call's media thread as
 * CMediaMessageRTP, either waited for (Run) or handed over (Post); a call without a thread has
 * them handled inline. Reports come back as CMediaRunnableDataUI nodes, which OnRunnableMessage
 * turns into facade callbacks. Links, wave use counts and released calls are kept on the facade's
 * thread, so they need no lock. A released call outlives the callbacks queued before its sweep.
 */
#include "media/media_main.h"

#include <cstring>

#include "media/media_layer_lib.h"
#include "media/srtp_sip.h"
#include "media/wave_writer.h"
#include "runtime/kez_string.h"

namespace {

constexpr int32_t kErrorPort = 201;
constexpr int32_t kErrorStart = 202;
constexpr int32_t kErrorMediaThread = 203;
// Covers two cases: a call the registry does not hold as live, and a live call that has no media
// thread for a digit or a wave.
constexpr int32_t kErrorNotStarted = 211;
constexpr int32_t kErrorPipe = 286;
constexpr int32_t kErrorRecord = 206;

// The messages that change what a media thread carries. Their reply is the thread's new load,
// which Run stores; the reply of other messages is not a load.
bool IsWaitedReply(int32_t id) {
    return id == kMediaMsgAttach || id == kMediaMsgDetach || id == kMediaMsgLink;
}

}  // namespace

// ---- runnable and timers ----

void CMediaRunnableUI::OnRunnable(int32_t id, void*, uint64_t value, CKezRunnableNodeUI* node) {
    // The cast holds because the nodes posted through this runnable are CMediaRunnableDataUI. A
    // sweep carries no node, only its number in `value`.
    main_->OnRunnableMessage(id, value, static_cast<CMediaRunnableDataUI*>(node));
}

void CMediaMainTick::OnTick(uint32_t id) {
    if (id == kTimerInactivity)
        OnInactivitySweep();
    else if (id == kTimerRelease)
        OnReleaseSweep();
}

// ---- the engine ----

CMediaMain::CMediaMain(CMediaLayerLib* facade) : facade_(facade), runnable_(this) {}

CMediaMain::~CMediaMain() {
    StopMedia();
}

// Serves both a full stop and the unwinding of a StartMedia that failed halfway. It does not look
// at started_, so each step must bear a part that never began, and a second run.
void CMediaMain::StopSteps() {
    // Every call leaves its media thread there (its socket and pipe close on the loop
    // they are attached to), then the clock and the threads stop.
    registry_.ForEachLive([&](CCallPoolRTP* call) {
        // Detaching waits for an answer from the media thread, so it has to come before the pool
        // stops. Deferred calls that were never linked have no thread and are skipped.
        if (call->GetThread()) DetachCall(call);
    });
    pool_.Stop();
    // Waves go only after the media threads that play them have stopped.
    store_.FreeAll();
    // Callback delivery ends before the calls are destroyed: a queued report holds a bare call
    // pointer. Reports raised from here on cannot be posted and are deleted by their sender.
    runnable_.DetachThread();
    StopTimers();
    registry_.GetPortPool().Clear();
    registry_.DestroyAll();
    // The markers that would empty this list can no longer arrive, so the calls parked for a sweep
    // are dropped here.
    sweeps_.clear();
    // The library goes last, after the calls and their SRTP contexts. The flag keeps it from being
    // stopped without a successful start.
    if (srtpStarted_) CKezLibSRTP::StopLibrary();
    srtpStarted_ = false;
    started_ = false;
}

bool CMediaMain::StartMedia() {
    // Starting a running engine succeeds and changes nothing, not even the last error.
    if (started_) return true;
    lastError_ = 0;
    registry_.GetPortPool().Reset();
    // The calling thread becomes the one that receives the callbacks. The conditions stop at the
    // first failure, so StopSteps may find one timer running, or none.
    if (!runnable_.AttachToCurrentThread() || !StartTimer(kTimerRelease, releaseMs_) ||
        !StartTimer(kTimerInactivity, inactivityMs_)) {
        StopSteps();
        lastError_ = kErrorStart;
        return false;
    }
    if (!pool_.Start(runClock_)) {
        StopSteps();
        // The pool's own code wins; with a pool error of 0 the result is 203. It is set after the
        // unwinding so that nothing there can replace it.
        lastError_ = pool_.GetLastError() ? pool_.GetLastError() : kErrorMediaThread;
        return false;
    }
    // A library that does not start does not fail the engine; the result is only remembered for
    // the stop.
    srtpStarted_ = CKezLibSRTP::StartLibrary();
    started_ = true;
    return true;
}

void CMediaMain::StopMedia() {
    StopSteps();
}

// The gate for call pointers handed in by the facade's user. It sets 211 on refusal, so
// ReleaseCall, LinkCalls and the payload type getters, which leave the last error alone, ask the
// registry directly.
bool CMediaMain::Live(CCallPoolRTP* call) {
    if (registry_.IsLive(call)) return true;
    lastError_ = kErrorNotStarted;
    return false;
}

void CMediaMain::Fail(CCallPoolRTP* call, int32_t code) {
    lastError_ = code;
    if (call) call->SetLastError(code);
}

// Sends a message and waits until it is handled. It can therefore live on the caller's stack,
// carry pointers to the caller's data and bring back results in its fields. False means it was not
// delivered; whether the work itself succeeded is in the message.
bool CMediaMain::Run(CCallPoolRTP* call, int32_t id, CMediaMessageRTP& m) {
    CMediaThread* thread = call->GetThread();
    if (!thread) {
        CCallRTP::RunMessage(nullptr, id, m);
        return true;
    }
    if (!thread->PostMessageToThread(id, &m, 1, true)) return false;
    if (IsWaitedReply(id)) thread->SetLoad(static_cast<uint32_t>(m.reply));
    return true;
}

// Sends a message without waiting. A successful post hands ownership to the media thread, so the
// message must not be touched afterwards; a refused one is deleted here. True means queued, not
// done, except for a call without a thread, which is handled before this returns.
bool CMediaMain::Post(CCallPoolRTP* call, int32_t id, std::unique_ptr<CMediaMessageRTP> m) {
    m->call = call;
    CMediaThread* thread = call->GetThread();
    if (!thread) {
        CCallRTP::RunMessage(nullptr, id, *m);
        return true;
    }
    CMediaMessageRTP* raw = m.release();
    if (thread->PostMessageToThread(id, raw, 0)) return true;
    delete raw;
    return false;
}

bool CMediaMain::PostFlag(CCallPoolRTP* call, int32_t id, bool first, bool second) {
    if (!Live(call)) return false;
    auto m = std::make_unique<CMediaMessageRTP>();
    m->flags[0] = first;
    m->flags[1] = second;
    return Post(call, id, std::move(m));
}

bool CMediaMain::PostValue(CCallPoolRTP* call, int32_t id, int32_t value) {
    if (!Live(call)) return false;
    auto m = std::make_unique<CMediaMessageRTP>();
    m->values[0] = value;
    return Post(call, id, std::move(m));
}

void CMediaMain::DetachCall(CCallPoolRTP* call) {
    CMediaMessageRTP m;
    m.call = call;
    Run(call, kMediaMsgDetach, m);
    // Cleared only after the waited message, which needs the thread to run on. From here on,
    // messages for this call are handled inline.
    call->GetSlot().Set(nullptr);
    call->pipeConnected = false;
}

// ---- calls ----

CCallPoolRTP* CMediaMain::CreateCall(int32_t id, bool deferred) {
    CCallPoolRTP* call = registry_.Create(this, id, deferred);
    if (!call) {
        lastError_ = kErrorMediaThread;
        return nullptr;
    }
    // A deferred call keeps an empty slot until LinkCalls gives it the thread of the call it
    // records.
    if (deferred) return call;
    if (CMediaThread* thread = pool_.PlaceCall()) {
        CMediaMessageRTP m;
        m.call = call;
        // Posted directly rather than through Run: the slot is still empty, and Run would handle
        // the message inline without a thread. The slot is filled only once the thread has
        // answered.
        if (thread->PostMessageToThread(kMediaMsgAttach, &m, 1, true)) {
            thread->SetLoad(static_cast<uint32_t>(m.reply));
            call->GetSlot().Set(thread);
            return call;
        }
    }
    Fail(call, kErrorMediaThread);
    ReleaseCall(call);
    // Set again so that whatever the release does cannot hide why the creation failed.
    lastError_ = kErrorMediaThread;
    return nullptr;
}

void CMediaMain::ReleaseCall(CCallPoolRTP* call) {
    if (!registry_.IsLive(call)) return;
    // First, while the call is still live and on its thread: the stop needs both, and a memory
    // recording raises OnRecordedWave from inside this line.
    StopRecording(call);
    // Registry side of links first, then the media side on the call's thread.
    if (call->linkPartner) call->linkPartner->linkedBy = nullptr;
    // The two pointers mirror each other: if A's linkPartner is B, B's linkedBy is A. Both ends
    // are cleared together, or the other call would keep a pointer to one that is about to be
    // destroyed.
    if (call->linkedBy) call->linkedBy->linkPartner = nullptr;
    call->linkPartner = call->linkedBy = nullptr;
    DetachCall(call);
    // The port returns to the pool after the detach has closed the socket; earlier, another call
    // could be offered a port that is still bound. A value of -1 means the call has none.
    if (call->GetPortRTP() >= 0) registry_.GetPortPool().GiveBack(call->GetPortRTP());
    call->SetPortRTP(-1);
    call->ResetSRTP();
    registry_.Release(call);
}

// Waits for the media thread because the port is an answer. Asking again returns the port already
// bound and ignores the new listen address. On failure `port` is -1.
bool CMediaMain::OpenPortRTP(CCallPoolRTP* call, const char* listenAddress, int32_t& port) {
    port = -1;
    if (!Live(call)) return false;
    if (call->GetPortRTP() >= 0) {
        port = call->GetPortRTP();
        return true;
    }
    CMediaMessageRTP m;
    m.call = call;
    m.portPool = &registry_.GetPortPool();
    m.text = listenAddress ? listenAddress : "";
    if (!Run(call, kMediaMsgNewPort, m) || !m.ok) {
        Fail(call, kErrorPort);
        return false;
    }
    call->SetPortRTP(m.values[0]);
    port = m.values[0];
    return true;
}

void CMediaMain::GetLocalAddressRTP(CCallPoolRTP* call, const char* destination, CSysStringA& address) {
    address.Empty();
    if (!Live(call)) return;
    std::string local;
    int port = 0;
    // Asked on the calling thread, without a message. The port it reports is not passed on; a call
    // that is not live leaves the address empty.
    call->GetLocalAddress(destination ? destination : "", local, port);
    address.AssignText(local.c_str());
}

void CMediaMain::SetRemoteMediaRTP(CCallPoolRTP* call, int32_t stream, uint32_t ipv4, int32_t port,
                                   const CMediaCodecsRTP& codecs, int32_t telephoneEvent,
                                   const char* localKey, const char* remoteKey) {
    if (!Live(call)) return;
    auto m = std::make_unique<CMediaMessageRTP>();
    m->values[0] = stream;
    // Only the bits matter: 0x80000000 travels as -2147483648 and casts back to the same address.
    m->values[1] = static_cast<int32_t>(ipv4);
    m->values[2] = port;
    m->values[3] = telephoneEvent;
    // The codecs and key texts are copied into the message, since the media thread may read it
    // after the caller's values are gone.
    m->codecs = codecs;
    if (localKey) m->localKey = localKey;
    if (remoteKey) m->remoteKey = remoteKey;
    Post(call, kMediaMsgRemoteMedia, std::move(m));
}

void CMediaMain::StopMediaRTP(CCallPoolRTP* call) {
    PostFlag(call, kMediaMsgStopMedia, false);
}

int32_t CMediaMain::GetSendPayloadType(CCallPoolRTP* call) {
    return registry_.IsLive(call) ? call->GetNegotiatedPayloadType() : -1;
}

int32_t CMediaMain::GetReceivedPayloadType(CCallPoolRTP* call) {
    return registry_.IsLive(call) ? call->GetReceivedPayloadType() : -1;
}

// The pipe is opened on this thread and only then handed to the media thread to read. A flag of
// true in kMediaMsgPipe starts the reading; without it the message closes the end in use.
bool CMediaMain::ConnectCallPipe(CCallPoolRTP* call, const char* pipe) {
    if (!Live(call)) return false;
    if (!call->GetThread()) {
        Fail(call, kErrorMediaThread);
        return false;
    }
    // An end already reading belongs to the media thread: it is closed there first.
    if (call->pipeConnected) {
        CMediaMessageRTP m;
        m.call = call;
        Run(call, kMediaMsgPipe, m);
        call->pipeConnected = false;
    }
    // A missing name fails only after the old pipe was closed, so a call can be left without any
    // pipe.
    if (!pipe || !*pipe || !call->ConnectPipe(pipe)) {
        Fail(call, kErrorPipe);
        return false;
    }
    call->pipeConnected = true;
    if (PostFlag(call, kMediaMsgPipe, true)) return true;
    Fail(call, kErrorMediaThread);
    return false;
}

bool CMediaMain::LinkCalls(CCallPoolRTP* first, CCallPoolRTP* second) {
    if (!first || !second || first == second || !registry_.IsLive(first) || !registry_.IsLive(second))
        return false;
    // The second call leaves any link it was in, and its thread.
    if (second->linkedBy) second->linkedBy->linkPartner = nullptr;
    if (second->linkPartner) second->linkPartner->linkedBy = nullptr;
    second->linkedBy = second->linkPartner = nullptr;
    if (first->linkPartner && first->linkPartner != second) first->linkPartner->linkedBy = nullptr;
    first->linkPartner = nullptr;
    if (second->GetThread()) {
        CMediaMessageRTP m;
        // Only `other` is filled in for the leaving step, and it runs on the second call's own
        // thread. Waiting for it ensures that the old thread has let go before the new one takes
        // the socket.
        m.other = second;
        if (!Run(second, kMediaMsgLink, m)) {
            Fail(second, kErrorMediaThread);
            return false;
        }
    }
    // Its socket, with its port, is now read on the first call's thread.
    CMediaMessageRTP m;
    m.call = first;
    m.other = second;
    if (!Run(first, kMediaMsgLink, m)) {
        Fail(first, kErrorMediaThread);
        return false;
    }
    // The slot and both link pointers change only after the first call's thread has taken the
    // socket, so the registry side never shows a link that was refused.
    second->GetSlot().Set(first->GetThread());
    first->linkPartner = second;
    second->linkedBy = first;
    return true;
}

bool CMediaMain::SetTimeoutRTP(CCallPoolRTP* call, int32_t seconds) {
    return PostValue(call, kMediaMsgTimeoutLimit, seconds);
}

void CMediaMain::SuspendTimeoutRTP(CCallPoolRTP* call, bool suspend) {
    PostFlag(call, kMediaMsgSuspendTimeout, suspend);
}

bool CMediaMain::DetectInBandDTMF(CCallPoolRTP* call, bool enable) {
    return PostFlag(call, kMediaMsgInBandDetect, enable);
}

bool CMediaMain::DetectRFC2833(CCallPoolRTP* call, bool enable, bool matchNegotiated) {
    return PostFlag(call, kMediaMsgRFC2833, enable, matchNegotiated);
}

bool CMediaMain::SendDigitDTMF(bool inBand, CCallPoolRTP* call, int32_t code) {
    if (!Live(call)) return false;
    // Checked here because Post would otherwise handle the digit inline with no thread.
    if (!call->GetThread()) {
        Fail(call, kErrorNotStarted);
        return false;
    }
    auto m = std::make_unique<CMediaMessageRTP>();
    m->flags[0] = inBand;
    m->values[0] = code;
    return Post(call, kMediaMsgSendDigit, std::move(m));
}

bool CMediaMain::SendAudioPCM(CCallPoolRTP* call, const uint8_t* pcm, int32_t bytes) {
    if (!Live(call)) return false;
    auto m = std::make_unique<CMediaMessageRTP>();
    // Null data or a size of 0 or less leaves the block empty, and the message is still sent: an
    // empty block is a request of its own.
    if (pcm && bytes > 0) m->block.assign(pcm, pcm + bytes);
    return Post(call, kMediaMsgQueuePCM, std::move(m));
}

bool CMediaMain::SetMuteRTP(CCallPoolRTP* call, bool towardPeer, bool towardPipe) {
    if (!Live(call)) return false;
    // Set directly on the call, with no message, so it does not wait behind commands already
    // queued.
    call->SetMuteRTP(towardPeer, towardPipe);
    return true;
}

bool CMediaMain::SetCallValue(CCallPoolRTP* call, int32_t value) {
    return PostValue(call, kMediaMsgCallValue, value);
}

bool CMediaMain::SetStartPortRTP(int32_t port) {
    return registry_.GetPortPool().SetStartPort(port);
}

// ---- reports from media threads ----

void CMediaMain::PostReport(int32_t id, CCallRTP* call, int32_t code, int32_t kind) {
    // The node belongs to the queue once posted; only a refused one is deleted by its sender.
    auto* data = new CMediaRunnableDataUI;
    data->call = static_cast<CCallPoolRTP*>(call);
    data->code = code;
    data->kind = kind;
    // A callback that cannot be posted (the engine is stopping) is lost.
    if (!runnable_.PostRunnable(id, nullptr, 0, data)) delete data;
}

void CMediaMain::ReportDigit(CCallRTP* call, int32_t code, int32_t kind) {
    PostReport(kRunDigit, call, code, kind);
}

void CMediaMain::ReportTimeout(CCallRTP* call) {
    PostReport(kRunTimeout, call, 0, 0);
}

// ---- on the facade's thread ----

void CMediaMain::OnRunnableMessage(int32_t id, uint64_t value, CMediaRunnableDataUI* data) {
    switch (id) {
        case kRunDigit:
            if (data) facade_->OnDetectedDigit(data->call, data->code, data->kind);
            break;
        case kRunTimeout:
            if (data) facade_->OnTimeoutRTP(data->call);
            break;
        case kRunPlayDone:
        case kRunPlayed:
            // The wave may have left the store while the report was queued, so its address is
            // looked up before it is passed on. The callback comes before the use is given back,
            // so the wave still exists during it.
            if (data && store_.Contains(static_cast<CMediaWave*>(data->wave)))
                facade_->OnPlayWaveDone(static_cast<CMediaWave*>(data->wave), data->call);
            // kRunPlayed reports an end without finishing the play, so it keeps the use;
            // kRunPlayDone gives it back. kRunWaveRelease gives a use back with no callback.
            if (data && id == kRunPlayDone) ReleaseWaveUse(static_cast<CMediaWave*>(data->wave));
            break;
        case kRunWaveRelease:
            if (data) ReleaseWaveUse(static_cast<CMediaWave*>(data->wave));
            break;
        case kRunMediaEvent:
            if (data) facade_->OnMediaEvent(data->call, data->code, data->text.c_str());
            break;
        // Numbers rise in list order, so the front is the oldest. With sweeps 3 and 4 waiting,
        // marker 3 destroys the calls of 3 and leaves 4 for its own marker.
        case kRunSweep:
            while (!sweeps_.empty() && sweeps_.front().first <= value) sweeps_.pop_front();
            break;
        default:
            break;
    }
}

// Only sends the beat; the handling of each beat belongs to the call's media thread.
void CMediaMain::OnInactivitySweep() {
    registry_.ForEachLive(
        [&](CCallPoolRTP* call) { Post(call, kMediaMsgInactivity, std::make_unique<CMediaMessageRTP>()); });
}

void CMediaMain::OnReleaseSweep() {
    auto released = registry_.TakeReleased();
    if (released.empty()) return;
    const uint64_t id = nextSweep_++;
    // The calls are parked before the marker is posted, so on a refused post the last entry is
    // this one, and it is dropped at once.
    sweeps_.emplace_back(id, std::move(released));
    // Behind every callback already queued: those may still name these calls.
    if (!runnable_.PostRunnable(kRunSweep, nullptr, id, nullptr)) sweeps_.pop_back();
}

// ---- waves ----

void CMediaMain::ReportWave(CCallRTP* call, CMediaWave* wave, int32_t id) {
    if (!wave) return;
    auto* data = new CMediaRunnableDataUI;
    data->call = static_cast<CCallPoolRTP*>(call);
    data->wave = wave;
    if (!runnable_.PostRunnable(id, nullptr, 0, data)) delete data;
}

void CMediaMain::ReportMediaEvent(CCallRTP* call, int32_t code, const char* text) {
    auto* data = new CMediaRunnableDataUI;
    data->call = static_cast<CCallPoolRTP*>(call);
    data->code = code;
    // Copied, because the callback runs later, when the reporter's text may be gone.
    data->text = text ? text : "";
    if (!runnable_.PostRunnable(kRunMediaEvent, nullptr, 0, data)) delete data;
}

// Gives back one use and frees an unloaded wave at the last one. With two plays, UnloadWave only
// marks the wave; the first end takes the count from 2 to 1, the second to 0, and the wave is
// freed.
void CMediaMain::ReleaseWaveUse(CMediaWave* wave) {
    if (!store_.Contains(wave)) return;
    wave->useCount = wave->useCount > 0 ? wave->useCount - 1 : 0;
    if (!wave->unloaded || wave->useCount > 0) return;
    store_.Free(wave);
    // The wave is already freed, so the callback gets the pointer only as an identity and must not
    // read through it.
    facade_->OnWaveReleased(wave);
}

CMediaWave* CMediaMain::LoadWave(const char* fileName, const CSysByteBlock* memory) {
    CMediaWave* wave = store_.Load(fileName, memory);
    if (!wave) lastError_ = store_.GetLastError();
    return wave;
}

void CMediaMain::UnloadWave(CMediaWave* wave, bool& freed) {
    freed = false;
    if (!store_.Contains(wave)) return;
    wave->unloaded = true;
    // Still playing: the mark makes ReleaseWaveUse free it later and raise OnWaveReleased. A wave
    // freed right here is reported by `freed` alone, without the callback.
    if (wave->useCount > 0) return;
    store_.Free(wave);
    freed = true;
}

bool CMediaMain::PlayWave(CMediaWave* wave, CCallPoolRTP* call, bool loop, int32_t startMs) {
    if (!Live(call) || !store_.Contains(wave)) return false;
    if (!call->GetThread()) {
        Fail(call, kErrorNotStarted);
        return false;
    }
    auto m = std::make_unique<CMediaMessageRTP>();
    m->wave = wave;
    m->flags[0] = loop;
    m->values[0] = startMs;
    // The play holds a use from here; the media thread gives it back when it adds no entry.
    if (!Post(call, kMediaMsgPlayWave, std::move(m))) return false;
    // Counting after the post is in time: even if the play ends at once, its report is handled on
    // this thread, after this method has returned.
    ++wave->useCount;
    return true;
}

// Shared by stop, rewind and volume. With a call given, a missing thread or a refused post is a
// failure with 211. With none, the message goes to every live call that has a thread, and the
// result is true even if there is no such call.
bool CMediaMain::WaveToCalls(CMediaWave* wave, CCallPoolRTP* call, int32_t id, int32_t value) {
    if (wave && !store_.Contains(wave)) return false;
    auto post = [&](CCallPoolRTP* c) {
        if (!c->GetThread()) return false;
        auto m = std::make_unique<CMediaMessageRTP>();
        m->wave = wave;
        m->values[0] = value;
        return Post(c, id, std::move(m));
    };
    if (call) {
        if (!Live(call)) return false;
        if (post(call)) return true;
        Fail(call, kErrorNotStarted);
        return false;
    }
    // No call: every call that plays the wave (or any wave).
    registry_.ForEachLive([&](CCallPoolRTP* c) { post(c); });
    return true;
}

bool CMediaMain::StopPlayWave(CMediaWave* wave, CCallPoolRTP* call) {
    // The wave commands are numbered by offset from kMediaMsgPlayWave: 1 stop, 2 rewind, 3 volume,
    // 4 option. The message ids and their handling must keep this order.
    return WaveToCalls(wave, call, kMediaMsgPlayWave + 1, 0);
}

bool CMediaMain::RewindPlayWave(CMediaWave* wave, CCallPoolRTP* call) {
    return WaveToCalls(wave, call, kMediaMsgPlayWave + 2, 0);
}

bool CMediaMain::SetPlayWaveVolume(CMediaWave* wave, CCallPoolRTP* call, int32_t level) {
    return WaveToCalls(wave, call, kMediaMsgPlayWave + 3, level);
}

bool CMediaMain::SetPlayWaveOption(CCallPoolRTP* call, int32_t value) {
    return PostValue(call, kMediaMsgPlayWave + 4, value);
}

// ---- recording ----

bool CMediaMain::StartRecording(const char* fileName, CCallPoolRTP* call, int32_t bufferBytes, int32_t type) {
    if (!Live(call)) return false;
    // A call has one recording at a time, file or memory. Replacing a memory recording can raise
    // OnRecordedWave before the new one is set up.
    if (call->recordFile || call->recordMem) StopRecording(call);
    const bool memory = !fileName || !*fileName;
    std::unique_ptr<CRecordWriterThread> writer;
    if (memory)
        writer = std::make_unique<CRecordMemThread>();
    else
        writer = std::make_unique<CRecordFileThread>();
    CCallRTP* media = call;
    writer->SetErrorSink(
        [this, media](int32_t code, const char* text) { ReportMediaEvent(media, code, text); });
    // Either step may fail, so the pool is let go in both cases before the writer is destroyed.
    if (!writer->AttachPool() || !writer->Open(memory ? std::string() : std::string(fileName), type)) {
        writer->DetachPool();
        Fail(call, kErrorRecord);
        return false;
    }
    auto m = std::make_unique<CMediaMessageRTP>();
    // Index 0 is the file writer, 1 the memory writer. The message carries a bare pointer; the
    // call owns the writer.
    m->writers[memory ? 1 : 0] = writer.get();
    m->values[0] = memory ? -1 : bufferBytes;
    m->values[1] = type;
    (memory ? call->recordMem : call->recordFile) = std::move(writer);
    if (!Post(call, kMediaMsgStartRecording, std::move(m))) {
        call->recordMem.reset();
        call->recordFile.reset();
        Fail(call, kErrorRecord);
        return false;
    }
    return true;
}

bool CMediaMain::StopRecording(CCallPoolRTP* call) {
    if (!Live(call)) return false;
    if (!call->recordFile && !call->recordMem) return true;
    CMediaMessageRTP m;
    m.call = call;
    // Waited for, so that the media thread no longer uses the writers when they are destroyed
    // below.
    Run(call, kMediaMsgStopRecording, m);
    // The writers finish every batch already posted before they let go.
    if (call->recordFile) {
        call->recordFile->DetachPool();
        call->recordFile.reset();
    }
    if (call->recordMem) {
        // The image is fetched while the writer still has its pool. The writer is gone before the
        // callback, so the callback finds no recording on the call. An image no longer than the
        // header holds no audio and is not reported.
        CSysByteBuffer image;
        const bool fetched = call->recordMem->FetchImage(image);
        call->recordMem->DetachPool();
        call->recordMem.reset();
        if (fetched && image.GetSize() > kWaveHeaderBytes) facade_->OnRecordedWave(call, image);
    }
    return true;
}

bool CMediaMain::PauseRecording(bool pause, CCallPoolRTP* call) {
    if (!Live(call) || !call->recordFile) return false;
    return PostFlag(call, kMediaMsgPauseRecording, pause);
}
