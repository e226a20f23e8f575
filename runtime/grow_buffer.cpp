#include "runtime/grow_buffer.h"

#include <cstring>
#include <limits>

bool CSysGrowBuffer::Append(const void* data, int32_t length) {
    if (length <= 0) return true;
    if (!data) return false;
    const int64_t needed = static_cast<int64_t>(m_length) + length;
    // The first append starts with one step; later ones add whole steps until it fits.
    int64_t capacity = m_data ? m_capacity : m_growStep;
    if (needed > capacity) capacity += (needed - capacity + m_growStep - 1) / m_growStep * m_growStep;
    if (capacity > std::numeric_limits<int32_t>::max()) return false;
    // `data` may lie inside the current block: the old block goes only after the copy.
    std::unique_ptr<uint8_t[]> old;
    if (!m_data || capacity != m_capacity) {
        std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<std::size_t>(capacity)]);
        if (m_length > 0) std::memcpy(block.get(), m_data.get(), static_cast<std::size_t>(m_length));
        old = std::move(m_data);
        m_data = std::move(block);
        m_capacity = static_cast<int32_t>(capacity);
    }
    std::memcpy(m_data.get() + m_length, data, static_cast<std::size_t>(length));
    m_length += length;
    return true;
}

void CSysGrowBuffer::Free() {
    m_data.reset();
    m_capacity = 0;
    m_length = 0;
    m_growStep = kDefaultGrowStep;
}
