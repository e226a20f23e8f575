#pragma once
// The RTP header writer of one call: sequence numbers, timestamps and the SSRC of
// everything the call sends. It lives as long as the call and is never reset, so a new
// port or a re-INVITE keeps the stream continuous for the peer.

#include <cstdint>

class CRtpWriterRTP {
  public:
    // Sequence 1, timestamp 160, an SSRC from the secure generator, and the first audio
    // packet marked.
    CRtpWriterRTP();
    // A writer that starts elsewhere (near the wraps, for tests), with a fresh SSRC.
    CRtpWriterRTP(uint16_t firstSequence, uint32_t firstTimestamp);

    // An audio header (12 bytes at `out`): the current sequence number and the next
    // timestamp, which then becomes the last one; the sequence advances by one and the
    // next timestamp by `step`, both wrapping.
    void WriteAudio(uint8_t* out, uint8_t payloadType, bool marker, uint32_t step);
    // The same with the stream's marker: only the first such packet of the writer's life
    // carries it (or-ed with `marker`).
    void WriteAudioStream(uint8_t* out, uint8_t payloadType, bool marker, uint32_t step);

    // An RFC 2833 packet: header and the 4-byte payload at `out`; returns its length (16).
    // The event's timestamp is fixed when its first packet (`start`) leaves: the
    // timestamp of the last audio packet then. Audio sent while the event runs keeps
    // its own running timestamp. `advance` moves the sequence number on after this
    // packet; audio sent between copies that share a number takes the next number. At
    // the event's `end`, when no audio left during the event, the audio clock resumes
    // after the event: next := event + 2880, last := event + 960.
    int32_t WriteEvent(uint8_t* out, const uint8_t (&payload)[4], uint8_t payloadType, bool marker,
                       bool start, bool advance, bool end);

    uint16_t GetSequence() const { return sequence_; }
    uint32_t GetNextTimestamp() const { return nextTimestamp_; }
    uint32_t GetLastTimestamp() const { return lastTimestamp_; }
    uint32_t GetSsrc() const { return ssrc_; }
    bool IsFirstPacket() const { return firstPacket_; }

  private:
    void WriteHeader(uint8_t* out, uint8_t payloadType, bool marker, uint32_t timestamp) const;

    uint32_t nextTimestamp_ = 160;
    uint32_t lastTimestamp_ = 160;
    uint16_t sequence_ = 1;
    uint32_t ssrc_ = 0;
    bool firstPacket_ = true;
    bool eventActive_ = false;
    bool audioDuringEvent_ = false;
    bool sequenceTaken_ = false;
    uint32_t eventTimestamp_ = 0;
};

// A fresh SSRC: what off-path injection into a stream has to guess, so it comes from the
// secure generator (the seeded Mersenne Twister only when that fails), 31 bits.
uint32_t NewSsrcRTP();
