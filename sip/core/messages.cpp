// Instant messages and typing indications, received and sent.

#include "sip/core/main_server_sip.h"

namespace {

constexpr int32_t kUserNotFound = 224;
constexpr int32_t kChatNotFound = 248;

}  // namespace

void CMainServerSIP::OnMessageRequest(CMsgSIP&) {}
void CMainServerSIP::OnMessageResponse(CMsgSIP&) {}
void CMainServerSIP::OnChatTwoSecondStep() {}
void CMainServerSIP::OnChatSweep() {}

bool CMainServerSIP::AcceptChatMessage(int32_t) {
    return Fail(kChatNotFound);
}

bool CMainServerSIP::RejectChatMessage(int32_t, int32_t, const char*) {
    return Fail(kChatNotFound);
}

int32_t CMainServerSIP::SendChatMessageUser(const char*, const char*, int32_t, const char*) {
    SetLastErrorCode(kUserNotFound);
    return -1;
}

int32_t CMainServerSIP::SendChatMessageLine(int32_t, const char*, const char*, int32_t, const char*) {
    SetLastErrorCode(kUnknownLine);
    return -1;
}
