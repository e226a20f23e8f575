// The local device bridge against a test pipe server standing in for the AI peer: the
// captured tone arrives as pipe messages, messages written into the pipe are heard, and
// attaching, re-attaching and detaching keep at most one device.
#include "webrtc/media_device_openai.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/webrtc/audio_test_packets.h"

using audiotest::ExpectTone;
using audiotest::MeasureTone;
using KezServerOpenAI::CKezMediaDeviceOpenAI;

namespace {

using audiotest::Packet;

// The server end of a session's pipe, as the AI peer holds it.
class TestServer : public KezPipeWebRTC::CKezServerPipeLib {
  public:
    ~TestServer() override { ClosePipe(); }
    audiotest::Inbox<Packet> messages;
    void OnPipeMessage(const uint8_t* data, int32_t length, KezPipe::CPipeMessageRecord*) override {
        messages.Add(Packet(data, data + length));
    }
};

struct BridgeTest : ::testing::Test {
    KezTest::FnThreadWebRTC engine;  // owns the one device, like the engine thread
    KezTest::FnThreadWebRTC peer;    // owns the pipe servers, like a WebRTC media thread
    std::unique_ptr<CKezMediaDeviceOpenAI> slot;
    std::vector<std::unique_ptr<TestServer>> servers;
    const std::string base = "kez-device-" + std::to_string(::getpid()) + "-";

    void SetUp() override {
        ASSERT_TRUE(audiotest::ServerAnswers());
        ASSERT_TRUE(engine.StartThread("xKezServerThreadOpenAI"));
        ASSERT_TRUE(peer.StartThread("xMediaThread"));
    }
    void TearDown() override {
        engine.Call([&] { CKezMediaDeviceOpenAI::Detach(slot); });
        peer.Call([&] { servers.clear(); });
        engine.StopThread();
        peer.StopThread();
    }
    TestServer* Serve(const std::string& name) {
        TestServer* server = nullptr;
        peer.Call([&] {
            auto s = std::make_unique<TestServer>();
            if (s->CreatePipe(base + name)) {
                server = s.get();
                servers.push_back(std::move(s));
            }
        });
        EXPECT_NE(server, nullptr) << "pipe server " << name;
        return server;
    }
    template <class F>
    auto On(KezTest::FnThreadWebRTC& thread, F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        EXPECT_TRUE(thread.Call([&] { result = fn(); }));
        return result;
    }
    bool Connected(TestServer* s) {
        return On(peer, [&] { return s->IsConnected(); });
    }
    bool Attach(const std::string& name, const std::string& code, int32_t in = -1, int32_t out = -1) {
        return On(engine, [&] { return CKezMediaDeviceOpenAI::Attach(slot, base + name, code, in, out); });
    }
    bool HasDevice() {
        return On(engine, [&] { return slot != nullptr; });
    }
    // Writes packets into the pipe at the pace of a call.
    void WritePaced(TestServer* s, const std::vector<Packet>& packets, int rate) {
        auto render = [&] { return slot ? &slot->Device().Render() : nullptr; };
        audiotest::PlayPaced(
            packets.size(), rate,
            [&] { return On(engine, [&] { return render() ? render()->PlayedFrames() : 0; }); },
            [&] { return On(engine, [&] { return render() ? render()->QueuedFrames() : 0; }); },
            [&](size_t k) {
                peer.Post([s, p = packets[k]] { s->WritePipe(p.data(), static_cast<int32_t>(p.size())); });
            });
    }
};

struct CodeCase {
    const char* code;
    uint8_t payloadType;
    int rate;
};

void PrintTo(const CodeCase& c, std::ostream* os) {
    *os << c.code;
}

class BridgeTone : public BridgeTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(BridgeTone, CrossesThePipeBothWays) {
    const CodeCase& c = GetParam();
    TestServer* server = Serve("tone");
    ASSERT_TRUE(server);
    ASSERT_TRUE(Attach("tone", c.code));
    ASSERT_TRUE(audiotest::WaitFor([&] { return Connected(server); }, 5000));

    // Microphone to the AI: one RTP packet per pipe message, in the session's codec.
    {
        audiotest::Player play("kez_mic", 1000, 2.0);
        ASSERT_TRUE(play.WaitEnd(15000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<Packet> messages = server->messages.Take();
    ASSERT_GE(messages.size(), 80u);
    audiotest::ExpectPacketTable(messages, c.payloadType);
    ExpectTone(MeasureTone(audiotest::DecodePayloads(messages), c.rate, 1000), 1000, 1.5,
               std::string("captured, code ") + c.code);

    // The AI to the speaker: what the server writes is heard.
    const std::vector<Packet> packets = audiotest::TonePackets(c.payloadType, c.rate, 440, 2.0);
    audiotest::Recorder heard("kez_speaker.monitor");
    WritePaced(server, packets, c.rate);
    const audiotest::Stereo s = audiotest::Split(heard.Stop());
    ExpectTone(MeasureTone(s.left, audiotest::kRecordRate, 440), 440, 1.5,
               std::string("played, code ") + c.code);
    EXPECT_LE(audiotest::MaxChannelDifference(s), 1);
}

INSTANTIATE_TEST_SUITE_P(AudioCodes, BridgeTone,
                         ::testing::Values(CodeCase{"0", 8, 8000}, CodeCase{"1", 0, 8000},
                                           CodeCase{"2", 107, 24000}),
                         [](const auto& info) { return std::string("code") + info.param.code; });

TEST_F(BridgeTest, AttachBeforeThePipeServerExistsFailsAndLeavesNoDevice) {
    EXPECT_FALSE(Attach("nobody", "1"));
    EXPECT_FALSE(HasDevice());
    // Once the server exists the same attach succeeds.
    TestServer* server = Serve("nobody");
    ASSERT_TRUE(server);
    EXPECT_TRUE(Attach("nobody", "1"));
    EXPECT_TRUE(audiotest::WaitFor([&] { return Connected(server); }, 5000));
}

TEST_F(BridgeTest, ASecondAttachClosesTheFirstDeviceAndDetachClosesAny) {
    TestServer* first = Serve("first");
    TestServer* second = Serve("second");
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(Attach("first", "0"));
    ASSERT_TRUE(audiotest::WaitFor([&] { return Connected(first); }, 5000));
    ASSERT_TRUE(Attach("second", "2"));
    EXPECT_TRUE(audiotest::WaitFor([&] { return !Connected(first); }, 5000))
        << "the first device still holds its pipe";
    EXPECT_TRUE(audiotest::WaitFor([&] { return Connected(second); }, 5000));
    // A failed attach has deleted the old device before it failed.
    EXPECT_FALSE(Attach("first", "9"));
    EXPECT_FALSE(HasDevice());
    EXPECT_TRUE(audiotest::WaitFor([&] { return !Connected(second); }, 5000));

    ASSERT_TRUE(Attach("first", "1"));
    ASSERT_TRUE(audiotest::WaitFor([&] { return Connected(first); }, 5000));
    engine.Call([&] { CKezMediaDeviceOpenAI::Detach(slot); });
    EXPECT_FALSE(HasDevice());
    EXPECT_TRUE(audiotest::WaitFor([&] { return !Connected(first); }, 5000));
    // Detaching with nothing attached is harmless.
    engine.Call([&] { CKezMediaDeviceOpenAI::Detach(slot); });
}

// The engine reaches the device through its audio seam, on the engine thread.
TEST_F(BridgeTest, TheEnginesSeamAttachesAndDetaches) {
    TestServer* server = Serve("seam");
    ASSERT_TRUE(server);
    std::unique_ptr<KezServerOpenAI::CKezMediaDeviceBridgeOpenAI> bridge;
    engine.Call([&] { bridge = std::make_unique<KezServerOpenAI::CKezMediaDeviceBridgeOpenAI>(); });
    KezServerOpenAI::IKezAudioBridgeOpenAI* seam = bridge.get();
    EXPECT_FALSE(On(engine, [&] { return seam->AttachDevice(nullptr, "1", -1, -1); }));
    EXPECT_TRUE(On(engine, [&] { return seam->AttachDevice((base + "seam").c_str(), "2", -1, -1); }));
    EXPECT_TRUE(audiotest::WaitFor([&] { return Connected(server); }, 5000));
    EXPECT_TRUE(On(engine, [&] { return bridge->Device() && bridge->Device()->IsDeviceOpen(); }));
    engine.Call([&] { seam->DetachDevice(); });
    EXPECT_TRUE(audiotest::WaitFor([&] { return !Connected(server); }, 5000));
    // Deleting the bridge deletes a device still attached.
    EXPECT_TRUE(On(engine, [&] { return seam->AttachDevice((base + "seam").c_str(), "0", -1, -1); }));
    engine.Call([&] { bridge.reset(); });
    EXPECT_TRUE(audiotest::WaitFor([&] { return !Connected(server); }, 5000));
}

TEST_F(BridgeTest, AudioCodesAndDeviceIdsDecideTheAttach) {
    TestServer* server = Serve("ids");
    ASSERT_TRUE(server);
    int32_t captures = 0, renders = 0;
    engine.Call([&] {
        KezMediaDeviceLib::CAudioDeviceMM probe;
        captures = static_cast<int32_t>(probe.Devices().CaptureDevices().size());
        renders = static_cast<int32_t>(probe.Devices().RenderDevices().size());
    });
    ASSERT_GT(captures, 0);
    ASSERT_GT(renders, 0);
    struct Case {
        const char* code;
        int32_t in, out;
        bool attaches;
    } cases[] = {
        {"1", -1, -1, true},          {"1", 0, 0, true},          {"2", captures - 1, -1, true},
        {"0", -1, renders - 1, true}, {"1", captures, -1, false}, {"1", -1, renders, false},
        {"1", -2, -1, false},         {"1", -1, -2, false},       {"1", -7, 0, false},
        {"3", -1, -1, false},         {"", -1, -1, false},        {"x", -1, -1, false},
        {"-1", -1, -1, false},        {"1 ", -1, -1, false},      {"4294967297", -1, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("code '") + c.code + "' in " + std::to_string(c.in) + " out " +
                     std::to_string(c.out));
        EXPECT_EQ(Attach("ids", c.code, c.in, c.out), c.attaches);
        EXPECT_EQ(HasDevice(), c.attaches);
        engine.Call([&] { CKezMediaDeviceOpenAI::Detach(slot); });
        ASSERT_TRUE(audiotest::WaitFor([&] { return !Connected(server); }, 5000));
    }
}

// Whatever the pipe carries, the device plays what it can decode and drops the rest; the
// engine thread stays responsive through a flood.
TEST_F(BridgeTest, HostileMessagesFromThePipeAreDropped) {
    TestServer* server = Serve("hostile");
    ASSERT_TRUE(server);
    ASSERT_TRUE(Attach("hostile", "1"));
    ASSERT_TRUE(audiotest::WaitFor([&] { return Connected(server); }, 5000));
    std::mt19937 random(16);
    peer.Call([&] {
        for (int i = 0; i < 3000; ++i) {
            Packet m(1 + random() % 4096);
            for (auto& b : m) b = static_cast<uint8_t>(random());
            // Mostly valid headers of the device's codecs and others, with any payload.
            if (m.size() >= 12 && i % 4 != 0) {
                static const uint8_t types[] = {0, 8, 9, 107, 18, 96};
                m[0] = 0x80 | (m[0] & 0x3F);
                m[1] = types[i % 6];
            }
            server->WritePipe(m.data(), static_cast<int32_t>(m.size()));
        }
    });
    // A waited call behind the flood returns: the engine thread has worked through it.
    EXPECT_TRUE(audiotest::WaitFor([&] { return engine.Call([] {}); }, 30000));
    EXPECT_TRUE(HasDevice());
    EXPECT_TRUE(Connected(server));
}

}  // namespace
