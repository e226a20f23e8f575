// The ring between a sound device's callback and the thread that owns the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace KezMediaDeviceLib {

// Bytes from one writer to one reader, without a lock and without allocating: one side is
// an audio callback on the sound system's real-time thread, which must never wait, the
// other the owner thread. Capture: the callback writes, the owner reads. Render: the owner
// writes, the callback reads. What does not fit is dropped and counted, so a stalled
// reader loses the newest audio rather than making the writer wait.
class CAudioStreamRing {
  public:
    // The capacity is rounded up to a power of two (at least 2^10 bytes).
    explicit CAudioStreamRing(uint32_t capacity = 1u << 20);
    CAudioStreamRing(const CAudioStreamRing&) = delete;
    CAudioStreamRing& operator=(const CAudioStreamRing&) = delete;

    // Writer side. Appends what fits (zeros when `data` is null); returns the bytes taken.
    int32_t Write(const void* data, int32_t bytes);

    // Reader side. Takes up to `bytes` from the front; returns the bytes taken.
    int32_t Read(void* out, int32_t bytes);
    // Bytes waiting; either side may ask.
    int32_t Available() const;
    // Drops everything written so far; safe while the writer runs.
    void Clear();

    uint32_t Capacity() const { return mask_ + 1; }
    uint64_t DroppedBytes() const { return dropped_.load(std::memory_order_relaxed); }

  private:
    std::unique_ptr<uint8_t[]> data_;
    uint32_t mask_ = 0;
    alignas(64) std::atomic<uint64_t> written_{0};  // advanced by the writer only
    alignas(64) std::atomic<uint64_t> read_{0};     // advanced by the reader only
    alignas(64) std::atomic<uint64_t> dropped_{0};
};

}  // namespace KezMediaDeviceLib
