#pragma once
// What the AI peer's end-to-end tests and its benchmark share: the engine with live peers
// (its default seams) on a hub thread whose host queue delivers the records, a pipe client
// of the test's own that plays the SIP side (one RTP packet per message, paced at 20 ms),
// the codecs of the pipe, and a reader of the stand-in's records.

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
#include "tests/interop/realtime_stand_in.h"
#include "tests/media/audio_signals.h"
#include "tests/webrtc/engine_test_util.h"
#include "webrtc/openai_rest.h"
#include "webrtc/peer_rtc.h"
#include "webrtc/rtp_sender.h"
#include "webrtc/session_html.h"

namespace KezTestPeer {

using namespace KezTestEngine;
using E = KezServerOpenAI::CKezServerMainOpenAI;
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
        Bytes packet(12 + 1500);
        packet[0] = 0x80;
        packet[1] = static_cast<uint8_t>((seq_ == 0 ? 0x80 : 0) | codec_.payloadType);
        packet[2] = static_cast<uint8_t>(seq_ >> 8);
        packet[3] = static_cast<uint8_t>(seq_);
        for (int b = 0; b < 4; ++b) packet[4 + b] = static_cast<uint8_t>(ts_ >> (24 - 8 * b));
        for (int b = 0; b < 4; ++b) packet[8 + b] = static_cast<uint8_t>(ssrc_ >> (24 - 8 * b));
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
    // Write times of the packets written, in steady-clock nanoseconds, and the arrival
    // times of the packets read (the benchmark reads these).
    std::vector<int64_t> ArrivalTimes() {
        std::lock_guard<std::mutex> g(m_);
        return arrivals_;
    }

  private:
    static int64_t Now() {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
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
                arrivals_.push_back(Now());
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
    std::vector<int64_t> arrivals_;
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

// ---- the engine with live peers ----

// The settings the engine reads at Initialize point at the stand-in, and the sweeps are
// short enough for a test to see everything freed.
inline void PointAtStandIn(const interop::RealtimeStandIn& standIn) {
    setenv(KezOpenHtml::kBaseUrlVariableOpenAI, (standIn.Url() + "/v1").c_str(), 1);
    setenv(KezOpenHtml::kCaFileVariableOpenAI, standIn.CaFile().c_str(), 1);
}

inline void ShortSweeps(uint32_t ms) {
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(ms);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(ms);
}

inline void DefaultSweeps() {
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(KezOpenHtml::CSessionHtml::kSweepMs);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(KezSystemWebRTC::CSysWinHTTP::kSweepMs);
}

// The hub with the engine's default seams: live peers, the real SCTP stack, the HTTPS
// client. Built unstarted, so a test can set the timers first.
struct LiveHub {
    EngineHub hub{KezServerOpenAI::DefaultEngineSeamsOpenAI(), false};

    bool Start(uint32_t retireMs = 300, uint32_t mediaThreads = 0) {
        hub.engine->SetRetireTimerMs(retireMs);
        hub.engine->SetMediaThreadLimit(mediaThreads);
        return hub.Start();
    }
    template <auto Op, class... A>
    uint64_t Post(A&&... args) {
        return hub.Post<Op>(std::forward<A>(args)...);
    }

    static std::string Sid(uint64_t id) { return std::to_string(id); }
    // The session's lines, with the event name and the id first ("Connected 3", ...).
    std::vector<std::string> Lines(uint64_t id) {
        std::vector<std::string> out;
        const std::string tag = " " + Sid(id);
        for (const std::string& l : hub.lib.log.Lines()) {
            const std::size_t space = l.find(' ');
            if (space == std::string::npos) continue;
            const std::string rest = l.substr(space);
            if (rest.compare(0, tag.size(), tag) == 0 &&
                (rest.size() == tag.size() || rest[tag.size()] == ' '))
                out.push_back(l);
        }
        return out;
    }
    int Count(uint64_t id, const std::string& event) {
        int n = 0;
        for (const std::string& l : Lines(id)) n += l.rfind(event + " " + Sid(id), 0) == 0;
        return n;
    }
    // The first line of `event` for the session ("" when none).
    std::string First(uint64_t id, const std::string& event, const std::string& text = "") {
        const std::string prefix = event + " " + Sid(id) + (text.empty() ? "" : " " + text);
        for (const std::string& l : Lines(id))
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }
    bool Wait(uint64_t id, const std::string& event, const std::string& text = "", int ms = 30000) {
        return KezTest::Eventually([&] { return !First(id, event, text).empty(); }, ms);
    }
    // The position of the first line of `event`, -1 when none.
    int IndexOf(uint64_t id, const std::string& event) {
        const std::vector<std::string> lines = Lines(id);
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].rfind(event + " " + Sid(id), 0) == 0) return static_cast<int>(i);
        return -1;
    }

    // Runs `fn` on the engine thread.
    bool OnEngine(const std::function<void(TestEngine&)>& fn) { return hub.engine->OnEngine(fn); }
    uint32_t PeerCount() {
        uint32_t n = 0;
        OnEngine([&](TestEngine& e) { n = e.GetEngineState()->pool.GetPeerCount(); });
        return n;
    }
    int32_t RetiredCount() {
        int32_t n = 0;
        OnEngine([&](TestEngine& e) { n = e.GetEngineState()->pool.GetRetiredCount(); });
        return n;
    }
    // The peer counts of the media threads, newest first.
    std::vector<int32_t> MediaThreadCounts() {
        std::vector<int32_t> out;
        OnEngine([&](TestEngine& e) {
            for (KezServerOpenAI::CMediaThread* t : e.GetEngineState()->mediaThreads.Threads())
                out.push_back(t->GetPeerCount());
        });
        return out;
    }
};

// ---- the stand-in's records ----

inline std::string JsonText(const std::string& line, const std::string& path) {
    std::string v = JsonAt(line, path);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

// The stand-in's records of one kind (and one call when `call` is not empty).
inline std::vector<std::string> StandInRecords(const interop::RealtimeStandIn& s, const std::string& kind,
                                               const std::string& call = "") {
    std::vector<std::string> out;
    for (const std::string& line : s.LogLines()) {
        if (line.find("\"kind\":\"" + kind + "\"") == std::string::npos) continue;
        if (!call.empty() && JsonText(line, "call") != call) continue;
        out.push_back(line);
    }
    return out;
}

// The call id the stand-in gave the set-up whose session document holds `marker`.
inline std::string CallOfMarker(const interop::RealtimeStandIn& s, const std::string& marker) {
    for (const std::string& line : StandInRecords(s, "http"))
        if (JsonText(line, "path") == "/v1/realtime/calls" &&
            JsonAt(line, "parts.session").find(marker) != std::string::npos)
            return JsonText(line, "call");
    return "";
}

// Waits for the call's audio record (written when the call ends).
inline std::string WaitAudioRecord(const interop::RealtimeStandIn& s, const std::string& call,
                                   int ms = 30000) {
    std::string record;
    KezTest::Eventually(
        [&] {
            const auto r = StandInRecords(s, "audio", call);
            if (!r.empty()) record = r.front();
            return !record.empty();
        },
        ms);
    return record;
}

// Open file descriptors and resident memory of the process.
inline int OpenFdCount() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

inline long ResidentKiB() {
    std::ifstream f("/proc/self/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace KezTestPeer
