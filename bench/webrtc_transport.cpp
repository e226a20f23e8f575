// CPU per audio packet through an AI peer's transport, both ways, beside the bare work the
// transport wraps, done by the same thread in the same run:
// - towards the service, passed through: header rewrite, libsrtp protect, sendto;
// - towards the service, A-law transcoded to Opus: G.711 decode, speexdsp resample to
//   24 kHz, opus_encode, header, libsrtp protect, sendto;
// - from the service: libsrtp unprotect (the transport's demultiplexer, marker and payload
//   type rewrite and owner call on our side; the socket's receive is in neither).
// Both sides take turns in batches over the same packets and count their thread's CPU time,
// so load on a shared machine falls on both alike.

#include "bench/bench_timing.h"
#include "media/g711_codec.h"
#include "media/srtp_library.h"
#include "tests/media/srtp_packets.h"
#include "tests/webrtc/transport_harness.h"

#include <opus/opus.h>
#include <speex/speex_resampler.h>
#include <srtp2/srtp.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

using namespace KezTestWebRTC;
using KezTestSRTP::MakeRtp;

// Reads the CPU clock of the calling thread only, so time spent preempted or blocked does not
// count. Two readings can be subtracted only when the same thread took both.
double ThreadNanos() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Figures {
    double ours = 0;
    double bare = 0;
};

// Nanoseconds per packet of each side, interleaved batch by batch.
Figures Compare(std::size_t packets, const std::function<void(std::size_t)>& ours,
                const std::function<void(std::size_t)>& bare) {
    // Each batch costs three clock readings for up to 250 packets a side, which keeps the clock's
    // own cost small. 40000 packets make 160 turns, 6000 make 24.
    constexpr std::size_t kBatch = 250;
    double oursTime = 0, bareTime = 0;
    for (std::size_t at = 0; at < packets; at += kBatch) {
        // Shortens the last batch when `packets` is not a multiple of 250: for 600 the batches end
        // at 250, 500 and 600.
        const std::size_t end = std::min(packets, at + kBatch);
        const double t0 = ThreadNanos();
        // Both callbacks see each index once and in rising order. They rely on that, because
        // sequence numbers come from the index and the codec, resampler and SRTP sessions carry
        // state from packet to packet.
        for (std::size_t i = at; i < end; ++i) ours(i);
        const double t1 = ThreadNanos();
        for (std::size_t i = at; i < end; ++i) bare(i);
        const double t2 = ThreadNanos();
        oursTime += t1 - t0;
        bareTime += t2 - t1;
    }
    // Totals become a mean per packet, so `packets` must not be zero.
    return {oursTime / static_cast<double>(packets), bareTime / static_cast<double>(packets)};
}

// The receiving end of the inbound run: it counts delivered audio and ignores everything else, so
// the owner call adds almost nothing to the transport's figure.
class CNullOwner : public KezWebRTC::IKezOwnerWebRTC {
  public:
    uint64_t packets = 0;
    void OnAudioPacketWebRTC(const uint8_t*, int) override { ++packets; }
    void OnChannelTextWebRTC(const char16_t*, int) override {}
    void OnStatusWebRTC(int32_t, const char*) override {}
    void OnSetupFailedWebRTC(const char*) override {}
};

// Fills the fixed 12-byte RTP header in network byte order. 0x80 is version 2 with no padding,
// extension or contributing sources; the top bit of `type` would be the marker, so a plain payload
// type leaves it clear. Sequence number 258 is written as bytes 1 and 2.
void WriteHeader(uint8_t* p, uint8_t type, uint16_t seq, uint32_t ts, uint32_t ssrc) {
    p[0] = 0x80;
    p[1] = type;
    p[2] = static_cast<uint8_t>(seq >> 8), p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(ts >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
}

}  // namespace

int main() {
    CTransportHarness harness;
    CUdpPeer sink;  // never read: what arrives is dropped by the kernel, as for both sides alike
    if (!harness.StartWithLibraries(false)) return 1;
    if (harness.Offer("2").empty()) return 1;
    // The answer takes Opus as payload type 111, the type the bare side writes into its own
    // headers. Its 48 kHz RTP clock is why timestamps step by 960 for 20 ms.
    const std::string answer =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/SAVPF 111\r\na=rtpmap:111 "
        "opus/48000/2\r\n"
        "a=ice-ufrag:u1\r\na=ice-pwd:p1\r\na=fingerprint:sha-256 "
        "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\r\n"
        "a=candidate:1 1 udp 1 127.0.0.1 9 typ host\r\n";
    if (!harness.Answer(answer)) return 1;
    // Keying material for both directions in one block: client key (16), server key (16), client
    // salt (14), server salt (14), 60 bytes in all.
    uint8_t keys[60];
    for (int i = 0; i < 60; ++i) keys[i] = static_cast<uint8_t>(i * 37 + 11);
    uint8_t clientKey[30], serverKey[30];
    // The bare sessions take each key with its salt directly behind it, 30 bytes. The client's
    // come from offsets 0 and 32, the server's from 16 and 46.
    std::memcpy(clientKey, keys, 16), std::memcpy(clientKey + 16, keys + 32, 14);
    std::memcpy(serverKey, keys + 16, 16), std::memcpy(serverKey + 16, keys + 46, 14);
    // The transport gets a pointer to this object, so it has to live until the harness has
    // stopped.
    CNullOwner owner;
    harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
        // Gives the transport the same key block the bare sessions are cut from, with the sink as
        // its remote address.
        t.EnterConnectedStateForTest(keys, Loopback(), sink.port);
        t.SetOwner(&owner);
    });

    const int bareSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Loopback();
    to.sin_port = htons(static_cast<uint16_t>(sink.port));
    // The bare side writes the transport's own SSRC, so both produce the same kind of header.
    const uint32_t ssrc = harness.On([](KezWebRTC::CKezMainWebRTC& t) { return t.GetAudioSsrc(); });

    Figures passThrough, transcode, inbound;
    constexpr std::size_t kPassPackets = 40000;
    constexpr std::size_t kTranscodePackets = 6000;
    // All measuring happens inside this one call, so both sides run on the same thread and its CPU
    // clock covers both.
    harness.On([&](KezWebRTC::CKezMainWebRTC& t) {
        // Scratch space for both sides, since SRTP works in place. It is far larger than any
        // packet here, which leaves room for the authentication tag.
        uint8_t buffer[2048];
        // ---- towards the service, passed through ----
        std::vector<Bytes> opus;
        // Packets are built before the timing starts, so their allocation is in neither figure.
        // 40000 of them stay below the 16-bit sequence wrap.
        for (std::size_t i = 0; i < kPassPackets; ++i)
            opus.push_back(MakeRtp(static_cast<uint16_t>(i), 960u * i, 0xCA11, 60, 107));
        srtp_t bareOut = KezTestSRTP::DirectSessionSRTP(clientKey, true);
        passThrough = Compare(
            kPassPackets,
            [&](std::size_t i) {
                std::memcpy(buffer, opus[i].data(), opus[i].size());
                t.SendPipeAudio(buffer, static_cast<int>(opus[i].size()));
            },
            [&](std::size_t i) {
                std::memcpy(buffer, opus[i].data(), opus[i].size());
                // Payload type 107 becomes 111. Numbering starts at sequence 1 and timestamp 160:
                // packet 2 gets sequence 3 and timestamp 2080.
                WriteHeader(buffer, opus[i][1] == 107 ? 111 : 0, static_cast<uint16_t>(i + 1), 160 + 960u * i,
                            ssrc);
                // libsrtp takes the packet length here and returns it grown by the tag, so the
                // send must use the updated value.
                int len = static_cast<int>(opus[i].size());
                srtp_protect(bareOut, buffer, &len);
                sendto(bareSocket, buffer, static_cast<std::size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
            });

        // ---- towards the service, A-law to Opus ----
        std::vector<Bytes> alaw;
        for (std::size_t i = 0; i < kTranscodePackets; ++i) {
            Bytes p = MakeRtp(static_cast<uint16_t>(i), 160u * i, 0xCA11, 160, 8);
            for (int s = 0; s < 160; ++s) {
                // The phase counts samples over the whole run, not per packet: packet 1 starts at
                // sample 160, so the 440 Hz tone has no jump at packet borders.
                const int16_t v =
                    static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * (160.0 * i + s) / 8000));
                EncodeALawBlock(&v, 2, p.data() + 12 + s);
            }
            alaw.push_back(std::move(p));
        }
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(24000, 1, OPUS_APPLICATION_VOIP, &error);
        SpeexResamplerState* resampler =
            speex_resampler_init(1, 8000, 24000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
        speex_resampler_skip_zeros(resampler);
        int16_t pcm8[160], pcm24[480];
        transcode = Compare(
            kTranscodePackets,
            [&](std::size_t i) {
                std::memcpy(buffer, alaw[i].data(), alaw[i].size());
                t.SendPipeAudio(buffer, static_cast<int>(alaw[i].size()));
            },
            [&](std::size_t i) {
                DecodeALawBlock(alaw[i].data() + 12, 160, pcm8, sizeof pcm8);
                // Both counts go in as limits and come back as samples used and made, so they are
                // set again for each packet. 160 samples at 8 kHz are 480 at 24 kHz, both 20 ms.
                spx_uint32_t in = 160, out = 480;
                speex_resampler_process_int(resampler, 0, pcm8, &in, pcm24, &out);
                // Encodes straight behind the space kept for the header, so the payload needs no
                // copy.
                const int n = opus_encode(encoder, pcm24, 480, buffer + 12, 1000);
                // This session has already protected sequence numbers up to 40000. Starting again
                // at 1 is more than half the range back, so libsrtp takes it for a wrap and raises
                // its rollover counter.
                WriteHeader(buffer, 111, static_cast<uint16_t>(i + 1), 160 + 960u * i, ssrc);
                // A negative result is an Opus error; the packet then has only its header.
                int len = 12 + (n > 0 ? n : 0);
                srtp_protect(bareOut, buffer, &len);
                sendto(bareSocket, buffer, static_cast<std::size_t>(len), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&to), sizeof to);
            });
        opus_encoder_destroy(encoder);
        speex_resampler_destroy(resampler);
        srtp_dealloc(bareOut);

        // ---- from the service ----
        srtp_t serviceOut = KezTestSRTP::DirectSessionSRTP(serverKey, true);
        std::vector<Bytes> wire;
        for (std::size_t i = 0; i < kPassPackets; ++i) {
            Bytes p = MakeRtp(static_cast<uint16_t>(i), 960u * i, 0x5E5E, 60, 111);
            int len = static_cast<int>(p.size());
            // Protecting writes the tag behind the payload, so the vector is first grown by the
            // largest trailer and then cut to the length libsrtp returns.
            p.resize(p.size() + SRTP_MAX_TRAILER_LEN);
            srtp_protect(serviceOut, p.data(), &len);
            p.resize(static_cast<std::size_t>(len));
            wire.push_back(std::move(p));
        }
        // A receiving session keeps its own replay window, so the bare side needs one separate
        // from the transport's to accept the same packets.
        srtp_t bareIn = KezTestSRTP::DirectSessionSRTP(serverKey, false);
        inbound = Compare(
            kPassPackets,
            [&](std::size_t i) {
                t.OnDatagram(wire[i].data(), static_cast<int>(wire[i].size()), Loopback(), sink.port);
            },
            [&](std::size_t i) {
                std::memcpy(buffer, wire[i].data(), wire[i].size());
                int len = static_cast<int>(wire[i].size());
                srtp_unprotect(bareIn, buffer, &len);
            });
        srtp_dealloc(serviceOut);
        srtp_dealloc(bareIn);
    });
    close(bareSocket);

    kezbench::PrintBeside("webrtc_out_passthrough", passThrough.ours, "bare_protect_send", passThrough.bare);
    kezbench::PrintBeside("webrtc_out_pcma_to_opus", transcode.ours, "bare_transcode_protect_send",
                          transcode.bare);
    kezbench::PrintBeside("webrtc_in_srtp", inbound.ours, "bare_unprotect", inbound.bare);
    // 40000 packets went in. A lower count means some never reached the owner, and the inbound
    // figure then covers less work.
    std::printf("webrtc_in_delivered: %llu packets\n", static_cast<unsigned long long>(owner.packets));
    harness.Stop();
    return 0;
}
