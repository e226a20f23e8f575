// Posting of the events of calls: set-up, progress, digits, hold, transfer, the legs to
// a recording server, and the end of a call.

#include "sip/core/server_event_sip.h"
#include "sip/core/server_lib_sip.h"

using Node = CKezRunnableNodeUI;
using Lib = CKezServerLibSIP;

// The node type here is shared by the three incoming-call events, and this one fills just the
// call, the line and the first text. The other seven texts are empty and port, SDES mode and
// codecs are blank, because the callback below takes none of them.
void CKezServerEventSIP::OnIncomingCallPeer(int32_t call, int32_t line, const char* user) {
    // The lambda captures nothing, so it can't reach this method's arguments: whatever the
    // callback needs has to travel in the node. The raw pointer isn't kept here, so from this call
    // on the node is in the hands of Raise.
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            // The unpacker sees a plain Node*, so the compiler can't notice if the type named here
            // differs from the one created below. Change both together.
            auto& e = As<CKezEventIncomingCall>(n);
            o.OnIncomingCallPeer(e.callId, e.lineId, e.userName.GetText());
        },
        new CKezEventIncomingCall(call, line, {user, "", "", "", "", "", "", ""}, 0, 0, ""));
}

// Variant for a call that came in on a line: the line id is real and the user name, first of the
// eight texts, stays empty. The texts are matched to fields by position, in the order user, from
// display, from user, to user, from header, to header, user agent, peer address. As they share one
// type, two swapped entries would still compile.
void CKezServerEventSIP::OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t sdesMode, const char* codecs) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventIncomingCall>(n);
            // The line id goes out in place of a user name, which is why userName isn't read here.
            o.OnIncomingCallLine(e.callId, e.lineId, e.fromDisplay.GetText(), e.fromUser.GetText(),
                                 e.toUser.GetText(), e.fromHeader.GetText(), e.toHeader.GetText(),
                                 e.userAgent.GetText(), e.peerIp.GetText(), e.peerPort, e.sdesMode,
                                 e.codecList.GetText());
        },
        new CKezEventIncomingCall(
            call, line, {"", fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent, peerIp},
            peerPort, sdesMode, codecs));
}

// Variant for a call that came in from a user: the name fills the first text and the line is -1, a
// filler that never reaches the callback.
void CKezServerEventSIP::OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay,
                                            const char* fromUser, const char* toUser, const char* fromHeader,
                                            const char* toHeader, const char* userAgent, const char* peerIp,
                                            int32_t peerPort, int32_t sdesMode, const char* codecs) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventIncomingCall>(n);
            o.OnIncomingCallUser(e.callId, e.userName.GetText(), e.fromDisplay.GetText(),
                                 e.fromUser.GetText(), e.toUser.GetText(), e.fromHeader.GetText(),
                                 e.toHeader.GetText(), e.userAgent.GetText(), e.peerIp.GetText(), e.peerPort,
                                 e.sdesMode, e.codecList.GetText());
        },
        new CKezEventIncomingCall(
            call, -1, {user, fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent, peerIp},
            peerPort, sdesMode, codecs));
}

// An event that carries a single int32_t needs no node built here: the callback is a template
// argument of UnpackValue, and RaiseValue takes the number itself.
void CKezServerEventSIP::OnCallSessionCancelled(int32_t call) {
    RaiseValue(Queue::kDirect, &UnpackValue<&Lib::OnCallSessionCancelled>, call);
}

void CKezServerEventSIP::OnOutgoingCallConnected(int32_t call) {
    RaiseValue(Queue::kDirect, &UnpackValue<&Lib::OnOutgoingCallConnected>, call);
}

void CKezServerEventSIP::OnIncomingCallConnected(int32_t call) {
    RaiseValue(Queue::kDirect, &UnpackValue<&Lib::OnIncomingCallConnected>, call);
}

// The status node also has a contact text. It's left empty here because this callback has no such
// parameter.
void CKezServerEventSIP::OnCallSessionConnecting(int32_t call, int32_t status, const char* reason) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventCallStatus>(n);
            o.OnCallSessionConnecting(e.callId, e.status, e.reason.GetText());
        },
        new CKezEventCallStatus(call, status, reason, ""));
}

// Same node as for the connecting event, with the contact filled in. For call 7, status 302,
// reason "Moved" and a contact, the callback receives these four in that order.
void CKezServerEventSIP::OnCallSessionFailed(int32_t call, int32_t status, const char* reason,
                                             const char* contact) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventCallStatus>(n);
            o.OnCallSessionFailed(e.callId, e.status, e.reason.GetText(), e.contact.GetText());
        },
        new CKezEventCallStatus(call, status, reason, contact));
}

// The wave id comes first and the call id second, unlike the other call events, which lead with
// the call. Both are int32_t, so a swap in the constructor or the callback would go unnoticed by
// the compiler.
void CKezServerEventSIP::OnPlayWaveDone(int32_t wave, int32_t call) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventPlayWaveDone>(n);
            o.OnPlayWaveDone(e.waveId, e.callId);
        },
        new CKezEventPlayWaveDone(wave, call));
}

// Four int32_t values in a row: the order call, digit, type, extra has to match in the constructor
// and in the callback, since no type error would show a mix-up.
void CKezServerEventSIP::OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventDetectedDigitDTMF>(n);
            o.OnDetectedDigitDTMF(e.callId, e.digit, e.type, e.extra);
        },
        new CKezEventDetectedDigitDTMF(call, digit, type, extra));
}

// Goes to the ordinary queue, whereas the cancelled, connected and failed events above go to the
// direct one. Two events of one call can therefore travel through different queues, so check the
// queue before relying on their relative order.
void CKezServerEventSIP::OnCallSessionLost(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnCallSessionLost>, call);
}

// One transfer node serves a blind transfer, a consulted one and a failed request. Here the three
// texts carry the referring user, the target user and the full target, status and reason are
// blank, and -1 stands for no second call.
void CKezServerEventSIP::OnTransferCallBlind(int32_t call, const char* referredByUser,
                                             const char* referToUser, const char* referTo) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventTransferCall>(n);
            o.OnTransferCallBlind(e.callId, e.text0.GetText(), e.text1.GetText(), e.text2.GetText());
        },
        new CKezEventTransferCall(0, "", call, referredByUser, referToUser, referTo, -1));
}

// The second call id travels in the last field, and the three texts that a blind transfer uses
// stay empty.
void CKezServerEventSIP::OnTransferCallConsult(int32_t call, int32_t otherCall) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventTransferCall>(n);
            o.OnTransferCallConsult(e.callId, e.otherCallId);
        },
        new CKezEventTransferCall(0, "", call, "", "", "", otherCall));
}

void CKezServerEventSIP::OnRemoteHoldCall(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnRemoteHoldCall>, call);
}

void CKezServerEventSIP::OnRemoteUnHoldCall(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnRemoteUnHoldCall>, call);
}

void CKezServerEventSIP::OnCallSessionTimeout(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnCallSessionTimeout>, call);
}

void CKezServerEventSIP::OnIncomingCallTimeout(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnIncomingCallTimeout>, call);
}

void CKezServerEventSIP::OnSendReqTransferCallTimeout(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnSendReqTransferCallTimeout>, call);
}

void CKezServerEventSIP::OnSendReqTransferCallAccepted(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnSendReqTransferCallAccepted>, call);
}

// In this node status and reason come before the call id, the reverse of the parameters here. Call
// 7 refused with 603 "Decline" is packed as (603, "Decline", 7, "", "", "", -1) and unpacked as
// (7, 603, "Decline").
void CKezServerEventSIP::OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventTransferCall>(n);
            o.OnSendReqTransferCallFailed(e.callId, e.status, e.reason.GetText());
        },
        new CKezEventTransferCall(status, reason, call, "", "", "", -1));
}

void CKezServerEventSIP::OnHoldCallSuccess(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnHoldCallSuccess>, call);
}

void CKezServerEventSIP::OnHoldCallTrying(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnHoldCallTrying>, call);
}

// Two callbacks are handed over, the time-out one first and the failure one second. This method
// doesn't look at the status itself: it packs it and leaves the choice between the two to the
// unpacker.
void CKezServerEventSIP::OnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackHoldFailure<&Lib::OnHoldCallTimeout, &Lib::OnHoldCallFailed>,
          new CKezEventHoldCall(call, status, reason));
}

void CKezServerEventSIP::OnUnHoldCallSuccess(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnUnHoldCallSuccess>, call);
}

void CKezServerEventSIP::OnUnHoldCallTrying(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnUnHoldCallTrying>, call);
}

// Works as for a failed hold and uses the same node type, so only the pair of callbacks tells the
// two operations apart.
void CKezServerEventSIP::OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackHoldFailure<&Lib::OnUnHoldCallTimeout, &Lib::OnUnHoldCallFailed>,
          new CKezEventHoldCall(call, status, reason));
}

// The recorded bytes come in by reference, go to the node's constructor, and the callback is given
// the node's own member rather than this argument.
void CKezServerEventSIP::OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventRecordedWaveREC>(n);
            o.OnCallSessionRecordedWaveREC(e.callId, e.recording);
        },
        new CKezEventRecordedWaveREC(call, recording));
}

// The node type is named twice, as the first template argument and after new. The two must agree,
// because the unpacker treats whatever node it gets as the type it was instantiated with.
void CKezServerEventSIP::OnServerConnectingREC(int32_t call, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackStatus<CKezEventServerRec, &Lib::OnServerConnectingREC>,
          new CKezEventServerRec(call, status, reason));
}

void CKezServerEventSIP::OnServerConnectedREC(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnServerConnectedREC>, call);
}

// The node is filled just as for the connecting event of the recording server, so the callback
// alone tells progress from failure.
void CKezServerEventSIP::OnServerFailedREC(int32_t call, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackStatus<CKezEventServerRec, &Lib::OnServerFailedREC>,
          new CKezEventServerRec(call, status, reason));
}

void CKezServerEventSIP::OnServerTimeoutREC(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnServerTimeoutREC>, call);
}

void CKezServerEventSIP::OnServerHungupREC(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnServerHungupREC>, call);
}

// The hang-up goes to the direct queue, while the closed and released events below go to the
// ordinary one. Moving one of them to the other queue changes which events it lines up with.
void CKezServerEventSIP::OnCallSessionHangup(int32_t call) {
    RaiseValue(Queue::kDirect, &UnpackValue<&Lib::OnCallSessionHangup>, call);
}

void CKezServerEventSIP::OnCallClosed(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnCallClosed>, call);
}

void CKezServerEventSIP::OnCallReleased(int32_t call) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnCallReleased>, call);
}
