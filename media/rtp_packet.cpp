/*
 * Splits a received datagram into RTP header fields and a pointer to its payload, without copying.
 * Parse also resets a packet record for its new datagram and looks up the codec; the record points
 * into the caller's bytes, which must outlive it.
 */
#include "media/rtp_packet.h"

#include "media/codec_table.h"

bool ParseHeaderRTP(const uint8_t* data, int32_t length, CHeaderRTP& header) {
    if (!data || length < kHeaderBytesRTP || (data[0] & 0xC0) != 0x80) return false;
    // With two CSRC entries this is 12 + 4 * 2 = 20; an extension of 3 words then adds 4 + 12,
    // giving 36.
    int64_t headerBytes = kHeaderBytesRTP + 4 * static_cast<int64_t>(data[0] & 0x0F);
    if (data[0] & 0x10) {
        // The extension's own 4-byte header must be inside the packet before its
        // length is read.
        if (headerBytes + 4 > length) return false;
        headerBytes += 4 + 4 * static_cast<int64_t>(GetNet16RTP(data + headerBytes + 2));
    }
    if (headerBytes > length) return false;
    int64_t payloadBytes = length - headerBytes;
    // The last byte counts the padding, itself included; a count that uses up the whole payload is
    // rejected below.
    if (data[0] & 0x20) payloadBytes -= data[length - 1];
    if (payloadBytes <= 0) return false;
    header.payloadType = data[1] & 0x7F;
    header.marker = (data[1] & 0x80) != 0;
    header.sequence = GetNet16RTP(data + 2);
    header.timestamp = GetNet32RTP(data + 4);
    header.ssrc = GetNet32RTP(data + 8);
    header.payload = data + headerBytes;
    header.payloadLength = static_cast<int32_t>(payloadBytes);
    return true;
}

bool CPacketRTP::Parse(const uint8_t* bytes, int32_t count) {
    data = bytes;
    length = count;
    decoded = nullptr;
    decodedBytes = 0;
    decodeTried = false;
    if (!ParseHeaderRTP(bytes, count, header)) {
        codecIndex = -1;
        return false;
    }
    codecIndex = CodecIndexFromPayloadType(header.payloadType);
    return true;
}
