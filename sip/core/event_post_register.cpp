// Posting of the registration, line and parse-header events.

#include "sip/core/server_event_sip.h"
#include "sip/core/server_lib_sip.h"

using Node = CKezRunnableNodeUI;
using Lib = CKezServerLibSIP;

namespace {

// One unpacker for both parse-header events. The node's ownerId is a resource id or a call id
// depending on which callback it was instantiated with, and the node itself doesn't record which.
template <void (Lib::*Callback)(int32_t, int32_t, int32_t, const char*, const char*)>
void UnpackParseHeader(Lib& o, uint64_t, Node* n) {
    // The cast is unchecked, so this template may be given only a CKezEventParseHeaderSIP.
    auto& e = *static_cast<CKezEventParseHeaderSIP*>(n);
    (o.*Callback)(e.ownerId, e.requestKind, e.headerId, e.headerName.GetText(), e.value.GetText());
}

}  // namespace

// The four events about a user's registration use the direct queue, while those about the server's
// own lines further down use the ordinary one. Keep the two groups apart when adding an event.
void CKezServerEventSIP::OnRegisterUser(const char* user, const char* domain, const char* userAgent,
                                        const char* sourceIp, int32_t sourcePort, int32_t regId) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventClientRegister>(n);
            o.OnRegisterUser(e.userName.GetText(), e.domainName.GetText(), e.userAgent.GetText(),
                             e.sourceIp.GetText(), e.sourcePort, e.regId);
        },
        new CKezEventClientRegister(user, domain, userAgent, sourceIp, sourcePort, regId));
}

// Domain and user agent aren't repeated here. The registration id is what links this outcome to
// the earlier register event.
void CKezServerEventSIP::OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort,
                                               int32_t regId) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventClientRegisterSuccess>(n);
            o.OnRegisterUserSuccess(e.userName.GetText(), e.sourceIp.GetText(), e.sourcePort, e.regId);
        },
        new CKezEventClientRegisterSuccess(user, sourceIp, sourcePort, regId));
}

// The alias argument is stored in the node's general flag and comes last in the callback. It's a
// bool next to an int32_t id, so swapped arguments would still compile.
void CKezServerEventSIP::OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort,
                                              int32_t regId, bool alias) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventClientRegisterFailed>(n);
            o.OnRegisterUserFailed(e.userName.GetText(), e.sourceIp.GetText(), e.sourcePort, e.regId, e.flag);
        },
        new CKezEventClientRegisterFailed(user, sourceIp, sourcePort, regId, alias));
}

// Has no registration id, so the receiver can match it to earlier events by the user name only.
void CKezServerEventSIP::OnUnRegisterUser(const char* user, bool alias) {
    Raise(
        Queue::kDirect,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventClientUnRegister>(n);
            o.OnUnRegisterUser(e.userName.GetText(), e.flag);
        },
        new CKezEventClientUnRegister(user, alias));
}

// The pool of line registrations reports the first 100 of a transaction this way and ignores
// repeats, but a periodic re-registration can report it again.
void CKezServerEventSIP::OnLineRegisterTrying(int32_t line) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnLineRegisterTrying>, line);
}

// The status needn't come from the remote server: the pool also reports its own time-out here, as
// 408 with its own text.
void CKezServerEventSIP::OnLineRegisterFailed(int32_t line, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackStatus<CKezEventLineStatus, &Lib::OnLineRegisterFailed>,
          new CKezEventLineStatus(line, status, reason));
}

// Arrives after each successful refresh too, not just after the first registration of the line.
void CKezServerEventSIP::OnLineRegisterSuccess(int32_t line) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnLineRegisterSuccess>, line);
}

void CKezServerEventSIP::OnLineUnRegisterTrying(int32_t line) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnLineUnRegisterTrying>, line);
}

void CKezServerEventSIP::OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason) {
    Raise(Queue::kOrdinary, &UnpackStatus<CKezEventLineStatus, &Lib::OnLineUnRegisterFailed>,
          new CKezEventLineStatus(line, status, reason));
}

// The pool has already dropped its registration of the line when it raises this.
void CKezServerEventSIP::OnLineUnRegisterSuccess(int32_t line) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnLineUnRegisterSuccess>, line);
}

// Three int32_t values in a row: owner, request kind and header id have to keep this order in the
// constructor and the unpacker.
void CKezServerEventSIP::OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                                          const char* value) {
    Raise(Queue::kDirect, &UnpackParseHeader<&Lib::OnParseHeaderSIP>,
          new CKezEventParseHeaderSIP(resource, kind, header, name, value));
}

// Same node as above, with the call id in the owner field instead of a resource id.
void CKezServerEventSIP::OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                                              const char* value) {
    Raise(Queue::kDirect, &UnpackParseHeader<&Lib::OnParseHeaderCallSIP>,
          new CKezEventParseHeaderSIP(call, kind, header, name, value));
}
