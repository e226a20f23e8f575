#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "net/address_class.h"
#include "net/ipv4.h"
#include "net/local_address.h"
#include "net/network_route.h"

namespace {

uint32_t Ip(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(ParseIPv4(text, &a)) << text;
    return a;
}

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
        {"no-such-host.invalid", false, nullptr},
    };
    for (const auto& c : cases) {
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
    EXPECT_FALSE(ResolveIPv4(static_cast<const char*>(nullptr), nullptr));
    char buf[kIPv4BufferSize];
    ASSERT_TRUE(IPv4ToBuffer(htonl(0x0A000001), buf));
    EXPECT_STREQ(buf, "10.0.0.1");
}

TEST(AddressClass, NumericRangesNotTextPrefixes) {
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
    EXPECT_EQ(AddressesTowardDestination("no-such-host.invalid"), AddressList{BestLocalAddress()});
    EXPECT_EQ(LocalAddressToward("10.1.2.3", "8.8.8.8"), "10.1.2.3");
    EXPECT_EQ(LocalAddressToward("0.0.0.0", "127.0.0.1"), lo.front());

    // The runtime string forms give the same answers and empty the list first.
    CSysStringList list;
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
    ASSERT_TRUE(routes.FindRouteIP("8.8.8.8", "host-A", out, viaDefault));
    EXPECT_EQ(out, "198.51.100.2");
    CSysStringA viaRuntimeString;
    ASSERT_TRUE(routes.FindRouteIP("192.168.1.9", "10.0.0.5", viaRuntimeString));
    EXPECT_STREQ(viaRuntimeString.GetText(), "10.0.0.5") << "several routes, private destination";
    routes.RemoveAllRoutes();
    EXPECT_FALSE(routes.FindRouteIP("8.8.8.8", "host-a", out, viaDefault));
}

TEST(NetworkRoute, DecisionTable) {
    struct Lookup {
        bool ok;
        const char* routeDestination;
        int prefix;
    };
    struct Case {
        const char* name;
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
         "no-such-host.invalid",
         "10.0.0.5",
         {true, "0.0.0.0", 0},
         false,
         ""},
    };
    for (const auto& c : cases) {
        CKezNetworkRouteLib routes;
        for (const auto& [a, r] : c.routes) ASSERT_TRUE(routes.AddRoute(a, r));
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
