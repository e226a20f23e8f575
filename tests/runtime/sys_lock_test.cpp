/*
 * Tests two locks by letting several threads increment a plain counter and comparing the total.
 * Both work with the standard guards, and the reader-writer lock also works with std::shared_lock.
 * That lock has a lifecycle: its calls have no effect before Init or after Reset, so it protects
 * nothing outside that span.
 */
#include "runtime/sys_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

// Non-atomic counters: only the locks keep the increments from being lost (and TSan
// reports a race if they do not exclude each other).
TEST(SysLock, CriticalSectionExcludesOtherThreads) {
    CSysLockCS lock;
    EXPECT_TRUE(lock.IsLive());
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                std::lock_guard guard(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST(SysLock, ReaderWriterLockSharesReadsAndExcludesWrites) {
    CSysLockSRW lock;
    // Must come before the threads start; without it the guards below would lock nothing and
    // increments could be lost.
    lock.Init();
    long value = 0;
    long readSum = 0;
    std::mutex sumLock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                std::lock_guard guard(lock);
                ++value;
            }
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                std::shared_lock guard(lock);
                // Readers do not exclude each other, so the sum they share needs its own mutex.
                std::lock_guard s(sumLock);
                readSum += value % 2;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(value, 20000);

    // Two readers hold it at once.
    lock.LockShared();
    std::thread other([&] {
        lock.LockShared();
        lock.UnlockShared();
    });
    // The main thread still holds its shared lock here; if readers excluded each other, this join
    // would never return.
    other.join();
    lock.UnlockShared();
}

TEST(SysLock, ReaderWriterLockDoesNothingUntilInitialised) {
    CSysLockSRW lock;
    EXPECT_FALSE(lock.IsReady());
    lock.LockExclusive();
    lock.LockExclusive();  // would deadlock if it locked
    lock.UnlockExclusive();
    lock.UnlockExclusive();
    lock.Init();
    lock.LockExclusive();
    lock.UnlockExclusive();
    lock.Reset();
    EXPECT_FALSE(lock.IsReady());
    // After Reset, taking a shared and then an exclusive lock on one thread returns at once, and
    // neither needs an unlock.
    lock.LockShared();
    lock.LockExclusive();
}

}  // namespace
