// Cost of each codec wrapper, rate conversion and the mixer per 20 ms of audio, beside the
// same library called directly in the same run. Prints "name: value unit" lines.
#include <gsm.h>
#include <opus.h>
#include <spandsp.h>
#include <speex/speex_resampler.h>

extern "C" {
#include <bcg729/decoder.h>
#include <bcg729/encoder.h>
}

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "media/audio_frame.h"
#include "media/audio_mixer.h"
#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "media/rate_converter.h"
#include "runtime/thread_arena.h"
#include "runtime/thread_context.h"

namespace {

// Callbacks get a frame index from 0 to kFrames - 1, so each signal or payload list they index
// must hold this many frames.
constexpr int kFrames = 1500;  // 30 s of audio per measurement
constexpr int kRounds = 7;

// A voice-like test signal: a few harmonics with a slow amplitude swing.
std::vector<int16_t> Signal(int rate, int samples) {
    // The four weights add up to 2.0 and env runs from 0.2 to 1.0, so no sample can pass 6000 *
    // 1.0 * 2.0 = 12000 and the cast to int16_t cannot overflow. The highest tone, 2900 Hz, stays
    // below the 4000 Hz limit of an 8 kHz signal.
    std::vector<int16_t> v(samples);
    for (int i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / rate;
        const double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3 * t);
        const double s = std::sin(2 * M_PI * 180 * t) + 0.5 * std::sin(2 * M_PI * 360 * t) +
                         0.3 * std::sin(2 * M_PI * 1100 * t) + 0.2 * std::sin(2 * M_PI * 2900 * t);
        v[i] = static_cast<int16_t>(6000 * env * s);
    }
    return v;
}

// Microseconds per 20 ms frame: best of several rounds, the two sides interleaved so that a
// busy neighbour on the machine hits both alike.
std::pair<double, double> Measure(const std::function<void(int)>& ours,
                                  const std::function<void(int)>& bare) {
    // Every round replays the same frames on both sides, while whatever state the callables
    // capture carries on from the round before. The huge start values let the first round set both
    // minima.
    double bestOurs = 1e30, bestBare = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        for (int side = 0; side < 2; ++side) {
            const auto& f = side == 0 ? ours : bare;
            const auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; ++i) f(i);
            // One pair of clock reads spans the whole pass, so its own cost is shared by 1500
            // frames: a pass of 3000 us gives 2 us per frame.
            const double us =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
                kFrames;
            (side == 0 ? bestOurs : bestBare) = std::min(side == 0 ? bestOurs : bestBare, us);
        }
    }
    return {bestOurs, bestBare};
}

// r is the pair from Measure, wrapper first. A ratio above 1 means the wrapper costs more than the
// bare library, and realtime divides the 20000 us a frame lasts by its cost: 20 us gives 1000 x.
void Report(const std::string& name, std::pair<double, double> r) {
    std::printf("%s: %.3f us_per_20ms\n", name.c_str(), r.first);
    std::printf("%s.bare: %.3f us_per_20ms\n", name.c_str(), r.second);
    std::printf("%s.ratio: %.3f x\n", name.c_str(), r.first / r.second);
    std::printf("%s.realtime: %.0f x\n", name.c_str(), 20000.0 / r.first);
}

// For measurements whose second callable is empty, where a ratio would mean nothing.
void ReportAlone(const std::string& name, double us) {
    std::printf("%s: %.3f us_per_20ms\n", name.c_str(), us);
    std::printf("%s.realtime: %.0f x\n", name.c_str(), 20000.0 / us);
}

// Being volatile, it must really be read and written on each Keep, so the compiler cannot drop a
// result passed there.
volatile long gSink = 0;
inline void Keep(long v) {
    gSink = gSink + v;
}

// payloads[i] is the encoding of the samples from pcm[i * frameSamples] on, so one index picks
// matching input for both directions. frameSamples counts samples, whereas set.Encode is given
// bytes.
struct Stream {
    int index;
    std::vector<int16_t> pcm;
    std::vector<std::vector<uint8_t>> payloads;
    int frameSamples;
};

Stream MakeStream(int index) {
    Stream s;
    s.index = index;
    const int rate = RateFromRateCode(CodecRateIndex(index));
    s.frameSamples = CodecPcmBytes(index) / 2;
    s.pcm = Signal(rate, s.frameSamples * kFrames);
    CCodecSet set;
    set.Create();
    std::vector<uint8_t> out(4096);
    // One encoder set takes the frames in order, since a codec with memory makes each payload
    // depend on those before it. n starts at 0, so a call that leaves it untouched stores an empty
    // payload.
    for (int i = 0; i < kFrames; ++i) {
        int32_t n = 0;
        set.Encode(index, s.pcm.data() + i * s.frameSamples, s.frameSamples * 2, out.data(), &n);
        s.payloads.emplace_back(out.begin(), out.begin() + n);
    }
    return s;
}

// Both decode sides read the payloads that MakeStream got from the wrapper, so bareDecode must
// accept the wrapper's packet layout. The set made here is separate from the one in MakeStream,
// and it serves both encoding and decoding over all rounds.
void BenchWrapper(const char* name, int index,
                  const std::function<void(const Stream&, int, uint8_t*)>& bareEncode,
                  const std::function<void(const Stream&, int, int16_t*)>& bareDecode) {
    const Stream s = MakeStream(index);
    CCodecSet set;
    set.Create();
    std::vector<uint8_t> out(4096);
    std::vector<int16_t> pcm(4096);
    Report(std::string("encode.") + name, Measure(
                                              [&](int i) {
                                                  int32_t n = 0;
                                                  set.Encode(index, s.pcm.data() + i * s.frameSamples,
                                                             s.frameSamples * 2, out.data(), &n);
                                                  Keep(n);
                                              },
                                              [&](int i) { bareEncode(s, i, out.data()); }));
    Report(std::string("decode.") + name, Measure(
                                              [&](int i) {
                                                  int32_t n = 0;
                                                  const auto& p = s.payloads[i];
                                                  // 8192 is the room in pcm in bytes: 4096 samples of
                                                  // two bytes.
                                                  set.Decode(index, p.data(), static_cast<int32_t>(p.size()),
                                                             pcm.data(), 8192, &n);
                                                  Keep(n);
                                              },
                                              [&](int i) { bareDecode(s, i, pcm.data()); }));
}

void BenchCodecs() {
    gsm genc = gsm_create(), gdec = gsm_create();
    BenchWrapper(
        "gsm", kCodecGSM,
        [&](const Stream& s, int i, uint8_t* out) {
            // 160 samples are one 20 ms frame at 8 kHz. The cast is there because libgsm declares
            // its input pointer without const.
            gsm_encode(genc, const_cast<gsm_signal*>(s.pcm.data() + i * 160), out);
        },
        [&](const Stream& s, int i, int16_t* pcm) {
            gsm_decode(gdec, const_cast<gsm_byte*>(s.payloads[i].data()), pcm);
        });
    gsm_destroy(genc);
    gsm_destroy(gdec);

    // The argument 0 turns voice activity detection off, so each call yields a full 10-byte frame;
    // the fixed offset of 10 for the second half relies on that.
    auto* zenc = initBcg729EncoderChannel(0);
    auto* zdec = initBcg729DecoderChannel();
    BenchWrapper(
        "g729", kCodecG729,
        [&](const Stream& s, int i, uint8_t* out) {
            uint8_t len = 0;
            // A G.729 frame lasts 10 ms, 80 samples in and 10 bytes out, so 20 ms take two calls
            // in time order on the same channel.
            bcg729Encoder(zenc, s.pcm.data() + i * 160, out, &len);
            bcg729Encoder(zenc, s.pcm.data() + i * 160 + 80, out + 10, &len);
        },
        [&](const Stream& s, int i, int16_t* pcm) {
            bcg729Decoder(zdec, s.payloads[i].data(), 10, 0, 0, 0, pcm);
            bcg729Decoder(zdec, s.payloads[i].data() + 10, 10, 0, 0, 0, pcm + 80);
        });
    closeBcg729EncoderChannel(zenc);
    closeBcg729DecoderChannel(zdec);

    // Passing nullptr makes spandsp allocate the state, which is why both are freed below. At
    // 64000 bit/s, 320 samples at 16 kHz become 160 bytes.
    g722_encode_state_t* kenc = g722_encode_init(nullptr, 64000, 0);
    g722_decode_state_t* kdec = g722_decode_init(nullptr, 64000, 0);
    BenchWrapper(
        "g722", kCodecG722,
        [&](const Stream& s, int i, uint8_t* out) { g722_encode(kenc, out, s.pcm.data() + i * 320, 320); },
        [&](const Stream& s, int i, int16_t* pcm) { g722_decode(kdec, pcm, s.payloads[i].data(), 160); });
    g722_encode_free(kenc);
    g722_decode_free(kdec);

    const std::pair<const char*, int> opus[] = {{"opus12", kCodecOpus12K},
                                                {"opus16", kCodecOpus16K},
                                                {"opus24", kCodecOpus24K},
                                                {"opus48", kCodecOpus48K}};
    for (auto [name, index] : opus) {
        const int rate = RateFromRateCode(CodecRateIndex(index));
        int err = 0;
        OpusEncoder* oenc = opus_encoder_create(rate, 1, OPUS_APPLICATION_VOIP, &err);
        OpusDecoder* odec = opus_decoder_create(rate, 1, &err);
        BenchWrapper(
            name, index,
            [&](const Stream& s, int i, uint8_t* out) {
                // The last argument caps the packet at the size of the raw PCM in bytes: 1920 for
                // 960 samples, which fits in the 4096 bytes behind out.
                Keep(opus_encode(oenc, s.pcm.data() + i * s.frameSamples, s.frameSamples, out,
                                 s.frameSamples * 2));
            },
            [&](const Stream& s, int i, int16_t* pcm) {
                const auto& p = s.payloads[i];
                Keep(opus_decode(odec, p.data(), static_cast<int32_t>(p.size()), pcm, s.frameSamples, 0));
            });
        opus_encoder_destroy(oenc);
        opus_decoder_destroy(odec);
    }

    // G.711 is our own table: it has no library to stand beside, only real time to beat.
    const Stream a = MakeStream(kCodecPCMA);
    std::vector<uint8_t> out(320);
    std::vector<int16_t> pcm(320);
    using Enc = int32_t (*)(const int16_t*, int32_t, uint8_t*);
    using Dec = int32_t (*)(const uint8_t*, int32_t, int16_t*, int32_t);
    struct Law {
        const char* name;
        Enc enc;
        Dec dec;
    };
    // Both laws run on the A-law stream. Any byte is a valid code in either law, so the mu-law
    // decoder can take these payloads, though it yields other sample values.
    for (const Law& law :
         {Law{"pcma", EncodeALawBlock, DecodeALawBlock}, Law{"pcmu", EncodeMuLawBlock, DecodeMuLawBlock}}) {
        const auto name = law.name;
        const auto enc = law.enc;
        const auto dec = law.dec;
        const auto e =
            Measure([&](int i) { Keep(enc(a.pcm.data() + i * 160, 320, out.data())); }, [&](int) {});
        ReportAlone(std::string("encode.") + name, e.first);
        const auto d =
            Measure([&](int i) { Keep(dec(a.payloads[i].data(), 160, pcm.data(), 320)); }, [&](int) {});
        ReportAlone(std::string("decode.") + name, d.first);
    }
}

void BenchConversions() {
    for (int from = 0; from < kRateCount; ++from)
        for (int to = 0; to < kRateCount; ++to) {
            if (from == to) continue;
            // A fiftieth of a second is 20 ms: 8000 Hz gives 160 samples and 48000 Hz gives 960.
            const int inSamples = RateFromRateCode(from) / 50, outSamples = RateFromRateCode(to) / 50;
            const auto in = Signal(RateFromRateCode(from), inSamples * kFrames);
            std::vector<int16_t> out(outSamples);
            // A new converter and a new bare resampler for each pair keep any history of one pair
            // out of the next; both then run on through all rounds.
            KezWebRTC::CKezConvertCOMM matrix;
            int err = 0;
            SpeexResamplerState* bare = speex_resampler_init(1, RateFromRateCode(from), RateFromRateCode(to),
                                                             SPEEX_RESAMPLER_QUALITY_DEFAULT, &err);
            const auto r = Measure(
                [&](int i) {
                    Keep(matrix.ConvertRate(from, to, in.data() + i * inSamples, inSamples * 2, out.data()));
                },
                [&](int i) {
                    // Speex overwrites both counts with the samples consumed and produced, so they
                    // must be set again for each call.
                    spx_uint32_t il = inSamples, ol = outSamples;
                    speex_resampler_process_int(bare, 0, in.data() + i * inSamples, &il, out.data(), &ol);
                    Keep(ol);
                });
            speex_resampler_destroy(bare);
            Report("convert." + std::to_string(RateFromRateCode(from)) + "_" +
                       std::to_string(RateFromRateCode(to)),
                   r);
        }
}

// Mixing three 8 kHz parties, as a conference step does, per 20 ms (two 10 ms steps), on a
// dispatcher thread whose arena is reset before each step as its loop does.
void BenchMixer() {
    const auto a = Signal(8000, 80 * 2 * kFrames);
    // The extra 37 samples cover the offset of 7 used for z: the last step starts at 2999 * 80 =
    // 239920 and reads up to 240007, within 240037.
    const auto b = Signal(8000, 80 * 2 * kFrames + 37);
    KezWebRTC::CKezConvertCOMM matrix;
    const auto r = Measure(
        [&](int i) {
            for (int half = 0; half < 2; ++half) {
                KezRuntime::ResetThreadArena<KezRuntime::CopyGlobal>();
                const int at = (i * 2 + half) * 80;
                // Packets and mixer are built after the reset and destroyed before the next one,
                // so none of them lives across it.
                CAudioPacketPCM x, y, z;
                x.SetPcm8k(a.data() + at, 160);
                y.SetPcm8k(b.data() + at, 160);
                z.SetPcm8k(b.data() + at + 7, 160);
                CAudioMixerPCM mixer;
                mixer.Init(&matrix);
                mixer.Add(x);
                mixer.Add(y);
                mixer.Add(z);
                CAudioPacketMutablePCM out;
                Keep(mixer.GetMix(kCodecPCMU, out));
            }
        },
        [&](int) {});
    ReportAlone("mix.3x8k", r.first);
}

}  // namespace

int main() {
    // The context spans all the benchmarks, so BenchMixer's arena resets run on a thread that has
    // one.
    CreateThreadContext<KezRuntime::CopyGlobal>("xMediaThread");
    BenchCodecs();
    BenchConversions();
    BenchMixer();
    FreeThreadContext<KezRuntime::CopyGlobal>();
    return 0;
}
