// Hash table, list and ring buffer against the standard containers doing the same work.
// Prints "name: value unit" lines, each beside its reference and the ratio.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <unordered_map>
#include <vector>

#include "bench/bench_timing.h"
#include "runtime/kez_hash.h"
#include "runtime/kez_list.h"
#include "runtime/ring_buffer.h"

namespace {

// Volatile stores keep the compiler from dropping the loops whose results end up here.
volatile uint64_t g_sink;
int g_element;

constexpr int kBestOf = 5;

// Fixes the shared timer at the best of 5 calls. Each f below builds and destroys its containers
// itself, so that cost is spread over ops too.
template <class F>
double NanosPerOp(std::uint64_t ops, F&& f) {
    return kezbench::NanosPerOp(ops, kBestOf, f);
}

using kezbench::PrintBeside;

struct MixHash {
    size_t operator()(uint32_t k) const { return KezRuntime::KezMix32(k); }
};

void HashCallIds() {
    constexpr uint32_t kCount = 8000;
    std::vector<uint32_t> ids(kCount);
    // Ids run from 65536 in steps of 3 up to 89533, all distinct, so no insert meets a key already
    // present. Three passes over 8000 ids make the 24000 operations counted below.
    for (uint32_t i = 0; i < kCount; ++i) ids[i] = 0x10000 + i * 3;
    const double ours = NanosPerOp(3 * kCount, [&] {
        CKezHash<uint32_t, void*> table(8192);
        for (uint32_t id : ids) table.Insert(id, nullptr);
        uint64_t found = 0;
        for (uint32_t id : ids) found += table.Find(id) != nullptr;
        for (uint32_t id : ids) table.Remove(id);
        g_sink = found;
    });
    const double ref = NanosPerOp(3 * kCount, [&] {
        // Same mixing as ours: std::hash is the identity here, which would make
        // sequential ids look cheaper than any real key spread.
        std::unordered_map<uint32_t, void*, MixHash> table;
        // Room for 8192 entries up front keeps the 8000 inserts from rehashing.
        table.reserve(8192);
        for (uint32_t id : ids) table.emplace(id, nullptr);
        uint64_t found = 0;
        for (uint32_t id : ids) found += table.count(id);
        for (uint32_t id : ids) table.erase(id);
        g_sink = found;
    });
    PrintBeside("hash_u32_insert_find_remove", ours, "std::unordered_map (same mixing)", ref);
}

void ListQueue() {
    constexpr int kCount = 100000;
    const double ours = NanosPerOp(2 * kCount, [&] {
        CKezList<void*> list;
        // The element must not be null, because the drain loop below stops at the first null from
        // RemoveHead.
        for (int i = 0; i < kCount; ++i) list.AddTail(&g_element);
        uint64_t n = 0;
        while (list.RemoveHead()) ++n;
        g_sink = n;
    });
    const double ref = NanosPerOp(2 * kCount, [&] {
        std::list<void*> list;
        for (int i = 0; i < kCount; ++i) list.push_back(&g_element);
        uint64_t n = 0;
        // pop_front returns nothing, so the end has to be tested with empty() on each turn.
        while (!list.empty()) {
            list.pop_front();
            ++n;
        }
        g_sink = n;
    });
    PrintBeside("list_add_tail_remove_head", ours, "std::list", ref);
}

void RingAudio() {
    // 20 ms of 8 kHz PCM in, 10 ms out, as audio devices do.
    constexpr int kRounds = 100000;
    uint8_t in[320], out[160];
    for (int i = 0; i < 320; ++i) in[i] = static_cast<uint8_t>(i);
    // One operation is a whole round, a write and two reads; the cost of Resize is spread over the
    // 100000 rounds.
    const double ours = NanosPerOp(kRounds, [&] {
        CSysRingBuffer ring;
        // Each round reads back the 320 bytes it wrote, so the ring never needs to hold more than
        // a quarter of the 1280 asked for.
        ring.Resize(1280);
        for (int r = 0; r < kRounds; ++r) {
            ring.Write(in, 320);
            ring.Read(out, 160);
            ring.Read(out, 160);
        }
        g_sink = out[5];
    });
    const double ref = NanosPerOp(kRounds, [&] {
        std::deque<uint8_t> ring;
        for (int r = 0; r < kRounds; ++r) {
            ring.insert(ring.end(), in, in + 320);
            for (int k = 0; k < 2; ++k) {
                std::copy(ring.begin(), ring.begin() + 160, out);
                ring.erase(ring.begin(), ring.begin() + 160);
            }
        }
        // The last read leaves in[160] to in[319] in out, so out[5] is 165.
        g_sink = out[5];
    });
    PrintBeside("ring_write320_read2x160", ours, "std::deque", ref);
}

}  // namespace

int main() {
    HashCallIds();
    ListQueue();
    RingAudio();
    return 0;
}
