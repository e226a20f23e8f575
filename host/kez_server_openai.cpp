/*
 * Runs the agent server for one owner and routes its events to per-session agents. StartServer
 * creates the session list and brings the server up; StopServer takes the list away before it
 * shuts the server down. An incoming or outgoing call gets its agent through GiveToAgent, later
 * events find it through AgentOf, and the close event frees it through DropSession. Agent hooks
 * run inside a THookScope, so that an agent that closes its own session outlives the hook. Status
 * text leaves through SetStatus, which redacts it.
 */
#include "host/kez_server_openai.h"

#include "host/debug_output.h"
#include "host/election_survey_openai.h"
#include "host/product_order_openai.h"

namespace KezHost {

TKezServerOpenAI* TKezServerOpenAI::m_Self = nullptr;

namespace {

constexpr std::uint64_t kNoSession = ~std::uint64_t{0};

QString Address(const QString& ip, std::int32_t port) {
    return ip + ":" + QString::number(port);
}

}  // namespace

TKezServerOpenAI::TKezServerOpenAI(IKezServerOpenAI* iServerOpenAI, TKezDemoSettings settings)
    : m_iServerOpenAI(iServerOpenAI), m_settings(std::move(settings)) {
    m_Self = this;
    // Whatever the server or a peer puts into an event text, no line shows these.
    SetSecretText(m_settings.KeyOpenAI);
    SetSecretText(m_settings.UserPassword);
    SetSecretText(m_settings.TestLineAuthPwd);
}

TKezServerOpenAI::~TKezServerOpenAI() {
    // Stopped here and not left to the base destructor, so that events raised by the shutdown
    // still reach the overrides of this class.
    StopServer();
    if (m_Self == this) m_Self = nullptr;
}

bool TKezServerOpenAI::StartServer(std::int32_t nListenPort) {
    StopServer();
    // Created before the port opens, because GiveToAgent refuses every session while there is no
    // list.
    m_objSessionList = std::make_unique<TKezCallSessionList>();
    if (!Initialize(QString())) return false;
    if (!OpenNetworkUDP(m_settings.ListenAddress, nListenPort)) {
        UnInitialize();
        return false;
    }
    // From here on no result is looked at, so true means that the server initialised and the port
    // opened, nothing more.
    SetListenPortRangeRTP(20000, 30000);
    // The anonymous line: calls from any SIP peer that is neither a local user nor a line.
    AddLine("AnonymousUDP", 0, QString(), QString(), QString(), QString(), QString(), "255.255.255.255", -1,
            "32");
    AttackDetectFloodSIP(m_settings.AttackFloodReqLimit);
    AttackDetectBruteForceSIP(m_settings.AttackBruteForceCount, m_settings.AttackBruteForceInterval);
    return true;
}

void TKezServerOpenAI::StopServer() {
    // Moving the list out makes m_objSessionList null at once, so events nested in the shutdown
    // find no agent, cannot add one and cannot retire one twice. An agent whose hook is calling
    // this is freed when that hook returns.
    std::unique_ptr<TKezCallSessionList> list = std::move(m_objSessionList);
    if (list)
        for (TKezCallSession* agent : list->Agents()) TKezCallSession::Retire(agent);
    list.reset();
    UnInitialize();
}

void TKezServerOpenAI::ActivateAudioDevice(bool bAttach) {
    if (m_nAudioDeviceOpenAI != 0) {
        // Cleared first, so that the close this raises only drops the session's entry.
        const std::uint64_t session = m_nAudioDeviceOpenAI;
        m_nAudioDeviceOpenAI = 0;
        AttachAudioDeviceOpenAI(session, false, -1, -1);
        CloseCallSession(session);
    }
    if (!bAttach) return;
    const std::uint64_t session = TProductOrderOpenAI::DialCallSession(this);
    if (session == kNoSession)
        SetStatus("ActivateAudioDevice(Failed: Unable to create session with OpenAI)");
    else
        m_nAudioDeviceOpenAI = session;
}

void TKezServerOpenAI::SetStatus(const QString& sStatus) {
    // The one way out for status text: the secrets registered in the constructor are masked here,
    // so new messages belong here too. A null owner drops the line.
    if (m_iServerOpenAI) m_iServerOpenAI->OnSetStatus(Redacted(sStatus));
}

TKezCallSession* TKezServerOpenAI::AgentOf(std::uint64_t nSessionId) const {
    // Null stands both for a stopped server and for a session without an agent; the event handlers
    // treat the two alike.
    return m_objSessionList ? m_objSessionList->GetSession(nSessionId) : nullptr;
}

TKezCallSession* TKezServerOpenAI::GiveToAgent(std::uint64_t nSessionId, const QString& number) {
    // Without a list nothing could route the session's later events to an agent.
    if (!m_objSessionList) return nullptr;
    TKezCallSession* agent = nullptr;
    // An exact text match: 101 gives a product-order agent, 102 a survey agent, and 103 or an
    // empty text gives null before the list is touched.
    if (number == QLatin1String("101"))
        agent = new TProductOrderOpenAI(this);
    else if (number == QLatin1String("102"))
        agent = new TElectionSurvayOpenAI(this);
    else
        return nullptr;
    // Read before AddSession overwrites the entry, which would lose the pointer to the earlier
    // agent. That one is retired after the new one is in place, so the identifier never leads to a
    // freed agent.
    TKezCallSession* earlier = m_objSessionList->GetSession(nSessionId);
    m_objSessionList->AddSession(nSessionId, agent);
    TKezCallSession::Retire(earlier);
    return agent;
}

void TKezServerOpenAI::DropSession(std::uint64_t nSessionId) {
    if (!m_objSessionList) return;
    // The pointer is taken before the entry goes, and the entry goes before the agent is freed, so
    // no event can find a freed agent. An unknown identifier gives null, which Retire ignores.
    TKezCallSession* agent = m_objSessionList->GetSession(nSessionId);
    m_objSessionList->RemoveSession(nSessionId);
    TKezCallSession::Retire(agent);
}

// ---- registrations ----

void TKezServerOpenAI::OnRegisterUser(const QString& UserName, const QString&, const QString&, const QString&,
                                      std::int32_t, std::uint64_t RegId) {
    // Without a password every registration would succeed: nobody may register then.
    if (m_settings.UserPassword.isEmpty()) {
        RejectRegister(RegId, 403, "Forbidden");
        SetStatus("OnRegisterUser(" + UserName + ") rejected: no UserPassword is set");
        return;
    }
    // Users are not set up in advance: a name is added when it asks to register, with the one
    // configured password. Removing it first makes a repeated registration replace the entry
    // before AuthRegister answers the request.
    RemoveUser(UserName);
    AddUser(UserName, m_settings.UserPassword, "32");
    AuthRegister(RegId);
    SetStatus("OnRegisterUser(" + UserName + ")");
}

void TKezServerOpenAI::OnRegisterUserSuccess(const QString& UserName, const QString&, std::int32_t,
                                             std::uint64_t) {
    SetStatus("OnRegisterUserSuccess(" + UserName + ")");
}

void TKezServerOpenAI::OnRegisterUserFailed(const QString& UserName, const QString&, std::int32_t,
                                            std::uint64_t) {
    SetStatus("OnRegisterUserFailed(" + UserName + ")");
}

// ---- call sessions ----

void TKezServerOpenAI::OnCallSessionCreated(std::uint64_t, std::int32_t) {
    SetStatus("OnCallSessionCreated()");
}

void TKezServerOpenAI::OnCallSessionClosed(std::uint64_t SessionId, std::int32_t) {
    SetStatus("OnCallSessionClosed()");
    // ActivateAudioDevice sets the identifier to 0 before it closes a session, so this branch is
    // for a session that ended some other way, and the owner is not told of a close it requested
    // there.
    if (SessionId == m_nAudioDeviceOpenAI) {
        if (m_iServerOpenAI) m_iServerOpenAI->OnClosedAudioDeviceOpenAI();
        AttachAudioDeviceOpenAI(SessionId, false, -1, -1);
        m_nAudioDeviceOpenAI = 0;
    }
    DropSession(SessionId);
}

void TKezServerOpenAI::OnCallSessionConnecting(std::uint64_t, std::int32_t, const QString& ReasonPhrase) {
    SetStatus("OnCallSessionConnecting(" + ReasonPhrase + ")");
}

void TKezServerOpenAI::OnCallSessionFailed(std::uint64_t, std::int32_t, const QString& ReasonPhrase,
                                           const QString&) {
    // Reports only. The agent stays in the list until the close event, as it does after a hangup
    // or a timeout.
    SetStatus("OnCallSessionFailed(" + ReasonPhrase + ")");
}

void TKezServerOpenAI::OnCallSessionConnected(std::uint64_t SessionId) {
    TKezCallSession* agent = AgentOf(SessionId);
    if (!agent) return;
    {
        // The inner block ends the scope before the status line is written. If the hook closed the
        // session, the agent is freed at the closing brace, so nothing after it may use `agent`.
        TKezCallSession::THookScope scope(agent);
        agent->OnCallSessionConnected(SessionId);
    }
    SetStatus("OnCallSessionConnected()");
}

void TKezServerOpenAI::OnIncomingCall(std::uint64_t SessionId, const QString& CallerName,
                                      const QString& CallerId, const QString& DialNo,
                                      std::int32_t FromPeerType, const QString& FromPeerName,
                                      const QString& UserAgent, const QString& FromIP,
                                      std::int32_t FromPort) {
    DetectDigitDTMF(SessionId, 0, true, 500);
    // The dialled number picks the agent. A number without one, or a stopped server, ends in the
    // 404 below instead of leaving the caller unanswered.
    TKezCallSession* agent = GiveToAgent(SessionId, DialNo);
    if (!agent) {
        RejectCallSession(SessionId, 404, "Not Found");
        return;
    }
    TKezCallSession::THookScope scope(agent);
    agent->OnIncomingCall(SessionId, CallerName, CallerId, DialNo, FromPeerType, FromPeerName, UserAgent,
                          FromIP, FromPort);
}

void TKezServerOpenAI::OnOutgoingCall(std::uint64_t SessionId, const QString& CallerName,
                                      const QString& CallerId, const QString& DialNo,
                                      const QString& ToPeerName) {
    // Here the caller name picks the agent, because the session was dialled from this side. No
    // match is not an error: unlike an incoming call it is not rejected, and the status line is
    // written all the same.
    if (TKezCallSession* agent = GiveToAgent(SessionId, CallerName)) {
        TKezCallSession::THookScope scope(agent);
        agent->OnOutgoingCall(SessionId, CallerName, CallerId, DialNo, ToPeerName);
    }
    SetStatus("OnOutgoingCall()");
}

void TKezServerOpenAI::OnCallSessionHangup(std::uint64_t) {
    SetStatus("OnCallSessionHangup()");
}

void TKezServerOpenAI::OnCallSessionTimeout(std::uint64_t) {
    SetStatus("OnCallSessionTimeout()");
}

// ---- the AI side ----

void TKezServerOpenAI::OnFunctionCallOpenAI(std::uint64_t SessionId, const QString& FuncName,
                                            const QString& CallId, const QStringList& ParamNames,
                                            const QStringList& ParamValues) {
    SetStatus("OnFunctionCallOpenAI()");
    if (TKezCallSession* agent = AgentOf(SessionId)) {
        TKezCallSession::THookScope scope(agent);
        agent->OnFunctionCallOpenAI(SessionId, FuncName, CallId, ParamNames, ParamValues);
    }
}

void TKezServerOpenAI::OnAudioOutputTranscriptOpenAI(std::uint64_t, const QString& Transcript) {
    SetStatus(Transcript);
}

void TKezServerOpenAI::OnAudioInputTranscriptOpenAI(std::uint64_t, const QString& Transcript) {
    SetStatus(Transcript);
}

void TKezServerOpenAI::OnErrorOpenAI(std::uint64_t, const QString& Msg) {
    SetStatus("OnErrorOpenAI(" + Msg + ")");
}

void TKezServerOpenAI::OnSessionConnectingOpenAI(std::uint64_t) {
    SetStatus("OnSessionConnectingOpenAI()");
}

void TKezServerOpenAI::OnSessionTryingOpenAI(std::uint64_t) {
    SetStatus("OnSessionTryingOpenAI()");
}

void TKezServerOpenAI::OnSessionFailedOpenAI(std::uint64_t, const QString& Msg) {
    SetStatus("OnSessionFailedOpenAI(" + Msg + ")");
}

void TKezServerOpenAI::OnSessionConnectedOpenAI(std::uint64_t SessionId) {
    // -1, -1: the default input and output devices.
    if (SessionId == m_nAudioDeviceOpenAI && !AttachAudioDeviceOpenAI(SessionId, true, -1, -1)) {
        SetStatus("OnSessionConnectedOpenAI(Failed: Unable to capture audio device)");
        return;
    }
    SetStatus("OnSessionConnectedOpenAI()");
}

void TKezServerOpenAI::OnAudioOutputStoppedOpenAI(std::uint64_t SessionId) {
    if (TKezCallSession* agent = AgentOf(SessionId)) {
        TKezCallSession::THookScope scope(agent);
        agent->OnAudioOutputStoppedOpenAI(SessionId);
    }
}

void TKezServerOpenAI::OnDetectedDigitDTMF(std::uint64_t SessionId, const QString& DigitDTMF,
                                           std::int32_t TypeDTMF) {
    if (TKezCallSession* agent = AgentOf(SessionId)) {
        TKezCallSession::THookScope scope(agent);
        agent->OnDetectedDigitDTMF(SessionId, DigitDTMF, TypeDTMF);
    }
}

// ---- lines ----

void TKezServerOpenAI::OnLineRegisterTrying(const QString& LineName) {
    SetStatus("OnLineRegisterTrying(" + LineName + ")");
}

void TKezServerOpenAI::OnLineRegisterFailed(const QString& LineName, std::int32_t, const QString&) {
    SetStatus("OnLineRegisterFailed(" + LineName + ")");
}

void TKezServerOpenAI::OnLineRegisterSuccess(const QString& LineName) {
    SetStatus("OnLineRegisterSuccess(" + LineName + ")");
}

// ---- errors and attacks ----

void TKezServerOpenAI::OnCallSessionErrorLog(std::uint64_t, std::int32_t, const QString& ErrorMsg) {
    SetStatus("OnCallSessionErrorLog(" + ErrorMsg + ")");
}

void TKezServerOpenAI::OnKezErrorLog(const QString& FuncName, std::int32_t, const QString& ErrorMsg) {
    // The help lines of an unbound wrapper arrive here too when StartServer calls Initialize.
    // Their function name is empty, so the first one shows as `OnErrorLog(, Unable to load ...)`.
    SetStatus("OnErrorLog(" + FuncName + ", " + ErrorMsg + ")");
}

void TKezServerOpenAI::OnAttackDetectedScanSIP(const QString& ReqMethod, const QString& AddrIP,
                                               std::int32_t AddrPort, std::int32_t) {
    SetStatus("OnAttackDetectedScanSIP(" + ReqMethod + ", " + Address(AddrIP, AddrPort) + ")");
}

void TKezServerOpenAI::OnAttackDetectedFloodSIP(const QString& AddrIP, std::int32_t AddrPort, std::int32_t) {
    SetStatus("OnAttackDetectedFloodSIP(" + Address(AddrIP, AddrPort) + ")");
}

void TKezServerOpenAI::OnAttackDetectedBruteForceSIP(const QString& ReqMethod, std::int32_t AuthFailureCount,
                                                     const QString& AddrIP, std::int32_t AddrPort,
                                                     std::int32_t) {
    SetStatus("OnAttackDetectedBruteForceSIP(" + ReqMethod + ", " + QString::number(AuthFailureCount) + ", " +
              Address(AddrIP, AddrPort) + ")");
}

}  // namespace KezHost
