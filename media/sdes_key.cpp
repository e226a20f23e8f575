#include "media/sdes_key.h"

#include "runtime/secure_random.h"

#include <cstdlib>
#include <cstring>

namespace {

// 62 letters and digits in an order of their own, and ten marks that need no escaping
// in SDP, so that every character is distinct.
constexpr char kKeyCharPool[] = "Kq7Ze2WmRb9XoTj4HvLc1NyAg5PfUs0DkIw8EtQh3MxBi6GuSnYa-OrCl_JpVd.Fz~!*+@#$";
static_assert(sizeof kKeyCharPool - 1 == 72, "the key pool holds 72 characters");

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

uint8_t SecureRandomByte() {
    uint8_t b = 0;
    // The generator fails only when it cannot be seeded; a key made from anything
    // weaker must never be used.
    if (!SecureRandomBytes(&b, 1)) std::abort();
    return b;
}

}  // namespace

char RandomKeyCharSDES() {
    // 216 = 3 * 72: bytes at or above it are redrawn so every character is equally likely.
    for (;;) {
        const uint8_t b = SecureRandomByte();
        if (b < 216) return kKeyCharPool[b % 72];
    }
}

void EncodeKeySaltBase64(const uint8_t (&keySalt)[30], char (&out)[41]) {
    std::memset(out, 0, sizeof out);
    char* o = out;
    for (int i = 0; i < 30; i += 3) {
        const uint32_t v = (uint32_t{keySalt[i]} << 16) | (uint32_t{keySalt[i + 1]} << 8) | keySalt[i + 2];
        *o++ = kBase64Alphabet[(v >> 18) & 63];
        *o++ = kBase64Alphabet[(v >> 12) & 63];
        *o++ = kBase64Alphabet[(v >> 6) & 63];
        *o++ = kBase64Alphabet[v & 63];
    }
}

int DecodeKeyBase64(const char* text, uint8_t* out, int capacity) {
    if (!text || !out || capacity <= 0) return 0;
    int written = 0;
    uint32_t group = 0;
    int inGroup = 0;
    for (const char* p = text; *p; ++p) {
        const int v = Base64Value(*p);
        if (v < 0) break;
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++inGroup == 4) {
            for (int shift = 16; shift >= 0 && written < capacity; shift -= 8)
                out[written++] = static_cast<uint8_t>(group >> shift);
            if (written == capacity) return written;
            group = 0;
            inGroup = 0;
        }
    }
    // A final group of two or three characters carries one or two bytes.
    if (inGroup >= 2) {
        group <<= 6 * (4 - inGroup);
        for (int i = 0; i < inGroup - 1 && written < capacity; ++i)
            out[written++] = static_cast<uint8_t>(group >> (16 - 8 * i));
    }
    return written;
}
