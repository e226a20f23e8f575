// Drives a ring buffer and a grow buffer with a sequence of operations taken from the
// input and checks every byte against a plain model, so that wrap-around and growth
// keep the order whatever the sizes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "runtime/grow_buffer.h"
#include "runtime/ring_buffer.h"

// Replays the input as byte pairs, an operation and a count of 0 to 255, on both buffers and their
// standard-container models. Written bytes come from one running counter, so a lost, repeated or
// swapped byte shows up. Ring bytes are compared as they are read, grow bytes once at the end, and
// sizes after each operation. An odd last byte is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CSysRingBuffer ring;
    CSysGrowBuffer grow;
    std::deque<uint8_t> ringModel;
    std::vector<uint8_t> growModel;
    uint8_t next = 0;
    std::vector<uint8_t> chunk;
    for (size_t i = 0; i + 1 < size; i += 2) {
        const uint8_t op = data[i] % 6;
        const int n = data[i + 1];
        chunk.resize(static_cast<size_t>(n));
        switch (op) {
            case 0:
            case 1:
                for (auto& b : chunk) b = next++;
                ring.Write(chunk.data(), n);
                ringModel.insert(ringModel.end(), chunk.begin(), chunk.end());
                grow.Append(chunk.data(), n);
                growModel.insert(growModel.end(), chunk.begin(), chunk.end());
                break;
            case 2: {
                const int got = ring.Read(chunk.data(), n);
                // A read may ask for more than is held: with 5 bytes stored, n = 9 must return 5.
                if (got != std::min<int>(n, static_cast<int>(ringModel.size()))) std::abort();
                for (int k = 0; k < got; ++k) {
                    if (chunk[static_cast<size_t>(k)] != ringModel.front()) std::abort();
                    ringModel.pop_front();
                }
                break;
            }
            case 3:
                // Steps run from -8 to 247, so zero and negative ones are tried too.
                ring.SetGrowStep(n - 8);
                grow.SetGrowStep(n - 8);
                break;
            case 4:
                if (n % 4 == 0) {
                    // Resizing must empty the ring, even when n is 0 or the size is unchanged.
                    ring.Resize(n);
                    ringModel.clear();
                } else if (n % 4 == 1) {
                    grow.Reset();
                    growModel.clear();
                }
                break;
            default:
                // With n = 0 this must hold on an empty ring too.
                if (!ring.HasAtLeast(n) != (static_cast<int>(ringModel.size()) < n)) std::abort();
                break;
        }
        if (ring.GetCount() != static_cast<int>(ringModel.size())) std::abort();
        if (ring.GetCount() > ring.GetCapacity()) std::abort();
        if (grow.GetLength() != static_cast<int>(growModel.size())) std::abort();
    }
    if (!growModel.empty() && std::memcmp(grow.GetData(), growModel.data(), growModel.size()) != 0) {
        std::abort();
    }
    return 0;
}
