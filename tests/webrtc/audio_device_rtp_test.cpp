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

#include "tests/media/audio_measure.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "webrtc/audio_device_rtp.h"
#include "webrtc/rtp_sender.h"

using namespace KezMediaDeviceLib;
using audiotest::ExpectTone;
using audiotest::MeasureTone;

namespace {

using Packet = std::vector<uint8_t>;

class PacketDevice : public CAudioDeviceRTP {
  public:
    std::vector<Packet> Take() {
        std::lock_guard<std::mutex> g(lock_);
        return std::move(packets_);
    }
    void OnPacketRTP(const uint8_t* p, int32_t n) override {
        std::lock_guard<std::mutex> g(lock_);
        packets_.emplace_back(p, p + n);
    }

  private:
    std::mutex lock_;
    std::vector<Packet> packets_;
};

uint32_t Be32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

struct Codec {
    const char* name;
    int32_t selector;
    int rate;
    uint8_t payloadType;
    uint32_t step;
};

void PrintTo(const Codec& c, std::ostream* os) {
    *os << c.name;
}

constexpr Codec kCodecs[] = {
    {"PCMA", kDeviceCodecPCMA, 8000, 8, 160},
    {"PCMU", kDeviceCodecPCMU, 8000, 0, 160},
    {"Opus24K", kDeviceCodecOpus24K, 24000, 107, 960},
};

// Checks a packet stream of one codec against the table (sizes, sequence from 1,
// timestamps from 160, payload type, marker on the first only) and decodes it.
std::vector<int16_t> CheckAndDecode(const std::vector<Packet>& packets, const Codec& c) {
    std::vector<int16_t> pcm;
    auto set = std::make_unique<CWebCodecSet>();
    const int32_t setIndex = WebCodecIndexFromPayloadType(c.payloadType);
    int16_t out[4096];
    for (size_t i = 0; i < packets.size(); ++i) {
        const Packet& p = packets[i];
        SCOPED_TRACE("packet " + std::to_string(i));
        if (c.selector == kDeviceCodecOpus24K) {
            EXPECT_GT(p.size(), 12u);
            EXPECT_LE(p.size(), 972u);
        } else {
            EXPECT_EQ(p.size(), 172u);
        }
        if (p.size() < 12) continue;
        EXPECT_EQ(p[0], 0x80);
        EXPECT_EQ(p[1] & 0x7F, c.payloadType);
        EXPECT_EQ((p[1] & 0x80) != 0, i == 0);
        EXPECT_EQ(p[2] << 8 | p[3], static_cast<int>((i + 1) & 0xFFFF));
        EXPECT_EQ(Be32(p.data() + 4), 160 + c.step * i);
        EXPECT_EQ(Be32(p.data() + 8), Be32(packets[0].data() + 8));
        const int32_t n = WebCodecDecode(set.get(), setIndex, p.data() + 12,
                                         static_cast<int32_t>(p.size() - 12), out, sizeof out);
        pcm.insert(pcm.end(), out, out + n / 2);
    }
    return pcm;
}

struct DeviceRtpTest : ::testing::Test {
    KezTest::FnThreadWebRTC owner;
    std::unique_ptr<PacketDevice> device;

    void SetUp() override {
        ASSERT_TRUE(audiotest::ServerAnswers());
        ASSERT_TRUE(owner.StartThread("xKezServerThreadOpenAI"));
        owner.Call([&] { device = std::make_unique<PacketDevice>(); });
    }
    void TearDown() override {
        owner.Call([&] { device.reset(); });
        owner.StopThread();
    }
    bool Open(int32_t selector, int rate) {
        bool ok = false;
        owner.Call([&] { ok = device->OpenDevice(selector, rate); });
        return ok;
    }
    // Feeds packets at the pace of a call, one every 20 ms, from the owner thread.
    void PlayPaced(const std::vector<Packet>& packets, int rate) {
        auto render = [&](auto get) {
            decltype(get()) v{};
            owner.Call([&] { v = get(); });
            return v;
        };
        ASSERT_TRUE(audiotest::WaitRenderFlowing(
            [&] { return render([&] { return device->Device().Render().PlayedFrames(); }); }, rate))
            << "the render stream does not play";
        const auto start = std::chrono::steady_clock::now();
        for (size_t k = 0; k < packets.size(); ++k) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
            owner.Post([this, p = packets[k]] {
                device->Main().PlayPacketRTP(p.data(), static_cast<int32_t>(p.size()));
            });
        }
        EXPECT_TRUE(audiotest::WaitFor(
            [&] { return render([&] { return device->Device().Render().QueuedFrames(); }) == 0; }, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
};

class CaptureTone : public DeviceRtpTest, public ::testing::WithParamInterface<Codec> {};

TEST_P(CaptureTone, LeavesAsPacketsOfTheCodecAtItsFrequencyAndLevel) {
    const Codec& c = GetParam();
    ASSERT_TRUE(Open(c.selector, c.rate));
    {
        audiotest::Player play("kez_mic", 1000, 2.0);
        ASSERT_TRUE(play.WaitEnd(15000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<Packet> packets = device->Take();
    // 2 s of tone make about 100 packets of 20 ms.
    EXPECT_GE(packets.size(), 80u);
    const std::vector<int16_t> pcm = CheckAndDecode(packets, c);
    ExpectTone(MeasureTone(pcm, c.rate, 1000), 1000, 1.5, c.name);
}

INSTANTIATE_TEST_SUITE_P(Codecs, CaptureTone, ::testing::ValuesIn(kCodecs),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlayCase {
    const char* name;
    int32_t selector;  // of the device: its render rate
    int rate;
    uint8_t payloadType;  // of the packets
    int32_t setIndex;
    int sourceRate;
};

void PrintTo(const PlayCase& c, std::ostream* os) {
    *os << c.name;
}

// 2 s of a 440 Hz tone at -12 dBFS as 20 ms packets of one codec.
std::vector<Packet> TonePackets(const PlayCase& c, double seconds) {
    auto set = std::make_unique<CWebCodecSet>();
    KezWebRTC::CRtpSenderState sender;
    KezWebRTC::RtpSenderInit(sender);
    const int perPacket = c.sourceRate / 50;
    const auto tone =
        testsig::Tone(c.sourceRate, 440, static_cast<int>(seconds * c.sourceRate), audiotest::kToneAmplitude);
    std::vector<Packet> packets;
    for (size_t at = 0; at + perPacket <= tone.size(); at += perPacket) {
        Packet p(12 + 2048);
        const int32_t n =
            WebCodecEncode(set.get(), c.setIndex, tone.data() + at, perPacket * 2, p.data() + 12);
        KezWebRTC::RtpSenderWriteHeader(sender, c.payloadType == 107 ? 960 : 160, c.payloadType, p.data());
        p.resize(12 + static_cast<size_t>(n));
        packets.push_back(std::move(p));
    }
    return packets;
}

class PlayTone : public DeviceRtpTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayTone, IsHeardAtItsFrequencyAndLevelOnBothChannels) {
    const PlayCase& c = GetParam();
    ASSERT_TRUE(Open(c.selector, c.rate));
    audiotest::Recorder heard("kez_speaker.monitor");
    PlayPaced(TonePackets(c, 2.0), c.rate);
    const audiotest::Stereo s = audiotest::Split(heard.Stop());
    ExpectTone(MeasureTone(s.left, audiotest::kRecordRate, 440), 440, 1.5, std::string(c.name) + " left");
    ExpectTone(MeasureTone(s.right, audiotest::kRecordRate, 440), 440, 1.5, std::string(c.name) + " right");
    EXPECT_LE(audiotest::MaxChannelDifference(s), 1) << "mono goes to both channels alike";
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, PlayTone,
    ::testing::Values(PlayCase{"PCMA", kDeviceCodecPCMA, 8000, 8, kWebCodecPCMA, 8000},
                      PlayCase{"PCMU", kDeviceCodecPCMU, 8000, 0, kWebCodecPCMU, 8000},
                      PlayCase{"Opus24K", kDeviceCodecOpus24K, 24000, 107, kWebCodecOpus24K, 24000},
                      PlayCase{"G722_on_8k", kDeviceCodecPCMU, 8000, 9, kWebCodecG722, 16000},
                      PlayCase{"PCMU_on_24k", kDeviceCodecOpus24K, 24000, 0, kWebCodecPCMU, 8000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceRtpTest, PacketsOfUnknownPayloadTypesAreNotPlayed) {
    ASSERT_TRUE(Open(kDeviceCodecPCMU, 8000));
    audiotest::Recorder heard("kez_speaker.monitor");
    std::vector<Packet> packets = TonePackets({"PCMU", kDeviceCodecPCMU, 8000, 0, kWebCodecPCMU, 8000}, 1.0);
    for (size_t i = 0; i < packets.size(); ++i) packets[i][1] = i % 2 ? 18 : 96;
    PlayPaced(packets, 8000);
    EXPECT_EQ(MeasureTone(audiotest::Split(heard.Stop()).left, audiotest::kRecordRate, 440).seconds, 0.0);
}

}  // namespace
