/*
 * Fills, copies and frees owned heap blocks; an empty block has a null pointer and size 0 but may
 * still carry a tag.
 */
#include "runtime/byte_buffer.h"

#include <cstring>

void CSysByteBlock::ConstructData(const void* data, int32_t length, int32_t tag) {
    m_tag = tag;
    if (length <= 0) {
        Free();
        return;
    }
    const auto n = static_cast<std::size_t>(length);
    // `data` may lie inside the current block: the old block goes only after the copy.
    std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
    if (data) {
        std::memcpy(block.get(), data, n);
    } else {
        std::memset(block.get(), 0, n);
    }
    m_data = std::move(block);
    m_size = length;
}

void CSysByteBlock::Copy(const CSysByteBlock& other) {
    if (this == &other) return;
    // An empty source passes length 0, which frees the old data yet still brings the tag over.
    ConstructData(other.m_size > 0 ? other.m_data.get() : nullptr, other.m_size, other.m_tag);
}

void CSysByteBlock::Free() {
    m_data.reset();
    m_size = 0;
}

void CSysByteBuffer::ConstructData(const void* data, int32_t length) {
    CSysByteBlock::ConstructData(data, length, 0);
    m_last = false;
}

void CSysByteBuffer::Copy(const CSysByteBuffer& other) {
    if (this == &other) return;
    // The base call resets nothing of the flag, so m_last is copied separately.
    CSysByteBlock::Copy(other);
    m_last = other.m_last;
}
