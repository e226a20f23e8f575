// Who sent a request outside any dialog, and the addresses of a new one toward a local
// user or through a line: the only places where the out-of-dialog services meet the
// user pool and the line table.

#include "sip/core/main_server_sip.h"

bool CMainServerSIP::ResolveRequestPeer(const CMsgSIP& request, CRequestPeerSIP&) {
    ClassifyIncomingPeer(request);
    return false;
}

int32_t CMainServerSIP::FillUserRequest(OutOfDialogRequest, const char*, const char*, const char*,
                                        CRequestAddrSIP&, CMsgSIP&) {
    return kUnknownUser;
}

int32_t CMainServerSIP::FillLineRequest(OutOfDialogRequest, int32_t line, const char*, const char*,
                                        CRequestAddrSIP&, CMsgSIP&) {
    lines_.FindById(line);
    return kUnknownLine;
}
