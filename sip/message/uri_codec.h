// URIs and name-addrs: parse into parts (user and password percent-decoded), print back
// with each part's own escape set. Every result lives in the handle's arena.
#pragma once

#include <string_view>

#include "sip/message/sip_grammar.h"
#include "sip/message/text_arena.h"
#include "sip/message/text_tree.h"

// All texts null when absent. For a scheme that does not begin with "sip" everything after
// the first colon is kept whole in `opaque` and the SIP parts stay empty.
struct CTextUriSIP {
    char* scheme;
    char* user;
    char* password;
    char* host;            // without the brackets of an IPv6 reference
    char* port;            // digits, 1 to 65535
    CTextListSIP params;   // CTextParamSIP, decoded
    CTextListSIP headers;  // CTextParamSIP, decoded
    char* opaque;
};

// A name-addr (or addr-spec). A quoted display name keeps its quotes. For the Contact value
// "*" the display name holds that text and there is no URI.
struct CTextAddrSIP {
    char* display;
    CTextUriSIP* uri;
    CTextListSIP params;  // header parameters (tag, expires, lr...), as written, trimmed
};

int InitUriSIP(CTextUriSIP** out, CTextMsgSIP* h);
int ParseUriTextSIP(CTextUriSIP* uri, const char* text, CTextMsgSIP* h);
int ParseUriViewSIP(CTextUriSIP* uri, std::string_view text, CTextMsgSIP* h);
int PrintUriTextSIP(const CTextUriSIP* uri, char** out, CTextMsgSIP* h);
// The writers of the printers: the text appended to `out`; false when the element cannot
// be written (or the output failed).
bool WriteUriSIP(CTextOutSIP& out, const CTextUriSIP* uri);
bool WriteAddrSIP(CTextOutSIP& out, const CTextAddrSIP* addr);
bool WriteContactSIP(CTextOutSIP& out, const CTextAddrSIP* addr);

// The escaped arena copy ("%XX" for every byte outside letters, digits and `keep`); null on
// allocation failure.
char* EscapeTextSIP(const char* text, const char* keep, CTextMsgSIP* h);
// Decodes percent escapes in place; a broken escape cuts the text at its "%".
void UnescapeTextSIP(char* text);

int InitAddrSIP(CTextAddrSIP** out, CTextMsgSIP* h);
int ParseAddrSIP(CTextAddrSIP* addr, const char* text, CTextMsgSIP* h);
int PrintAddrSIP(const CTextAddrSIP* addr, char** out, CTextMsgSIP* h);
int PrintContactSIP(const CTextAddrSIP* addr, char** out, CTextMsgSIP* h);
void DiscardAddrSIP(CTextAddrSIP* addr);

// Header parameters from a text that starts at the first ";".
int ParseHeaderParamsSIP(CTextListSIP* list, const char* text, CTextMsgSIP* h);
// The same over a view. With `stopEarly` a malformed parameter ends the list (keeping what
// was read) instead of failing.
int ParseHeaderParamsViewSIP(CTextListSIP* list, std::string_view text, bool stopEarly, CTextMsgSIP* h);
// Appends each parameter of `list` as ";name=value" or ";name".
bool PrintParamsSIP(CTextOutSIP& out, const CTextListSIP& list);

// Header handlers of the name-addr headers; `value` may be null (ignored with 0).
int ParseFromSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseToSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseContactSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseRecordRouteSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseRouteSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
