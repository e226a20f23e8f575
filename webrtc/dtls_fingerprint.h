#pragma once
// Certificate fingerprints of SDP a=fingerprint lines: the local one we offer and the
// remote one the service's certificate must match.

#include <cstdint>
#include <string>

namespace KezWebDTLS {

enum class HashDTLS { None, Sha1, Sha224, Sha256, Sha384, Sha512 };

struct CFingerprintDTLS {
    HashDTLS hash = HashDTLS::None;
    uint8_t digest[64] = {};
    int length = 0;

    bool IsSet() const { return hash != HashDTLS::None && length > 0; }
};

// Reads a hash-function name ("sha-256", case-insensitive; the SHA-1 and SHA-2 family)
// and a digest of hexadecimal pairs (colons ignored, either case). False, leaving `out`
// unset, when the function is unknown or the digest is malformed or of the wrong length.
bool ParseFingerprintDTLS(const char* hashName, const char* digestText, CFingerprintDTLS& out);

// Digest bytes as upper-case hexadecimal pairs separated by colons.
std::string FormatFingerprintDTLS(const uint8_t* digest, int length);

// The SHA-256 fingerprint of the certificate this process presents in DTLS, as the SDP
// offer writes it. The key pair and certificate are made on first use (ECDSA P-256,
// self-signed); empty when they could not be made.
const std::string& GetLocalFingerprintDTLS();

}  // namespace KezWebDTLS
