/*
 * Carries SIP text between the sockets and the server. Outgoing text is sent by peer handle or by
 * host and port, then traced; incoming data is copied into a record of its own, traced and handed
 * to PostReceived. ResolveLocalAddress finds the address to advertise to a host and remembers it
 * per transport. Both directions share one trace path, which masks media keys before the hook sees
 * the text.
 */
#include "sip/core/socket_net_sip.h"

#include <cstring>

#include "sip/core/core_kinds.h"
#include "sip/message/crypto_media.h"

// Static, so one setting serves every socket object. The flags guard no other data, which is why
// relaxed order is enough.
std::atomic<bool> CKezSocketNetSIP::traceReceived_{false};
std::atomic<bool> CKezSocketNetSIP::traceSent_{false};

void CKezSocketNetSIP::SetDiagnostics(bool received, bool sent) {
    traceReceived_.store(received, std::memory_order_relaxed);
    traceSent_.store(sent, std::memory_order_relaxed);
}

CTextMapSIP* CKezSocketNetSIP::CacheOf(int transport) {
    // The transport is used as an index into caches_, so a value outside UDP to TLS gives null and
    // callers go on without a cache.
    return transport >= kTransportUDP && transport <= kTransportTLS ? &caches_[transport] : nullptr;
}

void CKezSocketNetSIP::ClearAddressCache(int transport) {
    if (CTextMapSIP* cache = CacheOf(transport)) cache->Clear();
}

void CKezSocketNetSIP::SendKeepAlive(const CSocketPeerHandle& peer) {
    // The double CRLF goes only over stream connections; for a UDP peer nothing is sent.
    if (!peer.IsTCP() && !peer.IsTLS()) return;
    SendToPeer(peer, "\r\n\r\n", 4);
}

void CKezSocketNetSIP::ResolveLocalAddress(int transport, const char* host, const CSocketPeerHandle& peer,
                                           CSysStringA& address, int& port) {
    CTextMapSIP* cache = CacheOf(transport);
    int32_t cachedPort = 0;
    // The key is the host alone, not the peer. A changed local address or route shows only after
    // ClearAddressCache.
    if (cache && cache->Get(host, address, cachedPort)) {
        port = cachedPort;
        return;
    }
    std::string local;
    int localPort = -1;
    // The address of the peer's own connection is preferred; the general lookup by transport and
    // host is the fallback.
    if (!GetLocalAddressForPeer(peer, host, local, localPort))
        GetLocalAddress(transport, host, local, localPort);
    CSysStringA routed;
    // A route replaces only the address; the port stays the local one.
    if (FindRouteIP(host, local.c_str(), routed) && !routed.IsEmpty()) {
        address = routed;
    } else {
        address.AssignText(local.c_str());
    }
    port = localPort;
    if (cache) cache->Set(host, address.GetText(), port);
}

void CKezSocketNetSIP::SendTextSIP(int mode, int transport, const char* host, int port,
                                   const CSocketPeerHandle& peer, const std::string& text) {
    const int length = static_cast<int>(text.size());
    // Mode 1 needs only the peer handle and mode 0 a non-empty host. Anything else sends nothing
    // and leaves no trace.
    if (mode == 1) {
        SendToPeer(peer, text.data(), length);
        TraceMsgSIP(kDirectionSent, text.c_str(), peer);
    } else if (mode == 0 && host && *host) {
        SendTo(transport, text.data(), length, host, port);
        TraceMsgSIP(kDirectionSent, text.c_str(), host, port);
    }
}

void CKezSocketNetSIP::TraceMsgSIP(int direction, const char* text, const char* address, int port) {
    if (!(direction == kDirectionReceived ? IsTracingReceived() : IsTracingSent())) return;
    CSysStringA masked;
    MaskCryptoKeysSIP(text, masked);
    OnTraceSIP(direction, masked.GetText(), address ? address : "", port);
}

void CKezSocketNetSIP::TraceMsgSIP(int direction, const char* text, const CSocketPeerHandle& peer) {
    // Tested here as well as in the other overload, so that the address is not fetched when
    // tracing is off.
    if (!(direction == kDirectionReceived ? IsTracingReceived() : IsTracingSent())) return;
    std::string address;
    int port = 0;
    peer.GetAddress(address, port);
    TraceMsgSIP(direction, text, address.c_str(), port);
}

void CKezSocketNetSIP::OnSocketClosed(int, const CSocketPeerHandle& handle) {
    OnPeerClosedSIP(handle);
}

void CKezSocketNetSIP::OnSocketData(int transport, const char* data, int length,
                                    const CSocketPeerHandle& handle) {
    if (!data || length <= kMaxIgnoredLength) return;
    CFlightCreditSIP credit = ReserveReceived();
    // Without a credit the data is dropped before anything is copied; otherwise the credit moves
    // into the record and travels with it.
    if (credit.Empty()) return;
    auto received = std::make_unique<CReceivedTextSIP>();
    received->credit = std::move(credit);
    received->length = static_cast<std::size_t>(length);
    // One byte more than the data, for the terminating zero the trace needs: 300 bytes take 301,
    // while length stays 300.
    received->text.reset(new char[received->length + 1]);
    std::memcpy(received->text.get(), data, received->length);
    received->text[received->length] = '\0';
    received->transport = transport;
    received->peer = handle;
    // Must come before PostReceived, which takes the record over.
    TraceMsgSIP(kDirectionReceived, received->text.get(), handle);
    PostReceived(std::move(received));
}
