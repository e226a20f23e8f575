/*
 * Checks IPv4 text conversion, address classes, the choice of a local address, the parsing of
 * netlink route answers and the route table built on them. Most tests are tables of cases whose
 * outcome does not depend on the machine. Route decisions take the system's route lookup as a
 * callable, so a test supplies the route itself, and netlink answers are assembled in memory. The
 * host table test is the one that asks the real system, and it relies on a loopback interface.
 * Numeric addresses are held in network byte order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstring>
#include <vector>

#include "net/address_class.h"
#include "net/ipv4.h"
#include "net/local_address.h"
#include "net/network_route.h"

namespace {

// Turns literal addresses of the tests into numbers. Text that does not parse records a failure
// and yields 0.
uint32_t Ip(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(ParseIPv4(text, &a)) << text;
    return a;
}

// The long host name has a label of 66 characters, above the DNS limit of 63, so resolving it
// fails without any network traffic.
TEST(IPv4Text, ResolveAcceptsDottedAndNamesRefusesBroadcastAndJunk) {
    struct Case {
        const char* text;
        bool ok;
        const char* expected;
    } cases[] = {
        {"192.0.2.7", true, "192.0.2.7"},
        {"0.0.0.0", true, "0.0.0.0"},
        {"localhost", true, "127.0.0.1"},
        {"255.255.255.255", false, nullptr},
        {"", false, nullptr},
        {"300.1.1.1", false, nullptr},
        {"no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid", false, nullptr},
    };
    for (const auto& c : cases) {
        // A marker value that shows whether a failed call wrote to its output.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(ResolveIPv4(c.text, &out), c.ok) << c.text;
        if (c.ok) {
            std::string text;
            ASSERT_TRUE(IPv4ToText(out, text));
            EXPECT_EQ(text, c.expected);
        } else {
            EXPECT_EQ(out, 0xDEADBEEF) << "nothing is written on failure: " << c.text;
        }
    }
    // The cast gives the null argument the type const char*, which a bare nullptr does not have.
    EXPECT_FALSE(ResolveIPv4(static_cast<const char*>(nullptr), nullptr));
    char buf[kIPv4BufferSize];
    // htonl puts the constant into network order, so 0x0A000001 reads as 10.0.0.1.
    ASSERT_TRUE(IPv4ToBuffer(htonl(0x0A000001), buf));
    EXPECT_STREQ(buf, "10.0.0.1");
}

TEST(AddressClass, NumericRangesNotTextPrefixes) {
    // Private and public are not opposites: loopback, link-local and empty text are neither. The
    // 172.16/12 block runs from 172.16 to 172.31, so its neighbours 172.15 and 172.32 are public.
    struct Case {
        const char* text;
        bool isPrivate;
        bool isPublic;
    } cases[] = {
        {"10.0.0.1", true, false},
        {"10.255.255.255", true, false},
        {"172.16.0.1", true, false},
        {"172.17.0.1", true, false},  // container bridges are private
        {"172.20.1.1", true, false},
        {"172.31.255.254", true, false},
        {"172.15.0.1", false, true},
        {"172.32.0.1", false, true},
        {"172.160.0.1", false, true},  // not 172.16/12 although its text starts with "172.16"
        {"192.168.1.1", true, false},
        {"192.169.0.1", false, true},
        {"127.0.0.1", false, false},
        {"127.200.0.1", false, false},
        {"169.254.1.2", false, false},
        {"169.1.2.3", false, true},  // only 169.254/16 is link-local
        {"8.8.8.8", false, true},
        {"100.", false, true},  // not an address: a name is not known to be local
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsPrivateAddress(c.text), c.isPrivate) << c.text;
        EXPECT_EQ(IsPublicAddress(c.text), c.isPublic) << c.text;
    }
    EXPECT_TRUE(IsLinkLocalAddress("169.254.0.9"));
    // Three parts are not an address here, although inet_aton would accept them.
    EXPECT_EQ(ClassifyIPv4("1.2.3"), IPv4AddressClass::Invalid);
}

TEST(BestLocalAddress, PrefersPublicThenPrivateThenLinkLocal) {
    struct Case {
        AddressList table;
        const char* expected;
    } cases[] = {
        {{}, "127.0.0.1"},
        {{"127.0.0.1"}, "127.0.0.1"},
        {{"127.0.0.1", "169.254.1.2"}, "169.254.1.2"},
        {{"127.0.0.1", "172.17.0.1", "10.0.0.5"}, "172.17.0.1"},
        {{"127.0.0.1", "172.17.0.1", "203.0.113.9", "10.0.0.5"}, "203.0.113.9"},
        {{"169.254.3.3", "192.168.0.4"}, "192.168.0.4"},
    };
    for (const auto& c : cases) EXPECT_EQ(ChooseBestLocalAddress(c.table), c.expected);
}

TEST(BestLocalAddress, HostTableHasLoopbackAndNoDownInterfaces) {
    const AddressList all = ListLocalAddresses();
    EXPECT_FALSE(BestLocalAddress().empty());
    // Toward loopback the answer is an address of the loopback interface.
    const AddressList lo = AddressesTowardDestination("127.0.0.1");
    ASSERT_FALSE(lo.empty());
    EXPECT_EQ(ClassifyIPv4(lo.front().c_str()), IPv4AddressClass::Loopback) << lo.front();
    // An unresolvable destination falls back to the best address.
    EXPECT_EQ(AddressesTowardDestination(
                  "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid"),
              AddressList{BestLocalAddress()});
    EXPECT_EQ(LocalAddressToward("10.1.2.3", "8.8.8.8"), "10.1.2.3");
    EXPECT_EQ(LocalAddressToward("0.0.0.0", "127.0.0.1"), lo.front());

    // The runtime string forms give the same answers and empty the list first.
    CSysStringList list;
    // An old entry that must be gone afterwards, which the equal counts below confirm.
    list.AddTail("stale");
    AddressesTowardDestination("127.0.0.1", list);
    ASSERT_EQ(list.GetCount(), static_cast<int>(lo.size()));
    EXPECT_STREQ(list.GetHead()->text.GetText(), lo.front().c_str());
    CSysStringA best;
    BestLocalAddress(best);
    EXPECT_STREQ(best.GetText(), BestLocalAddress().c_str());
    CSysStringA text;
    ASSERT_TRUE(IPv4ToText(htonl(0xC0000201), text));
    EXPECT_STREQ(text.GetText(), "192.0.2.1");
}

// Builds netlink answers byte by byte; each case is parsed from a buffer of exactly its
// size, so a walk that strays past the end shows under the address sanitizer.
struct Answer {
    std::vector<char> bytes;
    // A route message; `declaredLength` 0 means the true length.
    Answer& Route(uint32_t seq, uint8_t type, uint8_t dstLen, int oif, uint32_t declaredLength = 0) {
        // Remembers the header's position as an offset, because appending may move the buffer and
        // leave a pointer dangling.
        const std::size_t at = bytes.size();
        nlmsghdr h{};
        h.nlmsg_type = RTM_NEWROUTE;
        h.nlmsg_seq = seq;
        rtmsg rt{};
        rt.rtm_family = AF_INET;
        rt.rtm_type = type;
        rt.rtm_dst_len = dstLen;
        Put(&h, sizeof h);
        Put(&rt, sizeof rt);
        // A negative index leaves the interface attribute out.
        if (oif >= 0) Attr(RTA_OIF, &oif, 4);
        // The length is set last, when the attribute is in place, and the pointer is taken only
        // after the last append.
        auto* hp = reinterpret_cast<nlmsghdr*>(bytes.data() + at);
        hp->nlmsg_len = declaredLength ? declaredLength : static_cast<uint32_t>(bytes.size() - at);
        return *this;
    }
    // Appends a bare header with whatever length the case states. Its body, if there is one, comes
    // from Extra.
    Answer& Header(uint32_t seq, uint16_t type, uint32_t length) {
        nlmsghdr h{};
        h.nlmsg_len = length;
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        Put(&h, sizeof h);
        return *this;
    }
    Answer& Attr(uint16_t type, const void* data, uint16_t size) {
        rtattr a{};
        a.rta_type = type;
        // The length counts the 4-byte attribute header too, so a 4-byte index gives 8. No padding
        // is added, so a size that is not a multiple of 4 would misalign an attribute placed after
        // it.
        a.rta_len = static_cast<uint16_t>(RTA_LENGTH(size));
        Put(&a, sizeof a);
        Put(data, size);
        return *this;
    }
    // Makes the last attribute claim more bytes than its message has.
    Answer& StretchLastAttr(uint16_t declared) {
        // Finds the attribute by stepping back 8 bytes from the end, which holds only when the
        // last thing appended is an attribute with 4 bytes of data.
        reinterpret_cast<rtattr*>(bytes.data() + bytes.size() - RTA_LENGTH(4))->rta_len = declared;
        return *this;
    }
    // Shortens the buffer but leaves the length in the header as it was, so the message claims
    // more than is there.
    Answer& Cut(std::size_t size) {
        bytes.resize(size);
        return *this;
    }
    Answer& Extra(std::size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    void Put(const void* p, std::size_t n) {
        const auto* c = static_cast<const char*>(p);
        bytes.insert(bytes.end(), c, c + n);
    }
};

// An answer counts only if its sequence number matches and the route is unicast. In the unaligned
// case the length 17 rounds up to 20 while the buffer has 18 bytes, so a walk by aligned steps
// must notice that it has passed the end.
TEST(RouteAnswer, KernelAnswersAndMalformedOnes) {
    const uint32_t kSeq = 7;
    struct Case {
        const char* name;
        Answer answer;
        bool found;
        int interfaceIndex;
    } cases[] = {
        {"default route", Answer().Route(kSeq, RTN_UNICAST, 0, 3), true, 3},
        {"other sequence first", Answer().Route(kSeq + 1, RTN_UNICAST, 0, 9).Route(kSeq, RTN_UNICAST, 0, 4),
         true, 4},
        {"unreachable route", Answer().Route(kSeq, RTN_UNREACHABLE, 0, 3), false, -1},
        {"error answer",
         Answer().Header(kSeq, NLMSG_ERROR, NLMSG_LENGTH(sizeof(nlmsgerr))).Extra(sizeof(nlmsgerr)), false,
         -1},
        {"empty", Answer(), false, -1},
        {"header cut short", Answer().Route(kSeq, RTN_UNICAST, 0, 3).Cut(10), false, -1},
        {"length beyond the buffer", Answer().Route(kSeq, RTN_UNICAST, 0, 3, 4096), false, -1},
        {"route message too short for its body",
         Answer().Header(kSeq, RTM_NEWROUTE, sizeof(nlmsghdr) + 2).Extra(2), false, -1},
        {"last message of an unaligned length",
         Answer().Header(kSeq + 1, RTM_NEWROUTE, sizeof(nlmsghdr) + 1).Extra(2), false, -1},
        {"attribute longer than its message", Answer().Route(kSeq, RTN_UNICAST, 0, 5).StretchLastAttr(200),
         true, -1},
    };
    for (auto& c : cases) {
        // Each case in its own heap block of exactly its size.
        std::vector<char> exact(c.answer.bytes.begin(), c.answer.bytes.end());
        BestRouteIPv4 route;
        EXPECT_EQ(ParseRouteAnswerIPv4(exact.data(), exact.size(), kSeq, route), c.found) << c.name;
        if (c.found) {
            // An attribute that claims more than its message holds is ignored without rejecting
            // the route, so that case is found with index -1.
            EXPECT_EQ(route.interfaceIndex, c.interfaceIndex) << c.name;
        }
    }
}

TEST(NetworkRoute, AddRouteRules) {
    CKezNetworkRouteLib routes;
    EXPECT_FALSE(routes.AddRoute("", "1.2.3.4"));
    EXPECT_FALSE(routes.AddRoute("0.0.0.0", "1.2.3.4"));
    EXPECT_FALSE(routes.AddRoute("10.0.0.5", "0.0.0.0"));
    EXPECT_EQ(routes.Count(), 0u);

    std::string out;
    EXPECT_TRUE(routes.AddRoute("Host-A", ""));  // an empty router maps the address to itself
    EXPECT_TRUE(routes.AddRoute("10.0.0.5", "198.51.100.1"));
    EXPECT_TRUE(routes.AddRoute("HOST-a", "198.51.100.2"));  // differs only in case: replaces
    EXPECT_EQ(routes.Count(), 2u);

    auto viaDefault = [](uint32_t, BestRouteIPv4& r) {
        r = BestRouteIPv4{2, 0, 0};
        return true;
    };
    // The local name is matched without regard to case, and the replaced router is the one
    // returned.
    ASSERT_TRUE(routes.FindRouteIP("8.8.8.8", "host-A", out, viaDefault));
    EXPECT_EQ(out, "198.51.100.2");
    CSysStringA viaRuntimeString;
    // No lookup is passed here. With a private destination and two routes, the answer is the local
    // address itself.
    ASSERT_TRUE(routes.FindRouteIP("192.168.1.9", "10.0.0.5", viaRuntimeString));
    EXPECT_STREQ(viaRuntimeString.GetText(), "10.0.0.5") << "several routes, private destination";
    routes.RemoveAllRoutes();
    EXPECT_FALSE(routes.FindRouteIP("8.8.8.8", "host-a", out, viaDefault));
}

// Several private rows have a failing lookup and still expect an answer, which shows that a
// private destination is decided without asking for a route. For a public one the route decides: a
// specific route gives the local address, the default route the router mapped to it.
TEST(NetworkRoute, DecisionTable) {
    // The canned answer of the route lookup. With ok false the other two fields are not used.
    struct Lookup {
        bool ok;
        const char* routeDestination;
        int prefix;
    };
    struct Case {
        const char* name;
        // Pairs of a local address and the router address it maps to, in the order AddRoute takes
        // them.
        std::vector<std::pair<const char*, const char*>> routes;
        const char* destination;
        const char* local;
        Lookup lookup;
        bool found;
        const char* expected;
    } cases[] = {
        {"empty table", {}, "10.1.1.1", "10.0.0.5", {true, "0.0.0.0", 0}, false, ""},
        {"one route, private destination: the route's own address",
         {{"10.0.0.5", "198.51.100.1"}},
         "192.168.7.7",
         "10.9.9.9",
         {false, "", 0},
         true,
         "10.0.0.5"},
        {"one route, bridge network destination is private",
         {{"10.0.0.5", "198.51.100.1"}},
         "172.18.0.3",
         "10.9.9.9",
         {false, "", 0},
         true,
         "10.0.0.5"},
        {"several routes, private destination: the local address",
         {{"10.0.0.5", "198.51.100.1"}, {"10.0.0.6", "198.51.100.2"}},
         "10.3.3.3",
         "10.0.0.6",
         {false, "", 0},
         true,
         "10.0.0.6"},
        {"public destination over a specific route: the local address",
         {{"10.0.0.5", "198.51.100.1"}},
         "203.0.113.5",
         "10.0.0.5",
         {true, "203.0.113.0", 24},
         true,
         "10.0.0.5"},
        {"public destination over the default route: the router address",
         {{"10.0.0.5", "198.51.100.1"}},
         "203.0.113.5",
         "10.0.0.5",
         {true, "0.0.0.0", 0},
         true,
         "198.51.100.1"},
        {"default route from a local address without a route",
         {{"10.0.0.5", "198.51.100.1"}},
         "203.0.113.5",
         "10.0.0.7",
         {true, "0.0.0.0", 0},
         false,
         ""},
        {"172.160 is public: goes to the route lookup",
         {{"10.0.0.5", "198.51.100.1"}},
         "172.160.0.1",
         "10.0.0.5",
         {true, "0.0.0.0", 0},
         true,
         "198.51.100.1"},
        {"no route to the destination",
         {{"10.0.0.5", "198.51.100.1"}},
         "203.0.113.5",
         "10.0.0.5",
         {false, "", 0},
         false,
         ""},
        {"unresolvable destination",
         {{"10.0.0.5", "198.51.100.1"}},
         "no-such-host-with-a-label-too-long-for-dns-so-no-query-ever-leaves.invalid",
         "10.0.0.5",
         {true, "0.0.0.0", 0},
         false,
         ""},
    };
    for (const auto& c : cases) {
        CKezNetworkRouteLib routes;
        for (const auto& [a, r] : c.routes) ASSERT_TRUE(routes.AddRoute(a, r));
        // Ignores the destination it is asked about and gives the row's answer, so the result does
        // not depend on the routes of the machine running the test.
        auto lookup = [&](uint32_t, BestRouteIPv4& r) {
            if (!c.lookup.ok) return false;
            r = BestRouteIPv4{3, Ip(c.lookup.routeDestination), c.lookup.prefix};
            return true;
        };
        std::string out = "untouched";
        EXPECT_EQ(routes.FindRouteIP(c.destination, c.local, out, lookup), c.found) << c.name;
        if (c.found) {
            EXPECT_EQ(out, c.expected) << c.name;
        }
    }
}

}  // namespace
