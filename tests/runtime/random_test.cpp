/*
 * Tests the random helpers by properties, since the values themselves cannot be predicted: range,
 * coverage, preserved contents and text shape. The statistical checks draw enough samples that a
 * chance failure is negligible. Only the SeedRandom test expects an exact repeat, by reseeding and
 * comparing std::rand results.
 */
#include "runtime/kez_random.h"
#include "runtime/kez_string.h"
#include "runtime/secure_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lower-case hexadecimal where the pattern has 'x'; other characters stand for themselves.
bool HasShape(const char* text, const char* pattern) {
    // A text that ends early fails here, because its terminator is neither a hex digit nor equal
    // to a pattern character, so the loop does not read past it.
    for (; *pattern; ++text, ++pattern) {
        const bool hex = (*text >= '0' && *text <= '9') || (*text >= 'a' && *text <= 'f');
        if (*pattern == 'x' ? !hex : *text != *pattern) return false;
    }
    // Rejects a text that goes on after the pattern ends.
    return *text == '\0';
}

TEST(Random, UInt31StaysInRangeForBothCopies) {
    // Collects every bit seen in 4000 draws; a bit still clear at the end was in effect never set.
    uint32_t orAll = 0;
    for (int i = 0; i < 2000; ++i) {
        const uint32_t a = RandomUInt31(), b = KezSystemWebRTC::RandomUInt31();
        ASSERT_LE(a, 0x7FFFFFFFu);
        ASSERT_LE(b, 0x7FFFFFFFu);
        orAll |= a | b;
    }
    EXPECT_EQ(orAll, 0x7FFFFFFFu) << "every one of the 31 bits is used";
}

TEST(Random, ByteCoversEveryValue) {
    std::vector<int> seen(256);
    // About 195 hits are expected per value, so an empty slot points to a value that cannot occur.
    for (int i = 0; i < 50000; ++i) ++seen[KezSystemWebRTC::RandomByte()];
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0);
}

// The drawn values are discarded; the point is concurrent calls, whose data races a thread
// sanitizer build can report.
TEST(Random, GeneratorsMayBeSharedByThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([] {
            for (int i = 0; i < 5000; ++i) {
                (void)RandomUInt31();
                (void)KezSystemWebRTC::RandomUInt31();
                (void)KezSystemWebRTC::RandomByte();
            }
        });
    }
    for (auto& t : threads) t.join();
}

TEST(Random, ShuffleKeepsTheValues) {
    std::vector<uint16_t> ports(500);
    std::iota(ports.begin(), ports.end(), uint16_t(10000));
    const auto original = ports;
    ShuffleUInt16(ports.data(), ports.data() + ports.size());
    // With 500 distinct values, an unchanged order has a chance of 1 in 500!, so it means nothing
    // was shuffled.
    EXPECT_NE(ports, original);
    auto sorted = ports;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, original);
    ShuffleUInt16(ports.data(), ports.data());  // empty range
    ShuffleUInt16(nullptr, nullptr);
}

TEST(Random, SeedRandomMakesRandRepeatable) {
    SeedRandom(1234);
    const int a = std::rand(), b = std::rand();
    SeedRandom(1234);
    EXPECT_EQ(std::rand(), a);
    EXPECT_EQ(std::rand(), b);
    SeedRandomFromTicks();
}

TEST(Random, GuidTexts) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        char text[64];
        // 'z' is not a hex digit, so any position left unwritten fails the shape check.
        std::memset(text, 'z', sizeof text);
        ASSERT_TRUE(MakeGuidText(text, sizeof text));
        ASSERT_EQ(std::strlen(text), kGuidTextLength);
        ASSERT_TRUE(HasShape(text, "xxxxxxxx-xxxx-4xxx-xxxx-xxxxxxxxxxxx")) << text;
        // Index 19 starts the fourth group (8+1+4+1+4+1). The shape check above has already ruled
        // out a terminator here, which strchr would also find.
        ASSERT_TRUE(std::strchr("89ab", text[19])) << "RFC 4122 variant: " << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 1000u);

    CSysStringA guid("unchanged");
    ASSERT_TRUE(MakeGuidText(guid));
    EXPECT_EQ(guid.GetLength(), int(kGuidTextLength));

    // A GUID text has 36 characters, so with its terminator it needs 37 bytes and misses this
    // buffer by one.
    char small[36];
    std::memset(small, 'q', sizeof small);
    EXPECT_FALSE(MakeGuidText(small, sizeof small));
    EXPECT_EQ(small[0], 'q') << "the text is unchanged when it cannot hold a GUID";
}

TEST(SecureRandom, FillsBuffersOfAnySize) {
    std::vector<uint8_t> a(100000), b(100000);
    ASSERT_TRUE(SecureRandomBytes(a.data(), a.size()));
    ASSERT_TRUE(SecureRandomBytes(b.data(), b.size()));
    EXPECT_NE(a, b);
    // A fixed byte value should turn up about 390 times in 100000 bytes.
    EXPECT_GT(std::count(a.begin(), a.end(), uint8_t{0}), 200);
    EXPECT_TRUE(SecureRandomBytes(nullptr, 0));
    uint32_t x = 0, y = 0;
    uint64_t z = 0;
    EXPECT_TRUE(SecureRandomUInt32(x));
    EXPECT_TRUE(SecureRandomUInt32(y));
    EXPECT_TRUE(SecureRandomUInt64(z));
    // Requires two independent 32-bit matches at once, since a single match would fail by chance
    // about once in four billion runs.
    EXPECT_FALSE(x == y && uint32_t(z) == x);
}

}  // namespace
