#pragma once
// The host's choice of headers to see from three kinds of incoming requests before it
// decides on them: kind 0 the REGISTER of a local user, 1 the INVITE of a new call, 2 a
// received MESSAGE. One switch per (kind, header); a request of a kind raises one event
// per selected header value.
//
// Header ids: 0 every header without a field of its own (under its own name), 1
// "ReqURI", 2 "Call-ID", 3 "From", 4 "To", 5 "Contact", 6 "p-asserted-identity", 7
// "User-Agent", 8 "History-Info" (the last three taken from the headers of id 0).
//
// Server thread only.

#include <cstdint>
#include <cstring>

#include "sip/message/msg_sip.h"

class CParseHeaderSIP {
  public:
    static constexpr int kKinds = 3;
    static constexpr int kHeaders = 9;
    static constexpr int32_t kKindRegister = 0;
    static constexpr int32_t kKindInvite = 1;
    static constexpr int32_t kKindMessage = 2;

    virtual ~CParseHeaderSIP() = default;

    // False, changing nothing, for a kind above 2 or a header above 8 (or below 0).
    bool SetParseHeader(bool activate, int32_t kind, int32_t header);
    bool IsParseHeaderOn(int32_t kind, int32_t header) const;
    void ClearParseHeaders() { std::memset(switches_, 0, sizeof switches_); }

    // Raises the events of one request: with a call (`withCall`) as call events under
    // `id`, else under the registration or chat message id.
    void Report(bool withCall, int32_t id, int32_t kind, const CMsgSIP& msg);

  protected:
    virtual void OnParseHeader(bool withCall, int32_t id, int32_t kind, int32_t header, const char* name,
                               const char* value) = 0;

  private:
    uint8_t switches_[kKinds][kHeaders] = {};
};
