// The local device as an RTP endpoint against the fixture's sound server: a tone played
// into kez_mic leaves as packets of the session's codec at its frequency and level, and
// packets of every codec are heard at kez_speaker.monitor, equal on both channels.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/webrtc/audio_test_packets.h"
#include "webrtc/audio_device_rtp.h"

using namespace KezMediaDeviceLib;
using audiotest::ExpectTone;
using audiotest::MeasureTone;

namespace {

using audiotest::Packet;

// Stands in for the sending side: packets the device makes go into an inbox, from which the test
// takes them.
class PacketDevice : public CAudioDeviceRTP {
  public:
    audiotest::Inbox<Packet> packets;
    // Copies the bytes, so the test does not depend on the device's buffer after the call.
    void OnPacketRTP(const uint8_t* p, int32_t n) override { packets.Add(Packet(p, p + n)); }
};

struct Codec {
    const char* name;
    int32_t selector;
    int rate;
    uint8_t payloadType;
};

void PrintTo(const Codec& c, std::ostream* os) {
    *os << c.name;
}

constexpr Codec kCodecs[] = {
    {"PCMA", kDeviceCodecPCMA, 8000, 8},
    {"PCMU", kDeviceCodecPCMU, 8000, 0},
    {"Opus24K", kDeviceCodecOpus24K, 24000, 107},
};

struct DeviceRtpTest : audiotest::OwnedDeviceTest<PacketDevice> {
    // Runs on the owner thread and brings the result back; the fixture's other calls on the device
    // go through that thread too.
    bool Open(int32_t selector, int rate) {
        return OnOwner([&] { return device->OpenDevice(selector, rate); });
    }
    // Feeds packets at the pace of a call, one every 20 ms, from the owner thread.
    void PlayPaced(const std::vector<Packet>& packets, int rate) {
        audiotest::PlayPaced(
            packets.size(), rate,
            [&] { return OnOwner([&] { return device->Device().Render().PlayedFrames(); }); },
            [&] { return OnOwner([&] { return device->Device().Render().QueuedFrames(); }); },
            [&](size_t k) {
                // The packet is captured by value because a posted task can run after this lambda
                // has returned; the counters above are fetched with a result, so references do
                // there.
                owner.Post([this, p = packets[k]] {
                    device->Main().PlayPacketRTP(p.data(), static_cast<int32_t>(p.size()));
                });
            });
    }
};

class CaptureTone : public DeviceRtpTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(CaptureTone, LeavesAsPacketsOfTheCodecAtItsFrequencyAndLevel) {
    const Codec& c = GetParam();
    ASSERT_TRUE(Open(c.selector, c.rate));
    {
        // The block ends the player before the packets are taken, so the tone is complete by then.
        audiotest::Player play("kez_mic", 1000, 2.0);
        ASSERT_TRUE(play.WaitEnd(15000));
    }
    // Lets the last captured audio pass through the device and arrive as packets.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<Packet> packets = device->packets.Take();
    // 2 s of tone make about 100 packets of 20 ms.
    EXPECT_GE(packets.size(), 80u);
    audiotest::ExpectPacketTable(packets, c.payloadType);
    // The payloads are decoded again and measured at the codec's own rate, so a wrong rate would
    // show as a shifted frequency.
    ExpectTone(MeasureTone(audiotest::DecodePayloads(packets), c.rate, 1000), 1000, 1.5, c.name);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureTone, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

// Device and packets are described apart, since they may differ: "G722_on_8k" opens the device
// with PCMU at 8000 Hz and plays packets of payload type 9 made from a 16000 Hz tone.
struct PlayCase {
    const char* name;
    int32_t selector;  // of the device: its render rate
    int rate;
    uint8_t payloadType;  // of the packets
    int sourceRate;
};

void PrintTo(const PlayCase& c, std::ostream* os) {
    *os << c.name;
}

class PlayTone : public DeviceRtpTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayTone, IsHeardAtItsFrequencyAndLevelOnBothChannels) {
    const PlayCase& c = GetParam();
    ASSERT_TRUE(Open(c.selector, c.rate));
    // Recording starts before the first packet is sent, so the beginning of the tone is not lost.
    audiotest::Recorder heard("kez_speaker.monitor");
    PlayPaced(audiotest::TonePackets(c.payloadType, c.sourceRate, 440, 2.0), c.rate);
    const audiotest::Stereo s = audiotest::Split(heard.Stop());
    ExpectTone(MeasureTone(s.left, audiotest::kRecordRate, 440), 440, 1.5, std::string(c.name) + " left");
    ExpectTone(MeasureTone(s.right, audiotest::kRecordRate, 440), 440, 1.5, std::string(c.name) + " right");
    // Sample values may differ by 1 at the most.
    EXPECT_LE(audiotest::MaxChannelDifference(s), 1) << "mono goes to both channels alike";
}

INSTANTIATE_TEST_SUITE_P(Codecs, PlayTone,
                         ::testing::Values(PlayCase{"PCMA", kDeviceCodecPCMA, 8000, 8, 8000},
                                           PlayCase{"PCMU", kDeviceCodecPCMU, 8000, 0, 8000},
                                           PlayCase{"Opus24K", kDeviceCodecOpus24K, 24000, 107, 24000},
                                           PlayCase{"G722_on_8k", kDeviceCodecPCMU, 8000, 9, 16000},
                                           PlayCase{"PCMU_on_24k", kDeviceCodecOpus24K, 24000, 0, 8000}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceRtpTest, PacketsOfUnknownPayloadTypesAreNotPlayed) {
    ASSERT_TRUE(Open(kDeviceCodecPCMU, 8000));
    audiotest::Recorder heard("kez_speaker.monitor");
    std::vector<Packet> packets = audiotest::TonePackets(0, 8000, 440, 1.0);
    // The payloads remain valid mu-law; only the payload type changes, to 96 in even packets and
    // 18 in odd ones. A device that ignored the type would therefore play a clear tone. Writing
    // the whole byte also clears the marker bit.
    for (size_t i = 0; i < packets.size(); ++i) packets[i][1] = i % 2 ? 18 : 96;
    PlayPaced(packets, 8000);
    // Zero seconds means that no stretch of the tone was found in the recording.
    EXPECT_EQ(MeasureTone(audiotest::Split(heard.Stop()).left, audiotest::kRecordRate, 440).seconds, 0.0);
}

}  // namespace
