// Lines to upstream servers: the line table, outbound registration and its responses,
// and the keep-alive of registered lines.

#include <cstring>

#include "sip/core/main_server_sip.h"
#include "sip/message/request_builders.h"
#include "sip/message/sip_headers.h"

namespace {

constexpr int32_t kLineExists = 230;

}  // namespace

void CMainServerSIP::OnLineResponse(CMsgSIP& msg) {
    lineRegs_.OnResponse(msg);
}

// Has to run every 2 seconds, because the registration clock counts 2 per pass: called each
// second, 60 registration seconds would go by in 30 real ones.
void CMainServerSIP::OnLinesTwoSecondStep() {
    lineRegs_.RetransmitTick();
}

void CMainServerSIP::OnLinesKeepAlive() {
    lineRegs_.KeepAliveTick();
}

bool CMainServerSIP::RegisterLine(int32_t id, int32_t expiry) {
    CLineEntrySIP* line = lines_.Find(id);
    if (!line) return Fail(kUnknownLine);
    // An expiry of 0 would be an un-REGISTER, and a negative one no expiry at all.
    if (expiry <= 0) return Fail(kBadParameter);
    // Connecting comes before the pool is touched, so a failure here returns the socket layer's
    // code and leaves a running registration as it was.
    if (!line->ConnectPeer(*this)) return Fail(line->GetLastError());
    CMsgSIP prepared;
    SetMsgPeerFromLineSIP(*line, prepared);
    if (!lineRegs_.Register(id, expiry, line->authLogin.GetText(), line->Password().GetText(),
                            line->AddressOfRecord().GetText(), prepared))
        return Fail(lineRegs_.GetLastError());
    return true;
}

bool CMainServerSIP::UnRegisterLine(int32_t id) {
    CLineEntrySIP* line = lines_.Find(id);
    if (!line) return Fail(kUnknownLine);
    CMsgSIP prepared;
    SetMsgPeerFromLineSIP(*line, prepared);
    // The credentials go along because the server may challenge an un-REGISTER too.
    if (!lineRegs_.Unregister(id, line->authLogin.GetText(), line->Password().GetText(),
                              line->AddressOfRecord().GetText(), prepared))
        return Fail(lineRegs_.GetLastError());
    return true;
}

bool CMainServerSIP::AddLine(int32_t id, int32_t type, const char* displayName, const char* userName,
                             const char* authLogin, const char* authPassword, const char* realm,
                             const char* serverAddress, int32_t serverPort) {
    // The table itself would replace an entry with the same id, so a duplicate has to be refused
    // here.
    if (lines_.Find(id)) return Fail(kLineExists);
    CSysStringA addressOfRecord;
    // The catch-all line is nobody's address: it may come without realm or user.
    const bool catchAll = serverAddress && std::strcmp(serverAddress, "255.255.255.255") == 0 &&
                          (serverPort == 0 || serverPort == -1);
    // The address is built for a catch-all line as well, but only other lines fail when that does
    // not succeed. The catch-all test must stay the same as CLineEntrySIP::IsCatchAll, which
    // decides whether the table captures a server address.
    if (!BuildUriNoParamsSIP(realm, 0, userName, displayName, addressOfRecord) && !catchAll)
        return Fail(kBadParameter);
    if (!lines_.AddLine(*this, id, type, addressOfRecord.GetText(), userName, authLogin, authPassword, realm,
                        serverAddress, serverPort))
        return Fail(lines_.GetLastError());
    return true;
}

void CMainServerSIP::RemoveLine(int32_t id) {
    lines_.RemoveLine(id);
    // The pool keeps registrations by line id, apart from the table, so erasing the line alone
    // would leave its registration behind.
    lineRegs_.Remove(id);
}
