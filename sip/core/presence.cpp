// Presence subscriptions: SUBSCRIBE and NOTIFY with Event "presence", both ways.

#include "sip/core/main_server_sip.h"

// Anything that is not a SUBSCRIBE is handled as a NOTIFY, so the caller must pass only these two
// methods.
void CMainServerSIP::OnPresenceRequest(CMsgSIP& msg) {
    if (msg.IsSUBSCRIBE()) {
        subscriptions_.OnSubscribe(msg);
    } else {
        subscriptions_.OnNotify(msg);
    }
}

// The result tells whether the subscriptions took the response. What is not a response to
// SUBSCRIBE is tried as one to NOTIFY.
bool CMainServerSIP::OnSubscriptionResponse(CMsgSIP& msg) {
    if (msg.IsResponseTo("SUBSCRIBE")) return subscriptions_.OnSubscribeResponse(msg);
    return subscriptions_.OnNotifyResponse(msg);
}

void CMainServerSIP::OnSubscriptionsTwoSecondStep() {
    subscriptions_.OnTick();
}

void CMainServerSIP::OnSubscriptionsStep() {
    subscriptions_.Sweep();
}

namespace {

constexpr int32_t kSubscriptionNotFound = CChatSubScrbSIP::kErrorUnknownSubscription;

}  // namespace

// Sends a SUBSCRIBE for a subscription that exists already. The id is tested before the addresses
// are filled, so an unknown id is the error reported even when the target is unknown too.
bool CMainServerSIP::SubscribePresenceUserById(int32_t subscription, const char* from, const char* target) {
    if (!subscriptions_.Exists(subscription)) return Fail(kSubscriptionNotFound);
    CRequestAddrSIP addr;
    CMsgSIP work;
    // `target` comes first because it is the account looked up, which must be registered; `from`
    // is only the sender's name.
    if (const int32_t code = FillUserRequest(OutOfDialogRequest::kSubscribe, target, from, "", addr, work))
        return Fail(code);
    // StartSubscribe returns a negative value on failure, and only then is its error passed on.
    return subscriptions_.StartSubscribe(subscription, addr.requestUri.GetText(), addr.from.GetText(),
                                         addr.to.GetText(), work) >= 0 ||
           Fail(subscriptions_.GetLastError());
}

bool CMainServerSIP::SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) {
    if (!subscriptions_.Exists(subscription)) return Fail(kSubscriptionNotFound);
    CRequestAddrSIP addr;
    CMsgSIP work;
    // The empty name is the sender, which FillLineRequest uses only for chat messages; for a
    // subscription the address comes from the line itself.
    if (const int32_t code = FillLineRequest(OutOfDialogRequest::kSubscribe, line, "", target, addr, work))
        return Fail(code);
    return subscriptions_.StartSubscribe(subscription, addr.requestUri.GetText(), addr.from.GetText(),
                                         addr.to.GetText(), work) >= 0 ||
           Fail(subscriptions_.GetLastError());
}

int32_t CMainServerSIP::SubscribePresenceUser(const char* from, const char* target) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    // As with chat messages, addr and work are filled during argument evaluation and reach the
    // callee by reference.
    return StartOwnSubscription(FillUserRequest(OutOfDialogRequest::kSubscribe, target, from, "", addr, work),
                                addr, work);
}

int32_t CMainServerSIP::SubscribePresenceLine(int32_t line, const char* target) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    return StartOwnSubscription(FillLineRequest(OutOfDialogRequest::kSubscribe, line, "", target, addr, work),
                                addr, work);
}

// Shared by the user and line variants that bring no subscription id: returns the id in use, or -1
// with the last error set when the addresses could not be filled.
int32_t CMainServerSIP::StartOwnSubscription(int32_t fillCode, const CRequestAddrSIP& addr,
                                             const CMsgSIP& work) {
    if (fillCode != 0) {
        SetLastErrorCode(fillCode);
        return -1;
    }
    // The -1 stands where the ById methods pass an existing id; the id to hand back is therefore
    // the one StartSubscribe returns.
    const int32_t id = subscriptions_.StartSubscribe(-1, addr.requestUri.GetText(), addr.from.GetText(),
                                                     addr.to.GetText(), work);
    if (id < 0) SetLastErrorCode(subscriptions_.GetLastError());
    return id;
}

// The host's answer to a subscription, named by its id; when Respond refuses it, the error of
// subscriptions_ becomes the server's.
bool CMainServerSIP::RespondSubscribe(int32_t subscription, int32_t status, const char* reason) {
    return subscriptions_.Respond(subscription, status, reason) || Fail(subscriptions_.GetLastError());
}
