/*
 * Lists the IPv4 addresses of this host's active interfaces, picks one to advertise, and asks the
 * kernel over netlink which route leads to a destination. AddressesTowardDestination joins these
 * parts: it resolves the destination, finds the route, and lists the addresses whose interface
 * index equals the route's. When a step fails it falls back to the best address overall. Nothing
 * is cached, so each call reads the system's current state; the only data kept between calls is
 * the sequence counter of the route queries.
 */
#include "net/local_address.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "net/address_class.h"
#include "net/ipv4.h"

namespace {

struct IfAddress {
    int index;
    std::string text;
};

bool ReadAddressTable(std::vector<IfAddress>& out) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        // getifaddrs also reports interfaces without an address and entries of other families,
        // whose address must not be read as a sockaddr_in.
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
        if (!(ifa->ifa_flags & IFF_UP)) continue;
        // Address labels ("eth0:1") belong to their base interface.
        std::string name = ifa->ifa_name ? ifa->ifa_name : "";
        if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
        // if_nametoindex gives 0 for a name it does not know. Real indexes start at 1, so such an
        // address stays in the full list but matches no route's interface.
        const int index = static_cast<int>(if_nametoindex(name.c_str()));
        std::string text;
        if (!IPv4ToText(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr, text)) continue;
        out.push_back({index, std::move(text)});
    }
    freeifaddrs(list);
    return true;
}

// Owns one netlink route socket for the length of a query. Copying is deleted because two owners
// would close the same fd; after a failed open fd() is negative and the user must check it.
class NetlinkSocket {
  public:
    NetlinkSocket() : fd_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE)) {
        if (fd_ < 0) return;
        // The kernel answers at once; the bound only keeps a broken netlink from hanging a caller.
        timeval tv{1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NetlinkSocket() {
        if (fd_ >= 0) close(fd_);
    }
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

namespace {

// The netlink walking macros step the remaining length down by each message's aligned
// length; it must be signed, so that a last message whose length is not a multiple of
// four ends the walk instead of wrapping the count and reading past the buffer.
int WalkLength(std::size_t size) {
    return size > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// NLMSG_OK compares the unsigned message length with a signed count; spelled out here so
// the comparison is explicit and warning-free under every compiler.
bool MessageFits(const nlmsghdr* h, int left) {
    // The order matters: nlmsg_len is read only once a whole header is known to be there.
    // Requiring it to cover the header also makes each step of a walk move forward.
    return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
           h->nlmsg_len <= static_cast<unsigned>(left);
}

}  // namespace

// The first message with our sequence number that is an error, an end mark or a complete route
// decides the result. False therefore means either a refusal or no answer yet, and the caller has
// to tell them apart. `route` is written only on success.
bool ParseRouteAnswerIPv4(const char* data, std::size_t size, uint32_t seq, BestRouteIPv4& route) {
    int left = WalkLength(size);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(data); MessageFits(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq) continue;
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return false;
        if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
        const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
        // Other kinds, such as unreachable or blackhole routes, lead to no interface. A local
        // route means the destination is this host itself.
        if (rt->rtm_type != RTN_UNICAST && rt->rtm_type != RTN_LOCAL) return false;
        BestRouteIPv4 found;
        found.prefixLength = rt->rtm_dst_len;
        int attrLen = static_cast<int>(RTM_PAYLOAD(h));
        for (auto* a = RTM_RTA(rt); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
            if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) {
                std::memcpy(&found.destination, RTA_DATA(a), 4);
            } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
                std::memcpy(&found.interfaceIndex, RTA_DATA(a), 4);
            } else if (a->rta_type == RTA_MULTIPATH && found.interfaceIndex < 0 &&
                       RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
                // A multipath route carries a list of next hops, and only the first is taken. A
                // plain RTA_OIF wins whichever comes first: it blocks this branch if seen earlier
                // and overwrites the index if seen later.
                found.interfaceIndex = static_cast<const rtnexthop*>(RTA_DATA(a))->rtnh_ifindex;
            }
        }
        if (found.prefixLength == 0) found.destination = 0;
        route = found;
        return true;
    }
    return false;
}

bool FindBestRouteIPv4(uint32_t destination, BestRouteIPv4& route) {
    NetlinkSocket nl;
    if (nl.fd() < 0) return false;
    struct {
        nlmsghdr h;
        rtmsg rt;
        char attrs[64];
    } req{};
    static uint32_t counter = 0;
    // Threads may query at the same time; the atomic step gives each its own number, and relaxed
    // order is enough because no other data depends on it.
    const uint32_t seq = __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED);
    // The length first covers only the header and rtmsg, 16 + 12 = 28 bytes, which places the
    // attribute right behind them. Once its 8 bytes are filled in, the length is raised to 36, the
    // size actually sent.
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.h.nlmsg_type = RTM_GETROUTE;
    req.h.nlmsg_flags = NLM_F_REQUEST;
    req.h.nlmsg_seq = seq;
    req.rt.rtm_family = AF_INET;
    req.rt.rtm_dst_len = 32;
    // Ask for the table entry that matches, not the resolved next hop: the caller needs
    // to know whether the destination is reached through the default route.
    req.rt.rtm_flags = RTM_F_FIB_MATCH;
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.h.nlmsg_len));
    a->rta_type = RTA_DST;
    a->rta_len = RTA_LENGTH(4);
    std::memcpy(RTA_DATA(a), &destination, 4);
    req.h.nlmsg_len = NLMSG_ALIGN(req.h.nlmsg_len) + RTA_ALIGN(a->rta_len);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.fd(), &req, req.h.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) char buf[8192];
    // At most four receives, so unrelated messages cannot hold the caller for long. An interrupted
    // receive uses up one of them, and a timeout ends the query at once.
    for (int i = 0; i < 4; ++i) {
        const ssize_t n = recv(nl.fd(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (ParseRouteAnswerIPv4(buf, static_cast<std::size_t>(n), seq, route)) return true;
        // An answer for our sequence that was not a route ends the query.
        int left = WalkLength(static_cast<std::size_t>(n));
        for (auto* h = reinterpret_cast<const nlmsghdr*>(buf); MessageFits(h, left); h = NLMSG_NEXT(h, left))
            if (h->nlmsg_seq == seq) return false;
    }
    return false;
}

// An unreadable table gives an empty list, the same as a host with no active IPv4 interface.
AddressList ListLocalAddresses() {
    AddressList out;
    std::vector<IfAddress> table;
    if (!ReadAddressTable(table)) return out;
    for (auto& e : table) out.push_back(std::move(e.text));
    return out;
}

// An index that no address carries still gives true, with an empty list; false leaves the list
// empty too.
bool ListInterfaceAddresses(int interfaceIndex, AddressList& out) {
    out.clear();
    std::vector<IfAddress> table;
    if (!ReadAddressTable(table)) return false;
    for (auto& e : table)
        if (e.index == interfaceIndex) out.push_back(std::move(e.text));
    return true;
}

std::string ChooseBestLocalAddress(const AddressList& addresses) {
    if (addresses.empty()) return "127.0.0.1";
    // The whole list is searched once per class, so class outranks position: with a link-local
    // address first and a private one second, the private one is returned.
    for (const IPv4AddressClass wanted :
         {IPv4AddressClass::Public, IPv4AddressClass::Private, IPv4AddressClass::LinkLocal}) {
        for (const auto& a : addresses)
            if (ClassifyIPv4(a.c_str()) == wanted) return a;
    }
    return addresses.front();
}

std::string BestLocalAddress() {
    return ChooseBestLocalAddress(ListLocalAddresses());
}

// The result is never empty, and LocalAddressToward relies on that when it takes the first entry.
AddressList AddressesTowardDestination(const char* destination) {
    uint32_t dst = 0;
    BestRouteIPv4 route;
    // The steps run left to right, each needing the one before. The index is still -1 when the
    // matched route named no interface. A null destination fails in ResolveIPv4 and takes the same
    // fallback.
    if (!ResolveIPv4(destination, &dst) || !FindBestRouteIPv4(dst, route) || route.interfaceIndex < 0)
        return {BestLocalAddress()};
    AddressList out;
    if (!ListInterfaceAddresses(route.interfaceIndex, out)) return {BestLocalAddress()};
    // The route's interface has no listed IPv4 address; loopback stands in here, not the best
    // address of another interface.
    if (out.empty()) return {"127.0.0.1"};
    return out;
}

namespace {

void FillList(const AddressList& from, CSysStringList& out) {
    StringListRemoveAll(out);
    for (const auto& a : from) out.AddTail(a.c_str());
}

}  // namespace

void ListLocalAddresses(CSysStringList& out) {
    FillList(ListLocalAddresses(), out);
}

// The target is refilled even on failure, which leaves it empty and drops its old entries.
bool ListInterfaceAddresses(int interfaceIndex, CSysStringList& out) {
    AddressList list;
    const bool ok = ListInterfaceAddresses(interfaceIndex, list);
    FillList(list, out);
    return ok;
}

void BestLocalAddress(CSysStringA& out) {
    out.AssignText(BestLocalAddress().c_str());
}

void AddressesTowardDestination(const char* destination, CSysStringList& out) {
    FillList(AddressesTowardDestination(destination), out);
}

// A specific bound address is returned as it is, without any lookup. Otherwise resolving a host
// name here can block the caller, and of several addresses on the interface the first in system
// order is taken.
std::string LocalAddressToward(const std::string& boundAddress, const std::string& destination) {
    if (!boundAddress.empty() && boundAddress != "0.0.0.0") return boundAddress;
    return AddressesTowardDestination(destination).front();
}
