/*
 * Sorts IPv4 addresses into classes by comparing masked numbers; texts are parsed first, and the
 * yes/no helpers test the resulting class.
 */
#include "net/address_class.h"

#include <arpa/inet.h>

#include "net/ipv4.h"

namespace {

bool InNet(uint32_t hostOrder, uint32_t net, int prefix) {
    // Shifting 32 bits by 32 is undefined, so prefix 0 is handled apart. Prefix 12 gives
    // 0xFFF00000, which places 172.31.x.x inside 172.16/12.
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    return (hostOrder & mask) == (net & mask);
}

}  // namespace

IPv4AddressClass ClassifyIPv4(uint32_t addr) {
    const uint32_t h = ntohl(addr);
    if (InNet(h, 0x7F000000u, 8)) return IPv4AddressClass::Loopback;
    if (InNet(h, 0xA9FE0000u, 16)) return IPv4AddressClass::LinkLocal;
    if (InNet(h, 0x0A000000u, 8) || InNet(h, 0xAC100000u, 12) || InNet(h, 0xC0A80000u, 16))
        return IPv4AddressClass::Private;
    return IPv4AddressClass::Public;
}

IPv4AddressClass ClassifyIPv4(const char* text) {
    uint32_t addr = 0;
    if (!ParseIPv4(text, &addr)) return IPv4AddressClass::Invalid;
    return ClassifyIPv4(addr);
}

bool IsPrivateAddress(const char* text) {
    return ClassifyIPv4(text) == IPv4AddressClass::Private;
}

bool IsLinkLocalAddress(const char* text) {
    return ClassifyIPv4(text) == IPv4AddressClass::LinkLocal;
}

bool IsPublicAddress(const char* text) {
    const IPv4AddressClass c = ClassifyIPv4(text);
    // The text tests keep null and empty input from passing as a host name.
    return c == IPv4AddressClass::Public || (c == IPv4AddressClass::Invalid && text && *text);
}
