// G.722 at 64 kbit/s: 160 samples at 16000 Hz (320 bytes, 10 ms) to 80 bytes.
#pragma once

#include "media/codec.h"

struct g722_encode_state_s;
struct g722_decode_state_s;

// Owns up to one spandsp state per direction, created on demand. Copying is deleted because two
// objects would free the same states.
template <class Base>
class CG722CodecT final : public Base {
  public:
    CG722CodecT() = default;
    ~CG722CodecT();
    CG722CodecT(const CG722CodecT&) = delete;
    CG722CodecT& operator=(const CG722CodecT&) = delete;

    int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) override;
    int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) override;
    void Reset() override;

  private:
    g722_encode_state_s* encoder_ = nullptr;
    g722_decode_state_s* decoder_ = nullptr;
    // The flags, not the pointers, decide whether a state is created or freed, so both must change
    // together.
    uint8_t encoderCreated_ = 0;
    uint8_t decoderCreated_ = 0;
};

// Keeps including files from instantiating the class themselves; the source file provides both
// instantiations.
extern template class CG722CodecT<CCodec>;
extern template class CG722CodecT<KezWebMediaCodec::CCodec>;

using CG722Codec = CG722CodecT<CCodec>;

namespace KezWebMediaCodec {
using CG722Codec = CG722CodecT<CCodec>;
}  // namespace KezWebMediaCodec
