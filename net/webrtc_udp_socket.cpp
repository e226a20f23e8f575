/*
 * Opens, moves and closes the datagram socket of a WebRTC peer and joins it to the receive and
 * send machinery of its base class. BindSocketUDP makes the socket without starting to receive;
 * OnAttach starts that on the thread that takes the peer, and OnDetach stops it while the
 * descriptor stays open. Received datagrams go straight to the owner, and failed reads and writes
 * become WebRTC error reports.
 */
#include "net/webrtc_udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/ipv4.h"
#include "net/socket_error.h"

namespace KezSocketWebRTC {

CKezSocketMainUDP::~CKezSocketMainUDP() {
    CloseSocket();
}

// Leaves the loop before closing, because a closed descriptor number can be handed out again at
// once. Storing -1 makes a repeated call close nothing.
void CKezSocketMainUDP::CloseSocket() {
    DetachReadSocket();
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

bool CKezSocketMainUDP::BindSocketUDP(const std::string& listenAddress, int port) {
    CloseSocket();
    SocketOpenStage stage;
    int err = 0;
    const int fd = OpenBoundSocket(SOCK_DGRAM, listenAddress, port, stage, err);
    if (fd >= 0) {
        socket_ = fd;
        lastError_ = 0;
        return true;
    }
    const SocketOpenFailure failure = ClassifyOpenFailure(stage, err);
    if (failure == SocketOpenFailure::InUse) {
        lastError_ = 302;  // the port allocator moves on to the next port
        return false;
    }
    lastError_ = failure == SocketOpenFailure::NotAvailable ? 301 : 303;
    PostSocketErrorCodeWebRTC(lastError_);
    return false;
}

bool CKezSocketMainUDP::GetLocalName(std::string& address, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // Asks the kernel instead of remembering the bind arguments, so a port the kernel chose is
    // reported as its real number.
    if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    port = ntohs(sa.sin_port);
    return IPv4ToText(sa.sin_addr.s_addr, address);
}

bool CKezSocketMainUDP::SetSocketBuffers(int sendSize, int receiveSize) {
    if (socket_ < 0) return false;
    // -1 leaves that buffer as it is. The sizes are requests: true tells only that a socket is
    // open.
    if (sendSize != -1) setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (receiveSize != -1) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    return true;
}

void CKezSocketMainUDP::OnAttach() {
    // Without a bound socket, or when already attached, this does nothing, so a repeated call does
    // not attach twice.
    if (socket_ >= 0 && !attached_) ReattachReadSocket(kWebRTCReceiveSize);
}

void CKezSocketMainUDP::OnDetach() {
    // The peer moves on with the same port: its candidates stay valid.
    MoveOffReadSocket();
}

bool CKezSocketMainUDP::SendToIPv4(const void* data, int length, uint32_t ipv4, int port) {
    return SendDatagramToNumber(data, length, ipv4, port);
}

void CKezSocketMainUDP::SendTo(const void* data, int length, const std::string& address, int port) {
    SendDatagramToText(data, length, address, port);
}

void CKezSocketMainUDP::OnDatagramReceived(const uint8_t* data, int length, const char* address,
                                           uint32_t ipv4, int port) {
    if (owner_) owner_->OnDatagramUDP(data, length, address, ipv4, port);
}

void CKezSocketMainUDP::OnReadError(int32_t code, int sysError, const char* text,
                                    KezAsync::CKezAsyncParamLibIOCP*) {
    if (!CountReadFailure(sysError)) return;
    // A failed read has no destination to name, hence the empty address and port -1.
    ReportSocketErrorWebRTC(sysError, code, text, "", -1);
}

void CKezSocketMainUDP::OnWriteError(int32_t code, int sysError, const char* text,
                                     KezAsync::CKezAsyncParamLibIOCP* b) {
    // The cast relies on failed writes arriving with their send record, whose address and port are
    // in network byte order.
    auto* w = static_cast<KezSocket::CAsyncSocketWriteDataIOCP*>(b);
    char addr[kIPv4BufferSize] = {};
    IPv4ToBuffer(w->to.sin_addr.s_addr, addr);
    ReportSocketErrorWebRTC(sysError, code, text, addr, ntohs(w->to.sin_port));
}

}  // namespace KezSocketWebRTC
