#pragma once
// SRTP of one SIP call, keyed by SDES: an inbound half that unprotects what the caller
// sends and an outbound half that protects what we send. Used only on the call's media
// thread.

#include "media/srtp_session.h"

#include <cstdint>

class CKezLibSRTP {
  public:
    CKezLibSRTP() = default;
    CKezLibSRTP(const CKezLibSRTP&) = delete;
    CKezLibSRTP& operator=(const CKezLibSRTP&) = delete;

    // Decode a base64 inline key into the half. A text that does not hold a full
    // 30-byte master key and salt leaves the half without a key and returns false.
    // The key already in use keeps its session (see ReplaceKeys).
    bool SetOutboundKey(const char* base64Key);
    bool SetInboundKey(const char* base64Key);

    // Remote media: the local key (null or empty: none) becomes the outbound key and
    // the remote key the inbound key. A half whose key is unchanged keeps its libsrtp
    // session, so a long call keeps its rollover counter across re-INVITEs; a half
    // whose key changed or went away is dropped.
    void ReplaceKeys(const char* localKey, const char* remoteKey);

    bool HasOutboundKey() const { return m_outbound.HasKey(); }
    bool HasInboundKey() const { return m_inbound.HasKey(); }

    // Protect an RTP packet for sending. On false the packet must not be sent.
    // `out` stays valid until the next Protect.
    bool Protect(const uint8_t* data, int length, const uint8_t*& out, int& outLength);
    // Unprotect a received SRTP packet. On false the datagram is dropped.
    // `out` stays valid until the next Unprotect.
    bool Unprotect(const uint8_t* data, int length, const uint8_t*& out, int& outLength);

    // Drops both sessions and both keys and frees the buffers.
    void Reset();

    // libsrtp status of the last failed Protect / Unprotect (0 when none was involved).
    int GetLastProtectStatus() const { return m_outbound.GetLastStatus(); }
    int GetLastUnprotectStatus() const { return m_inbound.GetLastStatus(); }

    // The media engine's start and stop of the library: one reference of the
    // process-wide owner each.
    static bool StartLibrary();
    static void StopLibrary();

  private:
    static bool SetHalfKey(KezMediaSRTP::CSessionSRTP& half, const char* base64Key);

    KezMediaSRTP::CSessionSRTP m_inbound{KezMediaSRTP::DirectionSRTP::Inbound};
    KezMediaSRTP::CSessionSRTP m_outbound{KezMediaSRTP::DirectionSRTP::Outbound};
};
