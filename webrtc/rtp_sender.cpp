#include "webrtc/rtp_sender.h"

#include "media/rtp_packet.h"
#include "media/web_codec_set.h"
#include "runtime/kez_random.h"
#include "runtime/secure_random.h"

namespace KezWebRTC {

void RtpSenderInit(CRtpSenderState& state) {
    // The SSRC is what off-path injection has to guess, so it comes from the secure generator
    // (the seeded Mersenne Twister only if that fails) rather than a tick-seeded rand().
    uint32_t ssrc = 0;
    if (!SecureRandomUInt32(ssrc)) ssrc = KezSystemWebRTC::RandomUInt31();
    state.ssrc = ssrc & 0x7FFFFFFF;
    state.sequence = 1;
    state.timestamp = 160;
    state.firstPacket = true;
}

void RtpSenderWriteHeader(CRtpSenderState& state, uint32_t samples, uint8_t payloadType, uint8_t* header) {
    header[0] = 0x80;
    header[1] = static_cast<uint8_t>((payloadType & 0x7F) | (state.firstPacket ? 0x80 : 0));
    PutNet16RTP(header + 2, state.sequence);
    PutNet32RTP(header + 4, state.timestamp);
    PutNet32RTP(header + 8, state.ssrc);
    state.timestamp += samples;
    state.sequence = static_cast<uint16_t>(state.sequence + 1);
    state.firstPacket = false;
}

bool RtpPacketPayload(const uint8_t* packet, int32_t length, const uint8_t** payload,
                      int32_t* payloadLength) {
    // One header reader for both sides: a peer's lengths are checked before they are read.
    CHeaderRTP header;
    if (!ParseHeaderRTP(packet, length, header)) return false;
    *payload = header.payload;
    *payloadLength = header.payloadLength;
    return true;
}

int32_t RtpPacketCodecIndex(const uint8_t* packet, int32_t length) {
    if (!packet || length < 2) return -1;
    return WebCodecIndexFromPayloadType(packet[1] & 0x7F);
}

}  // namespace KezWebRTC
