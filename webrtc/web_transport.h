#pragma once
// The transport of one AI peer: one UDP socket that carries, multiplexed, the ICE checks
// (STUN), the DTLS handshake, SRTP and SRTCP and the SCTP association of the data channel,
// all with the one remote address and port the checks chose. It routes every datagram to
// its component, wires the components to each other (checks done start DTLS, DTLS done
// keys SRTP and opens SCTP, SCTP goes out through DTLS), carries audio between the pipe and
// SRTP, and reports each step once as a numbered status.
//
// Everything runs on the peer's WebRTC media thread. The socket object joins the calling
// thread's shift group when the transport is built, so build it where the peer is built.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/srtp_webrtc.h"
#include "net/webrtc_udp_socket.h"
#include "webrtc/dtls.h"
#include "webrtc/rtp_outbound.h"
#include "webrtc/sctp_session.h"
#include "webrtc/stun_checks.h"

namespace KezWebRTC {

// Status ids reported by the transport and their fixed texts.
enum : int32_t {
    kStatusOfferCreated = 101,
    kStatusOfferFailed = 102,
    kStatusAnswerAccepted = 103,
    kStatusAnswerFailed = 104,
    kStatusStarted = 105,
    kStatusStopped = 106,
    kStatusFirstOneShot = 107,
    kStatusLastOneShot = 132,
};
const char* StatusTextWebRTC(int32_t id);
// The fixed text of a transport error (251 to 255), empty for any other code.
const char* ErrorTextWebRTC(int32_t code);
// "ThreadName: %s, KezError: %s [%d]" with the calling thread's name, handed with its code
// to the WebRTC error notification.
void ReportErrorWebRTC(int32_t code, const char* text);

class CKezWebCOMM : public KezSocketWebRTC::CKezSocketLibUDP,
                    public KezWebSTUN::CKezLibSTUN,
                    public KezWebDTLS::CKezLibDTLS,
                    public KezWebSRTP::CKezLibSRTP,
                    public CKezSessionSCTP,
                    private CRtpOutboundWebRTC::ISink {
  public:
    CKezWebCOMM();
    ~CKezWebCOMM() override;

    // Back to idle: selection forgotten, the checks stopped, DTLS, SRTP and SCTP freed;
    // status 106 when a communication was running.
    void ResetTransport();

    // The demultiplexer: one received datagram and its source (IPv4 in network byte order).
    void OnDatagram(const uint8_t* data, int length, uint32_t ipv4, int port);
    // To the selected address; dropped while none is selected.
    void SendDatagram(const uint8_t* data, int length);

    // A pipe packet for the service (clear RTP of at most 4096 bytes): dropped before the
    // DTLS handshake completed and for codecs the WebRTC side does not know; sent through
    // when it is in the negotiated codec, transcoded otherwise. The packet is rewritten in
    // place. False when it was dropped.
    bool SendPipeAudio(uint8_t* packet, int length);
    // A packet in the negotiated codec: payload type, SSRC, sequence and timestamp mapped
    // onto the peer's stream, then protected and sent. False when it was not sent (not RTP,
    // or late from before the mapped caller stream began).
    bool SendRtpToService(uint8_t* packet, int length);
    // A packet of another codec: re-encoded to the negotiated one, then protected and sent.
    void TranscodeAndSend(const uint8_t* packet, int length);

    KezSocketWebRTC::CKezSocketMainUDP& GetSocketWebRTC() { return *m_pSocket; }

    // Status reporting of ids 105 to 132 (one-shot markers are kept whatever the flag).
    void SetStatusEnabledCOMM(bool on) { m_bStatusEnabled = on; }
    bool IsStatusEnabledCOMM() const { return m_bStatusEnabled; }

    bool IsAccepting() const { return m_bAccepting; }
    bool IsStunDone() const { return m_bStunDone; }
    bool IsDtlsDone() const { return m_bDtlsDone; }
    bool IsCommunicating() const { return m_bCommunicating; }
    uint32_t GetRemoteAddress() const { return m_remoteAddress; }
    int GetRemotePort() const { return m_remotePort; }
    int32_t GetNegotiatedCodec() const { return m_outbound.GetCodec(); }
    int32_t GetNegotiatedPayloadType() const { return m_outbound.GetPayloadType(); }
    uint32_t GetAudioSsrc() const { return m_outbound.GetSsrc(); }
    // Datagrams dropped because they came from anywhere but the selected address and port.
    uint64_t GetForeignDatagramCount() const { return m_foreignDatagrams; }

    // Test and benchmark seam: the state after checks and handshake, with SRTP keyed from
    // `keyMaterial` (60 bytes) and the remote address selected. No SCTP socket is opened.
    void EnterConnectedStateForTest(const uint8_t* keyMaterial, uint32_t ipv4, int port);

  protected:
    // The four primary slots: clear RTP from the service (payload type already the
    // pipe's), RTCP from the service, data-channel text (valid during the call only), and
    // a status while reporting is on.
    virtual void OnAudioFromService(const uint8_t* packet, int length) = 0;
    virtual void OnRtcpFromService(const uint8_t* packet, int length) = 0;
    virtual void OnTextFromService(const char16_t* text, int length) = 0;
    virtual void OnStatus(int32_t id, const char* text) = 0;
    // The handshake failed: reported whatever the status flags.
    virtual void OnSetupFailed(const char* reason) = 0;

    // What accepting an answer starts: markers cleared, 105, communicating, the codec
    // stored, datagrams accepted, the checks started.
    void StartCommunication(int32_t codec, int32_t payloadType, const std::string& remoteUfrag,
                            const std::string& remotePassword, const std::vector<std::string>& addresses,
                            const std::vector<std::string>& ports);
    // A status of this transport: 107 to 132 at most once between two accepted answers.
    void ReportStatus(int32_t id, const char* extra = nullptr);

  private:
    void ResetComponents();

    // ---- socket ----
    void OnDatagramUDP(const uint8_t* data, int length, const char* address, uint32_t ipv4,
                       int port) override;
    // ---- STUN ----
    void OnSendRequestSelectedSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) override;
    void OnSendRequestCandidateSTUN(const uint8_t* data, int length, const char* address, int port) override;
    void OnSendResponseSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) override;
    void OnCompletedSTUN(uint32_t ipv4, int port) override;
    void OnFailedSTUN(const char* text) override;
    // ---- DTLS ----
    void OnCompletedDTLS(const uint8_t* keyMaterial, int length) override;
    void OnFailedDTLS(const char* reason) override;
    void OnClientRecordDTLS(const uint8_t* data, int length) override;
    void OnServerRecordDTLS(const uint8_t* data, int length) override;
    // ---- SRTP ----
    void OnDecodedSRTP(const uint8_t* data, int length) override;
    void OnDecodeFailedSRTP() override;
    void OnDecodedSRTCP(const uint8_t* data, int length) override;
    void OnDecodeFailedSRTCP() override;
    void OnEncodedRTP(const uint8_t* data, int length) override;
    void OnEncodeFailedRTP() override;
    void OnEncodedRTCP(const uint8_t* data, int length) override;
    void OnEncodeFailedRTCP() override;
    // ---- SCTP ----
    void OnPacketOutSCTP(const uint8_t* packet, int length) override;
    void OnTextReceivedSCTP(const char16_t* text, int length) override;
    void OnErrorSCTP(int32_t code, const char* text) override;
    // ---- transcoder output ----
    void OnOutboundPacket(const uint8_t* packet, int length) override;

    void ReadApplicationData(const uint8_t* data, int length);
    void ReportError(int32_t code, const char* text = nullptr);

    std::unique_ptr<KezSocketWebRTC::CKezSocketMainUDP> m_pSocket;
    CRtpOutboundWebRTC m_outbound;

    uint32_t m_remoteAddress = 0;
    int m_remotePort = -1;
    bool m_bStunDone = false;
    bool m_bDtlsDone = false;
    bool m_bDtlsStarted = false;
    bool m_bAccepting = false;
    bool m_bMarkNextDecoded = true;
    bool m_bCommunicating = false;
    bool m_bStatusEnabled = false;
    uint8_t m_oneShot[kStatusLastOneShot - kStatusFirstOneShot + 1] = {};
    uint64_t m_foreignDatagrams = 0;
};

}  // namespace KezWebRTC
