#pragma once
// What the server-thread dispatcher needs of the server object: one operation per API
// call that passed the dispatcher's checks, the lifecycle, the last error, and the few
// services the forwarders reach. The server object raises its events through the
// dispatcher it was built with (its relays filter and post them).
//
// Everything here runs on the server thread only.

#include <cstdint>
#include <functional>
#include <memory>

#include "runtime/byte_buffer.h"
#include "runtime/kez_string.h"

class CServerDispatcherSIP;

class CMainServerApiSIP {
  public:
    // Becomes the calling (server) thread's server object for the forwarders.
    explicit CMainServerApiSIP(CServerDispatcherSIP& dispatcher);
    virtual ~CMainServerApiSIP();
    CMainServerApiSIP(const CMainServerApiSIP&) = delete;
    CMainServerApiSIP& operator=(const CMainServerApiSIP&) = delete;

    CServerDispatcherSIP& Dispatcher() const { return dispatcher_; }
    int32_t GetLastErrorCode() const { return lastError_; }
    void SetLastErrorCode(int32_t code) { lastError_ = code; }

    // Lifecycle: the thread side of the API's Initialize and UnInitialize.
    virtual bool Initialize() = 0;
    virtual void UnInitialize() = 0;
    // Releases the call's media session at once (a call that ends stops its media
    // before its owner hears of the end).
    virtual void ReleaseCallMedia(int32_t call) = 0;

    // Transports, routes, media settings.
    virtual bool AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) = 0;
    virtual bool AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) = 0;
    // Transport 0 UDP, 1 TCP, 2 TLS; the certificate is "" for UDP and TCP.
    virtual bool OpenNetwork(int32_t transport, const char* listenIp, int32_t port,
                             const char* certificate) = 0;
    virtual void CloseNetwork(int32_t transport) = 0;
    virtual bool SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) = 0;
    virtual bool SetNetworkMediaRTP(const char* listenIp, int32_t startPort) = 0;
    virtual void CryptoMediaNONE(bool forced) = 0;
    virtual void CryptoMediaSDP(bool forced) = 0;
    virtual bool EnableDiagnosticSIP(bool received, bool sent) = 0;
    virtual bool SetUserAgentName(const char* name) = 0;
    virtual bool SetSessionNameSDP(const char* name) = 0;
    virtual CSysStringA GetSessionNameSDP() = 0;

    // Calls.
    virtual bool AcceptCall(int32_t call, const char* codecs, int32_t timing, const char* pipe) = 0;
    virtual bool AttachCallPipe(int32_t call, const char* pipe) = 0;
    virtual bool CloseCall(int32_t call) = 0;
    virtual bool ReInviteCall(int32_t call, const char* user, const char* display, const char* codecs,
                              int32_t direction, int32_t timing) = 0;
    // The call id, or -1.
    virtual int32_t DialUser(const char* user, const char* text1, const char* text2, const char* text3,
                             const char* text4, const char* text5, const char* text6, const char* codecs,
                             int32_t timing, const char* pipe) = 0;
    virtual int32_t DialLine(int32_t line, const char* text1, const char* text2, const char* text3,
                             const char* text4, const char* text5, const char* text6, const char* codecs,
                             int32_t timing, const char* pipe) = 0;
    virtual bool SendStatusResponse(int32_t call, int32_t status, const char* reason, const char* contact,
                                    bool* final, const char* codecs) = 0;
    virtual bool AcceptTransferCall(int32_t call) = 0;
    virtual bool RejectTransferCall(int32_t call) = 0;
    virtual bool SendReqTransferCallBlind(int32_t call, const char* target) = 0;
    virtual bool SendReqTransferCallConsult(int32_t call, int32_t otherCall) = 0;
    // Hold flag 1 holds, 0 resumes.
    virtual bool HoldCall(int32_t call, bool hold) = 0;
    virtual bool EnableEarlyMedia(int32_t call) = 0;
    virtual bool DisableEarlyMedia(int32_t call) = 0;
    virtual CSysStringA GetCallIdSIP(int32_t call) = 0;
    // Selector 0: the call's own list, 1: the other one.
    virtual CSysStringA GetCallCodecList(int32_t call, int32_t selector) = 0;
    virtual CSysStringA GetUserAgentNameCall(int32_t call) = 0;
    virtual bool SetExtDataREC(int32_t call, const char* text) = 0;
    virtual bool ConnectToServerRECUser(int32_t mainCall, const char* user, const char* text1,
                                        const char* text2, const char* text3, const char* text4,
                                        const char* text5, const char* text6, const char* text7,
                                        int32_t timeout) = 0;
    virtual bool ConnectToServerRECLine(int32_t mainCall, int32_t line, const char* text1, const char* text2,
                                        const char* text3, const char* text4, const char* text5,
                                        const char* text6, const char* text7, int32_t timeout) = 0;

    // Lines, users, registrations.
    virtual bool RegisterLine(int32_t line, int32_t expiry) = 0;
    virtual bool UnRegisterLine(int32_t line) = 0;
    virtual bool AddLine(int32_t line, int32_t type, const char* displayName, const char* userName,
                         const char* authLogin, const char* authPassword, const char* realm,
                         const char* serverAddress, int32_t serverPort) = 0;
    virtual void RemoveLine(int32_t line) = 0;
    virtual bool AddUser(const char* user, const char* password, const char* codecs) = 0;
    virtual void RemoveUser(const char* user) = 0;
    virtual bool GetUserCodecList(const char* user, CSysStringA& codecs) = 0;
    virtual int64_t GetUserRegisterTime(const char* user) = 0;
    virtual bool IsUserExist(const char* user) = 0;
    virtual bool IsUserRegistered(const char* user) = 0;
    virtual bool RegisterUserExpiry(int32_t seconds) = 0;
    virtual bool AttachRegister(int32_t reg, const char* user) = 0;
    virtual bool AuthRegister(int32_t reg) = 0;
    virtual bool AcceptRegister(int32_t reg) = 0;
    virtual bool RejectRegister(int32_t reg, int32_t status, const char* reason) = 0;

    // Media of calls: waves, digits, recording, mute.
    virtual int32_t LoadWave(const char* file, const CSysByteBlock* memory) = 0;
    virtual void RemoveWave(int32_t wave) = 0;
    virtual bool SetPlayWaveState(int32_t call, int32_t value) = 0;
    virtual bool PlayWaveEx(int32_t wave, int32_t call, bool mix, int32_t startMs) = 0;
    virtual bool StopPlayWave(int32_t wave, int32_t call) = 0;
    virtual bool PlayWave(int32_t wave, int32_t call) = 0;
    virtual bool PlayWaveOption(int32_t wave, int32_t call, int32_t level) = 0;
    // Type 0 RFC 2833, 1 in-band (the dispatcher passes nothing else).
    virtual bool SendDigitDTMF(int32_t type, int32_t call, int32_t digit) = 0;
    virtual bool DetectDigitDTMF(int32_t type, int32_t call, bool enable) = 0;
    virtual bool AudioSessionLost(int32_t call, int32_t seconds) = 0;
    virtual int32_t GetCallMediaInfoEx(int32_t call) = 0;
    virtual int32_t GetCallMediaInfo(int32_t call) = 0;
    virtual bool MuteCallVoice(int32_t call, bool towardPeer, bool towardPipe) = 0;
    virtual bool SetCallMediaValue(int32_t call, int32_t value) = 0;
    virtual bool WriteCallMediaData(int32_t call, const CSysByteBlock* block) = 0;
    virtual bool RecordWaveSetCacheSize(int32_t size) = 0;
    virtual bool RecordWaveStart(const char* file, int32_t call, int32_t type) = 0;
    virtual bool RecordWaveStop(int32_t call) = 0;
    virtual bool RecordWavePause(bool pause, int32_t call) = 0;

    // Host ticks.
    virtual bool StartKezTeleTick(int32_t tick, int32_t intervalMs) = 0;
    virtual bool StopKezTeleTick(int32_t tick) = 0;

    // Messages, presence, NOTIFY. Content kind 100 typing active, 101 typing idle, 102 text.
    virtual bool AcceptChatMessage(int32_t chat) = 0;
    virtual bool RejectChatMessage(int32_t chat, int32_t status, const char* reason) = 0;
    virtual int32_t SendChatMessageUser(const char* from, const char* to, int32_t contentKind,
                                        const char* text) = 0;
    virtual int32_t SendChatMessageLine(int32_t line, const char* from, const char* to, int32_t contentKind,
                                        const char* text) = 0;
    virtual bool SubscribePresenceUserById(int32_t subscription, const char* from, const char* target) = 0;
    virtual bool SubscribePresenceLineById(int32_t subscription, int32_t line, const char* target) = 0;
    virtual int32_t SubscribePresenceUser(const char* from, const char* target) = 0;
    virtual int32_t SubscribePresenceLine(int32_t line, const char* target) = 0;
    virtual bool RespondSubscribe(int32_t subscription, int32_t status, const char* reason) = 0;
    virtual int32_t SendNotifyUser(const char* user, const char* user1, const char* user2) = 0;
    virtual int32_t SendNotifyLine(int32_t line, const char* user1, const char* user2) = 0;

    // Headers and attack detection.
    virtual bool ParseHeaderSIP(bool activate, int32_t kind, int32_t header) = 0;
    virtual bool AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) = 0;
    virtual bool RemoveCustomHeaderSIP(int32_t kind, const char* name) = 0;
    virtual bool RemoveCustomHeaderAllSIP(int32_t kind) = 0;
    virtual bool AttackDetectScanSIP(const char* domain) = 0;
    virtual bool AttackDetectFloodSIP(int32_t requestsPerSecond) = 0;
    virtual bool AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) = 0;

  private:
    CServerDispatcherSIP& dispatcher_;
    int32_t lastError_ = 0;
};

// Builds the server object for a dispatcher, on the server thread.
using MainServerFactorySIP = std::function<std::unique_ptr<CMainServerApiSIP>(CServerDispatcherSIP&)>;
// The factory the facade uses unless given another: the core's own server object.
MainServerFactorySIP DefaultServerFactorySIP();
