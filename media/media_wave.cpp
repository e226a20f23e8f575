/*
 * Keeps one copy of a wave's samples and makes each other form of them on first use. Load passes
 * the samples to Store, which pads them and sets up one slot per rate with just the native one
 * marked ready. PacketAt gets samples from PcmAt, which has EnsureChunk convert the chunk, and
 * caches the encoded packet. Readers test atomics without a lock, and lock_ serialises the
 * building. CWaveStore owns the waves, keyed by their own address.
 */
#include "media/media_wave.h"

#include <cstring>

#include "media/codec_table.h"
#include "media/wave_source.h"
#include "runtime/byte_buffer.h"

CMediaWave::~CMediaWave() {
    // Pointers given out by PacketAt lead into these packets, so playback must have ended by now.
    for (auto& c : caches_) {
        Cache* cache = c.load(std::memory_order_acquire);
        if (!cache) continue;
        for (int32_t i = 0; i < cache->count; ++i) delete cache->packets[i].load(std::memory_order_acquire);
        delete cache;
    }
    codecs_.Destroy();
}

bool CMediaWave::Load(const char* fileName, const uint8_t* block, int32_t bytes) {
    lastError_ = 0;
    CWaveSource source;
    if (block && bytes > 0) {
        // An image that reads well but has a rate outside the table fails in Store; it is not
        // retried as raw samples.
        if (source.LoadMemory(block, bytes) && source.ReadData())
            return Store(reinterpret_cast<const int16_t*>(source.Data()), source.Size(),
                         RateCodeFromRate(source.Rate()));
        // Not a playable image: the bytes are the samples.
        return Store(reinterpret_cast<const int16_t*>(block), bytes & ~1, kRate8K);
    }
    if (!source.LoadFile(fileName) || !source.ReadData()) {
        lastError_ = source.LastError() != 0 ? source.LastError() : CWaveSource::kErrorRead;
        return false;
    }
    return Store(reinterpret_cast<const int16_t*>(source.Data()), source.Size(),
                 RateCodeFromRate(source.Rate()));
}

bool CMediaWave::Store(const int16_t* pcm, int32_t bytes, int32_t rateCode) {
    if (rateCode < 0 || rateCode >= kRateCount || !pcm || bytes <= 0) {
        lastError_ = CWaveSource::kErrorRead;
        return false;
    }
    const int32_t chunkBytes = PcmBytesForMs(kChunkMs, rateCode);
    // Rounds up to whole chunks: with chunks of 3200 bytes, 5000 bytes become 6400, and the zeroed
    // rest plays as silence.
    const int64_t padded = (static_cast<int64_t>(bytes) + chunkBytes - 1) / chunkBytes * chunkBytes;
    if (padded > INT32_MAX / 6) {  // every rate must still fit its slot
        lastError_ = CWaveSource::kErrorRead;
        return false;
    }
    std::vector<int16_t> source(static_cast<std::size_t>(padded / 2), 0);
    std::memcpy(source.data(), pcm, static_cast<std::size_t>(bytes));
    for (int32_t code = 0; code < kRateCount; ++code)
        if (!slots_[code].SetFormat(static_cast<int32_t>(padded), rateCode, code)) {
            lastError_ = CWaveSource::kErrorRead;
            return false;
        }
    slots_[rateCode].SetSource(source.data());
    nativeCode_ = rateCode;
    lengthMs_ = PcmMsForBytes(static_cast<int32_t>(padded), rateCode);
    chunks_ = lengthMs_ / kChunkMs;
    for (int32_t code = 0; code < kRateCount; ++code) {
        ready_[code] = std::make_unique<std::atomic<uint8_t>[]>(static_cast<std::size_t>(chunks_) + 1);
        for (int32_t i = 0; i <= chunks_; ++i) ready_[code][i].store(code == rateCode ? 1 : 0);
    }
    codecs_.Create();
    return true;
}

bool CMediaWave::IsChunkReady(int32_t rateCode, int32_t ms) const {
    if (rateCode < 0 || rateCode >= kRateCount || ms < 0 || ms >= lengthMs_ || !ready_[rateCode])
        return false;
    return ready_[rateCode][ms / kChunkMs].load(std::memory_order_acquire) != 0;
}

bool CMediaWave::EnsureChunk(int32_t rateCode, int32_t chunk) {
    // The acquire pairs with the release store below, so a thread that sees the flag also sees the
    // converted samples.
    if (ready_[rateCode][chunk].load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(lock_);
    // Another thread may have converted the chunk during the wait for the lock.
    if (ready_[rateCode][chunk].load(std::memory_order_relaxed)) return true;
    const int32_t ms = chunk * kChunkMs;
    const int16_t* native = slots_[nativeCode_].BlockAt(ms);
    // On failure the flag stays clear, so a later request tries again.
    if (!native || !slots_[rateCode].ConvertBlocks(ms, native, kChunkMs, nativeCode_)) return false;
    ready_[rateCode][chunk].store(1, std::memory_order_release);
    return true;
}

// The span must lie in one chunk, since just that one is converted: with 100 ms chunks, 80 + 20
// passes (80 / 100 and 99 / 100 are both 0), while 90 + 20 crosses into chunk 1 and gives null.
const int16_t* CMediaWave::PcmAt(int32_t rateCode, int32_t ms, int32_t lengthMs) {
    if (nativeCode_ < 0 || rateCode < 0 || rateCode >= kRateCount || ms < 0 || lengthMs <= 0 ||
        ms + lengthMs > lengthMs_ || ms / kChunkMs != (ms + lengthMs - 1) / kChunkMs)
        return nullptr;
    if (!EnsureChunk(rateCode, ms / kChunkMs)) return nullptr;
    return slots_[rateCode].BlockAt(ms);
}

bool CMediaWave::PacketAt(int32_t codec, int32_t ms, const uint8_t** bytes, int32_t* length) {
    const int32_t packetMs = CodecPacketMs(codec);
    // Only packet starts are served: with 20 ms packets, 60 is packet 3 and 70 is refused.
    if (packetMs <= 0 || ms < 0 || ms % packetMs != 0 || ms >= lengthMs_ || codec >= 10) return false;
    const int32_t index = ms / packetMs;
    Cache* cache = caches_[codec].load(std::memory_order_acquire);
    Packet* packet = cache ? cache->packets[index].load(std::memory_order_acquire) : nullptr;
    if (!packet) {
        // Called before lock_ is taken, because EnsureChunk locks the same mutex, which is not
        // recursive.
        const int16_t* pcm = PcmAt(CodecRateIndex(codec), ms, packetMs);
        if (!pcm) return false;
        std::lock_guard<std::mutex> g(lock_);
        cache = caches_[codec].load(std::memory_order_relaxed);
        if (!cache) {
            cache = new Cache;
            cache->count = lengthMs_ / packetMs;
            cache->packets = std::make_unique<std::atomic<Packet*>[]>(static_cast<std::size_t>(cache->count));
            // The entries are nulled before the release store lets readers reach the cache without
            // the lock.
            for (int32_t i = 0; i < cache->count; ++i)
                cache->packets[i].store(nullptr, std::memory_order_relaxed);
            caches_[codec].store(cache, std::memory_order_release);
        }
        packet = cache->packets[index].load(std::memory_order_relaxed);
        if (!packet) {
            const int32_t pcmBytes = PcmBytesForMs(packetMs, CodecRateIndex(codec));
            std::vector<uint8_t> out(static_cast<std::size_t>(pcmBytes) + 64);
            int32_t n = 0;
            if (!codecs_.Encode(codec, pcm, pcmBytes, out.data(), &n) || n <= 0) return false;
            encodes_.fetch_add(1, std::memory_order_relaxed);
            auto* made = new Packet;
            made->length = n;
            made->bytes = std::make_unique<uint8_t[]>(static_cast<std::size_t>(n));
            std::memcpy(made->bytes.get(), out.data(), static_cast<std::size_t>(n));
            // Published only once filled; it is not replaced afterwards, so the returned pointer
            // holds until the wave is destroyed.
            cache->packets[index].store(made, std::memory_order_release);
            packet = made;
        }
    }
    *bytes = packet->bytes.get();
    *length = packet->length;
    return true;
}

CMediaWave* CWaveStore::Load(const char* fileName, const CSysByteBlock* memory) {
    auto wave = std::make_unique<CMediaWave>();
    const bool fromMemory = memory && memory->GetSize() > 0;
    if (!wave->Load(fromMemory ? nullptr : fileName, fromMemory ? memory->GetData() : nullptr,
                    fromMemory ? memory->GetSize() : 0)) {
        lastError_ = wave->GetLastError();
        return nullptr;
    }
    // Kept aside because wave is null after the move, while the address is both key and result.
    CMediaWave* w = wave.get();
    waves_.emplace(w, std::move(wave));
    return w;
}
