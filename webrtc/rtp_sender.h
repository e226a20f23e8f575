// RTP headers of the AI peer's outgoing audio, and payload extraction of incoming packets.
#pragma once

#include <cstdint>

namespace KezWebRTC {

inline constexpr int32_t kRtpHeaderBytes = 12;

// The writer advances its own state (sequence, timestamp, marker) with every header.
struct CRtpSenderState {
    uint32_t timestamp = 0;
    uint16_t sequence = 0;
    uint32_t ssrc = 0;
    bool firstPacket = true;
};

// Sequence 1, timestamp 160, first-packet flag set and an unpredictable 31-bit SSRC.
void RtpSenderInit(CRtpSenderState& state);
// Writes the 12-byte header (marker bit on the first packet only), then advances the
// timestamp by the packet's samples and the sequence number by one.
void RtpSenderWriteHeader(CRtpSenderState& state, uint32_t samples, uint8_t payloadType, uint8_t* header);
// Finds the payload of an RTP packet (CSRCs, header extension and padding skipped). False
// for anything but version 2, a packet shorter than its header, or an empty payload.
bool RtpPacketPayload(const uint8_t* packet, int32_t length, const uint8_t** payload, int32_t* payloadLength);
inline int32_t RtpPacketSize(int32_t payloadLength) {
    return payloadLength + kRtpHeaderBytes;
}
// The WebRTC codec-set index of the packet's payload type, -1 when unknown or too short.
int32_t RtpPacketCodecIndex(const uint8_t* packet, int32_t length);

}  // namespace KezWebRTC
