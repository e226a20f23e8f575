#include "sip/message/msg_packet.h"

#include <cstring>
#include <string>
#include <string_view>

#include "sip/message/header_codec.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_message_codec.h"
#include "sip/message/text_arena.h"
#include "sip/message/text_tree.h"
#include "sip/message/uri_codec.h"

namespace {

void CopyList(const CSysStringList& from, CSysStringList& to) {
    to.Copy(from);
}

// The challenge of a 401 or 407 as the first record of its list.
const CTextChallengeSIP* FirstChallenge(const CTextTreeSIP* tree, bool proxy) {
    if (!tree) return nullptr;
    return TextListAt<CTextChallengeSIP>(proxy ? &tree->proxyAuthenticate : &tree->wwwAuthenticate, 0);
}

// A received To or From keeps its tag inside the text as well as in the tag field; the
// tag is added only to a text that has none, so a message sent on never carries two.
const char* TagToAdd(const CSysStringA& text, const CSysStringA& tag) {
    CSysStringA before, existing;
    SplitTagSIP(text.GetText(), before, existing);
    return existing.IsEmpty() ? tag.GetText() : "";
}

bool IsMultipart(const CTextTreeSIP* tree) {
    return tree && tree->contentType && tree->contentType->type &&
           EqualNoCaseSIP(tree->contentType->type, "multipart");
}

// The whole body section of a received text: after the empty line that ends the head, up
// to the Content-Length when one is given.
void RawBody(const char* text, size_t length, const CTextTreeSIP* tree, CSysStringA& out) {
    const std::string_view t(text, length);
    size_t start = std::string_view::npos;
    for (size_t i = 0; i + 1 < length; ++i) {
        if (t[i] != '\n') continue;
        if (t[i + 1] == '\n')
            start = i + 2;
        else if (t[i + 1] == '\r' && i + 2 < length && t[i + 2] == '\n')
            start = i + 3;
        if (start != std::string_view::npos) break;
    }
    if (start == std::string_view::npos || start >= length) return;
    size_t n = length - start;
    uint64_t declared = 0;
    if (tree->contentLength && ParseDecimalSIP(tree->contentLength, 0, n, &declared) == 0) n = declared;
    if (n > 0x7FFFFFF0u) return;
    out.SetText(text + start, static_cast<int>(n));
}

CSysStringList OneItem(const CSysStringA& text) {
    CSysStringList list;
    if (!text.IsEmpty()) list.AddTail(text.GetText());
    return list;
}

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
    p->contact = contact;
    CopyList(contacts, p->contacts);
    p->contactsFixed = contactsFixed;
    p->contactUser = contactUser;
    p->contactParams = contactParams;
    p->ownBranch = ownBranch;
    p->cseqMethod = cseqMethod;
    p->authorizationToSend = authorizationToSend;
    p->proxyAuthorizationToSend = proxyAuthorizationToSend;
    p->maxForwards = maxForwards;
    p->callId = callId;
    p->body = body;
    p->statusCode = statusCode;
    p->reasonPhrase = reasonPhrase;
    p->requestUri = requestUri;
    p->hasAuthorization = hasAuthorization;
    p->method = method;
    p->to = to;
    p->toTag = toTag;
    p->from = from;
    p->fromTag = fromTag;
    p->userAgent = userAgent;
    p->credUsername = credUsername;
    p->credUri = credUri;
    p->credResponse = credResponse;
    p->realm = realm;
    p->qop = qop;
    p->nonce = nonce;
    p->opaque = opaque;
    p->wwwAuthenticateToSend = wwwAuthenticateToSend;
    p->cseq = cseq;
    p->contentType = contentType;
    p->referTo = referTo;
    p->referredBy = referredBy;
    p->expires = expires;
    p->contactExpires = contactExpires;
    CopyList(recordRoutes, p->recordRoutes);
    CopyList(routes, p->routes);
    p->subscriptionState = subscriptionState;
    p->event = event;
    CopyList(vias, p->vias);
    p->ownVia = ownVia;
    CopyList(accepts, p->accepts);
    p->acceptToSend = acceptToSend;
    CopyList(acceptEncodings, p->acceptEncodings);
    p->require = require;
    p->contentDisposition = contentDisposition;
    CopyList(customNames, p->customNames);
    CopyList(customValues, p->customValues);
    p->rack = rack;
    p->rseq = rseq;
    p->supported100rel = supported100rel;
    p->require100rel = require100rel;
    CopyList(otherNames, p->otherNames);
    CopyList(otherValues, p->otherValues);
    return p;
}

bool CMsgPacketSIP::ReadText(const char* text, size_t length) {
    CTextMsgSIP h;
    if (!text || length == 0 || !h.Parse(text, length)) return false;
    CTextTreeSIP* tree = h.tree;
    hasAuthorization = h.HasAuthorization();
    statusCode = tree->statusCode >= 100 && tree->statusCode <= 699 ? tree->statusCode : 0;
    h.GetReasonPhrase(reasonPhrase);
    h.GetRequestUri(requestUri);
    h.GetMethod(method);
    h.GetCallId(callId);
    h.GetTo(to, toTag);
    h.GetFrom(from, fromTag);
    h.GetUserAgent(userAgent);
    h.GetViaList(vias);
    // A multipart body is kept whole (parts, their headers and the boundary the Content-Type
    // names), so what is sent on stays one consistent body.
    if (IsMultipart(tree))
        RawBody(text, length, tree, body);
    else
        h.GetBody(body);
    CSysStringA number;
    if (h.GetCSeq(cseq, cseqMethod, number)) cseq.Format("%s %s", number.GetText(), cseqMethod.GetText());
    h.GetContentType(contentType);
    h.GetReferTo(referTo);
    h.GetReferredBy(referredBy);
    h.GetExpires(expires);
    h.GetContact(contact);
    contacts.Copy(CSysStringList());
    for (int i = 0; tree && i < tree->contact.count; ++i) {
        char* printed = nullptr;
        if (PrintContactSIP(TextListAt<CTextAddrSIP>(&tree->contact, i), &printed, &h) == 0)
            contacts.AddTail(printed);
    }
    h.GetContactExpires(contactExpires);
    h.GetAcceptList(accepts);
    h.GetAcceptEncodingList(acceptEncodings);
    h.GetRecordRouteList(recordRoutes);
    h.GetSubscriptionState(subscriptionState);
    h.GetEvent(event);
    h.GetRequire(require);
    h.GetRSeq(rseq);
    supported100rel = h.HasSupported100rel();
    require100rel = h.HasRequire100rel();

    CSysStringA ignoredQop;
    if (statusCode == 0) {
        h.GetCredentials(credUsername, realm, nonce, credUri, credResponse);
    } else if (statusCode == 401 || statusCode == 407) {
        const bool proxy = statusCode == 407;
        if (proxy)
            h.GetProxyChallenge(realm, nonce, opaque, ignoredQop);
        else
            h.GetWwwChallenge(realm, nonce, opaque, ignoredQop);
        const CTextChallengeSIP* c = FirstChallenge(tree, proxy);
        ChooseQopSIP(c ? c->qop : nullptr, qop);
    }
    for (CSysStringA* s : {&credUsername, &realm, &nonce, &credUri, &credResponse, &opaque})
        StripQuotesSIP(*s);
    h.GetOtherHeaders(otherNames, otherValues);
    return true;
}

bool CMsgPacketSIP::BuildText(CSysStringA& out) {
    out.Empty();
    CTextMsgSIP h;
    if (!h.CreateTree()) return false;
    h.SetRequestUri(requestUri.GetText());
    if (!h.SetCallId(callId.GetText())) return false;
    h.SetMethod(method.GetText());
    if (contactsFixed) {
        // A registrar's answer: every binding as its own Contact header.
        for (const CSysStringListNode* n = contacts.GetHead(); n; n = n->next) {
            ParseContactSIP(h.tree, n->text.GetText(), &h);
        }
    } else {
        h.SetContact(contact.GetText());
    }
    if (to.IsEmpty() || !h.SetTo(to.GetText(), TagToAdd(to, toTag))) return false;
    if (from.IsEmpty() || !h.SetFrom(from.GetText(), TagToAdd(from, fromTag))) return false;
    h.AddAcceptEncoding(acceptEncodings);
    CSysStringList viaList(vias);
    if (!ownVia.IsEmpty()) viaList.AddTail(ownVia.GetText());
    h.SetViaList(viaList);
    h.AddRecordRoutes(recordRoutes);
    h.AddRoutes(routes);
    h.AddAccept(OneItem(acceptToSend));
    h.SetContentType(contentType.GetText());
    if (!body.IsEmpty() && IsMultipart(h.tree)) {
        // A multipart body arrives framed; the tree holds it as parts, which the printer
        // frames again with the boundary of the Content-Type.
        const std::string framed = std::string("\r\n") + body.GetText();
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
    h.AddCustomHeaders(customNames, customValues);
    h.SetRequire(require.GetText());
    h.SetContentDisposition(contentDisposition.GetText());
    h.SetRSeq(rseq.GetText());
    if (supported100rel) h.AddSupported100rel();
    if (require100rel) h.AddRequire100rel();
    return h.Print(out);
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
        built += contactParams;
    }
    contact = built;
    return true;
}

void CMsgPacketSIP::SetViaReceived(const char* address, int port) {
    CSysStringListNode* first = vias.GetHead();
    if (!first) return;
    CSysStringA rebuilt;
    const bool ok = ViaAddReceivedSIP(first->text.GetText(), address, port, rebuilt);
    CSysStringList rest;
    for (CSysStringListNode* n = first->next; n; n = n->next) rest.AddTail(n->text.GetText());
    vias.Copy(CSysStringList());
    if (ok) vias.AddTail(rebuilt.GetText());
    for (CSysStringListNode* n = rest.GetHead(); n; n = n->next) vias.AddTail(n->text.GetText());
}

bool CMsgPacketSIP::CheckAccept(CSysStringA& reason) const {
    reason.Empty();
    if (accepts.GetCount() > 0) {
        bool sdp = false;
        for (const CSysStringListNode* n = accepts.GetHead(); n && !sdp; n = n->next)
            sdp = n->text.EqualsNoCase("application/sdp");
        if (!sdp) {
            reason.AssignText("Cannot proceed with media types in the Accept header field");
            return false;
        }
    }
    if (acceptEncodings.GetCount() == 0) return true;
    for (const CSysStringListNode* n = acceptEncodings.GetHead(); n; n = n->next)
        if (n->text.EqualsNoCase("identity")) return true;
    reason.AssignText("Cannot proceed with encoding types in the Accept-Encoding header field");
    return false;
}
