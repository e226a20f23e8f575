/*
 * Puts SRTP between the network socket and the RTP layer. Each direction is decided by its own
 * key: with one, packets pass through the session; without one, they go on unchanged.
 */
#include "media/socket_srtp.h"

CSocketSRTP::~CSocketSRTP() {
    CloseSocket();
}

void CSocketSRTP::ReplaceKeysSRTP(const char* localKey, const char* remoteKey) {
    srtp_.ReplaceKeys(localKey, remoteKey);
}

void CSocketSRTP::OnDatagramRTP(const uint8_t* data, int length, const char*, uint32_t ipv4, int port) {
    if (!srtp_.HasInboundKey()) {
        OnDatagramClearRTP(data, length, ipv4, port, false);
        return;
    }
    const uint8_t* clear = nullptr;
    int clearLength = 0;
    // A datagram that fails here is dropped without notice, so the layer above sees
    // `authenticated` only after a successful unprotect.
    if (!srtp_.Unprotect(data, length, clear, clearLength)) return;
    OnDatagramClearRTP(clear, clearLength, ipv4, port, true);
}

bool CSocketSRTP::ProtectRTP(const uint8_t* data, int32_t length, const uint8_t*& out, int32_t& outLength) {
    if (!srtp_.HasOutboundKey()) {
        // Here `out` aliases the caller's buffer and lives only as long as that does.
        out = data;
        outLength = length;
        return true;
    }
    int n = 0;
    if (!srtp_.Protect(data, length, out, n)) return false;
    outLength = n;
    return true;
}
