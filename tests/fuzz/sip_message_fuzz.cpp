// Hostile whole messages: parse, print, parse again. Whatever parses must print, and what
// we print must read back to the same message: printing the reparsed tree gives the same
// text, with the same start line and Call-ID.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sip/message/sip_message_codec.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& a, const std::string& b) {
    std::fprintf(stderr, "%s\n--- first\n%s\n--- second\n%s\n", what, a.c_str(), b.c_str());
    std::abort();
}

bool ParseText(CTextMsgSIP* h, const char* text, size_t size, CTextTreeSIP** tree) {
    return InitTextTreeSIP(tree, h) == 0 && ParseMessageSIP(*tree, text, size, h) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CTextArenaScopeSIP* scope = new CTextArenaScopeSIP;
    scope->Reset();
    CTextMsgSIP h;
    CTextTreeSIP* tree;
    if (!ParseText(&h, reinterpret_cast<const char*>(data), size, &tree)) return 0;
    char* text;
    int32_t length;
    if (PrintMessageSIP(tree, &text, &length, &h) != 0) Fail("a parsed message does not print", "", "");
    const std::string first(text, static_cast<size_t>(length));

    CTextTreeSIP* again;
    if (!ParseText(&h, first.data(), first.size(), &again)) Fail("printed text does not parse", first, "");
    if (again->statusCode != tree->statusCode || (tree->method == nullptr) != (again->method == nullptr) ||
        (tree->method && std::strcmp(tree->method, again->method) != 0) ||
        (tree->callId == nullptr) != (again->callId == nullptr))
        Fail("fields differ after a round trip", first, "");
    if (PrintMessageSIP(again, &text, &length, &h) != 0) Fail("reparsed text does not print", first, "");
    const std::string second(text, static_cast<size_t>(length));
    if (second != first) Fail("print-parse-print differs", first, second);
    return 0;
}
