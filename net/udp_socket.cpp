/*
 * Sends and receives UDP datagrams on top of an asynchronous I/O base. A template fills in the
 * base's read and write requests, and the socket classes below it open, attach and close the
 * descriptor. Attaching binds the descriptor and issues a read record; a finished read arrives in
 * OnReadDone, which passes the datagram on to OnDatagramReceived, where the SIP socket wraps the
 * sender in a peer handle. A send first tries to go straight from the caller's buffer and
 * otherwise becomes a queued record that owns a copy.
 */
#include "net/udp_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/ipv4.h"
#include "net/socket_error.h"

namespace KezSocket {

using KezAsync::CKezAsyncOverlapped;
using KezAsync::CKezAsyncParamLibIOCP;

// Copies the payload, so the caller's buffer may go away while the send waits. A negative length
// gives an empty payload.
CAsyncSocketWriteDataIOCP::CAsyncSocketWriteDataIOCP(const void* d, int length)
    : data(static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + (length > 0 ? length : 0)) {
    to.sin_family = AF_INET;
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::IssueRead(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* b, bool& issued,
                                        int& sysError) {
    if (DatagramSocket() < 0) {
        issued = false;
        sysError = EBADF;
        return;
    }
    auto* r = static_cast<CAsyncSocketReadDataIOCP*>(b);
    r->fromLength = sizeof r->from;
    // The request points into the record, so the record has to stay alive until the read
    // completes; the same holds for writes below.
    ov->data = r->buffer.data();
    ov->size = static_cast<std::size_t>(r->length);
    ov->address = &r->from;
    issued = true;
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::IssueWrite(CKezAsyncOverlapped* ov, CKezAsyncParamLibIOCP* b, bool& issued,
                                         int& sysError) {
    auto* w = static_cast<CAsyncSocketWriteDataIOCP*>(b);
    if (DatagramSocket() < 0) {
        issued = false;
        sysError = EBADF;
        return;
    }
    // 0.0.0.0 would reach this host on Linux: a destination that did not resolve is
    // never sent to.
    if (w->to.sin_addr.s_addr == 0) {
        issued = false;
        sysError = EDESTADDRREQ;
        return;
    }
    ov->data = w->data.data();
    ov->size = w->data.size();
    ov->address = &w->to;
    ov->addressLength = w->toLength;
    issued = true;
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::OnReadDone(CKezAsyncOverlapped*, uint32_t bytes, CKezAsyncParamLibIOCP* b) {
    auto* r = static_cast<CAsyncSocketReadDataIOCP*>(b);
    // Keeps room for the terminating zero: a read that fills the buffer loses its last byte, so
    // 1500 bytes in a 1500-byte buffer are passed on as 1499. The buffer must hold at least one
    // byte.
    const std::size_t n = bytes < r->buffer.size() ? bytes : r->buffer.size() - 1;
    r->buffer[n] = 0;
    const uint32_t ip = r->from.sin_addr.s_addr;
    // The address text is rebuilt only when the sender's IP differs from that of the previous
    // datagram. senderText_ is therefore shared between datagrams, and a receiver that needs it
    // later must copy it.
    if (!senderKnown_ || ip != senderIp_) {
        in_addr a{};
        a.s_addr = ip;
        if (!inet_ntop(AF_INET, &a, senderText_, sizeof senderText_)) senderText_[0] = '\0';
        senderIp_ = ip;
        senderKnown_ = true;
    }
    OnDatagramReceived(r->buffer.data(), static_cast<int>(n), senderText_, ip, ntohs(r->from.sin_port));
}

// Tells whether a read failure should be reported. Oversized datagrams are all counted but
// reported at most once a second: drops at 0, 0.4 and 1.2 seconds count as three and report the
// first and the third.
template <class Copy>
bool CAsyncSocketIOCPT<Copy>::CountReadFailure(int sysError) {
    if (sysError != EMSGSIZE) return true;
    oversizeDrops_.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (oversizeReported_ && now - lastOversizeReport_ < std::chrono::seconds(1)) return false;
    oversizeReported_ = true;
    lastOversizeReport_ = now;
    return true;
}

template <class Copy>
bool CAsyncSocketIOCPT<Copy>::AttachReadSocket(int receiveSize) {
    const int fd = DatagramSocket();
    if (fd < 0 || !this->BindHandleIOCP(fd)) return false;
    auto* record = new CAsyncSocketReadDataIOCP(receiveSize);
    if (!this->ReadAsyncIOCP(record)) {
        // A refused read leaves the record with this method, and the binding is undone so that a
        // later attach starts afresh.
        delete record;
        this->DetachHandleIOCP(fd);
        return false;
    }
    attached_ = true;
    return true;
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::DetachReadSocket() {
    // Needs the descriptor, so it has to run before the socket is closed.
    if (attached_) this->DetachHandleIOCP(DatagramSocket());
    attached_ = false;
    movedOff_ = false;
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::MoveOffReadSocket() {
    if (!attached_) return;
    DetachReadSocket();
    // Set after the detach, which clears this flag.
    movedOff_ = true;
}

template <class Copy>
bool CAsyncSocketIOCPT<Copy>::ReattachReadSocket(int receiveSize) {
    if (attached_ || DatagramSocket() < 0) return false;
    // Datagrams that piled up while the socket was moved off are stale and thrown away; a socket
    // that was not moved off keeps its backlog.
    if (movedOff_) DrainSocket();
    movedOff_ = false;
    return AttachReadSocket(receiveSize);
}

template <class Copy>
void CAsyncSocketIOCPT<Copy>::DrainSocket() {
    const int fd = DatagramSocket();
    if (fd < 0) return;
    // One byte is enough: receiving on a datagram socket removes the whole datagram and drops what
    // does not fit. The loop ends at would-block or another error, but retries after EINTR.
    char sink[1];
    // Bounded: a flood arriving meanwhile must not keep the thread here.
    for (int i = 0; i < 100000; ++i)
        if (recv(fd, sink, sizeof sink, MSG_DONTWAIT | MSG_TRUNC) < 0 && errno != EINTR) break;
}

// Takes ownership of the record: on failure it is deleted here, so the caller must not touch it
// after either result.
template <class Copy>
bool CAsyncSocketIOCPT<Copy>::SendRecord(CAsyncSocketWriteDataIOCP* record) {
    if (this->WriteAsyncIOCP(record)) return true;
    delete record;
    return false;
}

template <class Copy>
bool CAsyncSocketIOCPT<Copy>::SendDatagramToText(const void* data, int length, const std::string& address,
                                                 int port) {
    uint32_t a = 0;
    // An unresolved name goes on as address 0, which skips the direct send; IssueWrite refuses
    // that address with EDESTADDRREQ, so the failure takes the same route as other queued sends.
    if (!ResolveIPv4(address, &a)) return SendDatagramToNumber(data, length, 0, 0);
    return SendDatagramToNumber(data, length, a, port);
}

template <class Copy>
bool CAsyncSocketIOCPT<Copy>::SendDatagramToNumber(const void* data, int length, uint32_t ipv4, int port) {
    uint32_t a = ipv4;
    // An address with all bits set is replaced by whatever ResolveIPv4 gives for an empty text, or
    // by 0 when it gives nothing.
    if (ipv4 == 0xFFFFFFFFu && !ResolveIPv4("", &a)) a = 0;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = a;
    to.sin_port = htons(static_cast<uint16_t>(port));
    // The steady path: straight from the caller's buffer, no record. A destination that
    // did not resolve, and a send that must wait, take the queued way below.
    if (a != 0 && DatagramSocket() >= 0 && length > 0) {
        int err = 0;
        switch (this->TryWriteNowIOCP(data, static_cast<std::size_t>(length), &to, sizeof to, err)) {
            case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kSent:
                return true;
            case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kFailed: {
                // Reported as a queued send would be: with the datagram and its destination.
                CAsyncSocketWriteDataIOCP failed(data, length);
                failed.to = to;
                KezAsync::CKezAsyncOverlapped ov;
                ov.isWrite = true;
                this->CallWriteFailed(&ov, err, &failed);
                return false;
            }
            case KezAsync::CKezAsyncLibIOCPT<Copy>::WriteNow::kQueue:
                break;
        }
    }
    // Reached with address 0, a closed socket, an empty payload, or a direct send that would have
    // to wait.
    auto* w = new CAsyncSocketWriteDataIOCP(data, length);
    w->to = to;
    return SendRecord(w);
}

// The template bodies are in this source file, so every variant used elsewhere has to be
// instantiated here.
template class CAsyncSocketIOCPT<KezRuntime::CopyGlobal>;
template class CAsyncSocketIOCPT<KezRuntime::CopyWebRTC>;

}  // namespace KezSocket

// ---- global UDP socket ----

CKezSocketPeerSysUDP::~CKezSocketPeerSysUDP() {
    CloseUDP();
}

bool CKezSocketPeerSysUDP::OpenUDP(const std::string& address, int port, bool attach, int receiveSize) {
    CloseUDP();
    listenPort_ = port;
    listenAddress_ = address;
    if (!OpenSocketIP(SOCK_DGRAM, address, port)) {
        CloseUDP();
        return false;
    }
    // With these values the port is chosen at bind time, so the real one is read back from the
    // socket. Only the port is taken over; listenAddress_ stays as requested.
    if (port == 0 || port == -1) {
        std::string bound;
        int chosen = 0;
        if (!GetLocalName(bound, chosen)) {
            CloseUDP();
            return false;
        }
        listenPort_ = chosen;
    }
    open_ = true;
    receiveSize_ = receiveSize;
    if (attach && !AttachReadUDP(receiveSize)) {
        ReportSocketError(-1, 0, 291, "", 0);
        CloseUDP();
        return false;
    }
    return true;
}

bool CKezSocketPeerSysUDP::AttachReadUDP(int receiveSize) {
    // A second attach is refused before receiveSize_ changes, so the stored size stays that of the
    // running read.
    if (attached_) return false;
    receiveSize_ = receiveSize;
    return AttachReadSocket(receiveSize);
}

void CKezSocketPeerSysUDP::SendDatagramTo(const void* data, int length, const std::string& address,
                                          int port) {
    SendDatagramToText(data, length, address, port);
}

bool CKezSocketPeerSysUDP::SendDatagramToIPv4(const void* data, int length, uint32_t ipv4, int port) {
    return SendDatagramToNumber(data, length, ipv4, port);
}

void CKezSocketPeerSysUDP::CloseUDP() {
    DetachReadSocket();
    open_ = false;
    CloseSocketIP();
}

void CKezSocketPeerSysUDP::OnReadError(int32_t code, int sysError, const char*,
                                       KezAsync::CKezAsyncParamLibIOCP* b) {
    if (!CountReadFailure(sysError)) return;
    // The sender is known only through the record, so without one the error is reported with no
    // address and port -1.
    if (sysError == EMSGSIZE && b) {
        // The sender of the datagram that did not fit, so that an operator can find it.
        auto* r = static_cast<KezSocket::CAsyncSocketReadDataIOCP*>(b);
        char text[kIPv4BufferSize] = {};
        IPv4ToBuffer(r->from.sin_addr.s_addr, text);
        ReportSocketError(0, sysError, code, text, ntohs(r->from.sin_port));
        return;
    }
    ReportSocketError(0, sysError, code, "", -1);
}

void CKezSocketPeerSysUDP::OnWriteError(int32_t code, int sysError, const char*,
                                        KezAsync::CKezAsyncParamLibIOCP* b) {
    // Relies on a write record, which both the direct and the queued path of SendDatagramToNumber
    // supply.
    auto* w = static_cast<KezSocket::CAsyncSocketWriteDataIOCP*>(b);
    char text[kIPv4BufferSize] = {};
    IPv4ToBuffer(w->to.sin_addr.s_addr, text);
    ReportSocketError(0, sysError, code, text, ntohs(w->to.sin_port));
}

// ---- SIP UDP socket ----

CKezSocketUDP::~CKezSocketUDP() {
    // Runs while this class's part still exists, so DetachAll is included; the base destructor
    // then closes again and finds nothing attached.
    CloseUDP();
}

bool CKezSocketUDP::OpenUDP(const std::string& address, int port, bool attach, int receiveSize) {
    DetachAll();
    return CKezSocketPeerSysUDP::OpenUDP(address, port, attach, receiveSize);
}

void CKezSocketUDP::CloseUDP() {
    DetachAll();
    CKezSocketPeerSysUDP::CloseUDP();
}

CSocketPeerHandle CKezSocketUDP::CapturePeer(const std::string& address, int port) {
    uint32_t a = 0;
    // An unresolved address still yields a handle, with number 0 beside the original text.
    if (!ResolveIPv4(address, &a)) a = 0;
    return CSocketPeerHandle(new CSocketPeerRecord(a, address, port, 0, this), connectionId_);
}

void CKezSocketUDP::OnDatagramReceived(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                                       int port) {
    // Each datagram gets a new record, even from a repeated sender, while connectionId_ is the
    // socket's own and also used by CapturePeer.
    CSocketPeerHandle peer(new CSocketPeerRecord(ipv4, address, port, 0, this), connectionId_);
    OnSocketData(peer, data, length);
}
