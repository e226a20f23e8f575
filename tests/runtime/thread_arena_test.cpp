/*
 * Exercises the per-thread arena and the thread context that owns it. The arena tests drive a
 * CSysThreadArena directly and pass in the time, so block growth, compaction and trimming are
 * checked without waiting. The context tests run on fresh threads, mostly through
 * OnDispatcherThread, and check what is available with and without a context, separately for
 * CopyGlobal and CopyWebRTC. They also pin down when a string buffer may come from the arena,
 * which depends on where its owner lives.
 */
#include "runtime/thread_arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/thread_context.h"

using KezRuntime::CopyGlobal;
using KezRuntime::CopyWebRTC;

namespace {

// An arbitrary start time: the arena is told the time by its caller, so tests move the clock by
// adding to this value.
constexpr std::uint64_t kStart = 1000;

bool Aligned(const void* p) {
    return reinterpret_cast<std::uintptr_t>(p) % CSysThreadArena::kAlignment == 0;
}

// Runs `body` on a fresh std::thread that carries a dispatcher context of `Copy`, the way
// a thread loop runs a callback: from a frame below the one that created the context.
template <class Copy>
void OnDispatcherThread(const char* name, const std::function<void()>& body) {
    std::thread t([&] {
        CreateThreadContext<Copy>(name);
        body();
        // Runs on the thread that created the context, after the body. A body may already have
        // freed it, so a second free has to be harmless.
        FreeThreadContext<Copy>();
    });
    t.join();
}

TEST(ThreadArena, FirstBlockSize) {
    // A block holds at least 65536 bytes; a larger request is rounded up to a multiple of 16. So
    // 65537 gives 65552, 70000 is already a multiple and stays, and 70001 gives 70016.
    struct Case {
        std::size_t request, block;
    } cases[] = {
        {0, 65536}, {1, 65536}, {65536, 65536}, {65537, 65552}, {70000, 70000}, {70001, 70016},
    };
    for (const Case& c : cases) {
        CSysThreadArena arena(kStart);
        void* p = arena.Alloc(c.request);
        ASSERT_NE(p, nullptr) << c.request;
        EXPECT_EQ(arena.BlockSize(), c.block) << c.request;
        EXPECT_EQ(arena.Total(), c.block) << c.request;
        // Used counts the bytes asked for, not the rounded size. A request of 0 still gets a block
        // and a non-null pointer.
        EXPECT_EQ(arena.Used(), c.request) << c.request;
        EXPECT_EQ(arena.RetiredCount(), 0u) << c.request;
    }
}

TEST(ThreadArena, PiecesAreAlignedAndDisjoint) {
    CSysThreadArena arena(kStart);
    // Odd sizes would misalign the next piece if the arena did not pad. 40000 and 30000 together
    // exceed 65536, which forces at least one block to be retired midway.
    const std::size_t sizes[] = {1, 3, 8, 15, 16, 17, 31, 7, 1000, 5, 40000, 9, 30000, 2};
    std::vector<std::pair<unsigned char*, std::size_t>> pieces;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        auto* p = static_cast<unsigned char*>(arena.Alloc(sizes[i]));
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(Aligned(p)) << "piece " << i;
        // Each piece is filled with its own number, i + 1, and checked only after all allocations,
        // so an overlap shows up as a foreign number.
        std::memset(p, static_cast<int>(i + 1), sizes[i]);
        pieces.emplace_back(p, sizes[i]);
    }
    // Later pieces (and retired blocks) never overwrite earlier ones.
    for (std::size_t i = 0; i < pieces.size(); ++i)
        for (std::size_t k = 0; k < pieces[i].second; ++k)
            ASSERT_EQ(pieces[i].first[k], i + 1) << "piece " << i;
    EXPECT_GE(arena.RetiredCount(), 1u);
}

TEST(ThreadArena, PieceThatDoesNotFitRetiresTheBlock) {
    CSysThreadArena arena(kStart);
    ASSERT_NE(arena.Alloc(60000), nullptr);
    // 60000 + 10000 is more than 65536, so a second block is opened. Used then counts the current
    // block only, while Total counts both.
    ASSERT_NE(arena.Alloc(10000), nullptr);
    EXPECT_EQ(arena.RetiredCount(), 1u);
    EXPECT_EQ(arena.Used(), 10000u);
    EXPECT_EQ(arena.Total(), 2u * 65536);
}

TEST(ThreadArena, LargeCallbackIsCompactedIntoOneBlock) {
    CSysThreadArena arena(kStart);
    // Two pieces of 40000 do not fit in 65536, so each opens its own block: two retired and one
    // current, 3 * 65536 = 196608 in all.
    for (int i = 0; i < 3; ++i) ASSERT_NE(arena.Alloc(40000), nullptr);
    EXPECT_EQ(arena.RetiredCount(), 2u);
    EXPECT_EQ(arena.Total(), 196608u);

    // Only 10 ms have passed, so no trim is due. The reset replaces the three blocks with a single
    // one of their combined size.
    arena.Reset(kStart + 10);
    EXPECT_EQ(arena.RetiredCount(), 0u);
    EXPECT_EQ(arena.BlockSize(), 196608u);
    EXPECT_EQ(arena.Total(), 196608u);
    EXPECT_EQ(arena.Used(), 0u);

    // The next callback of the same size fits in the compacted block.
    std::vector<void*> pieces;
    for (int i = 0; i < 3; ++i) pieces.push_back(arena.Alloc(40000));
    EXPECT_EQ(arena.RetiredCount(), 0u);
    EXPECT_EQ(arena.Total(), 196608u);
    for (void* p : pieces) EXPECT_TRUE(arena.Contains(p));

    // A callback that fits one block keeps it as it is.
    arena.Reset(kStart + 20);
    EXPECT_EQ(arena.BlockSize(), 196608u);
    EXPECT_EQ(arena.Used(), 0u);
    // Compacting is not trimming: neither reset moved the trim time.
    EXPECT_EQ(arena.LastTrimMs(), kStart);
}

TEST(ThreadArena, TrimRules) {
    // The two limits differ at the edge: an age of exactly kTrimAgeMs trims, while a total of
    // exactly kTrimSize is kept and one byte more is not.
    struct Case {
        const char* what;
        std::size_t request;
        std::uint64_t elapsed;
        bool emptied;
    } cases[] = {
        {"young and small", 100, CSysThreadArena::kTrimAgeMs - 1, false},
        {"an hour old", 100, CSysThreadArena::kTrimAgeMs, true},
        {"long past the hour", 100, 5 * CSysThreadArena::kTrimAgeMs, true},
        {"at the size limit", CSysThreadArena::kTrimSize, 1, false},
        {"over the size limit", CSysThreadArena::kTrimSize + 1, 1, true},
    };
    for (const Case& c : cases) {
        CSysThreadArena arena(kStart);
        ASSERT_NE(arena.Alloc(c.request), nullptr) << c.what;
        arena.Reset(kStart + c.elapsed);
        EXPECT_EQ(!arena.HasBlock(), c.emptied) << c.what;
        EXPECT_EQ(arena.Total() == 0, c.emptied) << c.what;
        // The trim time moves only when the block is really given back.
        EXPECT_EQ(arena.LastTrimMs(), c.emptied ? kStart + c.elapsed : kStart) << c.what;
    }
}

TEST(ThreadArena, TrimAgeCountsFromTheLastTrim) {
    CSysThreadArena arena(kStart);
    const std::uint64_t hour = CSysThreadArena::kTrimAgeMs;
    // An idle arena is not trimmed (nothing to give back) and keeps its trim time.
    arena.Reset(kStart + 2 * hour);
    EXPECT_EQ(arena.LastTrimMs(), kStart);
    arena.Alloc(10);
    arena.Reset(kStart + 2 * hour);  // due: emptied, trim time moves on
    EXPECT_FALSE(arena.HasBlock());
    arena.Alloc(10);
    arena.Reset(kStart + 3 * hour - 1);  // not yet an hour since that trim
    EXPECT_TRUE(arena.HasBlock());
    arena.Reset(kStart + 3 * hour);
    EXPECT_FALSE(arena.HasBlock()) << "an hour after the last trim the kept block is given back";
}

TEST(ThreadArena, AbsurdRequestFailsWithoutDamage) {
    CSysThreadArena arena(kStart);
    void* first = arena.Alloc(32);
    // Rounding either size up to a multiple of 16 would wrap round to 0, and a tiny block would
    // pass for a huge one. The request has to fail and leave the current block as it was.
    EXPECT_EQ(arena.Alloc(SIZE_MAX), nullptr);
    EXPECT_EQ(arena.Alloc(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(arena.Used(), 32u);
    EXPECT_TRUE(arena.Contains(first));
}

TEST(ThreadContext, AbsentOnAPlainThread) {
    std::thread t([] {
        EXPECT_EQ(GetThreadContext<CopyGlobal>(), nullptr);
        EXPECT_EQ(ThreadArenaAlloc(16), nullptr);
        EXPECT_EQ(KezSystemWebRTC::ThreadArenaAlloc(16), nullptr);
        EXPECT_STREQ(GetCurrentThreadName(), "");
        EXPECT_STREQ(KezSystemWebRTC::GetCurrentThreadName(), "");
        KezRuntime::ResetThreadArena<CopyGlobal>();  // harmless without a context
        // A stack owner would normally get an arena buffer, but this thread has no arena.
        // AllocStringBuffer still has to deliver, and FreeStringBuffer has to accept what it gave.
        int onStack = 0;
        void* text = AllocStringBuffer(&onStack, 8);
        EXPECT_FALSE(IsArenaStringBuffer(text));
        FreeStringBuffer(text);
    });
    t.join();
}

TEST(ThreadContext, CreateAndFreeOnADispatcherThread) {
    const char* longName = "xKezSIPLayerExThreadUI";  // longer than the OS keeps
    OnDispatcherThread<CopyGlobal>(longName, [&] {
        auto* ctx = GetThreadContext<CopyGlobal>();
        ASSERT_NE(ctx, nullptr);
        // The name has 22 characters and Linux keeps 15 for a thread, so the full text has to come
        // from the context.
        EXPECT_STREQ(GetCurrentThreadName(), longName);
        EXPECT_STREQ(KezSystemWebRTC::GetCurrentThreadName(), "") << "the other copy has no context here";
        EXPECT_EQ(KezSystemWebRTC::ThreadArenaAlloc(16), nullptr);

        void* p = ThreadArenaAlloc(100);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(ctx->arena.Contains(p));
        // This body runs in a frame below the one that created the context, which is what makes
        // its locals count as on the stack.
        int local = 0;
        EXPECT_TRUE(ctx->IsOnStack(&local));
        auto heapObject = std::make_unique<int>(0);
        EXPECT_FALSE(ctx->IsOnStack(heapObject.get()));

        KezRuntime::ResetThreadArena<CopyGlobal>();
        EXPECT_EQ(ctx->arena.Used(), 0u);
        // Nothing may read ctx after this call. OnDispatcherThread frees once more when the body
        // returns.
        FreeThreadContext<CopyGlobal>();
        EXPECT_EQ(GetThreadContext<CopyGlobal>(), nullptr);
        EXPECT_EQ(ThreadArenaAlloc(16), nullptr) << "no arena once the context is gone";
        EXPECT_STREQ(GetCurrentThreadName(), "");
    });
}

// Where a string buffer comes from, by the owner's place and the thread's copy.
TEST(ThreadContext, StringBufferOwner) {
    struct Result {
        bool stack, heapObject, insideArena;
    };
    // The second argument is only a tag: its type selects the copy, so one probe serves both.
    auto probe = [](Result& r, auto copy) {
        using Copy = decltype(copy);
        int local = 0;
        auto heapObject = std::make_unique<int>(0);
        void* arenaObject = KezRuntime::ThreadArenaAlloc<Copy>(64);
        void* texts[] = {AllocStringBuffer(&local, 5), AllocStringBuffer(heapObject.get(), 5),
                         AllocStringBuffer(arenaObject, 5)};
        for (void* t : texts) {
            EXPECT_TRUE(Aligned(t));
            std::memcpy(t, "abcd", 5);
        }
        // The origin has to be read before the buffers are freed in the next step.
        r = {IsArenaStringBuffer(texts[0]), IsArenaStringBuffer(texts[1]), IsArenaStringBuffer(texts[2])};
        for (void* t : texts) FreeStringBuffer(t);
    };
    Result global{}, webrtc{};
    OnDispatcherThread<CopyGlobal>("xGlobal", [&] { probe(global, CopyGlobal{}); });
    OnDispatcherThread<CopyWebRTC>("xWebRTC", [&] { probe(webrtc, CopyWebRTC{}); });
    EXPECT_TRUE(global.stack);
    EXPECT_FALSE(global.heapObject);
    EXPECT_TRUE(global.insideArena);
    EXPECT_TRUE(webrtc.stack);
    EXPECT_FALSE(webrtc.heapObject);
    EXPECT_FALSE(webrtc.insideArena) << "the WebRTC copy uses the arena for stack owners only";
}

thread_local int threadLocalObject = 0;

// Objects that outlive the callbacks of a dispatcher thread never take arena buffers:
// locals of the thread function itself and thread-local objects (glibc keeps the static
// TLS block at the top of the thread's stack mapping).
TEST(ThreadContext, OnlyCallbackFramesCountAsStack) {
    // Both start as true, so the test also fails if the thread never stores its answers.
    bool threadFunctionLocal = true, threadLocal = true;
    std::thread t([&] {
        int outerLocal = 0;
        CreateThreadContext<CopyGlobal>("xOuter");
        auto* ctx = GetThreadContext<CopyGlobal>();
        threadFunctionLocal = ctx->IsOnStack(&outerLocal);
        // The address is taken on this thread and so names this thread's own instance, not the
        // test runner's.
        threadLocal = ctx->IsOnStack(&threadLocalObject);
        FreeThreadContext<CopyGlobal>();
    });
    t.join();
    EXPECT_FALSE(threadFunctionLocal);
    EXPECT_FALSE(threadLocal);
}

TEST(ThreadContext, ContextsArePerThread) {
    std::vector<std::thread> threads;
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::string> seen(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([i, &seen] {
            std::string name = "xWorkerThreadNumber" + std::to_string(i);
            CreateThreadContext<CopyGlobal>(name.c_str());
            for (int k = 0; k < 1000; ++k) {
                auto* p = static_cast<char*>(ThreadArenaAlloc(33));
                std::memset(p, 'a' + i, 33);
                // The piece is not touched again after the reset, which makes its memory available
                // for reuse.
                if (k % 100 == 0) KezRuntime::ResetThreadArena<CopyGlobal>();
            }
            // Stored as a std::string while the context still exists; the name is empty once it is
            // freed.
            seen[i] = GetCurrentThreadName();
            FreeThreadContext<CopyGlobal>();
        });
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(seen[i], "xWorkerThreadNumber" + std::to_string(i));
}

}  // namespace
