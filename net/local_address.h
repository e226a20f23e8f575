#pragma once
// The local IPv4 addresses of this host and the choice of the one to advertise, overall
// or toward one destination.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"

using AddressList = std::vector<std::string>;

// The route the kernel would use toward a destination.
struct BestRouteIPv4 {
    int interfaceIndex = -1;
    uint32_t destination = 0;  // the matched route's own destination (0 = default route), network order
    int prefixLength = 0;
};

// Asks the kernel (netlink) which route of its tables matches `destination` (network
// byte order). False when there is no usable route or the kernel cannot be asked.
bool FindBestRouteIPv4(uint32_t destination, BestRouteIPv4& route);

// Reads the kernel's answer (netlink messages) to the route query with sequence `seq`.
bool ParseRouteAnswerIPv4(const char* data, std::size_t size, uint32_t seq, BestRouteIPv4& route);

// Every IPv4 address of the interfaces that are up, as dotted text, in the system's order.
AddressList ListLocalAddresses();

// The addresses of the interface with this index; false when the table cannot be read.
bool ListInterfaceAddresses(int interfaceIndex, AddressList& out);

// The first public address, else the first private one, else the first link-local one,
// else the first one; "127.0.0.1" for an empty list.
std::string ChooseBestLocalAddress(const AddressList& addresses);
std::string BestLocalAddress();

// The addresses of the interface through which `destination` is reached; one entry,
// BestLocalAddress, when the destination does not resolve or has no route.
AddressList AddressesTowardDestination(const char* destination);
inline AddressList AddressesTowardDestination(const std::string& d) {
    return AddressesTowardDestination(d.c_str());
}

// A socket's bound address, or the first address toward `destination` when it is bound
// to any address.
// The same answers into the runtime's string types; a list is emptied before it is filled.
void ListLocalAddresses(CSysStringList& out);
bool ListInterfaceAddresses(int interfaceIndex, CSysStringList& out);
void BestLocalAddress(CSysStringA& out);
void AddressesTowardDestination(const char* destination, CSysStringList& out);

std::string LocalAddressToward(const std::string& boundAddress, const std::string& destination);
