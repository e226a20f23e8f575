// TCP or TLS on the thread that owns the SIP sockets: one listener with its accepted
// connections and one table of outgoing connections per transport.
#pragma once

#include <string>

#include "net/stream_listener.h"
#include "net/stream_outgoing.h"

class CKezStreamTransport {
  public:
    CKezStreamTransport(IKezSocketEventsNET* events, int transport);
    ~CKezStreamTransport();

    int Transport() const { return m_transport; }
    IKezSocketEventsNET* Events() const { return m_events; }
    CKezStreamListener& Listener() { return m_listener; }
    CKezStreamConnTable& Table() { return m_table; }

    // Closes everything of the transport, then opens the listener.
    bool Open(const std::string& address, int port, const std::string& certText);
    // Closes outgoing and accepted connections and the listener, without events.
    void Close();
    // A new captured outgoing connection for the destination, its socket bound to the
    // listener's address (the listener is opened on any address and port first when
    // closed). The handle takes a pinned record of it.
    bool CapturePeer(const std::string& address, int port, CSocketPeerHandle& handle);

  private:
    IKezSocketEventsNET* m_events;
    int m_transport;
    CKezStreamConnTable m_table;
    CKezStreamListener m_listener;
};
