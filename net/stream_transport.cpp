/*
 * Pairs one listener with one table of outgoing connections: reopening closes both first, and a
 * captured peer binds its own socket to the listener's address.
 */
#include "net/stream_transport.h"

CKezStreamTransport::CKezStreamTransport(IKezSocketEventsNET* events, int transport)
    : m_events(events), m_transport(transport), m_table(events, transport), m_listener(events, transport) {}

CKezStreamTransport::~CKezStreamTransport() {
    Close();
}

bool CKezStreamTransport::Open(const std::string& address, int port, const std::string& certText) {
    Close();
    return m_listener.OpenListener(address, port, certText);
}

void CKezStreamTransport::Close() {
    m_table.CloseAllConnections();
    m_listener.CloseListener();
}

bool CKezStreamTransport::CapturePeer(const std::string& address, int port, CSocketPeerHandle& handle) {
    if (!m_listener.IsOpen() && !m_listener.OpenListener("", -1, "")) return false;
    auto conn = std::make_unique<CKezStreamOutgoing>(&m_table, m_transport, address, port, false);
    // Taken while conn is still owned here, since the move into the table empties it. The caller's
    // handle changes only after the open succeeds.
    CSocketPeerHandle fresh = conn->MakeHandle();
    if (!conn->OpenOutgoing(m_listener.ListenAddress(), -1)) return false;  // the record is cut loose with it
    m_table.AddCaptured(std::move(conn));
    handle.TakePinned(fresh.GetRecord(), fresh.GetConnectionId(), CSocketPinKey());
    return true;
}
