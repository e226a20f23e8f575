/*
 * Turns each datagram of a call into what its recording leg sends, by the shortest route that
 * fits: a copy with a new payload type, a one-for-one re-encode, or packets re-cut from a PCM
 * ring. ForkToTarget picks the route. Coders, converter and ring are kept per direction, so
 * neither stream disturbs the other's history, but both build in one buffer, so calls must not
 * overlap.
 */
#include "media/call_rec_rtp.h"

#include <cstring>

#include "media/audio_frame.h"
#include "media/codec_table.h"

CCallRecRTP::~CCallRecRTP() {
    for (Direction& d : dirs_) d.codecs.Destroy();
}

// Values other than 0, 1 and 2 blank nothing.
bool CCallRecRTP::BlanksDirection(int32_t value, int32_t direction) {
    return value == 2 || (value == 0 && direction == 0) || (value == 1 && direction == 1);
}

// The sequence counter is kept, so re-framed packets go on counting across a reset.
void CCallRecRTP::ResetFork() {
    for (Direction& d : dirs_) {
        if (d.codecs.IsCreated()) d.codecs.ResetAll();
        d.ring.clear();
        d.ringCodec = -1;
        d.pendingMarker = false;
    }
}

bool CCallRecRTP::Encode(Direction& d, int32_t codec, const int16_t* pcm, int32_t bytes, uint8_t* out,
                         int32_t* n) {
    return d.codecs.Encode(codec, pcm, bytes, out, n) && *n > 0 && *n <= kMaxPacketBytesRTP - kHeaderBytesRTP;
}

void CCallRecRTP::ForkToTarget(int32_t direction, int32_t codec, const uint8_t* data, int32_t length,
                               bool blank, const CForkTargetRTP& target) {
    if (!target.set || target.codecs.count <= 0 || !data || length < kHeaderBytesRTP ||
        length > kMaxPacketBytesRTP)
        return;
    CHeaderRTP h;
    if (!ParseHeaderRTP(data, length, h)) return;
    // Tested first because the event code is negative and the codec check below would drop it.
    if (codec == kForkEvent) {
        // A digit stays an event; a blanked direction carries none.
        if (blank) return;
        std::memcpy(buffer_, data, static_cast<std::size_t>(length));
        if (target.telephoneEvent >= 0 && target.telephoneEvent <= 127)
            buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x80) | target.telephoneEvent);
        SendForkDatagram(buffer_, length, target.ipv4, target.port);
        return;
    }
    const CMediaCodecsRTP::Entry out = target.codecs.First();
    if (codec < 0 || out.codecIndex < 0) return;
    const auto type = static_cast<uint8_t>(out.payloadType & 0x7F);
    Direction& d = dirs_[direction & 1];
    if (!d.codecs.IsCreated()) d.codecs.Create();
    const bool g711 = codec == kCodecPCMU || codec == kCodecPCMA;
    // G.711 can be blanked in place because one repeated byte is silence; other codecs are blanked
    // as zeroed PCM and encoded again.
    if (codec == out.codecIndex && (!blank || g711)) {
        std::memcpy(buffer_, data, static_cast<std::size_t>(length));
        buffer_[1] = static_cast<uint8_t>((buffer_[1] & 0x80) | type);
        if (blank) {
            const auto offset = static_cast<std::size_t>(h.payload - data);
            std::memset(buffer_ + offset, codec == kCodecPCMU ? 0xFF : 0xD5,
                        static_cast<std::size_t>(h.payloadLength));
        }
        SendForkDatagram(buffer_, length, target.ipv4, target.port);
        return;
    }
    // Decoded with the stream's own coders, then encoded for the target.
    int16_t pcm[2880];
    int32_t pcmBytes = 0;
    if (!d.codecs.Decode(codec, h.payload, h.payloadLength, pcm, static_cast<int32_t>(sizeof pcm),
                         &pcmBytes) ||
        pcmBytes <= 0)
        return;
    if (blank) std::memset(pcm, 0, static_cast<std::size_t>(pcmBytes));
    CAudioPacketPCM frame(&d.converter);
    const int16_t* at = nullptr;
    int32_t atBytes = 0;
    if (!frame.SetPcmForCodec(codec, pcm, pcmBytes) || !frame.GetPcmForCodec(out.codecIndex, &at, &atBytes) ||
        atBytes <= 0)
        return;
    uint8_t* payload = buffer_ + kHeaderBytesRTP;
    int32_t n = 0;
    // One packet in gives one packet out, so the source's sequence and timestamp still fit.
    if (CodecPacketMs(codec) == CodecPacketMs(out.codecIndex)) {
        if (!Encode(d, out.codecIndex, at, atBytes, payload, &n)) return;
        buffer_[0] = 0x80;
        buffer_[1] = static_cast<uint8_t>((h.marker ? 0x80 : 0) | type);
        PutNet16RTP(buffer_ + 2, h.sequence);
        PutNet32RTP(buffer_ + 4, h.timestamp);
        PutNet32RTP(buffer_ + 8, h.ssrc);
        SendForkDatagram(buffer_, kHeaderBytesRTP + n, target.ipv4, target.port);
        return;
    }
    // Re-framed: the target's packets are cut from a ring of its PCM.
    if (h.marker || d.ringCodec != out.codecIndex) {
        // Samples left from before a marker or from another codec must not lead the new audio. The
        // marker waits in pendingMarker, since this datagram may not fill a packet.
        d.ring.clear();
        d.ringCodec = out.codecIndex;
        d.pendingMarker = h.marker;
    }
    d.ring.insert(d.ring.end(), at, at + atBytes / 2);
    const int32_t packetBytes = CodecPcmBytes(out.codecIndex);
    if (packetBytes <= 0) return;
    // With 30 ms in and 20 ms out at 8000 Hz, each datagram adds 240 samples and a packet takes
    // 160: the first sends one and leaves 80, the second sends two and leaves none.
    while (static_cast<int32_t>(d.ring.size() * 2) >= packetBytes) {
        const bool ok = Encode(d, out.codecIndex, d.ring.data(), packetBytes, payload, &n);
        d.ring.erase(d.ring.begin(), d.ring.begin() + packetBytes / 2);
        // The samples are already erased, so a failed encode loses one packet but cannot stall the
        // loop.
        if (!ok) continue;
        const auto left = static_cast<uint32_t>(d.ring.size());
        buffer_[0] = 0x80;
        buffer_[1] = static_cast<uint8_t>((d.pendingMarker ? 0x80 : 0) | type);
        d.pendingMarker = false;
        PutNet16RTP(buffer_ + 2, static_cast<uint16_t>(++d.sequence));
        // In the example above, datagrams stamped T and T+240 give packets stamped T-80, T+80 and
        // T+240, evenly 160 apart.
        PutNet32RTP(buffer_ + 4, h.timestamp - left);
        PutNet32RTP(buffer_ + 8, h.ssrc);
        SendForkDatagram(buffer_, kHeaderBytesRTP + n, target.ipv4, target.port);
    }
}
