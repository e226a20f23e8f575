#pragma once
// CKezHash: a chained hash table with a bucket count fixed when the table is made and a
// bucket array allocated on the first insertion. New nodes go to the front of their
// chain. Keys are mixed with the MurmurHash3 finalisers (texts with 32-bit FNV-1a first)
// so that sequential ids and similar texts spread over the buckets. With CSysStringA
// keys and values it is also the case-insensitive text table. The table takes no lock;
// an owner that shares one between threads guards it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "runtime/kez_string.h"

namespace KezRuntime {

constexpr uint32_t KezMix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

constexpr uint64_t KezMix64(uint64_t k) {
    k ^= k >> 33;
    k *= 0xFF51AFD7ED558CCDull;
    k ^= k >> 33;
    k *= 0xC4CEB9FE1A85EC53ull;
    k ^= k >> 33;
    return k;
}

// FNV-1a over the bytes taken as signed 8-bit values (sign-extended), then the 32-bit
// finaliser. Bytes above 0x7F therefore hash differently from a plain unsigned FNV-1a;
// tables keep that so that bucket placement does not depend on the platform's char.
constexpr uint32_t KezHashText(const char* text, std::size_t length) {
    uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < length; ++i) {
        h ^= static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(text[i])));
        h *= 16777619u;
    }
    return KezMix32(h);
}

}  // namespace KezRuntime

// Mixing and comparison of one key type. Integers of up to 32 bits use the 32-bit
// finaliser; 64-bit integers and pointers the 64-bit one (its low 32 bits pick the
// bucket). Text key types add their own specialisation.
template <class Key, class Enable = void>
struct CKezHashKey;

template <class Key>
struct CKezHashKey<Key,
                   std::enable_if_t<(std::is_integral_v<Key> || std::is_enum_v<Key>)&&sizeof(Key) <= 4>> {
    static uint32_t Mix(Key key) { return KezRuntime::KezMix32(static_cast<uint32_t>(key)); }
    static bool Equal(Key a, Key b) { return a == b; }
};

template <class Key>
struct CKezHashKey<Key,
                   std::enable_if_t<(std::is_integral_v<Key> || std::is_enum_v<Key>)&&sizeof(Key) == 8>> {
    static uint32_t Mix(Key key) {
        return static_cast<uint32_t>(KezRuntime::KezMix64(static_cast<uint64_t>(key)));
    }
    static bool Equal(Key a, Key b) { return a == b; }
};

template <class Key>
struct CKezHashKey<Key, std::enable_if_t<std::is_pointer_v<Key>>> {
    static uint32_t Mix(Key key) {
        return static_cast<uint32_t>(KezRuntime::KezMix64(reinterpret_cast<uintptr_t>(key)));
    }
    static bool Equal(Key a, Key b) { return a == b; }
};

// Text keys are copied into the node and compared byte for byte. Lookups may pass a
// plain text, which saves building a string for the search.
template <>
struct CKezHashKey<CSysStringA> {
    static uint32_t Mix(const char* text) {
        return KezRuntime::KezHashText(text, text ? std::strlen(text) : 0);
    }
    static uint32_t Mix(const CSysStringA& key) { return Mix(key.GetText()); }
    static bool Equal(const CSysStringA& stored, const char* text) {
        return std::strcmp(stored.GetText(), text ? text : "") == 0;
    }
    static bool Equal(const CSysStringA& stored, const CSysStringA& key) {
        return Equal(stored, key.GetText());
    }
};

template <class Key, class Value, class Traits = CKezHashKey<Key>>
class CKezHash {
    static constexpr bool kTextTable = std::is_same_v<Key, CSysStringA> && std::is_same_v<Value, CSysStringA>;

  public:
    static constexpr uint32_t kDefaultBucketCount = 16;

    struct Node {
        Node* next;
        Key key;
        Value value;
    };

    // Walk position. It already points past the entry GetNext returned, so that entry
    // may be removed before the walk goes on (no other entry may be removed meanwhile).
    struct Cursor {
        Node* next = nullptr;
        uint32_t bucket = 0;
    };

    explicit CKezHash(uint32_t bucketCount = kDefaultBucketCount) { InitHashTable(bucketCount, false); }
    ~CKezHash() { RemoveAll(); }
    CKezHash(const CKezHash&) = delete;
    CKezHash& operator=(const CKezHash&) = delete;

    // Drops every entry (values untouched) and fixes the bucket count; with `allocate`
    // the bucket array is made at once instead of on the first insertion. A count of 0
    // would leave no bucket to hash into and means the default count.
    void InitHashTable(uint32_t bucketCount, bool allocate = true) {
        RemoveAll();
        m_bucketCount = bucketCount ? bucketCount : kDefaultBucketCount;
        const bool powerOfTwo = (m_bucketCount & (m_bucketCount - 1)) == 0;
        m_bucketMask = powerOfTwo && m_bucketCount > 1 ? m_bucketCount - 1 : 0;
        if (allocate) m_buckets = new (std::nothrow) Node*[m_bucketCount]();
    }

    // False when the key is present (the stored value stays) or memory ran out.
    template <class V>
    bool Insert(const Key& key, V&& value) {
        if (!m_buckets) {
            m_buckets = new (std::nothrow) Node*[m_bucketCount]();
            if (!m_buckets) return false;
        }
        Node*& head = m_buckets[BucketOf(key)];
        for (Node* node = head; node; node = node->next) {
            if (Traits::Equal(node->key, key)) return false;
        }
        Node* node = new (std::nothrow) Node{head, key, std::forward<V>(value)};
        if (!node) return false;
        head = node;
        ++m_count;
        return true;
    }

    // The stored value, or null when the key is absent. `K` is the key type or another
    // type the traits mix and compare the same way (a plain text for text keys).
    template <class K = Key>
    Value* Find(const K& key) {
        Node* node = FindNode(key);
        return node ? &node->value : nullptr;
    }
    template <class K = Key>
    const Value* Find(const K& key) const {
        return const_cast<CKezHash*>(this)->Find(key);
    }

    template <class K = Key>
    bool Lookup(const K& key, Value& out) const {
        const Value* v = Find(key);
        if (!v) return false;
        out = *v;
        return true;
    }

    // Unlinks and frees the key's node; the value moves to `out` when given.
    template <class K = Key>
    bool Remove(const K& key, Value* out = nullptr) {
        if (!m_buckets || m_count == 0) return false;
        Node** link = &m_buckets[BucketOf(key)];
        while (Node* node = *link) {
            if (Traits::Equal(node->key, key)) {
                *link = node->next;
                --m_count;
                if (out) *out = std::move(node->value);
                delete node;
                return true;
            }
            link = &node->next;
        }
        return false;
    }

    // Frees every node and the bucket array; values are the owner's.
    void RemoveAll() {
        RemoveAllWith([](Value&) {});
    }

    // Hands every value to `release` (an owner that keeps records in the table frees
    // them there), then removes all.
    template <class F>
    void RemoveAllWith(F&& release) {
        if (m_buckets) {
            for (uint32_t b = 0; b < m_bucketCount; ++b) {
                Node* node = m_buckets[b];
                while (node) {
                    Node* next = node->next;
                    release(node->value);
                    delete node;
                    node = next;
                }
            }
            delete[] m_buckets;
            m_buckets = nullptr;
        }
        m_count = 0;
    }

    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    uint32_t GetBucketCount() const { return m_bucketCount; }
    bool HasBucketArray() const { return m_buckets != nullptr; }
    // Mixed key modulo the bucket count; owners mostly pick powers of two, where a mask
    // gives the same index without a division.
    template <class K = Key>
    uint32_t BucketOf(const K& key) const {
        const uint32_t h = Traits::Mix(key);
        return m_bucketMask ? (h & m_bucketMask) : (h % m_bucketCount);
    }

    // Walk bucket by bucket from index 0, chain order within a bucket.
    Cursor GetStartPosition() const {
        Cursor c;
        if (m_buckets && m_count) Advance(c, 0);
        return c;
    }

    // The entry at the cursor (null at the end); the cursor moves past it first.
    Node* GetNext(Cursor& c) const {
        Node* node = c.next;
        if (!node) return nullptr;
        if (node->next) {
            c.next = node->next;
        } else {
            Advance(c, c.bucket + 1);
        }
        return node;
    }

    template <class F>
    void ForEach(F&& f) {
        Cursor c = GetStartPosition();
        while (Node* node = GetNext(c)) f(node->key, node->value);
    }

    // The text table: text keys stored upper-cased (ASCII letters), so that a lookup
    // with any letter case finds them, and owned copies of text values. An empty key is
    // never stored or found.

    // False when the upper-cased key is present (the stored value stays).
    bool AddTextPair(const char* key, const char* value) requires kTextTable {
        if (IsEmptyText(key)) return false;
        CSysStringA upper(key);
        upper.MakeUpper();
        return Insert(upper, CSysStringA(value));
    }
    // Copies the value of the key in any letter case into `out`.
    bool LookupTextPair(const char* key, CSysStringA& out) const requires kTextTable {
        if (IsEmptyText(key)) return false;
        CSysStringA upper(key);
        upper.MakeUpper();
        return Lookup(upper.GetText(), out);
    }
    bool RemoveTextPair(const char* key) requires kTextTable {
        if (IsEmptyText(key)) return false;
        CSysStringA upper(key);
        upper.MakeUpper();
        return Remove(upper.GetText());
    }
    // The key is already upper-cased: no copy is made. The stored value, or null.
    const CSysStringA* LookupTextKey(const char* upperKey) const requires kTextTable {
        return IsEmptyText(upperKey) ? nullptr : Find(upperKey);
    }
    bool RemoveTextKey(const char* upperKey, CSysStringA* value = nullptr) requires kTextTable {
        return !IsEmptyText(upperKey) && Remove(upperKey, value);
    }

  protected:
    template <class K>
    Node* FindNode(const K& key) const {
        if (!m_buckets || m_count == 0) return nullptr;
        for (Node* node = m_buckets[BucketOf(key)]; node; node = node->next) {
            if (Traits::Equal(node->key, key)) return node;
        }
        return nullptr;
    }

    void Advance(Cursor& c, uint32_t from) const {
        c.next = nullptr;
        for (uint32_t b = from; b < m_bucketCount; ++b) {
            if (m_buckets[b]) {
                c.next = m_buckets[b];
                c.bucket = b;
                return;
            }
        }
    }

    Node** m_buckets = nullptr;
    uint32_t m_bucketCount = kDefaultBucketCount;
    uint32_t m_count = 0;
    uint32_t m_bucketMask = kDefaultBucketCount - 1;  // 0 when the count is not a power of two
};
