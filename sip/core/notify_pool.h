#pragma once
// The small out-of-dialog services: NOTIFYs the host sends to registered users and
// through lines (carrying the custom headers of the NOTIFY kind, retransmitted every
// 2 s, each ending in exactly one success or failure), the digits a call's peer sends in
// SIP INFO bodies (once per INFO transaction), and the store of general out-of-dialog
// requests, which nothing fills.
//
// Server thread only.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "sip/core/out_of_dialog_host.h"
#include "sip/message/custom_header.h"
#include "sip/message/msg_sip.h"

class CNotifyPoolSIP {
  public:
    // Given up after this many 2 s passes without a final answer (12 sends in all).
    static constexpr int32_t kGiveUpCounter = 20;

    explicit CNotifyPoolSIP(COutOfDialogHostSIP& host);
    ~CNotifyPoolSIP();
    CNotifyPoolSIP(const CNotifyPoolSIP&) = delete;
    CNotifyPoolSIP& operator=(const CNotifyPoolSIP&) = delete;

    // The headers every NOTIFY sent from now on carries.
    void SetCustomHeaders(const CSysStringList& names, const CSysStringList& values);
    // Sends a NOTIFY with the addresses a filler produced; `work` carries the
    // destination. Its id.
    int32_t Send(const char* requestUri, const char* from, const char* to, const CMsgSIP& work);
    // A response of method NOTIFY; false when it is none of ours.
    bool OnResponse(const CMsgSIP& response);
    void OnTick();  // every 2 s

    std::size_t Count() const { return notifies_.size(); }

  private:
    struct Notify;

    COutOfDialogHostSIP& host_;
    CCustomHeaderTableSIP headers_;
    std::unordered_map<std::string, std::unique_ptr<Notify>> notifies_;  // by Call-ID
};

// DTMF digits in the bodies of SIP INFO requests of calls.
class CDetectDigitINFO {
  public:
    explicit CDetectDigitINFO(COutOfDialogHostSIP& host) : host_(host) {}

    // An INFO the call `call` has answered; `enabled`: the call detects digits by INFO.
    void OnInfo(const CMsgSIP& info, int32_t call, bool enabled);
    void Sweep();  // every 60 s: a transaction is remembered 60 to 120 s

    std::size_t Count() const { return seen_.size(); }

  private:
    COutOfDialogHostSIP& host_;
    std::unordered_map<std::string, bool> seen_;  // Call-ID and CSeq -> sweep mark
};

// The digit of an INFO body: lower-cased, blanks removed, the text between "signal=" and
// the next CRLF, as an event code 0 to 16. False without one.
bool ParseInfoDigitSIP(const char* body, int& code);

// General out-of-dialog requests by Call-ID. No operation of the server sends one, so
// the store stays empty: NOTIFY responses that nothing else claims end here.
class CReqGENERAL {
  public:
    bool OnResponse(const CMsgSIP&) { return false; }
    void OnTick() {}
};
