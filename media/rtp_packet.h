#pragma once
// RTP packets of a SIP call: the record every source hands to the send path and every
// received datagram is parsed into, and the one header parser that the receive path,
// the pipe and forking share. Everything a peer sends is length-checked here before any
// field is read.

#include <cstdint>

class CAudioPacketPCM;

inline constexpr int32_t kHeaderBytesRTP = 12;
// Largest packet the pipe carries (and so the largest that the send path builds).
inline constexpr int32_t kMaxPacketBytesRTP = 4096;

// Network-order readers and writers for RTP header fields (STUN's fields use them too).
inline uint16_t GetNet16RTP(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t GetNet32RTP(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline void PutNet16RTP(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutNet32RTP(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// The fixed header fields and where the payload lies.
struct CHeaderRTP {
    uint16_t sequence = 0;
    uint8_t payloadType = 0;
    bool marker = false;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    const uint8_t* payload = nullptr;
    int32_t payloadLength = 0;
};

// Version 2 only; the CSRC list, a header extension and padding are skipped. False when
// the packet is shorter than its header (every length is checked before it is read) or
// leaves no payload.
bool ParseHeaderRTP(const uint8_t* data, int32_t length, CHeaderRTP& header);

// How a record is turned into a datagram.
enum class BuildModeRTP : uint8_t {
    Encoded,    // PCM encoded with the send codec, stream marker on the first packet
    Raw,        // payload as it is, with its own payload type and marker (pipe pass-through)
    KeepAlive,  // PCM encoded with the send codec, marker set
};

// One packet on its way through the call: made from a datagram or pipe message (raw
// bytes, parsed header) or from audio (a PCM frame to encode). Lives on the stack of the
// media thread; it points at memory it does not own.
struct CPacketRTP {
    // Raw bytes, when made from a datagram or a pipe message.
    const uint8_t* data = nullptr;
    int32_t length = 0;
    CHeaderRTP header;
    int32_t codecIndex = -1;  // -1: payload type unknown
    // Audio to send.
    CAudioPacketPCM* pcm = nullptr;
    BuildModeRTP mode = BuildModeRTP::Encoded;
    bool marker = false;  // the record's own marker (sources that start a new stretch)
    // The decoded audio of a received packet, filled once by the receive side so that
    // every consumer of one packet shares one decode. Valid until the next datagram.
    const int16_t* decoded = nullptr;
    int32_t decodedBytes = 0;
    bool decodeTried = false;

    // Parses `bytes` into the record: header, payload and codec index.
    bool Parse(const uint8_t* bytes, int32_t count);
};
