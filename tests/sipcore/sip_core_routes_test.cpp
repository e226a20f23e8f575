// The address a sent message advertises, against a real kernel route table: in a private
// network namespace (one veth pair, a default route via a router that never answers),
// with a SIP route from the local address to a public router address. Nothing leaves the
// namespace. Skipped with a message where namespaces are not permitted.

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// A request or a response toward `routeUri`, built as the core's tables build theirs.
CMsgSIP Outgoing(bool request, const char* routeUri, const char* callId, const char* contact = "") {
    // A request leaves here without a Via, and without a Contact unless `contact` is given, so
    // what the sent text shows of them was added while sending.
    CMsgSIP m;
    if (request) {
        m.SetMethod("OPTIONS");
        m.SetRequestUri("sip:probe@198.18.0.1");
        CSysStringA branch;
        m.SetBranch(branch);
        m.SetMaxForwards("70");
    } else {
        m.SetStatusCode(200);
        m.SetReasonPhrase("OK");
        // The response brings the Via of the request it would answer. Its address is the peer's,
        // so any rewriting on the way out would show.
        CSysStringList vias;
        vias.AddTail("SIP/2.0/UDP 198.18.0.1:5060;branch=z9hG4bKroute");
        m.SetVias(vias);
    }
    m.SetFromWithTag("<sip:core@example.com>", "t1");
    m.SetTo("<sip:probe@198.18.0.1>");
    m.SetCallId(callId);
    m.SetCSeq("OPTIONS", 1);
    if (*contact) m.SetContact(contact);
    m.SetRouteUri(routeUri);
    return m;
}

// Runs in the forked child, since unshare moves the calling process itself. The returned text
// starts with SKIP or FAIL, or holds `name.field=value` lines for RunChild to parse.
std::string RunInNamespace() {
    if (unshare(CLONE_NEWNET) != 0) return "SKIP unshare(CLONE_NEWNET) not permitted";
    const char* setup =
        "ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v1 up && "
        "ip addr add 10.9.0.2/24 dev v0 && ip link set v0 up && ip route add default via 10.9.0.1 dev v0";
    if (std::system((std::string(setup) + " >/dev/null 2>&1").c_str()) != 0)
        return "SKIP cannot create veth interfaces in the namespace";

    ServerCore core;
    if (!core.Start() || core.Open(kTransportUDP, "0.0.0.0") <= 0 || core.Open(kTransportTCP, "0.0.0.0") <= 0)
        return "FAIL the core did not start in the namespace";
    core.OnOwner([](CLoggingOwnerSIP& c) {
        c.AddNetworkRouteSIP("10.9.0.2", "198.51.100.1");
        c.EnableDiagnosticSIP(false, true);
    });
    // `name` is sent as the Call-ID and comes back as the key prefix, so results don't depend on
    // the order of the log.
    struct Case {
        const char* name;
        bool request;
        const char* route;
        const char* contact;
    } cases[] = {
        {"public", true, "sip:8.8.8.8:5060", ""},
        {"private", true, "sip:10.9.0.77:5060", ""},
        {"response", false, "sip:8.8.8.8:5060", ""},
        {"tcp", true, "sip:10.9.0.77:5060;transport=tcp", ""},
        {"kept", true, "sip:8.8.8.8:5060", "<sip:mine@192.0.2.9:5070>"},
    };
    core.OnServer([&](CMainServerSIP& s) {
        for (const Case& c : cases) s.SendMsgSIP(Outgoing(c.request, c.route, c.name, c.contact));
    });
    const std::size_t n = sizeof cases / sizeof cases[0];
    if (!core.log.WaitCount(n)) return "FAIL not every message was sent:\n" + core.log.Text();
    std::ostringstream out;
    // The values come from the record of the send, so the TCP case needs no peer to accept its
    // connection.
    for (const auto& r : core.log.Named("OnDiagnosticSendSIP")) {
        const std::string& text = r.args[0].text;
        const std::string name = HeaderOf(text, "Call-ID");
        out << name << ".contact=" << HeaderOf(text, "Contact") << "\n";
        out << name << ".via=" << HeaderOf(text, "Via") << "\n";
        out << name << ".to=" << r.args[1].text << ":" << r.args[2].number << "\n";
    }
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
        // _exit keeps the child from returning into the test runner and from flushing stdio
        // buffers copied from the parent.
        _exit(0);
    }
    // While the parent holds its own write end, read never reports end of file and the loop below
    // would hang.
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    // Waiting comes after reading to the end: a child blocked on a full pipe would never exit.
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
    // A child that died without output still creates the key, with empty text, so the test's count
    // check fails.
    if (values.empty()) values["error"] = text;
    return values;
}

TEST(RoutesInNamespace, ContactAndViaCarryTheRouterAddressOnlyBehindTheDefaultRoute) {
    std::string skip;
    auto v = RunChild(skip);
    if (!skip.empty()) GTEST_SKIP() << "network namespace not available: " << skip;
    ASSERT_EQ(v.count("error"), 0u) << v["error"];

    EXPECT_EQ(v["public.to"], "8.8.8.8:5060");
    // The prefix stops before the port, which the test doesn't fix. A missing key reads as an
    // empty string and fails the comparison.
    EXPECT_EQ(v["public.contact"].rfind("<sip:198.51.100.1:", 0), 0u) << v["public.contact"];
    EXPECT_NE(v["public.contact"].find(";transport=udp>"), std::string::npos);
    EXPECT_EQ(v["public.via"].rfind("SIP/2.0/UDP 198.51.100.1:", 0), 0u) << v["public.via"];

    EXPECT_EQ(v["private.contact"].rfind("<sip:10.9.0.2:", 0), 0u) << v["private.contact"];
    EXPECT_EQ(v["private.via"].rfind("SIP/2.0/UDP 10.9.0.2:", 0), 0u) << v["private.via"];

    EXPECT_EQ(v["response.contact"].rfind("<sip:198.51.100.1:", 0), 0u) << v["response.contact"];
    EXPECT_EQ(v["response.via"], "SIP/2.0/UDP 198.18.0.1:5060;branch=z9hG4bKroute")
        << "a response gets no Via";

    EXPECT_EQ(v["tcp.contact"].rfind("<sip:10.9.0.2:", 0), 0u) << v["tcp.contact"];
    EXPECT_NE(v["tcp.contact"].find(";transport=tcp>"), std::string::npos);
    EXPECT_EQ(v["tcp.via"].rfind("SIP/2.0/TCP 10.9.0.2:", 0), 0u) << v["tcp.via"];

    EXPECT_EQ(v["kept.contact"], "<sip:mine@192.0.2.9:5070>") << "a message with a Contact keeps it";
    // Contact and Via are settled separately: keeping the given Contact doesn't stop the Via from
    // carrying the router address.
    EXPECT_EQ(v["kept.via"].rfind("SIP/2.0/UDP 198.51.100.1:", 0), 0u) << v["kept.via"];
}

}  // namespace
}  // namespace sipcoretest
