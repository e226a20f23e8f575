// Posting of the events of instant messages, typing indications, presence subscriptions
// and out-of-dialog NOTIFYs.

#include "sip/core/server_event_sip.h"
#include "sip/core/server_lib_sip.h"

using Node = CKezRunnableNodeUI;
using Lib = CKezServerLibSIP;

namespace {

// The four shapes of the outcome of a sent message or typing indication.
template <void (Lib::*Callback)(int32_t, const char*)>
void UnpackChatText(Lib& o, uint64_t, Node* n) {
    // The callback is a template parameter, so each event gets a plain function of its own and the
    // node needn't say which event it is. The cast isn't checked at run time: these four templates
    // may be paired only with a CKezEventChat.
    auto& e = *static_cast<CKezEventChat*>(n);
    (o.*Callback)(e.id, e.text1.GetText());
}

// In this shape text0 holds the reason and text1 the message text. Both are strings, so reading
// them the wrong way round would compile and hand the reason over as the message.
template <void (Lib::*Callback)(int32_t, int32_t, const char*, const char*)>
void UnpackChatStatusText(Lib& o, uint64_t, Node* n) {
    auto& e = *static_cast<CKezEventChat*>(n);
    (o.*Callback)(e.id, e.status, e.text0.GetText(), e.text1.GetText());
}

// The flag is the active state of the typing indication that was sent, so the callback learns
// whether the start or the stop of typing is meant.
template <void (Lib::*Callback)(int32_t, bool)>
void UnpackTyping(Lib& o, uint64_t, Node* n) {
    auto& e = *static_cast<CKezEventChat*>(n);
    (o.*Callback)(e.id, e.flag);
}

// Status and reason are added to the typing flag. text1 isn't read, since a typing indication has
// no message text.
template <void (Lib::*Callback)(int32_t, bool, int32_t, const char*)>
void UnpackTypingStatus(Lib& o, uint64_t, Node* n) {
    auto& e = *static_cast<CKezEventChat*>(n);
    (o.*Callback)(e.id, e.flag, e.status, e.text0.GetText());
}

}  // namespace

// The text that was sent goes into the second text slot and returns with the outcome. The first
// slot is the reason, which a success doesn't have, and so it stays empty with status 0.
void CKezServerEventSIP::OnChatMessageSuccess(int32_t chat, const char* text) {
    Raise(Queue::kOrdinary, &UnpackChatText<&Lib::OnChatMessageSuccess>,
          new CKezEventChat(chat, false, 0, "", text));
}

// Carries no status or reason, so a time-out can be told from a success only by the callback it's
// bound to.
void CKezServerEventSIP::OnChatMessageTimeout(int32_t chat, const char* text) {
    Raise(Queue::kOrdinary, &UnpackChatText<&Lib::OnChatMessageTimeout>,
          new CKezEventChat(chat, false, 0, "", text));
}

// Chat 4 with text "hi" refused by 404 "Not Found" is packed as (4, false, 404, "Not Found",
// "hi"), and the callback gets (4, 404, "Not Found", "hi"). The false is the typing flag, which
// has no meaning for a message.
void CKezServerEventSIP::OnChatMessageFailed(int32_t chat, int32_t status, const char* reason,
                                             const char* text) {
    Raise(Queue::kOrdinary, &UnpackChatStatusText<&Lib::OnChatMessageFailed>,
          new CKezEventChat(chat, false, status, reason, text));
}

// Packed just like a failure, so a status in the node doesn't by itself mean that the message
// failed.
void CKezServerEventSIP::OnChatMessageTrying(int32_t chat, int32_t status, const char* reason,
                                             const char* text) {
    Raise(Queue::kOrdinary, &UnpackChatStatusText<&Lib::OnChatMessageTrying>,
          new CKezEventChat(chat, false, status, reason, text));
}

// The active flag is the second constructor argument and the status the third. A bool and an
// int32_t convert into each other silently, so a swap would compile and lose the status.
void CKezServerEventSIP::OnChatTypingSuccess(int32_t chat, bool active) {
    Raise(Queue::kOrdinary, &UnpackTyping<&Lib::OnChatTypingSuccess>,
          new CKezEventChat(chat, active, 0, "", ""));
}

void CKezServerEventSIP::OnChatTypingTimeout(int32_t chat, bool active) {
    Raise(Queue::kOrdinary, &UnpackTyping<&Lib::OnChatTypingTimeout>,
          new CKezEventChat(chat, active, 0, "", ""));
}

// The last text stays empty: it's the message slot, and the matching unpacker doesn't read it.
void CKezServerEventSIP::OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackTypingStatus<&Lib::OnChatTypingTrying>,
          new CKezEventChat(chat, active, status, reason, ""));
}

void CKezServerEventSIP::OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackTypingStatus<&Lib::OnChatTypingFailed>,
          new CKezEventChat(chat, active, status, reason, ""));
}

// The node for incoming items serves messages, typing and presence. Its seven texts go by
// position: user, from user, to user, from header, to header, message text, source address. For an
// item on a line the first is empty and the line id is used instead.
void CKezServerEventSIP::OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser,
                                               const char* toUser, const char* fromHeader,
                                               const char* toHeader, const char* text, const char* sourceIp,
                                               int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            o.OnChatMessageTextLine(e.id, e.lineId, e.fromUser.GetText(), e.toUser.GetText(),
                                    e.fromHeader.GetText(), e.toHeader.GetText(), e.text.GetText(),
                                    e.sourceIp.GetText(), e.sourcePort);
        },
        new CKezEventChatIncoming(chat, false, line,
                                  {"", fromUser, toUser, fromHeader, toHeader, text, sourceIp}, sourcePort));
}

// The counterpart for a user: the name fills the first text and the line is -1. The callback
// passes the name where the line variant passes the line id.
void CKezServerEventSIP::OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser,
                                               const char* toUser, const char* fromHeader,
                                               const char* toHeader, const char* text, const char* sourceIp,
                                               int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            o.OnChatMessageTextUser(e.id, e.userName.GetText(), e.fromUser.GetText(), e.toUser.GetText(),
                                    e.fromHeader.GetText(), e.toHeader.GetText(), e.text.GetText(),
                                    e.sourceIp.GetText(), e.sourcePort);
        },
        new CKezEventChatIncoming(
            chat, false, -1, {user, fromUser, toUser, fromHeader, toHeader, text, sourceIp}, sourcePort));
}

// Typing has no message, but the empty sixth text must stay in the list. Without it the source
// address would move into the text slot and the callback would get an empty address.
void CKezServerEventSIP::OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser,
                                          const char* toUser, const char* fromHeader, const char* toHeader,
                                          const char* sourceIp, int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            // The flag follows the id here, while the message callbacks above skip it because they
            // post it as a constant false.
            o.OnChatTypingLine(e.id, e.flag, e.lineId, e.fromUser.GetText(), e.toUser.GetText(),
                               e.fromHeader.GetText(), e.toHeader.GetText(), e.sourceIp.GetText(),
                               e.sourcePort);
        },
        new CKezEventChatIncoming(chat, active, line,
                                  {"", fromUser, toUser, fromHeader, toHeader, "", sourceIp}, sourcePort));
}

// As for a line, with the user name in the first text and -1 as the line id. The sixth text is
// again an empty placeholder.
void CKezServerEventSIP::OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                                          const char* toUser, const char* fromHeader, const char* toHeader,
                                          const char* sourceIp, int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            o.OnChatTypingUser(e.id, e.flag, e.userName.GetText(), e.fromUser.GetText(), e.toUser.GetText(),
                               e.fromHeader.GetText(), e.toHeader.GetText(), e.sourceIp.GetText(),
                               e.sourcePort);
        },
        new CKezEventChatIncoming(chat, active, -1,
                                  {user, fromUser, toUser, fromHeader, toHeader, "", sourceIp}, sourcePort));
}

// The subscription id travels in the id field that holds the chat id for messages and typing, so
// an id taken from this node has a meaning only together with its callback. The flag and the
// message text are fillers.
void CKezServerEventSIP::OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser,
                                              const char* toUser, const char* fromHeader,
                                              const char* toHeader, const char* sourceIp,
                                              int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            o.OnPresenceNotifyLine(e.id, e.lineId, e.fromUser.GetText(), e.toUser.GetText(),
                                   e.fromHeader.GetText(), e.toHeader.GetText(), e.sourceIp.GetText(),
                                   e.sourcePort);
        },
        new CKezEventChatIncoming(subscription, false, line,
                                  {"", fromUser, toUser, fromHeader, toHeader, "", sourceIp}, sourcePort));
}

// Identified by user name instead of line. The callback gets the addressing of the NOTIFY but no
// body, as none is passed in.
void CKezServerEventSIP::OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                                              const char* toUser, const char* fromHeader,
                                              const char* toHeader, const char* sourceIp,
                                              int32_t sourcePort) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChatIncoming>(n);
            o.OnPresenceNotifyUser(e.id, e.userName.GetText(), e.fromUser.GetText(), e.toUser.GetText(),
                                   e.fromHeader.GetText(), e.toHeader.GetText(), e.sourceIp.GetText(),
                                   e.sourcePort);
        },
        new CKezEventChatIncoming(subscription, false, -1,
                                  {user, fromUser, toUser, fromHeader, toHeader, "", sourceIp}, sourcePort));
}

// The single value is the subscription id. There is no status to pass on, unlike in the failure
// below.
void CKezServerEventSIP::OnSubscribeTimeout(int32_t subscription) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnSubscribeTimeout>, subscription);
}

// Borrows the node of the chat outcomes: id is the subscription, text0 the reason, and flag and
// text1 are unused. A change to CKezEventChat for the sake of messages therefore affects this
// event too.
void CKezServerEventSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventChat>(n);
            o.OnSubscribeFailed(e.id, e.status, e.text0.GetText());
        },
        new CKezEventChat(subscription, false, status, reason, ""));
}

// The id is that of the NOTIFY that was sent, not of a subscription.
void CKezServerEventSIP::OnSendNotifySuccess(int32_t notify) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnSendNotifySuccess>, notify);
}

// Uses a node type of its own with the shared status unpacker. The type in the template argument
// has to be the one created on the next line.
void CKezServerEventSIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackStatus<CKezEventSendNotifyMsg, &Lib::OnSendNotifyFailed>,
          new CKezEventSendNotifyMsg(notify, status, reason));
}
