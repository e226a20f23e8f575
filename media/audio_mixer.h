// Sums PCM frames of mixed rates with saturation; lives for one mixing step.
#pragma once

#include <cstdint>

#include "media/audio_frame.h"
#include "media/audio_scratch.h"
#include "media/rate_converter.h"

// Longest contribution one slot takes, in samples; anything beyond is not mixed.
inline constexpr int32_t kMaxMixSamples = 640000;

struct CAudioMixSlot {
    int32_t* accumulator = nullptr;
    int32_t capacity = 0;  // samples the accumulator array holds
    int32_t samples = 0;
    int16_t* saturated = nullptr;  // cached 16-bit copy of the accumulator, or null
    int32_t rate = -1;
};

// Every buffer is scratch of the current dispatched item (the calling thread's arena), so a
// mixer is never kept beyond the item that made it. Callers add blocks of one duration.
class CAudioMixerPCM {
  public:
    CAudioMixerPCM() = default;
    ~CAudioMixerPCM() { Destroy(); }
    CAudioMixerPCM(const CAudioMixerPCM&) = delete;
    CAudioMixerPCM& operator=(const CAudioMixerPCM&) = delete;

    void Init(KezWebRTC::CKezConvertCOMM* converter);
    // A silence packet or one without voice samples adds nothing.
    void Add(CAudioPacketPCM& packet);
    // The sum of everything added, at the codec's rate; false when nothing was added.
    bool GetMix(int32_t codecIndex, CAudioPacketMutablePCM& out);
    void Destroy();

  private:
    struct CachedMix {
        int16_t* pcm = nullptr;
        int32_t samples = 0;
    };
    const int16_t* SlotAtRate(CAudioMixSlot& slot, int32_t rateCode, int32_t* samples);

    CAudioMixSlot slots_[5];
    CachedMix mixes_[5];
    bool hasContributions_ = false;
    KezWebRTC::CKezConvertCOMM* converter_ = nullptr;
    CAudioScratch scratch_;
};
