#pragma once
// One direction of an SRTP context: a master key, the libsrtp session made from it on
// first use, and the staging buffer packets are protected or unprotected in.
//
// Both the SIP side (SDES keys) and the WebRTC side (DTLS-exported keys) are built from
// two of these, one per direction.

#include <cstdint>
#include <vector>

struct srtp_ctx_t_;

namespace KezMediaSRTP {

// AES_CM_128_HMAC_SHA1_80: 16-byte master key followed by a 14-byte master salt.
inline constexpr int kMasterKeyBytes = 16;
inline constexpr int kMasterSaltBytes = 14;
inline constexpr int kMasterKeySaltBytes = kMasterKeyBytes + kMasterSaltBytes;
// Largest packet accepted: a UDP datagram. Anything longer is refused instead of
// growing the staging buffer without bound.
inline constexpr int kMaxPacketSRTP = 65535;
inline constexpr unsigned long kReplayWindowSRTP = 128;

enum class DirectionSRTP { Inbound, Outbound };

class CSessionSRTP {
  public:
    explicit CSessionSRTP(DirectionSRTP direction) : m_direction(direction) {}
    ~CSessionSRTP();
    CSessionSRTP(const CSessionSRTP&) = delete;
    CSessionSRTP& operator=(const CSessionSRTP&) = delete;

    // Sets the master key and salt. The same key as the one in use keeps the live
    // session, so its rollover counter and replay window carry on across an SDP
    // update; a different key drops the session and the next packet re-keys.
    void SetKey(const uint8_t (&keySalt)[kMasterKeySaltBytes]);
    // Drops the session and the key and frees the buffer.
    void Reset();

    bool HasKey() const { return m_bKeySet; }
    bool IsCreated() const { return m_pSession != nullptr; }
    const uint8_t* GetKey() const { return m_key; }

    // Each returns true with `out`/`outLength` pointing into this object's buffer
    // (valid until the next call), or false: no key, session creation failed, bad
    // length, or libsrtp refused the packet (authentication, replay).
    bool ProtectRtp(const uint8_t* data, int length, const uint8_t*& out, int& outLength);
    bool UnprotectRtp(const uint8_t* data, int length, const uint8_t*& out, int& outLength);
    bool UnprotectRtcp(const uint8_t* data, int length, const uint8_t*& out, int& outLength);

    // libsrtp's status of the last failed call (0 when the failure was ours).
    int GetLastStatus() const { return m_nLastStatus; }

  private:
    enum class OperationSRTP { ProtectRtp, UnprotectRtp, UnprotectRtcp };
    bool Run(OperationSRTP operation, const uint8_t* data, int length, const uint8_t*& out, int& outLength);
    bool CreateSession();
    void FreeSession();
    uint8_t* Stage(const uint8_t* data, int length, std::size_t capacity);

    DirectionSRTP m_direction;
    uint8_t m_key[kMasterKeySaltBytes] = {};
    bool m_bKeySet = false;
    srtp_ctx_t_* m_pSession = nullptr;
    std::vector<uint8_t> m_buffer;
    int m_nLastStatus = 0;
};

}  // namespace KezMediaSRTP
