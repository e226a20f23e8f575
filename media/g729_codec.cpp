/*
 * Codes and decodes G.729 in 10 ms frames through bcg729. A packet may hold several frames, which
 * run in order through one channel per direction, since each frame builds on the state the
 * previous one left. Channels are created on the first accepted call and closed by Reset.
 */
#include "media/g729_codec.h"

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

namespace {
constexpr int32_t kG729PcmBytes = 160;
constexpr int32_t kG729FrameBytes = 10;
constexpr int32_t kG729Samples = 80;
}  // namespace

CG729Codec::CG729Codec() = default;

CG729Codec::~CG729Codec() {
    Reset();
}

int32_t CG729Codec::Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    if (pcmBytes <= 0 || pcmBytes % kG729PcmBytes != 0) return 0;
    if (!encoderCreated_) {
        // No voice activity detection: every 10 ms gives a full 10-byte frame.
        encoder_ = initBcg729EncoderChannel(0);
        if (!encoder_) return 0;
        encoderCreated_ = 1;
    }
    const int32_t frames = pcmBytes / kG729PcmBytes;
    for (int32_t f = 0; f < frames; ++f) {
        uint8_t length = 0;
        // The PCM pointer advances in samples and the output in bytes: the second frame starts at
        // sample 80 and byte 10.
        bcg729Encoder(encoder_, pcm + f * kG729Samples, out + f * kG729FrameBytes, &length);
        // One frame of another length voids the whole packet, although earlier frames are already
        // in the output.
        if (length != kG729FrameBytes) return 0;
    }
    return frames * kG729FrameBytes;
}

int32_t CG729Codec::Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm, int32_t pcmCapacity) {
    if (payloadBytes <= 0 || payloadBytes % kG729FrameBytes != 0) return 0;
    // Each 10-byte frame becomes 160 bytes of PCM, hence the factor of 16.
    if (static_cast<int64_t>(payloadBytes) * 16 > pcmCapacity) return 0;
    if (!decoderCreated_) {
        decoder_ = initBcg729DecoderChannel();
        if (!decoder_) return 0;
        decoderCreated_ = 1;
    }
    const int32_t frames = payloadBytes / kG729FrameBytes;
    // The three zero flags present every frame as received speech, neither erased nor comfort
    // noise.
    for (int32_t f = 0; f < frames; ++f)
        bcg729Decoder(decoder_, payload + f * kG729FrameBytes, kG729FrameBytes, 0, 0, 0,
                      pcm + f * kG729Samples);
    return payloadBytes * 16;
}

void CG729Codec::Reset() {
    if (encoderCreated_) closeBcg729EncoderChannel(encoder_);
    if (decoderCreated_) closeBcg729DecoderChannel(decoder_);
    encoder_ = nullptr;
    decoder_ = nullptr;
    encoderCreated_ = 0;
    decoderCreated_ = 0;
}
