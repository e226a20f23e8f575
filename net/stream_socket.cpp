#include "net/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "net/ipv4.h"
#include "net/socket_sys.h"

namespace {

using KezPlatform::ThreadLoop;

constexpr size_t kReceiveChunk = 64000;
// Reads per readiness report before the loop serves its other sockets; the socket stays
// readable, so the loop comes back to it.
constexpr int kReadsPerWakeup = 16;
// Connections accepted per readiness report of a listener.
constexpr int kAcceptsPerWakeup = 64;
// How long a listener rests when the process is out of descriptors or memory. Its waiting
// connection keeps it readable, so looking again at once would only spin the thread.
constexpr int kAcceptPauseMs = 100;

std::string SysText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

bool MakeAddress(const std::string& address, int port, sockaddr_in& sa, std::string* error) {
    if (MakeSocketAddress(address, port, sa)) return true;
    if (error) *error = "cannot resolve " + address;
    return false;
}

}  // namespace

CStreamSocketSettings& StreamSocketSettings() {
    static CStreamSocketSettings settings;
    return settings;
}

CKezSocketSysStream::CKezSocketSysStream(int transport, IStreamSocketEvents* owner,
                                         TlsContextPtr serverContext)
    : m_transport(transport),
      m_owner(owner),
      m_serverContext(std::move(serverContext)),
      m_queue(StreamSocketSettings().sendQueueLimit) {}

CKezSocketSysStream::~CKezSocketSysStream() {
    assert(m_inEvents == 0 && "a socket object is deleted from inside one of its own events");
    Close();
}

void CKezSocketSysStream::Close() {
    StopTimer();
    if (m_watched && m_loop) m_loop->RemoveWatch(m_fd);
    m_watched = false;
    m_interest = 0;
    m_tls.Free();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_state = EState::Closed;
    m_queue.Clear();
    m_framer.Reset();
    m_tlsReadWantsWrite = m_tlsWriteWantsRead = false;
    m_gotMessage = false;
}

bool CKezSocketSysStream::Create(const std::string& address, int port, std::string* error) {
    Close();
    SocketOpenStage stage = SocketOpenStage::Ok;
    int err = 0;
    m_fd = OpenBoundSocket(SOCK_STREAM, address, port, stage, err);
    if (m_fd < 0) {
        m_lastSysError = stage == SocketOpenStage::Resolve ? -2 : err;
        if (error)
            *error = stage == SocketOpenStage::Resolve
                         ? "cannot resolve " + address
                         : SysText(stage == SocketOpenStage::Bind ? "bind" : "socket", err);
        return false;
    }
    m_state = EState::Bound;
    return true;
}

bool CKezSocketSysStream::Watch(std::string* error) {
    m_loop = ThreadLoop::Current();
    if (!m_loop) {
        if (error) *error = "not on a socket thread";
        return false;
    }
    m_interest = KezPlatform::kFdRead;
    if (!m_loop->AddWatch(m_fd, m_interest, [this](uint32_t ev) { OnFdEvents(ev); })) {
        if (error) *error = SysText("epoll", m_loop->Error());
        return false;
    }
    m_watched = true;
    return true;
}

bool CKezSocketSysStream::Listen(int backlog, std::string* error) {
    if (m_state != EState::Bound) {
        if (error) *error = "socket not created";
        return false;
    }
    // Set before listen(): a restarted server gets its port back at once.
    int one = 1;
    setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::listen(m_fd, backlog) != 0) {
        if (error) *error = SysText("listen", errno);
        return false;
    }
    if (!Watch(error)) return false;
    m_state = EState::Listening;
    return true;
}

bool CKezSocketSysStream::ConnectTo(const std::string& address, int port, std::string* error) {
    if (m_state != EState::Bound) {
        if (error) *error = "socket not created";
        return false;
    }
    sockaddr_in sa;
    if (!MakeAddress(address, port, sa, error)) return false;
    if (sa.sin_addr.s_addr == htonl(INADDR_ANY) || port <= 0) {
        if (error) *error = "no destination";
        return false;
    }
    m_client = true;
    m_host = address;
    int rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS) {
        if (error) *error = SysText("connect", errno);
        return false;
    }
    if (!Watch(error)) return false;
    m_state = EState::Connecting;
    UpdateInterest();
    if (m_transport == 2) StartTimer(StreamSocketSettings().handshakeLimitMs);
    if (rc == 0) OnConnectDone();
    return true;
}

bool CKezSocketSysStream::TakeAccepted(int fd, std::string* error) {
    Close();
    m_fd = fd;
    m_client = false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!Watch(error)) {
        Close();
        return false;
    }
    if (m_transport == 2) {
        if (!m_tls.StartServer(m_serverContext, m_fd)) {
            if (error) *error = m_tls.LastErrorText();
            Close();
            return false;
        }
        m_state = EState::Handshaking;
        StartTimer(StreamSocketSettings().handshakeLimitMs);
        // The accepted event follows the handshake; a ClientHello may already be waiting.
        AdvanceHandshake();
        return true;
    }
    m_state = EState::Established;
    if (int limit = StreamSocketSettings().firstMessageLimitMs; limit > 0) StartTimer(limit);
    Raise([&] { m_owner->OnStreamAccepted(); });
    return true;
}

void CKezSocketSysStream::Send(const void* data, size_t length) {
    if (m_fd < 0 || length == 0) return;
    if (!m_queue.Push(data, length)) {
        // The peer does not read what we send: holding more would grow without bound.
        Fail();
        return;
    }
    if (m_state == EState::Established) FlushQueue();
}

bool CKezSocketSysStream::GetLocalName(std::string& address, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (m_fd < 0 || getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (!IPv4ToText(sa.sin_addr.s_addr, address)) return false;
    port = ntohs(sa.sin_port);
    return true;
}

bool CKezSocketSysStream::GetPeerName(std::string& address, uint32_t& ipv4, int& port) const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (m_fd < 0 || getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return false;
    if (!IPv4ToText(sa.sin_addr.s_addr, address)) return false;
    ipv4 = sa.sin_addr.s_addr;
    port = ntohs(sa.sin_port);
    return true;
}

bool CKezSocketSysStream::SetBuffers(int sendSize, int receiveSize) {
    if (m_fd < 0) return false;
    if (sendSize != -1) setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (receiveSize != -1) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    return true;
}

void CKezSocketSysStream::OnFdEvents(uint32_t events) {
    if (events & (KezPlatform::kFdWrite | KezPlatform::kFdError | KezPlatform::kFdHangup)) {
        if (m_state == EState::Connecting)
            OnConnectDone();
        else if (events & KezPlatform::kFdWrite)
            OnWritable();
    }
    if (m_fd >= 0 && (events & (KezPlatform::kFdRead | KezPlatform::kFdError | KezPlatform::kFdHangup)) &&
        m_state != EState::Connecting)
        OnReadable();
}

void CKezSocketSysStream::OnConnectDone() {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
        // A refused connect may report writable before the error is set; a peer name
        // proves the connection exists.
        sockaddr_in sa{};
        socklen_t salen = sizeof sa;
        if (getpeername(m_fd, reinterpret_cast<sockaddr*>(&sa), &salen) != 0)
            err = errno == ENOTCONN ? ECONNREFUSED : errno;
    }
    if (err != 0) {
        Fail();
        return;
    }
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (m_transport != 2) {
        m_state = EState::Established;
        UpdateInterest();
        Raise([&] { m_owner->OnStreamConnected(); });
        return;
    }
    std::string ctxError;
    TlsContextPtr ctx = GetClientContextTLS(&ctxError);
    if (!ctx || !m_tls.StartClient(ctx, m_fd, m_host)) {
        // No handshake can start (an unusable CA file, a bad server name): the connect has
        // failed. Waiting for the handshake limit instead would leave a socket whose hang-up
        // nothing reads, reported again and again to the loop.
        Fail();
        return;
    }
    m_state = EState::Handshaking;
    AdvanceHandshake();
}

void CKezSocketSysStream::AdvanceHandshake() {
    ETlsStep step = m_tls.HandshakeStep();
    switch (step) {
        case ETlsStep::Done:
            StopTimer();
            m_state = EState::Established;
            if (!m_client) {
                if (int limit = StreamSocketSettings().firstMessageLimitMs; limit > 0) StartTimer(limit);
            }
            UpdateInterest();
            Raise([&] {
                if (m_client)
                    m_owner->OnStreamConnected();
                else
                    m_owner->OnStreamAccepted();
            });
            // Anything queued or already received behind the handshake goes on now.
            FlushQueue();
            if (m_fd >= 0 && m_state == EState::Established) ReadTLS();
            return;
        case ETlsStep::WantRead:
        case ETlsStep::WantWrite:
            m_tlsReadWantsWrite = step == ETlsStep::WantWrite;
            UpdateInterest();
            return;
        case ETlsStep::Closed:
        case ETlsStep::Failed:
            Fail();
            return;
    }
}

void CKezSocketSysStream::OnReadable() {
    switch (m_state) {
        case EState::Listening:
            AcceptAll();
            return;
        case EState::Handshaking:
            if (m_tls.HasSession()) AdvanceHandshake();
            return;
        case EState::Established:
            if (m_transport == 2) {
                if (m_tlsWriteWantsRead) FlushQueue();
                if (m_fd >= 0) ReadTLS();
            } else {
                ReadTCP();
            }
            return;
        default:
            return;
    }
}

void CKezSocketSysStream::OnWritable() {
    if (m_state == EState::Handshaking) {
        if (m_tls.HasSession()) AdvanceHandshake();
        return;
    }
    if (m_state != EState::Established) return;
    if (m_tlsReadWantsWrite) {
        m_tlsReadWantsWrite = false;
        ReadTLS();
        if (m_fd < 0) return;
    }
    FlushQueue();
}

void CKezSocketSysStream::AcceptAll() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // gone before we took it
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) PauseAccepting();
            return;  // EAGAIN: all taken
        }
        Raise([&] { m_owner->OnStreamIncoming(fd); });
        if (m_state != EState::Listening) return;
    }
}

void CKezSocketSysStream::PauseAccepting() {
    if (m_timer || !m_loop) return;
    m_interest = 0;
    m_loop->ModifyWatch(m_fd, 0);
    StartTimer(kAcceptPauseMs);
}

void CKezSocketSysStream::Deliver(const char* data, size_t len) {
    bool ok = m_framer.Feed(data, len, [&](std::string msg) {
        if (!m_gotMessage && !m_client) {
            m_gotMessage = true;
            StopTimer();  // the first-message limit is met
        }
        if (m_fd >= 0) Raise([&] { m_owner->OnStreamMessage(std::move(msg)); });
    });
    // A stream that cannot be framed has lost its message boundaries for good.
    if (!ok && m_fd >= 0) Fail();
}

void CKezSocketSysStream::ReadTCP() {
    static thread_local char buf[kReceiveChunk];
    for (int i = 0; i < kReadsPerWakeup && m_fd >= 0; ++i) {
        ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            Deliver(buf, size_t(n));
            if (size_t(n) < sizeof buf) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        Fail();  // orderly close (0) or a broken connection
        break;
    }
}

void CKezSocketSysStream::ReadTLS() {
    ETlsStep r = m_tls.ReadAvailable([&](const char* d, size_t n) {
        Deliver(d, n);
        return m_fd >= 0;
    });
    if (m_fd < 0) return;
    if (r == ETlsStep::Closed || r == ETlsStep::Failed) {
        Fail();
        return;
    }
    bool wantsWrite = r == ETlsStep::WantWrite;
    if (wantsWrite != m_tlsReadWantsWrite) {
        m_tlsReadWantsWrite = wantsWrite;
        UpdateInterest();
    }
}

void CKezSocketSysStream::FlushQueue() {
    if (m_fd < 0 || m_state != EState::Established) return;
    if (m_transport == 2) {
        ETlsStep w = m_tls.Flush(m_queue);
        if (w == ETlsStep::Failed || w == ETlsStep::Closed) {
            Fail();
            return;
        }
        m_tlsWriteWantsRead = w == ETlsStep::WantRead;
    } else if (m_queue.FlushToSocket(m_fd) == EStreamFlush::Failed) {
        Fail();
        return;
    }
    UpdateInterest();
}

void CKezSocketSysStream::UpdateInterest() {
    if (!m_watched || !m_loop) return;
    uint32_t want = KezPlatform::kFdRead;
    if (m_state == EState::Connecting) want = KezPlatform::kFdWrite;
    if (m_state == EState::Established && !m_queue.Empty() && !m_tlsWriteWantsRead)
        want |= KezPlatform::kFdWrite;
    if (m_tlsReadWantsWrite) want |= KezPlatform::kFdWrite;
    if (want != m_interest) {
        m_interest = want;
        m_loop->ModifyWatch(m_fd, want);
    }
}

void CKezSocketSysStream::StartTimer(int ms) {
    StopTimer();
    ThreadLoop* loop = ThreadLoop::Current();
    if (!loop) return;
    m_loop = loop;
    m_timer = loop->AddTimer(std::chrono::milliseconds(ms), [this] {
        m_timer = 0;
        OnTimer();
    });
}

void CKezSocketSysStream::StopTimer() {
    if (m_timer && m_loop) m_loop->CancelTimer(m_timer);
    m_timer = 0;
}

void CKezSocketSysStream::OnTimer() {
    if (m_state == EState::Listening) {
        UpdateInterest();  // the accept pause is over
        return;
    }
    // Either the handshake did not complete in time, or an accepted connection never
    // delivered a complete message.
    if (m_state == EState::Handshaking || m_state == EState::Connecting ||
        (m_state == EState::Established && !m_client && !m_gotMessage))
        Fail();
}

void CKezSocketSysStream::Fail() {
    EState was = m_state;
    bool client = m_client;
    Close();
    Raise([&] {
        if (was == EState::Connecting || (was == EState::Handshaking && client))
            m_owner->OnStreamConnectFailed();
        else if (was == EState::Handshaking)
            m_owner->OnStreamAcceptFailed();
        else if (was == EState::Established)
            m_owner->OnStreamClosed();
    });
}
