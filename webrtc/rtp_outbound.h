#pragma once
// The AI peer's one outbound RTP stream towards the service. Pipe packets in the
// negotiated codec pass through with only their header rewritten; packets of any other
// codec are decoded, resampled and re-encoded. Both paths share one sequence number and
// timestamp under the peer's SSRC, so a new caller stream, a transfer or a switch between
// the paths never sends them backwards.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/rate_converter.h"
#include "media/web_codec_set.h"
#include "webrtc/rtp_sender.h"

namespace KezWebRTC {

class CRtpOutboundWebRTC {
  public:
    // Receives each finished packet (valid during the call only).
    class ISink {
      public:
        virtual void OnOutboundPacket(const uint8_t* packet, int length) = 0;

      protected:
        ~ISink() = default;
    };

    CRtpOutboundWebRTC();

    // The negotiated codec code (0 A-law, 1 mu-law, 2 Opus) and payload type.
    void SetNegotiated(int32_t codec, int32_t payloadType);
    int32_t GetCodec() const { return m_codec; }
    int32_t GetPayloadType() const { return m_payloadType; }
    // A fresh stream under the same SSRC: sequence 1, timestamp 160, the first packet
    // marked, coders and pending audio dropped.
    void Restart();
    uint32_t GetSsrc() const { return m_state.ssrc; }

    // A packet in the negotiated codec, rewritten in place: the negotiated payload type
    // (marker kept), our SSRC, and sequence and timestamp mapped onto our stream by an
    // offset that is set again when the incoming SSRC changes, when the sequence or the
    // timestamp jumps, or after transcoded packets. False (not to be sent) for a packet
    // that is not RTP, and for a late one from before the mapped stream's first packet.
    bool MapPassThrough(uint8_t* packet, int length);
    // Decodes, resamples and re-encodes a packet of another codec (G.711, G.722, Opus) in
    // 20 ms packets of the negotiated codec, keeping what is left of a longer packet for the
    // next one. Returns the packets handed to the sink; 0 for a packet of an unknown
    // payload type or one that does not decode.
    int Transcode(const uint8_t* packet, int length, ISink& sink);

  private:
    int32_t TargetIndex() const { return m_codec; }  // codec codes equal WebRTC codec-set indexes
    uint32_t DefaultStep() const;

    int32_t m_codec = 1;
    int32_t m_payloadType = 0;
    CRtpSenderState m_state;

    // Pass-through mapping.
    bool m_bMapped = false;
    uint32_t m_lastInSsrc = 0;
    uint16_t m_lastInSeq = 0;
    uint32_t m_lastInTs = 0;
    uint16_t m_seqOffset = 0;
    uint32_t m_tsOffset = 0;
    uint16_t m_firstMappedSeq = 0;

    // Transcoding: decoders of the pipe's codecs, the encoder of the negotiated one.
    std::unique_ptr<CWebCodecSet> m_decoders;
    std::unique_ptr<CWebCodecSet> m_encoders;
    CKezConvertCOMM m_converters;
    std::vector<int16_t> m_decoded;
    std::vector<int16_t> m_converted;
    std::vector<int16_t> m_pending;  // target-rate audio short of a whole packet
    std::vector<uint8_t> m_packet;
};

}  // namespace KezWebRTC
