// The three detectors as tables: scans by the To host, floods by requests per second of a
// source, password guessing by failures within an interval; the two-pass sweep and the
// cap that keep spoofed sources from growing the tables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/core/attack_detection.h"

namespace sipcoretest {
namespace {

// A message from `ip`:`port` over UDP, with a To of `to`.
CMsgSIP From(const char* ip, int port, const char* method = "REGISTER",
             const char* to = "<sip:100@example.com>") {
    CMsgSIP m;
    m.SetMethod(method);
    if (*to) m.SetTo(to);
    auto* record = new CSocketPeerRecord(0, ip, port, 0, nullptr);
    m.SetPeer(CAddrSIP(CSocketPeerHandle(record, 7)));
    return m;
}

struct Report {
    std::string kind, method, ip;
    int port = 0;
    uint32_t count = 0;
};

class Detectors final : public CAttackScanSIP, public CAttackFloodSIP, public CAttackBruteForceSIP {
  public:
    Detectors() : CAttackFloodSIP(clock), CAttackBruteForceSIP(clock) {}
    CCoreClockSIP clock;
    std::vector<Report> reports;
    std::size_t CountOf(const std::string& kind) const {
        std::size_t n = 0;
        for (const auto& r : reports) n += r.kind == kind;
        return n;
    }

  protected:
    void ReportScan(const char* method, const char* ip, int32_t port, int32_t) override {
        reports.push_back({"scan", method, ip, port, 0});
    }
    void ReportFlood(const char* ip, int32_t port, int32_t) override {
        reports.push_back({"flood", "", ip, port, 0});
    }
    void ReportBruteForce(const char* method, uint32_t failures, const char* ip, int32_t port,
                          int32_t) override {
        reports.push_back({"brute", method, ip, port, failures});
    }
};

TEST(AttackScan, TheToHostMustBeTheDomain) {
    struct Row {
        const char* domain;
        const char* to;
        bool scan;
    } rows[] = {
        {"", "<sip:100@other.org>", false},               // no domain: the check is off
        {"example.com", "<sip:100@other.org>", true},     // another host
        {"example.com", "<sip:100@EXAMPLE.COM>", false},  // the domain in capitals
        {"example.com", "sip:100@example.com:5080", false},
        {"example.com", "", true},                     // no To at all
        {"example.com", "<sip:100@127.0.0.1>", true},  // a scanner aims at the address
        {"example.com", "<sip:100@example.com.evil>", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.domain) + " / " + row.to);
        Detectors d;
        d.SetDomain(row.domain);
        EXPECT_EQ(d.Check(From("10.0.0.7", 5062, "REGISTER", row.to)), row.scan);
        ASSERT_EQ(d.reports.size(), row.scan ? 1u : 0u);
        if (row.scan) {
            EXPECT_EQ(d.reports[0].method, "REGISTER");
            EXPECT_EQ(d.reports[0].ip, "10.0.0.7");
            EXPECT_EQ(d.reports[0].port, 5062);
        }
    }
}

// Each row: the flood limit, then the gaps (ms) before each message of one source, and
// after which messages a report is expected.
TEST(AttackFlood, RequestsOfOneSourceWithinASecondAgainstTheLimit) {
    struct Row {
        const char* name;
        uint32_t limit;
        std::vector<uint64_t> gaps;
        std::vector<std::size_t> reportsAfter;  // 1-based message numbers
    } rows[] = {
        {"three within a second report once", 3, {0, 100, 100}, {3}},
        {"the next opens a new window of one", 3, {0, 100, 100, 100, 100, 100}, {3, 6}},
        {"a third after 1.5 s finds the window expired", 3, {0, 100, 1400}, {}},
        {"and the one after it opens a new window", 3, {0, 100, 1400, 10, 10, 10}, {6}},
        {"a limit of 1: the opening message never reports", 1, {0, 500}, {2}},
        {"a limit of 1 with the second too late", 1, {0, 1001}, {}},
        {"exactly 1000 ms is still inside the window", 2, {0, 1000}, {2}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Detectors d;
        d.CAttackFloodSIP::Configure(row.limit);
        std::vector<std::size_t> after;
        for (std::size_t i = 0; i < row.gaps.size(); ++i) {
            d.clock.Advance(row.gaps[i]);
            const std::size_t before = d.reports.size();
            d.OnMessage(From("10.0.0.7", 5062));
            if (d.reports.size() > before) after.push_back(i + 1);
        }
        EXPECT_EQ(after, row.reportsAfter);
    }
}

TEST(AttackFlood, PortsAreSourcesOffDropsTheCountersAndTheSweepForgetsTheQuiet) {
    Detectors d;
    d.CAttackFloodSIP::Configure(2);
    d.OnMessage(From("10.0.0.7", 5062));
    d.OnMessage(From("10.0.0.7", 5064));
    EXPECT_EQ(d.FloodTable().Count(), 2u) << "two ports of one address are two sources";
    EXPECT_TRUE(d.reports.empty());

    d.CAttackFloodSIP::Configure(0);
    EXPECT_FALSE(d.CAttackFloodSIP::IsOn());
    EXPECT_EQ(d.FloodTable().Count(), 0u);
    d.OnMessage(From("10.0.0.7", 5062));
    d.OnMessage(From("10.0.0.7", 5062));
    EXPECT_TRUE(d.reports.empty());
    d.CAttackFloodSIP::Configure(0xFFFFFFFF);
    EXPECT_FALSE(d.CAttackFloodSIP::IsOn()) << "all ones switches it off too";

    // Two passes: a counter goes at the second sweep unless its source spoke in between.
    d.CAttackFloodSIP::Configure(100);
    d.OnMessage(From("10.0.0.1", 1000));
    d.OnMessage(From("10.0.0.2", 1000));
    d.CAttackFloodSIP::Sweep();
    EXPECT_EQ(d.FloodTable().Count(), 2u) << "the first pass only marks";
    d.OnMessage(From("10.0.0.2", 1000));
    d.CAttackFloodSIP::Sweep();
    EXPECT_EQ(d.FloodTable().Count(), 1u) << "the quiet source is forgotten";
    d.CAttackFloodSIP::Sweep();
    EXPECT_EQ(d.FloodTable().Count(), 0u);
}

// Spoofed ports, one message each: both tables stop at their cap, a full table counts no
// new source (so no report for it) until the sweeps free room.
TEST(AttackTables, ASpoofedPortFloodLeavesBothTablesAtTheirCap) {
    Detectors d;
    d.CAttackFloodSIP::Configure(2);
    d.CAttackBruteForceSIP::Configure(2, 60);
    d.FloodTable().SetLimit(100);
    d.BruteForceTable().SetLimit(50);
    for (int port = 1024; port < 1024 + 5000; ++port) {
        const CMsgSIP m = From("203.0.113.9", port);
        d.OnMessage(m);
        d.OnFailure(m);
    }
    EXPECT_EQ(d.FloodTable().Count(), 100u);
    EXPECT_EQ(d.BruteForceTable().Count(), 50u);
    EXPECT_TRUE(d.reports.empty());
    // A source already counted is still counted; a new one is not.
    d.OnMessage(From("203.0.113.9", 1024));
    EXPECT_EQ(d.CountOf("flood"), 1u);
    d.OnMessage(From("198.51.100.1", 1));
    d.OnMessage(From("198.51.100.1", 1));
    EXPECT_EQ(d.CountOf("flood"), 1u);
    d.CAttackFloodSIP::Sweep();
    d.CAttackBruteForceSIP::Sweep();
    d.CAttackFloodSIP::Sweep();
    d.CAttackBruteForceSIP::Sweep();
    EXPECT_EQ(d.FloodTable().Count(), 0u);
    EXPECT_EQ(d.BruteForceTable().Count(), 0u);
    d.OnMessage(From("198.51.100.1", 1));
    d.OnMessage(From("198.51.100.1", 1));
    EXPECT_EQ(d.CountOf("flood"), 2u) << "room again after the sweeps";
}

// Each row: count, interval (s), then events of one source: 'f' a failure, 's' a success,
// a number the ms that pass; and the failure counts reported.
TEST(AttackBruteForce, FailuresOfOneSourceWithinTheInterval) {
    struct Row {
        const char* name;
        uint32_t count;
        int32_t interval;
        std::vector<std::string> steps;
        std::vector<uint32_t> reported;
    } rows[] = {
        {"three within a minute report once with count 3", 3, 60, {"f", "1000", "f", "1000", "f"}, {3}},
        {"a success in between starts again", 3, 60, {"f", "f", "s", "f", "f"}, {}},
        {"after a success three more report", 3, 60, {"f", "f", "s", "f", "f", "f"}, {3}},
        {"a window older than the interval resets", 3, 60, {"f", "f", "61000", "f", "f", "f"}, {}},
        {"and the next three report", 3, 60, {"f", "f", "61000", "f", "f", "f", "f"}, {3}},
        {"no window: failures count for ever", 3, -1, {"f", "100000", "f", "100000000", "f"}, {3}},
        {"interval 0 is one second", 2, 0, {"f", "999", "f"}, {2}},
        {"interval 0 is one second, too late", 2, 0, {"f", "1001", "f"}, {}},
        {"count 0 switches detection off", 0, 60, {"f", "f", "f", "f"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Detectors d;
        d.CAttackBruteForceSIP::Configure(row.count, row.interval);
        for (const std::string& step : row.steps) {
            if (step == "f") {
                d.OnFailure(From("10.0.0.7", 5062));
            } else if (step == "s") {
                d.OnSuccess(From("10.0.0.7", 5062));
            } else {
                d.clock.Advance(std::stoull(step));
            }
        }
        std::vector<uint32_t> reported;
        for (const auto& r : d.reports) {
            EXPECT_EQ(r.kind, "brute");
            EXPECT_EQ(r.method, "REGISTER");
            reported.push_back(r.count);
        }
        EXPECT_EQ(reported, row.reported);
    }
    Detectors d;
    d.CAttackBruteForceSIP::Configure(3, 0);
    EXPECT_EQ(d.IntervalMs(), 1000u);
    d.CAttackBruteForceSIP::Configure(3, -1);
    EXPECT_EQ(d.IntervalMs(), CAttackBruteForceSIP::kNoWindow);
    d.CAttackBruteForceSIP::Configure(3, 60);
    EXPECT_EQ(d.IntervalMs(), 60000u);
}

}  // namespace
}  // namespace sipcoretest
