#pragma once
// The event side of the core: builds each event on the server thread and posts it to the
// facade's thread, where the facade's callback runs. The poster never waits for its owner.
//
// Each posting method below is named by its callback. It copies the texts into an event
// object (events of one integer carry it in the envelope instead) and posts, on the
// owner's direct queue for the set-up events of calls and registrations, on its ordinary
// queue otherwise (an owner thread started without a direct queue gets them all there).
// An event that cannot be posted is freed and lost without a report.
//
// A hold or unhold failure is one event: status -1 (no answer in time) reaches the owner
// as the time-out callback, any other status as the failure callback.

#include <cstdint>

#include "runtime/runnable.h"
#include "sip/core/core_events.h"

class CKezServerLibSIP;

class CKezServerEventSIP : public CKezRunnableUILib {
  public:
    explicit CKezServerEventSIP(CKezServerLibSIP& owner) : owner_(owner) {}

    // Binds the poster to the calling dispatcher thread; false (events are then lost)
    // on any other thread.
    bool Attach();
    // Unbinds; envelopes still queued for the owner are freed undelivered.
    void Detach();

    bool PostEvent(UnpackEventSIP unpack, uint64_t value, CKezRunnableNodeUI* object);
    bool PostEventDirect(UnpackEventSIP unpack, uint64_t value, CKezRunnableNodeUI* object);

    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;

    // ---- registrations and lines ----
    void OnRegisterUser(const char* user, const char* domain, const char* userAgent, const char* sourceIp,
                        int32_t sourcePort, int32_t regId);
    void OnRegisterUserSuccess(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId);
    void OnRegisterUserFailed(const char* user, const char* sourceIp, int32_t sourcePort, int32_t regId,
                              bool alias);
    void OnUnRegisterUser(const char* user, bool alias);
    void OnLineRegisterTrying(int32_t line);
    void OnLineRegisterFailed(int32_t line, int32_t status, const char* reason);
    void OnLineRegisterSuccess(int32_t line);
    void OnLineUnRegisterTrying(int32_t line);
    void OnLineUnRegisterFailed(int32_t line, int32_t status, const char* reason);
    void OnLineUnRegisterSuccess(int32_t line);
    void OnParseHeaderSIP(int32_t resource, int32_t kind, int32_t header, const char* name,
                          const char* value);
    void OnParseHeaderCallSIP(int32_t call, int32_t kind, int32_t header, const char* name,
                              const char* value);

    // ---- calls ----
    void OnIncomingCallPeer(int32_t call, int32_t line, const char* user);
    void OnIncomingCallLine(int32_t call, int32_t line, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs);
    void OnIncomingCallUser(int32_t call, const char* user, const char* fromDisplay, const char* fromUser,
                            const char* toUser, const char* fromHeader, const char* toHeader,
                            const char* userAgent, const char* peerIp, int32_t peerPort, int32_t sdesMode,
                            const char* codecs);
    void OnCallSessionCancelled(int32_t call);
    void OnOutgoingCallConnected(int32_t call);
    void OnIncomingCallConnected(int32_t call);
    void OnCallSessionConnecting(int32_t call, int32_t status, const char* reason);
    void OnCallSessionFailed(int32_t call, int32_t status, const char* reason, const char* contact);
    void OnPlayWaveDone(int32_t wave, int32_t call);
    void OnDetectedDigitDTMF(int32_t call, int32_t digit, int32_t type, int32_t extra);
    void OnCallSessionLost(int32_t call);
    void OnTransferCallBlind(int32_t call, const char* referredByUser, const char* referToUser,
                             const char* referTo);
    void OnTransferCallConsult(int32_t call, int32_t otherCall);
    void OnRemoteHoldCall(int32_t call);
    void OnRemoteUnHoldCall(int32_t call);
    void OnCallSessionTimeout(int32_t call);
    void OnIncomingCallTimeout(int32_t call);
    void OnSendReqTransferCallTimeout(int32_t call);
    void OnSendReqTransferCallAccepted(int32_t call);
    void OnSendReqTransferCallFailed(int32_t call, int32_t status, const char* reason);
    void OnHoldCallSuccess(int32_t call);
    void OnHoldCallTrying(int32_t call);
    void OnHoldCallFailed(int32_t call, int32_t status, const char* reason);
    void OnUnHoldCallSuccess(int32_t call);
    void OnUnHoldCallTrying(int32_t call);
    void OnUnHoldCallFailed(int32_t call, int32_t status, const char* reason);
    void OnCallSessionRecordedWaveREC(int32_t call, const CSysByteBlock& recording);
    void OnServerConnectingREC(int32_t call, int32_t status, const char* reason);
    void OnServerConnectedREC(int32_t call);
    void OnServerFailedREC(int32_t call, int32_t status, const char* reason);
    void OnServerTimeoutREC(int32_t call);
    void OnServerHungupREC(int32_t call);
    void OnCallSessionHangup(int32_t call);
    void OnCallClosed(int32_t call);
    void OnCallReleased(int32_t call);

    // ---- messages, presence, NOTIFY ----
    void OnChatMessageSuccess(int32_t chat, const char* text);
    void OnChatMessageTimeout(int32_t chat, const char* text);
    void OnChatMessageFailed(int32_t chat, int32_t status, const char* reason, const char* text);
    void OnChatMessageTrying(int32_t chat, int32_t status, const char* reason, const char* text);
    void OnChatTypingSuccess(int32_t chat, bool active);
    void OnChatTypingTimeout(int32_t chat, bool active);
    void OnChatTypingTrying(int32_t chat, bool active, int32_t status, const char* reason);
    void OnChatTypingFailed(int32_t chat, bool active, int32_t status, const char* reason);
    void OnChatMessageTextLine(int32_t chat, int32_t line, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort);
    void OnChatMessageTextUser(int32_t chat, const char* user, const char* fromUser, const char* toUser,
                               const char* fromHeader, const char* toHeader, const char* text,
                               const char* sourceIp, int32_t sourcePort);
    void OnChatTypingLine(int32_t chat, bool active, int32_t line, const char* fromUser, const char* toUser,
                          const char* fromHeader, const char* toHeader, const char* sourceIp,
                          int32_t sourcePort);
    void OnChatTypingUser(int32_t chat, bool active, const char* user, const char* fromUser,
                          const char* toUser, const char* fromHeader, const char* toHeader,
                          const char* sourceIp, int32_t sourcePort);
    void OnPresenceNotifyLine(int32_t subscription, int32_t line, const char* fromUser, const char* toUser,
                              const char* fromHeader, const char* toHeader, const char* sourceIp,
                              int32_t sourcePort);
    void OnPresenceNotifyUser(int32_t subscription, const char* user, const char* fromUser,
                              const char* toUser, const char* fromHeader, const char* toHeader,
                              const char* sourceIp, int32_t sourcePort);
    void OnSubscribeTimeout(int32_t subscription);
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason);
    void OnSendNotifySuccess(int32_t notify);
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason);

    // ---- server-wide ----
    void OnKezTeleTick(int32_t tick);
    void OnDiagnosticSendSIP(const char* sipText, const char* peerAddress, int32_t peerPort);
    void OnDiagnosticRecvSIP(const char* sipText, const char* peerAddress, int32_t peerPort);
    void OnAttackDetectedScanSIP(const char* method, const char* address, int32_t port, int32_t addressType);
    void OnAttackDetectedFloodSIP(const char* address, int32_t port, int32_t addressType);
    void OnAttackDetectedBruteForceSIP(const char* method, int32_t failures, const char* address,
                                       int32_t port, int32_t addressType);
    void OnErrorCodeSIP(int32_t call, int32_t code, const char* text);

  protected:
    enum class Queue { kOrdinary, kDirect };
    // Posts an event object, freeing it when the post fails.
    void Raise(Queue queue, UnpackEventSIP unpack, CKezRunnableNodeUI* object);
    // Posts an event of one integer.
    void RaiseValue(Queue queue, UnpackEventSIP unpack, int32_t value);

    template <class Event>
    static Event& As(CKezRunnableNodeUI* object) {
        return *static_cast<Event*>(object);
    }
    static int32_t ValueOf(uint64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }
    // The unpacking of an event of one integer.
    template <void (CKezServerLibSIP::*Callback)(int32_t)>
    static void UnpackValue(CKezServerLibSIP& owner, uint64_t value, CKezRunnableNodeUI*) {
        (owner.*Callback)(ValueOf(value));
    }
    // The unpacking of an id, a status and a reason.
    template <class Event, void (CKezServerLibSIP::*Callback)(int32_t, int32_t, const char*)>
    static void UnpackStatus(CKezServerLibSIP& owner, uint64_t, CKezRunnableNodeUI* object) {
        auto& e = As<Event>(object);
        (owner.*Callback)(e.id, e.status, e.reason.GetText());
    }
    // A hold or unhold result: status -1 is the time-out.
    template <void (CKezServerLibSIP::*Timeout)(int32_t, int32_t, const char*),
              void (CKezServerLibSIP::*Failed)(int32_t, int32_t, const char*)>
    static void UnpackHoldFailure(CKezServerLibSIP& owner, uint64_t, CKezRunnableNodeUI* object) {
        auto& e = As<CKezEventHoldCall>(object);
        (owner.*(e.status == -1 ? Timeout : Failed))(e.id, e.status, e.reason.GetText());
    }

  private:
    bool Post(bool direct, UnpackEventSIP unpack, uint64_t value, CKezRunnableNodeUI* object);

    CKezServerLibSIP& owner_;
};
