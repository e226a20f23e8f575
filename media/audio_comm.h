#pragma once
// The codec layer of a call's media socket: received packets are sorted into telephone
// events and audio, audio is decoded into the jitter buffer while a consumer (recording,
// in-band detection) needs it, and every packet the call sends is built here with the
// call's RTP writer and codec set.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "media/audio_frame.h"
#include "media/audio_socket.h"
#include "media/codec_set.h"
#include "media/jitter_buffer.h"
#include "media/rtp_event_queue.h"
#include "media/rtp_writer.h"
#include "runtime/kez_hash.h"

// The detector of in-band DTMF tones that the receive step feeds.
class CInBandDetectorRTP {
  public:
    virtual ~CInBandDetectorRTP() = default;
    // One 10 ms step: `frame` is the frame taken from the jitter buffer, or null. True
    // with `delayed` set when the detector gives out a (delayed, tone-suppressed) frame;
    // `digit` is the event code of a detected digit, else -1.
    virtual bool Step(CAudioPacketPCM* frame, CAudioPacketPCM& delayed, int32_t& digit) = 0;
    virtual void Reset() = 0;
};

class CAudioCOMM : public CAudioSocket {
  public:
    // Receive consumers: 2 the recorder (remote side), 3 in-band detection.
    static constexpr int32_t kConsumerRecord = 2;
    static constexpr int32_t kConsumerInBand = 3;
    // Packets without a telephone event after which a seen event timestamp may be
    // reported again.
    static constexpr int32_t kEventMemoryPackets = 600;
    // Most event timestamps remembered; a peer sending more is forgotten from the start.
    static constexpr uint32_t kMaxEventTimestamps = 1024;

    CAudioCOMM();
    ~CAudioCOMM() override;

    // Remote media: the codec everything is encoded with (-1: nothing is sent) and its
    // payload type, and the negotiated telephone-event payload type.
    void SetSendCodecRTP(int32_t codecIndex, int32_t payloadType);
    void SetTelephoneEventRTP(int32_t payloadType) { telephoneEventType_ = payloadType; }
    int32_t GetSendCodecRTP() const { return sendCodec_; }
    int32_t GetSendPayloadTypeRTP() const { return sendPayloadType_; }
    int32_t GetTelephoneEventRTP() const { return telephoneEventType_; }

    // RFC 2833 detection: starts the duplicate filter again. Events are reported whatever
    // `enable` says; the SIP core reads its own flag beside the kind.
    void SetDetectRFC2833(bool enable, bool matchNegotiated);
    bool IsDetectRFC2833() const { return detectRFC2833_; }
    // In-band detection feeds the detector (and keeps decoding on through consumer 3).
    void SetInBandDetection(bool enable);
    void SetInBandDetector(std::unique_ptr<CInBandDetectorRTP> detector) { detector_ = std::move(detector); }
    // Decoding runs while any consumer is set; the last one going resets the jitter buffer.
    void SetConsumerMark(int32_t consumer, bool on);
    bool GetConsumerMark(int32_t consumer) const;
    bool IsDecodeActive() const { return decodeActive_; }

    // One 10 ms step of the receive side: 10 ms from the jitter buffer to the in-band
    // detector and the consumers.
    void ReceiveStepRTP();
    // Decodes a received audio packet once (later calls give the same result); the audio
    // lies in `packet.decoded` until the next datagram.
    bool DecodeReceivedRTP(CPacketRTP& packet);
    // Clears the receive side: packet counter, event filter, detector, jitter buffer and
    // the recording and in-band consumers.
    void ResetReceiveSideRTP();

    // Builds a datagram from a record by its mode and sends it (marker count, SRTP,
    // destination, fork). False when nothing was built: no send codec, nothing to encode,
    // an encode failure, or SRTP refused it. A raw record (a packet already in the send
    // codec) goes out with the call's send payload type.
    bool BuildAndSendRTP(CPacketRTP& record);
    // Muted toward the peer, every audio packet carries encoded silence of its length
    // (its header and pacing unchanged); keep-alive silence and events are as ever. Set
    // from any thread.
    void SetMuteTowardPeerRTP(bool on) { muteTowardPeer_.store(on, std::memory_order_relaxed); }
    bool IsMutedTowardPeerRTP() const { return muteTowardPeer_.load(std::memory_order_relaxed); }
    // One RFC 2833 packet.
    bool SendEventPacketRTP(const CEventEntryRTP& entry);

    CCodecSet& GetCodecSet() { return codecs_; }
    CRtpWriterRTP& GetWriter() { return writer_; }
    CJitterBufferRTP& GetJitterBuffer() { return jitter_; }

  protected:
    PacketKindRTP ClassifyPacketRTP(const CPacketRTP& packet) final;
    void OnPacketRTP(CPacketRTP& packet, PacketKindRTP kind) final;
    // An audio packet accepted from the peer, before it is decoded.
    virtual void OnPacketAcceptedRTP(CPacketRTP& packet) = 0;
    // A decoded 10 ms frame for consumer 0-2.
    virtual void OnFrameForConsumerRTP(int32_t consumer, CAudioPacketPCM& frame) = 0;
    // Digits the peer sent, as RFC 2833 events (kind 0) or as tones (kind 2).
    virtual void OnDigitRFC2833RTP(int32_t code) = 0;
    virtual void OnDigitInBandRTP(int32_t code) = 0;

  private:
    bool IsTelephoneEvent(uint8_t payloadType) const;
    void HandleTelephoneEvent(const CPacketRTP& packet);
    void UpdateDecodeActive();

    CCodecSet codecs_;
    CRtpWriterRTP writer_;
    int32_t sendCodec_ = -1;
    int32_t sendPayloadType_ = -1;
    int32_t telephoneEventType_ = -1;
    CJitterBufferRTP jitter_;
    bool decodeActive_ = false;
    int32_t packetCounter_ = 0;
    CKezHash<uint32_t, uint8_t> eventTimestamps_{256};
    bool consumers_[4] = {};
    bool detectRFC2833_ = false;
    bool matchNegotiated_ = false;
    bool inBandEnabled_ = false;
    std::unique_ptr<CInBandDetectorRTP> detector_;
    CAudioPacketPCM frame_;
    CAudioPacketPCM delayed_;
    std::vector<uint8_t> decodeBuffer_;
    std::vector<int16_t> zeros_;
    std::vector<uint8_t> encodeBuffer_;
    std::atomic<bool> muteTowardPeer_{false};
    uint8_t sendBuffer_[kMaxPacketBytesRTP];
};
