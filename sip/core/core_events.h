#pragma once
// The records in which the SIP server core's events travel from the server thread to the
// thread that owns the facade. An event that carries more than one integer has an event
// object with copies of its texts, since the raiser's texts may be gone as soon as the
// raise returns; an event of one integer carries it in the envelope alone.
//
// The envelope is the posted item's node and owns its event object, so an event that is
// never delivered (its owner went away, the post was refused, the core is torn down) is
// freed with the item all the same.

#include <cstdint>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"
#include "runtime/runnable.h"

class CKezServerLibSIP;

// Turns an envelope back into the owner's callback, on the owner's thread.
using UnpackEventSIP = void (*)(CKezServerLibSIP& owner, uint64_t value, CKezRunnableNodeUI* object);

class CKezEventEnvelope final : public CKezRunnableNodeUI {
  public:
    static constexpr int32_t kId = 101;

    CKezEventEnvelope(UnpackEventSIP unpackEvent, uint64_t eventValue, CKezRunnableNodeUI* eventObject)
        : unpack(unpackEvent), value(eventValue), object(eventObject) {}

    int32_t id = kId;
    UnpackEventSIP unpack;
    uint64_t value;  // the one integer of an event without object, else 0
    std::unique_ptr<CKezRunnableNodeUI> object;
};

// The events of one id (a line, a call, a NOTIFY), a status code and a reason, one class
// per family.
template <int Family>
class CKezEventStatusT final : public CKezRunnableNodeUI {
  public:
    CKezEventStatusT(int32_t owner, int32_t code, const char* text) : id(owner), status(code), reason(text) {}
    int32_t id, status;
    CSysStringA reason;
};
using CKezEventLineStatus = CKezEventStatusT<0>;
using CKezEventHoldCall = CKezEventStatusT<1>;  // status -1: no answer came in time
using CKezEventServerRec = CKezEventStatusT<2>;
using CKezEventSendNotifyMsg = CKezEventStatusT<3>;

class CKezEventClientRegister final : public CKezRunnableNodeUI {
  public:
    CKezEventClientRegister(const char* user, const char* domain, const char* agent, const char* ip,
                            int32_t port, int32_t reg)
        : userName(user), domainName(domain), userAgent(agent), sourceIp(ip), sourcePort(port), regId(reg) {}
    CSysStringA userName, domainName, userAgent, sourceIp;
    int32_t sourcePort, regId;
};

class CKezEventClientRegisterSuccess final : public CKezRunnableNodeUI {
  public:
    CKezEventClientRegisterSuccess(const char* user, const char* ip, int32_t port, int32_t reg)
        : userName(user), sourceIp(ip), sourcePort(port), regId(reg) {}
    CSysStringA userName, sourceIp;
    int32_t sourcePort, regId;
};

class CKezEventClientRegisterFailed final : public CKezRunnableNodeUI {
  public:
    CKezEventClientRegisterFailed(const char* user, const char* ip, int32_t port, int32_t reg, bool alias)
        : userName(user), sourceIp(ip), sourcePort(port), regId(reg), flag(alias) {}
    CSysStringA userName, sourceIp;
    int32_t sourcePort, regId;
    bool flag;
};

class CKezEventClientUnRegister final : public CKezRunnableNodeUI {
  public:
    CKezEventClientUnRegister(const char* user, bool alias) : userName(user), flag(alias) {}
    CSysStringA userName;
    bool flag;
};

class CKezEventParseHeaderSIP final : public CKezRunnableNodeUI {
  public:
    CKezEventParseHeaderSIP(int32_t owner, int32_t kind, int32_t header, const char* name, const char* text)
        : ownerId(owner), requestKind(kind), headerId(header), headerName(name), value(text) {}
    int32_t ownerId, requestKind, headerId;
    CSysStringA headerName, value;
};

// The three set-up events of an incoming call share it: the peer event fills the user
// name only; a line call leaves the user name empty.
class CKezEventIncomingCall final : public CKezRunnableNodeUI {
  public:
    struct Parties {
        const char *userName, *fromDisplay, *fromUser, *toUser, *fromHeader, *toHeader, *userAgent, *peerIp;
    };
    CKezEventIncomingCall(int32_t call, int32_t line, const Parties& p, int32_t port, int32_t sdes,
                          const char* codecs)
        : callId(call),
          lineId(line),
          userName(p.userName),
          fromDisplay(p.fromDisplay),
          fromUser(p.fromUser),
          toUser(p.toUser),
          fromHeader(p.fromHeader),
          toHeader(p.toHeader),
          userAgent(p.userAgent),
          peerIp(p.peerIp),
          peerPort(port),
          sdesMode(sdes),
          codecList(codecs) {}
    int32_t callId, lineId;
    CSysStringA userName, fromDisplay, fromUser, toUser, fromHeader, toHeader, userAgent, peerIp;
    int32_t peerPort, sdesMode;
    CSysStringA codecList;
};

class CKezEventCallStatus final : public CKezRunnableNodeUI {
  public:
    CKezEventCallStatus(int32_t call, int32_t code, const char* text, const char* contactText)
        : callId(call), status(code), reason(text), contact(contactText) {}
    int32_t callId, status;
    CSysStringA reason, contact;
};

class CKezEventDetectedDigitDTMF final : public CKezRunnableNodeUI {
  public:
    CKezEventDetectedDigitDTMF(int32_t call, int32_t d, int32_t t, int32_t e)
        : callId(call), digit(d), type(t), extra(e) {}
    int32_t callId, digit, type, extra;
};

class CKezEventPlayWaveDone final : public CKezRunnableNodeUI {
  public:
    CKezEventPlayWaveDone(int32_t wave, int32_t call) : waveId(wave), callId(call) {}
    int32_t waveId, callId;
};

class CKezEventRecordedWaveREC final : public CKezRunnableNodeUI {
  public:
    CKezEventRecordedWaveREC(int32_t call, const CSysByteBlock& block) : callId(call) {
        recording.Copy(block);
    }
    int32_t callId;
    CSysByteBlock recording;
};

class CKezEventTransferCall final : public CKezRunnableNodeUI {
  public:
    CKezEventTransferCall(int32_t code, const char* text, int32_t call, const char* t0, const char* t1,
                          const char* t2, int32_t other)
        : status(code), reason(text), callId(call), text0(t0), text1(t1), text2(t2), otherCallId(other) {}
    int32_t status;
    CSysStringA reason;
    int32_t callId;
    CSysStringA text0, text1, text2;  // Referred-By user, Refer-To user, Refer-To text
    int32_t otherCallId;
};

class CKezEventChat final : public CKezRunnableNodeUI {
  public:
    CKezEventChat(int32_t chat, bool active, int32_t code, const char* t0, const char* t1)
        : id(chat), flag(active), status(code), text0(t0), text1(t1) {}
    int32_t id;
    bool flag;
    int32_t status;
    CSysStringA text0, text1;  // reason and message text, as the callback has them
};

// Received messages, typing indications and presence subscriptions. The user name is
// empty for line events; the message text is empty for typing and presence.
class CKezEventChatIncoming final : public CKezRunnableNodeUI {
  public:
    struct Texts {
        const char *userName, *fromUser, *toUser, *fromHeader, *toHeader, *text, *sourceIp;
    };
    CKezEventChatIncoming(int32_t chat, bool active, int32_t line, const Texts& t, int32_t port)
        : id(chat),
          flag(active),
          lineId(line),
          userName(t.userName),
          fromUser(t.fromUser),
          toUser(t.toUser),
          fromHeader(t.fromHeader),
          toHeader(t.toHeader),
          text(t.text),
          sourceIp(t.sourceIp),
          sourcePort(port) {}
    int32_t id;
    bool flag;
    int32_t lineId;
    CSysStringA userName, fromUser, toUser, fromHeader, toHeader, text, sourceIp;
    int32_t sourcePort;
};

class CKezEventDiagnostic final : public CKezRunnableNodeUI {
  public:
    CKezEventDiagnostic(const char* sip, const char* address, int32_t port)
        : sipText(sip), peerAddress(address), peerPort(port) {}
    CSysStringA sipText, peerAddress;
    int32_t peerPort;
};

class CKezEventAttackDetectedSIP final : public CKezRunnableNodeUI {
  public:
    CKezEventAttackDetectedSIP(int32_t failures, const char* address, int32_t port, int32_t type,
                               const char* requestMethod)
        : failureCount(failures),
          sourceAddress(address),
          sourcePort(port),
          addressType(type),
          method(requestMethod) {}
    int32_t failureCount;
    CSysStringA sourceAddress;
    int32_t sourcePort, addressType;
    CSysStringA method;
};

class CKezEventKezErrorCode final : public CKezRunnableNodeUI {
  public:
    CKezEventKezErrorCode(int32_t call, int32_t code, const char* message)
        : callId(call), errorCode(code), text(message) {}
    int32_t callId, errorCode;
    CSysStringA text;
};
