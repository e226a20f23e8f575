/*
 * Carries one call's media operations to the engine and applies a peer's SDP to the call's
 * streams. Operations find the session by call id, either through Session(), which records an
 * error when there is none, or by a direct lookup that makes them a quiet no-op. ApplyRemoteSdp
 * reads and checks the whole body first and then hands each stream to ApplyRemoteMedia, so a
 * refused body changes no stream. The shared error_ holds the last failure and a later success
 * does not clear it.
 */
#include "sip/core/call_media.h"

#include <arpa/inet.h>

#include "sip/message/session_sdp.h"

namespace {

constexpr int32_t kCryptoMismatch = 261;

}  // namespace

bool IsUsableMediaAddressSIP(const char* text) {
    in_addr a{};
    if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
    // s_addr is in network byte order; without the conversion a little-endian machine would test
    // the last octet instead of the first.
    const uint32_t host = ntohl(a.s_addr);
    const uint32_t top = host >> 24;
    return top != 0 && top < 224;
}

CMediaSessionSIP* CCallMediaBindingRTP::Session() {
    CMediaSessionSIP* session = media_.SessionOf(call_);
    // No media layer call has failed at this point, so the code is set by hand for GetMediaError
    // to return.
    if (!session) error_ = CMediaLayer::kBadIdError;
    return session;
}

bool CCallMediaBindingRTP::OpenPortRTP(int32_t& port) {
    // Set before the lookup so that the return without a session also leaves a defined port.
    port = -1;
    CMediaSessionSIP* session = Session();
    if (!session) return false;
    return Result(
        media_.EngineResult(media_.Engine()->OpenPortRTP(session, media_.MediaListenIP().GetText(), port)));
}

bool CCallMediaBindingRTP::GetLocalMediaIP(const char* destinationHost, CSysStringA& out) {
    return Result(media_.GetLocalMediaIP(call_, destinationHost, out));
}

int32_t CCallMediaBindingRTP::GetReceivedPayloadType() {
    CMediaSessionSIP* session = media_.SessionOf(call_);
    return session ? media_.Engine()->GetReceivedPayloadType(session) : 0;
}

int32_t CCallMediaBindingRTP::GetSendPayloadType() {
    CMediaSessionSIP* session = media_.SessionOf(call_);
    return session ? media_.Engine()->GetSendPayloadType(session) : 0;
}

bool CCallMediaBindingRTP::SendDigit(bool inBand, int32_t digit) {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(media_.Engine()->SendDigitDTMF(inBand, session, digit)));
}

void CCallMediaBindingRTP::SuspendTimeout(bool suspend, bool reset) {
    // Without a session this does nothing and records no error, so signalling code may call it
    // after the media has been released.
    if (CMediaSessionSIP* session = media_.SessionOf(call_))
        media_.Engine()->SuspendTimeoutRTP(session, suspend, reset);
}

bool CCallMediaBindingRTP::SetTimeout(int32_t seconds) {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(media_.Engine()->SetTimeoutRTP(session, seconds)));
}

void CCallMediaBindingRTP::StopMedia() {
    if (CMediaSessionSIP* session = media_.SessionOf(call_)) media_.Engine()->StopMediaRTP(session);
}

bool CCallMediaBindingRTP::SetMute(bool towardPeer, bool towardPipe) {
    CMediaSessionSIP* session = Session();
    if (session) media_.Engine()->SetMuteRTP(session, towardPeer, towardPipe);
    // The result says only whether a session exists; the engine call yields no outcome that is
    // checked here.
    return session != nullptr;
}

bool CCallMediaBindingRTP::SetValue(int32_t value) {
    CMediaSessionSIP* session = Session();
    if (session) media_.Engine()->SetCallValue(session, value);
    return session != nullptr;
}

bool CCallMediaBindingRTP::SendPCM(const CSysByteBlock& block) {
    CMediaSessionSIP* session = Session();
    if (session) media_.Engine()->SendAudioPCM(session, block);
    return session != nullptr;
}

bool CCallMediaBindingRTP::SetPlayOption(int32_t value) {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(media_.Engine()->SetPlayWaveOption(session, value)));
}

bool CCallMediaBindingRTP::StartRecording(const char* file, int32_t cacheSize, int32_t type) {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(
                          media_.Engine()->StartRecording(file ? file : "", session, cacheSize, type)));
}

bool CCallMediaBindingRTP::StopRecording() {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(media_.Engine()->StopRecording(session)));
}

bool CCallMediaBindingRTP::PauseRecording(bool pause) {
    CMediaSessionSIP* session = Session();
    return session && Result(media_.EngineResult(media_.Engine()->PauseRecording(pause, session)));
}

CApplySdpSIP CCallMediaBindingRTP::ApplyRemoteMedia(int32_t stream, const char* address, int32_t port,
                                                    const CCodecListSIP& codecs, int32_t telephoneEvent,
                                                    const CCryptoMediaSIP& crypto) {
    // The address is tested before the codecs, so a refused address is reported even when the
    // codec list is empty. An empty list or an absent session still counts as applied.
    if (!IsUsableMediaAddressSIP(address)) return CApplySdpSIP::kAddressRefused;
    if (!codecs.HasCodecs()) return CApplySdpSIP::kApplied;
    if (CMediaSessionSIP* session = media_.SessionOf(call_))
        media_.Engine()->SetRemoteMediaRTP(session, stream, address, port, codecs, telephoneEvent, crypto);
    return CApplySdpSIP::kApplied;
}

CApplySdpSIP CCallMediaBindingRTP::ApplyRemoteSdp(const char* body, const CCodecListSIP& localCodecs,
                                                  const CCryptoMediaSIP& localCrypto,
                                                  int32_t& telephoneEvent) {
    if (!body || !*body) return CApplySdpSIP::kEmpty;
    CParserSDP sdp;
    CSysStringA address;
    if (!sdp.Parse(body) || !sdp.GetConnectionAddr(address) || address.IsEmpty())
        return CApplySdpSIP::kUnreadable;
    if (!IsUsableMediaAddressSIP(address.GetText())) return CApplySdpSIP::kAddressRefused;

    struct Stream {
        bool present = false;
        int port = -1;
        CCodecListSIP codecs;
        int telephoneEvent = -1;
        CCryptoMediaSIP crypto;
    } streams[2];
    // The first pass only collects. A crypto mismatch in stream 1 therefore returns before stream
    // 0 has been given its new remote media.
    for (int n = 0; n < 2; ++n) {
        Stream& s = streams[n];
        s.present = sdp.GetAudioPort(n, s.port);
        if (!s.present) continue;
        sdp.GetAudioCodecs(n, s.codecs, s.telephoneEvent);
        // Starts from our own crypto so that the peer's lines are read into the same object and
        // IsMatchRemote can compare both sides.
        s.crypto = localCrypto;
        sdp.GetAudioCrypto(n, s.crypto);
        if (!s.crypto.IsMatchRemote()) {
            error_ = kCryptoMismatch;
            media_.RaiseError(call_, kCryptoMismatch, "");
            return CApplySdpSIP::kCryptoMismatch;
        }
    }
    // Stream 0 decides for both streams; the value stays -1 when stream 0 is not present.
    telephoneEvent = streams[0].telephoneEvent;
    media_.SetTelephoneEvent(call_, telephoneEvent);
    for (int n = 0; n < 2; ++n) {
        const Stream& s = streams[n];
        if (!s.present) continue;
        CCodecListSIP common(localCodecs);
        // With no codec in common the list is emptied, which makes ApplyRemoteMedia leave this
        // stream as it is.
        if (!common.MatchRemote(s.codecs)) common.Clear();
        // The result can be ignored: the address passed the same test above, so it cannot be
        // refused here.
        ApplyRemoteMedia(n, address.GetText(), s.port, common, telephoneEvent, s.crypto);
    }
    return CApplySdpSIP::kApplied;
}
