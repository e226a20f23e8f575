#pragma once
// The SIP facade that the agent server's hub sees: the whole SIP side behind one object, with
// one event virtual per event of the PBX interface (empty bodies, which the hub's sink
// overrides) and the SIP side's last error. Everything runs on the host's thread.
//
// Inside, the main object is the PBX interface itself plus the peer registry and the queue
// that raises error logs after the failing method has returned. It intercepts a few events
// on their way: a user registration that ends drops an alias from the registry, an incoming
// call's dial number is resolved against the registry, and OnKezError becomes the last error.

#include <cstdint>
#include <memory>

#include "runtime/event_window.h"
#include "runtime/kez_string.h"
#include "sip/layer/server_lib_pbx.h"
#include "sip/layer/server_peer_pool.h"

// The facade's event virtuals in their fixed order. P: the PBX slot of the same name and
// arguments forwards to it unchanged; S: the slot differs and is forwarded by hand.
// clang-format off
#define KEZ_SIP_FACADE_EVENTS(X) \
    X(P, OnRegisterUser, (const char* user, const char* domain, const char* userAgent, const char* fromIp, int32_t fromPort, int32_t regId), (user, domain, userAgent, fromIp, fromPort, regId)) \
    X(P, OnRegisterUserSuccess, (const char* user, const char* fromIp, int32_t fromPort, int32_t regId), (user, fromIp, fromPort, regId)) \
    X(S, OnRegisterUserFailed, (const char* user, const char* fromIp, int32_t fromPort, int32_t regId), (user, fromIp, fromPort, regId)) \
    X(S, OnUnRegisterUser, (const char* user), (user)) \
    X(P, OnCallSessionConnecting, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnCallSessionFailed, (int32_t session, int32_t leg, int32_t status, const char* reason, const char* contact), (session, leg, status, reason, contact)) \
    X(P, OnCallSessionConnected, (int32_t session), (session)) \
    X(P, OnParseHeaderSIP, (int32_t resource, int32_t kind, int32_t header, const char* name, const char* value), (resource, kind, header, name, value)) \
    X(P, OnParseHeaderCallSIP, (int32_t session, int32_t leg, int32_t kind, int32_t header, const char* name, const char* value), (session, leg, kind, header, name, value)) \
    X(P, OnCallSessionCreated, (int32_t session, const char* lineName, const char* userName), (session, lineName, userName)) \
    X(S, OnIncomingCall, (int32_t session, const char* callerName, const char* callerId, const char* dialNumber, int32_t fromPeerType, const char* fromPeerName, const char* resolvedKey, int32_t resolvedType, const char* resolvedPeer, const char* userAgent, const char* fromIp, int32_t fromPort), (session, callerName, callerId, dialNumber, fromPeerType, fromPeerName, resolvedKey, resolvedType, resolvedPeer, userAgent, fromIp, fromPort)) \
    X(P, OnCallSessionAdded, (int32_t session, bool dialled), (session, dialled)) \
    X(S, OnCallSessionClosed, (int32_t session, int32_t closingLeg, int32_t reason), (session, closingLeg, reason)) \
    X(P, OnCallSessionLost, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnCallSessionHangup, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnCallSessionTimeout, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnCallSessionCancelled, (int32_t session), (session)) \
    X(P, OnRemoteHoldCall, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnRemoteUnHoldCall, (int32_t session, int32_t leg), (session, leg)) \
    X(S, OnTransferCallBlind, (int32_t session, int32_t leg, const char* text0, const char* text1, const char* text2), (session, leg, text0, text1, text2)) \
    X(P, OnTransferCallConsult, (int32_t session, int32_t value1, int32_t value2, int32_t value3, int32_t value4, int32_t value5, const char* text0, const char* text1, const char* text2), (session, value1, value2, value3, value4, value5, text0, text1, text2)) \
    X(P, OnTransferCallConnecting, (int32_t session, int32_t leg, bool flag, int32_t status, const char* reason), (session, leg, flag, status, reason)) \
    X(P, OnTransferCallFailed, (int32_t session, int32_t leg, bool flag, int32_t status, const char* reason), (session, leg, flag, status, reason)) \
    X(P, OnTransferCallTimeout, (int32_t session, int32_t leg, bool flag), (session, leg, flag)) \
    X(P, OnTransferCallConnected, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnLineRegisterTrying, (const char* line), (line)) \
    X(P, OnLineRegisterFailed, (const char* line, int32_t status, const char* reason), (line, status, reason)) \
    X(P, OnLineRegisterSuccess, (const char* line), (line)) \
    X(P, OnLineUnRegisterTrying, (const char* line), (line)) \
    X(P, OnLineUnRegisterFailed, (const char* line, int32_t status, const char* reason), (line, status, reason)) \
    X(P, OnLineUnRegisterSuccess, (const char* line), (line)) \
    X(P, OnChatMessageText, (int32_t chat, const char* from, const char* to, const char* text, int32_t fromPeerType, const char* fromPeerName, const char* fromIp, int32_t fromPort), (chat, from, to, text, fromPeerType, fromPeerName, fromIp, fromPort)) \
    X(P, OnChatTypingText, (int32_t chat, const char* from, const char* to, bool active, int32_t fromPeerType, const char* fromPeerName, const char* fromIp, int32_t fromPort), (chat, from, to, active, fromPeerType, fromPeerName, fromIp, fromPort)) \
    X(P, OnPresenceNotify, (int32_t id, const char* text0, const char* text1, int32_t value1, const char* text2, const char* text3, int32_t value2), (id, text0, text1, value1, text2, text3, value2)) \
    X(P, OnSubscribeTimeout, (int32_t id), (id)) \
    X(P, OnSubscribeFailed, (int32_t id, int32_t status, const char* reason), (id, status, reason)) \
    X(P, OnChatMessageSuccess, (int32_t chat), (chat)) \
    X(P, OnChatMessageFailed, (int32_t chat, int32_t status, const char* reason), (chat, status, reason)) \
    X(P, OnChatMessageTimeout, (int32_t chat), (chat)) \
    X(P, OnDiagnosticSendSIP, (const char* text, const char* address, int32_t port), (text, address, port)) \
    X(P, OnDiagnosticRecvSIP, (const char* text, const char* address, int32_t port), (text, address, port)) \
    X(P, OnDetectedDigitDTMF, (int32_t session, int32_t leg, const char* digits, int32_t type), (session, leg, digits, type)) \
    X(P, OnKezTeleTick, (int32_t tick), (tick)) \
    X(P, OnEarlyMediaStarted, (int32_t session, int32_t leg, int32_t value), (session, leg, value)) \
    X(P, OnEarlyMediaStopped, (int32_t session, int32_t leg, int32_t value), (session, leg, value)) \
    X(P, OnPlayWaveDone, (int32_t session, int32_t leg, int32_t value), (session, leg, value)) \
    X(S, OnCallSessionRecordedWaveREC, (int32_t session, int32_t leg, const void* data, int32_t size, int32_t type), (session, leg, data, size, type)) \
    X(S, OnCallSessionErrorLog, (int32_t session, int32_t leg, int32_t code, const char* text), (session, leg, code, text)) \
    X(S, OnKezErrorLog, (const char* function, int32_t code, const char* text), (function, code, text)) \
    X(P, OnServerEventSIP, (int32_t value0, int32_t value1), (value0, value1)) \
    X(P, OnServerConnectingREC, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnServerConnectedREC, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnServerFailedREC, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnServerTimeoutREC, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnServerHungupREC, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnSendReqTransferCallTimeout, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnSendReqTransferCallAccepted, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnSendReqTransferCallFailed, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnHoldCallSuccess, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnHoldCallTrying, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnHoldCallTimeout, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnHoldCallFailed, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnUnHoldCallSuccess, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnUnHoldCallTrying, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnUnHoldCallTimeout, (int32_t session, int32_t leg), (session, leg)) \
    X(P, OnUnHoldCallFailed, (int32_t session, int32_t leg, int32_t status, const char* reason), (session, leg, status, reason)) \
    X(P, OnAttackDetectedScanSIP, (const char* method, const char* address, int32_t port, int32_t addressType), (method, address, port, addressType)) \
    X(P, OnAttackDetectedFloodSIP, (const char* address, int32_t port, int32_t addressType), (address, port, addressType)) \
    X(P, OnAttackDetectedBruteForceSIP, (const char* method, int32_t failures, const char* address, int32_t port, int32_t addressType), (method, failures, address, port, addressType)) \
    X(P, OnSendNotifySuccess, (int32_t id), (id)) \
    X(P, OnSendNotifyFailed, (int32_t id, int32_t status, const char* reason), (id, status, reason))
// clang-format on

namespace KezServerSIP {

class CKezServerLib;

// The PBX operations read every text they are given: a host's null becomes empty.
inline const char* OrEmpty(const char* text) {
    return text ? text : "";
}

// The PBX interface with the registry's interceptions and four more slots.
class CKezServerExPBX : public CKezServerLibPBX {
  public:
    // An incoming call with its dial number resolved (empty texts and -1 when unresolved).
    virtual void OnIncomingCallResolved(int32_t session, const char* callerName, const char* callerId,
                                        const char* dialNumber, int32_t fromPeerType,
                                        const char* fromPeerName, const char* resolvedKey,
                                        int32_t resolvedType, const char* resolvedPeer, const char* userAgent,
                                        const char* fromIp, int32_t fromPort) = 0;
    virtual void OnTransferCallBlindRequest(int32_t session, int32_t leg, const char* text0,
                                            const char* text1, const char* text2) = 0;
    virtual void OnRegisterUserFailedEx(const char* user, const char* fromIp, int32_t fromPort,
                                        int32_t regId) = 0;
    virtual void OnUnRegisterUserEx(const char* user) = 0;

    void OnRegisterUserFailed(const char* user, const char* fromIp, int32_t fromPort, int32_t regId,
                              bool alias) override;
    void OnUnRegisterUser(const char* user, bool alias) override;
    void OnIncomingCall(int32_t session, const char* callerName, const char* callerId, const char* dialNumber,
                        int32_t fromPeerType, const char* fromPeerName, const char* userAgent,
                        const char* fromIp, int32_t fromPort) override;
    void OnCallSessionClosed(int32_t, int32_t, int32_t) override {}
    // Blind-transfer requests end here.
    void OnTransferCallBlind(int32_t, int32_t, const char*, const char*, const char*) override {}
    void OnKezError(int32_t code, const char* text) override;

  protected:
    virtual CKezServerPeerPool& Peers() = 0;
    virtual void StoreLastError(int32_t code, const char* text) = 0;
};

// The error-log queue: reports posted to the host's thread, raised there after the method
// that failed has returned.
class CKezServerEventUI : public CKezRunnableEventUILib {
  public:
    static constexpr int32_t kEventErrorLog = 100;

    void OnEvent(int32_t id, void* pointer, uint64_t value) override;
    virtual void OnErrorLog(const char* function, int32_t code, const char* text) = 0;

    CKezServerLib* facade = nullptr;
};

struct CSIPLayerErrorLogRecord {
    CSysStringA function;
    int32_t code = 0;
    CSysStringA text;
};

class CKezServerMainLib final : public CKezServerExPBX, public CKezServerPeerPool, public CKezServerEventUI {
  public:
    static constexpr int32_t kErrorBadParameter = 247;

    explicit CKezServerMainLib(CKezServerLib* facade);
    ~CKezServerMainLib() override;

    // Posts an error log of the current last error under `function`; the last error stays.
    void ReportErrorFunc(const char* function);
    // An error log of 247 under "AddLine"; the last error stays as it was.
    void ReportAddLineParamError();
    // The User-Agent of the session's first leg that has one; an empty answer is reported
    // under "GetUserAgentNameCall".
    CSysStringA GetUserAgentNameCall(int32_t session);

    int32_t LastErrorCode() const { return lastErrorCode_; }
    const CSysStringA& LastErrorText() const { return lastErrorText_; }
    // The last error text, or the table's text of the last code when it has none.
    CSysStringA LastErrorTextOrTable() const;
    void SetLastError(int32_t code, const char* text) { StoreLastError(code, text); }

#define KEZ_SIP_MAIN_FORWARD_P(name, params, args) void name params override;
#define KEZ_SIP_MAIN_FORWARD_S(name, params, args)
#define KEZ_SIP_MAIN_FORWARD(kind, name, params, args) KEZ_SIP_MAIN_FORWARD_##kind(name, params, args)
    KEZ_SIP_FACADE_EVENTS(KEZ_SIP_MAIN_FORWARD)
#undef KEZ_SIP_MAIN_FORWARD
#undef KEZ_SIP_MAIN_FORWARD_S
#undef KEZ_SIP_MAIN_FORWARD_P

    void OnCallSessionClosed(int32_t session, int32_t closingLeg, int32_t reason) override;
    void OnCallSessionRecordedWaveREC(int32_t session, int32_t leg, const CSysByteBlock& wave) override;
    void OnCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) override;
    void OnKezErrorLog(const char* function, int32_t code, const char* text) override;
    void OnIncomingCallResolved(int32_t session, const char* callerName, const char* callerId,
                                const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                const char* resolvedKey, int32_t resolvedType, const char* resolvedPeer,
                                const char* userAgent, const char* fromIp, int32_t fromPort) override;
    void OnTransferCallBlindRequest(int32_t, int32_t, const char*, const char*, const char*) override {}
    void OnRegisterUserFailedEx(const char* user, const char* fromIp, int32_t fromPort,
                                int32_t regId) override;
    void OnUnRegisterUserEx(const char* user) override;
    void OnErrorLog(const char* function, int32_t code, const char* text) override;

  protected:
    CKezServerPeerPool& Peers() override {
        return *this;
    }
    void StoreLastError(int32_t code, const char* text) override;
    void SetError(int32_t code, const char* text) override {
        StoreLastError(code, text);
    }

  private:
    void PostErrorLog(const char* function, int32_t code, const char* text);

    CKezServerLib* facade_;
    int32_t lastErrorCode_ = 0;
    CSysStringA lastErrorText_;
};

class CKezServerLib {
  public:
    // Builds the whole SIP side and starts its layer thread.
    CKezServerLib();
    ~CKezServerLib();
    CKezServerLib(const CKezServerLib&) = delete;
    CKezServerLib& operator=(const CKezServerLib&) = delete;

    CKezServerMainLib& Main() { return *main_; }
    // The constructing thread's text in which texts returned to the host stay valid until
    // the next such call on that thread.
    static CSysStringA& ResultText();

#define KEZ_SIP_FACADE_VIRTUAL(kind, name, params, args) \
    virtual void name params {}
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
    KEZ_SIP_FACADE_EVENTS(KEZ_SIP_FACADE_VIRTUAL)
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
#undef KEZ_SIP_FACADE_VIRTUAL

  private:
    std::unique_ptr<CKezServerMainLib> main_;
};

}  // namespace KezServerSIP
