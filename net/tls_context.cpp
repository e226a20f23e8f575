#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

// A certificate file is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxCertificateFile = 1u << 20;

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

TlsContextPtr WrapContext(SSL_CTX* ctx) {
    return TlsContextPtr(ctx, [](SSL_CTX* c) { SSL_CTX_free(c); });
}

// Keys are never read with a pass phrase: without this, OpenSSL would prompt on the terminal.
int RefusePassphrase(char*, int, int, void*) {
    return 0;
}

// Text holding any PEM block is certificate text, never a file path: a path's error
// message repeats it, and it may hold a private key.
bool IsPemText(const std::string& text) {
    return text.find("-----BEGIN ") != std::string::npos;
}

bool ReadCertificateFile(const std::string& path, std::string& text, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open certificate file " + path + ": " + std::strerror(errno);
        return false;
    }
    // Read in bounded steps into storage that never moves, so that a path to an endless
    // file cannot exhaust memory and no stray copy of a key is left in freed memory.
    char chunk[4096];
    text.clear();
    text.reserve(kMaxCertificateFile + sizeof chunk);
    bool tooLarge = false;
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, size_t(in.gcount()));
        if (text.size() > kMaxCertificateFile) {
            tooLarge = true;
            break;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    if (tooLarge) {
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
        if (error) *error = "certificate file " + path + " is too large";
        return false;
    }
    return true;
}

void ConfigureVersions(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1);
    // A peer that ends its half of the stream without close_notify (a client that sends
    // and shuts down its write side) has ended its input, not broken the connection: its
    // answers still go out. Truncation cannot hurt, since every SIP message is delimited
    // by its Content-Length and a cut one is never delivered.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Writes may complete record by record; an unfinished write is retried with the same
    // buffer, so OpenSSL's moving-buffer check never trips.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
}

std::string GenerateDefaultPair() {
    PkeyPtr key(EVP_RSA_gen(2048));
    X509Ptr cert(X509_new());
    if (!key || !cert) return {};
    uint64_t serial = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) return {};
    serial &= 0x7fffffffffffffffull;
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());

    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == 0) std::strcpy(host, "localhost");
    host[sizeof host - 1] = 0;
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char*>(host), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);

    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    std::string san = std::string("DNS:") + host + ",DNS:localhost,IP:127.0.0.1";
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, san.c_str())) {
        X509_add_ext(cert.get(), ext, -1);
        X509_EXTENSION_free(ext);
    }
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return {};

    BioPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio_X509(out.get(), cert.get()) != 1 ||
        PEM_write_bio_PKCS8PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(out.get(), &data);
    std::string pem(data, size_t(len));
    OPENSSL_cleanse(data, size_t(len));
    return pem;
}

std::mutex g_clientLock;
std::string g_caFile;
TlsContextPtr g_clientContext;

}  // namespace

std::string TakeOpenSslErrorText(const char* fallback) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

const std::string& DefaultCertificatePEM() {
    static std::once_flag once;
    static std::string pem;
    std::call_once(once, [] { pem = GenerateDefaultPair(); });
    return pem;
}

bool LoadCertificateTLS(SSL_CTX* ctx, const std::string& certText, std::string* error) {
    std::string fileText;
    const std::string* text = &certText;
    if (certText.empty()) {
        text = &DefaultCertificatePEM();
        if (text->empty()) {
            if (error) *error = "cannot generate the default certificate: " + TakeOpenSslErrorText("unknown");
            return false;
        }
    } else if (!IsPemText(certText)) {
        if (!ReadCertificateFile(certText, fileText, error)) return false;
        text = &fileText;
    }
    auto fail = [&](const char* what) {
        if (error) *error = std::string(what) + ": " + TakeOpenSslErrorText("unknown reason");
        OPENSSL_cleanse(fileText.data(), fileText.size());
        return false;
    };

    ERR_clear_error();
    BioPtr certBio(BIO_new_mem_buf(text->data(), int(text->size())));
    if (!certBio) return fail("out of memory");
    X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, RefusePassphrase, nullptr));
    if (!cert) return fail("no certificate in the certificate text");
    if (SSL_CTX_use_certificate(ctx, cert.get()) != 1) return fail("certificate refused");
    SSL_CTX_clear_chain_certs(ctx);
    while (X509* chain = PEM_read_bio_X509(certBio.get(), nullptr, RefusePassphrase, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, chain) != 1) {
            X509_free(chain);
            return fail("chain certificate refused");
        }
    }
    ERR_clear_error();  // the loop ends on "no start line"

    BioPtr keyBio(BIO_new_mem_buf(text->data(), int(text->size())));
    if (!keyBio) return fail("out of memory");
    PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, RefusePassphrase, nullptr));
    OPENSSL_cleanse(fileText.data(), fileText.size());
    if (!key) return fail("no usable private key in the certificate text");
    if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH)
            return fail("private key does not match the certificate");
        return fail("private key refused");
    }
    if (SSL_CTX_check_private_key(ctx) != 1) return fail("private key does not match the certificate");
    return true;
}

TlsContextPtr CreateServerContextTLS(const std::string& certText, std::string* error) {
    SSL_CTX* raw = SSL_CTX_new(TLS_server_method());
    if (!raw) {
        if (error) *error = "cannot create TLS server context: " + TakeOpenSslErrorText("unknown");
        return nullptr;
    }
    TlsContextPtr ctx = WrapContext(raw);
    ConfigureVersions(raw);
    if (!LoadCertificateTLS(raw, certText, error)) return nullptr;
    return ctx;
}

void SetTrustedCaFileTLS(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_clientLock);
    if (path == g_caFile) return;
    g_caFile = path;
    g_clientContext.reset();  // connections keep the old one until they close
}

TlsContextPtr GetClientContextTLS(std::string* error) {
    std::lock_guard<std::mutex> lock(g_clientLock);
    if (g_clientContext) return g_clientContext;
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (!raw) {
        if (error) *error = "cannot create TLS client context: " + TakeOpenSslErrorText("unknown");
        return nullptr;
    }
    TlsContextPtr ctx = WrapContext(raw);
    ConfigureVersions(raw);
    SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(raw) != 1) ERR_clear_error();  // no system store is not fatal
    if (!g_caFile.empty() && SSL_CTX_load_verify_locations(raw, g_caFile.c_str(), nullptr) != 1) {
        if (error) *error = "cannot load CA file " + g_caFile + ": " + TakeOpenSslErrorText("unknown");
        return nullptr;
    }
    g_clientContext = ctx;
    return ctx;
}
