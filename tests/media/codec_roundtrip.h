// Packet-by-packet round trips through a codec set, and the quality each codec must keep.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "media/codec_set.h"
#include "media/codec_table.h"

namespace codectest {

// Runs pcm through one codec of a set packet by packet; the result is as long as the input's
// whole packets.
inline std::vector<int16_t> RoundTrip(CCodecSet& set, int index, const std::vector<int16_t>& pcm) {
    const int packetSamples = CodecPcmBytes(index) / 2;
    std::vector<int16_t> out;
    std::vector<uint8_t> payload(4096);
    std::vector<int16_t> decoded(packetSamples);
    for (size_t at = 0; at + packetSamples <= pcm.size(); at += packetSamples) {
        int32_t payloadBytes = 0, pcmBytes = 0;
        EXPECT_TRUE(set.Encode(index, pcm.data() + at, packetSamples * 2, payload.data(), &payloadBytes));
        EXPECT_TRUE(
            set.Decode(index, payload.data(), payloadBytes, decoded.data(), packetSamples * 2, &pcmBytes));
        EXPECT_EQ(pcmBytes, packetSamples * 2);
        out.insert(out.end(), decoded.begin(), decoded.end());
    }
    return out;
}

struct Floor {
    int index;
    const char* name;
    double toneDb, speechDb;
    int maxLagMs;
};

// Floors sit a few dB under what the libraries deliver here, so a wrong frame split, a lost
// coder history or a byte-order slip (each costs far more) fails.
inline const Floor kFloors[] = {
    {kCodecGSM, "gsm", 25, 8, 5},         {kCodecPCMA, "pcma", 35, 32, 0},
    {kCodecPCMU, "pcmu", 35, 32, 0},      {kCodecG729, "g729", 18, 3, 5},
    {kCodecG722, "g722", 45, 20, 5},      {kCodecOpus12K, "opus12", 18, 7, 10},
    {kCodecOpus16K, "opus16", 18, 7, 10}, {kCodecOpus24K, "opus24", 18, 7, 10},
    {kCodecOpus48K, "opus48", 18, 7, 10},
};

}  // namespace codectest
