// The local audio streams against a real sound server with null sinks (the fixture of
// scripts/audio-server): device lists, opening by index, following the defaults, reopening
// a stream that failed, capture that survives a stalled owner, playback that never blocks.
#include "media/audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/media/audio_measure.h"

using namespace KezMediaDeviceLib;
using audiotest::ExpectTone;
using audiotest::MeasureTone;

namespace {

class TestDevice : public CAudioDeviceMM {
  public:
    audiotest::Inbox<int16_t> captured;
    std::atomic<bool> allBlocksWhole{true};

  protected:
    void OnCaptureBlock(const uint8_t* block, int32_t bytes) override {
        if (bytes != kCaptureBlockBytes) allBlocksWhole = false;
        captured.Add(reinterpret_cast<const int16_t*>(block), static_cast<size_t>(bytes / 2));
    }
};

struct AudioDeviceTest : audiotest::OwnedDeviceTest<TestDevice> {
    bool Open(int32_t capture, int32_t render, int32_t rate) {
        return OnOwner([&] { return device->Open(capture, render, rate, rate); });
    }
    // Plays `seconds` of a tone into `sink` and measures what the capture stream got.
    audiotest::Measure CaptureTone(const std::string& sink, double hz, double seconds, int rate) {
        device->captured.Take();
        {
            audiotest::Player play(sink, hz, seconds);
            EXPECT_TRUE(play.WaitEnd(static_cast<int>(seconds * 1000) + 10000)) << "paplay did not end";
        }
        // What the stream holds still arrives within a few periods.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(device->allBlocksWhole);
        return MeasureTone(device->captured.Take(), rate, hz);
    }
    // Renders `seconds` of a tone in 20 ms writes at the pace of a call.
    void RenderTone(double hz, double seconds, int rate) {
        const size_t n = static_cast<size_t>(rate / 50);
        const auto tone =
            testsig::Tone(rate, hz, static_cast<int>(seconds * rate), audiotest::kToneAmplitude);
        audiotest::PlayPaced(
            tone.size() / n, rate, [&] { return OnOwner([&] { return device->Render().PlayedFrames(); }); },
            [&] { return OnOwner([&] { return device->Render().QueuedFrames(); }); },
            [&](size_t k) {
                owner.Post(
                    [this, block = std::vector<int16_t>(tone.begin() + k * n, tone.begin() + (k + 1) * n)] {
                        device->WriteRender(block.data(), static_cast<int32_t>(block.size() * 2));
                    });
            });
    }
};

TEST_F(AudioDeviceTest, DeviceListsNameTheServersDevicesAndIndexesSelectThem) {
    const CMediaDeviceInfo& list = device->Devices();
    for (bool capture : {true, false}) {
        const auto& devices = capture ? list.CaptureDevices() : list.RenderDevices();
        std::vector<std::string> names;
        for (const auto& d : devices) names.push_back(d.description);
        EXPECT_NE(std::find(names.begin(), names.end(), "pulse"), names.end()) << capture;
        EXPECT_NE(std::find(names.begin(), names.end(), "default"), names.end()) << capture;
        const int32_t count = static_cast<int32_t>(devices.size());
        std::string id = "x";
        EXPECT_TRUE(list.GetDeviceId(-1, capture, id));
        EXPECT_EQ(id, "");
        ASSERT_TRUE(list.GetDeviceId(0, capture, id));
        EXPECT_EQ(id, devices[0].module);
        EXPECT_FALSE(list.GetDeviceId(count, capture, id));
        EXPECT_FALSE(list.GetDeviceId(-2, capture, id));
        EXPECT_FALSE(list.GetDeviceId(-7, capture, id));
    }

    const int32_t captures = static_cast<int32_t>(list.CaptureDevices().size());
    const int32_t renders = static_cast<int32_t>(list.RenderDevices().size());
    struct Case {
        int32_t capture, render;
        bool opens, captureOpen, renderOpen;
    } cases[] = {
        {kDeviceDefault, kDeviceDefault, true, true, true}, {0, 0, true, true, true},
        {kDeviceNone, kDeviceDefault, true, false, true},   {kDeviceDefault, kDeviceNone, true, true, false},
        {kDeviceNone, kDeviceNone, true, false, false},     {captures, kDeviceDefault, false, false, false},
        {kDeviceDefault, renders, false, false, false},     {-3, kDeviceDefault, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capture) + "," + std::to_string(c.render));
        EXPECT_EQ(Open(c.capture, c.render, 8000), c.opens);
        OnOwner([&] {
            EXPECT_EQ(device->Capture().IsOpen(), c.captureOpen);
            EXPECT_EQ(device->Render().IsOpen(), c.renderOpen);
            if (c.captureOpen) {
                EXPECT_EQ(device->Capture().UsesDefault(), c.capture == kDeviceDefault);
            }
            if (c.capture == 0) {
                EXPECT_EQ(device->Capture().EndpointId(), list.CaptureDevices()[0].module);
            }
            if (c.render == 0) {
                EXPECT_EQ(device->Render().EndpointId(), list.RenderDevices()[0].module);
            }
            device->Close();
            return true;
        });
    }
}

// The server moves a stream on the default to a new default source, and takes it to
// another when the source in use disappears; each time the tone played into the new
// default is captured. Each phase has its own frequency, so no phase can pass on another's.
TEST_F(AudioDeviceTest, CaptureFollowsTheDefaultSource) {
    audiotest::DefaultsRestorer restore;
    ASSERT_TRUE(Open(kDeviceDefault, kDeviceNone, 8000));
    ExpectTone(CaptureTone("kez_mic", 1000, 1.5, 8000), 1000, 0.8, "default kez_mic.monitor");

    audiotest::ExtraSink other("kez_other");
    ASSERT_TRUE(other.Loaded());
    audiotest::Pactl("set-default-source kez_other.monitor");
    ExpectTone(CaptureTone("kez_other", 700, 1.5, 8000), 700, 0.8, "new default kez_other.monitor");

    other.Unload();
    std::string source = audiotest::Pactl("get-default-source");
    ASSERT_NE(source, "kez_other.monitor");
    ASSERT_GT(source.size(), 8u);
    const std::string sink = source.substr(0, source.size() - 8);  // without ".monitor"
    ExpectTone(CaptureTone(sink, 1300, 1.5, 8000), 1300, 0.8, "after the unload, " + source);
    EXPECT_TRUE(OnOwner([&] { return device->Capture().IsOpen() && device->Capture().HasClient(); }));
}

TEST_F(AudioDeviceTest, RenderFollowsTheDefaultSink) {
    audiotest::DefaultsRestorer restore;
    ASSERT_TRUE(Open(kDeviceNone, kDeviceDefault, 8000));
    audiotest::ExtraSink other("kez_other");
    ASSERT_TRUE(other.Loaded());
    audiotest::Pactl("set-default-sink kez_other");
    audiotest::Recorder heard("kez_other.monitor");
    audiotest::Recorder notHeard("kez_speaker.monitor");
    RenderTone(440, 1.5, 8000);
    auto moved = audiotest::Split(heard.Stop());
    auto old = audiotest::Split(notHeard.Stop());
    ExpectTone(MeasureTone(moved.left, audiotest::kRecordRate, 440), 440, 0.8, "new default sink");
    EXPECT_EQ(MeasureTone(old.left, audiotest::kRecordRate, 440).seconds, 0.0) << "the old sink still plays";
}

// The capture and the render stream lose their server; each reopens on the default once
// there is one again, and audio goes on both ways.
TEST_F(AudioDeviceTest, AStreamThatFailsReopensOnTheDefault) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Seen with both runtimes, never without: PortAudio's ALSA capture thread then keeps
    // polling the dead connection (printing an error each time, and under ASan it cannot be
    // stopped) instead of ending the stream.
    GTEST_SKIP()
        << "PortAudio's capture thread does not end when its server dies under the sanitizer runtimes";
#endif
    const char* folder = std::getenv("KEZ_AUDIO_SERVER_DIR");
    ASSERT_TRUE(folder && *folder) << "KEZ_AUDIO_SERVER_DIR is not set: run the audio tests through CTest";
    ASSERT_TRUE(Open(kDeviceDefault, kDeviceDefault, 8000));
    // Starting the server again in its folder stops the one that runs.
    ASSERT_TRUE(audiotest::Run("bash " +
                               audiotest::Quote(std::string(KEZ_SOURCE_DIR) + "/scripts/audio-server") +
                               " start " + audiotest::Quote(folder)));
    ASSERT_TRUE(audiotest::WaitFor(
        [&] {
            return OnOwner([&] {
                return device->Capture().ReopenCount() > 0 && device->Capture().HasClient() &&
                       device->Render().ReopenCount() > 0 && device->Render().HasClient();
            });
        },
        20000))
        << "the streams did not reopen";
    OnOwner([&] {
        EXPECT_TRUE(device->Capture().IsOpen() && device->Capture().UsesDefault());
        EXPECT_TRUE(device->Render().IsOpen() && device->Render().UsesDefault());
        return true;
    });
    ExpectTone(CaptureTone("kez_mic", 1000, 1.5, 8000), 1000, 0.8, "capture after the restart");
    audiotest::Recorder heard("kez_speaker.monitor");
    RenderTone(440, 1.5, 8000);
    ExpectTone(MeasureTone(audiotest::Split(heard.Stop()).left, audiotest::kRecordRate, 440), 440, 0.8,
               "render after the restart");
}

// Device changes reopen only the stream they concern.
TEST_F(AudioDeviceTest, NotificationsReopenOnlyTheirStream) {
    ASSERT_TRUE(Open(kDeviceDefault, kDeviceDefault, 8000));
    auto reopens = [&] {
        return OnOwner(
            [&] { return std::make_pair(device->Capture().ReopenCount(), device->Render().ReopenCount()); });
    };
    const std::string captureId = OnOwner([&] { return device->Capture().EndpointId(); });
    ASSERT_FALSE(captureId.empty());
    struct Step {
        const char* what;
        std::function<bool()> post;
        uint32_t capture, render;
    } steps[] = {
        {"render default changed",
         [&] {
             return device->Capture().PostDefaultChanged(kFlowRender, 0, "x") &&
                    device->Render().PostDefaultChanged(kFlowRender, 0, "x");
         },
         0, 1},
        {"capture default changed",
         [&] { return device->Capture().PostDefaultChanged(kFlowCapture, 2, "x"); }, 1, 1},
        {"another device gone",
         [&] { return device->Capture().PostDeviceState(kNotifyDeviceUnplugged, "ALSA:elsewhere"); }, 1, 1},
        {"its device gone",
         [&] { return device->Capture().PostDeviceState(kNotifyDeviceNotPresent, captureId); }, 2, 1},
        {"a stale failure report",
         [&] { return device->Capture().PostDeviceState(kNotifyDeviceNotPresent, captureId, 1); }, 2, 1},
        {"a device became active", [&] { return device->Render().PostDeviceState(kNotifyDeviceActive, "y"); },
         2, 2},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(s.post());
        // Posted to the owner thread: a call behind them sees their effect.
        const auto r = reopens();
        EXPECT_EQ(r.first, s.capture);
        EXPECT_EQ(r.second, s.render);
    }
    ExpectTone(CaptureTone("kez_mic", 1000, 1.5, 8000), 1000, 0.8, "capture after the reopens");
}

// The owner thread stops for a second while the tone is captured: the ring keeps it, and
// the capture thread's wake-ups do not pile up.
TEST_F(AudioDeviceTest, AStalledOwnerLosesNoCapturedAudio) {
    ASSERT_TRUE(Open(kDeviceDefault, kDeviceNone, 24000));
    device->captured.Take();
    audiotest::Player play("kez_mic", 1000, 3.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    owner.Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(1000)); });
    ASSERT_TRUE(play.WaitEnd(15000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto m = MeasureTone(device->captured.Take(), 24000, 1000);
    // One unbroken tone of nearly the whole 3 s (less the trimmed ends and onset).
    EXPECT_GE(m.seconds, 2.5);
    ExpectTone(m, 1000, 2.5, "captured across the stall");
    EXPECT_EQ(OnOwner([&] { return device->Capture().DroppedBytes(); }), 0u);
}

TEST_F(AudioDeviceTest, PlaybackNeverBlocksAndDropsWhatDoesNotFit) {
    ASSERT_TRUE(Open(kDeviceNone, kDeviceDefault, 8000));
    const auto tone = testsig::Tone(8000, 440, 5 * 8000, audiotest::kToneAmplitude);
    const auto start = std::chrono::steady_clock::now();
    const uint64_t dropped = OnOwner([&] {
        device->WriteRender(tone.data(), static_cast<int32_t>(tone.size() * 2));
        for (size_t k = 0; k < 50; ++k) device->WriteRender(tone.data() + k * 160, 320);
        return device->Render().DroppedFrames();
    });
    // Not stuck: six seconds of audio were offered at once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The stream holds about a second; the rest is dropped.
    EXPECT_GE(dropped, 3u * 8000u);
    EXPECT_LE(dropped, 6u * 8000u);
}

}  // namespace
