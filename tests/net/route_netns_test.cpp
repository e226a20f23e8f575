// Routes and address choice against a real kernel table, inside a private network
// namespace so the host's own interfaces never matter.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "net/ipv4.h"
#include "net/local_address.h"
#include "net/network_route.h"

namespace {

std::string Join(const AddressList& l) {
    std::string s;
    for (const auto& a : l) s += (s.empty() ? "" : ",") + a;
    return s;
}

std::string RouteText(const char* dst) {
    uint32_t a = 0;
    BestRouteIPv4 r;
    if (!ResolveIPv4(dst, &a) || !FindBestRouteIPv4(a, r)) return "none";
    std::string t;
    IPv4ToText(r.destination, t);
    return t + "/" + std::to_string(r.prefixLength);
}

// Runs in the child, inside the new namespace. Interfaces: v0 10.9.0.2/24 with the
// default route; v2 172.20.0.5/16 (a container-bridge range) with 203.0.113.0/24 behind
// it; v4 with a public address but down.
std::string RunInNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) not permitted";
    const char* setup =
        "ip link set lo up && "
        "ip link add v0 type veth peer name v1 && ip link set v1 up && "
        "ip addr add 10.9.0.2/24 dev v0 && ip link set v0 up && "
        "ip link add v2 type veth peer name v3 && ip link set v3 up && "
        "ip addr add 172.20.0.5/16 dev v2 && ip link set v2 up && "
        "ip link add v4 type veth peer name v5 && ip addr add 192.0.2.10/24 dev v4 && "
        "ip route add default via 10.9.0.1 dev v0 && "
        "ip route add 203.0.113.0/24 via 172.20.0.1 dev v2";
    if (std::system((std::string(setup) + " >/dev/null 2>&1").c_str()) != 0)
        return "SKIP cannot create veth interfaces in the namespace";

    std::ostringstream out;
    out << "all=" << Join(ListLocalAddresses()) << "\n";
    out << "best=" << BestLocalAddress() << "\n";
    out << "toward.8.8.8.8=" << Join(AddressesTowardDestination("8.8.8.8")) << "\n";
    out << "toward.172.20.9.9=" << Join(AddressesTowardDestination("172.20.9.9")) << "\n";
    out << "toward.203.0.113.5=" << Join(AddressesTowardDestination("203.0.113.5")) << "\n";
    out << "toward.192.0.2.99=" << Join(AddressesTowardDestination("192.0.2.99")) << "\n";
    out << "route.8.8.8.8=" << RouteText("8.8.8.8") << "\n";
    out << "route.203.0.113.5=" << RouteText("203.0.113.5") << "\n";

    CKezNetworkRouteLib routes;
    routes.AddRoute("10.9.0.2", "198.51.100.1");
    routes.AddRoute("172.20.0.5", "");
    std::string r;
    out << "find.default=" << (routes.FindRouteIP("8.8.8.8", "10.9.0.2", r) ? r : "false") << "\n";
    r.clear();
    out << "find.specific=" << (routes.FindRouteIP("203.0.113.5", "172.20.0.5", r) ? r : "false") << "\n";
    r.clear();
    out << "find.private=" << (routes.FindRouteIP("172.20.1.1", "10.9.0.2", r) ? r : "false") << "\n";

    std::system("ip route del default >/dev/null 2>&1");
    out << "noroute.toward=" << Join(AddressesTowardDestination("8.8.8.8")) << "\n";
    r.clear();
    out << "noroute.find=" << (routes.FindRouteIP("8.8.8.8", "10.9.0.2", r) ? r : "false") << "\n";
    return out.str();
}

std::map<std::string, std::string> RunChild(std::string& skip) {
    int fds[2];
    if (pipe(fds) != 0) {
        skip = "no pipe";
        return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string text = RunInNamespace();
        ssize_t ignored = write(fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (text.rfind("SKIP ", 0) == 0) {
        skip = text.substr(5);
        return {};
    }
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return values;
}

TEST(RoutesInNamespace, AddressChoiceAndRouteDecision) {
    std::string skip;
    auto v = RunChild(skip);
    if (!skip.empty()) GTEST_SKIP() << "network namespace not available: " << skip;

    EXPECT_EQ(v["all"], "127.0.0.1,10.9.0.2,172.20.0.5") << "the down interface's address is skipped";
    EXPECT_EQ(v["best"], "10.9.0.2") << "172.20/16 is private, not public";
    EXPECT_EQ(v["toward.8.8.8.8"], "10.9.0.2");
    EXPECT_EQ(v["toward.172.20.9.9"], "172.20.0.5");
    EXPECT_EQ(v["toward.203.0.113.5"], "172.20.0.5");
    EXPECT_EQ(v["toward.192.0.2.99"], "10.9.0.2") << "the down interface's subnet is not used";
    EXPECT_EQ(v["route.8.8.8.8"], "0.0.0.0/0");
    EXPECT_EQ(v["route.203.0.113.5"], "203.0.113.0/24");
    EXPECT_EQ(v["find.default"], "198.51.100.1");
    EXPECT_EQ(v["find.specific"], "172.20.0.5");
    EXPECT_EQ(v["find.private"], "10.9.0.2");
    EXPECT_EQ(v["noroute.toward"], "10.9.0.2") << "no route: the best local address";
    EXPECT_EQ(v["noroute.find"], "false");
}

}  // namespace
