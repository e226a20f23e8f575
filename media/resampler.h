// Sample-rate conversion of one 16-bit mono stream between two of the five PCM rates.
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

// Filter history stays between calls, so consecutive blocks of one stream join without
// clicks; a resampler must therefore never be shared between streams.
class CResamplerPCM {
  public:
    CResamplerPCM() = default;
    ~CResamplerPCM();
    CResamplerPCM(const CResamplerPCM&) = delete;
    CResamplerPCM& operator=(const CResamplerPCM&) = delete;

    // Starts the filters from silence; false when the library refuses the pair.
    bool SetRates(int32_t inputRate, int32_t outputRate);
    // Returns the output byte count, always (samples * output rate / input rate) * 2 with the
    // product truncated; out must hold that many bytes. 0 when no rates are set.
    int32_t Resample(const int16_t* pcm, int32_t byteCount, int16_t* out);

    int32_t InputRate() const { return inputRate_; }
    int32_t OutputRate() const { return outputRate_; }

  private:
    SpeexResamplerState_* state_ = nullptr;
    int32_t inputRate_ = 0;
    int32_t outputRate_ = 0;
};
