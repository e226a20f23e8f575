#pragma once
// The REGISTER transactions of phones in progress, one record per Call-ID, with the
// nonces each record issued and the REGISTER that waits for the host's decision.
//
// A nonce is used once: it is consumed when a REGISTER carrying it is taken for the
// host's decision or an un-REGISTER with it is verified. It lives a bounded time and is
// good only from the IP address that was challenged with it (not the port, which a NAT
// may change between the challenge and the retry). The table of records is capped, so a
// flood of fresh Call-IDs cannot grow it.
//
// Everything here runs on the SIP server thread only.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/kez_string.h"
#include "sip/message/addr_sip.h"
#include "sip/message/msg_sip.h"

class CUserReg {
  public:
    // The nonces kept per record; a new one beyond this drops the oldest.
    static constexpr std::size_t kNonceListSize = 31;

    enum class NonceState { kValid, kUnknown, kStale };

    CUserReg(uint32_t id, const char* callId);

    uint32_t Id() const { return id_; }
    const CSysStringA& CallId() const { return callId_; }
    const CAddrSIP& Source() const { return source_; }
    const CSysStringA& LocalTag() const { return localTag_; }
    bool IsAnswered() const { return answered_; }
    bool HasPending() const { return hasPending_; }
    const CMsgSIP& Pending() const { return pending_; }
    int32_t ExpirySetting() const { return expirySetting_; }
    // The attached user name when set, else the digest user name of the pending REGISTER.
    const CSysStringA& GetEffectiveUserName() const {
        return attachedUser_.IsEmpty() ? username_ : attachedUser_;
    }
    const CSysStringA& DigestUserName() const { return username_; }
    void SetAttachedUser(const char* name) { attachedUser_.AssignText(name); }
    // The response the pending REGISTER's credentials must carry with this password.
    bool PendingDigestMatches(const char* password) const;

    // A fresh nonce for a challenge to `source`, issued at `nowMs`.
    void IssueNonce(const CSysStringA& nonce, const CAddrSIP& source, uint64_t nowMs);
    // Whether `nonce` may be used by a request from `source` at `nowMs` (a nonce we issued
    // but that was used, has expired or was issued to another address is stale).
    NonceState CheckNonce(const char* nonce, const CAddrSIP& source, uint64_t nowMs,
                          uint64_t lifetimeMs) const;
    void ConsumeNonce(const char* nonce);
    std::size_t NonceCount() const { return nonces_.size(); }

  private:
    friend class CUserRegPool;
    friend class CMainServerSIP;
    struct Nonce {
        CSysStringA text;
        std::string ip;
        uint64_t issuedMs = 0;
        bool used = false;
    };

    uint32_t id_;
    CSysStringA callId_;
    CAddrSIP source_;
    int32_t expirySetting_ = 30;
    std::deque<Nonce> nonces_;
    CSysStringA localTag_;
    bool answered_ = false;
    CSysStringA attachedUser_;
    bool hasPending_ = false;
    CMsgSIP pending_;
    CSysStringA nonce_, uri_, realm_, username_, response_;
};

class CUserRegPool {
  public:
    static constexpr uint32_t kDefaultLimit = 4096;
    static constexpr uint64_t kDefaultNonceLifetimeMs = 60000;

    CUserRegPool();

    // The record of the REGISTER's Call-ID, created when absent; null when the table is
    // full and the Call-ID is new.
    CUserReg* FindOrCreate(const char* callId);
    CUserReg* Find(uint32_t id) const;
    void SetExpirySetting(int32_t seconds) { expirySetting_ = seconds; }
    int32_t ExpirySetting() const { return expirySetting_; }
    // The expiry a 200 grants: 30 s without an Expires header, else the setting unless it
    // is -1 (then the client's own value).
    static int32_t ChooseExpiry(const CMsgSIP& request, int32_t setting);
    // The 60-second sweep: answered records go, every other one is marked answered (so a
    // REGISTER the host never decides on goes at the second sweep).
    void Sweep();
    void Clear();

    void SetLimit(uint32_t limit) { limit_ = limit ? limit : 1; }
    uint32_t Limit() const { return limit_; }
    void SetNonceLifetimeMs(uint64_t ms) { nonceLifetimeMs_ = ms; }
    uint64_t NonceLifetimeMs() const { return nonceLifetimeMs_; }
    uint32_t Count() const { return static_cast<uint32_t>(byId_.size()); }
    uint64_t DroppedCount() const { return dropped_; }

  private:
    uint32_t NextId();

    std::unordered_map<uint32_t, std::unique_ptr<CUserReg>> byId_;
    std::unordered_map<std::string, CUserReg*> byCallId_;
    uint32_t counter_ = 0;
    int32_t expirySetting_ = 30;
    uint32_t limit_ = kDefaultLimit;
    uint64_t nonceLifetimeMs_ = kDefaultNonceLifetimeMs;
    uint64_t dropped_ = 0;
};
