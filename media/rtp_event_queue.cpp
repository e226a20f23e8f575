#include "media/rtp_event_queue.h"

namespace {

struct EventRow {
    bool marker;
    bool endBit;
    uint16_t duration;
    bool advance;
};

// Three marked start packets (two sharing one sequence number), two continuation
// packets, three end packets sharing one sequence number: the redundancy lets a lossy
// path still see the start and the end of every digit.
constexpr EventRow kEventRows[CEventQueueRTP::kPacketsPerDigit] = {
    {true, false, 0, false},    {true, false, 0, false},   {true, false, 0, true},
    {false, false, 0, true},    {false, false, 0, true},   {false, true, 1600, false},
    {false, true, 1600, false}, {false, true, 1600, true},
};

constexpr uint8_t kVolume = 10;

}  // namespace

bool CEventQueueRTP::QueueDigit(int32_t event, int32_t payloadType) {
    if (event < 0 || event > 255 || payloadType < 0 || payloadType > 127) return false;
    for (int i = 0; i < kPacketsPerDigit; ++i) {
        const EventRow& row = kEventRows[i];
        CEventEntryRTP e;
        e.payload[0] = static_cast<uint8_t>(event);
        e.payload[1] = static_cast<uint8_t>((row.endBit ? 0x80 : 0) | kVolume);
        e.payload[2] = static_cast<uint8_t>(row.duration >> 8);
        e.payload[3] = static_cast<uint8_t>(row.duration);
        e.payloadType = payloadType;
        e.start = i == 0;
        e.advance = row.advance;
        e.end = i == kPacketsPerDigit - 1;
        e.marker = row.marker;
        entries_.push_back(e);
    }
    return true;
}

bool CEventQueueRTP::Pop(CEventEntryRTP& entry) {
    if (entries_.empty()) return false;
    entry = entries_.front();
    entries_.pop_front();
    return true;
}
