// Opus, mono, VoIP application, one 20 ms frame per packet, at 12, 16, 24 or 48 kHz.
#pragma once

#include "media/codec.h"

struct OpusEncoder;
struct OpusDecoder;

class COpusCoderState {
  public:
    COpusCoderState() = default;
    ~COpusCoderState();
    COpusCoderState(const COpusCoderState&) = delete;
    COpusCoderState& operator=(const COpusCoderState&) = delete;

    // Each replaces any coder of its direction; false when the library refuses the rate.
    bool CreateEncoder(int32_t rate);
    bool CreateDecoder(int32_t rate);
    // One frame of the encoder's frame size from pcm; byteLimit caps the payload.
    bool EncodeFrame(const int16_t* pcm, int32_t byteLimit, uint8_t* out, int32_t* outBytes);
    // At most maxSamples samples are written; a longer packet is a library error.
    bool DecodeFrame(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t maxSamples,
                     int32_t* outBytes);
    void ReleaseEncoder();
    void ReleaseDecoder();

    int32_t EncoderFrameSize() const { return encoderFrameSize_; }
    int32_t DecoderFrameSize() const { return decoderFrameSize_; }

    static int32_t FrameSizeForRate(int32_t rate);

  private:
    int32_t encoderRate_ = 0;
    int32_t encoderFrameSize_ = 0;
    int32_t decoderRate_ = 0;
    int32_t decoderFrameSize_ = 0;
    OpusEncoder* encoder_ = nullptr;
    OpusDecoder* decoder_ = nullptr;
};

template <class Base, int32_t Rate>
class COpusCodecT final : public Base {
  public:
    int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) override;
    int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) override;
    void Reset() override;

  private:
    COpusCoderState state_;
    uint8_t encoderReady_ = 0;
    uint8_t decoderReady_ = 0;
};

extern template class COpusCodecT<CCodec, 12000>;
extern template class COpusCodecT<CCodec, 16000>;
extern template class COpusCodecT<CCodec, 24000>;
extern template class COpusCodecT<CCodec, 48000>;
extern template class COpusCodecT<KezWebMediaCodec::CCodec, 24000>;

using COpusCodec12K = COpusCodecT<CCodec, 12000>;
using COpusCodec16K = COpusCodecT<CCodec, 16000>;
using COpusCodec24K = COpusCodecT<CCodec, 24000>;
using COpusCodec48K = COpusCodecT<CCodec, 48000>;

namespace KezWebMediaCodec {
using COpusCodec24K = COpusCodecT<CCodec, 24000>;
}  // namespace KezWebMediaCodec
