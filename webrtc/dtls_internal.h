#pragma once
// OpenSSL-facing pieces shared by the DTLS sources. Not for other folders.

#include "webrtc/dtls_fingerprint.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace KezWebDTLS {

// The process-wide key pair and self-signed certificate, made once.
struct CCredentialsDTLS {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string fingerprint;  // SHA-256, as offered in SDP
};

// Null when the credentials could not be made.
const CCredentialsDTLS* GetCredentialsDTLS();

const EVP_MD* DigestOfHashDTLS(HashDTLS hash);

// Whether the certificate's digest under the fingerprint's function equals it.
bool MatchesFingerprintDTLS(X509* certificate, const CFingerprintDTLS& expected);

// The calling thread's client context (null when the thread has none or it could not
// be built), and the peer-certificate callback every client context uses.
SSL_CTX* GetClientContextDTLS();
int VerifyPeerCallbackDTLS(int preverifyOk, X509_STORE_CTX* store);

}  // namespace KezWebDTLS
