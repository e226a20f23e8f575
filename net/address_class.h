#pragma once
// Classes of IPv4 address texts, decided on the number, never on the text's prefix:
// a prefix test would take 172.17-172.31 (container bridges) for public and
// 172.160.x.x for private, and the wrong address would be advertised to peers.

#include <cstdint>
#include <string>

enum class IPv4AddressClass { Invalid, Loopback, LinkLocal, Private, Public };

// Class of an address in network byte order.
IPv4AddressClass ClassifyIPv4(uint32_t addr);
// Class of a dotted text; Invalid when the text is not a dotted IPv4 address.
IPv4AddressClass ClassifyIPv4(const char* text);

// 10/8, 172.16/12, 192.168/16.
bool IsPrivateAddress(const char* text);
inline bool IsPrivateAddress(const std::string& text) {
    return IsPrivateAddress(text.c_str());
}

// Neither loopback (127/8), link-local (169.254/16) nor private. A text that is not a
// dotted address (a host name) counts as public: it is not known to be local.
bool IsPublicAddress(const char* text);
inline bool IsPublicAddress(const std::string& text) {
    return IsPublicAddress(text.c_str());
}

bool IsLinkLocalAddress(const char* text);
inline bool IsLinkLocalAddress(const std::string& text) {
    return IsLinkLocalAddress(text.c_str());
}
