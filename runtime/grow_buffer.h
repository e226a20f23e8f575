#pragma once
// CSysGrowBuffer: an append-only byte buffer that grows by a fixed step (response
// bodies, WAV images in memory).

#include <cstdint>
#include <memory>

class CSysGrowBuffer {
  public:
    static constexpr int32_t kDefaultGrowStep = 8;

    CSysGrowBuffer() = default;
    CSysGrowBuffer(const CSysGrowBuffer&) = delete;
    CSysGrowBuffer& operator=(const CSysGrowBuffer&) = delete;

    // Appends `length` bytes (nothing for 0 or less). False, content unchanged, for
    // null data or when the buffer would have to hold more than 2^31 - 1 bytes.
    bool Append(const void* data, int32_t length);
    // Length 0; the memory is kept for the next appends.
    void Reset() { m_length = 0; }
    // Frees the memory; capacity and length 0, growth step back to the default.
    void Free();
    // Steps below 1 count as 1.
    void SetGrowStep(int32_t step) { m_growStep = step < 1 ? 1 : step; }

    uint8_t* GetData() { return m_data.get(); }
    const uint8_t* GetData() const { return m_data.get(); }
    int32_t GetLength() const { return m_length; }
    int32_t GetCapacity() const { return m_capacity; }

  private:
    std::unique_ptr<uint8_t[]> m_data;
    int32_t m_capacity = 0;
    int32_t m_length = 0;
    int32_t m_growStep = kDefaultGrowStep;
};
