#include "media/rtp_writer.h"

#include <cstring>

#include "media/rtp_packet.h"

#include "runtime/kez_random.h"
#include "runtime/secure_random.h"

uint32_t NewSsrcRTP() {
    uint32_t ssrc = 0;
    if (!SecureRandomUInt32(ssrc)) ssrc = RandomUInt31();
    return ssrc & 0x7FFFFFFF;
}

CRtpWriterRTP::CRtpWriterRTP() : ssrc_(NewSsrcRTP()) {}

CRtpWriterRTP::CRtpWriterRTP(uint16_t firstSequence, uint32_t firstTimestamp)
    : nextTimestamp_(firstTimestamp),
      lastTimestamp_(firstTimestamp),
      sequence_(firstSequence),
      ssrc_(NewSsrcRTP()) {}

void CRtpWriterRTP::WriteHeader(uint8_t* out, uint8_t payloadType, bool marker, uint32_t timestamp) const {
    out[0] = 0x80;
    out[1] = static_cast<uint8_t>((payloadType & 0x7F) | (marker ? 0x80 : 0));
    PutNet16RTP(out + 2, sequence_);
    PutNet32RTP(out + 4, timestamp);
    PutNet32RTP(out + 8, ssrc_);
}

void CRtpWriterRTP::WriteAudio(uint8_t* out, uint8_t payloadType, bool marker, uint32_t step) {
    // An event packet that keeps its sequence number for the event's next copy has
    // taken this number: audio between the copies takes the next one, so that no two
    // different packets ever share a number.
    if (sequenceTaken_) sequence_ = static_cast<uint16_t>(sequence_ + 1);
    sequenceTaken_ = false;
    WriteHeader(out, payloadType, marker, nextTimestamp_);
    lastTimestamp_ = nextTimestamp_;
    sequence_ = static_cast<uint16_t>(sequence_ + 1);
    nextTimestamp_ += step;
    if (eventActive_) audioDuringEvent_ = true;
}

void CRtpWriterRTP::WriteAudioStream(uint8_t* out, uint8_t payloadType, bool marker, uint32_t step) {
    const bool first = firstPacket_;
    firstPacket_ = false;
    WriteAudio(out, payloadType, marker || first, step);
}

int32_t CRtpWriterRTP::WriteEvent(uint8_t* out, const uint8_t (&payload)[4], uint8_t payloadType, bool marker,
                                  bool start, bool advance, bool end) {
    // An event whose first packet never left (its queue was dropped) starts with the
    // next packet that does.
    if (start || !eventActive_) {
        eventActive_ = true;
        audioDuringEvent_ = false;
        eventTimestamp_ = lastTimestamp_;
    }
    WriteHeader(out, payloadType, marker, eventTimestamp_);
    std::memcpy(out + 12, payload, sizeof payload);
    if (advance) sequence_ = static_cast<uint16_t>(sequence_ + 1);
    sequenceTaken_ = !advance;
    if (end) {
        if (!audioDuringEvent_) {
            nextTimestamp_ = eventTimestamp_ + 2880;
            lastTimestamp_ = eventTimestamp_ + 960;
        }
        eventActive_ = false;
    }
    return 16;
}
