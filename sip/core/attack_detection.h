#pragma once
// The three detectors that guard the server: scans (a request whose To host is not the
// configured domain is dropped unanswered and reported), floods (a source that sends
// the limit's number of requests within one second is reported) and password guessing
// (a source whose authentication fails the configured number of times within the
// interval is reported). Only the scan check changes what the server does.
//
// A source is the text key of the sender's address (port, lower-cased IP, connection),
// so one IP behind two ports is two sources. The counter tables are swept in two passes
// (every counter not touched between two sweeps goes) and capped: a full table counts no
// new source until a sweep frees room, so spoofed sources cannot grow it.
//
// All three run on the SIP server thread.

#include <cstdint>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "sip/core/server_tick.h"
#include "sip/message/msg_sip.h"

struct CAttackCounterSIP {
    bool sweepMark = false;
    uint32_t count = 0;
    int64_t windowStart = -1;  // tick count in ms, -1 while no window is open
};

// The counter table both counting detectors share.
class CAttackCounterTableSIP {
  public:
    static constexpr uint32_t kBuckets = 2048;
    static constexpr uint32_t kDefaultLimit = 65536;

    // The counter of the message's source, made when absent and the table has room; null
    // for a message without a sender and for a new source of a full table.
    CAttackCounterSIP* Take(const CMsgSIP& msg);
    void Remove(const CMsgSIP& msg);
    // Removes every counter still marked, marks the others.
    void Sweep();
    void Clear() { table_.RemoveAll(); }
    uint32_t Count() const { return table_.GetCount(); }
    void SetLimit(uint32_t limit) { limit_ = limit; }
    uint32_t Limit() const { return limit_; }

  private:
    CKezHash<CSysStringA, CAttackCounterSIP> table_{kBuckets};
    uint32_t limit_ = kDefaultLimit;
};

class CAttackScanSIP {
  public:
    virtual ~CAttackScanSIP() = default;
    // An empty domain switches the check off. Always true.
    bool SetDomain(const char* domain);
    const CSysStringA& Domain() const { return domain_; }
    // True for a scan (reported; the caller drops the request unanswered).
    bool Check(const CMsgSIP& request);

  protected:
    virtual void ReportScan(const char* method, const char* ip, int32_t port, int32_t addressType) = 0;

  private:
    CSysStringA domain_;
};

class CAttackFloodSIP {
  public:
    explicit CAttackFloodSIP(const CCoreClockSIP& clock) : clock_(clock) {}
    virtual ~CAttackFloodSIP() = default;
    // 0 or all ones switches detection off and drops the counters; any other limit
    // starts over with an empty table. Always true.
    bool Configure(uint32_t limit);
    bool IsOn() const { return on_; }
    void OnMessage(const CMsgSIP& msg);
    void Sweep() { table_.Sweep(); }
    CAttackCounterTableSIP& FloodTable() { return table_; }

  protected:
    virtual void ReportFlood(const char* ip, int32_t port, int32_t addressType) = 0;

  private:
    const CCoreClockSIP& clock_;
    CAttackCounterTableSIP table_;
    uint32_t limit_ = 0;
    bool on_ = false;
};

class CAttackBruteForceSIP {
  public:
    static constexpr uint32_t kNoWindow = 0xFFFFFFFF;

    explicit CAttackBruteForceSIP(const CCoreClockSIP& clock) : clock_(clock) {}
    virtual ~CAttackBruteForceSIP() = default;
    // Interval 0 is taken as one second, -1 as no window (failures count for ever);
    // a count of 0 or -1 switches detection off. Always true.
    bool Configure(uint32_t count, int32_t intervalSeconds);
    bool IsOn() const { return on_; }
    uint32_t IntervalMs() const { return intervalMs_; }
    // A request from the source failed authentication, or passed it.
    void OnFailure(const CMsgSIP& request);
    void OnSuccess(const CMsgSIP& request);
    void Sweep() { table_.Sweep(); }
    CAttackCounterTableSIP& BruteForceTable() { return table_; }

  protected:
    virtual void ReportBruteForce(const char* method, uint32_t failures, const char* ip, int32_t port,
                                  int32_t addressType) = 0;

  private:
    const CCoreClockSIP& clock_;
    CAttackCounterTableSIP table_;
    uint32_t failures_ = 0;
    uint32_t intervalMs_ = 1000;
    bool on_ = false;
};
