#pragma once
// Turns a wave the host wants to play into 16-bit mono PCM with its sample rate: from a
// file or from a WAV image in memory, read with libsndfile's chunk walk. Accepted are
// RIFF/WAVE files of 16-bit PCM, one channel, at 8000, 12000, 16000, 24000 or 48000 Hz.
// A data chunk that claims more than the file holds is cut to the bytes present.
//
// Errors: 206 the file cannot be opened, 207 it is not a readable RIFF/WAVE PCM file,
// 208 another channel count, rate or sample width. A memory image that is refused leaves
// the error 0: the caller takes such a block as raw 8000 Hz PCM.

#include <cstdint>
#include <vector>

class CWaveSource {
  public:
    static constexpr int32_t kErrorOpen = 206;
    static constexpr int32_t kErrorRead = 207;
    static constexpr int32_t kErrorFormat = 208;

    static CWaveSource* Create() { return new CWaveSource; }
    static void Destroy(CWaveSource* source) { delete source; }
    CWaveSource() = default;
    ~CWaveSource() { Reset(); }
    CWaveSource(const CWaveSource&) = delete;
    CWaveSource& operator=(const CWaveSource&) = delete;

    bool LoadMemory(const uint8_t* block, int32_t byteCount);
    bool LoadFile(const char* fileName);
    // The samples of the loaded wave; always true after a memory load.
    bool ReadData();

    const uint8_t* Data() const {
        return loaded_ ? reinterpret_cast<const uint8_t*>(samples_.data()) : nullptr;
    }
    int32_t Size() const { return loaded_ ? static_cast<int32_t>(samples_.size() * 2) : 0; }
    int32_t Rate() const { return rate_; }
    int32_t LastError() const { return lastError_; }

  private:
    void Reset();

    std::vector<int16_t> samples_;
    // A file stays open from its load until it is read, loaded again or destroyed.
    struct sf_private_tag* file_ = nullptr;
    int64_t fileFrames_ = 0;
    int32_t rate_ = -1;
    int32_t lastError_ = 0;
    bool loaded_ = false;
};
