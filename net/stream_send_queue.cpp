/*
 * Keeps unsent bytes as a first-in, first-out list of chunks: Push adds at the back, while
 * FlushToSocket sends from the front and Advance drops what was taken.
 */
#include "net/stream_send_queue.h"

#include <sys/socket.h>
#include <cerrno>

bool CStreamSendQueue::Push(const void* data, size_t len) {
    if (len == 0) return true;
    // Subtracting avoids overflow in the sum: with limit 100 and 90 queued, 20 more fails as 90 >
    // 80.
    if (len > m_limit || m_bytes > m_limit - len) return false;
    m_chunks.emplace_back(static_cast<const char*>(data), len);
    m_bytes += len;
    return true;
}

void CStreamSendQueue::Clear() {
    m_chunks.clear();
    m_offset = 0;
    m_bytes = 0;
}

// Needs a non-empty queue and n no larger than FrontSize(), since at most one chunk is dropped.
void CStreamSendQueue::Advance(size_t n) {
    m_offset += n;
    m_bytes -= n;
    if (m_offset >= m_chunks.front().size()) {
        m_chunks.pop_front();
        m_offset = 0;
    }
}

EStreamFlush CStreamSendQueue::FlushToSocket(int fd, int* sysError) {
    while (!Empty()) {
        ssize_t n = ::send(fd, FrontData(), FrontSize(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            Advance(size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return EStreamFlush::Blocked;
        // A zero return sets no errno, so EPIPE stands in.
        if (sysError) *sysError = n < 0 ? errno : EPIPE;
        return EStreamFlush::Failed;
    }
    return EStreamFlush::Done;
}
