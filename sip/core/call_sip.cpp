/*
 * Keeps the dialog state of one call leg, builds the SIP messages sent within it and repeats them
 * until they are stopped or given up. TakeDialogFromInvite, or SetOutgoingDialog followed by
 * TakeDialogFromResponse, fills the tags, parties, target and routes that the builders copy into
 * their messages. The send and arm methods store a message or a bare timer in a slot;
 * TwoSecondStep repeats the slots and HalfSecondTick runs the deadlines. Sending goes through the
 * owner, which is also told of expiries and may release the call inside that callback.
 */
#include "sip/core/call_sip.h"

#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

// Counter start and step of a kept message: with limit 10 it is sent again on six steps
// and given up on the seventh.
constexpr int32_t kStart = -2;
constexpr int32_t kKeptLimit = 10;
// Tested with "greater than", unlike kKeptLimit: a counter of 8 still sends and moves to 10, and
// 10 stops the slot.
constexpr int32_t kSingleSlotLast = 9;

// Looks for the parameter inside the angle brackets only, in any letter case: "<sip:p1;LR>" is
// loose, "<sip:p1>;lr" is not. It is a substring search, so ";lr=on" counts as well.
bool HasLooseRoute(const char* route) {
    CSysStringA text(route);
    const int open = text.Find("<");
    const int close = text.Find(">");
    CSysStringA inner = open >= 0 && close > open ? text.Mid(open + 1, close - open - 1) : text;
    inner.MakeLower();
    return inner.Find(";lr") >= 0;
}

// A party of a recording session: its display name (else its user) and the sip: URI of
// its user and host; `fallbackUser` names a party whose address has no user.
void RecordingParty(const CSysStringA& party, const char* fallbackUser, CSysStringA& name, CSysStringA& aor) {
    CSysStringA host, user, display;
    int port = 0;
    if (!ParseUriHostUserSIP(party.GetText(), host, port, user, display)) host.Empty();
    StripQuotesSIP(display);
    // The fallback is applied before the name is chosen, so it can serve as both. "<sip:h1>" with
    // fallback "admin" gives the name "admin" and "sip:admin@h1"; with an empty fallback it gives
    // an empty name and "sip:h1", without a stray "@".
    if (user.IsEmpty()) user.AssignText(fallbackUser);
    name = display.IsEmpty() ? user : display;
    if (user.IsEmpty()) {
        aor.Format("sip:%s", host.GetText());
    } else {
        aor.Format("sip:%s@%s", user.GetText(), host.GetText());
    }
}

}  // namespace

// A null or empty callId means the call starts here and gets a Call-ID of its own. The local tag
// is made now, so responses and requests of this leg carry the same one unless an INVITE brings
// its own To tag. nextRSeq ends up between 1 and 0x7FFFFFF, which leaves ample room to count
// upwards.
CCallSIP::CCallSIP(int32_t id, const char* callId, CMediaLayer& media, CCallOwnerSIP& owner)
    : CCallMediaBindingRTP(id, media), owner_(owner) {
    if (callId && *callId) {
        callId_.AssignText(callId);
    } else {
        NewCallIdSIP(callId_);
    }
    cseq_ = RandomUInt31SIP();
    NewRequestTagSIP(localTag_);
    // Reliable provisionals count from a random start of their own, never from the CSeq.
    nextRSeq = 1 + RandomUInt31SIP() % 0x7FFFFFF;
    sdp.InitPlain();
}

CCallSIP::~CCallSIP() {
    if (mediaCreated) ReleaseMedia();
}

// ---- the dialog ----

void CCallSIP::TakeDialogFromInvite(const CMsgSIP& invite) {
    // In a received INVITE the To is our side and the From is the peer, so To fills the local
    // fields and From the remote ones. The Record-Route order is kept as it is, because the called
    // side uses it unreversed.
    CSysStringA text;
    invite.GetToUser(localContactUser_);
    invite.GetTo(localParty_);
    CSysStringA tag;
    // A To that already carries a tag keeps it as ours.
    if (invite.GetToTag(tag)) localTag_ = tag;
    invite.GetFrom(remoteParty_);
    invite.GetFromTag(remoteTag_);
    CSysStringA method;
    invite.GetCSeqNumber(method, inviteCSeq);
    StringListRemoveAll(recordRoutes_);
    invite.GetRecordRoutes(recordRoutes_);
    // A separate copy, since strict routing below changes routeSet_ while BuildResponse must echo
    // the Record-Route list unchanged.
    routeSet_ = recordRoutes_;
    CSysStringA contact;
    invite.GetContact(contact);
    if (routeSet_.GetHead() && !HasLooseRoute(routeSet_.GetHead()->text.GetText())) {
        // A strict router: it becomes the Request-URI, the peer's Contact the last route.
        UriFromAddrSIP(routeSet_.GetHead()->text.GetText(), remoteTarget_);
        // The head is copied into remoteTarget_ before its node is removed. With routes p1
        // (strict), p2 and Contact c, requests go out with p1 as Request-URI and the routes p2, c.
        routeSet_.RemoveAt(routeSet_.GetHead());
        if (!contact.IsEmpty()) routeSet_.AddTail(contact.GetText());
    } else if (!contact.IsEmpty() && UriFromAddrSIP(contact.GetText(), text)) {
        remoteTarget_ = text;
    } else {
        // Without a usable Contact the From address is the only place left to send requests to.
        invite.GetFrom(text);
        UriFromAddrSIP(text.GetText(), remoteTarget_);
    }
}

void CCallSIP::SetRoutesFrom(const CSysStringList& routes, bool reverse, const CMsgSIP& msg) {
    StringListRemoveAll(recordRoutes_);
    StringListRemoveAll(routeSet_);
    if (reverse) {
        // Proxies put themselves at the front of Record-Route, so the calling side has to walk the
        // list backwards: a response listing p2, p1 gives the routes p1, p2.
        for (auto* n = routes.GetTail(); n; n = n->prev) recordRoutes_.AddTail(n->text.GetText());
    } else {
        recordRoutes_ = routes;
    }
    routeSet_ = recordRoutes_;
    if (routeSet_.GetHead() && !HasLooseRoute(routeSet_.GetHead()->text.GetText())) {
        CSysStringA contact;
        msg.GetContact(contact);
        if (!contact.IsEmpty()) routeSet_.AddTail(contact.GetText());
        UriFromAddrSIP(routeSet_.GetHead()->text.GetText(), remoteTarget_);
        routeSet_.RemoveAt(routeSet_.GetHead());
    }
}

// The remote tag is emptied because the peer has not chosen one yet; TakeDialogFromResponse fills
// it in. A To that cannot be normalized is kept as given, and null arguments become empty strings.
void CCallSIP::SetOutgoingDialog(const char* requestUri, const char* from, const char* to,
                                 const char* contactUser) {
    remoteTarget_.AssignText(requestUri ? requestUri : "");
    CSysStringA text;
    if (NormalizeUriSIP(to ? to : "", text)) {
        remoteParty_ = text;
    } else {
        remoteParty_.AssignText(to ? to : "");
    }
    remoteTag_.Empty();
    localParty_.AssignText(from ? from : "");
    localContactUser_.AssignText(contactUser ? contactUser : "");
}

void CCallSIP::TakeDialogFromResponse(const CMsgSIP& response, bool takeContact) {
    // In a response to our request the To names the peer, the reverse of TakeDialogFromInvite.
    response.GetTo(remoteParty_);
    response.GetToTag(remoteTag_);
    CSysStringList routes;
    response.GetRecordRoutes(routes);
    // A response without Record-Route leaves the routes already stored in place.
    if (routes.GetHead()) SetRoutesFrom(routes, true, response);
    if (takeContact || routeSet_.GetHead()) {
        CSysStringA contact, uri;
        response.GetContact(contact);
        if (!contact.IsEmpty() && UriFromAddrSIP(contact.GetText(), uri)) remoteTarget_ = uri;
    }
}

// A request comes from the peer, so its From tag must be our remote tag and its To tag our local
// one. Both must match for it to belong to this dialog.
bool CCallSIP::MatchesRequest(const CMsgSIP& request) const {
    CSysStringA from, to;
    request.GetFromTag(from);
    request.GetToTag(to);
    return from.Equals(remoteTag_.GetText()) && to.Equals(localTag_.GetText());
}

// Responses echo our From, so our tag stands there. The To tag is not compared: it is unknown
// before the first response and may differ between forked branches.
bool CCallSIP::MatchesResponse(const CMsgSIP& response) const {
    CSysStringA from;
    response.GetFromTag(from);
    return from.Equals(localTag_.GetText());
}

// ---- builders ----

bool CCallSIP::BuildResponse(const CMsgSIP& request, int status, const char* reason, const char* contact,
                             const char* challenge, CMsgSIP& out) {
    // Returns false when the request has no Via, as the response could not be routed back, or when
    // the challenge cannot be set; out is then only partly built.
    out = CMsgSIP();
    out.SetStatusCode(status);
    out.SetReasonPhrase(reason ? reason : "");
    CSysStringA text;
    request.GetCallId(text);
    out.SetCallId(text.GetText());
    request.GetTo(text);
    CSysStringA tag;
    // For status 100 the tag is not even read, so it is passed on empty and no tag of ours is
    // added. A To tag already in the request is repeated; otherwise localTag_ goes in, the same
    // one that MatchesRequest later expects.
    if (status == 100 || request.GetToTag(tag)) {
        out.SetToWithTag(text.GetText(), tag.GetText());
    } else {
        out.SetToWithTag(text.GetText(), localTag_.GetText());
    }
    if (status == 183) out.AddCustomHeader("P-Early-Media", "sendrecv");
    request.GetFrom(text);
    request.GetFromTag(tag);
    out.SetFromWithTag(text.GetText(), tag.GetText());
    CSysStringList vias;
    request.GetVias(vias);
    if (vias.GetCount() == 0) return false;
    out.SetVias(vias);
    CSysStringA address;
    int port = 0;
    if (request.GetPeerAddr(address, port)) out.SetViaReceived(address.GetText(), port);
    out.SetRecordRoutes(recordRoutes_);
    if (contact && *contact) {
        out.SetContact(contact);
    } else {
        request.GetToUser(text);
        out.SetContactUser(text.GetText(), "");
    }
    // 487 answers the INVITE even when the request passed in is the CANCEL. Both share one number,
    // so "7 CANCEL" becomes "7 INVITE".
    if (status == 487) {
        CSysStringA method;
        uint32_t number = 0;
        request.GetCSeqNumber(method, number);
        out.SetCSeq("INVITE", number);
    } else {
        request.GetCSeq(text);
        out.SetCSeqRaw(text.GetText());
    }
    if (challenge && *challenge && !out.SetWwwAuthenticate(challenge)) return false;
    // The response goes back to where the request came from, not to destination_; Send leaves this
    // peer alone.
    out.SetPeerFrom(request);
    return true;
}

// Shared by BuildRequest, BuildCancel and BuildAck, so that CANCEL and ACK use the same route set
// and destination as the other requests.
void CCallSIP::ApplyRoutes(CMsgSIP& msg) const {
    if (routeSet_.GetHead()) {
        msg.SetRoutes(routeSet_);
        CSysStringA next;
        UriFromAddrSIP(routeSet_.GetHead()->text.GetText(), next);
        msg.SetRouteUri(next.GetText());
    }
    msg.SetPeer(destination_);
}

// Each call uses up a CSeq number, so a repeat must send the stored message and not build it anew,
// or the peer would see a new request. CANCEL and ACK are built elsewhere because they have to
// reuse the INVITE's number.
void CCallSIP::BuildRequest(const char* method, CMsgSIP& out) {
    out = CMsgSIP();
    out.SetMethod(method);
    out.SetRequestUri(remoteTarget_.GetText());
    ApplyRoutes(out);
    out.SetToWithTag(remoteParty_.GetText(), remoteTag_.GetText());
    out.SetFromWithTag(localParty_.GetText(), localTag_.GetText());
    out.SetCallId(callId_.GetText());
    out.SetCSeq(method, cseq_++);
    out.SetMaxForwards("70");
    CSysStringA branch;
    out.SetBranch(branch);
    out.SetContactUser(localContactUser_.GetText(), "");
}

// Fails only for a recording leg whose metadata cannot be built. The CSeq number is already spent
// by then, which merely leaves a gap.
bool CCallSIP::BuildBye(const char* authorization, const char* proxyAuthorization, CMsgSIP& out) {
    BuildRequest("BYE", out);
    if ((authorization && *authorization) || (proxyAuthorization && *proxyAuthorization))
        out.SetAuthorization(authorization ? authorization : "",
                             proxyAuthorization ? proxyAuthorization : "");
    if (recordingLeg) {
        // The recording server learns that the session's streams ended.
        CSysStringA metadata;
        if (!sdp.BuildRecordingMetadataSIPREC(metadata)) return false;
        out.SetContentDisposition("recording-session");
        out.SetBody("application/rs-metadata+xml", metadata.GetText());
    }
    owner_.ApplyHeaders(out, 3);
    return true;
}

void CCallSIP::BuildInvite(bool initial, CMsgSIP& out) {
    BuildRequest("INVITE", out);
    CSysStringA method;
    uint32_t number = 0;
    out.GetCSeqNumber(method, number);
    // Only the first INVITE sets the number that BuildCancel reuses, while inviteBranch follows
    // the latest INVITE built, because BuildAck needs it for a refused one.
    if (initial) inviteCSeq = number;
    out.GetBranch(inviteBranch);
    if (recordingLeg) {
        // We are a session recording client: the server must understand the recording
        // session, and our Contact says what we are.
        out.SetRequire("siprec");
        out.SetContactUser(localContactUser_.GetText(), "+sip.src");
    }
}

// A CANCEL must match the INVITE it stops: same Request-URI, number and branch, and a To without a
// tag. If the INVITE took number 41 and a PRACK 42, this still sends 41 and leaves cseq_ alone.
// The URI comes from sentInvite first, since a response may have changed remoteTarget_ meanwhile.
void CCallSIP::BuildCancel(CMsgSIP& out) {
    out = CMsgSIP();
    out.SetMethod("CANCEL");
    CSysStringA uri;
    sentInvite.GetRequestUri(uri);
    out.SetRequestUri(uri.IsEmpty() ? remoteTarget_.GetText() : uri.GetText());
    ApplyRoutes(out);
    out.SetCSeq("CANCEL", inviteCSeq);
    out.SetMaxForwards("70");
    out.SetFromWithTag(localParty_.GetText(), localTag_.GetText());
    out.SetTo(remoteParty_.GetText());
    out.SetCallId(callId_.GetText());
    CSysStringA branch = inviteBranch;
    out.SetBranch(branch);
    owner_.ApplyHeaders(out, 2);
}

void CCallSIP::BuildPrack(const CMsgSIP& provisional, CMsgSIP& out) {
    BuildRequest("PRACK", out);
    CSysStringA text, tag;
    provisional.GetTo(text);
    provisional.GetToTag(tag);
    // Replaces the dialog's To with the one of this provisional, whose tag may not be in
    // remoteTag_.
    out.SetToWithTag(text.GetText(), tag.GetText());
    CSysStringA rseq, cseq;
    provisional.GetRSeq(rseq);
    provisional.GetCSeq(cseq);
    CSysStringA rack;
    // RAck joins the provisional's RSeq with its whole CSeq: RSeq 5 and "41 INVITE" give "5 41
    // INVITE".
    rack.Format("%s %s", rseq.GetText(), cseq.GetText());
    out.SetRAck(rack.GetText());
}

// Without replaces, a bare target such as "200" is completed with the host and port of the remote
// target, giving "<sip:200@h1:5070>"; a target containing "<" is used as it is. With replaces, the
// target has to be in angle brackets already. A failed parse returns before BuildRequest, so no
// CSeq number is spent.
bool CCallSIP::BuildRefer(const char* target, const char* replaces, CMsgSIP& out) {
    CSysStringA referTo(target ? target : "");
    if (!replaces || !*replaces) {
        if (referTo.Find("<") < 0) {
            CSysStringA host, user, display;
            int port = 0;
            if (!ParseUriHostUserSIP(remoteTarget_.GetText(), host, port, user, display)) return false;
            CSysStringA uri;
            if (port > 0) {
                uri.Format("<sip:%s@%s:%d>", referTo.GetText(), host.GetText(), port);
            } else {
                uri.Format("<sip:%s@%s>", referTo.GetText(), host.GetText());
            }
            referTo = uri;
        }
    } else {
        // Cuts the last character, so the ">" must stand at the very end; it is put back after the
        // Replaces part.
        if (referTo.Find(">") >= 0) referTo = referTo.Left(referTo.GetLength() - 1);
        CSysStringA encoded;
        // These three characters have a meaning of their own in a URI and are escaped inside its
        // header part: "a@b;to-tag=1" becomes "a%40b%3Bto-tag%3D1". Other characters are copied
        // unchanged.
        for (const char* p = replaces; *p; ++p) {
            if (*p == '@') {
                encoded.Append("%40");
            } else if (*p == ';') {
                encoded.Append("%3B");
            } else if (*p == '=') {
                encoded.Append("%3D");
            } else {
                const char one[2] = {*p, 0};
                encoded.Append(one);
            }
        }
        referTo.Append("?Replaces=");
        referTo.Append(encoded.GetText());
        referTo.Append(">");
    }
    BuildRequest("REFER", out);
    out.SetReferTo(referTo.GetText());
    out.SetReferredBy(localParty_.GetText());
    owner_.ApplyHeaders(out, 1);
    return true;
}

// Changes the user and display name but keeps the host. The tag is stored apart in localTag_, so
// the dialog still matches. If the present party cannot be parsed, nothing changes.
void CCallSIP::SetLocalUser(const char* user, const char* display) {
    CSysStringA host, oldUser, oldDisplay;
    int port = 0;
    if (!ParseUriHostUserSIP(localParty_.GetText(), host, port, oldUser, oldDisplay)) return;
    CSysStringA party;
    if (display && *display) {
        party.Format("\"%s\" <sip:%s@%s>", display, user, host.GetText());
    } else {
        party.Format("<sip:%s@%s>", user, host.GetText());
    }
    localParty_ = party;
}

// The null offer tells AddSdp that we make the offer instead of answering one.
bool CCallSIP::AddOfferSdp(const char* offerDirection, CMsgSIP& out) {
    CAnswerSDP unused;
    return AddSdp(nullptr, offerDirection, out, unused);
}

bool CCallSIP::AddRecordingOfferSdp(const char* participantText, CMsgSIP& out) {
    // The port is opened on first need and then kept, so later bodies of the call name the same
    // one.
    if (audioPort < 0 && !OpenPortRTP(audioPort)) return false;
    CSysStringA names[2], aors[2];
    RecordingParty(localParty_, "admin", names[0], aors[0]);
    RecordingParty(remoteParty_, "", names[1], aors[1]);
    sdp.SetParticipantExtensionSIPREC(participantText ? participantText : "");
    CMsgMediaSDP media(&sdp, nullptr, this);
    media.SetRecordingParties(names[0].GetText(), aors[0].GetText(), names[1].GetText(), aors[1].GetText());
    media.SetCodecs(localCodecs);
    media.SetAudioPort(audioPort);
    media.SetOriginUser(originUser.GetText());
    return BuildBodyToDestination(media, out);
}

// The destination's host goes into building the body, so destination_ has to be set before SDP is
// added.
bool CCallSIP::BuildBodyToDestination(const CMsgMediaSDP& media, CMsgSIP& out) {
    out.SetMedia(media);
    CSysStringA host;
    int port = 0;
    destination_.GetAddr(host, port);
    return out.BuildBodyNow(host.GetText());
}

bool CCallSIP::AddSdp(const char* offer, const char* direction, CMsgSIP& out, CAnswerSDP& answer) {
    if (audioPort < 0 && !OpenPortRTP(audioPort)) return false;
    CMsgMediaSDP media(nullptr, &sdp, this);
    if (offer) media.SetOffer(offer);
    media.SetDirection(direction);
    media.SetCodecs(localCodecs);
    media.SetCrypto(crypto);
    media.SetAudioPort(audioPort);
    media.SetOriginUser(originUser.GetText());
    const bool built = BuildBodyToDestination(media, out);
    CMsgMediaSDP result;
    out.GetMedia(result);
    // Handed over even when the build failed, so the caller can inspect the answer state; crypto,
    // in contrast, changes only on success, and a failed build leaves the earlier keys in use.
    answer = result.GetAnswer();
    if (!built) return false;
    // The body's SDES state (our key, the peer's) is the call's from now on.
    crypto = result.GetCrypto();
    return true;
}

void CCallSIP::BuildAck(const CMsgSIP& response, CMsgSIP& out) {
    out = CMsgSIP();
    out.SetMethod("ACK");
    out.SetRequestUri(remoteTarget_.GetText());
    ApplyRoutes(out);
    CSysStringA text, tag;
    response.GetTo(text);
    response.GetToTag(tag);
    out.SetToWithTag(text.GetText(), tag.GetText());
    out.SetFromWithTag(localParty_.GetText(), localTag_.GetText());
    out.SetCallId(callId_.GetText());
    CSysStringA branch;
    // The ACK of a refusal belongs to the INVITE's transaction and must carry its branch. The ACK
    // of a 2xx is a transaction of its own, so the INVITE's branch is not reused.
    if (!response.IsSuccess()) branch = inviteBranch;
    out.SetBranch(branch);
    out.SetContactUser(localContactUser_.GetText(), "");
    CSysStringA method;
    uint32_t number = 0;
    response.GetCSeqNumber(method, number);
    // The number comes from the response, not from cseq_: "41 INVITE" is acknowledged with "41
    // ACK".
    out.SetCSeq("ACK", number);
    out.SetMaxForwards("70");
}

bool CCallSIP::AddAnswerSdp(const CMsgSIP& offer, const char* answerDirection, CMsgSIP& out,
                            CAnswerSDP& answer) {
    CSysStringA body;
    // An INVITE without a body offers nothing to answer; returning here also avoids opening a
    // port.
    if (!offer.GetBody(body) || body.IsEmpty()) return false;
    return AddSdp(body.GetText(), answerDirection, out, answer);
}

// ---- sending and retransmission ----

void CCallSIP::Send(CMsgSIP& msg) {
    // A response keeps the peer that BuildResponse took from the request.
    if (msg.IsRequest()) msg.SetPeer(destination_);
    owner_.SendCallMsg(msg);
}

void CCallSIP::SendKept(int32_t code, CMsgSIP& msg) {
    Send(msg);
    // The code -1 means send once and keep nothing; the slots stay as they are.
    if (code == -1) return;
    const int slot = code == kGiveUpReliable ? 2 : 0;
    // Any other kept message ends the reliable 183.
    if (slot != 2) slots_[2].idle = true;
    CRetransmitSlotSIP& s = slots_[slot];
    // Copied after Send, which sets the peer. TwoSecondStep hands the stored copy straight to the
    // owner, so without that order repeats of a request would lack the destination.
    s.message = msg;
    s.idle = false;
    s.limit = kKeptLimit;
    s.counter = kStart;
    s.code = code;
    s.resend = true;
}

void CCallSIP::SendWithDeadlines(int32_t code, CMsgSIP& msg, int32_t answerSeconds, int32_t timeoutSeconds) {
    Send(msg);
    slots_[2].idle = true;
    CRetransmitSlotSIP& s = slots_[3];
    s.message = msg;
    s.idle = false;
    // -1 means no limit by count: the message is repeated until it is stopped or a deadline in
    // HalfSecondTick ends it.
    s.limit = -1;
    s.counter = kStart;
    s.code = code;
    s.resend = true;
    answerSeconds_ = answerSeconds > 0 ? answerSeconds : -1;
    answerAtMs_ = 0;
    // With neither time given, a timeout of 10 seconds applies, so the unlimited repeats still
    // come to an end.
    if (answerSeconds <= 0 && timeoutSeconds <= 0) {
        timeoutSeconds_ = 10;
    } else {
        timeoutSeconds_ = timeoutSeconds < 1 ? 1 : timeoutSeconds;
    }
    // Zero marks a deadline not yet started; the next HalfSecondTick computes it from its own
    // clock value.
    timeoutAtMs_ = 0;
}

// Runs the primary slot as a plain timer: six steps pass without sending and the seventh reports
// the code to the owner. The old message is cleared, so nothing stale is kept.
void CCallSIP::ArmTimerOnly(int32_t code) {
    slots_[2].idle = true;
    CRetransmitSlotSIP& s = slots_[0];
    s.message = CMsgSIP();
    s.idle = false;
    s.limit = kKeptLimit;
    s.counter = kStart;
    s.code = code;
    s.resend = false;
}

// Only stores the message, so its peer must already be set; the next TwoSecondStep sends it. It
// has a slot of its own and can run beside a message in the primary slot.
void CCallSIP::ArmNotifyRefer(const CMsgSIP& msg) {
    CRetransmitSlotSIP& s = slots_[1];
    s.message = msg;
    s.idle = false;
    s.limit = kKeptLimit;
    s.counter = kStart;
    s.code = kGiveUpNotifyRefer;
    s.resend = true;
}

// Ends both the counted and the deadline-bound message. The NOTIFY slot and the reliable
// provisional in slot 2 carry on.
void CCallSIP::StopPrimary() {
    slots_[0].idle = true;
    slots_[3].idle = true;
    answerSeconds_ = -1;
}

// Goes further than StopPrimary: the NOTIFY slot, the transfer state, the hold and the early media
// flag are reset too. Slot 2 is not touched.
void CCallSIP::ResetTransactions() {
    slots_[0].idle = true;
    slots_[1].idle = true;
    slots_[3].idle = true;
    answerSeconds_ = -1;
    referState = kReferNone;
    referCSeq = -1;
    remoteHold = false;
    earlyMedia = false;
}

void CCallSIP::TwoSecondStep(uint64_t nowMs) {
    static constexpr int kOrder[kSlots] = {3, 0, 1, 2};
    for (const int n : kOrder) {
        CRetransmitSlotSIP& s = slots_[n];
        if (s.idle) continue;
        if (n != 3 && s.limit != -1 && s.counter >= s.limit) {
            // Made idle before the callback, because the owner may arm the same slot again from
            // inside it and that must not be undone afterwards.
            s.idle = true;
            owner_.OnCallGiveUp(*this, s.code);
            // A released call stays in memory until the pool's DeleteReleased, so the flag can
            // still be read here. Going on would send messages for a call that is already over.
            if (released) return;
            continue;
        }
        if (s.resend) owner_.SendCallMsg(s.message);
        s.counter += 2;
    }
    // A message sent at this very clock value is not repeated in the same step. When its tries are
    // used up, the PRACK just stops, while the BYE below also informs the owner.
    if (!prackSlot.idle && prackSlot.sentAtMs != nowMs) {
        if (prackSlot.counter > kSingleSlotLast) {
            prackSlot.Stop();
        } else {
            owner_.SendCallMsg(prackSlot.message);
            prackSlot.counter += 2;
        }
    }
    if (!byeSlot.idle && byeSlot.sentAtMs != nowMs) {
        if (byeSlot.counter > kSingleSlotLast) {
            byeSlot.Stop();
            owner_.OnByeGiveUp(*this);
            if (released) return;
        } else {
            owner_.SendCallMsg(byeSlot.message);
            byeSlot.counter += 2;
        }
    }
}

void CCallSIP::HalfSecondTick(uint64_t nowMs) {
    if (answerSeconds_ >= 0) {
        // Counting starts at the first tick after arming: 20 seconds and a first tick at 10000
        // give a deadline of 30000.
        if (answerAtMs_ == 0) answerAtMs_ = nowMs + static_cast<uint64_t>(answerSeconds_) * 1000;
        if (nowMs >= answerAtMs_) {
            slots_[3].idle = true;
            // Both deadlines are cleared before the callback, so the owner may set new ones in it.
            // If both fall due on one tick, only this one is reported. The slot's code is still
            // readable, since idle merely stops the sending.
            answerSeconds_ = -1;
            timeoutSeconds_ = -1;
            owner_.OnCallGiveUp(*this, slots_[3].code);
            return;
        }
    }
    if (timeoutSeconds_ >= 0) {
        if (timeoutAtMs_ == 0) timeoutAtMs_ = nowMs + static_cast<uint64_t>(timeoutSeconds_) * 1000;
        if (nowMs >= timeoutAtMs_) {
            slots_[3].idle = true;
            answerSeconds_ = -1;
            timeoutSeconds_ = -1;
            owner_.OnCallTimeout(*this);
        }
    }
}
