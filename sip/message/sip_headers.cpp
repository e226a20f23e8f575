/*
 * Reads and writes the headers of a SIP message through its parsed tree, and does the same for
 * single header values that belong to no message. Setters create the tree on demand and hand the
 * caller's text to the codec's parsers, with memory from the message's own text area; getters
 * print or copy tree fields into the caller's strings. Headers without a tree field of their own
 * go by name through AddNamed and GetNamed. The free operations run the same codec on a scratch
 * area on the stack, so their results have to be copied out before they return.
 */
#include "sip/message/sip_headers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/kez_string.h"
#include "runtime/plain_text.h"
#include "runtime/string_list.h"
#include "sip/message/header_codec.h"
#include "sip/message/other_headers.h"
#include "sip/message/sip_message_codec.h"
#include "sip/message/uri_codec.h"

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

// The 4096-byte area in which a free operation parses or builds one header value.
struct CScratchSIP {
    // What is parsed or built through h dies with this struct, so callers copy results into their
    // own strings first. The arena calls report failure with null or a non-zero code, which has to
    // be tested after each step.
    alignas(16) uint8_t area[kTextAreaQuickSIP];
    CTextMsgSIP h{area, kTextAreaQuickSIP};
};

// A string_view or std::string must not be built from a null pointer, so an absent text is read as
// an empty one.
const char* Text(const char* t) {
    return t ? t : "";
}

bool IsEmpty(const char* t) {
    return !t || !*t;
}

// Texts from callers end up on a header line as they are: a line break inside one would
// start a header of the caller's choosing.
bool HasLineBreak(const char* t) {
    // Null counts as having no line break, so optional arguments can be tested without a check of
    // their own.
    return t && std::strpbrk(t, "\r\n") != nullptr;
}

// Null empties the target instead of leaving its former value, so an absent field cannot be
// mistaken for one from an earlier call.
void Assign(CSysStringA& out, const char* t) {
    if (t)
        out.AssignText(t);
    else
        out.Empty();
}

// A value with every leading and trailing double quote removed.
void AssignUnquoted(CSysStringA& out, const char* t) {
    // The value "alice" in quotes comes out as alice. Both loops test for emptiness because a
    // value made of nothing but quotes is used up by the first one. Backslash escapes inside the
    // value stay as they are.
    sv v(Text(t));
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // The shortened view has no terminator at its end, hence the copy by length.
    out.SetText(v.data(), static_cast<int>(v.size()));
}

// Null stands both for a parameter that is missing and for one without a value, so use
// FindTextParamSIP where the difference matters. The text returned still belongs to the list's
// area.
const char* ParamValue(const CTextListSIP& list, sv name) {
    const CTextParamSIP* p = FindTextParamSIP(&list, name);
    return p ? p->value : nullptr;
}

// A port that is missing, empty, unreadable or zero becomes the default. Where a caller must tell
// "none given" from the default, as in ParseUriTargetSIP, this helper is the wrong one.
int PortOf(const char* port) {
    if (IsEmpty(port)) return kDefaultPortSIP;
    const int v = ParsePortSIP(port);
    return v > 0 ? v : kDefaultPortSIP;
}

// Case-blind search; npos when absent.
size_t FindNoCase(sv text, sv what) {
    if (what.size() > text.size()) return npos;
    for (size_t i = 0; i + what.size() <= text.size(); ++i)
        if (EqualNoCaseSIP(text.substr(i, what.size()), what)) return i;
    return npos;
}

// The name-addr of any address text, parsed in the scratch area.
CTextAddrSIP* ParseBracketed(const char* text, CScratchSIP& s) {
    // BracketAddrSIP first brings bare URIs, tel numbers and service URNs into one form, so a
    // single parser serves them. The result outlives this local string, so it has to rest on the
    // scratch area alone.
    CSysStringA bracketed;
    if (!BracketAddrSIP(text, bracketed)) return nullptr;
    CTextAddrSIP* addr;
    if (InitAddrSIP(&addr, &s.h) != 0) return nullptr;
    // An address without a URI counts as a failure; callers therefore use addr->uri without
    // testing it.
    if (ParseAddrSIP(addr, bracketed.GetText(), &s.h) != 0 || !addr->uri) return nullptr;
    return addr;
}

// The strings are copies, but addr points into the scratch area given to ReadUriParts. It serves
// for the scheme and the parameters and is valid as long as that CScratchSIP lives.
struct UriParts {
    CSysStringA host, user, display;
    int port = kDefaultPortSIP;
    const CTextAddrSIP* addr = nullptr;
};

bool ReadUriParts(const char* text, CScratchSIP& s, UriParts& p) {
    const CTextAddrSIP* addr = ParseBracketed(text, s);
    if (!addr || !addr->uri->host) return false;
    p.addr = addr;
    p.host.AssignText(addr->uri->host);
    sv user(Text(addr->uri->user));
    // Parameters of the user part are cut off: "100;phone-context=x" gives "100". Without a
    // semicolon find returns npos and the whole text stays.
    user = user.substr(0, user.find(';'));
    p.user.SetText(user.data(), static_cast<int>(user.size()));
    AssignUnquoted(p.display, addr->display);
    p.port = PortOf(addr->uri->port);
    return true;
}

// Outputs are emptied before the input is looked at, so a failed call leaves no values from an
// earlier one. It follows that an input must not point into one of the output strings.
void EmptyAll(std::initializer_list<CSysStringA*> outs) {
    for (CSysStringA* o : outs) o->Empty();
}

// The head is fetched anew after each removal, so no pointer to a removed node is used.
void ClearList(CSysStringList& list) {
    while (list.GetHead()) list.RemoveAt(list.GetHead());
}

// A quoted display name: inner quotes and backslashes escaped, line breaks made spaces.
std::string QuoteDisplay(const char* display) {
    // The name Al "B" becomes "Al \"B\"". The display text must not be null; BuildAddr calls this
    // after testing for that.
    std::string q = "\"";
    for (const char* p = display; *p; ++p) {
        if (*p == '"' || *p == '\\') q += '\\';
        q += (*p == '\r' || *p == '\n') ? ' ' : *p;
    }
    q += '"';
    return q;
}

// The name-addr builders' common core; `scheme` keeps "sips" where the source had it.
bool BuildAddr(const char* scheme, const char* host, int port, const char* user, const char* display,
               const CSysStringList* names, const CSysStringList* values, CSysStringA& out) {
    // The output is emptied before the arguments are read, so none of them may point into it.
    out.Empty();
    // A line break in host or user is refused. One in the display name needs no test here, because
    // QuoteDisplay turns it into a space.
    if (IsEmpty(host) || HasLineBreak(host) || HasLineBreak(user)) return false;
    CScratchSIP s;
    CTextUriSIP* uri;
    if (InitUriSIP(&uri, &s.h) != 0) return false;
    uri->scheme = TextArenaCopy(scheme, &s.h);
    uri->host = TextArenaCopy(host, &s.h);
    if (!uri->scheme || !uri->host) return false;
    if (!IsEmpty(user) && !(uri->user = TextArenaCopy(user, &s.h))) return false;
    // Port 0 means that none is written. Other values are written as given, the default port
    // included, so a caller who wants that one left out has to pass 0.
    if (port != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", port);
        if (!(uri->port = TextArenaCopy(digits, &s.h))) return false;
    }
    if (names && values) {
        // Names and values belong together by position, and the walk ends with the shorter list. A
        // pair with an empty name is skipped whole, so the pairs after it still line up.
        const CSysStringListNode* n = names->GetHead();
        const CSysStringListNode* v = values->GetHead();
        for (; n && v; n = n->next, v = v->next) {
            if (n->text.IsEmpty()) continue;
            char* name = TextArenaCopy(n->text.GetText(), &s.h);
            // An empty value is passed on as null, the form of a parameter that has a name alone,
            // such as "lr". Null is thus a failure only when there was text to copy, which the
            // next test sorts out.
            char* value = v->text.IsEmpty() ? nullptr : TextArenaCopy(v->text.GetText(), &s.h);
            if (!name || (!v->text.IsEmpty() && !value)) return false;
            if (AddTextParamSIP(&uri->params, name, value, &s.h) != 0) return false;
        }
    }
    char* printed;
    if (PrintUriTextSIP(uri, &printed, &s.h) != 0) return false;
    std::string result;
    // The angle brackets are written even without a display name: outside them the URI's
    // parameters would be read as parameters of the header.
    if (!IsEmpty(display)) result = QuoteDisplay(display) + " ";
    result += "<";
    result += printed;
    result += ">";
    out.AssignText(result.c_str());
    return true;
}

// Whatever is not "sips", a missing scheme or a null address included, is taken as "sip". The
// result is a literal, so it stays valid after the scratch area is gone.
const char* SchemeOf(const CTextAddrSIP* addr) {
    return addr && addr->uri && addr->uri->scheme && EqualNoCaseSIP(addr->uri->scheme, "sips") ? "sips"
                                                                                               : "sip";
}

// Appends to both lists without emptying them. A null value is stored as empty text so that the
// lists stay equally long, and BuildAddr turns it back into a parameter without a value.
void CopyList(const CTextListSIP& list, CSysStringList& names, CSysStringList& values) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name) continue;
        names.AddTail(p->name);
        values.AddTail(Text(p->value));
    }
}

// One value of a ";name=value" parameter inside `text`, up to the next ";" (or the ">"
// that closes a URI, or the end).
void ValueAfter(sv text, sv key, CSysStringA& out) {
    // The key includes its "=". For ";to-tag=ab;from-tag=cd" and "to-tag=" the match is at 1, the
    // rest is "ab;from-tag=cd", and the cut at the semicolon leaves "ab". A missing key leaves the
    // output empty.
    out.Empty();
    const size_t at = FindNoCase(text, key);
    if (at == npos) return;
    sv v = text.substr(at + key.size());
    v = v.substr(0, FindAnyOfSIP(v, ";>"));
    out.SetText(v.data(), static_cast<int>(v.size()));
}

// The cast is unchecked, so T has to be the type the list really holds. An empty list succeeds;
// the first element that does not print ends the walk with false and leaves the earlier texts in
// the output.
template <class T>
bool PrintEach(const CTextListSIP& list, int (*print)(const T*, char**, CTextMsgSIP*), CTextMsgSIP* h,
               CSysStringList& out) {
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        char* text;
        if (print(static_cast<const T*>(n->element), &text, h) != 0) return false;
        out.AddTail(text);
    }
    return true;
}

bool ReadChallenge(const CTextListSIP& list, CSysStringA& realm, CSysStringA& nonce, CSysStringA& opaque,
                   CSysStringA& qop) {
    EmptyAll({&realm, &nonce, &opaque, &qop});
    // The first challenge of the list is read and further ones are not looked at.
    const auto* c = TextListAt<CTextChallengeSIP>(&list, 0);
    if (!c) return false;
    AssignUnquoted(realm, c->realm);
    AssignUnquoted(nonce, c->nonce);
    AssignUnquoted(opaque, c->opaque);
    // An offer such as "auth,auth-int" is reported as plain "auth". An absent qop leaves the
    // output empty, which makes the digest computation leave nc and cnonce empty too.
    if (!IsEmpty(c->qop)) qop.AssignText("auth");
    return true;
}

}  // namespace

// ---- whole messages --------------------------------------------------------------------

bool CTextMsgSIP::CreateTree() {
    // The pointer is reset first: the new tree replaces the former one and takes nothing over from
    // it.
    tree = nullptr;
    return InitTextTreeSIP(&tree, this) == 0;
}

bool CTextMsgSIP::EnsureTree() {
    // Lets a message be built from nothing by whichever setter comes first; a tree that already
    // exists is kept.
    return tree || CreateTree();
}

bool CTextMsgSIP::Parse(const char* text) {
    return text && Parse(text, std::strlen(text));
}

bool CTextMsgSIP::Parse(const char* text, size_t length) {
    // Missing or empty input is refused before CreateTree runs, so in that case the tree of an
    // earlier message survives.
    if (!text || length == 0 || !CreateTree()) return false;
    if (ParseMessageSIP(tree, text, length, this) == 0) return true;
    // A message that did not parse leaves no half-filled tree behind; the getters then answer as
    // for an object without a message.
    tree = nullptr;
    return false;
}

bool CTextMsgSIP::Print(const char** text, int32_t* length) {
    char* printed = nullptr;
    // Passing null for text is allowed when the caller wants just the length. The printed text
    // comes from this message's area and is not the caller's to free.
    if (!tree || PrintMessageSIP(tree, &printed, length, this) != 0) return false;
    if (text) *text = printed;
    return true;
}

bool CTextMsgSIP::Print(CSysStringA& out) {
    out.Empty();
    const char* text;
    int32_t length = 0;
    if (!Print(&text, &length)) return false;
    // The length is passed on because a body may hold zero bytes, at which a copy by terminator
    // would end.
    out.SetText(text, length);
    return true;
}

char* CTextMsgSIP::CopyText(const char* text) {
    return IsEmpty(text) ? nullptr : TextArenaCopy(text, this);
}

// ---- start line ------------------------------------------------------------------------

bool CTextMsgSIP::SetRequestUri(const char* text) {
    // Empty text means "nothing to set" and succeeds, leaving the message as it was. SetCallId,
    // SetCSeq, SetContact, SetContentType and AddNamed keep the same convention, so callers can
    // pass optional values straight through.
    if (IsEmpty(text)) return true;
    if (!EnsureTree()) return false;
    CTextUriSIP* uri;
    // The URI is parsed on its own and hooked into the tree after it succeeded, so text that does
    // not parse leaves the former request URI in place.
    if (InitUriSIP(&uri, this) != 0 || ParseUriTextSIP(uri, text, this) != 0) return false;
    tree->requestUri = uri;
    // A setter that writes to the tree itself has to report the change with this call.
    MarkTreeChangedSIP(tree);
    return true;
}

bool CTextMsgSIP::GetRequestUri(CSysStringA& out) {
    out.Empty();
    char* text;
    if (!tree || !tree->requestUri || PrintUriTextSIP(tree->requestUri, &text, this) != 0) return false;
    out.AssignText(text);
    return true;
}

bool CTextMsgSIP::SetMethod(const char* text) {
    // Here empty text is a failure, unlike in SetRequestUri: a start line cannot do without its
    // method.
    if (IsEmpty(text) || HasLineBreak(text) || !EnsureTree()) return false;
    if (!(tree->method = TextArenaCopy(text, this))) return false;
    MarkTreeChangedSIP(tree);
    return true;
}

bool CTextMsgSIP::GetMethod(CSysStringA& out) {
    out.Empty();
    if (!tree || !tree->method) return false;
    out.AssignText(tree->method);
    return true;
}

bool CTextMsgSIP::SetStatusCode(int code) {
    // SIP status codes run from 100 to 699. The range is tested before EnsureTree, so a refused
    // code does not create a tree.
    if (code < 100 || code > 699 || !EnsureTree()) return false;
    tree->statusCode = code;
    MarkTreeChangedSIP(tree);
    return true;
}

bool CTextMsgSIP::GetStatusCode(int& code) {
    // The number is handed out even when the result is false; without a tree it is 0.
    code = tree ? tree->statusCode : 0;
    return code >= 100 && code <= 699;
}

bool CTextMsgSIP::SetReasonPhrase(const char* text) {
    if (IsEmpty(text) || HasLineBreak(text) || !EnsureTree()) return false;
    if (!(tree->reasonPhrase = TextArenaCopy(text, this))) return false;
    MarkTreeChangedSIP(tree);
    return true;
}

bool CTextMsgSIP::GetReasonPhrase(CSysStringA& out) {
    // The result is true even without a tree or a phrase; a caller learns of the absence from the
    // empty output.
    Assign(out, tree ? tree->reasonPhrase : nullptr);
    return true;
}

// ---- headers with fields of their own --------------------------------------------------

bool CTextMsgSIP::SetCallId(const char* text) {
    if (IsEmpty(text)) return true;
    // A message has one Call-ID, so a second one is refused instead of replacing the first. The
    // order of the tests matters: EnsureTree has to succeed before tree->callId is read.
    return !HasLineBreak(text) && EnsureTree() && !tree->callId && ParseCallIdSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::GetCallId(CSysStringA& out) {
    out.Empty();
    char* text;
    if (!tree || !tree->callId || PrintCallIdSIP(tree->callId, &text, this) != 0) return false;
    out.AssignText(text);
    return true;
}

bool CTextMsgSIP::SetCSeq(const char* text) {
    if (IsEmpty(text)) return true;
    // As with the Call-ID, a CSeq that is already there is not replaced and the call fails.
    return !HasLineBreak(text) && EnsureTree() && !tree->cseq && ParseCSeqSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::GetCSeq(CSysStringA& value, CSysStringA& method, CSysStringA& number) {
    EmptyAll({&value, &method, &number});
    char* text;
    if (!tree || !tree->cseq || PrintCSeqSIP(tree->cseq, &text, this) != 0) return false;
    // The whole value is returned together with its two parts: "7 INVITE" gives the number "7" and
    // the method "INVITE".
    value.AssignText(text);
    return SplitCSeqSIP(text, method, number);
}

namespace {

bool SetAddrWithTag(CTextMsgSIP* m, int (*handler)(CTextTreeSIP*, const char*, CTextMsgSIP*),
                    const char* text, const char* tag) {
    // The tree must exist by now, which is why SetTo and SetFrom call EnsureTree first. The tag is
    // tested for line breaks as well, since it ends up on the same header line.
    if (IsEmpty(text) || HasLineBreak(text) || HasLineBreak(tag)) return false;
    std::string value = text;
    // The tag is joined as text before parsing: "<sip:bob@h>" with tag "a1" is parsed as
    // "<sip:bob@h>;tag=a1". Text that already carries a tag should come with an empty tag
    // argument.
    if (!IsEmpty(tag)) value += std::string(";tag=") + tag;
    return handler(m->tree, value.c_str(), m) == 0;
}

bool GetAddrWithTag(CTextMsgSIP* m, const CTextAddrSIP* addr, CSysStringA& text, CSysStringA& tag) {
    EmptyAll({&text, &tag});
    char* printed;
    if (!addr || PrintAddrSIP(addr, &printed, m) != 0) return false;
    text.AssignText(printed);
    // A missing tag is no failure and leaves the output empty, as in the To of a request that
    // opens a dialog.
    Assign(tag, ParamValue(addr->params, "tag"));
    return true;
}

}  // namespace

bool CTextMsgSIP::SetTo(const char* text, const char* tag) {
    return EnsureTree() && SetAddrWithTag(this, ParseToSIP, text, tag);
}

bool CTextMsgSIP::GetTo(CSysStringA& text, CSysStringA& tag) {
    return GetAddrWithTag(this, tree ? tree->to : nullptr, text, tag);
}

bool CTextMsgSIP::SetFrom(const char* text, const char* tag) {
    return EnsureTree() && SetAddrWithTag(this, ParseFromSIP, text, tag);
}

bool CTextMsgSIP::GetFrom(CSysStringA& text, CSysStringA& tag) {
    return GetAddrWithTag(this, tree ? tree->from : nullptr, text, tag);
}

bool CTextMsgSIP::SetContact(const char* text) {
    if (IsEmpty(text)) return true;
    if (HasLineBreak(text) || !EnsureTree()) return false;
    // The new contact replaces the old ones. The elements are discarded before the list is
    // emptied, because the list's nodes are the way to reach them.
    for (CTextNodeSIP* n = tree->contact.first; n; n = n->next)
        DiscardAddrSIP(static_cast<CTextAddrSIP*>(n->element));
    TextListDiscard(&tree->contact);
    // Marked before the parse, since the removal is a change in itself: the former contacts are
    // gone even when the new text turns out not to parse.
    MarkTreeChangedSIP(tree);
    return ParseContactSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::GetContact(CSysStringA& out) {
    out.Empty();
    // Just the first contact is reported, although the list can hold several.
    const auto* c = tree ? TextListAt<CTextAddrSIP>(&tree->contact, 0) : nullptr;
    char* text;
    if (!c || PrintContactSIP(c, &text, this) != 0) return false;
    out.AssignText(text);
    return true;
}

bool CTextMsgSIP::GetContactExpires(CSysStringA& out) {
    out.Empty();
    const auto* c = tree ? TextListAt<CTextAddrSIP>(&tree->contact, 0) : nullptr;
    // The binding's expiry is the Contact's own expires parameter; a URI parameter of that
    // name, or a longer name that ends in it, is something else.
    Assign(out, c ? ParamValue(c->params, "expires") : nullptr);
    return !out.IsEmpty();
}

bool CTextMsgSIP::ClearVias() {
    if (!EnsureTree()) return false;
    ClearViaListSIP(tree);
    return true;
}

bool CTextMsgSIP::AddVia(const char* text) {
    // A value that does not parse is left out; the others keep their order.
    return EnsureTree() && !IsEmpty(text) && !HasLineBreak(text) && ParseViaHeaderSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::SetViaList(const CSysStringList& list) {
    // The former Vias go first, so this replaces where AddVia adds. The result tells that the list
    // was replaced, not that each value was accepted.
    if (!ClearVias()) return false;
    for (const CSysStringListNode* n = list.GetHead(); n; n = n->next) AddVia(n->text.GetText());
    return true;
}

bool CTextMsgSIP::GetViaList(CSysStringList& list) {
    ClearList(list);
    // A tree without a Via succeeds with an empty list; a missing tree fails. The other list
    // getters answer in the same way.
    return tree && PrintEach<CTextViaSIP>(tree->via, PrintViaSIP, this, list);
}

bool CTextMsgSIP::AddRecordRoute(const char* text) {
    return EnsureTree() && !IsEmpty(text) && !HasLineBreak(text) &&
           ParseRecordRouteSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::AddRoute(const char* text) {
    return EnsureTree() && !IsEmpty(text) && !HasLineBreak(text) && ParseRouteSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::AddRecordRoutes(const CSysStringList& list) {
    if (!EnsureTree()) return false;
    // The order of the values describes the path through the proxies, so they are handed on in
    // list order. One that is refused is left out and does not change the result; AddRoutes works
    // alike.
    for (const CSysStringListNode* n = list.GetHead(); n; n = n->next) AddRecordRoute(n->text.GetText());
    return true;
}

bool CTextMsgSIP::AddRoutes(const CSysStringList& list) {
    if (!EnsureTree()) return false;
    for (const CSysStringListNode* n = list.GetHead(); n; n = n->next) AddRoute(n->text.GetText());
    return true;
}

bool CTextMsgSIP::GetRecordRouteList(CSysStringList& list) {
    ClearList(list);
    return tree && PrintEach<CTextAddrSIP>(tree->recordRoute, PrintAddrSIP, this, list);
}

bool CTextMsgSIP::AddAcceptValue(const char* text) {
    // Unlike a route, an empty value is not refused here but left to the parser: an Accept header
    // without a value has a meaning in SIP, namely that no body format is acceptable.
    return EnsureTree() && !HasLineBreak(text) && ParseAcceptSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::AddAccept(const CSysStringList& list) {
    if (!EnsureTree()) return false;
    bool ok = true;
    // The call stands before "&& ok" on purpose: the other way round, the first failure would keep
    // the remaining values from being tried.
    for (const CSysStringListNode* n = list.GetHead(); n; n = n->next)
        ok = AddAcceptValue(n->text.GetText()) && ok;
    return ok;
}

bool CTextMsgSIP::GetAcceptList(CSysStringList& list) {
    ClearList(list);
    return tree && PrintEach<CTextMediaTypeSIP>(tree->accept, PrintAcceptSIP, this, list);
}

bool CTextMsgSIP::AddAcceptEncodingValue(const char* text) {
    return EnsureTree() && !HasLineBreak(text) && ParseAcceptEncodingSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::AddAcceptEncoding(const CSysStringList& list) {
    if (!EnsureTree()) return false;
    bool ok = true;
    // Again the call comes first, so one bad value makes the result false without stopping the
    // rest.
    for (const CSysStringListNode* n = list.GetHead(); n; n = n->next)
        ok = AddAcceptEncodingValue(n->text.GetText()) && ok;
    return ok;
}

bool CTextMsgSIP::GetAcceptEncodingList(CSysStringList& list) {
    ClearList(list);
    return tree && PrintEach<CTextTokenSIP>(tree->acceptEncoding, PrintTokenSIP, this, list);
}

bool CTextMsgSIP::AddAllow() {
    // The methods are fixed text, so this list has to be kept in step with what the program
    // handles.
    return EnsureTree() &&
           ParseAllowSIP(
               tree, "ACK, INFO, BYE, CANCEL, INVITE, NOTIFY, OPTIONS, REFER, REGISTER, MESSAGE, SUBSCRIBE",
               this) == 0;
}

bool CTextMsgSIP::SetContentType(const char* text) {
    if (IsEmpty(text)) return true;
    // Success of the parser is not enough here: the field has to be filled as well before the call
    // reports true.
    return !HasLineBreak(text) && EnsureTree() && ParseContentTypeSIP(tree, text, this) == 0 &&
           tree->contentType;
}

bool CTextMsgSIP::GetContentType(CSysStringA& out) {
    out.Empty();
    char* text;
    if (!tree || !tree->contentType || PrintMediaTypeSIP(tree->contentType, &text, this) != 0) return false;
    out.AssignText(text);
    return true;
}

bool CTextMsgSIP::SetBody(const char* text) {
    // This form measures up to the first zero byte; a body that may contain one needs the form
    // with a length.
    return IsEmpty(text) || SetBody(text, std::strlen(text));
}

bool CTextMsgSIP::SetBody(const char* bytes, size_t length) {
    // An empty body is "nothing to add" and succeeds. Line breaks are not tested, because a body
    // does not stand on a header line.
    if (!bytes || length == 0) return true;
    return EnsureTree() && AddBodySIP(tree, bytes, length, this) == 0;
}

bool CTextMsgSIP::GetBody(CSysStringA& out) {
    out.Empty();
    const auto* b = tree ? TextListAt<CTextBodySIP>(&tree->bodies, 0) : nullptr;
    if (!b || !b->bytes) return false;
    out.SetText(b->bytes, static_cast<int>(b->length));
    return true;
}

bool CTextMsgSIP::SetCredentials(const char* authorization, const char* proxyAuthorization) {
    if (!EnsureTree()) return false;
    // Proxy credentials come first: when both texts are given, the other one is not looked at.
    // With neither, the call succeeds and adds nothing.
    if (!IsEmpty(proxyAuthorization))
        return !HasLineBreak(proxyAuthorization) &&
               ParseProxyAuthorizationSIP(tree, proxyAuthorization, this) == 0;
    if (!IsEmpty(authorization))
        return !HasLineBreak(authorization) && ParseAuthorizationSIP(tree, authorization, this) == 0;
    return true;
}

bool CTextMsgSIP::HasAuthorization() {
    return tree && tree->authorization.count > 0;
}

bool CTextMsgSIP::GetCredentials(CSysStringA& user, CSysStringA& realm, CSysStringA& nonce, CSysStringA& uri,
                                 CSysStringA& response) {
    EmptyAll({&user, &realm, &nonce, &uri, &response});
    // Reads the first Authorization header; credentials meant for a proxy are not considered. The
    // values come without their surrounding quotes, ready to compare with a digest computed from
    // plain text.
    const auto* c = tree ? TextListAt<CTextCredSIP>(&tree->authorization, 0) : nullptr;
    if (!c) return false;
    AssignUnquoted(user, c->username);
    AssignUnquoted(realm, c->realm);
    AssignUnquoted(nonce, c->nonce);
    AssignUnquoted(uri, c->uri);
    AssignUnquoted(response, c->response);
    return true;
}

bool CTextMsgSIP::SetWwwAuthenticate(const char* text) {
    if (IsEmpty(text)) return true;
    return !HasLineBreak(text) && EnsureTree() && ParseWwwAuthenticateSIP(tree, text, this) == 0;
}

bool CTextMsgSIP::GetWwwChallenge(CSysStringA& realm, CSysStringA& nonce, CSysStringA& opaque,
                                  CSysStringA& qop) {
    // ReadChallenge empties the outputs itself, but without a tree there is no list to give it, so
    // that case is dealt with here.
    if (!tree) {
        EmptyAll({&realm, &nonce, &opaque, &qop});
        return false;
    }
    return ReadChallenge(tree->wwwAuthenticate, realm, nonce, opaque, qop);
}

bool CTextMsgSIP::GetProxyChallenge(CSysStringA& realm, CSysStringA& nonce, CSysStringA& opaque,
                                    CSysStringA& qop) {
    if (!tree) {
        EmptyAll({&realm, &nonce, &opaque, &qop});
        return false;
    }
    return ReadChallenge(tree->proxyAuthenticate, realm, nonce, opaque, qop);
}

// A colon inside the name would end the name early on the wire and turn the rest into part of the
// value. An empty name succeeds and adds nothing, but a line break in the value is still refused.
// A null value is added as an empty one.
bool CTextMsgSIP::AddCustomHeader(const char* name, const char* value) {
    if (!EnsureTree() || HasLineBreak(name) || HasLineBreak(value) || std::strchr(Text(name), ':'))
        return false;
    return IsEmpty(name) || AddOtherHeaderSIP(tree, name, Text(value), this) == 0;
}

bool CTextMsgSIP::AddCustomHeaders(const CSysStringList& names, const CSysStringList& values) {
    if (!EnsureTree()) return false;
    bool ok = true;
    const CSysStringListNode* n = names.GetHead();
    const CSysStringListNode* v = values.GetHead();
    // Pairs are taken by position up to the end of the shorter list, and each is tried even after
    // an earlier one failed.
    for (; n && v; n = n->next, v = v->next) ok = AddCustomHeader(n->text.GetText(), v->text.GetText()) && ok;
    return ok;
}

bool CTextMsgSIP::GetOtherHeaders(CSysStringList& names, CSysStringList& values) {
    ClearList(names);
    ClearList(values);
    if (!tree) return false;
    // These are the headers without a tree field of their own, which includes those set through
    // AddNamed, such as Expires or User-Agent.
    CopyList(tree->otherHeaders, names, values);
    return true;
}

// ---- headers kept by name --------------------------------------------------------------

bool CTextMsgSIP::AddNamed(const char* name, const char* text) {
    // The common core of the setters below. Empty text succeeds without adding a header, so it
    // cannot be used to take one away.
    if (IsEmpty(text)) return true;
    return !HasLineBreak(text) && EnsureTree() && AddOtherHeaderSIP(tree, name, text, this) == 0;
}

bool CTextMsgSIP::GetNamed(const char* name, CSysStringA& out) {
    // Some setters and getters spell the same header in different case, such as
    // "Subscription-state" and "Subscription-State", so they depend on a search that ignores case.
    const CTextParamSIP* p = FindOtherHeaderSIP(tree, name);
    Assign(out, p ? p->value : nullptr);
    // The result tells a header with an empty value (true) from one that is absent (false); the
    // output is empty in both cases.
    return p != nullptr;
}

// Every header of that name (a received message may carry several) and every option tag
// of each is tested, so "replaces, timer, 100rel" counts.
bool CTextMsgSIP::HasOptionTag(const char* header, const char* tag) {
    if (!tree) return false;
    for (CTextNodeSIP* n = tree->otherHeaders.first; n; n = n->next) {
        const auto* p = static_cast<const CTextParamSIP*>(n->element);
        // The stored name is brought to its long form before comparing, so a compact "k: 100rel"
        // counts as Supported. The header argument therefore has to be the long name.
        if (!p || !p->name || !EqualNoCaseSIP(LongHeaderNameSIP(p->name), header)) continue;
        if (HasOptionTagSIP(p->value, tag)) return true;
    }
    return false;
}

bool HasOptionTagSIP(const char* value, const char* tag) {
    sv v(Text(value));
    for (;;) {
        // For "replaces, timer, 100rel" the pieces tested are "replaces", "timer" and "100rel",
        // trimmed of blanks. Whole pieces are compared, so "100relx" is no match for "100rel". The
        // last piece has no comma after it and is tested before the loop gives up.
        const size_t comma = v.find(',');
        if (EqualNoCaseSIP(TrimViewSIP(v.substr(0, comma)), Text(tag))) return true;
        if (comma == npos) return false;
        v.remove_prefix(comma + 1);
    }
}

bool CTextMsgSIP::SetUserAgent(const char* text) {
    return AddNamed("User-Agent", text);
}
bool CTextMsgSIP::GetUserAgent(CSysStringA& out) {
    return GetNamed("user-agent", out);
}
bool CTextMsgSIP::SetExpires(const char* text) {
    return AddNamed("Expires", text);
}
// This is the Expires header; the expiry of a single binding comes from GetContactExpires. The
// text is returned as it stands, and DeltaSecondsSIP turns it into a number.
bool CTextMsgSIP::GetExpires(CSysStringA& out) {
    return GetNamed("expires", out);
}
bool CTextMsgSIP::SetMaxForwards(const char* text) {
    return AddNamed("Max-Forwards", text);
}
bool CTextMsgSIP::SetRAck(const char* text) {
    return AddNamed("RAck", text);
}
bool CTextMsgSIP::SetRSeq(const char* text) {
    return AddNamed("RSeq", text);
}
bool CTextMsgSIP::GetRSeq(CSysStringA& out) {
    return GetNamed("RSeq", out);
}
bool CTextMsgSIP::SetReferTo(const char* text) {
    return AddNamed("Refer-To", text);
}
bool CTextMsgSIP::GetReferTo(CSysStringA& out) {
    return GetNamed("Refer-To", out);
}
bool CTextMsgSIP::SetReferredBy(const char* text) {
    return AddNamed("Referred-By", text);
}
bool CTextMsgSIP::GetReferredBy(CSysStringA& out) {
    return GetNamed("Referred-By", out);
}
bool CTextMsgSIP::SetSubscriptionState(const char* text) {
    return AddNamed("Subscription-state", text);
}
bool CTextMsgSIP::GetSubscriptionState(CSysStringA& out) {
    return GetNamed("Subscription-State", out);
}
bool CTextMsgSIP::SetEvent(const char* text) {
    return AddNamed("Event", text);
}
bool CTextMsgSIP::GetEvent(CSysStringA& out) {
    return GetNamed("Event", out);
}
bool CTextMsgSIP::SetRequire(const char* text) {
    return AddNamed("Require", text);
}
bool CTextMsgSIP::GetRequire(CSysStringA& out) {
    return GetNamed("Require", out);
}
bool CTextMsgSIP::SetContentDisposition(const char* text) {
    return AddNamed("Content-Disposition", text);
}
// Supported offers reliable provisional responses to the other side, while AddRequire100rel
// insists on them.
bool CTextMsgSIP::AddSupported100rel() {
    return AddNamed("Supported", "100rel");
}
bool CTextMsgSIP::HasSupported100rel() {
    return HasOptionTag("Supported", "100rel");
}
bool CTextMsgSIP::AddRequire100rel() {
    return AddNamed("Require", "100rel");
}
bool CTextMsgSIP::HasRequire100rel() {
    return HasOptionTag("Require", "100rel");
}

// ---- free operations -------------------------------------------------------------------

int DeltaSecondsSIP(const char* text) {
    uint64_t value = 0;
    // Missing or non-decimal text gives -1, which keeps it apart from "0", an expiry that ends a
    // binding or subscription at once.
    if (IsEmpty(text) || ParseDecimalSIP(TrimViewSIP(text), 0, UINT64_MAX, &value) != 0) return -1;
    // The value is read in 64 bits so that a large one is capped rather than wrapped: "4294967296"
    // gives 2147483647.
    return value > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(value);
}

int ContactExpiresSIP(const char* contact) {
    if (IsEmpty(contact)) return -1;
    CScratchSIP s;
    CTextAddrSIP* addr;
    // The text is parsed as it stands and not through BracketAddrSIP: that would turn
    // "sip:a@h;expires=60" into "<sip:a@h;expires=60>", where expires belongs to the URI and is no
    // longer found among the contact's parameters.
    if (InitAddrSIP(&addr, &s.h) != 0 || ParseAddrSIP(addr, contact, &s.h) != 0) return -1;
    return DeltaSecondsSIP(ParamValue(addr->params, "expires"));
}

bool BracketAddrSIP(const char* text, CSysStringA& out) {
    out.Empty();
    if (IsEmpty(text)) return false;
    const sv t(text);
    auto strip = [](sv v, bool tel) {
        std::string r;
        for (size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '<' || v[i] == '>') continue;
            if (tel && v.substr(i, 4) == "tel:") {
                // Together with the loop's own step this skips the four characters of "tel:".
                i += 3;
                continue;
            }
            r += v[i];
        }
        return r;
    };
    std::string result;
    // Tested before the other forms and at any position, so a URN inside angle brackets is found
    // as well.
    const size_t urn = FindNoCase(t, "urn:service:");
    if (urn != npos) {
        // The 12 is the length of "urn:service:". From "<urn:service:sos>" strip gets "sos>" and
        // drops the bracket, which gives "<sip:sos@unknown>".
        result = "<sip:" + strip(t.substr(urn + 12), false) + "@unknown>";
    } else if (StartsNoCaseSIP(t, "tel:") || StartsNoCaseSIP(t, "<tel:")) {
        // A number has no host, so "unknown" fills the place that the parser and ReadUriParts
        // require: "<tel:100>" becomes "<sip:100@unknown>".
        result = "<sip:" + strip(t, true) + "@unknown>";
    } else if (StartsNoCaseSIP(t, "sip:") || StartsNoCaseSIP(t, "sips:")) {
        // A bare URI is wrapped whole, so parameters at its end count as the URI's own.
        result = "<" + std::string(t) + ">";
    } else if (FindNoCase(t, "<sip:") != npos || FindNoCase(t, "<sips:") != npos) {
        // Already a name-addr: it is kept as it is, with its display name and the parameters after
        // the bracket.
        result = t;
    } else {
        // The rest is taken as an address without a scheme: "bob@h" becomes "<sip:bob@h>".
        result = "<sip:" + std::string(t) + ">";
    }
    out.AssignText(result.c_str());
    return true;
}

bool ParseUriSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user, CSysStringA& display,
                 CSysStringA& maddr, CSysStringA& transport) {
    EmptyAll({&host, &user, &display, &maddr, &transport});
    // Port 0 goes with failure; a URI that parses but names no port yields the default port
    // instead.
    port = 0;
    CScratchSIP s;
    UriParts p;
    if (!ReadUriParts(text, s, p)) return false;
    host = p.host;
    user = p.user;
    display = p.display;
    port = p.port;
    // Both are looked up among the URI's parameters, inside the brackets, and not among those of
    // the header. An absent one leaves its output empty.
    Assign(maddr, ParamValue(p.addr->uri->params, "maddr"));
    Assign(transport, ParamValue(p.addr->uri->params, "transport"));
    return true;
}

bool ParseUriTargetSIP(const char* text, CSysStringA& host, int& port, bool& secure, CSysStringA& maddr,
                       CSysStringA& transport) {
    EmptyAll({&host, &maddr, &transport});
    port = 0;
    secure = false;
    CScratchSIP s;
    const CTextAddrSIP* addr = ParseBracketed(text, s);
    if (!addr || !addr->uri->host) return false;
    host.AssignText(addr->uri->host);
    // Here 0 means that the URI gave no usable port. The caller can thus tell this from an
    // explicit default port, which ParseUriSIP does not show.
    const int given = addr->uri->port ? ParsePortSIP(addr->uri->port) : 0;
    port = given > 0 ? given : 0;
    secure = addr->uri->scheme && EqualNoCaseSIP(addr->uri->scheme, "sips");
    Assign(maddr, ParamValue(addr->uri->params, "maddr"));
    Assign(transport, ParamValue(addr->uri->params, "transport"));
    return true;
}

bool ParseUriParamsSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user,
                       CSysStringA& display, CSysStringList& names, CSysStringList& values) {
    EmptyAll({&host, &user, &display});
    port = 0;
    CScratchSIP s;
    UriParts p;
    if (!ReadUriParts(text, s, p)) return false;
    host = p.host;
    user = p.user;
    display = p.display;
    port = p.port;
    // The pairs are appended; unlike the strings above, the two lists are not emptied first.
    CopyList(p.addr->uri->params, names, values);
    return true;
}

bool ParseUriHostUserSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user,
                         CSysStringA& display) {
    CSysStringA maddr, transport;
    return ParseUriSIP(text, host, port, user, display, maddr, transport);
}

bool ParseUriHostPortSIP(const char* text, CSysStringA& host, int& port) {
    CSysStringA user, display;
    return ParseUriHostUserSIP(text, host, port, user, display);
}

bool GetUriUserDisplaySIP(const char* text, CSysStringA& user, CSysStringA& display) {
    CSysStringA host;
    // May stay unset here, because ParseUriSIP gives it a value before its first return.
    int port;
    return ParseUriHostUserSIP(text, host, port, user, display);
}

namespace {

// Both reductions keep the source's scheme: a sips address must stay sips.
bool RebuildAddr(const char* text, bool keepDisplay, bool keepPort, CSysStringA& out) {
    out.Empty();
    CScratchSIP s;
    UriParts p;
    if (!ReadUriParts(text, s, p)) return false;
    CSysStringList names, values;
    CopyList(p.addr->uri->params, names, values);
    // The default port is dropped even when ports are kept, so an address with it written out and
    // one without it come out the same.
    const int port = keepPort && p.port != kDefaultPortSIP ? p.port : 0;
    // ReadUriParts removed the quotes from the display name and BuildAddr adds them again. The
    // URI's parameters are carried over, but parameters of the user part and headers after a "?"
    // are not.
    return BuildAddr(SchemeOf(p.addr), p.host.GetText(), port, p.user.GetText(),
                     keepDisplay ? p.display.GetText() : "", &names, &values, out);
}

}  // namespace

bool UriFromAddrSIP(const char* text, CSysStringA& out) {
    // Built without a display name, so the brackets are the first and last characters and can
    // simply be cut off.
    if (!RebuildAddr(text, false, true, out)) return false;
    sv v(out.GetText());
    if (!v.empty() && v.front() == '<') v.remove_prefix(1);
    if (!v.empty() && v.back() == '>') v.remove_suffix(1);
    // The view points into the output's own buffer, so the text is copied before that string is
    // assigned anew.
    const std::string bare(v);
    out.AssignText(bare.c_str());
    return true;
}

bool NormalizeUriSIP(const char* text, CSysStringA& out) {
    // Keeps the display name and drops the port: Bob <sip:bob@h:5080;x=1> becomes "Bob"
    // <sip:bob@h;x=1>.
    return RebuildAddr(text, true, false, out);
}

bool BuildNameAddrSIP(const char* host, int port, const char* user, const char* display,
                      const CSysStringList& names, const CSysStringList& values, CSysStringA& out) {
    return BuildAddr("sip", host, port, user, display, &names, &values, out);
}

bool BuildNameAddrTransportSIP(const char* host, int port, const char* user, const char* display,
                               const CSysStringList& names, const CSysStringList& values,
                               const char* transport, CSysStringA& out) {
    // The caller's lists are const, so the transport goes onto copies. Both lists have to be
    // equally long, or the appended name and value would not stand at the same position.
    CSysStringList n(names), v(values);
    if (!IsEmpty(transport)) {
        n.AddTail("transport");
        v.AddTail(transport);
    }
    return BuildAddr("sip", host, port, user, display, &n, &v, out);
}

bool BuildNameAddrMaddrSIP(const char* host, int port, const char* user, const char* display,
                           const char* maddr, const char* transport, CSysStringA& out) {
    // The two lists grow in step: a name is added just when its value is there.
    CSysStringList n, v;
    if (!IsEmpty(maddr)) {
        n.AddTail("maddr");
        v.AddTail(maddr);
    }
    if (!IsEmpty(transport)) {
        n.AddTail("transport");
        v.AddTail(transport);
    }
    return BuildAddr("sip", host, port, user, display, &n, &v, out);
}

bool BuildUriNoParamsSIP(const char* host, int port, const char* user, const char* display,
                         CSysStringA& out) {
    // Null lists tell BuildAddr that there are no parameters to write.
    return BuildAddr("sip", host, port, user, display, nullptr, nullptr, out);
}

namespace {

CTextViaSIP* ParseViaText(const char* via, CScratchSIP& s) {
    // Null covers empty text, a full scratch area and a value that does not parse. Otherwise the
    // result lives in s and may be changed there before it is printed.
    if (IsEmpty(via)) return nullptr;
    auto* v = TextArenaNew<CTextViaSIP>(&s.h);
    return v && ParseViaValueSIP(v, via, &s.h) == 0 ? v : nullptr;
}

// Appends rport (no value for -1) and, when given, received.
bool AddReceived(CTextViaSIP* v, const char* received, int rport, CScratchSIP& s) {
    char digits[16];
    char* value = nullptr;
    // With -1 the value stays null and a bare "rport" is written, by which a client asks for the
    // port to be filled in; 5062 gives "rport=5062".
    if (rport != -1) {
        std::snprintf(digits, sizeof digits, "%d", rport);
        if (!(value = TextArenaCopy(digits, &s.h))) return false;
    }
    char* name = TextArenaCopy("rport", &s.h);
    if (!name || AddTextParamSIP(&v->params, name, value, &s.h) != 0) return false;
    if (IsEmpty(received)) return true;
    char* rn = TextArenaCopy("received", &s.h);
    char* rv = TextArenaCopy(received, &s.h);
    return rn && rv && AddTextParamSIP(&v->params, rn, rv, &s.h) == 0;
}

bool PrintVia(const CTextViaSIP* v, CScratchSIP& s, CSysStringA& out) {
    char* text;
    if (PrintViaSIP(v, &text, &s.h) != 0) return false;
    out.AssignText(text);
    return true;
}

}  // namespace

bool ParseViaSIP(const char* via, CSysStringA& host, int& port, CSysStringA& branch) {
    EmptyAll({&host, &branch});
    port = 0;
    CScratchSIP s;
    const CTextViaSIP* v = ParseViaText(via, s);
    if (!v) return false;
    host.AssignText(v->host);
    // A Via without a port reports the default one. A missing branch is no failure and leaves that
    // output empty.
    port = PortOf(v->port);
    Assign(branch, ParamValue(v->params, "branch"));
    return true;
}

bool GetViaSentBySIP(const char* via, CSysStringA& host, int& port) {
    CSysStringA branch;
    return ParseViaSIP(via, host, port, branch);
}

bool BuildViaSIP(const char* host, const char* transport, int port, const char* branch, const char* received,
                 int rport, CSysStringA& out) {
    out.Empty();
    for (const char* t : {host, transport, branch, received})
        if (HasLineBreak(t)) return false;
    // Host and transport are required; branch and received may be null or empty.
    if (IsEmpty(host) || IsEmpty(transport)) return false;
    CScratchSIP s;
    auto* v = TextArenaNew<CTextViaSIP>(&s.h);
    if (!v) return false;
    char digits[16];
    std::snprintf(digits, sizeof digits, "%d", port);
    v->version = TextArenaCopy("2.0", &s.h);
    v->transport = TextArenaCopy(transport, &s.h);
    v->host = TextArenaCopy(host, &s.h);
    v->port = TextArenaCopy(digits, &s.h);
    char* bn = TextArenaCopy("branch", &s.h);
    char* bv = TextArenaCopy(Text(branch), &s.h);
    if (!v->version || !v->transport || !v->host || !v->port || !bn || !bv) return false;
    // With an empty branch the parameter is still added, but without a value. The branch goes in
    // first, then rport, then received.
    if (AddTextParamSIP(&v->params, bn, *bv ? bv : nullptr, &s.h) != 0) return false;
    if (!AddReceived(v, received, rport, s)) return false;
    return PrintVia(v, s, out);
}

bool ViaAddReceivedSIP(const char* via, const char* received, int rport, CSysStringA& out) {
    out.Empty();
    if (HasLineBreak(received)) return false;
    CScratchSIP s;
    CTextViaSIP* v = ParseViaText(via, s);
    if (!v) return false;
    // Unlink the first rport, wherever it stands.
    CTextNodeSIP** link = &v->params.first;
    // link is the pointer that leads to n, so removing the first node needs no case of its own;
    // prev is the node before n, or null when there is none.
    CTextNodeSIP* prev = nullptr;
    for (CTextNodeSIP* n = v->params.first; n; prev = n, link = &n->next, n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (p && p->name && EqualNoCaseSIP(p->name, "rport")) {
            *link = n->next;
            // After removing rport from "branch, rport" the last node is the branch. Were it left
            // on the removed node, an append through it would be lost.
            if (v->params.last == n) v->params.last = prev;
            --v->params.count;
            break;
        }
    }
    // With the old rport gone, the new one does not end up as a second parameter of the same name:
    // a bare "rport" sent by a client comes back as "rport=5062".
    if (!AddReceived(v, received, rport, s)) return false;
    return PrintVia(v, s, out);
}

bool SplitCSeqSIP(const char* cseq, CSysStringA& method, CSysStringA& number) {
    EmptyAll({&method, &number});
    if (IsEmpty(cseq)) return false;
    CScratchSIP s;
    CTextCSeqSIP* c;
    if (InitCallIdSIP(&c, &s.h) != 0 || ParseCSeqValueSIP(c, cseq, &s.h) != 0) return false;
    // CTextCSeqSIP keeps the method in its host field.
    method.AssignText(c->host);
    number.AssignText(c->number);
    return true;
}

bool SplitTagSIP(const char* text, CSysStringA& before, CSysStringA& tag) {
    const sv t(Text(text));
    const size_t at = t.find(";tag=");
    // Emptied before the text is read, so the text must not come from the tag string; nor may it
    // come from the other output, which is written before the tag is copied.
    tag.Empty();
    if (at == npos) {
        before.AssignText(Text(text));
        // Having no tag is no failure: the whole text goes to the first output and the tag stays
        // empty.
        return true;
    }
    before.SetText(t.data(), static_cast<int>(at));
    // The 5 is the length of ";tag=". A null text cannot get here, since it was searched as an
    // empty one and gave npos.
    tag.AssignText(text + at + 5);
    return true;
}

bool ParseReplacesSIP(const char* referTo, CSysStringA& user, CSysStringA& callId, CSysStringA& toTag,
                      CSysStringA& fromTag) {
    EmptyAll({&user, &callId, &toTag, &fromTag});
    if (IsEmpty(referTo)) return false;
    CScratchSIP s;
    CTextAddrSIP* addr;
    if (InitAddrSIP(&addr, &s.h) != 0 || ParseAddrSIP(addr, referTo, &s.h) != 0 || !addr->uri) return false;
    Assign(user, addr->uri->user);
    const char* replaces = ParamValue(addr->uri->headers, "replaces");
    // An address without Replaces is a plain transfer: the call succeeds with just the user filled
    // in.
    if (!replaces) return true;
    const sv r(replaces);
    const size_t semi = r.find(';');
    if (semi == npos) return true;
    // The Call-ID is what stands before the first semicolon: "abc;to-tag=1;from-tag=2" gives
    // "abc", "1" and "2". The tags are searched by name, so their order does not matter.
    callId.SetText(r.data(), static_cast<int>(semi));
    const sv rest = r.substr(semi);
    ValueAfter(rest, "to-tag=", toTag);
    ValueAfter(rest, "from-tag=", fromTag);
    return true;
}

namespace {

char* Quoted(const char* t, CScratchSIP& s) {
    // Null gives a pair of quotes with nothing between them, so the result is null just when the
    // area is full. AssignUnquoted removes the quotes again on reading.
    std::string q = std::string("\"") + Text(t) + "\"";
    return TextArenaCopy(q.c_str(), &s.h);
}

}  // namespace

bool BuildChallengeSIP(const char* realm, const char* nonce, CSysStringA& out, bool stale) {
    out.Empty();
    if (HasLineBreak(realm) || HasLineBreak(nonce)) return false;
    CScratchSIP s;
    auto* c = TextArenaNew<CTextChallengeSIP>(&s.h);
    // No qop is put into the challenge, so a client that reads it gets an empty qop and answers
    // without nc and cnonce.
    if (!c || !(c->scheme = TextArenaCopy("Digest", &s.h)) || !(c->realm = Quoted(realm, s)) ||
        !(c->nonce = Quoted(nonce, s)))
        return false;
    // The stale flag tells the client that its nonce was too old and not its password wrong, so it
    // can retry without asking the user.
    if (stale && !(c->stale = TextArenaCopy("true", &s.h))) return false;
    char* text;
    if (PrintChallengeSIP(c, &text, &s.h) != 0) return false;
    out.AssignText(text);
    return true;
}

bool BuildAuthorizationSIP(bool proxy, const char* username, const char* uri, const char* realm,
                           const char* nonce, const char* qop, const char* nc, const char* cnonce,
                           const char* opaque, const char* response, CSysStringA& authorization,
                           CSysStringA& proxyAuthorization) {
    // Just the chosen output is written; the other keeps what it held before.
    CSysStringA& out = proxy ? proxyAuthorization : authorization;
    out.Empty();
    for (const char* t : {username, uri, realm, nonce, qop, nc, cnonce, opaque, response})
        if (HasLineBreak(t)) return false;
    CSysStringA bare;
    // The uri field takes the bare form, "sip:h" for "<sip:h>". The response has to be computed
    // over this same text, or the server's own computation will not agree with it.
    if (!UriFromAddrSIP(uri, bare)) return false;
    CScratchSIP s;
    CTextCredSIP* c;
    if (InitCredSIP(&c, &s.h) != 0) return false;
    // These fields are written even when their texts are empty; the ones below are left out in
    // that case.
    bool ok = (c->scheme = TextArenaCopy("Digest", &s.h)) && (c->username = Quoted(username, s)) &&
              (c->nonce = Quoted(nonce, s)) && (c->uri = Quoted(bare.GetText(), s)) &&
              (c->response = Quoted(response, s)) && (c->algorithm = TextArenaCopy("MD5", &s.h));
    if (ok && !IsEmpty(realm)) ok = (c->realm = Quoted(realm, s)) != nullptr;
    if (ok && !IsEmpty(cnonce)) ok = (c->cnonce = Quoted(cnonce, s)) != nullptr;
    if (ok && !IsEmpty(opaque)) ok = (c->opaque = Quoted(opaque, s)) != nullptr;
    // The qop and nc are copied without quotes, since the digest syntax has them as plain tokens
    // in credentials.
    if (ok && !IsEmpty(qop)) ok = (c->qop = TextArenaCopy(qop, &s.h)) != nullptr;
    if (ok && !IsEmpty(nc)) ok = (c->nc = TextArenaCopy(nc, &s.h)) != nullptr;
    char* text;
    if (!ok || PrintCredSIP(c, &text, &s.h) != 0) return false;
    out.AssignText(text);
    return true;
}
