#include "sip/core/line_table.h"

CLineSIP* CLineTableSIP::FindLineForRequest(const char*, const CAddrSIP&) const {
    return nullptr;
}

CLineSIP* CLineTableSIP::FindCatchAllLine(int) const {
    return nullptr;
}

CLineSIP* CLineTableSIP::FindById(int32_t) const {
    return nullptr;
}
