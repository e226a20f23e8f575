// SRTP and DTLS throughput: packets per second protected and unprotected by both SRTP
// sides, beside libsrtp called directly in the same run, and full DTLS handshakes per
// second against an in-process OpenSSL server.

#include "media/sdes_key.h"
#include "media/srtp_library.h"
#include "media/srtp_sip.h"
#include "media/srtp_webrtc.h"
#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"

#include "tests/media/srtp_packets.h"
#include "tests/webrtc/dtls_test_peer.h"

#include <srtp2/srtp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using KezTestSRTP::MakeRtp;
using Packet = std::vector<uint8_t>;

constexpr int kPackets = 100000;       // per run
constexpr int kRuns = 5;               // best of, ours and the reference taking turns
constexpr std::size_t kPayload = 160;  // 20 ms of G.711

double Rate(std::size_t count, Clock::duration d) {
    return static_cast<double>(count) / std::chrono::duration<double>(d).count();
}

void Print(const char* name, double ours, double reference) {
    std::printf("%s: %.0f packets/s\n", name, ours);
    std::printf("%s_libsrtp: %.0f packets/s\n", name, reference);
    std::printf("%s_ratio: %.3f ours/libsrtp\n", name, ours / reference);
}

std::vector<Packet> ClearStream(uint32_t ssrc) {
    std::vector<Packet> v;
    v.reserve(kPackets);
    for (int i = 0; i < kPackets; ++i)
        v.push_back(MakeRtp(static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), ssrc, kPayload));
    return v;
}

srtp_t DirectSession(const uint8_t* key, bool outbound) {
    srtp_policy_t policy;
    std::memset(&policy, 0, sizeof policy);
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    srtp_crypto_policy_set_rtp_default(&policy.rtp);
    srtp_crypto_policy_set_rtcp_default(&policy.rtcp);
    policy.key = const_cast<uint8_t*>(key);
    policy.window_size = 128;
    policy.allow_repeat_tx = outbound ? 1 : 0;
    srtp_t s = nullptr;
    return srtp_create(&s, &policy) == srtp_err_status_ok ? s : nullptr;
}

// libsrtp as a caller without our layer uses it: copy into a buffer, then in place.
double DirectRun(const uint8_t* key, bool protect, const std::vector<Packet>& packets) {
    srtp_t s = DirectSession(key, protect);
    if (!s) return 0;
    std::vector<uint8_t> heap(2048);
    uint8_t* buf = heap.data();
    std::size_t done = 0;
    const auto start = Clock::now();
    for (const auto& p : packets) {
        std::memcpy(buf, p.data(), p.size());
        int len = static_cast<int>(p.size());
        const srtp_err_status_t st = protect ? srtp_protect(s, buf, &len) : srtp_unprotect(s, buf, &len);
        if (st == srtp_err_status_ok) ++done;
    }
    const auto elapsed = Clock::now() - start;
    srtp_dealloc(s);
    return Rate(done, elapsed);
}

double SipRun(const char* keyText, bool protect, const std::vector<Packet>& packets) {
    CKezLibSRTP call;
    call.ReplaceKeys(protect ? keyText : nullptr, protect ? nullptr : keyText);
    std::size_t done = 0;
    const uint8_t* out = nullptr;
    int n = 0;
    const auto start = Clock::now();
    for (const auto& p : packets) {
        const bool ok = protect ? call.Protect(p.data(), static_cast<int>(p.size()), out, n)
                                : call.Unprotect(p.data(), static_cast<int>(p.size()), out, n);
        if (ok) ++done;
    }
    return Rate(done, Clock::now() - start);
}

class CCountSRTP : public KezWebSRTP::CKezLibSRTP {
  public:
    std::size_t done = 0;

  protected:
    void OnDecodedSRTP(const uint8_t*, int) override { ++done; }
    void OnDecodeFailedSRTP() override {}
    void OnDecodedSRTCP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTCP() override {}
    void OnEncodedRTP(const uint8_t*, int) override { ++done; }
    void OnEncodeFailedRTP() override {}
    void OnEncodedRTCP(const uint8_t*, int) override {}
    void OnEncodeFailedRTCP() override {}
};

double WebRun(const uint8_t* material, bool protect, const std::vector<Packet>& packets) {
    CCountSRTP peer;
    peer.SetKeys(material, 60);
    const auto start = Clock::now();
    for (const auto& p : packets) {
        if (protect)
            peer.ProtectRtp(p.data(), static_cast<int>(p.size()));
        else
            peer.UnprotectRtp(p.data(), static_cast<int>(p.size()));
    }
    return Rate(peer.done, Clock::now() - start);
}

std::vector<Packet> Protected(const uint8_t* key, const std::vector<Packet>& clear) {
    srtp_t s = DirectSession(key, true);
    std::vector<Packet> out;
    out.reserve(clear.size());
    uint8_t buf[2048];
    for (const auto& p : clear) {
        std::memcpy(buf, p.data(), p.size());
        int len = static_cast<int>(p.size());
        srtp_protect(s, buf, &len);
        out.emplace_back(buf, buf + len);
    }
    srtp_dealloc(s);
    return out;
}

double HandshakesPerSecond() {
    KezWebDTLS::CreateThreadContextsDTLS();
    KezTestDTLS::CTestIdentity service;
    const std::string fingerprint = service.Fingerprint();
    int count = 0;
    const auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(2)) {
        KezTestDTLS::CTestServerDTLS server(service);
        KezTestDTLS::CTestClientDTLS client;
        client.SetRemoteFingerprintDTLS("sha-256", fingerprint.c_str());
        client.StartHandshakeDTLS();
        for (int round = 0; round < 20 && !client.outbox.empty(); ++round) {
            std::vector<Packet> flight;
            flight.swap(client.outbox);
            for (const auto& d : flight)
                for (const auto& r : server.Feed(d)) client.FeedDTLS(r.data(), static_cast<int>(r.size()));
        }
        if (client.completed != 1) return 0;
        ++count;
    }
    return Rate(static_cast<std::size_t>(count), Clock::now() - start);
}

}  // namespace

int main() {
    if (!KezMediaSRTP::StartLibrarySRTP()) {
        std::fprintf(stderr, "libsrtp did not start\n");
        return 1;
    }
    uint8_t key[30];
    for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i * 7 + 3);
    char keyText[41];
    EncodeKeySaltBase64(key, keyText);
    // WebRTC side: as the DTLS client we send with the client key and receive with the
    // server key; make both equal to `key` so the same streams serve every run.
    uint8_t material[60];
    std::memcpy(material, key, 16);
    std::memcpy(material + 16, key, 16);
    std::memcpy(material + 32, key + 16, 14);
    std::memcpy(material + 46, key + 16, 14);

    const auto clear = ClearStream(0x1234);
    const auto wire = Protected(key, clear);

    double sipP = 0, sipU = 0, webP = 0, webU = 0, refP = 0, refU = 0;
    for (int i = 0; i < kRuns; ++i) {
        refP = std::max(refP, DirectRun(key, true, clear));
        sipP = std::max(sipP, SipRun(keyText, true, clear));
        webP = std::max(webP, WebRun(material, true, clear));
        refU = std::max(refU, DirectRun(key, false, wire));
        sipU = std::max(sipU, SipRun(keyText, false, wire));
        webU = std::max(webU, WebRun(material, false, wire));
    }
    std::printf("packet: %zu bytes of RTP, %d packets per run, best of %d\n", clear[0].size(), kPackets,
                kRuns);
    Print("srtp_protect_sip", sipP, refP);
    Print("srtp_unprotect_sip", sipU, refU);
    Print("srtp_protect_webrtc", webP, refP);
    Print("srtp_unprotect_webrtc", webU, refU);
    std::printf("dtls_handshakes: %.1f handshakes/s\n", HandshakesPerSecond());
    KezMediaSRTP::StopLibrarySRTP();
    return 0;
}
