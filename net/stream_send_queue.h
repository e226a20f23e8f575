// Bytes accepted for sending on one stream connection but not yet taken by the socket.
//
// A non-blocking socket (or a TLS record layer over one) may take only part of a send, or
// nothing, and the rest must go out later in order when the socket becomes writable. The
// queue is bounded: a peer that stops reading must not make us hold unbounded memory, so a
// push that would exceed the bound fails and the caller closes the connection.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

enum class EStreamFlush {
    Done,     // everything queued has been written
    Blocked,  // the socket takes no more for now; wait until it is writable
    Failed,   // the connection is broken
};

class CStreamSendQueue {
  public:
    static constexpr size_t kDefaultLimit = 4u << 20;

    explicit CStreamSendQueue(size_t limit = kDefaultLimit) : m_limit(limit) {}

    // Appends a copy of the bytes; false when that would exceed the limit (nothing added).
    bool Push(const void* data, size_t len);
    bool Empty() const { return m_chunks.empty(); }
    size_t Bytes() const { return m_bytes; }
    void Clear();

    // The unsent rest of the oldest chunk. Stays the same (same address, same length) until
    // Advance, which a TLS writer relies on to retry a write with the same buffer.
    const char* FrontData() const { return m_chunks.front().data() + m_offset; }
    size_t FrontSize() const { return m_chunks.front().size() - m_offset; }
    void Advance(size_t n);

    // Writes to a plain socket with send(MSG_NOSIGNAL) until done or blocked.
    EStreamFlush FlushToSocket(int fd, int* sysError = nullptr);

  private:
    std::deque<std::string> m_chunks;
    size_t m_offset = 0;  // bytes of the front chunk already written
    size_t m_bytes = 0;   // unsent bytes in all chunks
    size_t m_limit;
};
