#pragma once
// The media binding of one call leg: its call id and the media layer, through which
// every media operation of the call reaches the engine. The call's SDP asks it for the
// local media address; the call's answers and offers hand it the remote SDP to apply.
//
// A remote address is applied only when it is a numeric unicast IPv4 address: a name
// (never resolved here: that would block the server thread), an IPv6 address, 0.0.0.0,
// a broadcast or multicast address leaves the streams as they are, and the caller
// learns why (a new offer of that kind is answered 488).
//
// Server thread only.

#include <cstdint>

#include "runtime/kez_string.h"
#include "sip/core/media_layer.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "sip/message/sip_core_services.h"

// What applying a remote SDP came to.
enum class CApplySdpSIP {
    kApplied,         // the streams with codecs in common got their remote media
    kEmpty,           // no body: nothing to do (success)
    kUnreadable,      // no SDP, or no connection address (failure, no code)
    kCryptoMismatch,  // a stream's SDES state fails ours: 261, OnErrorCodeSIP raised
    kAddressRefused,  // the connection address is not a usable unicast IPv4 address
};

// True for a dotted-decimal IPv4 address that names one host: not 0.0.0.0/8, not
// multicast (224/4), not reserved or broadcast (240/4).
bool IsUsableMediaAddressSIP(const char* text);

class CCallMediaBindingRTP : public CCallMediaRTP {
  public:
    CCallMediaBindingRTP(int32_t call, CMediaLayer& media) : call_(call), media_(media) {}
    virtual ~CCallMediaBindingRTP() = default;

    int32_t CallId() const { return call_; }
    CMediaLayer& Media() const { return media_; }
    // The media layer's code of the last failure of this call's media.
    int32_t GetMediaError() const { return error_; }

    bool CreateMedia(bool deferred) { return Result(media_.CreateSession(call_, deferred)); }
    void ReleaseMedia() { media_.ReleaseSession(call_); }
    bool HasMedia() const { return media_.SessionOf(call_) != nullptr; }
    bool ConnectPipe(const char* pipe) { return Result(media_.ConnectPipe(call_, pipe)); }
    // The session's RTP port on the media listen IP (-1 on failure).
    bool OpenPortRTP(int32_t& port);
    bool GetLocalMediaIP(const char* destinationHost, CSysStringA& out) override;
    // 0 without a session.
    int32_t GetReceivedPayloadType();
    int32_t GetSendPayloadType();
    bool DetectDigit(int32_t type, bool enable) { return Result(media_.DetectDigit(call_, type, enable)); }
    bool SendDigit(bool inBand, int32_t digit);
    void SuspendTimeout(bool suspend, bool reset);
    bool SetTimeout(int32_t seconds);
    void StopMedia();
    bool SetMute(bool towardPeer, bool towardPipe);
    bool SetValue(int32_t value);
    bool SendPCM(const CSysByteBlock& block);
    bool SetPlayOption(int32_t value);
    bool StartRecording(const char* file, int32_t cacheSize, int32_t type);
    bool StopRecording();
    bool PauseRecording(bool pause);

    // One stream's negotiated media: nothing when the codec list is empty, nothing (and
    // kAddressRefused) for an address IsUsableMediaAddressSIP refuses.
    CApplySdpSIP ApplyRemoteMedia(int32_t stream, const char* address, int32_t port,
                                  const CCodecListSIP& codecs, int32_t telephoneEvent,
                                  const CCryptoMediaSIP& crypto);
    // A remote offer or answer: each of the first two audio streams gets the local
    // codecs it offers (its order and payload numbers) at the body's connection address,
    // with stream 0's telephone-event payload type, which comes back in `telephoneEvent`.
    CApplySdpSIP ApplyRemoteSdp(const char* body, const CCodecListSIP& localCodecs,
                                const CCryptoMediaSIP& localCrypto, int32_t& telephoneEvent);

  private:
    bool Result(bool ok) {
        if (!ok) error_ = media_.GetLastError();
        return ok;
    }
    // The session, or null with 251.
    CMediaSessionSIP* Session();

    int32_t call_;
    CMediaLayer& media_;
    int32_t error_ = 0;
};
