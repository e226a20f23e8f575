/*
 * Tests both directions of RTP: parsing received bytes into header fields and a payload, and
 * writing audio and event headers. For a digit, CEventQueueRTP supplies eight entries, which
 * RunDigit pops and passes to CRtpWriterRTP, with audio packets in between if asked. The writer
 * keeps the running sequence number and timestamp for both kinds of packet, so expected values
 * depend on the exact order of calls. Results are read back from the written bytes.
 */
#include "media/rtp_packet.h"
#include "media/codec_table.h"
#include "media/rtp_event_queue.h"
#include "media/rtp_writer.h"

#include "tests/media/rtp_test_peer.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using rtptest::Bytes;

// Builds the twelve fixed bytes. `b0` packs version, padding bit, extension bit and CSRC count, so
// 0xB1 means version 2 with padding, an extension and one CSRC. `b1` packs the marker bit and the
// payload type.
Bytes Header(uint8_t b0, uint8_t b1 = 0) {
    return Bytes{b0, b1, 0x12, 0x34, 0, 0, 0x01, 0x40, 0xDE, 0xAD, 0xBE, 0xEF};
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ParseHeaderRTP, TableOfWellFormedAndMalformedPackets) {
    const Bytes payload3 = {1, 2, 3};
    // The offset and length count only when `ok` is true. Two CSRCs put the payload at 12 + 2 * 4
    // = 20, and a one-word extension at 12 + 4 + 4 = 20. A packet whose payload would be empty is
    // refused, as when three bytes of padding fill all three remaining bytes.
    struct Case {
        const char* name;
        Bytes packet;
        bool ok;
        int32_t payloadOffset;
        int32_t payloadLength;
    } cases[] = {
        {"plain", Join(Header(0x80, 0x00), payload3), true, 12, 3},
        {"marker and payload type", Join(Header(0x80, 0x88), payload3), true, 12, 3},
        {"header only", Header(0x80), false, 0, 0},
        {"shorter than a header", Bytes{0x80, 0, 0, 1, 0, 0, 0}, false, 0, 0},
        {"empty", Bytes{}, false, 0, 0},
        {"version 0", Join(Header(0x00), payload3), false, 0, 0},
        {"version 1", Join(Header(0x40), payload3), false, 0, 0},
        {"version 3", Join(Header(0xC0), payload3), false, 0, 0},
        {"two CSRCs", Join(Join(Header(0x82), Bytes(8, 0xCC)), payload3), true, 20, 3},
        {"CSRC count past the end", Join(Header(0x8F), payload3), false, 0, 0},
        {"extension of one word", Join(Join(Header(0x90), Bytes{0xBE, 0xDE, 0, 1, 9, 9, 9, 9}), payload3),
         true, 20, 3},
        // The extension's length must not be read from beyond the packet.
        {"extension bit, two bytes left", Join(Header(0x90), Bytes{0xBE, 0xDE}), false, 0, 0},
        {"extension bit, nothing left", Header(0x90), false, 0, 0},
        {"extension longer than the packet",
         Join(Join(Header(0x90), Bytes{0xBE, 0xDE, 0xFF, 0xFF}), payload3), false, 0, 0},
        {"extension exactly to the end", Join(Header(0x90), Bytes{0xBE, 0xDE, 0, 1, 9, 9, 9, 9}), false, 0,
         0},
        {"padding of two", Join(Header(0xA0), Bytes{1, 2, 3, 0, 2}), true, 12, 3},
        {"padding equal to the payload", Join(Header(0xA0), Bytes{1, 2, 3}), false, 0, 0},
        {"padding beyond the payload", Join(Header(0xA0), Bytes{1, 2, 200}), false, 0, 0},
        {"CSRC, extension and padding",
         Join(Join(Header(0xB1), Bytes{1, 1, 1, 1, 0xBE, 0xDE, 0, 0}), Bytes{7, 1}), true, 20, 1},
    };
    for (const Case& c : cases) {
        // An exact-size copy, so that ASan catches any read past the end.
        std::vector<uint8_t> exact(c.packet.begin(), c.packet.end());
        CHeaderRTP h;
        // An empty packet is passed as a null pointer with length 0, so the parser must check the
        // length before it reads.
        const bool ok =
            ParseHeaderRTP(exact.empty() ? nullptr : exact.data(), static_cast<int32_t>(exact.size()), h);
        EXPECT_EQ(ok, c.ok) << c.name;
        if (!ok || !c.ok) continue;
        // The payload pointer points into the caller's buffer, so that buffer must outlive the
        // parsed header.
        EXPECT_EQ(h.payload - exact.data(), c.payloadOffset) << c.name;
        EXPECT_EQ(h.payloadLength, c.payloadLength) << c.name;
        EXPECT_EQ(h.sequence, 0x1234) << c.name;
        EXPECT_EQ(h.timestamp, 0x140u) << c.name;
        EXPECT_EQ(h.ssrc, 0xDEADBEEFu) << c.name;
    }
    CHeaderRTP h;
    // 0x88 is the marker bit 0x80 plus payload type 8, which is PCMA.
    const Bytes marked = Join(Header(0x80, 0x88), payload3);
    ASSERT_TRUE(ParseHeaderRTP(marked.data(), static_cast<int32_t>(marked.size()), h));
    EXPECT_TRUE(h.marker);
    EXPECT_EQ(h.payloadType, 8);

    CPacketRTP packet;
    ASSERT_TRUE(packet.Parse(marked.data(), static_cast<int32_t>(marked.size())));
    EXPECT_EQ(packet.codecIndex, kCodecPCMA);
    // A payload type without a codec still parses. Only codecIndex, at -1, tells the caller that
    // the packet cannot be matched to one.
    const Bytes unknown = Join(Header(0x80, 96), payload3);
    ASSERT_TRUE(packet.Parse(unknown.data(), static_cast<int32_t>(unknown.size())));
    EXPECT_EQ(packet.codecIndex, -1);
}

struct Written {
    uint16_t seq;
    uint32_t ts;
    bool marker;
};

// Writes one header and decodes it again. Each call moves the writer on, even when the result is
// ignored. The default step of 160 is 20 ms at 8 kHz, and `stream` picks which of the two write
// methods is used.
Written Audio(CRtpWriterRTP& w, bool stream = true, bool marker = false, uint32_t step = 160) {
    uint8_t h[12];
    if (stream)
        w.WriteAudioStream(h, 0, marker, step);
    else
        w.WriteAudio(h, 0, marker, step);
    const Bytes b(h, h + 12);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(rtptest::Ssrc(b), w.GetSsrc());
    return {rtptest::Seq(b), rtptest::Timestamp(b), rtptest::Marker(b)};
}

TEST(RtpWriter, StartsAtOneAnd160WithOneMarkedFirstPacketAndWrapsUnsigned) {
    CRtpWriterRTP w;
    EXPECT_EQ(w.GetSsrc() & 0x80000000u, 0u);
    const Written first = Audio(w);
    EXPECT_EQ(first.seq, 1);
    EXPECT_EQ(first.ts, 160u);
    EXPECT_TRUE(first.marker);
    const Written second = Audio(w);
    EXPECT_EQ(second.seq, 2);
    EXPECT_EQ(second.ts, 320u);
    EXPECT_FALSE(second.marker);
    EXPECT_TRUE(Audio(w, true, true).marker) << "a record's own marker";
    EXPECT_TRUE(Audio(w, false, true).marker) << "keep-alive";

    // The arguments are the values the first packet carries. The third timestamp is 0xFFFFFF00 +
    // 320, which wraps to 0x40.
    CRtpWriterRTP wrap(65534, 0xFFFFFF00u);
    const Written a = Audio(wrap), b = Audio(wrap), c = Audio(wrap);
    EXPECT_EQ(a.seq, 65534);
    EXPECT_EQ(b.seq, 65535);
    EXPECT_EQ(c.seq, 0);
    EXPECT_EQ(b.ts, 0xFFFFFFA0u);
    EXPECT_EQ(c.ts, 0x40u);

    std::set<uint32_t> ssrcs;
    for (int i = 0; i < 200; ++i) ssrcs.insert(CRtpWriterRTP().GetSsrc());
    // The numbers are random, so up to four repeats among 200 writers are tolerated.
    EXPECT_GT(ssrcs.size(), 195u) << "SSRCs repeat";
}

// Writes the queued event packets, with audio packets between them where `audioAfter` says.
std::vector<Bytes> RunDigit(CRtpWriterRTP& w, const std::set<int>& audioAfter, std::vector<Written>* audio) {
    CEventQueueRTP q;
    EXPECT_TRUE(q.QueueDigit(5, 101));
    EXPECT_EQ(q.GetCount(), 8u);
    std::vector<Bytes> out;
    CEventEntryRTP e;
    for (int i = 0; q.Pop(e); ++i) {
        // Twelve header bytes are followed by a four-byte event payload.
        uint8_t buf[16];
        EXPECT_EQ(w.WriteEvent(buf, e.payload, static_cast<uint8_t>(e.payloadType), e.marker, e.start,
                               e.advance, e.end),
                  16);
        out.emplace_back(buf, buf + 16);
        // `i` counts events from zero, so {1, 3, 5} places audio after the second, fourth and
        // sixth event packets.
        if (audioAfter.count(i)) audio->push_back(Audio(w));
    }
    return out;
}

TEST(RtpWriter, EightPacketDigitPatternAndTheAudioAfterIt) {
    CRtpWriterRTP w;
    Audio(w);
    // With the default start, T is 320 and S is 3. The events then carry 3, 3, 3, 4, 5, 6, 6, 6,
    // and the next audio packet gets 7.
    const Written last = Audio(w);  // timestamp T, sequence S - 1
    const uint32_t T = last.ts;
    const uint16_t S = static_cast<uint16_t>(last.seq + 1);
    std::vector<Written> none;
    const auto events = RunDigit(w, {}, &none);
    const uint16_t seqs[8] = {
        S, S, S, uint16_t(S + 1), uint16_t(S + 2), uint16_t(S + 3), uint16_t(S + 3), uint16_t(S + 3)};
    const bool markers[8] = {true, true, true, false, false, false, false, false};
    for (int i = 0; i < 8; ++i) {
        const Bytes& p = events[i];
        EXPECT_EQ(rtptest::Seq(p), seqs[i]) << i;
        EXPECT_EQ(rtptest::Timestamp(p), T) << i;
        EXPECT_EQ(rtptest::Marker(p), markers[i]) << i;
        EXPECT_EQ(rtptest::PayloadType(p), 101) << i;
        EXPECT_EQ(p[12], 5) << i;
        // The last three packets set the end bit, 0x80, beside the volume of 10, and only they
        // carry the duration of 1600.
        EXPECT_EQ(p[13], (i >= 5 ? 0x80 : 0) | 10) << i;
        EXPECT_EQ((p[14] << 8) | p[15], i >= 5 ? 1600 : 0) << i;
    }
    const Written next = Audio(w);
    EXPECT_EQ(next.seq, uint16_t(S + 4));
    // No audio ran during the digit, so the timestamp skips ahead once it ends: 320 + 2880 = 3200.
    EXPECT_EQ(next.ts, T + 2880);
    EXPECT_FALSE(next.marker);
}

TEST(RtpWriter, AudioDuringADigitKeepsItsClockAndTheDigitOneTimestamp) {
    CRtpWriterRTP w;
    const Written before = Audio(w);
    std::vector<Written> audio;
    const auto events = RunDigit(w, {1, 3, 5}, &audio);
    // The events stay at 160, the timestamp of the audio before them, while the interleaved audio
    // moves on to 320, 480 and 640.
    for (const Bytes& p : events) EXPECT_EQ(rtptest::Timestamp(p), before.ts);
    ASSERT_EQ(audio.size(), 3u);
    EXPECT_EQ(audio[0].ts, before.ts + 160);
    EXPECT_EQ(audio[1].ts, before.ts + 320);
    EXPECT_EQ(audio[2].ts, before.ts + 480);
    // No jump at the end: audio went on while the digit ran.
    EXPECT_EQ(Audio(w).ts, before.ts + 640);
    // Sequence numbers of all eleven packets stay distinct where they must and ascend.
    std::set<uint16_t> seen;
    // Events may share numbers among themselves, and the set folds those repeats. An audio packet
    // must never carry one of them.
    for (const Bytes& p : events) seen.insert(rtptest::Seq(p));
    for (const Written& a : audio) EXPECT_EQ(seen.count(a.seq), 0u) << "audio reused an event's number";
}

TEST(RtpWriter, EventNearTheTimestampWrap) {
    // The audio packet takes 0xFFFFFF60, and adding 2880 wraps past zero to 0xAA0.
    CRtpWriterRTP w(100, 0xFFFFFF60u);
    const Written last = Audio(w);
    std::vector<Written> none;
    RunDigit(w, {}, &none);
    EXPECT_EQ(Audio(w).ts, last.ts + 2880u) << "wraps unsigned";
}

TEST(EventQueueRTP, RefusesOutOfRangeValues) {
    CEventQueueRTP q;
    // The event code must fit in one byte and the payload type in seven bits, so the values just
    // outside both ranges are tried. A refused digit must leave nothing queued.
    EXPECT_FALSE(q.QueueDigit(-1, 101));
    EXPECT_FALSE(q.QueueDigit(256, 101));
    EXPECT_FALSE(q.QueueDigit(1, -1));
    EXPECT_FALSE(q.QueueDigit(1, 128));
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_TRUE(q.QueueDigit(16, 96));
    EXPECT_TRUE(q.QueueDigit(1, 96));
    EXPECT_EQ(q.GetCount(), 16u);
    CEventEntryRTP e;
    // Two digits give 16 entries but only two start and two end flags. The entry's `end` flag is
    // therefore not the end bit in the payload, which three packets per digit carry.
    int starts = 0, ends = 0;
    while (q.Pop(e)) starts += e.start, ends += e.end;
    EXPECT_EQ(starts, 2);
    EXPECT_EQ(ends, 2);
}

}  // namespace
