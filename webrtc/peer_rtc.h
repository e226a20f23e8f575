#pragma once
// The live AI peer: one per running session. On the engine thread it takes a UDP port,
// writes the SDP offer and sets the call up over HTTPS; once the service has answered, its
// media (the transport with STUN, DTLS, SRTP and the data channel, and the server end of
// the session's audio pipe) moves to a WebRTC media thread, where the session's events
// become records for the host and the audio flows between the pipe and the service until
// the session is closed.
//
// The engine thread reaches the media only through the media messages below, posted
// synchronously (except 106), so the two threads never touch the transport or the pipe
// at the same time. A function call goes the other way as a runnable posted to the
// engine thread.
//
// Every started session ends in one of two reports: connected (105, on the first
// "session.created", once the pipe exists) or failed (104, with its 108). A failure is
// reported at most once, and nothing of the set-up is reported after the close.

#include <atomic>
#include <cstdint>

#include "net/named_pipe.h"
#include "runtime/runnable.h"
#include "runtime/thread_shift.h"
#include "runtime/thread_timer.h"
#include "webrtc/function_calls.h"
#include "webrtc/media_thread.h"
#include "webrtc/peer_pool.h"
#include "webrtc/realtime_events.h"
#include "webrtc/session_html.h"

namespace KezServerOpenAI {

// Media messages (thread message id; the value is the peer, the pointer its record).
enum : int32_t {
    kMediaAcceptAnswer = 101,
    kMediaStopPeer = 102,
    kMediaSendUpdate = 103,
    kMediaSendInput = 104,
    kMediaSendResult = 105,
    kMediaSetStatus = 106,  // asynchronous: the pointer carries the flag
};

// What a synchronous media message carries there and back.
struct CMediaMessageOpenAI {
    const char* pipeName = nullptr;            // 101
    const char* answer = nullptr;              // 101
    const CSysStringA* updateEvent = nullptr;  // 103
    const char16_t* text = nullptr;            // 104 the text, 105 the output
    const char* callId = nullptr;              // 105
    int32_t peerCount = -1;                    // 101, 102: the thread's count after the work
    bool result = false;                       // 103 to 105: the send result
};

// Texts of the set-up failures found here (records 104; the error 108 beside them).
inline constexpr const char* kAcceptAnswerFailedOpenAI = "Accept Answer Failed SDP";
inline constexpr const char* kNoMediaThreadOpenAI = "Media Thread Failed WebRTC";
inline constexpr const char* kNoDtlsContextOpenAI = "DTLS Context Failed WebRTC";
inline constexpr const char* kCreatePipeFailedOpenAI = "Create Pipe Failed WebRTC";
inline constexpr const char* kSetupTimeoutOpenAI = "Session Setup Timeout WebRTC";

class CPeerRTC;

// The server end of the session's audio pipe, made on the media thread.
class CPeerPipe final : public KezPipeWebRTC::CKezServerPipeLib {
  public:
    explicit CPeerPipe(CPeerRTC& peer) : peer_(peer) {}
    ~CPeerPipe() override { ClosePipe(); }
    void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord* record) override;

    CSysStringA name;

  private:
    CPeerRTC& peer_;
};

// The media side of a peer: the protocol object with its transport, the pipe, the media
// messages and the reports of the media thread.
class CPeerRTC : public CPeerRecordOpenAI,
                 public KezSystemWebRTC::CKezThreadShiftUI,
                 public KezOpenWebRTC::CKezLibOpenWebRTC,
                 public IKezMediaPeerOpenAI {
  public:
    // The set-up's course: idle until started; running until connected, failed or closed.
    enum : int32_t { kSetupIdle, kSetupRunning, kSetupConnected, kSetupFailed, kSetupClosed };

    CPeerRTC(uint64_t sessionId, CPortRingOpenAI& ring);
    ~CPeerRTC() override;

    KezOpenWebRTC::CKezMainOpenAI& Protocol() { return protocol_; }
    int32_t GetSetupState() const { return setup_.load(std::memory_order_acquire); }

    // ---- media thread ----
    void OnMediaMessage(int32_t id, void* record) override;
    void OnMediaUnlisted() override { mediaNode_ = nullptr; }
    // A packet from the pipe, rewritten in place and sent towards the service.
    void OnPipePacket(uint8_t* packet, int32_t length);

  protected:
    // ---- engine thread ----
    // Takes a port from the ring and binds the transport's socket to it (at most 2000
    // tries); false, with no port, when none can be bound.
    bool TakePort(const char* listenIP, const char* routeIP);
    void ReleasePort();
    // The value of a media message for this peer.
    uint64_t MediaValue() { return reinterpret_cast<uint64_t>(static_cast<IKezMediaPeerOpenAI*>(this)); }
    // Posts a synchronous media message to the peer's media thread; false when it has
    // none or the post failed.
    bool PostMedia(int32_t id, CMediaMessageOpenAI& message);

    // Moves the set-up from running to `to`; false when it was not running.
    bool EndSetup(int32_t to) {
        int32_t running = kSetupRunning;
        return setup_.compare_exchange_strong(running, to, std::memory_order_acq_rel);
    }
    // The set-up failed: `errorText` (null: the message itself, after it) as record 108 and
    // the message as 104, once, and only while the set-up runs. Any thread.
    void ReportFailure(const char16_t* message, const char16_t* errorText);

    // The model's function call, handed to the engine thread (media thread).
    virtual void HandOffFunctionCall(const char* name, const char* callId, const CSysStringListW& names,
                                     const CSysStringListW& values) = 0;

    std::atomic<int32_t> setup_{kSetupIdle};

  private:
    // ---- the protocol's reports (media thread; 101 and 102 of CreateOffer on the engine's)
    void OnAudioPacketOpenAI(const uint8_t* packet, int length) override;
    void OnFunctionCallOpenAI(const char* name, const char* callId, const CSysStringListW& names,
                              const CSysStringListW& values) override {
        HandOffFunctionCall(name, callId, names, values);
    }
    void OnTryingOpenAI() override;
    void OnFailedOpenAI(const char16_t* message, const char16_t* errorText) override {
        ReportFailure(message, errorText);
    }
    void OnSessionCreatedOpenAI() override;
    void OnSessionUpdatedOpenAI() override;
    void OnSpeechStartedOpenAI() override;
    void OnSpeechStoppedOpenAI() override;
    void OnOutputTranscriptOpenAI(const char16_t* transcript) override;
    void OnInputTranscriptOpenAI(const char16_t* transcript) override;
    void OnUsageOpenAI(int32_t total, int32_t input, int32_t output) override;
    void OnOutputAudioStartedOpenAI() override;
    void OnOutputAudioStoppedOpenAI() override;
    void OnStatusOpenAI(int32_t id, const char* text) override;
    void OnErrorOpenAI(const char16_t* message) override;

    void AcceptAnswerOnMedia(CMediaMessageOpenAI& m);
    void StopOnMedia(CMediaMessageOpenAI& m);

    KezOpenWebRTC::CKezMainOpenAI protocol_;
    CPeerPipe pipe_;
    CMediaPeerListOpenAI::Node* mediaNode_ = nullptr;  // media thread
};

class CPeerPoolRTC;

// What travels with a function call from the media thread to the engine thread.
class CPeerPoolRunnableNodeUI final : public KezSystemWebRTC::CKezRunnableNodeUI {
  public:
    uint32_t sessionLow = 0;
    CSysStringA name;
    CSysStringA callId;
    CSysStringListW names;
    CSysStringListW values;
};

// The peer's runnable on the engine thread: function calls arrive here.
class CPeerPoolRunnableRTC final : public KezSystemWebRTC::CKezRunnableUILib {
  public:
    static constexpr int32_t kFunctionCallItem = 101;
    explicit CPeerPoolRunnableRTC(CPeerPoolRTC& peer) : peer_(peer) {}
    ~CPeerPoolRunnableRTC() override { DetachThread(); }
    void OnRunnable(int32_t id, void* pointer, uint64_t value,
                    KezSystemWebRTC::CKezRunnableNodeUI* node) override;

  private:
    CPeerPoolRTC& peer_;
};

// The set-up timer: from the start to "session.created".
class CPeerSetupTimerRTC final : public KezSystemWebRTC::CKezThreadTimerNodeUI {
  public:
    explicit CPeerSetupTimerRTC(CPeerPoolRTC& peer) : peer_(peer) {}
    void OnTimer() override;

  private:
    CPeerPoolRTC& peer_;
};

// The whole peer: the media side with the call set-up, the function calls, the searches
// and the set-up timer.
class CPeerPoolRTC final : public CPeerRTC, public KezOpenHtml::CKezSessionLibHtml {
  public:
    CPeerPoolRTC(uint64_t sessionId, CPortRingOpenAI& ring, uint32_t setupTimeoutMs);
    ~CPeerPoolRTC() override;

    bool Start(const CPeerStartOpenAI& start) override;
    void Stop() override;
    bool UpdateSession(const char16_t* instructions, const char* model, const char* voice, double speed,
                       const CSysStringA& updateEvent) override;
    bool SendInput(const char16_t* text) override;
    bool SendFunctionResult(const char* callId, const char16_t* output) override;
    bool SetStatusForwarding(bool on) override;

    // ---- engine thread ----
    void HandleFunctionCall(const CPeerPoolRunnableNodeUI& call);
    void OnSetupTimeout();

  private:
    void OnSessionRequestSent() override;
    void OnSessionAnswer(const char* sdp) override;
    void OnSessionFailed(const char16_t* message) override;
    void HandOffFunctionCall(const char* name, const char* callId, const CSysStringListW& names,
                             const CSysStringListW& values) override;
    // Places the answer on a media thread (message 101).
    void PlaceAnswer(const char* sdp);
    // Every search of the session's tools is retired: its result reaches nobody.
    void RetireSearches();
    void ForgetMediaThread();

    uint32_t setupTimeoutMs_;
    KezOpenHtml::CSessionMainHtml session_;
    CKezPeerSearchEventsOpenAI searchEvents_;
    CPeerPoolRunnableRTC runnable_;
    CPeerSetupTimerRTC timer_;
};

// Builds live peers, each in a thread-shift group of its own.
class CPeerFactoryRTC final : public IKezPeerFactoryOpenAI {
  public:
    static constexpr uint32_t kSetupTimeoutMs = 30000;
    std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t sessionId, CPortRingOpenAI& ring) override;
    // The set-up timer of peers built from now on.
    void SetSetupTimeoutMs(uint32_t ms) { setupTimeoutMs_.store(ms, std::memory_order_relaxed); }
    uint32_t GetSetupTimeoutMs() const { return setupTimeoutMs_.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> setupTimeoutMs_{kSetupTimeoutMs};
};

// The process's factory of live peers.
CPeerFactoryRTC& LivePeerFactoryOpenAI();

}  // namespace KezServerOpenAI
