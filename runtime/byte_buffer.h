#pragma once
// Owned heap byte buffers that travel between threads: CSysByteBuffer carries a flag
// that marks the last buffer of a stream (recording uses it), CSysByteBlock does not.
// Both free their data when destroyed; copies are deep and explicit.

#include <cstdint>
#include <memory>

class CSysByteBlock {
  public:
    CSysByteBlock() = default;
    CSysByteBlock(const CSysByteBlock&) = delete;
    CSysByteBlock& operator=(const CSysByteBlock&) = delete;
    CSysByteBlock(CSysByteBlock&&) noexcept = default;
    CSysByteBlock& operator=(CSysByteBlock&&) noexcept = default;

    // Replaces the content with a copy of `length` bytes (zeros when `data` is null).
    // A length of 0 or less leaves the block empty.
    void ConstructData(const void* data, int32_t length, int32_t tag);
    // Deep copy of another block's data, size and tag.
    void Copy(const CSysByteBlock& other);
    void Free();

    uint8_t* GetData() { return m_data.get(); }
    const uint8_t* GetData() const { return m_data.get(); }
    int32_t GetSize() const { return m_size; }
    int32_t GetTag() const { return m_tag; }
    void SetTag(int32_t tag) { m_tag = tag; }

  protected:
    std::unique_ptr<uint8_t[]> m_data;
    int32_t m_size = 0;
    int32_t m_tag = 0;
};

class CSysByteBuffer : public CSysByteBlock {
  public:
    CSysByteBuffer() = default;

    // Copy of `length` bytes (zeros when `data` is null); tag 0, flag clear.
    void ConstructData(const void* data, int32_t length);
    // Deep copy of data, size, tag and the last flag.
    void Copy(const CSysByteBuffer& other);

    bool IsLast() const { return m_last; }
    void SetLast(bool last) { m_last = last; }

  private:
    bool m_last = false;
};
