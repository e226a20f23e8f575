// G.729 Annex A: 80 samples (10 ms, 160 bytes) to one 10-byte frame.
#pragma once

#include "media/codec.h"

// Declared here so that including files do not need the bcg729 headers.
struct bcg729EncoderChannelContextStruct_struct;
struct bcg729DecoderChannelContextStruct_struct;

// Owns one encoder and one decoder channel, each created on first use; copying is deleted because
// both copies would close the same channels.
class CG729Codec final : public CCodec {
  public:
    CG729Codec();
    ~CG729Codec();
    CG729Codec(const CG729Codec&) = delete;
    CG729Codec& operator=(const CG729Codec&) = delete;

    int32_t Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) override;
    int32_t Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) override;
    void Reset() override;

  private:
    bcg729DecoderChannelContextStruct_struct* decoder_ = nullptr;
    bcg729EncoderChannelContextStruct_struct* encoder_ = nullptr;
    // Set once the channel exists; Reset closes by these flags.
    uint8_t encoderCreated_ = 0;
    uint8_t decoderCreated_ = 0;
};
