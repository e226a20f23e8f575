/*
 * Turns SDP fingerprints into bytes and back, and checks a certificate against one. A remote
 * fingerprint passes through ParseFingerprintDTLS into a CFingerprintDTLS, and
 * MatchesFingerprintDTLS later hashes the certificate with the function stored there. The local
 * fingerprint is formatted when the credentials are made and only read back here. A hash of None
 * stands for no fingerprint and makes a match fail.
 */
#include "webrtc/dtls_fingerprint.h"

#include "webrtc/dtls_internal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <strings.h>
#include <cctype>
#include <cstring>

namespace KezWebDTLS {
namespace {

struct HashName {
    const char* name;
    HashDTLS hash;
    int length;
};

constexpr HashName kHashes[] = {
    {"sha-1", HashDTLS::Sha1, 20},     {"sha-224", HashDTLS::Sha224, 28}, {"sha-256", HashDTLS::Sha256, 32},
    {"sha-384", HashDTLS::Sha384, 48}, {"sha-512", HashDTLS::Sha512, 64},
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool ParseFingerprintDTLS(const char* hashName, const char* digestText, CFingerprintDTLS& out) {
    out = CFingerprintDTLS();
    if (!hashName || !digestText) return false;
    const HashName* known = nullptr;
    for (const auto& h : kHashes)
        if (strcasecmp(hashName, h.name) == 0) known = &h;
    if (!known) return false;
    CFingerprintDTLS parsed;
    // The first digit of a pair waits here, and -1 means none is waiting. For "4A", 4 is held,
    // then 4 << 4 | 10 stores 74.
    int high = -1;
    for (const char* p = digestText; *p; ++p) {
        if (*p == ':') continue;
        const int v = HexValue(*p);
        if (v < 0) return false;
        if (high < 0) {
            high = v;
            continue;
        }
        // Tested before the write, so overlong text cannot run past the 64-byte array.
        if (parsed.length == known->length) return false;
        parsed.digest[parsed.length++] = static_cast<uint8_t>(high << 4 | v);
        high = -1;
    }
    // Rejects a leftover single digit or a short digest. `out` is assigned only after this, so a
    // failure never exposes a partial result.
    if (high >= 0 || parsed.length != known->length) return false;
    parsed.hash = known->hash;
    out = parsed;
    return true;
}

std::string FormatFingerprintDTLS(const uint8_t* digest, int length) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < length; ++i) {
        if (i) text += ':';
        text += kDigits[digest[i] >> 4];
        text += kDigits[digest[i] & 15];
    }
    return text;
}

const std::string& GetLocalFingerprintDTLS() {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string kNone;
    const CCredentialsDTLS* credentials = GetCredentialsDTLS();
    return credentials ? credentials->fingerprint : kNone;
}

const EVP_MD* DigestOfHashDTLS(HashDTLS hash) {
    switch (hash) {
        case HashDTLS::Sha1:
            return EVP_sha1();
        case HashDTLS::Sha224:
            return EVP_sha224();
        case HashDTLS::Sha256:
            return EVP_sha256();
        case HashDTLS::Sha384:
            return EVP_sha384();
        case HashDTLS::Sha512:
            return EVP_sha512();
        case HashDTLS::None:
            break;
    }
    return nullptr;
}

bool MatchesFingerprintDTLS(X509* certificate, const CFingerprintDTLS& expected) {
    const EVP_MD* md = DigestOfHashDTLS(expected.hash);
    if (!certificate || !md || !expected.IsSet()) return false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, md, digest, &length) != 1) return false;
    // Comparing lengths first keeps the comparison within the bytes X509_digest filled.
    return static_cast<int>(length) == expected.length && CRYPTO_memcmp(digest, expected.digest, length) == 0;
}

}  // namespace KezWebDTLS
