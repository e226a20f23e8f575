// GSM 06.10 full rate: 160 samples (320 bytes) to one 33-byte frame.
#pragma once

#include "media/codec.h"

struct gsm_state;

class CG610Codec final : public CCodec {
  public:
    CG610Codec();
    ~CG610Codec();
    CG610Codec(const CG610Codec&) = delete;
    CG610Codec& operator=(const CG610Codec&) = delete;

    int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) override;
    int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) override;
    void Reset() override;

  private:
    using EncodeFn = int32_t (CG610Codec::*)(const int16_t*, int32_t, uint8_t*);
    using DecodeFn = int32_t (CG610Codec::*)(const uint8_t*, int32_t, int16_t*);

    // The first call of each direction creates its coder and then swaps in the plain variant.
    int32_t EncodeFirst(const int16_t* pcm, int32_t pcmBytes, uint8_t* out);
    int32_t EncodePlain(const int16_t* pcm, int32_t pcmBytes, uint8_t* out);
    int32_t DecodeFirst(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm);
    int32_t DecodePlain(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm);

    gsm_state* encoder_ = nullptr;
    gsm_state* decoder_ = nullptr;
    EncodeFn encode_ = &CG610Codec::EncodeFirst;
    DecodeFn decode_ = &CG610Codec::DecodeFirst;
};
