/*
 * Answers codec and PCM size questions from two constant tables, one row per codec index and one
 * entry per rate code. Codec lookups give -1 for an index outside the table, while the size
 * arithmetic falls back to 8000 Hz for an unknown rate code. Callers size packets, buffers and RTP
 * timestamps from these results, so the columns of a row must agree.
 */
#include "media/codec_table.h"

namespace {

// pcmBytes is packetMs of 16-bit mono at the row's rate: 20 ms at 12000 Hz is 240 samples, 480
// bytes. timestampStep counts RTP clock ticks instead, so 20 ms of any Opus row is 960.
struct CodecRow {
    int32_t packetMs;
    int32_t pcmBytes;
    int32_t rateCode;
    int32_t timestampStep;
};

// The RTP clock is 8000 Hz for the narrow-band rows and G.722, 48000 Hz for every Opus row.
constexpr CodecRow kCodecRows[kCodecCount] = {
    {20, 320, kRate8K, 160},    // GSM 06.10
    {30, 480, kRate8K, 240},    // iLBC
    {20, 320, kRate8K, 160},    // G.711 A-law
    {20, 320, kRate8K, 160},    // G.711 mu-law
    {20, 320, kRate8K, 160},    // G.729
    {20, 640, kRate16K, 160},   // G.722
    {20, 480, kRate12K, 960},   // Opus 12 kHz
    {20, 640, kRate16K, 960},   // Opus 16 kHz
    {20, 960, kRate24K, 960},   // Opus 24 kHz
    {20, 1920, kRate48K, 960},  // Opus 48 kHz
};

// Ordered by rate code, because the code is used as the index.
constexpr int32_t kRates[kRateCount] = {8000, 12000, 16000, 24000, 48000};

bool ValidCodec(int32_t i) {
    return i >= 0 && i < kCodecCount;
}
int32_t RateOrDefault(int32_t code) {
    return code >= 0 && code < kRateCount ? kRates[code] : kRates[0];
}

}  // namespace

// 98 and 107 lie in the dynamic range, so their meaning here is this engine's own choice; the
// other types are static RTP assignments.
int32_t CodecIndexFromPayloadType(int32_t payloadType) {
    switch (payloadType) {
        case 0:
            return kCodecPCMU;
        case 3:
            return kCodecGSM;
        case 8:
            return kCodecPCMA;
        case 9:
            return kCodecG722;
        case 18:
            return kCodecG729;
        case 98:
            return kCodecILBC;
        case 107:
            return kCodecOpus16K;
        default:
            return -1;
    }
}

int32_t CodecPacketMs(int32_t i) {
    return ValidCodec(i) ? kCodecRows[i].packetMs : -1;
}
int32_t CodecPcmBytes(int32_t i) {
    return ValidCodec(i) ? kCodecRows[i].pcmBytes : -1;
}
int32_t CodecRateIndex(int32_t i) {
    return ValidCodec(i) ? kCodecRows[i].rateCode : -1;
}
int32_t CodecTimestampStep(int32_t i) {
    return ValidCodec(i) ? kCodecRows[i].timestampStep : -1;
}

uint8_t CodecFramesCompatible(int32_t a, int32_t b) {
    // An index outside the table is compatible with nothing rather than a read past it.
    if (!ValidCodec(a) || !ValidCodec(b)) return 0;
    // Only the duration has to match, as rates can be converted: G.729 pairs with Opus at 20 ms,
    // but iLBC at 30 ms pairs only with itself.
    return kCodecRows[a].packetMs == kCodecRows[b].packetMs ? 1 : 0;
}

bool CodecIsAvailable(int32_t i) {
    return ValidCodec(i) && i != kCodecILBC;
}

int32_t RateFromRateCode(int32_t rateCode) {
    return RateOrDefault(rateCode);
}

int32_t RateCodeFromRate(int32_t rate) {
    for (int32_t c = 0; c < kRateCount; ++c)
        if (kRates[c] == rate) return c;
    // A rate without a code, such as 44100, gives -1 rather than the nearest one.
    return -1;
}

int32_t PcmBytesForMs(int32_t ms, int32_t rateCode) {
    // The product is formed in 64 bits so a long duration does not overflow before the division.
    return static_cast<int32_t>(static_cast<int64_t>(ms) * RateOrDefault(rateCode) * 2 / 1000);
}

int32_t PcmMsForBytes(int32_t bytes, int32_t rateCode) {
    // Part of a millisecond is dropped: 100 bytes at 8000 Hz give 6.
    return static_cast<int32_t>(static_cast<int64_t>(bytes) * 1000 / (RateOrDefault(rateCode) * 2));
}

int32_t ConvertSampleCount(int32_t count, int32_t fromCode, int32_t toCode) {
    if (count <= 0) return 0;
    const uint64_t n = static_cast<uint64_t>(count);
    // Multiplying before dividing keeps the ratio exact: 320 bytes from 8000 to 12000 Hz give 480,
    // where dividing the rates first would give 320.
    return static_cast<int32_t>(n * static_cast<uint64_t>(RateOrDefault(toCode)) /
                                static_cast<uint64_t>(RateOrDefault(fromCode)));
}
