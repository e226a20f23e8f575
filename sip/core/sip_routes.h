#pragma once
// Where an outgoing SIP message goes and which of our addresses it advertises there.
// CNetworkRouteSIP maps a local address to the address a router presents for it outside;
// CSendTargetSIP carries one message's resolved destination while the transport writes
// the message's Contact (and, for a request, its own Via) from the advertised address.
//
// Both are used on the SIP server thread only.

#include <cstdint>

#include "net/network_route.h"
#include "runtime/kez_string.h"
#include "sip/message/msg_sip.h"

class CNetworkRouteSIP : public CKezNetworkRouteLib {};

class CSendTargetSIP {
  public:
    // Copies the message (sharing its packet) and resolves its destination at once: the
    // route URI's maddr and transport when it has one, else the peer.
    explicit CSendTargetSIP(const CMsgSIP& msg);

    // False when the destination was not resolved.
    bool GetTarget(int& kind, int& transport, CSysStringA& host, int& port, CAddrSIP& peer) const;
    bool IsResolved() const { return resolved_; }
    // "TCP", "TLS", or "UDP" for any other transport.
    const char* GetTransportName() const;

    // The Contact at the advertised address, with the lower-case transport parameter;
    // a message that has a Contact keeps it.
    void BuildContact(const char* address, int port);
    // Our own Via: SIP/2.0, the transport in upper case, the address and port, the branch.
    void BuildVia(const char* address, int port, const char* branch);

    CMsgSIP& Message() { return msg_; }
    int Kind() const { return kind_; }
    int Transport() const { return transport_; }
    const CSysStringA& Host() const { return host_; }
    int Port() const { return port_; }
    const CAddrSIP& Peer() const { return peer_; }

  private:
    CMsgSIP msg_;
    int kind_ = -1;
    int transport_ = 0;
    CSysStringA host_;
    int port_ = -1;
    bool resolved_ = false;
    CAddrSIP peer_;
};
