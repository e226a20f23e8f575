// Hostile datagrams on an AI peer's socket, through the demultiplexer in each state of the
// transport: idle, checking, checks done (the first datagram starts the handshake), and
// connected. The first byte picks the state; then records of a flags byte (bit 0: from the
// service's address, else from a stranger), a 16-bit length and the datagram.

#include "media/srtp_library.h"
#include "webrtc/dtls_context.h"
#include "webrtc/main_webrtc.h"
#include "webrtc/stun_message.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kService = 0x0100007F;  // 127.0.0.1
constexpr uint32_t kStranger = 0x0200007F;
constexpr int kServicePort = 4000;
constexpr char kServicePassword[] = "service-password-of-22";

const char kAnswer[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=rtpmap:111 opus/48000/2\r\na=ice-ufrag:Srv1\r\na=ice-pwd:service-password-of-22\r\n"
    "a=fingerprint:sha-256 "
    "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:"
    "CC:DD:EE:FF\r\na=candidate:1 1 udp 1 127.0.0.1 4000 typ host\r\n";

class CTransport final : public KezWebRTC::CKezMainWebRTC, public KezWebRTC::IKezOwnerWebRTC {
  public:
    CTransport() : CKezMainWebRTC(nullptr) { SetOwner(this); }

    uint8_t request[KezWebSTUN::kMaxBuiltSTUN];
    int requestLength = 0;

    void OnAudioPacketWebRTC(const uint8_t* p, int n) override {
        if (!p || n < 12) std::abort();
    }
    void OnChannelTextWebRTC(const char16_t*, int) override {}
    void OnStatusWebRTC(int32_t id, const char*) override {
        if (id < 101 || id > 132) std::abort();
    }
    void OnSetupFailedWebRTC(const char*) override {}

  private:
    // Our checks: kept rather than sent, so the input can answer them.
    void OnSendRequestCandidateSTUN(const uint8_t* d, int n, const char*, int) override {
        if (n > static_cast<int>(sizeof request)) std::abort();
        std::memcpy(request, d, static_cast<std::size_t>(n));
        requestLength = n;
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    KezWebDTLS::CreateThreadContextsDTLS();
    // Held for the whole run: otherwise every SRTP session would start libsrtp again.
    KezMediaSRTP::StartLibrarySRTP();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int state = data[0] & 3;
    CTransport t;
    t.SetLocalAddress("127.0.0.1", 5555);
    t.SetSocketOpen(true);
    t.SetStatusForwarding(true);
    if (state >= 1) {
        std::string offer;
        if (!t.CreateOffer("2", offer) || !t.AcceptAnswer(kAnswer)) std::abort();
    }
    if (state == 2) {
        KezWebSTUN::CMessageSTUN ours;
        if (!KezWebSTUN::ParseMessageSTUN(t.request, t.requestLength, ours)) std::abort();
        uint8_t success[KezWebSTUN::kMaxBuiltSTUN];
        const int n =
            KezWebSTUN::BuildSuccessSTUN(success, ours.transaction, kService, 5555, kServicePassword);
        t.OnDatagram(success, n, kService, kServicePort);
        if (!t.IsStunDone()) std::abort();
    }
    if (state == 3) {
        uint8_t keys[60];
        for (int i = 0; i < 60; ++i) keys[i] = static_cast<uint8_t>(i);
        t.EnterConnectedStateForTest(keys, kService, kServicePort);
    }
    std::size_t at = 1;
    while (size - at >= 3) {
        const bool fromService = data[at] & 1;
        std::size_t n = static_cast<std::size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        if (n > size - at) n = size - at;
        // The socket hands over a copy with a zero byte after it.
        std::string datagram(reinterpret_cast<const char*>(data + at), n);
        t.OnDatagram(reinterpret_cast<const uint8_t*>(datagram.data()), static_cast<int>(n),
                     fromService ? kService : kStranger, fromService ? kServicePort : 4001);
        at += n;
        if (t.IsStunDone() && (t.GetRemoteAddress() != kService || t.GetRemotePort() != kServicePort))
            std::abort();
    }
    t.ResetTransport();
    return 0;
}
