#include "net/socket_sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/ipv4.h"
#include "net/socket_error.h"
#include "platform/thread_loop.h"

bool MakeSocketAddress(const std::string& address, int port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port < 0 ? 0 : port));
    if (address.empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    uint32_t a = 0;
    if (!ResolveIPv4(address, &a)) return false;
    out.sin_addr.s_addr = a;
    return true;
}

int OpenBoundSocket(int type, const std::string& address, int port, SocketOpenStage& stage, int& sysError) {
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        stage = SocketOpenStage::Create;
        sysError = errno;
        return -1;
    }
    sockaddr_in sa;
    if (!MakeSocketAddress(address, port, sa)) {
        close(fd);
        stage = SocketOpenStage::Resolve;
        sysError = -1;
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        sysError = errno;
        close(fd);
        stage = SocketOpenStage::Bind;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        sysError = errno;
        close(fd);
        stage = SocketOpenStage::Create;
        return -1;
    }
    stage = SocketOpenStage::Ok;
    sysError = 0;
    return fd;
}

CKezSocketSysIP::~CKezSocketSysIP() {
    CloseSocketIP();
}

bool CKezSocketSysIP::OpenSocketIP(int type, const std::string& address, int port) {
    CloseSocketIP();
    SocketOpenStage stage;
    int err = 0;
    const int fd = OpenBoundSocket(type, address, port, stage, err);
    if (fd >= 0) {
        socket_ = fd;
        return true;
    }
    switch (stage) {
        case SocketOpenStage::Create:
            ReportSocketError(-1, -1, 267, address, port);
            break;
        case SocketOpenStage::Resolve:
            ReportSocketError(-1, -1, 264, address, port);
            break;
        case SocketOpenStage::Bind:
            if (err == EADDRINUSE)
                SetLastSocketErrorCode(266);  // expected by port allocators: recorded, not reported
            else if (err == EADDRNOTAVAIL)
                ReportSocketError(-1, err, 265, address, port);
            else
                ReportSocketError(-1, err, 267, address, port);  // access denied included
            break;
        case SocketOpenStage::Ok:
            break;
    }
    return false;
}

void CKezSocketSysIP::AdoptSocket(int fd) {
    CloseSocketIP();
    socket_ = fd;
}

int CKezSocketSysIP::ReleaseSocket() {
    StopWatching();
    const int fd = socket_;
    socket_ = -1;
    return fd;
}

void CKezSocketSysIP::StopWatching() {
    if (loop_ && socket_ >= 0) loop_->RemoveWatch(socket_);
    loop_ = nullptr;
    mask_ = 0;
}

void CKezSocketSysIP::CloseSocketIP() {
    StopWatching();
    connecting_ = false;
    if (socket_ >= 0) close(socket_);
    socket_ = -1;
}

namespace {

uint32_t InterestFor(uint32_t mask, bool connecting) {
    uint32_t i = 0;
    if (mask & (kNetRead | kNetAccept | kNetClose)) i |= KezPlatform::kFdRead;
    if ((mask & kNetWrite) || (connecting && (mask & kNetConnect))) i |= KezPlatform::kFdWrite;
    return i;
}

}  // namespace

bool CKezSocketSysIP::SelectEvents(const std::string& address, int port, uint32_t mask) {
    KezPlatform::ThreadLoop* loop = KezPlatform::ThreadLoop::Current();
    StopWatching();
    if (socket_ < 0 || !loop ||
        !loop->AddWatch(socket_, InterestFor(mask, connecting_), [this](uint32_t e) { OnLoopEvents(e); })) {
        ReportSocketError(-1, -1, 268, address, port);
        return false;
    }
    loop_ = loop;
    mask_ = mask;
    return true;
}

bool CKezSocketSysIP::AttachAccepted(int acceptedSocket, uint32_t mask) {
    AdoptSocket(acceptedSocket);
    const int flags = fcntl(socket_, F_GETFL);
    if (flags >= 0) fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
    if (SelectEvents("", 0, mask)) return true;
    CloseSocketIP();
    return false;
}

bool CKezSocketSysIP::ConnectTo(const std::string& address, int port) {
    if (socket_ < 0 || address.empty()) return false;
    sockaddr_in sa;
    if (!MakeSocketAddress(address, port, sa)) return false;
    if (connect(socket_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS)
        return false;
    connecting_ = true;
    if (loop_) loop_->ModifyWatch(socket_, InterestFor(mask_, true));
    return true;
}

bool CKezSocketSysIP::GetLocalName(std::string& address, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (socket_ < 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (!IPv4ToText(sa.sin_addr.s_addr, address)) return false;
    port = ntohs(sa.sin_port);
    return true;
}

bool CKezSocketSysIP::GetPeerName(std::string& address, uint32_t& ipv4, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (socket_ < 0 || getpeername(socket_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (!IPv4ToText(sa.sin_addr.s_addr, address)) return false;
    ipv4 = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return true;
}

bool CKezSocketSysIP::SetSocketBuffers(int sendSize, int receiveSize) {
    if (socket_ < 0) return false;
    if (sendSize != -1) setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (receiveSize != -1) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    return true;
}

void CKezSocketSysIP::OnLoopEvents(uint32_t fdEvents) {
    uint32_t events = 0;
    const bool trouble = fdEvents & (KezPlatform::kFdError | KezPlatform::kFdHangup);
    if (connecting_ &&
        (fdEvents & (KezPlatform::kFdWrite | KezPlatform::kFdError | KezPlatform::kFdHangup))) {
        events |= kNetConnect;
    } else {
        if (fdEvents & KezPlatform::kFdWrite) events |= kNetWrite;
        if ((fdEvents & KezPlatform::kFdRead) || trouble) {
            if (mask_ & kNetAccept) {
                events |= kNetAccept;
            } else {
                // Data first; the close is seen once nothing is left to read.
                char probe;
                const ssize_t n = recv(socket_, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0)
                    events |= kNetRead;
                else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                    events |= kNetClose;
            }
        }
    }
    OnNetworkEvents(events & (mask_ | kNetConnect));
}

void CKezSocketSysIP::OnNetworkEvents(uint32_t events) {
    if (events & kNetConnect) {
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        connecting_ = false;
        if (loop_) loop_->ModifyWatch(socket_, InterestFor(mask_, false));
        if (err != 0) {
            OnSocketConnectFailed(err);
            return;
        }
        OnSocketConnected();
        if (socket_ < 0) return;
    }
    if (events & kNetRead) OnSocketReadable();
    if (socket_ < 0) return;
    if (events & kNetAccept) OnSocketAcceptable();
    if (socket_ < 0) return;
    if (events & kNetClose) OnSocketClosed();
}
