/*
 * Orders decoded packets by unwrapped timestamp and feeds them through a byte ring that is read in
 * 10 ms pieces. Insert files a packet in the queue; Pull10ms draws packets into the ring until it
 * holds 10 ms, and NextPacket decides whether that is the queue's front, a repeat of the last
 * packet or nothing. Adaptation runs inside the pulls and moves the depth at which playing starts.
 * A marker empties the queue into the ring, so older audio still plays first.
 */
#include "media/jitter_buffer.h"

#include <algorithm>
#include <iterator>

#include "media/codec_table.h"

namespace {

constexpr int32_t kMinTarget = 4;
constexpr int32_t kMaxTarget = 30;
// Entries kept for reuse after a reset; a flood's worth is given back.
constexpr std::size_t kSpareLimit = 64;

// The signed 16-bit result keeps order across the wrap: 2 against 65534 gives 4, not -65532.
int16_t SequenceDiff(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

CJitterBufferRTP::CJitterBufferRTP() {
    ring_.Resize(960);
    ring_.SetGrowStep(320);
}

// After 0xFFFFFF00, a timestamp of 0x40 counts as a wrap and gives 0x100000040. A late 0xFFFFFFA0
// then still takes the previous offset and sorts before it.
uint64_t CJitterBufferRTP::Extend(uint32_t timestamp) {
    if (!tsStarted_) {
        tsStarted_ = true;
        largest_ = timestamp;
    }
    // A packet of the epoch before the last wrap, arriving late.
    if (wrapped_ && timestamp >= 0xBFFFFFFFu && largest_ <= 0x3FFFFFFFu) return previousOffset_ + timestamp;
    // A wrap: the clock went from the top quarter to the bottom one. A lower timestamp
    // anywhere else is a reordered packet, not a wrap.
    if (largest_ > 0xBFFFFFFFu && timestamp < 0x40000000u) {
        previousOffset_ = offset_;
        offset_ += 0x100000000ull;
        wrapped_ = true;
        largest_ = timestamp;
    } else if (timestamp > largest_) {
        largest_ = timestamp;
    }
    return offset_ + timestamp;
}

void CJitterBufferRTP::Insert(bool marker, uint16_t sequence, int32_t codecIndex, uint32_t timestamp,
                              const uint8_t* pcm, int32_t bytes) {
    if (!pcm || bytes <= 0 || CodecRateIndex(codecIndex) < 0) return;
    // The packet that finds the queue overfull is dropped along with the queue and the ring.
    if (count_ > kMaxPackets) {
        Reset();
        return;
    }
    // Comes before the late check: Flush clears hasLast_ and the timestamp state, so the new
    // stretch is not measured against the old one.
    if (marker) Flush();
    if (hasLast_) {
        // Behind the last sequence number handed out, repeats included: its place has
        // been played already.
        const uint16_t played = static_cast<uint16_t>(lastSequence_ + repeat_ - 1);
        // With 100 played last and two repeats made, repeat_ is 3 and played is 102, so 103 is the
        // first sequence number accepted.
        const int16_t ahead = SequenceDiff(sequence, played);
        if (ahead <= 0 && ahead >= -kLateWindow) return;
    }
    const uint64_t ext = Extend(timestamp);
    auto pos = queue_.end();
    while (pos != queue_.begin() && std::prev(pos)->timestamp > ext) --pos;
    // Only entries with an equal timestamp can be duplicates. One with another sequence number is
    // kept and goes behind them.
    for (auto it = pos; it != queue_.begin();) {
        --it;
        if (it->timestamp != ext) break;
        if (it->sequence == sequence) return;  // a duplicate
    }
    if (spare_.empty()) {
        pos = queue_.emplace(pos);
    } else {
        // splice puts the entry in front of pos, so one step back reaches it.
        queue_.splice(pos, spare_, spare_.begin());
        --pos;
    }
    pos->timestamp = ext;
    pos->codecIndex = codecIndex;
    pos->sequence = sequence;
    pos->pcm.assign(pcm, pcm + bytes);
    ++count_;
    if (count_ >= kCatchUpDepth) {
        // Cleared so that the coming Adapt does not take its underrun branch and raise the target
        // instead of catching up.
        underruns_ = 0;
        pullCounter_ = 100;  // adapt at the next pull
    }
}

void CJitterBufferRTP::Recycle(std::list<Entry>::iterator it) {
    spare_.splice(spare_.begin(), queue_, it);
    --count_;
}

// Repeated underruns raise the target by 2 and end the step. Otherwise a shallow queue lowers it:
// target 10 with 12 packets queued gives 8. At 30 packets catch-up begins, dropping 3 packets per
// adaptation until fewer than 10 are left.
void CJitterBufferRTP::Adapt() {
    if (underruns_ > 1)
        target_ = std::min(target_ + 2, kMaxTarget);
    else if (catchUp_)
        target_ = kInitialTarget;
    else if (target_ + 4 >= count_)
        target_ = std::max(target_ - 2, kMinTarget);
    if (underruns_ > 1) {
        underruns_ = 0;
        pullCounter_ = 0;
        return;
    }
    underruns_ = 0;
    pullCounter_ = 0;
    if (!catchUp_ && count_ >= kCatchUpDepth) {
        catchUp_ = true;
        dropCount_ = 2;
        target_ = kInitialTarget;
    }
    if (count_ < target_) {
        catchUp_ = false;
    } else if (catchUp_) {
        // Starting from 60 instead of 0 brings the next adaptation after about 40 pulls, not 100.
        pullCounter_ = 60;
        DropOldest(dropCount_ + 1);
    }
}

void CJitterBufferRTP::DropOldest(int32_t n) {
    for (int32_t i = 0; i < n && !queue_.empty(); ++i) {
        // The dropped packets count as handed out; otherwise the sequence gap they leave
        // would be concealed with as many repeats and the buffer would never get shorter.
        if (hasLast_) {
            lastSequence_ = queue_.front().sequence;
            repeat_ = 1;
        }
        Recycle(queue_.begin());
    }
}

// Gives one packet per call: the front of the queue if it is next in sequence, else the last
// packet again. After four repeats in a row it gives up and prebuffers anew.
bool CJitterBufferRTP::NextPacket(const std::vector<uint8_t>** pcm, int32_t* codecIndex) {
    if (prebuffering_) {
        if (count_ < target_) return false;
        prebuffering_ = false;
    }
    if (adaptive_ && pullCounter_ > 98) Adapt();
    if (queue_.empty()) {
        if (!hasLast_ || repeat_ >= kMaxRepeat) {
            prebuffering_ = true;
            hasLast_ = false;
            return false;
        }
        // Counts a dry spell once, at its first repeat.
        if (repeat_ == 1) ++underruns_;
        ++repeat_;
    } else if (hasLast_ &&
               SequenceDiff(queue_.front().sequence, static_cast<uint16_t>(lastSequence_ + repeat_)) > 0) {
        // With 100 played last and 103 in front, two pulls repeat packet 100 and the third finds
        // 103 due.
        ++gaps_;
        if (repeat_ >= kMaxRepeat) {
            // Forgetting the last packet lets the front be taken after prebuffering, however large
            // the gap before it.
            hasLast_ = false;
            prebuffering_ = true;
            return false;
        }
        ++repeat_;
    } else {
        Entry& front = queue_.front();
        // The swap avoids a copy and hands the old buffer to the entry about to be recycled.
        lastPcm_.swap(front.pcm);
        lastCodec_ = front.codecIndex;
        lastSequence_ = front.sequence;
        hasLast_ = true;
        repeat_ = 1;
        Recycle(queue_.begin());
    }
    pullCounter_ = (pullCounter_ + 1) % 100;
    *pcm = &lastPcm_;
    *codecIndex = lastCodec_;
    return true;
}

void CJitterBufferRTP::RingWrite(int32_t codecIndex, const uint8_t* data, int32_t bytes) {
    // Audio of another rate cannot join what the ring holds: the rest of the old
    // stretch is dropped and the ring takes the new rate.
    if (ringCodec_ >= 0 && CodecRateIndex(codecIndex) != CodecRateIndex(ringCodec_)) ring_.Reset();
    ringCodec_ = codecIndex;
    // Clearing the low bit keeps whole 16-bit samples in the ring; what exceeds the room is cut
    // off.
    const int32_t room = (kMaxRingBytes - ring_.GetCount()) & ~1;
    ring_.Write(data, std::min(bytes & ~1, room));
}

void CJitterBufferRTP::Flush() {
    for (const Entry& e : queue_) RingWrite(e.codecIndex, e.pcm.data(), static_cast<int32_t>(e.pcm.size()));
    // Resets the queue and adaptation but not the ring, which now holds the audio just moved.
    ResetState();
}

bool CJitterBufferRTP::PullIntoRing() {
    const std::vector<uint8_t>* pcm = nullptr;
    int32_t codec = -1;
    if (!NextPacket(&pcm, &codec)) return false;
    RingWrite(codec, pcm->data(), static_cast<int32_t>(pcm->size()));
    return true;
}

bool CJitterBufferRTP::Pull10ms(const int16_t** pcm, int32_t* bytes, int32_t* rateCode) {
    if (ringCodec_ < 0 && !PullIntoRing()) return false;
    int32_t len = 0;
    for (;;) {
        // Worked out anew on each turn, because the packet just pulled may have changed the ring's
        // rate. At 16000 Hz it is 320 bytes.
        len = PcmBytesForMs(10, CodecRateIndex(ringCodec_));
        if (ring_.GetCount() >= len) break;
        // What the ring already holds stays there for a later call.
        if (!PullIntoRing()) return false;
    }
    out_.resize(static_cast<std::size_t>(len / 2));
    ring_.Read(out_.data(), len);
    *pcm = out_.data();
    *bytes = len;
    *rateCode = CodecRateIndex(ringCodec_);
    return true;
}

void CJitterBufferRTP::ResetState() {
    // Moves the entries with their buffers for reuse, then frees those beyond the limit.
    spare_.splice(spare_.begin(), queue_);
    while (spare_.size() > kSpareLimit) spare_.pop_back();
    count_ = 0;
    tsStarted_ = false;
    largest_ = 0;
    offset_ = 0;
    previousOffset_ = 0;
    wrapped_ = false;
    prebuffering_ = true;
    adaptive_ = true;
    catchUp_ = false;
    dropCount_ = 1;
    target_ = kInitialTarget;
    hasLast_ = false;
    lastCodec_ = -1;
    lastSequence_ = 0;
    repeat_ = 0;
    underruns_ = 0;
    gaps_ = 0;
    pullCounter_ = 0;
}

void CJitterBufferRTP::Reset() {
    ResetState();
    ring_.Reset();
    // Without a ring codec, the next pull must fetch a packet before it can work out a length.
    ringCodec_ = -1;
}
