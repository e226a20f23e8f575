#include <cstdio>
#include <cstring>
#include <string_view>

#include "sip/message/other_headers.h"
#include "sip/message/sip_message_codec.h"

namespace {

using sv = std::string_view;

// Most messages fit at once; longer ones grow the buffer by doubling, so a sender's long
// Via or Record-Route list costs linear time.
constexpr size_t kPrintStart = 4000;
constexpr size_t kBoundaryMax = 70;

template <class T>
using ElementPrinter = int (*)(const T*, char**, CTextMsgSIP*);

// "Name: element" CR LF, once per element.
template <class T>
bool WriteEach(CTextOutSIP& o, const char* name, const CTextListSIP& list, ElementPrinter<T> print,
               CTextMsgSIP* h) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        char* text;
        if (print(static_cast<const T*>(n->element), &text, h) != 0) return false;
        o.AppendText(name);
        o.AppendText(text);
        o.Append("\r\n");
    }
    return o.Ok();
}

// An Authentication-Info whose parameters were all unknown to the reader holds nothing
// that can be written back; it is left out instead of making the whole message unprintable.
bool HasAuthInfoFields(const CTextAuthInfoSIP* a) {
    return a && (a->qop || a->nextnonce || a->rspauth || a->cnonce || a->nc);
}

bool WriteAuthInfo(CTextOutSIP& o, const char* name, const CTextListSIP& list, CTextMsgSIP* h) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        const auto* info = static_cast<const CTextAuthInfoSIP*>(n->element);
        if (!HasAuthInfoFields(info)) continue;
        char* text;
        if (PrintAuthInfoSIP(info, &text, h) != 0) return false;
        o.AppendText(name);
        o.AppendText(text);
        o.Append("\r\n");
    }
    return o.Ok();
}

// "Name: a, b, c" CR LF, one line for the whole list.
template <class T>
bool WriteJoined(CTextOutSIP& o, const char* name, const CTextListSIP& list, ElementPrinter<T> print,
                 CTextMsgSIP* h) {
    if (!list.first) return o.Ok();
    o.AppendText(name);
    bool written = false;
    const char* blank = nullptr;
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        char* text;
        if (print(static_cast<const T*>(n->element), &text, h) != 0) return false;
        // A blank element (an empty Accept) is written only alone: beside others it would
        // leave an empty piece between commas, which no reader accepts.
        if (TrimViewSIP(text).empty()) {
            blank = text;
            continue;
        }
        if (written) o.Append(", ");
        o.AppendText(text);
        written = true;
    }
    if (!written && blank) o.AppendText(blank);
    o.Append("\r\n");
    return o.Ok();
}

template <class T>
bool WriteSingle(CTextOutSIP& o, const char* name, const T* element, ElementPrinter<T> print,
                 CTextMsgSIP* h) {
    if (!element) return o.Ok();
    char* text;
    if (print(element, &text, h) != 0) return false;
    o.AppendText(name);
    o.AppendText(text);
    o.Append("\r\n");
    return o.Ok();
}

int PrintPlainText(const char* text, char** out, CTextMsgSIP*) {
    if (!text) return -1;
    *out = const_cast<char*>(text);
    return 0;
}

bool WriteStartLine(CTextOutSIP& o, const CTextTreeSIP* tree, CTextMsgSIP* h) {
    const char* version = tree->version ? tree->version : "SIP/2.0";
    if (tree->method) {
        if (!*tree->method || !tree->requestUri) return false;
        char* uri;
        if (PrintUriTextSIP(tree->requestUri, &uri, h) != 0) return false;
        o.AppendText(tree->method);
        o.Append(' ');
        o.AppendText(uri);
        o.Append(' ');
        o.AppendText(version);
        return o.Ok();
    }
    if (tree->statusCode < 100 || tree->statusCode > 699) return false;
    // A response is never held back for want of a phrase: the usual one stands in.
    const char* reason = tree->reasonPhrase ? tree->reasonPhrase : StandardReasonPhraseSIP(tree->statusCode);
    char code[8];
    std::snprintf(code, sizeof code, " %03d ", static_cast<int>(tree->statusCode));
    o.AppendText(version);
    o.AppendText(code);
    o.AppendText(reason);
    return o.Ok();
}

// The boundary of a multipart body, without quotes; empty when the bodies are written one
// after the other. False when the boundary cannot be used.
bool BoundaryOf(const CTextTreeSIP* tree, sv* boundary) {
    *boundary = sv();
    const CTextMediaTypeSIP* type = tree->contentType;
    if (!type || !type->type || !EqualNoCaseSIP(type->type, "multipart")) return true;
    const CTextParamSIP* b = FindTextParamSIP(&type->params, "boundary");
    if (!b || !b->value) return true;
    sv v(b->value);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    if (v.size() > kBoundaryMax) return false;
    *boundary = v;
    return true;
}

bool WriteBodies(CTextOutSIP& o, const CTextTreeSIP* tree, CTextMsgSIP* h) {
    // Without bodies the boundary is never written, so it cannot keep the message back.
    if (!tree->bodies.first) return o.Ok();
    sv boundary;
    if (!BoundaryOf(tree, &boundary)) return false;
    for (CTextNodeSIP* n = tree->bodies.first; n; n = n->next) {
        if (!boundary.empty()) {
            o.Append("\r\n--");
            o.Append(boundary);
            o.Append("\r\n");
        }
        if (PrintBodyPartSIP(static_cast<const CTextBodySIP*>(n->element), o, h) != 0) return false;
    }
    if (!boundary.empty() && tree->bodies.first) {
        o.Append("\r\n--");
        o.Append(boundary);
        o.Append("--\r\n");
    }
    return o.Ok();
}

// The Content-Length line with the head's empty line. The count is right-aligned in the
// same columns as five reserved spaces would give, so texts stay as peers have seen them;
// a count of seven digits or more is written plainly.
void WriteContentLength(CTextOutSIP& o, size_t count, bool hasBodies) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%zu", count);
    if (!hasBodies) {
        o.Append("Content-Length: 0\r\n\r\n");
        return;
    }
    o.Append("Content-Length:");
    if (n <= 5) o.Append(sv("      ", static_cast<size_t>(6 - n)));
    if (n >= 7) o.Append(' ');
    o.Append(sv(digits, static_cast<size_t>(n)));
    o.Append("\r\n\r\n");
}

bool WriteHeaders(CTextOutSIP& o, const CTextTreeSIP* t, CTextMsgSIP* h) {
    return WriteEach<CTextViaSIP>(o, "Via: ", t->via, PrintViaSIP, h) &&
           WriteEach<CTextAddrSIP>(o, "Record-Route: ", t->recordRoute, PrintAddrSIP, h) &&
           WriteEach<CTextAddrSIP>(o, "Route: ", t->route, PrintAddrSIP, h) &&
           WriteSingle<CTextAddrSIP>(o, "From: ", t->from, PrintAddrSIP, h) &&
           WriteSingle<CTextAddrSIP>(o, "To: ", t->to, PrintAddrSIP, h) &&
           WriteSingle<CTextCallIdSIP>(o, "Call-ID: ", t->callId, PrintCallIdSIP, h) &&
           WriteSingle<CTextCSeqSIP>(o, "CSeq: ", t->cseq, PrintCSeqSIP, h) &&
           WriteEach<CTextAddrSIP>(o, "Contact: ", t->contact, PrintContactSIP, h) &&
           WriteEach<CTextCredSIP>(o, "Authorization: ", t->authorization, PrintCredSIP, h) &&
           WriteEach<CTextChallengeSIP>(o, "WWW-Authenticate: ", t->wwwAuthenticate, PrintChallengeSIP, h) &&
           WriteEach<CTextChallengeSIP>(o, "Proxy-Authenticate: ", t->proxyAuthenticate, PrintChallengeSIP,
                                        h) &&
           WriteEach<CTextCredSIP>(o, "Proxy-Authorization: ", t->proxyAuthorization, PrintCredSIP, h) &&
           WriteEach<CTextParamSIP>(o, "", t->otherHeaders, PrintOtherHeaderSIP, h) &&
           WriteJoined<char>(o, "Allow: ", t->allow, PrintPlainText, h) &&
           WriteSingle<CTextMediaTypeSIP>(o, "Content-Type: ", t->contentType, PrintMediaTypeSIP, h) &&
           WriteJoined<char>(o, "Content-Encoding: ", t->contentEncoding, PrintPlainText, h) &&
           WriteSingle<char>(o, "Mime-Version: ", t->mimeVersion, PrintPlainText, h) &&
           WriteEach<CTextInfoSIP>(o, "Call-Info: ", t->callInfo, PrintInfoSIP, h) &&
           WriteEach<CTextInfoSIP>(o, "Alert-Info: ", t->alertInfo, PrintInfoSIP, h) &&
           WriteEach<CTextInfoSIP>(o, "Error-Info: ", t->errorInfo, PrintInfoSIP, h) &&
           WriteJoined<CTextMediaTypeSIP>(o, "Accept: ", t->accept, PrintAcceptSIP, h) &&
           WriteJoined<CTextTokenSIP>(o, "Accept-Encoding: ", t->acceptEncoding, PrintTokenSIP, h) &&
           WriteJoined<CTextTokenSIP>(o, "Accept-Language: ", t->acceptLanguage, PrintTokenSIP, h) &&
           WriteAuthInfo(o, "Authentication-Info: ", t->authenticationInfo, h) &&
           WriteAuthInfo(o, "Proxy-Authentication-Info: ", t->proxyAuthenticationInfo, h);
}

}  // namespace

int PrintBodyPartSIP(const CTextBodySIP* part, CTextOutSIP& o, CTextMsgSIP* h) {
    if (!part || !part->bytes || part->length == 0) return -1;
    const size_t before = o.Length();
    if (part->contentType) {
        char* type;
        if (PrintMediaTypeSIP(part->contentType, &type, h) != 0) return -1;
        o.Append("content-type: ");
        o.AppendText(type);
        o.Append("\r\n");
    }
    for (CTextNodeSIP* n = part->headers.first; n; n = n->next) {
        char* line;
        if (PrintOtherHeaderSIP(static_cast<const CTextParamSIP*>(n->element), &line, h) != 0) return -1;
        o.AppendText(line);
        o.Append("\r\n");
    }
    if (o.Length() != before) o.Append("\r\n");
    o.Append(sv(part->bytes, static_cast<size_t>(part->length)));
    return o.Ok() ? 0 : -1;
}

int PrintStartLineSIP(const CTextTreeSIP* tree, char** out, CTextMsgSIP* h) {
    if (!out) return -1;
    *out = nullptr;
    if (!tree) return -1;
    CTextOutSIP o(h, 256);
    if (!WriteStartLine(o, tree, h)) return -1;
    *out = o.Take();
    return *out ? 0 : -1;
}

int PrintMessageSIP(CTextTreeSIP* tree, char** text, int32_t* length, CTextMsgSIP* h) {
    if (!text) return -1;
    *text = nullptr;
    if (!tree) return -1;
    if (tree->printState == kTextTreePrintedSIP && tree->keptText) {
        *text = TextArenaCopyN(tree->keptText, static_cast<size_t>(tree->keptLength), h);
        if (*text && length) *length = tree->keptLength;
        return *text ? 0 : -1;
    }
    // The bodies go first into a buffer of their own, so that the head can carry their
    // exact length without writing over text already written.
    CTextOutSIP body(h, 256);
    if (!WriteBodies(body, tree, h)) return -1;

    CTextOutSIP o(h, kPrintStart + body.Length());
    if (!WriteStartLine(o, tree, h)) return -1;
    o.Append("\r\n");
    if (!WriteHeaders(o, tree, h)) return -1;
    WriteContentLength(o, body.Length(), tree->bodies.first != nullptr);
    o.Append(sv(body.Data(), body.Length()));
    if (!o.Ok() || o.Length() > INT32_MAX) return -1;

    tree->keptText = TextArenaCopyN(o.Data(), o.Length(), h);
    if (!tree->keptText) return -1;
    tree->keptLength = static_cast<int32_t>(o.Length());
    tree->printState = kTextTreePrintedSIP;
    *text = o.Take();
    if (length) *length = tree->keptLength;
    return 0;
}

const char* StandardReasonPhraseSIP(int code) {
    struct Phrase {
        int code;
        const char* text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Trying"},
        {180, "Ringing"},
        {181, "Call Is Being Forwarded"},
        {182, "Queued"},
        {183, "Session Progress"},
        {199, "Early Dialog Terminated"},
        {200, "OK"},
        {202, "Accepted"},
        {204, "No Notification"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Moved Temporarily"},
        {305, "Use Proxy"},
        {380, "Alternative Service"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {410, "Gone"},
        {412, "Conditional Request Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Unsupported URI Scheme"},
        {417, "Unknown Resource-Priority"},
        {420, "Bad Extension"},
        {421, "Extension Required"},
        {422, "Session Interval Too Small"},
        {423, "Interval Too Brief"},
        {428, "Use Identity Header"},
        {429, "Provide Referrer Identity"},
        {430, "Flow Failed"},
        {433, "Anonymity Disallowed"},
        {436, "Bad Identity-Info"},
        {437, "Unsupported Certificate"},
        {438, "Invalid Identity Header"},
        {439, "First Hop Lacks Outbound Support"},
        {440, "Max-Breadth Exceeded"},
        {469, "Bad Info Package"},
        {470, "Consent Needed"},
        {480, "Temporarily Unavailable"},
        {481, "Call/Transaction Does Not Exist"},
        {482, "Loop Detected"},
        {483, "Too Many Hops"},
        {484, "Address Incomplete"},
        {485, "Ambiguous"},
        {486, "Busy Here"},
        {487, "Request Terminated"},
        {488, "Not Acceptable Here"},
        {489, "Bad Event"},
        {491, "Request Pending"},
        {493, "Undecipherable"},
        {494, "Security Agreement Required"},
        {500, "Server Internal Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Server Time-out"},
        {505, "Version Not Supported"},
        {513, "Message Too Large"},
        {555, "Push Notification Service Not Supported"},
        {580, "Precondition Failure"},
        {600, "Busy Everywhere"},
        {603, "Decline"},
        {604, "Does Not Exist Anywhere"},
        {606, "Not Acceptable"},
        {607, "Unwanted"},
        {608, "Rejected"},
    };
    for (const Phrase& p : kPhrases)
        if (p.code == code) return p.text;
    static constexpr const char* kClasses[] = {"Provisional",    "Successful",     "Redirection",
                                               "Client Failure", "Server Failure", "Global Failure"};
    if (code >= 100 && code <= 699) return kClasses[code / 100 - 1];
    return "Unknown";
}
