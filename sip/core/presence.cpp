// Presence subscriptions: SUBSCRIBE and NOTIFY with Event "presence", both ways.

#include "sip/core/main_server_sip.h"

namespace {

constexpr int32_t kUserNotFound = 224;
constexpr int32_t kSubscriptionNotFound = 249;

}  // namespace

void CMainServerSIP::OnPresenceRequest(CMsgSIP&) {}

bool CMainServerSIP::OnSubscriptionResponse(CMsgSIP&) {
    return false;
}

void CMainServerSIP::OnSubscriptionsTwoSecondStep() {}
void CMainServerSIP::OnSubscriptionsStep() {}

bool CMainServerSIP::SubscribePresenceUserById(int32_t, const char*, const char*) {
    return Fail(kSubscriptionNotFound);
}

bool CMainServerSIP::SubscribePresenceLineById(int32_t, int32_t, const char*) {
    return Fail(kSubscriptionNotFound);
}

int32_t CMainServerSIP::SubscribePresenceUser(const char*, const char*) {
    SetLastErrorCode(kUserNotFound);
    return -1;
}

int32_t CMainServerSIP::SubscribePresenceLine(int32_t, const char*) {
    SetLastErrorCode(kUnknownLine);
    return -1;
}

bool CMainServerSIP::RespondSubscribe(int32_t, int32_t, const char*) {
    return Fail(kSubscriptionNotFound);
}
