// Out-of-dialog requests: the NOTIFYs the host sends to users and lines, the general
// requests table, and the DTMF digits that arrive by SIP INFO (the calls hand their
// answered INFOs to OnCallInfo).

#include "sip/core/main_server_sip.h"

bool CMainServerSIP::OnNotifyTableResponse(CMsgSIP& msg) {
    return notifies_.OnResponse(msg);
}

void CMainServerSIP::OnGeneralResponse(CMsgSIP& msg) {
    general_.OnResponse(msg);
}

void CMainServerSIP::OnOutOfDialogTwoSecondStep() {
    general_.OnTick();
    notifies_.OnTick();
}

void CMainServerSIP::OnInfoDigitsSweep() {
    infoDigits_.Sweep();
}

namespace {

// The host's current NOTIFY headers become the pool's before every send.
void CopyNotifyHeaders(const CCustomHeaderTableSIP& from, CNotifyPoolSIP& to) {
    CSysStringList names, values;
    if (const CCustomHeaderListSIP* list = from.GetKind(CCustomHeaderTableSIP::kKindNotify))
        list->Split(names, values);
    to.SetCustomHeaders(names, values);
}

}  // namespace

int32_t CMainServerSIP::SendNotifyUser(const char* user, const char* user1, const char* user2) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    if (const int32_t code = FillUserRequest(OutOfDialogRequest::kNotify, user, user1, user2, addr, work)) {
        SetLastErrorCode(code);
        return -1;
    }
    CopyNotifyHeaders(customHeaders_, notifies_);
    return notifies_.Send(addr.requestUri.GetText(), addr.from.GetText(), addr.to.GetText(), work);
}

int32_t CMainServerSIP::SendNotifyLine(int32_t line, const char* user1, const char* user2) {
    CRequestAddrSIP addr;
    CMsgSIP work;
    // Through a line the From is the line's own; the second name is the target.
    CSysStringA target;
    ChooseTextSIP("", user1, user2, target);
    if (const int32_t code =
            FillLineRequest(OutOfDialogRequest::kNotify, line, "", target.GetText(), addr, work)) {
        SetLastErrorCode(code);
        return -1;
    }
    CopyNotifyHeaders(customHeaders_, notifies_);
    return notifies_.Send(addr.requestUri.GetText(), addr.from.GetText(), addr.to.GetText(), work);
}
