#include "net/stream_listener.h"

#include <unistd.h>

#include "net/ipv4.h"
#include "net/socket_error.h"

namespace {

constexpr int32_t kErrSocketGeneral = 267;

// The gate of a listener: descriptors on their way plus handshakes under way against the
// accept budget (resuming at half of it), connections kept against the cap (resuming as
// soon as one goes).
std::shared_ptr<CStreamFlowGate> MakeListenerFlow(size_t maxAccepted) {
    const CStreamSocketSettings& s = StreamSocketSettings();
    CStreamFlowGate::Limits limits;
    limits.count = s.acceptBudget;
    limits.resumeCount = limits.count / 2;
    limits.size = int64_t(maxAccepted);
    limits.resumeSize = limits.size - 1;
    return std::make_shared<CStreamFlowGate>(limits);
}

}  // namespace

// ---------------------------------------------------------------- accepted connections

CKezStreamAccepted::CKezStreamAccepted(CKezStreamListener* listener, const sockaddr_in& peer,
                                       CStreamFlowCredit held)
    : CKezSocketSysStreamPart(listener->Transport(), listener->m_tlsContext, listener->Flow()),
      m_listener(listener),
      m_peerIPv4(peer.sin_addr.s_addr),
      m_peerPort(ntohs(peer.sin_port)),
      m_held(std::move(held)) {
    if (!IPv4ToText(m_peerIPv4, m_peerAddress)) m_peerAddress.clear();
}

CKezStreamAccepted::~CKezStreamAccepted() {
    DetachAll();
    UnbindParts();
}

bool CKezStreamAccepted::StartAccepted(int fd) {
    // The peer came with the descriptor, and the socket thread takes the descriptor as it
    // makes the socket object: nothing more is asked of it, which may meanwhile have read
    // the whole exchange of a quick client and seen it end.
    if (BindPartsTakingAccepted(fd)) return true;
    DetachAll();
    return false;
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
    IKezSocketEventsNET* events = m_listener->Events();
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

// ---------------------------------------------------------------- listeners

CKezStreamListener::CKezStreamListener(IKezSocketEventsNET* events, int transport)
    : CKezSocketSysStreamPart(transport), m_events(events) {}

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
    m_maxAccepted = MaxAcceptedForDescriptors(StreamSocketSettings().maxAccepted);
    SetFlow(MakeListenerFlow(m_maxAccepted));
    if (!BindParts()) {
        FailOpen(0);
        return false;
    }
    if (!CreateSocket(address, port, true, &m_errorText)) {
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

int64_t CKezStreamListener::InFlightMessages() const {
    int64_t n = 0;
    for (const auto& [conn, owned] : m_accepted) n += owned->Flow()->Count();
    return n;
}

void CKezStreamListener::Accept(CStreamIncomingNode& incoming) {
    int fd = incoming.fd;
    incoming.fd = -1;
    // The socket thread stops accepting at the cap; this only guards the count itself.
    if (!m_open || m_accepted.size() >= m_maxAccepted) {
        ::close(fd);
        return;
    }
    auto conn = std::make_unique<CKezStreamAccepted>(this, incoming.peer, incoming.credit.Split(0, 1));
    if (!conn->StartAccepted(fd)) return;
    CKezStreamAccepted* raw = conn.get();
    m_accepted.emplace(raw, std::move(conn));
}

void CKezStreamListener::OnStreamEvent(int32_t id, void* pointer, CKezRunnableNodeUI* node) {
    if (id == kStreamEventIncoming)
        Accept(*static_cast<CStreamIncomingNode*>(node));
    else if (id == kStreamEventRemove)
        m_accepted.erase(static_cast<CKezStreamAccepted*>(pointer));
}
