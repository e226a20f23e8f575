// Hostile URIs and name-addrs. The first byte picks the reader (even: URI, odd: name-addr);
// every text that parses must print, and the printed text must parse back to the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/message/uri_codec.h"

namespace {

// Null prints as a dash and empty text as two quotes, so a part that was absent in one parse and
// empty in the other counts as a difference.
std::string Text(const char* s) {
    return s ? "'" + std::string(s) + "'" : "-";
}

std::string Params(const CTextListSIP& list) {
    std::string out;
    // The list is walked in order, so parameters that come back reordered count as a difference
    // too.
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        // Outbound-proxy markers are kept when read but never written.
        if (EqualNoCaseSIP(p->name, "x-obp") || EqualNoCaseSIP(p->name, "x-obr")) continue;
        out += Text(p->name) + "=" + Text(p->value) + ";";
    }
    return out;
}

std::string Describe(const CTextUriSIP* u) {
    // A null URI gets a fixed text, so the name-addr overload can pass its uri on unchecked.
    if (!u) return "no uri";
    return Text(u->scheme) + Text(u->user) + Text(u->password) + Text(u->host) + Text(u->port) +
           Params(u->params) + Params(u->headers) + Text(u->opaque);
}

std::string Describe(const CTextAddrSIP* a) {
    return Text(a->display) + Describe(a->uri) + Params(a->params);
}

[[noreturn]] void Fail(const char* what, const std::string& input, const std::string& a,
                       const std::string& b) {
    std::fprintf(stderr, "%s\ninput:  %s\nfirst:  %s\nsecond: %s\n", what, input.c_str(), a.c_str(),
                 b.c_str());
    std::abort();
}

// Init, parse and print return 0 on success. Text refused by the first parse ends the run quietly;
// once it has parsed, a failed print or reparse aborts.
template <class T, class Init, class Parse, class Print>
void RoundTrip(const std::string& text, Init init, Parse parse, Print print, CTextMsgSIP* h) {
    T* first = nullptr;
    if (init(&first, h) != 0) return;
    if (parse(first, text.c_str(), h) != 0) return;
    char* printed = nullptr;
    if (print(first, &printed, h) != 0) Fail("parsed but does not print", text, Describe(first), "");
    T* second = nullptr;
    if (init(&second, h) != 0) return;
    if (parse(second, printed, h) != 0) Fail("printed text does not parse", text, printed, "");
    if (Describe(first) != Describe(second))
        Fail("second parse differs", text, Describe(first), Describe(second));
    char* again = nullptr;
    // The second print must equal the first byte for byte. Comparing descriptions alone would miss
    // differences in spelling and the marker parameters that Params skips.
    if (print(second, &again, h) != 0 || std::string(again) != printed)
        Fail("second print differs", text, printed, "");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // RoundTrip frees nothing it gets from init and print. One arena scope is kept for the whole
    // run and reset at the start of each input.
    static CTextArenaScopeSIP* scope = new CTextArenaScopeSIP();
    scope->Reset();
    CTextMsgSIP h;
    const bool addr = data[0] & 1;
    // The text is handed on through c_str, so the parser sees it only up to the first zero byte.
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (addr)
        RoundTrip<CTextAddrSIP>(text, InitAddrSIP, ParseAddrSIP, PrintAddrSIP, &h);
    else
        RoundTrip<CTextUriSIP>(text, InitUriSIP, ParseUriTextSIP, PrintUriTextSIP, &h);
    return 0;
}
