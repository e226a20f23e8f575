// Feeds arbitrary bytes to the stream framer, whole and in pieces chosen by the input, and
// in pieces from which at most one message is taken at a time (a connection held at its
// budget), and checks that framing depends only on the bytes: the runs must agree, every
// message must be under the size limit and end its head with an empty line.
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

// Appends piece by piece but takes at most one message after each piece, then drains.
Result FrameHeld(const uint8_t* data, size_t size, size_t piece) {
    CStreamFramerSIP framer;
    Result r;
    std::string m;
    auto take = [&] {
        switch (framer.Next(m)) {
            case EStreamFrameSIP::Message:
                r.messages.push_back(m);
                return true;
            case EStreamFrameSIP::NeedMore:
                return false;
            case EStreamFrameSIP::Error:
                r.ok = false;
                return false;
        }
        return false;
    };
    for (size_t pos = 0; pos < size && r.ok; pos += piece) {
        size_t n = piece < size - pos ? piece : size - pos;
        framer.Append(data + pos, n);
        take();
    }
    while (r.ok && take()) {
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 17;
    Result whole = Frame(data + 1, size - 1, size);
    Result split = Frame(data + 1, size - 1, piece);
    if (whole.ok != split.ok || whole.messages != split.messages) abort();
    Result held = FrameHeld(data + 1, size - 1, piece);
    if (held.ok != whole.ok || held.messages != whole.messages) abort();
    for (const std::string& m : whole.messages) {
        if (m.size() >= kStreamMsgLimitSIP) abort();
        if (m.find("\r\n\r\n") == std::string::npos) abort();
        if (m.rfind("\r\n", 0) == 0) abort();
    }
    return 0;
}
