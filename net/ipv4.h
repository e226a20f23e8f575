#pragma once
// IPv4 text and number conversions used by every transport. Addresses are 32-bit
// numbers in network byte order, as the socket address structures hold them.

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/kez_string.h"

inline constexpr std::size_t kIPv4BufferSize = 256;

// Dotted text is converted directly; anything else is looked up as an IPv4 host name
// and the first result is taken. False, with `out` untouched, when nothing is found or
// the result is the broadcast address 255.255.255.255.
bool ResolveIPv4(const char* text, uint32_t* out);
inline bool ResolveIPv4(const std::string& text, uint32_t* out) {
    return ResolveIPv4(text.c_str(), out);
}

// Dotted text of an address; false when it cannot be formatted.
bool IPv4ToText(uint32_t addr, std::string& out);
bool IPv4ToText(uint32_t addr, CSysStringA& out);

// Dotted text into a caller buffer of kIPv4BufferSize bytes.
bool IPv4ToBuffer(uint32_t addr, char* buffer);

// Parses dotted text only (no name lookup); false for anything else.
bool ParseIPv4(const char* text, uint32_t* out);
