#pragma once
// The bottom of a call's media socket: the RTP socket of the call with its SRTP session
// pair. Datagrams arrive here on the media thread the socket is attached to; SRTP is
// removed before anything else looks at them.

#include <cstdint>

#include "media/srtp_sip.h"
#include "net/rtp_socket.h"

class CSocketSRTP : public CKezSocketLibUDP {
  public:
    CSocketSRTP() = default;
    // Closes the socket first, so that no datagram reaches the layers being destroyed. A
    // class above that may be destroyed on another thread than the socket's must close
    // it in its own destructor.
    ~CSocketSRTP() override;

    // Remote media's SDES keys (null or empty: none): the local key protects what is
    // sent, the remote key authenticates and decrypts what arrives. Unchanged keys keep
    // their sessions (and rollover counters).
    void ReplaceKeysSRTP(const char* localKey, const char* remoteKey);
    // Drops both sessions and keys.
    void ResetSRTP() { srtp_.Reset(); }
    bool HasInboundKeySRTP() const { return srtp_.HasInboundKey(); }
    bool HasOutboundKeySRTP() const { return srtp_.HasOutboundKey(); }

    void OnDatagramRTP(const uint8_t* data, int length, const char* address, uint32_t ipv4, int port) final;

  protected:
    // A datagram after SRTP removal; `authenticated` when an inbound key is set (it
    // then passed libsrtp's authentication and replay check).
    virtual void OnDatagramClearRTP(const uint8_t* data, int32_t length, uint32_t ipv4, int32_t port,
                                    bool authenticated) = 0;
    // Protects a packet to send when an outbound key is set, else hands it back as it
    // is. False: the packet must not be sent. `out` is valid until the next call.
    bool ProtectRTP(const uint8_t* data, int32_t length, const uint8_t*& out, int32_t& outLength);

  private:
    CKezLibSRTP srtp_;
};
