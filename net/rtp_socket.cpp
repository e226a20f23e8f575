/*
 * Puts a facade over one UDP socket that carries RTP. Calls go down from the facade to the socket
 * object, and received datagrams come back up through its facade pointer to the virtual
 * OnDatagramRTP. Detaching and attaching change which thread reads the socket, apart from opening
 * and closing it.
 */
#include "net/rtp_socket.h"

#include <sys/socket.h>

#include "net/local_address.h"
#include "net/socket_error.h"

CKezSocketMainUDP::~CKezSocketMainUDP() {
    CloseUDP();
}

void CKezSocketMainUDP::OnDatagramReceived(const uint8_t* data, int length, const char* address,
                                           uint32_t ipv4, int port) {
    facade_->OnDatagramRTP(data, length, address, ipv4, port);
}

bool CKezSocketMainUDP::Recreate() {
    // An existing socket is kept as it is, so calling this twice does not bind the port again.
    if (HasSocket()) return true;
    if (!OpenSocketIP(SOCK_DGRAM, listenAddress_, listenPort_)) {
        ReportSocketError(-1, -1, 267, "IOCP: " + listenAddress_, listenPort_);
        return false;
    }
    return true;
}

void CKezSocketMainUDP::DetachKeepingSocket() {
    MoveOffReadSocket();
}

bool CKezSocketMainUDP::Reattach() {
    return ReattachReadSocket(receiveSize_);
}

CKezSocketLibUDP::CKezSocketLibUDP() : socket_(std::make_unique<CKezSocketMainUDP>(this)) {}

CKezSocketLibUDP::~CKezSocketLibUDP() {
    socket_->CloseUDP();
}

bool CKezSocketLibUDP::OpenSocket(const std::string& listenAddress, int port, bool attach) {
    return socket_->OpenUDP(listenAddress, port, attach, kRtpReceiveSize);
}

void CKezSocketLibUDP::CloseSocket() {
    socket_->CloseUDP();
}

bool CKezSocketLibUDP::SendTo(const void* data, int length, uint32_t ipv4, int port) {
    return socket_->SendDatagramToIPv4(data, length, ipv4, port);
}

void CKezSocketLibUDP::GetLocalAddress(const std::string& destination, std::string& address,
                                       int& port) const {
    address = LocalAddressToward(socket_->GetListenAddress(), destination);
    port = socket_->GetListenPort();
}

void CKezSocketLibUDP::DetachSocket() {
    socket_->DetachKeepingSocket();
}

void CKezSocketLibUDP::AttachSocket(int mode) {
    if (mode == 0) {
        socket_->Reattach();
    } else if (mode == 1 && socket_->IsOpen()) {
        // Recreate returns early while a socket exists, so mode 1 opens one only when IsOpen is
        // true but HasSocket is false. Any other mode does nothing.
        socket_->Recreate();
    }
}
