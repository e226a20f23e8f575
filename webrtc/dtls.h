#pragma once
// The DTLS 1.2 endpoint of one WebRTC peer: always the client, over memory buffers.
// Received datagrams are fed in; the records OpenSSL writes come out one per datagram
// through the record callback, for the transport to send. When the handshake is done
// and the service's certificate matches the SDP fingerprint, 60 bytes of DTLS-SRTP key
// material are handed over. Used only on the peer's media thread, which must have
// called CreateThreadContextsDTLS.
//
// OpenSSL resends a lost flight only when asked. On a WebRTC dispatcher thread the
// endpoint follows OpenSSL's deadline with the thread's timer by itself; on any other
// thread the owner waits for GetTimeoutDTLS and calls HandleTimeoutDTLS.

#include <cstdint>
#include <memory>

namespace KezWebDTLS {

inline constexpr int kKeyMaterialDTLS = 60;
// Largest datagram payload the endpoint writes; memory buffers have no path MTU.
inline constexpr int kMtuDTLS = 1200;

class CMainDTLS;

class CKezLibDTLS {
  public:
    CKezLibDTLS();
    virtual ~CKezLibDTLS();
    CKezLibDTLS(const CKezLibDTLS&) = delete;
    CKezLibDTLS& operator=(const CKezLibDTLS&) = delete;

    // The a=fingerprint of the SDP answer (hash-function name, digest text). A value
    // that cannot be read leaves no fingerprint, and the handshake then fails.
    void SetRemoteFingerprintDTLS(const char* hashName, const char* digestText);

    // Frees any previous connection and sends the first flight.
    void StartHandshakeDTLS();
    // A received datagram during the handshake. Datagrams that are not DTLS records
    // (first byte outside 20..63) are ignored.
    void FeedDTLS(const uint8_t* data, int length);

    // Milliseconds until HandleTimeoutDTLS is due (0: now), or -1 when no
    // retransmission is pending.
    int64_t GetTimeoutDTLS() const;
    // Resends the last flight when its timer has run out. A handshake that has run
    // out of retransmissions fails.
    void HandleTimeoutDTLS();

    // Application data after the handshake: the packet as one record. False when
    // there is no finished connection or OpenSSL refused it.
    bool WriteDTLS(const uint8_t* data, int length);
    // After the handshake: feeds a datagram (none when `data` is null) and reads
    // application data into `out`. Returns the bytes read, 0 when there is nothing
    // (call again with null data until it returns 0 or less: one datagram may hold
    // several records), -1 when the connection is closed or broken.
    int ReadDTLS(const uint8_t* data, int length, uint8_t* out, int capacity);

    // Frees the connection and both buffers.
    void ResetDTLS();

    bool IsHandshakeDoneDTLS() const;
    bool HasConnectionDTLS() const;

  protected:
    // In order: handshake completed with the key material (client write key, server
    // write key, client salt, server salt); handshake failed; a client record to send
    // as one datagram; a server record (no endpoint takes the server role).
    // A callback may reset the endpoint.
    virtual void OnCompletedDTLS(const uint8_t* keyMaterial, int length) = 0;
    virtual void OnFailedDTLS(const char* reason) = 0;
    virtual void OnClientRecordDTLS(const uint8_t* data, int length) = 0;
    virtual void OnServerRecordDTLS(const uint8_t* data, int length) = 0;

  private:
    friend class CMainDTLS;
    std::unique_ptr<CMainDTLS> m_pMain;
};

}  // namespace KezWebDTLS
