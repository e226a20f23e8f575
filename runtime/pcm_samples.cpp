/*
 * Stateless loops over 16-bit PCM samples: two blocks can be added and saturated in one pass, or
 * several summed in 32 bits and clamped once at the end.
 */
#include "runtime/pcm_samples.h"

#include <algorithm>

namespace {

inline int16_t Saturate16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767));
}

}  // namespace

void ClampPcm32To16(const int32_t* in, int32_t count, int16_t* out) {
    for (int32_t i = 0; i < count; ++i) out[i] = Saturate16(in[i]);
}

void MixPcmAccumulate(const int16_t* samples, int32_t count, int32_t* accumulator) {
    for (int32_t i = 0; i < count; ++i) accumulator[i] += samples[i];
}

void MixPcmSaturate(const int16_t* first, const int16_t* second, int32_t byteCount, int16_t* out) {
    const int32_t count = byteCount / 2;
    // Widening to 32 bits keeps the sum exact before it is saturated: 30000 + 10000 gives 40000,
    // stored as 32767.
    for (int32_t i = 0; i < count; ++i) out[i] = Saturate16(int32_t{first[i]} + second[i]);
}

void InterleavePcmStereo(const int16_t* left, const int16_t* right, int32_t byteCount, int16_t* out) {
    const int32_t count = byteCount / 2;
    for (int32_t i = 0; i < count; ++i) {
        out[2 * i] = left[i];
        out[2 * i + 1] = right[i];
    }
}
