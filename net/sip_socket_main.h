// What stands behind the SIP socket facade: the UDP socket and the TCP and TLS
// transports, whose events it forwards to the facade with their transport type.
#pragma once

#include "net/sip_socket.h"
#include "net/stream_transport.h"
#include "net/udp_socket.h"

class CKezSocketMainNET final : public CKezSocketUDP, public IKezSocketEventsNET {
  public:
    explicit CKezSocketMainNET(CKezSocketLibSIP* facade);
    ~CKezSocketMainNET() override;

    // Null for a type that is not a stream transport.
    CKezStreamTransport* Stream(int transport);

    void OnTransportAccepted(int transport, const CSocketPeerHandle& handle) override {
        m_facade->OnSocketAccepted(transport, handle);
    }
    void OnTransportConnected(int transport, const CSocketPeerHandle& handle) override {
        m_facade->OnSocketConnected(transport, handle);
    }
    void OnTransportConnectFailed(int transport, const CSocketPeerHandle& handle) override {
        m_facade->OnSocketConnectFailed(transport, handle);
    }
    void OnTransportClosed(int transport, const CSocketPeerHandle& handle) override {
        m_facade->OnSocketClosed(transport, handle);
    }
    void OnTransportData(int transport, const char* data, int length,
                         const CSocketPeerHandle& handle) override {
        m_facade->OnSocketData(transport, data, length, handle);
    }

    CKezStreamTransport m_tcp;
    CKezStreamTransport m_tls;
    std::string m_lastOpenError;

  protected:
    void OnSocketData(const CSocketPeerHandle& peer, const uint8_t* data, int length) override {
        m_facade->OnSocketData(0, reinterpret_cast<const char*>(data), length, peer);
    }

  private:
    CKezSocketLibSIP* m_facade;
};
