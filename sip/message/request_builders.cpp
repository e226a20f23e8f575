/*
 * Fills in the addresses of new requests, toward an upstream server through a line or toward a
 * registered user, and builds the NOTIFY and the answer to a REGISTER. The call, chat, notify and
 * subscribe variants only arrange their arguments for the two general fill functions, which write
 * the address record and set the message's peer. The two Build functions reset the message they
 * are given and then fill it field by field. The fill and Build functions return true on every
 * path; a contact that cannot be rewritten is left out of the registrar's answer without failing
 * it.
 */
#include "sip/message/request_builders.h"

#include <cstring>
#include <string_view>

#include "runtime/string_list.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"
#include "sip/message/text_arena.h"
#include "sip/message/uri_codec.h"

namespace {

void LowerTransport(const CAddrSIP& addr, CSysStringA& out) {
    out.AssignText(addr.GetTransportName());
    out.MakeLower();
}

// A header parameter value: a token, a host (IPv6 brackets and colons included) or one
// whole quoted string.
bool IsParamValueSIP(std::string_view s) {
    // A quoted string must be tested before the loop, which would refuse its quotes. An unquoted
    // "[2001:db8::1]" passes, while "a,b" fails on the comma.
    if (IsQuotedStringSIP(s)) return true;
    if (s.empty()) return false;
    for (char c : s)
        if (c != ':' && c != '[' && c != ']' && !IsTokenCharSIP(c)) return false;
    return true;
}

// The display name only labels a binding: a quoted string or words of token characters.
bool IsDisplayTextSIP(std::string_view s) {
    return IsQuotedStringSIP(s) || IsTokenWordsSIP(s);
}

// The contact with its expires parameter set to the granted value; false when it does
// not parse or its URI is not plain URI text. The binding goes back to the client inside a Contact list, so a
// parameter that is not a plain name=value pair is left out: its quotes or commas, once the expires value
// beside it changes, could split the list or break the response.
bool WithExpires(const char* contact, int expires, CSysStringA& out) {
    // The parsed address, its parameters and the printed text all belong to this local handle, so
    // the result has to be copied into out before returning. Until that last copy out is
    // untouched, and a failure leaves it as the caller passed it.
    CTextMsgSIP h;
    CTextAddrSIP* addr = nullptr;
    if (InitAddrSIP(&addr, &h) != 0 || ParseAddrSIP(addr, contact, &h) != 0 || !addr->uri) return false;
    char* uri = nullptr;
    if (PrintUriTextSIP(addr->uri, &uri, &h) != 0 || !IsUriTextSIP(uri)) return false;
    // The display name only labels the binding: one that is neither a quoted string nor
    // words of token characters is left out.
    if (addr->display && !IsDisplayTextSIP(addr->display)) addr->display = nullptr;
    char value[16];
    FormatText(value, sizeof value, "%d", expires);
    CTextListSIP kept{};
    bool granted = false;
    for (CTextNodeSIP* n = addr->params.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!p || !p->name || !IsTokenSIP(p->name)) continue;
        if (EqualNoCaseSIP(p->name, "expires")) {
            // The first expires keeps its place and gets the new value, and later ones are
            // dropped. With 300 granted, ";expires=60;q=0.5;expires=90" becomes
            // ";expires=300;q=0.5".
            if (granted) continue;
            granted = true;
            p->value = TextArenaCopy(value, &h);
            if (!p->value) return false;
        } else if (p->value && !IsParamValueSIP(p->value)) {
            continue;
        }
        if (TextListAppend(&kept, p, &h) < 0) return false;
    }
    const std::string_view v(value);
    // A contact that came without an expires parameter gets one at the end of the kept list.
    if (!granted && AddTextParamViewSIP(&kept, "expires", &v, &h) < 0) return false;
    addr->params = kept;
    char* printed = nullptr;
    if (PrintAddrSIP(addr, &printed, &h) != 0) return false;
    out.AssignText(printed);
    return true;
}

}  // namespace

void SetMsgPeerFromLineSIP(const CLineRecordSIP& line, CMsgSIP& msg) {
    msg.SetPeer(line.server);
}

bool FillRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                            const char* contactUser, const char* toDisplay, const char* toUser,
                            CRequestAddrSIP& out, CMsgSIP& msg) {
    CSysStringA transport, serverHost;
    int serverPort = 0;
    LowerTransport(line.server, transport);
    line.server.GetAddr(serverHost, serverPort);
    CSysStringA host, realmUser, realmDisplay;
    int realmPort = 0;
    CSysStringList names, values;
    // A realm that does not parse as a host with parameters is used whole as the host. Of a parsed
    // realm only the host and the parameters are used: the port of the request URI is the
    // server's, and From and To are built with port 0.
    if (!ParseUriParamsSIP(line.realm.GetText(), host, realmPort, realmUser, realmDisplay, names, values))
        host = line.realm;
    BuildNameAddrTransportSIP(host.GetText(), serverPort, toUser, "", names, values, transport.GetText(),
                              out.requestUri);
    // The line's own identity is used only when both texts are empty; a display name or a user
    // alone is enough to build a new From. The notify and subscribe variants pass both empty and
    // so always send the line's identity.
    if (IsEmptyText(fromDisplay) && IsEmptyText(fromUser))
        out.from = line.ownAddress;
    else
        BuildNameAddrSIP(host.GetText(), 0, fromUser, fromDisplay, names, values, out.from);
    BuildNameAddrSIP(host.GetText(), 0, toUser, toDisplay, names, values, out.to);
    msg.SetPeer(line.server);
    // The line record holds no password, so out.password keeps whatever it held before.
    out.login = line.user;
    out.authLogin = line.authLogin;
    ChooseTextSIP(fromUser, line.user.GetText(), contactUser, out.contactUser);
    return true;
}

bool FillRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromDisplay, const char* fromUser,
                            const char* altFromDisplay, const char* altFromUser, const char* contactUser,
                            const char* toDisplay, const char* login, CRequestAddrSIP& out, CMsgSIP& msg) {
    CSysStringA accountLogin, viaHost, contactHost, transport, address;
    user.GetLoginName(accountLogin);
    user.GetRegisteredViaHost(viaHost);
    user.GetRegisteredContact(contactHost);
    // One copy of the address supplies the transport, the port and the peer, so the request URI
    // and the destination describe the same registration. Asking the account again further down
    // could give a different one.
    const CAddrSIP registered = user.GetAddress();
    LowerTransport(registered, transport);
    int port = 0;
    registered.GetAddr(address, port);
    const CSysStringA target(IsEmptyText(login) ? accountLogin.GetText() : login);
    BuildNameAddrMaddrSIP(viaHost.GetText(), port, target.GetText(), "", "", transport.GetText(),
                          out.requestUri);
    // The alternate user and display name replace the primary ones as a pair and are never mixed
    // with them. A fromUser of "100" with an empty fromDisplay gives a From without a display
    // name, even when altFromDisplay is set.
    const bool useAlt = IsEmptyText(fromUser) && IsEmptyText(fromDisplay);
    BuildUriNoParamsSIP(contactHost.GetText(), 0, useAlt ? altFromUser : fromUser,
                        useAlt ? altFromDisplay : fromDisplay, out.from);
    BuildUriNoParamsSIP(contactHost.GetText(), 0, target.GetText(), toDisplay, out.to);
    ChooseTextSIP(fromUser, altFromUser, contactUser, out.contactUser);
    // The account's own login goes out here, even when the request is addressed to a different
    // login passed by the caller.
    out.login = accountLogin;
    user.GetPassword(out.password);
    msg.SetPeer(registered);
    return true;
}

bool FillCallRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                                const char* contactUser, const char* dialled, CRequestAddrSIP& out,
                                CMsgSIP& msg) {
    // The dialled text serves as both the display name and the user of the To.
    return FillRequestAddrLineSIP(line, fromDisplay, fromUser, contactUser, dialled, dialled, out, msg);
}

bool FillChatRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                                const char* target, CRequestAddrSIP& out, CMsgSIP& msg) {
    return FillRequestAddrLineSIP(line, fromDisplay, fromUser, "", target, target, out, msg);
}

bool FillNotifyRequestAddrLineSIP(const CLineRecordSIP& line, const char* target, CRequestAddrSIP& out,
                                  CMsgSIP& msg) {
    return FillRequestAddrLineSIP(line, "", "", "", target, target, out, msg);
}

bool FillSubscribeRequestAddrLineSIP(const CLineRecordSIP& line, const char* target, CRequestAddrSIP& out,
                                     CMsgSIP& msg) {
    return FillRequestAddrLineSIP(line, "", "", "", target, target, out, msg);
}

bool FillCallRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromDisplay, const char* fromUser,
                                const char* altFromDisplay, const char* altFromUser, const char* contactUser,
                                const char* calledUser, CRequestAddrSIP& out, CMsgSIP& msg) {
    return FillRequestAddrUserSIP(user, fromDisplay, fromUser, altFromDisplay, altFromUser, contactUser,
                                  calledUser, calledUser, out, msg);
}

bool FillNotifyRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromUser, const char* toUser,
                                  CRequestAddrSIP& out, CMsgSIP& msg) {
    // The sender goes into the alternate slot with the primary pair empty, which makes the general
    // function choose it for the From.
    return FillRequestAddrUserSIP(user, "", "", "", fromUser, "", toUser, toUser, out, msg);
}

bool FillChatRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromUser, CRequestAddrSIP& out,
                                CMsgSIP& msg) {
    // The empty login makes the account's own login the target of both the request URI and the To.
    return FillRequestAddrUserSIP(user, "", "", "", fromUser, "", "", "", out, msg);
}

bool BuildNotifySIP(const CCustomHeaderTableSIP& table, const char* callId, const char* body,
                    const char* from, const char* to, const char* requestUri, const char* event,
                    const char* subscriptionState, const char* contentType, CSysStringA& cseqOut,
                    CMsgSIP& msg) {
    msg.Reset();
    msg.SetMethod("NOTIFY");
    msg.SetFrom(from);
    msg.SetTo(to);
    msg.SetRequestUri(requestUri);
    // The From's tag belongs to the From, not to the Contact built from it.
    CSysStringA contact, tag;
    SplitTagSIP(from, contact, tag);
    msg.SetContact(contact.GetText());
    msg.SetCallId(callId);
    // The number is drawn once and the finished CSeq is read back from the message, so cseqOut
    // matches what this NOTIFY carries.
    msg.SetCSeq("NOTIFY", NextNotifyCSeqSIP());
    msg.GetCSeq(cseqOut);
    CSysStringA branch;
    msg.SetBranch(branch);
    msg.SetMaxForwards("70");
    if (!IsEmptyText(event)) msg.SetEvent(event);
    msg.SetSubscriptionState(subscriptionState);
    table.ApplyTo(msg, CCustomHeaderTableSIP::kKindNotify);
    // The content type is set only together with a body; for an empty body contentType is ignored.
    if (!IsEmptyText(body)) msg.SetBody(contentType, body);
    return true;
}

bool BuildRegisterResponseSIP(const CMsgSIP& request, int statusCode, const char* reasonPhrase,
                              const char* wwwAuthenticate, const char* toTag, int expires,
                              CMsgSIP& response) {
    response.Reset();
    response.SetReasonPhrase(reasonPhrase);
    response.SetStatusCode(statusCode);
    CSysStringA text;
    request.GetCallId(text);
    response.SetCallId(text.GetText());
    request.GetTo(text);
    // A To that already has a tag must come back unchanged, and a 100 needs none. Other answers
    // get toTag added.
    if (statusCode == 100 || request.HasToTag())
        response.SetTo(text.GetText());
    else
        response.SetToWithTag(text.GetText(), toTag);
    CSysStringList vias;
    request.GetVias(vias);
    // The request's Via headers are returned as a list because the response finds its way back
    // through them.
    response.SetVias(vias);
    CSysStringA address;
    int port = -1;
    if (!request.GetPeerAddr(address, port)) port = -1;
    response.SetViaReceived(address.GetText(), port);
    request.GetFrom(text);
    response.SetFrom(text.GetText());
    if (statusCode == 200) {
        // The answer lists the client's current bindings, never the registrar's address. A
        // binding the REGISTER removes (its own expires=0, or Expires: 0 for a binding
        // without one) is gone and is not listed.
        if (expires != -1) response.SetExpires(expires);
        const int headerExpires = request.GetExpires();
        CSysStringList received, bindings;
        request.GetReceivedContacts(received);
        // With expires 0 the loop never starts, so the 200 carries Expires: 0 and an empty list of
        // bindings.
        for (const CSysStringListNode* n = received.GetHead(); n && expires != 0; n = n->next) {
            // The star in a REGISTER stands for all bindings at once and is not an address that
            // could be listed.
            if (n->text.Equals("*")) continue;
            const int own = ContactExpiresSIP(n->text.GetText());
            // The contact's own value wins over the header: with Expires: 0, a contact with
            // expires=60 stays and one without the parameter is skipped.
            if ((own >= 0 ? own : headerExpires) == 0) continue;
            CSysStringA binding(n->text);
            // With expires -1 the contact is listed exactly as received. Otherwise it must pass
            // through WithExpires, and one that fails there is missing from the list while the
            // others are still sent.
            if (expires == -1 || WithExpires(n->text.GetText(), expires, binding))
                bindings.AddTail(binding.GetText());
        }
        response.SetContactList(bindings);
    }
    request.GetCSeq(text);
    response.SetCSeqRaw(text.GetText());
    response.SetWwwAuthenticate(wwwAuthenticate);
    return true;
}
