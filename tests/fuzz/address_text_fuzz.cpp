// Address texts from peers and hosts: classification, the best-address choice and the
// route table (no name lookups: the route decision stops before resolving).
#include <cstdint>
#include <string>
#include <vector>

#include "net/address_class.h"
#include "net/ipv4.h"
#include "net/local_address.h"
#include "net/network_route.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string all(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= all.size(); ++i) {
        if (i == all.size() || all[i] == '\n') {
            parts.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    }
    CKezNetworkRouteLib routes;
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) routes.AddRoute(parts[i], parts[i + 1]);
    for (const auto& p : parts) {
        uint32_t a = 0;
        ParseIPv4(p.c_str(), &a);
        (void)ClassifyIPv4(p.c_str());
        (void)IsPublicAddress(p);
        if (IsPrivateAddress(p)) {
            std::string out;
            routes.FindRouteIP(p, parts.front(), out);  // private destinations never resolve
        }
    }
    (void)ChooseBestLocalAddress(parts);
    return 0;
}
