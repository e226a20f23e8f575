#include "sip/core/notify_pool.h"

#include <atomic>

#include "sip/message/addr_sip.h"
#include "sip/message/request_builders.h"
#include "sip/message/sip_identifiers.h"

namespace {

// NOTIFY ids: seeded once from the random generator, +1 per NOTIFY; 0 and the
// all-ones value are skipped.
std::atomic<uint32_t> gNotifyIds{0};
std::atomic<bool> gNotifySeeded{false};

int32_t NextNotifyId() {
    bool expected = false;
    if (gNotifySeeded.compare_exchange_strong(expected, true)) {
        uint32_t seed = RandomUInt31SIP() & 0xFFFFu;
        if (seed == 0) seed = 1742;
        gNotifyIds = seed;
        return static_cast<int32_t>(seed);
    }
    for (;;) {
        const uint32_t id = ++gNotifyIds;
        if (id != 0 && id != 0xFFFFFFFFu && static_cast<int32_t>(id) > 0) return static_cast<int32_t>(id);
        gNotifyIds = 0;
    }
}

}  // namespace

struct CNotifyPoolSIP::Notify {
    int32_t id = 0;
    CSysStringA callId;
    CMsgSIP stored;
    int32_t counter = -2;
    bool silenced = false;  // a provisional answer came: no more resends
};

CNotifyPoolSIP::CNotifyPoolSIP(COutOfDialogHostSIP& host) : host_(host) {}
CNotifyPoolSIP::~CNotifyPoolSIP() = default;

void CNotifyPoolSIP::SetCustomHeaders(const CSysStringList& names, const CSysStringList& values) {
    headers_.Replace(CCustomHeaderTableSIP::kKindNotify, names, values);
}

int32_t CNotifyPoolSIP::Send(const char* requestUri, const char* from, const char* to, const CMsgSIP& work) {
    auto notify = std::make_unique<Notify>();
    Notify& n = *notify;
    n.id = NextNotifyId();
    NewCallIdSIP(n.callId);
    CSysStringA cseq;
    // No Event header, an empty Subscription-State and no body: what else the NOTIFY
    // says comes from the custom headers.
    const int32_t id = n.id;
    // One that cannot be built is never sent, so nothing waits for it.
    if (!BuildNotifySIP(headers_, n.callId.GetText(), "", from ? from : "", to ? to : "",
                        requestUri ? requestUri : "", "", "", "", cseq, n.stored))
        return id;
    n.stored.SetPeerFrom(work);
    host_.SendOutOfDialog(n.stored);
    n.counter = -2;
    notifies_[n.callId.GetText()] = std::move(notify);
    return id;
}

bool CNotifyPoolSIP::OnResponse(const CMsgSIP& response) {
    CSysStringA callId;
    response.GetCallId(callId);
    auto it = notifies_.find(callId.GetText());
    if (it == notifies_.end()) return false;
    Notify& n = *it->second;
    // A provisional answer only ends the resending; the NOTIFY waits for its final
    // answer or the time-out, so that it ends in exactly one outcome.
    if (response.IsProvisional()) {
        n.silenced = true;
        return true;
    }
    const int32_t id = n.id;
    const int32_t status = response.GetStatusCode();
    CSysStringA reason;
    response.GetReasonPhrase(reason);
    notifies_.erase(it);
    if (status >= 200 && status <= 299) {
        host_.OnSendNotifySuccess(id);
    } else {
        host_.OnSendNotifyFailed(id, status, reason.GetText());
    }
    return true;
}

void CNotifyPoolSIP::OnTick() {
    for (auto it = notifies_.begin(); it != notifies_.end();) {
        Notify& n = *it->second;
        if (n.counter < kGiveUpCounter) {
            if (!n.silenced) host_.SendOutOfDialog(n.stored);
            n.counter += 2;
            ++it;
            continue;
        }
        const int32_t id = n.id;
        it = notifies_.erase(it);
        host_.OnSendNotifyFailed(id, 408, "Request Timeout");
    }
}

// ---- digits by SIP INFO ----

bool ParseInfoDigitSIP(const char* body, int& code) {
    if (!body) return false;
    CSysStringA text(body);
    text.MakeLower();
    text.RemoveChar(' ');
    text.RemoveChar('\t');
    const int start = text.Find("signal=");
    if (start < 0) return false;
    const int valueAt = start + 7;
    const int end = text.Find("\r\n", valueAt);
    // A value without a line end after it is not taken.
    if (end < 0) return false;
    const CSysStringA value = text.Mid(valueAt, end - valueAt);
    return ParseDigitDTMFSIP(value.GetText(), code);
}

void CDetectDigitINFO::OnInfo(const CMsgSIP& info, int32_t call, bool enabled) {
    CSysStringA cseq, callId;
    if (!info.GetCSeq(cseq) || cseq.IsEmpty()) return;
    info.GetCallId(callId);
    std::string key(callId.GetText());
    key += cseq.GetText();
    // A retransmitted INFO carries the same CSeq: its digit was reported already.
    if (!seen_.emplace(std::move(key), false).second) return;
    CSysStringA body;
    info.GetBody(body);
    int code = -1;
    if (!ParseInfoDigitSIP(body.GetText(), code)) return;
    host_.OnInfoDigit(call, code, enabled);
}

void CDetectDigitINFO::Sweep() {
    for (auto it = seen_.begin(); it != seen_.end();) {
        if (it->second) {
            it = seen_.erase(it);
        } else {
            it->second = true;
            ++it;
        }
    }
}
