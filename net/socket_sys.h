#pragma once
// The system socket that every transport shares: create, bind, non-blocking mode,
// connect, and network events from the owning thread's loop.

#include <netinet/in.h>

#include <cstdint>
#include <string>

namespace KezPlatform {
class ThreadLoop;
}

// Network event bits, as the stream sockets select them.
enum SocketNetworkEvent : uint32_t {
    kNetRead = 1u << 0,
    kNetWrite = 1u << 1,
    kNetAccept = 1u << 3,
    kNetConnect = 1u << 4,
    kNetClose = 1u << 5,
};

// How opening a bound socket went, for the callers that map it to their own codes.
enum class SocketOpenStage { Ok, Create, Resolve, Bind };

// socket(AF_INET, type) with close-on-exec, bound to `address` ("" = any) and `port`
// (-1 or 0 = any), then made non-blocking. Never sets SO_REUSEADDR: the port
// allocators rely on "in use". On failure nothing stays open and `sysError` is errno.
int OpenBoundSocket(int type, const std::string& address, int port, SocketOpenStage& stage, int& sysError);

// Fills an IPv4 socket address; false when the text does not resolve.
bool MakeSocketAddress(const std::string& address, int port, sockaddr_in& out);

class CKezSocketSysIP {
  public:
    CKezSocketSysIP() = default;
    virtual ~CKezSocketSysIP();
    CKezSocketSysIP(const CKezSocketSysIP&) = delete;
    CKezSocketSysIP& operator=(const CKezSocketSysIP&) = delete;

    int GetSocket() const { return socket_; }
    bool HasSocket() const { return socket_ >= 0; }

    // Closes the socket held so far, then opens and binds a new one. Reports (transport
    // -1, the given address and port): 267 when socket() fails, 264 when the address
    // does not resolve, 265 when it is not available here, 267 for access denied and
    // other bind failures; an address in use reports nothing and records 266.
    bool OpenSocketIP(int type, const std::string& address, int port);

    // Watches the socket on the calling thread's loop for the kNet* events of `mask`;
    // 268 is reported when that fails.
    bool SelectEvents(const std::string& address, int port, uint32_t mask);
    // Takes an accepted socket in place of the one held so far and selects its events.
    bool AttachAccepted(int acceptedSocket, uint32_t mask);
    // Starts a non-blocking connect; false without a socket, for an address that does
    // not resolve, or when connect fails at once.
    bool ConnectTo(const std::string& address, int port);
    bool GetLocalName(std::string& address, int& port) const;
    bool GetPeerName(std::string& address, uint32_t& ipv4, int& port) const;
    // SO_SNDBUF then SO_RCVBUF; -1 leaves one unchanged. False without a socket.
    bool SetSocketBuffers(int sendSize, int receiveSize);
    // Stops watching and closes the socket.
    void CloseSocketIP();

  protected:
    // Events of the selected socket, on the thread that selected them. Pending data is
    // delivered (kNetRead) before the close that follows it.
    virtual void OnNetworkEvents(uint32_t events);
    virtual void OnSocketConnected() {}
    virtual void OnSocketConnectFailed(int /*sysError*/) {}
    virtual void OnSocketReadable() {}
    virtual void OnSocketClosed() {}
    virtual void OnSocketAcceptable() {}

    // Takes over an fd opened elsewhere (closing the one held so far).
    void AdoptSocket(int fd);
    // Gives up the fd without closing it.
    int ReleaseSocket();

  private:
    void OnLoopEvents(uint32_t fdEvents);
    void StopWatching();

    int socket_ = -1;
    KezPlatform::ThreadLoop* loop_ = nullptr;
    uint32_t mask_ = 0;
    bool connecting_ = false;
};
