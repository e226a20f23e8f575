#pragma once
// The media of one SIP call leg. Each base is one concern of the call (the host's PCM
// queue, in-band tones, the timed sends, the RTP socket with its receive and send paths,
// the pipe to the AI peer); this class wires them together and runs the messages of the
// media thread that carries the call.
//
// The caller's packets go into the pipe as they arrived (GSM and G.729 as u-law, which
// the AI side takes); the AI peer's packets go to the caller unchanged when they are in
// the call's codec, with the call's own payload type, sequence numbers, timestamps and
// SSRC, and transcoded otherwise.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "media/audio_network.h"
#include "media/call_pipe.h"
#include "media/call_play_wave.h"
#include "media/call_rec_rtp.h"
#include "media/call_send_pcm.h"
#include "media/call_temp_tick.h"
#include "media/dtmf_tone.h"
#include "media/media_message.h"
#include "media/rate_converter.h"
#include "media/record_call.h"
#include "media/rtp_event_queue.h"

class CCallRTP;
class CMediaThread;
class CMediaWave;
class CPortPoolRTP;

// Where a call's reports go; the engine posts them to the thread that owns the facade.
class CMediaReportsRTP {
  public:
    // Kind 0: an RFC 2833 event, 2: an in-band tone.
    virtual void ReportDigit(CCallRTP* call, int32_t code, int32_t kind) = 0;
    virtual void ReportTimeout(CCallRTP* call) = 0;
    // Runnable 101 (played, then its use goes back), 109 (its use goes back), 112 (played).
    virtual void ReportWave(CCallRTP* call, CMediaWave* wave, int32_t id) {
        (void)call, (void)wave, (void)id;
    }
    // A media event (a recording's failed write).
    virtual void ReportMediaEvent(CCallRTP* call, int32_t code, const char* text) {
        (void)call, (void)code, (void)text;
    }

  protected:
    ~CMediaReportsRTP() = default;
};

class CCallRTP : public CCallSendAudioPCM,
                 public CGenInBandDTMF,
                 public CCallTempTick,
                 public CAudioNetwork,
                 public CCallPipe,
                 public CCallPlayWave,
                 public CRecordCall,
                 public CCallRecRTP {
  public:
    // Tries of the port pool before opening a port fails.
    static constexpr int32_t kPortTries = 2000;

    explicit CCallRTP(CMediaReportsRTP* reports);
    ~CCallRTP() override;

    // Runs message `id` for the call of `m` on `thread`, the call's media thread, or on
    // the caller's thread for a call without one (`thread` null).
    static void RunMessage(CMediaThread* thread, int32_t id, CMediaMessageRTP& m);

    // One 10 ms step of the media thread: the receive side, then a tone or the PCM queue.
    void StepRTP();

    // ---- read and set from the thread that owns the facade ----
    // Toward the peer: every audio packet carries encoded silence of its length. Toward
    // the pipe: the caller's packets no longer reach the AI peer (recording and digit
    // detection still hear the caller).
    void SetMuteRTP(bool towardPeer, bool towardPipe);
    bool IsMutedTowardPipe() const { return muteTowardPipe_.load(std::memory_order_relaxed); }
    // The payload type of the first negotiated codec, -1 before remote media.
    int32_t GetNegotiatedPayloadType() const { return sendPayloadType_.load(std::memory_order_relaxed); }
    // The payload type of the last audio packet the peer sent, -1 before any.
    int32_t GetReceivedPayloadType() const { return receivedPayloadType_.load(std::memory_order_relaxed); }
    int32_t GetReceivedCodec() const { return receivedCodec_.load(std::memory_order_relaxed); }

    // ---- on the call's thread ----
    int32_t GetCallValue() const { return callValue_; }
    CCallRTP* GetMediaPartner() const { return partner_; }
    bool IsSecondOfLink() const { return secondOfLink_; }
    bool IsForkingEnabled() const { return forkEnabled_; }
    // What remote media named for each stream (the targets of a recording leg).
    using StreamTarget = CForkTargetRTP;
    const StreamTarget& GetStreamTarget(int32_t stream) const { return targets_[stream & 1]; }

  protected:
    void OnSendFramePCM(CAudioPacketPCM& frame) override;
    void OnSendToneFrame(CAudioPacketPCM& frame) override;
    void OnKeepAliveTick(uint32_t ms) override;
    void OnEventTick() override;
    void OnTimeoutReportRTP() override;
    void OnForkDatagramRTP(int32_t direction, const uint8_t* data, int32_t length) override;
    void OnFrameForConsumerRTP(int32_t consumer, CAudioPacketPCM& frame) override;
    void OnDigitRFC2833RTP(int32_t code) override;
    void OnDigitInBandRTP(int32_t code) override;
    void OnPacketToPipeRTP(CPacketRTP& packet) override;
    void OnPacketSentRTP(CPacketRTP& packet) override;
    void OnPipePacketRTP(CPacketRTP& packet) override;
    // Wave playback.
    void OnWavePlayed(CMediaWave* wave, bool release) override;
    void OnWaveReleased(CMediaWave* wave) override;
    int32_t GetPlayCodec() const override { return GetSendCodecRTP(); }
    void SendWavePacket(const uint8_t* bytes, int32_t length, CAudioPacketPCM* pcm) override;
    void SendWaveMix(CAudioPacketPCM& frame) override;
    void OnPlayerRegistered(bool registered, int32_t option) override;
    bool WantsWavePcm() const override { return IsRecordingActive(); }
    // Recording and forking.
    void SetRecordConsumer(bool on) override { SetConsumerMark(kConsumerRecord, on); }
    bool SendForkDatagram(uint8_t* data, int32_t length, uint32_t ipv4, int32_t port) override {
        return SendDatagramToRTP(data, length, ipv4, port);
    }

  private:
    // The sources whose audio is converted to the send codec's rate, each with its own
    // conversion history.
    enum Source { kSourcePipe, kSourceTone, kSourcePCM, kSourceCount };

    void Attach(CMediaThread* thread);
    void Detach(CMediaThread* thread);
    static void Unlink(CMediaThread* thread, CCallRTP* second);
    static void Link(CMediaThread* thread, CCallRTP* first, CCallRTP* second);
    void RemoteMedia(CMediaThread* thread, const CMediaMessageRTP& m);
    void StopMedia();
    void SendDigit(CMediaThread* thread, bool inBand, int32_t code);
    // Binds the socket to the next free port of the pool on `listen`: the port, or -1.
    int32_t BindPort(CPortPoolRTP& pool, const std::string& listen);

    // The send state after an attach, a link or a detach.
    void ResetSendState(bool keepMarkerCount);
    void ReleaseConverters();
    void ClearLinks();
    void WriteMuLawToPipe(CPacketRTP& packet);
    void WaveMessage(CMediaThread* thread, int32_t id, const CMediaMessageRTP& m);

    CMediaReportsRTP* reports_;
    CEventQueueRTP events_;
    std::unique_ptr<KezWebRTC::CKezConvertCOMM> converters_[kSourceCount];
    CMediaCodecsRTP codecs_;
    StreamTarget targets_[2];
    std::atomic<int32_t> sendPayloadType_{-1};
    std::atomic<int32_t> receivedPayloadType_{-1};
    std::atomic<int32_t> receivedCodec_{-1};
    std::atomic<bool> muteTowardPipe_{false};
    int32_t callValue_ = -1;
    CCallRTP* partner_ = nullptr;
    bool secondOfLink_ = false;
    bool forkEnabled_ = false;
    uint8_t pipeBuffer_[kMaxPacketBytesRTP];
};
