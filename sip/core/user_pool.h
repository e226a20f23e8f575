#pragma once
// The local users' accounts and their registrations.

#include <cstdint>

class CAddrSIP;
class CUserRecordSIP;

class CUserPool {
  public:
    // The registered account bound under `contactUser` at the sender's address.
    CUserRecordSIP* FindRegisteredByContact(const char* contactUser, const CAddrSIP& source) const;
    uint32_t Count() const { return 0; }
};
