#pragma once
// CSysRingBuffer: a byte FIFO in one heap block that wraps at its end and grows in
// fixed steps when a write does not fit, keeping the byte order. Audio capture and
// playback use it to join blocks of one size to reads of another.

#include <cstdint>
#include <memory>

class CSysRingBuffer {
  public:
    static constexpr int32_t kDefaultGrowStep = 160;
    static constexpr int32_t kDefaultInitialSize = 1;

    CSysRingBuffer();
    CSysRingBuffer(const CSysRingBuffer&) = delete;
    CSysRingBuffer& operator=(const CSysRingBuffer&) = delete;

    // Drops the content and starts again with a block of the initial size.
    void Reset();
    // Makes `size` the initial size (negative counts as 0), drops the content and
    // allocates a block of that size.
    void Resize(int32_t size);
    // Steps below 1 count as 1 so that a write always fits after growing.
    void SetGrowStep(int32_t step) { m_growStep = step < 1 ? 1 : step; }

    // Appends `length` bytes (nothing for 0 or less). False, content unchanged, for
    // null data or when the buffer would have to hold more than 2^31 - 1 bytes.
    bool Write(const void* data, int32_t length);
    // Takes up to `length` bytes from the front; the number of bytes taken.
    int32_t Read(void* buffer, int32_t length);

    int32_t GetCount() const { return m_count; }
    int32_t GetCapacity() const { return m_capacity; }
    bool HasAtLeast(int32_t n) const { return m_count >= n; }
    bool IsEmpty() const { return m_count == 0; }

  private:
    bool Grow(int64_t needed);
    void Allocate(int32_t size);

    std::unique_ptr<uint8_t[]> m_data;
    int32_t m_capacity = 0;
    int32_t m_count = 0;
    int32_t m_writePos = 0;
    int32_t m_readPos = 0;
    int32_t m_growStep = kDefaultGrowStep;
    int32_t m_initialSize = kDefaultInitialSize;
};
