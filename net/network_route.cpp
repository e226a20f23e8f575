#include "net/network_route.h"

#include "net/address_class.h"
#include "net/ipv4.h"

namespace {

std::string LowerAscii(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool CKezNetworkRouteLib::AddRoute(const std::string& assignedIP, const std::string& routerIP) {
    if (assignedIP.empty() || assignedIP == "0.0.0.0" || routerIP == "0.0.0.0") return false;
    std::string key = LowerAscii(assignedIP);
    RouteEntry entry{key, routerIP.empty() ? key : routerIP};
    routes_.insert_or_assign(std::move(key), std::move(entry));
    return true;
}

void CKezNetworkRouteLib::RemoveAllRoutes() { routes_.clear(); }

bool CKezNetworkRouteLib::FindRouteIP(const std::string& destination, const std::string& localAddress,
                                      std::string& result) const {
    return FindRouteIP(destination, localAddress, result, FindBestRouteIPv4);
}

bool CKezNetworkRouteLib::FindRouteIP(const char* destination, const char* localAddress,
                                      CSysStringA& result) const {
    std::string out;
    if (!FindRouteIP(destination ? destination : "", localAddress ? localAddress : "", out)) return false;
    result.AssignText(out.c_str());
    return true;
}

bool CKezNetworkRouteLib::FindRouteIP(const std::string& destination, const std::string& localAddress,
                                      std::string& result, const RouteLookup& lookup) const {
    if (routes_.empty()) return false;
    const bool privateDestination = IsPrivateAddress(destination);
    if (privateDestination) {
        // A peer inside the private network reaches us directly: with a single route its
        // own address is ours there; with several the caller's local address is.
        result = routes_.size() == 1 ? routes_.begin()->second.assignedIP : localAddress;
        return true;
    }
    uint32_t dst = 0;
    BestRouteIPv4 route;
    if (!ResolveIPv4(destination, &dst) || !lookup(dst, route)) return false;
    if (route.destination != 0) {
        result = localAddress;
        return true;
    }
    auto it = routes_.find(LowerAscii(localAddress));
    if (it == routes_.end()) return false;
    result = it->second.routerIP;
    return true;
}
