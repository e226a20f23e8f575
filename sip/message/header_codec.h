// Readers and writers of the header values that the message tree keeps by field: media
// types, tokens, Allow, Content-Encoding, Mime-Version, Call-ID, CSeq, Via, the digest
// authentication headers and the info headers.
//
// Each handler gets one value (already split at commas where the message parser splits);
// an absent or empty value is ignored with 0 unless said otherwise, and -1 rejects the
// message. Each printer gives a new arena text for one element, or -1.
#pragma once

#include <string_view>

#include "sip/message/text_arena.h"
#include "sip/message/text_tree.h"

struct CTextMediaTypeSIP {
    char* type;
    char* subtype;
    CTextListSIP params;
};

struct CTextTokenSIP {
    char* value;
    CTextListSIP params;
};

// Call-Info, Alert-Info, Error-Info: the URI with its angle brackets, then parameters.
struct CTextInfoSIP {
    char* text;
    CTextListSIP params;
};

// Call-ID {number, host} and CSeq {number, method} share one two-text record.
struct CTextCallIdSIP {
    char* number;
    char* host;
};

struct CTextViaSIP {
    char* version;
    char* transport;
    char* host;
    char* port;
    char* comment;
    CTextListSIP params;
};

// Authentication values are kept as written: a quoted value keeps its quotes.
struct CTextChallengeSIP {
    char* scheme;
    char* realm;
    char* domain;
    char* nonce;
    char* opaque;
    char* stale;
    char* algorithm;
    char* qop;
};

struct CTextCredSIP {
    char* scheme;
    char* username;
    char* realm;
    char* nonce;
    char* uri;
    char* response;
    char* digest;
    char* algorithm;
    char* cnonce;
    char* opaque;
    char* qop;
    char* nc;
};

struct CTextAuthInfoSIP {
    char* nextnonce;
    char* qop;
    char* rspauth;
    char* cnonce;
    char* nc;
};

// Value readers.
int ParseMediaTypeSIP(CTextMediaTypeSIP* type, const char* text, CTextMsgSIP* h);
int ParseTokenSIP(CTextTokenSIP* token, const char* text, CTextMsgSIP* h);
int ParseCallIdValueSIP(CTextCallIdSIP* callId, const char* text, CTextMsgSIP* h);
int ParseCSeqValueSIP(CTextCSeqSIP* cseq, const char* text, CTextMsgSIP* h);
int ParseInfoValueSIP(CTextInfoSIP* info, const char* text, CTextMsgSIP* h);
int ParseViaValueSIP(CTextViaSIP* via, const char* text, CTextMsgSIP* h);
int ParseChallengeSIP(CTextChallengeSIP* challenge, const char* text, CTextMsgSIP* h);
int ParseCredSIP(CTextCredSIP* cred, const char* text, CTextMsgSIP* h);
int ParseAuthInfoValueSIP(CTextAuthInfoSIP* info, const char* text, CTextMsgSIP* h);

// Header handlers (the tree's print state becomes "changed" when they store something).
int ParseContentTypeSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAcceptSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAcceptEncodingSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAcceptLanguageSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAllowSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseContentEncodingSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseMimeVersionSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseCallIdSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseCSeqSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseViaHeaderSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseWwwAuthenticateSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseProxyAuthenticateSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAuthorizationSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseProxyAuthorizationSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseAuthInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseProxyAuthInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);
int ParseErrorInfoSIP(CTextTreeSIP* tree, const char* value, CTextMsgSIP* h);

// Printers.
int PrintMediaTypeSIP(const CTextMediaTypeSIP* type, char** out, CTextMsgSIP* h);
int PrintAcceptSIP(const CTextMediaTypeSIP* type, char** out, CTextMsgSIP* h);
int PrintTokenSIP(const CTextTokenSIP* token, char** out, CTextMsgSIP* h);
int PrintCallIdSIP(const CTextCallIdSIP* callId, char** out, CTextMsgSIP* h);
int PrintCSeqSIP(const CTextCSeqSIP* cseq, char** out, CTextMsgSIP* h);
int PrintInfoSIP(const CTextInfoSIP* info, char** out, CTextMsgSIP* h);
int PrintViaSIP(const CTextViaSIP* via, char** out, CTextMsgSIP* h);
int PrintChallengeSIP(const CTextChallengeSIP* challenge, char** out, CTextMsgSIP* h);
int PrintCredSIP(const CTextCredSIP* cred, char** out, CTextMsgSIP* h);
int PrintAuthInfoSIP(const CTextAuthInfoSIP* info, char** out, CTextMsgSIP* h);

// The same as writers that append to one output text, which the message printer uses; false
// when the element cannot be written (or the output failed).
bool WriteMediaTypeSIP(CTextOutSIP& out, const CTextMediaTypeSIP* type);
bool WriteAcceptSIP(CTextOutSIP& out, const CTextMediaTypeSIP* type);
bool WriteTokenSIP(CTextOutSIP& out, const CTextTokenSIP* token);
bool WriteCallIdSIP(CTextOutSIP& out, const CTextCallIdSIP* callId);
bool WriteCSeqSIP(CTextOutSIP& out, const CTextCSeqSIP* cseq);
bool WriteInfoSIP(CTextOutSIP& out, const CTextInfoSIP* info);
bool WriteViaSIP(CTextOutSIP& out, const CTextViaSIP* via);
bool WriteChallengeSIP(CTextOutSIP& out, const CTextChallengeSIP* challenge);
bool WriteCredSIP(CTextOutSIP& out, const CTextCredSIP* cred);
bool WriteAuthInfoSIP(CTextOutSIP& out, const CTextAuthInfoSIP* info);

// Record builders and list operations for the header setters.
int InitCallIdSIP(CTextCallIdSIP** out, CTextMsgSIP* h);
int InitCredSIP(CTextCredSIP** out, CTextMsgSIP* h);
void ClearViaListSIP(CTextTreeSIP* tree);
