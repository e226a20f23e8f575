// Hostile header values through every header codec. The first byte picks the codec; a value
// that parses and prints must parse back from its printed text and print the same again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sip/message/header_codec.h"
#include "sip/message/uri_codec.h"

namespace {

using ParseFn = int (*)(CTextTreeSIP*, const char*, CTextMsgSIP*);
using PrintFn = int (*)(const CTextTreeSIP*, char**, CTextMsgSIP*);

// The list type does not carry its element type, so T has to be picked by hand to match what the
// parser stored there.
template <class T>
const T* First(const CTextListSIP& list) {
    return TextListAt<T>(&list, 0);
}

// Both functions must work on the same tree field, or the round trip would print something the
// parser never filled. An entry's position in the table is what the input's first byte selects, so
// inserting or reordering entries changes what saved inputs test.
struct Codec {
    ParseFn parse;
    PrintFn print;
};

// Prints the one element the handler stored (every codec is fed one value per tree).
const Codec kCodecs[] = {
    {ParseContentTypeSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) { return PrintMediaTypeSIP(t->contentType, o, h); }},
    {ParseAcceptSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) {
         return PrintAcceptSIP(First<CTextMediaTypeSIP>(t->accept), o, h);
     }},
    {ParseAcceptEncodingSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) {
         return PrintTokenSIP(First<CTextTokenSIP>(t->acceptEncoding), o, h);
     }},
    {ParseCallIdSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) { return PrintCallIdSIP(t->callId, o, h); }},
    {ParseCSeqSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) { return PrintCSeqSIP(t->cseq, o, h); }},
    {ParseViaHeaderSIP, [](const CTextTreeSIP* t, char** o,
                           CTextMsgSIP* h) { return PrintViaSIP(First<CTextViaSIP>(t->via), o, h); }},
    {ParseWwwAuthenticateSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) {
         return PrintChallengeSIP(First<CTextChallengeSIP>(t->wwwAuthenticate), o, h);
     }},
    {ParseAuthorizationSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) {
         return PrintCredSIP(First<CTextCredSIP>(t->authorization), o, h);
     }},
    {ParseAuthInfoSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) {
         return PrintAuthInfoSIP(First<CTextAuthInfoSIP>(t->authenticationInfo), o, h);
     }},
    {ParseErrorInfoSIP, [](const CTextTreeSIP* t, char** o,
                           CTextMsgSIP* h) { return PrintInfoSIP(First<CTextInfoSIP>(t->errorInfo), o, h); }},
    {ParseFromSIP,
     [](const CTextTreeSIP* t, char** o, CTextMsgSIP* h) { return PrintAddrSIP(t->from, o, h); }},
    {ParseContactSIP, [](const CTextTreeSIP* t, char** o,
                         CTextMsgSIP* h) { return PrintContactSIP(First<CTextAddrSIP>(t->contact), o, h); }},
};

// 1 parsed and printed, 0 parsed to nothing printable, -1 rejected.
int ParseAndPrint(const Codec& c, const char* value, std::string* printed, CTextMsgSIP* h) {
    // Each call fills a tree of its own, so the second pass cannot print values left over from the
    // first.
    CTextTreeSIP* tree = nullptr;
    if (InitTextTreeSIP(&tree, h) != 0) return -1;
    if (c.parse(tree, value, h) != 0) return -1;
    char* out = nullptr;
    // The caller lets this result pass for fuzz input but treats it as a failure for text the
    // codec printed itself.
    if (c.print(tree, &out, h) != 0) return 0;
    *printed = out;
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static CTextArenaScopeSIP* scope = new CTextArenaScopeSIP();
    // Runs before h and its trees exist, so nothing of the current input is lost.
    scope->Reset();
    CTextMsgSIP h;
    // With 12 codecs, a first byte of 15 picks entry 3, Call-ID.
    const Codec& codec = kCodecs[data[0] % std::size(kCodecs)];
    // The message parser hands every value over trimmed, and an empty one as absent.
    std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);
    // The codecs take C strings, so the cut comes before the trim: "a \0b" becomes "a", where
    // trimming first would leave "a " for the codec. Without a zero byte the whole view stays.
    raw = raw.substr(0, raw.find('\0'));
    const std::string value(TrimViewSIP(raw));
    std::string first, second;
    if (ParseAndPrint(codec, value.empty() ? nullptr : value.c_str(), &first, &h) != 1) return 0;
    const std::string reread(TrimViewSIP(first));
    // Only the two printed texts are compared, never the raw value, so a codec may normalise
    // spacing or case once but must then be stable.
    if (ParseAndPrint(codec, reread.empty() ? nullptr : reread.c_str(), &second, &h) != 1 ||
        second != first) {
        // An empty second text usually means that the reparse or the second print failed, not that
        // the texts differed.
        std::fprintf(stderr, "codec %d\ninput:  %s\nfirst:  %s\nsecond: %s\n",
                     data[0] % int(std::size(kCodecs)), value.c_str(), first.c_str(), second.c_str());
        std::abort();
    }
    return 0;
}
