// TLS contexts for SIP over TLS: the server context of a listener, built once when the
// listener opens and shared by every connection it accepts, and the client context of
// outgoing connections. Both negotiate TLS 1.2 or 1.3 only.
#pragma once

#include <memory>
#include <string>

struct ssl_ctx_st;  // SSL_CTX

using TlsContextPtr = std::shared_ptr<ssl_ctx_st>;

// The handshake of a TLS connection must complete within this time of its connect or
// accept, or the connection is dropped.
inline constexpr int kHandshakeLimitMsTLS = 8000;

// Loads a certificate (with any chain certificates after it) and its private key into the
// context and checks that they belong together. The text is PEM holding a certificate and
// a private key block (any text with a PEM block is taken as PEM), or else the path of a
// file holding them; an empty text stands for
// the process's own self-signed pair, generated when first needed. On failure `error` gets a
// text that names the cause (with OpenSSL's reason); it never contains key material.
bool LoadCertificateTLS(ssl_ctx_st* ctx, const std::string& certText, std::string* error);

// A server context with the certificate loaded; null with `error` set when the certificate
// cannot be used, so a listener fails to open instead of failing every handshake.
TlsContextPtr CreateServerContextTLS(const std::string& certText, std::string* error);

// The client context: the peer's certificate is verified against the system trust store and,
// when one is set, the extra CA file. Rebuilt when the CA file setting changes.
TlsContextPtr GetClientContextTLS(std::string* error);

// Extra trusted CA certificates (PEM file) for outgoing TLS, on top of the system store;
// empty for none.
void SetTrustedCaFileTLS(const std::string& path);

// The generated default pair as PEM text (certificate, then PKCS#8 private key). Made once
// per process on first use with a fresh random key; nothing is built in.
const std::string& DefaultCertificatePEM();

// The text of the oldest queued OpenSSL error (and clears the queue); `fallback` when none.
std::string TakeOpenSslErrorText(const char* fallback);
