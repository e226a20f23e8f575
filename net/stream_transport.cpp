#include "net/stream_transport.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <new>

#include "net/ipv4.h"
#include "net/socket_error.h"

namespace {

constexpr int32_t kErrNoPoolThread = 262;
constexpr int32_t kErrCommandNotPosted = 263;
constexpr int32_t kErrAddressNotResolved = 264;
constexpr int32_t kErrAddressNotAvailable = 265;
constexpr int32_t kErrAddressInUse = 266;
constexpr int32_t kErrSocketGeneral = 267;
constexpr int32_t kErrTickWindow = 269;

// A connection the pool thread accepted, on its way to the listener. The descriptor is
// closed when the node is dropped before the listener takes it.
struct CStreamIncomingNode final : CKezRunnableNodeUI {
    explicit CStreamIncomingNode(int f) : fd(f) {}
    ~CStreamIncomingNode() override {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

// One complete SIP message cut from a stream.
struct CKezSocketSysData final : CKezRunnableNodeUI {
    explicit CKezSocketSysData(std::string m) : message(std::move(m)) {}
    std::string message;
};

std::atomic<uint64_t> g_connectionIds{0};

// A handle that owns (pins) its outgoing connection. Copies and assignments never carry
// a pin, so the pinned handle is built in place.
void PinInto(CSocketPeerHandle& handle, const CSocketPeerHandle& source) {
    CSocketPeerRecord* record = source.GetRecord();
    int64_t id = source.GetConnectionId();
    handle.Release();
    handle.~CSocketPeerHandle();
    new (&handle) CSocketPeerHandle(record, id, true);
}

void ReportBindFailure(int transport, const CKezSocketCommand& cmd) {
    if (!cmd.ran) return;  // not posted: already reported
    switch (cmd.sysError) {
        case -2:
            ReportSocketError(transport, -1, kErrAddressNotResolved, cmd.address, cmd.port);
            return;
        case EADDRNOTAVAIL:
            ReportSocketError(transport, EADDRNOTAVAIL, kErrAddressNotAvailable, cmd.address, cmd.port);
            return;
        case EADDRINUSE:
            SetLastSocketErrorCode(kErrAddressInUse);
            return;
        case EACCES:
            return;
        default:
            ReportSocketError(transport, cmd.sysError, kErrSocketGeneral, cmd.address, cmd.port);
    }
}

}  // namespace

int64_t NextSocketConnectionId() {
    uint64_t cur = g_connectionIds.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = cur >= 0xFFFFFFFFFFFFFFFEull ? 1 : cur + 1;
    } while (!g_connectionIds.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return int64_t(next);
}

// ---------------------------------------------------------------- socket-thread part

CKezSocketSysStreamPart::CKezSocketSysStreamPart(int transport, TlsContextPtr serverContext)
    : CKezThreadPoolUILib(KezRuntime::kPoolRowSocket),
      m_id(NextSocketConnectionId()),
      m_transport(transport),
      m_serverContext(std::move(serverContext)) {}

CKezSocketSysStreamPart::~CKezSocketSysStreamPart() {
    UnbindParts();
}

bool CKezSocketSysStreamPart::BindParts() {
    if (!AttachToCurrentThread()) {
        ReportSocketError(m_transport, -1, kErrSocketGeneral, "", 0);
        return false;
    }
    if (!AttachPool()) {
        DetachThread();
        ReportSocketError(m_transport, -1, kErrNoPoolThread, "", 0);
        return false;
    }
    return true;
}

void CKezSocketSysStreamPart::UnbindParts() {
    DetachThread();
    if (IsBound()) DetachPool();
}

bool CKezSocketSysStreamPart::RunCommand(CKezSocketCommand& command) {
    if (!IsBound() || !PostJob(command.command, &command, 0, true)) {
        ReportSocketError(m_transport, -1, kErrCommandNotPosted, command.address, command.port);
        return false;
    }
    return command.result;
}

void CKezSocketSysStreamPart::PostSendJob(const void* data, size_t length) {
    if (!IsBound() || length == 0) return;
    auto* cmd = new CKezSocketCommand;
    cmd->command = kStreamCommandSend;
    cmd->data.assign(static_cast<const char*>(data), length);
    if (!PostJob(kStreamCommandSend, cmd, 0, false)) delete cmd;
}

void CKezSocketSysStreamPart::OnAttach() {
    m_socket = std::make_unique<CKezSocketSysStream>(m_transport, this, m_serverContext);
}

void CKezSocketSysStreamPart::OnDetach() {
    m_socket.reset();
}

void CKezSocketSysStreamPart::OnJob(int32_t id, void* pointer, uint64_t) {
    auto* cmd = static_cast<CKezSocketCommand*>(pointer);
    if (!cmd) return;
    if (!m_socket) {
        if (id == kStreamCommandSend) delete cmd;
        if (id == kStreamCommandTakeAccepted && cmd->socket >= 0) ::close(cmd->socket);
        return;
    }
    CKezSocketSysStream& s = *m_socket;
    cmd->ran = true;
    switch (id) {
        case kStreamCommandCreate:
            cmd->result = s.Create(cmd->address, cmd->port, &cmd->error);
            if (!cmd->result) cmd->sysError = s.LastSysError();
            break;
        case kStreamCommandLocalName:
            cmd->result = s.GetLocalName(cmd->address, cmd->port);
            break;
        case kStreamCommandConnect:
            cmd->result = s.ConnectTo(cmd->address, cmd->port, &cmd->error);
            break;
        case kStreamCommandSend:
            s.Send(cmd->data.data(), cmd->data.size());
            delete cmd;
            break;
        case kStreamCommandBuffers:
            cmd->result = s.SetBuffers(cmd->sendSize, cmd->receiveSize);
            break;
        case kStreamCommandPeerName:
            cmd->result = s.GetPeerName(cmd->address, cmd->peerIPv4, cmd->port);
            break;
        case kStreamCommandListen:
            cmd->result = s.Listen(1024, &cmd->error);
            break;
        case kStreamCommandTakeAccepted:
            cmd->result = s.TakeAccepted(cmd->socket, &cmd->error);  // takes the fd either way
            break;
        default:
            break;
    }
}

void CKezSocketSysStreamPart::Post(int32_t id, CKezRunnableNodeUI* node) {
    // A runnable already unbound (the object is closing) drops the event.
    if (!PostRunnable(id, nullptr, 0, node)) delete node;
}

void CKezSocketSysStreamPart::OnStreamIncoming(int fd) {
    Post(kStreamEventIncoming, new CStreamIncomingNode(fd));
}

void CKezSocketSysStreamPart::OnStreamMessage(std::string message) {
    Post(kStreamEventMessage, new CKezSocketSysData(std::move(message)));
}

void CKezSocketSysStreamPart::RaiseData(IKezSocketEventsNET* events, CKezRunnableNodeUI* node,
                                        const CSocketPeerHandle& handle) {
    const std::string& message = static_cast<CKezSocketSysData*>(node)->message;
    events->OnTransportData(m_transport, message.data(), int(message.size()), handle);
}

void CKezSocketSysStreamPart::OnRunnable(int32_t id, void* pointer, uint64_t, CKezRunnableNodeUI* node) {
    OnStreamEvent(id, pointer, node);
}

// ---------------------------------------------------------------- accepted connections

CKezStreamAccepted::CKezStreamAccepted(CKezStreamListener* listener, int transport, TlsContextPtr ctx)
    : CKezSocketSysStreamPart(transport, std::move(ctx)), m_listener(listener) {}

CKezStreamAccepted::~CKezStreamAccepted() {
    DetachAll();
    UnbindParts();
}

bool CKezStreamAccepted::StartAccepted(int fd) {
    if (!BindParts()) {
        ::close(fd);
        return false;
    }
    CKezSocketCommand take;
    take.command = kStreamCommandTakeAccepted;
    take.socket = fd;
    if (!PostJob(take.command, &take, 0, true)) {
        ::close(fd);
        ReportSocketError(Transport(), -1, kErrCommandNotPosted, "", 0);
        StopAccepted();
        return false;
    }
    CKezSocketCommand peer;
    peer.command = kStreamCommandPeerName;
    if (!take.result || !RunCommand(peer)) {
        StopAccepted();
        return false;
    }
    m_peerAddress = peer.address;
    m_peerIPv4 = peer.peerIPv4;
    m_peerPort = peer.port;
    return true;
}

void CKezStreamAccepted::StopAccepted() {
    DetachAll();
    UnbindParts();
}

void CKezStreamAccepted::Send(const void* data, int length, const std::string&, int) {
    if (length > 0) PostSendJob(data, size_t(length));
}

CSocketPeerHandle CKezStreamAccepted::MakeHandle() {
    return CSocketPeerHandle(new CSocketPeerRecord(m_peerIPv4, m_peerAddress, m_peerPort, Transport(), this),
                             m_id);
}

void CKezStreamAccepted::OnStreamEvent(int32_t id, void*, CKezRunnableNodeUI* node) {
    IKezSocketEventsNET* events = m_listener->Owner()->Events();
    switch (id) {
        case kStreamEventAccepted:
            events->OnTransportAccepted(Transport(), MakeHandle());
            return;
        case kStreamEventMessage:
            RaiseData(events, node, MakeHandle());
            return;
        case kStreamEventClosed: {
            CSocketPeerHandle handle = MakeHandle();
            StopAccepted();
            // Asked for before the event, which is raised last: its handler may close the
            // whole transport, and this object with it.
            m_listener->PostRunnable(kStreamEventRemove, this, 0, nullptr);
            events->OnTransportClosed(Transport(), handle);
            return;
        }
        case kStreamEventAcceptFailed:
            StopAccepted();
            m_listener->PostRunnable(kStreamEventRemove, this, 0, nullptr);
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- idle tick

namespace {
CKezSocketTickUI* g_tick = nullptr;
int64_t g_tickPeriodMs = CKezSocketTickUI::kDefaultPeriodMs;
}  // namespace

void CKezSocketTickUI::SetPeriodMs(int64_t ms) {
    g_tickPeriodMs = ms > 0 ? ms : kDefaultPeriodMs;
}
bool CKezSocketTickUI::Exists() {
    return g_tick != nullptr;
}

CKezSocketTickUI* CKezSocketTickUI::EnsureCreated() {
    if (g_tick) return g_tick;
    KezPlatform::ThreadLoop* loop = KezPlatform::ThreadLoop::Current();
    if (!loop) return nullptr;
    g_tick = new CKezSocketTickUI;
    g_tick->m_loop = loop;
    g_tick->m_periodMs = g_tickPeriodMs;
    g_tick->Arm();
    return g_tick;
}

void CKezSocketTickUI::Arm() {
    m_timer = m_loop->AddTimer(std::chrono::milliseconds(m_periodMs), [this] {
        m_timer = 0;
        Fire();
    });
}

void CKezSocketTickUI::Fire() {
    // A handle may leave during its own tick, and the last one leaving destroys the tick.
    std::vector<CKezSocketTickHandleUI*> handles(m_handles.begin(), m_handles.end());
    for (CKezSocketTickHandleUI* h : handles) {
        if (g_tick != this) return;
        if (m_handles.count(h)) h->OnTick();
    }
    if (g_tick == this) Arm();
}

CKezSocketTickUI::~CKezSocketTickUI() {
    if (m_timer) m_loop->CancelTimer(m_timer);
}

CKezSocketTickHandleUI::~CKezSocketTickHandleUI() {
    LeaveTick();
}

void CKezSocketTickHandleUI::JoinTick() {
    CKezSocketTickUI* tick = CKezSocketTickUI::EnsureCreated();
    if (!tick) {
        OnTickError(kErrTickWindow);  // the connection runs without idle closing
        return;
    }
    tick->m_handles.insert(this);
}

void CKezSocketTickHandleUI::LeaveTick() {
    if (!g_tick || !g_tick->m_handles.erase(this)) return;
    if (g_tick->m_handles.empty()) {
        delete g_tick;
        g_tick = nullptr;
    }
}

// ---------------------------------------------------------------- outgoing connections

CKezStreamOutgoing::CKezStreamOutgoing(CKezStreamConnTable* table, int transport, const std::string& address,
                                       int port, bool autoManaged)
    : CKezSocketSysStreamPart(transport),
      m_table(table),
      m_address(address),
      m_port(port),
      m_autoManaged(autoManaged) {
    if (!ResolveIPv4(address, &m_ipv4)) m_ipv4 = 0;
    if (autoManaged) JoinTick();
}

CKezStreamOutgoing::~CKezStreamOutgoing() {
    StopOutgoing();
}

bool CKezStreamOutgoing::OpenOutgoing(const std::string& bindAddress, int bindPort) {
    ResetOutgoing();
    if (!BindParts()) return false;
    CKezSocketCommand create;
    create.command = kStreamCommandCreate;
    create.address = bindAddress;
    create.port = bindPort;
    if (!RunCommand(create)) {
        if (IsBound()) ReportBindFailure(Transport(), create);
        ResetOutgoing();
        return false;
    }
    m_bindAddress = bindAddress;
    m_bindPort = bindPort;
    m_open = true;
    return true;
}

bool CKezStreamOutgoing::ConnectOutgoing() {
    if (!m_open && !OpenOutgoing(m_bindAddress, m_bindPort)) return false;
    if (m_connecting || m_connected) return true;
    CKezSocketCommand connect;
    connect.command = kStreamCommandConnect;
    connect.address = m_address;
    connect.port = m_port;
    if (!RunCommand(connect)) return false;
    m_connecting = true;
    m_connected = false;
    return true;
}

void CKezStreamOutgoing::SendOutgoing(const void* data, size_t length) {
    if (length == 0 || !ConnectOutgoing()) return;  // a destination that cannot be reached drops the send
    if (m_connecting && !m_connected) {
        const size_t limit = StreamSocketSettings().sendQueueLimit;
        if (length > limit - std::min(m_pendingBytes, limit)) {
            // The destination does not come up while we keep sending: stop holding data.
            ResetOutgoing();
            if (!m_autoManaged)
                m_table->Owner()->Events()->OnTransportConnectFailed(Transport(), MakeHandle());
            return;
        }
        m_pending.emplace_back(static_cast<const char*>(data), length);
        m_pendingBytes += length;
        return;
    }
    PostSendJob(data, length);
}

void CKezStreamOutgoing::ResetOutgoing() {
    m_open = m_connecting = m_connected = false;
    m_pending.clear();
    m_pendingBytes = 0;
    UnbindParts();
}

void CKezStreamOutgoing::StopOutgoing() {
    LeaveTick();
    DetachAll();
    ResetOutgoing();
}

CSocketPeerHandle CKezStreamOutgoing::MakeHandle() {
    return CSocketPeerHandle(new CSocketPeerRecord(m_ipv4, m_address, m_port, Transport(), this), m_id);
}

void CKezStreamOutgoing::Send(const void* data, int length, const std::string&, int) {
    m_idle = false;
    if (length > 0) SendOutgoing(data, size_t(length));
}

bool CKezStreamOutgoing::Connect() {
    return ConnectOutgoing();
}

void CKezStreamOutgoing::Unpin() {
    m_table->RemoveConnection(this);
}

void CKezStreamOutgoing::OnTick() {
    if (m_idle)
        m_table->RemoveConnection(this);
    else
        m_idle = true;
}

void CKezStreamOutgoing::OnStreamEvent(int32_t id, void*, CKezRunnableNodeUI* node) {
    m_idle = false;
    struct Busy {
        int& n;
        explicit Busy(int& c) : n(c) { ++n; }
        ~Busy() { --n; }
    } busy(m_busy);
    IKezSocketEventsNET* events = m_table->Owner()->Events();
    switch (id) {
        case kStreamEventConnected: {
            m_connecting = false;
            m_connected = true;
            std::vector<std::string> pending;
            pending.swap(m_pending);
            m_pendingBytes = 0;
            for (const std::string& p : pending) PostSendJob(p.data(), p.size());
            if (!m_autoManaged) events->OnTransportConnected(Transport(), MakeHandle());
            return;
        }
        case kStreamEventConnectFailed:
            ResetOutgoing();
            if (!m_autoManaged) events->OnTransportConnectFailed(Transport(), MakeHandle());
            return;
        case kStreamEventClosed:
            ResetOutgoing();
            if (!m_autoManaged) events->OnTransportClosed(Transport(), MakeHandle());
            return;
        case kStreamEventMessage:
            RaiseData(events, node, MakeHandle());
            return;
        default:
            return;
    }
}

// ---------------------------------------------------------------- connection tables

std::string CKezStreamConnTable::DestinationKey(const std::string& address, int port) {
    std::string key = address + ":" + std::to_string(port);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

CKezStreamOutgoing* CKezStreamConnTable::FindByDestination(const std::string& address, int port) {
    auto it = m_byDestination.find(DestinationKey(address, port));
    return it == m_byDestination.end() ? nullptr : it->second.get();
}

CKezStreamOutgoing* CKezStreamConnTable::AddCaptured(std::unique_ptr<CKezStreamOutgoing> conn) {
    CKezStreamOutgoing* raw = conn.get();
    m_byObject.emplace(raw, std::move(conn));
    return raw;
}

void CKezStreamConnTable::RemoveConnection(CKezStreamOutgoing* conn) {
    std::unique_ptr<CKezStreamOutgoing> taken;
    if (conn->IsAutoManaged()) {
        auto it = m_byDestination.find(DestinationKey(conn->Address(), conn->Port()));
        if (it != m_byDestination.end() && it->second.get() == conn) {
            taken = std::move(it->second);
            m_byDestination.erase(it);
        }
    } else if (auto it = m_byObject.find(conn); it != m_byObject.end()) {
        taken = std::move(it->second);
        m_byObject.erase(it);
    }
    if (!taken) return;
    // Stopped now, deleted later: the caller may be running inside one of its events.
    taken->StopOutgoing();
    m_deletions.push_back(std::move(taken));
}

void CKezStreamConnTable::FlushDeletions() {
    // A connection whose own event is running is kept for a later flush.
    std::erase_if(m_deletions, [](const std::unique_ptr<CKezStreamOutgoing>& c) { return c->m_busy == 0; });
}

void CKezStreamConnTable::CloseAllConnections() {
    auto byDestination = std::move(m_byDestination);
    auto byObject = std::move(m_byObject);
    m_byDestination.clear();
    m_byObject.clear();
    // Every connection is stopped now; one whose own event is running (its handler closed
    // the transport) is deleted by a later flush instead of under its own feet.
    auto park = [this](std::unique_ptr<CKezStreamOutgoing>& conn) {
        conn->StopOutgoing();
        m_deletions.push_back(std::move(conn));
    };
    for (auto& [key, conn] : byDestination) park(conn);
    for (auto& [key, conn] : byObject) park(conn);
    FlushDeletions();
}

void CKezStreamConnTable::SendOnStream(const void* data, size_t length, const std::string& address,
                                       int port) {
    CKezStreamOutgoing* conn = FindByDestination(address, port);
    if (!conn) {
        auto fresh = std::make_unique<CKezStreamOutgoing>(this, m_owner->Transport(), address, port, true);
        fresh->DetachAll();
        fresh->OpenOutgoing("", -1);  // a failed open stays in the table; the next send tries again
        conn = fresh.get();
        m_byDestination.emplace(DestinationKey(address, port), std::move(fresh));
    }
    conn->m_idle = false;
    conn->SendOutgoing(data, length);
    FlushDeletions();
}

// ---------------------------------------------------------------- listeners

CKezStreamListener::CKezStreamListener(CKezStreamTransport* owner, int transport)
    : CKezSocketSysStreamPart(transport), m_owner(owner) {}

CKezStreamListener::~CKezStreamListener() {
    CloseListener();
}

void CKezStreamListener::FailOpen(int32_t code) {
    if (code) ReportSocketError(Transport(), -1, code, "", 0);
    m_open = false;
    m_accepted.clear();
    UnbindParts();
}

bool CKezStreamListener::OpenListener(const std::string& address, int port, const std::string& certText) {
    CloseListener();
    m_listenAddress = address;
    m_errorText.clear();
    if (Transport() == 2) {
        // A certificate that cannot be used fails the open, not every later handshake.
        m_tlsContext = CreateServerContextTLS(certText, &m_errorText);
        if (!m_tlsContext) {
            FailOpen(kErrSocketGeneral);
            return false;
        }
    }
    if (!BindParts()) {
        FailOpen(0);
        return false;
    }
    CKezSocketCommand create;
    create.command = kStreamCommandCreate;
    create.address = address;
    create.port = port;
    if (!RunCommand(create)) {
        if (IsBound()) ReportBindFailure(Transport(), create);
        m_errorText = create.error;
        FailOpen(0);
        return false;
    }
    CKezSocketCommand listen;
    listen.command = kStreamCommandListen;
    if (!RunCommand(listen)) {
        m_errorText = listen.error;
        FailOpen(kErrSocketGeneral);
        return false;
    }
    m_open = true;
    return true;
}

void CKezStreamListener::CloseListener() {
    m_owner->Table().CloseAllConnections();
    m_open = false;
    DetachThread();
    for (auto& [conn, owned] : m_accepted) owned->StopAccepted();
    m_accepted.clear();
    if (IsBound()) DetachPool();
}

bool CKezStreamListener::GetListenerAddress(std::string& address, int& port) {
    if (!m_open) return false;
    CKezSocketCommand cmd;
    cmd.command = kStreamCommandLocalName;
    if (!RunCommand(cmd)) return false;
    address = cmd.address;
    port = cmd.port;
    return true;
}

void CKezStreamListener::Accept(int fd) {
    if (m_accepted.size() >= CKezStreamTransport::s_maxAccepted) {
        ::close(fd);  // over the cap: refuse rather than run out of descriptors
        return;
    }
    auto conn = std::make_unique<CKezStreamAccepted>(this, Transport(), m_tlsContext);
    if (!conn->StartAccepted(fd)) return;
    CKezStreamAccepted* raw = conn.get();
    m_accepted.emplace(raw, std::move(conn));
}

void CKezStreamListener::OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) {
    if (id == kStreamEventIncoming) {
        auto* incoming = static_cast<CStreamIncomingNode*>(node);
        int fd = incoming->fd;
        incoming->fd = -1;
        if (m_open)
            Accept(fd);
        else
            ::close(fd);
    } else if (id == kStreamEventRemove) {
        m_accepted.erase(static_cast<CKezStreamAccepted*>(pointer));
    }
}

// ---------------------------------------------------------------- transports

size_t CKezStreamTransport::s_maxAccepted = 20000;

CKezStreamTransport::CKezStreamTransport(IKezSocketEventsNET* events, int transport)
    : m_events(events), m_transport(transport), m_table(this), m_listener(this, transport) {}

CKezStreamTransport::~CKezStreamTransport() {
    Close();
}

bool CKezStreamTransport::Open(const std::string& address, int port, const std::string& certText) {
    return m_listener.OpenListener(address, port, certText);
}

void CKezStreamTransport::Close() {
    m_listener.CloseListener();
}

bool CKezStreamTransport::CapturePeer(const std::string& address, int port, CSocketPeerHandle& handle) {
    if (!m_listener.IsOpen() && !m_listener.OpenListener("", -1, "")) return false;
    auto conn = std::make_unique<CKezStreamOutgoing>(&m_table, m_transport, address, port, false);
    CSocketPeerHandle fresh = conn->MakeHandle();
    if (!conn->OpenOutgoing(m_listener.ListenAddress(), -1)) return false;  // the record is cut loose with it
    m_table.AddCaptured(std::move(conn));
    PinInto(handle, fresh);
    return true;
}
