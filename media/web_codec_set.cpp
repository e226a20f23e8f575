/*
 * Maps RTP payload types to codec indexes and forwards coding calls through the set's table.
 * Callers get an index from WebCodecIndexFromPayloadType and pass it to the other functions, whose
 * range check also catches the -1 of an unknown type.
 */
#include "media/web_codec_set.h"

#include "media/codec_table.h"

namespace {

bool ValidWebIndex(int32_t i) {
    return i >= 0 && i < kWebCodecCount;
}

// Both arrays follow the order of the kWebCodec values and of the set's table; a codec added to
// one must take the same position in all.
constexpr int32_t kSamplesPerPacket[kWebCodecCount] = {160, 160, 960, 160};
constexpr int32_t kRateIndex[kWebCodecCount] = {kRate8K, kRate8K, kRate24K, kRate16K};

}  // namespace

void CreateWebCodecSet(std::unique_ptr<CWebCodecSet>& owner) {
    owner = std::make_unique<CWebCodecSet>();
}

void DestroyWebCodecSet(std::unique_ptr<CWebCodecSet>& owner) {
    owner.reset();
}

int32_t WebCodecIndexFromPayloadType(int32_t payloadType) {
    switch (payloadType) {
        case 8:
            return kWebCodecPCMA;
        case 0:
            return kWebCodecPCMU;
        // A number from RTP's dynamic range, unlike the static 0, 8 and 9, so both peers must
        // agree on it.
        case 107:
            return kWebCodecOpus24K;
        case 9:
            return kWebCodecG722;
        default:
            return -1;
    }
}

int32_t WebCodecDecode(CWebCodecSet* set, int32_t setIndex, const uint8_t* payload, int32_t payloadBytes,
                       int16_t* pcm, int32_t pcmCapacity) {
    if (!set || !ValidWebIndex(setIndex)) return 0;
    return set->table[setIndex]->Decode(payload, payloadBytes, pcm, pcmCapacity);
}

int32_t WebCodecEncode(CWebCodecSet* set, int32_t setIndex, const int16_t* pcm, int32_t pcmBytes,
                       uint8_t* out) {
    if (!set || !ValidWebIndex(setIndex)) return 0;
    return set->table[setIndex]->Encode(pcm, pcmBytes, out);
}

int32_t WebCodecSamplesPerPacket(int32_t setIndex) {
    return ValidWebIndex(setIndex) ? kSamplesPerPacket[setIndex] : -1;
}

int32_t WebCodecRateIndex(int32_t setIndex) {
    return ValidWebIndex(setIndex) ? kRateIndex[setIndex] : -1;
}
