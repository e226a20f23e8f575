// The four codecs of one WebRTC-side stream: A-law, mu-law, Opus 24 kHz, G.722.
#pragma once

#include <cstdint>
#include <memory>

#include "media/g711_codec.h"
#include "media/g722_codec.h"
#include "media/opus_codec.h"

enum : int32_t {
    kWebCodecPCMA = 0,
    kWebCodecPCMU = 1,
    kWebCodecOpus24K = 2,
    kWebCodecG722 = 3,
    kWebCodecCount = 4
};

struct CWebCodecSet {
    KezWebMediaCodec::CG711aCodec pcma;
    KezWebMediaCodec::CG711uCodec pcmu;
    KezWebMediaCodec::COpusCodec24K opus24;
    KezWebMediaCodec::CG722Codec g722;
    KezWebMediaCodec::CCodec* table[kWebCodecCount] = {&pcma, &pcmu, &opus24, &g722};
};

void CreateWebCodecSet(std::unique_ptr<CWebCodecSet>& owner);
void DestroyWebCodecSet(std::unique_ptr<CWebCodecSet>& owner);
int32_t WebCodecIndexFromPayloadType(int32_t payloadType);
// The codec's own result: bytes produced, 0 for nothing (also for an index outside 0..3).
int32_t WebCodecDecode(CWebCodecSet* set, int32_t setIndex, const uint8_t* payload, int32_t payloadBytes,
                       int16_t* pcm, int32_t pcmCapacity);
int32_t WebCodecEncode(CWebCodecSet* set, int32_t setIndex, const int16_t* pcm, int32_t pcmBytes,
                       uint8_t* out);
int32_t WebCodecSamplesPerPacket(int32_t setIndex);
int32_t WebCodecRateIndex(int32_t setIndex);
