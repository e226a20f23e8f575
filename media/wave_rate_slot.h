// One rate of a stored wave: the whole wave at that rate, converted block by block (10 ms)
// on first playback and kept for every call that plays it.
#pragma once

#include <cstdint>
#include <memory>

#include "media/rate_converter.h"

class CWaveRateSlot {
  public:
    CWaveRateSlot() = default;
    ~CWaveRateSlot() { Destroy(); }
    CWaveRateSlot(const CWaveRateSlot&) = delete;
    CWaveRateSlot& operator=(const CWaveRateSlot&) = delete;

    void Init();
    // Clears and drops the slot's converters.
    void Destroy();
    // Sizes the slot for a wave of sourceBytes at the source rate code; false for bad codes.
    bool SetFormat(int32_t sourceBytes, int32_t sourceCode, int32_t slotCode);
    // Copies the whole wave into the source-rate slot, every block marked converted.
    bool SetSource(const int16_t* pcm);
    // The block at a millisecond offset, or null outside the wave or before any conversion.
    int16_t* BlockAt(int32_t ms);
    // Converts lengthMs from the source at msOffset unless its first block is done already.
    // Requests are whole aligned 10 ms blocks; anything reaching past the wave is refused.
    bool ConvertBlocks(int32_t msOffset, const int16_t* source, int32_t lengthMs, int32_t sourceCode);
    void Clear();

    int32_t ByteCount() const { return byteCount_; }
    int32_t DurationMs() const { return durationMs_; }
    int32_t Blocks() const { return blocks_; }
    int32_t RateCode() const { return rateCode_; }
    bool IsBlockConverted(int32_t block) const;

  private:
    std::unique_ptr<int16_t[]> samples_;
    int32_t byteCount_ = 0;
    int32_t durationMs_ = 0;
    std::unique_ptr<uint8_t[]> blockMap_;
    int32_t rateCode_ = -1;
    int32_t blocks_ = 0;
    std::unique_ptr<KezWebRTC::CKezConvertCOMM> converter_;
};
