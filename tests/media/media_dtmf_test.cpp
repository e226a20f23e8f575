// DTMF in band: our tones against spandsp's receiver, our detector against spandsp's
// generator, sox-made pairs and speech, its block rules and delay line, and both through
// a call: tones paced from the call's 10 ms steps, digits reported as kind 2.
#include <gtest/gtest.h>
#include <spandsp.h>

#include <cmath>
#include <string>

#include "media/dtmf_detect.h"
#include "media/dtmf_tone.h"
#include "tests/interop/child_process.h"
#include "tests/media/audio_signals.h"
#include "tests/media/media_engine_fixture.h"

namespace {

using namespace enginetest;
using rtptest::MakePacket;

// The order matters: a character's position is its event number, so '*' stands at 10 and '#' at
// 11, as EventOf and CharOf have it.
constexpr const char* kDigits = "0123456789*#";

// Takes only the characters of kDigits and checks nothing: 'A' would come out as 17.
int EventOf(char c) {
    return c == '*' ? 10 : c == '#' ? 11 : c - '0';
}
// The inverse of EventOf for 0 to 11. A larger event still gives a character, 12 for instance '<',
// so an unwanted report shows up in a compared string instead of vanishing.
char CharOf(int event) {
    return event == 10 ? '*' : event == 11 ? '#' : static_cast<char>('0' + event);
}

// Signal power at one frequency by the Goertzel recursion, for 8000 Hz samples. The result is not
// scaled by length and grows with it, so compare only values taken over the same samples.
double Power(const std::vector<int16_t>& x, double hz) {
    const double c = 2 * std::cos(2 * M_PI * hz / 8000);
    double s1 = 0, s2 = 0;
    for (int16_t v : x) {
        const double s = v + c * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // The squared magnitude follows from the last two states alone; no complex arithmetic is
    // needed.
    return s1 * s1 + s2 * s2 - c * s1 * s2;
}

// A refused event fails the test but does not stop it: the caller then goes on with whatever the
// buffer holds, which starts as zeros.
std::vector<int16_t> OurTone(int event) {
    std::vector<int16_t> tone(CGenInBandDTMF::kToneSamples);
    EXPECT_TRUE(CGenInBandDTMF::MakeToneDTMF(event, tone.data()));
    return tone;
}

// With no callback given, spandsp collects the digits it hears, and they are fetched in one go
// after all the samples went in.
std::string SpandspHears(const std::vector<int16_t>& pcm) {
    dtmf_rx_state_t* rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    dtmf_rx(rx, pcm.data(), static_cast<int>(pcm.size()));
    char digits[128] = {};
    // One byte less than the buffer, so the text stays terminated.
    dtmf_rx_get(rx, digits, sizeof digits - 1);
    dtmf_rx_free(rx);
    return digits;
}

std::vector<int16_t> SpandspSays(const char* digits) {
    dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
    // Key presses of 100 ms with 100 ms between them, as phones send them.
    dtmf_tx_set_timing(tx, 100, 100);
    // A length of -1 makes spandsp take the string up to its terminator.
    dtmf_tx_put(tx, digits, -1);
    std::vector<int16_t> out;
    int16_t buf[160];
    // The generator returns how many samples it wrote, which may be less than a full buffer, and 0
    // once the digits are used up.
    for (int n; (n = dtmf_tx(tx, buf, 160)) > 0;) out.insert(out.end(), buf, buf + n);
    dtmf_tx_free(tx);
    // 200 ms of silence at the end, so the detector still gets whole blocks after the last key.
    out.resize(out.size() + 1600, 0);
    return out;
}

// 8000 Hz PCM through the detector, 10 ms at a time.
struct Detected {
    std::string digits;
    std::vector<std::vector<int16_t>> out;  // per step; empty: no delayed frame
};

// Each call uses a new detector, so blocks count from the first sample of `pcm`. Samples after the
// last full 80 are not fed: of 250 samples, three frames go in and 10 are left out.
Detected Detect(const std::vector<int16_t>& pcm) {
    CDetectInBandDTMF detector;
    Detected d;
    for (std::size_t at = 0; at + 80 <= pcm.size(); at += 80) {
        CAudioPacketPCM frame;
        // The length is in bytes: 80 samples of 16 bits.
        frame.SetPcm8k(pcm.data() + at, 160);
        CAudioPacketPCM delayed;
        // Reset for each step, because 0 is a valid digit and only a negative value can mean that
        // nothing was reported.
        int32_t digit = -1;
        const bool out = detector.Step(&frame, delayed, digit);
        if (digit >= 0) d.digits += CharOf(digit);
        const int16_t* p = nullptr;
        int32_t bytes = 0, rate = -1;
        // Both branches add an entry, so an index into `out` is also the number of the step.
        if (out && delayed.GetPcmNative(&p, &bytes, &rate))
            d.out.emplace_back(p, p + bytes / 2);
        else
            d.out.emplace_back();
    }
    return d;
}

// 8 samples per millisecond at 8000 Hz: 40 ms are 320 samples.
std::vector<int16_t> Silence(int ms) {
    return std::vector<int16_t>(static_cast<std::size_t>(ms) * 8, 0);
}
void Append(std::vector<int16_t>& to, const std::vector<int16_t>& more) {
    to.insert(to.end(), more.begin(), more.end());
}
// A key held for `ms`: the digit's two frequencies at our generator's level, unbroken.
std::vector<int16_t> ToneFor(int event, int ms) {
    int32_t low = 0, high = 0;
    EXPECT_TRUE(CGenInBandDTMF::ToneFrequenciesDTMF(event, low, high));
    std::vector<int16_t> out(static_cast<std::size_t>(ms) * 8);
    // Each sine peaks at 8000, so the sum stays within 16000 and fits 16 bits. The phase runs on
    // from the index over the whole key, with no jump at frame borders.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int16_t>(8000 * (std::sin(2 * M_PI * low * double(i) / 8000) +
                                              std::sin(2 * M_PI * high * double(i) / 8000)));
    return out;
}

TEST(DtmfTones, EachDigitIsItsTwoFrequencies) {
    for (int event = 0; event <= 11; ++event) {
        const auto tone = OurTone(event);
        int32_t low = 0, high = 0;
        ASSERT_TRUE(CGenInBandDTMF::ToneFrequenciesDTMF(event, low, high));
        // The weaker of the two is the measure, so a tone with one strong and one missing
        // frequency fails.
        const double wanted = std::min(Power(tone, low), Power(tone, high));
        // All eight DTMF frequencies, with 1633 Hz among them although no digit from 0 to 11 uses
        // it. A factor of 100 in power is 20 dB.
        for (double other : {697.0, 770.0, 852.0, 941.0, 1209.0, 1336.0, 1477.0, 1633.0}) {
            if (other != low && other != high) {
                EXPECT_GT(wanted, 100 * Power(tone, other)) << event << " " << other;
            }
        }
        // Every sample is a multiple of 256: the low byte carries nothing.
        for (int16_t s : tone) EXPECT_EQ(s & 0xFF, 0);
    }
    int16_t tone[CGenInBandDTMF::kToneSamples];
    for (int event : {12, 13, 14, 15, 16, -1, 17})
        EXPECT_FALSE(CGenInBandDTMF::MakeToneDTMF(event, tone)) << event;
}

TEST(DtmfTones, SpandspHearsOurDigits) {
    std::vector<int16_t> pcm;
    for (const char* c = kDigits; *c; ++c) {
        Append(pcm, OurTone(EventOf(*c)));
        Append(pcm, Silence(100));
    }
    EXPECT_EQ(SpandspHears(pcm), kDigits);
}

TEST(DtmfDetect, SpandspsDigitsAreReportedOnceEachAndNeverAToD) {
    EXPECT_EQ(Detect(SpandspSays(kDigits)).digits, kDigits);
    EXPECT_EQ(Detect(SpandspSays("1A2B3C4D")).digits, "1234");
}

TEST(DtmfDetect, SoxMadePairs) {
    if (!testsig::HaveProgram("sox")) FAIL() << "sox is missing (scripts/bootstrap installs it)";
    struct Case {
        int low, high;
        const char* expect;
    };
    for (const Case& c : {Case{770, 1336, "5"}, Case{941, 1477, "#"}, Case{697, 1633, ""}}) {
        char path[] = "/tmp/kez_dtmf_XXXXXX";
        // mkstemp fills in the X's of `path`, which is why it is a writable array made anew for
        // each case. The descriptor is closed at once because sox opens the file by name.
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        close(fd);
        // synth puts each sine on its own channel, remix mixes them into one, and gain sets the
        // peak to -6 dB. The padding makes 0.1 + 0.3 + 0.3 = 0.7 s, or 5600 samples.
        const std::string cmd = "sox -n -r 8000 -b 16 -e signed-integer -c 1 -t raw " + std::string(path) +
                                " synth 0.3 sine " + std::to_string(c.low) + " sine " +
                                std::to_string(c.high) + " remix - gain -n -6 pad 0.1 0.3";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        FILE* f = std::fopen(path, "rb");
        ASSERT_NE(f, nullptr);
        std::vector<int16_t> pcm(8000);
        // fread counts elements of two bytes, so its result is the number of samples and cuts the
        // vector to what was read.
        pcm.resize(std::fread(pcm.data(), 2, pcm.size(), f));
        std::fclose(f);
        unlink(path);
        ASSERT_GT(pcm.size(), 5000u);
        EXPECT_EQ(Detect(pcm).digits, c.expect) << c.low << "+" << c.high;
    }
}

TEST(DtmfDetect, SpeechIsNoDigit) {
    const auto speech = testsig::Speech(8000);
    // Without this check a missing program would let the test pass on no audio at all.
    if (speech.empty()) FAIL() << "espeak-ng or sox is missing (scripts/bootstrap installs them)";
    EXPECT_EQ(Detect(speech).digits, "");
}

// A digit counts when two 40 ms blocks in a row carry it; a held key counts once.
TEST(DtmfDetect, BlockRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, int>> parts;  // (event or -1 for silence, ms)
        const char* expect;
    };
    // Each press starts at a multiple of 40 ms, on a block border. The second "2" starts at 40 +
    // 120 + 200 = 360 ms, so an 80 ms press fills exactly two blocks and a 40 ms press just one.
    const Case cases[] = {
        {"one block", {{5, 40}, {-1, 200}}, ""},
        {"two blocks", {{5, 80}, {-1, 200}}, "5"},
        {"a 300 ms press", {{5, 300}, {-1, 200}}, "5"},
        {"from the first frame on", {{9, 120}, {-1, 100}}, "9"},
        {"pressed again after a pause", {{-1, 40}, {2, 120}, {-1, 200}, {2, 120}, {-1, 200}}, "22"},
        {"two keys", {{-1, 40}, {1, 120}, {-1, 80}, {3, 120}, {-1, 80}}, "13"},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> pcm;
        for (auto [event, ms] : c.parts) Append(pcm, event < 0 ? Silence(ms) : ToneFor(event, ms));
        EXPECT_EQ(Detect(pcm).digits, c.expect) << c.name;
    }
}

// Frames leave the detector 40 ms late, and the frames of a block that carried a tone
// leave as silence: the recorder never hears the tones.
TEST(DtmfDetect, FramesLeaveFortyMillisecondsLateWithTonesSilenced) {
    std::vector<int16_t> pcm = testsig::Tone(8000, 400, 3200, 5000);  // 400 ms of a plain tone
    // The first tone fills frames 0 to 39, so the key takes frames 40 to 47, which are two whole
    // blocks.
    Append(pcm, ToneFor(4, 80));
    Append(pcm, testsig::Tone(8000, 400, 1600, 5000));
    const Detected d = Detect(pcm);
    EXPECT_EQ(d.digits, "4");
    ASSERT_EQ(d.out.size(), pcm.size() / 80);
    for (std::size_t k = 0; k < d.out.size(); ++k) {
        ASSERT_EQ(d.out[k].size(), 80u) << k;
        // The first four steps have no earlier input to give out, yet they deliver full frames of
        // zeros rather than no frame.
        const bool first40 = k < 4;
        // Four frames of delay move the key's frames 40-47 to steps 44-51.
        const bool toneBlock = k >= 44 && k < 52;  // frames 40-47 carried the digit
        if (first40 || toneBlock) {
            EXPECT_EQ(d.out[k], std::vector<int16_t>(80, 0)) << "frame " << k;
        } else {
            // Step k must return input frame k - 4 sample for sample: step 52 gives samples 3840
            // to 3919, the first after the key.
            const std::vector<int16_t> in(pcm.begin() + static_cast<long>((k - 4) * 80),
                                          pcm.begin() + static_cast<long>((k - 3) * 80));
            EXPECT_EQ(d.out[k], in) << "frame " << k;
        }
    }
}

// ---- through a call ----

TEST(DtmfCall, TonesLeaveOnePacketPerPacketDurationAndHoldThePipeOff) {
    // No clock thread runs, so media time moves only through Steps and the packet counts below do
    // not depend on timing.
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    AiPeer ai(PipeName("dtmf"));
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(1);
    core.Port(call);
    core.Remote(call, peer, {{kCodecPCMU, 0}});
    ASSERT_TRUE(core.On([&] { return core.ConnectCallPipe(call, ai.Name().c_str()); }));
    ASSERT_TRUE(KezTest::Eventually([&] { return ai.Connected(); }));
    Steps(core, call, 40);  // the keep-alive silence
    peer.Drain();

    ASSERT_TRUE(core.On([&] { return core.SendDigitDTMF(true, call, 5); }));
    Steps(core, call, 1);
    EXPECT_EQ(peer.Receive(10, 100).size(), 1u) << "the first packet leaves at the next step";
    // The AI peer's audio does not interleave with the tone.
    for (uint16_t i = 0; i < 3; ++i) ai.Send(MakePacket(0, i, 160u * i, 9, false, MuLawTone(300, 160)));
    // Lets the AI packets reach the media thread before the next steps; otherwise the count could
    // pass just because they came late.
    core.Settle(call);
    Steps(core, call, 2);
    EXPECT_EQ(peer.Receive(10, 100).size(), 1u) << "one packet per 20 ms of steps";
    Steps(core, call, 20);
    // 200 ms of steps is more than the 80 ms of tone still due, so held AI audio sent late would
    // raise this count.
    const auto rest = peer.Receive(10, 200);
    EXPECT_EQ(rest.size(), 4u) << "120 ms of tone in six 20 ms packets";
    ai.Send(MakePacket(0, 9, 1600, 9, false, MuLawTone(300, 160)));
    // No step is run here: the AI packet goes out on arrival, not on a tick.
    core.Settle(call);
    EXPECT_EQ(peer.Receive(10, 200).size(), 1u) << "after the tone the AI peer is heard again";
}

TEST(DtmfCall, OurToneOnTheWireIsTheDigitForSpandsp) {
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(1);
    core.Port(call);
    core.Remote(call, peer, {{kCodecPCMU, 0}});
    Steps(core, call, 40);
    peer.Drain();
    // All three digits are handed over before any step runs, so they have to queue behind one
    // another.
    for (int digit : {5, 10, 0}) ASSERT_TRUE(core.On([&] { return core.SendDigitDTMF(true, call, digit); }));
    Steps(core, call, 40);
    const auto packets = peer.Receive(20, 200);
    // Three digits of six 20 ms packets each; the 40 steps cover 400 ms, enough for the 360 ms of
    // tone.
    ASSERT_EQ(packets.size(), 18u);
    std::vector<int16_t> pcm;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(rtptest::PayloadType(packets[i]), 0);
        // The timestamps must also run on from one digit to the next, not just within one.
        if (i > 0) {
            EXPECT_EQ(rtptest::Timestamp(packets[i]), rtptest::Timestamp(packets[i - 1]) + 160u);
        }
        const auto part = MuLawDecode(packets[i].data() + 12, packets[i].size() - 12);
        Append(pcm, part);
        // The digits leave back to back: silence between them shows spandsp three presses.
        if (i % 6 == 5) Append(pcm, Silence(60));
    }
    EXPECT_EQ(SpandspHears(pcm), "5*0");
    // Events without tones send nothing.
    ASSERT_TRUE(core.On([&] { return core.SendDigitDTMF(true, call, 13); }));
    // The request for event 13 is accepted, so only the lack of packets shows that it has no tone.
    Steps(core, call, 20);
    EXPECT_TRUE(peer.Receive(5, 100).empty());
}

// A tone pair from the caller is reported once as kind 2, also while the caller is muted
// toward the pipe (detection still hears the caller).
TEST(DtmfCall, TheCallersTonesAreReportedAsKindTwo) {
    TestCore core(false);
    ASSERT_TRUE(core.Start());
    UdpPeer peer;
    CCallPoolRTP* call = core.Create(4);
    const int32_t port = core.Port(call);
    core.Remote(call, peer, {{kCodecPCMU, 0}});
    core.On([&] {
        core.DetectInBandDTMF(call, true);
        core.SetMuteRTP(call, false, true);
        return 0;
    });
    // 60 + 200 + 200 ms make 23 packets of 20 ms. A 200 ms key covers at least four whole 40 ms
    // blocks wherever the block borders fall.
    std::vector<int16_t> pcm = Silence(60);
    Append(pcm, ToneFor(8, 200));
    Append(pcm, Silence(200));
    Steps(core, call, 2);
    for (std::size_t i = 0; i + 160 <= pcm.size(); i += 160) {
        Bytes payload(160);
        // The u-law table is indexed by the 14-bit two's complement value: a sample of -8 gives
        // -2, masked to 0x3FFE.
        for (std::size_t k = 0; k < 160; ++k)
            payload[k] = kMuLawEncodeTable[static_cast<uint32_t>(pcm[i + k] / 4) & 0x3FFF];
        peer.SendTo(
            MakePacket(0, static_cast<uint16_t>(i / 160), static_cast<uint32_t>(i), 3, i == 0, payload),
            Ip("127.0.0.1"), port);
        // The datagram is handled first, then two 10 ms steps match its 20 ms of audio, so input
        // and media time keep the same pace.
        core.Settle(call);
        Steps(core, call, 2);
    }
    // 600 ms more, so that audio still buffered passes the detector before the callbacks are
    // counted.
    Steps(core, call, 60);
    core.Settle(call);
    const auto digits = core.Callbacks("digit");
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0].code, 8);
    // Digits that come as telephone-event packets are reported with kind 0, so this value tells
    // the two sources apart.
    EXPECT_EQ(digits[0].kind, 2);
    EXPECT_EQ(digits[0].thread, core.CoreThread());
}

}  // namespace
