// SRTP and DTLS throughput: packets per second protected and unprotected by both SRTP
// sides, beside libsrtp called directly in the same run, and full DTLS handshakes per
// second against an in-process OpenSSL server, counting the client's time only. Each
// figure is the median of several runs, with the spread of the ratio over the runs.

#include "media/sdes_key.h"
#include "media/srtp_library.h"
#include "media/srtp_sip.h"
#include "media/srtp_webrtc.h"
#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"

#include "bench/bench_timing.h"

#include "tests/media/srtp_packets.h"
#include "tests/webrtc/dtls_test_peer.h"

#include "bench/bench_timing.h"

#include <srtp2/srtp.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The machine is shared: the SRTP runs count the CPU time of this thread.
using kezbench::ThreadClock;
using KezTestSRTP::MakeRtp;
using Packet = std::vector<uint8_t>;

constexpr int kPackets = 100000;       // per run
constexpr int kRuns = 7;               // median of
constexpr std::size_t kPayload = 160;  // 20 ms of G.711

template <class Duration>
double Rate(std::size_t count, Duration d) {
    return static_cast<double>(count) / std::chrono::duration<double>(d).count();
}

struct Rates {
    double ours = 0;
    double reference = 0;
};

// The medians of the runs and of their ratios, and the spread of the ratio.
void Print(const char* name, const std::vector<Rates>& runs, const char* unit, const char* refName) {
    std::vector<double> ours, reference, ratios;
    for (const Rates& r : runs) {
        ours.push_back(r.ours);
        reference.push_back(r.reference);
        ratios.push_back(r.reference > 0 ? r.ours / r.reference : 0);
    }
    std::printf("%s: %.1f %s\n", name, kezbench::SpreadOf(ours).median, unit);
    std::printf("%s_%s: %.1f %s\n", name, refName, kezbench::SpreadOf(reference).median, unit);
    std::printf("%s_ratio: %.3f ours/%s\n", name, kezbench::SpreadOf(ratios).median, refName);
    char spread[96];
    std::snprintf(spread, sizeof spread, "%s_ratio", name);
    kezbench::PrintSpread(spread, ratios, "ours/ref");
}

std::vector<Packet> ClearStream(uint32_t ssrc) {
    std::vector<Packet> v;
    v.reserve(kPackets);
    for (int i = 0; i < kPackets; ++i)
        v.push_back(MakeRtp(static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), ssrc, kPayload));
    return v;
}

// One side of a comparison: handles one packet, true when it succeeded.
using Handler = std::function<bool(const Packet&)>;

// libsrtp as a caller without our layer uses it: copy into a buffer, then in place.
Handler DirectHandler(srtp_t s, bool protect, std::vector<uint8_t>& buffer) {
    return [s, protect, &buffer](const Packet& p) {
        std::memcpy(buffer.data(), p.data(), p.size());
        int len = static_cast<int>(p.size());
        return (protect ? srtp_protect(s, buffer.data(), &len) : srtp_unprotect(s, buffer.data(), &len)) ==
               srtp_err_status_ok;
    };
}

// Ours and the reference take turns batch by batch over the same packets, so load on
// the shared machine falls on both alike; each side's time is summed over its batches.
Rates Compare(const Handler& ours, const Handler& reference, const std::vector<Packet>& packets) {
    constexpr std::size_t kBatch = 500;
    ThreadClock::duration oursTime{}, referenceTime{};
    std::size_t oursDone = 0, referenceDone = 0;
    for (std::size_t at = 0; at < packets.size(); at += kBatch) {
        const std::size_t end = std::min(packets.size(), at + kBatch);
        auto t0 = ThreadClock::now();
        for (std::size_t i = at; i < end; ++i) oursDone += ours(packets[i]);
        auto t1 = ThreadClock::now();
        for (std::size_t i = at; i < end; ++i) referenceDone += reference(packets[i]);
        auto t2 = ThreadClock::now();
        oursTime += t1 - t0;
        referenceTime += t2 - t1;
    }
    return {Rate(oursDone, oursTime), Rate(referenceDone, referenceTime)};
}

class CCountSRTP : public KezWebSRTP::CKezLibSRTP {
  public:
    bool ok = false;

  protected:
    void OnDecodedSRTP(const uint8_t*, int) override { ok = true; }
    void OnDecodeFailedSRTP() override { ok = false; }
    void OnDecodedSRTCP(const uint8_t*, int) override {}
    void OnDecodeFailedSRTCP() override {}
    void OnEncodedRTP(const uint8_t*, int) override { ok = true; }
    void OnEncodeFailedRTP() override { ok = false; }
    void OnEncodedRTCP(const uint8_t*, int) override {}
    void OnEncodeFailedRTCP() override {}
};

Rates RunSip(const uint8_t* key, const char* keyText, bool protect, const std::vector<Packet>& packets) {
    CKezLibSRTP call;
    call.ReplaceKeys(protect ? keyText : nullptr, protect ? nullptr : keyText);
    const uint8_t* out = nullptr;
    int n = 0;
    Handler ours = [&](const Packet& p) {
        return protect ? call.Protect(p.data(), static_cast<int>(p.size()), out, n)
                       : call.Unprotect(p.data(), static_cast<int>(p.size()), out, n);
    };
    srtp_t s = KezTestSRTP::DirectSessionSRTP(key, protect);
    std::vector<uint8_t> buffer(2048);
    const Rates r = Compare(ours, DirectHandler(s, protect, buffer), packets);
    srtp_dealloc(s);
    return r;
}

Rates RunWeb(const uint8_t* key, const uint8_t* material, bool protect, const std::vector<Packet>& packets) {
    CCountSRTP peer;
    peer.SetKeys(material, 60);
    Handler ours = [&](const Packet& p) {
        if (protect)
            peer.ProtectRtp(p.data(), static_cast<int>(p.size()));
        else
            peer.UnprotectRtp(p.data(), static_cast<int>(p.size()));
        return peer.ok;
    };
    srtp_t s = KezTestSRTP::DirectSessionSRTP(key, protect);
    std::vector<uint8_t> buffer(2048);
    const Rates r = Compare(ours, DirectHandler(s, protect, buffer), packets);
    srtp_dealloc(s);
    return r;
}

std::vector<Packet> Protected(const uint8_t* key, const std::vector<Packet>& clear) {
    srtp_t s = KezTestSRTP::DirectSessionSRTP(key, true);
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

// Full handshakes against the in-process server: ours beside a bare OpenSSL client
// over memory buffers (no fingerprint check, no record splitting, no key export),
// taking turns one handshake at a time.
class CHandshakeBench {
  public:
    CHandshakeBench() : m_fingerprint(m_service.Fingerprint()) {
        KezWebDTLS::CreateThreadContextsDTLS();
        m_bare = SSL_CTX_new(DTLS_client_method());
        SSL_CTX_set_min_proto_version(m_bare, DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(m_bare, DTLS1_2_VERSION);
        SSL_CTX_set_tlsext_use_srtp(m_bare, "SRTP_AES128_CM_SHA1_80");
        SSL_CTX_use_certificate(m_bare, m_own.cert);
        SSL_CTX_use_PrivateKey(m_bare, m_own.key);
        SSL_CTX_set_verify(m_bare, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    }
    ~CHandshakeBench() { SSL_CTX_free(m_bare); }

    // One handshake each; `client` receives the CPU time of the client's own calls, so
    // that the server both sides share (a new context per handshake) weighs on neither.
    bool Ours(ThreadClock::duration& client) {
        KezTestDTLS::CTestServerDTLS server(m_service);
        auto t0 = ThreadClock::now();
        KezTestDTLS::CTestClientDTLS c;
        c.SetRemoteFingerprintDTLS("sha-256", m_fingerprint.c_str());
        c.StartHandshakeDTLS();
        client += ThreadClock::now() - t0;
        for (int round = 0; round < 20 && !c.outbox.empty(); ++round) {
            std::vector<Packet> flight;
            flight.swap(c.outbox);
            for (const auto& d : flight)
                for (const auto& r : server.Feed(d)) {
                    auto t1 = ThreadClock::now();
                    c.FeedDTLS(r.data(), static_cast<int>(r.size()));
                    client += ThreadClock::now() - t1;
                }
        }
        return c.completed == 1;
    }

    bool Bare(ThreadClock::duration& client) {
        KezTestDTLS::CTestServerDTLS server(m_service);
        auto t0 = ThreadClock::now();
        SSL* ssl = SSL_new(m_bare);
        BIO* r = BIO_new(BIO_s_mem());
        BIO* w = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(r, -1);
        SSL_set_bio(ssl, r, w);
        SSL_set_connect_state(ssl);
        client += ThreadClock::now() - t0;
        bool done = false;
        for (int round = 0; round < 20 && !done; ++round) {
            auto t1 = ThreadClock::now();
            done = SSL_do_handshake(ssl) == 1;
            Packet out(BIO_ctrl_pending(w));
            if (!out.empty()) BIO_read(w, out.data(), static_cast<int>(out.size()));
            client += ThreadClock::now() - t1;
            if (out.empty()) continue;
            for (const auto& reply : server.Feed(out)) {
                auto t2 = ThreadClock::now();
                BIO_write(r, reply.data(), static_cast<int>(reply.size()));
                client += ThreadClock::now() - t2;
            }
        }
        auto t3 = ThreadClock::now();
        SSL_free(ssl);
        client += ThreadClock::now() - t3;
        return done;
    }

  private:
    KezTestDTLS::CTestIdentity m_service;
    KezTestDTLS::CTestIdentity m_own;
    std::string m_fingerprint;
    SSL_CTX* m_bare = nullptr;
};

// Client handshakes per second of client CPU time, the two sides taking turns one
// handshake at a time; one figure per run.
std::vector<Rates> HandshakesPerSecond() {
    CHandshakeBench bench;
    constexpr int kHandshakes = 60;
    std::vector<Rates> runs;
    for (int run = 0; run < kRuns; ++run) {
        ThreadClock::duration oursTime{}, bareTime{};
        std::size_t ours = 0, bare = 0;
        for (int i = 0; i < kHandshakes; ++i) {
            ours += bench.Ours(oursTime);
            bare += bench.Bare(bareTime);
        }
        runs.push_back({Rate(ours, oursTime), Rate(bare, bareTime)});
    }
    return runs;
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

    std::vector<Rates> sipP, sipU, webP, webU;
    for (int i = 0; i < kRuns; ++i) {
        sipP.push_back(RunSip(key, keyText, true, clear));
        sipU.push_back(RunSip(key, keyText, false, wire));
        webP.push_back(RunWeb(key, material, true, clear));
        webU.push_back(RunWeb(key, material, false, wire));
    }
    std::printf("packet: %zu bytes of RTP, %d packets per run, median of %d runs\n", clear[0].size(),
                kPackets, kRuns);
    Print("srtp_protect_sip", sipP, "packets/s", "libsrtp");
    Print("srtp_unprotect_sip", sipU, "packets/s", "libsrtp");
    Print("srtp_protect_webrtc", webP, "packets/s", "libsrtp");
    Print("srtp_unprotect_webrtc", webU, "packets/s", "libsrtp");
    // The client's calls only: ours with its fingerprint check, record handling and key
    // export, the bare OpenSSL client without them.
    Print("dtls_client_handshakes", HandshakesPerSecond(), "handshakes/s", "openssl");
    KezMediaSRTP::StopLibrarySRTP();
    return 0;
}
