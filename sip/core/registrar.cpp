// Local users and the registrar: the accounts, the REGISTERs of phones, the host's
// decisions on them, and the sweeps of bindings and pending registrations.

#include "sip/core/main_server_sip.h"

namespace {

constexpr int32_t kUserNotFound = 224;
constexpr int32_t kRegistrationNotFound = 231;

}  // namespace

void CMainServerSIP::OnRegisterRequest(CMsgSIP&) {}
void CMainServerSIP::OnUsersContactCheck() {}
void CMainServerSIP::OnRegistrationsSweep() {}

bool CMainServerSIP::AddUser(const char*, const char*, const char*) {
    return Fail(kBadParameter);
}

void CMainServerSIP::RemoveUser(const char*) {}

bool CMainServerSIP::GetUserCodecList(const char*, CSysStringA& codecs) {
    codecs.Empty();
    return Fail(kUserNotFound);
}

int64_t CMainServerSIP::GetUserRegisterTime(const char*) {
    SetLastErrorCode(kUserNotFound);
    return -1;
}

bool CMainServerSIP::IsUserExist(const char*) {
    return Fail(kUserNotFound);
}

bool CMainServerSIP::IsUserRegistered(const char*) {
    return Fail(kUserNotFound);
}

bool CMainServerSIP::RegisterUserExpiry(int32_t) {
    return true;
}

bool CMainServerSIP::AttachRegister(int32_t, const char*) {
    return Fail(kRegistrationNotFound);
}

bool CMainServerSIP::AuthRegister(int32_t) {
    return Fail(kRegistrationNotFound);
}

bool CMainServerSIP::AcceptRegister(int32_t) {
    return Fail(kRegistrationNotFound);
}

bool CMainServerSIP::RejectRegister(int32_t, int32_t, const char*) {
    return Fail(kRegistrationNotFound);
}
