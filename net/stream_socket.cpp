#include "net/stream_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstring>

#include "net/ipv4.h"

namespace {

using KezPlatform::ThreadLoop;

// Bytes read at a time. What a read brings waits in the framer until the owner's budget
// lets it through, so this is also about what a connection held at its budget keeps.
constexpr size_t kReceiveChunk = 16384;
// Reads per readiness report before the loop serves its other sockets; the socket stays
// readable, so the loop comes back to it.
constexpr int kReadsPerWakeup = 16;
// Connections accepted per readiness report of a listener.
constexpr int kAcceptsPerWakeup = 64;
// How long a listener rests when the process is out of descriptors or memory. Its waiting
// connection keeps it readable, so looking again at once would only spin the thread.
constexpr int kAcceptPauseMs = 100;
// Descriptors kept out of the accepted-connection share in any case.
constexpr rlim_t kReservedDescriptors = 128;

std::string SysText(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

int MsSince(std::chrono::steady_clock::time_point t) {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    return ms > INT32_MAX ? INT32_MAX : int(ms);
}

}  // namespace

CStreamSocketSettings& StreamSocketSettings() {
    static CStreamSocketSettings settings;
    return settings;
}

size_t MaxAcceptedForDescriptors(size_t configured) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return configured;
    // Each of the two stream listeners may take a quarter of what is left after the reserve.
    rlim_t share = lim.rlim_cur > kReservedDescriptors ? (lim.rlim_cur - kReservedDescriptors) / 4 : 0;
    share = std::max<rlim_t>(share, 16);
    return std::min<size_t>(configured, size_t(share));
}

CKezSocketSysStream::CKezSocketSysStream(int transport, IStreamSocketEvents* owner,
                                         std::shared_ptr<CStreamFlowGate> flow, TlsContextPtr serverContext,
                                         std::shared_ptr<CStreamFlowGate> listenerFlow)
    : m_transport(transport),
      m_owner(owner),
      m_flow(std::move(flow)),
      m_serverContext(std::move(serverContext)),
      m_listenerFlow(std::move(listenerFlow)),
      m_settings(StreamSocketSettings()),
      m_queue(m_settings.sendQueueLimit) {}

CKezSocketSysStream::~CKezSocketSysStream() {
    assert(m_inEvents == 0 && "a socket object is deleted from inside one of its own events");
    Close();
}

void CKezSocketSysStream::Close() {
    StopTimer();
    if (m_watched && m_loop) m_loop->RemoveWatch(m_fd);
    m_watched = false;
    m_interest = 0;
    if (m_flow) m_flow->Unbind();
    m_tls.Free();
    m_handshakeCredit.Release();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
    m_state = EState::Closed;
    m_queue.Clear();
    m_framer.Reset();
    m_tlsReadWantsWrite = m_tlsWriteWantsRead = false;
    m_gotMessage = m_readPaused = m_acceptResting = m_inputEnded = m_inputFinished = false;
    m_lastExchange = Clock::time_point{};
}

bool CKezSocketSysStream::Create(const std::string& address, int port, bool listener, std::string* error) {
    Close();
    SocketOpenStage stage = SocketOpenStage::Ok;
    int err = 0;
    m_fd = OpenBoundSocket(SOCK_STREAM, address, port, stage, err, listener);
    m_lastOpenStage = stage;
    m_lastSysError = err;
    if (m_fd < 0) {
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
    if (m_flow) m_flow->Bind(m_loop, this);
    return true;
}

bool CKezSocketSysStream::Listen(int backlog, std::string* error) {
    if (m_state != EState::Bound) {
        if (error) *error = "socket not created";
        return false;
    }
    if (::listen(m_fd, backlog) != 0) {
        if (error) *error = SysText("listen", errno);
        return false;
    }
    if (!Watch(error)) return false;
    m_state = EState::Listening;
    UpdateInterest();
    return true;
}

bool CKezSocketSysStream::ConnectTo(uint32_t ipv4, int port, const std::string& host, std::string* error) {
    if (m_state != EState::Bound) {
        if (error) *error = "socket not created";
        return false;
    }
    if (ipv4 == 0 || ipv4 == htonl(INADDR_ANY) || port <= 0 || port > 65535) {
        if (error) *error = "no destination";
        return false;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = ipv4;
    sa.sin_port = htons(uint16_t(port));
    m_client = true;
    m_host = host;
    int rc = ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (rc != 0 && errno != EINPROGRESS) {
        if (error) *error = SysText("connect", errno);
        return false;
    }
    if (!Watch(error)) return false;
    m_state = EState::Connecting;
    UpdateInterest();
    if (m_transport == 2) StartTimer(m_settings.handshakeLimitMs);
    if (rc == 0) OnConnectDone();
    return true;
}

bool CKezSocketSysStream::TakeAccepted(int fd, std::string* error) {
    Close();
    m_fd = fd;
    m_client = false;
    m_lastActivity = Clock::now();
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!Watch(error)) {
        Close();
        return false;
    }
    if (m_transport == 2) {
        if (!m_serverContext) {
            if (error) *error = "no TLS context";
            Close();
            return false;
        }
        // The session, and the memory it takes, waits for the client's first bytes; the
        // handshake limit runs from the accept.
        m_state = EState::Handshaking;
        StartTimer(m_settings.handshakeLimitMs);
        return true;
    }
    m_state = EState::Established;
    ArmAcceptedTimer();
    Raise([&] { m_owner->OnStreamAccepted(); });
    return true;
}

// An accepted connection's one timer: the first-message limit, then the idle limit.
void CKezSocketSysStream::ArmAcceptedTimer() {
    const int ms =
        m_settings.firstMessageLimitMs > 0 ? m_settings.firstMessageLimitMs : m_settings.idleLimitMs;
    if (ms > 0) StartTimer(ms);
}

void CKezSocketSysStream::Send(const void* data, size_t length) {
    if (m_fd < 0 || length == 0) return;
    if (!m_queue.Push(data, length)) {
        // The peer does not read what we send: holding more would grow without bound.
        Fail();
        return;
    }
    m_lastActivity = m_lastExchange = Clock::now();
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

bool CKezSocketSysStream::SetBuffers(int sendSize, int receiveSize) {
    if (m_fd < 0) return false;
    if (sendSize != -1) setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &sendSize, sizeof sendSize);
    if (receiveSize != -1) setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveSize, sizeof receiveSize);
    return true;
}

void CKezSocketSysStream::OnFdEvents(uint32_t events) {
    const uint32_t trouble = KezPlatform::kFdError | KezPlatform::kFdHangup;
    if (m_state == EState::Connecting) {
        if (events & (KezPlatform::kFdWrite | trouble)) OnConnectDone();
        return;
    }
    if (events & KezPlatform::kFdWrite) OnWritable();
    if (m_fd < 0) return;
    if (events & KezPlatform::kFdRead)
        OnReadable();
    else if (events & trouble)
        OnTrouble();
}

// An error or hang-up while this socket reads nothing (its input ended, or the owner has
// its budget of messages). The report repeats for as long as it lasts, whatever interest
// is set.
void CKezSocketSysStream::OnTrouble() {
    if (m_state == EState::Established && m_readPaused && !m_inputEnded) {
        // What the peer sent before it went is still to be read once the owner catches
        // up: stop watching until then instead of spinning on the report.
        m_loop->RemoveWatch(m_fd);
        m_watched = false;
        m_interest = 0;
        return;
    }
    if (m_state == EState::Listening) {
        // A listener keeps listening; accept() tells what is wrong, if anything.
        if (!m_readPaused && !m_acceptResting) AcceptAll();
        return;
    }
    // Nothing more can arrive, and nothing more can go out.
    Fail();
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
    m_lastActivity = Clock::now();
    if (m_transport != 2) {
        m_state = EState::Established;
        UpdateInterest();
        Raise([&] { m_owner->OnStreamConnected(); });
        FlushQueue();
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

void CKezSocketSysStream::StartServerSession() {
    if (!m_tls.StartServer(m_serverContext, m_fd)) {
        Fail();
        return;
    }
    if (m_listenerFlow) m_handshakeCredit = m_listenerFlow->Take(1, 0);
}

void CKezSocketSysStream::AdvanceHandshake() {
    ETlsStep step = m_tls.HandshakeStep();
    switch (step) {
        case ETlsStep::Done:
            StopTimer();
            m_handshakeCredit.Release();
            m_state = EState::Established;
            m_lastActivity = Clock::now();
            if (!m_client) ArmAcceptedTimer();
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
            if (!m_readPaused && !m_acceptResting) AcceptAll();
            return;
        case EState::Handshaking:
            if (!m_client && !m_tls.HasSession()) {
                // A client that goes without a word needs no session to be seen off.
                char first;
                ssize_t n = ::recv(m_fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
                if (n <= 0) {
                    Fail();
                    return;
                }
                StartServerSession();
                if (m_fd < 0) return;
            }
            if (m_tls.HasSession()) AdvanceHandshake();
            return;
        case EState::Established:
            if (m_transport == 2) {
                if (m_tlsWriteWantsRead) FlushQueue();
                if (m_fd >= 0 && !m_readPaused && !m_inputEnded) ReadTLS();
            } else if (!m_readPaused && !m_inputEnded) {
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
        if (!m_readPaused && !m_inputEnded) ReadTLS();
        if (m_fd < 0) return;
    }
    FlushQueue();
}

bool CKezSocketSysStream::PauseForFlow() {
    if (!m_flow || !m_flow->Over() || !m_flow->Pause()) return false;
    m_readPaused = true;
    UpdateInterest();
    return true;
}

void CKezSocketSysStream::OnFlowResume() {
    if (!m_readPaused || m_fd < 0) return;
    m_readPaused = false;
    if (m_state == EState::Listening) {
        UpdateInterest();
        return;
    }
    if (m_state != EState::Established) return;
    // Messages already framed go first, then reading starts again.
    DrainFramer();
    if (m_fd < 0 || m_readPaused) return;
    if (!m_watched) {
        // It stopped watching after a hang-up while paused: what is left is read now, and
        // the hang-up shows again at the end.
        std::string ignored;
        if (!Watch(&ignored)) {
            Fail();
            return;
        }
    }
    UpdateInterest();
    // A TLS session may hold decrypted records that no readiness report announces again.
    if (m_transport == 2 && !m_inputEnded) ReadTLS();
}

void CKezSocketSysStream::AcceptAll() {
    for (int i = 0; i < kAcceptsPerWakeup; ++i) {
        if (PauseForFlow()) return;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;  // gone before we took it
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) RestAccepting();
            return;  // EAGAIN: all taken
        }
        CStreamFlowCredit credit = m_flow ? m_flow->Take(1, 1) : CStreamFlowCredit{};
        Raise([&] { m_owner->OnStreamIncoming(fd, peer, std::move(credit)); });
        if (m_state != EState::Listening) return;
    }
}

void CKezSocketSysStream::RestAccepting() {
    if (m_acceptResting || !m_loop) return;
    m_acceptResting = true;
    UpdateInterest();
    StartTimer(kAcceptPauseMs);
}

void CKezSocketSysStream::Deliver(const char* data, size_t len) {
    m_framer.Append(data, len);
    DrainFramer();
}

void CKezSocketSysStream::DrainFramer() {
    while (m_fd >= 0 && !m_readPaused) {
        if (PauseForFlow()) return;
        std::string msg;
        switch (m_framer.Next(msg)) {
            case EStreamFrameSIP::Message: {
                if (!m_gotMessage && !m_client) {
                    // The first-message limit is met; the idle limit runs from here.
                    m_gotMessage = true;
                    if (m_settings.idleLimitMs > 0)
                        StartTimer(m_settings.idleLimitMs);
                    else
                        StopTimer();
                }
                m_lastExchange = Clock::now();
                CStreamFlowCredit credit =
                    m_flow ? m_flow->Take(1, int64_t(msg.size())) : CStreamFlowCredit{};
                Raise([&] { m_owner->OnStreamMessage(std::move(msg), std::move(credit)); });
                break;
            }
            case EStreamFrameSIP::NeedMore:
                if (m_inputEnded) OnInputFinished();
                return;
            case EStreamFrameSIP::Error:
                // A stream that cannot be framed has lost its message boundaries for good.
                Fail();
                return;
        }
    }
}

void CKezSocketSysStream::ReadTCP() {
    static thread_local char buf[kReceiveChunk];
    for (int i = 0; i < kReadsPerWakeup && m_fd >= 0 && !m_readPaused && !m_inputEnded; ++i) {
        ssize_t n = ::recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            m_lastActivity = Clock::now();
            Deliver(buf, size_t(n));
            if (size_t(n) < sizeof buf) break;
            continue;
        }
        if (n == 0) {
            OnInputEnded();
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        Fail();  // a broken connection
        break;
    }
}

void CKezSocketSysStream::ReadTLS() {
    ETlsStep r = m_tls.ReadAvailable([&](const char* d, size_t n) {
        m_lastActivity = Clock::now();
        Deliver(d, n);
        return m_fd >= 0 && !m_readPaused;
    });
    if (m_fd < 0) return;
    if (r == ETlsStep::Closed) {
        OnInputEnded();
        return;
    }
    if (r == ETlsStep::Failed) {
        Fail();
        return;
    }
    bool wantsWrite = r == ETlsStep::WantWrite;
    if (wantsWrite != m_tlsReadWantsWrite) {
        m_tlsReadWantsWrite = wantsWrite;
        UpdateInterest();
    }
}

// The peer has ended its half of the stream: what it sent is still handed over, and it
// still gets what is sent to it.
void CKezSocketSysStream::OnInputEnded() {
    if (m_inputEnded) return;
    m_inputEnded = true;
    UpdateInterest();
    DrainFramer();
}

// Every complete message of an ended stream is with the owner (a cut one is dropped).
void CKezSocketSysStream::OnInputFinished() {
    if (m_inputFinished) return;
    m_inputFinished = true;
    if (m_client) {
        // An upstream that ends its side ends the connection: nothing it answers after
        // this could reach us.
        Fail();
        return;
    }
    // A client that half-closed still waits for its answers, which the owner sends once
    // it has consumed the requests; one that went quiet long before it closed waits for
    // nothing and is reported closed at once.
    CheckHalfClose();
}

void CKezSocketSysStream::CheckHalfClose() {
    const bool drained = (!m_flow || m_flow->Count() == 0) && m_queue.Empty();
    const int quiet = MsSince(m_lastExchange);
    if (drained && quiet >= m_settings.halfCloseLingerMs) {
        Fail();
        return;
    }
    StartTimer(drained ? m_settings.halfCloseLingerMs - quiet : m_settings.halfCloseLingerMs);
}

void CKezSocketSysStream::FlushQueue() {
    if (m_fd < 0 || m_state != EState::Established) return;
    const size_t before = m_queue.Bytes();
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
    if (m_queue.Bytes() != before) m_lastActivity = m_lastExchange = Clock::now();
    UpdateInterest();
}

void CKezSocketSysStream::UpdateInterest() {
    if (!m_watched || !m_loop) return;
    uint32_t want = 0;
    switch (m_state) {
        case EState::Connecting:
            want = KezPlatform::kFdWrite;
            break;
        case EState::Listening:
            want = (m_readPaused || m_acceptResting) ? 0u : uint32_t(KezPlatform::kFdRead);
            break;
        case EState::Handshaking:
            want = m_tlsReadWantsWrite ? uint32_t(KezPlatform::kFdWrite) : uint32_t(KezPlatform::kFdRead);
            break;
        case EState::Established:
            if ((!m_readPaused && !m_inputEnded) || m_tlsWriteWantsRead) want |= KezPlatform::kFdRead;
            if ((!m_queue.Empty() && !m_tlsWriteWantsRead) || m_tlsReadWantsWrite)
                want |= KezPlatform::kFdWrite;
            break;
        default:
            break;
    }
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
    switch (m_state) {
        case EState::Listening:
            m_acceptResting = false;  // the rest after running out of descriptors is over
            UpdateInterest();
            return;
        case EState::Connecting:
        case EState::Handshaking:
            Fail();  // the handshake did not complete in time
            return;
        case EState::Established:
            break;
        default:
            return;
    }
    if (m_client) return;
    if (m_inputEnded) {
        // A half-closed client: closed once its requests were consumed and its answers
        // sent, and a while has passed without more.
        if (m_inputFinished) CheckHalfClose();
        return;
    }
    if (!m_gotMessage && m_settings.firstMessageLimitMs > 0) {
        Fail();  // an accepted connection that never delivered a complete message
        return;
    }
    if (m_settings.idleLimitMs <= 0) return;
    const int quiet = MsSince(m_lastActivity);
    if (quiet >= m_settings.idleLimitMs) {
        Fail();
        return;
    }
    StartTimer(m_settings.idleLimitMs - quiet);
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
