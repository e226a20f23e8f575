/*
 * Codes and decodes GSM 06.10 through libgsm, with a separate coder state for each direction. The
 * public calls check lengths and then go through a member pointer, which starts at a variant that
 * creates the state and moves on to the plain one. Reset destroys the states and points both
 * directions back at their first variants.
 */
#include "media/gsm_codec.h"

#include <gsm.h>

namespace {
constexpr int32_t kGsmPcmBytes = 320;
constexpr int32_t kGsmFrameBytes = 33;
}  // namespace

CG610Codec::CG610Codec() = default;

CG610Codec::~CG610Codec() {
    Reset();
}

int32_t CG610Codec::Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    if (pcmBytes <= 0 || pcmBytes % kGsmPcmBytes != 0) return 0;
    return (this->*encode_)(pcm, pcmBytes, out);
}

int32_t CG610Codec::Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) {
    if (payloadBytes <= 0 || payloadBytes % kGsmFrameBytes != 0) return 0;
    // Dividing first counts the frames: 66 bytes are 2 frames and need room for 640 bytes of PCM.
    if (static_cast<int64_t>(payloadBytes) / kGsmFrameBytes * kGsmPcmBytes > pcmCapacity) return 0;
    return (this->*decode_)(payload, payloadBytes, pcm);
}

void CG610Codec::Reset() {
    if (encoder_) gsm_destroy(encoder_);
    if (decoder_) gsm_destroy(decoder_);
    encoder_ = nullptr;
    decoder_ = nullptr;
    // Has to go with the nulled pointers: the plain variants use their coder without checking it.
    encode_ = &CG610Codec::EncodeFirst;
    decode_ = &CG610Codec::DecodeFirst;
}

int32_t CG610Codec::EncodeFirst(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    encoder_ = gsm_create();
    // On failure the member pointer stays on this variant, so the next call tries to create the
    // coder again.
    if (!encoder_) return 0;
    encode_ = &CG610Codec::EncodePlain;
    return EncodePlain(pcm, pcmBytes, out);
}

// Relies on Encode having checked the length and on encoder_ being set.
int32_t CG610Codec::EncodePlain(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    const int32_t frames = pcmBytes / kGsmPcmBytes;
    for (int32_t f = 0; f < frames; ++f) {
        // libgsm takes a non-const pointer but does not write the samples.
        gsm_encode(encoder_, const_cast<gsm_signal*>(pcm + f * 160), out + f * kGsmFrameBytes);
    }
    return frames * kGsmFrameBytes;
}

int32_t CG610Codec::DecodeFirst(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm) {
    decoder_ = gsm_create();
    if (!decoder_) return 0;
    decode_ = &CG610Codec::DecodePlain;
    return DecodePlain(payload, payloadBytes, pcm);
}

// Relies on Decode having checked the length and the output room, as no capacity is passed on.
int32_t CG610Codec::DecodePlain(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm) {
    const int32_t frames = payloadBytes / kGsmFrameBytes;
    for (int32_t f = 0; f < frames; ++f) {
        // A frame without the GSM signature is refused by the library and leaves its samples
        // unwritten, so the packet as a whole yields nothing.
        if (gsm_decode(decoder_, const_cast<gsm_byte*>(payload + f * kGsmFrameBytes), pcm + f * 160) != 0)
            return 0;
    }
    return frames * kGsmPcmBytes;
}
