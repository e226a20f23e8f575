// Lines to upstream servers: the line table, outbound registration and its responses,
// and the keep-alive of registered lines.

#include "sip/core/main_server_sip.h"

void CMainServerSIP::OnLineResponse(CMsgSIP&) {}
void CMainServerSIP::OnLinesTwoSecondStep() {}
void CMainServerSIP::OnLinesKeepAlive() {}

bool CMainServerSIP::RegisterLine(int32_t line, int32_t) {
    return lines_.FindById(line) != nullptr || Fail(kUnknownLine);
}

bool CMainServerSIP::UnRegisterLine(int32_t line) {
    return lines_.FindById(line) != nullptr || Fail(kUnknownLine);
}

bool CMainServerSIP::AddLine(int32_t, int32_t, const char*, const char*, const char*, const char*,
                             const char*, const char*, int32_t) {
    return Fail(kBadParameter);
}

void CMainServerSIP::RemoveLine(int32_t) {}
