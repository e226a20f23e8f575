/*
 * Codes and decodes G.722 at 64 kbit/s through spandsp. Each direction creates its state on its
 * first accepted call and keeps it across packets, because the coder adapts to the signal. Reset
 * frees both states, and the next call starts from a new one.
 */
#include "media/g722_codec.h"

#include <spandsp.h>

namespace {
constexpr int32_t kG722PcmBytes = 320;
constexpr int32_t kG722FrameBytes = 80;
}  // namespace

template <class Base>
CG722CodecT<Base>::~CG722CodecT() {
    Reset();
}

template <class Base>
int32_t CG722CodecT<Base>::Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    if (pcmBytes <= 0 || pcmBytes % kG722PcmBytes != 0) return 0;
    if (!encoderCreated_) {
        encoder_ = g722_encode_init(nullptr, 64000, 0);
        if (!encoder_) return 0;
        encoderCreated_ = 1;
    }
    // Two samples make one byte, so 320 bytes of PCM must give 80; any other count is reported as
    // failure.
    const int produced = g722_encode(encoder_, out, pcm, pcmBytes / 2);
    return produced == pcmBytes / 4 ? produced : 0;
}

template <class Base>
int32_t CG722CodecT<Base>::Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                                  int32_t pcmCapacity) {
    if (payloadBytes <= 0 || payloadBytes % kG722FrameBytes != 0) return 0;
    if (static_cast<int64_t>(payloadBytes) * 4 > pcmCapacity) return 0;
    if (!decoderCreated_) {
        decoder_ = g722_decode_init(nullptr, 64000, 0);
        if (!decoder_) return 0;
        decoderCreated_ = 1;
    }
    const int samples = g722_decode(decoder_, pcm, payload, payloadBytes);
    return samples * 2 == payloadBytes * 4 ? payloadBytes * 4 : 0;
}

// Clearing the pointers and flags makes a repeated call harmless, which the destructor relies on.
template <class Base>
void CG722CodecT<Base>::Reset() {
    if (encoderCreated_) g722_encode_free(encoder_);
    if (decoderCreated_) g722_decode_free(decoder_);
    encoder_ = nullptr;
    decoder_ = nullptr;
    encoderCreated_ = 0;
    decoderCreated_ = 0;
}

// The member bodies are visible only here, so a further base class needs its own line.
template class CG722CodecT<CCodec>;
template class CG722CodecT<KezWebMediaCodec::CCodec>;
