#include "net/stream_framing.h"

#include <cstring>

namespace {

constexpr std::string_view kHeadEnd = "\r\n\r\n";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// Reads the Content-Length of a complete head (start line, header lines, no final empty
// line). Header names are matched only at line starts; folded continuation lines belong
// to the header above them.
EStreamFrameErrorSIP ReadContentLength(std::string_view head, size_t limit, uint64_t& length) {
    bool found = false;
    std::string value;  // the logical value of the header being read, folds joined
    bool inLength = false;

    auto finishHeader = [&]() -> EStreamFrameErrorSIP {
        if (!inLength) return EStreamFrameErrorSIP::None;
        inLength = false;
        std::string_view v = TrimBlanks(value);
        if (v.empty()) return EStreamFrameErrorSIP::BadLength;
        uint64_t n = 0;
        for (char c : v) {
            if (c < '0' || c > '9') return EStreamFrameErrorSIP::BadLength;
            n = n * 10 + uint64_t(c - '0');
            // Anything at or past the limit is refused, so the sum cannot overflow.
            if (n >= limit) return EStreamFrameErrorSIP::TooLong;
        }
        if (found && n != length) return EStreamFrameErrorSIP::ConflictLength;
        found = true;
        length = n;
        return EStreamFrameErrorSIP::None;
    };

    size_t pos = head.find("\r\n");  // skip the start line
    while (pos != std::string_view::npos) {
        pos += 2;
        size_t end = head.find("\r\n", pos);
        std::string_view line =
            head.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end;
        if (!line.empty() && IsBlank(line.front())) {
            if (inLength) {
                value.push_back(' ');
                value.append(line);
            }
            continue;
        }
        if (EStreamFrameErrorSIP e = finishHeader(); e != EStreamFrameErrorSIP::None) return e;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view name = TrimBlanks(line.substr(0, colon));
        if (EqualsNoCase(name, "content-length") || EqualsNoCase(name, "l")) {
            inLength = true;
            value.assign(line.substr(colon + 1));
        }
    }
    if (EStreamFrameErrorSIP e = finishHeader(); e != EStreamFrameErrorSIP::None) return e;
    return found ? EStreamFrameErrorSIP::None : EStreamFrameErrorSIP::NoLength;
}

}  // namespace

const char* StreamFrameErrorText(EStreamFrameErrorSIP error) {
    switch (error) {
        case EStreamFrameErrorSIP::None:
            return "no error";
        case EStreamFrameErrorSIP::TooLong:
            return "SIP message over the stream size limit";
        case EStreamFrameErrorSIP::NoLength:
            return "SIP message on a stream without Content-Length";
        case EStreamFrameErrorSIP::BadLength:
            return "malformed Content-Length";
        case EStreamFrameErrorSIP::ConflictLength:
            return "conflicting Content-Length headers";
    }
    return "unknown framing error";
}

void CStreamBufferSIP::Append(const void* data, size_t len) {
    if (len == 0) return;
    // Reclaim the consumed prefix before growing, so a long-lived connection's buffer
    // stays about as large as the biggest backlog it ever held.
    if (m_start > 0 && (m_start >= m_bytes.size() / 2 || m_bytes.size() + len > m_bytes.capacity())) {
        m_bytes.erase(0, m_start);
        m_start = 0;
    }
    m_bytes.append(static_cast<const char*>(data), len);
}

void CStreamBufferSIP::Consume(size_t len) {
    m_start += len;
    m_scanned = 0;
    m_msgLen = 0;
    if (m_start >= m_bytes.size()) {
        m_bytes.clear();
        m_start = 0;
    }
}

void CStreamBufferSIP::Clear() {
    m_bytes.clear();
    m_bytes.shrink_to_fit();
    m_start = 0;
    m_scanned = 0;
    m_msgLen = 0;
}

EStreamFrameSIP ExtractStreamMsgSIP(CStreamBufferSIP& buffer, std::string& msg, EStreamFrameErrorSIP* error,
                                    size_t limit) {
    auto fail = [&](EStreamFrameErrorSIP e) {
        if (error) *error = e;
        return EStreamFrameSIP::Error;
    };

    // Keep-alives: a ping is "\r\n\r\n", a pong "\r\n". No message starts with CR LF, so
    // every leading pair is consumed, whole or split across reads.
    std::string_view data = buffer.View();
    size_t crlf = 0;
    while (crlf + 1 < data.size() && data[crlf] == '\r' && data[crlf + 1] == '\n') crlf += 2;
    if (crlf > 0) {
        buffer.Consume(crlf);
        data = buffer.View();
    }
    if (data.empty()) return EStreamFrameSIP::NeedMore;

    if (buffer.m_msgLen == 0) {
        // Resume the search a little before where the last one stopped, in case the
        // terminator was split across reads.
        size_t from = buffer.m_scanned >= 3 ? buffer.m_scanned - 3 : 0;
        size_t end = data.find(kHeadEnd, from);
        if (end == std::string_view::npos) {
            if (data.size() >= limit) return fail(EStreamFrameErrorSIP::TooLong);
            buffer.m_scanned = data.size();
            return EStreamFrameSIP::NeedMore;
        }
        size_t headLen = end + kHeadEnd.size();
        if (headLen >= limit) return fail(EStreamFrameErrorSIP::TooLong);
        uint64_t bodyLen = 0;
        if (EStreamFrameErrorSIP e = ReadContentLength(data.substr(0, end), limit, bodyLen);
            e != EStreamFrameErrorSIP::None)
            return fail(e);
        uint64_t total = uint64_t(headLen) + bodyLen;
        if (total >= limit) return fail(EStreamFrameErrorSIP::TooLong);
        buffer.m_msgLen = size_t(total);
    }

    if (data.size() < buffer.m_msgLen) return EStreamFrameSIP::NeedMore;
    msg.assign(data.data(), buffer.m_msgLen);
    buffer.Consume(buffer.m_msgLen);
    return EStreamFrameSIP::Message;
}
