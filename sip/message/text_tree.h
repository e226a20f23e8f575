// The message tree: one parsed or built SIP message, every part of it in the handle's arena.
#pragma once

#include <cstdint>

#include "sip/message/text_arena.h"

struct CTextUriSIP;
struct CTextAddrSIP;
struct CTextMediaTypeSIP;
struct CTextCallIdSIP;
using CTextCSeqSIP = CTextCallIdSIP;

// One body, or one part of a multipart body.
struct CTextBodySIP {
    char* bytes;                     // arena copy with a terminating zero
    uint64_t length;                 // in bytes, without the terminator
    CTextListSIP headers;            // CTextParamSIP: the part's own headers
    CTextMediaTypeSIP* contentType;  // the part's content type, or null
};

// Print states.
inline constexpr int32_t kTextTreePrintedSIP = 1;
inline constexpr int32_t kTextTreeChangedSIP = 2;
inline constexpr int32_t kTextTreeCreatedSIP = 3;

// A list field always holds a list (possibly empty); a single field is null until set.
struct CTextTreeSIP {
    char* version;                    // "SIP/2.0" is written when null
    CTextUriSIP* requestUri;          // requests only
    char* method;                     // requests only
    int32_t statusCode;               // responses only
    char* reasonPhrase;               // responses only
    CTextListSIP accept;              // CTextMediaTypeSIP
    CTextListSIP acceptEncoding;      // CTextTokenSIP
    CTextListSIP acceptLanguage;      // CTextTokenSIP
    CTextListSIP alertInfo;           // CTextInfoSIP
    CTextListSIP allow;               // texts
    CTextListSIP authenticationInfo;  // CTextAuthInfoSIP
    CTextListSIP authorization;       // CTextCredSIP
    CTextCallIdSIP* callId;
    CTextListSIP callInfo;         // CTextInfoSIP
    CTextListSIP contact;          // CTextAddrSIP
    CTextListSIP contentEncoding;  // texts
    char* contentLength;
    CTextMediaTypeSIP* contentType;
    CTextCSeqSIP* cseq;
    CTextListSIP errorInfo;  // CTextInfoSIP
    CTextAddrSIP* from;
    char* mimeVersion;
    CTextListSIP proxyAuthenticate;        // CTextChallengeSIP
    CTextListSIP proxyAuthenticationInfo;  // CTextAuthInfoSIP
    CTextListSIP proxyAuthorization;       // CTextCredSIP
    CTextListSIP recordRoute;              // CTextAddrSIP
    CTextListSIP route;                    // CTextAddrSIP
    CTextAddrSIP* to;
    CTextListSIP via;              // CTextViaSIP
    CTextListSIP wwwAuthenticate;  // CTextChallengeSIP
    CTextListSIP otherHeaders;     // CTextParamSIP: lower-cased name when parsed, value
    CTextListSIP bodies;           // CTextBodySIP
    int32_t printState;
    char* keptText;  // the text of the last successful print
    int32_t keptLength;
};

// An empty tree with every list empty and print state "created". -1 (and *out null) when
// the allocation fails.
int InitTextTreeSIP(CTextTreeSIP** out, CTextMsgSIP* h);

inline void MarkTreeChangedSIP(CTextTreeSIP* tree) {
    if (tree) tree->printState = kTextTreeChangedSIP;
}
