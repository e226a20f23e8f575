#include "media/rtp_port_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

namespace {

std::vector<int32_t> TakeAll(CPortPoolRTP& pool) {
    std::vector<int32_t> ports;
    for (int32_t p = pool.Take(); p != -1; p = pool.Take()) ports.push_back(p);
    return ports;
}

TEST(PortPoolRTP, RangesAreClampedBoundByBoundAndHoldEvenPortsOnly) {
    struct Case {
        int32_t low, high;
        int32_t wantLow, wantHigh;
        std::size_t count;
    } cases[] = {
        {5000, 5003, 5000, 5003, 2},      // 5000 and 5002
        {5001, 5005, 5001, 5005, 2},      // 5002 and 5004
        {80, 70000, 1024, 65535, 32256},  // both out of range
        {-1, -1, 1024, 65535, 32256},     // "none" for both
        {80, 2000, 1024, 2000, 489},      // only the low bound replaced
        {60000, 70000, 60000, 65535, 2768},
        {70000, 1030, 1024, 1030, 4},  // a low bound above the top is replaced by 1024
        {6000, 5000, 6000, 5000, 0},   // low above high: no port at all
        {5000, 5000, 5000, 5000, 1},
        {5001, 5001, 5001, 5001, 0},
    };
    for (const Case& c : cases) {
        CPortPoolRTP pool;
        EXPECT_TRUE(pool.SetPortRange(c.low, c.high));
        EXPECT_EQ(pool.GetLow(), c.wantLow) << c.low << ".." << c.high;
        EXPECT_EQ(pool.GetHigh(), c.wantHigh) << c.low << ".." << c.high;
        const auto ports = TakeAll(pool);
        EXPECT_EQ(ports.size(), c.count) << c.low << ".." << c.high;
        for (int32_t p : ports) {
            EXPECT_EQ(p % 2, 0);
            EXPECT_GE(p, c.wantLow);
            EXPECT_LE(p, c.wantHigh);
        }
        EXPECT_EQ(std::set<int32_t>(ports.begin(), ports.end()).size(), ports.size()) << "a port twice";
    }
}

TEST(PortPoolRTP, StartPortHandsOutAscendingThenWrapsToTheLowest) {
    CPortPoolRTP pool;
    pool.Reset();
    ASSERT_TRUE(pool.SetStartPort(20000));
    EXPECT_FALSE(pool.IsShuffled());
    std::vector<int32_t> ports = TakeAll(pool);
    ASSERT_EQ(ports.size(), 32256u);
    EXPECT_EQ(ports.front(), 20000);
    EXPECT_EQ(ports[1], 20002);
    const auto top = std::find(ports.begin(), ports.end(), 65534);
    ASSERT_NE(top, ports.end());
    ASSERT_NE(top + 1, ports.end());
    EXPECT_EQ(*(top + 1), 1024);
    EXPECT_EQ(ports.back(), 19998);

    // A start that is not one of the pool's ports leaves no cursor: from the lowest.
    pool.SetStartPort(20001);
    EXPECT_EQ(pool.Take(), 1024);
}

TEST(PortPoolRTP, ShuffledPoolsDifferAndAPortGivenBackComesLast) {
    CPortPoolRTP a, b;
    a.Reset();
    b.Reset();
    EXPECT_TRUE(a.IsShuffled());
    std::vector<int32_t> firstA, firstB;
    for (int i = 0; i < 20; ++i) firstA.push_back(a.Take()), firstB.push_back(b.Take());
    EXPECT_NE(firstA, firstB);
    EXPECT_FALSE(std::is_sorted(firstA.begin(), firstA.end()));

    CPortPoolRTP pool;
    pool.SetPortRange(5000, 5010);  // 5000 .. 5010: six ports
    pool.SetStartPort(-1);
    const int32_t given = pool.Take();
    EXPECT_TRUE(pool.IsInUse(given));
    pool.GiveBack(given);
    EXPECT_FALSE(pool.IsInUse(given));
    pool.GiveBack(given);  // not out: ignored, the list holds it once
    EXPECT_EQ(pool.FreeCount(), 6u);
    const auto rest = TakeAll(pool);
    ASSERT_EQ(rest.size(), 6u);
    EXPECT_EQ(rest.back(), given);
}

TEST(PortPoolRTP, RebuildForgetsPortsOutAndClearEmptiesThePool) {
    CPortPoolRTP pool;
    pool.SetPortRange(5000, 5002);
    const int32_t a = pool.Take();
    ASSERT_NE(a, -1);
    pool.SetPortRange(5000, 5002);  // the call holding `a` keeps its socket
    EXPECT_FALSE(pool.IsInUse(a));
    pool.GiveBack(a);  // released later: already back in the list
    EXPECT_EQ(pool.FreeCount(), 2u);

    pool.Clear();
    EXPECT_EQ(pool.Take(), -1);
    pool.Reset();
    EXPECT_EQ(pool.GetLow(), 1024);
    EXPECT_EQ(pool.GetHigh(), 65535);
    EXPECT_NE(pool.Take(), -1);
}

}  // namespace
