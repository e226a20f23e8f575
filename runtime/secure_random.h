#pragma once
// Cryptographically secure random bytes (OpenSSL's CSPRNG) for everything an attacker
// must not predict: keys, nonces, SRTP master keys, transaction and session ids. The
// Mersenne Twister helpers in kez_random.h are for spreading, not for secrets.

#include <cstddef>
#include <cstdint>

// Fills `length` bytes; false (the bytes must not be used) when the generator fails.
bool SecureRandomBytes(void* buffer, std::size_t length);
bool SecureRandomUInt32(uint32_t& value);
bool SecureRandomUInt64(uint64_t& value);
