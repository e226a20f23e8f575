// The local device's RTP side without a sound server: captured blocks become packets as
// the session's codec wants them, and received packets decode by their own payload type.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/media/audio_signals.h"
#include "webrtc/audio_device_rtp.h"

using namespace KezMediaDeviceLib;

namespace {

using Packet = std::vector<uint8_t>;

// Keeps the packets in a plain vector without a lock: the tests count them right after feeding
// blocks, so they have to be made within the capture call itself.
class PacketDevice : public CAudioDeviceRTP {
  public:
    std::vector<Packet> packets;
    void OnPacketRTP(const uint8_t* p, int32_t n) override { packets.emplace_back(p, p + n); }
};

// RTP header fields are in network byte order, high byte first.
uint16_t Sequence(const Packet& p) {
    return static_cast<uint16_t>(p[2] << 8 | p[3]);
}
uint32_t Timestamp(const Packet& p) {
    // The bytes are widened before the shift, as a byte of 0x80 or more shifted by 24 would not
    // fit a signed int.
    return static_cast<uint32_t>(p[4]) << 24 | static_cast<uint32_t>(p[5]) << 16 |
           static_cast<uint32_t>(p[6]) << 8 | p[7];
}
uint32_t Ssrc(const Packet& p) {
    return static_cast<uint32_t>(p[8]) << 24 | static_cast<uint32_t>(p[9]) << 16 |
           static_cast<uint32_t>(p[10]) << 8 | p[11];
}

// Hands over blocks of 80 samples from the start of pcm, which must hold at least blocks * 80
// samples.
void FeedBlocks(PacketDevice& d, const std::vector<int16_t>& pcm, int blocks) {
    for (int b = 0; b < blocks; ++b)
        d.Main().OnCaptureBlock(reinterpret_cast<const uint8_t*>(pcm.data() + b * 80), kCaptureBlockBytes);
}

// A packet covers 20 ms for each codec: 2 blocks are 160 samples at 8000 Hz, 6 blocks are 480 at
// 24000 Hz. The step is the timestamp's advance per packet; it is 960 for Opus because its RTP
// clock runs at 48000 Hz whatever the coder's rate.
struct PacketCase {
    const char* name;
    int32_t selector;
    int rate;
    int blocksPerPacket;
    uint8_t payloadType;
    uint32_t step;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
    *os << c.name;
}

class CapturedPackets : public ::testing::TestWithParam<PacketCase> {};

TEST_P(CapturedPackets, FollowTheCodecsTable) {
    const PacketCase& c = GetParam();
    PacketDevice d;
    d.Main().StartCodec(c.selector);
    // One second of tone is more than enough: eight packets use 1280 samples at 8000 Hz or 3840 at
    // 24000 Hz.
    const auto tone = testsig::Tone(c.rate, 1000, c.rate, 8000.0);
    FeedBlocks(d, tone, 8 * c.blocksPerPacket);
    ASSERT_EQ(d.packets.size(), 8u);
    for (size_t i = 0; i < d.packets.size(); ++i) {
        const Packet& p = d.packets[i];
        SCOPED_TRACE(i);
        // Opus packets vary in size, so only bounds are checked; PCMA and PCMU give one byte per
        // sample, 12 bytes of header plus 160.
        if (c.selector == kDeviceCodecOpus24K) {
            EXPECT_GT(p.size(), 12u);
            EXPECT_LE(p.size(), 12u + 960u);
        } else {
            EXPECT_EQ(p.size(), 172u);
        }
        // Version 2, with no padding, no extension and no CSRC entries.
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, c.payloadType);
        EXPECT_EQ((p[1] & 0x80) != 0, i == 0) << "marker on the first packet only";
        EXPECT_EQ(Sequence(p), i + 1);
        // The first timestamp is 160 for Opus as well; only the advance depends on the codec, so
        // the third Opus packet carries 160 + 2 * 960 = 2080.
        EXPECT_EQ(Timestamp(p), 160 + c.step * i);
        EXPECT_EQ(Ssrc(p), Ssrc(d.packets[0]));
    }
    // Blocks short of a packet leave it waiting.
    FeedBlocks(d, tone, c.blocksPerPacket - 1);
    EXPECT_EQ(d.packets.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CapturedPackets,
                         ::testing::Values(PacketCase{"PCMA", kDeviceCodecPCMA, 8000, 2, 8, 160},
                                           PacketCase{"PCMU", kDeviceCodecPCMU, 8000, 2, 0, 160},
                                           PacketCase{"Opus24K", kDeviceCodecOpus24K, 24000, 6, 107, 960}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CapturedPackets, ANewCodecStartsANewPacketStream) {
    PacketDevice d;
    const auto tone = testsig::Tone(8000, 1000, 8000, 8000.0);
    d.Main().StartCodec(kDeviceCodecPCMA);
    FeedBlocks(d, tone, 5);  // two packets and half of a third
    // Starting a codec begins numbering afresh: the next packet has the marker, sequence 1 and
    // timestamp 160, as if the two PCMA packets had not been sent.
    d.Main().StartCodec(kDeviceCodecPCMU);
    FeedBlocks(d, tone, 2);
    ASSERT_EQ(d.packets.size(), 3u);
    EXPECT_EQ(d.packets[2][1], 0x80 | 0);
    EXPECT_EQ(Sequence(d.packets[2]), 1);
    EXPECT_EQ(Timestamp(d.packets[2]), 160u);
}

// A packet in a codec of its own, made by a fresh coder of the set.
Packet MakePacket(uint8_t payloadType, int32_t setIndex, const std::vector<int16_t>& pcm, uint16_t seq) {
    // A new set for each packet, so no coder state carries over from one packet to the next.
    auto set = std::make_unique<CWebCodecSet>();
    // Room for the header and a generous payload, cut to the encoded size at the end. Timestamp
    // and SSRC stay zero.
    Packet p(12 + 4096);
    p[0] = 0x80;
    p[1] = payloadType;
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    // Without a coder, the payload is 160 zero bytes, so the packet is well formed and only its
    // payload type can be the reason to refuse it.
    const int32_t n = setIndex < 0 ? 160
                                   : WebCodecEncode(set.get(), setIndex, pcm.data(),
                                                    static_cast<int32_t>(pcm.size() * 2), p.data() + 12);
    p.resize(12 + static_cast<size_t>(n));
    return p;
}

// The expected size is 20 ms of 16-bit mono at the render rate: 160 samples or 320 bytes at 8000
// Hz, 480 samples or 960 bytes at 24000 Hz. It is 0 where nothing may be played.
struct DecodeCase {
    const char* name;
    uint8_t payloadType;
    int32_t setIndex;  // -1: a payload type the set has no coder for
    int sourceRate;
    int renderRate;
    int expectBytes;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

class ReceivedPackets : public ::testing::TestWithParam<DecodeCase> {};

// Each payload type decodes with its own coder and reaches the render rate; 20 ms in
// is 20 ms out. A payload type 9 packet decoded as mu-law would give 320 bytes at 8000 Hz
// from its 160 bytes, at the wrong rate and as noise.
TEST_P(ReceivedPackets, DecodeByTheirOwnPayloadType) {
    const DecodeCase& c = GetParam();
    CAudioDeviceDecoderRTP decoder;
    // A fiftieth of a second of tone, for instance 320 samples at the 16000 Hz of G.722.
    const auto tone = testsig::Tone(c.sourceRate, 440, c.sourceRate / 50, 8000.0);
    const Packet p = MakePacket(c.payloadType, c.setIndex, tone, 1);
    const int16_t* pcm = nullptr;
    const int32_t n = decoder.Decode(p.data(), static_cast<int32_t>(p.size()), c.renderRate, &pcm);
    EXPECT_EQ(n, c.expectBytes);
    if (n > 0) {
        EXPECT_NE(pcm, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(PayloadTypes, ReceivedPackets,
                         ::testing::Values(DecodeCase{"PCMA_8k", 8, kWebCodecPCMA, 8000, 8000, 320},
                                           DecodeCase{"PCMU_8k", 0, kWebCodecPCMU, 8000, 8000, 320},
                                           DecodeCase{"PCMU_24k", 0, kWebCodecPCMU, 8000, 24000, 960},
                                           DecodeCase{"Opus_24k", 107, kWebCodecOpus24K, 24000, 24000, 960},
                                           DecodeCase{"Opus_8k", 107, kWebCodecOpus24K, 24000, 8000, 320},
                                           DecodeCase{"G722_8k", 9, kWebCodecG722, 16000, 8000, 320},
                                           DecodeCase{"G722_24k", 9, kWebCodecG722, 16000, 24000, 960},
                                           DecodeCase{"G729", 18, -1, 8000, 8000, 0},
                                           DecodeCase{"Dynamic96", 96, -1, 8000, 8000, 0},
                                           DecodeCase{"PCMU_at_no_rate", 0, kWebCodecPCMU, 8000, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedPackets, MalformedPacketsPlayNothing) {
    CAudioDeviceDecoderRTP decoder;
    PacketDevice d;
    const auto tone = testsig::Tone(8000, 440, 160, 8000.0);
    const Packet good = MakePacket(0, kWebCodecPCMU, tone, 1);
    // Edits a copy, so each case departs from the valid packet in its own way only.
    auto changed = [&](auto edit) {
        Packet p = good;
        edit(p);
        return p;
    };
    struct Case {
        const char* name;
        Packet packet;
        int32_t bytes;
    } cases[] = {
        {"empty", {}, 0},
        {"header cut", Packet(good.begin(), good.begin() + 11), 0},
        {"header only", Packet(good.begin(), good.begin() + 12), 0},
        {"version 1", changed([](Packet& p) { p[0] = 0x40; }), 0},
        {"CSRCs past the end", changed([](Packet& p) {
             // The low four bits announce 15 CSRC entries, so the header would end at 12 + 15 * 4
             // = 72, past the packet's 40 bytes.
             p[0] = 0x8F;
             p.resize(40);
         }),
         0},
        {"padding eats all", changed([](Packet& p) {
             // Sets the padding bit; the last byte then claims 200 bytes of padding, though the
             // payload has only 160.
             p[0] = 0xA0;
             p.back() = 200;
         }),
         0},
        {"Opus garbage", changed([](Packet& p) { p[1] = 107; }), 0},
        {"G.722 cut frame", changed([](Packet& p) {
             p[1] = 9;
             // Four bytes more than the longest accepted payload below, so the last frame is
             // incomplete and the whole packet gives nothing.
             p.resize(12 + 4084);
         }),
         0},
        // The longest whole-frame payload a pipe message carries still fits, converted.
        {"G.722 longest", changed([](Packet& p) {
             p[1] = 9;
             // Each G.722 byte decodes to two 16-bit samples at 16000 Hz, so 4080 bytes become
             // 16320, and the step up to 24000 Hz makes that 24480. The mu-law case has 4096 - 12
             // = 4084 samples of 2 bytes, tripled from 8000 Hz: 24504.
             p.resize(12 + 4080);
         }),
         4080 * 4 * 3 / 2},
        {"mu-law longest", changed([](Packet& p) { p.resize(4096); }), 4084 * 2 * 3},
    };
    // One decoder takes all cases in turn, so the refused packets must not keep it from decoding
    // the long ones at the end.
    for (const Case& c : cases) {
        const int16_t* pcm = nullptr;
        EXPECT_EQ(decoder.Decode(c.packet.data(), static_cast<int32_t>(c.packet.size()), 24000, &pcm),
                  c.bytes)
            << c.name;
    }
    // Nothing is open: playing is dropping, without a crash.
    d.Main().PlayPacketRTP(good.data(), static_cast<int32_t>(good.size()));
}

TEST(AudioDeviceRTP, OpenRefusesSelectorsAndRatesThatDoNotPair) {
    PacketDevice d;
    // The first two selectors name no codec; the others are known but come with a rate that is not
    // theirs, as PCMA and PCMU go with 8000 and Opus24K with 24000.
    const int32_t cases[][2] = {{3, 8000},
                                {-1, 8000},
                                {kDeviceCodecPCMA, 24000},
                                {kDeviceCodecOpus24K, 8000},
                                {kDeviceCodecPCMU, 16000}};
    for (const auto& c : cases) {
        EXPECT_FALSE(d.OpenDevice(c[0], c[1])) << c[0] << " " << c[1];
        // A refused open must leave the device closed, not half set up.
        EXPECT_FALSE(d.IsDeviceOpen());
    }
}

}  // namespace
