#pragma once
// The RFC 2833 packets a call still has to send: eight per digit, one leaving per 10 ms
// step of the call's media thread.

#include <cstdint>
#include <deque>

struct CEventEntryRTP {
    uint8_t payload[4] = {};  // event, E bit and volume, duration (network order)
    int32_t payloadType = 0;
    bool start = false;    // first packet: the event's timestamp is fixed here
    bool advance = false;  // the sequence number moves on after this packet
    bool end = false;      // last packet: the audio clock resumes after the event
    bool marker = false;
};

class CEventQueueRTP {
  public:
    static constexpr int32_t kPacketsPerDigit = 8;
    // Ticks a digit keeps its call on the tick list: its 8 packets and a pause.
    static constexpr int32_t kTicksPerDigit = 26;

    // Queues the eight packets of `event` (0-255) with the telephone-event payload type
    // (0-127). False, nothing queued, for a value outside those ranges.
    bool QueueDigit(int32_t event, int32_t payloadType);
    bool Pop(CEventEntryRTP& entry);
    void Clear() { entries_.clear(); }
    bool IsEmpty() const { return entries_.empty(); }
    std::size_t GetCount() const { return entries_.size(); }

  private:
    std::deque<CEventEntryRTP> entries_;
};
