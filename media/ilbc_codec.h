// iLBC (20 and 30 ms modes). No coder library is available to this build, so the codec
// produces nothing: every call returns 0, and the codec is never offered or accepted
// (CodecIsAvailable). It keeps its place in the codec set so that indexes stay fixed.
#pragma once

#include "media/codec.h"

class CiLBC final : public CCodec {
  public:
    int32_t Encode(const int16_t*, int32_t, uint8_t*) override { return 0; }
    int32_t Decode(const uint8_t*, int32_t, int16_t*, int32_t) override { return 0; }
    void Reset() override {}
};
