/*
 * Converts IPv4 addresses between text and 32-bit network-order numbers through the system's
 * inet_pton, inet_ntop and getaddrinfo. ResolveIPv4 tries the dotted parser first, so a literal
 * address costs no name lookup, and both text formatters go through IPv4ToBuffer.
 */
#include "net/ipv4.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

bool ParseIPv4(const char* text, uint32_t* out) {
    if (!text) return false;
    in_addr a{};
    // inet_pton returns 1 only for a full dotted quad; 0 means the text is something else, such as
    // a host name.
    if (inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

bool ResolveIPv4(const char* text, uint32_t* out) {
    if (!text || !out) return false;
    uint32_t found = 0;
    if (!ParseIPv4(text, &found)) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        addrinfo* list = nullptr;
        // This lookup can block the calling thread while a name server is asked.
        if (getaddrinfo(text, "0", &hints, &list) != 0 || !list) return false;
        bool any = false;
        for (addrinfo* ai = list; ai; ai = ai->ai_next) {
            if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
                found = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
                any = true;
                break;
            }
        }
        freeaddrinfo(list);
        if (!any) return false;
    }
    // The broadcast value is all ones, so it compares equal in either byte order.
    if (found == INADDR_BROADCAST) return false;
    *out = found;
    return true;
}

bool IPv4ToBuffer(uint32_t addr, char* buffer) {
    if (!buffer) return false;
    in_addr a{};
    a.s_addr = addr;
    return inet_ntop(AF_INET, &a, buffer, kIPv4BufferSize) != nullptr;
}

bool IPv4ToText(uint32_t addr, CSysStringA& out) {
    char buf[kIPv4BufferSize];
    if (!IPv4ToBuffer(addr, buf)) return false;
    out.AssignText(buf);
    return true;
}

bool IPv4ToText(uint32_t addr, std::string& out) {
    char buf[kIPv4BufferSize];
    if (!IPv4ToBuffer(addr, buf)) return false;
    out = buf;
    return true;
}
