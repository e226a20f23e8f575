/*
 * Holds a SIP message as a reference-counted packet beside a media description and a destination,
 * and gives the server the means to fill, read and send it. Copies share one packet and the
 * setters write straight into it, so a header changed through one copy shows in the others;
 * DetachedCopy yields a separate packet. For sending, BuildBodyNow has the media description
 * produce the body, and SetBody stores it in the packet. ResolveDestination takes the target from
 * the route URI, else from the peer. The socket functions forward to one process-wide service
 * pointer and return false, 0 or nothing while it is null.
 */
#include "sip/message/msg_sip.h"

#include <atomic>
#include <cstring>

#include "sip/message/custom_header.h"
#include "sip/message/sip_headers.h"
#include "sip/message/sip_identifiers.h"
#include "sip/message/sip_message_codec.h"
#include "sip/message/text_arena.h"

// ---- media description ----

void CMsgMediaSDP::SetRecordingParties(const char* p1, const char* p2, const char* p3, const char* p4) {
    // The order matters: BuildBody passes these four slots, in index order, as the first arguments
    // of the recording session's builder.
    parties_[0].AssignText(p1);
    parties_[1].AssignText(p2);
    parties_[2].AssignText(p3);
    parties_[3].AssignText(p4);
}

// Tries the sources in a fixed order: an answer when there is a call session and an offer, then a
// call SDP, then the recording body. The local media address is needed by each of them, so a
// missing resolver or an empty address ends the attempt first. contentType starts as the
// configured type, which may be empty; SetBody then falls back to application/sdp.
bool CMsgMediaSDP::BuildBody(const char* destinationHost, CSysStringA& contentType, CSysStringA& body) {
    contentType = contentType_;
    body.Empty();
    if (!resolver_) return false;
    CSysStringA local;
    if (!resolver_->GetLocalMediaIP(destinationHost, local) || local.IsEmpty()) return false;
    if (callSession_ && !offer_.IsEmpty()) {
        const char* connection = direction_.EqualsNoCase("sendonly") ? "0.0.0.0" : local.GetText();
        CParserSDP offer;
        // Cleared before parsing, so that an offer that fails to parse cannot leave the result of
        // an earlier answer in GetAnswer.
        answer_ = CAnswerSDP();
        // An answer is ours to build or to refuse: no offer of our own stands in for it.
        return offer.Parse(offer_.GetText()) &&
               callSession_->BuildAnswerSDP(offer, originUser_.GetText(), direction_.GetText(), connection,
                                            local.GetText(), audioPort_, codecs_, crypto_, body, answer_);
    }
    if (callSession_) {
        const char* connection = direction_.EqualsNoCase("sendonly") ? "0.0.0.0" : local.GetText();
        CCryptoMediaSIP noVideo;
        // The video codec and video crypto arguments are empty objects, while the audio crypto is
        // the member itself. A failure here is not final: control goes on to the recording session
        // if there is one.
        if (callSession_->BuildCallSDP(originUser_.GetText(), direction_.GetText(), "", connection,
                                       local.GetText(), audioPort_, -1, codecs_, CVideoCodecSDP(), crypto_,
                                       noVideo, body))
            return true;
    }
    if (recordingSession_) {
        // The recording body gets an empty crypto object and the fixed direction sendonly; crypto_
        // and direction_ play no part in it.
        CCryptoMediaSIP plain;
        CSysStringA multipart;
        if (recordingSession_->BuildRecordingBodySIPREC(
                parties_[0].GetText(), parties_[1].GetText(), parties_[2].GetText(), parties_[3].GetText(),
                originUser_.GetText(), "sendonly", local.GetText(), local.GetText(), audioPort_, codecs_,
                plain, body, multipart)) {
            // The body's own boundary decides its type.
            contentType = multipart;
            return true;
        }
    }
    return false;
}

// ---- message ----

CMsgSIP::CMsgSIP() {
    // From here on packet_ is never null, which is why the other methods use it without a test.
    TakePacket(new CMsgPacketSIP());
}

// Shares the other message's packet by taking one more reference; the media description and the
// route are copied as members.
CMsgSIP::CMsgSIP(const CMsgSIP& other)
    : modified_(other.modified_), media_(other.media_), route_(other.route_) {
    TakePacket(other.packet_);
}

CMsgSIP& CMsgSIP::operator=(const CMsgSIP& other) {
    if (this == &other) return *this;
    modified_ = other.modified_;
    media_ = other.media_;
    route_ = other.route_;
    // Two messages may already share a packet, and then the count must stay as it is. Otherwise
    // the new packet is referenced before the old one is released, so packet_ always points at a
    // packet this message holds.
    if (packet_ != other.packet_) {
        CMsgPacketSIP* old = packet_;
        TakePacket(other.packet_);
        old->Release();
    }
    return *this;
}

CMsgSIP::~CMsgSIP() {
    packet_->Release();
}

// Overwrites packet_ without releasing what it held. A caller that replaces a packet must release
// the old one itself, as operator=, Reset and DetachedCopy do.
void CMsgSIP::TakePacket(CMsgPacketSIP* packet) {
    packet_ = packet;
    packet_->AddRef();
}

void CMsgSIP::Reset() {
    // modified_ is raised by the setters for method, status code, reason phrase and Call-ID; the
    // other setters and ParseText leave it alone.
    if (!modified_) return;
    media_.Reset();
    CMsgPacketSIP* old = packet_;
    // The old packet is released rather than cleared, because other copies of the message may
    // still refer to it.
    TakePacket(new CMsgPacketSIP());
    old->Release();
    modified_ = false;
}

bool CMsgSIP::ParseText(const char* text) {
    // Null text gives false before strlen could read it.
    return text && ParseText(text, std::strlen(text));
}

bool CMsgSIP::ParseText(const char* text, size_t length) {
    return packet_->ReadText(text, length);
}

bool CMsgSIP::BuildBodyNow(const char* destinationHost) {
    // Built on the message's own description: a key the offer rule makes stays with the
    // message, where the caller can read it back for the media engine.
    CSysStringA type, body;
    // On failure the packet keeps the body and content type it had.
    if (!media_.BuildBody(destinationHost, type, body)) return false;
    SetBody(type.GetText(), body.GetText());
    return true;
}

// The default constructor has already given the copy an empty packet, so that one is released
// before the clone takes its place. The copy's media description has no resolver, so BuildBody on
// it returns false: the body has to be built before the copy is made.
CMsgSIP CMsgSIP::DetachedCopy() const {
    CMsgSIP copy;
    CMsgPacketSIP* clone = packet_->Clone();
    copy.packet_->Release();
    copy.TakePacket(clone);
    copy.modified_ = modified_;
    copy.route_ = route_;
    // The copy keeps direction, codecs and port, but neither the SDES keys (the body that
    // carries them is already in the packet) nor a pointer into the server thread's objects.
    copy.media_.SetDirection(media_.GetDirection().GetText());
    copy.media_.SetAudioPort(media_.GetAudioPort());
    copy.media_.SetCodecs(media_.GetCodecs());
    return copy;
}

// ---- start line ----

void CMsgSIP::SetMethod(const char* text) {
    packet_->method.AssignText(text);
    modified_ = true;
}

// Returns true even for an empty method, unlike the readers that go through Get, whose result says
// whether there is text.
bool CMsgSIP::GetMethod(CSysStringA& out) const {
    packet_->method.CopyTo(out);
    return true;
}

void CMsgSIP::SetRequestUri(const char* text) {
    CSysStringA uri;
    // When no URI can be taken out of the text, the text is stored as given, so the request URI is
    // replaced either way.
    if (UriFromAddrSIP(text, uri))
        packet_->requestUri.Assign(uri);
    else
        packet_->requestUri.AssignText(text);
}

bool CMsgSIP::GetRequestUri(CSysStringA& out) const {
    packet_->requestUri.CopyTo(out);
    return true;
}

bool CMsgSIP::GetRequestUriUser(CSysStringA& out) const {
    CSysStringA host, display;
    int port = 0;
    // A failed parse may have written part of the result, so out is emptied and the return value
    // depends on the user alone.
    if (!ParseUriHostUserSIP(packet_->requestUri.GetText(), host, port, out, display)) out.Empty();
    return !out.IsEmpty();
}

// The code also decides the kind of message: 0 makes IsRequest true, while another value makes it
// a response for IsResponseTo.
void CMsgSIP::SetStatusCode(int code) {
    packet_->statusCode = code;
    modified_ = true;
}

void CMsgSIP::SetReasonPhrase(const char* text) {
    packet_->reasonPhrase.AssignText(text);
    modified_ = true;
}

bool CMsgSIP::GetReasonPhrase(CSysStringA& out) const {
    return Get(packet_->reasonPhrase, out);
}

// ---- Call-ID and CSeq ----

void CMsgSIP::SetCallId(const char* text) {
    packet_->callId.AssignText(text);
    modified_ = true;
}

bool CMsgSIP::GetCallId(CSysStringA& out) const {
    return Get(packet_->callId, out);
}

// Keeps the header text and cseqMethod in step, since IsResponseTo compares cseqMethod and not the
// text. Number 7 with INVITE gives "7 INVITE" and the method INVITE.
void CMsgSIP::SetCSeq(const char* method, uint32_t number) {
    packet_->cseq.Format("%u %s", number, method ? method : "");
    packet_->cseqMethod.AssignText(method);
}

void CMsgSIP::SetCSeqText(const char* method, const char* number) {
    packet_->cseq.Format("%s %s", number ? number : "", method ? method : "");
    packet_->cseqMethod.AssignText(method);
}

void CMsgSIP::SetCSeqRaw(const char* value) {
    packet_->cseq.AssignText(value);
    CSysStringA method, number;
    // A value that cannot be split is still kept as text, but its method is emptied so that the
    // one from an earlier CSeq does not linger.
    if (SplitCSeqSIP(value, method, number))
        packet_->cseqMethod.Assign(method);
    else
        packet_->cseqMethod.Empty();
}

bool CMsgSIP::GetCSeq(CSysStringA& out) const {
    return Get(packet_->cseq, out);
}

bool CMsgSIP::GetCSeqParts(CSysStringA& method, CSysStringA& number) const {
    if (packet_->cseq.IsEmpty() || !SplitCSeqSIP(packet_->cseq.GetText(), method, number)) {
        method.Empty();
        number.Empty();
        return false;
    }
    return true;
}

// The number is read as text and checked against the unsigned 32-bit range, so 4294967295 is the
// largest allowed. On failure number keeps its old value, though method may already be filled.
bool CMsgSIP::GetCSeqNumber(CSysStringA& method, uint32_t& number) const {
    CSysStringA text;
    uint64_t value = 0;
    if (!GetCSeqParts(method, text)) return false;
    if (ParseDecimalSIP(text.GetText(), 0, 0xFFFFFFFFu, &value) != 0) return false;
    number = static_cast<uint32_t>(value);
    return true;
}

// ---- From and To ----

void CMsgSIP::SetFrom(const char* text) {
    packet_->from.AssignText(text);
    // The tag lives in a field of its own. It is emptied so that the new address does not inherit
    // the old tag; SetFromWithTag sets both together.
    packet_->fromTag.Empty();
}

void CMsgSIP::SetFromWithTag(const char* text, const char* tag) {
    packet_->from.AssignText(text);
    packet_->fromTag.AssignText(tag);
}

bool CMsgSIP::GetFrom(CSysStringA& out) const {
    return Get(packet_->from, out);
}

bool CMsgSIP::GetFromTag(CSysStringA& out) const {
    return Get(packet_->fromTag, out);
}

void CMsgSIP::SetTo(const char* text) {
    packet_->to.AssignText(text);
    packet_->toTag.Empty();
}

void CMsgSIP::SetToWithTag(const char* text, const char* tag) {
    packet_->to.AssignText(text);
    packet_->toTag.AssignText(tag);
}

bool CMsgSIP::GetTo(CSysStringA& out) const {
    return Get(packet_->to, out);
}

bool CMsgSIP::GetToTag(CSysStringA& out) const {
    return Get(packet_->toTag, out);
}

// Gives the host without its port. BuildChallenge uses it as the realm.
bool CMsgSIP::GetToHost(CSysStringA& out) const {
    int port = 0;
    if (!ParseUriHostPortSIP(packet_->to.GetText(), out, port)) out.Empty();
    return !out.IsEmpty();
}

bool CMsgSIP::GetToUser(CSysStringA& out) const {
    CSysStringA host, display;
    int port = 0;
    if (!ParseUriHostUserSIP(packet_->to.GetText(), host, port, out, display)) out.Empty();
    return !out.IsEmpty();
}

// ---- Contact ----

void CMsgSIP::SetContact(const char* text) {
    packet_->contact.AssignText(text);
    // The single Contact and the list replace each other: this drops the list and its
    // contactsFixed mark, while SetContactList sets the mark and empties the single value.
    packet_->contactParams.Empty();
    packet_->contacts.clear();
    packet_->contactsFixed = false;
}

void CMsgSIP::SetContactUser(const char* user, const char* params) {
    packet_->contactUser.AssignText(user);
    packet_->contactParams.AssignText(params);
}

void CMsgSIP::SetContactUserFromUri(const char* uri, const char* params) {
    CSysStringA user, display;
    // A URI without a readable user leaves an empty user, but the parameters are still stored.
    if (!GetUriUserDisplaySIP(uri, user, display)) user.Empty();
    SetContactUser(user.GetText(), params);
}

void CMsgSIP::SetContactList(const CSysStringList& contacts) {
    PacketListFromStrings(contacts, packet_->contacts);
    packet_->contactsFixed = true;
    packet_->contact.Empty();
}

bool CMsgSIP::GetContact(CSysStringA& out) const {
    packet_->contact.CopyTo(out);
    return true;
}

bool CMsgSIP::GetContactUser(CSysStringA& out) const {
    CSysStringA display;
    if (!GetUriUserDisplaySIP(packet_->contact.GetText(), out, display)) out.Empty();
    return !out.IsEmpty();
}

int CMsgSIP::GetContactExpires() const {
    return DeltaSecondsSIP(packet_->contactExpires.GetText());
}

bool CMsgSIP::IsContactExpiresZero() const {
    return GetContactExpires() == 0;
}

// ---- Via ----

bool CMsgSIP::BuildVia(const char* host, const char* transport, int port, const char* branch) {
    CSysStringA via;
    // Nothing is stored unless the Via could be built, so ownVia and ownBranch change together.
    if (!BuildViaSIP(host, transport, port, branch, "", -1, via)) return false;
    packet_->ownVia.Assign(via);
    packet_->ownBranch.AssignText(branch);
    return true;
}

// The argument works both ways: an empty branch is filled with a new one, which the caller gets
// back and the packet keeps.
void CMsgSIP::SetBranch(CSysStringA& branch) {
    if (branch.IsEmpty()) NewBranchSIP(branch);
    packet_->ownBranch.Assign(branch);
}

bool CMsgSIP::GetBranch(CSysStringA& out) const {
    return Get(packet_->ownBranch, out);
}

// ---- simple headers ----

int CMsgSIP::GetExpires() const {
    return DeltaSecondsSIP(packet_->expires.GetText());
}

void CMsgSIP::SetReferredBy(const char* text) {
    CSysStringA value(text);
    // Cuts from the tag to the end, including parameters after it: "<sip:a@b>;tag=1;x=2" becomes
    // "<sip:a@b>".
    const int at = value.FindNoCase(";tag=");
    if (at >= 0) value = value.Left(at);
    packet_->referredBy.Assign(value);
}

// ---- authentication ----

void CMsgSIP::SetAuthorization(const char* authorization, const char* proxyAuthorization) {
    // These are separate outgoing fields. GetAuthorization reads the credential fields instead, so
    // it does not return what is set here.
    packet_->authorizationToSend.AssignText(authorization);
    packet_->proxyAuthorizationToSend.AssignText(proxyAuthorization);
}

bool CMsgSIP::GetAuthorization(CSysStringA& username, CSysStringA& realm, CSysStringA& nonce,
                               CSysStringA& uri, CSysStringA& response) const {
    packet_->credUsername.CopyTo(username);
    packet_->realm.CopyTo(realm);
    packet_->nonce.CopyTo(nonce);
    packet_->credUri.CopyTo(uri);
    packet_->credResponse.CopyTo(response);
    // Always true, even with empty fields; HasAuthorization is the test for presence. Realm and
    // nonce are the same packet fields that GetChallenge reads.
    return true;
}

bool CMsgSIP::GetChallenge(CSysStringA& realm, CSysStringA& qop, CSysStringA& nonce,
                           CSysStringA& opaque) const {
    packet_->realm.CopyTo(realm);
    packet_->qop.CopyTo(qop);
    packet_->nonce.CopyTo(nonce);
    packet_->opaque.CopyTo(opaque);
    return true;
}

bool CMsgSIP::SetWwwAuthenticate(const char* value) {
    packet_->wwwAuthenticateToSend.AssignText(value);
    return !packet_->wwwAuthenticateToSend.IsEmpty();
}

bool CMsgSIP::BuildChallenge(const char* nonce, CSysStringA& out, bool stale) const {
    CSysStringA realm;
    GetToHost(realm);
    return BuildChallengeSIP(realm.GetText(), nonce, out, stale);
}

// ---- body ----

void CMsgSIP::SetBody(const char* contentType, const char* body) {
    // strlen stops at the first zero byte, so a binary body must come through the form with a
    // length.
    SetBody(contentType, body, body ? std::strlen(body) : 0);
}

void CMsgSIP::SetBody(const char* contentType, const char* bytes, size_t length) {
    packet_->contentType.AssignText(IsEmptyText(contentType) ? "application/sdp" : contentType);
    packet_->body.SetText(bytes, length);
}

bool CMsgSIP::GetBody(CSysStringA& out) const {
    out.Empty();
    // Refused before copying, so out stays empty; the std::string form returns such a body whole.
    if (packet_->body.HasZeroByte()) return false;
    return Get(packet_->body, out);
}

bool CMsgSIP::GetBody(std::string& out) const {
    out.assign(packet_->body.GetText(), static_cast<size_t>(packet_->body.GetLength()));
    return !out.empty();
}

// The parser takes plain text without a length, so a body with a zero byte is turned away before
// it gets there.
bool CMsgSIP::ParseBodySDP(CParserSDP& parser) const {
    return !packet_->body.IsEmpty() && !packet_->body.HasZeroByte() && parser.Parse(packet_->body.GetText());
}

bool CMsgSIP::GetRemoteCodecsSDP(CCodecListSIP& codecs, int& telephoneEvent) const {
    CParserSDP parser;
    if (!ParseBodySDP(parser)) return false;
    parser.GetAudioCodecs(0, codecs, telephoneEvent);
    // True means that the SDP was parsed, not that codecs were found in it.
    return true;
}

bool CMsgSIP::GetRemoteCryptoSDP(CCryptoMediaSIP& audio, CCryptoMediaSIP& video) const {
    CParserSDP parser;
    if (!ParseBodySDP(parser)) return false;
    parser.GetAudioCrypto(0, audio);
    parser.GetVideoCrypto(0, video);
    return true;
}

// ---- other headers ----

void CMsgSIP::AddCustomHeader(const char* name, const char* value) {
    // Names and values are parallel lists matched by index, so both must grow together.
    packet_->customNames.emplace_back();
    packet_->customNames.back().AssignText(name);
    packet_->customValues.emplace_back();
    packet_->customValues.back().AssignText(value);
}

void CMsgSIP::GetOtherHeaders(CSysStringList& names, CSysStringList& values) const {
    PacketListToStrings(packet_->otherNames, names);
    PacketListToStrings(packet_->otherValues, values);
}

bool CMsgSIP::CheckReceived(int& status, CSysStringA& reason) const {
    status = 0;
    reason.Empty();
    if (!packet_->sipVersion20) {
        status = 505;
        reason.AssignText("Version Not Supported");
        return false;
    }
    static constexpr struct {
        uint32_t bit;
        const char* reason;
    } kMandatory[] = {
        {kMissingViaSIP, "Missing Via Header"},   {kMissingFromSIP, "Missing From Header"},
        {kMissingToSIP, "Missing To Header"},     {kMissingCallIdSIP, "Missing Call-ID Header"},
        {kMissingCSeqSIP, "Missing CSeq Header"}, {kMissingMaxForwardsSIP, "Missing Max-Forwards Header"},
    };
    // The table order decides which header is named: with To and CSeq both missing, the reason is
    // "Missing To Header".
    for (const auto& m : kMandatory) {
        if (packet_->missingHeaders & m.bit) {
            status = 400;
            reason.AssignText(m.reason);
            return false;
        }
    }
    return true;
}

// ---- destination ----

bool CMsgRouteSIP::ResolveDestination(int& kind, int& transport, CSysStringA& host, int& port,
                                      CAddrSIP& peerOut) const {
    // Sets kind to 0 for a target from the route URI, 1 for the peer and -1 for none; transport is
    // 0 for UDP, 1 for TCP and 2 for TLS. peerOut is written only for kind 1. A URI that does not
    // parse or names no host falls through to the peer.
    if (!routeUri.IsEmpty()) {
        CSysStringA uriHost, maddr, transportText;
        int uriPort = 0;
        bool secure = false;
        if (ParseUriTargetSIP(routeUri.GetText(), uriHost, uriPort, secure, maddr, transportText)) {
            // A URI without a transport parameter takes over the peer's transport.
            if (transportText.IsEmpty()) transportText.AssignText(peer.GetTransportName());
            const CSysStringA& target = maddr.IsEmpty() ? uriHost : maddr;
            if (!target.IsEmpty()) {
                // A sips URI is reached over TLS whatever its transport parameter says, and
                // TLS listens on 5061 unless the URI names a port.
                if (secure || transportText.EqualsNoCase("TLS"))
                    transport = 2;
                else
                    transport = transportText.EqualsNoCase("TCP") ? 1 : 0;
                kind = 0;
                host = target;
                port = uriPort > 0 ? uriPort : transport == 2 ? 5061 : 5060;
                return true;
            }
        }
    }
    CSysStringA address;
    int peerPort = 0;
    if (peer.GetAddr(address, peerPort)) {
        host = address;
        port = peerPort;
        transport = peer.IsUDP() ? 0 : peer.IsTCP() ? 1 : 2;
        kind = 1;
        peerOut = peer;
        return true;
    }
    kind = -1;
    return false;
}

// ---- custom header table and socket forwarders ----

void CCustomHeaderTableSIP::ApplyTo(CMsgSIP& msg, int kind) const {
    const CCustomHeaderListSIP* list = GetKind(kind);
    if (!list) return;
    // Headers are appended without a check for duplicates, so applying the same list twice adds
    // them twice.
    for (const auto& pair : list->Pairs()) msg.AddCustomHeader(pair.name.GetText(), pair.value.GetText());
}

namespace {

// Written by a server object when it is built and goes, read by the code it runs; more
// than one core may live in a process (tests), each on its own server thread.
std::atomic<CSocketServiceSIP*> g_socketService{nullptr};

}  // namespace

void SetSocketServiceSIP(CSocketServiceSIP* service) {
    // The pointer is borrowed, not owned. Release here pairs with acquire in GetSocketServiceSIP,
    // so a thread that sees the pointer also sees what was written to the service before it was
    // stored.
    g_socketService.store(service, std::memory_order_release);
}

CSocketServiceSIP* GetSocketServiceSIP() {
    return g_socketService.load(std::memory_order_acquire);
}

bool SocketCapturePeerSIP(int transport, const char* host, int port, CAddrSIP& out) {
    // Loaded once into a local, so that the null test and the call use the same pointer even if
    // another thread replaces it in between.
    CSocketServiceSIP* service = GetSocketServiceSIP();
    return service && service->CapturePeerSIP(transport, host, port, out);
}

bool SocketConnectPeerSIP(const CAddrSIP& peer) {
    CSocketServiceSIP* service = GetSocketServiceSIP();
    return service && service->ConnectPeerSIP(peer);
}

int32_t SocketLastErrorSIP() {
    CSocketServiceSIP* service = GetSocketServiceSIP();
    // 0 is also the answer when no service is set.
    return service ? service->LastErrorSIP() : 0;
}

void SocketSendKeepAliveSIP(const CAddrSIP& peer) {
    if (CSocketServiceSIP* service = GetSocketServiceSIP()) service->SendKeepAliveSIP(peer);
}

bool SocketPostMsgSIP(const CMsgSIP& msg) {
    CSocketServiceSIP* service = GetSocketServiceSIP();
    if (!service) return false;
    // True tells that the message was handed to the service, not that it was sent.
    service->SendMsgSIP(msg);
    return true;
}
