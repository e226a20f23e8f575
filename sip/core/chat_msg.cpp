/*
 * Receives and sends SIP MESSAGE requests that carry chat text or typing notices outside any
 * dialog. A received request is keyed, held as a record, raised to the host if its content is
 * known, and answered when the host calls Accept or Reject; a repeat gets the stored decision. A
 * sent one goes out through Send, is resent from OnTick, and ends through OnResponse or a
 * time-out, with digest challenges retried under a new CSeq. The id maps own the records while the
 * key maps hold plain pointers into them, so Sweep drops both together.
 */
#include "sip/core/chat_msg.h"

#include <atomic>
#include <vector>

#include "runtime/string_list.h"
#include "sip/core/core_kinds.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

// Ids of received messages: never 0 and never the all-ones value.
std::atomic<uint32_t> gReceiveIds{0};
// Send ids start at 80; the CSeq numbers of every MESSAGE built, retries included, at 20.
std::atomic<int32_t> gSendIds{80};
std::atomic<uint32_t> gMessageCSeq{20};

int32_t NextReceiveId() {
    for (;;) {
        const uint32_t id = ++gReceiveIds;
        // The cast keeps ids positive, because -1 and other negatives would look like errors to
        // callers. After 0x7FFFFFFF the counter reaches 0x80000000, which casts to a negative
        // number, so it is reset and the next turn yields 1.
        if (id != 0 && id != 0xFFFFFFFFu && static_cast<int32_t>(id) > 0) return static_cast<int32_t>(id);
        // Past the positive range the counter starts again at 1.
        gReceiveIds = 0;
    }
}

constexpr const char* kComposingActive =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
    "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
    "    <state>active</state>\n"
    "    <contenttype>text/html</contenttype>\n"
    "    <refresh>10</refresh>\r"
    "</isComposing>";

constexpr const char* kComposingIdle =
    "<?xml version='1.0' encoding='UTF-8'?>\n"
    "<isComposing xmlns='urn:ietf:params:xml:ns:im-iscomposing'\n"
    "  xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance'>\n"
    "    <state>idle</state>\n"
    "    <contenttype>text/html</contenttype>\n"
    "</isComposing>";

constexpr const char* kTimeoutReason = "Fail to send chat msg (time out)";

// Leaves the user empty when the header is empty, which ChatReceiveKeySIP relies on to refuse a
// request without a sender. The display name is parsed but dropped.
void UserOf(const CSysStringA& header, CSysStringA& user) {
    CSysStringA display;
    user.Empty();
    if (!header.IsEmpty()) GetUriUserDisplaySIP(header.GetText(), user, display);
}

// Numbers in keys are written as decimal, whatever the request wrote.
std::string SendKey(uint32_t cseq, const CSysStringA& callId, const CSysStringA& toUser) {
    // Works on a lower-case copy so that a response whose To user differs only in case still finds
    // its message: CSeq 20, Call-ID abc and user Bob give "20-abc-bob".
    CSysStringA lower(toUser.GetText());
    lower.MakeLower();
    std::string key = std::to_string(cseq);
    key += '-';
    key += callId.GetText();
    key += '-';
    key += lower.GetText();
    return key;
}

}  // namespace

// Null arguments count as empty text. The state of a typing notice is found by an exact,
// case-sensitive search for the whole element, so one written with spaces inside it is of unknown
// kind.
int32_t ClassifyChatContentSIP(const char* contentType, const char* body) {
    const CSysStringA type(contentType ? contentType : "");
    const CSysStringA text(body ? body : "");
    if (type.ContainsNoCase("im-iscomposing+xml")) {
        if (text.Find("<state>active</state>") >= 0) return kChatKindTypingActive;
        if (text.Find("<state>idle</state>") >= 0) return kChatKindTypingIdle;
        return kChatKindUnknown;
    }
    if (type.ContainsNoCase("text/")) return kChatKindText;
    return kChatKindUnknown;
}

// Null means the kind has no composing document; SendBody uses that to refuse kinds it cannot
// send.
const char* ChatComposingDocumentSIP(int32_t kind) {
    if (kind == kChatKindTypingActive) return kComposingActive;
    if (kind == kChatKindTypingIdle) return kComposingIdle;
    return nullptr;
}

// Identifies a request across its retransmissions by CSeq number, From user and Call-ID, for
// example "20-bob-abc". Returns false, leaving the key untouched, when the user, number or method
// is missing.
bool ChatReceiveKeySIP(const CMsgSIP& request, std::string& key) {
    CSysStringA from, user, method, number, callId;
    request.GetFrom(from);
    UserOf(from, user);
    if (user.IsEmpty() || !request.GetCSeqParts(method, number) || number.IsEmpty() || method.IsEmpty())
        return false;
    request.GetCallId(callId);
    user.MakeLower();
    key.assign(number.GetText());
    key += '-';
    key += user.GetText();
    key += '-';
    key += callId.GetText();
    return true;
}

void BuildOutOfDialogResponseSIP(const CMsgSIP& request, int32_t status, const char* reason,
                                 const char* toTag, const char* challenge, const CMsgSIP& destination,
                                 CMsgSIP& response) {
    response.Reset();
    response.SetStatusCode(status);
    response.SetReasonPhrase(reason ? reason : "");
    CSysStringA text;
    request.GetCallId(text);
    response.SetCallId(text.GetText());
    request.GetTo(text);
    CSysStringA to;
    AddTagSIP(text.GetText(), toTag, to);
    response.SetTo(to.GetText());
    request.GetFrom(text);
    response.SetFrom(text.GetText());
    // The variable still holds the From header here, so the contact user comes from it; this call
    // must stay ahead of the next reuse of the variable.
    response.SetContactUserFromUri(text.GetText(), "");
    CSysStringList list;
    request.GetVias(list);
    response.SetVias(list);
    CSysStringA address;
    int port = 0;
    // The address comes from the destination, not from the request, because a retransmission may
    // have arrived from another address than the first copy.
    if (destination.GetPeerAddr(address, port)) response.SetViaReceived(address.GetText(), port);
    request.GetRecordRoutes(list);
    response.SetRecordRoutes(list);
    // A negative value stands for a request without Expires, and then the response carries none
    // either.
    if (request.GetExpires() >= 0) response.SetExpires(request.GetExpires());
    request.GetCSeq(text);
    response.SetCSeqRaw(text.GetText());
    if (challenge && *challenge) response.SetWwwAuthenticate(challenge);
    response.SetPeerFrom(destination);
}

// ---- received messages ----

struct CChatMsgSIP::Received {
    // A record goes from new to pending when it is first handled, then to accepted or rejected by
    // the host's decision. Handle chooses its reply to a repeat from this state.
    static constexpr int32_t kNew = 100;
    static constexpr int32_t kPending = 101;
    static constexpr int32_t kAccepted = 102;
    static constexpr int32_t kRejected = 103;

    int32_t id = 0;
    std::string key;
    CRequestPeerSIP peer;
    int32_t state = kNew;
    // Set once the request has been handled for the first time; FindPending refuses a record
    // without it.
    bool pending = false;
    CMsgSIP source;  // only its destination is used: the latest arrival's sender
    // The first arrival, from which the answers are built, even when a later copy updates the
    // source.
    CMsgSIP request;
    // Status and reason are kept by Reject so that repeats get the same refusal.
    int32_t status = 0;
    CSysStringA reason;
    // Set by the first sweep that meets the record; the next sweep removes it.
    bool mark = false;
};

struct CChatMsgSIP::Sent {
    int32_t id = 0;
    int32_t kind = -1;
    CSysStringA requestUri, login, password, fromTagged, from, to, text, callId;
    CMsgSIP work;  // its destination
    // The retransmission timer: the stored request, the counter, stopped or running.
    CMsgSIP stored;
    // Starts at -2 and grows by 2 per tick. SendBody sets it back, so a retry with credentials
    // gets a full waiting time of its own.
    int32_t counter = -2;
    bool stopped = true;
    // A 100 ends the resending, not the wait for the final answer.
    bool silenced = false;
    // The final result has been reported. Later responses may still be matched, but must not
    // report a second one.
    bool finished = false;
    bool mark = false;
    // Challenges answered with credentials; a further one ends the message unless it
    // only says the nonce went stale.
    int32_t credentialedRetries = 0;
    // One key for each CSeq used, the first request and its retries, kept so that Sweep can remove
    // them all from the lookup map.
    std::vector<std::string> keys;
    CDigestAuth auth;
};

CChatMsgSIP::CChatMsgSIP(COutOfDialogHostSIP& host) : host_(host) {}
CChatMsgSIP::~CChatMsgSIP() = default;

void CChatMsgSIP::OnRequest(const CMsgSIP& request) {
    // The server issues no nonces for messages, so no credentials it receives can be
    // good: such a request is dropped unanswered.
    if (request.HasAuthorization()) return;
    std::string key;
    if (!ChatReceiveKeySIP(request, key)) return;
    // Looking for the key before resolving the peer lets a repeat skip that step. A request whose
    // peer is refused leaves no record, so its next copy is resolved afresh.
    if (auto it = receivedKeys_.find(key); it != receivedKeys_.end()) {
        Handle(*it->second, request);
        return;
    }
    CRequestPeerSIP peer;
    if (!host_.ResolveRequestPeer(request, peer)) return;
    auto record = std::make_unique<Received>();
    record->id = NextReceiveId();
    record->key = key;
    record->peer = peer;
    Received& r = *record;
    // Both maps are filled before the event is raised, so the host can call Accept or Reject with
    // this id from inside its callback.
    receivedKeys_[key] = &r;
    received_[r.id] = std::move(record);
    Handle(r, request);
}

void CChatMsgSIP::Handle(Received& r, const CMsgSIP& request) {
    // Done ahead of the switch so that any answer, now or later, goes to where the latest copy
    // came from.
    r.source.SetPeerFrom(request);
    switch (r.state) {
        case Received::kNew:
            r.pending = true;
            // The state changes before the event. Setting it afterwards would overwrite an accept
            // or reject made inside the callback, and repeats would then go unanswered.
            r.state = Received::kPending;
            r.request = request;
            RaiseEvent(r);
            break;
        case Received::kAccepted:
            Answer(r, 202, "Accepted");
            break;
        case Received::kRejected:
            Answer(r, r.status, r.reason.GetText());
            break;
        default:
            // The host has not decided yet.
            break;
    }
}

void CChatMsgSIP::RaiseEvent(Received& r) {
    CSysStringA contentType, body;
    r.request.GetContentType(contentType);
    r.request.GetBody(body);
    const int32_t kind = ClassifyChatContentSIP(contentType.GetText(), body.GetText());
    // Unknown content stays pending and unanswered until it is swept.
    if (kind == kChatKindUnknown) return;
    // Custom headers are reported under the same id ahead of the message itself, so the host has
    // them when the message event comes.
    host_.ReportMessageHeaders(r.id, r.request);
    CSysStringA from, to, fromUser, toUser, ip;
    r.request.GetFrom(from);
    r.request.GetTo(to);
    UserOf(from, fromUser);
    UserOf(to, toUser);
    int port = 0;
    r.request.GetPeerAddr(ip, port);
    host_.OnChatMessageReceived(r.id, kind, r.peer, fromUser.GetText(), toUser.GetText(), from.GetText(),
                                to.GetText(), kind == kChatKindText ? body.GetText() : "", ip.GetText(),
                                port);
}

void CChatMsgSIP::Answer(Received& r, int32_t status, const char* reason) {
    CMsgSIP response;
    BuildOutOfDialogResponseSIP(r.request, status, reason, nullptr, nullptr, r.source, response);
    host_.SendOutOfDialog(response);
}

// Sets the last error and returns null when the id is unknown, which includes swept records, or
// when the request has not been handled yet.
CChatMsgSIP::Received* CChatMsgSIP::FindPending(int32_t chat) {
    auto it = received_.find(chat);
    if (it == received_.end()) {
        lastError_ = kErrorUnknownChat;
        return nullptr;
    }
    if (!it->second->pending) {
        lastError_ = kErrorResponse;
        return nullptr;
    }
    return it->second.get();
}

bool CChatMsgSIP::Accept(int32_t chat) {
    Received* r = FindPending(chat);
    if (!r) return false;
    Answer(*r, 202, "Accepted");
    // From here on Handle answers each repeat with 202 by itself, without raising the message
    // again.
    r->state = Received::kAccepted;
    return true;
}

bool CChatMsgSIP::Reject(int32_t chat, int32_t status, const char* reason) {
    Received* r = FindPending(chat);
    if (!r) return false;
    r->status = status;
    r->reason.AssignText(reason ? reason : "");
    Answer(*r, r->status, r->reason.GetText());
    r->state = Received::kRejected;
    return true;
}

// ---- sent messages ----

int32_t CChatMsgSIP::Send(int32_t kind, const char* requestUri, const char* from, const char* to,
                          const char* login, const char* password, const char* text, const CMsgSIP& work) {
    // Taken before anything can fail, so a send that is refused still uses up a number.
    const uint32_t cseq = gMessageCSeq++;
    auto message = std::make_unique<Sent>();
    Sent& s = *message;
    s.id = gSendIds++;
    NewCallIdSIP(s.callId);
    s.kind = kind;
    s.login.AssignText(login ? login : "");
    s.password.AssignText(password ? password : "");
    s.text.AssignText(text ? text : "");
    s.from.AssignText(from ? from : "");
    AddNewTagSIP(s.from.GetText(), s.fromTagged);
    s.to.AssignText(to ? to : "");
    s.requestUri.AssignText(requestUri ? requestUri : "");
    s.work.SetPeerFrom(work);
    // The reference stays valid after the move because the map takes over the pointer, not the
    // object.
    sent_[s.id] = std::move(message);
    // The key is registered before sending, so that a response can be matched from the moment the
    // request is out.
    AddSentKey(s, cseq);
    if (!SendBody(s, "", "", cseq)) {
        // The message stays until it is swept, never sent and never timed out.
        lastError_ = kErrorResponse;
        return -1;
    }
    return s.id;
}

void CChatMsgSIP::AddSentKey(Sent& s, uint32_t cseq) {
    CSysStringA toUser;
    UserOf(s.to, toUser);
    std::string key = SendKey(cseq, s.callId, toUser);
    sentKeys_[key] = &s;
    s.keys.push_back(std::move(key));
}

// Builds and sends one MESSAGE and arms its timer. From tag and Call-ID are the stored ones for
// every attempt, while the CSeq comes from the caller. Returns false, with nothing sent and the
// timer left as it was, for a kind that has no body.
bool CChatMsgSIP::SendBody(Sent& s, const char* authorization, const char* proxyAuthorization,
                           uint32_t cseq) {
    const char* contentType = nullptr;
    const char* body = nullptr;
    if (s.kind == kChatKindText) {
        contentType = "text/html";
        body = s.text.GetText();
    } else if (const char* document = ChatComposingDocumentSIP(s.kind)) {
        contentType = "application/im-iscomposing+xml";
        body = document;
    } else {
        return false;
    }
    CMsgSIP m;
    m.SetMethod("MESSAGE");
    m.SetFrom(s.fromTagged.GetText());
    m.SetTo(s.to.GetText());
    m.SetRequestUri(s.requestUri.GetText());
    m.SetAuthorization(authorization, proxyAuthorization);
    m.SetCallId(s.callId.GetText());
    m.SetContact(s.from.GetText());
    m.SetCSeq("MESSAGE", cseq);
    CSysStringA branch;
    m.SetBranch(branch);
    m.SetMaxForwards("70");
    m.SetBody(contentType, body);
    m.SetPeerFrom(s.work);
    host_.SendOutOfDialog(m);
    // OnTick resends this finished copy, so a retransmission keeps the CSeq and headers of the
    // request it repeats.
    s.stored = m;
    s.counter = -2;
    s.stopped = false;
    s.silenced = false;
    return true;
}

CChatMsgSIP::Sent* CChatMsgSIP::FindSent(const CMsgSIP& response) {
    CSysStringA method, callId, to, toUser;
    uint32_t cseq = 0;
    if (!response.GetCSeqNumber(method, cseq)) return nullptr;
    response.GetCallId(callId);
    response.GetTo(to);
    UserOf(to, toUser);
    auto it = sentKeys_.find(SendKey(cseq, callId, toUser));
    return it == sentKeys_.end() ? nullptr : it->second;
}

// Stops the timer even when the result is already out, then reports at most once.
void CChatMsgSIP::Finish(Sent& s, int32_t result, int32_t status, const char* reason) {
    s.stopped = true;
    if (s.finished) return;
    s.finished = true;
    s.auth.ResetNonceCount();
    host_.OnChatMessageResult(s.id, result, s.kind, status, reason, s.text.GetText());
}

void CChatMsgSIP::OnResponse(const CMsgSIP& response) {
    Sent* found = FindSent(response);
    if (!found) return;
    Sent& s = *found;
    const int32_t status = response.GetStatusCode();
    CSysStringA reason;
    response.GetReasonPhrase(reason);
    if (response.IsProvisional()) {
        if (response.IsTrying()) s.silenced = true;
        if (!s.finished)
            host_.OnChatMessageResult(s.id, kChatResultTrying, s.kind, status, reason.GetText(),
                                      s.text.GetText());
    } else if (response.IsSuccess()) {
        Finish(s, kChatResultSuccess, status, reason.GetText());
    } else if (response.IsUnauthorized() || response.IsProxyAuthRequired()) {
        // A late challenge must not restart a message that has already been reported.
        if (s.finished) return;
        // One credentialed retry per message, and one more for each challenge that only
        // says our nonce went stale; another challenge means the credentials are wrong.
        if (s.credentialedRetries > 0 && !response.IsChallengeStale()) {
            Finish(s, kChatResultFailed, status, reason.GetText());
            return;
        }
        s.stopped = true;
        CSysStringA to, authorization, proxyAuthorization;
        response.GetTo(to);
        if (!s.auth.BuildCredentials(response, "MESSAGE", s.login.GetText(), s.password.GetText(),
                                     to.GetText(), authorization, proxyAuthorization)) {
            Finish(s, kChatResultFailed, status, reason.GetText());
            return;
        }
        ++s.credentialedRetries;
        const uint32_t cseq = gMessageCSeq++;
        // The old key stays registered, so a late response to the earlier CSeq still reaches this
        // message.
        AddSentKey(s, cseq);
        // The retry goes where the challenge came from.
        s.work.SetPeerFrom(response);
        SendBody(s, authorization.GetText(), proxyAuthorization.GetText(), cseq);
    } else if (response.IsClientError() || response.IsServerError() || response.IsGlobalError()) {
        Finish(s, kChatResultFailed, status, reason.GetText());
    }
    // A redirection is not followed.
}

void CChatMsgSIP::OnTick() {
    // Each message once per pass, whatever the number of its keys.
    for (auto& [id, message] : sent_) {
        Sent& s = *message;
        if (s.stopped) continue;
        // The limit is tested before sending, so the tick that gives up sends nothing. A limit of
        // 10, for instance, would allow six resends, at counters -2, 0, 2, 4, 6 and 8.
        if (s.counter >= kGiveUpCounter) {
            s.stopped = true;
            if (!s.finished) {
                s.finished = true;
                host_.OnChatMessageResult(s.id, kChatResultTimeout, s.kind, -1, kTimeoutReason,
                                          s.text.GetText());
            }
            continue;
        }
        if (!s.silenced) host_.SendOutOfDialog(s.stored);
        // Counts on even while silenced, so a 100 saves traffic without lengthening the wait.
        s.counter += 2;
    }
}

// Removal takes two passes: the first marks a record, the second erases it, so each lives for at
// least one full interval between sweeps. Age alone decides, not state. A copy of a received
// request that comes after removal counts as new.
void CChatMsgSIP::Sweep() {
    for (auto it = received_.begin(); it != received_.end();) {
        Received& r = *it->second;
        if (!r.mark) {
            r.mark = true;
            ++it;
            continue;
        }
        // The key lives inside the record and its map entry points at the record, so it has to go
        // first.
        receivedKeys_.erase(r.key);
        it = received_.erase(it);
    }
    for (auto it = sent_.begin(); it != sent_.end();) {
        Sent& s = *it->second;
        if (!s.mark) {
            s.mark = true;
            ++it;
            continue;
        }
        for (const std::string& key : s.keys) sentKeys_.erase(key);
        it = sent_.erase(it);
    }
}
