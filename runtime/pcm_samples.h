#pragma once
// Operations on 16-bit PCM sample arrays used by mixing and recording. Byte counts
// count bytes of 16-bit samples; an odd last byte is ignored.

#include <cstdint>

// out[i] = in[i] saturated to -32768 .. 32767.
void ClampPcm32To16(const int32_t* in, int32_t count, int16_t* out);

// accumulator[i] += samples[i], unsaturated; clamp the sum with ClampPcm32To16.
void MixPcmAccumulate(const int16_t* samples, int32_t count, int32_t* accumulator);

// out[i] = saturate(first[i] + second[i]).
void MixPcmSaturate(const int16_t* first, const int16_t* second, int32_t byteCount, int16_t* out);

// out[2i] = left[i], out[2i + 1] = right[i]; `out` holds twice one input's bytes.
void InterleavePcmStereo(const int16_t* left, const int16_t* right, int32_t byteCount, int16_t* out);
