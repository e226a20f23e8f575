#pragma once
// Addresses of new requests toward an upstream server (through a line) or a registered
// local user, the out-of-dialog NOTIFY, and the registrar's answers.

#include "runtime/kez_string.h"
#include "sip/message/addr_sip.h"
#include "sip/message/custom_header.h"
#include "sip/message/msg_sip.h"

// What the builders read of one line of the SIP core.
struct CLineRecordSIP {
    CSysStringA ownAddress;  // name-addr of the line's own identity
    CSysStringA user;
    CSysStringA authLogin;
    CSysStringA realm;  // host (with URI parameters) of the upstream server's domain
    CAddrSIP server;
};

// What the builders read of a local user's account; the SIP core's account record
// implements it (aliases resolve to their main account).
class CUserAccountSIP {
  public:
    virtual void GetLoginName(CSysStringA& out) const = 0;
    virtual void GetPassword(CSysStringA& out) const = 0;
    virtual CAddrSIP GetAddress() const = 0;
    // Sent-by host of the REGISTER's Via, "0.0.0.0" when it had none.
    virtual void GetRegisteredViaHost(CSysStringA& out) const = 0;
    virtual void GetRegisteredContact(CSysStringA& out) const = 0;

  protected:
    ~CUserAccountSIP() = default;
};

struct CRequestAddrSIP {
    CSysStringA login;
    CSysStringA authLogin;  // lines only
    CSysStringA password;   // users only
    CSysStringA from;
    CSysStringA to;
    CSysStringA requestUri;
    CSysStringA contactUser;
};

void SetMsgPeerFromLineSIP(const CLineRecordSIP& line, CMsgSIP& msg);

bool FillRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                            const char* contactUser, const char* toDisplay, const char* toUser,
                            CRequestAddrSIP& out, CMsgSIP& msg);
bool FillRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromDisplay, const char* fromUser,
                            const char* altFromDisplay, const char* altFromUser, const char* contactUser,
                            const char* toDisplay, const char* login, CRequestAddrSIP& out, CMsgSIP& msg);

bool FillCallRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                                const char* contactUser, const char* dialled, CRequestAddrSIP& out,
                                CMsgSIP& msg);
bool FillChatRequestAddrLineSIP(const CLineRecordSIP& line, const char* fromDisplay, const char* fromUser,
                                const char* target, CRequestAddrSIP& out, CMsgSIP& msg);
bool FillNotifyRequestAddrLineSIP(const CLineRecordSIP& line, const char* target, CRequestAddrSIP& out,
                                  CMsgSIP& msg);
bool FillSubscribeRequestAddrLineSIP(const CLineRecordSIP& line, const char* target, CRequestAddrSIP& out,
                                     CMsgSIP& msg);
bool FillCallRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromDisplay, const char* fromUser,
                                const char* altFromDisplay, const char* altFromUser, const char* contactUser,
                                const char* calledUser, CRequestAddrSIP& out, CMsgSIP& msg);
bool FillNotifyRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromUser, const char* toUser,
                                  CRequestAddrSIP& out, CMsgSIP& msg);
bool FillChatRequestAddrUserSIP(const CUserAccountSIP& user, const char* fromUser, CRequestAddrSIP& out,
                                CMsgSIP& msg);

bool BuildNotifySIP(const CCustomHeaderTableSIP& table, const char* callId, const char* body,
                    const char* from, const char* to, const char* requestUri, const char* event,
                    const char* subscriptionState, const char* contentType, CSysStringA& cseqOut,
                    CMsgSIP& msg);

// A registrar's answer. A 200 lists the client's own bindings from its REGISTER (never
// the registrar's address); with an expiry other than -1 it carries Expires and each
// binding the granted expiry, and none at all for 0 (the bindings are gone).
bool BuildRegisterResponseSIP(const CMsgSIP& request, int statusCode, const char* reasonPhrase,
                              const char* wwwAuthenticate, const char* toTag, int expires, CMsgSIP& response);
