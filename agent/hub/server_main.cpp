/*
 * Joins SIP calls and AI sessions under one set of 64-bit session ids. SIP events enter through
 * the sink, which maps the SIP side's 32-bit number to the hub's id and passes them to the hub or
 * straight to the facade; AI events reach the host only while their session has a record. With a
 * key, the AI side starts first and its connected event then answers or dials the SIP leg from
 * details kept in the record; without one the SIP side is used directly. Host callbacks may close
 * sessions, so records are looked up again after them.
 */
#include "agent/hub/server_main.h"

#include <vector>

#include "agent/server_lib.h"

namespace KezServerCOM {

using KezServerSIP::OrEmpty;

// ---- the SIP sink ----

bool CKezServerExLib::Mapped(int32_t session, uint64_t& sessionId) const {
    // The id is written on failure too, as kNone, so callers may use it only when the result is
    // true.
    sessionId = map_.ToSessionId(static_cast<uint32_t>(session));
    return sessionId != CSessionIdMap::kNone;
}

// Runs once the AI side has connected, so a failure reaches the host as an error log after its own
// AcceptCallSession has already returned true. The pipe name joins the call to the AI session; the
// hub's answer without a key passes an empty one.
bool CKezServerExLib::AcceptCallSessionSIP(uint64_t sessionId, const char* pipeName, int32_t timeout) {
    if (Main().AcceptCallSession(map_.ToSipSession(sessionId), "", "", "", -1, "", timeout,
                                 OrEmpty(pipeName)))
        return true;
    Main().ReportErrorFunc("AcceptCallSession");
    return false;
}

bool CKezServerExLib::DialCallSessionSIP(uint64_t sessionId, const char* callerName, const char* callerId,
                                         const char* dialNumber, const char* toPeerName, const char* pipeName,
                                         int32_t timeout) {
    int32_t peerType = -1;
    if (!Main().GetPeerType(toPeerName, peerType)) {
        // An empty name sets no error of its own: say which parameter was wrong.
        if (!toPeerName || !*toPeerName)
            Main().SetLastError(KezServerSIP::CKezServerMainLib::kErrorBadParameter, "");
        Main().ReportErrorFunc("DialCallSession");
        return false;
    }
    const int32_t sip = Main().DialCallSession(OrEmpty(callerName), OrEmpty(callerId), OrEmpty(dialNumber),
                                               peerType, toPeerName, timeout, OrEmpty(pipeName));
    if (sip == -1) {
        Main().ReportErrorFunc("DialCallSession");
        return false;
    }
    // The SIP number is known only now. From here on its events carry this id, and
    // OnCallSessionCreated, finding the number bound, issues no second session for the same call.
    map_.Bind(static_cast<uint32_t>(sip), sessionId);
    return true;
}

void CKezServerExLib::OnCallSessionAdded(int32_t session, bool) {
    map_.Insert(static_cast<uint32_t>(session));
}

void CKezServerExLib::OnCallSessionCreated(int32_t session, const char*, const char*) {
    // A session the SIP side never announced, or one already bound, is not issued twice.
    if (map_.ToSessionId(static_cast<uint32_t>(session)) != CSessionIdMap::kNone) return;
    map_.Insert(static_cast<uint32_t>(session));
    const uint64_t sessionId = receiver_->OnCallSessionCreated();
    map_.Bind(static_cast<uint32_t>(session), sessionId);
}

void CKezServerExLib::OnIncomingCall(int32_t session, const char* callerName, const char* callerId,
                                     const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                     const char*, int32_t, const char*, const char* userAgent,
                                     const char* fromIp, int32_t fromPort) {
    uint64_t id;
    if (Mapped(session, id))
        receiver_->OnIncomingCall(id, callerName, callerId, dialNumber, fromPeerType, fromPeerName, userAgent,
                                  fromIp, fromPort);
}

void CKezServerExLib::OnCallSessionClosed(int32_t session, int32_t, int32_t reason) {
    uint64_t id;
    // The hub closes the session while the number is still mapped, so the host's closed handler
    // can still reach the SIP side by id. Only then is the number forgotten, whether it was mapped
    // or not.
    if (Mapped(session, id)) receiver_->OnCallSessionClosed(id, reason);
    map_.Remove(static_cast<uint32_t>(session));
}

void CKezServerExLib::OnCallSessionLost(int32_t session, int32_t) {
    uint64_t id;
    // Four SIP endings share one hub method, and the kEnding code picks the host event. None of
    // them removes the mapping; that is left to OnCallSessionClosed.
    if (Mapped(session, id)) receiver_->OnCallSessionEnding(id, kEndingLost);
}
void CKezServerExLib::OnCallSessionHangup(int32_t session, int32_t) {
    uint64_t id;
    if (Mapped(session, id)) receiver_->OnCallSessionEnding(id, kEndingHangup);
}
void CKezServerExLib::OnCallSessionTimeout(int32_t session, int32_t) {
    uint64_t id;
    if (Mapped(session, id)) receiver_->OnCallSessionEnding(id, kEndingTimeout);
}
void CKezServerExLib::OnCallSessionCancelled(int32_t session) {
    uint64_t id;
    if (Mapped(session, id)) receiver_->OnCallSessionEnding(id, kEndingCancelled);
}

// Events of one session, mapped, the leg dropped.
#define KEZ_SINK_MAPPED(name, params, ...)                              \
    void CKezServerExLib::name params {                                 \
        uint64_t id;                                                    \
        if (Mapped(session, id)) receiver_->Facade().name(__VA_ARGS__); \
    }
// These skip the hub's own handling and go straight to the facade; a number without an id is
// dropped silently. With number 7 bound to session 41, OnCallSessionConnected(7) reaches the host
// as OnCallSessionConnected(41). Each parameter list must call its number session, and id is the
// macro's own variable.
KEZ_SINK_MAPPED(OnCallSessionConnecting, (int32_t session, int32_t, int32_t status, const char* reason), id,
                status, reason)
KEZ_SINK_MAPPED(OnCallSessionFailed,
                (int32_t session, int32_t, int32_t status, const char* reason, const char* contact), id,
                status, reason, contact)
KEZ_SINK_MAPPED(OnCallSessionConnected, (int32_t session), id)
KEZ_SINK_MAPPED(OnDetectedDigitDTMF, (int32_t session, int32_t, const char* digits, int32_t type), id, digits,
                type)
KEZ_SINK_MAPPED(OnCallSessionErrorLog, (int32_t session, int32_t, int32_t code, const char* text), id, code,
                text)
KEZ_SINK_MAPPED(OnCallSessionRecordedWaveREC,
                (int32_t session, int32_t, const void* data, int32_t size, int32_t type), id, data, size,
                type)
KEZ_SINK_MAPPED(OnServerConnectingREC, (int32_t session, int32_t, int32_t status, const char* reason), id,
                status, reason)
KEZ_SINK_MAPPED(OnServerConnectedREC, (int32_t session, int32_t), id)
KEZ_SINK_MAPPED(OnServerFailedREC, (int32_t session, int32_t, int32_t status, const char* reason), id, status,
                reason)
KEZ_SINK_MAPPED(OnServerTimeoutREC, (int32_t session, int32_t), id)
KEZ_SINK_MAPPED(OnServerHungupREC, (int32_t session, int32_t), id)
KEZ_SINK_MAPPED(OnSendReqTransferCallTimeout, (int32_t session, int32_t), id)
KEZ_SINK_MAPPED(OnSendReqTransferCallAccepted, (int32_t session, int32_t), id)
KEZ_SINK_MAPPED(OnSendReqTransferCallFailed, (int32_t session, int32_t, int32_t status, const char* reason),
                id, status, reason)
#undef KEZ_SINK_MAPPED

void CKezServerExLib::OnParseHeaderCallSIP(int32_t session, int32_t, int32_t kind, int32_t header,
                                           const char* name, const char* value) {
    // Inside a call the resource is the session.
    uint64_t id;
    // The host gets one event for both kinds of header: here it carries the hub's session id,
    // while the plain OnParseHeaderSIP below carries the resource number it was given.
    if (Mapped(session, id)) receiver_->Facade().OnParseHeaderSIP(id, kind, header, name, value);
}

// Events outside sessions, unchanged (ids widened to the host's 64 bits).
#define KEZ_SINK_PLAIN(name, params, ...)      \
    void CKezServerExLib::name params {        \
        receiver_->Facade().name(__VA_ARGS__); \
    }
// Ids are widened through int64_t so that the sign is kept: 12 stays 12, and -1 becomes all ones,
// not 4294967295. Narrowed to 32 bits again, the value is the one the SIP side issued.
KEZ_SINK_PLAIN(OnRegisterUser,
               (const char* user, const char* domain, const char* userAgent, const char* fromIp,
                int32_t fromPort, int32_t regId),
               user, domain, userAgent, fromIp, fromPort, static_cast<uint64_t>(static_cast<int64_t>(regId)))
KEZ_SINK_PLAIN(OnRegisterUserSuccess, (const char* user, const char* fromIp, int32_t fromPort, int32_t regId),
               user, fromIp, fromPort, static_cast<uint64_t>(static_cast<int64_t>(regId)))
KEZ_SINK_PLAIN(OnRegisterUserFailed, (const char* user, const char* fromIp, int32_t fromPort, int32_t regId),
               user, fromIp, fromPort, static_cast<uint64_t>(static_cast<int64_t>(regId)))
KEZ_SINK_PLAIN(OnUnRegisterUser, (const char* user), user)
KEZ_SINK_PLAIN(OnParseHeaderSIP,
               (int32_t resource, int32_t kind, int32_t header, const char* name, const char* value),
               static_cast<uint64_t>(static_cast<int64_t>(resource)), kind, header, name, value)
KEZ_SINK_PLAIN(OnLineRegisterTrying, (const char* line), line)
KEZ_SINK_PLAIN(OnLineRegisterFailed, (const char* line, int32_t status, const char* reason), line, status,
               reason)
KEZ_SINK_PLAIN(OnLineRegisterSuccess, (const char* line), line)
KEZ_SINK_PLAIN(OnLineUnRegisterTrying, (const char* line), line)
KEZ_SINK_PLAIN(OnLineUnRegisterFailed, (const char* line, int32_t status, const char* reason), line, status,
               reason)
KEZ_SINK_PLAIN(OnLineUnRegisterSuccess, (const char* line), line)
KEZ_SINK_PLAIN(OnChatMessageText,
               (int32_t chat, const char* from, const char* to, const char* text, int32_t fromPeerType,
                const char* fromPeerName, const char* fromIp, int32_t fromPort),
               static_cast<uint64_t>(static_cast<int64_t>(chat)), from, to, text, fromPeerType, fromPeerName,
               fromIp, fromPort)
KEZ_SINK_PLAIN(OnChatMessageSuccess, (int32_t chat), static_cast<uint64_t>(static_cast<int64_t>(chat)))
KEZ_SINK_PLAIN(OnChatMessageFailed, (int32_t chat, int32_t status, const char* reason),
               static_cast<uint64_t>(static_cast<int64_t>(chat)), status, reason)
KEZ_SINK_PLAIN(OnChatMessageTimeout, (int32_t chat), static_cast<uint64_t>(static_cast<int64_t>(chat)))
KEZ_SINK_PLAIN(OnKezTeleTick, (int32_t tick), tick)
KEZ_SINK_PLAIN(OnKezErrorLog, (const char* function, int32_t code, const char* text), function, code, text)
KEZ_SINK_PLAIN(OnAttackDetectedScanSIP,
               (const char* method, const char* address, int32_t port, int32_t addressType), method, address,
               port, addressType)
KEZ_SINK_PLAIN(OnAttackDetectedFloodSIP, (const char* address, int32_t port, int32_t addressType), address,
               port, addressType)
KEZ_SINK_PLAIN(OnAttackDetectedBruteForceSIP,
               (const char* method, int32_t failures, const char* address, int32_t port, int32_t addressType),
               method, failures, address, port, addressType)
#undef KEZ_SINK_PLAIN

// ---- the hub ----

CKezServerMain::CKezServerMain(CKezServerLib* facade, const KezServerOpenAI::CEngineSeamsOpenAI& seams)
    : facade_(facade),
      sink_(this),
      engine_(std::make_unique<KezServerOpenAI::CKezServerMainOpenAI>(this, seams)) {}

CKezServerMain::~CKezServerMain() {
    if (initialized_) UnInitialize();
    // The engine was given a pointer to this hub for its events, so it is destroyed while the
    // other members still exist.
    engine_.reset();
}

void CKezServerMain::Reset() {
    registry_.Reset();
    codecs_.RemoveAll();
}

bool CKezServerMain::Initialize(const char* realm) {
    // A second Initialize starts from a clean state rather than on top of a running one.
    if (initialized_) UnInitialize();
    autoForward_ = true;
    // This drops the codec lists, and FreePeerRecords below drops the peers, so users and lines
    // have to be added after Initialize, and again after each further one.
    Reset();
    // If the engine does not start, the hub reports no error, and the flag is still false, so
    // neither the destructor nor a later Initialize shuts anything down.
    if (!engine_->StartEngineOpenAI()) return false;
    // Set before the SIP side is up: if a step below fails, the engine is already running, and the
    // next Initialize or the destructor has to shut it down.
    initialized_ = true;
    sink_.Map().Clear();
    KezServerSIP::CKezServerMainLib& pbx = Pbx();
    if (!pbx.CreateEventWindow()) {
        pbx.SetLastError(kErrorSipTaskManager, "");
        pbx.ReportErrorFunc("Initialize");
        return false;
    }
    pbx.ClearPrefixes();
    pbx.FreeKeyRecords();
    pbx.FreePeerRecords();
    if (!pbx.Initialize(OrEmpty(realm))) {
        pbx.ReportErrorFunc("Initialize");
        return false;
    }
    if (!pbx.SetUserAgentName(kUserAgentName)) pbx.ReportErrorFunc("SetUserAgentName");
    return true;
}

void CKezServerMain::UnInitialize() {
    // While this is set, AI events no longer answer, dial or send a status on the SIP side, and
    // events without a record no longer post a close to the engine. Host events still go out.
    stopping_ = true;
    // The AI side first: its events still waiting are delivered while the SIP side runs.
    engine_->ShutdownEngineOpenAI();
    KezServerSIP::CKezServerMainLib& pbx = Pbx();
    pbx.DestroyEventWindow();
    pbx.ClearPrefixes();
    pbx.FreeKeyRecords();
    pbx.FreePeerRecords();
    pbx.UnInitialize();
    sink_.Map().Clear();
    // Sessions the SIP side did not close on its way down still close once for the host.
    std::vector<uint64_t> open;
    // The ids are copied out first because Free, and a host reacting to the event, change the
    // registry being walked.
    registry_.ForEachId([&](uint64_t id) { open.push_back(id); });
    for (uint64_t id : open) {
        // Free comes before the event, the reverse of CloseSession, and its result is the guard: a
        // session the host closed during an earlier event of this loop is not reported again.
        if (registry_.Free(id)) facade_->OnCallSessionClosed(id, kCloseReasonHost);
    }
    Reset();
    stopping_ = false;
    initialized_ = false;
}

bool CKezServerMain::CheckSession(uint64_t sessionId, const char* function) {
    if (registry_.Find(sessionId)) return true;
    Pbx().SetLastError(kErrorUnknownSession, "");
    Pbx().ReportErrorFunc(function);
    return false;
}

bool CKezServerMain::StartSessionOpenAI(uint64_t sessionId, const char* pipeName, const char* key,
                                        const char16_t* prompt, const char* model, const char* voice,
                                        double speed, const char* codecDigits) {
    // The peer's codec digits decide the audio code handed to the engine. A true result means only
    // that the engine took the start; OnSessionConnectedOpenAI or OnSessionFailedOpenAI tells
    // later how it went.
    const char* audioCode = AudioCodeForCodecs(codecDigits);
    return engine_->PostOperation<&KezServerOpenAI::CKezServerMainOpenAI::StartSession>(
               sessionId, OrEmpty(pipeName), OrEmpty(key), prompt ? prompt : u"", OrEmpty(model),
               OrEmpty(voice), speed, audioCode) != 0;
}

void CKezServerMain::CloseSessionOpenAI(uint64_t sessionId) {
    engine_->PostOperation<&KezServerOpenAI::CKezServerMainOpenAI::CloseSession>(sessionId);
}

bool CKezServerMain::AcceptCallSession(uint64_t sessionId, int32_t timeout, const char* key,
                                       const char16_t* prompt, const char* model, const char* voice,
                                       double speed) {
    if (!CheckSession(sessionId, "AcceptCallSession")) return false;
    CSessionRecord* record = registry_.Find(sessionId);
    // An outgoing or AI-only session has no caller to answer. This refusal stores and reports no
    // error.
    if (record->type != kSessionIncoming) return false;
    // Kept for OnSessionConnectedOpenAI, which answers the call after this method has returned and
    // takes the timeout from the record.
    record->timeout = timeout;
    CSysStringA codecs;
    codecs_.LookupTextPair(record->peerName.GetText(), codecs);
    // With a key the call is not answered here. It waits until the AI side reports connected, so
    // the caller is not put through before there is something to talk to.
    if (key && *key) {
        return StartSessionOpenAI(sessionId, record->pipeName.GetText(), key, prompt, model, voice, speed,
                                  codecs.GetText());
    }
    if (Pbx().AcceptCallSession(SipSession(sessionId), "", "", "", -1, "", timeout, "")) return true;
    Pbx().ReportErrorFunc("AcceptCallSession");
    return false;
}

uint64_t CKezServerMain::DialCallSession(const char* callerName, const char* callerId, const char* dialNumber,
                                         const char* toPeerName, int32_t timeout, const char* key,
                                         const char16_t* prompt, const char* model, const char* voice,
                                         double speed) {
    // No number means no SIP call: the session has an AI side only, and AttachCallSession can
    // later join it to a call.
    const uint32_t type = dialNumber && *dialNumber ? kSessionOutgoing : kSessionOpenAIOnly;
    const uint64_t sessionId = registry_.NewSession(type);
    facade_->OnCallSessionCreated(sessionId, 1);
    CSessionRecord* record = registry_.Find(sessionId);
    if (!record) return kNoSession;  // the host released everything from inside the event
    // An AI-only session takes its pipe name from the peer name; AttachCallSession later hands it
    // to the SIP side.
    if (type == kSessionOpenAIOnly) PipeNameFromPeer(toPeerName, record->pipeName);
    // These copies serve OnSessionConnectedOpenAI, which dials from the record once the AI side is
    // up, when the caller's pointers may no longer hold.
    record->callerName.AssignText(OrEmpty(callerName));
    record->callerId.AssignText(OrEmpty(callerId));
    record->dialNumber.AssignText(OrEmpty(dialNumber));
    record->peerName.AssignText(OrEmpty(toPeerName));
    record->timeout = timeout;
    facade_->OnOutgoingCall(sessionId, OrEmpty(callerName), OrEmpty(callerId), OrEmpty(dialNumber),
                            OrEmpty(toPeerName));
    // The host may have closed the session inside OnOutgoingCall, so the pointer from before the
    // event cannot be used.
    record = registry_.Find(sessionId);
    if (!record) return kNoSession;
    const CSysStringA pipe = record->pipeName;
    CSysStringA codecs;
    codecs_.LookupTextPair(toPeerName, codecs);
    const bool started = key && *key ? StartSessionOpenAI(sessionId, pipe.GetText(), key, prompt, model,
                                                          voice, speed, codecs.GetText())
                                     : sink_.DialCallSessionSIP(sessionId, callerName, callerId, dialNumber,
                                                                toPeerName, "", timeout);
    if (started) return sessionId;
    // Nothing of a failed dial may stay behind: not its record, not the engine's settings.
    registry_.Free(sessionId);
    sink_.Map().RemoveSession(sessionId);
    CloseSessionOpenAI(sessionId);
    // No closed event is raised on this path: the return value is what tells the host that the id
    // it saw created is gone.
    return kNoSession;
}

void CKezServerMain::CloseSession(uint64_t sessionId, int32_t reason) {
    // A close for a session already gone ends here, so a late SIP event after the host's own close
    // is not reported twice.
    if (!registry_.Find(sessionId)) return;
    // The host is told before the record goes, so it can still use the id inside the event. The AI
    // side closes last; events it still sends find no record.
    facade_->OnCallSessionClosed(sessionId, reason);
    registry_.Free(sessionId);
    CloseSessionOpenAI(sessionId);
}

bool CKezServerMain::CloseCallSession(uint64_t sessionId) {
    if (!CheckSession(sessionId, "CloseCallSession")) return false;
    const CSessionRecord* record = registry_.Find(sessionId);
    if (record->type == kSessionOpenAIOnly) {
        CloseSession(sessionId, kCloseReasonOpenAIOnly);
        return true;
    }
    const int32_t sip = SipSession(sessionId);
    if (sip == -1) {
        // An outgoing session whose SIP leg was never dialled (its AI side has not
        // connected, or failed): only the AI side and the record are there to close.
        CloseSession(sessionId, kCloseReasonHost);
        return true;
    }
    // This only asks the SIP side to close. The record and the AI side are left to the SIP side's
    // closed event, which runs CloseSession.
    if (Pbx().CloseCallSession(sip)) return true;
    Pbx().ReportErrorFunc("CloseCallSession");
    return false;
}

bool CKezServerMain::AttachCallSession(uint64_t sessionId, uint64_t sessionOpenAI) {
    if (!CheckSession(sessionId, "AttachCallSession") || !CheckSession(sessionOpenAI, "AttachCallSession"))
        return false;
    const CSessionRecord* call = registry_.Find(sessionId);
    const CSessionRecord* ai = registry_.Find(sessionOpenAI);
    // The order of the pair is fixed: first a session with a call, then an AI-only one. Swapped
    // ids, or two calls, give false with no error report.
    if (call->type == kSessionOpenAIOnly || ai->type != kSessionOpenAIOnly) return false;
    if (Pbx().AttachCallSession(SipSession(sessionId), -1, ai->pipeName.GetText())) return true;
    Pbx().ReportErrorFunc("AttachCallSession");
    return false;
}

// ---- SIP events ----

uint64_t CKezServerMain::OnCallSessionCreated() {
    const uint64_t sessionId = registry_.NewSession(kSessionIncoming);
    facade_->OnCallSessionCreated(sessionId, 0);
    return sessionId;
}

void CKezServerMain::OnIncomingCall(uint64_t sessionId, const char* callerName, const char* callerId,
                                    const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                    const char* userAgent, const char* fromIp, int32_t fromPort) {
    CSessionRecord* record = registry_.Find(sessionId);
    if (!record) return;
    // Stored before the host hears of the call, because the host may accept from inside the event
    // and AcceptCallSession looks up the codec list by this name.
    record->peerName.AssignText(OrEmpty(fromPeerName));
    facade_->OnIncomingCall(sessionId, callerName, callerId, dialNumber, fromPeerType, fromPeerName,
                            userAgent, fromIp, fromPort);
}

void CKezServerMain::OnCallSessionClosed(uint64_t sessionId, int32_t reason) {
    CloseSession(sessionId, reason);
}

void CKezServerMain::OnCallSessionEnding(uint64_t sessionId, int32_t which) {
    // An ending is not yet a close: the record stays, so the id remains valid for the host until
    // the closed event.
    if (!registry_.Find(sessionId)) return;
    // The caller is gone: the paid AI side stops before the host hears of it.
    CloseSessionOpenAI(sessionId);
    switch (which) {
        case CKezServerExLib::kEndingLost:
            facade_->OnCallSessionLost(sessionId);
            break;
        case CKezServerExLib::kEndingHangup:
            facade_->OnCallSessionHangup(sessionId);
            break;
        case CKezServerExLib::kEndingTimeout:
            facade_->OnCallSessionTimeout(sessionId);
            break;
        default:
            facade_->OnCallSessionCancelled(sessionId);
            break;
    }
}

// ---- AI events ----

CSessionRecord* CKezServerMain::RecordOfAIEvent(uint64_t sessionId) {
    CSessionRecord* record = registry_.Find(sessionId);
    // An event without a record comes from an AI session the hub has already dropped, so the
    // engine is told to close it again. While stopping this is left out, since the engine is being
    // shut down anyway.
    if (!record && !stopping_) CloseSessionOpenAI(sessionId);
    return record;
}

void CKezServerMain::SendStatusToCaller(uint64_t sessionId, int32_t status, const char* reason) {
    const CSessionRecord* record = registry_.Find(sessionId);
    if (!record || record->type != kSessionIncoming || !autoForward_ || stopping_) return;
    if (!Pbx().CallSessionSendStatusResponse(SipSession(sessionId), status, reason, ""))
        Pbx().ReportErrorFunc("CallSessionSendStatusResponse");
}

void CKezServerMain::OnSessionTryingOpenAI(uint64_t sessionId) {
    if (!RecordOfAIEvent(sessionId)) return;
    // 180 lets the caller hear ringing while the AI side connects, since the call is answered only
    // after that. It is sent before the host event.
    SendStatusToCaller(sessionId, 180, "Ringing");
    facade_->OnSessionTryingOpenAI(sessionId);
}

void CKezServerMain::OnSessionFailedOpenAI(uint64_t sessionId, const char16_t* msg) {
    if (!RecordOfAIEvent(sessionId)) return;
    // 400 is a final SIP answer, so the caller is turned away. The record is not freed here; that
    // is left to a closed event or to the host.
    SendStatusToCaller(sessionId, 400, "Failed");
    facade_->OnSessionFailedOpenAI(sessionId, msg);
}

void CKezServerMain::OnSessionConnectedOpenAI(uint64_t sessionId) {
    CSessionRecord* record = RecordOfAIEvent(sessionId);
    if (!record) return;
    // With no SIP leg to wait for, the AI connection is the whole call, so the host gets both
    // connected events at once.
    if (record->type == kSessionOpenAIOnly) {
        facade_->OnSessionConnectedOpenAI(sessionId);
        facade_->OnCallSessionConnected(sessionId);
        return;
    }
    if (stopping_) {
        facade_->OnSessionConnectedOpenAI(sessionId);
        return;
    }
    // A copy, so that the steps below do not depend on the record staying in the registry while
    // the SIP side is called.
    const CSessionRecord copy = *record;
    bool dialFailed = false;
    if (copy.type == kSessionIncoming) {
        sink_.AcceptCallSessionSIP(sessionId, copy.pipeName.GetText(), copy.timeout);
    } else if (SipSession(sessionId) == -1) {
        // Dials only when no SIP leg exists yet, so a session reported as connected a second time
        // keeps the leg it has.
        dialFailed = !sink_.DialCallSessionSIP(sessionId, copy.callerName.GetText(), copy.callerId.GetText(),
                                               copy.dialNumber.GetText(), copy.peerName.GetText(),
                                               copy.pipeName.GetText(), copy.timeout);
    }
    // A failed dial has been reported by now, so the host sees the error log first, then the AI
    // side connected, then the session closed.
    facade_->OnSessionConnectedOpenAI(sessionId);
    // A dial that cannot start leaves no call to wait for: the AI side closes with it.
    if (dialFailed) CloseSession(sessionId, kCloseReasonFailed);
}

#define KEZ_HUB_AI_FORWARD(name, params, ...)                       \
    void CKezServerMain::name params {                              \
        if (RecordOfAIEvent(sessionId)) facade_->name(__VA_ARGS__); \
    }
// Passes an AI event on unchanged, but only for a session with a record, so the host gets none for
// an id already closed. Each parameter list must name its first argument sessionId, which the
// macro body uses. stopping_ does not hold these back: events still waiting at shutdown are
// delivered.
KEZ_HUB_AI_FORWARD(OnFunctionCallOpenAI,
                   (uint64_t sessionId, const char* funcName, const char* callId,
                    const char16_t* const* paramNames, const char16_t* const* paramValues),
                   sessionId, funcName, callId, paramNames, paramValues)
KEZ_HUB_AI_FORWARD(OnSessionConnectingOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnAudioInputStartedOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnAudioInputStoppedOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnAudioOutputStartedOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnAudioOutputStoppedOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnSessionUpdatedOpenAI, (uint64_t sessionId), sessionId)
KEZ_HUB_AI_FORWARD(OnAudioOutputTranscriptOpenAI, (uint64_t sessionId, const char16_t* transcript), sessionId,
                   transcript)
KEZ_HUB_AI_FORWARD(OnAudioInputTranscriptOpenAI, (uint64_t sessionId, const char16_t* transcript), sessionId,
                   transcript)
KEZ_HUB_AI_FORWARD(OnResponseDoneUsageOpenAI,
                   (uint64_t sessionId, int32_t total, int32_t input, int32_t output), sessionId, total,
                   input, output)
KEZ_HUB_AI_FORWARD(OnVectorSearchStartedOpenAI, (uint64_t sessionId, const char* name, const char16_t* query),
                   sessionId, name, query)
KEZ_HUB_AI_FORWARD(OnVectorSearchTryingOpenAI, (uint64_t sessionId, const char* name), sessionId, name)
KEZ_HUB_AI_FORWARD(OnVectorSearchSuccessOpenAI,
                   (uint64_t sessionId, const char* name, const char16_t* content), sessionId, name, content)
KEZ_HUB_AI_FORWARD(OnVectorSearchFailedOpenAI, (uint64_t sessionId, const char* name, const char16_t* msg),
                   sessionId, name, msg)
KEZ_HUB_AI_FORWARD(OnStatusOpenAI, (uint64_t sessionId, int32_t statusId, const char* status), sessionId,
                   statusId, status)
KEZ_HUB_AI_FORWARD(OnErrorOpenAI, (uint64_t sessionId, const char16_t* msg), sessionId, msg)
#undef KEZ_HUB_AI_FORWARD

}  // namespace KezServerCOM
