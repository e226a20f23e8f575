// Fixed tables of the ten codecs (codec index 0..9) and of the five PCM rate codes.
#pragma once

#include <cstdint>

// Codec indexes as used everywhere inside the media engine.
enum : int32_t {
    kCodecGSM = 0,
    kCodecILBC = 1,
    kCodecPCMA = 2,
    kCodecPCMU = 3,
    kCodecG729 = 4,
    kCodecG722 = 5,
    kCodecOpus12K = 6,
    kCodecOpus16K = 7,
    kCodecOpus24K = 8,
    kCodecOpus48K = 9,
    kCodecCount = 10,
};

// Rate codes 0..4 of 16-bit mono PCM.
enum : int32_t { kRate8K = 0, kRate12K = 1, kRate16K = 2, kRate24K = 3, kRate48K = 4, kRateCount = 5 };

int32_t CodecIndexFromPayloadType(int32_t payloadType);
int32_t CodecPacketMs(int32_t codecIndex);
int32_t CodecPcmBytes(int32_t codecIndex);
int32_t CodecRateIndex(int32_t codecIndex);
int32_t CodecTimestampStep(int32_t codecIndex);
// 1 when a decoded packet of codec a re-encodes one for one as a packet of codec b.
uint8_t CodecFramesCompatible(int32_t a, int32_t b);
// False for a codec that this build has no coder for; such a codec is never offered or accepted.
bool CodecIsAvailable(int32_t codecIndex);

int32_t RateFromRateCode(int32_t rateCode);
int32_t RateCodeFromRate(int32_t rate);
int32_t PcmBytesForMs(int32_t ms, int32_t rateCode);
int32_t PcmMsForBytes(int32_t bytes, int32_t rateCode);
// count * rate(to) / rate(from), truncated; serves byte counts and sample counts alike.
int32_t ConvertSampleCount(int32_t count, int32_t fromCode, int32_t toCode);

// The WebRTC side names the same rate arithmetic in its own namespace.
namespace KezWebRTC {
using ::ConvertSampleCount;
using ::PcmBytesForMs;
using ::PcmMsForBytes;
using ::RateCodeFromRate;
using ::RateFromRateCode;
}  // namespace KezWebRTC
