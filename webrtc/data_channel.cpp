/*
 * Opens a data channel over an SCTP association and turns its text messages into UTF-16.
 * OnAssociationUp sends our OPEN; OnDelivery joins the parts of a message and hands it to
 * OnMessage, which answers an OPEN and delivers text through the actions interface. One buffer
 * serves all streams, so the parts of a message must arrive without parts of another between them.
 */
#include "webrtc/data_channel.h"

#include "runtime/utf_text.h"

#include <cstring>

namespace KezWebRTC {

std::vector<uint8_t> BuildOpenDCEP(std::string_view label) {
    // The length field has 16 bits, so a longer label is cut. Our 15-character label gives 27
    // bytes, with 0 and 15 at offsets 8 and 9.
    const std::size_t n = label.size() > 0xFFFF ? 0xFFFF : label.size();
    std::vector<uint8_t> open(12 + n, 0);
    open[0] = kOpenDCEP;
    open[1] = 0x00;  // reliable, ordered
    // priority 0, reliability parameter 0
    open[8] = static_cast<uint8_t>(n >> 8);
    open[9] = static_cast<uint8_t>(n);
    // protocol length 0
    if (n) std::memcpy(open.data() + 12, label.data(), n);
    return open;
}

void CDataChannelSCTP::OnAssociationUp() {
    m_stream = kOwnStreamSCTP;
    m_bOpen = false;
    m_bOpenSent = false;
    const std::vector<uint8_t> open = BuildOpenDCEP(kChannelLabelSCTP);
    if (m_actions.SendControlSCTP(m_stream, open.data(), open.size()))
        m_bOpenSent = true;
    else
        m_actions.ReportErrorSCTP(401);
}

void CDataChannelSCTP::Reset() {
    m_stream = kOwnStreamSCTP;
    m_bOpen = false;
    m_bOpenSent = false;
    m_partial.clear();
    m_partial.shrink_to_fit();
    m_bDiscarding = false;
}

void CDataChannelSCTP::OnDelivery(const uint8_t* data, std::size_t length, uint16_t stream, uint32_t ppid,
                                  bool endOfRecord) {
    if (!data && length) return;
    if (!m_bDiscarding && m_partial.empty() && endOfRecord) {
        OnMessage(data, length, stream, ppid);  // whole in one delivery: no copy
        return;
    }
    if (!m_bDiscarding) {
        // Subtracting cannot wrap, since m_partial never exceeds the cap. With 3 MiB held, 1 MiB
        // more fits and one further byte drops the message.
        if (length > kMaxMessageSCTP - m_partial.size()) {
            // The rest is skipped up to its end of record, or the tail would pass as a new
            // message.
            m_bDiscarding = true;
            m_partial.clear();
            m_partial.shrink_to_fit();
        } else {
            m_partial.insert(m_partial.end(), data, data + length);
        }
    }
    if (!endOfRecord) return;
    if (m_bDiscarding) {
        ++m_dropped;
        m_bDiscarding = false;
        return;
    }
    std::vector<uint8_t> message;
    // Emptied before the callback, so a Reset from inside it cannot free the bytes being read.
    message.swap(m_partial);
    OnMessage(message.data(), message.size(), stream, ppid);
}

void CDataChannelSCTP::OnMessage(const uint8_t* data, std::size_t length, uint16_t stream, uint32_t ppid) {
    if (ppid == kPpidControlSCTP) {
        if (length == 0) return;
        if (data[0] == kOpenDCEP) {
            // The service opened a channel: acknowledge it on the stream it came on.
            const uint8_t ack = kAckDCEP;
            if (!m_actions.SendControlSCTP(stream, &ack, 1)) m_actions.ReportErrorSCTP(404);
        } else if (data[0] == kAckDCEP) {
            if (m_bOpenSent) m_bOpen = true;
        }
        return;
    }
    if (ppid != kPpidTextSCTP) return;
    const auto* text = reinterpret_cast<const char*>(data);
    const void* nul = length ? std::memchr(text, 0, length) : nullptr;
    const std::size_t bytes = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - text) : length;
    // The first pass only measures, and is negative for invalid UTF-8; the second fills the
    // buffer.
    const std::ptrdiff_t units = Utf8ToUtf16(text, bytes);
    if (units < 0) {
        ++m_dropped;
        return;
    }
    if (units == 0) return;
    m_text.resize(static_cast<std::size_t>(units));
    Utf8ToUtf16(text, bytes, m_text.data());
    m_actions.DeliverTextSCTP(m_text.data(), m_text.size());
}

}  // namespace KezWebRTC
