/*
 * Opens, binds and queries IPv4 sockets, and turns each way an open can fail into a reported or
 * recorded error code. An open runs through create, resolve, bind and non-blocking mode, and
 * leaves the stage it stopped at together with an errno value. The classifier maps that pair to a
 * failure kind, which the reporter turns into a code. The socket class owns one descriptor, with
 * -1 for none, and builds on these functions.
 */
#include "net/socket_sys.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/ipv4.h"
#include "net/socket_error.h"

bool MakeSocketAddress(const std::string& address, int port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    // A negative port becomes 0, which lets the system choose a free one at bind.
    out.sin_port = htons(static_cast<uint16_t>(port < 0 ? 0 : port));
    if (address.empty()) {
        out.sin_addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    uint32_t a = 0;
    if (!ResolveIPv4(address, &a)) return false;
    // Stored without htonl, so the resolver's result has to be in network byte order already.
    out.sin_addr.s_addr = a;
    return true;
}

int OpenBoundSocket(int type, const std::string& address, int port, SocketOpenStage& stage, int& sysError,
                    bool reuseAddress) {
    // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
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
        // No errno describes a failed resolve, so -1 stands for none.
        sysError = -1;
        return -1;
    }
    // Has to come before bind, which is where the option takes effect.
    if (reuseAddress) {
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        // Saved before close(), which may overwrite errno.
        sysError = errno;
        close(fd);
        stage = SocketOpenStage::Bind;
        return -1;
    }
    // The current flags are read first so that adding O_NONBLOCK keeps the others. A failure here
    // counts as the Create stage although the socket was already bound.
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

// Only a bind failure depends on errno; the other stages settle the answer alone. For example,
// Bind with EACCES matches neither special case and gives Refused.
SocketOpenFailure ClassifyOpenFailure(SocketOpenStage stage, int sysError) {
    switch (stage) {
        case SocketOpenStage::Ok:
            return SocketOpenFailure::None;
        case SocketOpenStage::Create:
            return SocketOpenFailure::CannotCreate;
        case SocketOpenStage::Resolve:
            return SocketOpenFailure::Unresolved;
        case SocketOpenStage::Bind:
            break;
    }
    if (sysError == EADDRINUSE) return SocketOpenFailure::InUse;
    if (sysError == EADDRNOTAVAIL) return SocketOpenFailure::NotAvailable;
    return SocketOpenFailure::Refused;
}

void ReportOpenFailure(int transport, SocketOpenStage stage, int sysError, const std::string& address,
                       int port) {
    switch (ClassifyOpenFailure(stage, sysError)) {
        case SocketOpenFailure::None:
            return;
        case SocketOpenFailure::CannotCreate:
            // Shares code 267 with a refused bind; the lines differ in SysError, which is "Unknown
            // [-1]" here and the real errno there.
            ReportSocketError(transport, -1, 267, address, port);
            return;
        case SocketOpenFailure::Unresolved:
            ReportSocketError(transport, -1, 264, address, port);
            return;
        case SocketOpenFailure::NotAvailable:
            ReportSocketError(transport, sysError, 265, address, port);
            return;
        case SocketOpenFailure::InUse:
            // Stores the code without a report, so a caller trying one port after another does not
            // flood the sink.
            SetLastSocketErrorCode(266);
            return;
        case SocketOpenFailure::Refused:
            ReportSocketError(transport, sysError, 267, address, port);
            return;
    }
}

CKezSocketSysIP::~CKezSocketSysIP() {
    CloseSocketIP();
}

bool CKezSocketSysIP::OpenSocketIP(int type, const std::string& address, int port) {
    // The old socket goes first, so reopening on the same port does not collide with itself. If
    // the new open fails, the object stays closed.
    CloseSocketIP();
    SocketOpenStage stage;
    int err = 0;
    const int fd = OpenBoundSocket(type, address, port, stage, err);
    if (fd >= 0) {
        socket_ = fd;
        return true;
    }
    // Transport -1, as this class does not know which transport it serves; the line shows
    // "UnKnown".
    ReportOpenFailure(-1, stage, err, address, port);
    return false;
}

void CKezSocketSysIP::CloseSocketIP() {
    if (socket_ >= 0) close(socket_);
    // Resetting to -1 makes a second close harmless; otherwise it could hit a descriptor number
    // the system has since reused.
    socket_ = -1;
}

// After binding to port 0 this gives the port the system chose. It returns false when no socket is
// open.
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
    // The number stays in network byte order, while the port is converted to host order. An
    // unconnected socket fails above, at getpeername.
    ipv4 = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return true;
}

// -1 leaves that buffer at its present size. True means only that a socket is open: the results of
// setsockopt are not checked, and the system may adjust the sizes.
bool CKezSocketSysIP::SetSocketBuffers(int sendSize, int receiveSize) {
    if (socket_ < 0) return false;
    if (sendSize != -1) setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (receiveSize != -1) setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    return true;
}
