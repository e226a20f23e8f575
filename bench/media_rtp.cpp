// Per-packet cost of a call's RTP paths beside the same library and socket calls made
// directly, in the same run:
// - send, pass-through (the AI's packets): header, SRTP, send;
// - send, encoded (the host's PCM queue): pacing, G.711 encode, header, SRTP, send;
// - receive: SRTP removal, parse and the source check, decode, jitter buffer insert and
//   the two 10 ms pulls a packet is played in.
// The references write the header by hand, call libsrtp, the G.711 coder and sendto(2)
// themselves, and keep the decoded audio in a flat FIFO. Ours and the reference take turns
// batch by batch, and each side's thread CPU time is summed, so that load on the shared
// machine falls on both alike.

#include "media/audio_network.h"
#include "media/call_send_pcm.h"
#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/rate_converter.h"
#include "media/rtp_packet.h"
#include "media/sdes_key.h"
#include "media/srtp_sip.h"
#include "platform/thread_loop.h"

#include "tests/media/rtp_test_peer.h"
#include "tests/media/srtp_packets.h"

#include "bench/bench_timing.h"

#include <arpa/inet.h>
#include <srtp2/srtp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using kezbench::ThreadClock;
using rtptest::Bytes;

constexpr int kPackets = 40000;  // per run
constexpr int kRuns = 5;         // best of
constexpr int kBatch = 250;

// The call as the media thread holds it, with slots that keep what a real call would
// touch: nothing more than a look at the frame handed to the recorder.
class CBenchCallRTP final : public CCallSendAudioPCM, public CAudioNetwork {
  public:
    CBenchCallRTP() { SetConverterPCM(&converter_); }
    ~CBenchCallRTP() override { CloseSocket(); }
    int64_t touched = 0;

  protected:
    void OnSendFramePCM(CAudioPacketPCM& frame) override {
        CPacketRTP record;
        record.pcm = &frame;
        SendSourcePacketRTP(record, true);
    }
    void OnTimeoutReportRTP() override {}
    void OnForkDatagramRTP(int32_t, const uint8_t*, int32_t) override {}
    void OnFrameForConsumerRTP(int32_t, CAudioPacketPCM& frame) override {
        const int16_t* pcm = nullptr;
        int32_t bytes = 0, rate = 0;
        if (frame.GetPcmNative(&pcm, &bytes, &rate)) touched += pcm[0];
    }
    void OnDigitRFC2833RTP(int32_t) override {}
    void OnDigitInBandRTP(int32_t) override {}
    void OnPacketToPipeRTP(CPacketRTP&) override {}
    void OnPacketSentRTP(CPacketRTP&) override {}

  private:
    KezWebRTC::CKezConvertCOMM converter_;
};

// A run: `ours(i)` and `direct(i)` each handle packet i; batches alternate.
struct Figures {
    double ours = 1e300, direct = 1e300;
};

void Compare(Figures& best, const std::function<void(int)>& ours, const std::function<void(int)>& direct) {
    ThreadClock::duration oursTime{}, directTime{};
    for (int at = 0; at < kPackets; at += kBatch) {
        const int end = std::min(kPackets, at + kBatch);
        const auto t0 = ThreadClock::now();
        for (int i = at; i < end; ++i) ours(i);
        const auto t1 = ThreadClock::now();
        for (int i = at; i < end; ++i) direct(i);
        const auto t2 = ThreadClock::now();
        oursTime += t1 - t0;
        directTime += t2 - t1;
    }
    best.ours = std::min(best.ours, std::chrono::duration<double, std::nano>(oursTime).count() / kPackets);
    best.direct =
        std::min(best.direct, std::chrono::duration<double, std::nano>(directTime).count() / kPackets);
}

void Print(const char* name, const Figures& f) {
    std::printf("%s: %.0f ns/packet\n", name, f.ours);
    std::printf("%s_direct: %.0f ns/packet\n", name, f.direct);
    std::printf("%s_ratio: %.3f ours/direct\n", name, f.ours / f.direct);
}

struct Bench {
    uint8_t key[30];
    char keyText[41];
    rtptest::UdpPeer sink;  // never read: the kernel drops what does not fit
    int fd = -1;            // the direct sender's socket
    sockaddr_in to{};
    CCodecSet codecs;
    std::vector<int16_t> tone;

    Bench() {
        for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(i * 37 + 5);
        EncodeKeySaltBase64(key, keyText);
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(sink.Port()));
        to.sin_addr.s_addr = sink.Ip();
        codecs.Create();
        tone.resize(static_cast<std::size_t>(kPackets) * 160);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 8000));
    }
    ~Bench() { close(fd); }

    std::unique_ptr<CBenchCallRTP> Call(bool sendKey, bool receiveKey) {
        auto call = std::make_unique<CBenchCallRTP>();
        call->OpenSocket("127.0.0.1", 0, true);
        call->ReplaceKeysSRTP(sendKey ? keyText : nullptr, receiveKey ? keyText : nullptr);
        call->ApplyRemoteMediaRTP(sink.Ip(), sink.Port(), kCodecPCMU, 0, 101);
        call->SetSendCodecPCM(kCodecPCMU);
        return call;
    }

    // Header by hand, libsrtp in place, sendto.
    void DirectSend(srtp_t s, uint8_t* buf, int payload, uint16_t seq) {
        buf[0] = 0x80;
        buf[1] = 0;
        buf[2] = static_cast<uint8_t>(seq >> 8);
        buf[3] = static_cast<uint8_t>(seq);
        PutNet32RTP(buf + 4, 160u * seq);
        PutNet32RTP(buf + 8, 0x1234);
        int len = 12 + payload;
        srtp_protect(s, buf, &len);
        sendto(fd, buf, static_cast<std::size_t>(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
               sizeof to);
    }

    Figures SendPassThrough() {
        Figures best;
        const Bytes pipe = rtptest::MakePacket(0, 1, 160, 0x99, false, Bytes(160, 0x55));
        for (int run = 0; run < kRuns; ++run) {
            auto call = Call(true, false);
            srtp_t s = KezTestSRTP::DirectSessionSRTP(key, true);
            uint8_t buf[2048];
            Compare(
                best,
                [&](int) {
                    CPacketRTP record;
                    record.Parse(pipe.data(), static_cast<int32_t>(pipe.size()));
                    record.mode = BuildModeRTP::Raw;
                    call->SendSourcePacketRTP(record, true);
                },
                [&](int i) {
                    std::memcpy(buf + 12, pipe.data() + 12, 160);
                    DirectSend(s, buf, 160, static_cast<uint16_t>(i));
                });
            srtp_dealloc(s);
        }
        return best;
    }

    Figures SendEncoded() {
        Figures best;
        for (int run = 0; run < kRuns; ++run) {
            auto call = Call(true, false);
            call->QueueBlockPCM(reinterpret_cast<const uint8_t*>(tone.data()),
                                static_cast<int32_t>(tone.size() * 2));
            srtp_t s = KezTestSRTP::DirectSessionSRTP(key, true);
            uint8_t buf[2048];
            Compare(
                best,
                [&](int) {
                    call->StepPCM();
                    call->StepPCM();
                },
                [&](int i) {
                    int32_t n = 0;
                    codecs.Encode(kCodecPCMU, tone.data() + 160 * i, 320, buf + 12, &n);
                    DirectSend(s, buf, n, static_cast<uint16_t>(i));
                });
            srtp_dealloc(s);
        }
        return best;
    }

    Figures Receive() {
        // One protected stream, fed to a fresh receiver each run (the replay window
        // refuses a packet seen twice).
        std::vector<Bytes> wire;
        {
            srtp_t s = KezTestSRTP::DirectSessionSRTP(key, true);
            uint8_t buf[2048];
            for (int i = 0; i < kPackets; ++i) {
                int32_t n = 0;
                codecs.Encode(kCodecPCMU, tone.data() + 160 * i, 320, buf + 12, &n);
                const Bytes clear =
                    rtptest::MakePacket(0, static_cast<uint16_t>(i), 160u * static_cast<uint32_t>(i), 0x4321,
                                        false, Bytes(buf + 12, buf + 12 + n));
                std::memcpy(buf, clear.data(), clear.size());
                int len = static_cast<int>(clear.size());
                srtp_protect(s, buf, &len);
                wire.emplace_back(buf, buf + len);
            }
            srtp_dealloc(s);
        }
        Figures best;
        const uint32_t from = sink.Ip();
        const int fromPort = sink.Port();
        for (int run = 0; run < kRuns; ++run) {
            auto call = Call(false, true);
            call->SetConsumerMark(CAudioCOMM::kConsumerRecord, true);
            srtp_t s = KezTestSRTP::DirectSessionSRTP(key, false);
            CCodecSet direct;
            direct.Create();
            uint8_t buf[2048];
            std::vector<int16_t> fifo(static_cast<std::size_t>(kPackets) * 160 + 320);
            std::size_t head = 0, tail = 0;
            int16_t frame[80];
            int64_t touched = 0;
            Compare(
                best,
                [&](int i) {
                    call->OnDatagramRTP(wire[i].data(), static_cast<int>(wire[i].size()), "127.0.0.1", from,
                                        fromPort);
                    call->ReceiveStepRTP();
                    call->ReceiveStepRTP();
                },
                [&](int i) {
                    std::memcpy(buf, wire[i].data(), wire[i].size());
                    int len = static_cast<int>(wire[i].size());
                    if (srtp_unprotect(s, buf, &len) != srtp_err_status_ok) return;
                    if ((buf[0] & 0xC0) != 0x80 || len <= 12) return;
                    const int header = 12 + 4 * (buf[0] & 0x0F);
                    int32_t bytes = 0;
                    direct.Decode(kCodecPCMU, buf + header, len - header, fifo.data() + tail, 640, &bytes);
                    tail += static_cast<std::size_t>(bytes / 2);
                    for (int k = 0; k < 2 && tail - head >= 80; ++k) {
                        std::memcpy(frame, fifo.data() + head, sizeof frame);
                        head += 80;
                        touched += frame[0];
                    }
                });
            srtp_dealloc(s);
            if (call->touched == 0 && touched == 0) std::printf("receive: nothing decoded\n");
        }
        return best;
    }
};

}  // namespace

int main() {
    if (!CKezLibSRTP::StartLibrary()) {
        std::printf("libsrtp did not start\n");
        return 1;
    }
    {
        // The call's socket sends through the calling thread's loop, as on a media thread.
        KezPlatform::ThreadLoop loop;
        loop.Open();
        loop.BindToCurrentThread();
        Bench bench;
        std::printf("packets: %d per run, G.711 20 ms, SRTP AES_CM_128_HMAC_SHA1_80\n", kPackets);
        Print("rtp_send_passthrough", bench.SendPassThrough());
        Print("rtp_send_encoded", bench.SendEncoded());
        Print("rtp_receive", bench.Receive());
    }
    CKezLibSRTP::StopLibrary();
    return 0;
}
