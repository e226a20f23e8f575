#pragma once
// The system socket that every transport shares: create, bind, non-blocking mode, the
// address helpers, and the one mapping from a failed open to the code it reports.
// Readiness is the business of the owners (the completion layer for datagrams, the stream
// socket objects for TCP and TLS), each on its own thread's loop.

#include <netinet/in.h>

#include <cstdint>
#include <string>

// How opening a bound socket went, for the callers that map it to their own codes.
enum class SocketOpenStage { Ok, Create, Resolve, Bind };

// socket(AF_INET, type) with close-on-exec, bound to `address` ("" = any) and `port`
// (-1 or 0 = any), then made non-blocking. `reuseAddress` sets SO_REUSEADDR before the
// bind, which TCP and TLS listeners need to take their port back while connections they
// closed are in TIME_WAIT; UDP never sets it (the port allocators rely on "in use"). On
// failure nothing stays open and `sysError` is errno.
int OpenBoundSocket(int type, const std::string& address, int port, SocketOpenStage& stage, int& sysError,
                    bool reuseAddress = false);

// Fills an IPv4 socket address; false when the text does not resolve.
bool MakeSocketAddress(const std::string& address, int port, sockaddr_in& out);

// What a failed open comes down to, whatever the codes a transport gives it.
enum class SocketOpenFailure {
    None,
    CannotCreate,  // socket() or the non-blocking mode failed
    Unresolved,    // the address text does not resolve
    NotAvailable,  // the address is not one of this host's
    InUse,         // the address and port are taken
    Refused,       // access denied and every other bind failure
};
SocketOpenFailure ClassifyOpenFailure(SocketOpenStage stage, int sysError);

// The SIP side's codes for a failed open, reported through the socket error report with
// the transport given (-1 for none): 267 when the socket cannot be made, 264 when the
// address does not resolve, 265 when it is not available here, 267 with the system error
// for access denied and any other bind failure. An address in use is recorded as 266 and
// not reported: the port allocators meet it all the time.
void ReportOpenFailure(int transport, SocketOpenStage stage, int sysError, const std::string& address,
                       int port);

class CKezSocketSysIP {
  public:
    CKezSocketSysIP() = default;
    virtual ~CKezSocketSysIP();
    CKezSocketSysIP(const CKezSocketSysIP&) = delete;
    CKezSocketSysIP& operator=(const CKezSocketSysIP&) = delete;

    int GetSocket() const { return socket_; }
    bool HasSocket() const { return socket_ >= 0; }

    // Closes the socket held so far, then opens and binds a new one. A failure is
    // reported (transport -1, the given address and port) as ReportOpenFailure says.
    bool OpenSocketIP(int type, const std::string& address, int port);
    bool GetLocalName(std::string& address, int& port) const;
    bool GetPeerName(std::string& address, uint32_t& ipv4, int& port) const;
    // SO_SNDBUF then SO_RCVBUF; -1 leaves one unchanged. False without a socket.
    bool SetSocketBuffers(int sendSize, int receiveSize);
    void CloseSocketIP();

  private:
    int socket_ = -1;
};
