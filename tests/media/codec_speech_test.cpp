// Checks against outside programs: espeak-ng speech through every codec, and sox's own G.711
// as an independent reference for our tables.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/codec_set.h"
#include "media/codec_table.h"
#include "media/g711_codec.h"
#include "tests/media/audio_signals.h"
#include "tests/media/codec_roundtrip.h"

namespace {

using codectest::Floor;

class CodecSpeech : public testing::TestWithParam<Floor> {};

// Speech is harder to keep than a tone, so it has its own floor: G.729 must reach 18 dB on the
// tone but only 3 dB here.
TEST_P(CodecSpeech, SpeechKeepsItsShape) {
    const Floor f = GetParam();
    const int rate = RateFromRateCode(CodecRateIndex(f.index));
    const auto speech = testsig::Speech(rate);
    // Speech comes back empty when a program is missing; stopping here reports that instead of a
    // meaningless ratio.
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox is missing: run scripts/bootstrap";
    CCodecSet set;
    set.Create();
    const double snr = testsig::SnrDb(speech, codectest::RoundTrip(set, f.index, speech),
                                      rate * f.maxLagMs / 1000, rate / 10);
    RecordProperty("speech_snr_db", std::to_string(snr));
    EXPECT_GT(snr, f.speechDb) << f.name;
}

INSTANTIATE_TEST_SUITE_P(AllCodecs, CodecSpeech, testing::ValuesIn(codectest::kFloors),
                         [](const testing::TestParamInfo<Floor>& p) { return std::string(p.param.name); });

// Gives each test its own temporary directory, through which Sox passes raw files to the external
// program and back.
class SoxG711 : public testing::Test {
  protected:
    // A fatal failure here skips the test body, but gtest still calls TearDown. That is why
    // TearDown checks dir_, which is empty until mkdtemp has succeeded.
    void SetUp() override {
        if (!testsig::HaveProgram("sox")) GTEST_FAIL() << "sox is missing: run scripts/bootstrap";
        // mkdtemp writes the final name over the X characters, so this must be a writable array,
        // not a pointer to a literal.
        char tmpl[] = "/tmp/kez_g711_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }
    // Converts headerless mono 8000 Hz data from one encoding to another. The -D option turns
    // dither off; added noise would change samples and break the exact comparisons. Each call
    // overwrites the in and out files of the one before.
    std::vector<char> Sox(const std::string& inType, const std::vector<char>& in,
                          const std::string& outType) {
        const std::string src = dir_ + "/in", dst = dir_ + "/out";
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before sox opens the file.
        std::ofstream(src, std::ios::binary).write(in.data(), static_cast<std::streamsize>(in.size()));
        const std::string cmd =
            "sox -D -t raw -r 8000 -c 1 " + inType + " " + src + " -t raw " + outType + " " + dst;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream result(dst, std::ios::binary);
        return {std::istreambuf_iterator<char>(result), std::istreambuf_iterator<char>()};
    }
    std::string dir_;
};

TEST_F(SoxG711, DecodeTablesMatch) {
    std::vector<char> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<char>(c);
    struct Law {
        const char* sox;
        const std::array<int16_t, 256>& table;
    };
    for (const Law& law : {Law{"-e a-law -b 8", kALawDecodeTable}, Law{"-e u-law -b 8", kMuLawDecodeTable}}) {
        SCOPED_TRACE(law.sox);
        const auto pcm = Sox(law.sox, codes, "-e signed-integer -b 16");
        ASSERT_EQ(pcm.size(), 512u);
        for (int c = 0; c < 256; ++c) {
            int16_t s;
            // Raw 16 bit output is in the machine's own byte order, so the two bytes can be copied
            // straight into a sample.
            std::memcpy(&s, pcm.data() + 2 * c, 2);
            EXPECT_EQ(law.table[c], s) << c;
        }
    }
}

// Every 14-bit input (the sample 4v) against sox's mu-law encoder. (sox's A-law encoder
// places its steps differently from the reference encoder, so A-law encoding is checked
// against the reference in the unit tests instead.)
TEST_F(SoxG711, MuLawEncodeTableMatches) {
    std::vector<char> pcm(16384 * 2);
    for (int k = 0; k < 16384; ++k) {
        // The table index is the low 14 bits of the value in two's complement. Index 8191 stands
        // for 32764, 8192 for -32768 and 16383 for -4.
        const int16_t s = static_cast<int16_t>(4 * (k >= 8192 ? k - 16384 : k));
        std::memcpy(pcm.data() + 2 * k, &s, 2);
    }
    const auto mu = Sox("-e signed-integer -b 16", pcm, "-e u-law -b 8");
    ASSERT_EQ(mu.size(), 16384u);
    for (int k = 0; k < 16384; ++k) ASSERT_EQ(kMuLawEncodeTable[k], static_cast<uint8_t>(mu[k])) << k;
}

}  // namespace
