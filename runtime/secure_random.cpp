/*
 * Fills memory from OpenSSL's generator in pieces that fit its int length argument; the integer
 * forms are the same fill over the value's own bytes.
 */
#include "runtime/secure_random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

bool SecureRandomBytes(void* buffer, std::size_t length) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (length > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(length, INT_MAX));
        // Earlier pieces are already written when a later one fails.
        if (RAND_bytes(p, chunk) != 1) return false;
        p += chunk;
        length -= static_cast<std::size_t>(chunk);
    }
    return true;
}

bool SecureRandomUInt32(uint32_t& value) {
    return SecureRandomBytes(&value, sizeof value);
}

bool SecureRandomUInt64(uint64_t& value) {
    return SecureRandomBytes(&value, sizeof value);
}
