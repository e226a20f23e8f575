#pragma once
// The local users' accounts, their aliases and their bindings.
//
// User names are case-insensitive. A binding ties an account to the phone that registered
// it: its key is the Contact user of the REGISTER that bound it and the source address
// (port, IP and connection), so later requests from that phone find the account by their
// own Contact user and source, whatever the account is called.
//
// Everything here runs on the SIP server thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/kez_string.h"
#include "runtime/runnable.h"
#include "sip/message/addr_sip.h"
#include "sip/message/request_builders.h"

class CMsgSIP;

// One account or alias. Login, password and codec list of an alias are its main
// account's.
class CUserRecordSIP final : public CUserAccountSIP {
  public:
    CUserRecordSIP(const char* userName, const char* password, const char* codecs,
                   CUserRecordSIP* mainAccount);

    // What the request builders read.
    void GetLoginName(CSysStringA& out) const override { out = Main().login_; }
    void GetPassword(CSysStringA& out) const override { out = Main().password_; }
    CAddrSIP GetAddress() const override { return address_; }
    void GetRegisteredViaHost(CSysStringA& out) const override { out = viaHost_; }
    // The Contact of the REGISTER that bound the account (empty when unbound).
    void GetRegisteredContact(CSysStringA& out) const override { out = contactHost_; }

    const CSysStringA& UserName() const { return userName_; }
    // The main account's user name (the own one for a main account).
    const CSysStringA& AccountName() const { return Main().userName_; }
    void GetCodecList(CSysStringA& out) const { out = Main().codecs_; }
    bool IsAlias() const { return main_ != nullptr; }
    CUserRecordSIP* MainAccount() const { return main_; }
    bool IsRegistered() const { return registered_; }
    // Seconds since 1970 of the registration, -1 when not registered.
    int64_t RegistrationTime() const { return registeredAt_; }
    // Seconds left of the binding as the 10-second sweep counts them, -1 when unbound.
    int32_t RemainingExpiry() const { return remaining_; }
    // The host of the REGISTER's To URI.
    const CSysStringA& RegisteredDomain() const { return domain_; }
    // The Contact user the account is bound under (empty when unbound).
    const CSysStringA& BoundContactUser() const { return boundUser_; }

  private:
    friend class CUserPool;
    const CUserRecordSIP& Main() const { return main_ ? *main_ : *this; }
    void SetRegistrationFromRequest(const CMsgSIP& request, const CAddrSIP& source, int32_t expiry);
    void SetRegistration(const CAddrSIP& source, int32_t expiry);
    void ClearRegistration();

    CUserRecordSIP* main_ = nullptr;
    std::vector<std::string> aliasNames_;  // lower-cased, main accounts only
    int32_t remaining_ = -1;
    bool registered_ = false;
    int64_t registeredAt_ = -1;
    CSysStringA viaHost_;
    CAddrSIP address_;
    CSysStringA contactHost_;  // host of the registering Contact
    CSysStringA boundUser_;
    std::string bindKey_;
    CSysStringA codecs_, userName_, login_, password_, domain_;
};

class CUserPool : public CKezRunnableUILib {
  public:
    static constexpr int32_t kTaskManagerError = 217;
    static constexpr int32_t kUnknownUser = 224;
    static constexpr int32_t kBadLength = 225;
    static constexpr int32_t kAlreadyExists = 252;
    static constexpr int32_t kAlreadyAttached = 277;

    CUserPool() = default;
    ~CUserPool() override;

    // A new main account, or a new password and codec list for an existing name.
    bool AddUser(const char* name, const char* password, const char* codecs);
    // A second name for a main account.
    bool AddAlias(const char* alias, const char* mainName);
    // Removes an account (a main account with all its aliases) without any event.
    void RemoveUser(const char* name);
    void RemoveAll();

    CUserRecordSIP* FindUser(const char* name) const;
    // The account bound under this Contact user (exact case) at this source address.
    CUserRecordSIP* FindBinding(const char* contactUser, const CAddrSIP& source) const;
    // The account `name` when it is registered from exactly this source address.
    CUserRecordSIP* FindRegisteredAt(const char* name, const CAddrSIP& source) const;

    // Records the registration of `account` from `request` and binds it under the
    // request's Contact user at `source`.
    void BindRegistration(const CMsgSIP& request, CUserRecordSIP& account, const CAddrSIP& source,
                          int32_t expiry);
    // A refresh: the same binding from `source` with a new expiry.
    void RefreshBinding(CUserRecordSIP& account, const CAddrSIP& source, int32_t expiry);
    // Ends the registration; an alias is removed once the current work item is done.
    void UnbindUser(CUserRecordSIP& account);
    // The 10-second sweep: `expired` runs for every account whose binding ran out (it is
    // expected to unregister it).
    template <class F>
    void ExpireBindings(F&& expired);

    int32_t GetLastError() const { return lastError_; }
    uint32_t Count() const { return static_cast<uint32_t>(users_.size()); }
    uint32_t BindingCount() const { return static_cast<uint32_t>(bindings_.size()); }

    static constexpr int32_t kDeferredRemoval = 101;
    void OnRunnable(int32_t id, void* pointer, uint64_t value, CKezRunnableNodeUI* node) override;

  private:
    bool Fail(int32_t code) {
        lastError_ = code;
        return false;
    }
    void Bind(CUserRecordSIP& account, const char* contactUser);
    void Unbind(CUserRecordSIP& account);
    void Destroy(const std::string& key);
    void RunDeferredRemovals();

    std::unordered_map<std::string, std::unique_ptr<CUserRecordSIP>> users_;  // lower-cased names
    std::unordered_map<std::string, CUserRecordSIP*> bindings_;
    std::vector<std::string> deferred_;
    int32_t lastError_ = 0;
    bool bound_ = false;
};

template <class F>
void CUserPool::ExpireBindings(F&& expired) {
    std::vector<CUserRecordSIP*> due;
    for (auto& [key, account] : bindings_) {
        if (account->remaining_ < -10) {
            due.push_back(account);
        } else {
            account->remaining_ -= 10;
        }
    }
    // Unregistering edits the table, so it runs after the pass.
    for (CUserRecordSIP* account : due) expired(*account);
}
