#include "media/resampler.h"

#include <speex/speex_resampler.h>

#include <cstring>

CResamplerPCM::~CResamplerPCM() {
    if (state_) speex_resampler_destroy(state_);
}

bool CResamplerPCM::SetRates(int32_t inputRate, int32_t outputRate) {
    if (state_) speex_resampler_destroy(state_);
    state_ = nullptr;
    inputRate_ = 0;
    outputRate_ = 0;
    if (inputRate <= 0 || outputRate <= 0) return false;
    if (inputRate != outputRate) {
        int error = RESAMPLER_ERR_SUCCESS;
        state_ = speex_resampler_init(1, static_cast<spx_uint32_t>(inputRate),
                                      static_cast<spx_uint32_t>(outputRate), SPEEX_RESAMPLER_QUALITY_DEFAULT,
                                      &error);
        if (!state_ || error != RESAMPLER_ERR_SUCCESS) {
            if (state_) speex_resampler_destroy(state_);
            state_ = nullptr;
            return false;
        }
    }
    inputRate_ = inputRate;
    outputRate_ = outputRate;
    return true;
}

int32_t CResamplerPCM::Resample(const int16_t* pcm, int32_t byteCount, int16_t* out) {
    if (inputRate_ == 0 || byteCount <= 0) return 0;
    if (inputRate_ == outputRate_) {
        std::memcpy(out, pcm, static_cast<size_t>(byteCount));
        return byteCount;
    }
    const int64_t n = byteCount / 2;
    const int64_t expected = n * outputRate_ / inputRate_;
    spx_uint32_t inLen = static_cast<spx_uint32_t>(n);
    spx_uint32_t outLen = static_cast<spx_uint32_t>(expected);
    speex_resampler_process_int(state_, 0, pcm, &inLen, out, &outLen);
    // Whole milliseconds of any two of the five rates come out exact; a block that is not a
    // whole number of the rates' common period may come one sample short, which is held at
    // the last value so that every caller still gets the length it sized its buffer for.
    const int16_t last = outLen > 0 ? out[outLen - 1] : 0;
    for (int64_t i = outLen; i < expected; ++i) out[i] = last;
    return static_cast<int32_t>(expected * 2);
}
