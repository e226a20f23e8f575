#include "media/audio_mixer.h"

#include <algorithm>
#include <cstring>

#include "media/codec_table.h"
#include "runtime/pcm_samples.h"

void CAudioMixerPCM::Init(KezWebRTC::CKezConvertCOMM* converter) {
    Destroy();
    converter_ = converter;
}

void CAudioMixerPCM::Add(CAudioPacketPCM& packet) {
    const int16_t* pcm = nullptr;
    int32_t samples = 0, rate = -1;
    // Silence contributes nothing, and a packet with a silence length is silence even when
    // its voice part still holds samples from an earlier fill.
    if (packet.IsSilence() || !packet.GetSamples(&pcm, &samples, &rate) || samples <= 0) return;
    samples = std::min(samples, kMaxMixSamples);
    CAudioMixSlot& slot = slots_[rate];
    slot.rate = rate;
    slot.saturated = nullptr;
    if (samples > slot.capacity) {
        auto* grown = static_cast<int32_t*>(scratch_.AllocZeroed(static_cast<std::size_t>(samples) * 4));
        if (slot.samples > 0)
            std::memcpy(grown, slot.accumulator, static_cast<std::size_t>(slot.samples) * 4);
        slot.accumulator = grown;
        slot.capacity = samples;
    }
    MixPcmAccumulate(pcm, samples, slot.accumulator);
    slot.samples = std::max(slot.samples, samples);
    // Every cached mix lacks this contribution now, whatever rate it was made for.
    for (CachedMix& m : mixes_) m = CachedMix{};
    hasContributions_ = true;
}

const int16_t* CAudioMixerPCM::SlotAtRate(CAudioMixSlot& slot, int32_t rateCode, int32_t* samples) {
    if (!slot.saturated) {
        slot.saturated = static_cast<int16_t*>(scratch_.Alloc(static_cast<std::size_t>(slot.samples) * 2));
        ClampPcm32To16(slot.accumulator, slot.samples, slot.saturated);
    }
    if (slot.rate == rateCode) {
        *samples = slot.samples;
        return slot.saturated;
    }
    if (!converter_) return nullptr;
    const int32_t bytes =
        std::min(ConvertSampleCount(slot.samples * 2, slot.rate, rateCode) & ~1, kMaxMixSamples * 2);
    if (bytes <= 0) return nullptr;
    auto* converted = static_cast<int16_t*>(scratch_.AllocZeroed(static_cast<std::size_t>(bytes)));
    // Input is capped so the converter never writes past the capped output.
    const int32_t inBytes = ConvertSampleCount(bytes, rateCode, slot.rate) & ~1;
    converter_->ConvertRate(slot.rate, rateCode, slot.saturated, std::min(inBytes, slot.samples * 2),
                            converted);
    *samples = bytes / 2;
    return converted;
}

bool CAudioMixerPCM::GetMix(int32_t codecIndex, CAudioPacketMutablePCM& out) {
    const int32_t r = CodecRateIndex(codecIndex);
    if (!hasContributions_ || r < 0) return false;
    out.Reset();
    out.ClearSilence();
    if (mixes_[r].pcm) return out.SetPcm(mixes_[r].pcm, mixes_[r].samples * 2, r);

    int32_t* mix = nullptr;
    int32_t mixSamples = 0;
    for (CAudioMixSlot& slot : slots_) {
        if (slot.samples <= 0) continue;
        int32_t n = 0;
        const int16_t* pcm = SlotAtRate(slot, r, &n);
        if (!pcm || n <= 0) continue;
        if (!mix) {
            // The mix takes the length of the first contributing slot.
            mixSamples = n;
            mix = static_cast<int32_t*>(scratch_.AllocZeroed(static_cast<std::size_t>(n) * 4));
        }
        // A later slot that converts to a different length adds only what overlaps.
        MixPcmAccumulate(pcm, std::min(n, mixSamples), mix);
    }
    if (!mix) return false;
    auto* result = static_cast<int16_t*>(scratch_.Alloc(static_cast<std::size_t>(mixSamples) * 2));
    ClampPcm32To16(mix, mixSamples, result);
    mixes_[r] = CachedMix{result, mixSamples};
    return out.SetPcm(result, mixSamples * 2, r);
}

void CAudioMixerPCM::Destroy() {
    for (CAudioMixSlot& slot : slots_) slot = CAudioMixSlot{};
    for (CachedMix& m : mixes_) m = CachedMix{};
    hasContributions_ = false;
    scratch_.Release();
}
