// Who sent a request outside any dialog, and the addresses of a new one toward a local
// user or through a line: the only places where the out-of-dialog services meet the
// user pool and the line table.

#include "sip/core/main_server_sip.h"
#include "sip/message/sip_headers.h"

namespace {

constexpr int32_t kUserNotRegistered = 233;

}  // namespace

bool CMainServerSIP::ResolveRequestPeer(const CMsgSIP& request, CRequestPeerSIP& peer) {
    CSysStringA contactUser;
    request.GetContactUser(contactUser);
    if (contactUser.IsEmpty()) {
        // A request that makes no dialog (a MESSAGE) often has no Contact: its sender is
        // then the user of its From, when that user registered from this very address.
        CSysStringA from, fromUser, display;
        request.GetFrom(from);
        GetUriUserDisplaySIP(from.GetText(), fromUser, display);
        CAddrSIP source;
        request.GetPeer(source);
        if (CUserRecordSIP* user = users_.FindRegisteredAt(fromUser.GetText(), source)) {
            peer.type = CRequestPeerSIP::kUser;
            peer.user = user->UserName();
            return true;
        }
    }
    const CIncomingPeerSIP found = ClassifyIncomingPeer(request);
    if (found.kind == CIncomingPeerSIP::kUser && found.user) {
        peer.type = CRequestPeerSIP::kUser;
        peer.user = found.user->UserName();
        return true;
    }
    if (found.kind == CIncomingPeerSIP::kLine && found.line) {
        peer.type = CRequestPeerSIP::kLine;
        peer.line = found.line->Id();
        return true;
    }
    return false;
}

int32_t CMainServerSIP::FillUserRequest(OutOfDialogRequest kind, const char* user, const char* fromUser,
                                        const char* toUser, CRequestAddrSIP& out, CMsgSIP& work) {
    CUserRecordSIP* account = users_.FindUser(user ? user : "");
    if (!account) return kUnknownUser;
    if (!account->IsRegistered()) return kUserNotRegistered;
    if (kind == OutOfDialogRequest::kNotify) {
        // Empty names stand for the user's own.
        CSysStringA from, to;
        ChooseTextSIP("", account->UserName().GetText(), fromUser, from);
        ChooseTextSIP("", account->UserName().GetText(), toUser, to);
        FillNotifyRequestAddrUserSIP(*account, from.GetText(), to.GetText(), out, work);
    } else {
        FillChatRequestAddrUserSIP(*account, fromUser ? fromUser : "", out, work);
    }
    return 0;
}

int32_t CMainServerSIP::FillLineRequest(OutOfDialogRequest kind, int32_t line, const char* fromUser,
                                        const char* target, CRequestAddrSIP& out, CMsgSIP& work) {
    CLineEntrySIP* entry = lines_.Find(line);
    if (!entry) return kUnknownLine;
    if (kind == OutOfDialogRequest::kChat) {
        FillChatRequestAddrLineSIP(*entry, "", fromUser ? fromUser : "", target ? target : "", out, work);
    } else {
        CSysStringA to;
        ChooseTextSIP("", entry->user.GetText(), target, to);
        if (kind == OutOfDialogRequest::kNotify) {
            FillNotifyRequestAddrLineSIP(*entry, to.GetText(), out, work);
        } else {
            FillSubscribeRequestAddrLineSIP(*entry, to.GetText(), out, work);
        }
    }
    // Upstream challenges are answered with the line's own credentials.
    if (!out.authLogin.IsEmpty()) out.login = out.authLogin;
    out.password = entry->Password();
    return 0;
}
