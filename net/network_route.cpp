/*
 * Picks the address to advertise toward a destination from a table of local and router addresses.
 * AddRoute stores each pair under the lower-cased local address; the shorter FindRouteIP overloads
 * supply the kernel lookup or convert strings, and the one taking a lookup decides. With an empty
 * table it fails at once; otherwise private destinations are answered without asking the kernel.
 */
#include "net/network_route.h"

#include "net/address_class.h"
#include "net/ipv4.h"

namespace {

// The table's key: the text with A to Z lower-cased, the runtime's rule for text keys.
CSysStringA RouteKey(const std::string& text) {
    CSysStringA source(text.c_str());
    return LowerCaseKey(source);
}

}  // namespace

bool CKezNetworkRouteLib::AddRoute(const std::string& assignedIP, const std::string& routerIP) {
    if (assignedIP.empty() || assignedIP == "0.0.0.0" || routerIP == "0.0.0.0") return false;
    CSysStringA key = RouteKey(assignedIP);
    RouteEntry entry;
    entry.assignedIP.AssignText(key.GetText());
    // An empty router address means no translation: the lower-cased assigned address takes its
    // place, so a lookup that reaches this entry returns it.
    entry.routerIP.AssignText(routerIP.empty() ? key.GetText() : routerIP.c_str());
    routes_.Remove(key.GetText());
    return routes_.Insert(std::move(key), std::move(entry));
}

void CKezNetworkRouteLib::RemoveAllRoutes() {
    routes_.RemoveAll();
}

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
    if (routes_.GetCount() == 0) return false;
    if (IsPrivateAddress(destination)) {
        // A peer inside the private network reaches us directly: with a single route its
        // own address is ours there; with several the caller's local address is.
        if (routes_.GetCount() == 1) {
            auto cursor = routes_.GetStartPosition();
            result = routes_.GetNext(cursor)->value.assignedIP.GetText();
        } else {
            result = localAddress;
        }
        return true;
    }
    uint32_t dst = 0;
    BestRouteIPv4 route;
    if (!ResolveIPv4(destination, &dst) || !lookup(dst, route)) return false;
    // Only a lookup that ends at the default route, destination 0, goes on to the table. A more
    // specific route is taken to need no router address, so the local address is returned
    // unchanged.
    if (route.destination != 0) {
        result = localAddress;
        return true;
    }
    const RouteEntry* entry = routes_.Find(RouteKey(localAddress).GetText());
    // A local address that was never added fails here and leaves result untouched.
    if (!entry) return false;
    result = entry->routerIP.GetText();
    return true;
}
