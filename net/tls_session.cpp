/*
 * Runs one TLS connection over a socket: a start call creates the OpenSSL object, the handshake
 * step is repeated until done, and only then do reading and flushing work. Handshake, read and
 * write clear the OpenSSL error queue and errno before each attempt, because Classify reads both
 * to turn a failed result into the step the caller acts on. Socket traffic passes through a custom
 * BIO that marks a would-block as a retry, which comes back up as a wait for readiness.
 */
#include "net/tls_session.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kReadChunk = 16384;
// Records decrypted per ReadAvailable call before yielding to the other sockets.
constexpr int kReadBurst = 64;

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE on a reset
// connection. This one sends with MSG_NOSIGNAL so the signal never reaches the process.
int NoSignalWrite(BIO* bio, const char* data, int len) {
    // A retry flag left from an earlier attempt would make OpenSSL take a hard error for a wait,
    // so it is cleared each time and set only on would-block.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do n = ::send(BIO_get_fd(bio, nullptr), data, size_t(len), MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return int(n);
}

int NoSignalRead(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do n = ::recv(BIO_get_fd(bio, nullptr), data, size_t(len), MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    // End of stream returns 0 and sets no retry flag, so it is not mistaken for a wait.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(bio);
    return int(n);
}

int NoSignalPuts(BIO* bio, const char* text) {
    return NoSignalWrite(bio, text, int(std::strlen(text)));
}

// Built once on first use and kept for the life of the process; initialization of a local static
// is thread-safe.
const BIO_METHOD* NoSignalSocketMethod() {
    static BIO_METHOD* method = [] {
        // Reading, control and teardown are those of the standard socket BIO.
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                     "socket without SIGPIPE");
        BIO_meth_set_write(m, NoSignalWrite);
        BIO_meth_set_read(m, NoSignalRead);
        BIO_meth_set_puts(m, NoSignalPuts);
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

bool IsIpLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

bool CKezLibOpenTLS::Start(const TlsContextPtr& ctx, int fd, bool client) {
    // Must precede the resets below: Free looks at m_handshakeDone to decide whether an earlier
    // session still gets its close_notify.
    Free();
    m_error.clear();
    m_client = client;
    m_handshakeDone = false;
    if (!ctx) {
        m_error = "no TLS context";
        return false;
    }
    ERR_clear_error();
    m_ssl = SSL_new(ctx.get());
    BIO* bio = m_ssl ? BIO_new(NoSignalSocketMethod()) : nullptr;
    if (bio) {
        // BIO_NOCLOSE leaves the descriptor with the caller, so freeing the session does not close
        // the socket.
        BIO_set_fd(bio, fd, BIO_NOCLOSE);
        // One BIO serves both directions, and SSL_set_bio takes over its single reference;
        // SSL_free releases it later.
        SSL_set_bio(m_ssl, bio, bio);
    }
    // Covers a failed SSL_new and a failed BIO_new alike. The error text is taken before Free,
    // which empties the error queue.
    if (!bio) {
        m_error = TakeOpenSslErrorText("cannot create TLS connection");
        Free();
        return false;
    }
    m_ctx = ctx;
    if (client)
        SSL_set_connect_state(m_ssl);
    else
        SSL_set_accept_state(m_ssl);
    return true;
}

bool CKezLibOpenTLS::StartServer(const TlsContextPtr& ctx, int fd) {
    return Start(ctx, fd, false);
}

bool CKezLibOpenTLS::StartClient(const TlsContextPtr& ctx, int fd, const std::string& host) {
    if (!Start(ctx, fd, true)) return false;
    bool ok = true;
    // Without a name, only the certificate's chain could be checked and not whom it was issued to,
    // so an empty host is refused.
    if (host.empty()) {
        m_error = "no server name to verify";
        ok = false;
    } else if (IsIpLiteral(host)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_ssl), host.c_str()) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(m_ssl, host.c_str()) == 1 && SSL_set1_host(m_ssl, host.c_str()) == 1;
    }
    if (!ok) {
        if (m_error.empty()) m_error = TakeOpenSslErrorText("cannot set the server name");
        Free();
    }
    return ok;
}

ETlsStep CKezLibOpenTLS::Classify(int ret, const char* what) {
    // Saved at once, since the OpenSSL calls that follow may change errno.
    int saved = errno;
    int err = SSL_get_error(m_ssl, ret);
    switch (err) {
        case SSL_ERROR_WANT_READ:
            return ETlsStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return ETlsStep::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return ETlsStep::Closed;
        case SSL_ERROR_SYSCALL:
            // An empty queue means the socket itself failed, and errno decides: 0 (the stream
            // ended without close_notify), ECONNRESET and EPIPE count as a close by the peer,
            // while ETIMEDOUT, for example, gives Failed with its text.
            if (ERR_peek_error() == 0) {
                if (saved == 0 || saved == ECONNRESET || saved == EPIPE) return ETlsStep::Closed;
                m_error = std::string(what) + ": " + std::strerror(saved);
                return ETlsStep::Failed;
            }
            [[fallthrough]];
        default: {
            std::string reason = TakeOpenSslErrorText("protocol error");
            // The stored verification result names the actual cause, such as an expired
            // certificate, where the queued error would only say that verification failed.
            if (m_client && SSL_get_verify_result(m_ssl) != X509_V_OK)
                reason = std::string("certificate verification failed: ") +
                         X509_verify_cert_error_string(SSL_get_verify_result(m_ssl));
            m_error = std::string(what) + ": " + reason;
            return ETlsStep::Failed;
        }
    }
}

ETlsStep CKezLibOpenTLS::HandshakeStep() {
    if (m_handshakeDone) return ETlsStep::Done;
    if (!m_ssl) {
        if (m_error.empty()) m_error = "no TLS connection";
        return ETlsStep::Failed;
    }
    ERR_clear_error();
    errno = 0;
    int ret = SSL_do_handshake(m_ssl);
    if (ret == 1) {
        m_handshakeDone = true;
        return ETlsStep::Done;
    }
    ETlsStep step = Classify(ret, "TLS handshake");
    // No session exists yet, so a close during the handshake is a failure; callers do not get
    // Closed from this method.
    if (step == ETlsStep::Closed) {
        m_error = "TLS handshake: peer closed the connection";
        return ETlsStep::Failed;
    }
    return step;
}

ETlsStep CKezLibOpenTLS::ReadAvailable(const std::function<bool(const char*, size_t)>& sink) {
    if (!m_ssl || !m_handshakeDone) return ETlsStep::Failed;
    char buf[kReadChunk];
    // Past the burst limit the loop goes on only while OpenSSL holds decrypted bytes. Those no
    // longer make the socket readable, so leaving them would delay them until the peer sends more.
    for (int records = 0; records < kReadBurst || SSL_pending(m_ssl) > 0; ++records) {
        ERR_clear_error();
        errno = 0;
        int n = SSL_read(m_ssl, buf, int(sizeof buf));
        if (n > 0) {
            if (!sink(buf, size_t(n))) return ETlsStep::Done;
            continue;
        }
        return Classify(n, "TLS read");
    }
    return ETlsStep::WantRead;
}

ETlsStep CKezLibOpenTLS::Flush(CStreamSendQueue& queue) {
    if (!m_ssl || !m_handshakeDone) return ETlsStep::Failed;
    // Partial writes are enabled on the context, so a 20000-byte front may come back as 16384
    // written; the queue advances by that much and the remaining 3616 go in the next round.
    while (!queue.Empty()) {
        ERR_clear_error();
        errno = 0;
        // Same address and length as any earlier attempt that did not finish.
        int n = SSL_write(m_ssl, queue.FrontData(), int(std::min<size_t>(queue.FrontSize(), 1u << 30)));
        if (n > 0) {
            queue.Advance(size_t(n));
            continue;
        }
        ETlsStep step = Classify(n, "TLS write");
        // Bytes are still queued at this point and can no longer be delivered, so a close counts
        // as a failure.
        return step == ETlsStep::Closed ? ETlsStep::Failed : step;
    }
    return ETlsStep::Done;
}

void CKezLibOpenTLS::Free() {
    if (m_ssl) {
        // SSL_shutdown is an error while a handshake is still in progress, so an unfinished
        // session is freed without it.
        if (m_handshakeDone) {
            ERR_clear_error();
            SSL_shutdown(m_ssl);  // one close_notify attempt; the socket closes right after
        }
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    // The error queue belongs to the thread, not to the connection; leftovers from the shutdown
    // would be blamed on the next connection handled here.
    ERR_clear_error();
    m_ctx.reset();
    m_handshakeDone = false;
}

std::string CKezLibOpenTLS::ProtocolName() const {
    if (!m_ssl || !m_handshakeDone) return {};
    return SSL_get_version(m_ssl);
}
