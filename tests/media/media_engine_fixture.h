// The media engine under test: a test core (the facade's owner) on a dispatcher thread
// of its own that records every callback with the thread it arrived on, the AI peer's
// end of a call's pipe on a loop thread, and what the tests build RTP from.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/call_pool_rtp.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "media/media_layer_lib.h"
#include "media/media_main.h"
#include "net/named_pipe.h"
#include "runtime/system_info.h"
#include "sip/message/codec_list.h"
#include "sip/message/crypto_media.h"
#include "tests/media/rtp_test_call.h"
#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"
#include "tests/runtime/dispatcher_test_util.h"

namespace enginetest {

using rtptest::Bytes;
using rtptest::Ip;
using rtptest::UdpPeer;

struct Callback {
    std::string what;
    CCallPoolRTP* call = nullptr;
    CMediaWave* wave = nullptr;
    int32_t id = -1;  // the call's id, read when the callback ran
    int32_t code = 0;
    int32_t kind = 0;
    uint32_t thread = 0;
};

// The SIP core as the engine sees it: it owns the facade on its own thread and records
// each callback. `runClock` false: no clock thread; the test ticks the media threads.
class TestCore final : public CMediaLayerLib {
  public:
    // The sweeps run when a test calls them unless `timedSweeps`.
    explicit TestCore(bool runClock = true, bool timedSweeps = false) {
        thread_.onStart = [this] { threadId_ = GetCallingThreadId(); };
        thread_.StartThread("xKezServerThreadSIP", 4000000);
        GetMediaMain().SetClockThread(runClock);
        if (!timedSweeps) GetMediaMain().SetSweepPeriods(3600000, 3600000);
    }
    ~TestCore() override {
        On([&] { StopMedia(); });
        thread_.StopThread();
    }

    // Runs `f` on the core's thread and returns its result.
    template <class F>
    auto On(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        thread_.Call([&] { task(); });
        return result.get();
    }
    bool Start() {
        return On([&] { return StartMedia(); });
    }
    uint32_t CoreThread() const { return threadId_; }

    bool OnWaveReleased(CMediaWave* wave) override {
        Add("released", nullptr, 0, 0, wave);
        return true;
    }
    void OnPlayWaveDone(CMediaWave* wave, CCallPoolRTP* call) override { Add("played", call, 0, 0, wave); }
    void OnDetectedDigit(CCallPoolRTP* call, int32_t code, int32_t kind) override {
        Add("digit", call, code, kind);
    }
    void OnTimeoutRTP(CCallPoolRTP* call) override { Add("timeout", call, 0, 0); }
    void OnRecordedWave(CCallPoolRTP* call, const CSysByteBuffer& image) override {
        {
            std::lock_guard<std::mutex> g(lock_);
            images_.emplace_back(image.GetData(), image.GetData() + image.GetSize());
        }
        Add("recorded", call, 0, 0);
    }
    // The images of memory recordings, in the order they arrived.
    std::vector<Bytes> Images() const {
        std::lock_guard<std::mutex> g(lock_);
        return images_;
    }
    void OnMediaEvent(CCallPoolRTP* call, int32_t code, const char*) override { Add("event", call, code, 0); }

    std::vector<Callback> Callbacks() const {
        std::lock_guard<std::mutex> g(lock_);
        return callbacks_;
    }
    std::vector<Callback> Callbacks(const char* what) const {
        std::vector<Callback> out;
        for (const Callback& c : Callbacks())
            if (c.what == what) out.push_back(c);
        return out;
    }
    // Waits until `n` callbacks of a kind arrived.
    bool WaitFor(const char* what, std::size_t n, int ms = 5000) const {
        return KezTest::Eventually([&] { return Callbacks(what).size() >= n; }, ms);
    }
    void ClearCallbacks() {
        std::lock_guard<std::mutex> g(lock_);
        callbacks_.clear();
    }
    // Runs on each callback, on the core's thread, after it was recorded.
    std::function<void(const Callback&)> hook;

    // ---- shortcuts on the core's thread ----
    CCallPoolRTP* Create(int32_t id, bool deferred = false) {
        return On([&] { return CreateCall(id, deferred); });
    }
    int32_t Port(CCallPoolRTP* call, const char* listen = "127.0.0.1") {
        return On([&] {
            int32_t port = -1;
            OpenPortRTP(call, listen, port);
            return port;
        });
    }
    // Remote media toward `peer` with the codecs given as (index, payload type).
    void Remote(CCallPoolRTP* call, const UdpPeer& peer, std::vector<std::pair<int, int>> codecs,
                int32_t telephoneEvent = 101, int32_t stream = 0) {
        On([&] {
            CCodecListSIP list;
            for (auto [index, pt] : codecs) list.Add(index, pt);
            SetRemoteMediaRTP(call, stream, peer.Ip(), peer.Port(), list, telephoneEvent, CCryptoMediaSIP());
            return 0;
        });
    }

    // What was sent to the call before has been handled by its media thread, and the
    // callbacks it raised have been delivered.
    void Settle(CCallPoolRTP* call) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        if (CMediaThread* t = On([&] { return call->GetThread(); }))
            for (int i = 0; i < 2; ++i) {
                CMediaMessageRTP m;
                EXPECT_TRUE(t->PostMessageToThread(kMediaMsgCallValue, &m, 1, true));
            }
        On([] { return 0; });
    }
    void Sweep1s() {
        On([&] {
            GetMediaMain().OnInactivitySweep();
            return 0;
        });
    }

  private:
    void Add(const char* what, CCallPoolRTP* call, int32_t code, int32_t kind, CMediaWave* wave = nullptr) {
        Callback c{what, call, wave, call ? call->GetId() : -1, code, kind, GetCallingThreadId()};
        {
            std::lock_guard<std::mutex> g(lock_);
            callbacks_.push_back(c);
        }
        if (hook) hook(c);
    }

    KezTest::FnThread thread_;
    std::atomic<uint32_t> threadId_{0};
    mutable std::mutex lock_;
    std::vector<Callback> callbacks_;
    std::vector<Bytes> images_;
};

// Runs `n` 10 ms steps of the call's media thread, as the clock's ticks would, and waits
// until they ran.
inline void Steps(TestCore& core, CCallPoolRTP* call, int n) {
    CMediaThread* t = core.On([&] { return call->GetThread(); });
    ASSERT_NE(t, nullptr);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(t->PostMessageToThread(kMediaMsgTick, nullptr, 1));
    CMediaMessageRTP m;
    ASSERT_TRUE(t->PostMessageToThread(kMediaMsgCallValue, &m, 1, true));
}

// A unique pipe name per use.
inline std::string PipeName(const char* what) {
    static std::atomic<int> n{0};
    return std::string("engine-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(n++);
}

// The AI peer's end of a call's pipe, on a loop thread of its own: it records what the
// call writes and, when asked, echoes it or answers through `answer`.
class AiPeer {
  public:
    enum Mode { kRecord, kEcho };

    explicit AiPeer(std::string name, Mode mode = kRecord) : name_(std::move(name)), mode_(mode) {
        created_ = loop_.Call([&] {
            server_ = std::make_unique<Server>(this);
            return server_->CreatePipe(name_);
        });
    }
    ~AiPeer() {
        Resume();
        loop_.Call([&] {
            server_.reset();
            return 0;
        });
    }
    bool Created() const { return created_; }
    const std::string& Name() const { return name_; }

    std::vector<Bytes> Messages() const {
        std::lock_guard<std::mutex> g(lock_);
        return messages_;
    }
    bool WaitMessages(std::size_t n, int ms = 5000) const {
        return KezTest::Eventually([&] { return Messages().size() >= n; }, ms);
    }
    bool Connected() {
        return loop_.Call([&] { return server_->IsConnected(); });
    }
    // Writes one message to the call.
    void Send(const Bytes& packet) {
        loop_.Call([&] {
            server_->WritePipe(packet.data(), static_cast<int32_t>(packet.size()));
            return 0;
        });
    }
    // The peer's thread stops reading (it waits) until Resume, as a peer that is stuck.
    void Stall() {
        resume_ = std::promise<void>();
        stalled_ = true;
        loop_.Post([f = resume_.get_future().share()] { f.wait(); });
    }
    void Resume() {
        if (stalled_) resume_.set_value();
        stalled_ = false;
    }
    // Runs for each message on the peer's thread; its packets are written back.
    void SetAnswer(std::function<std::vector<Bytes>(const Bytes&)> f) {
        loop_.Call([&] {
            answer = std::move(f);
            return 0;
        });
    }

  private:
    std::function<std::vector<Bytes>(const Bytes&)> answer;

    struct Server final : KezPipeWebRTC::CKezServerPipeLib {
        explicit Server(AiPeer* peer) : peer_(peer) {}
        ~Server() override { ClosePipe(); }
        void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) override {
            const Bytes message(data, data + length);
            {
                std::lock_guard<std::mutex> g(peer_->lock_);
                peer_->messages_.push_back(message);
            }
            if (peer_->mode_ == kEcho) WritePipe(data, length);
            if (peer_->answer)
                for (const Bytes& out : peer_->answer(message))
                    WritePipe(out.data(), static_cast<int32_t>(out.size()));
        }
        AiPeer* peer_;
    };

    std::string name_;
    Mode mode_;
    std::promise<void> resume_;
    bool stalled_ = false;
    KezTest::LoopThread loop_;
    std::unique_ptr<Server> server_;
    bool created_ = false;
    mutable std::mutex lock_;
    std::vector<Bytes> messages_;
};

// An RFC 2833 packet of `event` (end bit on request).
inline Bytes EventPacket(uint8_t event, uint16_t seq, uint32_t timestamp, bool end = false,
                         uint8_t payloadType = 101) {
    const uint16_t duration = end ? 800 : 160;
    return rtptest::MakePacket(payloadType, seq, timestamp, 0x5EED, !end && seq == 1,
                               {event, static_cast<uint8_t>((end ? 0x80 : 0) | 10),
                                static_cast<uint8_t>(duration >> 8), static_cast<uint8_t>(duration)});
}

// Payloads of G.711 audio: u-law of a tone, and the silence byte.
inline Bytes MuLawTone(double hz, int samples, int offset = 0, double amplitude = 8000) {
    Bytes out(static_cast<std::size_t>(samples));
    for (int i = 0; i < samples; ++i) {
        const double v = amplitude * std::sin(2 * M_PI * hz * (i + offset) / 8000.0);
        out[static_cast<std::size_t>(i)] =
            kMuLawEncodeTable[static_cast<uint32_t>(static_cast<int>(v) / 4) & 0x3FFF];
    }
    return out;
}

inline std::vector<int16_t> MuLawDecode(const uint8_t* data, std::size_t n) {
    std::vector<int16_t> pcm(n);
    for (std::size_t i = 0; i < n; ++i) pcm[i] = kMuLawDecodeTable[data[i]];
    return pcm;
}

// The payload of an RTP packet with a plain 12-byte header.
inline Bytes Payload(const Bytes& p) {
    return p.size() > 12 ? Bytes(p.begin() + 12, p.end()) : Bytes();
}

}  // namespace enginetest
