/*
 * Keeps bytes in arrival order in a circular block: writing appends at one position, reading takes
 * from another, and both wrap at the capacity. The stored count tells a full block from an empty
 * one, since the two positions are equal in both cases. A write that does not fit first moves the
 * content to a larger block, and reading never shrinks it.
 */
#include "runtime/ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <limits>

CSysRingBuffer::CSysRingBuffer() {
    Allocate(m_initialSize);
}

void CSysRingBuffer::Allocate(int32_t size) {
    m_data.reset(size > 0 ? new uint8_t[static_cast<std::size_t>(size)] : nullptr);
    m_capacity = size;
    m_count = m_writePos = m_readPos = 0;
}

void CSysRingBuffer::Reset() {
    Allocate(m_initialSize);
}

void CSysRingBuffer::Resize(int32_t size) {
    m_initialSize = size < 0 ? 0 : size;
    Allocate(m_initialSize);
}

bool CSysRingBuffer::Grow(int64_t needed) {
    // Rounds the shortfall up to whole steps: capacity 1, needed 200 and step 160 give 2 steps and
    // a capacity of 321.
    const int64_t steps = (needed - m_capacity + m_growStep - 1) / m_growStep;
    const int64_t capacity = m_capacity + steps * m_growStep;
    // Checked before anything is allocated or changed, so a refused write leaves the content
    // intact.
    if (capacity > std::numeric_limits<int32_t>::max()) return false;
    std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<std::size_t>(capacity)]);
    // Unwrap: the buffered bytes go to the start of the new block in reading order.
    const int32_t first = std::min(m_count, m_capacity - m_readPos);
    if (first > 0) std::memcpy(block.get(), m_data.get() + m_readPos, static_cast<std::size_t>(first));
    if (m_count > first) {
        std::memcpy(block.get() + first, m_data.get(), static_cast<std::size_t>(m_count - first));
    }
    m_data = std::move(block);
    m_capacity = static_cast<int32_t>(capacity);
    m_readPos = 0;
    // In range as an index because the new capacity is at least `needed`, which exceeds the count.
    m_writePos = m_count;
    return true;
}

bool CSysRingBuffer::Write(const void* data, int32_t length) {
    if (length <= 0) return true;
    if (!data) return false;
    const int64_t needed = static_cast<int64_t>(m_count) + length;
    if (needed > m_capacity && !Grow(needed)) return false;
    const auto* src = static_cast<const uint8_t*>(data);
    // Computed after growing, since that changes both values. With capacity 10 and write position
    // 8, 5 bytes split into 2 at the end and 3 at the start, and the position becomes 3.
    const int32_t first = std::min(length, m_capacity - m_writePos);
    std::memcpy(m_data.get() + m_writePos, src, static_cast<std::size_t>(first));
    if (length > first) std::memcpy(m_data.get(), src + first, static_cast<std::size_t>(length - first));
    m_writePos = static_cast<int32_t>((static_cast<int64_t>(m_writePos) + length) % m_capacity);
    m_count += length;
    return true;
}

int32_t CSysRingBuffer::Read(void* buffer, int32_t length) {
    // Also keeps a block of capacity 0 away from the modulo below.
    if (m_count == 0 || length <= 0) return 0;
    const int32_t taken = std::min(m_count, length);
    auto* dst = static_cast<uint8_t*>(buffer);
    const int32_t first = std::min(taken, m_capacity - m_readPos);
    std::memcpy(dst, m_data.get() + m_readPos, static_cast<std::size_t>(first));
    if (taken > first) std::memcpy(dst + first, m_data.get(), static_cast<std::size_t>(taken - first));
    m_readPos = static_cast<int32_t>((static_cast<int64_t>(m_readPos) + taken) % m_capacity);
    m_count -= taken;
    return taken;
}
