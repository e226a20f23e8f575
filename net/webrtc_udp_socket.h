#pragma once
// The UDP socket of a WebRTC peer (STUN, DTLS, SRTP, SCTP over DTLS). It belongs to the
// WebRTC runtime copy and moves with its peer between WebRTC media threads: it is
// attached on the thread that takes the peer and detached when the peer leaves, keeping
// its fd and port across the move.

#include <cstdint>
#include <string>

#include "net/udp_socket.h"
#include "runtime/thread_shift.h"

namespace KezSocketWebRTC {

inline constexpr int kWebRTCReceiveSize = 4096;

// The peer transport that owns the socket; its one slot receives datagrams.
class CKezSocketLibUDP {
  public:
    virtual void OnDatagramUDP(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                               int port) = 0;

  protected:
    ~CKezSocketLibUDP() = default;
};

// A member of its peer's shift group: made on the peer's thread, it moves with the peer.
class CKezSocketMainUDP final : public KezSocket::CAsyncSocketIOCPT<KezRuntime::CopyWebRTC>,
                                public KezSystemWebRTC::CKezThreadShiftUI {
  public:
    explicit CKezSocketMainUDP(CKezSocketLibUDP* owner) : owner_(owner) {}
    ~CKezSocketMainUDP() override;
    CKezSocketMainUDP(const CKezSocketMainUDP&) = delete;
    CKezSocketMainUDP& operator=(const CKezSocketMainUDP&) = delete;

    // Closes the socket held so far and binds a new one. Failures keep 301 (address not
    // available), 302 (in use, no notification) or 303 (anything else, access denied
    // included) as the last error; 301 and 303 are also posted as code notifications.
    bool BindSocketUDP(const std::string& listenAddress, int port);
    int GetLastErrorCode() const { return lastError_; }
    int GetSocket() const { return socket_; }
    bool GetLocalName(std::string& address, int& port) const;
    bool SetSocketBuffers(int sendSize, int receiveSize);

    // On the thread that takes the peer: attach and start receiving (after a move,
    // datagrams that arrived while no thread read the socket are dropped first).
    void OnAttach() override;
    // When the peer leaves its thread: detach from its loop. The socket stays open and
    // keeps its port for the next thread; CloseSocket (or the destructor) closes it.
    void OnDetach() override;
    bool IsAttached() const { return attached_; }

    bool SendToIPv4(const void* data, int length, uint32_t ipv4, int port);
    void SendTo(const void* data, int length, const std::string& address, int port);
    void CloseSocket();

  protected:
    int DatagramSocket() const override { return socket_; }
    void OnDatagramReceived(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                            int port) override;
    void OnReadError(int32_t code, int sysError, const char* text,
                     KezAsync::CKezAsyncParamLibIOCP* b) override;
    void OnWriteError(int32_t code, int sysError, const char* text,
                      KezAsync::CKezAsyncParamLibIOCP* b) override;

  private:
    CKezSocketLibUDP* owner_;
    int socket_ = -1;
    int lastError_ = 0;
};

}  // namespace KezSocketWebRTC
