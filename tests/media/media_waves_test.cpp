// Waves, recording and forking through the facade: a test core, the caller as a UDP peer
// and the AI peer's pipe, the media thread stepped by the test.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>

#include "media/media_wave.h"
#include "media/wave_writer.h"
#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"
#include "tests/media/wave_files.h"

using namespace enginetest;

namespace {

// A wave from raw 8 kHz PCM.
CMediaWave* Wave(TestCore& core, const std::vector<int16_t>& pcm) {
    // The block takes a length in bytes, two per sample: the 8000 samples of a one-second tone
    // become 16000.
    CSysByteBlock block;
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    return core.On([&] { return core.LoadWave(nullptr, &block); });
}

// A call sending PCMU to `peer`, its port open.
CCallPoolRTP* Call(TestCore& core, const UdpPeer& peer, int32_t id) {
    CCallPoolRTP* call = core.Create(id);
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and so cannot
    // stand in a function that returns the call.
    EXPECT_GT(core.Port(call), 0);
    core.Remote(call, peer, {{kCodecPCMU, 0}});
    // Remote media has reached the call's thread: what the peer sends from now on counts.
    core.Settle(call);
    return call;
}

// The decoded audio of what a peer received (u-law payloads), after draining it.
std::vector<int16_t> Heard(const UdpPeer& peer, std::vector<Bytes>* packets = nullptr) {
    std::vector<int16_t> pcm;
    Bytes one;
    // The loop ends at the first 50 ms without a packet, so a test steps the media thread first
    // and then reads everything that was sent.
    while (peer.ReceiveOne(one, 50)) {
        // The length is tested before the second byte is read. The mask drops the marker bit, so a
        // marked u-law packet (0x80) still counts as payload type 0. Other types, such as events,
        // would decode to noise and are passed over.
        if (one.size() <= 12 || (one[1] & 0x7F) != 0) continue;
        if (packets) packets->push_back(one);
        const std::vector<int16_t> d = MuLawDecode(one.data() + 12, one.size() - 12);
        pcm.insert(pcm.end(), d.begin(), d.end());
    }
    return pcm;
}

// Root mean square of the samples from `skip` on, which lets a caller leave out a start-up
// stretch. When nothing lies past `skip` the result is 0 instead of a division by zero.
double Rms(const std::vector<int16_t>& x, std::size_t skip = 0) {
    double sum = 0;
    for (std::size_t i = skip; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return x.size() > skip ? std::sqrt(sum / static_cast<double>(x.size() - skip)) : 0;
}

// Asks for zero steps before reading, so that the position is the one the play started at: the
// tests expect exactly 120 after a start at 125, which a single 10 ms step would already have
// moved.
int32_t Position(TestCore& core, CCallPoolRTP* call, CMediaWave* wave) {
    Steps(core, call, 0);
    return call->GetWavePosition(wave);
}

// ---- playback ----

TEST(WavePlay, StartPositionsLevelsAndCachedPackets) {
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    CCallPoolRTP* call = Call(core, peer, 1);
    CMediaWave* wave = Wave(core, testsig::Tone(8000, 500, 8000, 8000));  // 1 s
    ASSERT_NE(wave, nullptr);
    struct Start {
        int32_t ms;
        int32_t position;
    };
    // Expected starts for a wave of 1000 ms: 125 goes down to 120, on the 10 ms grid. 1010 is
    // still kept although it is past the last sample, while 1020, 5000 and the negative value
    // begin at 0.
    for (Start s :
         {Start{125, 120}, Start{0, 0}, Start{1010, 1010}, Start{1020, 0}, Start{5000, 0}, Start{-5, 0}}) {
        SCOPED_TRACE(s.ms);
        ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, call, false, s.ms); }));
        EXPECT_EQ(Position(core, call, wave), s.position);
        // Each play is stopped before the next start, so the position read in the next round
        // belongs to a new play.
        ASSERT_TRUE(core.On([&] { return core.StopPlayWave(wave, call); }));
    }
    // Level: stored clamped, measured as gain 1 + L/100 at the peer.
    struct Level {
        int32_t set;
        int32_t stored;
        double gain;
    };
    Steps(core, call, 40);  // the keep-alive stretch after remote media
    peer.Drain();
    for (Level l : {Level{0, 0, 1.0}, Level{-50, -50, 0.5}, Level{50, 50, 1.5}, Level{200, 100, 2.0},
                    Level{-100, -100, 0.0}}) {
        SCOPED_TRACE(l.set);
        ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, call, false, 0); }));
        ASSERT_TRUE(core.On([&] { return core.SetPlayWaveVolume(wave, call, l.set); }));
        Steps(core, call, 0);
        EXPECT_EQ(call->GetWaveLevel(wave), l.stored);
        // 40 steps are 400 ms, well inside the one-second wave, so the level is measured on the
        // tone alone and not on what follows its end.
        Steps(core, call, 40);
        const std::vector<int16_t> heard = Heard(peer);
        // 400 ms would be 3200 samples. 2400 leaves room for packets that fall outside the window.
        ASSERT_GE(heard.size(), 2400u);
        // A sine's RMS is its amplitude over the square root of two: at level 50 the amplitude is
        // 8000 * 1.5 = 12000 and the RMS about 8485. The cap is the largest 16-bit sample.
        const double expected = std::min(8000 * l.gain, 32767.0) / std::sqrt(2.0);
        // The first 160 samples, one packet, are left out. The fixed 30 is the whole tolerance at
        // level -100, where the expected value is 0 and a percentage of it would allow nothing.
        EXPECT_NEAR(Rms(heard, 160), expected, expected * 0.06 + 30);
        ASSERT_TRUE(core.On([&] { return core.StopPlayWave(wave, call); }));
    }
    // At level 0 the peer gets the wave's own cached packets.
    ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, call, false, 0); }));
    Steps(core, call, 20);
    std::vector<Bytes> packets;
    Heard(peer, &packets);
    // 20 steps are 200 ms, or ten packets of 20 ms. One may be missing.
    ASSERT_GE(packets.size(), 9u);
    const uint8_t* cached = nullptr;
    int32_t length = 0;
    ASSERT_TRUE(wave->PacketAt(kCodecPCMU, 40, &cached, &length));
    // The third packet starts at 2 * 20 = 40 ms, the position asked of the wave above.
    EXPECT_EQ(Payload(packets[2]), Bytes(cached, cached + length));
}

// Each case leaves the wave's uses in another way: by reaching the end, by releasing the call, or
// by a stop. After that the unload must free the wave exactly once and leave the store empty.
// `played` is the number of end-of-play callbacks the case should give.
TEST(WavePlay, UsesEndInOneReleaseWhateverHappened) {
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    const std::vector<int16_t> pcm = testsig::Tone(8000, 500, 400, 8000);  // 50 ms: 60 ms played
    struct Case {
        const char* what;
        std::function<void(CCallPoolRTP*, CMediaWave*)> run;
        std::size_t played;
    };
    const Case cases[] = {
        {"played twice on a call, then to its end",
         [&](CCallPoolRTP* call, CMediaWave* w) {
             core.On([&] { return core.PlayWave(w, call, false, 0) && core.PlayWave(w, call, false, 0); });
             // Ten steps are 100 ms, past the 60 ms the wave takes, so the play ends by itself.
             // Two starts on one call still give one callback.
             Steps(core, call, 10);
         },
         1},
        {"played twice, then the call released",
         [&](CCallPoolRTP* call, CMediaWave* w) {
             core.On([&] { return core.PlayWave(w, call, false, 0) && core.PlayWave(w, call, false, 0); });
             // Only 20 of the 60 ms have been played, so the call is released in the middle of the
             // play and no end is reported.
             Steps(core, call, 2);
             core.On([&] {
                 core.ReleaseCall(call);
                 return 0;
             });
         },
         0},
        {"stopped on every call",
         [&](CCallPoolRTP* call, CMediaWave* w) {
             // Looping, but stopped after 20 ms, before the first restart could be reported. The
             // stop names neither a wave nor a call and so covers every play.
             core.On([&] { return core.PlayWave(w, call, true, 0); });
             Steps(core, call, 2);
             core.On([&] { return core.StopPlayWave(nullptr, nullptr); });
         },
         0},
    };
    // Ids keep rising across the cases, because the call of an earlier case may still exist when
    // the next one is made.
    int32_t id = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The callback counts below are per case, so what the previous case left must go first.
        core.ClearCallbacks();
        CCallPoolRTP* call = Call(core, peer, id++);
        CMediaWave* wave = Wave(core, pcm);
        c.run(call, wave);
        // The unload either frees the wave at once and says so here, or leaves it to a later
        // "released" callback once the last use has ended.
        bool freed = true;
        core.On([&] {
            core.UnloadWave(wave, freed);
            return 0;
        });
        if (!freed) Steps(core, call, 2);
        EXPECT_TRUE(freed || core.WaitFor("released", 1));
        core.Settle(call);
        EXPECT_EQ(core.Callbacks("played").size(), c.played);
        // Exactly one of the two ways: an immediate free with no callback, or one callback without
        // an immediate free. A sum of 0 would be a leak, 2 a double release.
        EXPECT_EQ(core.Callbacks("released").size() + (freed ? 1u : 0u), 1u);
        EXPECT_EQ(core.On([&] { return core.GetMediaMain().GetWaveStore().GetCount(); }), 0u);
    }
}

TEST(WavePlay, LoopsReportEveryRestartAndUnloadWaitsForEveryPlay) {
    TestCore core(false);
    core.GetMediaMain().GetPool().SetProcessorLimit(2);
    ASSERT_TRUE(core.Start());
    UdpPeer peer, other;
    // A thread takes calls while it carries at most 200: the 202nd goes to a second one.
    std::vector<CCallPoolRTP*> filler;
    CCallPoolRTP* first = Call(core, peer, 1);
    // The first call and these 200 make 201; the last of them was still taken because the thread
    // then carried 200. The next call finds 201 and goes elsewhere.
    for (int i = 0; i < 200; ++i) filler.push_back(core.Create(100 + i));
    CCallPoolRTP* second = Call(core, other, 2);
    ASSERT_NE(core.On([&] { return first->GetThread(); }), core.On([&] { return second->GetThread(); }));
    CMediaWave* wave = Wave(core, testsig::Tone(8000, 700, 480, 8000));  // 60 ms
    // Both calls step past their keep-alive stretch and are drained before the wave starts, so the
    // first packets compared below are the wave's.
    Steps(core, first, 40);
    Steps(core, second, 40);
    peer.Drain();
    other.Drain();
    ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, first, true, 0); }));
    ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, second, false, 0); }));
    bool freed = true;
    core.On([&] {
        core.UnloadWave(wave, freed);
        return 0;
    });
    // Two plays on two threads still use the wave, so the unload has to wait for both.
    EXPECT_FALSE(freed);
    Steps(core, first, 20);
    Steps(core, second, 20);
    // Both threads sent the same cached bytes.
    std::vector<Bytes> a, b;
    Heard(peer, &a);
    Heard(other, &b);
    ASSERT_GE(a.size(), 3u);
    ASSERT_GE(b.size(), 3u);
    // Three packets of 20 ms are the whole 60 ms wave. Beyond them the looping call starts over
    // while the other has finished, so only these can be compared.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Payload(a[static_cast<std::size_t>(i)]), Payload(b[static_cast<std::size_t>(i)]));
    core.Settle(first);
    // The loop reported each restart; the other play ended once; nothing released yet.
    EXPECT_GE(core.Callbacks("played").size(), 4u);
    EXPECT_TRUE(core.Callbacks("released").empty());
    // The loop is the last use left, so stopping it is what lets the pending unload finish.
    ASSERT_TRUE(core.On([&] { return core.StopPlayWave(wave, first); }));
    ASSERT_TRUE(core.WaitFor("released", 1));
    // Settling before the count gives a second, wrong release the chance to show up.
    core.Settle(first);
    EXPECT_EQ(core.Callbacks("released").size(), 1u);
}

TEST(WavePlay, OptionZeroHoldsTheCallerOffThePipe) {
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("wave"));
    UdpPeer peer;
    CCallPoolRTP* call = Call(core, peer, 1);
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(call, ai.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));
    const int32_t port = core.On([&] { return call->GetPortRTP(); });
    // Captured by reference below, so sequence numbers and timestamps run on from one burst to the
    // next as in a single stream.
    uint16_t seq = 1;
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i, ++seq)
            peer.SendTo(rtptest::MakePacket(0, seq, seq * 160u, 0xCA11, false, MuLawTone(300, 160)),
                        Ip("127.0.0.1"), port);
        // Settled inside the helper, so a message count taken after it covers this burst.
        // Otherwise "nothing arrived" could merely mean "not read yet".
        core.Settle(call);
    };
    send(6);
    ASSERT_TRUE(ai.WaitMessages(6));
    CMediaWave* wave = Wave(core, testsig::Tone(8000, 500, 800, 8000));  // 100 ms
    ASSERT_TRUE(core.On([&] { return core.SetPlayWaveOption(call, 0); }));
    ASSERT_TRUE(core.On([&] { return core.PlayWave(wave, call, false, 0); }));
    Steps(core, call, 1);
    send(5);
    EXPECT_EQ(ai.Messages().size(), 6u) << "nothing reaches the pipe while the wave plays";
    // With the step before, 130 ms have passed, more than the 100 ms of the wave.
    Steps(core, call, 12);
    send(5);
    // 11 is the first six and the last five. The five sent during the wave are not part of the
    // sum.
    EXPECT_TRUE(ai.WaitMessages(11)) << "the caller is heard again once it ended";
}

// ---- recording ----

struct RecordSetup {
    TestCore core{false};
    UdpPeer caller;
    std::vector<CCallPoolRTP*> calls;
    // Kept across calls of Run: it numbers the packets and sets the phase of the tone, so a second
    // Run goes on where the first stopped.
    uint16_t seq = 1;

    // Calls that the caller sends a 1 kHz tone to while the host queues 440 Hz.
    void Make(int n) {
        // A failed ASSERT leaves only Make, not the test that called it. `calls` is then empty.
        ASSERT_TRUE(core.Start());
        for (int i = 0; i < n; ++i) calls.push_back(Call(core, caller, i + 1));
    }
    void Queue440(CCallPoolRTP* call, int ms) {
        // 8 samples per millisecond at 8 kHz: 1200 ms are 9600 samples.
        const std::vector<int16_t> pcm = testsig::Tone(8000, 440, ms * 8, 6000);
        CSysByteBlock block;
        block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
        ASSERT_TRUE(core.On([&] { return core.SendAudioPCM(call, block); }));
    }
    // 20 ms: one caller packet to every call, then two steps.
    void Run(int packets) {
        for (int p = 0; p < packets; ++p, ++seq) {
            // The start offset grows by one packet length each time, so the tone has no phase jump
            // at packet borders that would blur the measured frequency.
            const Bytes payload = MuLawTone(1000, 160, (seq - 1) * 160, 6000);
            for (CCallPoolRTP* call : calls)
                caller.SendTo(rtptest::MakePacket(0, seq, seq * 160u, 0xCA11, seq == 1, payload),
                              Ip("127.0.0.1"), core.On([&] { return call->GetPortRTP(); }));
            // The datagrams get a moment to arrive before the steps that should use them.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            // Stepping through the first call is enough, since the calls share its media thread
            // and advance together.
            Steps(core, calls[0], 2);
        }
        caller.Drain();
    }
};

Bytes FileBytes(const std::string& path) {
    return wavetest::ReadFile(path);
}

TEST(Recording, EveryTypeToFileAndMemoryHoldsBothSides) {
    RecordSetup s;
    // Two calls per type: the first half records to files, the second half to memory, with call
    // kRecordTypeCount + type matching the file of `type`.
    s.Make(2 * kRecordTypeCount);
    wavetest::TempDir dir;
    for (int32_t type = 0; type < kRecordTypeCount; ++type) {
        const std::string path = dir.File("rec" + std::to_string(type) + ".wav");
        ASSERT_TRUE(
            s.core.On([&] { return s.core.StartRecording(path.c_str(), s.calls[type], 4800, type); }));
        ASSERT_TRUE(
            s.core.On([&] { return s.core.StartRecording("", s.calls[kRecordTypeCount + type], 0, type); }));
    }
    // 1200 ms of local audio, as long as the 60 packets of 20 ms from the caller, so both sides
    // have sound for the whole recording.
    for (CCallPoolRTP* call : s.calls) s.Queue440(call, 1200);
    s.Run(60);
    // The calls are stopped in order, so the memory images arrive in the order of their types and
    // can be indexed by type below. File recordings deliver no image.
    for (CCallPoolRTP* call : s.calls) ASSERT_TRUE(s.core.On([&] { return s.core.StopRecording(call); }));
    const std::vector<Bytes> images = s.core.Images();
    ASSERT_EQ(images.size(), static_cast<std::size_t>(kRecordTypeCount));
    for (int32_t type = 0; type < kRecordTypeCount; ++type) {
        SCOPED_TRACE(type);
        const CWaveFormatREC& f = WaveFormatREC(type);
        const std::string path = dir.File("rec" + std::to_string(type) + ".wav");
        const std::string imagePath = dir.File("image" + std::to_string(type) + ".wav");
        wavetest::WriteFile(imagePath, images[static_cast<std::size_t>(type)]);
        for (const std::string& p : {path, imagePath}) {
            SCOPED_TRACE(p);
            const wavetest::SndRead r = wavetest::ReadWithSndfile(p);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.info.samplerate, static_cast<int>(f.sampleRate));
            EXPECT_EQ(r.info.channels, f.channels);
            // 120 steps of 10 ms, each side advancing together, and what the stop drained.
            EXPECT_GE(r.info.frames, static_cast<sf_count_t>(f.sampleRate * 12 / 10));
            EXPECT_LE(r.info.frames, static_cast<sf_count_t>(f.sampleRate * 124 / 100));
            EXPECT_EQ(r.info.frames % (f.sampleRate / 100), 0) << "whole 10 ms blocks";
            const Bytes b = wavetest::ReadFile(p);
            // The last four bytes of the 46-byte header hold the length of the audio data, and
            // nothing may follow that data.
            EXPECT_EQ(wavetest::Le32(b, 42), b.size() - 46);
            std::vector<int16_t> left, right;
            // Steps frame by frame. With one channel the second index equals the first, so both
            // vectors hold the same mix.
            for (std::size_t i = 0; i < r.samples.size(); i += f.channels) {
                left.push_back(r.samples[i]);
                right.push_back(r.samples[i + f.channels - 1]);
            }
            // A fifth of a second, 1600 frames at 8 kHz, is left out of the measurements as
            // start-up.
            const std::size_t skip = f.sampleRate / 5;
            const int rate = static_cast<int>(f.sampleRate);
            if (f.channels == 2) {
                EXPECT_NEAR(testsig::DominantHz(left, rate, 300, 1200, skip), 440, 5) << "local on the left";
                EXPECT_NEAR(testsig::DominantHz(right, rate, 300, 1200, skip), 1000, 5)
                    << "remote on the right";
            } else {
                EXPECT_GT(Rms(left, skip), 2000) << "both sides mixed";
                // The mix is searched in two narrow bands, each holding only one of the tones, so
                // a loud side cannot hide a missing one.
                EXPECT_NEAR(testsig::DominantHz(left, rate, 900, 1100, skip), 1000, 5);
                EXPECT_NEAR(testsig::DominantHz(left, rate, 400, 480, skip), 440, 5);
            }
        }
    }
    // sox reads each channel of a stereo file the same way.
    ASSERT_TRUE(wavetest::Have("sox"));
    for (int32_t type : {1, 3, 5, 9, 13}) {
        const std::string path = dir.File("rec" + std::to_string(type) + ".wav");
        // The remix picks the second channel. For a file without one sox fails, and the frequency
        // line is missing from its output.
        const std::string out = wavetest::Run("sox '" + path + "' -n remix 2 stat");
        EXPECT_NE(out.find("Rough   frequency:"), std::string::npos) << out;
    }
}

TEST(Recording, EdgesOfAFileAndOfAMemoryRecording) {
    RecordSetup s;
    s.Make(3);
    wavetest::TempDir dir;
    const std::string path = dir.File("type9.wav");
    // Type 9 runs at 16 kHz: each step is 320 bytes per side.
    ASSERT_TRUE(s.core.On([&] { return s.core.StartRecording(path.c_str(), s.calls[0], 960, 9); }));
    // An odd number of steps of mono u-law in memory keeps every sample.
    ASSERT_TRUE(s.core.On([&] { return s.core.StartRecording("", s.calls[1], 0, 2); }));
    // A memory recording stopped before any step delivers nothing.
    ASSERT_TRUE(s.core.On([&] { return s.core.StartRecording("", s.calls[2], 0, 0); }));
    EXPECT_TRUE(s.core.On([&] { return s.core.StopRecording(s.calls[2]); }));
    EXPECT_TRUE(s.core.Callbacks("recorded").empty());
    EXPECT_FALSE(s.core.On([&] { return s.core.PauseRecording(true, s.calls[1]); }))
        << "memory does not pause";
    EXPECT_FALSE(s.core.On([&] { return s.core.PauseRecording(true, s.calls[2]); })) << "not recording";
    // The steps move every call on the thread, so the memory recording on the second call advances
    // as well, also while the first is paused.
    Steps(s.core, s.calls[0], 7);
    EXPECT_TRUE(s.core.On([&] { return s.core.PauseRecording(true, s.calls[0]); }));
    Steps(s.core, s.calls[0], 5);
    EXPECT_TRUE(s.core.On([&] { return s.core.PauseRecording(false, s.calls[0]); }));
    Steps(s.core, s.calls[0], 2);
    // Released with its recording: the image arrives before ReleaseCall returns.
    const std::size_t before = s.core.On([&] {
        s.core.ReleaseCall(s.calls[1]);
        return s.core.Images().size();
    });
    EXPECT_EQ(before, 1u);
    EXPECT_TRUE(s.core.On([&] { return s.core.StopRecording(s.calls[0]); }));
    EXPECT_FALSE(s.core.On([&] { return s.core.StopRecording(nullptr); }));
    const Bytes file = FileBytes(path);
    // 7 steps before the pause and 2 after it make 9, each with 320 bytes for either side, 640
    // together. The 5 paused ones leave no gap of silence either.
    EXPECT_EQ(file.size(), 46u + 9u * 640u) << "paused steps record nothing";
    const Bytes image = s.core.Images()[0];
    // The second call was not paused: 7 + 5 + 2 = 14 steps of 80 u-law bytes.
    EXPECT_EQ(wavetest::Le32(image, 42), 14u * 80u);
    EXPECT_EQ(image.size(), 46u + 14u * 80u);
    // A file of another type is not appended to.
    EXPECT_FALSE(s.core.On([&] { return s.core.StartRecording(path.c_str(), s.calls[0], 960, 0); }));
    EXPECT_EQ(s.core.On([&] { return s.core.GetLastErrorMedia(); }), 206);
    // The refused start must leave the existing file byte for byte as it was.
    EXPECT_EQ(FileBytes(path), file);
}

TEST(Recording, TheAiIsHeardOnTheLocalSide) {
    RecordSetup s;
    s.Make(1);
    AiPeer ai(PipeName("rec"));
    CCallPoolRTP* call = s.calls[0];
    ASSERT_TRUE(s.core.On([&] { return s.core.ConnectCallPipe(call, ai.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));
    ASSERT_TRUE(s.core.On([&] { return s.core.StartRecording("", call, 0, 1); }));
    // The AI answers in the call's codec: passed through, decoded only for the recorder.
    for (int i = 0; i < 50; ++i) {
        ai.Send(rtptest::MakePacket(0, static_cast<uint16_t>(i + 1), static_cast<uint32_t>(i) * 160u, 0xA1,
                                    i == 0, MuLawTone(440, 160, i * 160, 6000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Two steps of 10 ms use up one 20 ms packet, so the AI's audio neither piles up nor runs
        // dry.
        Steps(s.core, call, 2);
    }
    ASSERT_TRUE(s.core.On([&] { return s.core.StopRecording(call); }));
    ASSERT_EQ(s.core.Images().size(), 1u);
    std::vector<int16_t> left;
    const Bytes image = s.core.Images()[0];
    // Frames are four bytes, the left sample first, and start behind the 46-byte header. The bound
    // keeps the loop to whole frames.
    for (std::size_t at = 46; at + 3 < image.size(); at += 4)
        left.push_back(static_cast<int16_t>(wavetest::Le16(image, at)));
    EXPECT_GT(Rms(left, 1600), 2000);
    EXPECT_NEAR(testsig::DominantHz(left, 8000, 300, 600, 1600), 440, 5);
}

TEST(Recording, AFailedWriteIsReportedOnceAndTheFileStaysValid) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "forks a process that has threads running";
#endif
    wavetest::TempDir dir;
    const std::string path = dir.File("limited.wav");
    // The engine in a child whose files may not pass 46 + 3200 bytes.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{46 + 3200, 46 + 3200};
        setrlimit(RLIMIT_FSIZE, &limit);
        int rc = 0;
        {
            RecordSetup s;
            s.Make(1);
            if (!s.core.On([&] { return s.core.StartRecording(path.c_str(), s.calls[0], 960, 0); })) rc = 2;
            Steps(s.core, s.calls[0], 60);
            s.core.On([&] { return s.core.StopRecording(s.calls[0]); });
            s.core.Settle(s.calls[0]);
            const auto events = s.core.Callbacks("event");
            // The parent sees only the exit status, so results travel as numbers: 2 when the
            // recording did not start, 3 when there was not exactly one event 210 for this call.
            if (events.size() != 1 || events[0].code != 210 || events[0].call != s.calls[0]) rc = 3;
        }
        // _exit instead of a return: the child must not run the rest of the test, nor the
        // destructor of the temporary directory, whose file the parent still has to read.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A write past the limit raises SIGXFSZ, which ends a process by default. A normal exit shows
    // that the write failed with an error instead.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "one media event 210 for the failure";
    const Bytes b = FileBytes(path);
    ASSERT_EQ(b.size(), 46u + 3200u);
    // The header counts only the 3200 bytes that reached the disk, which keeps the cut file
    // readable.
    EXPECT_EQ(wavetest::Le32(b, 42), 3200u);
    EXPECT_TRUE(wavetest::ReadWithSndfile(path).ok);
}

// ---- forking ----

struct ForkSetup {
    TestCore core{false};
    UdpPeer caller, stream0, stream1;
    CCallPoolRTP* a = nullptr;
    CCallPoolRTP* b = nullptr;
    int32_t aPort = 0;

    // Links a caller's call `a` to a leg `b` with two streams: stream 0 carries what `a` sends to
    // its caller, stream 1 what the caller sends. The streams have different telephone-event
    // types, 101 and 96, so a test can tell whose number was used.
    void Make(std::pair<int, int> target0, std::pair<int, int> target1) {
        ASSERT_TRUE(core.Start());
        a = Call(core, caller, 1);
        aPort = core.On([&] { return a->GetPortRTP(); });
        b = core.Create(2, true);
        EXPECT_GT(core.Port(b), 0);
        ASSERT_TRUE(core.On([&] { return core.LinkCalls(a, b); }));
        core.Remote(b, stream0, {target0}, 101, 0);
        core.Remote(b, stream1, {target1}, 96, 1);
        core.Settle(a);
    }
    void FromCaller(const Bytes& packet) { caller.SendTo(packet, Ip("127.0.0.1"), aPort); }
};

TEST(Forking, EachDirectionReachesItsStreamPassedOrTranscoded) {
    ForkSetup s;
    s.Make({kCodecPCMU, 0}, {kCodecG722, 9});
    std::vector<Bytes> sent;
    for (uint16_t seq = 1; seq <= 8; ++seq) {
        sent.push_back(rtptest::MakePacket(0, seq, 1000u + seq * 160u, 0xCA11, seq == 1,
                                           MuLawTone(1000, 160, seq * 160)));
        s.FromCaller(sent.back());
    }
    s.core.Settle(s.a);
    // The caller's PCMU became G.722 on stream 1, sequence and timestamp kept.
    const std::vector<Bytes> got = s.stream1.Receive(8, 500);
    // Half of the packets are enough, because each one is checked by itself: the timestamp must
    // follow from its own sequence number.
    ASSERT_GE(got.size(), 4u);
    for (const Bytes& p : got) {
        EXPECT_EQ(p[1] & 0x7F, 9);
        // G.722 at 64 kbit/s needs 160 bytes for 20 ms, as u-law does, and its RTP clock is 8 kHz
        // too, so the timestamps can be kept.
        EXPECT_EQ(p.size(), 12u + 160u);
        EXPECT_EQ(rtptest::Timestamp(p), 1000u + rtptest::Seq(p) * 160u);
        EXPECT_EQ(rtptest::Ssrc(p), 0xCA11u);
    }
    // What A sends (its PCM queue) passes unchanged to stream 0.
    const std::vector<int16_t> pcm = testsig::Tone(8000, 440, 1600, 6000);
    CSysByteBlock block;
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    ASSERT_TRUE(s.core.On([&] { return s.core.SendAudioPCM(s.a, block); }));
    // The queue holds 200 ms and 40 steps are 400, so all of it has been sent before the two sides
    // are compared.
    Steps(s.core, s.a, 40);
    std::vector<Bytes> toCaller;
    Heard(s.caller, &toCaller);
    // As many packets as the caller got are expected on stream 0, with the same payloads in the
    // same order.
    const std::vector<Bytes> forked = s.stream0.Receive(toCaller.size(), 300);
    ASSERT_FALSE(toCaller.empty());
    ASSERT_EQ(forked.size(), toCaller.size());
    for (std::size_t i = 0; i < forked.size(); ++i) EXPECT_EQ(Payload(forked[i]), Payload(toCaller[i]));
    // A digit stays an event, with the leg's telephone-event type for that stream.
    s.FromCaller(EventPacket(5, 20, 9000));
    s.core.Settle(s.a);
    Bytes event;
    bool found = false;
    // Transcoded audio may still be waiting on this socket, so packets are passed over until one
    // has the event type or none comes for 200 ms.
    while (s.stream1.ReceiveOne(event, 200))
        if ((event[1] & 0x7F) == 96) {
            found = true;
            break;
        }
    ASSERT_TRUE(found);
    // The first byte after the 12-byte header is the event number, here the digit sent.
    EXPECT_EQ(event[12], 5);
    // A packet of no negotiated codec and a short datagram are not forked.
    s.FromCaller(rtptest::MakePacket(77, 30, 1, 0xCA11, false, Bytes(160, 0x55)));
    s.FromCaller(Bytes(7, 0x80));
    s.core.Settle(s.a);
    Bytes none;
    EXPECT_FALSE(s.stream1.ReceiveOne(none, 100));
}

TEST(Forking, CallValuesBlankTheirDirectionsWithTheTargetsSilence) {
    struct Case {
        int32_t value;
        bool blank0, blank1;
    };
    // Both targets differ from the caller's u-law, so blanking has to use the target codec's own
    // silence: the u-law silence byte 0xFF decodes as A-law to a value far from 0.
    for (auto target : {std::pair<int, int>{kCodecPCMA, 8}, std::pair<int, int>{kCodecG722, 9}}) {
        for (Case c :
             {Case{-1, false, false}, Case{0, true, false}, Case{1, false, true}, Case{2, true, true}}) {
            SCOPED_TRACE(testing::Message() << "target " << target.first << " value " << c.value);
            ForkSetup s;
            // The same codec on both streams lets one decoding helper measure either of them.
            s.Make(target, target);
            ASSERT_TRUE(s.core.On([&] { return s.core.SetCallValue(s.a, c.value); }));
            const std::vector<int16_t> pcm = testsig::Tone(8000, 440, 1600, 6000);
            CSysByteBlock block;
            block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
            ASSERT_TRUE(s.core.On([&] { return s.core.SendAudioPCM(s.a, block); }));
            for (uint16_t seq = 1; seq <= 10; ++seq) {
                s.FromCaller(rtptest::MakePacket(0, seq, seq * 160u, 0xCA11, seq == 1,
                                                 MuLawTone(1000, 160, seq * 160)));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                Steps(s.core, s.a, 2);
            }
            auto energy = [&](const UdpPeer& peer) {
                // A new decoder for each stream, since G.722 carries state from packet to packet.
                CCodecSet codecs;
                codecs.Create();
                std::vector<int16_t> all;
                Bytes p;
                while (peer.ReceiveOne(p, 100)) {
                    int16_t out[1920];
                    int32_t n = 0;
                    if (p.size() > 12 &&
                        codecs.Decode(target.first, p.data() + 12, static_cast<int32_t>(p.size() - 12), out,
                                      static_cast<int32_t>(sizeof out), &n))
                        all.insert(all.end(), out, out + n / 2);
                }
                codecs.Destroy();
                // The first third is left out, so a decoder still settling does not count as
                // sound.
                return Rms(all, all.size() / 3);
            };
            const double e1 = energy(s.stream1);  // direction 0, from the caller
            const double e0 = energy(s.stream0);  // direction 1, toward the caller
            // The numbers cross over: direction 0 arrives on stream 1, so `blank0` is judged by
            // `e1` and `blank1` by `e0`. Value 0 therefore silences stream 1 and leaves stream 0
            // with its tone.
            if (c.blank0)
                EXPECT_LT(e1, 20);
            else
                EXPECT_GT(e1, 1000);
            if (c.blank1)
                EXPECT_LT(e0, 20);
            else
                EXPECT_GT(e0, 1000);
        }
    }
}

}  // namespace
