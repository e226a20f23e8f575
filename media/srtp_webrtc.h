#pragma once
// SRTP of one WebRTC peer, keyed from the DTLS handshake. The peer transport
// implements the eight result slots; everything runs on the peer's media thread.

#include <cstdint>
#include <memory>

namespace KezWebSRTP {

// 60 bytes exported by DTLS-SRTP: client write key, server write key, client write
// salt, server write salt (16, 16, 14, 14).
inline constexpr int kKeyMaterialBytes = 60;

class CMainSRTP;

class CKezLibSRTP {
  public:
    CKezLibSRTP();
    virtual ~CKezLibSRTP();
    CKezLibSRTP(const CKezLibSRTP&) = delete;
    CKezLibSRTP& operator=(const CKezLibSRTP&) = delete;

    // 60 bytes or more: DTLS key material (we are the client: we send with the client
    // key and receive with the server key). 1 to 59: a base64 text whose master key
    // serves both directions. Below 1, or a text without a full key: slot 1.
    void SetKeys(const uint8_t* material, int length);

    // Results go to slot 4 (protected packet) or 5.
    void ProtectRtp(const uint8_t* data, int length);
    // Results go to slots 0 / 1 (RTP) and 2 / 3 (RTCP).
    void UnprotectRtp(const uint8_t* data, int length);
    void UnprotectRtcp(const uint8_t* data, int length);

    // Deallocates the sessions, forgets the keys and frees the buffers.
    void Destroy();

  protected:
    // Slot 0: RTP packet unprotected; 1: RTP unprotect failed; 2: RTCP packet
    // unprotected; 3: RTCP unprotect failed; 4: RTP packet protected; 5: RTP protect
    // failed; 6, 7: the same pair for RTCP protection (this engine sends no RTCP).
    // Packet pointers are valid only during the call.
    virtual void OnDecodedSRTP(const uint8_t* data, int length) = 0;
    virtual void OnDecodeFailedSRTP() = 0;
    virtual void OnDecodedSRTCP(const uint8_t* data, int length) = 0;
    virtual void OnDecodeFailedSRTCP() = 0;
    virtual void OnEncodedRTP(const uint8_t* data, int length) = 0;
    virtual void OnEncodeFailedRTP() = 0;
    virtual void OnEncodedRTCP(const uint8_t* data, int length) = 0;
    virtual void OnEncodeFailedRTCP() = 0;

  private:
    friend class CMainSRTP;
    std::unique_ptr<CMainSRTP> m_pMain;
};

}  // namespace KezWebSRTP
