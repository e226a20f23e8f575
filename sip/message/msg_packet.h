#pragma once
// Every header value of one SIP message as owned strings, so the SIP core reads and
// changes headers without keeping a parsed text tree alive. Text is parsed once into a
// tree of the calling thread's arena and copied field by field (ReadText); to send, a
// fresh tree is filled from the fields and printed (BuildText).
//
// Shared by CMsgSIP copies and counted; the count is atomic because copies of one message
// live on the SIP server thread and on the transport threads.

#include <atomic>
#include <cstdint>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"

class CMsgPacketSIP {
  public:
    CMsgPacketSIP() = default;
    CMsgPacketSIP(const CMsgPacketSIP&) = delete;
    CMsgPacketSIP& operator=(const CMsgPacketSIP&) = delete;

    void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int RefCount() const { return refs_.load(std::memory_order_relaxed); }

    // A new packet (count 0) with a copy of every field.
    CMsgPacketSIP* Clone() const;

    // False, the packet unchanged, for an empty text or one that is not a SIP message.
    bool ReadText(const char* text, size_t length);
    // False with no text when To or From is empty or does not parse, a given Call-ID does
    // not parse, or printing fails.
    bool BuildText(CSysStringA& out);
    // Only when no Contact is set (and the message is not a registrar's answer): sip:<contact
    // user>@host[:port][;transport=..] in angle brackets, then ";" and the contact parameters when there are
    // any.
    bool BuildContact(const char* host, int port, const char* transport);
    // Adds received and rport to the first Via; a first Via that does not parse is dropped.
    void SetViaReceived(const char* address, int port);
    bool CheckAccept(CSysStringA& reason) const;

    // Fields, in the order the builder and reader follow their table.
    CSysStringA contact;
    CSysStringList contacts;     // every received Contact; the REGISTER answer lists them
    bool contactsFixed = false;  // a registrar's answer: the list above is the whole Contact
    CSysStringA contactUser;
    CSysStringA contactParams;
    CSysStringA ownBranch;
    CSysStringA cseqMethod;
    CSysStringA authorizationToSend;
    CSysStringA proxyAuthorizationToSend;
    CSysStringA maxForwards;
    CSysStringA callId;
    CSysStringA body;
    int32_t statusCode = 0;
    CSysStringA reasonPhrase;
    CSysStringA requestUri;
    bool hasAuthorization = false;
    CSysStringA method;
    CSysStringA to;
    CSysStringA toTag;
    CSysStringA from;
    CSysStringA fromTag;
    CSysStringA userAgent;
    CSysStringA credUsername;
    CSysStringA credUri;
    CSysStringA credResponse;
    CSysStringA realm;
    CSysStringA qop;
    CSysStringA nonce;
    CSysStringA opaque;
    CSysStringA wwwAuthenticateToSend;
    CSysStringA cseq;
    CSysStringA contentType;
    CSysStringA referTo;
    CSysStringA referredBy;
    CSysStringA expires;
    CSysStringA contactExpires;
    CSysStringList recordRoutes;
    CSysStringList routes;
    CSysStringA subscriptionState;
    CSysStringA event;
    CSysStringList vias;
    CSysStringA ownVia;
    CSysStringList accepts;
    CSysStringA acceptToSend;
    CSysStringList acceptEncodings;
    CSysStringA require;
    CSysStringA contentDisposition;
    CSysStringList customNames;
    CSysStringList customValues;
    CSysStringA rack;
    CSysStringA rseq;
    bool supported100rel = false;
    bool require100rel = false;
    CSysStringList otherNames;
    CSysStringList otherValues;

  private:
    ~CMsgPacketSIP() = default;
    std::atomic<int32_t> refs_{0};
};

// Removes every leading and trailing double quote.
void StripQuotesSIP(CSysStringA& text);
// "auth" when the qop value of a challenge offers the token auth, else empty: a client
// must only answer with a qop the server offered.
void ChooseQopSIP(const char* offered, CSysStringA& out);
