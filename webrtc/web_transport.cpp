/*
 * Joins the UDP socket and the STUN, DTLS, SRTP and SCTP layers into one peer connection, with the
 * layers calling back into CKezWebCOMM. A received datagram is routed by stage: to the STUN checks
 * until a path is chosen, then to the DTLS handshake, and afterwards by its first bytes to DTLS,
 * RTP, RTCP or STUN handling. Going out, SCTP packets pass through DTLS and audio through SRTP
 * before SendDatagram. The flags m_bAccepting, m_bStunDone and m_bDtlsDone hold the stage;
 * callbacks can reset them during a call, so they are read again after such calls.
 */
#include "webrtc/web_transport.h"

#include "webrtc/offer_answer.h"
#include "webrtc/stun_message.h"

#include "net/socket_error.h"
#include "runtime/thread_context.h"

#include <cstdio>
#include <string>

namespace KezWebRTC {
namespace {

// The largest DTLS record's plaintext: one SCTP packet is never cut in two.
constexpr int kApplicationBufferBytes = 16384;
constexpr int kMaxPipePacketBytes = 4096;

// Texts of the statuses, from 101.
constexpr const char* kStatusTexts[] = {
    "WebRTC: Offer created successfully",
    "WebRTC: Failed to create offer",
    "WebRTC: Answer accepted successfully",
    "WebRTC: Failed to accept answer",
    "Communication started WebRTC",
    "Communication stopped WebRTC",
    "Received WebRTC packet from socket",
    "Sent WebRTC packet through socket",
    "Posted audio data (RTP) to WebRTC",
    "Received STUN packet from socket",
    "Sent STUN request",
    "Sent STUN response",
    "STUN negotiation completed successfully",
    "STUN negotiation failed: ",
    "Received SRTCP packet",
    "Received SRTP packet",
    "Client sent DTLS data",
    "Server sent DTLS data",
    "DTLS handshake started",
    "DTLS handshake failed",
    "DTLS handshake completed successfully",
    "Sent SCTP data packet",
    "Received SCTP data packet",
    "SCTP encountered an error: ",
    "Successfully decoded SRTP packet",
    "Failed to decode SRTP packet",
    "Successfully encoded RTP packet",
    "Failed to encode RTP packet",
    "Successfully decoded SRTCP packet",
    "Failed to decode SRTCP packet",
    "Successfully encoded RTCP packet",
    "Failed to encode RTCP packet",
};

bool IsDtlsRecord(const uint8_t* data, int length) {
    // First bytes 20 to 63 are the DTLS range when protocols share one port: 22 is a handshake
    // record, 23 application data.
    return length > 0 && data[0] >= 20 && data[0] <= 63;
}

bool IsRtpOrRtcp(const uint8_t* data, int length) {
    // The top two bits are the RTP version, 2, where STUN has 00, so the two cannot be confused.
    // Two bytes are required because IsRtcp reads data[1].
    return length >= 2 && (data[0] & 0xC0) == 0x80;
}

// RTCP packet types 192 to 223 share the RTP header's second byte with payload types 64
// to 95 (with or without the marker).
bool IsRtcp(const uint8_t* data) {
    // A sender report, type 200 (0xC8), gives 72 and counts as RTCP; payload type 111 with the
    // marker (0xEF) gives 111 and counts as RTP.
    const int type = data[1] & 0x7F;
    return type >= 64 && type <= 95;
}

}  // namespace

const char* StatusTextWebRTC(int32_t id) {
    // The range test protects the table lookup: id 113 reads entry 12, and an id outside the table
    // gives an empty text.
    if (id < kStatusOfferCreated || id > kStatusLastOneShot) return "";
    return kStatusTexts[id - kStatusOfferCreated];
}

const char* ErrorTextWebRTC(int32_t code) {
    switch (code) {
        case 251:
            return "SRTP decoding failed";
        case 252:
            return "SRTP encoding failed";
        case 253:
            return "SRTCP decoding failed";
        case 254:
            return "SRTCP encoding failed";
        case 255:
            return "DTLS handshake failed";
        default:
            return "";
    }
}

void ReportErrorWebRTC(int32_t code, const char* text) {
    const char* name = KezSystemWebRTC::GetCurrentThreadName();
    char line[1024];
    // snprintf cuts a long text to fit the line. An empty or null text is replaced by the fixed
    // one for the code.
    std::snprintf(line, sizeof line, "ThreadName: %s, KezError: %s [%d]", name ? name : "",
                  text && *text ? text : ErrorTextWebRTC(code), code);
    KezSocketWebRTC::PostSocketErrorTextWebRTC(code, line);
}

CKezWebCOMM::CKezWebCOMM() : m_pSocket(std::make_unique<KezSocketWebRTC::CKezSocketMainUDP>(this)) {
    ResetComponents();
}

CKezWebCOMM::~CKezWebCOMM() {
    // The derived part is gone: no status can be reported any more.
    ResetComponents();
}

void CKezWebCOMM::ResetComponents() {
    m_remoteAddress = 0;
    m_remotePort = -1;
    // Together with the zero address this marks the path as unset, and SendDatagram then sends
    // nothing.
    m_bStunDone = false;
    m_bDtlsDone = false;
    m_bDtlsStarted = false;
    m_bAccepting = false;
    m_bMarkNextDecoded = true;
    KezWebSRTP::CKezLibSRTP::Destroy();
    StopChecksSTUN();
    ResetDTLS();
    CloseSCTP();
}

void CKezWebCOMM::ResetTransport() {
    ResetComponents();
    // Reported only when a communication was running, so resetting an idle transport is silent.
    if (m_bCommunicating) ReportStatus(kStatusStopped);
    m_bCommunicating = false;
}

void CKezWebCOMM::StartCommunication(int32_t codec, int32_t payloadType, const std::string& remoteUfrag,
                                     const std::string& remotePassword,
                                     const std::vector<std::string>& addresses,
                                     const std::vector<std::string>& ports) {
    // Cleared before the first report, so that each one-shot status can appear once in the new
    // communication.
    for (uint8_t& marker : m_oneShot) marker = 0;
    ReportStatus(kStatusStarted);
    m_bCommunicating = true;
    m_outbound.SetNegotiated(codec, payloadType);
    m_outbound.Restart();
    m_foreignDatagrams = 0;
    // Has to precede the checks: OnDatagram drops everything while this is false, including the
    // answers to the first requests.
    m_bAccepting = true;
    StartChecksSTUN(remoteUfrag, remotePassword, addresses, ports);
}

void CKezWebCOMM::ReportStatus(int32_t id, const char* extra) {
    if (id >= kStatusFirstOneShot && id <= kStatusLastOneShot) {
        uint8_t& marker = m_oneShot[id - kStatusFirstOneShot];
        if (marker) return;
        // Marked before the enabled test, so a one-shot status that occurs while reporting is off
        // is used up and does not appear later.
        marker = 1;
    }
    if (!m_bStatusEnabled) return;
    if (extra && *extra) {
        const std::string text = std::string(StatusTextWebRTC(id)) + extra;
        OnStatus(id, text.c_str());
    } else {
        OnStatus(id, StatusTextWebRTC(id));
    }
}

void CKezWebCOMM::ReportError(int32_t code, const char* text) {
    ReportErrorWebRTC(code, text);
}

// ---- receiving ----

void CKezWebCOMM::OnDatagramUDP(const uint8_t* data, int length, const char*, uint32_t ipv4, int port) {
    OnDatagram(data, length, ipv4, port);
}

void CKezWebCOMM::OnDatagram(const uint8_t* data, int length, uint32_t ipv4, int port) {
    if (!m_bAccepting || !data || length <= 0) return;
    // Once the checks chose a path, nothing else is listened to.
    if (m_bStunDone && (ipv4 != m_remoteAddress || port != m_remotePort)) {
        ++m_foreignDatagrams;
        return;
    }
    ReportStatus(107);
    const bool stun = KezWebSTUN::IsFramedSTUN(data, length);
    // Until a path is chosen, anything but STUN is dropped. The datagram that completes the checks
    // also ends here, so the handshake starts with a later one.
    if (!m_bStunDone) {
        if (stun) {
            ReportStatus(110);
            OnMessageSTUN(data, length, ipv4, port);
        }
        return;
    }
    if (!m_bDtlsDone) {
        if (stun) {
            ReportStatus(110);
            OnMessageSTUN(data, length, ipv4, port);
            if (!m_bAccepting) return;  // a callback reset the transport
        }
        if (!m_bDtlsStarted) {
            // The first datagram from the chosen path starts the handshake, whatever its kind; the
            // flag keeps later ones from starting it again.
            m_bDtlsStarted = true;
            ReportStatus(119);
            StartHandshakeDTLS();
            if (!m_bAccepting) return;
        }
        FeedDTLS(data, length);
        return;
    }
    if (IsDtlsRecord(data, length)) {
        ReadApplicationData(data, length);
    } else if (IsRtpOrRtcp(data, length)) {
        if (IsRtcp(data)) {
            ReportStatus(115);
            UnprotectRtcp(data, length);
        } else {
            ReportStatus(116);
            UnprotectRtp(data, length);
        }
    } else if (stun) {
        ReportStatus(110);
        OnMessageSTUN(data, length, ipv4, port);
    }
}

void CKezWebCOMM::ReadApplicationData(const uint8_t* data, int length) {
    uint8_t buffer[kApplicationBufferBytes];
    const uint8_t* in = data;
    for (;;) {
        // The datagram is handed over in the first pass; further passes give null and fetch what
        // DTLS still holds, until nothing is returned.
        const int n = ReadDTLS(in, length, buffer, sizeof buffer);
        in = nullptr;
        if (n <= 0 || !m_bDtlsDone) return;
        InputSCTP(buffer, n);
        // Without this test the loop would go on reading from a DTLS session that InputSCTP's
        // callbacks had already reset.
        if (!m_bDtlsDone) return;  // the input reset the transport
    }
}

void CKezWebCOMM::SendDatagram(const uint8_t* data, int length) {
    // Also covers layers that produce output before STUN has chosen a path or after a reset: their
    // data is dropped without a status.
    if (m_remoteAddress == 0 || m_remotePort < 0 || !data || length <= 0) return;
    ReportStatus(108);
    m_pSocket->SendToIPv4(data, length, m_remoteAddress, m_remotePort);
}

// ---- STUN ----

void CKezWebCOMM::OnSendRequestSelectedSTUN(const uint8_t* data, int length, uint32_t, int) {
    ReportStatus(111);
    SendDatagram(data, length);  // the checks' selection is the transport's remote address
}

void CKezWebCOMM::OnSendRequestCandidateSTUN(const uint8_t* data, int length, const char* address, int port) {
    ReportStatus(111);
    m_pSocket->SendTo(data, length, address ? address : "", port);
}

void CKezWebCOMM::OnSendResponseSTUN(const uint8_t* data, int length, uint32_t ipv4, int port) {
    ReportStatus(112);
    m_pSocket->SendToIPv4(data, length, ipv4, port);
}

void CKezWebCOMM::OnCompletedSTUN(uint32_t ipv4, int port) {
    // The path is stored before the flag and the status, since OnDatagram compares senders with it
    // once m_bStunDone is set.
    m_remoteAddress = ipv4;
    m_remotePort = port;
    m_bStunDone = true;
    ReportStatus(113);
}

void CKezWebCOMM::OnFailedSTUN(const char* text) {
    ReportStatus(114, text);
}

// ---- DTLS ----

void CKezWebCOMM::OnCompletedDTLS(const uint8_t* keyMaterial, int length) {
    ReportStatus(121);
    // Opens the way for SendPipeAudio and for the routing by first byte in OnDatagram. The SRTP
    // keys are set before SCTP is opened.
    m_bDtlsDone = true;
    SetKeys(keyMaterial, length);
    OpenSocketSCTP();
}

void CKezWebCOMM::OnFailedDTLS(const char* reason) {
    ReportStatus(120);
    ReportError(255);
    // An absent reason falls back to the fixed text for 255, so OnSetupFailed gets a readable
    // message either way.
    OnSetupFailed(reason && *reason ? reason : ErrorTextWebRTC(255));
}

void CKezWebCOMM::OnClientRecordDTLS(const uint8_t* data, int length) {
    ReportStatus(117);
    SendDatagram(data, length);
}

void CKezWebCOMM::OnServerRecordDTLS(const uint8_t* data, int length) {
    ReportStatus(118);
    SendDatagram(data, length);
}

// ---- SRTP ----

void CKezWebCOMM::OnDecodedSRTP(const uint8_t* data, int length) {
    if (length < kRtpHeaderBytes) return;
    // The packet sits in the SRTP session's own staging buffer, which is ours to edit until
    // the next SRTP call.
    auto* packet = const_cast<uint8_t*>(data);
    const int32_t payloadType = packet[1] & 0x7F;
    // The service's own marker bit is discarded: the first packet decoded after a reset gets the
    // marker and later ones do not, so the pipe sees one start per connection.
    const uint8_t marker = m_bMarkNextDecoded ? 0x80 : 0x00;
    m_bMarkNextDecoded = false;
    // The pipe knows the negotiated codec by its own payload type (107, 8, 0).
    const int32_t pipeType = payloadType == m_outbound.GetPayloadType()
                                 ? PipePayloadTypeWebRTC(m_outbound.GetCodec())
                                 : payloadType;
    // Marker and type share this byte: pipe type 8 is written as 0x88 on the first packet and as
    // 0x08 afterwards.
    packet[1] = static_cast<uint8_t>(marker | pipeType);
    ReportStatus(125);
    OnAudioFromService(packet, length);
}

void CKezWebCOMM::OnDecodeFailedSRTP() {
    ReportStatus(126);
    ReportError(251);
}

void CKezWebCOMM::OnDecodedSRTCP(const uint8_t* data, int length) {
    ReportStatus(129);
    OnRtcpFromService(data, length);
}

void CKezWebCOMM::OnDecodeFailedSRTCP() {
    ReportStatus(130);
    ReportError(253);
}

void CKezWebCOMM::OnEncodedRTP(const uint8_t* data, int length) {
    ReportStatus(127);
    SendDatagram(data, length);
}

void CKezWebCOMM::OnEncodeFailedRTP() {
    ReportStatus(128);
    ReportError(252);
}

void CKezWebCOMM::OnEncodedRTCP(const uint8_t* data, int length) {
    ReportStatus(131);
    SendDatagram(data, length);
}

void CKezWebCOMM::OnEncodeFailedRTCP() {
    ReportStatus(132);
    ReportError(254);
}

// ---- SCTP ----

void CKezWebCOMM::OnPacketOutSCTP(const uint8_t* packet, int length) {
    ReportStatus(122);
    // SCTP packets leave inside DTLS; the resulting records come back through the client or server
    // record callback, which sends them.
    WriteDTLS(packet, length);
}

void CKezWebCOMM::OnTextReceivedSCTP(const char16_t* text, int length) {
    ReportStatus(123);
    OnTextFromService(text, length);
}

void CKezWebCOMM::OnErrorSCTP(int32_t code, const char* text) {
    ReportStatus(124, text);
    ReportError(code, text);
}

// ---- audio towards the service ----

bool CKezWebCOMM::SendPipeAudio(uint8_t* packet, int length) {
    if (!packet || length < kRtpHeaderBytes || length > kMaxPipePacketBytes) return false;
    // SRTP has its keys only once the handshake is complete, so earlier audio is refused and not
    // queued.
    if (!m_bDtlsDone) return false;
    ReportStatus(109);
    const int32_t index = RtpPacketCodecIndex(packet, length);
    if (index < 0) return false;
    // Audio already in the negotiated codec is remapped in place, which changes the caller's
    // packet; other codecs go through the transcoder, which takes the packet as const. True on
    // that second path does not tell whether a packet was sent.
    if (index == m_outbound.GetCodec()) return SendRtpToService(packet, length);
    TranscodeAndSend(packet, length);
    return true;
}

bool CKezWebCOMM::SendRtpToService(uint8_t* packet, int length) {
    if (!m_outbound.MapPassThrough(packet, length)) return false;
    ProtectRtp(packet, length);
    return true;
}

void CKezWebCOMM::TranscodeAndSend(const uint8_t* packet, int length) {
    // This object is passed as the receiver: packets the transcoder finishes arrive in
    // OnOutboundPacket, which protects and sends them like passed-through audio.
    m_outbound.Transcode(packet, length, *this);
}

void CKezWebCOMM::OnOutboundPacket(const uint8_t* packet, int length) {
    ProtectRtp(packet, length);
}

void CKezWebCOMM::EnterConnectedStateForTest(const uint8_t* keyMaterial, uint32_t ipv4, int port) {
    // Stops the checks first, so that they cannot choose another path over the one set below.
    StopChecksSTUN();
    m_bAccepting = true;
    m_remoteAddress = ipv4;
    m_remotePort = port;
    m_bStunDone = true;
    m_bDtlsStarted = true;
    m_bDtlsDone = true;
    // Stands in for OnCompletedDTLS without opening SCTP or reporting a status; keyMaterial has to
    // hold 60 bytes.
    SetKeys(keyMaterial, 60);
}

}  // namespace KezWebRTC
