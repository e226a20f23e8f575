// The core's 74 callbacks: each goes to the root of its index (an empty slot drops it),
// with line ids turned into line names. Names handed to a hook are copies, so a hook
// may remove the line it hears about.

#include "sip/layer/server_ex_lib_sip.h"

// ---- registrations ----

void CKezServerExLibSIP::OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                        const char* sourceIp, int32_t sourcePort, int32_t regId) {
    // Registration events share one root slot. regId goes through untouched; it ties this request
    // to the success or failure reported later, so it must not be replaced or renumbered here.
    if (auto* root = Root(kRootRegisterSIP))
        root->OnRegisterUser(user, domain, userAgent, sourceIp, sourcePort, regId);
}

void CKezServerExLibSIP::OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                               int32_t regId) {
    if (auto* root = Root(kRootRegisterSIP)) root->OnRegisterUserSuccess(user, sourceIp, sourcePort, regId);
}

void CKezServerExLibSIP::OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort,
                                              int32_t regId, bool alias) {
    if (auto* root = Root(kRootRegisterSIP))
        root->OnRegisterUserFailed(user, sourceIp, sourcePort, regId, alias);
}

// Carries no regId, unlike the other registration events, so the root has only the user name and
// the alias flag to find what ended.
void CKezServerExLibSIP::OnUnRegisterUser(const char* user, bool alias) {
    if (auto* root = Root(kRootRegisterSIP)) root->OnUnRegisterUser(user, alias);
}

// ---- lines ----

void CKezServerExLibSIP::OnLineRegisterTrying(int32_t line) {
    // Line events go through ToLineRoot rather than Root, because the core knows a line by number
    // and the root's hooks expect its name.
    ToLineRoot(kRootLineSIP, line,
               [&](CKezTeleServerRoot& root, const char* name) { root.OnLineRegisterTrying(name); });
}

void CKezServerExLibSIP::OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) {
    // The lambda captures status and reason by reference, so it has to run before this callback
    // returns. Queuing it for later would leave it with dangling references.
    ToLineRoot(kRootLineSIP, line, [&](CKezTeleServerRoot& root, const char* name) {
        root.OnLineRegisterFailed(name, status, reason);
    });
}

void CKezServerExLibSIP::OnLineRegisterSuccess(int32_t line) {
    ToLineRoot(kRootLineSIP, line,
               [&](CKezTeleServerRoot& root, const char* name) { root.OnLineRegisterSuccess(name); });
}

void CKezServerExLibSIP::OnLineUnRegisterTrying(int32_t line) {
    // Un-registration reports through its own three hooks, so the root can tell a failed sign-off
    // from a failed sign-on without remembering which one it asked for.
    ToLineRoot(kRootLineSIP, line,
               [&](CKezTeleServerRoot& root, const char* name) { root.OnLineUnRegisterTrying(name); });
}

void CKezServerExLibSIP::OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) {
    ToLineRoot(kRootLineSIP, line, [&](CKezTeleServerRoot& root, const char* name) {
        root.OnLineUnRegisterFailed(name, status, reason);
    });
}

void CKezServerExLibSIP::OnLineUnRegisterSuccess(int32_t line) {
    ToLineRoot(kRootLineSIP, line,
               [&](CKezTeleServerRoot& root, const char* name) { root.OnLineUnRegisterSuccess(name); });
}

// ---- headers ----

void CKezServerExLibSIP::OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                          const char* value) {
    // Headers reported with a resource go to the main root; those reported with a call id go to
    // the call root in the next callback.
    if (auto* root = Root(kRootMainSIP)) root->OnParseHeaderSIP(resource, kind, header, name, value);
}

void CKezServerExLibSIP::OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                                              const char* value) {
    if (auto* root = Root(kRootCallSession)) root->OnParseHeaderCallSIP(call, kind, header, name, value);
}

// ---- calls: set-up ----

void CKezServerExLibSIP::OnIncomingCallPeer(int32_t call, int32_t line, const char* user) {
    // The root is fetched first because this callback does nothing but report: it makes no call
    // record, unlike the two incoming-call callbacks below.
    auto* root = Root(kRootCallSession);
    if (!root) return;
    if (line != -1) {
        const CLineRecordExSIP* record = LineById(line);
        // An id with no line record drops the event, since there is no name to report it under.
        if (!record) return;
        const CSysStringA name(record->name);
        root->OnIncomingCallPeer(call, name.GetText(), "");
    } else {
        // Without a line the user name is all that identifies the peer, so an empty one would
        // leave both name slots empty. The event is dropped instead.
        if (IsEmptyText(user)) return;
        root->OnIncomingCallPeer(call, "", user);
    }
}

// Creates the call's record and fills it before the root hears of the call, so a hook that acts on
// the call at once already finds its data. The unnamed integer before the codec list is not used.
void CKezServerExLibSIP::OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t, const char* codecs) {
    // An unknown line ends the callback before MakeCall, so no record is left behind for a call
    // that the root was never told about.
    const CLineRecordExSIP* lineRecord = LineById(line);
    if (!lineRecord) return;
    // Everything needed from the line record is copied here and the pointer is not used again.
    // Keep it that way: the hook at the end may remove the line, and the pointer would then be
    // stale.
    const CSysStringA name(lineRecord->name), lineUser(lineRecord->userName), lineCodecs(lineRecord->codecs);
    // A null result only skips the filling; the root is still told of the call below. Callbacks
    // that test Call(call) first then depend on whether a record can be found.
    if (CCallRecordExSIP* record = MakeCall(call)) {
        record->incoming = true;
        record->dialled.AssignText(toUser);
        record->callerName.AssignText(fromDisplay);
        record->callerId.AssignText(fromUser);
        // The peer is the line the call came in on, so this is the line's own user name. The
        // remote caller is kept apart, in callerName and callerId.
        record->peerUser = lineUser;
        // The line's list is the first argument and the list that came with the call the second.
        // The result is stored as the call's codecs, while peerCodecs below keeps the line's full
        // list for later use.
        record->codecs.AssignText(ChooseCodecsExSIP(lineCodecs.GetText(), codecs));
        record->peerCodecs = lineCodecs;
    }
    // The root is looked up only now, so the record is made even when the slot is empty.
    if (auto* root = Root(kRootCallSession))
        root->OnIncomingCallLine(call, name.GetText(), fromDisplay, fromUser, toUser, fromHeader, toHeader,
                                 userAgent, peerIp, peerPort);
}

// The counterpart of OnIncomingCallLine for a call from a registered user. It follows the same
// order of lookup, record and report, but takes the codec list from the user and needs no name
// lookup.
void CKezServerExLibSIP::OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t, const char* codecs) {
    CSysStringA userCodecs;
    // Doubles as the check that the user is known: on false the call is dropped before any record
    // is made. The qualified name selects the CKezServerLibSIP version even if this class declares
    // its own.
    if (!CKezServerLibSIP::GetUserCodecList(user, userCodecs)) return;
    if (CCallRecordExSIP* record = MakeCall(call)) {
        record->incoming = true;
        record->dialled.AssignText(toUser);
        record->callerName.AssignText(fromDisplay);
        record->callerId.AssignText(fromUser);
        // The user name as passed in, where the line variant stores the line's userName. Code
        // reading peerUser therefore gets the layer's own account in both cases, not the remote
        // caller.
        record->peerUser.AssignText(user);
        record->codecs.AssignText(ChooseCodecsExSIP(userCodecs.GetText(), codecs));
        record->peerCodecs = userCodecs;
    }
    if (auto* root = Root(kRootCallSession))
        root->OnIncomingCallUser(call, user, fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent,
                                 peerIp, peerPort);
}

// ---- calls: progress ----

void CKezServerExLibSIP::OnCallSessionCancelled(int32_t call) {
    // Reported only while the call has a record, so a cancellation that arrives after
    // OnCallReleased is dropped.
    if (!Call(call)) return;
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionCancelled(call);
}

void CKezServerExLibSIP::OnOutgoingCallConnected(int32_t call) {
    // The flag is set before the root is told, so a hook that looks at the record sees the call as
    // connected. A missing record does not suppress the event.
    if (CCallRecordExSIP* record = Call(call)) record->connected = true;
    if (auto* root = Root(kRootCallSession)) root->OnOutgoingCallConnected(call);
}

void CKezServerExLibSIP::OnIncomingCallConnected(int32_t call) {
    // Runs before the flag is set and before the root is told, so the hook starts from a call
    // whose early media has been dealt with. The outgoing case has no such step.
    StopEarlyMedia(call);
    if (CCallRecordExSIP* record = Call(call)) record->connected = true;
    if (auto* root = Root(kRootCallSession)) root->OnIncomingCallConnected(call);
}

void CKezServerExLibSIP::OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) {
    // Progress for a call without a record is dropped, so the root gets no progress for a call it
    // has already seen released.
    if (!Call(call)) return;
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionConnecting(call, status, reason);
}

void CKezServerExLibSIP::OnCallSessionFailed(int32_t call, int32_t status, const char* reason,
                                             const char* contact) {
    // There is no record test here, unlike the progress report above: the failure reaches the root
    // even when the call has no record.
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionFailed(call, status, reason, contact);
}

void CKezServerExLibSIP::OnPlayWaveDone(int32_t wave, int32_t call) {
    // The wave id comes first and the call id second. Both are plain integers, so the compiler
    // would not notice a swap.
    if (auto* root = Root(kRootCallSession)) root->OnPlayWaveDone(wave, call);
}

void CKezServerExLibSIP::OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) {
    // Digits are passed on only for a call that still has a record; late ones are dropped.
    if (!Call(call)) return;
    if (auto* root = Root(kRootCallSession)) root->OnDetectedDigitDTMF(call, digit, type, extra);
}

void CKezServerExLibSIP::OnCallSessionLost(int32_t call) {
    if (!Call(call)) return;
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionLost(call);
}

void CKezServerExLibSIP::OnTransferCallBlind(int32_t call, const char* referredByUser,
                                             const char* referToUser, const char* referTo) {
    // A transfer asked for by the remote side. This layer only reports it and changes nothing in
    // the call record; acting on it is left to the root.
    if (auto* root = Root(kRootCallSession))
        root->OnTransferCallBlind(call, referredByUser, referToUser, referTo);
}

void CKezServerExLibSIP::OnTransferCallConsult(int32_t call, int32_t otherCall) {
    // Two call ids of the same type: the call that received the request comes first, the other
    // call of the transfer second. Keep the order.
    if (auto* root = Root(kRootCallSession)) root->OnTransferCallConsult(call, otherCall);
}

void CKezServerExLibSIP::OnRemoteHoldCall(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnRemoteHoldCall(call);
}

void CKezServerExLibSIP::OnRemoteUnHoldCall(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnRemoteUnHoldCall(call);
}

void CKezServerExLibSIP::OnCallSessionTimeout(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionTimeout(call);
}

void CKezServerExLibSIP::OnIncomingCallTimeout(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnIncomingCallTimeout(call);
}

void CKezServerExLibSIP::OnCallSessionHangup(int32_t call) {
    // Clears the flag before the root is told, mirroring the connect callbacks. The record itself
    // stays, so the hook can still read it; only OnCallReleased removes it.
    if (CCallRecordExSIP* record = Call(call)) record->connected = false;
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionHangup(call);
}

void CKezServerExLibSIP::OnCallClosed(int32_t call) {
    // Needs the record, so the close must be reported before the release. After OnCallReleased
    // this test would fail and the root would not hear of the close.
    if (!Call(call)) return;
    if (auto* root = Root(kRootCallSession)) root->OnCallClosed(call);
}

// Ends the life of the call's record and tells the root nothing. From here on the callbacks that
// test Call(call) drop events for this id, while those without the test still pass them on.
void CKezServerExLibSIP::OnCallReleased(int32_t call) {
    calls_.Remove(call);
}

void CKezServerExLibSIP::OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) {
    // The recording is handed on by reference without a copy, so a root that wants it after the
    // hook returns has to copy the bytes itself.
    if (auto* root = Root(kRootCallSession)) root->OnCallSessionRecordedWaveREC(call, recording);
}

// ---- ticks, diagnostics ----

void CKezServerExLibSIP::OnKezTeleTick(int32_t tick) {
    // Ticks have a root slot of their own and carry just the tick id, so the root has to map the
    // id to its purpose.
    if (auto* root = Root(kRootTick)) root->OnKezTeleTick(tick);
}

void CKezServerExLibSIP::OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    // Raw SIP text goes to a separate diagnostic slot, so logging can be left out by leaving that
    // slot empty without affecting the other events.
    if (auto* root = Root(kRootDiagnosticLog)) root->OnDiagnosticSendSIP(sipText, peerAddress, peerPort);
}

void CKezServerExLibSIP::OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    if (auto* root = Root(kRootDiagnosticLog)) root->OnDiagnosticRecvSIP(sipText, peerAddress, peerPort);
}

// ---- transfer requests, hold ----

void CKezServerExLibSIP::OnSendReqTransferCallTimeout(int32_t call) {
    // This and the next two report on transfers requested from this side. They carry the call id
    // but not whether the transfer was blind or consulted, so the root must remember that if it
    // matters.
    if (auto* root = Root(kRootCallSession)) root->OnSendReqTransferCallTimeout(call);
}

void CKezServerExLibSIP::OnSendReqTransferCallAccepted(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnSendReqTransferCallAccepted(call);
}

void CKezServerExLibSIP::OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) {
    if (auto* root = Root(kRootCallSession)) root->OnSendReqTransferCallFailed(call, status, reason);
}

void CKezServerExLibSIP::OnHoldCallSuccess(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnHoldCallSuccess(call);
}

void CKezServerExLibSIP::OnHoldCallTrying(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnHoldCallTrying(call);
}

void CKezServerExLibSIP::OnHoldCallTimeout(int32_t call, int32_t status, const char* reason) {
    // A hold timeout carries a status and reason just as a failure does, whereas the transfer
    // timeout above has only the call id.
    if (auto* root = Root(kRootCallSession)) root->OnHoldCallTimeout(call, status, reason);
}

void CKezServerExLibSIP::OnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    if (auto* root = Root(kRootCallSession)) root->OnHoldCallFailed(call, status, reason);
}

void CKezServerExLibSIP::OnUnHoldCallSuccess(int32_t call) {
    // Releasing a hold has its own four outcomes, matching those of placing one. The call record
    // keeps no hold state here, so the root has to track it.
    if (auto* root = Root(kRootCallSession)) root->OnUnHoldCallSuccess(call);
}

void CKezServerExLibSIP::OnUnHoldCallTrying(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnUnHoldCallTrying(call);
}

void CKezServerExLibSIP::OnUnHoldCallTimeout(int32_t call, int32_t status, const char* reason) {
    if (auto* root = Root(kRootCallSession)) root->OnUnHoldCallTimeout(call, status, reason);
}

void CKezServerExLibSIP::OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    if (auto* root = Root(kRootCallSession)) root->OnUnHoldCallFailed(call, status, reason);
}

// ---- messages and presence ----

void CKezServerExLibSIP::OnChatMessageSuccess(int32_t chat, const char*) {
    // The unnamed text is not passed on; the root recognises the message by its chat id alone.
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageSuccess(chat);
}

void CKezServerExLibSIP::OnChatMessageTimeout(int32_t chat, const char*) {
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageTimeout(chat);
}

void CKezServerExLibSIP::OnChatMessageFailed(int32_t chat, int32_t status, const char* reason, const char*) {
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageFailed(chat, status, reason);
}

// The layer has no use for the provisional answers of a sent message.
void CKezServerExLibSIP::OnChatMessageTrying(int32_t, int32_t, const char*, const char*) {}

void CKezServerExLibSIP::OnChatTypingSuccess(int32_t chat, bool) {
    // Typing notices share the outcome hooks of text messages and the flag is dropped. A typing
    // notice sent as chat 12 comes back as OnChatMessageSuccess(12), so the root must know from
    // the id which kind it was.
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageSuccess(chat);
}

void CKezServerExLibSIP::OnChatTypingTimeout(int32_t chat, bool) {
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageTimeout(chat);
}

// Dropped like the provisional answers of text messages: the root hears only of success, timeout
// or failure.
void CKezServerExLibSIP::OnChatTypingTrying(int32_t, bool, int32_t, const char*) {}

void CKezServerExLibSIP::OnChatTypingFailed(int32_t chat, bool, int32_t status, const char* reason) {
    if (auto* root = Root(kRootChatSIP)) root->OnChatMessageFailed(chat, status, reason);
}

void CKezServerExLibSIP::OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser,
                                               const char* toUser, const char*, const char*, const char* text,
                                               const char* sourceIp, int32_t sourcePort) {
    // The two unnamed texts between toUser and text are left out, so the root's argument list is
    // shorter than the core's. The line name takes the place of the line id.
    ToLineRoot(kRootChatSIP, line, [&](CKezTeleServerRoot& root, const char* name) {
        root.OnChatMessageTextLine(chat, name, fromUser, toUser, text, sourceIp, sourcePort);
    });
}

void CKezServerExLibSIP::OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser,
                                               const char* toUser, const char*, const char*, const char* text,
                                               const char* sourceIp, int32_t sourcePort) {
    // The core already names the user, so no lookup is needed and the root is called directly.
    if (auto* root = Root(kRootChatSIP))
        root->OnChatMessageTextUser(chat, user, fromUser, toUser, text, sourceIp, sourcePort);
}

void CKezServerExLibSIP::OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser,
                                          const char* toUser, const char*, const char*, const char* sourceIp,
                                          int32_t sourcePort) {
    // The active flag is passed on here, unlike in the typing outcomes above, because this hook is
    // specific to typing and the root needs to know whether it starts or stops.
    ToLineRoot(kRootChatSIP, line, [&](CKezTeleServerRoot& root, const char* name) {
        root.OnChatTypingLine(chat, active, name, fromUser, toUser, sourceIp, sourcePort);
    });
}

void CKezServerExLibSIP::OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                                          const char* toUser, const char*, const char*, const char* sourceIp,
                                          int32_t sourcePort) {
    if (auto* root = Root(kRootChatSIP))
        root->OnChatTypingUser(chat, active, user, fromUser, toUser, sourceIp, sourcePort);
}

void CKezServerExLibSIP::OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser,
                                              const char* toUser, const char*, const char*,
                                              const char* sourceIp, int32_t sourcePort) {
    // Presence shares the chat root, but its first argument is a subscription id, not a chat id;
    // the two must not be looked up in the same table.
    ToLineRoot(kRootChatSIP, line, [&](CKezTeleServerRoot& root, const char* name) {
        root.OnPresenceNotifyLine(subscription, name, fromUser, toUser, sourceIp, sourcePort);
    });
}

void CKezServerExLibSIP::OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                                              const char* toUser, const char*, const char*,
                                              const char* sourceIp, int32_t sourcePort) {
    if (auto* root = Root(kRootChatSIP))
        root->OnPresenceNotifyUser(subscription, user, fromUser, toUser, sourceIp, sourcePort);
}

void CKezServerExLibSIP::OnSubscribeTimeout(int32_t subscription) {
    // Subscription outcomes also go to the chat root, keyed by the same kind of id as the presence
    // notices above.
    if (auto* root = Root(kRootChatSIP)) root->OnSubscribeTimeout(subscription);
}

void CKezServerExLibSIP::OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) {
    if (auto* root = Root(kRootChatSIP)) root->OnSubscribeFailed(subscription, status, reason);
}

// ---- recording-server legs ----

void CKezServerExLibSIP::OnServerConnectingREC(int32_t call, int32_t status, const char* reason) {
    // Events of a recording-server leg go to the call root with a call id. None of the five
    // touches a call record, so connected keeps describing the call itself.
    if (auto* root = Root(kRootCallSession)) root->OnServerConnectingREC(call, status, reason);
}

void CKezServerExLibSIP::OnServerConnectedREC(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnServerConnectedREC(call);
}

void CKezServerExLibSIP::OnServerFailedREC(int32_t call, int32_t status, const char* reason) {
    if (auto* root = Root(kRootCallSession)) root->OnServerFailedREC(call, status, reason);
}

void CKezServerExLibSIP::OnServerTimeoutREC(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnServerTimeoutREC(call);
}

void CKezServerExLibSIP::OnServerHungupREC(int32_t call) {
    if (auto* root = Root(kRootCallSession)) root->OnServerHungupREC(call);
}

// ---- attacks, NOTIFY, errors ----

void CKezServerExLibSIP::OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                                 int32_t addressType) {
    // Attack reports belong to no call or line, so they go to the main root with the source
    // address as their only key.
    if (auto* root = Root(kRootMainSIP)) root->OnAttackDetectedScanSIP(method, address, port, addressType);
}

void CKezServerExLibSIP::OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) {
    if (auto* root = Root(kRootMainSIP)) root->OnAttackDetectedFloodSIP(address, port, addressType);
}

void CKezServerExLibSIP::OnAttackDetectedBruteForceSIP(const char* method, int32_t failures,
                                                       const char* address, int32_t port,
                                                       int32_t addressType) {
    if (auto* root = Root(kRootMainSIP))
        root->OnAttackDetectedBruteForceSIP(method, failures, address, port, addressType);
}

void CKezServerExLibSIP::OnSendNotifySuccess(int32_t notify) {
    // NOTIFY results have their own slot and id, separate from chat and subscription ids.
    if (auto* root = Root(kRootNotifySIP)) root->OnSendNotifySuccess(notify);
}

void CKezServerExLibSIP::OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) {
    if (auto* root = Root(kRootNotifySIP)) root->OnSendNotifyFailed(notify, status, reason);
}

void CKezServerExLibSIP::OnErrorCodeSIP(int32_t call, int32_t code, const char* text) {
    // An id of -1 marks an error that belongs to no call. (-1, 5, text) reaches the main root as
    // (5, text), while (7, 5, text) reaches the call root with all three values. With an empty
    // call slot a call's error is dropped, not passed to the main root.
    if (call == -1) {
        if (auto* root = Root(kRootMainSIP)) root->OnErrorCodeSIP(code, text);
    } else if (auto* root = Root(kRootCallSession)) {
        root->OnErrorCodeCallSIP(call, code, text);
    }
}
