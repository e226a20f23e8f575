// The capture and render streams of the local audio devices, over PortAudio.
//
// A stream belongs to the dispatcher thread (of the KezSystemWebRTC runtime) that opened
// it: it is opened, fed, checked and closed there. Capture is event driven: PortAudio's
// callback only copies the samples into a lock-free ring and wakes the capture thread,
// which only posts message 100 to the owner thread; the owner drains the ring in 160-byte
// blocks. Rendering writes only what the stream can take at once and drops the rest, so
// it never blocks the owner.
//
// Following the default device: the sound server moves a stream opened on the default
// to a new default by itself. A stream that fails (its device or the server went away)
// is reopened on the default endpoint; a periodic check on the owner thread finds
// streams that stopped and retries a reopen that could not be made yet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/audio_stream_ring.h"
#include "platform/os_thread.h"
#include "platform/thread_loop.h"
#include "platform/wait_event.h"
#include "runtime/runnable.h"

struct PaStreamCallbackTimeInfo;

namespace KezMediaDeviceLib {

// Data flows of a default-device change.
enum : int32_t { kFlowRender = 0, kFlowCapture = 1 };

// Messages of a stream's notification runnable.
enum : int32_t {
    kNotifyDeviceActive = 100,
    kNotifyDeviceDisabled = 101,
    kNotifyDeviceNotPresent = 102,
    kNotifyDeviceUnplugged = 103,
    kNotifyDefaultChanged = 104,
};

// The capture runnable's one message: captured audio is waiting in the ring.
inline constexpr int32_t kCaptureEventMessage = 100;
inline constexpr int32_t kCaptureBlockBytes = 160;
inline constexpr std::chrono::milliseconds kStreamCheckPeriod{500};
// Audio the render stream queues at most before it drops.
inline constexpr int32_t kRenderBufferSeconds = 1;
// What the sound system itself buffers for the render stream: the margin against a late
// packet, and the latency it adds.
inline constexpr double kRenderLatencySeconds = 0.1;

// Device changes reach a stream as messages on its owner thread.
class CKezAudioNotifyWASAPI : public KezSystemWebRTC::CKezRunnableUILib {
  public:
    ~CKezAudioNotifyWASAPI() override;

    // Any thread. `state` is one of kNotifyDeviceActive .. kNotifyDeviceUnplugged; the
    // message carries a copy of the id. `generation` names the stream that failed (0:
    // not one stream in particular). False when the stream is not registered.
    bool PostDeviceState(int32_t state, const std::string& id, uint64_t generation = 0);
    bool PostDefaultChanged(int32_t flow, int32_t role, const std::string& id);

  protected:
    // Binds the runnable to the calling dispatcher thread and starts the periodic check
    // there; false off a dispatcher thread of the KezSystemWebRTC runtime.
    bool RegisterNotify();
    void UnregisterNotify();
    bool IsNotifyRegistered() const { return registered_; }

    virtual void OnDefaultChanged(int32_t flow, int32_t role) = 0;
    virtual void OnDeviceActive(const std::string& id) = 0;
    // Disabled, not present or unplugged.
    virtual void OnDeviceGone(const std::string& id, uint64_t generation) = 0;
    // Every kStreamCheckPeriod on the owner thread while registered.
    virtual void OnCheckStream() = 0;

  private:
    void OnRunnable(int32_t id, void* pointer, uint64_t value,
                    KezSystemWebRTC::CKezRunnableNodeUI* node) final;
    void ArmCheck();

    KezPlatform::ThreadLoop* loop_ = nullptr;
    KezPlatform::ThreadLoop::TimerId timer_ = 0;
    bool registered_ = false;
};

// What one open stream and the callbacks of its PortAudio stream share. It stays the
// same while the PortAudio stream exists, and PortAudio's threads end before it goes.
struct CAudioStreamContext;

// What the render and the capture stream have in common: the endpoint, the rate, the
// open flag and the way they reopen on the default.
class CKezAudioStreamWASAPI : public CKezAudioNotifyWASAPI {
  public:
    ~CKezAudioStreamWASAPI() override;

    // `id` is an endpoint id (CMediaDeviceInfo); empty opens the default endpoint and
    // makes the stream follow the default. False, with the stream closed, on failure.
    bool Open(const std::string& id, int32_t rate);
    void Close();

    bool IsOpen() const { return open_; }
    // A PortAudio stream exists (false while a reopen waits for the sound system).
    bool HasClient() const { return client_ != nullptr; }
    bool UsesDefault() const { return usesDefault_; }
    const std::string& EndpointId() const { return id_; }
    int32_t Rate() const { return rate_; }
    // Reopens made on the default since the stream was opened.
    uint32_t ReopenCount() const { return reopens_; }

    // PortAudio's callback when a stream becomes inactive (user data: its context): unless
    // we closed it ourselves, the device is gone.
    static void OnStreamFinished(void* userData);

  protected:
    explicit CKezAudioStreamWASAPI(int32_t flow);

    // Opens and starts this direction's PortAudio stream on `device`, with `context` as
    // its callbacks' user data; false leaves nothing open. Called with PortAudioLock().
    virtual bool OpenClient(int32_t device, CAudioStreamContext* context) = 0;
    // Stops and closes the PortAudio stream (and whatever goes with it).
    virtual void CloseClient() = 0;
    // False when the PortAudio stream has stopped or reports an error.
    virtual bool ClientHealthy() = 0;

    void* client_ = nullptr;  // the PortAudio stream

  private:
    bool OpenEndpoint(const std::string& id);
    void CloseStream();
    void Reopen();

    void OnDefaultChanged(int32_t flow, int32_t role) override;
    void OnDeviceActive(const std::string& id) override;
    void OnDeviceGone(const std::string& id, uint64_t generation) override;
    void OnCheckStream() override;

    const int32_t flow_;
    bool open_ = false;
    bool usesDefault_ = false;
    std::string id_;
    int32_t rate_ = 0;
    uint64_t generation_ = 0;
    uint32_t reopens_ = 0;
    std::unique_ptr<CAudioStreamContext> context_;
};

// The capture thread: it waits for the audio callback's wake-up and posts message 100 to
// the owner thread, at most one at a time; it touches no audio.
class CKezAudioThreadWASAPI : public KezSystemWebRTC::CKezRunnableUILib {
  public:
    ~CKezAudioThreadWASAPI() override;

  protected:
    // Binds the runnable to the calling thread and starts the thread; returns once the
    // thread runs. Any earlier thread is stopped first.
    bool StartCaptureThread();
    void StopCaptureThread();
    bool IsCaptureThreadRunning() const { return running_; }
    // From the audio callback.
    void WakeCaptureThread() { event_.Set(); }

    virtual void OnCaptureEvent() = 0;

  private:
    static void ThreadEntry(void* self);
    void ThreadBody();
    void OnRunnable(int32_t id, void* pointer, uint64_t value,
                    KezSystemWebRTC::CKezRunnableNodeUI* node) final;

    KezPlatform::WaitEvent event_;  // auto-reset
    KezPlatform::WaitEvent started_;
    KezPlatform::OsThread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> posted_{false};
    bool running_ = false;
};

// Where captured audio goes, in blocks of kCaptureBlockBytes.
class CAudioCaptureTarget {
  public:
    virtual void OnCaptureBlock(const uint8_t* block, int32_t bytes) = 0;

  protected:
    ~CAudioCaptureTarget() = default;
};

// 16-bit mono capture at 8000 or 24000 Hz.
class CKezAudioCaptrWASAPI final : public CKezAudioThreadWASAPI, public CKezAudioStreamWASAPI {
  public:
    explicit CKezAudioCaptrWASAPI(CAudioCaptureTarget* target);
    ~CKezAudioCaptrWASAPI() override;

    // Captured bytes the ring had no room for.
    uint64_t DroppedBytes() const { return ring_.DroppedBytes(); }

  private:
    bool OpenClient(int32_t device, CAudioStreamContext* context) override;
    void CloseClient() override;
    bool ClientHealthy() override;
    void OnCaptureEvent() override;

    static int OnAudio(const void* input, void* output, unsigned long frames,
                       const PaStreamCallbackTimeInfo* timeInfo, unsigned long flags, void* userData);

    CAudioCaptureTarget* target_;
    // About 21 s at 24000 Hz: what the owner thread may fall behind before audio is lost.
    CAudioStreamRing ring_{1u << 20};
};

// 16-bit stereo rendering at the capture's rate; mono input goes to both channels. The
// stream's callback plays what waits in a ring and silence when it is empty, so the
// stream runs on through pauses and never has to start again.
class CKezAudioRndrWASAPI : public CKezAudioStreamWASAPI {
  public:
    CKezAudioRndrWASAPI() : CKezAudioStreamWASAPI(kFlowRender) {}
    ~CKezAudioRndrWASAPI() override;

    // Mono PCM at the stream's rate. Queues what fits into the stream's second of audio
    // without waiting and drops the rest (everything while no stream is open).
    void WriteRender(const int16_t* pcm, int32_t bytes);

    // Frames given to WriteRender that could not be queued.
    uint64_t DroppedFrames() const { return dropped_; }
    // Frames queued and not yet handed to the sound system.
    int32_t QueuedFrames() const { return ring_.Available() / 2; }
    // Frames the sound system has asked for, silence included: it grows at the stream's
    // rate while the stream plays.
    uint64_t PlayedFrames() const { return played_.load(std::memory_order_relaxed); }

  private:
    bool OpenClient(int32_t device, CAudioStreamContext* context) override;
    void CloseClient() override;
    bool ClientHealthy() override;

    static int OnAudio(const void* input, void* output, unsigned long frames,
                       const PaStreamCallbackTimeInfo* timeInfo, unsigned long flags, void* userData);

    // About 2.7 s at 24000 Hz; what is queued is held to kRenderBufferSeconds.
    CAudioStreamRing ring_{1u << 17};
    std::atomic<uint64_t> played_{0};
    uint64_t dropped_ = 0;
};

}  // namespace KezMediaDeviceLib
