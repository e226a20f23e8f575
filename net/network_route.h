#pragma once
// The route table that maps a local address to the address a router presents for it
// to the outside. The SIP server core keeps one for SIP and one for media.

#include <cstdint>
#include <functional>
#include <string>

#include "net/local_address.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"

class CKezNetworkRouteLib {
  public:
    // The kernel's route lookup; tests replace it to drive the decision.
    using RouteLookup = std::function<bool(uint32_t destination, BestRouteIPv4& route)>;

    struct RouteEntry {
        CSysStringA assignedIP;  // lower-cased
        CSysStringA routerIP;
    };

    // False for an empty or "0.0.0.0" assigned address and for a "0.0.0.0" router;
    // otherwise replaces any route of the same (case-folded) assigned address.
    bool AddRoute(const std::string& assignedIP, const std::string& routerIP);
    void RemoveAllRoutes();
    std::size_t Count() const { return routes_.GetCount(); }

    // The address to advertise toward `destination` from `localAddress`.
    bool FindRouteIP(const std::string& destination, const std::string& localAddress,
                     std::string& result) const;
    bool FindRouteIP(const std::string& destination, const std::string& localAddress, std::string& result,
                     const RouteLookup& lookup) const;

    bool FindRouteIP(const char* destination, const char* localAddress, CSysStringA& result) const;

  private:
    // Keyed by the lower-cased assigned address, compared exactly.
    CKezHash<CSysStringA, RouteEntry> routes_{16};
};
