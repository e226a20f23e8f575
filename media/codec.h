// The codec interface: 16-bit mono PCM at the codec's own rate in and out, whole frames only.
#pragma once

#include <cstdint>

// The SIP side's codecs and the WebRTC side's share the operations but not the type, so a
// codec of one side can never be put into the other side's set. `Side` only tells them apart.
// Every operation reports a size in bytes and 0 when it produced nothing.
template <class Side>
class CCodecT {
  public:
    // Output must hold at least pcmBytes bytes: no encoder here writes more than it reads.
    virtual int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) = 0;
    // Writes at most pcmCapacity bytes; a payload whose PCM would not fit gives 0, since a
    // peer chooses the payload length and must not choose how far we write.
    virtual int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                           int32_t pcmCapacity) = 0;
    // Drops all coder state; the next Encode or Decode starts from a fresh coder.
    virtual void Reset() = 0;

  protected:
    ~CCodecT() = default;
};

struct CSipCodecSide;
using CCodec = CCodecT<CSipCodecSide>;

namespace KezWebMediaCodec {
struct CWebCodecSide;
using CCodec = CCodecT<CWebCodecSide>;
}  // namespace KezWebMediaCodec
