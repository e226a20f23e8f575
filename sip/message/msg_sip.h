#pragma once
// The one object through which the SIP server core handles every SIP message. Copies are
// cheap: the header values live in a shared, counted CMsgPacketSIP; beside it a message
// carries the description of the body to build (CMsgMediaSDP) and its destination.
//
// Thread hand-over: a received message is parsed on the receive transport thread and
// posted to the SIP server thread. To send, the server thread builds the body
// (BuildBodyNow, which calls the call's SDP session and media address while they are
// safe to use) and posts DetachedCopy() to the build transport thread, so the build
// thread never shares a packet or a session with the server thread's retransmission copies.

#include <cstdint>
#include <string>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "sip/message/addr_sip.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "sip/message/msg_packet.h"
#include "sip/message/session_sdp.h"
#include "sip/message/sip_core_services.h"

class CMsgMediaSDP {
  public:
    CMsgMediaSDP() = default;
    CMsgMediaSDP(CSessionSDP* recordingSession, CSessionSDP* callSession, CCallMediaRTP* resolver)
        : resolver_(resolver), callSession_(callSession), recordingSession_(recordingSession) {}

    void SetDirection(const char* text) { direction_.AssignText(text); }
    void SetCodecs(const CCodecListSIP& codecs) { codecs_ = codecs; }
    void SetCrypto(const CCryptoMediaSIP& crypto) { crypto_ = crypto; }
    void SetAudioPort(int port) { audioPort_ = port; }
    void SetRecordingParties(const char* p1, const char* p2, const char* p3, const char* p4);
    void SetContentType(const char* text) { contentType_.AssignText(text); }
    void SetOriginUser(const char* text) { originUser_.AssignText(text); }
    // The offer this body answers. With one set, BuildBody builds the answer to it line by
    // line (CSessionSDP::BuildAnswerSDP) instead of an offer of our own.
    void SetOffer(const char* body) { offer_.AssignText(body); }
    const CSysStringA& GetOffer() const { return offer_; }
    // How the last answer came out: which line was taken and what the media takes from it,
    // or why none could be (kNoMedia: 488; kCryptoMismatch: 488 and error 261).
    const CAnswerSDP& GetAnswer() const { return answer_; }
    void Reset() { *this = CMsgMediaSDP(); }
    bool HasSessions() const { return callSession_ || recordingSession_; }

    // The call's SDP, else the recording-session body; false when neither was built.
    bool BuildBody(const char* destinationHost, CSysStringA& contentType, CSysStringA& body);

    const CSysStringA& GetDirection() const { return direction_; }
    int GetAudioPort() const { return audioPort_; }
    const CCodecListSIP& GetCodecs() const { return codecs_; }
    CCryptoMediaSIP& GetCrypto() { return crypto_; }

  private:
    CCallMediaRTP* resolver_ = nullptr;
    CSessionSDP* callSession_ = nullptr;
    CSessionSDP* recordingSession_ = nullptr;
    CSysStringA parties_[4];
    CSysStringA originUser_;
    CSysStringA contentType_;
    CSysStringA direction_;
    int32_t audioPort_ = -1;
    CCodecListSIP codecs_;
    CCryptoMediaSIP crypto_;
    CSysStringA offer_;
    CAnswerSDP answer_;
};

class CMsgSIP {
  public:
    CMsgSIP();
    CMsgSIP(const CMsgSIP& other);
    CMsgSIP& operator=(const CMsgSIP& other);
    ~CMsgSIP();

    void AssignFrom(const CMsgSIP* other) {
        if (other) *this = *other;
    }
    // A modified message gets a fresh packet and media description; the destination stays.
    void Reset();
    bool ParseText(const char* text);
    bool ParseText(const char* text, size_t length);
    // The message as text. A message whose body holds zero bytes is only given whole by the
    // second form; the first refuses it rather than cut it short.
    bool BuildText(CSysStringA& out) { return packet_->BuildText(out); }
    bool BuildText(std::string& out) { return packet_->BuildText(out); }
    bool TouchPacket() { return true; }

    // Sending: the body from the media description, set into the message (server thread).
    bool BuildBodyNow(const char* destinationHost);
    // A copy with a packet of its own and no session pointers, for the build thread.
    CMsgSIP DetachedCopy() const;
    bool IsModified() const { return modified_; }
    const CMsgPacketSIP* Packet() const { return packet_; }

    // Start line.
    void SetMethod(const char* text);
    bool GetMethod(CSysStringA& out) const;
    bool IsRequest() const { return packet_->statusCode == 0; }
    void SetRequestUri(const char* text);
    bool GetRequestUri(CSysStringA& out) const;
    bool GetRequestUriUser(CSysStringA& out) const;
    void SetStatusCode(int code);
    int GetStatusCode() const { return packet_->statusCode; }
    void SetReasonPhrase(const char* text);
    bool GetReasonPhrase(CSysStringA& out) const;
    // Call-ID, CSeq.
    void SetCallId(const char* text);
    bool GetCallId(CSysStringA& out) const;
    // Sequence numbers are 32-bit unsigned (RFC 3261): 2^31 and above stay positive.
    void SetCSeq(const char* method, uint32_t number);
    void SetCSeqText(const char* method, const char* number);
    void SetCSeqRaw(const char* value);
    bool GetCSeq(CSysStringA& out) const;
    bool GetCSeqParts(CSysStringA& method, CSysStringA& number) const;
    bool GetCSeqNumber(CSysStringA& method, uint32_t& number) const;
    // From, To.
    void SetFrom(const char* text);
    void SetFromWithTag(const char* text, const char* tag);
    bool GetFrom(CSysStringA& out) const;
    bool GetFromTag(CSysStringA& out) const;
    void SetTo(const char* text);
    void SetToWithTag(const char* text, const char* tag);
    bool GetTo(CSysStringA& out) const;
    bool GetToTag(CSysStringA& out) const;
    bool HasToTag() const { return !packet_->toTag.IsEmpty(); }
    bool GetToHost(CSysStringA& out) const;
    bool GetToUser(CSysStringA& out) const;
    // Contact.
    void SetContact(const char* text);
    void SetContactUser(const char* user, const char* params);
    void SetContactUserFromUri(const char* uri, const char* params);
    // The Contact headers of a registrar's answer, replacing the single Contact.
    void SetContactList(const CSysStringList& contacts);
    void GetReceivedContacts(CSysStringList& out) const { PacketListToStrings(packet_->contacts, out); }
    bool BuildContact(const char* host, int port, const char* transport) {
        return packet_->BuildContact(host, port, transport);
    }
    bool GetContact(CSysStringA& out) const;
    bool GetContactUser(CSysStringA& out) const;
    int GetContactExpires() const;
    bool IsContactExpiresZero() const;
    // Via.
    void SetVias(const CSysStringList& list) { PacketListFromStrings(list, packet_->vias); }
    void GetVias(CSysStringList& list) const { PacketListToStrings(packet_->vias, list); }
    bool BuildVia(const char* host, const char* transport, int port, const char* branch);
    void SetBranch(CSysStringA& branch);
    bool GetBranch(CSysStringA& out) const;
    void SetViaReceived(const char* address, int port) { packet_->SetViaReceived(address, port); }
    // Routes.
    void SetRoutes(const CSysStringList& list) { PacketListFromStrings(list, packet_->routes); }
    void SetRecordRoutes(const CSysStringList& list) { PacketListFromStrings(list, packet_->recordRoutes); }
    void GetRecordRoutes(CSysStringList& list) const { PacketListToStrings(packet_->recordRoutes, list); }
    // Simple headers.
    void SetMaxForwards(const char* text) { packet_->maxForwards.AssignText(text); }
    void SetExpires(int value) { packet_->expires.Format("%d", value); }
    int GetExpires() const;
    void SetUserAgent(const char* text) { packet_->userAgent.AssignText(text); }
    bool GetUserAgent(CSysStringA& out) const { return Get(packet_->userAgent, out); }
    void SetEvent(const char* text) { packet_->event.AssignText(text); }
    bool GetEvent(CSysStringA& out) const { return Get(packet_->event, out); }
    bool IsEventPresence() const { return packet_->event.EqualsNoCase("presence"); }
    bool IsEventQualityReport() const { return packet_->event.EqualsNoCase("vq-rtcpxr"); }
    bool IsEventRefer() const { return packet_->event.ContainsNoCase("refer"); }
    void SetSubscriptionState(const char* text) { packet_->subscriptionState.AssignText(text); }
    bool GetSubscriptionState(CSysStringA& out) const { return Get(packet_->subscriptionState, out); }
    void SetReferTo(const char* text) { packet_->referTo.AssignText(text); }
    bool GetReferTo(CSysStringA& out) const { return Get(packet_->referTo, out); }
    void SetReferredBy(const char* text);
    bool GetReferredBy(CSysStringA& out) const { return Get(packet_->referredBy, out); }
    void SetRequire(const char* text) { packet_->require.AssignText(text); }
    bool GetRequire(CSysStringA& out) const { return Get(packet_->require, out); }
    void SetRequire100rel() { packet_->require100rel = true; }
    bool IsSupported100rel() const { return packet_->supported100rel; }
    void SetSupported100rel() { packet_->supported100rel = true; }
    void SetRAck(const char* text) { packet_->rack.AssignText(text); }
    void SetRSeq(const char* text) { packet_->rseq.AssignText(text); }
    bool GetRSeq(CSysStringA& out) const { return Get(packet_->rseq, out); }
    void SetContentDisposition(const char* text) { packet_->contentDisposition.AssignText(text); }
    void SetAccept(const char* text) { packet_->acceptToSend.AssignText(text); }
    bool CheckAccept(CSysStringA& reason) const { return packet_->CheckAccept(reason); }
    // Authentication.
    void SetAuthorization(const char* authorization, const char* proxyAuthorization);
    bool GetAuthorization(CSysStringA& username, CSysStringA& realm, CSysStringA& nonce, CSysStringA& uri,
                          CSysStringA& response) const;
    bool HasAuthorization() const { return packet_->hasAuthorization; }
    bool GetChallenge(CSysStringA& realm, CSysStringA& qop, CSysStringA& nonce, CSysStringA& opaque) const;
    bool SetWwwAuthenticate(const char* value);
    // Whether a received 401 or 407 says stale=true.
    bool IsChallengeStale() const { return packet_->staleChallenge; }
    // Our challenge to this request: the realm is the host of its To URI.
    bool BuildChallenge(const char* nonce, CSysStringA& out, bool stale = false) const;
    // Body.
    void SetBody(const char* contentType, const char* body);
    // A body of any bytes (a binary MESSAGE or INFO), kept at its full length.
    void SetBody(const char* contentType, const char* bytes, size_t length);
    // The body as text; false (and empty) when there is none or when it holds a zero byte,
    // which a text cannot carry: such a body is read whole with the form below.
    bool GetBody(CSysStringA& out) const;
    bool GetBody(std::string& out) const;
    bool GetContentType(CSysStringA& out) const { return Get(packet_->contentType, out); }
    bool ParseBodySDP(CParserSDP& parser) const;
    bool GetRemoteCodecsSDP(CCodecListSIP& codecs, int& telephoneEvent) const;
    bool GetRemoteCryptoSDP(CCryptoMediaSIP& audio, CCryptoMediaSIP& video) const;
    // Other headers.
    void AddCustomHeader(const char* name, const char* value);
    void GetOtherHeaders(CSysStringList& names, CSysStringList& values) const;
    // Media description and destination.
    void SetMedia(const CMsgMediaSDP& media) { media_ = media; }
    void GetMedia(CMsgMediaSDP& out) const { out = media_; }
    // What RFC 3261 asks of every received message: the version SIP/2.0 and the mandatory
    // headers. False with the answer a request gets instead of being acted on: 505 for
    // another version, 400 naming the first missing header.
    bool CheckReceived(int& status, CSysStringA& reason) const;
    bool IsSipVersion20() const { return packet_->sipVersion20; }
    uint32_t GetMissingHeaders() const { return packet_->missingHeaders; }

    void SetPeer(const CAddrSIP& peer) { route_.peer = peer; }
    void SetPeerFrom(const CMsgSIP& other) { route_.peer = other.route_.peer; }
    void GetPeer(CAddrSIP& out) const { out = route_.peer; }
    bool GetPeerAddr(CSysStringA& address, int& port) const { return route_.peer.GetAddr(address, port); }
    void SetRouteUri(const char* text) { route_.routeUri.AssignText(text); }
    bool ResolveDestination(int& kind, int& transport, CSysStringA& host, int& port, CAddrSIP& peer) const {
        return route_.ResolveDestination(kind, transport, host, port, peer);
    }

    // Method and status tests.
    bool IsACK() const { return IsMethod("ACK"); }
    bool IsBYE() const { return IsMethod("BYE"); }
    bool IsCANCEL() const { return IsMethod("CANCEL"); }
    bool IsINFO() const { return IsMethod("INFO"); }
    bool IsINVITE() const { return IsMethod("INVITE"); }
    bool IsMESSAGE() const { return IsMethod("MESSAGE"); }
    bool IsNOTIFY() const { return IsMethod("NOTIFY"); }
    bool IsOPTIONS() const { return IsMethod("OPTIONS"); }
    bool IsPRACK() const { return IsMethod("PRACK"); }
    bool IsPUBLISH() const { return IsMethod("PUBLISH"); }
    bool IsREFER() const { return IsMethod("REFER"); }
    bool IsREGISTER() const { return IsMethod("REGISTER"); }
    bool IsSUBSCRIBE() const { return IsMethod("SUBSCRIBE"); }
    bool IsUPDATE() const { return IsMethod("UPDATE"); }
    bool IsResponseTo(const char* method) const {
        return packet_->statusCode != 0 && packet_->cseqMethod.EqualsNoCase(method);
    }
    bool IsTrying() const { return packet_->statusCode == 100; }
    bool IsRinging() const { return packet_->statusCode == 180; }
    bool IsSessionProgress() const { return packet_->statusCode == 183; }
    bool IsUnauthorized() const { return packet_->statusCode == 401; }
    bool IsProxyAuthRequired() const { return packet_->statusCode == 407; }
    bool IsProvisional() const { return InClass(100); }
    bool IsSuccess() const { return InClass(200); }
    bool IsRedirect() const { return InClass(300); }
    bool IsClientError() const { return InClass(400); }
    bool IsServerError() const { return InClass(500); }
    bool IsGlobalError() const { return InClass(600); }

  private:
    static bool Get(const CPacketTextSIP& field, CSysStringA& out) {
        field.CopyTo(out);
        return !out.IsEmpty();
    }
    bool IsMethod(const char* name) const { return packet_->method.EqualsNoCase(name); }
    bool InClass(int base) const { return packet_->statusCode >= base && packet_->statusCode <= base + 99; }
    void TakePacket(CMsgPacketSIP* packet);

    bool modified_ = false;
    CMsgPacketSIP* packet_ = nullptr;
    CMsgMediaSDP media_;
    CMsgRouteSIP route_;
};
