/*
 * Renders DTMF events as 8000 Hz sine pairs and lets them out in packets of the send codec's
 * duration. Queuing writes a whole digit into the byte ring; the 10 ms step asks the pacer whether
 * a packet is due, cuts it from the ring and hands it to the derived class. A send codec has to be
 * set before queuing, and setting an unusable one empties ring and pacer.
 */
#include "media/dtmf_tone.h"

#include <cmath>

#include "media/codec_table.h"

namespace {

struct TonePair {
    int32_t low;
    int32_t high;
};

// Event code to the two frequencies (ITU-T Q.23): 0-9, star (10), hash (11).
constexpr TonePair kTones[12] = {
    {941, 1336}, {697, 1209}, {697, 1336}, {697, 1477}, {770, 1209}, {770, 1336},
    {770, 1477}, {852, 1209}, {852, 1336}, {852, 1477}, {941, 1209}, {941, 1477},
};

constexpr double kTwoPi = 6.283185307179586476925286766559;
constexpr int32_t kToneRate = 8000;

}  // namespace

CGenInBandDTMF::CGenInBandDTMF() {
    ring_.Resize(CGenInBandDTMF::kToneSamples * 2);
    ring_.SetGrowStep(CGenInBandDTMF::kToneSamples * 2);
}

CGenInBandDTMF::~CGenInBandDTMF() = default;

bool CGenInBandDTMF::ToneFrequenciesDTMF(int32_t event, int32_t& lowHz, int32_t& highHz) {
    if (event < 0 || event > 11) return false;
    lowHz = kTones[event].low;
    highHz = kTones[event].high;
    return true;
}

bool CGenInBandDTMF::MakeToneDTMF(int32_t event, int16_t* out) {
    int32_t low = 0, high = 0;
    if (!out || !ToneFrequenciesDTMF(event, low, high)) return false;
    const double wLow = kTwoPi * low / kToneRate;
    const double wHigh = kTwoPi * high / kToneRate;
    // Two tones of 63/128 of full scale each; the low byte of every sample is 0.
    for (int32_t i = 0; i < kToneSamples; ++i) {
        // The two sines sum to at most 2, so v lies within -126 to 126 and the sample within
        // -32256 to 32256, inside int16_t.
        const double v = std::floor(63.0 * (std::sin(i * wLow) + std::sin(i * wHigh)));
        out[i] = static_cast<int16_t>(static_cast<int32_t>(v) * 256);
    }
    return true;
}

void CGenInBandDTMF::SetSendCodecDTMF(int32_t codecIndex) {
    sendCodec_ = CodecPacketMs(codecIndex) > 0 ? codecIndex : -1;
    if (sendCodec_ < 0) ClearToneDTMF();
}

void CGenInBandDTMF::ClearToneDTMF() {
    ring_.Reset();
    pacer_.Reset();
}

bool CGenInBandDTMF::QueueToneDTMF(int32_t event) {
    if (sendCodec_ < 0 || event < 0 || event > 11) return false;
    // A digit takes 1920 bytes and is queued whole or not at all, so at most 66 of them fit.
    if (ring_.GetCount() + kToneSamples * 2 > kRingBytes) return false;
    int16_t tone[kToneSamples];
    MakeToneDTMF(event, tone);
    return ring_.Write(tone, static_cast<int32_t>(sizeof tone));
}

void CGenInBandDTMF::StepToneDTMF() {
    if (sendCodec_ < 0) return;
    const int32_t packetMs = CodecPacketMs(sendCodec_);
    // The pacer is stepped before the ring is checked, so it keeps advancing while no tone waits.
    if (!pacer_.Step(packetMs) || ring_.IsEmpty()) return;
    const int32_t bytes = PcmBytesForMs(packetMs, kRate8K);
    // Zeros go in first, so a tail shorter than a packet ends in silence.
    scratch_.assign(static_cast<std::size_t>(bytes / 2), 0);
    ring_.Read(scratch_.data(), bytes);
    pacer_.Sent(packetMs);
    CAudioPacketPCM frame(converter_);
    if (!frame.SetPcm8k(scratch_.data(), bytes)) return;
    OnSendToneFrame(frame);
}
