// The process's DTLS identity: a fresh ECDSA P-256 key pair and a self-signed
// certificate made at first use. Peers pin it by the fingerprint in our SDP offer, so
// no key is ever built into the program.

#include "webrtc/dtls_internal.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace KezWebDTLS {
namespace {

constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

class CCredentialsOwner {
  public:
    CCredentialsOwner() {
        if (!Make()) Free();
    }
    ~CCredentialsOwner() { Free(); }

    const CCredentialsDTLS* Get() const { return m_credentials.certificate ? &m_credentials : nullptr; }

  private:
    bool Make() {
        m_credentials.key = EVP_EC_gen("P-256");
        m_credentials.certificate = X509_new();
        X509* x = m_credentials.certificate;
        if (!m_credentials.key || !x) return false;
        if (X509_set_version(x, 2) != 1) return false;  // v3
        if (!SetRandomSerial(x)) return false;
        // A day of slack for peers whose clocks run behind.
        if (!X509_gmtime_adj(X509_getm_notBefore(x), -24L * 3600)) return false;
        if (!X509_gmtime_adj(X509_getm_notAfter(x), kValiditySeconds)) return false;
        X509_NAME* name = X509_get_subject_name(x);
        if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0) != 1)
            return false;
        if (X509_set_issuer_name(x, name) != 1) return false;
        if (X509_set_pubkey(x, m_credentials.key) != 1) return false;
        if (X509_sign(x, m_credentials.key, EVP_sha256()) <= 0) return false;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (X509_digest(x, EVP_sha256(), digest, &length) != 1) return false;
        m_credentials.fingerprint = FormatFingerprintDTLS(digest, static_cast<int>(length));
        return true;
    }

    static bool SetRandomSerial(X509* x) {
        unsigned char bytes[8];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
        bytes[0] &= 0x7F;  // positive
        bytes[0] |= 0x01;  // and non-zero
        BIGNUM* serial = BN_bin2bn(bytes, sizeof bytes, nullptr);
        const bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(x)) != nullptr;
        BN_free(serial);
        return ok;
    }

    void Free() {
        X509_free(m_credentials.certificate);
        EVP_PKEY_free(m_credentials.key);
        m_credentials = CCredentialsDTLS();
    }

    CCredentialsDTLS m_credentials;
};

}  // namespace

const CCredentialsDTLS* GetCredentialsDTLS() {
    static const CCredentialsOwner owner;
    return owner.Get();
}

}  // namespace KezWebDTLS
