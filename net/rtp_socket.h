#pragma once
// The RTP socket of a SIP call. The media engine opens it without attaching, then
// attaches it on the media thread that runs the call; a call that moves to another
// media thread detaches and re-attaches it there. The socket keeps its fd and port
// across the move; datagrams that arrived while no thread read it are stale and are
// dropped on re-attach.

#include <cstdint>
#include <memory>
#include <string>

#include "net/udp_socket.h"

inline constexpr int kRtpReceiveSize = 2048;

class CKezSocketLibUDP;

// The UDP socket behind the facade, with a pointer back to it.
class CKezSocketMainUDP final : public CKezSocketPeerSysUDP {
  public:
    explicit CKezSocketMainUDP(CKezSocketLibUDP* facade) : facade_(facade) {}
    ~CKezSocketMainUDP() override;

    // Re-creates the socket at the kept address and port after it was closed.
    bool Recreate();
    void DetachKeepingSocket();
    bool Reattach();

  protected:
    void OnDatagramReceived(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                            int port) override;

  private:
    CKezSocketLibUDP* facade_;
};

// Closing from another thread detaches the socket on its own thread; a derived media
// socket that may be destroyed elsewhere calls CloseSocket first in its own destructor,
// so that no datagram reaches it half destroyed.
class CKezSocketLibUDP {
  public:
    CKezSocketLibUDP();
    virtual ~CKezSocketLibUDP();
    CKezSocketLibUDP(const CKezSocketLibUDP&) = delete;
    CKezSocketLibUDP& operator=(const CKezSocketLibUDP&) = delete;

    // Every derived media socket receives its datagrams here (a 0 byte follows the data).
    virtual void OnDatagramRTP(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                               int port) = 0;

    bool OpenSocket(const std::string& listenAddress, int port, bool attach);
    void CloseSocket();
    bool SendTo(const void* data, int length, uint32_t ipv4, int port);
    // The bound address and port; an any-address is replaced by the first local address
    // toward `destination`.
    void GetLocalAddress(const std::string& destination, std::string& address, int& port) const;
    // Leaves the calling thread's loop; the socket stays open and keeps its port.
    void DetachSocket();
    // Mode 0: attach on the calling thread (dropping stale datagrams). Mode 1: make sure
    // the socket exists at the kept address and port, without attaching; 267 with the
    // address "IOCP: <address>" is reported when it cannot be bound again.
    void AttachSocket(int mode);

    bool IsOpen() const { return socket_->IsOpen(); }
    bool IsAttached() const { return socket_->IsAttached(); }
    int GetPort() const { return socket_->GetListenPort(); }

  private:
    std::unique_ptr<CKezSocketMainUDP> socket_;
};
