// The TLS state of one connection: an OpenSSL connection object over a non-blocking
// socket, driven by the socket's readiness. Nothing here blocks: every operation that
// cannot finish says whether it waits for the socket to become readable or writable, and
// is simply called again then.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "net/stream_send_queue.h"
#include "net/tls_context.h"

struct ssl_st;  // SSL

enum class ETlsStep {
    Done,       // the operation completed (handshake established; everything read or written)
    WantRead,   // wait until the socket is readable, then call again
    WantWrite,  // wait until the socket is writable, then call again
    Closed,     // the peer closed the connection
    Failed,     // protocol or socket error; LastErrorText tells which
};

class CKezLibOpenTLS {
  public:
    CKezLibOpenTLS() = default;
    CKezLibOpenTLS(const CKezLibOpenTLS&) = delete;
    CKezLibOpenTLS& operator=(const CKezLibOpenTLS&) = delete;
    ~CKezLibOpenTLS() { Free(); }

    // Takes the accepted socket's server side, sharing the listener's context.
    bool StartServer(const TlsContextPtr& ctx, int fd);
    // Client side toward `host`: sends it as SNI (names only) and requires the server's
    // certificate to match it (a name, or an IP address given as text).
    bool StartClient(const TlsContextPtr& ctx, int fd, const std::string& host);

    // Advances the handshake; Done once established (then always Done).
    ETlsStep HandshakeStep();
    bool HandshakeDone() const { return m_handshakeDone; }
    bool IsClient() const { return m_client; }
    bool HasSession() const { return m_ssl != nullptr; }

    // Decrypts what has arrived and hands it on in chunks of at most 16384 bytes. The sink
    // returns false to stop reading (the stream is being dropped). WantRead: all read for
    // now. A bounded number of records is read per call so that one busy peer cannot hold
    // the socket thread; the socket stays readable and the caller is woken again.
    ETlsStep ReadAvailable(const std::function<bool(const char*, size_t)>& sink);

    // Writes queued bytes. An unfinished SSL_write is retried with the same buffer.
    // WantWrite/WantRead: wait for that readiness, then call again.
    ETlsStep Flush(CStreamSendQueue& queue);

    // Sends close_notify (without waiting for the answer) and frees the connection object.
    void Free();

    const std::string& LastErrorText() const { return m_error; }
    // Negotiated protocol version text ("TLSv1.3"), empty before the handshake.
    std::string ProtocolName() const;

  private:
    ETlsStep Classify(int ret, const char* what);
    bool Start(const TlsContextPtr& ctx, int fd, bool client);

    ssl_st* m_ssl = nullptr;
    TlsContextPtr m_ctx;
    bool m_client = false;
    bool m_handshakeDone = false;
    std::string m_error;
};
