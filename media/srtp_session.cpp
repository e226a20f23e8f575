/*
 * Runs RTP and RTCP packets through libsrtp for one direction. The packet calls all go through
 * Run, which checks the length, creates the session from the stored key if there is none, copies
 * the packet into the buffer and lets libsrtp rewrite it there. Without a key set first, packets
 * are refused. A live session holds one reference on the library, taken in CreateSession and given
 * back in FreeSession, so the two must stay paired.
 */
#include "media/srtp_session.h"

#include "media/srtp_library.h"

#include <srtp2/srtp.h>

#include <string.h>

#include <cstring>

namespace KezMediaSRTP {

CSessionSRTP::~CSessionSRTP() {
    FreeSession();
    // A plain memset on a dying object may be optimised away; explicit_bzero is not.
    explicit_bzero(m_key, sizeof m_key);
}

void CSessionSRTP::SetKey(const uint8_t (&keySalt)[kMasterKeySaltBytes]) {
    if (m_bKeySet && std::memcmp(m_key, keySalt, sizeof m_key) == 0) return;
    FreeSession();
    std::memcpy(m_key, keySalt, sizeof m_key);
    m_bKeySet = true;
}

void CSessionSRTP::Reset() {
    FreeSession();
    explicit_bzero(m_key, sizeof m_key);
    m_bKeySet = false;
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<uint8_t>().swap(m_buffer);
}

// The session is deallocated before its reference is released, because the last release shuts
// libsrtp down. The null check keeps a repeated call from lowering the count twice.
void CSessionSRTP::FreeSession() {
    if (!m_pSession) return;
    srtp_dealloc(m_pSession);
    m_pSession = nullptr;
    ReleaseSessionLibrarySRTP();
}

bool CSessionSRTP::CreateSession() {
    if (m_pSession) return true;
    if (!m_bKeySet) return false;
    // The session keeps libsrtp alive for as long as it exists.
    if (!AcquireSessionLibrarySRTP()) return false;
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    policy.ssrc.type = m_direction == DirectionSRTP::Inbound ? ssrc_any_inbound : ssrc_any_outbound;
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.key = m_key;
    policy.window_size = kReplayWindowSRTP;
    // RFC 2833 end-of-event packets are sent three times with one sequence number.
    policy.allow_repeat_tx = m_direction == DirectionSRTP::Outbound ? 1 : 0;
    policy.next = nullptr;
    srtp_t session = nullptr;
    const srtp_err_status_t status = srtp_create(&session, &policy);
    // The reference taken above must be given back here, since FreeSession returns early while
    // m_pSession is null.
    if (status != srtp_err_status_ok) {
        m_nLastStatus = status;
        if (session) srtp_dealloc(session);
        ReleaseSessionLibrarySRTP();
        return false;
    }
    m_pSession = session;
    return true;
}

// The buffer only grows until Reset. `data` must not be a packet returned by an earlier call, as
// resize can move that memory and memcpy forbids overlap.
uint8_t* CSessionSRTP::Stage(const uint8_t* data, int length, std::size_t capacity) {
    if (m_buffer.size() < capacity) m_buffer.resize(capacity);
    std::memcpy(m_buffer.data(), data, static_cast<std::size_t>(length));
    return m_buffer.data();
}

namespace {

bool LengthAccepted(const uint8_t* data, int length) {
    return data != nullptr && length > 0 && length <= kMaxPacketSRTP;
}

}  // namespace

bool CSessionSRTP::ProtectRtp(const uint8_t* data, int length, const uint8_t*& out, int& outLength) {
    return Run(OperationSRTP::ProtectRtp, data, length, out, outLength);
}

bool CSessionSRTP::UnprotectRtp(const uint8_t* data, int length, const uint8_t*& out, int& outLength) {
    return Run(OperationSRTP::UnprotectRtp, data, length, out, outLength);
}

bool CSessionSRTP::UnprotectRtcp(const uint8_t* data, int length, const uint8_t*& out, int& outLength) {
    return Run(OperationSRTP::UnprotectRtcp, data, length, out, outLength);
}

bool CSessionSRTP::Run(OperationSRTP operation, const uint8_t* data, int length, const uint8_t*& out,
                       int& outLength) {
    m_nLastStatus = 0;
    if (!LengthAccepted(data, length) || !CreateSession()) return false;
    // Protecting appends the authentication tag; unprotecting only shortens the packet.
    const std::size_t capacity = operation == OperationSRTP::ProtectRtp
                                     ? 2 * static_cast<std::size_t>(length) + 64
                                     : static_cast<std::size_t>(length) + 64;
    uint8_t* packet = Stage(data, length, capacity);
    // libsrtp reads the input length from len and writes the result length back: with the default
    // 10-byte tag a 172-byte packet becomes 182, within the 408 bytes staged.
    int len = length;
    srtp_err_status_t status = srtp_err_status_ok;
    switch (operation) {
        case OperationSRTP::ProtectRtp:
            status = srtp_protect(m_pSession, packet, &len);
            break;
        case OperationSRTP::UnprotectRtp:
            status = srtp_unprotect(m_pSession, packet, &len);
            break;
        case OperationSRTP::UnprotectRtcp:
            status = srtp_unprotect_rtcp(m_pSession, packet, &len);
            break;
    }
    if (status != srtp_err_status_ok) {
        m_nLastStatus = status;
        return false;
    }
    out = packet;
    outLength = len;
    return true;
}

}  // namespace KezMediaSRTP
