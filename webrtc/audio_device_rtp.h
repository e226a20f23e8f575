// The local microphone and speaker as one RTP endpoint: captured audio leaves as 20 ms
// RTP packets in the session's codec, and RTP packets given back are decoded and played.
#pragma once

#include <cstdint>
#include <memory>

#include "media/audio_device.h"
#include "media/rate_converter.h"
#include "media/web_codec_set.h"
#include "runtime/ring_buffer.h"
#include "webrtc/rtp_sender.h"

namespace KezMediaDeviceLib {

// Codec selectors of a device: what its packets carry.
enum : int32_t { kDeviceCodecPCMA = 0, kDeviceCodecPCMU = 1, kDeviceCodecOpus24K = 2 };

// Largest packet a device sends: header plus one 20 ms Opus payload of at most 960 bytes.
inline constexpr int32_t kDevicePacketMaxBytes = 1280;

// Received RTP packets to PCM at a render rate: each payload type with its own coder
// (A-law, mu-law, Opus 24 kHz, G.722), converted to the rate. Keeps the coder and
// converter state of one stream of packets.
class CAudioDeviceDecoderRTP {
  public:
    CAudioDeviceDecoderRTP();
    ~CAudioDeviceDecoderRTP();
    CAudioDeviceDecoderRTP(const CAudioDeviceDecoderRTP&) = delete;
    CAudioDeviceDecoderRTP& operator=(const CAudioDeviceDecoderRTP&) = delete;

    // The packet's audio at `renderRate` (8000 or 24000 Hz, or another PCM rate) in `*pcm`,
    // valid until the next call; its byte count. 0 for an invalid packet, a payload type
    // without a coder here, a payload the coder refuses, or a rate without a rate code.
    int32_t Decode(const uint8_t* packet, int32_t bytes, int32_t renderRate, const int16_t** pcm);

  private:
    // A pipe message holds at most 4096 bytes: its payload decodes to at most four times as
    // many (G.722 at 16000 Hz), and conversion from 8000 to 24000 Hz triples that of G.711.
    static constexpr int32_t kDecodeBytes = 4 * 4096;
    static constexpr int32_t kConvertedBytes = 3 * 2 * 4096;

    std::unique_ptr<CWebCodecSet> codecs_;
    KezWebRTC::CKezConvertCOMM converter_;
    int16_t decoded_[kDecodeBytes / 2];
    int16_t converted_[kConvertedBytes / 2];
};

class CAudioDeviceRTP;

// The codec side of the device: packetises captured blocks, decodes packets to play.
class CAudioDeviceMainRTP final : public CAudioDeviceLib {
  public:
    explicit CAudioDeviceMainRTP(CAudioDeviceRTP* owner);
    ~CAudioDeviceMainRTP() override;

    // Starts a new packet stream in the codec of the selector: fresh RTP sender state and
    // coders, nothing buffered.
    void StartCodec(int32_t selector);
    int32_t Selector() const { return selector_; }

    // Decodes one RTP packet by its own payload type, converts it to the render rate and
    // plays it (CAudioDeviceDecoderRTP). Invalid packets and unknown payload types are
    // dropped.
    void PlayPacketRTP(const uint8_t* packet, int32_t bytes);

    void OnCaptureBlock(const uint8_t* block, int32_t bytes) override;

  private:
    CAudioDeviceRTP* owner_;
    int32_t selector_ = kDeviceCodecPCMU;
    KezWebRTC::CRtpSenderState sender_;
    std::unique_ptr<CWebCodecSet> encoders_;
    CSysRingBuffer pcm_;
    std::unique_ptr<CAudioDeviceDecoderRTP> decoder_;
};

class CAudioDeviceRTP {
  public:
    CAudioDeviceRTP();
    virtual ~CAudioDeviceRTP();
    CAudioDeviceRTP(const CAudioDeviceRTP&) = delete;
    CAudioDeviceRTP& operator=(const CAudioDeviceRTP&) = delete;

    // Opens capture and render at `sampleRate` (24000 for Opus, 8000 for G.711; any other
    // pairing fails) on the given devices (see CAudioDeviceMM::Open; the default endpoints
    // unless told otherwise). Call on a dispatcher thread of the KezSystemWebRTC runtime,
    // which then receives the packets; false with both streams closed on failure.
    bool OpenDevice(int32_t selector, int32_t sampleRate, int32_t captureIndex = kDeviceDefault,
                    int32_t renderIndex = kDeviceDefault);
    void CloseDevice();
    bool IsDeviceOpen() const { return open_ != 0; }

    CAudioDeviceMainRTP& Main() { return *main_; }
    CAudioDeviceMM& Device() { return main_->Device(); }

    // One finished RTP packet (header and payload), on the owner thread.
    virtual void OnPacketRTP(const uint8_t* packet, int32_t bytes) = 0;

  private:
    std::unique_ptr<CAudioDeviceMainRTP> main_;
    uint8_t open_ = 0;
};

}  // namespace KezMediaDeviceLib
