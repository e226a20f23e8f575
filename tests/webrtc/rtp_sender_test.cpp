/*
 * Checks the writing of 12-byte RTP headers and the reading of received packets. The sender tests
 * pass one state through successive header writes and look at the bytes and the state after each.
 * The packet tests run tables of hand-made packets through the payload finder and the codec
 * lookup, including packets whose stated lengths exceed their size.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "webrtc/rtp_sender.h"

namespace {

using namespace KezWebRTC;

// Network byte order: 0, 0, 0, 160 gives 160. Widening before the shift keeps a top byte of 0x80
// or more from overflowing int.
uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

TEST(RtpSender, HeadersAdvanceTheirOwnState) {
    CRtpSenderState s;
    RtpSenderInit(s);
    EXPECT_LT(s.ssrc, 0x80000000u);
    uint8_t h[12];
    RtpSenderWriteHeader(s, 960, 107, h);
    EXPECT_EQ(h[0], 0x80);
    EXPECT_EQ(h[1], 0x80 | 107);  // marker on the first packet
    EXPECT_EQ((h[2] << 8) | h[3], 1);
    EXPECT_EQ(Get32(h + 4), 160u);
    EXPECT_EQ(Get32(h + 8), s.ssrc);
    RtpSenderWriteHeader(s, 960, 107, h);
    EXPECT_EQ(h[1], 107);
    EXPECT_EQ((h[2] << 8) | h[3], 2);
    // The timestamp moves by the 960 passed to the calls, while the sequence moves by one per
    // packet.
    EXPECT_EQ(Get32(h + 4), 160u + 960u);

    // Sequence and timestamp wrap as 16 and 32 bits.
    s.sequence = 0xFFFF;
    s.timestamp = 0xFFFFFF00u;
    RtpSenderWriteHeader(s, 0x200, 0, h);
    EXPECT_EQ(s.sequence, 0);
    // 0xFFFFFF00 + 0x200 is 0x100 modulo 2^32.
    EXPECT_EQ(s.timestamp, 0x100u);
    EXPECT_EQ(RtpPacketSize(160), 172);
}

TEST(RtpSender, SsrcsDiffer) {
    std::set<uint32_t> seen;
    for (int i = 0; i < 64; ++i) {
        CRtpSenderState s;
        RtpSenderInit(s);
        seen.insert(s.ssrc);
    }
    // Random values may repeat: up to three repeats in 64 draws still pass.
    EXPECT_GT(seen.size(), 60u);
}

TEST(RtpPacket, PayloadOfWellFormedAndMalformedPackets) {
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        bool ok;
        int offset, length;
    };
    std::vector<uint8_t> plain = {0x80, 0, 0, 1, 0, 0, 0, 160, 1, 2, 3, 4, 9, 9, 9};
    // The low four bits of 0x82 announce two CSRCs of four bytes each, so the payload starts at 12
    // + 8 = 20.
    std::vector<uint8_t> csrc = {0x82, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7};
    // One extension word follows the four-byte extension header: 12 + 4 + 4 = 20.
    std::vector<uint8_t> ext = {0x90, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE, 0, 1, 1, 2, 3, 4, 7, 7, 7};
    // The last byte counts itself as padding: 17 - 12 - 3 leaves two bytes.
    std::vector<uint8_t> pad = {0xA0, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 7, 7, 0, 0, 3};
    std::vector<uint8_t> padAll = {0xA0, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 7, 0, 3};
    std::vector<uint8_t> padOver = {0xA0, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 7, 0, 200};
    std::vector<uint8_t> extShort = {0x90, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE};
    std::vector<uint8_t> extLong = {0x90, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 0xBE, 0xDE, 0xFF, 0xFF, 1};
    std::vector<uint8_t> csrcLong = {0x8F, 8, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4, 1, 2, 3, 4};
    std::vector<uint8_t> v1 = plain;
    v1[0] = 0x40;
    const Case cases[] = {
        {"plain", plain, true, 12, 3},
        {"csrcs", csrc, true, 20, 2},
        {"extension", ext, true, 20, 3},
        {"padding", pad, true, 12, 2},
        {"header only", std::vector<uint8_t>(plain.begin(), plain.begin() + 12), false, 0, 0},
        {"padding is the payload", padAll, false, 0, 0},
        {"padding beyond the packet", padOver, false, 0, 0},
        {"extension header cut", extShort, false, 0, 0},
        {"extension longer than packet", extLong, false, 0, 0},
        {"csrcs longer than packet", csrcLong, false, 0, 0},
        {"version 1", v1, false, 0, 0},
        {"too short", {0x80, 0, 0}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t* payload = nullptr;
        // A refused packet must leave this -1 untouched.
        int32_t length = -1;
        EXPECT_EQ(RtpPacketPayload(c.packet.data(), static_cast<int32_t>(c.packet.size()), &payload, &length),
                  c.ok);
        if (c.ok) {
            EXPECT_EQ(payload - c.packet.data(), c.offset);
            EXPECT_EQ(length, c.length);
        } else {
            EXPECT_EQ(length, -1);
        }
    }
    EXPECT_FALSE(RtpPacketPayload(nullptr, 20, nullptr, nullptr));
}

TEST(RtpPacket, CodecIndex) {
    const std::pair<int, int> cases[] = {{0, 1},  {8, 0},   {9, 3},   {107, 2},
                                         {3, -1}, {18, -1}, {96, -1}, {127, -1}};
    for (auto [pt, index] : cases) {
        // The marker bit is set on purpose: the lookup has to mask it off, so 0x88 still means
        // type 8.
        uint8_t packet[12] = {0x80, static_cast<uint8_t>(pt | 0x80)};
        EXPECT_EQ(RtpPacketCodecIndex(packet, 12), index) << pt;
    }
    uint8_t one[1] = {0x80};
    EXPECT_EQ(RtpPacketCodecIndex(one, 1), -1);
}

}  // namespace
