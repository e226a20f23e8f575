#include "sip/core/call_pool.h"

CCallSIP* CCallPoolSIP::FindById(int32_t) const {
    return nullptr;
}

CCallSIP* CCallPoolSIP::FindByCallId(const CMsgSIP&) const {
    return nullptr;
}
