#pragma once
// The lines to upstream servers, by line id.

#include <cstdint>

class CAddrSIP;
class CLineSIP;

class CLineTableSIP {
  public:
    // The line whose user matches `user` and whose server is the sender.
    CLineSIP* FindLineForRequest(const char* user, const CAddrSIP& source) const;
    // The catch-all line that takes requests over `transport`.
    CLineSIP* FindCatchAllLine(int transport) const;
    CLineSIP* FindById(int32_t line) const;
    uint32_t Count() const { return 0; }
};
