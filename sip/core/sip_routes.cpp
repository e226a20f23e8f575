/*
 * Resolves a message's destination once, in the constructor, and hands out the stored result
 * afterwards. The transport found there also names the transport in the Contact and the Via, so
 * both agree with where the message goes.
 */
#include "sip/core/sip_routes.h"

#include "sip/core/core_kinds.h"

CSendTargetSIP::CSendTargetSIP(const CMsgSIP& msg) : msg_(msg), peer_(CAddrSIP::NoHolder{}) {
    int kind = -1, transport = 0, port = -1;
    CSysStringA host;
    CAddrSIP peer(CAddrSIP::NoHolder{});
    // Resolves into locals, so a failure leaves the members at their defaults, with kind and port
    // at -1.
    resolved_ = msg_.ResolveDestination(kind, transport, host, port, peer);
    if (!resolved_) return;
    kind_ = kind;
    transport_ = transport;
    host_ = host;
    port_ = port;
    peer_ = peer;
}

bool CSendTargetSIP::GetTarget(int& kind, int& transport, CSysStringA& host, int& port,
                               CAddrSIP& peer) const {
    if (!resolved_) return false;
    kind = kind_;
    transport = transport_;
    host = host_;
    port = port_;
    peer = peer_;
    return true;
}

const char* CSendTargetSIP::GetTransportName() const {
    if (transport_ == kTransportTCP) return "TCP";
    if (transport_ == kTransportTLS) return "TLS";
    return "UDP";
}

void CSendTargetSIP::BuildContact(const char* address, int port) {
    CSysStringA lower(GetTransportName());
    lower.MakeLower();
    msg_.BuildContact(address, port, lower.GetText());
}

void CSendTargetSIP::BuildVia(const char* address, int port, const char* branch) {
    msg_.BuildVia(address, GetTransportName(), port, branch);
}
