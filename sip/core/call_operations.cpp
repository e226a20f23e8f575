// Calls: the API operations on call legs, the requests and responses routed to a call,
// a new INVITE, and the periodic steps of the call pool. Every operation first finds its
// call (222 when the pool holds none of that id).

#include "sip/core/main_server_sip.h"

namespace {

constexpr int32_t kUserNotFound = 224;
constexpr int32_t kLineNotFound = 226;

}  // namespace

void CMainServerSIP::OnCallRequest(CCallSIP&, CMsgSIP&) {}
void CMainServerSIP::OnCallResponse(CCallSIP&, CMsgSIP&) {}

void CMainServerSIP::OnNewInvite(CMsgSIP& msg) {
    // A caller we do not serve is refused without an answer.
    if (ClassifyIncomingPeer(msg).kind == CIncomingPeerSIP::kRefused) return;
}

void CMainServerSIP::OnCallsHalfSecond(uint64_t) {}
void CMainServerSIP::OnCallsTwoSecondStep() {}
void CMainServerSIP::OnCallsSweepClosed() {}
void CMainServerSIP::OnCallsLivenessSweep() {}

bool CMainServerSIP::AcceptCall(int32_t call, const char*, int32_t, const char*) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::AttachCallPipe(int32_t call, const char* pipe) {
    if (!CallOrFail(call)) return false;
    return media_.ConnectPipe(call, pipe) || Fail(media_.GetLastError());
}

bool CMainServerSIP::CloseCall(int32_t call) {
    if (!CallOrFail(call)) return false;
    recPairs_.Remove(call);
    return true;
}

bool CMainServerSIP::ReInviteCall(int32_t call, const char*, const char*, const char*, int32_t, int32_t) {
    return CallOrFail(call) != nullptr;
}

int32_t CMainServerSIP::DialUser(const char*, const char*, const char*, const char*, const char*, const char*,
                                 const char*, const char*, int32_t, const char*) {
    SetLastErrorCode(kUserNotFound);
    return -1;
}

int32_t CMainServerSIP::DialLine(int32_t line, const char*, const char*, const char*, const char*,
                                 const char*, const char*, const char*, int32_t, const char*) {
    if (!lines_.FindById(line)) SetLastErrorCode(kLineNotFound);
    return -1;
}

bool CMainServerSIP::SendStatusResponse(int32_t call, int32_t, const char*, const char*, bool* final,
                                        const char*) {
    if (final) *final = false;
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::AcceptTransferCall(int32_t call) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::RejectTransferCall(int32_t call) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::SendReqTransferCallBlind(int32_t call, const char*) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::SendReqTransferCallConsult(int32_t call, int32_t otherCall) {
    return CallOrFail(call) != nullptr && CallOrFail(otherCall) != nullptr;
}

bool CMainServerSIP::HoldCall(int32_t call, bool) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::EnableEarlyMedia(int32_t call) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::DisableEarlyMedia(int32_t call) {
    return CallOrFail(call) != nullptr;
}

CSysStringA CMainServerSIP::GetCallIdSIP(int32_t call) {
    CallOrFail(call);
    return CSysStringA();
}

CSysStringA CMainServerSIP::GetCallCodecList(int32_t call, int32_t) {
    CallOrFail(call);
    return CSysStringA();
}

CSysStringA CMainServerSIP::GetUserAgentNameCall(int32_t call) {
    CallOrFail(call);
    return CSysStringA();
}

bool CMainServerSIP::SetExtDataREC(int32_t call, const char*) {
    return CallOrFail(call) != nullptr;
}

bool CMainServerSIP::ConnectToServerRECUser(int32_t mainCall, const char*, const char*, const char*,
                                            const char*, const char*, const char*, const char*, const char*,
                                            int32_t) {
    return CallOrFail(mainCall) != nullptr;
}

bool CMainServerSIP::ConnectToServerRECLine(int32_t mainCall, int32_t, const char*, const char*, const char*,
                                            const char*, const char*, const char*, const char*, int32_t) {
    return CallOrFail(mainCall) != nullptr;
}
