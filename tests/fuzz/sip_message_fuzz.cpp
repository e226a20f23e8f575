// Hostile whole messages: parse, print, parse again. The printed text of hostile input may
// lose a stray character that decided where a value split (the element printers write
// values in their normal form), so it need not parse back; when it does, it keeps the
// start line, and from then on printing is stable.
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
    if (PrintMessageSIP(tree, &text, &length, &h) != 0) return 0;
    const std::string first(text, static_cast<size_t>(length));

    CTextTreeSIP* again;
    if (!ParseText(&h, first.data(), first.size(), &again)) return 0;
    if (again->statusCode != tree->statusCode || (tree->method == nullptr) != (again->method == nullptr) ||
        (tree->method && std::strcmp(tree->method, again->method) != 0) ||
        (tree->callId == nullptr) != (again->callId == nullptr))
        Fail("fields differ after a round trip", first, "");
    if (PrintMessageSIP(again, &text, &length, &h) != 0) Fail("reparsed text does not print", first, "");
    const std::string second(text, static_cast<size_t>(length));
    CTextTreeSIP* third;
    if (!ParseText(&h, second.data(), second.size(), &third))
        Fail("second print does not parse", first, second);
    if (PrintMessageSIP(third, &text, &length, &h) != 0) Fail("third tree does not print", first, second);
    if (std::string(text, static_cast<size_t>(length)) != second) Fail("print is not stable", second, text);
    return 0;
}
