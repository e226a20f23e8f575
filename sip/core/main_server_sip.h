#pragma once
// The one object of the SIP server core. It lives on the SIP server thread, which builds
// it when it starts and destroys it when it stops; nothing in it is locked. It owns the
// core's tables and the media layer, implements every API operation after the facade
// moved the call onto the server thread, takes every parsed message from the transport
// and routes it to the call, registrar, line, chat or subscription logic, and turns the
// whole-second ticks into the periodic work of its tables.
//
// The routing and the periodic work of each family of transactions live in the file of
// that family (calls, registrar, lines, messages, presence, out-of-dialog requests); this
// header declares them all.

#include <cstdint>
#include <functional>
#include <memory>

#include "sip/core/attack_detection.h"
#include "sip/core/call_pool.h"
#include "sip/core/call_sip.h"
#include "sip/core/chat_msg.h"
#include "sip/core/chat_subscribe.h"
#include "sip/core/line_reg_pool.h"
#include "sip/core/line_table.h"
#include "sip/core/main_server_api.h"
#include "sip/core/media_engine_sip.h"
#include "sip/core/media_layer.h"
#include "sip/core/notify_pool.h"
#include "sip/core/out_of_dialog_host.h"
#include "sip/core/parse_header.h"
#include "sip/core/rec_pair_table.h"
#include "sip/core/server_tick.h"
#include "sip/core/socket_sip.h"
#include "sip/core/user_pool.h"
#include "sip/core/user_reg_pool.h"
#include "sip/message/crypto_media.h"
#include "sip/message/custom_header.h"
#include "sip/message/request_builders.h"
#include "sip/message/sip_core_services.h"

class CCallSIP;

// The transport of the server, and the socket object through which the message layer
// sends (SocketPostMsgSIP).
class CSocketSIP : public CKezSocketSIP, public CSocketServiceSIP {
  public:
    bool CapturePeerSIP(int transport, const char* host, int port, CAddrSIP& out) override;
    bool ConnectPeerSIP(const CAddrSIP& peer) override;
    int32_t LastErrorSIP() const override { return GetTransportError(); }
    void SendKeepAliveSIP(const CAddrSIP& peer) override;
    void SendMsgSIP(const CMsgSIP& msg) override { PostBuildMsg(msg); }

  protected:
    // Every parsed message, its sender already stored in it.
    virtual void OnReceiveMsgSIP(CMsgSIP& msg) = 0;

  private:
    void OnMessageReceivedSIP(CMsgSIP& msg, const char* text, const CSocketPeerHandle& peer) final;
    void OnPeerClosedSIP(const CSocketPeerHandle&) final {}
};

// Who sent an INVITE: a registered local user (1), a line (2), or nobody we serve (255).
struct CIncomingPeerSIP {
    static constexpr int32_t kUser = 1;
    static constexpr int32_t kLine = 2;
    static constexpr int32_t kRefused = 255;
    int32_t kind = kRefused;
    CUserRecordSIP* user = nullptr;
    CLineEntrySIP* line = nullptr;
};

// A dial made ready: the prepared request with its destination, the request addresses,
// and the account whose credentials answer its challenges.
struct CDialSIP {
    CMsgSIP prepared;
    CRequestAddrSIP addr;
    CCallAccountSIP account;
};

// Builds the media engine of a server object (null: none, and Initialize fails).
using MediaEngineFactorySIP = std::function<std::unique_ptr<CMediaEngineSIP>()>;

class CMainServerSIP final : public CMainServerApiSIP,
                             public CSocketSIP,
                             public CMainServerTick,
                             public CKezTeleTickWnd,
                             public CAttackScanSIP,
                             public CAttackFloodSIP,
                             public CAttackBruteForceSIP,
                             public CParseHeaderSIP,
                             private CMediaEventSinkSIP,
                             private CRecPairOwnerSIP,
                             private CCallOwnerSIP,
                             private COutOfDialogHostSIP {
  public:
    static constexpr int32_t kTaskManagerError = 217;
    static constexpr int32_t kUnknownCall = 222;
    static constexpr int32_t kUnknownUser = 224;
    static constexpr int32_t kUnknownLine = 226;
    static constexpr int32_t kBadParameter = 247;

    CMainServerSIP(CServerDispatcherSIP& dispatcher, MediaEngineFactorySIP media);
    ~CMainServerSIP() override;

    // A factory for the facade: server objects with the engines `media` builds.
    static MainServerFactorySIP Factory(MediaEngineFactorySIP media);

    // ---- lifecycle ----
    bool Initialize() override;
    void UnInitialize() override;
    void ReleaseCallMedia(int32_t call) override;

    // ---- transports, routes, media settings ----
    bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) override;
    bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) override;
    bool OpenNetwork(int32_t transport, const char* listenIp, int32_t port, const char* certificate) override;
    void CloseNetwork(int32_t transport) override;
    bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) override;
    bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort) override;
    void CryptoMediaNONE(bool forced) override;
    void CryptoMediaSDP(bool forced) override;
    bool EnableDiagnosticSIP(bool received, bool sent) override;
    bool SetUserAgentName(const char* name) override;
    bool SetSessionNameSDP(const char* name) override;
    CSysStringA GetSessionNameSDP() override;

    // ---- calls (call_operations.cpp) ----
    bool AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) override;
    bool AttachCallPipe(int32_t call, const char* pipe) override;
    bool CloseCall(int32_t call) override;
    bool ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                      int32_t direction, int32_t timing) override;
    int32_t DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                     const char* text4, const char* text5, const char* text6, const char* codecs,
                     int32_t timing, const char* pipe) override;
    int32_t DialLine(int32_t line, const char* text1, const char* text2, const char* text3, const char* text4,
                     const char* text5, const char* text6, const char* codecs, int32_t timing,
                     const char* pipe) override;
    // A dial toward a prepared request (its destination in `prepared`; From, To,
    // Request-URI and Contact user in `addr`), with the credentials of `account`; the new
    // call's id, or -1 with the last error. The line and user dials end here.
    int32_t DialRequest(const CMsgSIP& prepared, const CRequestAddrSIP& addr, const CCallAccountSIP& account,
                        const char* codecs, int32_t timing, const char* pipe, const char* originUser);
    bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                            bool* final, const char* codecs) override;
    bool AcceptTransferCall(int32_t call) override;
    bool RejectTransferCall(int32_t call) override;
    bool SendReqTransferCallBlind(int32_t call, const char* target) override;
    bool SendReqTransferCallConsult(int32_t call, int32_t otherCall) override;
    bool HoldCall(int32_t call, bool hold) override;
    bool EnableEarlyMedia(int32_t call) override;
    bool DisableEarlyMedia(int32_t call) override;
    CSysStringA GetCallIdSIP(int32_t call) override;
    CSysStringA GetCallCodecList(int32_t call, int32_t selector) override;
    CSysStringA GetUserAgentNameCall(int32_t call) override;
    bool SetExtDataREC(int32_t call, const char* text) override;
    bool ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout) override;
    bool ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1, const char* text2,
                                const char* text3, const char* text4, const char* text5, const char* text6,
                                const char* text7, int32_t timeout) override;

    // ---- lines (lines.cpp), users and registrations (registrar.cpp) ----
    bool RegisterLine(int32_t line, int32_t expiry) override;
    bool UnRegisterLine(int32_t line) override;
    bool AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                 const char* authLogin, const char* authPassword, const char* realm,
                 const char* serverAddress, int32_t serverPort) override;
    void RemoveLine(int32_t line) override;
    bool AddUser(const char* user, const char* password, const char* codecs) override;
    void RemoveUser(const char* user) override;
    bool GetUserCodecList(const char* user, CSysStringA& codecs) override;
    int64_t GetUserRegisterTime(const char* user) override;
    bool IsUserExist(const char* user) override;
    bool IsUserRegistered(const char* user) override;
    bool RegisterUserExpiry(int32_t seconds) override;
    bool AttachRegister(int32_t reg, const char* user) override;
    bool AuthRegister(int32_t reg) override;
    bool AcceptRegister(int32_t reg) override;
    bool RejectRegister(int32_t reg, int32_t status, const char* reason) override;

    // ---- media of calls (server_media_api.cpp) ----
    int32_t LoadWave(const char* file, const CSysByteBlock* memory) override;
    void RemoveWave(int32_t wave) override;
    bool SetPlayWaveState(int32_t call, int32_t value) override;
    bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) override;
    bool StopPlayWave(int32_t wave, int32_t call) override;
    bool PlayWave(int32_t wave, int32_t call) override;
    bool PlayWaveOption(int32_t wave, int32_t call, int32_t level) override;
    bool SendDigitDTMF(int32_t type, int32_t call, int32_t digit) override;
    bool DetectDigitDTMF(int32_t type, int32_t call, bool enable) override;
    bool AudioSessionLost(int32_t call, int32_t seconds) override;
    int32_t GetCallMediaInfoEx(int32_t call) override;
    int32_t GetCallMediaInfo(int32_t call) override;
    bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) override;
    bool SetCallMediaValue(int32_t call, int32_t value) override;
    bool WriteCallMediaData(int32_t call, const CSysByteBlock* block) override;
    bool RecordWaveSetCacheSize(int32_t size) override;
    bool RecordWaveStart(const char* file, int32_t call, int32_t type) override;
    bool RecordWaveStop(int32_t call) override;
    bool RecordWavePause(bool pause, int32_t call) override;

    // ---- host ticks ----
    bool StartKezTeleTick(int32_t tick, int32_t intervalMs) override;
    bool StopKezTeleTick(int32_t tick) override;

    // ---- messages (messages.cpp), presence (presence.cpp), NOTIFY (out_of_dialog.cpp) ----
    bool AcceptChatMessage(int32_t chat) override;
    bool RejectChatMessage(int32_t chat, int32_t status, const char* reason) override;
    int32_t SendChatMessageUser(const char* from, const char* to, int32_t contentKind,
                                const char* text) override;
    int32_t SendChatMessageLine(int32_t line, const char* from, const char* to, int32_t contentKind,
                                const char* text) override;
    bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target) override;
    bool SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) override;
    int32_t SubscribePresenceUser(const char* from, const char* target) override;
    int32_t SubscribePresenceLine(int32_t line, const char* target) override;
    bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason) override;
    int32_t SendNotifyUser(const char* user, const char* user1, const char* user2) override;
    int32_t SendNotifyLine(int32_t line, const char* user1, const char* user2) override;

    // ---- headers and attack detection ----
    bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header) override;
    bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) override;
    bool RemoveCustomHeaderSIP(int32_t kind, const char* name) override;
    bool RemoveCustomHeaderAllSIP(int32_t kind) override;
    bool AttackDetectScanSIP(const char* domain) override;
    bool AttackDetectFloodSIP(int32_t requestsPerSecond) override;
    bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) override;

    // ---- for the tables of the core ----
    // The call's custom headers of a kind become the server's list of that kind.
    void ApplyCustomHeaders(CCustomHeaderListSIP& callList, int kind) const;
    const CCustomHeaderTableSIP& CustomHeaders() const { return customHeaders_; }
    // Who sent a new INVITE.
    CIncomingPeerSIP ClassifyIncomingPeer(const CMsgSIP& invite);
    // A response of the request's own Call-ID, From, To (tagged when it had no tag), Vias
    // and CSeq, to its sender.
    void SendGenericResponse(const CMsgSIP& request, int status, const char* reason);
    // An INFO the call `call` answered: its digit, once per transaction; `infoDetection`:
    // the call detects digits by INFO.
    void OnCallInfo(const CMsgSIP& info, int32_t call, bool infoDetection) {
        infoDigits_.OnInfo(info, call, infoDetection);
    }
    CMediaLayer& Media() { return media_; }
    const CCryptoMediaSIP& MediaCrypto() const { return mediaCrypto_; }
    int32_t RecordCacheSize() const { return recordCacheSize_; }
    CRecPairTableSIP& RecPairs() { return recPairs_; }
    const CCoreClockSIP& Clock() const { return clock_; }
    CCallPoolSIP& Calls() { return calls_; }
    CUserPool& Users() { return users_; }
    CUserRegPool& Registrations() { return registrations_; }
    CLineTableSIP& Lines() { return lines_; }
    CLineRegPool& LineRegistrations() { return lineRegs_; }

    // ---- test hooks ----
    // Sees every half-second tick (code 0, with the elapsed time) and every tick code.
    void SetTickObserver(std::function<void(int32_t code, uint64_t elapsedMs)> observer) {
        tickObserver_ = std::move(observer);
    }
    uint64_t RoutedCount() const { return routed_; }
    // Decides who the caller of a new INVITE is in place of the users and lines.
    void SetIncomingAccountHook(std::function<bool(const CMsgSIP&, CCallAccountSIP&)> hook) {
        incomingAccountHook_ = std::move(hook);
    }

  protected:
    // The transport's parsed messages.
    void OnReceiveMsgSIP(CMsgSIP& msg) override;
    void OnTraceSIP(int direction, const char* text, const char* address, int port) override;
    void OnHalfSecondTick(uint64_t elapsedMs) override;
    void OnServerTick(int32_t code) override;
    void OnTeleTick(int32_t tick) override;
    void ReportScan(const char* method, const char* ip, int32_t port, int32_t addressType) override;
    void ReportFlood(const char* ip, int32_t port, int32_t addressType) override;
    void ReportBruteForce(const char* method, uint32_t failures, const char* ip, int32_t port,
                          int32_t addressType) override;
    void OnParseHeader(bool withCall, int32_t id, int32_t kind, int32_t header, const char* name,
                       const char* value) override;

  private:
    // ---- routing (server_routing.cpp) ----
    void RouteRequest(CMsgSIP& msg);
    void RouteResponse(CMsgSIP& msg);
    // A request that RFC 3261 makes us refuse (another version, a mandatory header
    // missing); false when it may be routed.
    bool RefuseMalformed(const CMsgSIP& msg);

    // ---- the families of transactions, each in its own file ----
    // Calls (call_operations.cpp): requests and responses within a call, a new INVITE,
    // the periodic steps of the call pool.
    void OnCallRequest(CCallSIP& call, CMsgSIP& msg);
    void OnNewInvite(CMsgSIP& msg);
    void OnCallResponse(CCallSIP& call, CMsgSIP& msg);
    void OnCallsHalfSecond(uint64_t elapsedMs);
    void OnCallsTwoSecondStep();
    void OnCallsSweepClosed();
    void OnCallsLivenessSweep();
    // Registrar (registrar.cpp).
    void OnRegisterRequest(CMsgSIP& msg);
    void OnUsersContactCheck();
    void OnRegistrationsSweep();
    void ProcessRegister(CUserReg& reg, CMsgSIP& msg, CUserRecordSIP* bound);
    bool SendRegisterResponse(CUserReg& reg, const CMsgSIP& request, int status, const char* reason,
                              int32_t expiry, bool stale = false);
    bool DecideRegistration(int32_t reg, bool checkDigest);
    void UnregisterAccount(CUserRecordSIP& account);
    // Lines (lines.cpp).
    void OnLineResponse(CMsgSIP& msg);
    void OnLinesTwoSecondStep();
    void OnLinesKeepAlive();
    // Messages (messages.cpp).
    void OnMessageRequest(CMsgSIP& msg);
    void OnMessageResponse(CMsgSIP& msg);
    void OnChatTwoSecondStep();
    void OnChatSweep();
    // Presence (presence.cpp); the responses of subscriptions, and the NOTIFY responses
    // that belong to none of the calls.
    void OnPresenceRequest(CMsgSIP& msg);
    bool OnSubscriptionResponse(CMsgSIP& msg);
    void OnSubscriptionsTwoSecondStep();
    void OnSubscriptionsStep();
    // Out-of-dialog requests (out_of_dialog.cpp): the NOTIFY table, CReqGENERAL and INFO
    // digits.
    bool OnNotifyTableResponse(CMsgSIP& msg);
    void OnGeneralResponse(CMsgSIP& msg);
    void OnOutOfDialogTwoSecondStep();
    void OnInfoDigitsSweep();
    // What the out-of-dialog services need of the server (out_of_dialog_peers.cpp: who
    // sent a request; the addresses of a new request to a user or through a line, 0 or
    // the error code).
    bool ResolveRequestPeer(const CMsgSIP& request, CRequestPeerSIP& peer) override;
    enum class OutOfDialogRequest { kChat, kNotify, kSubscribe };
    int32_t FillUserRequest(OutOfDialogRequest kind, const char* user, const char* fromUser,
                            const char* toUser, CRequestAddrSIP& out, CMsgSIP& work);
    int32_t FillLineRequest(OutOfDialogRequest kind, int32_t line, const char* fromUser, const char* target,
                            CRequestAddrSIP& out, CMsgSIP& work);
    // Sends a message with the addresses a filler produced (`fillCode` 0), else fails with it.
    int32_t SendChat(int32_t fillCode, const CRequestAddrSIP& addr, const CMsgSIP& work, int32_t contentKind,
                     const char* text);
    // Starts a subscription of the host's own with the addresses a filler produced
    // (`fillCode` 0), else fails with it.
    int32_t StartOwnSubscription(int32_t fillCode, const CRequestAddrSIP& addr, const CMsgSIP& work);
    void SendOutOfDialog(const CMsgSIP& msg) override { SendMsgSIP(msg); }
    void ReportCredentialCheck(const CMsgSIP& request, bool passed) override;
    void ReportMessageHeaders(int32_t chat, const CMsgSIP& msg) override;
    void OnChatMessageResult(int32_t chat, int32_t result, int32_t contentKind, int32_t status,
                             const char* reason, const char* text) override;
    void OnChatMessageReceived(int32_t chat, int32_t contentKind, const CRequestPeerSIP& peer,
                               const char* fromUser, const char* toUser, const char* fromHeader,
                               const char* toHeader, const char* text, const char* sourceIp,
                               int32_t sourcePort) override;
    void OnPresenceNotify(int32_t subscription, const CRequestPeerSIP& peer, const char* fromUser,
                          const char* toUser, const char* fromHeader, const char* toHeader,
                          const char* sourceIp, int32_t sourcePort) override;
    void OnSubscribeTimeout(int32_t subscription) override;
    void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) override;
    void OnSendNotifySuccess(int32_t notify) override;
    void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) override;
    void OnInfoDigit(int32_t call, int32_t digit, bool enabled) override;

    // ---- the media layer's and the recording pairs' events ----
    void OnPlayWaveDoneSIP(int32_t wave, int32_t call) override;
    void OnDetectedDigitSIP(int32_t call, int32_t digit, int32_t kind, int32_t flag) override;
    void OnCallMediaLostSIP(int32_t call) override;
    void OnRecordedWaveSIP(int32_t call, const CSysByteBlock& image) override;
    void OnMediaErrorSIP(int32_t call, int32_t code, const char* text) override;
    void CloseRecordingLegSIP(int32_t leg) override;
    void OnServerConnectingRECSIP(int32_t main, int32_t status, const char* reason) override;
    void OnServerConnectedRECSIP(int32_t main) override;
    void OnServerFailedRECSIP(int32_t main, bool timedOut, int32_t status, const char* reason) override;
    void OnServerHungupRECSIP(int32_t main) override;

    // ---- dialling (call_operations.cpp) ----
    // The dial toward a registered user or through a line, from the API's six texts; 0,
    // or the error code when it cannot go.
    int32_t PrepareUserDial(const char* user, const char* const texts[6], CDialSIP& dial);
    int32_t PrepareLineDial(int32_t line, const char* const texts[6], CDialSIP& dial);
    // Dials the leg that records the call `mainCall` toward what `prepare` makes ready
    // (0, or its error code), and pairs the two.
    bool ConnectRecordingLeg(int32_t mainCall, const std::function<int32_t(CDialSIP&)>& prepare,
                             const char* codecs, int32_t timing);

    // ---- what the calls ask of the server (call_operations.cpp) ----
    friend class CCallLogicSIP;
    void SendCallMsg(const CMsgSIP& msg) override;
    void OnCallGiveUp(CCallSIP& call, int32_t code) override;
    void OnCallTimeout(CCallSIP& call) override;
    void OnByeGiveUp(CCallSIP& call) override;
    void ApplyHeaders(CMsgSIP& msg, int kind) override { customHeaders_.ApplyTo(msg, kind); }

    // The call of an API operation, or null with 222 as the last error.
    CCallSIP* CallOrFail(int32_t call);
    // Leaves `code` as the last error and gives false.
    bool Fail(int32_t code) {
        SetLastErrorCode(code);
        return false;
    }

    CCoreClockSIP clock_;
    CCryptoMediaSIP mediaCrypto_;
    CCustomHeaderTableSIP customHeaders_;
    CUserRegPool registrations_;
    CLineTableSIP lines_;
    CUserPool users_;
    CLineRegPool lineRegs_;
    CMediaLayer media_;
    CCallPoolSIP calls_;
    CRecPairTableSIP recPairs_;
    // Out-of-dialog services; instant messages only between Initialize and UnInitialize.
    std::unique_ptr<CChatMsgSIP> chat_;
    CChatSubScrbSIP subscriptions_{*this};
    CNotifyPoolSIP notifies_{*this};
    CDetectDigitINFO infoDigits_{*this};
    CReqGENERAL general_;
    int32_t recordCacheSize_ = -1;
    uint64_t routed_ = 0;
    std::function<void(int32_t, uint64_t)> tickObserver_;
    std::function<bool(const CMsgSIP&, CCallAccountSIP&)> incomingAccountHook_;
};
