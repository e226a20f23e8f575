// The one object through which the SIP side uses the network: the UDP socket and the TCP
// and TLS transports, peer handles for destinations, sends, the local address to advertise,
// and five transport events. The facade belongs to the thread that made it (the SIP server
// thread): every event is raised there, and every operation is called there, except the
// sends (SendToPeer, SendTo), which any thread may make: one made elsewhere is handed to
// the owning thread with a copy of the data and goes out from there, in the order that
// thread made its sends. A send that cannot be handed over is reported as 290.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/socket_peer.h"

class CKezSocketMainNET;

class CKezSocketLibSIP {
  public:
    CKezSocketLibSIP();
    virtual ~CKezSocketLibSIP();
    CKezSocketLibSIP(const CKezSocketLibSIP&) = delete;
    CKezSocketLibSIP& operator=(const CKezSocketLibSIP&) = delete;

    // Nothing to start on this platform; kept so callers read the same everywhere.
    static void StartupWinsock();
    static int32_t GetLastSocketErrorCode();

    // 0 UDP, 1 TCP, 2 TLS (the certificate: PEM text, a file path, or empty for the
    // generated default). Opening an open transport closes it first.
    bool OpenSocket(int transport, const std::string& address, int port, const std::string& certText);
    // 0, 1, 2, or -1 for all (UDP first). No events for what it closes.
    void CloseSocket(int transport);
    bool SetBufferSizes(int transport, int sendSize, int receiveSize);

    bool CapturePeer(int transport, const std::string& address, int port, CSocketPeerHandle& handle);
    bool ConnectPeer(const CSocketPeerHandle& handle);
    // Lets go of the connection a pinned handle owns (closing it); other handles are left alone.
    void UnpinPeer(CSocketPeerHandle& handle);
    void SendToPeer(const CSocketPeerHandle& handle, const void* data, int length);
    void SendTo(int transport, const void* data, int length, const std::string& address, int port);
    bool GetLocalAddressForPeer(const CSocketPeerHandle& handle, const std::string& destination,
                                std::string& address, int& port);
    bool GetLocalAddress(int transport, const std::string& destination, std::string& address, int& port);

    // Why the last TLS open failed (the certificate problem), for the error the caller shows.
    const std::string& GetLastOpenErrorText() const;

    // The five events, on the owning thread. The handle is valid for the call; copy it to
    // keep the peer. Stream data is one complete SIP message, bounded by its length.
    virtual void OnSocketAccepted(int transport, const CSocketPeerHandle& handle);
    virtual void OnSocketConnected(int transport, const CSocketPeerHandle& handle);
    virtual void OnSocketConnectFailed(int transport, const CSocketPeerHandle& handle);
    virtual void OnSocketClosed(int transport, const CSocketPeerHandle& handle);
    virtual void OnSocketData(int transport, const char* data, int length, const CSocketPeerHandle& handle);

    CKezSocketMainNET& Main() { return *m_main; }

    struct OwnerLink;

  private:
    // True on the owning thread (and on any thread for a facade made off a loop).
    bool OnOwnerThread() const;

    std::unique_ptr<CKezSocketMainNET> m_main;
    std::shared_ptr<OwnerLink> m_link;
};
