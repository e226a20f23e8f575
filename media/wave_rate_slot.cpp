/*
 * Holds a wave at one sample rate and fills it whole or block by block. SetFormat must come first,
 * as it computes the sizes that bound the later calls; then SetSource copies the entire wave, or
 * ConvertBlocks fills parts of it, allocating on first use. blockMap_ records which 10 ms blocks
 * are done. Clear returns the slot to the unsized state, in which both fill calls refuse.
 */
#include "media/wave_rate_slot.h"

#include <cstring>

#include "media/codec_table.h"

namespace {
bool ValidCode(int32_t c) {
    return c >= 0 && c < kRateCount;
}
// Freshly allocated maps are zero, so a block without this mark counts as not converted.
constexpr uint8_t kConverted = 0xFF;
}  // namespace

void CWaveRateSlot::Init() {
    Clear();
}

void CWaveRateSlot::Destroy() {
    Clear();
    converter_.reset();
}

bool CWaveRateSlot::SetFormat(int32_t sourceBytes, int32_t sourceCode, int32_t slotCode) {
    Clear();
    if (!ValidCode(sourceCode) || !ValidCode(slotCode) || sourceBytes <= 0) return false;
    // Multiplying in 64 bits before dividing keeps precision and avoids overflow: 16000 bytes at
    // 8000 Hz become 32000 at 16000 Hz.
    const int64_t bytes =
        static_cast<int64_t>(sourceBytes) * RateFromRateCode(slotCode) / RateFromRateCode(sourceCode);
    if (bytes > INT32_MAX) return false;
    rateCode_ = slotCode;
    byteCount_ = static_cast<int32_t>(bytes);
    durationMs_ = PcmMsForBytes(byteCount_, slotCode);
    // Only whole blocks count: 1005 ms give 100.
    blocks_ = durationMs_ / 10;
    return true;
}

bool CWaveRateSlot::SetSource(const int16_t* pcm) {
    if (rateCode_ < 0 || byteCount_ <= 0 || !pcm) return false;
    const std::size_t samples = (static_cast<std::size_t>(byteCount_) + 1) / 2;
    // `pcm` may be this slot's own wave (set again): the old buffer goes only after the copy.
    auto fresh = std::make_unique<int16_t[]>(samples);
    std::memcpy(fresh.get(), pcm, static_cast<std::size_t>(byteCount_));
    samples_ = std::move(fresh);
    blockMap_ = std::make_unique<uint8_t[]>(static_cast<std::size_t>(blocks_) + 1);
    std::memset(blockMap_.get(), kConverted, static_cast<std::size_t>(blocks_) + 1);
    return true;
}

// A pointer says nothing about whether the block is filled yet; IsBlockConverted answers that.
int16_t* CWaveRateSlot::BlockAt(int32_t ms) {
    if (!samples_ || ms < 0 || ms >= durationMs_) return nullptr;
    return samples_.get() + PcmBytesForMs(ms, rateCode_) / 2;
}

bool CWaveRateSlot::IsBlockConverted(int32_t block) const {
    return blockMap_ && block >= 0 && block < blocks_ && blockMap_[block] == kConverted;
}

bool CWaveRateSlot::ConvertBlocks(int32_t msOffset, const int16_t* source, int32_t lengthMs,
                                  int32_t sourceCode) {
    if (rateCode_ < 0 || !source || !ValidCode(sourceCode) || msOffset < 0 || lengthMs <= 0) return false;
    const int32_t first = msOffset / 10;
    const int32_t count = lengthMs / 10;
    if (count <= 0 || first + count > blocks_) return false;
    const int32_t sourceBytes = PcmBytesForMs(lengthMs, sourceCode);
    // `source` points at the audio for msOffset, not at the start of the wave, so only the
    // destination is offset. At 8000 Hz, 20 ms are 320 bytes, which puts the output at byte 640 of
    // a 16000 Hz slot. An odd offset would split a sample and is refused.
    const int64_t offset = static_cast<int64_t>(RateFromRateCode(rateCode_)) *
                           PcmBytesForMs(msOffset, sourceCode) / RateFromRateCode(sourceCode);
    const int32_t outBytes = ConvertSampleCount(sourceBytes, sourceCode, rateCode_);
    if ((offset & 1) != 0 || offset + outBytes > byteCount_) return false;

    if (!samples_) {
        samples_ = std::make_unique<int16_t[]>((static_cast<std::size_t>(byteCount_) + 1) / 2);
        blockMap_ = std::make_unique<uint8_t[]>(static_cast<std::size_t>(blocks_) + 1);
    }
    if (blockMap_[first] == kConverted) return true;
    std::memset(blockMap_.get() + first, kConverted, static_cast<std::size_t>(count));
    int16_t* at = samples_.get() + offset / 2;
    if (sourceCode == rateCode_) {
        std::memcpy(at, source, static_cast<std::size_t>(sourceBytes));
    } else {
        // The converter is made once and survives Clear, so a resized slot uses it again.
        if (!converter_) converter_ = std::make_unique<KezWebRTC::CKezConvertCOMM>();
        converter_->ConvertRate(sourceCode, rateCode_, source, sourceBytes, at);
    }
    return true;
}

void CWaveRateSlot::Clear() {
    samples_.reset();
    blockMap_.reset();
    byteCount_ = 0;
    durationMs_ = 0;
    rateCode_ = -1;
    blocks_ = 0;
}
