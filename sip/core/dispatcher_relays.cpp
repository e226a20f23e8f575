// The dispatcher's event relays: every event the server object raises passes here on its
// way to the poster. Call events reach the owner only for calls it knows; the chat,
// presence and recording-leg relays pick the callback from their kinds.

#include "sip/core/core_kinds.h"
#include "sip/core/server_dispatcher.h"
#include "sip/core/server_event_sip.h"

namespace {

// Anything that is neither text nor one of these two kinds raises no chat event at all.
bool IsTyping(int32_t contentKind) {
    return contentKind == kChatTypingActive || contentKind == kChatTypingIdle;
}

}  // namespace

// ---- registrations, lines, headers ----

void CServerDispatcherSIP::OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                          const char* sourceIp, int32_t sourcePort, int32_t regId) {
    // Registrations belong to no call, so nothing is filtered here. The regId passed along also
    // appears in the success and failure events, which lets the owner match an outcome to its
    // request.
    events_.OnRegisterUser(user, domain, userAgent, sourceIp, sourcePort, regId);
}

void CServerDispatcherSIP::OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                                 int32_t regId) {
    events_.OnRegisterUserSuccess(user, sourceIp, sourcePort, regId);
}

void CServerDispatcherSIP::OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort,
                                                int32_t regId, bool alias) {
    events_.OnRegisterUserFailed(user, sourceIp, sourcePort, regId, alias);
}

void CServerDispatcherSIP::OnUnRegisterUser(const char* user, bool alias) {
    // No regId comes with this event; the user name is what identifies the registration that
    // ended.
    events_.OnUnRegisterUser(user, alias);
}

void CServerDispatcherSIP::OnLineRegisterTrying(int32_t line) {
    // Line events carry the line number first, and only the failed ones add a status and a reason.
    // Registering and unregistering have separate callbacks, so a failed unregistration is not
    // mistaken for a failed registration.
    events_.OnLineRegisterTrying(line);
}

void CServerDispatcherSIP::OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) {
    events_.OnLineRegisterFailed(line, status, reason);
}

void CServerDispatcherSIP::OnLineRegisterSuccess(int32_t line) {
    events_.OnLineRegisterSuccess(line);
}

void CServerDispatcherSIP::OnLineUnRegisterTrying(int32_t line) {
    events_.OnLineUnRegisterTrying(line);
}

void CServerDispatcherSIP::OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) {
    events_.OnLineUnRegisterFailed(line, status, reason);
}

void CServerDispatcherSIP::OnLineUnRegisterSuccess(int32_t line) {
    events_.OnLineUnRegisterSuccess(line);
}

void CServerDispatcherSIP::OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                            const char* value) {
    events_.OnParseHeaderSIP(resource, kind, header, name, value);
}

void CServerDispatcherSIP::OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                                                const char* value) {
    // Not checked against the known calls, unlike the call events further down: headers of a call
    // that is not known yet, or no longer, still reach the owner.
    events_.OnParseHeaderCallSIP(call, kind, header, name, value);
}

// ---- calls: set-up ----

void CServerDispatcherSIP::OnIncomingCallPeer(int32_t call, int32_t line, const char* user) {
    // The order matters. An entry left under the same number is dropped first, so the call starts
    // with a new one, and the call is added before the event is raised, so it is already known
    // when later events for it come through the checks below.
    RemoveKnownCall(call);
    AddKnownCall(call, -1);
    events_.OnIncomingCallPeer(call, line, user);
}

void CServerDispatcherSIP::OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay,
                                              const char* fromUser, const char* toUser,
                                              const char* fromHeader, const char* toHeader,
                                              const char* userAgent, const char* peerIp, int32_t peerPort,
                                              int32_t sdesMode, const char* codecs) {
    // Unlike OnIncomingCallPeer, this leaves the known calls as they are. Until the number is
    // added elsewhere, the checked relays below drop the events of this call, for instance a
    // cancel.
    events_.OnIncomingCallLine(call, line, fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent,
                               peerIp, peerPort, sdesMode, codecs);
}

void CServerDispatcherSIP::OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay,
                                              const char* fromUser, const char* toUser,
                                              const char* fromHeader, const char* toHeader,
                                              const char* userAgent, const char* peerIp, int32_t peerPort,
                                              int32_t sdesMode, const char* codecs) {
    // The counterpart of OnIncomingCallLine, with a user name in place of the line number; it does
    // not add the call to the known ones either.
    events_.OnIncomingCallUser(call, user, fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent,
                               peerIp, peerPort, sdesMode, codecs);
}

// ---- calls: events of known calls only ----

void CServerDispatcherSIP::OnCallSessionCancelled(int32_t call) {
    // An unknown number is dropped silently: no callback, no error and nothing kept for later. The
    // same check guards each relay in this section, so an event arriving after OnCallReleased has
    // removed the call goes nowhere.
    if (IsKnownCall(call)) events_.OnCallSessionCancelled(call);
}

void CServerDispatcherSIP::OnOutgoingCallConnected(int32_t call) {
    if (IsKnownCall(call)) events_.OnOutgoingCallConnected(call);
}

void CServerDispatcherSIP::OnIncomingCallConnected(int32_t call) {
    if (IsKnownCall(call)) events_.OnIncomingCallConnected(call);
}

void CServerDispatcherSIP::OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) {
    if (IsKnownCall(call)) events_.OnCallSessionConnecting(call, status, reason);
}

void CServerDispatcherSIP::OnCallSessionFailed(int32_t call, int32_t status, const char* reason,
                                               const char* contact) {
    // The check only reads the list. A failed call stays known, and later events for it still pass
    // until OnCallReleased removes it.
    if (IsKnownCall(call)) events_.OnCallSessionFailed(call, status, reason, contact);
}

void CServerDispatcherSIP::OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) {
    if (IsKnownCall(call)) events_.OnDetectedDigitDTMF(call, digit, type, extra);
}

void CServerDispatcherSIP::OnCallSessionLost(int32_t call) {
    if (IsKnownCall(call)) events_.OnCallSessionLost(call);
}

void CServerDispatcherSIP::OnCallSessionTimeout(int32_t call) {
    if (IsKnownCall(call)) events_.OnCallSessionTimeout(call);
}

void CServerDispatcherSIP::OnIncomingCallTimeout(int32_t call) {
    if (IsKnownCall(call)) events_.OnIncomingCallTimeout(call);
}

void CServerDispatcherSIP::OnCallSessionHangup(int32_t call) {
    // A hangup does not forget the call either; the release does.
    if (IsKnownCall(call)) events_.OnCallSessionHangup(call);
}

void CServerDispatcherSIP::OnRemoteHoldCall(int32_t call) {
    // Holds asked for by the remote side are checked, while the results of our own hold requests,
    // such as OnHoldCallSuccess, are passed on without a check.
    if (IsKnownCall(call)) events_.OnRemoteHoldCall(call);
}

void CServerDispatcherSIP::OnRemoteUnHoldCall(int32_t call) {
    if (IsKnownCall(call)) events_.OnRemoteUnHoldCall(call);
}

void CServerDispatcherSIP::OnTransferCallBlind(int32_t call, const char* referredByUser,
                                               const char* referToUser, const char* referTo) {
    if (IsKnownCall(call)) events_.OnTransferCallBlind(call, referredByUser, referToUser, referTo);
}

void CServerDispatcherSIP::OnTransferCallConsult(int32_t call, int32_t otherCall) {
    // Only the first call is checked. otherCall is handed over as it is, so the owner may get a
    // number that is not among the known calls.
    if (IsKnownCall(call)) events_.OnTransferCallConsult(call, otherCall);
}

// ---- calls: events posted as they come ----

void CServerDispatcherSIP::OnPlayWaveDone(int32_t wave, int32_t call) {
    // The wave comes before the call here, and both are plain integers, so swapping them would
    // compile without a warning. From here on events pass whether or not the call is known.
    events_.OnPlayWaveDone(wave, call);
}

void CServerDispatcherSIP::OnSendReqTransferCallTimeout(int32_t call) {
    events_.OnSendReqTransferCallTimeout(call);
}

void CServerDispatcherSIP::OnSendReqTransferCallAccepted(int32_t call) {
    // The three outcomes of a transfer request are unchecked, so an answer that arrives after the
    // call was released still reaches the owner.
    events_.OnSendReqTransferCallAccepted(call);
}

void CServerDispatcherSIP::OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) {
    events_.OnSendReqTransferCallFailed(call, status, reason);
}

void CServerDispatcherSIP::OnHoldCallSuccess(int32_t call) {
    // The hold and unhold results keep separate callbacks for success, trying and failure; only
    // failure carries a status and a reason.
    events_.OnHoldCallSuccess(call);
}

void CServerDispatcherSIP::OnHoldCallTrying(int32_t call) {
    events_.OnHoldCallTrying(call);
}

void CServerDispatcherSIP::OnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    events_.OnHoldCallFailed(call, status, reason);
}

void CServerDispatcherSIP::OnUnHoldCallSuccess(int32_t call) {
    events_.OnUnHoldCallSuccess(call);
}

void CServerDispatcherSIP::OnUnHoldCallTrying(int32_t call) {
    events_.OnUnHoldCallTrying(call);
}

void CServerDispatcherSIP::OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    events_.OnUnHoldCallFailed(call, status, reason);
}

void CServerDispatcherSIP::OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) {
    // Being unchecked, a recording that is delivered after the release of its call is not lost.
    events_.OnCallSessionRecordedWaveREC(call, recording);
}

void CServerDispatcherSIP::OnServerConnectingREC(int32_t call, int32_t status, const char* reason) {
    events_.OnServerConnectingREC(call, status, reason);
}

void CServerDispatcherSIP::OnServerConnectedREC(int32_t call) {
    events_.OnServerConnectedREC(call);
}

void CServerDispatcherSIP::OnServerFailedREC(int32_t call, bool failed, bool timedOut, int32_t status,
                                             const char* reason) {
    // Failure wins over timeout. With both flags set the owner hears of a failure with its status
    // and reason; with only timedOut set it gets the timeout callback and both values are dropped;
    // with neither set nothing is raised.
    if (failed) {
        events_.OnServerFailedREC(call, status, reason);
    } else if (timedOut) {
        events_.OnServerTimeoutREC(call);
    }
}

void CServerDispatcherSIP::OnServerHungupREC(int32_t call) {
    events_.OnServerHungupREC(call);
}

void CServerDispatcherSIP::OnCallClosed(int32_t call) {
    // Closing leaves the call known, so checked events can still follow it; only OnCallReleased
    // ends that.
    events_.OnCallClosed(call);
}

void CServerDispatcherSIP::OnCallReleased(int32_t call) {
    // Removed before the event is raised, so the call is already unknown when the release is
    // passed on. The release itself is not checked, so it also reaches the owner for calls that
    // were never known.
    RemoveKnownCall(call);
    events_.OnCallReleased(call);
}

// ---- messages, presence, NOTIFY ----

void CServerDispatcherSIP::OnChatMessageResult(int32_t chat, int32_t result, int32_t contentKind,
                                               int32_t status, const char* reason, const char* text) {
    // Content kinds and results use overlapping numbers (102 is both kChatText and
    // kChatResultTrying), so the two arguments must not be swapped. For example, result 101 with
    // content 102 is a failed text message, while result 102 with content 101 is an idle typing
    // notice still being tried.
    if (contentKind == kChatText) {
        switch (result) {
            case kChatResultSuccess:
                // Success and timeout drop the status and the reason; each text outcome hands back
                // the text, so the owner can tell which message it concerns.
                events_.OnChatMessageSuccess(chat, text);
                break;
            case kChatResultFailed:
                events_.OnChatMessageFailed(chat, status, reason, text);
                break;
            case kChatResultTrying:
                events_.OnChatMessageTrying(chat, status, reason, text);
                break;
            case kChatResultTimeout:
                events_.OnChatMessageTimeout(chat, text);
                break;
            // An unlisted result is ignored, so a new result constant needs its own case here and
            // in the typing switch below.
            default:
                break;
        }
        return;
    }
    if (!IsTyping(contentKind)) return;
    // Both typing kinds share one set of callbacks and differ only in this flag: content 100 gives
    // true, 101 gives false. The text is not passed on for them.
    const bool active = contentKind == kChatTypingActive;
    switch (result) {
        case kChatResultSuccess:
            events_.OnChatTypingSuccess(chat, active);
            break;
        case kChatResultFailed:
            events_.OnChatTypingFailed(chat, active, status, reason);
            break;
        case kChatResultTrying:
            events_.OnChatTypingTrying(chat, active, status, reason);
            break;
        case kChatResultTimeout:
            events_.OnChatTypingTimeout(chat, active);
            break;
        default:
            break;
    }
}

void CServerDispatcherSIP::OnChatMessageReceived(int32_t chat, int32_t contentKind, int32_t targetKind,
                                                 int32_t line, const char* user, const char* fromUser,
                                                 const char* toUser, const char* fromHeader,
                                                 const char* toHeader, const char* text, const char* sourceIp,
                                                 int32_t sourcePort) {
    if (contentKind == kChatText) {
        // The target kind decides which identity is passed: a user target gets the user name and
        // loses the line number, a line target the reverse. With any other target kind the message
        // is dropped without a callback.
        if (targetKind == kChatTargetUser) {
            events_.OnChatMessageTextUser(chat, user, fromUser, toUser, fromHeader, toHeader, text, sourceIp,
                                          sourcePort);
        } else if (targetKind == kChatTargetLine) {
            events_.OnChatMessageTextLine(chat, line, fromUser, toUser, fromHeader, toHeader, text, sourceIp,
                                          sourcePort);
        }
        return;
    }
    if (!IsTyping(contentKind)) return;
    const bool active = contentKind == kChatTypingActive;
    // The same choice of target as for text, with the active flag added and the text left out.
    if (targetKind == kChatTargetUser) {
        events_.OnChatTypingUser(chat, active, user, fromUser, toUser, fromHeader, toHeader, sourceIp,
                                 sourcePort);
    } else if (targetKind == kChatTargetLine) {
        events_.OnChatTypingLine(chat, active, line, fromUser, toUser, fromHeader, toHeader, sourceIp,
                                 sourcePort);
    }
}

void CServerDispatcherSIP::OnPresenceNotify(int32_t subscription, int32_t targetKind, int32_t line,
                                            const char* user, const char* fromUser, const char* toUser,
                                            const char* fromHeader, const char* toHeader,
                                            const char* sourceIp, int32_t sourcePort) {
    // Presence reuses the chat target constants, so 1 means a user and 2 a line here too; other
    // values raise nothing.
    if (targetKind == kChatTargetUser) {
        events_.OnPresenceNotifyUser(subscription, user, fromUser, toUser, fromHeader, toHeader, sourceIp,
                                     sourcePort);
    } else if (targetKind == kChatTargetLine) {
        events_.OnPresenceNotifyLine(subscription, line, fromUser, toUser, fromHeader, toHeader, sourceIp,
                                     sourcePort);
    }
}

void CServerDispatcherSIP::OnSubscribeTimeout(int32_t subscription) {
    // Subscription and NOTIFY outcomes carry their own numbers, not call numbers, so the list of
    // known calls plays no part in them.
    events_.OnSubscribeTimeout(subscription);
}

void CServerDispatcherSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    events_.OnSubscribeFailed(subscription, status, reason);
}

void CServerDispatcherSIP::OnSendNotifySuccess(int32_t notify) {
    events_.OnSendNotifySuccess(notify);
}

void CServerDispatcherSIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    events_.OnSendNotifyFailed(notify, status, reason);
}

// ---- server-wide ----

void CServerDispatcherSIP::OnKezTeleTick(int32_t tick) {
    events_.OnKezTeleTick(tick);
}

void CServerDispatcherSIP::OnDiagnosticSendSIP(const char* sipText, const char* peerAddress,
                                               int32_t peerPort) {
    // The SIP text is handed on unchanged, together with the peer it goes to; OnDiagnosticRecvSIP
    // does the same for received text.
    events_.OnDiagnosticSendSIP(sipText, peerAddress, peerPort);
}

void CServerDispatcherSIP::OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress,
                                               int32_t peerPort) {
    events_.OnDiagnosticRecvSIP(sipText, peerAddress, peerPort);
}

void CServerDispatcherSIP::OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                                   int32_t addressType) {
    // This and the two relays below only report what was detected. Nothing is blocked here, so any
    // response to the address is up to whoever receives the event.
    events_.OnAttackDetectedScanSIP(method, address, port, addressType);
}

void CServerDispatcherSIP::OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) {
    events_.OnAttackDetectedFloodSIP(address, port, addressType);
}

void CServerDispatcherSIP::OnAttackDetectedBruteForceSIP(const char* method, int32_t failures,
                                                         const char* address, int32_t port,
                                                         int32_t addressType) {
    // The failure count is passed through as given; no threshold is applied at this point.
    events_.OnAttackDetectedBruteForceSIP(method, failures, address, port, addressType);
}

void CServerDispatcherSIP::OnErrorCodeSIP(int32_t call, int32_t code, const char* text) {
    // Not checked against the known calls, so an error is reported even when its call number is
    // not among them.
    events_.OnErrorCodeSIP(call, code, text);
}
