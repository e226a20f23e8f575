#pragma once
// UDP sockets whose datagrams are received and sent on the loop of the thread that
// attached them. The SIP transport, the RTP sockets of calls and the WebRTC sockets of
// AI peers are built on this; they differ in their receive size and in what they do
// with a datagram.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "net/async_iocp.h"
#include "net/socket_peer.h"
#include "net/socket_sys.h"

namespace KezSocket {

// The receive buffer of a socket: reused for its whole life.
class CAsyncSocketReadDataIOCP : public KezAsync::CKezAsyncParamLibIOCP {
  public:
    explicit CAsyncSocketReadDataIOCP(int receiveSize)
        : buffer(static_cast<std::size_t>(receiveSize) + 1), length(receiveSize) {}
    std::vector<uint8_t> buffer;  // room for a 0 byte after the data
    int length;
    sockaddr_in from{};
    socklen_t fromLength = sizeof(sockaddr_in);
};

// One datagram to send: its own copy of the data and its destination.
class CAsyncSocketWriteDataIOCP : public KezAsync::CKezAsyncParamLibIOCP {
  public:
    CAsyncSocketWriteDataIOCP(const void* data, int length);
    std::vector<uint8_t> data;
    sockaddr_in to{};
    socklen_t toLength = sizeof(sockaddr_in);
};

// The datagram machinery over one runtime copy's completion layer.
template <class Copy>
class CAsyncSocketIOCPT : public KezAsync::CKezAsyncOwnerT<Copy> {
  public:
    // Datagrams dropped because they were longer than the receive record.
    uint64_t GetOversizeDrops() const { return oversizeDrops_.load(std::memory_order_relaxed); }

    void OnReadDone(KezAsync::CKezAsyncOverlapped* ov, uint32_t bytes,
                    KezAsync::CKezAsyncParamLibIOCP* b) override;
    void IssueRead(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                   int& sysError) override;
    void IssueWrite(KezAsync::CKezAsyncOverlapped* ov, KezAsync::CKezAsyncParamLibIOCP* b, bool& issued,
                    int& sysError) override;

  protected:
    ~CAsyncSocketIOCPT() = default;
    virtual int DatagramSocket() const = 0;
    // One datagram with a 0 byte after it, on the attached thread.
    virtual void OnDatagramReceived(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                                    int port) = 0;

    // Puts the socket on the calling thread's loop and starts receiving.
    bool AttachReadSocket(int receiveSize);
    void DetachReadSocket();
    // A socket that moves to another thread leaves this one's loop but stays open, so it
    // keeps its port; re-attached on the next thread, it first drops what arrived while
    // no thread read it (stale media).
    void MoveOffReadSocket();
    bool ReattachReadSocket(int receiveSize);
    // Reads and drops what waits on the socket (datagrams queued while no thread read it).
    void DrainSocket();
    // Issues one send; the record is freed either way.
    bool SendRecord(CAsyncSocketWriteDataIOCP* record);
    // One datagram to an address text, resolved for this datagram, or to a number in
    // network byte order (0xFFFFFFFF: the address of an empty text). A destination that
    // does not resolve stays 0.0.0.0 port 0, which is never sent to: the send fails and
    // is reported.
    bool SendDatagramToText(const void* data, int length, const std::string& address, int port);
    bool SendDatagramToNumber(const void* data, int length, uint32_t ipv4, int port);

    // Counts a read that failed with `sysError`; false when it is an oversized datagram
    // that is not to be reported now. A peer can send those as fast as it likes, so they
    // are reported at most once a second per socket (the count keeps every one).
    bool CountReadFailure(int sysError);

    bool attached_ = false;

  private:
    bool movedOff_ = false;  // left its loop with the socket kept open
    // The text of the last sender's address: a stream comes from one sender, so its
    // address is compared as a number and written as text only when it changes.
    uint32_t senderIp_ = 0;
    bool senderKnown_ = false;
    char senderText_[INET_ADDRSTRLEN] = {};
    std::atomic<uint64_t> oversizeDrops_{0};
    std::chrono::steady_clock::time_point lastOversizeReport_{};
    bool oversizeReported_ = false;
};

extern template class CAsyncSocketIOCPT<KezRuntime::CopyGlobal>;
extern template class CAsyncSocketIOCPT<KezRuntime::CopyWebRTC>;

}  // namespace KezSocket

// The UDP socket of the global runtime (SIP and RTP).
class CKezSocketPeerSysUDP : public KezSocket::CAsyncSocketIOCPT<KezRuntime::CopyGlobal>,
                             public CKezSocketSysIP {
  public:
    CKezSocketPeerSysUDP() = default;
    ~CKezSocketPeerSysUDP() override;

    // Detaches and closes first, then opens on `address` ("" = any) and `port` (0 or -1 =
    // any, replaced by the port chosen). With `attach` it starts receiving on the
    // calling thread (291 is reported when that fails).
    bool OpenUDP(const std::string& address, int port, bool attach, int receiveSize);
    bool AttachReadUDP(int receiveSize);
    // To an address text, resolved for every datagram; one that does not resolve (or is
    // 0.0.0.0) is never sent and is reported as a failed send.
    void SendDatagramTo(const void* data, int length, const std::string& address, int port);
    // To a number in network byte order; 0xFFFFFFFF stands for the address of an empty text.
    bool SendDatagramToIPv4(const void* data, int length, uint32_t ipv4, int port);
    void CloseUDP();

    bool IsOpen() const { return open_; }
    bool IsAttached() const { return attached_; }
    const std::string& GetListenAddress() const { return listenAddress_; }
    int GetListenPort() const { return listenPort_; }
    int GetReceiveSize() const { return receiveSize_; }

  protected:
    int DatagramSocket() const override { return GetSocket(); }
    void OnReadError(int32_t code, int sysError, const char* text,
                     KezAsync::CKezAsyncParamLibIOCP* b) override;
    void OnWriteError(int32_t code, int sysError, const char* text,
                      KezAsync::CKezAsyncParamLibIOCP* b) override;

    std::string listenAddress_;
    int listenPort_ = -1;
    bool open_ = false;
    int receiveSize_ = 4096;
};

// The SIP transport's UDP socket: every datagram gets a peer record owned by this socket.
class CKezSocketUDP : public CKezSocketPeerSysUDP, public CKezSocketAddrAccess {
  public:
    explicit CKezSocketUDP(int64_t connectionId = 0) : connectionId_(connectionId) {}
    ~CKezSocketUDP() override;

    bool OpenUDP(const std::string& address, int port, bool attach, int receiveSize);
    void CloseUDP();

    int64_t GetConnectionId() const { return connectionId_; }
    void SetConnectionId(int64_t id) { connectionId_ = id; }
    // A handle of a record for a peer this socket sends to.
    CSocketPeerHandle CapturePeer(const std::string& address, int port);

    void Send(const void* data, int length, const std::string& address, int port) override {
        SendDatagramTo(data, length, address, port);
    }
    bool Connect() override { return true; }

  protected:
    // One received datagram with the handle of its sender (transport 0, unpinned).
    virtual void OnSocketData(const CSocketPeerHandle& peer, const uint8_t* data, int length) = 0;
    void OnDatagramReceived(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                            int port) override;

  private:
    int64_t connectionId_;
};
