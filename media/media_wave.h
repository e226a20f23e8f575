#pragma once
// Waves loaded once and played to any number of calls. A wave keeps its PCM at its own
// rate and, converted a 60 ms chunk at a time on first use, at the other four; and per
// codec a cache of encoded packets that every call of every media thread shares, so one
// wave played to many calls costs one encode per packet. Chunks and packets are made
// under the wave's lock and published with release stores; readers that find them take
// no lock.
//
// The store and each wave's use count live on the thread that owns the facade.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "media/codec_set.h"
#include "media/wave_rate_slot.h"

class CSysByteBlock;

class CMediaWave {
  public:
    // Waves are padded to whole chunks; every codec's packet time divides a chunk.
    static constexpr int32_t kChunkMs = 60;

    CMediaWave() = default;
    ~CMediaWave();
    CMediaWave(const CMediaWave&) = delete;
    CMediaWave& operator=(const CMediaWave&) = delete;

    // From a memory block when one is given (a block that is not a playable WAV image is
    // taken as raw 16-bit PCM at 8000 Hz), else from the file. False with 206, 207 or 208.
    bool Load(const char* fileName, const uint8_t* block, int32_t bytes);
    int32_t GetLastError() const { return lastError_; }
    int32_t GetLengthMs() const { return lengthMs_; }
    int32_t GetNativeRateCode() const { return nativeCode_; }

    // `lengthMs` of PCM at a rate code from a position (whole 10 ms, within one chunk),
    // or null outside the wave. Any thread.
    const int16_t* PcmAt(int32_t rateCode, int32_t ms, int32_t lengthMs);
    // The shared packet of a codec at a position that is a multiple of its packet time;
    // false when there is none (or it cannot be encoded). Any thread.
    bool PacketAt(int32_t codecIndex, int32_t ms, const uint8_t** bytes, int32_t* length);
    // Whether the chunk at a position was converted to a rate (tests).
    bool IsChunkReady(int32_t rateCode, int32_t ms) const;
    // Encodes made so far (tests and benches: each packet is made once).
    int64_t GetEncodeCount() const { return encodes_.load(std::memory_order_relaxed); }

    // ---- the facade's thread ----
    bool unloaded = false;
    int32_t useCount = 0;

  private:
    struct Packet {
        int32_t length = 0;
        std::unique_ptr<uint8_t[]> bytes;
    };
    struct Cache {
        int32_t count = 0;
        std::unique_ptr<std::atomic<Packet*>[]> packets;
    };

    bool Store(const int16_t* pcm, int32_t bytes, int32_t rateCode);
    bool EnsureChunk(int32_t rateCode, int32_t chunk);

    CWaveRateSlot slots_[5];
    std::unique_ptr<std::atomic<uint8_t>[]> ready_[5];
    std::atomic<Cache*> caches_[10] = {};
    std::mutex lock_;
    CCodecSet codecs_;
    std::atomic<int64_t> encodes_{0};
    int32_t nativeCode_ = -1;
    int32_t lengthMs_ = 0;
    int32_t chunks_ = 0;
    int32_t lastError_ = 0;
};

// The loaded waves.
class CWaveStore {
  public:
    CMediaWave* Load(const char* fileName, const CSysByteBlock* memory);
    bool Contains(CMediaWave* wave) const { return waves_.count(wave) != 0; }
    void Free(CMediaWave* wave) { waves_.erase(wave); }
    void FreeAll() { waves_.clear(); }
    std::size_t GetCount() const { return waves_.size(); }
    int32_t GetLastError() const { return lastError_; }

  private:
    std::unordered_map<CMediaWave*, std::unique_ptr<CMediaWave>> waves_;
    int32_t lastError_ = 0;
};
