/*
 * Keeps the SIP accounts and finds them by name or by where they registered. users_ owns the
 * records under lower-cased names; bindings_ points into it under the Contact user and source
 * address, so a record must be unbound before it is erased. An alias points to its main account,
 * and the main account lists its aliases' keys, so either can be removed without leaving a
 * dangling link. Registering and refreshing both unbind, update the record and bind again.
 * Unregistering an alias also removes it, by a runnable posted to the bound thread.
 */
#include "sip/core/user_pool.h"

#include <algorithm>
#include <cctype>

#include "runtime/string_list.h"
#include "sip/message/msg_sip.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"

namespace {

std::string Lower(const char* text) {
    std::string out = text ? text : "";
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which a plain char above 127 can have.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool Empty(const char* text) {
    return !text || !*text;
}

}  // namespace

// ---- accounts ----

CUserRecordSIP::CUserRecordSIP(const char* userName, const char* password, const char* codecs,
                               CUserRecordSIP* mainAccount)
    : main_(mainAccount) {
    userName_.AssignText(userName);
    // An alias keeps only its own name; login, password and codecs stay empty in its record and
    // are held by the main account.
    if (!main_) {
        login_.AssignText(userName);
        password_.AssignText(password);
        codecs_.AssignText(codecs);
    }
    viaHost_.AssignText("0.0.0.0");
}

void CUserRecordSIP::SetRegistrationFromRequest(const CMsgSIP& request, const CAddrSIP& source,
                                                int32_t expiry) {
    SetRegistration(source, expiry);
    // SetRegistration sets the time only when there is none, so this line makes a full
    // registration restart it, while a refresh keeps the first time.
    registeredAt_ = GetUnixTimeSIP();
    CSysStringList vias;
    request.GetVias(vias);
    // Reset first, so that a request without a usable Via does not leave the host of an earlier
    // registration. The first Via is the one added by the hop nearest to us; its port is not kept.
    viaHost_.AssignText("0.0.0.0");
    if (vias.GetCount() > 0) {
        CSysStringA top, host;
        int port = 0;
        vias.GetAtIndex(0, top);
        if (GetViaSentBySIP(top.GetText(), host, port) && !host.IsEmpty()) viaHost_ = host;
    }
    request.GetToHost(domain_);
    // Requests to the phone name it by the host of its registered Contact.
    CSysStringA contact;
    int port = 0;
    contactHost_.Empty();
    if (request.GetContact(contact)) ParseUriHostPortSIP(contact.GetText(), contactHost_, port);
}

void CUserRecordSIP::SetRegistration(const CAddrSIP& source, int32_t expiry) {
    registered_ = true;
    remaining_ = expiry;
    // A negative time means not registered, the state ClearRegistration restores.
    if (registeredAt_ < 0) registeredAt_ = GetUnixTimeSIP();
    address_ = CAddrSIP(source.GetPeerHandle());
}

void CUserRecordSIP::ClearRegistration() {
    remaining_ = -1;
    registered_ = false;
    registeredAt_ = -1;
    address_ = CAddrSIP();
    contactHost_.Empty();
}

// ---- the pool ----

CUserPool::~CUserPool() {
    // Detached before the records go, so that no deferred removal is delivered to a pool being
    // torn down.
    DetachThread();
    RemoveAll();
}

bool CUserPool::AddUser(const char* name, const char* password, const char* codecs) {
    // The first call binds the pool to the calling thread, which from then on runs the deferred
    // removals.
    if (!bound_) {
        if (!AttachToCurrentThread()) return Fail(kTaskManagerError);
        bound_ = true;
    }
    if (Empty(name)) return Fail(kBadLength);
    const std::string key = Lower(name);
    // Adding a known name updates it: with "bob" present, adding "Bob" changes the password and
    // codecs of "bob". If the name is an alias, its main account is changed.
    if (auto it = users_.find(key); it != users_.end()) {
        CUserRecordSIP& account = *it->second;
        CUserRecordSIP& main = account.main_ ? *account.main_ : account;
        main.password_.AssignText(password);
        main.codecs_.AssignText(codecs);
        return true;
    }
    users_.emplace(key, std::make_unique<CUserRecordSIP>(name, password, codecs, nullptr));
    return true;
}

bool CUserPool::AddAlias(const char* alias, const char* mainName) {
    if (Empty(alias) || Empty(mainName)) return Fail(kAlreadyExists);
    CUserRecordSIP* main = FindUser(mainName);
    if (!main) return Fail(kUnknownUser);
    // An alias of an alias is refused, so main_ is never more than one step away and AddUser need
    // not follow a chain.
    if (main->IsAlias()) return Fail(kAlreadyAttached);
    const std::string key = Lower(alias);
    if (users_.count(key)) return Fail(kAlreadyExists);
    users_.emplace(key, std::make_unique<CUserRecordSIP>(alias, "", "", main));
    main->aliasNames_.push_back(key);
    return true;
}

void CUserPool::RemoveUser(const char* name) {
    auto it = users_.find(Lower(name));
    if (it == users_.end()) return;
    CUserRecordSIP& account = *it->second;
    if (!account.IsAlias()) {
        // Destroy takes each alias out of aliasNames_, so the loop must run over a copy.
        const std::vector<std::string> aliases = account.aliasNames_;
        for (const std::string& alias : aliases) Destroy(alias);
    }
    Destroy(it->first);
}

void CUserPool::RemoveAll() {
    // The bindings go before the users because they hold plain pointers to the records.
    bindings_.clear();
    deferred_.clear();
    users_.clear();
}

void CUserPool::Destroy(const std::string& key) {
    auto it = users_.find(key);
    if (it == users_.end()) return;
    CUserRecordSIP& account = *it->second;
    // Must precede the erase, or bindings_ would keep a pointer to a freed record.
    Unbind(account);
    if (CUserRecordSIP* main = account.main_) {
        auto& names = main->aliasNames_;
        names.erase(std::remove(names.begin(), names.end(), key), names.end());
    }
    // RemoveUser passes the map's own key by reference, so key must not be used after this erase.
    users_.erase(it);
}

CUserRecordSIP* CUserPool::FindUser(const char* name) const {
    if (Empty(name)) return nullptr;
    auto it = users_.find(Lower(name));
    return it == users_.end() ? nullptr : it->second.get();
}

CUserRecordSIP* CUserPool::FindBinding(const char* contactUser, const CAddrSIP& source) const {
    if (Empty(contactUser) || bindings_.empty()) return nullptr;
    CSysStringA address;
    source.GetKey(address);
    if (address.IsEmpty()) return nullptr;
    // The Contact user is compared with its case as sent, unlike account names. For user "bob" the
    // key is "bob:" followed by the address key, built just as in Bind.
    auto it = bindings_.find(std::string(contactUser) + ":" + address.GetText());
    return it == bindings_.end() ? nullptr : it->second;
}

CUserRecordSIP* CUserPool::FindRegisteredAt(const char* name, const CAddrSIP& source) const {
    CUserRecordSIP* account = Empty(name) ? nullptr : FindUser(name);
    if (!account || !account->IsRegistered()) return nullptr;
    CSysStringA from, registered;
    source.GetKey(from);
    account->address_.GetKey(registered);
    // An empty key never matches, so two unknown addresses do not count as the same one.
    return !from.IsEmpty() && from.EqualsString(registered) ? account : nullptr;
}

void CUserPool::Bind(CUserRecordSIP& account, const char* contactUser) {
    CSysStringA address;
    // The key uses the address stored in the account, so the registration must be set before this
    // is called.
    account.address_.GetKey(address);
    if (Empty(contactUser) || address.IsEmpty()) return;
    std::string key = std::string(contactUser) + ":" + address.GetText();
    // Another account already bound under this key keeps it.
    if (!bindings_.emplace(key, &account).second) return;
    account.bindKey_ = std::move(key);
    account.boundUser_.AssignText(contactUser);
}

void CUserPool::Unbind(CUserRecordSIP& account) {
    if (!account.bindKey_.empty()) {
        auto it = bindings_.find(account.bindKey_);
        // The entry is erased only if it still points to this account. boundUser_ is left alone,
        // since RefreshBinding needs it afterwards.
        if (it != bindings_.end() && it->second == &account) bindings_.erase(it);
    }
    account.bindKey_.clear();
}

void CUserPool::BindRegistration(const CMsgSIP& request, CUserRecordSIP& account, const CAddrSIP& source,
                                 int32_t expiry) {
    // The old binding goes first, while bindKey_ still names it; the new one is made last, from
    // the new address.
    Unbind(account);
    account.SetRegistrationFromRequest(request, source, expiry);
    CSysStringA contactUser;
    request.GetContactUser(contactUser);
    Bind(account, contactUser.GetText());
}

void CUserPool::RefreshBinding(CUserRecordSIP& account, const CAddrSIP& source, int32_t expiry) {
    // A copy, because Bind assigns boundUser_ from the text it is given and must not read from the
    // string it is writing.
    const CSysStringA contactUser = account.boundUser_;
    Unbind(account);
    account.SetRegistration(source, expiry);
    Bind(account, contactUser.GetText());
}

void CUserPool::UnbindUser(CUserRecordSIP& account) {
    Unbind(account);
    account.boundUser_.Empty();
    account.ClearRegistration();
    if (!account.IsAlias()) return;
    // The name is queued rather than a pointer, as the record may be gone by the time the removal
    // runs. If the post fails, the alias is destroyed before this method returns, and account must
    // not be used after that.
    deferred_.push_back(Lower(account.UserName().GetText()));
    // Removed after the current work item, so that the event raised now still sees it.
    if (!PostRunnable(kDeferredRemoval, nullptr, 0, nullptr)) RunDeferredRemovals();
}

void CUserPool::OnRunnable(int32_t id, void*, uint64_t, CKezRunnableNodeUI*) {
    if (id == kDeferredRemoval) RunDeferredRemovals();
}

void CUserPool::RunDeferredRemovals() {
    // One run empties the whole list, so runnables posted for further names find nothing left. A
    // name queued twice does no harm, since RemoveUser ignores an unknown one.
    while (!deferred_.empty()) {
        const std::string name = deferred_.back();
        deferred_.pop_back();
        RemoveUser(name.c_str());
    }
}
