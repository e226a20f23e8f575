/*
 * Tracks registering phones, one record per Call-ID; a record remembers the nonces it issued and
 * can test a waiting REGISTER's digest against a password. The pool owns the records in the map by
 * id, while the map by Call-ID holds plain pointers to the same objects, so an entry has to enter
 * and leave both together. A nonce goes through IssueNonce, CheckNonce and ConsumeNonce in that
 * order; the check alone does not use it up.
 */
#include "sip/core/user_reg_pool.h"

#include <cstring>

#include "sip/core/digest_auth.h"
#include "sip/message/sip_identifiers.h"

namespace {

std::string SourceIp(const CAddrSIP& source) {
    CSysStringA ip;
    int port = 0;
    source.GetAddr(ip, port);
    return ip.GetText();
}

}  // namespace

CUserReg::CUserReg(uint32_t id, const char* callId) : id_(id) {
    callId_.AssignText(callId);
    NewRequestTagSIP(localTag_);
}

bool CUserReg::PendingDigestMatches(const char* password) const {
    // An empty stored or computed digest counts as a mismatch, so two empty strings cannot pass as
    // equal.
    if (!hasPending_ || response_.IsEmpty()) return false;
    const CSysStringA expected = VerifyDigestSIP(username_.GetText(), password, "REGISTER", uri_.GetText(),
                                                 realm_.GetText(), nonce_.GetText());
    return !expected.IsEmpty() && std::strcmp(expected.GetText(), response_.GetText()) == 0;
}

void CUserReg::IssueNonce(const CSysStringA& nonce, const CAddrSIP& source, uint64_t nowMs) {
    if (nonces_.size() >= kNonceListSize) nonces_.pop_front();
    nonces_.push_back(Nonce{nonce, SourceIp(source), nowMs, false});
}

CUserReg::NonceState CUserReg::CheckNonce(const char* nonce, const CAddrSIP& source, uint64_t nowMs,
                                          uint64_t lifetimeMs) const {
    if (!nonce || !*nonce) return NonceState::kUnknown;
    for (const Nonce& n : nonces_) {
        if (std::strcmp(n.text.GetText(), nonce) != 0) continue;
        // With a lifetime of 60000, a nonce issued at 1000 is still valid at 61000 and stale at
        // 61001.
        if (n.used || nowMs - n.issuedMs > lifetimeMs || n.ip != SourceIp(source)) return NonceState::kStale;
        return NonceState::kValid;
    }
    return NonceState::kUnknown;
}

void CUserReg::ConsumeNonce(const char* nonce) {
    for (Nonce& n : nonces_)
        if (std::strcmp(n.text.GetText(), nonce) == 0) n.used = true;
}

CUserRegPool::CUserRegPool() {
    counter_ = RandomUInt31SIP() & 0xFFFF;
    if (counter_ == 0) counter_ = 100;
}

uint32_t CUserRegPool::NextId() {
    // Neither 0 nor the all-ones value is ever issued.
    ++counter_;
    // After 0xFFFFFFFE the increment gives 0xFFFFFFFF, which turns into 0 and then 1, so the next
    // id is 1.
    if (counter_ == 0xFFFFFFFF) counter_ = 0;
    if (counter_ == 0) counter_ = 1;
    return counter_;
}

CUserReg* CUserRegPool::FindOrCreate(const char* callId) {
    const std::string key = callId ? callId : "";
    if (auto it = byCallId_.find(key); it != byCallId_.end()) return it->second;
    if (byId_.size() >= limit_) {
        ++dropped_;
        return nullptr;
    }
    uint32_t id = NextId();
    while (byId_.count(id)) id = NextId();
    auto reg = std::make_unique<CUserReg>(id, key.c_str());
    CUserReg* raw = reg.get();
    byId_.emplace(id, std::move(reg));
    byCallId_.emplace(key, raw);
    return raw;
}

CUserReg* CUserRegPool::Find(uint32_t id) const {
    auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : it->second.get();
}

int32_t CUserRegPool::ChooseExpiry(const CMsgSIP& request, int32_t setting) {
    const int client = request.GetExpires();
    // A client asking for 3600 gets 60 under a setting of 60, and 3600 under -1.
    if (client < 0) return 30;
    return setting == -1 ? client : setting;
}

void CUserRegPool::Sweep() {
    for (auto it = byId_.begin(); it != byId_.end();) {
        CUserReg& reg = *it->second;
        if (reg.answered_) {
            // The key is read from the record, so this erase comes before the one that destroys
            // it.
            byCallId_.erase(reg.callId_.GetText());
            it = byId_.erase(it);
        } else {
            reg.answered_ = true;
            ++it;
        }
    }
}

void CUserRegPool::Clear() {
    byCallId_.clear();
    byId_.clear();
}
