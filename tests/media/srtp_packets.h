#pragma once
// RTP packets and a bare libsrtp reference peer for the SRTP tests.

#include <srtp2/srtp.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace KezTestSRTP {

inline std::vector<uint8_t> MakeRtp(uint16_t seq, uint32_t timestamp, uint32_t ssrc, std::size_t payloadBytes,
                                    uint8_t payloadType = 0) {
    std::vector<uint8_t> p(12 + payloadBytes);
    p[0] = 0x80;
    p[1] = payloadType;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    for (std::size_t i = 0; i < payloadBytes; ++i) p[12 + i] = static_cast<uint8_t>(i * 7 + seq);
    return p;
}

// An RTCP receiver report with no report blocks.
inline std::vector<uint8_t> MakeRtcp(uint32_t ssrc) {
    std::vector<uint8_t> p = {0x80, 201, 0, 1, 0, 0, 0, 0};
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    return p;
}

// A libsrtp session made directly from the default policy, one direction, as a caller
// without our layer makes it; null when libsrtp refuses.
inline srtp_t DirectSessionSRTP(const uint8_t* key, bool outbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.key = const_cast<uint8_t*>(key);
    policy.window_size = 128;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    srtp_t s = nullptr;
    return srtp_create(&s, &policy) == srtp_err_status_ok ? s : nullptr;
}

// libsrtp called directly, one direction, as the far end of a call.
class CReferenceSRTP {
  public:
    CReferenceSRTP(const uint8_t* keySalt, bool outbound)
        : m_session(DirectSessionSRTP(keySalt, outbound)), m_ok(m_session != nullptr) {}
    ~CReferenceSRTP() {
        if (m_session) srtp_dealloc(m_session);
    }
    bool ok() const { return m_ok; }

    bool Protect(std::vector<uint8_t>& packet) {
        int len = static_cast<int>(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN);
        if (srtp_protect(m_session, packet.data(), &len) != srtp_err_status_ok) return false;
        packet.resize(static_cast<std::size_t>(len));
        return true;
    }
    bool ProtectRtcp(std::vector<uint8_t>& packet) {
        int len = static_cast<int>(packet.size());
        packet.resize(packet.size() + SRTP_MAX_TRAILER_LEN + 4);
        if (srtp_protect_rtcp(m_session, packet.data(), &len) != srtp_err_status_ok) return false;
        packet.resize(static_cast<std::size_t>(len));
        return true;
    }
    bool Unprotect(std::vector<uint8_t>& packet) {
        int len = static_cast<int>(packet.size());
        if (srtp_unprotect(m_session, packet.data(), &len) != srtp_err_status_ok) return false;
        packet.resize(static_cast<std::size_t>(len));
        return true;
    }

  private:
    srtp_t m_session = nullptr;
    bool m_ok = false;
};

}  // namespace KezTestSRTP
