#pragma once
// STUN Binding messages of the ICE connectivity checks: RFC 5389 framing with short-term
// credentials. Decoding checks every length against the datagram; building writes the
// attributes in the order the checks use.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace KezWebSTUN {

inline constexpr uint32_t kMagicCookieSTUN = 0x2112A442;
inline constexpr int kHeaderBytesSTUN = 20;
inline constexpr int kTransactionBytesSTUN = 12;
inline constexpr uint32_t kFingerprintXorSTUN = 0x5354554E;
// Room for the largest message built here: a USERNAME of two 256-character fragments,
// USE-CANDIDATE, MESSAGE-INTEGRITY and FINGERPRINT.
inline constexpr int kMaxBuiltSTUN = 640;

enum : uint16_t {
    kBindingRequestSTUN = 0x0001,
    kBindingSuccessSTUN = 0x0101,
    kBindingErrorSTUN = 0x0111,
};

enum : uint16_t {
    kAttrMappedAddressSTUN = 0x0001,
    kAttrUsernameSTUN = 0x0006,
    kAttrMessageIntegritySTUN = 0x0008,
    kAttrErrorCodeSTUN = 0x0009,
    kAttrXorMappedAddressSTUN = 0x0020,
    kAttrUseCandidateSTUN = 0x0025,
    kAttrFingerprintSTUN = 0x8028,
};

struct CAddressSTUN {
    bool present = false;
    uint8_t family = 0;  // 1 IPv4, 2 IPv6
    uint16_t port = 0;
    uint32_t ipv4 = 0;  // network byte order; IPv6 addresses are not kept
};

// A decoded message. Views point into the datagram it was decoded from.
struct CMessageSTUN {
    uint16_t type = 0;
    uint16_t length = 0;
    uint8_t transaction[kTransactionBytesSTUN] = {};

    bool hasUsername = false;
    bool usernameHasColon = false;
    std::string_view usernameBefore;  // up to the first ":"
    std::string_view usernameAfter;   // after it

    bool useCandidate = false;
    CAddressSTUN mapped;
    CAddressSTUN xorMapped;  // already un-XORed

    bool hasError = false;
    uint8_t errorClass = 0;
    uint8_t errorNumber = 0;
    std::string_view errorReason;

    // Offsets of the attribute headers in the datagram, -1 when absent.
    int integrityOffset = -1;
    int fingerprintOffset = -1;
    uint32_t fingerprint = 0;
};

// Framing as the transport recognises STUN: at least 20 bytes, the two top bits 00, the
// magic cookie, and a length field that is the datagram's length less the header.
bool IsFramedSTUN(const uint8_t* data, int length);

// Decodes the header and every attribute. False for anything malformed: bad framing, a
// length field that is not a multiple of 4, an attribute running past the message, an
// attribute of a known type with a length it cannot have, a FINGERPRINT that is not last.
// Attributes after MESSAGE-INTEGRITY other than FINGERPRINT are not read (they are not
// covered by it); unknown attributes are skipped.
bool ParseMessageSTUN(const uint8_t* data, int length, CMessageSTUN& out);

// HMAC-SHA1 of the message up to its MESSAGE-INTEGRITY, keyed with `key`, equals the
// attribute. False when there is none.
bool VerifyIntegritySTUN(const uint8_t* data, int length, const CMessageSTUN& message, const char* key,
                         std::size_t keyLength);
// True when there is no FINGERPRINT or it matches.
bool VerifyFingerprintSTUN(const uint8_t* data, int length, const CMessageSTUN& message);

// CRC-32 (ISO-HDLC: reflected, initial all ones, final inversion).
uint32_t Crc32STUN(const uint8_t* data, std::size_t length);

// Each writes into `out` (kMaxBuiltSTUN bytes) and returns the message length, 0 when the
// texts do not fit.
// Binding Request: USERNAME remote:local, USE-CANDIDATE, MESSAGE-INTEGRITY keyed with the
// remote password, FINGERPRINT.
int BuildRequestSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN],
                     std::string_view remoteUfrag, std::string_view localUfrag,
                     std::string_view remotePassword);
// Binding Success Response: XOR-MAPPED-ADDRESS of the request's source, MESSAGE-INTEGRITY
// keyed with the local password, FINGERPRINT.
int BuildSuccessSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN], uint32_t ipv4,
                     int port, std::string_view localPassword);
// Binding Error Response 500 "Server Error".
int BuildErrorSTUN(uint8_t* out, const uint8_t (&transaction)[kTransactionBytesSTUN]);

}  // namespace KezWebSTUN
