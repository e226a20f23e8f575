/*
 * Adapts libopus encoder and decoder handles to fixed-rate codecs over 16-bit mono PCM. Encode and
 * Decode check sizes first, create the coder of their direction on first use, then pass one packet
 * through the state object; a failure comes back as 0 bytes. The two directions share no state, so
 * a stream used one way pays for one coder. Reset drops both, and the next call starts without
 * history.
 */
#include "media/opus_codec.h"

#include <opus.h>

COpusCoderState::~COpusCoderState() {
    ReleaseEncoder();
    ReleaseDecoder();
}

// Samples in 20 ms, for example 16000 * 20 / 1000 = 320. The default branch is the value for
// 48000.
int32_t COpusCoderState::FrameSizeForRate(int32_t rate) {
    switch (rate) {
        case 8000:
            return 160;
        case 12000:
            return 240;
        case 16000:
            return 320;
        case 24000:
            return 480;
        default:
            return 960;
    }
}

bool COpusCoderState::CreateEncoder(int32_t rate) {
    ReleaseEncoder();
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &error);
    if (!encoder_ || error != OPUS_OK) {
        ReleaseEncoder();
        return false;
    }
    encoderRate_ = rate;
    encoderFrameSize_ = FrameSizeForRate(rate);
    return true;
}

bool COpusCoderState::CreateDecoder(int32_t rate) {
    ReleaseDecoder();
    int error = OPUS_OK;
    decoder_ = opus_decoder_create(rate, 1, &error);
    if (!decoder_ || error != OPUS_OK) {
        ReleaseDecoder();
        return false;
    }
    decoderRate_ = rate;
    decoderFrameSize_ = FrameSizeForRate(rate);
    return true;
}

bool COpusCoderState::EncodeFrame(const int16_t* pcm, int32_t byteLimit, uint8_t* out, int32_t* outBytes) {
    if (!encoder_) return false;
    // Reads encoderFrameSize_ samples however few pcm holds, so the caller must check the length
    // first, as Encode does.
    const opus_int32 n = opus_encode(encoder_, pcm, encoderFrameSize_, out, byteLimit);
    if (n < 0) return false;
    *outBytes = n;
    return true;
}

bool COpusCoderState::DecodeFrame(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                                  int32_t maxSamples, int32_t* outBytes) {
    if (!decoder_) return false;
    const int samples = opus_decode(decoder_, payload, payloadBytes, pcm, maxSamples, 0);
    if (samples < 0) return false;
    *outBytes = samples * 2;
    return true;
}

void COpusCoderState::ReleaseEncoder() {
    if (encoder_) opus_encoder_destroy(encoder_);
    encoder_ = nullptr;
    encoderRate_ = 0;
    encoderFrameSize_ = 0;
}

void COpusCoderState::ReleaseDecoder() {
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
    decoderRate_ = 0;
    decoderFrameSize_ = 0;
}

template <class Base, int32_t Rate>
int32_t COpusCodecT<Base, Rate>::Encode(const int16_t* pcm, int32_t pcmBytes, uint8_t* out) {
    // The encoder reads one whole frame, so a shorter input would be read past its end.
    if (pcmBytes < COpusCoderState::FrameSizeForRate(Rate) * 2) return 0;
    if (!encoderReady_) {
        if (!state_.CreateEncoder(Rate)) return 0;
        // Set after success alone, so a failed creation is tried again on the next call.
        encoderReady_ = 1;
    }
    int32_t bytes = 0;
    return state_.EncodeFrame(pcm, pcmBytes, out, &bytes) ? bytes : 0;
}

template <class Base, int32_t Rate>
int32_t COpusCodecT<Base, Rate>::Decode(const uint8_t* payload, int32_t payloadBytes, int16_t* pcm,
                                        int32_t pcmCapacity) {
    // An empty payload would make the library conceal a lost packet; it is not ours to invent.
    if (payloadBytes <= 0) return 0;
    const int32_t frame = COpusCoderState::FrameSizeForRate(Rate);
    if (pcmCapacity < frame * 2) return 0;
    if (!decoderReady_) {
        if (!state_.CreateDecoder(Rate)) return 0;
        decoderReady_ = 1;
    }
    int32_t bytes = 0;
    // The limit is the frame, not pcmCapacity: a packet longer than 20 ms gives 0 even when the
    // buffer could hold it, and a shorter one returns its own length.
    return state_.DecodeFrame(payload, payloadBytes, pcm, frame, &bytes) ? bytes : 0;
}

template <class Base, int32_t Rate>
void COpusCodecT<Base, Rate>::Reset() {
    state_.ReleaseEncoder();
    state_.ReleaseDecoder();
    // The flags must fall with the handles; one left at 1 would skip creation, and each later
    // frame would fail on the null handle.
    encoderReady_ = 0;
    decoderReady_ = 0;
}

// The member bodies live in this file, so a new base and rate pair needs a line here as well as
// its extern line in the header, or it will not link.
template class COpusCodecT<CCodec, 12000>;
template class COpusCodecT<CCodec, 16000>;
template class COpusCodecT<CCodec, 24000>;
template class COpusCodecT<CCodec, 48000>;
template class COpusCodecT<KezWebMediaCodec::CCodec, 24000>;
