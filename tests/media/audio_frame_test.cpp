/*
 * Checks audio frames, the mixer that adds them up and the slots that hold one wave at one rate. A
 * frame starts with samples at its native rate and gains further slots when another rate is read,
 * which for voice takes a converter. The mixer collects frames through Add and gives their sum
 * through GetMix at the rate of the codec asked for. Sizes are in bytes of 16-bit mono, so 10 ms
 * is 160 bytes at 8 kHz and 960 at 48 kHz. Rates are passed as codes such as kRate8K, not in
 * hertz. The converter keeps history between calls, so where a test shares one, the order of
 * conversions matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "media/audio_frame.h"
#include "media/audio_mixer.h"
#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/wave_rate_slot.h"
#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"
#include "tests/media/audio_signals.h"

namespace {

// Takes a length in bytes, not samples. A length of 0 also gives true, so the length has to be
// known before the result means anything.
bool AllZero(const int16_t* p, int32_t bytes) {
    return std::all_of(p, p + bytes / 2, [](int16_t s) { return s == 0; });
}

TEST(AudioFrame, ConvertsOnDemandOncePerRate) {
    KezWebRTC::CKezConvertCOMM m;
    const auto tone = testsig::Tone(8000, 1000.0, 80);
    CAudioPacketPCM p(&m);
    ASSERT_TRUE(p.SetPcm8k(tone.data(), 160));
    EXPECT_EQ(p.DurationMs(), 10);
    EXPECT_EQ(p.ByteCount(), 160);
    // Setting the samples converts nothing; the 48 kHz slot appears with the first read at that
    // rate.
    EXPECT_FALSE(p.HasSamplesAt(kRate48K));

    const int16_t* a = nullptr;
    int32_t bytes = 0;
    ASSERT_TRUE(p.GetPcmAtRate(kRate48K, &a, &bytes));
    EXPECT_EQ(bytes, 960);
    const std::vector<int16_t> first(a, a + 480);
    const int16_t* b = nullptr;
    // Asking by codec leads to the same slot as asking by rate, so the pointer from the first read
    // is still good.
    ASSERT_TRUE(p.GetPcmForCodec(kCodecOpus48K, &b, &bytes));
    EXPECT_EQ(b, a);  // the slot is kept, not converted again
    EXPECT_EQ(std::vector<int16_t>(b, b + 480), first);

    const int16_t* native = nullptr;
    // Starts at a value that is no rate code, so a call that failed to write it would be noticed.
    int32_t rate = -1;
    ASSERT_TRUE(p.GetPcmNative(&native, &bytes, &rate));
    EXPECT_EQ(rate, kRate8K);
    // The conversion above must leave the native samples as they were set.
    EXPECT_EQ(std::vector<int16_t>(native, native + 80), tone);
    ASSERT_TRUE(p.GetPcm8k(&native, &bytes));
    EXPECT_EQ(bytes, 160);

    // Without a converter only the native rate can be read.
    CAudioPacketPCM bare;
    ASSERT_TRUE(bare.SetPcm8k(tone.data(), 160));
    EXPECT_FALSE(bare.GetPcmAtRate(kRate16K, &a, &bytes));
    EXPECT_TRUE(bare.GetPcmAtRate(kRate8K, &a, &bytes));
}

TEST(AudioFrame, EmptyFramesAndBadInput) {
    CAudioPacketPCM p;
    const int16_t* pcm = nullptr;
    int32_t bytes = -1, samples = -1, rate = -1;
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_FALSE(p.GetPcmRaw(&pcm, &bytes));
    EXPECT_FALSE(p.GetPcmSamples(&pcm, &samples, &rate));
    EXPECT_EQ(bytes, -1);  // outputs untouched
    EXPECT_EQ(p.DurationMs(), 0);

    CAudioVoicePCM empty, copy;
    int16_t s[4] = {1, 2, 3, 4};
    copy.SetPcm8k(s, 8);
    // Copying an empty frame clears the target; the four samples it held must not survive.
    copy.CopyFrom(empty);
    EXPECT_TRUE(copy.IsEmpty());
    EXPECT_EQ(copy.CurrentRate(), -1);

    // None of these refusals may leave anything behind: unknown rate codes, no bytes, a null
    // pointer, a negative count and an unknown codec each return false, and the frame is still
    // empty at the end.
    EXPECT_FALSE(copy.SetPcm(s, 8, 5));
    EXPECT_FALSE(copy.SetPcm(s, 8, -1));
    EXPECT_FALSE(copy.SetPcm(s, 0, 0));
    EXPECT_FALSE(copy.SetPcm(nullptr, 8, 0));
    EXPECT_FALSE(copy.SetSamples(0, s, -3));
    EXPECT_FALSE(copy.SetPcmForCodec(12, s, 8));
    // The size has to be refused before any sample is read, since `s` holds only 8 bytes. The
    // limit applies to the frame at the highest rate, where 8 kHz samples take six times the
    // space.
    EXPECT_FALSE(copy.SetPcm(s, kMaxFrameBytes, kRate8K));  // would not fit at 48 kHz
    EXPECT_TRUE(copy.IsEmpty());
    // Seven bytes hold three whole samples, so 6 bytes remain.
    EXPECT_TRUE(copy.SetPcm(s, 7, 0));  // the odd byte is dropped
    EXPECT_EQ(copy.ByteCount(), 6);
}

TEST(AudioFrame, CopiesTakeTheCurrentSamplesOnly) {
    KezWebRTC::CKezConvertCOMM m;
    const auto tone = testsig::Tone(16000, 500.0, 160);
    CAudioPacketPCM a(&m);
    a.SetPcm(tone.data(), 320, kRate16K);
    a.SetTag(77);
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    // Gives `a` a second slot, so that its absence from `b` below shows that converted samples are
    // not copied.
    ASSERT_TRUE(a.GetPcmAtRate(kRate8K, &pcm, &bytes));

    CAudioPacketPCM b(a);
    EXPECT_EQ(b.Converter(), &m);
    EXPECT_EQ(b.CurrentRate(), kRate16K);
    EXPECT_FALSE(b.HasSamplesAt(kRate8K));
    EXPECT_EQ(a.Tag(), 77u);
    const int16_t* copied = nullptr;
    ASSERT_TRUE(b.GetPcmRaw(&copied, &bytes));
    // The frame holds its own samples and does not borrow the caller's buffer.
    EXPECT_NE(copied, tone.data());
    EXPECT_EQ(std::vector<int16_t>(copied, copied + 160), tone);

    CAudioSilencePCM quiet;
    // A copy of a silence stays a silence; its 160 bytes are 10 ms at 8 kHz.
    CAudioPacketPCM c(quiet, &m);
    EXPECT_TRUE(c.IsSilence());
    EXPECT_EQ(c.ByteCount(), 160);

    CAudioVoicePCM v;
    ASSERT_TRUE(v.CopyFromPacket(c));  // silence becomes zeros at its own rate
    ASSERT_TRUE(v.GetPcm(&pcm, &bytes));
    EXPECT_EQ(bytes, 160);
    EXPECT_TRUE(AllZero(pcm, bytes));
    CAudioPacketPCM none;
    // A failed copy still empties the target, so the zeros from the copy before are gone.
    EXPECT_FALSE(v.CopyFromPacket(none));
    EXPECT_TRUE(v.IsEmpty());
}

// A frame refilled from samples it hands out itself (its native slot or a converted one)
// must copy them before it lets its old buffers go.
TEST(AudioFrame, RefillFromItsOwnSamples) {
    KezWebRTC::CKezConvertCOMM m;
    const auto tone = testsig::Tone(8000, 1000.0, 80);
    CAudioPacketPCM p(&m);
    ASSERT_TRUE(p.SetPcm8k(tone.data(), 160));
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    ASSERT_TRUE(p.GetPcm(&pcm, &bytes));
    // `pcm` points into the frame that is being refilled. It may be stale after this call, so it
    // is fetched again before the comparison.
    ASSERT_TRUE(p.SetPcm(pcm, bytes, kRate8K));
    ASSERT_TRUE(p.GetPcm(&pcm, &bytes));
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + bytes / 2), tone);

    ASSERT_TRUE(p.GetPcmAtRate(kRate48K, &pcm, &bytes));
    // Copied out first, because the refill may free the slot that `pcm` points to.
    const std::vector<int16_t> converted(pcm, pcm + bytes / 2);
    ASSERT_TRUE(p.SetPcm(pcm, bytes, kRate48K));  // the converted slot becomes the native one
    int32_t rate = -1, samples = 0;
    ASSERT_TRUE(p.GetSamples(&pcm, &samples, &rate));
    EXPECT_EQ(rate, kRate48K);
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + samples), converted);
}

TEST(AudioFrame, SilenceHoldsNoSamplesAndYieldsZerosAtAnyRate) {
    // Has no converter, yet the reads below work at every rate tried: silence is made at the asked
    // rate instead of being converted from samples.
    CAudioPacketPCM p;
    p.SetSilence10ms();
    EXPECT_FALSE(p.IsEmpty());
    EXPECT_EQ(p.DurationMs(), 10);
    struct Case {
        int rateCode, codec, bytes;
    };
    // Each size is 10 ms at the rate: 12 kHz gives 120 samples, so 240 bytes. G.722 takes its PCM
    // at 16 kHz, hence 320.
    for (Case c : {Case{kRate48K, kCodecOpus48K, 960}, Case{kRate8K, kCodecPCMU, 160},
                   Case{kRate16K, kCodecG722, 320}, Case{kRate12K, kCodecOpus12K, 240}}) {
        const int16_t* pcm = nullptr;
        int32_t bytes = 0;
        ASSERT_TRUE(p.GetPcmAtRate(c.rateCode, &pcm, &bytes));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_TRUE(AllZero(pcm, bytes));
        ASSERT_TRUE(p.GetPcmForCodec(c.codec, &pcm, &bytes));
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_TRUE(AllZero(pcm, bytes));
    }
    CAudioSilencePCM s;
    EXPECT_TRUE(s.SetSilenceForCodec(kCodecG722, 20));
    // 20 ms at 16 kHz are 320 samples, so 640 bytes. The next call goes the other way: 960 bytes
    // at 24 kHz are 480 samples, again 20 ms.
    EXPECT_EQ(s.ByteCount(), 640);
    EXPECT_EQ(s.DurationMs(), 20);
    EXPECT_TRUE(s.SetSilenceBytesForCodec(kCodecOpus24K, 960));
    EXPECT_EQ(s.DurationMs(), 20);
    EXPECT_EQ(CAudioPacketPCM::BytesForCodecMs(kCodecOpus48K, 20), 1920);
    EXPECT_FALSE(s.SetSilenceForCodec(10, 20));
    EXPECT_FALSE(s.SetSilenceBytesForCodec(kCodecPCMA, kMaxFrameBytes));
    // A refused setting also drops the silence that was there, so the frame does not keep its old
    // 20 ms.
    EXPECT_FALSE(s.IsSilence());
}

TEST(AudioFrame, EncodeFrameTakesThePcmAtTheCodecsRate) {
    KezWebRTC::CKezConvertCOMM m;
    CCodecSet set;
    set.Create();
    std::vector<uint8_t> out(2000);
    int32_t n = 0;
    CAudioSilencePCM quiet;
    quiet.SetSilenceMs(20);
    ASSERT_TRUE(set.EncodeFrame(kCodecPCMA, quiet, out.data(), &n));
    EXPECT_EQ(n, 160);
    // A-law codes a zero sample as 0xD5, one byte per sample: 20 ms at 8 kHz make 160 bytes.
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + n, [](uint8_t b) { return b == 0xD5; }));

    const auto tone = testsig::Tone(8000, 700.0, 160);
    CAudioPacketPCM voice(&m);
    voice.SetPcm8k(tone.data(), 320);
    ASSERT_TRUE(set.EncodeFrame(kCodecG722, voice, out.data(), &n));  // converted to 16 kHz first
    // 320 samples at 16 kHz also make 160 bytes, as G.722 puts two samples into each byte.
    EXPECT_EQ(n, 160);
    CAudioPacketPCM bare;
    bare.SetPcm8k(tone.data(), 320);
    // The same voice without a converter cannot reach 16 kHz, so encoding fails.
    EXPECT_FALSE(set.EncodeFrame(kCodecG722, bare, out.data(), &n));
    EXPECT_FALSE(set.EncodeFrame(11, voice, out.data(), &n));
}

// ---- mixer ----

TEST(AudioMixer, SumsMixedRatesAtTheAskedRate) {
    KezWebRTC::CKezConvertCOMM m;
    CAudioMixerPCM mixer;
    mixer.Init(&m);
    CAudioPacketMutablePCM out;
    // With nothing added there is no mix to give.
    EXPECT_FALSE(mixer.GetMix(kCodecPCMU, out));

    // 200 ms of two tones, 10 ms at a time as callers do: 600 Hz at 8 kHz and 1500 Hz at 48 kHz.
    const auto low = testsig::Tone(8000, 600.0, 1600, 6000.0);
    const auto high = testsig::Tone(48000, 1500.0, 9600, 6000.0);
    std::vector<int16_t> mixed;
    for (int block = 0; block < 20; ++block) {
        // Every block gets a new mixer, as sums would otherwise pile up, but all share one
        // converter, whose history carries the 48 kHz tone smoothly across the block borders.
        CAudioMixerPCM step;
        step.Init(&m);
        // These frames have no converter, so the one given to the mixer has to do the conversion.
        CAudioPacketPCM a, b;
        a.SetPcm8k(low.data() + block * 80, 160);
        b.SetPcm(high.data() + block * 480, 960, kRate48K);
        step.Add(a);
        step.Add(b);
        CAudioPacketMutablePCM mix;
        ASSERT_TRUE(step.GetMix(kCodecPCMU, mix));
        const int16_t* pcm = nullptr;
        int32_t samples = 0, rate = -1;
        ASSERT_TRUE(mix.GetSamples(&pcm, &samples, &rate));
        ASSERT_EQ(samples, 80);
        ASSERT_EQ(rate, kRate8K);
        mixed.insert(mixed.end(), pcm, pcm + samples);
    }
    // Each tone is looked for in its own narrow band, so the other cannot be found in its place.
    // Both lie below 4 kHz and fit into an 8 kHz mix.
    EXPECT_NEAR(testsig::DominantHz(mixed, 8000, 500, 700, 400), 600.0, 1.0);
    EXPECT_NEAR(testsig::DominantHz(mixed, 8000, 1400, 1600, 400), 1500.0, 1.0);
}

TEST(AudioMixer, SaturatesAndCaches) {
    KezWebRTC::CKezConvertCOMM m;
    CAudioMixerPCM mixer;
    mixer.Init(&m);
    std::vector<int16_t> loud(80, 30000), quietNeg(80, -30000);
    // One negative sample tests the lower limit: two frames sum to 60000 at index 0 and to -60000
    // at index 1, and both have to be clamped rather than wrap around.
    loud[1] = -30000;
    CAudioPacketPCM a, b, c;
    a.SetPcm8k(loud.data(), 160);
    b.SetPcm8k(loud.data(), 160);
    c.SetSilence10ms();
    mixer.Add(a);
    mixer.Add(b);
    mixer.Add(c);  // silence adds nothing
    CAudioPacketMutablePCM out;
    ASSERT_TRUE(mixer.GetMix(kCodecPCMA, out));
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    ASSERT_TRUE(out.GetPcm(&pcm, &bytes));
    ASSERT_EQ(bytes, 160);
    EXPECT_EQ(pcm[0], 32767);
    EXPECT_EQ(pcm[1], -32768);

    // A mix at another rate converts; asking again hands out the cached result, which a
    // second conversion (with the converter's history moved on) would not reproduce.
    CAudioPacketMutablePCM x, y;
    ASSERT_TRUE(mixer.GetMix(kCodecOpus48K, x));
    ASSERT_TRUE(mixer.GetMix(kCodecOpus48K, y));
    const int16_t *px = nullptr, *py = nullptr;
    int32_t nx = 0, ny = 0;
    ASSERT_TRUE(x.GetPcm(&px, &nx));
    ASSERT_TRUE(y.GetPcm(&py, &ny));
    EXPECT_EQ(nx, 960);
    EXPECT_EQ(std::vector<int16_t>(px, px + nx / 2), std::vector<int16_t>(py, py + ny / 2));

    // A contribution after a mix was read shows in every later mix, at any rate.
    std::vector<int16_t> one(480, 1000);
    CAudioPacketPCM d;
    d.SetPcm(one.data(), 960, kRate24K);
    // `px` is read again below, so the samples in `x` must outlast this change to the mixer.
    mixer.Add(d);
    CAudioPacketMutablePCM z;
    ASSERT_TRUE(mixer.GetMix(kCodecOpus48K, z));
    const int16_t* pz = nullptr;
    int32_t nz = 0;
    ASSERT_TRUE(z.GetPcm(&pz, &nz));
    EXPECT_NE(std::vector<int16_t>(pz, pz + nz / 2), std::vector<int16_t>(px, px + nx / 2));

    CAudioMixerPCM onlySilence;
    onlySilence.Init(&m);
    onlySilence.Add(c);
    // A mixer that received only silence reports no mix rather than a block of zeros, so callers
    // must handle false as nothing to play.
    EXPECT_FALSE(onlySilence.GetMix(kCodecPCMA, out));
    // A packet that held voice and was then made silence reads as zeros everywhere, so
    // the mixer must not hear its old samples either.
    CAudioPacketPCM silenced;
    silenced.SetPcm8k(loud.data(), 160);
    silenced.SetSilence10ms();
    onlySilence.Add(silenced);
    EXPECT_FALSE(onlySilence.GetMix(kCodecPCMA, out));
    EXPECT_FALSE(mixer.GetMix(-1, out));
}

TEST(AudioMixer, UnequalContributionsStayInsideTheMix) {
    KezWebRTC::CKezConvertCOMM m;
    CAudioMixerPCM mixer;
    mixer.Init(&m);
    std::vector<int16_t> shortBlock(80, 100), longBlock(960, 100);
    CAudioPacketPCM a, b;
    a.SetPcm8k(shortBlock.data(), 160);          // 10 ms at 8 kHz
    b.SetPcm(longBlock.data(), 1920, kRate48K);  // 20 ms at 48 kHz
    mixer.Add(a);
    mixer.Add(b);
    CAudioPacketMutablePCM out;
    ASSERT_TRUE(mixer.GetMix(kCodecPCMU, out));
    // The 20 ms block would be 320 bytes at 8 kHz; it is cut to the 160 bytes of the first frame.
    EXPECT_EQ(out.ByteCount(), 160);  // the first contributing slot's length
    // Growing one rate's accumulator keeps what it summed so far.
    CAudioPacketPCM c;
    // 320 samples, so 40 ms at 8 kHz, longer than both earlier contributions.
    c.SetPcm8k(longBlock.data(), 640);
    mixer.Add(c);
    ASSERT_TRUE(mixer.GetMix(kCodecPCMU, out));
    const int16_t* pcm = nullptr;
    int32_t bytes = 0;
    ASSERT_TRUE(out.GetPcm(&pcm, &bytes));
    EXPECT_EQ(bytes, 640);
    // At index 100 the first frame has ended (80 samples), but the 48 kHz one reaches to 160 and
    // the new one to 320, so the sum is near 200. The bound of 150 leaves room for the filter.
    EXPECT_GT(pcm[100], 150);  // 100 + converted 100 (the 48 kHz slot settles by then)
    EXPECT_EQ(pcm[300], 100);  // beyond the shorter contributions only the long one
}

// On a dispatcher thread a frame on the stack takes the thread's arena; elsewhere the heap.
TEST(AudioFrame, BuffersComeFromTheArenaOnDispatcherStacks) {
    int16_t s[80] = {};
    {
        CAudioPacketPCM p;
        p.SetPcm8k(s, 160);
        const int16_t* pcm = nullptr;
        int32_t bytes = 0;
        ASSERT_TRUE(p.GetPcmRaw(&pcm, &bytes));
        // This thread has no context set up here, so the samples come from the heap.
        EXPECT_FALSE(IsArenaStringBuffer(pcm));
    }
    std::thread t([&] {
        CreateThreadContext<KezRuntime::CopyGlobal>("xMediaThread");
        // The inner function makes the frames and the mixer go away before the context and its
        // arena are freed. It also confines a fatal assertion's return, so that FreeThreadContext
        // still runs.
        [&] {
            KezWebRTC::CKezConvertCOMM m;
            CAudioPacketPCM p(&m);
            p.SetPcm8k(s, 160);
            const int16_t* pcm = nullptr;
            int32_t bytes = 0;
            ASSERT_TRUE(p.GetPcmAtRate(kRate16K, &pcm, &bytes));
            EXPECT_TRUE(IsArenaStringBuffer(pcm));
            // Where the frame object itself lives decides: on the same thread, one made on the
            // heap takes heap buffers.
            auto heapFrame = std::make_unique<CAudioPacketPCM>(&m);
            heapFrame->SetPcm8k(s, 160);
            ASSERT_TRUE(heapFrame->GetPcmRaw(&pcm, &bytes));
            EXPECT_FALSE(IsArenaStringBuffer(pcm));
            CAudioMixerPCM mixer;
            mixer.Init(&m);
            mixer.Add(p);
            CAudioPacketMutablePCM out;
            EXPECT_TRUE(mixer.GetMix(kCodecG722, out));
            EXPECT_EQ(out.ByteCount(), 320);
        }();
        FreeThreadContext<KezRuntime::CopyGlobal>();
    });
    t.join();
}

// ---- wave rate slots ----

TEST(WaveRateSlot, ConvertsEachBlockOnce) {
    const auto wave = testsig::Tone(8000, 440.0, 800);  // 100 ms
    CWaveRateSlot source, slot;
    // The length is given at the source rate: 800 samples are 1600 bytes. For the 48 kHz slot
    // below the same 1600 become 9600.
    ASSERT_TRUE(source.SetFormat(1600, kRate8K, kRate8K));
    ASSERT_TRUE(source.SetSource(wave.data()));
    // Source and slot rate are equal here, so setting the wave completes all ten blocks at once; 9
    // is the last index.
    EXPECT_TRUE(source.IsBlockConverted(9));
    // The wave has to be copied before the slot lets go of its buffer, since here both are the
    // same memory.
    ASSERT_TRUE(source.SetSource(source.BlockAt(0)));  // set again from its own wave
    EXPECT_EQ(std::vector<int16_t>(source.BlockAt(0), source.BlockAt(0) + 800), wave);
    ASSERT_TRUE(slot.SetFormat(1600, kRate8K, kRate48K));
    EXPECT_EQ(slot.ByteCount(), 9600);
    EXPECT_EQ(slot.DurationMs(), 100);
    EXPECT_EQ(slot.Blocks(), 10);
    // BlockAt takes a time in milliseconds, IsBlockConverted a block index: 30 ms is block 3.
    EXPECT_EQ(slot.BlockAt(30), nullptr);  // nothing converted yet

    ASSERT_TRUE(slot.ConvertBlocks(30, source.BlockAt(30), 10, kRate8K));
    EXPECT_TRUE(slot.IsBlockConverted(3));
    EXPECT_FALSE(slot.IsBlockConverted(4));
    const std::vector<int16_t> first(slot.BlockAt(30), slot.BlockAt(30) + 480);
    EXPECT_FALSE(AllZero(first.data(), 960));
    std::vector<int16_t> other(80, 1234);
    // The different input would show if the block were converted again; a finished block ignores
    // its source.
    ASSERT_TRUE(slot.ConvertBlocks(30, other.data(), 10, kRate8K));  // already done: untouched
    EXPECT_EQ(std::vector<int16_t>(slot.BlockAt(30), slot.BlockAt(30) + 480), first);
    // The first conversion provides room for the whole wave, so a block not yet converted now
    // reads as zeros instead of null.
    EXPECT_TRUE(AllZero(slot.BlockAt(40), 960));

    // Requests reaching past the wave are refused rather than written past the buffer.
    EXPECT_FALSE(slot.ConvertBlocks(90, other.data(), 20, kRate8K));
    EXPECT_FALSE(slot.ConvertBlocks(-10, other.data(), 10, kRate8K));
    EXPECT_FALSE(slot.ConvertBlocks(0, other.data(), 10, 9));
    // The wave ends at 100 ms, so that position is already outside; 90 is the last block's start.
    EXPECT_EQ(slot.BlockAt(100), nullptr);
    slot.Clear();
    EXPECT_EQ(slot.RateCode(), -1);
    EXPECT_EQ(slot.Blocks(), 0);
    // An unknown target rate code is refused, as ConvertBlocks refuses an unknown source code.
    EXPECT_FALSE(slot.SetFormat(1600, kRate8K, 6));
}

}  // namespace
