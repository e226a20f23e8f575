/*
 * Feeds SDES keys into the two halves of a SIP call, then sends packets through the outbound half
 * and receives through the inbound one. Both key setters share SetHalfKey, which decodes the text
 * and either keys the half or resets it. A packet call fails until its half has a key.
 */
#include "media/srtp_sip.h"

#include "media/sdes_key.h"
#include "media/srtp_library.h"

#include <string.h>

#include <cstring>

using KezMediaSRTP::CSessionSRTP;
using KezMediaSRTP::kMasterKeySaltBytes;

namespace {

// Inline keys of other suites or with trailing parameters may decode to more; only the
// first 30 bytes are the AES_CM_128 master key and salt.
constexpr int kKeyFieldBytes = 120;

}  // namespace

bool CKezLibSRTP::SetHalfKey(CSessionSRTP& half, const char* base64Key) {
    uint8_t field[kKeyFieldBytes];
    const int n = DecodeKeyBase64(base64Key, field, kKeyFieldBytes);
    // A full key needs 30 bytes, which is 40 base64 characters. With 29 the half loses its former
    // key too, so it cannot go on with a stale one.
    if (n < kMasterKeySaltBytes) {
        explicit_bzero(field, sizeof field);
        half.Reset();
        return false;
    }
    uint8_t keySalt[kMasterKeySaltBytes];
    std::memcpy(keySalt, field, sizeof keySalt);
    half.SetKey(keySalt);
    // Key bytes are not left behind on the stack.
    explicit_bzero(field, sizeof field);
    explicit_bzero(keySalt, sizeof keySalt);
    return true;
}

bool CKezLibSRTP::SetOutboundKey(const char* base64Key) {
    return SetHalfKey(m_outbound, base64Key);
}

bool CKezLibSRTP::SetInboundKey(const char* base64Key) {
    return SetHalfKey(m_inbound, base64Key);
}

// The setter results can be ignored here, because SetHalfKey has already reset a half whose text
// does not decode.
void CKezLibSRTP::ReplaceKeys(const char* localKey, const char* remoteKey) {
    if (localKey && *localKey)
        SetOutboundKey(localKey);
    else
        m_outbound.Reset();
    if (remoteKey && *remoteKey)
        SetInboundKey(remoteKey);
    else
        m_inbound.Reset();
}

bool CKezLibSRTP::Protect(const uint8_t* data, int length, const uint8_t*& out, int& outLength) {
    return m_outbound.ProtectRtp(data, length, out, outLength);
}

bool CKezLibSRTP::Unprotect(const uint8_t* data, int length, const uint8_t*& out, int& outLength) {
    return m_inbound.UnprotectRtp(data, length, out, outLength);
}

void CKezLibSRTP::Reset() {
    m_inbound.Reset();
    m_outbound.Reset();
}

bool CKezLibSRTP::StartLibrary() {
    return KezMediaSRTP::StartLibrarySRTP();
}

void CKezLibSRTP::StopLibrary() {
    KezMediaSRTP::StopLibrarySRTP();
}
