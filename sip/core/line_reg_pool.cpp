/*
 * Keeps the server's own registrations at remote SIP servers, one per line, from the first
 * REGISTER through refreshes to the un-registration. Register creates an object that is owned by a
 * map over line ids and also found by Call-ID, which is how OnResponse matches an answer. Each
 * object has one timer, serving either the request in flight or the wait for the next refresh.
 * OnResponse and RetransmitTick both drive it, on a clock that RetransmitTick itself advances. An
 * object that fails for good or is un-registered is destroyed before its event is raised.
 */
#include "sip/core/line_reg_pool.h"

#include <vector>

#include "sip/core/line_table.h"
#include "sip/core/server_dispatcher.h"
#include "sip/message/sip_core_services.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

// Logical time in seconds, moved on by RetransmitTick in steps of 2. It is shared by every pool
// and registration, so deadlines are met to the step, not to the second.
int64_t g_registrationClock = 0;
// One counter for all registrations. -1 means not seeded yet, and the 64-bit type keeps that mark
// apart from real numbers.
int64_t g_registerCSeq = -1;

// Each REGISTER built takes a new, higher number, as SIP demands for requests with the same
// Call-ID. A retransmission resends the stored message and so keeps its number.
uint32_t NextRegisterCSeq() {
    if (g_registerCSeq < 0) g_registerCSeq = RandomUInt31SIP();
    return static_cast<uint32_t>(g_registerCSeq++);
}

bool Empty(const char* text) {
    return !text || !*text;
}

// Answers of a transaction: 2 s between retransmissions, time-out after 16 s; after a
// 100, no more retransmissions and 20 s to the time-out.
constexpr int32_t kRetransmitInterval = 2;
// A request armed at 100 is resent at 102, 104 and so on to 114, seven times, and times out at
// 116.
constexpr int32_t kTransactionDeadline = 16;
constexpr int32_t kTryingDeadline = 20;
// Delay in seconds before the next refresh when a success names no positive expiry.
constexpr int32_t kDefaultReRegister = 15;

}  // namespace

int64_t CLineRegPool::Clock() {
    return g_registrationClock;
}

// ---- one registration ----

CLineReg::CLineReg(int32_t line, CSocketServiceSIP& socket) : socket_(socket), line_(line) {
    if (g_registerCSeq < 0) g_registerCSeq = RandomUInt31SIP();
}

// Replaces the previous timer. An interval of -1 means no resending: next_ is then simply the
// present, and RetransmitTick skips it by testing the interval.
void CLineReg::Arm(int32_t kind, int32_t interval, int32_t deadline) {
    active_ = true;
    kind_ = kind;
    interval_ = interval;
    next_ = g_registrationClock + (interval > 0 ? interval : 0);
    deadline_ = g_registrationClock + deadline;
}

// Fails, before a CSeq number is used, if the address of record has no host. The Call-ID is made
// only on a build without credentials, so the first build must be one. Later builds, challenged or
// not, keep the same Call-ID.
bool CLineReg::BuildRegister(int32_t expiry, const char* authorization, const char* proxyAuthorization,
                             CMsgSIP& msg) {
    msg = CMsgSIP();
    CSysStringA host, user, display;
    int port = 0;
    if (!ParseUriHostUserSIP(addressOfRecord_.GetText(), host, port, user, display) || host.IsEmpty())
        return false;
    msg.SetContactUser(user.GetText(), "");
    CSysStringA from;
    AddTagSIP(addressOfRecord_.GetText(), fromTag_.GetText(), from);
    msg.SetFrom(from.GetText());
    msg.SetMethod("REGISTER");
    msg.SetTo(addressOfRecord_.GetText());
    CSysStringA uri;
    uri.Format("sip:%s", host.GetText());
    // The default port is left out: port 5070 gives "sip:host:5070", while 5060 or none gives
    // "sip:host".
    if (port > 0 && port != 5060) uri.Format("sip:%s:%d", host.GetText(), port);
    msg.SetRequestUri(uri.GetText());
    if (!Empty(authorization) || !Empty(proxyAuthorization)) {
        msg.SetAuthorization(authorization, proxyAuthorization);
    } else if (callId_.IsEmpty()) {
        NewCallIdSIP(callId_);
    }
    msg.SetCallId(callId_.GetText());
    msg.SetExpires(expiry);
    msg.SetCSeq("REGISTER", NextRegisterCSeq());
    CSysStringA branch;
    msg.SetBranch(branch);
    msg.SetMaxForwards("70");
    return true;
}

void CLineReg::Send(CMsgSIP& msg) {
    // The peer is set at each sending because BuildRegister starts from an empty message that has
    // none.
    msg.SetPeer(server_);
    socket_.SendMsgSIP(msg);
}

bool CLineReg::SendRegister() {
    return BeginTransaction(expiry_, true);
}

bool CLineReg::BeginTransaction(int32_t expiry, bool registering) {
    CMsgSIP msg;
    // Building comes before Stop, so a failed build leaves the stored request and the running
    // timer as they were.
    if (!BuildRegister(expiry, "", "", msg)) return false;
    Stop();
    stored_ = msg;
    Send(stored_);
    Arm(kKindTransaction, kRetransmitInterval, kTransactionDeadline);
    // Clears the mark for this direction only, so that the first 100 of the new transaction raises
    // its event again.
    registering_ = registering;
    (registering ? tryingRegister_ : tryingUnregister_) = false;
    challenges_.Reset();
    return true;
}

// The prepared message supplies nothing but the server address. Server, tag and address of record
// must be set before SendRegister, which reads them.
bool CLineReg::Start(int32_t expiry, const char* login, const char* password, const char* addressOfRecord,
                     const CMsgSIP& prepared) {
    ResetNonceCount();
    prepared.GetPeer(server_);
    expiry_ = expiry;
    NewRequestTagSIP(fromTag_);
    login_.AssignText(login);
    password_.AssignText(password);
    addressOfRecord_.AssignText(addressOfRecord);
    return SendRegister();
}

bool CLineReg::StartUnregister(const char* login, const char* password, const char* addressOfRecord,
                               const CMsgSIP& prepared) {
    prepared.GetPeer(server_);
    // RetryWithCredentials rebuilds the request from expiry_. If the old value stayed here, a
    // challenged un-registration would be repeated as a registration.
    expiry_ = 0;
    login_.AssignText(login);
    password_.AssignText(password);
    addressOfRecord_.AssignText(addressOfRecord);
    return BeginTransaction(0, false);
}

// ---- the pool ----

CLineReg* CLineRegPool::Find(int32_t line) const {
    // The pool keeps ownership. The pointer is null for an unknown line and dangles once Destroy
    // has run for it.
    auto it = byLine_.find(line);
    return it == byLine_.end() ? nullptr : it->second.get();
}

void CLineRegPool::Destroy(int32_t line) {
    auto it = byLine_.find(line);
    if (it == byLine_.end()) return;
    // The Call-ID is read from the object, so this index must be cleared before byLine_ frees it.
    byCallId_.erase(it->second->CallId().GetText());
    byLine_.erase(it);
}

// Drops the registration locally: no un-REGISTER is sent and no event is raised.
void CLineRegPool::Remove(int32_t line) {
    Destroy(line);
}

void CLineRegPool::Clear() {
    byCallId_.clear();
    byLine_.clear();
}

bool CLineRegPool::Register(int32_t line, int32_t expiry, const char* login, const char* password,
                            const char* addressOfRecord, const CMsgSIP& prepared) {
    // An earlier registration of the line is dropped first, and it stays dropped even if the new
    // one can't be built.
    Destroy(line);
    auto reg = std::make_unique<CLineReg>(line, socket_);
    if (!reg->Start(expiry, login, password, addressOfRecord, prepared)) {
        lastError_ = kRegisterBuildError;
        return false;
    }
    // Indexed only now because Start creates the Call-ID. On failure nothing has been indexed and
    // the object goes away with reg.
    byCallId_[reg->CallId().GetText()] = reg.get();
    byLine_[line] = std::move(reg);
    return true;
}

// Reuses the existing object with its Call-ID and tag, so the index stays valid and the line must
// have been registered before.
bool CLineRegPool::Unregister(int32_t line, const char* login, const char* password,
                              const char* addressOfRecord, const CMsgSIP& prepared) {
    CLineReg* reg = Find(line);
    if (!reg) {
        lastError_ = kNotRegistered;
        return false;
    }
    if (!reg->StartUnregister(login, password, addressOfRecord, prepared)) {
        lastError_ = kUnregisterBuildError;
        return false;
    }
    return true;
}

void CLineRegPool::OnResponse(const CMsgSIP& response) {
    CSysStringA callId;
    response.GetCallId(callId);
    auto it = byCallId_.find(callId.GetText());
    if (it == byCallId_.end()) return;
    CLineReg& reg = *it->second;
    // Only the answer of the request in flight counts; a late answer to an earlier one
    // (a retransmission's, or the one before a re-registration) is ignored.
    CSysStringA method, sentMethod;
    uint32_t number = 0, sent = 0;
    if (!response.GetCSeqNumber(method, number) || !reg.stored_.GetCSeqNumber(sentMethod, sent) ||
        number != sent)
        return;
    if (!reg.active_) return;
    const int status = response.GetStatusCode();
    // Stops the timer for any matching answer. A branch that goes on waiting has to arm it again
    // or set active_ back.
    reg.Stop();
    if (response.IsSuccess()) {
        reg.ResetNonceCount();
        if (reg.registering_) {
            reg.registered_ = true;
            int delay = response.GetExpires();
            if (delay <= 0) delay = response.GetContactExpires();
            // Refreshes 5 s early but after at least 1 s: 3600 gives 3595, 4 gives 1, and no
            // expiry gives 15.
            delay = delay > 0 ? (delay - 5 < 1 ? 1 : delay - 5) : kDefaultReRegister;
            reg.Arm(CLineReg::kKindReRegister, -1, delay);
            // The refresh is armed even if the line has left the table; just the event is held
            // back.
            if (lines_.Find(reg.line_)) events_.OnLineRegisterSuccess(reg.line_);
        } else {
            // Destroy frees reg, so the line id is copied for the event.
            const int32_t line = reg.line_;
            Destroy(line);
            events_.OnLineUnRegisterSuccess(line);
        }
        return;
    }
    if (status == 100) {
        bool& seen = reg.registering_ ? reg.tryingRegister_ : reg.tryingUnregister_;
        if (!seen) {
            seen = true;
            // A first 100 starts 20 s from now in place of what was left of the 16 s.
            reg.Arm(CLineReg::kKindTransaction, -1, kTryingDeadline);
            if (reg.registering_) {
                events_.OnLineRegisterTrying(reg.line_);
            } else {
                events_.OnLineUnRegisterTrying(reg.line_);
            }
        } else {
            // Setting the flag instead of calling Arm keeps the deadline, so repeated 100s can't
            // put off the time-out.
            reg.active_ = true;  // a repeated 100 changes nothing
        }
        return;
    }
    if (status == 401 || status == 407) {
        RetryWithCredentials(reg, response);
        return;
    }
    // Redirects count as failures too: a 3xx ends the registration and its contact isn't followed.
    if (status >= 300 && status <= 699) {
        CSysStringA reason;
        response.GetReasonPhrase(reason);
        OnFinalFailure(reg, status, reason.GetText());
        return;
    }
    reg.active_ = true;  // another provisional answer: keep waiting
}

void CLineRegPool::RetryWithCredentials(CLineReg& reg, const CMsgSIP& response) {
    // If the challenge counter refuses another try, the 401 or 407 becomes the final result, which
    // ends an endless exchange over a wrong password.
    if (!reg.challenges_.Take(response.IsChallengeStale())) {
        CSysStringA reason;
        response.GetReasonPhrase(reason);
        OnFinalFailure(reg, response.GetStatusCode(), reason.GetText());
        return;
    }
    CSysStringA authorization, proxyAuthorization;
    CMsgSIP msg;
    if (!reg.BuildCredentials(response, "REGISTER", reg.login_.GetText(), reg.password_.GetText(),
                              reg.addressOfRecord_.GetText(), authorization, proxyAuthorization) ||
        !reg.BuildRegister(reg.expiry_, authorization.GetText(), proxyAuthorization.GetText(), msg))
        return;  // stays stopped, without an event
    // The stored request is replaced too, so resending and the CSeq check in OnResponse refer to
    // the new one and a late copy of the challenge is ignored.
    reg.stored_ = msg;
    reg.Send(reg.stored_);
    reg.Arm(CLineReg::kKindTransaction, kRetransmitInterval, kTransactionDeadline);
}

// Frees reg, so line and direction are copied first and callers must not touch reg afterwards.
void CLineRegPool::OnFinalFailure(CLineReg& reg, int32_t status, const char* reason) {
    const int32_t line = reg.line_;
    const bool registering = reg.registering_;
    const CSysStringA text(reason);
    Destroy(line);
    if (registering) {
        events_.OnLineRegisterFailed(line, status, text.GetText());
    } else {
        events_.OnLineUnRegisterFailed(line, status, text.GetText());
    }
}

void CLineRegPool::OnTimeout(CLineReg& reg, int32_t kind) {
    // The end of the refresh wait isn't a failure; it starts a new transaction with the same
    // Call-ID.
    if (kind == CLineReg::kKindReRegister) {
        if (!reg.SendRegister()) return;
        return;
    }
    // No answer came, so the status 408 is made up here and goes the same way as a refusal by the
    // server.
    if (reg.registering_) {
        OnFinalFailure(reg, 408, "Fail to register (time out)");
    } else {
        OnFinalFailure(reg, 408, "Fail to un-register (time out)");
    }
}

void CLineRegPool::RetransmitTick() {
    const int64_t now = g_registrationClock;
    // A time-out destroys its registration, so the pass runs over the ids.
    std::vector<int32_t> ids;
    ids.reserve(byLine_.size());
    for (const auto& [line, reg] : byLine_) ids.push_back(line);
    for (int32_t line : ids) {
        // Looked up again for each id, since handling an earlier one may have removed it.
        CLineReg* reg = Find(line);
        if (!reg || !reg->active_) continue;
        // The deadline is tested before resending, so a tick that reaches both only times out.
        if (now >= reg->deadline_) {
            reg->Stop();
            OnTimeout(*reg, reg->kind_);
        } else if (reg->interval_ != -1 && now >= reg->next_) {
            // Counted from now rather than from the missed time, so a late tick causes one resend
            // and not a burst.
            reg->next_ = now + reg->interval_;
            reg->Send(reg->stored_);
        }
    }
    // Moves on after the pass, whatever time has really gone by, so the caller has to tick every 2
    // s for the delays to be true seconds.
    g_registrationClock += 2;
}

void CLineRegPool::KeepAliveTick() {
    for (const auto& [line, reg] : byLine_) {
        // Just the connection-based transports are kept alive, and only after a registration has
        // succeeded.
        if (reg->registered_ && (reg->server_.IsTCP() || reg->server_.IsTLS()))
            socket_.SendKeepAliveSIP(reg->server_);
    }
}
