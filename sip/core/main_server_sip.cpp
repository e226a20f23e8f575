/*
 * Starts and stops the SIP server core and connects its parts, with little protocol logic of its
 * own. API operations come in through overrides that hand the work to a base class, the media
 * layer or a table; a failure they detect goes through Fail, which stores the code and gives
 * false. Events travel the other way: traces, parsed headers, attack reports, host ticks and media
 * events leave through Dispatcher(). Timer codes are spread over the periodic steps of the tables.
 * Initialize clears routes, diagnostics and parse-header choices, so the host has to set them
 * after it, not before.
 */
#include "sip/core/main_server_sip.h"

#include "sip/core/core_kinds.h"
#include "sip/core/digest_auth.h"
#include "sip/core/media_layer_engine.h"
#include "sip/core/server_dispatcher.h"
#include "sip/message/session_sdp.h"

// ---- the server's socket ----

void CSocketSIP::OnMessageReceivedSIP(CMsgSIP& msg, const char*, const CSocketPeerHandle& peer) {
    // The peer has to be stored before the handler runs, because the handler gets nothing but the
    // message and finds the sender there. The raw text is not passed on.
    msg.SetPeer(CAddrSIP(peer));
    OnReceiveMsgSIP(msg);
}

// On failure `out` keeps whatever peer it had, so the caller must look at the result before using
// it.
bool CSocketSIP::CapturePeerSIP(int transport, const char* host, int port, CAddrSIP& out) {
    CSocketPeerHandle handle;
    if (!CapturePeerTransport(transport, host, port, handle)) return false;
    // Moved, not copied: a captured connection is owned by its pinned handle, and a copy
    // would leave it to close when this one goes.
    out.SetPeer(std::move(handle));
    return true;
}

bool CSocketSIP::ConnectPeerSIP(const CAddrSIP& peer) {
    return ConnectPeerTransport(peer.GetPeerHandle());
}

void CSocketSIP::SendKeepAliveSIP(const CAddrSIP& peer) {
    SendKeepAlive(peer.GetPeerHandle());
}

// ---- construction ----

CMainServerSIP::CMainServerSIP(CServerDispatcherSIP& dispatcher, MediaEngineFactorySIP media)
    : CMainServerApiSIP(dispatcher),
      CMainServerTick(clock_),
      CAttackFloodSIP(clock_),
      CAttackBruteForceSIP(clock_),
      lineRegs_(*this, dispatcher, lines_),
      media_(media ? media() : nullptr, *this),
      recPairs_(media_, *this) {
    // The starting choice is no media encryption, not forced. CryptoMediaNONE and CryptoMediaSDP
    // change this same object later.
    mediaCrypto_.SetCryptoNONE(false);
    InstallDigestSIP();
    // From here on the message layer sends through this object. The slot lies outside the server,
    // so the destructor has to take the pointer out again.
    SetSocketServiceSIP(this);
    // The pool is bound here and not in the initializer list; it needs both the media layer and
    // this object as the owner that its calls report to.
    calls_.Bind(&media_, this);
}

// The socket slot is emptied only if it still holds this object, so a server that installed itself
// later is not cut off. The cast picks the base subobject whose address the slot stores. After
// that the sources of new work stop first, ticks and then transports, and only then are the tables
// cleared that such work would use.
CMainServerSIP::~CMainServerSIP() {
    // Nothing may reach the transport through the message layer once it starts to close.
    if (GetSocketServiceSIP() == static_cast<CSocketServiceSIP*>(this)) SetSocketServiceSIP(nullptr);
    CMainServerTick::Stop();
    StopTeleTicks();
    StopAllTransports();
    recPairs_.Clear();
    calls_.Clear();
    media_.Stop();
}

MainServerFactorySIP CMainServerSIP::Factory(MediaEngineFactorySIP media) {
    // The lambda keeps its own copy of `media`, so the factory may outlive the caller's. The
    // engine itself is built only when a server object is constructed, one call of `media` for
    // each server.
    return [media](CServerDispatcherSIP& dispatcher) -> std::unique_ptr<CMainServerApiSIP> {
        return std::make_unique<CMainServerSIP>(dispatcher, media);
    };
}

MainServerFactorySIP DefaultServerFactorySIP() {
    return CMainServerSIP::Factory(&CMediaLayerEngineSIP::Make);
}

// ---- lifecycle ----

bool CMainServerSIP::Initialize() {
    ClearParseHeaders();
    // The tick starts first and the media layer second. If either fails, UnInitialize undoes what
    // was started, and Fail comes last so that the cleanup cannot replace the reported code.
    if (!CMainServerTick::Start()) {
        UnInitialize();
        return Fail(kTaskManagerError);
    }
    if (!media_.Start()) {
        // The code is read before UnInitialize, which stops the media layer and could change its
        // last error.
        const int32_t code = media_.GetLastError();
        UnInitialize();
        return Fail(code);
    }
    RemoveAllRoutes();
    SetDiagnostics(false, false);
    StartupWinsock();
    chat_ = std::make_unique<CChatMsgSIP>(static_cast<COutOfDialogHostSIP&>(*this));
    return true;
}

// Also runs from a half-finished Initialize, so every step must cope with a part that was never
// started. Ticks stop before the media and tables they work on. Custom headers of every kind are
// dropped, while users, lines and registrations are not removed here.
void CMainServerSIP::UnInitialize() {
    CMainServerTick::Stop();
    calls_.StopAllMedia();
    media_.Stop();
    StopAllTransports();
    StopTeleTicks();
    recPairs_.Clear();
    chat_.reset();
    for (int kind = 0; kind < CCustomHeaderTableSIP::kKinds; ++kind) customHeaders_.RemoveKind(kind);
}

// Gives back only the media session; the call's entry in calls_ is not touched.
void CMainServerSIP::ReleaseCallMedia(int32_t call) {
    media_.ReleaseSession(call);
}

// ---- transports, routes, media settings ----

bool CMainServerSIP::AddNetworkRouteSIP(const char* assignedIp, const char* routerIp) {
    // A null address is handed on as empty text. The loop below counts from UDP to TLS, so it
    // relies on the transport constants in between being consecutive.
    AddRoute(assignedIp ? assignedIp : "", routerIp ? routerIp : "");
    // Addresses advertised so far may change with the route.
    for (int t = kTransportUDP; t <= kTransportTLS; ++t) ClearAddressCache(t);
    return true;
}

bool CMainServerSIP::AddNetworkRouteRTP(const char* assignedIp, const char* routerIp) {
    return media_.AddRouteRTP(assignedIp, routerIp);
}

bool CMainServerSIP::OpenNetwork(int32_t transport, const char* listenIp, int32_t port,
                                 const char* certificate) {
    // The transport keeps its own error code; on failure it is copied to the API's last error,
    // where the host looks for it.
    if (StartTransport(transport, listenIp, port, certificate)) return true;
    return Fail(GetTransportError());
}

void CMainServerSIP::CloseNetwork(int32_t transport) {
    StopTransport(transport);
}

bool CMainServerSIP::SetListenPortRangeRTP(int32_t firstPort, int32_t lastPort) {
    if (media_.SetPortRange(firstPort, lastPort)) return true;
    return Fail(media_.GetLastError());
}

bool CMainServerSIP::SetNetworkMediaRTP(const char* listenIp, int32_t startPort) {
    media_.SetNetworkMediaRTP(listenIp, startPort);
    return true;
}

void CMainServerSIP::CryptoMediaNONE(bool forced) {
    mediaCrypto_.SetCryptoNONE(forced);
}

void CMainServerSIP::CryptoMediaSDP(bool forced) {
    mediaCrypto_.SetCryptoSDP(forced);
}

bool CMainServerSIP::EnableDiagnosticSIP(bool received, bool sent) {
    SetDiagnostics(received, sent);
    return true;
}

bool CMainServerSIP::SetUserAgentName(const char* name) {
    SetUserAgentText(name);
    return true;
}

bool CMainServerSIP::SetSessionNameSDP(const char* name) {
    SetGlobalSessionNameSDP(name);
    return true;
}

// The name is not kept in this object: the free functions that set and read it are given no
// server. The leading :: in the call is needed, because the plain name would find this member,
// which takes no argument.
CSysStringA CMainServerSIP::GetSessionNameSDP() {
    CSysStringA name;
    ::GetSessionNameSDP(name);
    return name;
}

// ---- host ticks ----

bool CMainServerSIP::StartKezTeleTick(int32_t tick, int32_t intervalMs) {
    StartTeleTick(tick, intervalMs);
    return true;
}

bool CMainServerSIP::StopKezTeleTick(int32_t tick) {
    StopTeleTick(tick);
    return true;
}

void CMainServerSIP::OnTeleTick(int32_t tick) {
    Dispatcher().OnKezTeleTick(tick);
}

// ---- headers ----

bool CMainServerSIP::ParseHeaderSIP(bool activate, int32_t kind, int32_t header) {
    return SetParseHeader(activate, kind, header);
}

void CMainServerSIP::OnParseHeader(bool withCall, int32_t id, int32_t kind, int32_t header, const char* name,
                                   const char* value) {
    if (withCall) {
        Dispatcher().OnParseHeaderCallSIP(id, kind, header, name, value);
    } else {
        Dispatcher().OnParseHeaderSIP(id, kind, header, name, value);
    }
}

bool CMainServerSIP::AddCustomHeaderSIP(int32_t kind, const char* name, const char* value) {
    // Valid kinds run from 0 to kKinds - 1. The check comes first so that the table is never asked
    // about a kind outside that range.
    if (kind < 0 || kind >= CCustomHeaderTableSIP::kKinds) return Fail(kBadParameter);
    if (!customHeaders_.Add(kind, name, value)) return Fail(kBadParameter);
    return true;
}

// Removes at most one header, the first whose name matches without regard to case. With X-A=1,
// x-a=2 and X-B=3, removing "X-A" leaves x-a=2 and X-B=3, and a second call takes x-a. A name that
// is not found still gives true; a null name is compared as empty text.
bool CMainServerSIP::RemoveCustomHeaderSIP(int32_t kind, const char* name) {
    if (kind < 0 || kind >= CCustomHeaderTableSIP::kKinds) return Fail(kBadParameter);
    const CCustomHeaderListSIP* list = customHeaders_.GetKind(kind);
    if (!list) return true;
    // The remaining pairs are gathered in a separate list, and the table is changed only by
    // Replace, after the loop over its own list has ended.
    CCustomHeaderListSIP kept;
    bool removed = false;
    for (const auto& pair : list->Pairs()) {
        if (!removed && pair.name.EqualsNoCase(name ? name : "")) {
            removed = true;
            continue;
        }
        kept.Add(pair.name.GetText(), pair.value.GetText());
    }
    CSysStringList names, values;
    kept.Split(names, values);
    customHeaders_.Replace(kind, names, values);
    return true;
}

bool CMainServerSIP::RemoveCustomHeaderAllSIP(int32_t kind) {
    if (kind < 0 || kind >= CCustomHeaderTableSIP::kKinds) return Fail(kBadParameter);
    customHeaders_.RemoveKind(kind);
    return true;
}

void CMainServerSIP::ApplyCustomHeaders(CCustomHeaderListSIP& callList, int kind) const {
    // Emptying first makes this a replacement: headers the call had before are lost, and a kind
    // without a server list leaves the call with none.
    callList.RemoveAll();
    if (const CCustomHeaderListSIP* list = customHeaders_.GetKind(kind))
        for (const auto& pair : list->Pairs()) callList.Add(pair.name.GetText(), pair.value.GetText());
}

// ---- attack detection ----

bool CMainServerSIP::AttackDetectScanSIP(const char* domain) {
    return SetDomain(domain);
}

bool CMainServerSIP::AttackDetectFloodSIP(int32_t requestsPerSecond) {
    // The base is named because both the flood and the brute-force detector have a Configure, and
    // the bare name would be ambiguous. The same holds for Sweep in OnServerTick.
    return CAttackFloodSIP::Configure(static_cast<uint32_t>(requestsPerSecond));
}

bool CMainServerSIP::AttackDetectBruteForceSIP(int32_t failures, int32_t intervalSeconds) {
    return CAttackBruteForceSIP::Configure(static_cast<uint32_t>(failures), intervalSeconds);
}

void CMainServerSIP::ReportScan(const char* method, const char* ip, int32_t port, int32_t addressType) {
    Dispatcher().OnAttackDetectedScanSIP(method, ip, port, addressType);
}

void CMainServerSIP::ReportFlood(const char* ip, int32_t port, int32_t addressType) {
    Dispatcher().OnAttackDetectedFloodSIP(ip, port, addressType);
}

void CMainServerSIP::ReportBruteForce(const char* method, uint32_t failures, const char* ip, int32_t port,
                                      int32_t addressType) {
    Dispatcher().OnAttackDetectedBruteForceSIP(method, static_cast<int32_t>(failures), ip, port, addressType);
}

// ---- diagnostics ----

void CMainServerSIP::OnTraceSIP(int direction, const char* text, const char* address, int port) {
    if (direction == kDirectionReceived) {
        Dispatcher().OnDiagnosticRecvSIP(text, address, port);
    } else if (direction == kDirectionSent) {
        Dispatcher().OnDiagnosticSendSIP(text, address, port);
    }
}

// ---- the tick ----

void CMainServerSIP::OnHalfSecondTick(uint64_t elapsedMs) {
    // The observer runs before the work of the tick, here and in OnServerTick, so it sees the
    // state the tick is about to change.
    if (tickObserver_) tickObserver_(0, elapsedMs);
    OnCallsHalfSecond(elapsedMs);
}

void CMainServerSIP::OnServerTick(int32_t code) {
    if (tickObserver_) tickObserver_(code, ElapsedMs());
    // Each code runs its own case alone; kCode10s does not include the steps of kCode2s. A new
    // periodic step therefore belongs in the one case whose period it needs. An unknown code
    // reaches the observer and nothing else.
    switch (code) {
        case kCode2s:
            OnCallsTwoSecondStep();
            OnLinesTwoSecondStep();
            OnOutOfDialogTwoSecondStep();
            OnChatTwoSecondStep();
            OnSubscriptionsTwoSecondStep();
            break;
        case kCode10s:
            OnLinesKeepAlive();
            OnUsersContactCheck();
            break;
        case kCode20s:
            OnCallsSweepClosed();
            break;
        case kCode30s:
            OnSubscriptionsStep();
            break;
        case kCode60s:
            OnRegistrationsSweep();
            OnInfoDigitsSweep();
            OnChatSweep();
            break;
        case kCode240s:
            OnCallsLivenessSweep();
            CAttackFloodSIP::Sweep();
            CAttackBruteForceSIP::Sweep();
            break;
        default:
            break;
    }
}

// ---- the media layer's events ----

void CMainServerSIP::OnPlayWaveDoneSIP(int32_t wave, int32_t call) {
    Dispatcher().OnPlayWaveDone(wave, call);
}

void CMainServerSIP::OnDetectedDigitSIP(int32_t call, int32_t digit, int32_t kind, int32_t flag) {
    Dispatcher().OnDetectedDigitDTMF(call, digit, kind, flag);
}

void CMainServerSIP::OnCallMediaLostSIP(int32_t call) {
    // Only reports the loss; the call is not closed here.
    Dispatcher().OnCallSessionLost(call);
}

void CMainServerSIP::OnRecordedWaveSIP(int32_t call, const CSysByteBlock& image) {
    Dispatcher().OnCallSessionRecordedWaveREC(call, image);
}

void CMainServerSIP::OnMediaErrorSIP(int32_t call, int32_t code, const char* text) {
    // The code travels in the event and does not become the API's last error, since no operation
    // of the host is waiting for it.
    Dispatcher().OnErrorCodeSIP(call, code, text);
}

void CMainServerSIP::OnServerConnectingRECSIP(int32_t main, int32_t status, const char* reason) {
    Dispatcher().OnServerConnectingREC(main, status, reason);
}

void CMainServerSIP::OnServerConnectedRECSIP(int32_t main) {
    Dispatcher().OnServerConnectedREC(main);
}

void CMainServerSIP::OnServerFailedRECSIP(int32_t main, bool timedOut, int32_t status, const char* reason) {
    // The host gets two opposite flags made from one. A refusal with status 486 arrives as true,
    // false, 486; a timeout arrives as false, true and its status.
    Dispatcher().OnServerFailedREC(main, !timedOut, timedOut, status, reason);
}

void CMainServerSIP::OnServerHungupRECSIP(int32_t main) {
    Dispatcher().OnServerHungupREC(main);
}
