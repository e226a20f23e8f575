#pragma once
// What the message layer needs of the SIP server core, as small interfaces the core
// implements: its socket object (capture, connect, keep-alive, posting a message to the
// transport) and the local media address a call advertises toward a destination.

#include <cstdint>

#include "runtime/kez_string.h"

class CAddrSIP;
class CMsgSIP;

class CSocketServiceSIP {
  public:
    virtual bool CapturePeerSIP(int transport, const char* host, int port, CAddrSIP& out) = 0;
    virtual bool ConnectPeerSIP(const CAddrSIP& peer) = 0;
    virtual int32_t LastErrorSIP() const = 0;
    virtual void SendKeepAliveSIP(const CAddrSIP& peer) = 0;
    // Takes over the message: resolves, builds and sends it on the transport threads.
    virtual void SendMsgSIP(const CMsgSIP& msg) = 0;

  protected:
    ~CSocketServiceSIP() = default;
};

// The process-wide socket object the forwarders reach (null: none yet; they then fail).
void SetSocketServiceSIP(CSocketServiceSIP* service);
CSocketServiceSIP* GetSocketServiceSIP();

bool SocketCapturePeerSIP(int transport, const char* host, int port, CAddrSIP& out);
bool SocketConnectPeerSIP(const CAddrSIP& peer);
int32_t SocketLastErrorSIP();
void SocketSendKeepAliveSIP(const CAddrSIP& peer);
// False when there is no socket object to take the message.
bool SocketPostMsgSIP(const CMsgSIP& msg);

// The digest computation of the SIP core: the response (32 lower-case hexadecimal
// characters) to a challenge. With a nonce count of -1 or an empty qop, nc and cnonce
// stay empty; otherwise the count goes up by one and both are filled.
using DigestResponseFnSIP = CSysStringA (*)(const char* user, const char* password, const char* method,
                                            const char* uri, const char* realm, const char* nonce,
                                            int64_t& nonceCount, const char* qop, CSysStringA& nc,
                                            CSysStringA& cnonce);
// Set by the core; until then the digest helpers of sip_headers.h fail.
void SetDigestResponseSIP(DigestResponseFnSIP compute);

// The call media of the SIP core: the address to advertise in SDP toward a destination.
class CCallMediaRTP {
  public:
    virtual bool GetLocalMediaIP(const char* destinationHost, CSysStringA& out) = 0;

  protected:
    ~CCallMediaRTP() = default;
};
