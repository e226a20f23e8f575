/*
 * Runs PortAudio capture and render streams and moves them to the default device when their device
 * goes, the default changes or a periodic check finds them dead. PortAudio's callbacks only move
 * samples, wake a thread or post a message; reopening happens in the message and timer handlers.
 * Captured audio passes from the ring through the capture thread's wake-up and a posted message to
 * OnCaptureEvent, which hands fixed blocks to the target. Rendered audio goes from WriteRender
 * through the ring to both channels. Each opening has its own context and generation number, which
 * lets late reports of a replaced stream be told apart.
 */
#include "media/audio_stream.h"

#include <portaudio.h>

#include <algorithm>
#include <mutex>

#include "media/audio_device_info.h"
#include "platform/thread_name.h"
#include "runtime/dispatcher_thread.h"

namespace KezMediaDeviceLib {

// The user data of PortAudio's callbacks for one opening. It must outlive the PortAudio stream, so
// CloseStream closes the client before it frees the context. The id is a copy because the finish
// callback reads it while the owner may be changing its own.
struct CAudioStreamContext {
    CKezAudioStreamWASAPI* stream = nullptr;
    std::string id;
    uint64_t generation = 0;
    // Set before we stop the stream ourselves: its end is then no failure.
    std::atomic<bool> closing{false};
};

namespace {

// A device-state message's copy of the endpoint id.
struct CNotifyNode final : KezSystemWebRTC::CKezRunnableNodeUI {
    std::string id;
    int32_t flow = 0;
    int32_t role = 0;
};

PaStream* Pa(void* client) {
    return static_cast<PaStream*>(client);
}

// Builds "host API:device name", with "?" for an unnamed API. An unknown device gives an empty id.
std::string EndpointIdOf(int32_t device) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
    if (!info) return {};
    return std::string(api && api->name ? api->name : "?") + ":" + (info->name ? info->name : "");
}

// Opens and starts a PortAudio stream of one direction with the stream's callbacks; null
// (nothing left open) on failure.
void* StartPaStream(const PaStreamParameters* in, const PaStreamParameters* out, int32_t rate,
                    PaStreamCallback* callback, CAudioStreamContext* context) {
    PaStream* stream = nullptr;
    if (Pa_OpenStream(&stream, in, out, rate, paFramesPerBufferUnspecified, paNoFlag, callback, context) !=
        paNoError)
        return nullptr;
    if (Pa_SetStreamFinishedCallback(stream, &CKezAudioStreamWASAPI::OnStreamFinished) != paNoError ||
        Pa_StartStream(stream) != paNoError) {
        // The finish callback may already be installed, so the flag keeps this close from being
        // posted as a device failure. The stream is closed directly because OpenEndpoint holds
        // PortAudioLock, which ClosePaStream would take again.
        context->closing.store(true, std::memory_order_release);
        Pa_CloseStream(stream);
        return nullptr;
    }
    return stream;
}

// Closes a PortAudio stream whose end we asked for.
void ClosePaStream(void*& client) {
    if (!client) return;
    std::lock_guard<std::mutex> g(PortAudioLock());
    // Abort discards buffers still pending instead of playing them out. Once the close returns no
    // callback uses the context or the ring, so callers may then release them.
    Pa_AbortStream(Pa(client));
    Pa_CloseStream(Pa(client));
    client = nullptr;
}

}  // namespace

// ---- notifications ----

CKezAudioNotifyWASAPI::~CKezAudioNotifyWASAPI() {
    UnregisterNotify();
}

bool CKezAudioNotifyWASAPI::RegisterNotify() {
    UnregisterNotify();
    KezPlatform::ThreadLoop* loop = KezSystemWebRTC::GetThreadLoop();
    if (!loop || !AttachToCurrentThread()) return false;
    loop_ = loop;
    registered_ = true;
    ArmCheck();
    return true;
}

void CKezAudioNotifyWASAPI::UnregisterNotify() {
    if (!registered_) return;
    // Cleared first, so a timer or message that is already on its way finds the stream
    // unregistered and does nothing.
    registered_ = false;
    // The check's timer can only be cancelled on its own loop; a stream closed from
    // another thread has it cancelled there, so that it never fires on a stream gone.
    if (timer_) {
        KezPlatform::ThreadLoop* loop = loop_;
        const auto timer = timer_;
        loop->RunAndWait([loop, timer] { loop->CancelTimer(timer); });
    }
    timer_ = 0;
    loop_ = nullptr;
    DetachThread();
}

void CKezAudioNotifyWASAPI::ArmCheck() {
    // Each timer fires once and arms its successor. The spent handle is zeroed first, and the next
    // one is armed before the check runs, so a close made during the check finds a handle it can
    // cancel.
    timer_ = loop_->AddTimer(kStreamCheckPeriod, [this] {
        timer_ = 0;
        if (!registered_) return;
        ArmCheck();
        OnCheckStream();
    });
}

// The state doubles as the message id, hence the range check. The node is deleted here only when
// the post fails.
bool CKezAudioNotifyWASAPI::PostDeviceState(int32_t state, const std::string& id, uint64_t generation) {
    if (state < kNotifyDeviceActive || state > kNotifyDeviceUnplugged) return false;
    auto* node = new CNotifyNode;
    node->id = id;
    if (PostRunnable(state, nullptr, generation, node)) return true;
    delete node;
    return false;
}

bool CKezAudioNotifyWASAPI::PostDefaultChanged(int32_t flow, int32_t role, const std::string& id) {
    auto* node = new CNotifyNode;
    node->id = id;
    node->flow = flow;
    node->role = role;
    if (PostRunnable(kNotifyDefaultChanged, nullptr, 0, node)) return true;
    delete node;
    return false;
}

void CKezAudioNotifyWASAPI::OnRunnable(int32_t id, void*, uint64_t value,
                                       KezSystemWebRTC::CKezRunnableNodeUI* node) {
    // The cast relies on both post functions attaching a CNotifyNode; any new message handled here
    // must do the same.
    auto* n = static_cast<CNotifyNode*>(node);
    if (!n || !registered_) return;
    switch (id) {
        case kNotifyDefaultChanged:
            OnDefaultChanged(n->flow, n->role);
            break;
        case kNotifyDeviceActive:
            OnDeviceActive(n->id);
            break;
        case kNotifyDeviceDisabled:
        case kNotifyDeviceNotPresent:
        case kNotifyDeviceUnplugged:
            OnDeviceGone(n->id, value);
            break;
        default:
            break;
    }
}

// ---- one stream ----

CKezAudioStreamWASAPI::CKezAudioStreamWASAPI(int32_t flow) : flow_(flow) {}

CKezAudioStreamWASAPI::~CKezAudioStreamWASAPI() {
    // The derived stream has closed its client already; this only drops the state.
    open_ = false;
    UnregisterNotify();
    context_.reset();
}

bool CKezAudioStreamWASAPI::Open(const std::string& id, int32_t rate) {
    Close();
    rate_ = rate;
    // The steps run left to right and Close undoes whichever succeeded. Until open_ is set below,
    // the event handlers do not reopen anything.
    if (rate <= 0 || !OpenEndpoint(id) || !RegisterNotify()) {
        Close();
        return false;
    }
    open_ = true;
    return true;
}

void CKezAudioStreamWASAPI::Close() {
    open_ = false;
    UnregisterNotify();
    CloseStream();
    reopens_ = 0;
}

bool CKezAudioStreamWASAPI::OpenEndpoint(const std::string& id) {
    std::lock_guard<std::mutex> g(PortAudioLock());
    const int32_t device = FindPortAudioDevice(id, flow_ == kFlowCapture);
    if (device < 0) return false;
    auto context = std::make_unique<CAudioStreamContext>();
    context->stream = this;
    context->id = id.empty() ? EndpointIdOf(device) : id;
    // The number advances even if the open then fails, so no two attempts share one. The id and
    // the context are stored only after success.
    context->generation = ++generation_;
    if (!OpenClient(device, context.get())) return false;
    id_ = context->id;
    usesDefault_ = id.empty();
    // Moving the pointer leaves the context at the address PortAudio was given.
    context_ = std::move(context);
    return true;
}

void CKezAudioStreamWASAPI::CloseStream() {
    id_.clear();
    // The flag must be set before CloseClient, because stopping the stream also calls
    // OnStreamFinished.
    if (context_) context_->closing.store(true, std::memory_order_release);
    CloseClient();
    context_.reset();
}

// The empty id below selects the default device, so a stream opened on a named device gives that
// choice up and follows the default from then on.
void CKezAudioStreamWASAPI::Reopen() {
    CloseStream();
    // The stream stays open and registered whatever happens here; a reopen that fails is
    // tried again by the periodic check.
    if (OpenEndpoint(std::string())) ++reopens_;
}

void CKezAudioStreamWASAPI::OnStreamFinished(void* userData) {
    auto* context = static_cast<CAudioStreamContext*>(userData);
    // The acquire load pairs with the release stores made before our own closes. Beyond that the
    // callback only posts, leaving the reopen to the message handler.
    if (!context || context->closing.load(std::memory_order_acquire)) return;
    context->stream->PostDeviceState(kNotifyDeviceNotPresent, context->id, context->generation);
}

void CKezAudioStreamWASAPI::OnDefaultChanged(int32_t flow, int32_t) {
    if (open_ && usesDefault_ && flow == flow_) Reopen();
}

void CKezAudioStreamWASAPI::OnDeviceActive(const std::string&) {
    if (open_ && usesDefault_) Reopen();
}

void CKezAudioStreamWASAPI::OnDeviceGone(const std::string& id, uint64_t generation) {
    // A failure report of a stream that has been replaced since says nothing about this one.
    if (generation != 0 && generation != generation_) return;
    // An empty id_ means the last reopen failed, so any device's departure is a reason to try
    // again. On the generation test above: once stream 3 has been replaced by 4, a report carrying
    // 3 is ignored, while 0 marks a report tied to no particular opening.
    if (open_ && (id_.empty() || id == id_)) Reopen();
}

void CKezAudioStreamWASAPI::OnCheckStream() {
    // The null test comes first because ClientHealthy hands client_ to PortAudio. A null client is
    // what a failed reopen leaves behind, which makes this the retry.
    if (open_ && (!client_ || !ClientHealthy())) Reopen();
}

// ---- the capture thread ----

CKezAudioThreadWASAPI::~CKezAudioThreadWASAPI() {
    StopCaptureThread();
}

bool CKezAudioThreadWASAPI::StartCaptureThread() {
    StopCaptureThread();
    if (!event_.IsValid() || !started_.IsValid()) return false;
    // Events and flags left from an earlier run are cleared before the thread exists; a stale
    // posted_ would keep it from ever posting.
    event_.Reset();
    started_.Reset();
    stop_.store(false, std::memory_order_release);
    posted_.store(false, std::memory_order_release);
    if (!AttachToCurrentThread()) return false;
    if (!thread_.Start(256 * 1024, &CKezAudioThreadWASAPI::ThreadEntry, this)) {
        DetachThread();
        return false;
    }
    started_.Wait();
    running_ = true;
    return true;
}

void CKezAudioThreadWASAPI::StopCaptureThread() {
    if (thread_.Joinable()) {
        // The flag goes up before the event: in the other order the thread could wake, see no stop
        // request and wait again, and Join would never return.
        stop_.store(true, std::memory_order_release);
        event_.Set();
        thread_.Join();
    }
    running_ = false;
    DetachThread();
}

void CKezAudioThreadWASAPI::ThreadEntry(void* self) {
    static_cast<CKezAudioThreadWASAPI*>(self)->ThreadBody();
}

// Turns wake-ups into messages: three wake-ups before the owner starts draining yield one message.
// If a post fails, posted_ is cleared so that the next wake-up tries again.
void CKezAudioThreadWASAPI::ThreadBody() {
    KezPlatform::SetOsThreadName("xKezAudioCapture");
    started_.Set();
    for (;;) {
        event_.Wait();
        if (stop_.load(std::memory_order_acquire)) break;
        // One message waits at a time: the owner drains everything the ring holds.
        if (!posted_.exchange(true, std::memory_order_acq_rel) &&
            !PostRunnable(kCaptureEventMessage, nullptr, 0, nullptr))
            posted_.store(false, std::memory_order_release);
    }
}

void CKezAudioThreadWASAPI::OnRunnable(int32_t id, void*, uint64_t, KezSystemWebRTC::CKezRunnableNodeUI*) {
    if (id != kCaptureEventMessage) return;
    // Cleared first: audio that arrives while we drain posts the next message.
    posted_.store(false, std::memory_order_release);
    OnCaptureEvent();
}

// ---- capture ----

CKezAudioCaptrWASAPI::CKezAudioCaptrWASAPI(CAudioCaptureTarget* target)
    : CKezAudioStreamWASAPI(kFlowCapture), target_(target) {}

CKezAudioCaptrWASAPI::~CKezAudioCaptrWASAPI() {
    // Close has to run in this destructor, since it reaches CloseClient through a virtual call
    // that the base destructor could no longer direct to this class.
    Close();
}

bool CKezAudioCaptrWASAPI::OpenClient(int32_t device, CAudioStreamContext* context) {
    // OpenEndpoint holds PortAudioLock here, so client_ must already be null; otherwise
    // ClosePaStream would lock the same mutex twice. CloseStream ensures this before each open.
    CloseClient();
    // The thread runs and the ring is empty before the stream starts, because the first callback
    // may come at once.
    if (!StartCaptureThread()) return false;
    ring_.Clear();
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.02;
    client_ = StartPaStream(&in, nullptr, Rate(), &CKezAudioCaptrWASAPI::OnAudio, context);
    if (!client_) StopCaptureThread();
    return client_ != nullptr;
}

void CKezAudioCaptrWASAPI::CloseClient() {
    // The stream ends first, so no callback can write to the ring or wake the thread while they
    // are being shut down.
    ClosePaStream(client_);
    StopCaptureThread();
    ring_.Clear();
}

bool CKezAudioCaptrWASAPI::ClientHealthy() {
    return Pa_IsStreamActive(Pa(client_)) == 1;
}

int CKezAudioCaptrWASAPI::OnAudio(const void* input, void*, unsigned long frames,
                                  const PaStreamCallbackTimeInfo*, unsigned long, void* userData) {
    // Runs on PortAudio's thread: copy and wake, nothing else. However many frames come,
    // they pass through the ring in whatever pieces fit.
    auto* self = static_cast<CKezAudioCaptrWASAPI*>(static_cast<CAudioStreamContext*>(userData)->stream);
    uint64_t bytes = static_cast<uint64_t>(frames) * 2;
    const auto* at = static_cast<const uint8_t*>(input);
    while (bytes > 0) {
        // Pieces of at most 1 MiB keep the count within int32_t whatever the callback's size.
        const int32_t piece = static_cast<int32_t>(std::min<uint64_t>(bytes, 1u << 20));
        if (self->ring_.Write(at, piece) < piece) break;  // full: the rest is dropped
        if (at) at += piece;
        bytes -= static_cast<uint64_t>(piece);
    }
    self->WakeCaptureThread();
    return paContinue;
}

void CKezAudioCaptrWASAPI::OnCaptureEvent() {
    uint8_t block[kCaptureBlockBytes];
    // client_ is tested each round so that draining stops if the target closes the stream from its
    // callback. Less than a full block stays in the ring for the next message.
    while (client_ && ring_.Available() >= kCaptureBlockBytes) {
        ring_.Read(block, kCaptureBlockBytes);
        if (target_) target_->OnCaptureBlock(block, kCaptureBlockBytes);
    }
}

// ---- render ----

CKezAudioRndrWASAPI::~CKezAudioRndrWASAPI() {
    Close();
}

bool CKezAudioRndrWASAPI::OpenClient(int32_t device, CAudioStreamContext* context) {
    CloseClient();
    PaStreamParameters out{};
    out.device = device;
    out.channelCount = 2;
    out.sampleFormat = paInt16;
    out.suggestedLatency = kRenderLatencySeconds;
    client_ = StartPaStream(nullptr, &out, Rate(), &CKezAudioRndrWASAPI::OnAudio, context);
    return client_ != nullptr;
}

void CKezAudioRndrWASAPI::CloseClient() {
    ClosePaStream(client_);
    ring_.Clear();
}

bool CKezAudioRndrWASAPI::ClientHealthy() {
    return Pa_IsStreamActive(Pa(client_)) == 1;
}

int CKezAudioRndrWASAPI::OnAudio(const void*, void* output, unsigned long frames,
                                 const PaStreamCallbackTimeInfo*, unsigned long, void* userData) {
    // Runs on PortAudio's thread: what is queued goes to both channels, silence after it.
    auto* self = static_cast<CKezAudioRndrWASAPI*>(static_cast<CAudioStreamContext*>(userData)->stream);
    auto* out = static_cast<int16_t*>(output);
    int16_t mono[256];
    unsigned long done = 0;
    while (done < frames) {
        // Works in pieces that fit the stack buffer: 600 frames are read as 256, 256 and 88. A
        // short read means the ring has run dry, and the fill below silences the remainder.
        const int32_t want = static_cast<int32_t>(std::min<unsigned long>(frames - done, 256));
        const int32_t got = self->ring_.Read(mono, want * 2) / 2;
        for (int32_t i = 0; i < got; ++i) out[2 * (done + i)] = out[2 * (done + i) + 1] = mono[i];
        done += static_cast<unsigned long>(got);
        if (got < want) break;
    }
    std::fill(out + 2 * done, out + 2 * frames, int16_t{0});
    // Counts the frames handed to the device, silence included, not just those that were queued.
    self->played_.fetch_add(frames, std::memory_order_relaxed);
    return paContinue;
}

// Queues mono samples up to the buffer limit and counts the rest as dropped: with room for 900
// frames, 1000 arriving means at least 100 dropped. Room can be negative and is then taken as 0.
// With no client everything is dropped, so a caller can go on writing during a failed reopen.
void CKezAudioRndrWASAPI::WriteRender(const int16_t* pcm, int32_t bytes) {
    const int32_t frames = bytes > 0 && pcm ? bytes / 2 : 0;
    if (frames == 0) return;
    int32_t n = 0;
    if (client_) {
        const int32_t room = Rate() * kRenderBufferSeconds - QueuedFrames();
        n = std::max(0, std::min(room, frames));
        n = ring_.Write(pcm, n * 2) / 2;
    }
    dropped_ += static_cast<uint64_t>(frames - n);
}

}  // namespace KezMediaDeviceLib
