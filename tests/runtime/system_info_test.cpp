/*
 * Compares the clock, local time, processor count and thread id functions with what the system
 * itself reports. The tests share no state, and those that change or need another thread's state
 * start one and join it before checking.
 */
#include "runtime/system_info.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <thread>

namespace {

// '9' in the pattern stands for any decimal digit; other characters stand for themselves.
bool HasShape(const char* text, const char* pattern) {
    // A text shorter than the pattern fails at its terminator, which matches neither a digit nor a
    // literal, so nothing is read past its end.
    for (; *pattern; ++text, ++pattern) {
        if (*pattern == '9' ? !(*text >= '0' && *text <= '9') : *text != *pattern) return false;
    }
    return *text == '\0';
}

TEST(SystemInfo, TickCountIsMonotonicMilliseconds) {
    const uint64_t before = GetTickCountMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t after = GetTickCountMs();
    EXPECT_GE(after - before, 19u);
    // The difference is unsigned, so a clock that ran backwards would wrap to a huge value and
    // fail here too.
    EXPECT_LT(after - before, 60000u) << "milliseconds, not a finer unit";
}

TEST(SystemInfo, UnixTimeAndLocalTime) {
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    EXPECT_LE(std::llabs(GetUnixTime() - now), 5);

    char text[kLocalTimeTextSize];
    std::memset(text, 0, sizeof text);
    FormatLocalTime(text);
    EXPECT_TRUE(HasShape(text, "9999-99-99T99:99:99")) << text;
    // Five bytes hold four characters and the terminator, so the text is cut after the year.
    char small[5];
    FormatLocalTime(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 4u);
}

TEST(SystemInfo, ProcessorCountFollowsAffinity) {
    EXPECT_GE(GetProcessorCount(), 1u);
    uint32_t pinned = 0;
    // Process id 0 means the calling thread, so pinning a separate thread leaves the test runner's
    // own affinity alone.
    std::thread t([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        pinned = GetProcessorCount();
    });
    t.join();
    EXPECT_EQ(pinned, 1u);
}

TEST(SystemInfo, ThreadIdsDiffer) {
    std::set<uint32_t> ids{GetCallingThreadId()};
    EXPECT_EQ(*ids.begin(), static_cast<uint32_t>(gettid()));
    std::thread t([&] { ids.insert(GetCallingThreadId()); });
    t.join();
    EXPECT_EQ(ids.size(), 2u);
}

}  // namespace
