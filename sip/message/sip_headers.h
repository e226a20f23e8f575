// Text operations on single header values (URIs, name-addrs, Via, CSeq, tags, Replaces,
// digest values) for code that has no whole message at hand. The per-header setters and
// getters of a message are the methods of CTextMsgSIP (text_arena.h).
//
// Each operation parses or builds in a small area of its own and copies its results into
// the caller's strings; it returns false, with empty outputs, when its input does not
// parse or its work does not fit in that area.
#pragma once

#include <cstdint>

#include "sip/message/text_arena.h"

class CSysStringA;
class CSysStringList;

// Port used when a URI or Via names none (or names 0).
inline constexpr int kDefaultPortSIP = 5060;

// Any address text as a name-addr in angle brackets: "urn:service:x" and tel URIs become
// "<sip:x@unknown>", a SIP URI gets brackets, a name-addr stays, anything else is taken
// as the part after "sip:".
bool BracketAddrSIP(const char* text, CSysStringA& out);

bool ParseUriSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user, CSysStringA& display,
                 CSysStringA& maddr, CSysStringA& transport);
// Where a URI sends a request: host, port as written (0 when the URI has none), whether
// the scheme is sips, and the maddr and transport parameters.
bool ParseUriTargetSIP(const char* text, CSysStringA& host, int& port, bool& secure, CSysStringA& maddr,
                       CSysStringA& transport);
bool ParseUriParamsSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user,
                       CSysStringA& display, CSysStringList& names, CSysStringList& values);
bool ParseUriHostUserSIP(const char* text, CSysStringA& host, int& port, CSysStringA& user,
                         CSysStringA& display);
bool ParseUriHostPortSIP(const char* text, CSysStringA& host, int& port);
bool GetUriUserDisplaySIP(const char* text, CSysStringA& user, CSysStringA& display);
// The bare URI (scheme, user, host, port unless 5060, parameters) without brackets.
bool UriFromAddrSIP(const char* text, CSysStringA& out);
// The address as a name-addr with its display name and parameters but no port.
bool NormalizeUriSIP(const char* text, CSysStringA& out);

// A name-addr of scheme sip: user (when not empty), host, port (when not 0) and one URI
// parameter per pair of the two lists (an empty value is written without "=").
bool BuildNameAddrSIP(const char* host, int port, const char* user, const char* display,
                      const CSysStringList& names, const CSysStringList& values, CSysStringA& out);
bool BuildNameAddrTransportSIP(const char* host, int port, const char* user, const char* display,
                               const CSysStringList& names, const CSysStringList& values,
                               const char* transport, CSysStringA& out);
bool BuildNameAddrMaddrSIP(const char* host, int port, const char* user, const char* display,
                           const char* maddr, const char* transport, CSysStringA& out);
bool BuildUriNoParamsSIP(const char* host, int port, const char* user, const char* display, CSysStringA& out);

bool ParseViaSIP(const char* via, CSysStringA& host, int& port, CSysStringA& branch);
bool GetViaSentBySIP(const char* via, CSysStringA& host, int& port);
// "SIP/2.0/<transport> host:port;branch=..;rport[=n][;received=..]"; an rport of -1 is
// written without a value.
bool BuildViaSIP(const char* host, const char* transport, int port, const char* branch, const char* received,
                 int rport, CSysStringA& out);
bool ViaAddReceivedSIP(const char* via, const char* received, int rport, CSysStringA& out);

bool SplitCSeqSIP(const char* cseq, CSysStringA& method, CSysStringA& number);
// The text before the first ";tag=" and everything after it; without one the whole text
// and an empty tag (always true).
bool SplitTagSIP(const char* text, CSysStringA& before, CSysStringA& tag);
// The user of a Refer-To URI and, from its Replaces header, Call-ID, to-tag and from-tag.
bool ParseReplacesSIP(const char* referTo, CSysStringA& user, CSysStringA& callId, CSysStringA& toTag,
                      CSysStringA& fromTag);

// True when a Supported or Require value lists the option tag (compared without regard to
// case).
bool HasOptionTagSIP(const char* value, const char* tag);

// delta-seconds: digits only, a value above 2^31-1 taken as 2^31-1; -1 when the text is
// empty or not such a number.
int DeltaSecondsSIP(const char* text);
// The expires parameter of a Contact value (its own header parameter, never one of its
// URI); -1 when absent or not a number.
int ContactExpiresSIP(const char* contact);

// WWW-Authenticate value: Digest with the quoted realm and nonce, and stale=true when
// the request's credentials were sound but their nonce may no longer be used.
bool BuildChallengeSIP(const char* realm, const char* nonce, CSysStringA& out, bool stale = false);
// Digest credentials; written into `proxyAuthorization` when `proxy` is set, else into
// `authorization` (the other output is not touched).
bool BuildAuthorizationSIP(bool proxy, const char* username, const char* uri, const char* realm,
                           const char* nonce, const char* qop, const char* nc, const char* cnonce,
                           const char* opaque, const char* response, CSysStringA& authorization,
                           CSysStringA& proxyAuthorization);

// The digest response (RFC 2617) without qop, computed by the SIP core; false (and an
// empty response) while no core has given its computation.
bool CalcDigestResponseSIP(CSysStringA& response, const char* username, const char* password,
                           const char* method, const char* uri, const char* realm, const char* nonce);
// The same with qop: the URI is first reduced to the bare URI, `nonceCount` goes up by
// one, and the cnonce and nc used come back.
bool CalcDigestResponseQopSIP(CSysStringA& response, const char* username, const char* password,
                              const char* method, const char* uri, const char* realm, const char* nonce,
                              uint32_t& nonceCount, const char* qop, CSysStringA& cnonce, CSysStringA& nc);
