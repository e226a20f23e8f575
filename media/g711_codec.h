// G.711 A-law and mu-law by table lookup, for the codec sets and the WAV writers.
#pragma once

#include <array>
#include <cstdint>

#include "media/codec.h"

// Encoding takes whole 20 ms packets at 8000 Hz (multiples of 320 bytes) and gives half the
// byte count, or 0 for any other length. Decoding takes any length and gives twice it.
int32_t EncodeALawBlock(const int16_t* pcm, int32_t pcmBytes, uint8_t* out);
int32_t EncodeMuLawBlock(const int16_t* pcm, int32_t pcmBytes, uint8_t* out);
int32_t DecodeALawBlock(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity);
int32_t DecodeMuLawBlock(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity);
int32_t G711PayloadBytes(int32_t pcmBytes);

// The tables, exposed for tests and for callers that convert single samples.
// Encode tables are indexed by the sample divided by 4, kept to its low 14 bits.
extern const std::array<int16_t, 256> kALawDecodeTable;
extern const std::array<int16_t, 256> kMuLawDecodeTable;
extern const std::array<uint8_t, 16384> kALawEncodeTable;
extern const std::array<uint8_t, 16384> kMuLawEncodeTable;

// Both laws and both sides are one class: the block functions of the law are its only
// difference, and G.711 keeps no coder state.
template <class Base, int32_t (*EncodeFn)(const int16_t*, int32_t, uint8_t*),
          int32_t (*DecodeFn)(const uint8_t*, int32_t, int16_t*, int32_t)>
class CG711CodecT final : public Base {
  public:
    int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) override {
        return EncodeFn(pcm, pcmBytes, out);
    }
    int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) override {
        return DecodeFn(payload, payloadBytes, pcm, pcmCapacity);
    }
    void Reset() override {}
};

template <class Base>
using CG711aCodecT = CG711CodecT<Base, EncodeALawBlock, DecodeALawBlock>;
template <class Base>
using CG711uCodecT = CG711CodecT<Base, EncodeMuLawBlock, DecodeMuLawBlock>;

using CG711aCodec = CG711aCodecT<CCodec>;
using CG711uCodec = CG711uCodecT<CCodec>;

namespace KezWebMediaCodec {
using CG711aCodec = CG711aCodecT<CCodec>;
using CG711uCodec = CG711uCodecT<CCodec>;
}  // namespace KezWebMediaCodec
