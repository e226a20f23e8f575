// Local users and the registrar: the accounts, the REGISTERs of phones, the host's
// decisions on them, and the sweeps of bindings and pending registrations.
//
// The registrar never decides a first registration itself: it challenges the phone,
// checks that the credentials are the To user's and carry a live nonce it issued to that
// address, and asks the host. Only refreshes from an already bound phone are answered at
// once.

#include <cstring>

#include "sip/core/digest_auth.h"
#include "sip/core/main_server_sip.h"
#include "sip/core/server_dispatcher.h"
#include "sip/message/request_builders.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

constexpr int32_t kRegistrationNotFound = 231;
constexpr int32_t kResponseError = 232;

bool IsUnregister(const CMsgSIP& msg) {
    return msg.GetExpires() == 0 || msg.IsContactExpiresZero();
}

void SourceOf(const CAddrSIP& source, CSysStringA& ip, int& port) {
    port = 0;
    if (!source.GetAddr(ip, port)) ip.Empty();
}

}  // namespace

// Returns false only when the challenge or the response cannot be built; the outcome of the send
// is not reported. The answer goes to reg.Source(), so source_ must be set first.
bool CMainServerSIP::SendRegisterResponse(CUserReg& reg, const CMsgSIP& request, int status,
                                          const char* reason, int32_t expiry, bool stale) {
    CSysStringA challenge;
    // A 401 draws a fresh nonce and records it on the registration with source and time, which is
    // what CheckNonce later tests the phone's credentials against.
    if (status == 401) {
        CSysStringA nonce;
        NewResponseTagSIP(nonce);
        reg.IssueNonce(nonce, reg.Source(), clock_.NowMs());
        if (!request.BuildChallenge(nonce.GetText(), challenge, stale)) return false;
    }
    CMsgSIP response;
    // Only a 2xx carries an expiry: a 200 granting 3600 says 3600, the 200 for an unregister says
    // 0, and a 403 passes -1.
    if (!BuildRegisterResponseSIP(request, status, reason, challenge.GetText(), reg.LocalTag().GetText(),
                                  status >= 200 && status < 300 ? expiry : -1, response))
        return false;
    response.SetPeer(reg.Source());
    SendMsgSIP(response);
    return true;
}

void CMainServerSIP::OnRegisterRequest(CMsgSIP& msg) {
    CSysStringA contactUser;
    if (!msg.GetContactUser(contactUser)) return;
    CAddrSIP source;
    msg.GetPeer(source);
    CUserRecordSIP* bound = users_.FindBinding(contactUser.GetText(), source);
    if (bound && !IsUnregister(msg)) {
        // A refresh from the bound phone: answered at once, no challenge, no event.
        const int32_t expiry = CUserRegPool::ChooseExpiry(msg, registrations_.ExpirySetting());
        CSysStringA tag;
        NewRequestTagSIP(tag);
        CMsgSIP response;
        if (BuildRegisterResponseSIP(msg, 200, "OK", "", tag.GetText(), expiry, response)) {
            response.SetPeer(source);
            SendMsgSIP(response);
        }
        // The stored binding gets the same expiry the phone was told, so both run out together.
        users_.RefreshBinding(*bound, source, expiry);
        return;
    }
    CSysStringA callId;
    msg.GetCallId(callId);
    // Keyed by Call-ID, so the repeat of a challenged REGISTER under the same Call-ID finds the
    // nonce issued the first time.
    CUserReg* reg = registrations_.FindOrCreate(callId.GetText());
    if (!reg) return;  // the table is full; a real phone retransmits
    // Copied on each REGISTER, so a later RegisterUserExpiry does not change what a request
    // already waiting for the host is granted.
    reg->expirySetting_ = registrations_.ExpirySetting();
    ProcessRegister(*reg, msg, bound);
}

// Runs one REGISTER through the checks in order: credentials present, user name, binding for an
// unregister, nonce. An unregister is then settled here against the bound account's password; a
// registration is stored and left to the host. Here bound is non-null only for an unregister, as
// OnRegisterRequest has already answered refreshes.
void CMainServerSIP::ProcessRegister(CUserReg& reg, CMsgSIP& msg, CUserRecordSIP* bound) {
    const bool unregister = IsUnregister(msg);
    // Set before the first response, which is addressed to it, and before the nonce check, which
    // compares it.
    msg.GetPeer(reg.source_);
    reg.answered_ = false;
    SendRegisterResponse(reg, msg, 100, "Trying", -1);
    if (!msg.HasAuthorization()) {
        if (unregister && !bound) {
            SendRegisterResponse(reg, msg, 404, "Not Found", -1);
        } else {
            SendRegisterResponse(reg, msg, 401, "Unauthorized", -1);
        }
        return;
    }
    CSysStringA username, realm, nonce, uri, response;
    msg.GetAuthorization(username, realm, nonce, uri, response);
    CSysStringA toUser;
    msg.GetToUser(toUser);
    // Case is ignored: Phone1 in the credentials matches phone1 in To. A mismatch ends here
    // without using up the nonce.
    if (!username.EqualsNoCase(toUser.GetText())) {
        SendRegisterResponse(reg, msg, 403, "Does not match", -1);
        reg.answered_ = true;
        return;
    }
    if (unregister && !bound) {
        SendRegisterResponse(reg, msg, 404, "Not Found", -1);
        reg.answered_ = true;
        return;
    }
    const CUserReg::NonceState state =
        reg.CheckNonce(nonce.GetText(), reg.Source(), clock_.NowMs(), registrations_.NonceLifetimeMs());
    if (state != CUserReg::NonceState::kValid) {
        // Sound credentials on a nonce that was used, ran out or went to another address:
        // stale, so that a phone retries on the new nonce without asking its user.
        SendRegisterResponse(reg, msg, 401, "Unauthorized", -1, state == CUserReg::NonceState::kStale);
        return;
    }
    // Used up before the digest is checked, so one nonce allows one attempt, right or wrong.
    reg.ConsumeNonce(nonce.GetText());
    if (unregister) {
        reg.answered_ = true;
        CSysStringA password;
        bound->GetPassword(password);
        const CSysStringA expected = VerifyDigestSIP(username.GetText(), password.GetText(), "REGISTER",
                                                     uri.GetText(), realm.GetText(), nonce.GetText());
        // An empty expected digest counts as a failure, so it cannot match an empty response from
        // the phone. The comparison is case-sensitive.
        if (!expected.IsEmpty() && std::strcmp(expected.GetText(), response.GetText()) == 0) {
            SendRegisterResponse(reg, msg, 200, "OK", 0);
            UnregisterAccount(*bound);
            OnSuccess(msg);
        } else {
            SendRegisterResponse(reg, msg, 403, "Forbidden (Bad auth)", -1);
            OnFailure(msg);
        }
        return;
    }
    // The digest parts and the request are kept for DecideRegistration. All of it is in place
    // before the event below, so a host that decides from inside the handler finds a pending
    // request.
    reg.nonce_ = nonce;
    reg.uri_ = uri;
    reg.realm_ = realm;
    reg.username_ = username;
    reg.response_ = response;
    reg.pending_ = msg;
    reg.hasPending_ = true;
    CSysStringA toHost, userAgent, ip;
    msg.GetToHost(toHost);
    msg.GetUserAgent(userAgent);
    int port = 0;
    SourceOf(reg.Source(), ip, port);
    // The id crosses to the host as a signed number and is cast back on its return: 3000000000
    // travels as -1294967296.
    Dispatcher().OnRegisterUser(toUser.GetText(), toHost.GetText(), userAgent.GetText(), ip.GetText(), port,
                                static_cast<int32_t>(reg.Id()));
}

// Shared by a phone's own unregister and the expiry sweep, so the host gets the same event for
// both.
void CMainServerSIP::UnregisterAccount(CUserRecordSIP& account) {
    // Name and alias flag are copied before UnbindUser, so the event does not depend on the
    // account afterwards.
    const CSysStringA name = account.UserName();
    const bool alias = account.IsAlias();
    CAddrSIP address = account.GetAddress();
    CSocketPeerHandle peer = address.GetPeerHandle();
    if (address.HasPeer()) UnpinPeerTransport(peer);
    users_.UnbindUser(account);
    Dispatcher().OnUnRegisterUser(name.GetText(), alias);
}

void CMainServerSIP::OnUsersContactCheck() {
    users_.ExpireBindings([this](CUserRecordSIP& account) { UnregisterAccount(account); });
}

void CMainServerSIP::OnRegistrationsSweep() {
    registrations_.Sweep();
}

bool CMainServerSIP::AddUser(const char* user, const char* password, const char* codecs) {
    return users_.AddUser(user, password, codecs) || Fail(users_.GetLastError());
}

void CMainServerSIP::RemoveUser(const char* user) {
    users_.RemoveUser(user);
}

bool CMainServerSIP::GetUserCodecList(const char* user, CSysStringA& codecs) {
    codecs.Empty();
    const CUserRecordSIP* account = users_.FindUser(user);
    if (!account) return Fail(kUnknownUser);
    account->GetCodecList(codecs);
    return true;
}

int64_t CMainServerSIP::GetUserRegisterTime(const char* user) {
    const CUserRecordSIP* account = users_.FindUser(user);
    if (!account) {
        // Fail yields a bool, so the code is set directly and -1 marks the unknown user.
        SetLastErrorCode(kUnknownUser);
        return -1;
    }
    return account->RegistrationTime();
}

bool CMainServerSIP::IsUserExist(const char* user) {
    return users_.FindUser(user) != nullptr || Fail(kUnknownUser);
}

bool CMainServerSIP::IsUserRegistered(const char* user) {
    const CUserRecordSIP* account = users_.FindUser(user);
    if (!account) return Fail(kUnknownUser);
    return account->IsRegistered();
}

bool CMainServerSIP::RegisterUserExpiry(int32_t seconds) {
    registrations_.SetExpirySetting(seconds);
    return true;
}

bool CMainServerSIP::AttachRegister(int32_t id, const char* user) {
    CUserReg* reg = registrations_.Find(static_cast<uint32_t>(id));
    if (!reg) return Fail(kRegistrationNotFound);
    // A leftover alias of that name is replaced; a real account of the same name is not removed
    // here, and AddAlias decides what happens.
    if (const CUserRecordSIP* existing = users_.FindUser(user); existing && existing->IsAlias())
        users_.RemoveUser(user);
    if (!users_.AddAlias(user, reg->DigestUserName().GetText())) return Fail(users_.GetLastError());
    reg->SetAttachedUser(user);
    return true;
}

// Settles the REGISTER waiting on a registration: AuthRegister passes true and has the digest
// checked, AcceptRegister passes false and takes the phone without it. The account is looked up by
// the registration's effective user name, so AttachRegister has to come before.
bool CMainServerSIP::DecideRegistration(int32_t id, bool checkDigest) {
    CUserReg* reg = registrations_.Find(static_cast<uint32_t>(id));
    if (!reg) return Fail(kRegistrationNotFound);
    if (!reg->HasPending()) {
        // Only challenged: nothing waits for an answer.
        reg->answered_ = true;
        return true;
    }
    CUserRecordSIP* account = users_.FindUser(reg->GetEffectiveUserName().GetText());
    if (!account) {
        SendRegisterResponse(*reg, reg->Pending(), 404, "Not Found", -1);
        reg->answered_ = true;
        return Fail(kUnknownUser);
    }
    CSysStringA password;
    account->GetPassword(password);
    // This copy stays as it is while the host's event handlers run, and OnSuccess or OnFailure
    // reads it afterwards.
    const CMsgSIP pending = reg->Pending();
    CSysStringA ip;
    int port = 0;
    SourceOf(reg->Source(), ip, port);
    if (!checkDigest || reg->PendingDigestMatches(password.GetText())) {
        const int32_t expiry = CUserRegPool::ChooseExpiry(pending, reg->ExpirySetting());
        // Answer first, bind after: if the 200 cannot be built, nothing is bound and the request
        // stays pending, so the host can decide again.
        if (!SendRegisterResponse(*reg, pending, 200, "OK", expiry)) return Fail(kResponseError);
        users_.BindRegistration(pending, *account, reg->Source(), expiry);
        Dispatcher().OnRegisterUserSuccess(account->UserName().GetText(), ip.GetText(), port,
                                           static_cast<int32_t>(reg->Id()));
        // A digest that was not checked proves nothing about the credentials, so it is not
        // reported as a success.
        if (checkDigest) OnSuccess(pending);
    } else {
        if (!SendRegisterResponse(*reg, pending, 403, "Forbidden (Bad auth)", -1))
            return Fail(kResponseError);
        Dispatcher().OnRegisterUserFailed(account->UserName().GetText(), ip.GetText(), port,
                                          static_cast<int32_t>(reg->Id()), account->IsAlias());
        OnFailure(pending);
    }
    reg->answered_ = true;
    reg->hasPending_ = false;
    return true;
}

bool CMainServerSIP::AuthRegister(int32_t reg) {
    return DecideRegistration(reg, true);
}

bool CMainServerSIP::AcceptRegister(int32_t reg) {
    return DecideRegistration(reg, false);
}

bool CMainServerSIP::RejectRegister(int32_t id, int32_t status, const char* reason) {
    CUserReg* reg = registrations_.Find(static_cast<uint32_t>(id));
    if (!reg) return Fail(kRegistrationNotFound);
    // Status and reason are replaced as a pair: 486 with an empty reason becomes 403 Forbidden.
    if (status == -1 || !reason || !*reason) {
        status = 403;
        reason = "Forbidden";
    }
    // With nothing pending no response is sent, and the registration is just marked as answered.
    if (reg->HasPending() && !SendRegisterResponse(*reg, reg->Pending(), status, reason, -1))
        return Fail(kResponseError);
    reg->answered_ = true;
    reg->hasPending_ = false;
    return true;
}
