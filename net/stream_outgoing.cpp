/*
 * Keeps one transport's outgoing connections in two maps, by destination or by object, connects
 * them on demand and closes the auto-managed ones after a quiet spell. A send reaches SendOutgoing
 * through the table or a handle; it is queued while the connect is under way and posted to the
 * socket thread afterwards. Results return through OnStreamEvent, which flushes the queue or
 * resets the connection for another attempt. A removed connection is stopped at once but parked in
 * a list, and freed when none of its events is running. The idle tick is a plain unlocked global,
 * so joining, leaving and firing must share one thread.
 */
#include "net/stream_outgoing.h"

#include <algorithm>

#include "net/ipv4.h"

namespace {

constexpr int32_t kErrTickWindow = 269;

}  // namespace

// ---------------------------------------------------------------- idle tick

namespace {
// Set by the first JoinTick and cleared when the last handle leaves, so outside those calls a
// non-null tick has at least one handle.
CKezSocketTickUI* g_tick = nullptr;
int64_t g_tickPeriodMs = CKezSocketTickUI::kDefaultPeriodMs;
}  // namespace

void CKezSocketTickUI::SetPeriodMs(int64_t ms) {
    g_tickPeriodMs = ms > 0 ? ms : kDefaultPeriodMs;
}
bool CKezSocketTickUI::Exists() {
    return g_tick != nullptr;
}

// The first caller's thread loop carries the tick for its whole life; later callers get the same
// tick whatever thread they are on. Null when the first caller has no loop.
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
        // Cleared before Fire, because Fire may end in the destructor, which would otherwise
        // cancel the timer that is running.
        m_timer = 0;
        Fire();
    });
}

void CKezSocketTickUI::Fire() {
    // A handle may leave during its own tick, and the last one leaving destroys the tick.
    std::vector<CKezSocketTickHandleUI*> handles(m_handles.begin(), m_handles.end());
    for (CKezSocketTickHandleUI* h : handles) {
        // The global is compared before m_handles is read: if an earlier handler destroyed the
        // tick, the set is gone too. The copied pointers are used only after the set confirms
        // them.
        if (g_tick != this) return;
        if (m_handles.count(h)) h->OnTick();
    }
    // The next timer starts after every handler has returned, so slow handlers stretch the
    // interval instead of overlapping.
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
    // The erase result matters: a handle that never joined, or left earlier, must not destroy a
    // tick others use.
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
    // Resolved once, here on the thread that asked; the socket thread connects to the
    // number, so the record names the address actually connected.
    if (!ResolveIPv4(address, &m_ipv4)) m_ipv4 = 0;
    // Captured connections never join, so only auto-managed ones can expire.
    if (autoManaged) JoinTick();
}

CKezStreamOutgoing::~CKezStreamOutgoing() {
    StopOutgoing();
}

// Starts from a clean state, so calling it on an open connection drops that socket and any queued
// data.
bool CKezStreamOutgoing::OpenOutgoing(const std::string& bindAddress, int bindPort) {
    ResetOutgoing();
    if (!BindParts()) return false;
    if (!CreateSocket(bindAddress, bindPort, false)) {
        ResetOutgoing();
        return false;
    }
    // Stored only after success. ConnectOutgoing passes these same members in by reference when it
    // reopens, so ResetOutgoing must leave them alone.
    m_bindAddress = bindAddress;
    m_bindPort = bindPort;
    m_open = true;
    return true;
}

// True means connected, connecting or just started; only the connected event sets m_connected.
bool CKezStreamOutgoing::ConnectOutgoing() {
    if (!m_open && !OpenOutgoing(m_bindAddress, m_bindPort)) return false;
    if (m_connecting || m_connected) return true;
    // Zero marks an unresolved name. A captured connection fails here for good, while an
    // auto-managed one looks the name up again.
    if (m_ipv4 == 0 && (!m_autoManaged || !ResolveIPv4(m_address, &m_ipv4))) return false;
    CKezSocketCommand connect;
    connect.command = kStreamCommandConnect;
    connect.ipv4 = m_ipv4;
    connect.address = m_address;  // the name a TLS server must prove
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
        // Subtracting from the limit avoids overflow in a sum. With a limit of 1000 and 900 bytes
        // pending, 100 more fit and 101 do not; if pending already exceeds the limit, the room is
        // 0.
        if (length > limit - std::min(m_pendingBytes, limit)) {
            // The destination does not come up while we keep sending: stop holding data.
            ResetOutgoing();
            if (!m_autoManaged) m_table->Events()->OnTransportConnectFailed(Transport(), MakeHandle());
            return;
        }
        // Copied, since the caller's buffer need not outlive this call.
        m_pending.emplace_back(static_cast<const char*>(data), length);
        m_pendingBytes += length;
        return;
    }
    PostSendJob(data, length);
}

// Keeps the destination, bind address and tick membership, so a later send can reopen the same
// object.
void CKezStreamOutgoing::ResetOutgoing() {
    m_open = m_connecting = m_connected = false;
    m_pending.clear();
    m_pendingBytes = 0;
    UnbindParts();
}

// Final, unlike ResetOutgoing. RemoveConnection calls it and the destructor calls it again, so
// each step must tolerate repetition.
void CKezStreamOutgoing::StopOutgoing() {
    LeaveTick();
    DetachAll();
    ResetOutgoing();
}

CSocketPeerHandle CKezStreamOutgoing::MakeHandle() {
    return CSocketPeerHandle(new CSocketPeerRecord(m_ipv4, m_address, m_port, Transport(), this), m_id);
}

// The address and port are ignored because the destination is fixed. The sign test comes before
// the cast, which would turn -1 into a huge size.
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

// Two ticks without traffic are needed: the first marks the connection, the second removes it.
// With the default 900000 ms period, that is between 15 and 30 minutes of silence.
void CKezStreamOutgoing::OnTick() {
    if (m_idle)
        m_table->RemoveConnection(this);
    else
        m_idle = true;
}

void CKezStreamOutgoing::OnStreamEvent(int32_t id, void*, CKezRunnableNodeUI* node) {
    m_idle = false;
    // Its destructor writes to m_busy after the handler returns, so the connection must still
    // exist then; FlushDeletions spares it while the count is above zero.
    struct Busy {
        int& n;
        explicit Busy(int& c) : n(c) { ++n; }
        ~Busy() { --n; }
    } busy(m_busy);
    IKezSocketEventsNET* events = m_table->Events();
    switch (id) {
        case kStreamEventConnected: {
            m_connecting = false;
            m_connected = true;
            std::vector<std::string> pending;
            pending.swap(m_pending);
            m_pendingBytes = 0;
            // Queued data is posted before the connected event, so anything the handler sends goes
            // out after it.
            for (const std::string& p : pending) PostSendJob(p.data(), p.size());
            if (!m_autoManaged) events->OnTransportConnected(Transport(), MakeHandle());
            return;
        }
        case kStreamEventConnectFailed:
            // Reset comes before the event, so a handler that connects again starts afresh and its
            // new attempt is not torn down on return.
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
    // "Example.COM" with port 5060 gives "example.com:5060". Names are compared as text, so a host
    // name and its numeric address get separate connections.
    std::string key = address + ":" + std::to_string(port);
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return key;
}

// Finds auto-managed connections only; captured ones are keyed by object.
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
        // The pointer is compared as well, since another connection may now hold the same
        // destination key.
        if (it != m_byDestination.end() && it->second.get() == conn) {
            taken = std::move(it->second);
            m_byDestination.erase(it);
        }
    } else if (auto it = m_byObject.find(conn); it != m_byObject.end()) {
        taken = std::move(it->second);
        m_byObject.erase(it);
    }
    // Not in either map means it was removed before, so a repeated call does nothing.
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
    // The maps are emptied before anything stops, so a RemoveConnection made meanwhile finds
    // nothing and cannot disturb the loops below.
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
        auto fresh = std::make_unique<CKezStreamOutgoing>(this, m_transport, address, port, true);
        fresh->DetachAll();
        fresh->OpenOutgoing("", -1);  // a failed open stays in the table; the next send tries again
        conn = fresh.get();
        m_byDestination.emplace(DestinationKey(address, port), std::move(fresh));
    }
    conn->m_idle = false;
    conn->SendOutgoing(data, length);
    // Connections parked by the idle tick have no flush of their own; a later send is one of the
    // moments that frees them.
    FlushDeletions();
}
