/*
 * Moves bytes from one writer to one reader through a power-of-two buffer. Two counters of bytes
 * only grow: their difference is the fill level, and masking one gives its place in the buffer.
 * Each side publishes its counter with release after copying, and the other loads it with acquire
 * before touching those bytes.
 */
#include "media/audio_stream_ring.h"

#include <algorithm>
#include <cstring>

namespace KezMediaDeviceLib {

CAudioStreamRing::CAudioStreamRing(uint32_t capacity) {
    // Growth stops at 2^30, so a fill level fits int32_t. A request for 3000 bytes gives 4096.
    uint32_t size = 1u << 10;
    while (size < capacity && size < (1u << 30)) size <<= 1;
    data_ = std::make_unique<uint8_t[]>(size);
    mask_ = size - 1;
}

int32_t CAudioStreamRing::Write(const void* data, int32_t bytes) {
    if (bytes <= 0) return 0;
    const uint64_t w = written_.load(std::memory_order_relaxed);
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t room = Capacity() - (w - r);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(room, static_cast<uint64_t>(bytes)));
    if (n < static_cast<uint32_t>(bytes)) dropped_.fetch_add(bytes - n, std::memory_order_relaxed);
    if (n == 0) return 0;
    const uint32_t at = static_cast<uint32_t>(w) & mask_;
    // Splits the copy at the buffer's end: with a capacity of 1024, at = 1000 and n = 100, 24
    // bytes go there and 76 to the start.
    const uint32_t first = std::min(n, Capacity() - at);
    const auto* src = static_cast<const uint8_t*>(data);
    if (src) {
        std::memcpy(data_.get() + at, src, first);
        std::memcpy(data_.get(), src + first, n - first);
    } else {
        std::memset(data_.get() + at, 0, first);
        std::memset(data_.get(), 0, n - first);
    }
    written_.store(w + n, std::memory_order_release);
    return static_cast<int32_t>(n);
}

int32_t CAudioStreamRing::Read(void* out, int32_t bytes) {
    if (bytes <= 0 || !out) return 0;
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint64_t w = written_.load(std::memory_order_acquire);
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(w - r, static_cast<uint64_t>(bytes)));
    if (n == 0) return 0;
    const uint32_t at = static_cast<uint32_t>(r) & mask_;
    const uint32_t first = std::min(n, Capacity() - at);
    auto* dst = static_cast<uint8_t*>(out);
    std::memcpy(dst, data_.get() + at, first);
    std::memcpy(dst + first, data_.get(), n - first);
    read_.store(r + n, std::memory_order_release);
    return static_cast<int32_t>(n);
}

int32_t CAudioStreamRing::Available() const {
    // Loading read_ first keeps the difference from going negative, since written_ is never behind
    // an earlier read_.
    const uint64_t r = read_.load(std::memory_order_acquire);
    const uint64_t w = written_.load(std::memory_order_acquire);
    return static_cast<int32_t>(w - r);
}

void CAudioStreamRing::Clear() {
    // Stores read_, so it belongs to the reader's side and must not overlap a Read.
    read_.store(written_.load(std::memory_order_acquire), std::memory_order_release);
}

}  // namespace KezMediaDeviceLib
