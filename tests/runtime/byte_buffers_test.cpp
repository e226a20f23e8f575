/*
 * Checks three byte containers by feeding them numbered bytes from Sequence and comparing what
 * comes back, so a lost, repeated or misplaced byte shows up as a wrong value. The ring buffer
 * tests follow count, capacity and order while reads and writes wrap and the block grows. The grow
 * buffer tests pin the capacity after appends and what Reset and Free leave behind. The last tests
 * cover deep copies and sources that point into the destination's own memory.
 */
#include "runtime/byte_buffer.h"
#include "runtime/grow_buffer.h"
#include "runtime/ring_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

// Values are reduced modulo 256, so Sequence(3, 255) gives 255, 0, 1; callers comparing a long
// stream must truncate their expected value the same way.
std::vector<uint8_t> Sequence(int n, int start = 0) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = static_cast<uint8_t>(start + i);
    return v;
}

TEST(RingBuffer, GrowsInStepsAndKeepsOrder) {
    CSysRingBuffer ring;  // capacity 1, step 160
    EXPECT_EQ(ring.GetCapacity(), 1);
    auto data = Sequence(200);
    // One step would give 1 + 160 = 161, too small for 200 bytes, so the capacity grows by a
    // second step to 321.
    ASSERT_TRUE(ring.Write(data.data(), 200));
    EXPECT_EQ(ring.GetCapacity(), 321);
    EXPECT_TRUE(ring.HasAtLeast(200));
    EXPECT_FALSE(ring.HasAtLeast(201));
    std::vector<uint8_t> out(500);
    // Asking for more than is stored is a short read, not a failure: the return value is the 200
    // bytes present, and only that part of out is compared.
    EXPECT_EQ(ring.Read(out.data(), 500), 200);
    out.resize(200);
    EXPECT_EQ(out, data);
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.Read(out.data(), 10), 0);
}

// Fixed-size writes and reads of another size drive the positions around the block
// many times, including grows while the content wraps; every byte comes out in order.
TEST(RingBuffer, WrapAroundAndGrowWhileWrapped) {
    struct Case {
        int initial, step, write, read, rounds;
    } cases[] = {
        {10, 4, 7, 5, 50},     // wraps and grows a few times
        {16, 160, 6, 6, 100},  // never grows: pure wrap-around
        {1, 1, 3, 2, 40},      // step 1, grows every time it is full
        {0, 8, 5, 3, 30},      // starts with no block at all
    };
    for (const auto& c : cases) {
        CSysRingBuffer ring;
        // In the first case, writes of 7 and reads of 5 leave 2 more bytes each round. Round 2
        // therefore needs 4 + 7 = 11 bytes and is the first to outgrow the initial 10, which
        // becomes 14.
        ring.Resize(c.initial);
        ring.SetGrowStep(c.step);
        int produced = 0, consumed = 0;
        std::vector<uint8_t> chunk(static_cast<size_t>(c.read));
        for (int r = 0; r < c.rounds; ++r) {
            auto w = Sequence(c.write, produced);
            ASSERT_TRUE(ring.Write(w.data(), c.write));
            produced += c.write;
            int got = ring.Read(chunk.data(), c.read);
            for (int i = 0; i < got; ++i) {
                ASSERT_EQ(chunk[static_cast<size_t>(i)], static_cast<uint8_t>(consumed + i))
                    << "case initial=" << c.initial << " round " << r;
            }
            consumed += got;
            ASSERT_EQ(ring.GetCount(), produced - consumed);
            ASSERT_LE(ring.GetCount(), ring.GetCapacity());
        }
    }
}

TEST(RingBuffer, GrowWhileWrappedAtTheBoundary) {
    CSysRingBuffer ring;
    ring.Resize(8);
    ring.SetGrowStep(8);
    auto a = Sequence(6);
    ring.Write(a.data(), 6);
    uint8_t sink[4];
    ring.Read(sink, 4);  // read position 4, two bytes left
    auto b = Sequence(6, 6);
    ring.Write(b.data(), 6);  // fills to 8 exactly, wrapping
    EXPECT_EQ(ring.GetCapacity(), 8);
    auto c = Sequence(3, 12);
    ring.Write(c.data(), 3);  // grow while wrapped
    EXPECT_EQ(ring.GetCapacity(), 16);
    std::vector<uint8_t> out(11);
    ASSERT_EQ(ring.Read(out.data(), 11), 11);
    // Before the grow the block held 8 to 11 in front of 4 to 7, so copying it straight across
    // would put the bytes out of order; unwrapping must yield 4 to 14.
    EXPECT_EQ(out, Sequence(11, 4));
}

TEST(RingBuffer, ResetResizeAndRefusals) {
    CSysRingBuffer ring;
    ring.Resize(64);
    auto d = Sequence(10);
    ring.Write(d.data(), 10);
    ring.Reset();
    EXPECT_TRUE(ring.IsEmpty());
    EXPECT_EQ(ring.GetCapacity(), 64) << "Reset returns to the size Resize chose";
    // Nothing to write counts as success, even for a negative length, while a null source with a
    // positive length is refused; none of the three may change the content.
    EXPECT_TRUE(ring.Write(d.data(), 0));
    EXPECT_TRUE(ring.Write(d.data(), -5));
    EXPECT_FALSE(ring.Write(nullptr, 5));
    EXPECT_TRUE(ring.IsEmpty());
    ring.SetGrowStep(0);  // must not leave a write that can never fit
    ring.Write(Sequence(100).data(), 100);
    EXPECT_EQ(ring.GetCount(), 100);
}

TEST(GrowBuffer, AppendGrowsByWholeSteps) {
    // Capacity rises by the fewest whole steps that hold the total: with step 8 the totals 3, 8, 9
    // and 29 give 8, 8, 16 and 32. A total equal to the capacity does not grow it.
    struct Case {
        int step;
        std::vector<int> appends;
        std::vector<int> capacities;  // after each append
    } cases[] = {
        {8, {3, 5, 1, 20}, {8, 8, 16, 32}},
        {1024, {100, 2000, 10}, {1024, 3072, 3072}},
        {3, {10}, {12}},
    };
    for (const auto& c : cases) {
        CSysGrowBuffer buf;
        buf.SetGrowStep(c.step);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < c.appends.size(); ++i) {
            auto d = Sequence(c.appends[i], int(expected.size()));
            ASSERT_TRUE(buf.Append(d.data(), c.appends[i]));
            expected.insert(expected.end(), d.begin(), d.end());
            EXPECT_EQ(buf.GetCapacity(), c.capacities[i]) << "step " << c.step << " append " << i;
        }
        ASSERT_EQ(buf.GetLength(), int(expected.size()));
        EXPECT_EQ(std::memcmp(buf.GetData(), expected.data(), expected.size()), 0);
    }
}

TEST(GrowBuffer, ResetKeepsMemoryFreeReleasesIt) {
    CSysGrowBuffer buf;
    buf.SetGrowStep(100);
    auto d = Sequence(50);
    buf.Append(d.data(), 50);
    const uint8_t* mem = buf.GetData();
    buf.Reset();
    EXPECT_EQ(buf.GetLength(), 0);
    buf.Append(d.data(), 10);
    EXPECT_EQ(buf.GetData(), mem);
    EXPECT_FALSE(buf.Append(nullptr, 3));
    EXPECT_EQ(buf.GetLength(), 10);
    buf.Free();
    EXPECT_EQ(buf.GetData(), nullptr);
    EXPECT_EQ(buf.GetCapacity(), 0);
    buf.Append(d.data(), 1);
    EXPECT_EQ(buf.GetCapacity(), CSysGrowBuffer::kDefaultGrowStep) << "Free restores the default step";
}

TEST(ByteBuffer, ConstructCopyAndFlag) {
    CSysByteBuffer empty;
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_FALSE(empty.IsLast());

    const char text[] = "abcdef";
    CSysByteBuffer a;
    a.ConstructData(text, 6);
    a.SetTag(7);
    a.SetLast(true);
    CSysByteBuffer b;
    // A null source with a positive size still allocates, and the block is filled with zeros.
    b.ConstructData(nullptr, 4);
    EXPECT_EQ(std::vector<uint8_t>(b.GetData(), b.GetData() + 4), std::vector<uint8_t>(4, 0));
    b.Copy(a);
    ASSERT_EQ(b.GetSize(), 6);
    EXPECT_NE(b.GetData(), a.GetData()) << "copies are deep";
    EXPECT_EQ(std::memcmp(b.GetData(), text, 6), 0);
    EXPECT_EQ(b.GetTag(), 7);
    EXPECT_TRUE(b.IsLast());
    // Copying from an empty buffer must clear the old data, size and last flag rather than leave
    // the six bytes in place.
    b.Copy(empty);
    EXPECT_EQ(b.GetData(), nullptr);
    EXPECT_EQ(b.GetSize(), 0);
    EXPECT_FALSE(b.IsLast());
    b.ConstructData(text, -1);
    EXPECT_EQ(b.GetSize(), 0);

    CSysByteBlock block;
    block.ConstructData(text, 3, 42);
    CSysByteBlock copy;
    copy.Copy(block);
    EXPECT_EQ(copy.GetTag(), 42);
    EXPECT_EQ(std::memcmp(copy.GetData(), "abc", 3), 0);
}

// Data that lies inside the buffer being filled (a header trimmed off a block, part of a
// buffer appended to itself) is copied before the old memory is released.
TEST(ByteBuffers, SourcesInsideTheirOwnBuffer) {
    const auto data = Sequence(40);

    CSysByteBlock block;
    block.ConstructData(data.data(), 40, 3);
    // The source is the block's own memory, 12 bytes in. Freeing before copying would read
    // released memory; the expected result is the values 12 to 39.
    block.ConstructData(block.GetData() + 12, 28, 4);  // drop a 12-byte header
    ASSERT_EQ(block.GetSize(), 28);
    EXPECT_EQ(std::vector<uint8_t>(block.GetData(), block.GetData() + 28), Sequence(28, 12));

    CSysGrowBuffer grow;
    ASSERT_TRUE(grow.Append(data.data(), 8));  // exactly one step: the next append grows
    ASSERT_TRUE(grow.Append(grow.GetData(), 8));
    ASSERT_EQ(grow.GetLength(), 16);
    auto twice = Sequence(8);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(std::vector<uint8_t>(grow.GetData(), grow.GetData() + 16), twice);
}

}  // namespace
