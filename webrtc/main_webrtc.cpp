/*
 * Runs the offer and answer exchange of one endpoint and relays what its transport receives to the
 * owner. CreateOffer draws fresh ICE credentials, builds the offer text and then gives the
 * credentials to the STUN layer; AcceptAnswer needs them there, parses the reply and restarts the
 * transport with it. The socket must be marked open before either call, and the local address set
 * before the offer that advertises it. Owner callbacks are skipped while no owner is set.
 */
#include "webrtc/main_webrtc.h"

#include "webrtc/dtls_fingerprint.h"

#include "runtime/secure_random.h"

#include <openssl/crypto.h>

namespace KezWebRTC {
namespace {

constexpr int kUfragBytes = 4;      // 8 hexadecimal digits
constexpr int kPasswordBytes = 16;  // 32 hexadecimal digits

// Writes two digits per byte, high half first, so 0xAF becomes af. The buffer has the size of the
// longest request, and a larger one is refused before anything is drawn.
bool RandomHex(int bytes, std::string& out) {
    uint8_t raw[kPasswordBytes];
    if (bytes > kPasswordBytes || !SecureRandomBytes(raw, static_cast<std::size_t>(bytes))) return false;
    static const char* digits = "0123456789abcdef";
    out.clear();
    for (int i = 0; i < bytes; ++i) {
        out += digits[raw[i] >> 4];
        out += digits[raw[i] & 15];
    }
    // An ordinary memset of a buffer about to go out of scope could be optimized away;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(raw, sizeof raw);
    return true;
}

}  // namespace

CKezMainWebRTC::CKezMainWebRTC(IKezOwnerWebRTC* owner) : m_pOwner(owner) {}

CKezMainWebRTC::~CKezMainWebRTC() = default;

void CKezMainWebRTC::SetLocalAddress(const std::string& address, int port) {
    m_localAddress = address;
    m_localPort = port;
}

void CKezMainWebRTC::SetStatusForwarding(bool on) {
    m_bStatusEnabled = on;
    SetStatusEnabledCOMM(on);
}

void CKezMainWebRTC::ReportStatusWebRTC(int32_t id) {
    if (m_bStatusEnabled && m_pOwner) m_pOwner->OnStatusWebRTC(id, StatusTextWebRTC(id));
}

bool CKezMainWebRTC::CreateOffer(const char* codecCode, std::string& offer) {
    offer.clear();
    if (!m_bSocketOpen) return false;
    // Every offer has credentials of its own, drawn from the secure generator.
    std::string ufrag, password;
    const std::string& fingerprint = KezWebDTLS::GetLocalFingerprintDTLS();
    bool ok = RandomHex(kUfragBytes, ufrag) && RandomHex(kPasswordBytes, password) && !fingerprint.empty();
    if (ok) {
        COfferParamsWebRTC params;
        params.codecCode = codecCode ? codecCode : "";
        params.localAddress = m_localAddress;
        params.localPort = m_localPort;
        params.ufrag = ufrag;
        params.password = password;
        params.fingerprint = fingerprint;
        params.ssrc = GetAudioSsrc();
        params.sessionId = NextOfferSessionIdWebRTC();
        ok = BuildOfferTextWebRTC(params, offer);
    }
    if (!ok) {
        // The builder may already have written to `offer`, so it is emptied to give the caller no
        // partial text.
        offer.clear();
        ReportStatusWebRTC(kStatusOfferFailed);
        return false;
    }
    // Set only once the offer exists, so a failed attempt leaves the earlier credentials in place.
    SetLocalCredentialsSTUN(ufrag, password);
    ReportStatusWebRTC(kStatusOfferCreated);
    return true;
}

bool CKezMainWebRTC::AcceptAnswer(const char* answerText) {
    // The local ufrag doubles as the mark that an offer was made.
    if (!m_bSocketOpen || GetLocalUfragSTUN().empty()) return false;
    CAnswerWebRTC answer;
    if (ParseAnswerWebRTC(answerText, answer) != AnswerResultWebRTC::Accepted) {
        ReportStatusWebRTC(kStatusAnswerFailed);
        return false;
    }
    ReportStatusWebRTC(kStatusAnswerAccepted);
    // Reached only after a successful parse, so an unusable answer does not disturb a running
    // connection. The remote fingerprint is set before communication starts, ready for the
    // handshake to be checked against.
    ResetTransport();
    m_bundleMid = answer.bundleMid;
    SetRemoteFingerprintDTLS(answer.fingerprintHash.c_str(), answer.fingerprintDigest.c_str());
    StartCommunication(answer.codec, answer.payloadType, answer.ufrag, answer.password,
                       answer.candidateAddresses, answer.candidatePorts);
    return true;
}

void CKezMainWebRTC::OnAudioFromService(const uint8_t* packet, int length) {
    if (m_pOwner) m_pOwner->OnAudioPacketWebRTC(packet, length);
}

// RTCP ends here, as the owner interface has no callback for it.
void CKezMainWebRTC::OnRtcpFromService(const uint8_t*, int) {}

void CKezMainWebRTC::OnTextFromService(const char16_t* text, int length) {
    if (m_pOwner) m_pOwner->OnChannelTextWebRTC(text, length);
}

void CKezMainWebRTC::OnStatus(int32_t id, const char* text) {
    // m_bStatusEnabled is not tested: it gates the endpoint's own ids, while the transport's are
    // switched through SetStatusEnabledCOMM.
    if (m_pOwner) m_pOwner->OnStatusWebRTC(id, text);
}

void CKezMainWebRTC::OnSetupFailed(const char* reason) {
    if (m_pOwner) m_pOwner->OnSetupFailedWebRTC(reason);
}

}  // namespace KezWebRTC
