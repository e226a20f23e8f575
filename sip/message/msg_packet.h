#pragma once
// Every header value of one SIP message, so the SIP core reads and changes headers without
// keeping a parsed text tree alive. Text is parsed once (ReadText); to send, a fresh tree
// is filled from the fields and printed (BuildText).
//
// A received message keeps its own copy of the text, and the values read from it are
// borrowed from that copy rather than printed and copied again: the copy is immutable once
// read, and every copy of the fields shares it. A value set later is owned by its field.
//
// Shared by CMsgSIP copies and counted; the count is atomic because copies of one message
// live on the SIP server thread and on the transport threads.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"

// One text of a packet, borrowed from the received message or owned. It always ends in a
// zero byte; a body may also hold zero bytes of its own, so the length is kept. A packet
// holds dozens of these, so one is two words and an owned buffer.
class CPacketTextSIP {
  public:
    CPacketTextSIP() = default;
    CPacketTextSIP(const CPacketTextSIP& other) { SetFrom(other); }
    CPacketTextSIP(CPacketTextSIP&& other) noexcept { Swap(other); }
    CPacketTextSIP& operator=(const CPacketTextSIP& other) {
        if (this != &other) {
            CPacketTextSIP copy(other);
            Swap(copy);
        }
        return *this;
    }
    CPacketTextSIP& operator=(CPacketTextSIP&& other) noexcept {
        Swap(other);
        return *this;
    }
    ~CPacketTextSIP() {
        if (owned_) std::free(const_cast<char*>(text_));
    }

    const char* GetText() const { return text_; }
    int GetLength() const { return static_cast<int>(length_); }
    std::string_view View() const { return {text_, length_}; }
    bool IsEmpty() const { return length_ == 0; }
    bool Equals(const char* text) const;
    bool EqualsNoCase(const char* text) const;
    bool ContainsNoCase(const char* text) const;
    // True when the text holds a zero byte before its end (a binary body).
    bool HasZeroByte() const;

    void AssignText(const char* text);
    void Assign(const CSysStringA& text) { SetText(text.GetText(), static_cast<size_t>(text.GetLength())); }
    void SetText(const char* data, size_t length);
    void SetJoined(std::string_view first, char separator, std::string_view second);
    void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Empty() {
        if (owned_) std::free(const_cast<char*>(text_));
        owned_ = 0;
        text_ = "";
        length_ = 0;
    }
    // Takes `length` bytes at `data`, which lie in the packet's received text and are
    // followed by a zero byte there.
    void Borrow(const char* data, size_t length);
    void CopyTo(CSysStringA& out) const { out.SetText(text_, static_cast<int>(length_)); }

  private:
    void SetFrom(const CPacketTextSIP& other);
    void Swap(CPacketTextSIP& other) noexcept;
    // A buffer of its own for `length` bytes and the terminator; the text points at it.
    char* Own(size_t length);

    const char* text_ = "";  // a buffer of its own when owned_
    uint32_t length_ = 0;
    uint32_t owned_ = 0;
};

using CPacketListSIP = std::vector<CPacketTextSIP>;

void PacketListToStrings(const CPacketListSIP& from, CSysStringList& to);
void PacketListFromStrings(const CSysStringList& from, CPacketListSIP& to);

// The fields, in the order the builder and reader follow their table. A plain value: a
// copy is a complete, independent set of fields (borrowed texts share the received text).
struct CMsgFieldsSIP {
    std::shared_ptr<char[]> received;  // the received text the borrowed values point into
    CPacketTextSIP contact;
    CPacketListSIP contacts;     // every received Contact; the REGISTER answer lists them
    bool contactsFixed = false;  // a registrar's answer: the list above is the whole Contact
    CPacketTextSIP contactUser;
    CPacketTextSIP contactParams;
    CPacketTextSIP ownBranch;
    CPacketTextSIP cseqMethod;
    CPacketTextSIP authorizationToSend;
    CPacketTextSIP proxyAuthorizationToSend;
    CPacketTextSIP maxForwards;
    CPacketTextSIP callId;
    CPacketTextSIP body;
    int32_t statusCode = 0;
    CPacketTextSIP reasonPhrase;
    CPacketTextSIP requestUri;
    bool hasAuthorization = false;
    CPacketTextSIP method;
    CPacketTextSIP to;
    CPacketTextSIP toTag;
    CPacketTextSIP from;
    CPacketTextSIP fromTag;
    CPacketTextSIP userAgent;
    CPacketTextSIP credUsername;
    CPacketTextSIP credUri;
    CPacketTextSIP credResponse;
    CPacketTextSIP realm;
    CPacketTextSIP qop;
    CPacketTextSIP nonce;
    CPacketTextSIP opaque;
    bool staleChallenge = false;  // the received challenge says stale=true
    CPacketTextSIP wwwAuthenticateToSend;
    CPacketTextSIP cseq;
    CPacketTextSIP contentType;
    CPacketTextSIP referTo;
    CPacketTextSIP referredBy;
    CPacketTextSIP expires;
    CPacketTextSIP contactExpires;
    CPacketListSIP recordRoutes;
    CPacketListSIP routes;
    CPacketTextSIP subscriptionState;
    CPacketTextSIP event;
    CPacketListSIP vias;
    CPacketTextSIP ownVia;
    CPacketListSIP accepts;
    CPacketTextSIP acceptToSend;
    CPacketListSIP acceptEncodings;
    CPacketTextSIP require;
    CPacketTextSIP contentDisposition;
    CPacketListSIP customNames;
    CPacketListSIP customValues;
    CPacketTextSIP rack;
    CPacketTextSIP rseq;
    bool supported100rel = false;
    bool require100rel = false;
    CPacketListSIP otherNames;
    CPacketListSIP otherValues;
    // What a received message lacks against RFC 3261, for the 505 and 400 answers.
    bool sipVersion20 = true;
    uint32_t missingHeaders = 0;  // kMissing...SIP bits (sip_message_codec.h)
};

class CMsgPacketSIP : public CMsgFieldsSIP {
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
    // not parse, or printing fails. The text form also fails for a body holding zero bytes,
    // which only the byte form carries.
    bool BuildText(std::string& out);
    bool BuildText(CSysStringA& out);
    // Only when no Contact is set (and the message is not a registrar's answer): sip:<contact
    // user>@host[:port][;transport=..] in angle brackets, then ";" and the contact parameters
    // when there are any.
    bool BuildContact(const char* host, int port, const char* transport);
    // Adds received and rport to the first Via; a first Via that does not parse is dropped.
    void SetViaReceived(const char* address, int port);
    // Accept and Accept-Encoding of a received request against the one body type and the
    // one coding we produce (application/sdp, identity); false with the 406 reason.
    bool CheckAccept(CSysStringA& reason) const;

  private:
    ~CMsgPacketSIP() = default;
    std::atomic<int32_t> refs_{0};
};

// Removes every leading and trailing double quote.
void StripQuotesSIP(CSysStringA& text);
// "auth" when the qop value of a challenge offers the token auth, else empty: a client
// must only answer with a qop the server offered.
void ChooseQopSIP(const char* offered, CSysStringA& out);
