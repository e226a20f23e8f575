// The kernel's answer to a route query, read as netlink messages.
#include <cstdint>
#include <cstring>
#include <vector>

#include "net/local_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    uint32_t seq;
    std::memcpy(&seq, data, 4);
    // A heap block of exactly the answer's size (aligned for netlink headers, as the
    // socket buffer is), so that a walk past its end is caught rather than absorbed by
    // padding.
    const std::vector<char> answer(data + 4, data + size);
    BestRouteIPv4 route;
    ParseRouteAnswerIPv4(answer.data(), answer.size(), seq, route);
    return 0;
}
