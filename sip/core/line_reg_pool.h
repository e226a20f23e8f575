#pragma once
// Registration of lines with their upstream servers: REGISTER with digest
// authentication, retransmission on the 2-second step, re-registration shortly before the
// granted expiry, keep-alives on registered connections, and an event for every step.
//
// A REGISTER transaction answers one challenge with credentials; a second challenge is
// final unless it says stale=true, which earns one more try on the new nonce. So a wrong
// password fails once instead of looping at round-trip speed.
//
// Times are values of the registration clock: seconds that grow by 2 after every
// 2-second pass over the registrations. The clock and the CSeq counter of all REGISTERs
// are process-wide; only the SIP server thread uses them.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/kez_string.h"
#include "sip/core/digest_auth.h"
#include "sip/message/addr_sip.h"
#include "sip/message/msg_sip.h"

class CLineTableSIP;
class CServerDispatcherSIP;
class CSocketServiceSIP;

class CLineReg : public CDigestAuth {
  public:
    static constexpr int32_t kKindTransaction = 102;
    static constexpr int32_t kKindReRegister = 103;

    CLineReg(int32_t line, CSocketServiceSIP& socket);

    int32_t LineId() const { return line_; }
    const CSysStringA& CallId() const { return callId_; }
    bool IsRegistered() const { return registered_; }
    bool IsRegistering() const { return registering_; }
    const CAddrSIP& Server() const { return server_; }
    int32_t Expiry() const { return expiry_; }
    // The timer, for tests: armed, its kind, deadline and next retransmission.
    bool IsArmed() const { return active_; }
    int32_t TimerKind() const { return kind_; }
    int64_t Deadline() const { return deadline_; }

  private:
    friend class CLineRegPool;
    bool Start(int32_t expiry, const char* login, const char* password, const char* addressOfRecord,
               const CMsgSIP& prepared);
    bool StartUnregister(const char* login, const char* password, const char* addressOfRecord,
                         const CMsgSIP& prepared);
    bool SendRegister();
    // Sends a fresh REGISTER (an un-REGISTER with `registering` false) and arms its
    // retransmission and time-out.
    bool BeginTransaction(int32_t expiry, bool registering);
    bool BuildRegister(int32_t expiry, const char* authorization, const char* proxyAuthorization,
                       CMsgSIP& msg);
    void Send(CMsgSIP& msg);
    void Arm(int32_t kind, int32_t interval, int32_t deadline);
    void Stop() { active_ = false; }

    CSocketServiceSIP& socket_;
    // The timer.
    bool active_ = false;
    int32_t interval_ = -1;
    int64_t next_ = 0;
    int64_t deadline_ = 0;
    int32_t kind_ = kKindTransaction;
    CMsgSIP stored_;

    int32_t line_;
    CSysStringA addressOfRecord_, login_, password_;
    bool registering_ = true;
    bool registered_ = false;
    bool tryingRegister_ = false;
    bool tryingUnregister_ = false;
    // Challenges answered in the current transaction.
    CChallengeBudgetSIP challenges_;
    CSysStringA fromTag_, callId_;
    int32_t expiry_ = 0;
    CAddrSIP server_;
};

class CLineRegPool {
  public:
    static constexpr int32_t kRegisterBuildError = 218;
    static constexpr int32_t kUnregisterBuildError = 219;
    static constexpr int32_t kNotRegistered = 242;

    CLineRegPool(CSocketServiceSIP& socket, CServerDispatcherSIP& events, const CLineTableSIP& lines)
        : socket_(socket), events_(events), lines_(lines) {}

    // Starts the registration of a line (a running one is dropped without a word).
    bool Register(int32_t line, int32_t expiry, const char* login, const char* password,
                  const char* addressOfRecord, const CMsgSIP& prepared);
    bool Unregister(int32_t line, const char* login, const char* password, const char* addressOfRecord,
                    const CMsgSIP& prepared);
    void Remove(int32_t line);
    void Clear();
    void OnResponse(const CMsgSIP& response);
    // Every 2 seconds: time-outs, retransmissions and re-registrations.
    void RetransmitTick();
    // Every 10 seconds: a keep-alive on every registered TCP or TLS line.
    void KeepAliveTick();

    CLineReg* Find(int32_t line) const;
    int32_t GetLastError() const { return lastError_; }
    uint32_t Count() const { return static_cast<uint32_t>(byLine_.size()); }

    // The process-wide registration clock, in seconds.
    static int64_t Clock();

  private:
    void OnTimeout(CLineReg& reg, int32_t kind);
    void RetryWithCredentials(CLineReg& reg, const CMsgSIP& response);
    void OnFinalFailure(CLineReg& reg, int32_t status, const char* reason);
    // Removes and destroys the registration (before its failure or end is raised).
    void Destroy(int32_t line);

    CSocketServiceSIP& socket_;
    CServerDispatcherSIP& events_;
    const CLineTableSIP& lines_;
    std::map<int32_t, std::unique_ptr<CLineReg>> byLine_;
    std::unordered_map<std::string, CLineReg*> byCallId_;
    int32_t lastError_ = 0;
};
