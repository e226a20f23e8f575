// Instant messages and typing indications, received and sent, and the events of the
// out-of-dialog services.

#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"

namespace {

// Set as the last error when a message is to be accepted or rejected while there is no chat_
// object.
constexpr int32_t kChatNotFound = 248;

}  // namespace

// chat_ may be null: requests, responses and the two timer steps are then dropped without an
// error, so each of these handlers tests it first.
void CMainServerSIP::OnMessageRequest(CMsgSIP& msg) {
    if (chat_) chat_->OnRequest(msg);
}

void CMainServerSIP::OnMessageResponse(CMsgSIP& msg) {
    if (chat_) chat_->OnResponse(msg);
}

void CMainServerSIP::OnChatTwoSecondStep() {
    if (chat_) chat_->OnTick();
}

void CMainServerSIP::OnChatSweep() {
    if (chat_) chat_->Sweep();
}

bool CMainServerSIP::AcceptChatMessage(int32_t chat) {
    if (!chat_) return Fail(kChatNotFound);
    // The right side of || runs only when Accept returns false, so the error is read from chat_
    // straight after the call that failed and a success sets none here.
    return chat_->Accept(chat) || Fail(chat_->GetLastError());
}

bool CMainServerSIP::RejectChatMessage(int32_t chat, int32_t status, const char* reason) {
    if (!chat_) return Fail(kChatNotFound);
    return chat_->Reject(chat, status, reason) || Fail(chat_->GetLastError());
}

// The message goes to the registered account named by `to`; `from` only supplies the sender's
// name. An unknown or unregistered `to` ends in SendChat with the filler's code and nothing is
// sent.
int32_t CMainServerSIP::SendChatMessageUser(const char* from, const char* to, int32_t contentKind,
                                            const char* text) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    // The filler writes addr and work while the arguments are evaluated. SendChat takes both by
    // reference, so it sees them filled whatever the order of evaluation; passing them by value
    // could copy them while still empty.
    return SendChat(FillUserRequest(OutOfDialogRequest::kChat, to, from, "", addr, work), addr, work,
                    contentKind, text);
}

// Here `line` selects the account and its credentials, and `to` is free text that is not looked up
// among the local users.
int32_t CMainServerSIP::SendChatMessageLine(int32_t line, const char* from, const char* to,
                                            int32_t contentKind, const char* text) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    return SendChat(FillLineRequest(OutOfDialogRequest::kChat, line, from, to, addr, work), addr, work,
                    contentKind, text);
}

// Common end of both senders: returns the message id, or -1 on failure. A fillCode other than 0
// means addr and work were not completed, so it must be tested before either is used.
int32_t CMainServerSIP::SendChat(int32_t fillCode, const CRequestAddrSIP& addr, const CMsgSIP& work,
                                 int32_t contentKind, const char* text) {
    if (fillCode != 0) {
        SetLastErrorCode(fillCode);
        return -1;
    }
    if (!chat_) return -1;
    const int32_t id =
        chat_->Send(contentKind, addr.requestUri.GetText(), addr.from.GetText(), addr.to.GetText(),
                    addr.login.GetText(), addr.password.GetText(), text, work);
    // A negative id marks a failed send; the reason is held by chat_ and is copied to the server's
    // own last error, where the caller of the server looks.
    if (id < 0) SetLastErrorCode(chat_->GetLastError());
    return id;
}

// ---- what the out-of-dialog services report ----

void CMainServerSIP::ReportCredentialCheck(const CMsgSIP& request, bool passed) {
    if (passed) {
        CAttackBruteForceSIP::OnSuccess(request);
    } else {
        CAttackBruteForceSIP::OnFailure(request);
    }
}

void CMainServerSIP::ReportMessageHeaders(int32_t chat, const CMsgSIP& msg) {
    // The false says that the id is a chat message id and not a call.
    Report(false, chat, CParseHeaderSIP::kKindMessage, msg);
}

void CMainServerSIP::OnChatMessageResult(int32_t chat, int32_t result, int32_t contentKind, int32_t status,
                                         const char* reason, const char* text) {
    Dispatcher().OnChatMessageResult(chat, result, contentKind, status, reason, text);
}

void CMainServerSIP::OnChatMessageReceived(int32_t chat, int32_t contentKind, const CRequestPeerSIP& peer,
                                           const char* fromUser, const char* toUser, const char* fromHeader,
                                           const char* toHeader, const char* text, const char* sourceIp,
                                           int32_t sourcePort) {
    Dispatcher().OnChatMessageReceived(chat, contentKind, peer.type, peer.line, peer.user.GetText(), fromUser,
                                       toUser, fromHeader, toHeader, text, sourceIp, sourcePort);
}

void CMainServerSIP::OnPresenceNotify(int32_t subscription, const CRequestPeerSIP& peer, const char* fromUser,
                                      const char* toUser, const char* fromHeader, const char* toHeader,
                                      const char* sourceIp, int32_t sourcePort) {
    Dispatcher().OnPresenceNotify(subscription, peer.type, peer.line, peer.user.GetText(), fromUser, toUser,
                                  fromHeader, toHeader, sourceIp, sourcePort);
}

void CMainServerSIP::OnSubscribeTimeout(int32_t subscription) {
    Dispatcher().OnSubscribeTimeout(subscription);
}

void CMainServerSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    Dispatcher().OnSubscribeFailed(subscription, status, reason);
}

void CMainServerSIP::OnSendNotifySuccess(int32_t notify) {
    Dispatcher().OnSendNotifySuccess(notify);
}

// Status is the peer's final answer outside 200 to 299, or 408 when none came. The counter runs
// from -2 to 20 in steps of 2, so eleven passes go by and the twelfth gives up, 22 to 24 s after
// the first send.
void CMainServerSIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    Dispatcher().OnSendNotifyFailed(notify, status, reason);
}

// Called for a digit even when the call has detection by INFO switched off; the last argument, 1
// or 0, lets the host tell the two cases apart.
void CMainServerSIP::OnInfoDigit(int32_t call, int32_t digit, bool enabled) {
    // Type 1: the digit came by SIP INFO.
    Dispatcher().OnDetectedDigitDTMF(call, digit, 1, enabled ? 1 : 0);
}
