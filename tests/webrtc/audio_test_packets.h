// RTP packets of the audio-device tests: a tone as packets of one codec, the checks a
// device's packet stream must pass, and decoding what a device sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/web_codec_set.h"
#include "tests/media/audio_measure.h"
#include "webrtc/rtp_sender.h"

namespace audiotest {

using Packet = std::vector<uint8_t>;

inline uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Opus runs at 24000 Hz but its RTP clock at 48000 Hz.
inline uint32_t TimestampStep(uint8_t payloadType) {
    return payloadType == 107 ? 960 : 160;
}

// `seconds` of a tone at -12 dBFS as 20 ms packets of the payload type's codec.
inline std::vector<Packet> TonePackets(uint8_t payloadType, int sourceRate, double hz, double seconds) {
    auto set = std::make_unique<CWebCodecSet>();
    const int32_t setIndex = WebCodecIndexFromPayloadType(payloadType);
    KezWebRTC::CRtpSenderState sender;
    KezWebRTC::RtpSenderInit(sender);
    const int perPacket = sourceRate / 50;
    const auto tone = testsig::Tone(sourceRate, hz, static_cast<int>(seconds * sourceRate), kToneAmplitude);
    std::vector<Packet> packets;
    for (size_t at = 0; at + perPacket <= tone.size(); at += perPacket) {
        Packet p(12 + 2048);
        const int32_t n = WebCodecEncode(set.get(), setIndex, tone.data() + at, perPacket * 2, p.data() + 12);
        KezWebRTC::RtpSenderWriteHeader(sender, TimestampStep(payloadType), payloadType, p.data());
        p.resize(12 + static_cast<size_t>(n));
        packets.push_back(std::move(p));
    }
    return packets;
}

// A device's packets of one codec as the table gives them: 172 bytes for G.711, at most
// 12 + 960 for Opus, sequence from 1, timestamps from 160 by the codec's step, the payload
// type, the marker on the first packet only, one SSRC.
inline void ExpectPacketTable(const std::vector<Packet>& packets, uint8_t payloadType) {
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        if (payloadType == 107) {
            EXPECT_GT(p.size(), 12u);
            EXPECT_LE(p.size(), 972u);
        } else {
            EXPECT_EQ(p.size(), 172u);
        }
        if (p.size() < 12) continue;
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, payloadType);
        EXPECT_EQ((p[1] & 0x80) != 0, i == 0) << "marker on the first packet only";
        EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>((i + 1) & 0xFFFF));
        EXPECT_EQ(Be32(p.data() + 4), 160 + TimestampStep(payloadType) * i);
        EXPECT_EQ(Be32(p.data() + 8), Be32(packets[0].data() + 8));
    }
}

// The packets' payloads decoded one after another, each by its own payload type.
inline std::vector<int16_t> DecodePayloads(const std::vector<Packet>& packets) {
    auto set = std::make_unique<CWebCodecSet>();
    std::vector<int16_t> pcm;
    int16_t out[4096];
    for (const Packet& p : packets) {
        if (p.size() <= 12) continue;
        const int32_t n = WebCodecDecode(set.get(), WebCodecIndexFromPayloadType(p[1] & 0x7F), p.data() + 12,
                                         static_cast<int32_t>(p.size() - 12), out, sizeof out);
        pcm.insert(pcm.end(), out, out + n / 2);
    }
    return pcm;
}

}  // namespace audiotest
