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

// Headers the tree keeps by field, and the request URI, as named by a received value.
enum : int32_t {
    kHeaderRequestUriSIP = 1,
    kHeaderAcceptSIP,
    kHeaderAcceptEncodingSIP,
    kHeaderAcceptLanguageSIP,
    kHeaderAllowSIP,
    kHeaderAuthInfoSIP,
    kHeaderAuthorizationSIP,
    kHeaderCallIdSIP,
    kHeaderContactSIP,
    kHeaderContentEncodingSIP,
    kHeaderContentLengthSIP,
    kHeaderContentTypeSIP,
    kHeaderCSeqSIP,
    kHeaderErrorInfoSIP,
    kHeaderFromSIP,
    kHeaderMimeVersionSIP,
    kHeaderProxyAuthenticateSIP,
    kHeaderProxyAuthInfoSIP,
    kHeaderProxyAuthorizationSIP,
    kHeaderRecordRouteSIP,
    kHeaderRouteSIP,
    kHeaderToSIP,
    kHeaderViaSIP,
    kHeaderWwwAuthenticateSIP,
};

// One value that a parse stored into a field, as it stood in the text the parse ran on
// (trimmed and zero-terminated there), so a reader can keep it without printing it again.
// It lives as long as that text.
struct CTextReceivedSIP {
    int32_t header;
    uint32_t length;  // of the value, without its terminator
    const char* value;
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
    CTextListSIP received;  // CTextReceivedSIP, in the order of the text (whole-message parses)
    const char* bodyText;   // the body section as received, when there is a body
    uint64_t bodyLength;
    uint32_t changes;  // counts every store into the tree
};

// An empty tree with every list empty and print state "created". -1 (and *out null) when
// the allocation fails.
int InitTextTreeSIP(CTextTreeSIP** out, CTextMsgSIP* h);

inline void MarkTreeChangedSIP(CTextTreeSIP* tree) {
    if (!tree) return;
    tree->printState = kTextTreeChangedSIP;
    ++tree->changes;
}
