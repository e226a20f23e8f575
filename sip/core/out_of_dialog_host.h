#pragma once
// What the out-of-dialog services of the core (instant messages, presence, NOTIFYs to
// users and lines, digits by SIP INFO) need of the server object: who sent a request,
// the transport, the attack detectors, the header-extraction store and the host's
// events. The server object implements it; the services' tests implement it too.
//
// Server thread only.

#include <cstdint>

#include "runtime/kez_string.h"

class CMsgSIP;

// The peer of a request received outside any dialog.
struct CRequestPeerSIP {
    static constexpr int32_t kUser = 1;
    static constexpr int32_t kLine = 2;
    int32_t type = -1;
    int32_t line = -1;
    CSysStringA user;  // the account's user name, for a local user
};

class COutOfDialogHostSIP {
  public:
    // A registered local user bound to the Contact user at the sender's address, else a
    // line of the Request-URI user (the To user when it has none) at the sender, else,
    // when the scan check passes, the catch-all line of the sender's transport. False
    // for a sender we do not serve.
    virtual bool ResolveRequestPeer(const CMsgSIP& request, CRequestPeerSIP& peer) = 0;
    // Posts a request or response to the transport, toward the message's destination.
    virtual void SendOutOfDialog(const CMsgSIP& msg) = 0;
    // A credentialed request from this source failed or passed its check.
    virtual void ReportCredentialCheck(const CMsgSIP& request, bool passed) = 0;
    // The headers the host chose to see of a received MESSAGE, under its id.
    virtual void ReportMessageHeaders(int32_t chat, const CMsgSIP& msg) = 0;

    // ---- events ----
    virtual void OnChatMessageResult(int32_t chat, int32_t result, int32_t contentKind, int32_t status,
                                     const char* reason, const char* text) = 0;
    virtual void OnChatMessageReceived(int32_t chat, int32_t contentKind, const CRequestPeerSIP& peer,
                                       const char* fromUser, const char* toUser, const char* fromHeader,
                                       const char* toHeader, const char* text, const char* sourceIp,
                                       int32_t sourcePort) = 0;
    virtual void OnPresenceNotify(int32_t subscription, const CRequestPeerSIP& peer, const char* fromUser,
                                  const char* toUser, const char* fromHeader, const char* toHeader,
                                  const char* sourceIp, int32_t sourcePort) = 0;
    virtual void OnSubscribeTimeout(int32_t subscription) = 0;
    virtual void OnSubscribeFailed(int32_t subscription, int32_t status, const char* reason) = 0;
    virtual void OnSendNotifySuccess(int32_t notify) = 0;
    virtual void OnSendNotifyFailed(int32_t notify, int32_t status, const char* reason) = 0;
    // A digit (event code 0 to 16) a call's peer sent by SIP INFO; `enabled` tells whether
    // the call has detection by INFO switched on.
    virtual void OnInfoDigit(int32_t call, int32_t digit, bool enabled) = 0;

  protected:
    ~COutOfDialogHostSIP() = default;
};

// The answer to a request outside any dialog: the status and reason, the request's
// Call-ID, its To (with a new tag unless it has one, or with `toTag` when given), From,
// Vias (received and rport from the sender), Record-Routes, a Contact of the From's
// user, its Expires when it has one, its CSeq, and the challenge when not empty.
// Addressed to `destination`'s peer.
void BuildOutOfDialogResponseSIP(const CMsgSIP& request, int32_t status, const char* reason,
                                 const char* toTag, const char* challenge, const CMsgSIP& destination,
                                 CMsgSIP& response);
