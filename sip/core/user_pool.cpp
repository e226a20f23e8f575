#include "sip/core/user_pool.h"

CUserRecordSIP* CUserPool::FindRegisteredByContact(const char*, const CAddrSIP&) const {
    return nullptr;
}
