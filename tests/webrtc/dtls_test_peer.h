/*
 * Provides both ends of an in-memory DTLS handshake. A test starts the client, passes each
 * datagram of its outbox to the server's Feed and gives the returned datagrams back to the
 * client's FeedDTLS until neither side has more. The server keeps its state in one SSL object
 * between two memory BIOs, one filled by Feed and the other emptied into the return value. Until
 * the handshake is done Feed drives it; after that it collects application data in `received`. The
 * identity supplies the server's certificate and the fingerprint that the client is told to
 * expect.
 */
#pragma once
// Test doubles around the DTLS endpoint: a DTLS 1.2 server written directly against
// OpenSSL (memory buffers, use_srtp, its own throw-away certificate) and a client that
// records what the endpoint hands out.

#include "webrtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace KezTestDTLS {

using Packet = std::vector<uint8_t>;

// Writes each digest byte as two uppercase hex digits, high half first: 0x3F becomes "3F". With
// colons a SHA-256 digest takes 95 characters, without them 64.
inline std::string DigestText(X509* cert, const EVP_MD* md, bool colons = true) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    X509_digest(cert, md, d, &n);
    std::string s;
    static const char* digits = "0123456789ABCDEF";
    for (unsigned int i = 0; i < n; ++i) {
        if (i && colons) s += ':';
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// A throw-away self-signed certificate for the far end.
struct CTestIdentity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    CTestIdentity() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        // The field counts from zero, so 2 means X.509 version 3.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        // Valid from an hour before to an hour after creation, so the certificate never depends on
        // a fixed date.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        // The name still belongs to the certificate, so it is edited in place and not freed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("service"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        // Signing comes last because the signature covers the fields set above; a later change
        // would invalidate it.
        X509_sign(cert, key, EVP_sha256());
    }
    ~CTestIdentity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    // The destructor frees both raw pointers, so a copy would free them twice.
    CTestIdentity(const CTestIdentity&) = delete;
    CTestIdentity& operator=(const CTestIdentity&) = delete;

    std::string Fingerprint() const { return DigestText(cert, EVP_sha256()); }
    std::string CertPem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(b, cert);
        return Drain(b);
    }
    std::string KeyPem() const {
        BIO* b = BIO_new(BIO_s_mem());
        PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
        return Drain(b);
    }

  private:
    // Takes over the BIO. The data pointer leads into the BIO's own buffer, so the text is copied
    // before BIO_free.
    static std::string Drain(BIO* b) {
        char* p = nullptr;
        const long n = BIO_get_mem_data(b, &p);
        std::string s(p, static_cast<std::size_t>(n));
        BIO_free(b);
        return s;
    }
};

class CTestServerDTLS {
  public:
    explicit CTestServerDTLS(const CTestIdentity& id) {
        m_ctx = SSL_CTX_new(DTLS_server_method());
        SSL_CTX_set_min_proto_version(m_ctx, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_ctx, DTLS1_2_VERSION);
        SSL_CTX_set_tlsext_use_srtp(m_ctx, "SRTP_AES128_CM_SHA1_80");
        SSL_CTX_use_certificate(m_ctx, id.cert);
        SSL_CTX_use_PrivateKey(m_ctx, id.key);
        // Like a WebRTC service: the client must present a certificate (pinned by the
        // fingerprint of our SDP offer, which the test compares).
        SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
        // A memory BIO cannot tell a path MTU, so asking is turned off and 1200 is set below.
        SSL_CTX_set_options(m_ctx, SSL_OP_NO_QUERY_MTU);
        m_ssl = SSL_new(m_ctx);
        BIO* r = BIO_new(BIO_s_mem());
        BIO* w = BIO_new(BIO_s_mem());
        // An empty input then reads as "try again" and not as end of file, so a waiting handshake
        // gives SSL_ERROR_WANT_READ, which Feed does not count as a failure.
        BIO_set_mem_eof_return(r, -1);
        m_read = r;
        m_write = w;
        // The SSL object owns both BIOs from here on; m_read and m_write are only borrowed, and
        // the destructor does not free them.
        SSL_set_bio(m_ssl, r, w);
        SSL_set_mtu(m_ssl, 1200);
        SSL_set_accept_state(m_ssl);
    }
    ~CTestServerDTLS() {
        SSL_free(m_ssl);
        SSL_CTX_free(m_ctx);
    }
    CTestServerDTLS(const CTestServerDTLS&) = delete;
    CTestServerDTLS& operator=(const CTestServerDTLS&) = delete;

    // Feeds one datagram; returns what the server sends back (one datagram per flush).
    std::vector<Packet> Feed(const Packet& datagram) {
        BIO_write(m_read, datagram.data(), static_cast<int>(datagram.size()));
        if (!m_done) {
            const int r = SSL_do_handshake(m_ssl);
            if (r == 1)
                m_done = true;
            else if (SSL_get_error(m_ssl, r) != SSL_ERROR_WANT_READ)
                m_failed = true;
        } else {
            unsigned char buf[2048];
            // One read returns data of at most one record, so two records in a datagram become two
            // entries in `received`.
            for (int n; (n = SSL_read(m_ssl, buf, sizeof buf)) > 0;) received.emplace_back(buf, buf + n);
        }
        // The OpenSSL error queue is shared by everything on this thread, the client under test
        // included; a leftover entry would distort a later SSL_get_error.
        ERR_clear_error();
        return Output();
    }
    std::vector<Packet> HandleTimeout() {
        DTLSv1_handle_timeout(m_ssl);
        return Output();
    }
    std::vector<Packet> Write(const std::string& text) {
        SSL_write(m_ssl, text.data(), static_cast<int>(text.size()));
        return Output();
    }

    bool done() const { return m_done; }
    bool failed() const { return m_failed; }
    Packet ExportKeys() {
        // 60 bytes for two 16-byte keys and two 14-byte salts; 19 is the length of the label. An
        // export that fails gives an empty packet.
        Packet k(60);
        if (SSL_export_keying_material(m_ssl, k.data(), k.size(), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0) !=
            1)
            return {};
        return k;
    }
    std::string ClientFingerprint() {
        // Returns a reference of our own, hence the X509_free. The result is empty when the client
        // presented no certificate.
        X509* peer = SSL_get1_peer_certificate(m_ssl);
        if (!peer) return {};
        std::string f = DigestText(peer, EVP_sha256());
        X509_free(peer);
        return f;
    }

    std::vector<Packet> received;

  private:
    std::vector<Packet> Output() {
        std::vector<Packet> out;
        // A memory BIO keeps no datagram boundaries: one read takes all that is pending, so a
        // returned packet may hold several records.
        while (BIO_ctrl_pending(m_write) > 0) {
            Packet p(BIO_ctrl_pending(m_write));
            const int n = BIO_read(m_write, p.data(), static_cast<int>(p.size()));
            if (n <= 0) break;
            p.resize(static_cast<std::size_t>(n));
            out.push_back(std::move(p));
        }
        return out;
    }

    SSL_CTX* m_ctx = nullptr;
    SSL* m_ssl = nullptr;
    BIO* m_read = nullptr;
    BIO* m_write = nullptr;
    bool m_done = false;
    bool m_failed = false;
};

// Records the endpoint's callbacks; each record handed out is one datagram.
class CTestClientDTLS : public KezWebDTLS::CKezLibDTLS {
  public:
    std::vector<Packet> outbox;
    Packet keys;
    // Counters and not flags, so that a callback reported twice shows up.
    int completed = 0;
    int failed = 0;
    int serverRecords = 0;
    std::string reason;
    // Called once the record is in the outbox but still inside the endpoint's callback, which lets
    // a test reset the endpoint in the middle of a flight.
    std::function<void()> afterRecord;

  protected:
    void OnCompletedDTLS(const uint8_t* k, int n) override {
        ++completed;
        keys.assign(k, k + n);
    }
    void OnFailedDTLS(const char* text) override {
        ++failed;
        reason = text ? text : "";
    }
    void OnClientRecordDTLS(const uint8_t* d, int n) override {
        outbox.emplace_back(d, d + n);
        if (afterRecord) afterRecord();
    }
    void OnServerRecordDTLS(const uint8_t*, int) override { ++serverRecords; }
};

}  // namespace KezTestDTLS
