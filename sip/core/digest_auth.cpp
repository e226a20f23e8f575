/*
 * Computes MD5 digests and builds on them the SIP digest responses, both for answering challenges
 * and for checking credentials. Colon-joined texts are hashed to hexadecimal, and those hashes are
 * joined with the nonce and hashed again. CDigestAuth keeps the nonce count from one answer to the
 * next and takes a received challenge through parsing, computing and header building. The checking
 * side goes through the message layer, which gets its computation from InstallDigestSIP, so that
 * call has to come first.
 */
#include "sip/core/digest_auth.h"

#include <cstring>

#include "sip/message/msg_sip.h"
#include "sip/message/sip_core_services.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

// ---- MD5 ----

namespace {

// n must lie between 1 and 31, because shifting a 32-bit value by 32 is undefined; the shifts in
// kShift run from 4 to 23.
inline uint32_t RotateLeft(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

// The sine table and per-round shifts of the four rounds.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The high half of a byte comes first, so 0x0f becomes "0f". The buffer holds the digits of 32
// bytes and the terminator; HexOf passes 16 bytes.
void ToHex(const uint8_t* bytes, std::size_t n, CSysStringA& out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char text[65];
    for (std::size_t i = 0; i < n && i < 32; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    text[2 * n] = '\0';
    out.AssignText(text);
}

}  // namespace

void CMD5Digest::Init() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    count_[0] = count_[1] = 0;
    std::memset(buffer_, 0, sizeof buffer_);
}

void CMD5Digest::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    // Words are put together low byte first by shifts, so neither the host's byte order nor the
    // block's alignment matters: bytes 01 02 03 04 give 0x04030201.
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
            case 0:
                f = (b & c) | (~b & d);
                k = i;
                break;
            case 1:
                f = (b & d) | (c & ~d);
                // Each round reads the 16 words in its own order: steps 16, 17, 18 take words 1,
                // 6, 11 here, steps 32, 33, 34 take 5, 8, 11, and steps 48, 49, 50 take 0, 7, 14.
                k = (5 * i + 1) % 16;
                break;
            case 2:
                f = b ^ c ^ d;
                k = (3 * i + 5) % 16;
                break;
            default:
                f = c ^ (b | ~d);
                k = (7 * i) % 16;
                break;
        }
        // Needs the old values of all four variables, so it is computed before they move along.
        const uint32_t next = b + RotateLeft(a + f + kSine[i] + x[k], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

void CMD5Digest::Update(const void* data, std::size_t length) {
    const auto* in = static_cast<const uint8_t*>(data);
    // The bytes already waiting in buffer_, worked out from the old bit count, hence read before
    // count_ changes.
    std::size_t index = (count_[0] >> 3) & 0x3F;
    const uint64_t bits = static_cast<uint64_t>(length) << 3;
    const uint32_t low = count_[0] + static_cast<uint32_t>(bits);
    // A sum smaller than before means the low word wrapped, so one is carried into the high word.
    if (low < count_[0]) ++count_[1];
    count_[0] = low;
    count_[1] += static_cast<uint32_t>(bits >> 32);
    const std::size_t room = 64 - index;
    std::size_t i = 0;
    if (length >= room) {
        std::memcpy(buffer_ + index, in, room);
        Transform(buffer_);
        // Whole blocks are hashed straight from the input. With 10 bytes waiting and 150 arriving,
        // 54 complete the buffered block, 64 go through here and the last 32 are kept for later.
        for (i = room; i + 63 < length; i += 64) Transform(in + i);
        index = 0;
    }
    if (length > i) std::memcpy(buffer_ + index, in + i, length - i);
}

void CMD5Digest::Final(uint8_t digest[16]) {
    uint8_t bits[8];
    // The length is saved before padding, because Update counts the padding as well.
    for (int i = 0; i < 4; ++i) {
        bits[i] = static_cast<uint8_t>(count_[0] >> (8 * i));
        bits[4 + i] = static_cast<uint8_t>(count_[1] >> (8 * i));
    }
    static constexpr uint8_t kPadding[64] = {0x80};
    const std::size_t index = (count_[0] >> 3) & 0x3F;
    // Padding stops 8 bytes short of a block end to leave room for the length. With 3 bytes
    // waiting it takes 53; with 60 waiting the length no longer fits, so 60 bytes run into a
    // further block.
    const std::size_t pad = index < 56 ? 56 - index : 120 - index;
    Update(kPadding, pad);
    Update(bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<uint8_t>(state_[i] >> (8 * j));
    std::memset(state_, 0, sizeof state_);
    std::memset(count_, 0, sizeof count_);
    std::memset(buffer_, 0, sizeof buffer_);
}

void CMD5Digest::HexOf(const char* text, std::size_t length, CSysStringA& out) {
    CMD5Digest md5;
    md5.Update(text, length);
    uint8_t digest[16];
    md5.Final(digest);
    ToHex(digest, sizeof digest, out);
}

// ---- digest responses ----

namespace {

CSysStringA HexOfText(const CSysStringA& text) {
    CSysStringA hex;
    CMD5Digest::HexOf(text.GetText(), static_cast<std::size_t>(text.GetLength()), hex);
    return hex;
}

// A null part counts as empty but keeps its colon: "a", null, "b" give "a::b".
CSysStringA Joined(std::initializer_list<const char*> parts) {
    CSysStringA out;
    bool first = true;
    for (const char* p : parts) {
        if (!first) out.Append(":");
        out.Append(p ? p : "");
        first = false;
    }
    return out;
}

}  // namespace

CSysStringA ComputeDigestResponseSIP(const char* user, const char* password, const char* method,
                                     const char* uri, const char* realm, const char* nonce,
                                     int64_t& nonceCount, const char* qop, CSysStringA& nc,
                                     CSysStringA& cnonce) {
    nc.Empty();
    cnonce.Empty();
    const bool withQop = nonceCount != -1 && qop && *qop;
    if (withQop) {
        cnonce.Format("%x%x%x", static_cast<uint32_t>(TickCountSIP()), RandomUInt31SIP(), RandomUInt31SIP());
        // Stepped before formatting, so a count of 0 sends nc "00000001"; the cast keeps it within
        // 32 bits and nc within eight digits.
        nonceCount = static_cast<int64_t>(static_cast<uint32_t>(nonceCount + 1));
        nc.Format("%08x", static_cast<uint32_t>(nonceCount));
    }
    const CSysStringA ha1 = HexOfText(Joined({user, realm, password}));
    const CSysStringA ha2 = HexOfText(Joined({method, uri}));
    if (!withQop) return HexOfText(Joined({ha1.GetText(), nonce, ha2.GetText()}));
    return HexOfText(Joined({ha1.GetText(), nonce, nc.GetText(), cnonce.GetText(), qop, ha2.GetText()}));
}

CSysStringA CDigestAuth::ComputeResponse(const char* user, const char* password, const char* method,
                                         const char* uri, const char* realm, const char* nonce,
                                         const char* qop, CSysStringA& nc, CSysStringA& cnonce) {
    // Widened from an unsigned value, the count can never be the -1 that switches qop off, so here
    // the qop text alone decides the form.
    int64_t count = nonceCount_;
    CSysStringA response =
        ComputeDigestResponseSIP(user, password, method, uri, realm, nonce, count, qop, nc, cnonce);
    nonceCount_ = static_cast<uint32_t>(count);
    return response;
}

bool CDigestAuth::BuildCredentials(const CMsgSIP& response, const char* method, const char* login,
                                   const char* password, const char* target, CSysStringA& authorization,
                                   CSysStringA& proxyAuthorization) {
    const bool proxy = response.IsProxyAuthRequired() && !response.IsUnauthorized();
    CSysStringA realm, qop, nonce, opaque;
    if (!response.GetChallenge(realm, qop, nonce, opaque) || nonce.IsEmpty()) return false;
    CSysStringA host;
    int port = 0;
    if (!target || !ParseUriHostPortSIP(target, host, port) || host.IsEmpty()) return false;
    // The digest uri is just the scheme and the host; a port in target is parsed but left out. The
    // same text is hashed and put in the header, since the two must agree.
    CSysStringA uri("sip:");
    uri.Append(host);
    CSysStringA nc, cnonce;
    const CSysStringA digest = ComputeResponse(login, password, method, uri.GetText(), realm.GetText(),
                                               nonce.GetText(), qop.GetText(), nc, cnonce);
    return BuildAuthorizationSIP(proxy, login, uri.GetText(), realm.GetText(), nonce.GetText(), qop.GetText(),
                                 nc.GetText(), cnonce.GetText(), opaque.GetText(), digest.GetText(),
                                 authorization, proxyAuthorization);
}

CSysStringA VerifyDigestSIP(const char* user, const char* password, const char* method, const char* uri,
                            const char* realm, const char* nonce) {
    CSysStringA response;
    CalcDigestResponseSIP(response, user, password, method, uri, realm, nonce);
    return response;
}

void InstallDigestSIP() {
    SetDigestResponseSIP(&ComputeDigestResponseSIP);
}
