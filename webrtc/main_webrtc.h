#pragma once
// The WebRTC endpoint of one AI peer: the transport plus the SDP offer it posts to the
// service and the answer it reads back, reporting upward to its owner (the peer).
//
// CreateOffer runs on the engine thread, everything else on the peer's media thread; the
// engine hands the answer to the media thread and waits, so the two never overlap.

#include <cstdint>
#include <string>

#include "webrtc/offer_answer.h"
#include "webrtc/web_transport.h"

namespace KezWebRTC {

// What the endpoint reports to its owner: on the media thread, except the statuses of
// CreateOffer (101, 102), which come on the engine thread that made the offer.
class IKezOwnerWebRTC {
  public:
    // Clear RTP from the service, its payload type the pipe's (107, 8 or 0); valid during
    // the call only.
    virtual void OnAudioPacketWebRTC(const uint8_t* packet, int length) = 0;
    // A data-channel text message; valid during the call only.
    virtual void OnChannelTextWebRTC(const char16_t* text, int length) = 0;
    // A status (id 101 to 132 and its text) while status reporting is on.
    virtual void OnStatusWebRTC(int32_t id, const char* text) = 0;
    // The connection cannot come up (the DTLS handshake failed), whatever the status flags.
    // An answer that cannot be used is reported by AcceptAnswer returning false.
    virtual void OnSetupFailedWebRTC(const char* reason) = 0;

  protected:
    ~IKezOwnerWebRTC() = default;
};

class CKezMainWebRTC : public CKezWebCOMM {
  public:
    explicit CKezMainWebRTC(IKezOwnerWebRTC* owner = nullptr);
    ~CKezMainWebRTC() override;

    void SetOwner(IKezOwnerWebRTC* owner) { m_pOwner = owner; }

    // The address and port the peer's socket is bound to, as the offer advertises them.
    void SetLocalAddress(const std::string& address, int port);
    void SetSocketOpen(bool open) { m_bSocketOpen = open; }
    bool IsSocketOpen() const { return m_bSocketOpen; }

    // Both status interfaces: 101 to 104 here, 105 to 132 in the transport.
    void SetStatusForwarding(bool on);
    void SetStatusEnabledWebRTC(bool on) { m_bStatusEnabled = on; }

    // The offer for the audio code ("0" A-law, "1" mu-law, anything else Opus) with fresh
    // ICE credentials. False without a status when the socket is not open; 101 on success,
    // 102 on failure.
    bool CreateOffer(const char* codecCode, std::string& offer);
    // Reads the answer and (re)starts the transport on it: 103, the reset (106 when a
    // communication ran), 105, then the checks. 104 and false when the answer cannot be
    // used (unreadable, or without an audio m-line, an ICE credential pair, a usable UDP
    // candidate or a readable fingerprint); nothing of the transport changes then. False at
    // once, without a status, when the socket is not open or no offer was made.
    bool AcceptAnswer(const char* answer);

    const std::string& GetBundleMid() const { return m_bundleMid; }

  protected:
    void OnAudioFromService(const uint8_t* packet, int length) override;
    void OnRtcpFromService(const uint8_t* packet, int length) override;
    void OnTextFromService(const char16_t* text, int length) override;
    void OnStatus(int32_t id, const char* text) override;
    void OnSetupFailed(const char* reason) override;

  private:
    void ReportStatusWebRTC(int32_t id);

    IKezOwnerWebRTC* m_pOwner;
    std::string m_localAddress;
    int m_localPort = -1;
    bool m_bSocketOpen = false;
    bool m_bStatusEnabled = false;
    std::string m_bundleMid;
};

}  // namespace KezWebRTC
