/*
 * Turns captured PCM into RTP packets of one codec, and received RTP packets into PCM for the
 * render stream. Capture blocks collect in a ring buffer until a 20 ms frame can be encoded, given
 * a header and passed to the owner's OnPacketRTP. Playback picks its coder from each packet's
 * payload type, so it does not depend on the codec chosen for sending. StartCodec replaces the
 * state of both directions, and OpenDevice runs it before the streams open.
 */
#include "webrtc/audio_device_rtp.h"

#include "media/codec_table.h"

namespace KezMediaDeviceLib {

namespace {

// kSelectors is indexed by the selector value, so its rows must stay in the order of the
// kDeviceCodec enum.
struct CSelectorInfo {
    int32_t setIndex;  // in the WebRTC codec set
    uint8_t payloadType;
    int32_t pcmBytes;  // one 20 ms packet
    // RTP clock ticks per packet, not samples: 20 ms of Opus is 480 samples at 24000 Hz but 960
    // ticks at 48000 Hz.
    uint32_t timestampStep;
    int32_t rate;
};

// Opus runs at 24000 Hz here, but its RTP clock is always 48000 Hz.
constexpr CSelectorInfo kSelectors[] = {
    {kWebCodecPCMA, 8, 320, 160, 8000},
    {kWebCodecPCMU, 0, 320, 160, 8000},
    {kWebCodecOpus24K, 107, 960, 960, 24000},
};

bool ValidSelector(int32_t selector) {
    return selector >= kDeviceCodecPCMA && selector <= kDeviceCodecOpus24K;
}

}  // namespace

CAudioDeviceDecoderRTP::CAudioDeviceDecoderRTP() : codecs_(std::make_unique<CWebCodecSet>()) {}

CAudioDeviceDecoderRTP::~CAudioDeviceDecoderRTP() = default;

int32_t CAudioDeviceDecoderRTP::Decode(const uint8_t* packet, int32_t bytes, int32_t renderRate,
                                       const int16_t** pcm) {
    const uint8_t* payload = nullptr;
    int32_t payloadBytes = 0;
    if (!KezWebRTC::RtpPacketPayload(packet, bytes, &payload, &payloadBytes)) return 0;
    const int32_t index = KezWebRTC::RtpPacketCodecIndex(packet, bytes);
    const int32_t target = RateCodeFromRate(renderRate);
    if (index < 0 || target < 0) return 0;
    const int32_t n = WebCodecDecode(codecs_.get(), index, payload, payloadBytes, decoded_, kDecodeBytes);
    if (n <= 0) return 0;
    const int32_t source = WebCodecRateIndex(index);
    if (source == target) {
        *pcm = decoded_;
        return n;
    }
    // Checked first because ConvertRate is given no capacity. Both counts are bytes: 320 bytes at
    // 8000 Hz become 960 at 24000 Hz.
    if (ConvertSampleCount(n, source, target) > kConvertedBytes) return 0;
    *pcm = converted_;
    return converter_.ConvertRate(source, target, decoded_, n, converted_);
}

CAudioDeviceMainRTP::CAudioDeviceMainRTP(CAudioDeviceRTP* owner) : owner_(owner) {
    StartCodec(kDeviceCodecPCMU);
}

CAudioDeviceMainRTP::~CAudioDeviceMainRTP() = default;

void CAudioDeviceMainRTP::StartCodec(int32_t selector) {
    // The fallback keeps selector_ a valid index for OnCaptureBlock.
    selector_ = ValidSelector(selector) ? selector : kDeviceCodecPCMU;
    KezWebRTC::RtpSenderInit(sender_);
    CreateWebCodecSet(encoders_);
    decoder_ = std::make_unique<CAudioDeviceDecoderRTP>();
    pcm_.Reset();
}

void CAudioDeviceMainRTP::OnCaptureBlock(const uint8_t* block, int32_t bytes) {
    pcm_.Write(block, bytes);
    const CSelectorInfo& s = kSelectors[selector_];
    // One packet per block at most; 160-byte blocks never leave more than one waiting.
    if (!pcm_.HasAtLeast(s.pcmBytes)) return;
    // Sized for the largest pcmBytes in kSelectors, 960 bytes or 480 samples; a longer frame needs
    // a larger buffer.
    int16_t pcm[960 / 2];
    pcm_.Read(pcm, s.pcmBytes);
    uint8_t packet[kDevicePacketMaxBytes];
    const int32_t payload =
        WebCodecEncode(encoders_.get(), s.setIndex, pcm, s.pcmBytes, packet + KezWebRTC::kRtpHeaderBytes);
    KezWebRTC::RtpSenderWriteHeader(sender_, s.timestampStep, s.payloadType, packet);
    owner_->OnPacketRTP(packet, KezWebRTC::RtpPacketSize(payload));
}

void CAudioDeviceMainRTP::PlayPacketRTP(const uint8_t* packet, int32_t bytes) {
    CKezAudioRndrWASAPI& render = Device().Render();
    const int16_t* pcm = nullptr;
    const int32_t n = decoder_->Decode(packet, bytes, render.Rate(), &pcm);
    if (n > 0) render.WriteRender(pcm, n);
}

CAudioDeviceRTP::CAudioDeviceRTP() : main_(std::make_unique<CAudioDeviceMainRTP>(this)) {}

CAudioDeviceRTP::~CAudioDeviceRTP() {
    CloseDevice();
}

bool CAudioDeviceRTP::OpenDevice(int32_t selector, int32_t sampleRate, int32_t captureIndex,
                                 int32_t renderIndex) {
    // Closing comes before the checks, so a refused call also ends the previous session.
    CloseDevice();
    if (!ValidSelector(selector) || sampleRate != kSelectors[selector].rate) return false;
    main_->StartCodec(selector);
    if (!Device().Open(captureIndex, renderIndex, sampleRate, sampleRate)) return false;
    open_ = 1;
    return true;
}

void CAudioDeviceRTP::CloseDevice() {
    open_ = 0;
    Device().Close();
}

}  // namespace KezMediaDeviceLib
