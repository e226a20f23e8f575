// Posting of the server-wide events: host ticks, diagnostics, attack detection, errors.

#include "sip/core/server_event_sip.h"
#include "sip/core/server_lib_sip.h"

using Node = CKezRunnableNodeUI;
using Lib = CKezServerLibSIP;

namespace {

// Shared by the sent and the received trace events. Any callback with this signature fits, but the
// node must be a CKezEventDiagnostic because the cast isn't checked.
template <void (Lib::*Callback)(const char*, const char*, int32_t)>
void UnpackDiagnostic(Lib& o, uint64_t, Node* n) {
    auto& e = *static_cast<CKezEventDiagnostic*>(n);
    (o.*Callback)(e.sipText.GetText(), e.peerAddress.GetText(), e.peerPort);
}

}  // namespace

void CKezServerEventSIP::OnKezTeleTick(int32_t tick) {
    RaiseValue(Queue::kOrdinary, &UnpackValue<&Lib::OnKezTeleTick>, tick);
}

// The node doesn't record the direction of the message. Sent and received text differ only in the
// callback bound here, so a mixed-up template argument would show traffic the wrong way round
// without a compile error.
void CKezServerEventSIP::OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    Raise(Queue::kOrdinary, &UnpackDiagnostic<&Lib::OnDiagnosticSendSIP>,
          new CKezEventDiagnostic(sipText, peerAddress, peerPort));
}

void CKezServerEventSIP::OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort) {
    Raise(Queue::kOrdinary, &UnpackDiagnostic<&Lib::OnDiagnosticRecvSIP>,
          new CKezEventDiagnostic(sipText, peerAddress, peerPort));
}

// The method is the last argument of the node but the first of the callback. The leading 0 is the
// failure count, which a scan doesn't have.
void CKezServerEventSIP::OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port,
                                                 int32_t addressType) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventAttackDetectedSIP>(n);
            o.OnAttackDetectedScanSIP(e.method.GetText(), e.sourceAddress.GetText(), e.sourcePort,
                                      e.addressType);
        },
        new CKezEventAttackDetectedSIP(0, address, port, addressType, method));
}

// A flood is reported by its source alone: the count is 0, the method is empty, and the callback
// takes neither.
void CKezServerEventSIP::OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventAttackDetectedSIP>(n);
            o.OnAttackDetectedFloodSIP(e.sourceAddress.GetText(), e.sourcePort, e.addressType);
        },
        new CKezEventAttackDetectedSIP(0, address, port, addressType, ""));
}

// The one event of the three that uses the whole node. Five failures of "REGISTER" are packed with
// 5 first and the method last, and come back as ("REGISTER", 5, address, port, type).
void CKezServerEventSIP::OnAttackDetectedBruteForceSIP(const char* method, int32_t failures,
                                                       const char* address, int32_t port,
                                                       int32_t addressType) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            // All three attack events unpack this same type, so a new field has to be given a
            // filler in the other two as well.
            auto& e = As<CKezEventAttackDetectedSIP>(n);
            o.OnAttackDetectedBruteForceSIP(e.method.GetText(), e.failureCount, e.sourceAddress.GetText(),
                                            e.sourcePort, e.addressType);
        },
        new CKezEventAttackDetectedSIP(failures, address, port, addressType, method));
}

// The call id leads and the error code follows. Both are int32_t, so only their order keeps them
// apart.
void CKezServerEventSIP::OnErrorCodeSIP(int32_t call, int32_t code, const char* text) {
    Raise(
        Queue::kOrdinary,
        [](Lib& o, uint64_t, Node* n) {
            auto& e = As<CKezEventKezErrorCode>(n);
            o.OnErrorCodeSIP(e.callId, e.errorCode, e.text.GetText());
        },
        new CKezEventKezErrorCode(call, code, text));
}
