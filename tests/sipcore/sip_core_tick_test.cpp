// The 500 ms tick as tables, driven by the clock hook (firings counted, never timed), the
// restart of the count at Initialize, and the host's own timers.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sip/core/server_tick.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

// A tick whose hooks record what they get: 0 with the elapsed time for a half-second
// tick, the code for a tick code.
class RecordingTick final : public CMainServerTick {
  public:
    explicit RecordingTick(CCoreClockSIP& clock) : CMainServerTick(clock) {}
    std::vector<std::pair<int32_t, uint64_t>> events;
    // A code that never fired has no key at all, so comparing this map with an expected one also
    // fails on a code that should not have come.
    std::map<int32_t, int> Counts() const {
        std::map<int32_t, int> counts;
        for (const auto& e : events) ++counts[e.first];
        return counts;
    }

  protected:
    void OnHalfSecondTick(uint64_t elapsedMs) override { events.push_back({0, elapsedMs}); }
    // Codes are stored with the time read during the hook, so the tests also pin that the elapsed
    // time has already moved on when a code is delivered.
    void OnServerTick(int32_t code) override { events.push_back({code, ElapsedMs()}); }
};

// The rows give each code's period in firings: 200 every 2, 201 every 4, 202 every 20, 203 every
// 40, 204 every 60, 205 every 120 and 206 every 480. For example, 120 firings hold 120 / 20 = 6 of
// code 202 and no 206.
TEST(ServerTick, CodesFollowTheFixedScheduleCountedFromFirings) {
    struct Row {
        int firings;
        std::map<int32_t, int> counts;
    } rows[] = {
        {1, {{0, 1}}},
        {2, {{0, 2}, {200, 1}}},
        {4, {{0, 4}, {200, 2}, {201, 1}}},
        {120, {{0, 120}, {200, 60}, {201, 30}, {202, 6}, {203, 3}, {204, 2}, {205, 1}}},
        {480, {{0, 480}, {200, 240}, {201, 120}, {202, 24}, {203, 12}, {204, 8}, {205, 4}, {206, 1}}},
        {960, {{0, 960}, {200, 480}, {201, 240}, {202, 48}, {203, 24}, {204, 16}, {205, 8}, {206, 2}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.firings);
        CCoreClockSIP clock;
        RecordingTick tick(clock);
        // One call covers the whole span, so 480 firings are 240000 ms in a single step, and the
        // tick must make up each of them rather than fire once.
        tick.AdvanceClock(static_cast<uint64_t>(row.firings) * 500);
        EXPECT_EQ(tick.Counts(), row.counts);
        EXPECT_EQ(tick.ElapsedMs(), static_cast<uint64_t>(row.firings) * 500);
        EXPECT_EQ(clock.SkewMs(), static_cast<uint64_t>(row.firings) * 500);
    }
}

// 480 is a multiple of each period in the table above, so all seven codes fall due on this one
// firing.
TEST(ServerTick, AtThe480thFiringTheCodesComeInAscendingOrderAfterItsHalfSecondTick) {
    CCoreClockSIP clock;
    RecordingTick tick(clock);
    tick.AdvanceClock(479 * 500);
    tick.events.clear();
    tick.AdvanceClock(500);
    const std::vector<std::pair<int32_t, uint64_t>> expected = {{0, 240000},   {200, 240000}, {201, 240000},
                                                                {202, 240000}, {203, 240000}, {204, 240000},
                                                                {205, 240000}, {206, 240000}};
    EXPECT_EQ(tick.events, expected);
}

TEST(ServerTick, TheClockMovesByExactlyTheSpanAndFiresWhatFallsDue) {
    CCoreClockSIP clock;
    RecordingTick tick(clock);
    const uint64_t start = clock.NowMs();
    tick.AdvanceClock(250);
    EXPECT_TRUE(tick.events.empty());
    // 250 + 249 = 499 ms, one short of a firing: remainders must add up across calls.
    tick.AdvanceClock(249);
    EXPECT_TRUE(tick.events.empty());
    tick.AdvanceClock(1);
    EXPECT_EQ(tick.events.size(), 1u) << "the firing due after 500 ms";
    // The total is now 1750 ms, so firings have come at 500, 1000 and 1500 and 250 ms remain.
    tick.AdvanceClock(1250);
    EXPECT_EQ(tick.Counts()[0], 3);
    EXPECT_EQ(clock.SkewMs(), 1750u);
    EXPECT_GE(clock.NowMs(), start + 1750);
}

// Initialize starts the count again: the next code 202 comes 10 s after it.
TEST(ServerTick, InitializeRestartsTheCount) {
    ServerCore core;
    ASSERT_TRUE(core.Start());
    std::vector<int32_t> codes;
    core.OnServer([&](CMainServerSIP& s) {
        // The exact counts below hold only if no real-time firing joins those AdvanceClock causes.
        s.HoldTimer(true);
        s.SetTickObserver([&](int32_t code, uint64_t) { codes.push_back(code); });
        s.AdvanceClock(5000);
    });
    // Ten firings have passed; had the count gone on, the next 202 would come after ten more
    // instead of twenty.
    core.OnOwner([](CLoggingOwnerSIP& c) {
        c.UnInitialize();
        ASSERT_TRUE(c.Initialize());
    });
    // codes is read inside OnServer, like the advances that fill it, and n is returned right
    // after, which needs OnServer to finish the lambda before it returns.
    auto count202 = [&] {
        int n = 0;
        core.OnServer([&](CMainServerSIP&) {
            for (int32_t c : codes) n += c == 202;
        });
        return n;
    };
    EXPECT_EQ(count202(), 0) << "5 s before the restart";
    core.OnServer([&](CMainServerSIP& s) {
        EXPECT_EQ(s.ElapsedMs(), 0u);
        // 9500 ms is 19 firings, one short of the 20 a code 202 needs.
        s.AdvanceClock(9500);
    });
    EXPECT_EQ(count202(), 0);
    core.OnServer([&](CMainServerSIP& s) { s.AdvanceClock(500); });
    EXPECT_EQ(count202(), 1);
    // codes is destroyed before core, being declared later, so the observer that refers to it must
    // go first.
    core.OnServer([&](CMainServerSIP& s) { s.SetTickObserver(nullptr); });
}

// The host's timers: ticks of a started id arrive on the owner's thread until it is
// stopped; stopping an id that never ran is fine.
TEST(ServerTick, HostTicksArriveUntilStopped) {
    ServerCore core;
    ASSERT_TRUE(core.Start());
    bool started = false, stopped = false, never = false;
    core.OnOwner([&](CLoggingOwnerSIP& c) {
        started = c.StartKezTeleTick(7, 20);
        never = c.StopKezTeleTick(99);
    });
    EXPECT_TRUE(started);
    EXPECT_TRUE(never);
    ASSERT_TRUE(core.log.WaitFor([](const auto& r) { return r.size() >= 3; }));
    // Covers the whole log, so any other callback recorded in it would fail here too.
    for (const auto& r : core.log.Records()) {
        EXPECT_EQ(r.name, "OnKezTeleTick");
        EXPECT_EQ(r.args[0].number, 7);
        EXPECT_EQ(r.thread, ServerCore::kOwner);
    }
    core.OnOwner([&](CLoggingOwnerSIP& c) { stopped = c.StopKezTeleTick(7); });
    EXPECT_TRUE(stopped);
    core.OnOwner([](CLoggingOwnerSIP&) {});  // what was posted before the stop has arrived
    const std::size_t after = core.log.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(core.log.Count(), after) << "no tick after the stop";

    // UnInitialize kills every host timer.
    core.OnOwner([](CLoggingOwnerSIP& c) { c.StartKezTeleTick(8, 20); });
    // The log is not cleared, so a tick of id 8 shows as growth beyond the earlier count.
    ASSERT_TRUE(core.log.WaitFor([&](const auto& r) { return r.size() > after; }));
    core.OnOwner([](CLoggingOwnerSIP& c) { c.UnInitialize(); });
    core.OnOwner([](CLoggingOwnerSIP&) {});
    const std::size_t killed = core.log.Count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(core.log.Count(), killed);
}

}  // namespace
}  // namespace sipcoretest
