/*
 * Watches SIP messages for three patterns: requests addressed to a foreign domain, too many
 * messages from one source within a second, and repeated failures from one source. The last two
 * work alike: Take finds or adds the sender's counter, a windowStart of -1 means that no window is
 * open, and reaching the threshold clears the counter and then reports. A threshold of 0 or
 * 0xFFFFFFFF turns either of them off.
 */
#include "sip/core/attack_detection.h"

#include "sip/message/sip_headers.h"

namespace {

struct SourceInfo {
    CSysStringA ip;
    int port = 0;
    int type = 0;
};

SourceInfo SourceOf(const CMsgSIP& msg) {
    SourceInfo s;
    CAddrSIP peer;
    msg.GetPeer(peer);
    peer.GetPeerInfo(s.ip, s.port, s.type);
    return s;
}

CSysStringA MethodOf(const CMsgSIP& msg) {
    CSysStringA method;
    msg.GetMethod(method);
    return method;
}

void ResetCounter(CAttackCounterSIP& c) {
    c.count = 0;
    c.windowStart = -1;
}

}  // namespace

// ---- the counter table ----

CAttackCounterSIP* CAttackCounterTableSIP::Take(const CMsgSIP& msg) {
    CAddrSIP peer;
    msg.GetPeer(peer);
    CSysStringA key;
    peer.GetKey(key);
    if (key.IsEmpty()) return nullptr;
    // Known sources are looked up before the limit is tested, so a full table goes on counting
    // them and turns away only new ones. Callers skip the message on null.
    if (CAttackCounterSIP* c = table_.Find(key)) return c;
    if (table_.GetCount() >= limit_) return nullptr;
    if (!table_.Insert(key, CAttackCounterSIP{})) return nullptr;
    return table_.Find(key);
}

void CAttackCounterTableSIP::Remove(const CMsgSIP& msg) {
    CAddrSIP peer;
    msg.GetPeer(peer);
    CSysStringA key;
    peer.GetKey(key);
    if (!key.IsEmpty()) table_.Remove(key);
}

// A counter goes in two passes: one sweep marks it, and the next removes it unless a message from
// that source cleared the mark in between.
void CAttackCounterTableSIP::Sweep() {
    auto cursor = table_.GetStartPosition();
    while (auto* node = table_.GetNext(cursor)) {
        if (node->value.sweepMark) {
            const CSysStringA key = node->key;
            table_.Remove(key);
        } else {
            node->value.sweepMark = true;
        }
    }
}

// ---- scans ----

bool CAttackScanSIP::SetDomain(const char* domain) {
    domain_.AssignText(domain);
    return true;
}

bool CAttackScanSIP::Check(const CMsgSIP& request) {
    if (domain_.IsEmpty()) return false;
    CSysStringA to, host;
    int port = 0;
    request.GetTo(to);
    // A To that is missing, cannot be parsed or has no host is reported like a foreign one. The
    // port is not compared.
    if (!to.IsEmpty() && ParseUriHostPortSIP(to.GetText(), host, port) && !host.IsEmpty() &&
        host.EqualsNoCase(domain_.GetText()))
        return false;
    const SourceInfo s = SourceOf(request);
    ReportScan(MethodOf(request).GetText(), s.ip.GetText(), s.port, s.type);
    return true;
}

// ---- floods ----

bool CAttackFloodSIP::Configure(uint32_t limit) {
    table_.Clear();
    on_ = limit != 0 && limit != 0xFFFFFFFF;
    limit_ = on_ ? limit : 0;
    return true;
}

void CAttackFloodSIP::OnMessage(const CMsgSIP& msg) {
    if (!on_) return;
    CAttackCounterSIP* c = table_.Take(msg);
    if (!c) return;
    c->sweepMark = false;
    const auto now = static_cast<int64_t>(clock_.NowMs());
    if (c->windowStart < 0) {
        c->windowStart = now;
        c->count += 1;
        return;
    }
    // With a limit of 3, messages at 0, 200 and 400 ms report on the third. If the third comes at
    // 1300 ms instead, it only clears the counter, and the message after it opens a new window.
    if (now - c->windowStart > 1000) {
        ResetCounter(*c);
        return;
    }
    c->count += 1;
    if (c->count >= limit_) {
        ResetCounter(*c);
        const SourceInfo s = SourceOf(msg);
        ReportFlood(s.ip.GetText(), s.port, s.type);
    }
}

// ---- password guessing ----

bool CAttackBruteForceSIP::Configure(uint32_t count, int32_t intervalSeconds) {
    if (intervalSeconds == 0) {
        intervalMs_ = 1000;
    } else if (intervalSeconds == -1) {
        intervalMs_ = kNoWindow;
    } else {
        // Multiplied in 64 bits so that a long interval does not wrap, then held one below
        // kNoWindow so that it is not mistaken for having no window.
        const uint64_t ms = static_cast<uint64_t>(static_cast<uint32_t>(intervalSeconds)) * 1000u;
        intervalMs_ = ms >= kNoWindow ? kNoWindow - 1 : static_cast<uint32_t>(ms);
    }
    table_.Clear();
    on_ = count != 0 && count != 0xFFFFFFFF;
    failures_ = on_ ? count : 0;
    return true;
}

void CAttackBruteForceSIP::OnFailure(const CMsgSIP& request) {
    if (!on_) return;
    CAttackCounterSIP* c = table_.Take(request);
    if (!c) return;
    c->sweepMark = false;
    const auto now = static_cast<int64_t>(clock_.NowMs());
    // Without a window, failures add up however far apart they are, until a report, a success or a
    // sweep ends the count.
    if (intervalMs_ != kNoWindow) {
        if (c->windowStart < 0) {
            c->windowStart = now;
            c->count += 1;
            return;
        }
        if (now - c->windowStart > static_cast<int64_t>(intervalMs_)) {
            ResetCounter(*c);
            return;
        }
    }
    c->count += 1;
    if (c->count >= failures_) {
        // Saved for the report, because the reset sets the count to zero.
        const uint32_t failures = c->count;
        ResetCounter(*c);
        const SourceInfo s = SourceOf(request);
        ReportBruteForce(MethodOf(request).GetText(), failures, s.ip.GetText(), s.port, s.type);
    }
}

void CAttackBruteForceSIP::OnSuccess(const CMsgSIP& request) {
    if (on_) table_.Remove(request);
}
