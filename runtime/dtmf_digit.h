#pragma once
// DTMF digit texts to RFC 2833 telephone-event codes 0 to 16.

#include <cstdint>

// "*" 10, "#" 11, "A".."D" 12..15, "R" or "FLASH" 16 (letters in either case), a decimal
// number 0..16 as itself. False, `code` unchanged, for a larger number and for any text
// that is not a keyword or a decimal number (including the empty text and null).
bool ParseDigitDTMF(const char* text, int32_t& code);
