// Encode then decode real signals through every codec of both sets, at each codec's rate.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/web_codec_set.h"
#include "tests/media/audio_signals.h"
#include "tests/media/codec_roundtrip.h"

namespace {

using codectest::Floor;
using codectest::kFloors;
using codectest::RoundTrip;

// Each instance is one kFloors row, so a codec that falls below its floor fails under its own name
// without hiding the others.
class CodecRoundTrip : public testing::TestWithParam<Floor> {};

TEST_P(CodecRoundTrip, ToneKeepsItsShape) {
    const Floor f = GetParam();
    // The rate is derived from the codec's rate code because the tone must be made at the rate the
    // codec expects. Opus at index kCodecOpus24K gets 24000 Hz samples, G.711 gets 8000.
    const int rate = RateFromRateCode(CodecRateIndex(f.index));
    CCodecSet set;
    set.Create();
    const auto tone = testsig::Tone(rate, 440.0, rate);  // one second
    // The last two arguments are sample counts. A maxLagMs of 5 at 8000 Hz gives 40, the zero for
    // G.711 gives 0, and rate / 10 is 100 ms. One second is a whole number of 20 ms packets, so
    // RoundTrip returns as many samples as it was given.
    const double snr =
        testsig::SnrDb(tone, RoundTrip(set, f.index, tone), rate * f.maxLagMs / 1000, rate / 10);
    RecordProperty("tone_snr_db", std::to_string(snr));
    EXPECT_GT(snr, f.toneDb) << f.name;
}

// The generated name becomes part of the test's name, where gtest accepts only letters, digits and
// underscores. A new row in kFloors needs a name that keeps to this and is unique.
INSTANTIATE_TEST_SUITE_P(AllCodecs, CodecRoundTrip, testing::ValuesIn(kFloors),
                         [](const testing::TestParamInfo<Floor>& p) { return std::string(p.param.name); });

// After ResetAll a stateful coder starts over: the same packets decode to the same PCM.
TEST(CodecSet, ResetAllRestartsCoderHistory) {
    // G.711 is left out because it codes each sample on its own. With no history to carry, the
    // first and second pass would be equal and the EXPECT_NE below would fail.
    for (int index : {kCodecGSM, kCodecG729, kCodecG722, kCodecOpus16K, kCodecOpus48K}) {
        SCOPED_TRACE(index);
        const int rate = RateFromRateCode(CodecRateIndex(index));
        // A fifth of a second is ten 20 ms packets, enough for the coder state left by one pass to
        // show in the next.
        const auto tone = testsig::Tone(rate, 700.0, rate / 5);
        CCodecSet set;
        set.Create();
        const auto first = RoundTrip(set, index, tone);
        const auto carried = RoundTrip(set, index, tone);  // history carries over: differs
        set.ResetAll();
        const auto again = RoundTrip(set, index, tone);
        EXPECT_EQ(first, again);
        // This shows that the equality above means something: if the history never changed the
        // output, ResetAll could do nothing and still pass.
        EXPECT_NE(first, carried);
    }
}

// Encoders and decoders must refuse sizes that are not whole frames. A refusal means a false
// return and a count of 0, so the one expected number decides both checks.
TEST(CodecSet, FrameSizeRefusals) {
    // The field bytes is PCM when encoding and payload when decoding; expected is the size of the
    // other side, with 0 for a refusal.
    struct Case {
        int index;
        int bytes;
        bool encode;
        int expected;
    };
    // GSM turns 320 PCM bytes into 33, so 640 gives 66 and 330 is no whole number of frames. G.729
    // turns 160 into 10, so 100 and a 15 byte payload are refused. G.722 is 4 to 1, and G.711 is 2
    // to 1 but does not encode less than one 320 byte packet. iLBC is refused both ways.
    const Case cases[] = {
        {kCodecGSM, 640, true, 66},    {kCodecGSM, 330, true, 0},    {kCodecGSM, 0, true, 0},
        {kCodecGSM, 66, false, 640},   {kCodecGSM, 34, false, 0},    {kCodecG729, 320, true, 20},
        {kCodecG729, 100, true, 0},    {kCodecG729, 20, false, 320}, {kCodecG729, 15, false, 0},
        {kCodecG722, 640, true, 160},  {kCodecG722, 300, true, 0},   {kCodecG722, 160, false, 640},
        {kCodecG722, 90, false, 0},    {kCodecPCMA, 160, true, 0},   {kCodecPCMU, 320, true, 160},
        {kCodecPCMU, 7, false, 14},    {kCodecILBC, 480, true, 0},   {kCodecILBC, 50, false, 0},
        {kCodecOpus24K, 958, true, 0},  // shorter than one 20 ms frame
    };
    std::vector<int16_t> pcm = testsig::Tone(16000, 500, 4000);
    CCodecSet set;
    set.Create();
    // Valid payloads to decode come from the encoders themselves.
    std::vector<uint8_t> payload(8000);
    // The count is shared by all cases on purpose. A refusal that forgot to write 0 would leave
    // the previous case's count here, such as 66 from the first row, and fail.
    int32_t n = 0;
    std::vector<int16_t> out(8000);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.index << (c.encode ? " encode " : " decode ") << c.bytes);
        if (c.encode) {
            EXPECT_EQ(set.Encode(c.index, pcm.data(), c.bytes, payload.data(), &n), c.expected != 0);
            EXPECT_EQ(n, c.expected);
        } else {
            int32_t made = 0;
            // iLBC has no encoder to make a payload, so its decode case runs on whatever the
            // buffer holds; it must be refused in any case.
            if (c.index != kCodecILBC) {
                // 1280 bytes is more than any decode case needs: GSM yields four frames, 132
                // bytes, of which a case reads the first 66 or 34. The separate count keeps this
                // call from touching n.
                ASSERT_TRUE(set.Encode(c.index, pcm.data(), 1280, payload.data(), &made));
            }
            // The capacity of 16000 bytes is far above every expected size, so a refusal here can
            // only come from the payload length.
            EXPECT_EQ(set.Decode(c.index, payload.data(), c.bytes, out.data(), 8000 * 2, &n),
                      c.expected != 0);
            EXPECT_EQ(n, c.expected);
        }
    }
}

// The first set gets two 20 ms frames (1920 bytes at 24 kHz) and the second only the first 960
// bytes. Two sets are used so that both encoders start without history; equal payloads then show
// that the extra PCM was ignored.
TEST(CodecSet, OpusEncodesOnlyTheFirstFrame) {
    const auto tone = testsig::Tone(24000, 440.0, 960);
    CCodecSet a, b;
    a.Create();
    b.Create();
    std::vector<uint8_t> pa(2000), pb(2000);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(a.Encode(kCodecOpus24K, tone.data(), 1920, pa.data(), &na));
    ASSERT_TRUE(b.Encode(kCodecOpus24K, tone.data(), 960, pb.data(), &nb));
    // This has to stop the test on failure, because the memcmp reads na bytes from both buffers.
    ASSERT_EQ(na, nb);
    EXPECT_EQ(0, std::memcmp(pa.data(), pb.data(), na));
    std::vector<int16_t> out(960);
    int32_t bytes = 0;
    EXPECT_TRUE(a.Decode(kCodecOpus24K, pa.data(), na, out.data(), 1920, &bytes));
    EXPECT_EQ(bytes, 960);
    // A decode buffer below one frame is refused rather than overrun.
    EXPECT_FALSE(a.Decode(kCodecOpus24K, pa.data(), na, out.data(), 958, &bytes));
}

TEST(CodecSet, DecoderOutputNeverExceedsCapacity) {
    CCodecSet set;
    set.Create();
    // 330 bytes are ten GSM frames of 33 or 33 G.729 frames of 10, and G.722 gets 320, so every
    // payload has a valid length and only the capacity can cause the refusal.
    std::vector<uint8_t> payload(330, 0xD0);  // GSM signature nibble in every frame
    // The buffer is 800 bytes but the decoders are told 640. The 80 samples beyond that are a
    // guard area whose pattern shows a write past the stated end.
    std::vector<int16_t> out(400, 0x1234);
    int32_t n = 0;
    struct Case {
        int index, bytes;
    };
    for (Case c :
         {Case{kCodecPCMA, 330}, Case{kCodecGSM, 330}, Case{kCodecG729, 330}, Case{kCodecG722, 320}}) {
        SCOPED_TRACE(c.index);
        // The smallest excess is PCMA, which needs 660 bytes; GSM needs 3200, G.729 5280 and G.722
        // 1280.
        EXPECT_FALSE(set.Decode(c.index, payload.data(), c.bytes, out.data(), 640, &n));
        EXPECT_EQ(n, 0);
    }
    // The whole buffer is checked, not just the guard area: the size test must come before the
    // first sample is written.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0x1234) << i;
}

TEST(CodecSet, BadIndexOrEmptySetProducesNothing) {
    std::vector<int16_t> pcm(960);
    std::vector<uint8_t> out(1920);
    // Starting at 7 proves that the refused call itself writes the 0.
    int32_t n = 7;
    CCodecSet set;
    EXPECT_FALSE(set.Encode(kCodecPCMA, pcm.data(), 320, out.data(), &n));
    EXPECT_EQ(n, 0);
    set.Create();
    // Valid indexes are 0 to 9, so these are one below, one above and far outside.
    for (int bad : {-1, 10, 255}) {
        EXPECT_FALSE(set.Encode(bad, pcm.data(), 320, out.data(), &n));
        EXPECT_FALSE(set.Decode(bad, out.data(), 160, pcm.data(), 1920, &n));
        EXPECT_EQ(set.Codec(bad), nullptr);
    }
    set.Destroy();
    set.Destroy();  // an empty handle is left alone
    EXPECT_FALSE(set.IsCreated());
}

TEST(CodecSet, GsmFrameWithoutSignatureYieldsNothing) {
    CCodecSet set;
    set.Create();
    // The high nibble 0xD is the GSM signature, and byte 33 is the first byte of the second 33
    // byte frame.
    std::vector<uint8_t> payload(66, 0xD5);
    payload[33] = 0x05;  // second frame lacks the signature nibble
    std::vector<int16_t> out(320);
    int32_t n = 0;
    // One bad frame fails the whole payload, although the first frame is good. The next call
    // decodes that first frame alone and gets its 320 bytes.
    EXPECT_FALSE(set.Decode(kCodecGSM, payload.data(), 66, out.data(), 640, &n));
    EXPECT_TRUE(set.Decode(kCodecGSM, payload.data(), 33, out.data(), 640, &n));
    EXPECT_EQ(n, 320);
}

TEST(WebCodecSet, TableAndRoundTrip) {
    const int pts[] = {8, 0, 107, 9};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(WebCodecIndexFromPayloadType(pts[i]), i);
    // 3, 18 and 98 are known to the codec table in media/codec_table.h, but the web set must not
    // accept them.
    for (int pt : {3, 18, 96, 98, 101, -1, 300}) EXPECT_EQ(WebCodecIndexFromPayloadType(pt), -1);
    // 960 counts ticks of the 48 kHz RTP clock that Opus uses at every rate. The same 20 ms packet
    // holds only 480 samples at 24 kHz.
    EXPECT_EQ(WebCodecSamplesPerPacket(2), 960);
    EXPECT_EQ(WebCodecRateIndex(2), kRate24K);
    EXPECT_EQ(WebCodecRateIndex(3), kRate16K);
    EXPECT_EQ(WebCodecSamplesPerPacket(4), -1);
    EXPECT_EQ(WebCodecRateIndex(-1), -1);

    std::unique_ptr<CWebCodecSet> web;
    CreateWebCodecSet(web);
    ASSERT_TRUE(web);
    CCodecSet sip;
    // The order must follow the web indexes, since position i is compared with web codec i.
    sip.Create();
    // Both copies of a codec behave the same: same payload from the same PCM, same PCM back.
    const int sipIndex[] = {kCodecPCMA, kCodecPCMU, kCodecOpus24K, kCodecG722};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const int rate = RateFromRateCode(WebCodecRateIndex(i));
        const int bytes = CodecPcmBytes(sipIndex[i]);
        const auto tone = testsig::Tone(rate, 300.0, bytes / 2);
        std::vector<uint8_t> pw(bytes), ps(bytes);
        const int32_t nw = WebCodecEncode(web.get(), i, tone.data(), bytes, pw.data());
        int32_t ns = 0;
        ASSERT_TRUE(sip.Encode(sipIndex[i], tone.data(), bytes, ps.data(), &ns));
        ASSERT_EQ(nw, ns);
        EXPECT_EQ(0, std::memcmp(pw.data(), ps.data(), nw));
        std::vector<int16_t> dw(bytes / 2), ds(bytes / 2);
        EXPECT_EQ(WebCodecDecode(web.get(), i, pw.data(), nw, dw.data(), bytes), bytes);
        int32_t nd = 0;
        EXPECT_TRUE(sip.Decode(sipIndex[i], ps.data(), ns, ds.data(), bytes, &nd));
        EXPECT_EQ(dw, ds);
        web->table[i]->Reset();
    }
    // With null buffers, the bad index must be refused before anything is read or written. The
    // next line does the same for a null set.
    EXPECT_EQ(WebCodecEncode(web.get(), 4, nullptr, 320, nullptr), 0);
    EXPECT_EQ(WebCodecDecode(nullptr, 0, nullptr, 160, nullptr, 0), 0);
    // Destroying also empties the caller's pointer, and the second call checks that an empty one
    // is accepted.
    DestroyWebCodecSet(web);
    EXPECT_FALSE(web);
    DestroyWebCodecSet(web);
}

}  // namespace
