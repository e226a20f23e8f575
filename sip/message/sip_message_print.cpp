#include <algorithm>
#include <cstring>
#include <string>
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
using ElementWriter = bool (*)(CTextOutSIP&, const T*);

// "Name: element" CR LF, once per element.
template <class T>
bool WriteEach(CTextOutSIP& o, sv name, const CTextListSIP& list, ElementWriter<T> write) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        o.Append(name);
        if (!write(o, static_cast<const T*>(n->element))) return false;
        o.Append("\r\n");
    }
    return o.Ok();
}

// An Authentication-Info whose parameters were all unknown to the reader holds nothing
// that can be written back; it is left out instead of making the whole message unprintable.
bool HasAuthInfoFields(const CTextAuthInfoSIP* a) {
    return a && (a->qop || a->nextnonce || a->rspauth || a->cnonce || a->nc);
}

bool WriteAuthInfo(CTextOutSIP& o, sv name, const CTextListSIP& list) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        const auto* info = static_cast<const CTextAuthInfoSIP*>(n->element);
        if (!HasAuthInfoFields(info)) continue;
        o.Append(name);
        if (!WriteAuthInfoSIP(o, info)) return false;
        o.Append("\r\n");
    }
    return o.Ok();
}

bool IsBlankText(const char* text, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!IsBlankSIP(text[i])) return false;
    return true;
}

// "Name: a, b, c" CR LF, one line for the whole list.
template <class T>
bool WriteJoined(CTextOutSIP& o, sv name, const CTextListSIP& list, ElementWriter<T> write) {
    if (!list.first) return o.Ok();
    o.Append(name);
    bool written = false;
    // The last blank element, written only when nothing else is.
    std::string blank;
    bool sawBlank = false;
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        const size_t mark = o.Length();
        if (written) o.Append(", ");
        const size_t at = o.Length();
        if (!write(o, static_cast<const T*>(n->element))) return false;
        // A blank element (an empty Accept) is written only alone: beside others it would
        // leave an empty piece between commas, which no reader accepts.
        if (IsBlankText(o.Data() + at, o.Length() - at)) {
            blank.assign(o.Data() + at, o.Length() - at);
            sawBlank = true;
            o.Truncate(mark);
            continue;
        }
        written = true;
    }
    if (!written && sawBlank) o.Append(blank);
    o.Append("\r\n");
    return o.Ok();
}

template <class T>
bool WriteSingle(CTextOutSIP& o, sv name, const T* element, ElementWriter<T> write) {
    if (!element) return o.Ok();
    o.Append(name);
    if (!write(o, element)) return false;
    return o.Append("\r\n");
}

bool WritePlainText(CTextOutSIP& o, const char* text) {
    return text && o.AppendText(text);
}

bool WriteStartLine(CTextOutSIP& o, const CTextTreeSIP* tree) {
    if (!tree) return false;
    const char* version = tree->version ? tree->version : "SIP/2.0";
    if (tree->method) {
        if (!*tree->method || !tree->requestUri) return false;
        o.AppendText(tree->method);
        o.Append(' ');
        if (!WriteUriSIP(o, tree->requestUri)) return false;
        o.Append(' ');
        return o.AppendText(version);
    }
    if (tree->statusCode < 100 || tree->statusCode > 699) return false;
    // A response is never held back for want of a phrase: the usual one stands in.
    const char* reason = tree->reasonPhrase ? tree->reasonPhrase : StandardReasonPhraseSIP(tree->statusCode);
    o.AppendText(version);
    char* code = o.Extend(5);
    if (!code) return false;
    const int status = tree->statusCode;
    code[0] = ' ';
    code[1] = static_cast<char>('0' + status / 100);
    code[2] = static_cast<char>('0' + status / 10 % 10);
    code[3] = static_cast<char>('0' + status % 10);
    code[4] = ' ';
    return o.AppendText(reason);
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

bool WriteBodies(CTextOutSIP& o, const CTextTreeSIP* tree, sv boundary) {
    for (CTextNodeSIP* n = tree->bodies.first; n; n = n->next) {
        if (!boundary.empty()) {
            o.Append("\r\n--");
            o.Append(boundary);
            o.Append("\r\n");
        }
        if (PrintBodyPartSIP(static_cast<const CTextBodySIP*>(n->element), o, nullptr) != 0) return false;
    }
    if (!boundary.empty() && tree->bodies.first) {
        o.Append("\r\n--");
        o.Append(boundary);
        o.Append("--\r\n");
    }
    return o.Ok();
}

// Columns after "Content-Length:" kept for the count. The count is right-aligned in them,
// so texts stay as peers have seen them; a count of seven digits or more is written after
// one space and moves the bodies along.
constexpr size_t kLengthColumns = 6;

// Writes the body count into the columns at `at`, which the head's Content-Length line
// kept for it, the bodies following from `bodyStart`.
bool PatchContentLength(CTextOutSIP& o, size_t at, size_t bodyStart) {
    const size_t count = o.Length() - bodyStart;
    char digits[24];
    size_t n = 0;
    for (size_t v = count;; v /= 10) {
        digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
        if (v < 10) break;
    }
    const char* first = digits + sizeof digits - n;
    if (n <= kLengthColumns) {
        char* columns = o.Data() + at;
        std::memset(columns, ' ', kLengthColumns - n);
        std::memcpy(columns + kLengthColumns - n, first, n);
        return true;
    }
    // " " and the digits take more room than was kept: the rest moves along.
    const size_t extra = n + 1 - kLengthColumns;
    const size_t tail = o.Length() - at - kLengthColumns;
    if (!o.Extend(extra)) return false;
    char* columns = o.Data() + at;
    std::memmove(columns + kLengthColumns + extra, columns + kLengthColumns, tail);
    columns[0] = ' ';
    std::memcpy(columns + 1, first, n);
    return true;
}

bool WriteHeaders(CTextOutSIP& o, const CTextTreeSIP* t) {
    return WriteEach<CTextViaSIP>(o, "Via: ", t->via, WriteViaSIP) &&
           WriteEach<CTextAddrSIP>(o, "Record-Route: ", t->recordRoute, WriteAddrSIP) &&
           WriteEach<CTextAddrSIP>(o, "Route: ", t->route, WriteAddrSIP) &&
           WriteSingle<CTextAddrSIP>(o, "From: ", t->from, WriteAddrSIP) &&
           WriteSingle<CTextAddrSIP>(o, "To: ", t->to, WriteAddrSIP) &&
           WriteSingle<CTextCallIdSIP>(o, "Call-ID: ", t->callId, WriteCallIdSIP) &&
           WriteSingle<CTextCSeqSIP>(o, "CSeq: ", t->cseq, WriteCSeqSIP) &&
           WriteEach<CTextAddrSIP>(o, "Contact: ", t->contact, WriteContactSIP) &&
           WriteEach<CTextCredSIP>(o, "Authorization: ", t->authorization, WriteCredSIP) &&
           WriteEach<CTextChallengeSIP>(o, "WWW-Authenticate: ", t->wwwAuthenticate, WriteChallengeSIP) &&
           WriteEach<CTextChallengeSIP>(o, "Proxy-Authenticate: ", t->proxyAuthenticate, WriteChallengeSIP) &&
           WriteEach<CTextCredSIP>(o, "Proxy-Authorization: ", t->proxyAuthorization, WriteCredSIP) &&
           WriteEach<CTextParamSIP>(o, "", t->otherHeaders, WriteOtherHeaderSIP) &&
           WriteJoined<char>(o, "Allow: ", t->allow, WritePlainText) &&
           WriteSingle<CTextMediaTypeSIP>(o, "Content-Type: ", t->contentType, WriteMediaTypeSIP) &&
           WriteJoined<char>(o, "Content-Encoding: ", t->contentEncoding, WritePlainText) &&
           WriteSingle<char>(o, "Mime-Version: ", t->mimeVersion, WritePlainText) &&
           WriteEach<CTextInfoSIP>(o, "Call-Info: ", t->callInfo, WriteInfoSIP) &&
           WriteEach<CTextInfoSIP>(o, "Alert-Info: ", t->alertInfo, WriteInfoSIP) &&
           WriteEach<CTextInfoSIP>(o, "Error-Info: ", t->errorInfo, WriteInfoSIP) &&
           WriteJoined<CTextMediaTypeSIP>(o, "Accept: ", t->accept, WriteAcceptSIP) &&
           WriteJoined<CTextTokenSIP>(o, "Accept-Encoding: ", t->acceptEncoding, WriteTokenSIP) &&
           WriteJoined<CTextTokenSIP>(o, "Accept-Language: ", t->acceptLanguage, WriteTokenSIP) &&
           WriteAuthInfo(o, "Authentication-Info: ", t->authenticationInfo) &&
           WriteAuthInfo(o, "Proxy-Authentication-Info: ", t->proxyAuthenticationInfo);
}

}  // namespace

int PrintBodyPartSIP(const CTextBodySIP* part, CTextOutSIP& o, CTextMsgSIP*) {
    if (!part || !part->bytes || part->length == 0) return -1;
    const size_t before = o.Length();
    if (part->contentType) {
        o.Append("content-type: ");
        if (!WriteMediaTypeSIP(o, part->contentType)) return -1;
        o.Append("\r\n");
    }
    for (CTextNodeSIP* n = part->headers.first; n; n = n->next) {
        if (!WriteOtherHeaderSIP(o, static_cast<const CTextParamSIP*>(n->element))) return -1;
        o.Append("\r\n");
    }
    if (o.Length() != before) o.Append("\r\n");
    o.Append(sv(part->bytes, static_cast<size_t>(part->length)));
    return o.Ok() ? 0 : -1;
}

int PrintStartLineSIP(const CTextTreeSIP* tree, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteStartLine, tree, out, h, 256);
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
    sv boundary;
    size_t bodyBytes = 0;
    if (tree->bodies.first) {
        // Without bodies the boundary is never written, so it cannot keep the message back.
        if (!BoundaryOf(tree, &boundary)) return -1;
        for (CTextNodeSIP* n = tree->bodies.first; n; n = n->next)
            if (const auto* b = static_cast<const CTextBodySIP*>(n->element))
                bodyBytes += static_cast<size_t>(std::min<uint64_t>(b->length, kTextArenaMaxSIP)) + 256;
    }
    // One buffer for the whole message: the head, then the bodies after it, whose length is
    // written into the columns the Content-Length line kept.
    CTextOutSIP o(h, kPrintStart + std::min(bodyBytes, kTextArenaMaxSIP / 2));
    if (!WriteStartLine(o, tree)) return -1;
    o.Append("\r\n");
    if (!WriteHeaders(o, tree)) return -1;
    if (!tree->bodies.first) {
        o.Append("Content-Length: 0\r\n\r\n");
    } else {
        o.Append("Content-Length:");
        const size_t columns = o.Length();
        o.Append(sv("      \r\n\r\n", kLengthColumns + 4));
        const size_t bodyStart = o.Length();
        if (!WriteBodies(o, tree, boundary) || !PatchContentLength(o, columns, bodyStart)) return -1;
    }
    if (!o.Ok() || o.Length() > INT32_MAX) return -1;

    // The printed text is also the one the tree keeps: a later print of the unchanged tree
    // hands out a copy of it.
    tree->keptLength = static_cast<int32_t>(o.Length());
    tree->keptText = o.Take();
    tree->printState = kTextTreePrintedSIP;
    *text = tree->keptText;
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
