/*
 * Turns pipe messages into parsed RTP packets for the derived call and, on request, decodes a
 * packet to PCM. The decoder set and the sample buffer are kept from packet to packet.
 */
#include "media/call_pipe.h"

namespace {

// Room for the decoded audio of the longest message the pipe carries.
constexpr std::size_t kDecodeSamples = 2 * kMaxPacketBytesRTP;

}  // namespace

CCallPipe::CCallPipe() : pcm_(kDecodeSamples) {
    decoders_.Create();
}

CCallPipe::~CCallPipe() {
    DisconnectPipe();
}

void CCallPipe::OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) {
    CPacketRTP packet;
    if (!packet.Parse(data, length) || packet.codecIndex < 0) return;
    OnPipePacketRTP(packet);
}

bool CCallPipe::DecodePipePacket(const CPacketRTP& packet, CAudioPacketPCM& frame) {
    int32_t bytes = 0;
    // pcm_ counts 16-bit samples while Decode is given its room in bytes, hence the factor of 2.
    if (!decoders_.Decode(packet.codecIndex, packet.header.payload, packet.header.payloadLength, pcm_.data(),
                          static_cast<int32_t>(pcm_.size() * 2), &bytes) ||
        bytes <= 0)
        return false;
    return frame.SetPcmForCodec(packet.codecIndex, pcm_.data(), bytes);
}
