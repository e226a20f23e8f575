// The facade's operations: each method of the automation interface, on the side that does
// its work. A SIP-side failure reports the SIP side's last error under the method's name
// (OnKezErrorLog, after the method returns); a SessionId the hub never issued, or already
// closed, fails with 272 before either side is asked.
#include "agent/server_lib.h"

#include "agent/hub/server_main.h"
#include "runtime/dtmf_digit.h"
#include "sip/layer/layer_thread.h"
#include "sip/message/codec_list.h"

namespace KezServerCOM {

using Engine = KezServerOpenAI::CKezServerMainOpenAI;

namespace {

using KezServerSIP::OrEmpty;
// One text per thread, the storage behind the pointer GetKezErrorText returns. The pointer holds
// until the same thread asks for an error text again, or creates or destroys a facade, since each
// of these rewrites the text.
CSysStringA& FacadeResultText() {
    static thread_local CSysStringA text;
    return text;
}

constexpr const char* kDefaultCodecs = "8532";

bool IsEmptyName(const char* name) {
    return !name || !*name;
}

}  // namespace

CKezServerLib::CKezServerLib() : CKezServerLib(KezServerOpenAI::DefaultEngineSeamsOpenAI()) {}

// The hub is handed this pointer while the facade is still under construction; its constructor
// only stores it and raises no event through it. Only the constructing thread's error text is
// emptied.
CKezServerLib::CKezServerLib(const KezServerOpenAI::CEngineSeamsOpenAI& seams)
    : m_hub(std::make_unique<CKezServerMain>(this, seams)) {
    FacadeResultText().Empty();
}

CKezServerLib::~CKezServerLib() {
    // The hub goes first, in the body, while the facade's members are still alive: a hub that is
    // still initialized runs UnInitialize from its destructor, and that reports the remaining
    // sessions as closed through this object.
    m_hub.reset();
    FacadeResultText().Empty();
}

// A SIP-side operation whose failure is reported under `name`.
#define KEZ_SIP_REPORTED(name, call)        \
    do {                                    \
        if (m_hub->Pbx().call) return true; \
        m_hub->Pbx().ReportErrorFunc(name); \
        return false;                       \
    } while (0)
// The same on a session: unknown SessionIds fail with 272 first.
#define KEZ_SIP_SESSION(name, sessionId, call)                   \
    do {                                                         \
        if (!m_hub->CheckSession(sessionId, name)) return false; \
        const int32_t sip = m_hub->SipSession(sessionId);        \
        KEZ_SIP_REPORTED(name, call);                            \
    } while (0)
// An AI-side operation on a session: the engine's result, nothing reported by the engine.
#define KEZ_AI_SESSION(name, sessionId, op, ...)                                                      \
    do {                                                                                              \
        if (!m_hub->CheckSession(sessionId, name)) return false;                                      \
        return m_hub->Engine().PostOperation<&Engine::op>(sessionId __VA_OPT__(, ) __VA_ARGS__) != 0; \
    } while (0)

// ---- last error ----

int32_t CKezServerLib::GetKezErrorCode() {
    // CheckSession stores its 272 on the SIP side too, so one slot covers both cases. When the
    // engine refuses an AI-side operation the facade stores nothing, so the code read here can be
    // that of an earlier failure.
    return m_hub->Pbx().LastErrorCode();
}

const char* CKezServerLib::GetKezErrorText() {
    // The text passes through the SIP side's result text into the facade's own. The caller gets
    // the second, so a later GetUserAgentName, which writes the first, does not replace it.
    KezServerSIP::CKezServerLib::ResultText() = m_hub->Pbx().LastErrorTextOrTable();
    FacadeResultText() = KezServerSIP::CKezServerLib::ResultText();
    return FacadeResultText().GetText();
}

// ---- the hub ----

bool CKezServerLib::Initialize(const char* DomainRealm) {
    return m_hub->Initialize(DomainRealm);
}

void CKezServerLib::UnInitialize() {
    m_hub->UnInitialize();
}

bool CKezServerLib::AcceptCallSession(uint64_t SessionId, int32_t Timeout, const char* KeyOpenAI,
                                      const char16_t* Prompt, const char* Model, const char* Voice,
                                      double OutputAudioSpeed) {
    return m_hub->AcceptCallSession(SessionId, Timeout, KeyOpenAI, Prompt, Model, Voice, OutputAudioSpeed);
}

bool CKezServerLib::CloseCallSession(uint64_t SessionId) {
    return m_hub->CloseCallSession(SessionId);
}

uint64_t CKezServerLib::DialCallSession(const char* CallerName, const char* CallerId, const char* DialNo,
                                        const char* ToPeerName, int32_t Timeout, const char* KeyOpenAI,
                                        const char16_t* Prompt, const char* Model, const char* Voice,
                                        double OutputAudioSpeed) {
    // OnCallSessionCreated and OnOutgoingCall reach the host before this returns, so the host
    // first learns the id from the events. A failed dial returns kNoSession and raises no closed
    // event of its own for that id. An empty DialNo makes a session with an AI side only.
    return m_hub->DialCallSession(CallerName, CallerId, DialNo, ToPeerName, Timeout, KeyOpenAI, Prompt, Model,
                                  Voice, OutputAudioSpeed);
}

bool CKezServerLib::AttachCallSession(uint64_t SessionId, uint64_t SessionOpenAI) {
    return m_hub->AttachCallSession(SessionId, SessionOpenAI);
}

// The session id is ignored. Only Disable reaches the hub, so the setting cannot be limited to one
// call.
bool CKezServerLib::AutoForwardStatusResponseSIP(uint64_t, bool Disable) {
    return m_hub->AutoForwardStatusResponseSIP(Disable);
}

// ---- both sides, the AI side first ----

bool CKezServerLib::SetListenPortRangeRTP(int32_t ListenStartPort, int32_t ListenEndPort) {
    // The engine's answer is dropped, so the return value speaks for the SIP side alone: after a
    // false here the engine may still have taken the new range.
    m_hub->Engine().PostOperation<&Engine::SetListenPortRangeRTP>(ListenStartPort, ListenEndPort);
    KEZ_SIP_REPORTED("SetListenPortRangeRTP", SetListenPortRangeRTP(ListenStartPort, ListenEndPort));
}

bool CKezServerLib::SetNetworkMediaRTP(const char* ListenIP, int32_t ListenStartPort) {
    m_hub->Engine().PostOperation<&Engine::SetNetworkMediaRTP>(OrEmpty(ListenIP), ListenStartPort);
    KEZ_SIP_REPORTED("SetNetworkMediaRTP", SetNetworkMediaRTP(OrEmpty(ListenIP), ListenStartPort));
}

bool CKezServerLib::AddNetworkRouteRTP(const char* AssignedIP, const char* RouterIP) {
    // The engine is told only the router's address; the assigned address goes to the SIP side
    // alone.
    m_hub->Engine().PostOperation<&Engine::AddNetworkRouteRTP>(OrEmpty(RouterIP));
    KEZ_SIP_REPORTED("AddNetworkRouteRTP", AddNetworkRouteRTP(OrEmpty(AssignedIP), OrEmpty(RouterIP)));
}

// ---- the SIP side ----

bool CKezServerLib::CryptoMediaNONE(bool Forced) {
    // The outcome of the SIP call is not looked at, so the host always gets true.
    m_hub->Pbx().CryptoMediaNONE(Forced);
    return true;
}

bool CKezServerLib::CryptoMediaSDP(bool Forced) {
    m_hub->Pbx().CryptoMediaSDP(Forced);
    return true;
}

bool CKezServerLib::AddNetworkRouteSIP(const char* AssignedIP, const char* RouterIP) {
    KEZ_SIP_REPORTED("AddNetworkRouteSIP", AddNetworkRouteSIP(OrEmpty(AssignedIP), OrEmpty(RouterIP)));
}

bool CKezServerLib::OpenNetworkUDP(const char* ListenIP, int32_t ListenPort) {
    // KEZ_SIP_REPORTED returns on both paths, so it has to be the last statement of a method. A
    // null address is passed on as an empty text.
    KEZ_SIP_REPORTED("OpenNetworkUDP", OpenNetworkUDP(OrEmpty(ListenIP), ListenPort));
}

bool CKezServerLib::OpenNetworkTCP(const char* ListenIP, int32_t ListenPort) {
    KEZ_SIP_REPORTED("OpenNetworkTCP", OpenNetworkTCP(OrEmpty(ListenIP), ListenPort));
}

bool CKezServerLib::OpenNetworkTLS(const char* ListenIP, int32_t ListenPort, const char* CertPEM) {
    KEZ_SIP_REPORTED("OpenNetworkTLS", OpenNetworkTLS(OrEmpty(ListenIP), ListenPort, OrEmpty(CertPEM)));
}

void CKezServerLib::CloseNetworkUDP() {
    // LayerThread may return null; the close then does nothing and reports nothing. The TCP and
    // TLS closes follow the same rule.
    if (auto* thread = m_hub->Pbx().LayerThread()) thread->CloseNetworkUDP();
}

void CKezServerLib::CloseNetworkTCP() {
    if (auto* thread = m_hub->Pbx().LayerThread()) thread->CloseNetworkTCP();
}

void CKezServerLib::CloseNetworkTLS() {
    if (auto* thread = m_hub->Pbx().LayerThread()) thread->CloseNetworkTLS();
}

// Enters one name in three places: the codec table, the peer records and the user registry. The
// table comes first because it detects a name used twice before the SIP side has been touched.
bool CKezServerLib::AddUser(const char* UserName, const char* Password, const char* AudioCodecList) {
    const char* codecs = AudioCodecList && *AudioCodecList ? AudioCodecList : kDefaultCodecs;
    // A name added twice must be removed first; nothing is reported. An empty name goes on to
    // be refused, and reported, by the registry.
    if (!IsEmptyName(UserName) && !m_hub->Codecs().AddTextPair(UserName, codecs)) return false;
    // The list is kept in two forms. The hub's codec table has it as given, to choose the AI
    // side's audio code when a call with this peer starts; the SIP side gets the normalized form.
    CSysStringA sipCodecs;
    NormalizeCodecDigitsSIP(codecs, sipCodecs);
    auto& pbx = m_hub->Pbx();
    // The 0 marks the peer as a user, where AddLine passes 1. The user registry is not asked if
    // the peer record is refused.
    if (pbx.AddPeer(UserName, 0) && pbx.AddUser(OrEmpty(UserName), OrEmpty(Password), sipCodecs.GetText()))
        return true;
    pbx.ReportErrorFunc("AddUser");
    m_hub->Codecs().RemoveTextPair(UserName);
    return false;
}

void CKezServerLib::RemoveUser(const char* UserName) {
    // Clearing the table entry is what lets AddUser accept the name again. The method returns and
    // reports nothing, whether or not the name was known.
    m_hub->Codecs().RemoveTextPair(UserName);
    m_hub->Pbx().RemovePeer(UserName);
    m_hub->Pbx().RemoveUser(OrEmpty(UserName));
}

bool CKezServerLib::RegisterUserExpiry(int32_t Expiry) {
    KEZ_SIP_REPORTED("RegisterUserExpiry", RegisterUserExpiry(Expiry));
}

bool CKezServerLib::AttachRegister(uint32_t RegId, const char* UserName) {
    auto& pbx = m_hub->Pbx();
    // Dropping the peer record first lets a user who registers again be attached under the same
    // name. No codec list is stored on this path, so one given earlier to AddUser stays in use.
    pbx.RemovePeer(UserName);
    // The cast changes only the type. Signed ids reach the host widened to 64 bits; cut to 32 and
    // cast back they are the same number, so 12 stays 12 and -1 returns as -1.
    if (pbx.AddPeer(UserName, 0) && pbx.AttachRegister(static_cast<int32_t>(RegId), OrEmpty(UserName)))
        return true;
    pbx.ReportErrorFunc("AttachRegister");
    return false;
}

bool CKezServerLib::AcceptRegister(uint32_t RegId) {
    KEZ_SIP_REPORTED("AcceptRegister", AcceptRegister(static_cast<int32_t>(RegId)));
}

bool CKezServerLib::RejectRegister(uint32_t RegId, int32_t StatusCode, const char* ReasonPhrase) {
    KEZ_SIP_REPORTED("RejectRegister",
                     RejectRegister(static_cast<int32_t>(RegId), StatusCode, OrEmpty(ReasonPhrase)));
}

bool CKezServerLib::AuthRegister(uint32_t RegId) {
    KEZ_SIP_REPORTED("AuthRegister", AuthRegister(static_cast<int32_t>(RegId)));
}

bool CKezServerLib::AddLine(const char* LineName, int32_t LineType, const char* DisplayName,
                            const char* UserName, const char* AuthLogin, const char* AuthPwd,
                            const char* DomainRealm, const char* ServerAddr, int32_t ServerPort,
                            const char* AudioCodecList) {
    const char* codecs = AudioCodecList && *AudioCodecList ? AudioCodecList : kDefaultCodecs;
    // Lines share the codec table with users, so a name already taken by a user is refused here
    // too, with no error report.
    if (!IsEmptyName(LineName) && !m_hub->Codecs().AddTextPair(LineName, codecs)) return false;
    CSysStringA sipCodecs;
    NormalizeCodecDigitsSIP(codecs, sipCodecs);
    auto& pbx = m_hub->Pbx();
    // The address is checked after the table entry was made, so this exit has to take the entry
    // out again, as the failure at the end does.
    if (!ServerAddr || !*ServerAddr) {
        pbx.ReportAddLineParamError();
        m_hub->Codecs().RemoveTextPair(LineName);
        return false;
    }
    // A line without a realm of its own uses the server address as its realm, with no port
    // attached.
    const char* realm = DomainRealm && *DomainRealm ? DomainRealm : ServerAddr;
    if (pbx.AddPeer(LineName, 1) &&
        pbx.AddLine(OrEmpty(LineName), LineType, OrEmpty(DisplayName), OrEmpty(UserName), OrEmpty(AuthLogin),
                    OrEmpty(AuthPwd), realm, ServerAddr, ServerPort, sipCodecs.GetText()))
        return true;
    pbx.ReportErrorFunc("AddLine");
    m_hub->Codecs().RemoveTextPair(LineName);
    return false;
}

void CKezServerLib::RemoveLine(const char* LineName) {
    m_hub->Codecs().RemoveTextPair(LineName);
    m_hub->Pbx().RemovePeer(LineName);
    m_hub->Pbx().RemoveLine(OrEmpty(LineName));
}

bool CKezServerLib::RegisterLine(const char* LineName, int32_t Expire) {
    KEZ_SIP_REPORTED("RegisterLine", RegisterLine(OrEmpty(LineName), Expire));
}

bool CKezServerLib::UnRegisterLine(const char* LineName) {
    KEZ_SIP_REPORTED("UnRegisterLine", UnRegisterLine(OrEmpty(LineName)));
}

bool CKezServerLib::RejectCallSession(uint64_t SessionId, int32_t StatusCode, const char* ReasonPhrase) {
    // The name sip in the call text is the variable KEZ_SIP_SESSION declares, the SIP number
    // behind SessionId. It is -1 for a session with no SIP leg, which passes the session check all
    // the same.
    KEZ_SIP_SESSION("RejectCallSession", SessionId,
                    RejectCallSession(sip, StatusCode, OrEmpty(ReasonPhrase)));
}

bool CKezServerLib::CallSessionSendStatusResponse(uint64_t SessionId, int32_t StatusCode,
                                                  const char* ReasonPhrase, const char* ContactURI) {
    KEZ_SIP_SESSION(
        "CallSessionSendStatusResponse", SessionId,
        CallSessionSendStatusResponse(sip, StatusCode, OrEmpty(ReasonPhrase), OrEmpty(ContactURI)));
}

bool CKezServerLib::SendReqTransferCallBlind(uint64_t SessionId, const char* ToUserName) {
    KEZ_SIP_SESSION("SendReqTransferCallBlind", SessionId,
                    SendReqTransferCallBlind(sip, -1, OrEmpty(ToUserName)));
}

bool CKezServerLib::SendReqTransferCallConsult(uint64_t SessionId, uint64_t ToSessionId) {
    // The target is checked before the macro checks the transferring session, so with both unknown
    // the host gets one error, not two. Its SIP number is read out here because the macro looks up
    // only one session.
    if (!m_hub->CheckSession(ToSessionId, "SendReqTransferCallConsult")) return false;
    const int32_t target = m_hub->SipSession(ToSessionId);
    KEZ_SIP_SESSION("SendReqTransferCallConsult", SessionId, SendReqTransferCallConsult(sip, -1, target, -1));
}

bool CKezServerLib::AcceptChatMessage(uint32_t ChatMsgId, const char* ToPeerName) {
    auto& pbx = m_hub->Pbx();
    int32_t peerType = -1;
    // Leaving out the peer name is allowed: the type then stays -1 and is passed on as such. A
    // name that is given must belong to a known peer.
    if (ToPeerName && *ToPeerName && !pbx.GetPeerType(ToPeerName, peerType)) {
        pbx.ReportErrorFunc("AcceptChatMessage");
        return false;
    }
    KEZ_SIP_REPORTED("AcceptChatMessage",
                     AcceptChatMessage(static_cast<int32_t>(ChatMsgId), peerType, OrEmpty(ToPeerName)));
}

void CKezServerLib::RejectChatMessage(uint32_t ChatMsgId, int32_t StatusCode, const char* ReasonPhrase) {
    if (auto* thread = m_hub->Pbx().LayerThread())
        thread->RejectChatMessage(static_cast<int32_t>(ChatMsgId), StatusCode, OrEmpty(ReasonPhrase));
}

uint64_t CKezServerLib::SendChatMessageText(const char* MsgFrom, const char* MsgTo, const char* MsgText,
                                            const char* ToPeerName) {
    auto& pbx = m_hub->Pbx();
    int32_t peerType = -1;
    // Unlike in AcceptChatMessage, a peer is required. An unknown one gives all ones without the
    // ReportErrorFunc call that a refused send gets.
    if (!pbx.GetPeerType(ToPeerName, peerType)) return ~uint64_t{0};
    const int32_t id =
        pbx.SendChatMessageText(OrEmpty(MsgFrom), OrEmpty(MsgTo), OrEmpty(MsgText), peerType, ToPeerName);
    if (id == -1) {
        pbx.ReportErrorFunc("SendChatMessageText");
        return ~uint64_t{0};
    }
    // Widening through the signed type gives the number the OnChatMessage events carry, so the
    // host can match them: 5 stays 5, and -2 becomes all ones but for the last bit. The -1 was
    // filtered out above; it would turn into the failure value itself.
    return static_cast<uint64_t>(static_cast<int64_t>(id));
}

bool CKezServerLib::AudioSessionLost(uint64_t SessionId, int32_t Timeout) {
    KEZ_SIP_SESSION("AudioSessionLost", SessionId, AudioSessionLost(sip, -1, Timeout));
}

bool CKezServerLib::SetUserAgentName(const char* Name) {
    KEZ_SIP_REPORTED("SetUserAgentName", SetUserAgentName(OrEmpty(Name)));
}

bool CKezServerLib::SetSessionNameSDP(const char* Name) {
    KEZ_SIP_REPORTED("SetSessionNameSDP", SetSessionNameSDP(OrEmpty(Name)));
}

const char* CKezServerLib::GetUserAgentName(uint64_t SessionId) {
    CSysStringA& text = KezServerSIP::CKezServerLib::ResultText();
    // Emptied first, so an unknown session gives an empty text and not that of an earlier call.
    // Its error is reported under GetUserAgentNameCall, not this method's name. The pointer leads
    // into the SIP side's result text, which GetKezErrorText also overwrites.
    text.Empty();
    if (m_hub->CheckSession(SessionId, "GetUserAgentNameCall"))
        text = m_hub->Pbx().GetUserAgentNameCall(m_hub->SipSession(SessionId));
    return text.GetText();
}

bool CKezServerLib::SendDigitDTMF(uint64_t SessionId, const char* DigitDTMF, int32_t TypeDTMF) {
    if (!m_hub->CheckSession(SessionId, "SendDigitDTMF")) return false;
    const int32_t sip = m_hub->SipSession(SessionId);
    // Keys go out one by one and the first refusal stops the loop, leaving earlier ones sent: if
    // "123" fails at 2, the 1 is out and the 3 is not tried. A null or empty text sends nothing
    // and returns true.
    for (const char* p = OrEmpty(DigitDTMF); *p; ++p) {
        const char one[2] = {*p, 0};
        int32_t code;
        if (!ParseDigitDTMF(one, code)) continue;  // not a key: skipped
        if (!m_hub->Pbx().SendDigitDTMF(sip, -1, TypeDTMF, code)) {
            m_hub->Pbx().ReportErrorFunc("SendDigitDTMF");
            return false;
        }
    }
    return true;
}

bool CKezServerLib::DetectDigitDTMF(uint64_t SessionId, int32_t TypeDTMF, bool Enable,
                                    int32_t MilliSecTimeout) {
    KEZ_SIP_SESSION("DetectDigitDTMF", SessionId,
                    DetectDigitDTMF(sip, -1, TypeDTMF, Enable, MilliSecTimeout));
}

bool CKezServerLib::AttackDetectScanSIP(const char* DomainName) {
    KEZ_SIP_REPORTED("AttackDetectScanSIP", AttackDetectScanSIP(OrEmpty(DomainName)));
}

bool CKezServerLib::AttackDetectFloodSIP(int32_t ReqRecvLimit) {
    KEZ_SIP_REPORTED("AttackDetectFloodSIP", AttackDetectFloodSIP(ReqRecvLimit));
}

bool CKezServerLib::AttackDetectBruteForceSIP(int32_t FailureCount, int32_t FailureInterval) {
    KEZ_SIP_REPORTED("AttackDetectBruteForceSIP", AttackDetectBruteForceSIP(FailureCount, FailureInterval));
}

bool CKezServerLib::CallSessionMuteVoice(uint64_t SessionId, bool bListen, bool bSpeak) {
    KEZ_SIP_SESSION("CallSessionMuteVoice", SessionId, CallSessionMuteVoice(sip, -1, bListen, bSpeak));
}

bool CKezServerLib::SetExtDataREC(uint64_t SessionId, const char* ExtData) {
    KEZ_SIP_SESSION("SetExtDataREC", SessionId, SetExtDataREC(sip, -1, OrEmpty(ExtData)));
}

bool CKezServerLib::ConnectToServerREC(uint64_t SessionId, const char* CallerName, const char* CallerId,
                                       const char* DialNo, const char* ToPeerName, int32_t nTimeout) {
    if (!m_hub->CheckSession(SessionId, "ConnectToServerREC")) return false;
    auto& pbx = m_hub->Pbx();
    int32_t peerType = -1;
    if (!pbx.GetPeerType(ToPeerName, peerType)) {
        // Without this a missing name would be reported with whatever error was stored before it.
        // For a name that is given but unknown, the stored error is left as GetPeerType leaves it.
        if (!ToPeerName || !*ToPeerName)
            pbx.SetLastError(KezServerSIP::CKezServerMainLib::kErrorBadParameter, "");
        pbx.ReportErrorFunc("ConnectToServerREC");
        return false;
    }
    const int32_t sip = m_hub->SipSession(SessionId);
    KEZ_SIP_REPORTED("ConnectToServerREC",
                     ConnectToServerREC(sip, -1, OrEmpty(CallerName), OrEmpty(CallerId), OrEmpty(DialNo),
                                        peerType, ToPeerName, nTimeout));
}

bool CKezServerLib::MuteCallServerREC(uint64_t SessionId, int32_t nMuteType) {
    KEZ_SIP_SESSION("MuteCallServerREC", SessionId, MuteCallServerREC(sip, -1, nMuteType));
}

bool CKezServerLib::RecordWaveSetCacheSize(int32_t CacheSize) {
    KEZ_SIP_REPORTED("RecordWaveSetCacheSize", RecordWaveSetCacheSize(CacheSize));
}

bool CKezServerLib::RecordWaveStartToCallSession(uint64_t SessionId, const char* FileName, int32_t TypeREC) {
    KEZ_SIP_SESSION("RecordWaveStartToCallSession", SessionId,
                    RecordWaveStartToCallSession(sip, -1, OrEmpty(FileName), TypeREC));
}

void CKezServerLib::RecordWaveStopToCallSession(uint64_t SessionId) {
    // Looks in the registry directly, not through CheckSession, so stopping a recording on a
    // session that is already closed is silent.
    if (m_hub->Registry().Find(SessionId))
        m_hub->Pbx().RecordWaveStopToCallSession(m_hub->SipSession(SessionId), -1);
}

bool CKezServerLib::RecordWavePauseToCallSession(uint64_t SessionId, bool Enable) {
    KEZ_SIP_SESSION("RecordWavePauseToCallSession", SessionId, RecordWavePauseToCallSession(sip, -1, Enable));
}

bool CKezServerLib::StartKezTeleTick(int32_t TickId, int32_t Elapse) {
    KEZ_SIP_REPORTED("StartKezTeleTick", StartKezTeleTick(TickId, Elapse));
}

bool CKezServerLib::StopKezTeleTick(int32_t TickId) {
    KEZ_SIP_REPORTED("StopKezTeleTick", StopKezTeleTick(TickId));
}

bool CKezServerLib::ParseHeaderSIP(bool Activate, int32_t ReqId, int32_t HeaderId) {
    KEZ_SIP_REPORTED("ParseHeaderSIP", ParseHeaderSIP(Activate, ReqId, HeaderId));
}

bool CKezServerLib::AddCustomHeaderSIP(int32_t ReqId, const char* Name, const char* Value) {
    // The three custom header methods report errors without the SIP ending of their own names, so
    // a host that matches names in OnKezErrorLog has to look for AddCustomHeader here.
    KEZ_SIP_REPORTED("AddCustomHeader", AddCustomHeaderSIP(ReqId, OrEmpty(Name), OrEmpty(Value)));
}

bool CKezServerLib::RemoveCustomHeaderSIP(int32_t ReqId, const char* Name) {
    KEZ_SIP_REPORTED("RemoveCustomHeader", RemoveCustomHeaderSIP(ReqId, OrEmpty(Name)));
}

bool CKezServerLib::RemoveCustomHeaderAllSIP(int32_t ReqId) {
    KEZ_SIP_REPORTED("RemoveCustomHeaderAll", RemoveCustomHeaderAllSIP(ReqId));
}

// ---- the AI side ----

bool CKezServerLib::ActivateSemanticVAD(uint64_t SessionId, const char* Eagerness) {
    // An engine answer of 0 becomes false with no error report. An unknown session also gives
    // false, but with a 272 report, which is how a host can tell the two apart.
    KEZ_AI_SESSION("ActivateSemanticVAD", SessionId, ActivateSemanticVAD, OrEmpty(Eagerness));
}

bool CKezServerLib::ActivateAcousticVAD(uint64_t SessionId, double Threshold, int32_t PrefixPadding,
                                        int32_t SilenceDuration) {
    KEZ_AI_SESSION("ActivateAcousticVAD", SessionId, ActivateAcousticVAD, Threshold, PrefixPadding,
                   SilenceDuration);
}

bool CKezServerLib::UpdateSessionOpenAI(uint64_t SessionId, const char16_t* Prompt, const char* Model,
                                        const char* Voice, double OutputAudioSpeed) {
    // Null wide texts become empty ones, as OrEmpty does for narrow texts, so an argument left out
    // and an empty one look the same to the engine.
    KEZ_AI_SESSION("UpdateSessionOpenAI", SessionId, UpdateSessionOpenAI, Prompt ? Prompt : u"",
                   OrEmpty(Model), OrEmpty(Voice), OutputAudioSpeed);
}

bool CKezServerLib::SendInputOpenAI(uint64_t SessionId, const char16_t* Input) {
    KEZ_AI_SESSION("SendInputOpenAI", SessionId, SendInputOpenAI, Input ? Input : u"");
}

bool CKezServerLib::AddFunctionOpenAI(uint64_t SessionId, const char* FuncName, const char16_t* FuncDesc) {
    KEZ_AI_SESSION("AddFunctionOpenAI", SessionId, AddFunctionOpenAI, OrEmpty(FuncName),
                   FuncDesc ? FuncDesc : u"");
}

void CKezServerLib::RemoveFunctionOpenAI(uint64_t SessionId, const char* FuncName) {
    // Functions and vector store searches are removed by one engine operation that is told nothing
    // but the session and the name. RemoveVectorStoreSearchOpenAI posts the same request, so the
    // name alone decides which tool goes.
    if (m_hub->CheckSession(SessionId, "RemoveFunctionOpenAI"))
        m_hub->Engine().PostOperation<&Engine::RemoveToolNode>(SessionId, OrEmpty(FuncName));
}

void CKezServerLib::RemoveFunctionAllOpenAI(uint64_t SessionId) {
    if (m_hub->CheckSession(SessionId, "RemoveFunctionAllOpenAI"))
        m_hub->Engine().PostOperation<&Engine::RemoveFunctionAllOpenAI>(SessionId);
}

bool CKezServerLib::AddFunctionParamOpenAI(uint64_t SessionId, const char* FuncName, const char* ParamName,
                                           const char16_t* ParamDesc) {
    // The parameter type is fixed as "string"; a host that needs a number has to convert the text
    // it gets in OnFunctionCallOpenAI.
    KEZ_AI_SESSION("AddFunctionParamOpenAI", SessionId, AddFunctionParamOpenAI, OrEmpty(FuncName),
                   OrEmpty(ParamName), "string", ParamDesc ? ParamDesc : u"");
}

bool CKezServerLib::AddFunctionParamEnumOpenAI(uint64_t SessionId, const char* FuncName,
                                               const char* ParamName, const char16_t* EnumValue) {
    KEZ_AI_SESSION("AddFunctionParamEnumOpenAI", SessionId, AddFunctionParamEnumOpenAI, OrEmpty(FuncName),
                   OrEmpty(ParamName), EnumValue ? EnumValue : u"");
}

bool CKezServerLib::SendFunctionResultOpenAI(uint64_t SessionId, const char* CallId, const char16_t* Output) {
    // CallId is the one OnFunctionCallOpenAI gave the host; it ties this output to the call the
    // model made.
    KEZ_AI_SESSION("SendFunctionResultOpenAI", SessionId, SendFunctionResultOpenAI, OrEmpty(CallId),
                   Output ? Output : u"");
}

bool CKezServerLib::AddVectorStoreSearchOpenAI(uint64_t SessionId, const char* SearchName,
                                               const char16_t* SearchDesc, const char* VectorStoreId,
                                               const char16_t* Filters, int32_t nMaxNoResults) {
    KEZ_AI_SESSION("AddVectorStoreSearchOpenAI", SessionId, AddVectorStoreSearchOpenAI, OrEmpty(SearchName),
                   SearchDesc ? SearchDesc : u"", OrEmpty(VectorStoreId), Filters ? Filters : u"",
                   nMaxNoResults);
}

void CKezServerLib::RemoveVectorStoreSearchOpenAI(uint64_t SessionId, const char* SearchName) {
    if (m_hub->CheckSession(SessionId, "RemoveVectorStoreSearchOpenAI"))
        m_hub->Engine().PostOperation<&Engine::RemoveToolNode>(SessionId, OrEmpty(SearchName));
}

void CKezServerLib::RemoveVectorStoreSearchAllOpenAI(uint64_t SessionId) {
    if (m_hub->CheckSession(SessionId, "RemoveVectorStoreSearchAllOpenAI"))
        m_hub->Engine().PostOperation<&Engine::RemoveVectorStoreSearchAllOpenAI>(SessionId);
}

bool CKezServerLib::InputTranscriptOpenAI(uint64_t SessionId, bool Activate, const char* Model,
                                          const char* Prompt, const char* Language) {
    KEZ_AI_SESSION("InputTranscriptOpenAI", SessionId, InputTranscriptOpenAI, Activate, OrEmpty(Model),
                   OrEmpty(Prompt), OrEmpty(Language));
}

bool CKezServerLib::InputNoiseReductionOpenAI(uint64_t SessionId, bool Activate, const char* NoiseReduction) {
    KEZ_AI_SESSION("InputNoiseReductionOpenAI", SessionId, InputNoiseReductionOpenAI, Activate,
                   OrEmpty(NoiseReduction));
}

bool CKezServerLib::AttachAudioDeviceOpenAI(uint64_t SessionId, bool Attach, int32_t InputDeviceId,
                                            int32_t OutputDeviceId) {
    KEZ_AI_SESSION("AttachAudioDeviceOpenAI", SessionId, AttachAudioDeviceOpenAI, Attach, InputDeviceId,
                   OutputDeviceId);
}

// The two special ids have to bypass CheckSession, which would answer them with 272 because they
// name no session. Any other id must belong to a live session.
bool CKezServerLib::ActivateStatusOpenAI(uint64_t SessionId, bool Activate) {
    // 0 and all ones set the default of every session, and name no session.
    if (SessionId == 0 || SessionId == ~uint64_t{0})
        return m_hub->Engine().PostOperation<&Engine::ActivateStatusOpenAI>(SessionId, Activate) != 0;
    KEZ_AI_SESSION("ActivateStatusOpenAI", SessionId, ActivateStatusOpenAI, Activate);
}

#undef KEZ_AI_SESSION
#undef KEZ_SIP_SESSION
#undef KEZ_SIP_REPORTED

}  // namespace KezServerCOM
