// Cutting a TCP or TLS byte stream into whole SIP messages.
//
// A stream carries SIP messages back to back; each one is a head ending in an empty line
// followed by exactly Content-Length bytes of body. Anything that makes the boundary of a
// message uncertain (no length, a malformed or conflicting length, a message over the size
// limit) is a framing error: the connection must be closed, because any guess would feed
// the rest of the stream to the parser misaligned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// No SIP message of this many bytes or more is accepted over a stream.
inline constexpr size_t kStreamMsgLimitSIP = 10000;

enum class EStreamFrameSIP {
    Message,   // one complete message was cut from the buffer
    NeedMore,  // the buffer holds no complete message yet; it is kept
    Error,     // the stream cannot be framed; the connection must be closed
};

// Why a stream could not be framed.
enum class EStreamFrameErrorSIP {
    None,
    TooLong,         // head or whole message reaches the size limit
    NoLength,        // a complete head without a Content-Length header
    BadLength,       // a value that is not plain decimal digits (negative, empty, junk)
    ConflictLength,  // two Content-Length headers with different values
};

const char* StreamFrameErrorText(EStreamFrameErrorSIP error);

// Received bytes not yet cut into messages. Grows by appending and shrinks from the front;
// the consumed prefix is reclaimed lazily so cutting a message costs no move of the rest.
class CStreamBufferSIP {
  public:
    void Append(const void* data, size_t len);
    std::string_view View() const { return std::string_view(m_bytes).substr(m_start); }
    size_t Size() const { return m_bytes.size() - m_start; }
    bool Empty() const { return Size() == 0; }
    void Consume(size_t len);
    void Clear();
    size_t Capacity() const { return m_bytes.capacity(); }

  private:
    friend EStreamFrameSIP ExtractStreamMsgSIP(CStreamBufferSIP&, std::string&, EStreamFrameErrorSIP*,
                                               size_t);
    std::string m_bytes;
    size_t m_start = 0;
    // Progress kept between calls so a message arriving byte by byte is scanned once:
    // bytes of the current head already searched for its end, and the length of the
    // current message once its head has been read (0 while unknown).
    size_t m_scanned = 0;
    size_t m_msgLen = 0;
};

// Cuts the first complete message off the front of the buffer. Leading CRLFs (keep-alive
// pings "\r\n\r\n" and pongs "\r\n") are consumed and never form a message. On Message,
// `msg` receives a copy of the message bytes (NUL bytes included) and the buffer loses
// them. On NeedMore nothing of a message is consumed. On Error, `error` tells why and the
// buffer is left as it was; the caller drops the connection.
EStreamFrameSIP ExtractStreamMsgSIP(CStreamBufferSIP& buffer, std::string& msg,
                                    EStreamFrameErrorSIP* error = nullptr, size_t limit = kStreamMsgLimitSIP);

// The receive side of one stream connection: append what was read, then hand every
// complete message to the sink in order. Returns false (and delivers nothing more) once the
// stream cannot be framed; the caller closes the connection.
class CStreamFramerSIP {
  public:
    explicit CStreamFramerSIP(size_t limit = kStreamMsgLimitSIP) : m_limit(limit) {}

    template <class Sink>
    bool Feed(const void* data, size_t len, Sink&& sink) {
        Append(data, len);
        std::string msg;
        for (;;) {
            switch (Next(msg)) {
                case EStreamFrameSIP::Message:
                    sink(std::move(msg));
                    msg.clear();
                    break;
                case EStreamFrameSIP::NeedMore:
                    return true;
                case EStreamFrameSIP::Error:
                    return false;
            }
        }
    }

    // The same in two steps, for a reader that takes messages only as fast as it can hand
    // them on: what was appended stays buffered until Next cuts it.
    void Append(const void* data, size_t len) {
        if (m_error == EStreamFrameErrorSIP::None) m_buffer.Append(data, len);
    }
    EStreamFrameSIP Next(std::string& msg) {
        if (m_error != EStreamFrameErrorSIP::None) return EStreamFrameSIP::Error;
        EStreamFrameSIP r = ExtractStreamMsgSIP(m_buffer, msg, &m_error, m_limit);
        if (r == EStreamFrameSIP::Error) m_buffer.Clear();
        return r;
    }

    EStreamFrameErrorSIP LastError() const { return m_error; }
    size_t Pending() const { return m_buffer.Size(); }
    void Reset() {
        m_buffer.Clear();
        m_error = EStreamFrameErrorSIP::None;
    }

  private:
    CStreamBufferSIP m_buffer;
    size_t m_limit;
    EStreamFrameErrorSIP m_error = EStreamFrameErrorSIP::None;
};
