#include "sip/message/msg_packet.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/thread_arena.h"
#include "sip/message/header_codec.h"
#include "sip/message/other_headers.h"
#include "sip/message/sip_grammar.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_message_codec.h"
#include "sip/message/text_arena.h"
#include "sip/message/text_tree.h"
#include "sip/message/uri_codec.h"

namespace {

using sv = std::string_view;

// ---- packet texts ----

bool ContainsNoCaseView(sv text, sv needle) {
    if (needle.empty() || needle.size() > text.size()) return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (EqualNoCaseSIP(text.substr(i, needle.size()), needle)) return true;
    return false;
}

}  // namespace

void CPacketTextSIP::SetFrom(const CPacketTextSIP& other) {
    if (!other.owned_) {
        text_ = other.text_;
        length_ = other.length_;
        return;
    }
    char* buffer = Own(other.length_);
    if (buffer) std::memcpy(buffer, other.text_, other.length_);
}

void CPacketTextSIP::Swap(CPacketTextSIP& other) noexcept {
    std::swap(text_, other.text_);
    std::swap(length_, other.length_);
    std::swap(owned_, other.owned_);
}

char* CPacketTextSIP::Own(size_t length) {
    auto* buffer = static_cast<char*>(std::malloc(length + 1));
    if (!buffer || length > 0x7FFFFFF0u) {
        std::free(buffer);
        Empty();
        return nullptr;
    }
    buffer[length] = '\0';
    Empty();
    owned_ = 1;
    text_ = buffer;
    length_ = static_cast<uint32_t>(length);
    return buffer;
}

// An empty text equals nothing, as with the library's strings.
bool CPacketTextSIP::Equals(const char* text) const {
    return text && *text && length_ > 0 && View() == sv(text);
}

bool CPacketTextSIP::EqualsNoCase(const char* text) const {
    return text && *text && length_ > 0 && EqualNoCaseSIP(View(), text);
}

bool CPacketTextSIP::ContainsNoCase(const char* text) const {
    return text && ContainsNoCaseView(View(), text);
}

bool CPacketTextSIP::HasZeroByte() const {
    return length_ > 0 && std::memchr(text_, 0, length_) != nullptr;
}

void CPacketTextSIP::AssignText(const char* text) {
    SetText(text, text ? std::strlen(text) : 0);
}

void CPacketTextSIP::SetText(const char* data, size_t length) {
    if (!data || length == 0) {
        Empty();
        return;
    }
    // `data` may lie inside this text: the old buffer goes only after the copy.
    auto* buffer = static_cast<char*>(std::malloc(length + 1));
    if (!buffer || length > 0x7FFFFFF0u) {
        std::free(buffer);
        Empty();
        return;
    }
    std::memcpy(buffer, data, length);
    buffer[length] = '\0';
    Empty();
    owned_ = 1;
    text_ = buffer;
    length_ = static_cast<uint32_t>(length);
}

void CPacketTextSIP::SetJoined(std::string_view first, char separator, std::string_view second) {
    std::string joined;
    joined.reserve(first.size() + 1 + second.size());
    joined.append(first);
    joined.push_back(separator);
    joined.append(second);
    SetText(joined.data(), joined.size());
}

void CPacketTextSIP::Format(const char* format, ...) {
    char small[128];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n <= 0) {
        Empty();
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        SetText(small, static_cast<size_t>(n));
        return;
    }
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(args, format);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    SetText(big.data(), static_cast<size_t>(n));
}

void CPacketTextSIP::Borrow(const char* data, size_t length) {
    if (!data || length == 0 || length > 0x7FFFFFF0u) {
        Empty();
        return;
    }
    Empty();
    text_ = data;
    length_ = static_cast<uint32_t>(length);
}

void PacketListToStrings(const CPacketListSIP& from, CSysStringList& to) {
    to.Copy(CSysStringList());
    for (const CPacketTextSIP& t : from) to.AddTail(t.GetText());
}

void PacketListFromStrings(const CSysStringList& from, CPacketListSIP& to) {
    to.clear();
    to.reserve(static_cast<size_t>(from.GetCount()));
    for (const CSysStringListNode* n = from.GetHead(); n; n = n->next) {
        to.emplace_back();
        to.back().AssignText(n->text.GetText());
    }
}

namespace {

// A tag is the value of the first "tag" header parameter.
const char* TagOf(const CTextAddrSIP* addr) {
    const CTextParamSIP* p = addr ? FindTextParamSIP(&addr->params, "tag") : nullptr;
    return p ? p->value : nullptr;
}

// A received To or From keeps its tag inside the text as well as in the tag field; the
// tag is added only to a text that has none, so a message sent on never carries two.
const char* TagToAdd(const CPacketTextSIP& text, const CPacketTextSIP& tag) {
    CSysStringA before, existing;
    SplitTagSIP(text.GetText(), before, existing);
    return existing.IsEmpty() ? tag.GetText() : "";
}

bool IsMultipartType(const CTextMediaTypeSIP* type) {
    return type && type->type && EqualNoCaseSIP(type->type, "multipart");
}

// The value with every leading and trailing double quote removed.
void SetUnquoted(CPacketTextSIP& field, const char* value) {
    sv v(value ? value : "");
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    field.SetText(v.data(), v.size());
}

// The arena a received text is read in: one block of the thread arena, carved without
// asking the thread for each record. Room for well over the records a text of that length
// makes in practice; a text that needs more is read again on the thread arena directly.
constexpr size_t kAreaPerByte = 24;
constexpr size_t kAreaBase = 8192;
constexpr size_t kAreaMax = 512 * 1024;

}  // namespace

void StripQuotesSIP(CSysStringA& text) {
    text.TrimLeft("\"");
    text.TrimRight("\"");
}

void ChooseQopSIP(const char* offered, CSysStringA& out) {
    out.Empty();
    CSysStringA value(offered);
    StripQuotesSIP(value);
    CSysStringList tokens;
    CSysStringList::SplitText(value.GetText(), ',', tokens);
    for (const CSysStringListNode* n = tokens.GetHead(); n; n = n->next) {
        CSysStringA token(n->text);
        token.Trim();
        StripQuotesSIP(token);
        if (token.EqualsNoCase("auth")) {
            out.AssignText("auth");
            return;
        }
    }
}

CMsgPacketSIP* CMsgPacketSIP::Clone() const {
    auto* p = new CMsgPacketSIP();
    static_cast<CMsgFieldsSIP&>(*p) = *this;
    return p;
}

bool CMsgPacketSIP::ReadText(const char* text, size_t length) {
    if (!text || length == 0 || length > kTextArenaMaxSIP) return false;
    // The packet's own copy, read in place: the values it borrows stay valid as long as the
    // packet (or a copy of its fields) lives.
    // One allocation for the text and its count.
    std::shared_ptr<char[]> copy;
    try {
        copy = std::make_shared_for_overwrite<char[]>(length + 1);
    } catch (const std::bad_alloc&) {
        return false;
    }
    char* block = copy.get();
    std::memcpy(block, text, length);
    block[length] = '\0';

    CTextMsgSIP h;
    const size_t areaSize =
        length < (kAreaMax - kAreaBase) / kAreaPerByte ? kAreaBase + kAreaPerByte * length : 0;
    void* area = areaSize ? ThreadArenaAlloc(areaSize) : nullptr;
    if (area) h = CTextMsgSIP(area, static_cast<uint32_t>(areaSize));
    CTextTreeSIP* tree = nullptr;
    bool parsed = InitTextTreeSIP(&tree, &h) == 0 && ParseMessageInPlaceSIP(tree, block, length, &h) == 0;
    if (!parsed && area) {
        // Either not a message or more records than the area holds: read a fresh copy once
        // more without the bound.
        std::memcpy(block, text, length);
        block[length] = '\0';
        h = CTextMsgSIP();
        parsed = InitTextTreeSIP(&tree, &h) == 0 && ParseMessageInPlaceSIP(tree, block, length, &h) == 0;
    }
    if (!parsed) return false;
    h.tree = tree;

    // Every field the reader fills is replaced; the ones only a sender sets stay.
    received = copy;
    for (CPacketListSIP* list :
         {&contacts, &vias, &accepts, &acceptEncodings, &recordRoutes, &otherNames, &otherValues})
        list->clear();
    supported100rel = require100rel = false;
    for (CPacketTextSIP* field : {&reasonPhrase,
                                  &requestUri,
                                  &method,
                                  &callId,
                                  &to,
                                  &toTag,
                                  &from,
                                  &fromTag,
                                  &userAgent,
                                  &body,
                                  &cseq,
                                  &cseqMethod,
                                  &contentType,
                                  &referTo,
                                  &referredBy,
                                  &expires,
                                  &contact,
                                  &contactExpires,
                                  &subscriptionState,
                                  &event,
                                  &require,
                                  &rseq,
                                  &credUsername,
                                  &realm,
                                  &nonce,
                                  &credUri,
                                  &credResponse,
                                  &qop,
                                  &opaque})
        field->Empty();
    const char* low = block;
    const char* high = block + length;
    // A value read in place is borrowed; one the reader made (a decoded or joined text)
    // is copied.
    auto takeN = [&](CPacketTextSIP& field, const char* value, size_t n) {
        if (!value) return;
        if (value >= low && value + n <= high)
            field.Borrow(value, n);
        else
            field.SetText(value, n);
    };
    auto take = [&](CPacketTextSIP& field, const char* value) {
        if (value) takeN(field, value, std::strlen(value));
    };
    // A value the reader copied out of a received one (a tag, an expires) is borrowed from
    // the received text when it ends that text, as it usually does.
    auto takeEnd = [&](CPacketTextSIP& field, const char* received, const char* value) {
        if (!value) return;
        const size_t n = std::strlen(value);
        const size_t r = received ? std::strlen(received) : 0;
        if (received && r >= n && std::memcmp(received + r - n, value, n) == 0)
            take(field, received + r - n);
        else
            field.SetText(value, n);
    };
    auto add = [&](CPacketListSIP& list, const char* value) {
        list.emplace_back();
        take(list.back(), value);
    };
    // A noted value carries its length.
    auto addN = [&](CPacketListSIP& list, const CTextReceivedSIP* r) {
        list.emplace_back();
        takeN(list.back(), r->value, r->length);
    };

    hasAuthorization = tree->authorization.count > 0;
    statusCode = tree->statusCode >= 100 && tree->statusCode <= 699 ? tree->statusCode : 0;
    take(reasonPhrase, tree->reasonPhrase);
    take(method, tree->method);
    // Each list is sized once: the tree knows how many values of each it holds.
    vias.reserve(static_cast<size_t>(tree->via.count));
    contacts.reserve(static_cast<size_t>(tree->contact.count));
    accepts.reserve(static_cast<size_t>(tree->accept.count));
    acceptEncodings.reserve(static_cast<size_t>(tree->acceptEncoding.count));
    recordRoutes.reserve(static_cast<size_t>(tree->recordRoute.count));
    const char* rawCSeq = nullptr;
    for (CTextNodeSIP* n = tree->received.first; n; n = n->next) {
        const auto* r = static_cast<const CTextReceivedSIP*>(n->element);
        switch (r->header) {
            case kHeaderRequestUriSIP:
                takeN(requestUri, r->value, r->length);
                break;
            case kHeaderCallIdSIP:
                takeN(callId, r->value, r->length);
                break;
            case kHeaderToSIP:
                takeN(to, r->value, r->length);
                break;
            case kHeaderFromSIP:
                takeN(from, r->value, r->length);
                break;
            case kHeaderViaSIP:
                addN(vias, r);
                break;
            case kHeaderContentTypeSIP:
                takeN(contentType, r->value, r->length);
                break;
            case kHeaderContactSIP:
                if (contacts.empty()) takeN(contact, r->value, r->length);
                addN(contacts, r);
                break;
            case kHeaderAcceptSIP:
                addN(accepts, r);
                break;
            case kHeaderAcceptEncodingSIP:
                addN(acceptEncodings, r);
                break;
            case kHeaderRecordRouteSIP:
                addN(recordRoutes, r);
                break;
            case kHeaderCSeqSIP:
                rawCSeq = r->value;
                break;
            default:
                break;
        }
    }
    // An Accept header without a value admits nothing; it has no text of its own.
    while (accepts.size() < static_cast<size_t>(tree->accept.count)) accepts.emplace_back();
    takeEnd(toTag, to.GetText(), TagOf(tree->to));
    takeEnd(fromTag, from.GetText(), TagOf(tree->from));
    if (tree->cseq && tree->cseq->number && tree->cseq->host) {
        // Number, one space, method: the received value itself when it is written so.
        const sv number(tree->cseq->number), name(tree->cseq->host);
        const sv raw(rawCSeq ? rawCSeq : "");
        if (raw.size() == number.size() + 1 + name.size() && raw.substr(0, number.size()) == number &&
            raw[number.size()] == ' ' && raw.substr(number.size() + 1) == name)
            take(cseq, rawCSeq);
        else
            cseq.SetJoined(number, ' ', name);
        takeEnd(cseqMethod, cseq.GetText(), tree->cseq->host);
    }
    if (const auto* first = TextListAt<CTextAddrSIP>(&tree->contact, 0)) {
        const CTextParamSIP* p = FindTextParamSIP(&first->params, "expires");
        if (p) takeEnd(contactExpires, contact.GetText(), p->value);
    }
    if (tree->bodyText && tree->bodyLength > 0) {
        // The byte after the body is the copy's terminator or one past the Content-Length,
        // which is not ours; either way it becomes the body's terminator.
        char* at = const_cast<char*>(tree->bodyText);
        at[tree->bodyLength] = '\0';
        body.Borrow(at, static_cast<size_t>(tree->bodyLength));
    }

    // Other headers in the tree's order, and the ones read by name: the first of each name.
    struct Named {
        sv name;
        CPacketTextSIP* field;
    };
    const Named named[] = {{"user-agent", &userAgent},
                           {"refer-to", &referTo},
                           {"referred-by", &referredBy},
                           {"expires", &expires},
                           {"subscription-state", &subscriptionState},
                           {"event", &event},
                           {"require", &require},
                           {"rseq", &rseq}};
    otherNames.reserve(static_cast<size_t>(tree->otherHeaders.count));
    otherValues.reserve(static_cast<size_t>(tree->otherHeaders.count));
    for (CTextNodeSIP* n = tree->otherHeaders.first; n; n = n->next) {
        const auto* p = static_cast<const CTextParamSIP*>(n->element);
        if (!p || !p->name) continue;
        add(otherNames, p->name);
        add(otherValues, p->value);
        const sv name = LongHeaderNameSIP(p->name);
        for (const Named& want : named)
            if (want.field->IsEmpty() && EqualNoCaseSIP(name, want.name)) take(*want.field, p->value);
        // Every Supported and Require header, and every option tag of each, counts.
        if (EqualNoCaseSIP(name, "supported"))
            supported100rel = supported100rel || HasOptionTagSIP(p->value, "100rel");
        else if (EqualNoCaseSIP(name, "require"))
            require100rel = require100rel || HasOptionTagSIP(p->value, "100rel");
    }

    if (statusCode == 0) {
        if (const auto* c = TextListAt<CTextCredSIP>(&tree->authorization, 0)) {
            SetUnquoted(credUsername, c->username);
            SetUnquoted(realm, c->realm);
            SetUnquoted(nonce, c->nonce);
            SetUnquoted(credUri, c->uri);
            SetUnquoted(credResponse, c->response);
        }
    } else if (statusCode == 401 || statusCode == 407) {
        const CTextListSIP& list = statusCode == 407 ? tree->proxyAuthenticate : tree->wwwAuthenticate;
        if (const auto* c = TextListAt<CTextChallengeSIP>(&list, 0)) {
            SetUnquoted(realm, c->realm);
            SetUnquoted(nonce, c->nonce);
            SetUnquoted(opaque, c->opaque);
            CPacketTextSIP stale;
            SetUnquoted(stale, c->stale);
            staleChallenge = stale.EqualsNoCase("true");
            CSysStringA chosen;
            ChooseQopSIP(c->qop, chosen);
            qop.Assign(chosen);
        }
    }
    sipVersion20 = tree->version && IsSipVersion20SIP(tree->version);
    missingHeaders = MissingHeadersSIP(tree);
    return true;
}

bool CMsgPacketSIP::BuildText(CSysStringA& out) {
    out.Empty();
    std::string text;
    if (!BuildText(text) || std::memchr(text.data(), 0, text.size())) return false;
    out.SetText(text.data(), static_cast<int>(text.size()));
    return true;
}

bool CMsgPacketSIP::BuildText(std::string& out) {
    out.clear();
    CTextMsgSIP h;
    if (!h.CreateTree()) return false;
    h.SetRequestUri(requestUri.GetText());
    if (!h.SetCallId(callId.GetText())) return false;
    h.SetMethod(method.GetText());
    if (contactsFixed) {
        // A registrar's answer: every binding as its own Contact header.
        for (const CPacketTextSIP& c : contacts) ParseContactSIP(h.tree, c.GetText(), &h);
    } else {
        h.SetContact(contact.GetText());
    }
    if (to.IsEmpty() || !h.SetTo(to.GetText(), TagToAdd(to, toTag))) return false;
    if (from.IsEmpty() || !h.SetFrom(from.GetText(), TagToAdd(from, fromTag))) return false;
    for (const CPacketTextSIP& e : acceptEncodings) h.AddAcceptEncodingValue(e.GetText());
    h.ClearVias();
    for (const CPacketTextSIP& v : vias) h.AddVia(v.GetText());
    if (!ownVia.IsEmpty()) h.AddVia(ownVia.GetText());
    for (const CPacketTextSIP& r : recordRoutes) h.AddRecordRoute(r.GetText());
    for (const CPacketTextSIP& r : routes) h.AddRoute(r.GetText());
    if (!acceptToSend.IsEmpty()) h.AddAcceptValue(acceptToSend.GetText());
    h.SetContentType(contentType.GetText());
    if (!body.IsEmpty() && IsMultipartType(h.tree->contentType)) {
        // A multipart body arrives framed; the tree holds it as parts, which the printer
        // frames again with the boundary of the Content-Type.
        std::string framed = "\r\n";
        framed.append(body.GetText(), static_cast<size_t>(body.GetLength()));
        if (ParseBodySIP(h.tree, framed.data(), framed.size(), 0, &h) != 0) return false;
    } else {
        h.SetBody(body.GetText(), static_cast<size_t>(body.GetLength()));
    }
    h.SetCSeq(cseq.GetText());
    h.SetUserAgent(userAgent.GetText());
    if (statusCode >= 100 && statusCode <= 699) h.SetStatusCode(statusCode);
    h.SetReasonPhrase(reasonPhrase.GetText());
    h.AddAllow();
    h.SetExpires(expires.GetText());
    h.SetReferTo(referTo.GetText());
    h.SetReferredBy(referredBy.GetText());
    h.SetWwwAuthenticate(wwwAuthenticateToSend.GetText());
    // Only one of the two credentials ever goes out.
    h.SetCredentials(authorizationToSend.GetText(), proxyAuthorizationToSend.GetText());
    h.SetMaxForwards(maxForwards.GetText());
    h.SetRAck(rack.GetText());
    h.SetSubscriptionState(subscriptionState.GetText());
    h.SetEvent(event.GetText());
    for (size_t i = 0; i < customNames.size() && i < customValues.size(); ++i)
        h.AddCustomHeader(customNames[i].GetText(), customValues[i].GetText());
    h.SetRequire(require.GetText());
    h.SetContentDisposition(contentDisposition.GetText());
    h.SetRSeq(rseq.GetText());
    if (supported100rel) h.AddSupported100rel();
    if (require100rel) h.AddRequire100rel();
    const char* text = nullptr;
    int32_t length = 0;
    if (!h.Print(&text, &length) || length < 0) return false;
    out.assign(text, static_cast<size_t>(length));
    return true;
}

bool CMsgPacketSIP::BuildContact(const char* host, int port, const char* transport) {
    if (!contact.IsEmpty() || contactsFixed) return true;
    CSysStringList names, values;
    if (!IsEmptyText(transport)) {
        names.AddTail("transport");
        values.AddTail(transport);
    }
    CSysStringA built;
    if (!BuildNameAddrSIP(host, port, contactUser.GetText(), "", names, values, built)) return true;
    if (!contactParams.IsEmpty()) {
        built += ";";
        built += contactParams.GetText();
    }
    contact.Assign(built);
    return true;
}

void CMsgPacketSIP::SetViaReceived(const char* address, int port) {
    if (vias.empty()) return;
    CSysStringA rebuilt;
    if (ViaAddReceivedSIP(vias.front().GetText(), address, port, rebuilt))
        vias.front().Assign(rebuilt);
    else
        vias.erase(vias.begin());
}

namespace {

// A q value of zero ("0", "0.", "0.0" and so on) refuses the value outright. `params` is
// the text after the value's first ";".
bool RefusedByQ(sv params) {
    size_t pos = 0;
    while (pos < params.size()) {
        size_t end = params.find(';', pos);
        if (end == sv::npos) end = params.size();
        const sv param = params.substr(pos, end - pos);
        const size_t eq = param.find('=');
        if (eq != sv::npos && EqualNoCaseSIP(TrimViewSIP(param.substr(0, eq)), "q")) {
            const sv q = TrimViewSIP(param.substr(eq + 1));
            return !q.empty() && q.front() == '0' && q.find_first_not_of("0.") == sv::npos;
        }
        pos = end + 1;
    }
    return false;
}

sv ParamsAfter(sv value, size_t semi) {
    return semi == sv::npos ? sv() : value.substr(semi + 1);
}

// A value of Accept names application/sdp, directly or through a wildcard; its parameters
// (level, charset) do not narrow what we send.
bool AdmitsSdp(sv value) {
    const size_t semi = value.find(';');
    const sv range = TrimViewSIP(value.substr(0, semi));
    const size_t slash = range.find('/');
    if (slash == sv::npos) return false;
    const sv type = TrimViewSIP(range.substr(0, slash));
    const sv subtype = TrimViewSIP(range.substr(slash + 1));
    const bool typeOk = type == "*" || EqualNoCaseSIP(type, "application");
    const bool subtypeOk = subtype == "*" || EqualNoCaseSIP(subtype, "sdp");
    return typeOk && subtypeOk && !RefusedByQ(ParamsAfter(value, semi));
}

bool AdmitsIdentity(sv value) {
    const size_t semi = value.find(';');
    const sv coding = TrimViewSIP(value.substr(0, semi));
    return (coding == "*" || EqualNoCaseSIP(coding, "identity")) && !RefusedByQ(ParamsAfter(value, semi));
}

}  // namespace

bool CMsgPacketSIP::CheckAccept(CSysStringA& reason) const {
    reason.Empty();
    if (!accepts.empty()) {
        bool sdp = false;
        for (const CPacketTextSIP& a : accepts) sdp = sdp || AdmitsSdp(a.View());
        if (!sdp) {
            reason.AssignText("Cannot proceed with media types in the Accept header field");
            return false;
        }
    }
    if (acceptEncodings.empty()) return true;
    for (const CPacketTextSIP& e : acceptEncodings)
        if (AdmitsIdentity(e.View())) return true;
    reason.AssignText("Cannot proceed with encoding types in the Accept-Encoding header field");
    return false;
}
