/*
 * Encodes and decodes STUN Binding messages in buffers the caller supplies, and computes the
 * HMAC-SHA1 and CRC-32 values that protect them. A received datagram goes through ParseMessageSTUN
 * first, which records attribute offsets; the two Verify functions then apply those offsets to the
 * same datagram, so decoding alone does not authenticate it. The builders write a header, append
 * attributes while advancing a cursor, and rewrite the length field before each checksum, because
 * both checksums cover it.
 */
#include "webrtc/stun_message.h"

#include "media/rtp_packet.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstring>

namespace KezWebSTUN {
namespace {

// STUN's fields are in network order as RTP's are.
uint16_t Get16(const uint8_t* p) {
    return GetNet16RTP(p);
}
uint32_t Get32(const uint8_t* p) {
    return GetNet32RTP(p);
}
void Put16(uint8_t* p, uint32_t v) {
    PutNet16RTP(p, static_cast<uint16_t>(v));
}
void Put32(uint8_t* p, uint32_t v) {
    PutNet32RTP(p, v);
}

constexpr int kIntegrityBytes = 20;
constexpr int kFingerprintBytes = 4;
// Two 256-byte fragments and the colon make 256 + 1 + 256 = 513. The largest request is then 20
// header + 520 USERNAME + 4 USE-CANDIDATE + 24 MESSAGE-INTEGRITY + 8 FINGERPRINT = 576 bytes,
// within kMaxBuiltSTUN.
constexpr std::size_t kMaxUsernameBytes = 513;
constexpr std::size_t kMaxReasonBytes = 763;
constexpr std::string_view kServerError = "Server Error";

constexpr std::array<uint32_t, 256> MakeCrcTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// Works on the raw register: the caller supplies the all-ones start and inverts at the end.
// VerifyFingerprintSTUN can therefore run it over a changed header and then over the rest as if
// they were contiguous.
uint32_t CrcUpdate(uint32_t crc, const uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

// HMAC-SHA1 over `header` (the 20 header bytes as they are to be covered) followed by
// `rest`. False when OpenSSL cannot compute it.
bool HmacSha1(const char* key, std::size_t keyLength, const uint8_t* header, const uint8_t* rest,
              std::size_t restLength, uint8_t (&out)[kIntegrityBytes]) {
    // Fetched on the first call and kept for the process. A failed fetch is kept as well, so later
    // calls then return false too.
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (!ctx) return false;
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    // An empty key is still a key to HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    const auto* k = keyLength ? reinterpret_cast<const unsigned char*>(key) : &kEmpty;
    std::size_t n = 0;
    const bool ok = EVP_MAC_init(ctx, k, keyLength, params) == 1 &&
                    EVP_MAC_update(ctx, header, kHeaderBytesSTUN) == 1 &&
                    (restLength == 0 || EVP_MAC_update(ctx, rest, restLength) == 1) &&
                    EVP_MAC_final(ctx, out, &n, sizeof out) == 1 && n == sizeof out;
    EVP_MAC_CTX_free(ctx);
    return ok;
}

// IPv6 addresses are checked for their length but not kept: the peer's socket is IPv4.
bool ReadAddress(const uint8_t* v, int length, bool xored, CAddressSTUN& out) {
    if (length < 4) return false;
    const uint8_t family = v[1];
    if (family == 1 && length != 8) return false;
    if (family == 2 && length != 20) return false;
    if (family != 1 && family != 2) return false;
    // An IPv6 address also counts as present, with ipv4 left at 0, so a reader has to look at
    // family before using ipv4.
    out.present = true;
    out.family = family;
    uint16_t port = Get16(v + 2);
    // The port is XORed with the cookie's upper half, 0x2112: port 3478 (0x0D96) travels as
    // 0x2C84.
    if (xored) port ^= static_cast<uint16_t>(kMagicCookieSTUN >> 16);
    out.port = port;
    if (family == 1) {
        uint32_t host = Get32(v + 4);
        if (xored) host ^= kMagicCookieSTUN;
        uint8_t bytes[4];
        Put32(bytes, host);
        std::memcpy(&out.ipv4, bytes, 4);  // network byte order
    }
    return true;
}

// Appends one attribute with its zero padding; false when it does not fit.
bool PutAttribute(uint8_t* out, int& at, uint16_t type, const void* value, std::size_t length) {
    // Rounds up to a multiple of 4: a 9-byte value takes 12 bytes, so at moves by 16 while the
    // length field still says 9.
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    if (static_cast<std::size_t>(at) + 4 + padded > static_cast<std::size_t>(kMaxBuiltSTUN)) return false;
    Put16(out + at, type);
    Put16(out + at + 2, static_cast<uint32_t>(length));
    if (length) std::memcpy(out + at + 4, value, length);
    std::memset(out + at + 4 + length, 0, padded - length);
    at += static_cast<int>(4 + padded);
    return true;
}

void PutHeader(uint8_t* out, uint16_t type, const uint8_t (&transaction)[kTransactionBytesSTUN]) {
    Put16(out, type);
    Put16(out + 2, 0);
    Put32(out + 4, kMagicCookieSTUN);
    std::memcpy(out + 8, transaction, kTransactionBytesSTUN);
}

// MESSAGE-INTEGRITY over everything so far (the length field covering it), then
// FINGERPRINT, then the final length. Without a usable HMAC the attribute is written
// with length 0, which the other side refuses.
int FinishWithIntegrity(uint8_t* out, int at, std::string_view key) {
    // Room for both trailing attributes (24 + 8 bytes) is checked here, which is why the
    // PutAttribute results below can be ignored.
    if (at + 4 + kIntegrityBytes + 4 + kFingerprintBytes > kMaxBuiltSTUN) return 0;
    // The HMAC has to see the length the message would have if it ended after MESSAGE-INTEGRITY.
    // For a success response at is 32 here, so the field is 32 - 20 + 24 = 36.
    Put16(out + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN + 4 + kIntegrityBytes));
    uint8_t digest[kIntegrityBytes];
    if (HmacSha1(key.data(), key.size(), out, out + kHeaderBytesSTUN,
                 static_cast<std::size_t>(at - kHeaderBytesSTUN), digest)) {
        PutAttribute(out, at, kAttrMessageIntegritySTUN, digest, sizeof digest);
    } else {
        PutAttribute(out, at, kAttrMessageIntegritySTUN, nullptr, 0);
    }
    // The CRC covers the header, so the length has to include FINGERPRINT before the CRC is taken.
    // In the same example at is now 56 and the field becomes 56 - 20 + 8 = 44.
    Put16(out + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN + 4 + kFingerprintBytes));
    uint8_t crc[4];
    Put32(crc, Crc32STUN(out, static_cast<std::size_t>(at)) ^ kFingerprintXorSTUN);
    PutAttribute(out, at, kAttrFingerprintSTUN, crc, sizeof crc);
    Put16(out + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN));
    return at;
}

}  // namespace

bool IsFramedSTUN(const uint8_t* data, int length) {
    return data && length >= kHeaderBytesSTUN && (data[0] & 0xC0) == 0 &&
           Get32(data + 4) == kMagicCookieSTUN && Get16(data + 2) + kHeaderBytesSTUN == length;
}

bool ParseMessageSTUN(const uint8_t* data, int length, CMessageSTUN& out) {
    // Clears the results of an earlier decode. A later false return can leave out partly filled,
    // so its fields count only after true.
    out = CMessageSTUN();
    if (!IsFramedSTUN(data, length)) return false;
    out.type = Get16(data);
    out.length = Get16(data + 2);
    if (out.length % 4 != 0) return false;
    std::memcpy(out.transaction, data + 8, kTransactionBytesSTUN);

    int at = kHeaderBytesSTUN;
    while (at < length) {
        if (length - at < 4) return false;
        const uint16_t type = Get16(data + at);
        const int valueLength = Get16(data + at + 2);
        const uint8_t* value = data + at + 4;
        if (valueLength > length - at - 4) return false;  // runs past the message
        const int next = at + 4 + ((valueLength + 3) & ~3);
        if (next > length) return false;

        // This test and the FINGERPRINT branch stand before the integrity skip; otherwise a
        // FINGERPRINT behind MESSAGE-INTEGRITY would be passed over unrecorded.
        if (out.fingerprintOffset >= 0) return false;  // FINGERPRINT must be last
        if (type == kAttrFingerprintSTUN) {
            if (valueLength != kFingerprintBytes) return false;
            out.fingerprintOffset = at;
            out.fingerprint = Get32(value);
        } else if (out.integrityOffset >= 0) {
            // Not covered by the integrity check: not read.
        } else if (type == kAttrMessageIntegritySTUN) {
            if (valueLength != kIntegrityBytes) return false;
            out.integrityOffset = at;
        } else if (type == kAttrUsernameSTUN) {
            if (static_cast<std::size_t>(valueLength) > kMaxUsernameBytes) return false;
            // The first USERNAME wins; a repeated one is checked for length and otherwise ignored.
            // "ab:cd:e" splits into "ab" and "cd:e", and a text without a colon goes whole into
            // usernameBefore.
            if (!out.hasUsername) {
                const std::string_view text(reinterpret_cast<const char*>(value),
                                            static_cast<std::size_t>(valueLength));
                const std::size_t colon = text.find(':');
                out.hasUsername = true;
                out.usernameHasColon = colon != std::string_view::npos;
                out.usernameBefore = out.usernameHasColon ? text.substr(0, colon) : text;
                out.usernameAfter = out.usernameHasColon ? text.substr(colon + 1) : std::string_view();
            }
        } else if (type == kAttrUseCandidateSTUN) {
            if (valueLength != 0) return false;
            out.useCandidate = true;
        } else if (type == kAttrMappedAddressSTUN) {
            if (!out.mapped.present && !ReadAddress(value, valueLength, false, out.mapped)) return false;
        } else if (type == kAttrXorMappedAddressSTUN) {
            if (!out.xorMapped.present && !ReadAddress(value, valueLength, true, out.xorMapped)) return false;
        } else if (type == kAttrErrorCodeSTUN) {
            if (valueLength < 4 || static_cast<std::size_t>(valueLength - 4) > kMaxReasonBytes) return false;
            if (!out.hasError) {
                out.hasError = true;
                // The full code is class * 100 + number, so 5 and 0 mean 500. The class occupies
                // the low three bits; the bits above are masked off.
                out.errorClass = value[2] & 0x07;
                out.errorNumber = value[3];
                out.errorReason = std::string_view(reinterpret_cast<const char*>(value + 4),
                                                   static_cast<std::size_t>(valueLength - 4));
            }
        }
        at = next;
    }
    return true;
}

bool VerifyIntegritySTUN(const uint8_t* data, int length, const CMessageSTUN& message, const char* key,
                         std::size_t keyLength) {
    const int at = message.integrityOffset;
    // The lower bound also refuses the -1 of an absent attribute.
    if (!data || at < kHeaderBytesSTUN || at + 4 + kIntegrityBytes > length) return false;
    uint8_t header[kHeaderBytesSTUN];
    std::memcpy(header, data, sizeof header);
    // The sender's HMAC was taken with a length that ends at MESSAGE-INTEGRITY, so that length is
    // restored, in a copy that leaves the datagram unchanged. For a 64-byte success response the
    // field goes from 44 back to 36.
    Put16(header + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN + 4 + kIntegrityBytes));
    uint8_t digest[kIntegrityBytes];
    if (!HmacSha1(key ? key : "", key ? keyLength : 0, header, data + kHeaderBytesSTUN,
                  static_cast<std::size_t>(at - kHeaderBytesSTUN), digest))
        return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ, so timing does not show how
    // much of a digest matched.
    return CRYPTO_memcmp(digest, data + at + 4, sizeof digest) == 0;
}

bool VerifyFingerprintSTUN(const uint8_t* data, int length, const CMessageSTUN& message) {
    const int at = message.fingerprintOffset;
    if (at < 0) return true;
    if (!data || at < kHeaderBytesSTUN || at + 4 + kFingerprintBytes != length) return false;
    uint8_t header[kHeaderBytesSTUN];
    std::memcpy(header, data, sizeof header);
    Put16(header + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN + 4 + kFingerprintBytes));
    // The final inversion comes once, after both pieces; inverting between them would give a
    // different CRC from the one Crc32STUN takes over the whole message.
    uint32_t crc = CrcUpdate(0xFFFFFFFFu, header, sizeof header);
    crc = ~CrcUpdate(crc, data + kHeaderBytesSTUN, static_cast<std::size_t>(at - kHeaderBytesSTUN));
    return (crc ^ kFingerprintXorSTUN) == message.fingerprint;
}

uint32_t Crc32STUN(const uint8_t* data, std::size_t length) {
    return ~CrcUpdate(0xFFFFFFFFu, data, length);
}

int BuildRequestSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN],
                     std::string_view remoteUfrag, std::string_view localUfrag,
                     std::string_view remotePassword) {
    // Guards the fixed username buffer, so it has to precede the copies.
    if (remoteUfrag.size() + 1 + localUfrag.size() > kMaxUsernameBytes) return 0;
    PutHeader(out, kBindingRequestSTUN, transaction);
    int at = kHeaderBytesSTUN;
    char username[kMaxUsernameBytes];
    std::memcpy(username, remoteUfrag.data(), remoteUfrag.size());
    username[remoteUfrag.size()] = ':';
    std::memcpy(username + remoteUfrag.size() + 1, localUfrag.data(), localUfrag.size());
    if (!PutAttribute(out, at, kAttrUsernameSTUN, username, remoteUfrag.size() + 1 + localUfrag.size()))
        return 0;
    if (!PutAttribute(out, at, kAttrUseCandidateSTUN, nullptr, 0)) return 0;
    return FinishWithIntegrity(out, at, remotePassword);
}

int BuildSuccessSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN], uint32_t ipv4,
                     int port, std::string_view localPassword) {
    PutHeader(out, kBindingSuccessSTUN, transaction);
    int at = kHeaderBytesSTUN;
    uint8_t address[8] = {0, 1};
    Put16(address + 2, (static_cast<uint32_t>(port) & 0xFFFF) ^ (kMagicCookieSTUN >> 16));
    uint8_t bytes[4];
    // ipv4 holds network order in memory. Going through bytes and Get32 gives its numeric value,
    // so the XOR with the cookie is right on hosts of either byte order.
    std::memcpy(bytes, &ipv4, 4);
    Put32(address + 4, Get32(bytes) ^ kMagicCookieSTUN);
    PutAttribute(out, at, kAttrXorMappedAddressSTUN, address, sizeof address);
    return FinishWithIntegrity(out, at, localPassword);
}

int BuildErrorSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN]) {
    PutHeader(out, kBindingErrorSTUN, transaction);
    int at = kHeaderBytesSTUN;
    // Two zero bytes, class 5 and number 0, then the reason. Its 12 characters make a 16-byte
    // value, so at ends at 20 + 4 + 16 = 40 and the length field is 20. Neither integrity nor
    // fingerprint is added.
    uint8_t value[4 + kServerError.size()] = {0, 0, 5, 0};
    std::memcpy(value + 4, kServerError.data(), kServerError.size());
    PutAttribute(out, at, kAttrErrorCodeSTUN, value, sizeof value);
    Put16(out + 2, static_cast<uint32_t>(at - kHeaderBytesSTUN));
    return at;
}

}  // namespace KezWebSTUN
