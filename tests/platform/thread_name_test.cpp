/*
 * Sets and reads back an operating-system thread name on a fresh thread for each case, leaving the
 * test runner's own name alone; join() comes before the result is compared.
 */
#include "platform/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ThreadName, OsNameKeepsFirstFifteenCharacters) {
    struct Case {
        const char* given;
        const char* expected;
    } cases[] = {
        {"xMediaThread", "xMediaThread"},
        {"xKezSIPLayerExThreadUI", "xKezSIPLayerExT"},
        {"", ""},
    };
    for (const auto& c : cases) {
        std::string seen;
        std::thread t([&] {
            KezPlatform::SetOsThreadName(c.given);
            seen = KezPlatform::GetOsThreadName();
        });
        t.join();
        EXPECT_EQ(seen, c.expected) << c.given;
    }
}

}  // namespace
