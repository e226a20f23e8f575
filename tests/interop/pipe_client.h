#pragma once
// The SIP side of an AI session's audio pipe, as the tests and the benchmark play it: the
// pipe's codecs, a caller's RTP stream of 20 ms packets, and a client of the pipe that
// writes one packet per message every 20 ms and reads what the peer writes back.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/web_codec_set.h"
#include "net/named_pipe.h"
#include "tests/media/audio_signals.h"
#include "tests/media/srtp_packets.h"
#include "webrtc/rtp_sender.h"

namespace KezTestPeer {

using Bytes = std::vector<uint8_t>;

// ---- the pipe's codecs ----

struct PipeCodec {
    const char* name;
    int32_t index;  // in the WebRTC codec set
    uint8_t payloadType;
    uint32_t step;  // RTP timestamp per 20 ms packet
    int rate;
};

inline constexpr PipeCodec kPipePCMA{"PCMA", kWebCodecPCMA, 8, 160, 8000};
inline constexpr PipeCodec kPipePCMU{"PCMU", kWebCodecPCMU, 0, 160, 8000};
inline constexpr PipeCodec kPipeOpus{"Opus", kWebCodecOpus24K, 107, 960, 24000};
inline constexpr PipeCodec kPipeG722{"G722", kWebCodecG722, 9, 160, 16000};

inline int RateOfIndex(int32_t index) {
    return index == kWebCodecOpus24K ? 24000 : index == kWebCodecG722 ? 16000 : 8000;
}

// 20 ms packets of one codec, as a caller's RTP stream.
class PacketSource {
  public:
    explicit PacketSource(const PipeCodec& codec, uint32_t ssrc = 0x1234567) : codec_(codec), ssrc_(ssrc) {}

    // The next packet of `pcm` (codec_.rate / 50 samples).
    Bytes Next(const int16_t* pcm) {
        Bytes packet = KezTestSRTP::MakeRtp(seq_, ts_, ssrc_, 1500, codec_.payloadType);
        if (seq_ == 0) packet[1] |= 0x80;  // the stream's first packet
        const int32_t n =
            WebCodecEncode(&codecs_, codec_.index, pcm, codec_.rate / 50 * 2, packet.data() + 12);
        packet.resize(12 + static_cast<std::size_t>(n > 0 ? n : 0));
        ++seq_;
        ts_ += codec_.step;
        return packet;
    }

  private:
    PipeCodec codec_;
    uint32_t ssrc_;
    uint16_t seq_ = 0;
    uint32_t ts_ = 0;
    CWebCodecSet codecs_;
};

// Decodes what came out of the pipe by payload type, at the first packet's rate; packets
// of another payload type are counted in `others`.
inline std::vector<int16_t> DecodePipePackets(const std::vector<Bytes>& packets, int& rate, int& others) {
    CWebCodecSet codecs;
    std::vector<int16_t> pcm;
    int32_t index = -1;
    others = 0;
    for (const Bytes& p : packets) {
        const uint8_t* payload = nullptr;
        int32_t bytes = 0;
        if (!KezWebRTC::RtpPacketPayload(p.data(), static_cast<int32_t>(p.size()), &payload, &bytes)) {
            ++others;
            continue;
        }
        const int32_t i = WebCodecIndexFromPayloadType(p[1] & 0x7F);
        if (index < 0) index = i;
        if (i != index || i < 0) {
            ++others;
            continue;
        }
        int16_t frame[5760];
        const int32_t n = WebCodecDecode(&codecs, i, payload, bytes, frame, sizeof frame);
        if (n > 0) pcm.insert(pcm.end(), frame, frame + n / 2);
    }
    rate = index < 0 ? 8000 : RateOfIndex(index);
    return pcm;
}

inline double Rms(const std::vector<int16_t>& pcm) {
    double sum = 0;
    for (int16_t s : pcm) sum += static_cast<double>(s) * s;
    return pcm.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(pcm.size()));
}

// ---- the SIP side of the pipe ----

// Opens the pipe's client end and, on a thread of its own, writes one packet every 20 ms
// (from `next`, which may give none) and reads whatever the peer writes back.
class PipeClient {
  public:
    using Source = std::function<bool(Bytes&)>;

    ~PipeClient() { Close(); }

    bool Open(const std::string& name, Source next) {
        fd_ = KezPipe::OpenClientEnd(name);
        if (fd_ < 0) return false;
        next_ = std::move(next);
        stop_ = false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Close() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    std::vector<Bytes> Received() {
        std::lock_guard<std::mutex> g(m_);
        return received_;
    }
    std::size_t ReceivedCount() {
        std::lock_guard<std::mutex> g(m_);
        return received_.size();
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> g(m_);
        received_.clear();
    }
    int Written() const { return written_.load(); }

  private:
    void Run() {
        auto next = std::chrono::steady_clock::now();
        uint8_t buffer[4096];
        while (!stop_) {
            Bytes packet;
            if (next_ && next_(packet) && !packet.empty() &&
                send(fd_, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0)
                ++written_;
            next += std::chrono::milliseconds(20);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      next - std::chrono::steady_clock::now())
                                      .count();
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, left > 0 ? static_cast<int>(left) : 0) <= 0) break;
                const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n <= 0) {
                    if (n == 0) return;  // the server end went
                    break;
                }
                std::lock_guard<std::mutex> g(m_);
                received_.emplace_back(buffer, buffer + n);
            }
        }
    }

    int fd_ = -1;
    Source next_;
    std::atomic<bool> stop_{false};
    std::atomic<int> written_{0};
    std::thread thread_;
    std::mutex m_;
    std::vector<Bytes> received_;
};

// A tone for `toneMs`, then silence, in the codec's packets.
inline PipeClient::Source ToneThenSilence(const PipeCodec& codec, double hz, int toneMs) {
    auto source = std::make_shared<PacketSource>(codec);
    const int perPacket = codec.rate / 50;
    auto tone =
        std::make_shared<std::vector<int16_t>>(testsig::Tone(codec.rate, hz, codec.rate * toneMs / 1000));
    auto at = std::make_shared<std::size_t>(0);
    return [source, tone, at, perPacket](Bytes& out) {
        std::vector<int16_t> frame(static_cast<std::size_t>(perPacket), 0);
        if (*at + frame.size() <= tone->size())
            std::copy_n(tone->begin() + static_cast<std::ptrdiff_t>(*at), frame.size(), frame.begin());
        *at += frame.size();
        out = source->Next(frame.data());
        return true;
    };
}

}  // namespace KezTestPeer
