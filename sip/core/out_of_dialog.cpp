// Out-of-dialog requests: the NOTIFYs the host sends to users and lines, the general
// requests table, and the DTMF digits that arrive by SIP INFO.

#include "sip/core/main_server_sip.h"

namespace {

constexpr int32_t kUserNotFound = 224;

}  // namespace

bool CMainServerSIP::OnNotifyTableResponse(CMsgSIP&) {
    return false;
}

void CMainServerSIP::OnGeneralResponse(CMsgSIP&) {}
void CMainServerSIP::OnOutOfDialogTwoSecondStep() {}
void CMainServerSIP::OnInfoDigitsSweep() {}

int32_t CMainServerSIP::SendNotifyUser(const char*, const char*, const char*) {
    SetLastErrorCode(kUserNotFound);
    return -1;
}

int32_t CMainServerSIP::SendNotifyLine(int32_t, const char*, const char*) {
    SetLastErrorCode(kUnknownLine);
    return -1;
}
