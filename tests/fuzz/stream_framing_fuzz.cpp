// Feeds arbitrary bytes to the stream framer, whole and in pieces chosen by the input, and
// checks that framing depends only on the bytes: both runs must agree, every message must
// be under the size limit and end its head with an empty line.
#include "net/stream_framing.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Result {
    std::vector<std::string> messages;
    bool ok = true;
};

Result Frame(const uint8_t* data, size_t size, size_t piece) {
    CStreamFramerSIP framer;
    Result r;
    auto sink = [&](std::string m) { r.messages.push_back(std::move(m)); };
    for (size_t pos = 0; pos < size && r.ok; pos += piece) {
        size_t n = piece < size - pos ? piece : size - pos;
        r.ok = framer.Feed(data + pos, n, sink);
    }
    if (framer.Pending() >= kStreamMsgLimitSIP) abort();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 17;
    Result whole = Frame(data + 1, size - 1, size);
    Result split = Frame(data + 1, size - 1, piece);
    if (whole.ok != split.ok || whole.messages != split.messages) abort();
    for (const std::string& m : whole.messages) {
        if (m.size() >= kStreamMsgLimitSIP) abort();
        if (m.find("\r\n\r\n") == std::string::npos) abort();
        if (m.rfind("\r\n", 0) == 0) abort();
    }
    return 0;
}
