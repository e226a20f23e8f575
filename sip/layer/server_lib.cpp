/*
 * Carries SIP events from the PBX interface to the host's facade and turns failures into error
 * logs. Most events pass through forwarders generated from one table; those that touch the peer
 * registry or change shape go through hand-written methods. A failure is first kept as the last
 * error; a reporting method then copies it into a heap record, posts that to the event window, and
 * OnEvent later raises it on the facade. The facade owns the main object and closes the window
 * before anything else is torn down.
 */
#include "sip/layer/server_lib.h"

#include "runtime/error_table.h"
#include "sip/core/main_server_api.h"
#include "sip/layer/server_root.h"

namespace KezServerSIP {

// ---- interceptions ----

void CKezServerExPBX::OnRegisterUserFailed(const char* user, const char* fromIp, int32_t fromPort,
                                           int32_t regId, bool alias) {
    // An alias lives only as long as its registration.
    if (alias) Peers().RemovePeer(user);
    OnRegisterUserFailedEx(user, fromIp, fromPort, regId);
}

void CKezServerExPBX::OnUnRegisterUser(const char* user, bool alias) {
    if (alias) Peers().RemovePeer(user);
    OnUnRegisterUserEx(user);
}

// ResolveIncoming fills the three locals. They start as empty texts and -1, which the host
// receives when nothing is found. The texts handed on belong to this call, so a host that keeps
// them must copy them.
void CKezServerExPBX::OnIncomingCall(int32_t session, const char* callerName, const char* callerId,
                                     const char* dialNumber, int32_t fromPeerType, const char* fromPeerName,
                                     const char* userAgent, const char* fromIp, int32_t fromPort) {
    CSysStringA peer, key;
    int32_t value = -1;
    Peers().ResolveIncoming(dialNumber, peer, key, value);
    OnIncomingCallResolved(session, callerName, callerId, dialNumber, fromPeerType, fromPeerName,
                           key.GetText(), value, peer.GetText(), userAgent, fromIp, fromPort);
}

// Raises nothing to the host: the error is only stored, for ReportErrorFunc or a reader to pick
// up.
void CKezServerExPBX::OnKezError(int32_t code, const char* text) {
    StoreLastError(code, OrEmpty(text));
}

// ---- the error-log queue ----

void CKezServerEventUI::OnEvent(int32_t id, void* pointer, uint64_t) {
    if (id != kEventErrorLog) return;
    // Takes over the record that PostErrorLog gave up when its post succeeded, and frees it on
    // every way out, even if the host's handler throws.
    std::unique_ptr<CSIPLayerErrorLogRecord> record(static_cast<CSIPLayerErrorLogRecord*>(pointer));
    OnErrorLog(record->function.GetText(), record->code, record->text.GetText());
}

// ---- the main object ----

CKezServerMainLib::CKezServerMainLib(CKezServerLib* facade) : facade_(facade) {
    // The qualifier is needed: the parameter has the member's name and hides it. The facade is
    // still being constructed, so its pointer is only stored here.
    CKezServerEventUI::facade = facade;
}

CKezServerMainLib::~CKezServerMainLib() {
    // The window goes first, so that no error log reaches a facade being torn down.
    DestroyEventWindow();
}

// Code and text are replaced together, so an older text never stays beside a new code.
void CKezServerMainLib::StoreLastError(int32_t code, const char* text) {
    lastErrorCode_ = code;
    lastErrorText_.AssignText(OrEmpty(text));
}

CSysStringA CKezServerMainLib::LastErrorTextOrTable() const {
    if (!lastErrorText_.IsEmpty()) return lastErrorText_;
    char buffer[kErrorTextSize];
    GetErrorText(lastErrorCode_, buffer, sizeof buffer);
    return CSysStringA(buffer);
}

// The record has strings of its own because the callers pass a stack buffer or a temporary, both
// gone before OnEvent runs.
void CKezServerMainLib::PostErrorLog(const char* function, int32_t code, const char* text) {
    auto* record = new CSIPLayerErrorLogRecord;
    record->function.AssignText(OrEmpty(function));
    record->code = code;
    record->text.AssignText(text);
    // Without a window (before Initialize, after UnInitialize) the log is dropped; the last
    // error is still there to read.
    if (!PostEvent(kEventErrorLog, record, 0)) delete record;
}

void CKezServerMainLib::ReportErrorFunc(const char* function) {
    PostErrorLog(function, lastErrorCode_, LastErrorTextOrTable().GetText());
}

void CKezServerMainLib::ReportAddLineParamError() {
    // The text comes straight from the table: LastErrorTextOrTable could return the stored text of
    // an unrelated earlier error.
    char buffer[kErrorTextSize];
    GetErrorText(kErrorBadParameter, buffer, sizeof buffer);
    PostErrorLog("AddLine", kErrorBadParameter, buffer);
}

CSysStringA CKezServerMainLib::GetUserAgentNameCall(int32_t session) {
    // Leg -1: the session's first leg, which on a dialled session is the one that answered.
    CSysStringA agent = CKezServerLibPBX::GetUserAgentNameCall(session, -1);
    if (agent.IsEmpty()) ReportErrorFunc("GetUserAgentNameCall");
    return agent;
}

// Calls the facade directly, as the callers of PostErrorLog have already turned to the table for a
// missing text.
void CKezServerMainLib::OnErrorLog(const char* function, int32_t code, const char* text) {
    facade_->OnKezErrorLog(function, code, text);
}

#define KEZ_SIP_MAIN_FORWARD_P(name, params, args) \
    void CKezServerMainLib::name params {          \
        facade_->name args;                        \
    }
// S rows expand to nothing. Marking OnCallSessionClosed as P, for instance, would define it twice.
#define KEZ_SIP_MAIN_FORWARD_S(name, params, args)
#define KEZ_SIP_MAIN_FORWARD(kind, name, params, args) KEZ_SIP_MAIN_FORWARD_##kind(name, params, args)
// For example, the OnCallSessionLost row becomes a method taking (session, leg) that calls
// facade_->OnCallSessionLost(session, leg).
KEZ_SIP_FACADE_EVENTS(KEZ_SIP_MAIN_FORWARD)
#undef KEZ_SIP_MAIN_FORWARD
#undef KEZ_SIP_MAIN_FORWARD_S
#undef KEZ_SIP_MAIN_FORWARD_P

void CKezServerMainLib::OnCallSessionClosed(int32_t session, int32_t closingLeg, int32_t reason) {
    facade_->OnCallSessionClosed(session, closingLeg, reason);
}

void CKezServerMainLib::OnCallSessionRecordedWaveREC(int32_t session, int32_t leg,
                                                     const CSysByteBlock& wave) {
    // The block's tag travels as the event's `type`.
    facade_->OnCallSessionRecordedWaveREC(session, leg, wave.GetData(), wave.GetSize(), wave.GetTag());
}

void CKezServerMainLib::OnCallSessionErrorLog(int32_t session, int32_t leg, int32_t code, const char* text) {
    // Null and empty count alike: code 247 with "" reaches the host with the table's text for 247.
    // The last error is not touched.
    if (text && *text) {
        facade_->OnCallSessionErrorLog(session, leg, code, text);
        return;
    }
    char buffer[kErrorTextSize];
    GetErrorText(code, buffer, sizeof buffer);
    facade_->OnCallSessionErrorLog(session, leg, code, buffer);
}

void CKezServerMainLib::OnKezErrorLog(const char* function, int32_t code, const char* text) {
    if (text && *text) {
        facade_->OnKezErrorLog(function, code, text);
        return;
    }
    char buffer[kErrorTextSize];
    GetErrorText(code, buffer, sizeof buffer);
    facade_->OnKezErrorLog(function, code, buffer);
}

void CKezServerMainLib::OnIncomingCallResolved(int32_t session, const char* callerName, const char* callerId,
                                               const char* dialNumber, int32_t fromPeerType,
                                               const char* fromPeerName, const char* resolvedKey,
                                               int32_t resolvedType, const char* resolvedPeer,
                                               const char* userAgent, const char* fromIp, int32_t fromPort) {
    facade_->OnIncomingCall(session, callerName, callerId, dialNumber, fromPeerType, fromPeerName,
                            resolvedKey, resolvedType, resolvedPeer, userAgent, fromIp, fromPort);
}

void CKezServerMainLib::OnRegisterUserFailedEx(const char* user, const char* fromIp, int32_t fromPort,
                                               int32_t regId) {
    facade_->OnRegisterUserFailed(user, fromIp, fromPort, regId);
}

void CKezServerMainLib::OnUnRegisterUserEx(const char* user) {
    facade_->OnUnRegisterUser(user);
}

// ---- the facade ----

CSysStringA& CKezServerLib::ResultText() {
    // Facades used on one thread share this text.
    static thread_local CSysStringA text;
    return text;
}

namespace {
// The layer builds its core with the process's server factory: the real core and media
// engine unless whoever assembled the process (a test) chose another.
CKezServerLib* WithServerFactory(CKezServerLib* facade) {
    if (!GetServerFactoryExSIP()) SetServerFactoryExSIP(DefaultServerFactorySIP());
    return facade;
}
}  // namespace

// WithServerFactory runs while the argument is evaluated, so a factory is set before any base of
// the main object is constructed.
CKezServerLib::CKezServerLib() : main_(std::make_unique<CKezServerMainLib>(WithServerFactory(this))) {
    ResultText().Empty();
}

CKezServerLib::~CKezServerLib() {
    // Records still waiting for the host must not reach this object's virtuals: the
    // derived part is gone by now.
    main_->DestroyEventWindow();
    // Reset here rather than left to member destruction, so an event raised meanwhile still finds
    // the facade's own empty virtuals. The main object's destructor calls DestroyEventWindow a
    // second time.
    main_.reset();
    ResultText().Empty();
}

}  // namespace KezServerSIP
