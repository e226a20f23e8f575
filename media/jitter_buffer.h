#pragma once
// The jitter buffer of one call's received audio: decoded packets kept in timestamp
// order, handed out 10 ms at a time once enough have arrived, with short losses concealed
// by repeating the previous packet and a depth that adapts to how the stream arrives.
// Used only on the call's media thread.

#include <cstdint>
#include <list>
#include <vector>

#include "runtime/ring_buffer.h"

class CJitterBufferRTP {
  public:
    // More queued packets than this and the buffer starts over.
    static constexpr int32_t kMaxPackets = 1000;
    // Most decoded audio the ring holds (2 s at 48 kHz); a flush beyond it is cut.
    static constexpr int32_t kMaxRingBytes = 192000;
    static constexpr int32_t kInitialTarget = 10;
    static constexpr int32_t kCatchUpDepth = 30;
    // The repeat count after which no further concealment is made (four in a row).
    static constexpr int32_t kMaxRepeat = 5;
    // A packet at most this many sequence numbers behind what was already handed out is
    // late and dropped; one further behind starts a new stretch of the stream.
    static constexpr int32_t kLateWindow = 1000;

    CJitterBufferRTP();
    CJitterBufferRTP(const CJitterBufferRTP&) = delete;
    CJitterBufferRTP& operator=(const CJitterBufferRTP&) = delete;

    // One decoded packet. A marker bit first moves everything queued into the ring, in
    // timestamp order, and starts over; a duplicate or a packet whose place was already
    // played (or concealed) is dropped.
    void Insert(bool marker, uint16_t sequence, int32_t codecIndex, uint32_t timestamp, const uint8_t* pcm,
                int32_t bytes);
    // 10 ms at the rate of the audio in the ring, valid until the next call; false when
    // the buffer is prebuffering or holds too little.
    bool Pull10ms(const int16_t** pcm, int32_t* bytes, int32_t* rateCode);
    // Forgets everything: queued packets, the ring and the adaptation state.
    void Reset();

    int32_t GetPacketCount() const { return count_; }
    int32_t GetTarget() const { return target_; }
    bool IsPrebuffering() const { return prebuffering_; }
    bool IsCatchingUp() const { return catchUp_; }
    int32_t GetGapCount() const { return gaps_; }
    int32_t GetUnderrunCount() const { return underruns_; }
    int32_t GetRingCodec() const { return ringCodec_; }
    int32_t GetRingBytes() const { return ring_.GetCount(); }

  private:
    struct Entry {
        uint64_t timestamp = 0;  // extended to 64 bits across wraps
        int32_t codecIndex = -1;
        uint16_t sequence = 0;
        std::vector<uint8_t> pcm;
    };

    uint64_t Extend(uint32_t timestamp);
    // One packet's audio (a queued one or a repeat of the last), or false.
    bool NextPacket(const std::vector<uint8_t>** pcm, int32_t* codecIndex);
    void Adapt();
    void DropOldest(int32_t n);
    void Flush();
    void ResetState();
    void Recycle(std::list<Entry>::iterator it);
    bool PullIntoRing();
    void RingWrite(int32_t codecIndex, const uint8_t* data, int32_t bytes);

    std::list<Entry> queue_;
    std::list<Entry> spare_;  // recycled entries, so steady packets allocate nothing
    int32_t count_ = 0;

    // Timestamp unwrapping.
    bool tsStarted_ = false;
    uint32_t largest_ = 0;
    uint64_t offset_ = 0;
    uint64_t previousOffset_ = 0;
    bool wrapped_ = false;

    bool prebuffering_ = true;
    bool adaptive_ = true;
    bool catchUp_ = false;
    int32_t dropCount_ = 1;
    int32_t target_ = kInitialTarget;
    bool hasLast_ = false;
    std::vector<uint8_t> lastPcm_;
    int32_t lastCodec_ = -1;
    uint16_t lastSequence_ = 0;
    int32_t repeat_ = 0;
    int32_t underruns_ = 0;
    int32_t gaps_ = 0;
    int32_t pullCounter_ = 0;

    CSysRingBuffer ring_;
    int32_t ringCodec_ = -1;
    std::vector<int16_t> out_;
};
