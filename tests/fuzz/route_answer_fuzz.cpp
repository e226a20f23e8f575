// The kernel's answer to a route query, read as netlink messages.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/local_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seq;
    std::memcpy(&seq, data, 4);
    // The socket buffer the answer lands in is aligned for netlink headers.
    std::vector<uint32_t> aligned((size - 4 + 3) / 4 + 1);
    std::memcpy(aligned.data(), data + 4, size - 4);
    BestRouteIPv4 route;
    ParseRouteAnswerIPv4(reinterpret_cast<const char*>(aligned.data()), size - 4, seq, route);
    return 0;
}
