// Where every parsed message goes: responses by the method of their CSeq, requests by
// their method (compared without regard to case) in a fixed order, each family of
// transactions to its own file.

#include "runtime/string_list.h"
#include "sip/core/core_kinds.h"
#include "sip/core/main_server_sip.h"
#include "sip/message/sip_identifiers.h"

void CMainServerSIP::OnReceiveMsgSIP(CMsgSIP& msg) {
    // Counts responses and malformed requests too, because it runs before any check.
    ++routed_;
    if (!msg.IsRequest()) {
        RouteResponse(msg);
        return;
    }
    // The flood detector only counts and reports.
    OnMessage(msg);
    // Stands before RouteRequest so that the handlers there get only requests that passed
    // CheckReceived. Responses have already left above and are not checked here.
    if (RefuseMalformed(msg)) return;
    RouteRequest(msg);
}

// True means the message is finished with, whether or not a response was sent; false lets routing
// go on.
bool CMainServerSIP::RefuseMalformed(const CMsgSIP& msg) {
    int status = 0;
    CSysStringA reason;
    if (msg.CheckReceived(status, reason)) return false;
    // An ACK is never answered; a request without a Via cannot be; a scanner is not.
    CSysStringList vias;
    msg.GetVias(vias);
    if (!msg.IsACK() && vias.GetCount() > 0 && !Check(msg))
        SendGenericResponse(msg, status, reason.GetText());
    return true;
}

// A request that belongs to a known call goes to that call without passing Check here. Check, true
// for a scanner, guards the replies sent without a call and the REGISTER handler, so a scanner
// gets silence from those branches.
void CMainServerSIP::RouteRequest(CMsgSIP& msg) {
    const bool presence = msg.IsEventPresence();
    if (msg.IsOPTIONS()) {
        if (!Check(msg)) SendGenericResponse(msg, 200, "OK");
    } else if (msg.IsUPDATE() || msg.IsINFO()) {
        // The call is looked up first because only without one does the server answer for itself,
        // with a plain 200.
        if (CCallSIP* call = calls_.FindByCallId(msg)) {
            OnCallRequest(*call, msg);
        } else if (!Check(msg)) {
            SendGenericResponse(msg, 200, "OK");
        }
    } else if (msg.IsREGISTER()) {
        if (!Check(msg)) OnRegisterRequest(msg);
    } else if (msg.IsINVITE()) {
        // An INVITE whose Call-ID matches an existing call belongs to that call; only an unmatched
        // one starts a new call.
        if (CCallSIP* call = calls_.FindByCallId(msg)) {
            OnCallRequest(*call, msg);
        } else {
            OnNewInvite(msg);
        }
    } else if (msg.IsACK() || msg.IsCANCEL() || msg.IsBYE() || msg.IsREFER()) {
        // Without a matching call these are dropped with no response, a BYE or CANCEL as much as
        // an ACK.
        if (CCallSIP* call = calls_.FindByCallId(msg)) OnCallRequest(*call, msg);
    } else if (msg.IsNOTIFY()) {
        if (presence) {
            OnPresenceRequest(msg);
        } else if (CCallSIP* call = calls_.FindByCallId(msg)) {
            OnCallRequest(*call, msg);
        } else if (!Check(msg)) {
            SendGenericResponse(msg, 200, "OK");
        }
    } else if (msg.IsSUBSCRIBE()) {
        // Only presence is served; any other package is dropped unanswered.
        if (presence) OnPresenceRequest(msg);
    } else if (msg.IsMESSAGE()) {
        OnMessageRequest(msg);
    } else if (msg.IsPUBLISH() && msg.IsEventQualityReport()) {
        // Call-quality reports are not collected.
    } else if (msg.IsPRACK()) {
        if (CCallSIP* call = calls_.FindByCallId(msg)) OnCallRequest(*call, msg);
    } else if (!Check(msg)) {
        // A PUBLISH for anything but a quality report also ends here, since its branch above needs
        // both conditions. It gets 405 like an unknown method.
        SendGenericResponse(msg, 405, "Method Not Allowed");
    }
}

void CMainServerSIP::RouteResponse(CMsgSIP& msg) {
    if (msg.IsResponseTo("REGISTER")) {
        OnLineResponse(msg);
    } else if (msg.IsResponseTo("SUBSCRIBE")) {
        OnSubscriptionResponse(msg);
    } else if (msg.IsResponseTo("MESSAGE")) {
        OnMessageResponse(msg);
    } else if (msg.IsResponseTo("NOTIFY")) {
        // A NOTIFY may have been sent by several owners, so they are tried in turn: the call, the
        // subscriptions, then the notify table. The first that returns true ends the search, and
        // OnGeneralResponse takes what none claimed.
        if (CCallSIP* call = calls_.FindByCallId(msg)) {
            OnCallResponse(*call, msg);
        } else if (!OnSubscriptionResponse(msg) && !OnNotifyTableResponse(msg)) {
            OnGeneralResponse(msg);
        }
    } else if (msg.IsResponseTo("INVITE") || msg.IsResponseTo("CANCEL") || msg.IsResponseTo("BYE") ||
               msg.IsResponseTo("REFER") || msg.IsResponseTo("PRACK")) {
        // A response that arrives when its call is no longer in the table is dropped.
        if (CCallSIP* call = calls_.FindByCallId(msg)) OnCallResponse(*call, msg);
    }
    // INFO and every other method: nothing waits for them.
}

// Tries the narrowest match first: a registered user, then a line for the dialled user, then a
// catch-all line. When none fits, the peer is returned as constructed, with neither user nor line
// set here.
CIncomingPeerSIP CMainServerSIP::ClassifyIncomingPeer(const CMsgSIP& invite) {
    CIncomingPeerSIP peer;
    CAddrSIP source;
    invite.GetPeer(source);
    CSysStringA contactUser;
    invite.GetContactUser(contactUser);
    // Contact user and source address must both match a binding, and the user must be registered;
    // a binding that is not registered falls through to the line search.
    if (CUserRecordSIP* user = users_.FindBinding(contactUser.GetText(), source);
        user && user->IsRegistered()) {
        peer.kind = CIncomingPeerSIP::kUser;
        peer.user = user;
        return peer;
    }
    CSysStringA user;
    invite.GetRequestUriUser(user);
    // The To user stands in only when the request URI has no user part.
    if (user.IsEmpty()) invite.GetToUser(user);
    if (CLineEntrySIP* line = lines_.FindLineForRequest(user.GetText(), source)) {
        peer.kind = CIncomingPeerSIP::kLine;
        peer.line = line;
        return peer;
    }
    // The catch-all match rests on the source address alone, so scanners are turned away before it
    // is tried.
    if (!Check(invite)) {
        if (CLineEntrySIP* line = lines_.FindCatchAllLine(source)) {
            peer.kind = CIncomingPeerSIP::kLine;
            peer.line = line;
        }
    }
    return peer;
}

// Builds the whole response from the request's own headers and keeps no transaction. The string
// `text` is reused for Call-ID, From, To and CSeq, so each value must be set on the response
// before the next is read.
void CMainServerSIP::SendGenericResponse(const CMsgSIP& request, int status, const char* reason) {
    CMsgSIP response;
    response.SetStatusCode(status);
    response.SetReasonPhrase(reason);
    CSysStringA text;
    request.GetCallId(text);
    response.SetCallId(text.GetText());
    request.GetFrom(text);
    response.SetFrom(text.GetText());
    request.GetTo(text);
    if (request.HasToTag()) {
        response.SetTo(text.GetText());
    } else {
        // A response to a request without a To tag carries one of ours.
        CSysStringA tag;
        NewResponseTagSIP(tag);
        response.SetToWithTag(text.GetText(), tag.GetText());
    }
    CSysStringList vias;
    request.GetVias(vias);
    // Every Via is copied, because a SIP response finds its way back along them.
    response.SetVias(vias);
    CSysStringA address;
    int port = 0;
    if (request.GetPeerAddr(address, port)) response.SetViaReceived(address.GetText(), port);
    request.GetCSeq(text);
    response.SetCSeqRaw(text.GetText());
    // Sends the response to the peer the request came from.
    response.SetPeerFrom(request);
    SendMsgSIP(response);
}
