/*
 * Ties each subscriber's SUBSCRIBE dialog to a second one that the server opens itself, each with
 * its own Call-ID. OnSubscribe stores the request and raises it to the host, which ends the matter
 * with Respond or goes on with StartSubscribe. Answers to the outgoing SUBSCRIBE pass through
 * OnOutgoingResponse to AnswerSubscriber, while OnNotify and OnNotifyResponse carry a NOTIFY and
 * its answer across the same pair. byId_ owns the records and the two Call-ID maps hold plain
 * pointers into it, so they must be changed together. OnTick and Sweep read no clock: they count
 * time by their calls.
 */
#include "sip/core/chat_subscribe.h"

#include <atomic>
#include <deque>

#include "runtime/string_list.h"
#include "sip/core/digest_auth.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

// Relayed and own subscriptions draw from the same counter, so one id space serves both; -1 is
// kept out of it as StartSubscribe's request for a new record.
std::atomic<int32_t> gSubscriptionIds{18};
// CSeq numbers of the SUBSCRIBEs sent and of the NOTIFYs relayed to subscribers.
std::atomic<uint32_t> gSubscribeCSeq{1713};
std::atomic<uint32_t> gRelayedNotifyCSeq{1367};

// Seconds after the first send at which the SUBSCRIBE goes again; -1 gives up.
constexpr int32_t kSchedule[] = {0, 2, 4, 6, 8, -1};
constexpr int32_t kStopped = -1;
constexpr int32_t kLifetimeSeconds = 3600;
// Lets a record outlast the Expires its subscriber asked for. With Expires 0 the lifetime is 30:
// the first Sweep brings it to 0, the second to -30, and only then is the record dropped.
constexpr int32_t kLifetimeMargin = 30;
constexpr int32_t kSweepSeconds = 30;
constexpr const char* kAccept = "multipart/related, application/rlmi+xml, application/pidf+xml";

void UserOf(const CSysStringA& header, CSysStringA& user) {
    CSysStringA display;
    user.Empty();
    if (!header.IsEmpty()) GetUriUserDisplaySIP(header.GetText(), user, display);
}

}  // namespace

// One record holds both dialogs: incomingCallId names the subscriber's, outgoingCallId the
// server's own. With outgoingOnly set, incomingCallId stays empty and hasStored false, and the
// other methods rely on that.
struct CChatSubScrbSIP::Subscription {
    int32_t id = 0;
    bool outgoingOnly = false;
    // Set at the final answer to a subscription of the host's own. The next Sweep drops the record
    // unless StartSubscribe is called with its id first, which clears the flag.
    bool ended = false;
    int32_t outgoingExpiry = kLifetimeSeconds;

    // The subscriber's side.
    CSysStringA incomingCallId;
    int32_t lifetime = kLifetimeSeconds;
    CSysStringA localTag, ownAddress, subscriberAddress, remoteTarget;
    CSysStringList routeSet;
    CMsgSIP source;  // its destination: the sender of the latest SUBSCRIBE
    CRequestPeerSIP peer;
    std::deque<CSysStringA> nonces;
    // The latest SUBSCRIBE is kept whole because its answer is built from it, possibly much later,
    // when the host or the far side has decided.
    CMsgSIP stored;
    bool hasStored = false;
    // The credentials a SUBSCRIBE is checked against; no subscription has any.
    CSysStringA login, password;

    // The outgoing side.
    CMsgSIP request;
    // Index in kSchedule of the next step, or kStopped when nothing is to be resent or timed out.
    int32_t scheduleIndex = kStopped;
    int32_t elapsed = 0;
    bool silenced = false;  // a provisional answer came: the time-out runs, resends stop
    CSysStringA outgoingCallId;
    CMsgSIP notifySource;
    CMsgSIP lastNotify;
    bool hasNotify = false;
    // While true, StartSubscribe ignores the addresses passed to it and keeps the tags and routes
    // it has, so that a refresh stays in the same dialog.
    bool paramsTaken = false;
    CSysStringA requestUri, fromTagged, from, to;
    CMsgSIP work;  // its destination
    CSysStringList outgoingRoutes;
    CSysStringA remoteTag;
};

CChatSubScrbSIP::CChatSubScrbSIP(COutOfDialogHostSIP& host) : host_(host) {}
CChatSubScrbSIP::~CChatSubScrbSIP() = default;

// A known Call-ID reuses its record and the peer found the first time. For a new one the peer is
// resolved before anything is created, so a refusal leaves no record behind.
void CChatSubScrbSIP::OnSubscribe(const CMsgSIP& request) {
    CSysStringA callId;
    request.GetCallId(callId);
    Subscription* found = nullptr;
    if (auto it = byIncoming_.find(callId.GetText()); it != byIncoming_.end()) found = it->second;
    if (!found) {
        CRequestPeerSIP peer;
        if (!host_.ResolveRequestPeer(request, peer)) return;
        auto created = std::make_unique<Subscription>();
        created->id = gSubscriptionIds++;
        created->peer = peer;
        created->incomingCallId = callId;
        NewCallIdSIP(created->outgoingCallId);
        found = created.get();
        // The plain pointer stays valid when ownership moves into byId_ below, since only the
        // unique_ptr moves and not the object.
        byIncoming_[callId.GetText()] = found;
        byOutgoing_[found->outgoingCallId.GetText()] = found;
        byId_[found->id] = std::move(created);
    }
    Handle(*found, request);
}

void CChatSubScrbSIP::Handle(Subscription& s, const CMsgSIP& request) {
    s.ended = false;
    s.source.SetPeerFrom(request);
    s.stored = request;
    s.hasStored = true;
    CSysStringA to, from;
    request.GetTo(to);
    request.GetFrom(from);
    // A To tag shows that the subscriber is already in a dialog, so its To is taken over as it
    // stands, tag included.
    if (request.HasToTag()) {
        request.GetToTag(s.localTag);
        s.ownAddress = to;
    } else {
        // A retransmitted first SUBSCRIBE is answered with the tag of the first.
        if (s.localTag.IsEmpty()) NewRequestTagSIP(s.localTag);
        AddTagSIP(to.GetText(), s.localTag.GetText(), s.ownAddress);
    }
    // NOTIFYs run the other way: this From becomes their To, and ownAddress becomes their From.
    s.subscriberAddress = from;
    s.remoteTarget = from;
    request.GetRecordRoutes(s.routeSet);
    // Expires 600 gives a lifetime of 630 and 7200 is cut to 3630. A negative value gives 3600
    // without the margin.
    const int32_t expires = request.GetExpires();
    // The subscriber chooses how long its subscription lasts, up to the server's limit.
    s.lifetime =
        expires < 0 ? kLifetimeSeconds : (expires > kMaxExpires ? kMaxExpires : expires) + kLifetimeMargin;
    if (request.HasAuthorization()) {
        CheckCredentials(s, request);
        return;
    }
    // Unlike the lifetime, this is passed on uncut. A negative value makes SendSubscribe leave out
    // Expires, and 0 makes it leave out Accept.
    s.outgoingExpiry = expires;
    CSysStringA fromUser, toUser, ip;
    UserOf(from, fromUser);
    UserOf(to, toUser);
    int port = 0;
    request.GetPeerAddr(ip, port);
    host_.OnPresenceNotify(s.id, s.peer, fromUser.GetText(), toUser.GetText(), from.GetText(), to.GetText(),
                           ip.GetText(), port);
}

// Takes two rounds: an empty nonce, or one not issued for this subscription, gets a 401 with a new
// nonce, and only a known one leads on to the user and digest tests, whose outcome is reported to
// the host.
void CChatSubScrbSIP::CheckCredentials(Subscription& s, const CMsgSIP& request) {
    CSysStringA user, realm, nonce, uri, response;
    request.GetAuthorization(user, realm, nonce, uri, response);
    bool known = false;
    for (const CSysStringA& n : s.nonces) known = known || (!nonce.IsEmpty() && n.EqualsString(nonce));
    if (!known) {
        CSysStringA fresh, challenge;
        NewResponseTagSIP(fresh);
        s.nonces.push_back(fresh);
        // The 32nd nonce pushes out the first; a client still using that one is simply challenged
        // again.
        if (s.nonces.size() > static_cast<std::size_t>(kMaxNonces)) s.nonces.pop_front();
        request.BuildChallenge(fresh.GetText(), challenge);
        AnswerSubscriber(s, 401, "Unauthorized", challenge.GetText());
        return;
    }
    // Both empty is a match too.
    const bool sameUser = user.IsEmpty() ? s.login.IsEmpty() : user.EqualsNoCase(s.login.GetText());
    if (!sameUser) {
        host_.ReportCredentialCheck(request, false);
        AnswerSubscriber(s, 403, "Does not match", nullptr);
        return;
    }
    const CSysStringA expected = VerifyDigestSIP(s.login.GetText(), s.password.GetText(), "SUBSCRIBE",
                                                 uri.GetText(), realm.GetText(), nonce.GetText());
    if (!response.EqualsString(expected)) {
        host_.ReportCredentialCheck(request, false);
        AnswerSubscriber(s, 403, "Forbidden (Bad auth)", nullptr);
        return;
    }
    host_.ReportCredentialCheck(request, true);
}

// Answers the latest SUBSCRIBE and sends to where it came from, so a late answer after a refresh
// goes to the newer request. False means that no SUBSCRIBE was ever received on this record.
bool CChatSubScrbSIP::AnswerSubscriber(Subscription& s, int32_t status, const char* reason,
                                       const char* challenge) {
    if (!s.hasStored) return false;
    CMsgSIP response;
    BuildOutOfDialogResponseSIP(s.stored, status, reason, s.localTag.GetText(), challenge, s.source,
                                response);
    host_.SendOutOfDialog(response);
    return true;
}

bool CChatSubScrbSIP::Respond(int32_t subscription, int32_t status, const char* reason) {
    auto it = byId_.find(subscription);
    if (it == byId_.end()) {
        lastError_ = kErrorUnknownSubscription;
        return false;
    }
    if (!AnswerSubscriber(*it->second, status, reason ? reason : "", nullptr)) {
        lastError_ = kErrorResponse;
        return false;
    }
    return true;
}

int32_t CChatSubScrbSIP::StartSubscribe(int32_t subscription, const char* requestUri, const char* from,
                                        const char* to, const CMsgSIP& work) {
    Subscription* s = nullptr;
    if (subscription == -1) {
        auto created = std::make_unique<Subscription>();
        created->id = gSubscriptionIds++;
        created->outgoingOnly = true;
        NewCallIdSIP(created->outgoingCallId);
        s = created.get();
        byOutgoing_[s->outgoingCallId.GetText()] = s;
        byId_[s->id] = std::move(created);
    } else {
        auto it = byId_.find(subscription);
        if (it == byId_.end()) {
            lastError_ = kErrorUnknownSubscription;
            return -1;
        }
        s = it->second.get();
        s->ended = false;
    }
    // Taking the parameters starts a new dialog: a new From tag is made, and the remote tag and
    // routes of the former one are dropped. The outgoing Call-ID stays, because byOutgoing_ is
    // keyed by it.
    if (!s->paramsTaken) {
        s->requestUri.AssignText(requestUri ? requestUri : "");
        s->from.AssignText(from ? from : "");
        AddNewTagSIP(s->from.GetText(), s->fromTagged);
        s->to.AssignText(to ? to : "");
        s->work.SetPeerFrom(work);
        s->remoteTag.Empty();
        StringListRemoveAll(s->outgoingRoutes);
        s->paramsTaken = true;
    }
    // Only the host's own subscriptions are resent: a relayed one is resent when its
    // subscriber resends.
    SendSubscribe(*s, subscription == -1);
    return s->id;
}

void CChatSubScrbSIP::SendSubscribe(Subscription& s, bool retransmit) {
    CMsgSIP m;
    m.SetMethod("SUBSCRIBE");
    m.SetFrom(s.fromTagged.GetText());
    // Without a remote tag the request opens a dialog; with one it is a refresh and has to name
    // the far side's tag.
    if (s.remoteTag.IsEmpty()) {
        m.SetTo(s.to.GetText());
    } else {
        CSysStringA to;
        AddTagSIP(s.to.GetText(), s.remoteTag.GetText(), to);
        m.SetTo(to.GetText());
    }
    m.SetRequestUri(s.requestUri.GetText());
    m.SetCallId(s.outgoingCallId.GetText());
    m.SetContactUserFromUri(s.from.GetText(), "");
    if (s.outgoingExpiry >= 0) m.SetExpires(s.outgoingExpiry);
    m.SetEvent("presence");
    m.SetCSeq("SUBSCRIBE", gSubscribeCSeq++);
    CSysStringA branch;
    m.SetBranch(branch);
    m.SetMaxForwards("70");
    m.SetRoutes(s.outgoingRoutes);
    if (s.outgoingExpiry != 0) m.SetAccept(kAccept);
    m.SetPeerFrom(s.work);
    host_.SendOutOfDialog(m);
    // OnTick resends this copy, so the CSeq stays the same and the receiver can tell a repeat from
    // a new request.
    s.request = m;
    s.silenced = false;
    if (retransmit) {
        s.scheduleIndex = 0;
        s.elapsed = 0;
    } else {
        s.scheduleIndex = kStopped;
    }
}

bool CChatSubScrbSIP::OnSubscribeResponse(const CMsgSIP& response) {
    CSysStringA callId;
    response.GetCallId(callId);
    auto it = byOutgoing_.find(callId.GetText());
    if (it == byOutgoing_.end()) return false;
    CSysStringA reason;
    response.GetReasonPhrase(reason);
    OnOutgoingResponse(*it->second, response.GetStatusCode(), reason.GetText(), response.GetExpires(),
                       &response);
    return true;
}

// Serves real answers and the time-out alike; the time-out passes a null response, so no tag or
// routes can be learned from it.
void CChatSubScrbSIP::OnOutgoingResponse(Subscription& s, int32_t status, const char* reason, int32_t expires,
                                         const CMsgSIP* response) {
    const bool provisional = status >= 100 && status <= 199;
    if (provisional) {
        s.silenced = true;
    } else {
        s.scheduleIndex = kStopped;
    }
    const bool wasEnded = s.ended;
    if (status >= 200 && status <= 299) {
        // A negative expires counts as a running subscription; only 0 ends it, and the next
        // StartSubscribe then takes its addresses afresh.
        if (expires != 0) {
            if (response && response->HasToTag()) response->GetToTag(s.remoteTag);
            if (response) response->GetRecordRoutes(s.outgoingRoutes);
        } else {
            s.paramsTaken = false;
        }
        if (s.outgoingOnly) {
            s.ended = true;
            // A retransmitted answer is reported once.
            if (!wasEnded) host_.OnSubscribeTimeout(s.id);
        }
    } else {
        s.paramsTaken = false;
        if (status >= 300 && s.outgoingOnly) {
            s.ended = true;
            if (!wasEnded) host_.OnSubscribeFailed(s.id, status, reason);
        }
    }
    // The subscriber gets the far side's status and reason unchanged, provisional ones included,
    // but under its own Call-ID and local tag.
    if (!s.outgoingOnly) AnswerSubscriber(s, status, reason, nullptr);
}

void CChatSubScrbSIP::OnNotify(const CMsgSIP& request) {
    CSysStringA callId;
    request.GetCallId(callId);
    auto it = byOutgoing_.find(callId.GetText());
    if (it == byOutgoing_.end()) return;
    Subscription& s = *it->second;
    s.notifySource.SetPeerFrom(request);
    // Saved before relaying, since OnNotifyResponse builds its answer from whichever NOTIFY came
    // last.
    s.lastNotify = request;
    s.hasNotify = true;
    // A subscription of the host's own has no subscriber to pass the NOTIFY to.
    if (s.outgoingOnly || !s.hasStored) return;
    CSysStringA body, contentType, state, contact;
    request.GetBody(body);
    request.GetContentType(contentType);
    request.GetSubscriptionState(state);
    // A new request is built because Call-ID, tags, CSeq and routes belong to the other dialog;
    // only the subscription state, content type and body cross over.
    CMsgSIP m;
    m.SetMethod("NOTIFY");
    m.SetFrom(s.ownAddress.GetText());
    m.SetTo(s.subscriberAddress.GetText());
    m.SetRequestUri(s.remoteTarget.GetText());
    m.SetContactUserFromUri(s.ownAddress.GetText(), "");
    m.SetCallId(s.incomingCallId.GetText());
    m.SetEvent("presence");
    m.SetCSeq("NOTIFY", gRelayedNotifyCSeq++);
    CSysStringA branch;
    m.SetBranch(branch);
    m.SetMaxForwards("70");
    m.SetRoutes(s.routeSet);
    m.SetSubscriptionState(state.GetText());
    if (!body.IsEmpty()) m.SetBody(contentType.GetText(), body.GetText());
    m.SetPeerFrom(s.source);
    host_.SendOutOfDialog(m);
}

// The relayed NOTIFY carried the subscriber's Call-ID, hence the lookup in byIncoming_. A match
// returns true even if there is no NOTIFY to answer.
bool CChatSubScrbSIP::OnNotifyResponse(const CMsgSIP& response) {
    CSysStringA callId;
    response.GetCallId(callId);
    auto it = byIncoming_.find(callId.GetText());
    if (it == byIncoming_.end()) return false;
    Subscription& s = *it->second;
    if (!s.hasNotify) return true;
    CSysStringA reason;
    response.GetReasonPhrase(reason);
    CMsgSIP answer;
    BuildOutOfDialogResponseSIP(s.lastNotify, response.GetStatusCode(), reason.GetText(), nullptr, nullptr,
                                s.notifySource, answer);
    host_.SendOutOfDialog(answer);
    return true;
}

// Ticks one to five find elapsed at 0, 2, 4, 6 and 8 and resend each time; the sixth meets -1 and
// gives up. That makes six sends in all, with the time-out about 12 s after the first.
void CChatSubScrbSIP::OnTick() {
    for (auto& [id, owned] : byId_) {
        Subscription& s = *owned;
        if (s.scheduleIndex == kStopped) continue;
        if (kSchedule[s.scheduleIndex] == -1) {
            s.scheduleIndex = kStopped;
            // Only the host's own subscriptions are ever scheduled, so this 408 reaches the host
            // through OnSubscribeFailed and not a subscriber.
            OnOutgoingResponse(s, 408, "Request Timeout", -1, nullptr);
            continue;
        }
        if (kSchedule[s.scheduleIndex] == s.elapsed) {
            ++s.scheduleIndex;
            // The index moves on even when silenced, so a provisional answer stops the resends but
            // does not put off the time-out.
            if (!s.silenced) host_.SendOutOfDialog(s.request);
        }
        s.elapsed += 2;
    }
}

// Must run before the record is erased from byId_, or both Call-ID maps would keep a dangling
// pointer.
void CChatSubScrbSIP::Remove(Subscription& s) {
    if (!s.incomingCallId.IsEmpty()) byIncoming_.erase(s.incomingCallId.GetText());
    byOutgoing_.erase(s.outgoingCallId.GetText());
}

void CChatSubScrbSIP::Sweep() {
    for (auto it = byId_.begin(); it != byId_.end();) {
        Subscription& s = *it->second;
        // Each new SUBSCRIBE sets the lifetime again in Handle, so a subscriber that refreshes in
        // time keeps its record.
        if (!s.ended) s.lifetime -= kSweepSeconds;
        if (s.ended || s.lifetime < 0) {
            Remove(s);
            it = byId_.erase(it);
        } else {
            ++it;
        }
    }
}
