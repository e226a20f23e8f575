/*
 * Puts outgoing audio into one continuous RTP stream, whether packets pass through with rewritten
 * headers or are decoded, resampled and encoded again. Both paths share the sender state, so
 * either can take over at the next sequence number and timestamp. Pass-through keeps offsets from
 * the incoming numbering; transcoding drops them and holds samples short of a full frame for the
 * next call.
 */
#include "webrtc/rtp_outbound.h"

#include "media/codec_table.h"
#include "media/rtp_packet.h"

#include <cstring>

namespace KezWebRTC {
namespace {

// RFC 3550's limits for a stream that carries on: up to 100 packets late, 3000 ahead.
constexpr int kMaxMisorder = 100;
constexpr int kMaxDropout = 3000;
// A stream that carries on never moves its clock back, nor ahead by more than 5 minutes.
constexpr int64_t kMaxForwardSeconds = 300;
constexpr int32_t kPacketMs = 20;
// Largest decoded payload of a 4096-byte pipe packet (G.722: four bytes of PCM per byte).
constexpr std::size_t kMaxDecodedBytes = 16384;

}  // namespace

CRtpOutboundWebRTC::CRtpOutboundWebRTC() {
    RtpSenderInit(m_state);
    CreateWebCodecSet(m_decoders);
    CreateWebCodecSet(m_encoders);
}

void CRtpOutboundWebRTC::SetNegotiated(int32_t codec, int32_t payloadType) {
    // An index outside 0 to 2 falls back to 1. Waiting samples are dropped because they have the
    // old target's rate, and the next pass-through packet must set new offsets.
    m_codec = codec >= 0 && codec <= 2 ? codec : 1;
    m_payloadType = payloadType & 0x7F;
    m_pending.clear();
    m_bMapped = false;
}

void CRtpOutboundWebRTC::Restart() {
    m_state.sequence = 1;
    m_state.timestamp = 160;
    m_state.firstPacket = true;
    m_bMapped = false;
    m_pending.clear();
    // Codecs carry history from one frame to the next, which must not leak into the restarted
    // stream.
    for (auto* set : {m_decoders.get(), m_encoders.get()})
        for (auto* codec : set->table) codec->Reset();
}

uint32_t CRtpOutboundWebRTC::DefaultStep() const {
    return static_cast<uint32_t>(WebCodecSamplesPerPacket(TargetIndex()));
}

// Rewrites the header in place and leaves the payload alone. On false the packet must not be sent,
// and the stream state is unchanged or, at most, untouched by its numbers.
bool CRtpOutboundWebRTC::MapPassThrough(uint8_t* packet, int length) {
    CHeaderRTP header;
    if (!ParseHeaderRTP(packet, length, header)) return false;
    const uint16_t inSeq = header.sequence;
    const uint32_t inTs = header.timestamp;
    const uint32_t inSsrc = header.ssrc;
    const int64_t clock = m_codec == 2 ? 48000 : 8000;

    // The signed 16-bit difference survives wrap-around: 2 after 65534 gives 4, and 65534 after 2
    // gives -4.
    const int delta = static_cast<int16_t>(static_cast<uint16_t>(inSeq - m_lastInSeq));
    const int64_t tsDelta = static_cast<int32_t>(inTs - m_lastInTs);
    bool rebase = !m_bMapped || inSsrc != m_lastInSsrc || delta < -kMaxMisorder || delta > kMaxDropout;
    // Only a newer packet is judged by its clock, since a late one rightly has an older timestamp.
    // At 8000 Hz the limit is 2,400,000 ticks.
    if (!rebase && delta > 0 && (tsDelta < 0 || tsDelta > clock * kMaxForwardSeconds)) rebase = true;
    if (rebase) {
        // Offsets wrap as well: with 500 due next and 65535 coming in, the offset is 501, so 65535
        // leaves as 500 and the following 0 as 501.
        m_seqOffset = static_cast<uint16_t>(m_state.sequence - inSeq);
        m_tsOffset = m_state.timestamp - inTs;
        m_firstMappedSeq = m_state.sequence;
        m_bMapped = true;
    }
    const uint16_t outSeq = static_cast<uint16_t>(inSeq + m_seqOffset);
    // A late packet from before the mapped stream's first would reuse a number already sent.
    if (static_cast<int16_t>(static_cast<uint16_t>(outSeq - m_firstMappedSeq)) < 0) return false;
    const uint32_t outTs = inTs + m_tsOffset;
    // The top bit is the marker and is kept from the source.
    packet[1] = static_cast<uint8_t>((packet[1] & 0x80) | (m_payloadType & 0x7F));
    PutNet16RTP(packet + 2, outSeq);
    PutNet32RTP(packet + 4, outTs);
    PutNet32RTP(packet + 8, m_state.ssrc);

    // Only the newest packet moves the stream on; a late one keeps its place.
    if (rebase || delta > 0) {
        uint32_t step = DefaultStep();
        // Spreads the clock advance over a gap: 480 ticks across 3 packets give a step of 160.
        // More than a second per packet is not believed, and the default step stays.
        if (!rebase && delta > 0 && tsDelta > 0 && tsDelta / delta <= clock)
            step = static_cast<uint32_t>(tsDelta / delta);
        m_lastInSeq = inSeq;
        m_lastInTs = inTs;
        m_state.sequence = static_cast<uint16_t>(outSeq + 1);
        m_state.timestamp = outTs + step;
    }
    m_lastInSsrc = inSsrc;
    m_state.firstPacket = false;
    m_pending.clear();
    return true;
}

// Returns the number of packets handed to the sink; 0 can also mean that the samples do not fill a
// frame yet.
int CRtpOutboundWebRTC::Transcode(const uint8_t* packet, int length, ISink& sink) {
    const uint8_t* payload = nullptr;
    int32_t payloadBytes = 0;
    if (!RtpPacketPayload(packet, length, &payload, &payloadBytes)) return 0;
    const int32_t source = RtpPacketCodecIndex(packet, length);
    if (source < 0) return 0;
    const int32_t target = TargetIndex();

    m_decoded.resize(kMaxDecodedBytes / 2);
    const int32_t decoded = WebCodecDecode(m_decoders.get(), source, payload, payloadBytes, m_decoded.data(),
                                           static_cast<int32_t>(kMaxDecodedBytes));
    if (decoded <= 0) return 0;
    const int32_t sourceRate = WebCodecRateIndex(source);
    const int32_t targetRate = WebCodecRateIndex(target);
    const int32_t convertedBytes = ConvertSampleCount(decoded, sourceRate, targetRate);
    m_converted.resize(static_cast<std::size_t>(convertedBytes / 2 + 1));
    const int32_t converted =
        m_converters.ConvertRate(sourceRate, targetRate, m_decoded.data(), decoded, m_converted.data());
    if (converted <= 0) return 0;
    m_pending.insert(m_pending.end(), m_converted.begin(), m_converted.begin() + converted / 2);

    const std::size_t frameSamples = static_cast<std::size_t>(PcmBytesForMs(kPacketMs, targetRate) / 2);
    const uint32_t step = DefaultStep();
    int sent = 0;
    std::size_t at = 0;
    m_packet.resize(kRtpHeaderBytes + frameSamples * 2);
    // At 8 kHz a frame is 160 samples, so 400 waiting samples make two packets and 80 stay for the
    // next call.
    while (m_pending.size() - at >= frameSamples) {
        const int32_t bytes =
            WebCodecEncode(m_encoders.get(), target, m_pending.data() + at,
                           static_cast<int32_t>(frameSamples * 2), m_packet.data() + kRtpHeaderBytes);
        at += frameSamples;
        // A frame that fails to encode is consumed, but no header is written for it.
        if (bytes <= 0) continue;
        RtpSenderWriteHeader(m_state, step, static_cast<uint8_t>(m_payloadType), m_packet.data());
        // The same buffer is reused for the next frame, so the sink must finish with the packet or
        // copy it before returning.
        sink.OnOutboundPacket(m_packet.data(), kRtpHeaderBytes + bytes);
        ++sent;
    }
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    // The next pass-through packet starts its offset from here.
    m_bMapped = false;
    return sent;
}

}  // namespace KezWebRTC
