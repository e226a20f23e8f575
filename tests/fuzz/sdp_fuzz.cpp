// Hostile session descriptions through both builds of the SDP codec: they must agree on
// every result and byte, and a printed description must parse back and print the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/message/sdp_codec.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& input) {
    std::fprintf(stderr, "%s\ninput: %s\n", what, input.c_str());
    std::abort();
}

// -1 rejected, 0 parsed but not printable, 1 printed into `out`.
int ArenaRound(const char* text, std::string* out, CTextMsgSIP* h) {
    CTextSDP* tree = nullptr;
    if (InitTextSDP(&tree, h) != 0) Fail("no arena", text);
    if (ParseTextSDP(tree, text, h) != 0) return -1;
    char* printed = nullptr;
    if (PrintTextSDP(tree, &printed, h) != 0) return 0;
    *out = printed;
    return 1;
}

int HeapRound(const char* text, std::string* out) {
    CTextSDP* tree = nullptr;
    if (KezSystemWebRTC::InitTextSDP(&tree) != 0) Fail("no heap", text);
    int r = -1;
    if (KezSystemWebRTC::ParseTextSDP(tree, text) == 0) {
        char* printed = nullptr;
        r = 0;
        if (KezSystemWebRTC::PrintTextSDP(tree, &printed) == 0) {
            *out = printed;
            std::free(printed);
            r = 1;
        }
    }
    KezSystemWebRTC::FreeTextSDP(tree);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTextArenaScopeSIP* scope = new CTextArenaScopeSIP();
    scope->Reset();
    CTextMsgSIP h;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string arena, heap;
    const int a = ArenaRound(text.c_str(), &arena, &h);
    const int b = HeapRound(text.c_str(), &heap);
    if (a != b || arena != heap) Fail("the two builds differ", text);
    if (a != 1) return 0;
    std::string again;
    if (ArenaRound(arena.c_str(), &again, &h) != 1 || again != arena)
        Fail("printed text does not round-trip", text);
    return 0;
}
