// A stand-in for the call object over the RTP classes: it composes the PCM queue, the
// timed sends, the RFC 2833 queue and the media socket as a call does, implements every
// upper slot, and records what reached each one. Tests drive its 10 ms steps and the tick
// list themselves.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "media/audio_network.h"
#include "media/call_send_pcm.h"
#include "media/call_temp_tick.h"
#include "media/codec_table.h"
#include "media/rate_converter.h"
#include "media/rtp_event_queue.h"
#include "media/sdes_key.h"

namespace rtptest {

// The result is in network byte order, as inet_pton writes it; don't swap it again.
inline uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// A fixed SDES master key and salt, as bytes and as its inline key text.
struct TestKeySDES {
    // 16 bytes of key and 14 of salt. Base64 turns these 30 bytes into 40 characters, and `text`
    // has one more for the terminator.
    uint8_t key[30];
    char text[41];
    explicit TestKeySDES(uint8_t seed = 0xA5) {
        // Gives the same key for the same seed on every run; the cast keeps the low eight bits
        // once i * 11 passes 255.
        for (int i = 0; i < 30; ++i) key[i] = static_cast<uint8_t>(seed ^ (i * 11));
        EncodeKeySaltBase64(key, text);
    }
};

struct Frame {
    int32_t consumer;
    int32_t rate;
    std::vector<int16_t> pcm;
};

// The base classes call the On... overrides, which either send through CAudioNetwork or record
// what they were given. The records may be read from any thread; the methods that drive the call
// take no lock and belong on the thread that steps it.
class CTestCallRTP : public CCallSendAudioPCM, public CCallTempTick, public CAudioNetwork {
  public:
    // The list is borrowed and must outlive the call. With null, keep-alives and digits are still
    // set up but nothing here ticks them.
    explicit CTestCallRTP(CMediaTickList* tickList = nullptr) : tickList_(tickList) {
        SetConverterPCM(&pcmConverter_);
    }
    // Closes the socket while the overrides and the records they write to still exist.
    ~CTestCallRTP() override { CloseSocket(); }

    // What the call's remote-media handler does, in its order.
    void RemoteMedia(uint32_t ipv4, int32_t port, int32_t codec, int32_t payloadType, int32_t eventType = 101,
                     const char* localKey = nullptr, const char* remoteKey = nullptr, bool keepAlive = true) {
        // Keys go in first, so they are in place by the time the call has a destination and a
        // codec to send with.
        ReplaceKeysSRTP(localKey, remoteKey);
        ApplyRemoteMediaRTP(ipv4, port, codec, payloadType, eventType);
        SetSendCodecPCM(codec);
        if (!keepAlive) return;
        StartKeepAlive();
        if (tickList_) tickList_->Add(this);
    }
    void StopMedia() {
        StopMediaRTP();
        // -1 means no send codec; blocks queued after this are dropped.
        SetSendCodecPCM(-1);
    }
    // A digit as RFC 2833, as the send-digit handler does.
    bool SendDigit(int32_t event) {
        // A refused digit adds no steps and does not join the tick list. The payload type is the
        // event type given to RemoteMedia.
        if (!events_.QueueDigit(event, GetTelephoneEventRTP())) return false;
        // Each event tick takes at most one entry from the queue, so the steps added must cover a
        // whole digit.
        AddEventSteps(CEventQueueRTP::kTicksPerDigit);
        if (tickList_) tickList_->Add(this);
        return true;
    }
    // Audio and digit packets still waiting are discarded, so queue new ones after this call.
    void Reset() {
        ResetSendStateRTP(false);
        ClearPCM();
        events_.Clear();
    }
    // One 10 ms step of the call list: receive, then the PCM queue.
    void Step10ms() {
        ReceiveStepRTP();
        StepPCM();
    }
    void SetSecondOfLink(bool on) { secondOfLink_ = on; }

    // ---- what the slots saw (any thread) ----
    std::vector<Frame> Frames() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    // Joins the frames of all consumers in arrival order. `rate` receives the last frame's rate
    // and is left untouched when there are no frames.
    std::vector<int16_t> Samples(int32_t* rate = nullptr) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int16_t> all;
        for (const Frame& f : frames_) {
            all.insert(all.end(), f.pcm.begin(), f.pcm.end());
            if (rate) *rate = f.rate;
        }
        return all;
    }
    std::vector<std::vector<uint8_t>> PipePackets() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return pipe_;
    }
    // Direction 0 is what the call received and 1 what it sent, both before encryption or after
    // decryption.
    std::vector<std::vector<uint8_t>> Forked(int direction) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return forked_[direction & 1];
    }
    std::vector<int32_t> DigitsRFC2833() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return digits2833_;
    }
    std::vector<int32_t> DigitsInBand() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return digitsInBand_;
    }
    int Timeouts() const { return timeouts_.load(); }
    int Accepted() const { return accepted_.load(); }
    int SentToRecorder() const { return recorded_.load(); }
    // Empties the lists but not the three counters, which keep counting from where they were.
    void ClearRecords() {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.clear();
        pipe_.clear();
        forked_[0].clear();
        forked_[1].clear();
        digits2833_.clear();
        digitsInBand_.clear();
    }

  protected:
    void OnSendFramePCM(CAudioPacketPCM& frame) override {
        CPacketRTP record;
        record.pcm = &frame;
        SendSourcePacketRTP(record, true);
    }
    void OnKeepAliveTick(uint32_t ms) override {
        // The second call of a link still gets its ticks but sends no silence for them.
        if (!secondOfLink_) SendKeepAliveRTP(ms);
    }
    void OnEventTick() override {
        CEventEntryRTP entry;
        if (events_.Pop(entry)) SendEventEntryRTP(entry);
    }
    void OnTimeoutReportRTP() override { ++timeouts_; }
    void OnForkDatagramRTP(int32_t direction, const uint8_t* data, int32_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        forked_[direction & 1].emplace_back(data, data + length);
    }
    void OnFrameForConsumerRTP(int32_t consumer, CAudioPacketPCM& frame) override {
        const int16_t* pcm = nullptr;
        int32_t bytes = 0;
        int32_t rate = -1;
        // A frame that can't give its PCM is not recorded. The samples are copied below because
        // the pointer belongs to the frame.
        if (!frame.GetPcmNative(&pcm, &bytes, &rate)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back({consumer, rate, std::vector<int16_t>(pcm, pcm + bytes / 2)});
    }
    void OnDigitRFC2833RTP(int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        digits2833_.push_back(code);
    }
    void OnDigitInBandRTP(int32_t code) override {
        std::lock_guard<std::mutex> lock(mutex_);
        digitsInBand_.push_back(code);
    }
    void OnPacketToPipeRTP(CPacketRTP& packet) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pipe_.emplace_back(packet.data, packet.data + packet.length);
        }
        // Counted after the packet is stored, so a test that waits for Accepted() to reach 1 will
        // find that packet in PipePackets().
        ++accepted_;
    }
    void OnPacketSentRTP(CPacketRTP&) override { ++recorded_; }

  private:
    CMediaTickList* tickList_;
    CEventQueueRTP events_;
    KezWebRTC::CKezConvertCOMM pcmConverter_;
    bool secondOfLink_ = false;

    mutable std::mutex mutex_;
    std::vector<Frame> frames_;
    std::vector<std::vector<uint8_t>> pipe_;
    std::vector<std::vector<uint8_t>> forked_[2];
    std::vector<int32_t> digits2833_;
    std::vector<int32_t> digitsInBand_;
    std::atomic<int> timeouts_{0};
    std::atomic<int> accepted_{0};
    std::atomic<int> recorded_{0};
};

}  // namespace rtptest
