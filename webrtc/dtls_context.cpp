#include "webrtc/dtls_context.h"

#include "webrtc/dtls_internal.h"

#include "runtime/dispatcher_thread.h"

#include <openssl/crypto.h>

#include <memory>

namespace KezWebDTLS {
namespace {

constexpr const char* kCipherList = "ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH";
constexpr const char* kSrtpProfile = "SRTP_AES128_CM_SHA1_80";

SSL_CTX* CreateClientContextDTLS() {
    const CCredentialsDTLS* credentials = GetCredentialsDTLS();
    if (!credentials) return nullptr;
    SSL_CTX* ctx = SSL_CTX_new(DTLS_client_method());
    if (!ctx) return nullptr;
    const bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
                    SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfile) == 0 &&  // 0 is success here
                    SSL_CTX_set_cipher_list(ctx, kCipherList) == 1 &&
                    SSL_CTX_use_certificate(ctx, credentials->certificate) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, credentials->key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The service's certificate is self-signed: it is pinned by the SDP fingerprint,
    // which the callback checks during the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyPeerCallbackDTLS);
    // Memory buffers have no path MTU to ask; each endpoint sets its own.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    return ctx;
}

class CClientCtxSSL;

// The calling thread's holder, however it is owned.
thread_local CClientCtxSSL* t_clientContext = nullptr;

// Lives in the thread's storage on a WebRTC dispatcher thread (freed when the thread
// ends), and in a thread-local slot on any other thread; either way freed, with
// OpenSSL's per-thread state, when the thread ends. Connections hold their own
// reference to the context, so one that outlives the holder stays valid.
class CClientCtxSSL : public KezSystemWebRTC::CKezThreadStorageUI {
  public:
    explicit CClientCtxSSL(SSL_CTX* ctx) : m_ctx(ctx) {}
    ~CClientCtxSSL() override {
        if (t_clientContext == this) t_clientContext = nullptr;
        SSL_CTX_free(m_ctx);
        OPENSSL_thread_stop();
    }
    CClientCtxSSL(const CClientCtxSSL&) = delete;
    CClientCtxSSL& operator=(const CClientCtxSSL&) = delete;

    SSL_CTX* Get() const { return m_ctx; }

  private:
    SSL_CTX* m_ctx;
};

thread_local std::unique_ptr<CClientCtxSSL> t_offDispatcherContext;

}  // namespace

void CreateThreadContextsDTLS() {
    if (t_clientContext) return;
    auto holder = std::make_unique<CClientCtxSSL>(CreateClientContextDTLS());
    t_clientContext = holder.get();
    if (KezSystemWebRTC::AddThreadStorage(holder.get()))
        holder.release();
    else
        t_offDispatcherContext = std::move(holder);
}

bool HasThreadContextDTLS() {
    return GetClientContextDTLS() != nullptr;
}

SSL_CTX* GetClientContextDTLS() {
    return t_clientContext ? t_clientContext->Get() : nullptr;
}

}  // namespace KezWebDTLS
