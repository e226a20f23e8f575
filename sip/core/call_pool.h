#pragma once
// The call legs of the core, found by call id and by Call-ID. The server object routes
// the requests and responses of a call to it, and answers 222 for an id it does not hold.

#include <cstdint>

class CCallSIP;
class CMsgSIP;

class CCallPoolSIP {
  public:
    CCallSIP* FindById(int32_t call) const;
    CCallSIP* FindByCallId(const CMsgSIP& msg) const;
    uint32_t Count() const { return 0; }
};
