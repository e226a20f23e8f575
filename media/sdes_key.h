#pragma once
// Key material of SDES crypto lines: the printable characters a local master key is
// made of, and the base64 texts that carry master keys in SDP.

#include <cstdint>

// One character picked uniformly from a fixed pool of 72 printable characters, drawn
// from the cryptographically secure generator (these characters are key material).
char RandomKeyCharSDES();

// 30 bytes of master key and salt as 40 base64 characters and a terminating zero.
// `out` (41 bytes) is cleared first.
void EncodeKeySaltBase64(const uint8_t (&keySalt)[30], char (&out)[41]);

// Decodes an inline key text with the standard base64 alphabet into at most `capacity`
// bytes and returns the number of bytes written. Decoding stops at the first character
// outside the alphabet ("=", the "|" of a lifetime or MKI parameter, the end of the
// text), so trailing parameters never turn into key bytes.
int DecodeKeyBase64(const char* text, uint8_t* out, int capacity);
