/*
 * Compares the mixing functions with fixed reference values first, then uses those same functions
 * to predict where the table puts its keys. The placement tests therefore prove just that the
 * table applies the mixers, and lean on the reference tests for the mixers being right. The
 * remaining tests drive one table at a time through insert, lookup, walk and removal, checking the
 * entry count and whether the bucket array exists.
 */
#include "runtime/kez_hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Reference values computed outside this code base (MurmurHash3 finalisers and 32-bit
// FNV-1a with sign-extended bytes).
TEST(KezHashMixing, FinalisersMatchReferenceValues) {
    // Zero stays zero because the finaliser is built from xor-shifts and multiplications, neither
    // of which can turn zero into something else.
    struct Case32 {
        uint32_t key, mixed;
    } cases32[] = {
        {0, 0}, {1, 0x514E28B7}, {2, 0x30F4C306}, {0xFFFFFFFF, 0x81F16F39}, {0x12345678, 0xE37CD1BC},
    };
    for (const auto& c : cases32) EXPECT_EQ(KezRuntime::KezMix32(c.key), c.mixed) << std::hex << c.key;

    // The key 0x100000000 has a bit in its upper half alone. A mixer that cut the key to 32 bits
    // first would see 0 and return 0.
    struct Case64 {
        uint64_t key, mixed;
    } cases64[] = {
        {0, 0},
        {1, 0xB456BCFC34C2CB2C},
        {2, 0x3ABF2A20650683E7},
        {0xFFFFFFFFFFFFFFFF, 0x64B5720B4B825F21},
        {0x100000000, 0xBA3A9E160A5F1419},
    };
    for (const auto& c : cases64) EXPECT_EQ(KezRuntime::KezMix64(c.key), c.mixed) << std::hex << c.key;
}

TEST(KezHashMixing, TextHashIsSignedFnv1aThenFinaliser) {
    // Sign extension matters from byte 0x80 upwards. For "\xFF" the first step is 0x811C9DC5 xor
    // 0xFFFFFFFF = 0x7EE3623A; with an unsigned byte it would be 0x811C9D3A, and the final hash
    // would differ.
    struct Case {
        std::string text;
        uint32_t hash;
    } cases[] = {
        {"", 0xAB3E7C0B},        // finaliser of the FNV offset basis 0x811C9DC5
        {"a", 0x1A80B1B3},       // FNV-1a "a" = 0xE40C292C
        {"foobar", 0x0C0DA6DC},  // FNV-1a "foobar" = 0xBF9CF968
        {"Call-ID", 0x59660A5C},
        {"\xFF", 0x69C74B41},  // 0xFF enters as 0xFFFFFFFF, not 0x000000FF
        {"\xC3\xA9t\xC3\xA9", 0x18479D3A},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KezRuntime::KezHashText(c.text.data(), c.text.size()), c.hash) << c.text;
    }
}

// Entries are walked bucket by bucket, newest first within a bucket; compute that order
// from the reference mixing and compare it with the table's walk.
template <class Key, class Mix>
std::vector<Key> ExpectedWalk(const std::vector<Key>& inserted, uint32_t buckets, Mix mix) {
    // Each pair holds the bucket and the insertion index. The index serves as the age of the
    // entry, so the sort can put the newest first within a bucket.
    std::vector<std::pair<uint32_t, size_t>> order;
    for (size_t i = 0; i < inserted.size(); ++i) order.push_back({mix(inserted[i]) % buckets, i});
    // For keys inserted as 0, 1, 2 that fall into buckets 3, 1, 3, the sorted indexes are 1, 2, 0:
    // bucket 1 comes first, then bucket 3 with its later key ahead.
    std::sort(order.begin(), order.end(),
              [](auto& a, auto& b) { return a.first != b.first ? a.first < b.first : a.second > b.second; });
    std::vector<Key> keys;
    for (auto& o : order) keys.push_back(inserted[o.second]);
    return keys;
}

template <class Key, class Value>
std::vector<Key> Walk(CKezHash<Key, Value>& table) {
    std::vector<Key> keys;
    table.ForEach([&](const Key& k, Value&) { keys.push_back(k); });
    return keys;
}

TEST(KezHash, PlacesKeysByMixedValueModuloBucketCount) {
    std::vector<uint32_t> keys32;
    for (uint32_t k = 1; k <= 40; ++k) keys32.push_back(k * 7);
    // 13 is the telling count: for the powers of two 16 and 1024, masking the low bits gives the
    // same bucket as the remainder, but for 13 it does not.
    for (uint32_t buckets : {16u, 1024u, 13u}) {
        CKezHash<uint32_t, int> table(buckets);
        for (uint32_t k : keys32) ASSERT_TRUE(table.Insert(k, 0));
        EXPECT_EQ(Walk(table), ExpectedWalk(keys32, buckets, KezRuntime::KezMix32)) << buckets;
    }

    std::vector<uint64_t> keys64;
    // Both halves of each key are equal, so a hash that folded them together with xor would give 0
    // for all 40 keys and put them in one bucket.
    for (uint64_t k = 0; k < 40; ++k) keys64.push_back((k << 32) | k);
    CKezHash<uint64_t, int> table64(16);
    for (uint64_t k : keys64) ASSERT_TRUE(table64.Insert(k, 0));
    // Cutting the 64-bit mix to 32 bits does not change the expected bucket, because 16 divides
    // 2^32 and the remainder depends on the low four bits.
    EXPECT_EQ(Walk(table64),
              ExpectedWalk(keys64, 16, [](uint64_t k) { return uint32_t(KezRuntime::KezMix64(k)); }));
}

TEST(KezHash, InsertLookupRemove) {
    CKezHash<uint32_t, int> table;
    EXPECT_FALSE(table.HasBucketArray());
    int v = -1;
    EXPECT_FALSE(table.Lookup(5, v));
    EXPECT_FALSE(table.Remove(5));
    EXPECT_FALSE(table.HasBucketArray()) << "lookups on an unfilled table must not allocate";

    EXPECT_TRUE(table.Insert(5, 50));
    EXPECT_TRUE(table.HasBucketArray());
    EXPECT_FALSE(table.Insert(5, 99)) << "an existing key is not replaced";
    ASSERT_TRUE(table.Lookup(5, v));
    EXPECT_EQ(v, 50);
    EXPECT_EQ(table.GetCount(), 1u);

    // Colliding keys (same bucket with one bucket) stay distinct.
    CKezHash<uint32_t, int> one(1);
    // With one bucket all ten keys share a chain, newest first: 9, 8, ... 0. Removing 4 must join
    // 5 to 3, so the lookups afterwards include both neighbours as well as the two ends.
    for (uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(one.Insert(k, int(k) * 10));
    int out = 0;
    EXPECT_TRUE(one.Remove(4, &out));
    EXPECT_EQ(out, 40);
    EXPECT_FALSE(one.Find(4));
    for (uint32_t k : {0u, 3u, 5u, 9u}) EXPECT_EQ(*one.Find(k), int(k) * 10);
    EXPECT_EQ(one.GetCount(), 9u);

    // RemoveAll gives up the bucket array along with the entries, which puts the table back in its
    // unfilled state; the next Insert has to create the array again.
    one.RemoveAll();
    EXPECT_EQ(one.GetCount(), 0u);
    EXPECT_FALSE(one.HasBucketArray());
    EXPECT_TRUE(one.Insert(4, 1)) << "usable again after RemoveAll";
}

TEST(KezHash, InitHashTableResetsCountAndEntries) {
    CKezHash<uint64_t, int> table;
    table.Insert(1, 1);
    // Initialising a filled table discards its entries. Passing true creates the bucket array at
    // once instead of leaving it to the first Insert.
    table.InitHashTable(4096, true);
    EXPECT_EQ(table.GetBucketCount(), 4096u);
    EXPECT_EQ(table.GetCount(), 0u);
    EXPECT_TRUE(table.HasBucketArray());
    EXPECT_FALSE(table.Find(1));
    // A bucket count of 0 selects the default count, so the remainder is never taken by zero.
    table.InitHashTable(0, false);
    using Table = CKezHash<uint64_t, int>;
    EXPECT_EQ(table.GetBucketCount(), Table::kDefaultBucketCount);
}

TEST(KezHash, WalkMayRemoveTheCurrentEntry) {
    CKezHash<uint32_t, int> table(4);  // few buckets: long chains and empty buckets
    for (uint32_t k = 0; k < 100; ++k) table.Insert(k, int(k));
    std::vector<uint32_t> seen;
    // The cursor has to be past a node by the time GetNext returns it, since the loop may remove
    // that node before asking for the next one.
    auto c = table.GetStartPosition();
    while (auto* node = table.GetNext(c)) {
        seen.push_back(node->key);
        if (node->key % 2) table.Remove(node->key);
    }
    EXPECT_EQ(seen.size(), 100u) << "every entry is visited once";
    EXPECT_EQ(table.GetCount(), 50u);
    // Odd keys were removed during the walk, so the 50 even ones must still be reachable through
    // chains that lost entries in between.
    for (uint32_t k = 0; k < 100; ++k) EXPECT_EQ(table.Find(k) != nullptr, k % 2 == 0) << k;

    // Removing everything during a walk leaves an empty table.
    c = table.GetStartPosition();
    while (auto* node = table.GetNext(c)) table.Remove(node->key);
    EXPECT_TRUE(table.IsEmpty());
    c = table.GetStartPosition();
    EXPECT_EQ(table.GetNext(c), nullptr);
}

TEST(KezHash, TextKeysHashTheirBytes) {
    std::vector<CSysStringA> keys;
    for (const char* t : {"alpha", "beta", "Call-ID", "\xC3\xA9t\xC3\xA9", "x", "route-10.0.0.1"})
        keys.emplace_back(t);
    CKezHash<CSysStringA, int> table(16);
    // The stored value is the length of the key, which is why "beta" is later expected to give 4.
    for (const auto& k : keys) ASSERT_TRUE(table.Insert(k, k.GetLength()));
    std::vector<CSysStringA> walked;
    table.ForEach([&](const CSysStringA& k, int&) { walked.push_back(k); });
    const auto expected = ExpectedWalk(keys, 16, [](const CSysStringA& k) {
        return KezRuntime::KezHashText(k.GetText(), size_t(k.GetLength()));
    });
    ASSERT_EQ(walked.size(), expected.size());
    for (size_t i = 0; i < walked.size(); ++i) EXPECT_STREQ(walked[i].GetText(), expected[i].GetText()) << i;

    // This key is a separate string object with its own buffer, so the refusal shows that keys are
    // compared by text and not by address.
    EXPECT_FALSE(table.Insert(CSysStringA("beta"), 0));
    ASSERT_TRUE(table.Find("beta"));
    EXPECT_EQ(*table.Find("beta"), 4);
    EXPECT_FALSE(table.Find("BETA")) << "plain text keys compare exactly";
    EXPECT_TRUE(table.Remove("alpha"));
    EXPECT_FALSE(table.Find(CSysStringA("alpha")));
}

TEST(KezHash, TextTableIgnoresLetterCase) {
    CKezHash<CSysStringA, CSysStringA> table(4096);
    // The text-pair methods fold the key to upper case before using it: "Bob-2" is stored as
    // "BOB-2". LookupTextKey skips that step, so it finds "BOB-2" but misses "bob-2".
    EXPECT_TRUE(table.AddTextPair("alice", "8532"));
    EXPECT_FALSE(table.AddTextPair("ALICE", "0")) << "same key in another case";
    EXPECT_TRUE(table.AddTextPair("Bob-2", "9"));
    EXPECT_FALSE(table.AddTextPair("", "x"));
    EXPECT_FALSE(table.AddTextPair(nullptr, "x"));
    EXPECT_EQ(table.GetCount(), 2u);

    CSysStringA value;
    ASSERT_TRUE(table.LookupTextPair("AlIcE", value));
    EXPECT_STREQ(value.GetText(), "8532") << "the first value stays";
    EXPECT_FALSE(table.LookupTextPair("", value));
    ASSERT_TRUE(table.LookupTextKey("BOB-2"));
    EXPECT_STREQ(table.LookupTextKey("BOB-2")->GetText(), "9");
    EXPECT_FALSE(table.LookupTextKey("bob-2")) << "LookupTextKey takes an upper-cased key as it is";

    // Only ASCII letters fold: other bytes must match exactly.
    EXPECT_TRUE(table.AddTextPair("\xC3\xA9te", "1"));
    // The trailing "te" folds to "TE" and matches. In the next line the second byte is 0x89
    // instead of 0xA9, the UTF-8 capital of the same letter, and that difference must not fold.
    EXPECT_TRUE(table.LookupTextPair("\xC3\xA9TE", value));
    EXPECT_FALSE(table.LookupTextPair("\xC3\x89TE", value));

    CSysStringA removed;
    EXPECT_TRUE(table.RemoveTextKey("BOB-2", &removed));
    EXPECT_STREQ(removed.GetText(), "9");
    EXPECT_TRUE(table.RemoveTextPair("aLiCe"));
    EXPECT_FALSE(table.RemoveTextPair("alice"));
    EXPECT_EQ(table.GetCount(), 1u);
}

TEST(KezHash, PointerKeysAndOwnedValues) {
    int a = 0, b = 0;
    CKezHash<int*, std::string*> table;
    EXPECT_TRUE(table.Insert(&a, new std::string("a")));
    EXPECT_TRUE(table.Insert(&b, new std::string("b")));
    EXPECT_EQ(**table.Find(&b), "b");
    int released = 0;
    // The callback gets each stored pointer once and deletes the string behind it, so the table
    // ends up empty with nothing left for the caller to free.
    table.RemoveAllWith([&](std::string*& s) {
        delete s;
        ++released;
    });
    EXPECT_EQ(released, 2);
    EXPECT_TRUE(table.IsEmpty());
}

}  // namespace
