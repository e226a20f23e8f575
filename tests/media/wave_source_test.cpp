// Wave sources: what is played and what is refused with which code, from files and from
// memory, over fixtures libsndfile writes and chunk layouts built by hand.
#include <gtest/gtest.h>

#include <cstring>

#include "media/codec_table.h"
#include "media/media_wave.h"
#include "media/wave_source.h"
#include "runtime/byte_buffer.h"
#include "tests/media/audio_signals.h"
#include "tests/media/wave_files.h"

namespace {

using wavetest::Bytes;

// A RIFF/WAVE image of 16-bit mono PCM with optional chunks before "data".
struct Layout {
    // The defaults give the plain 44-byte header: 12 bytes of RIFF and WAVE, 24 of the fmt chunk
    // and 8 of the data chunk header.
    int rate = 8000;
    uint32_t fmtBytes = 16;
    bool listChunk = false;
    bool factChunk = false;
    bool oddChunk = false;
    uint32_t claimedExtra = 0;  // the data chunk claims this many bytes beyond the samples
};

// Appends the chunks in file order and fills in the RIFF size last, when the length is known. The
// sample bytes are copied as they lie in memory, which matches the little-endian format on a
// little-endian host.
Bytes BuildImage(const Layout& l, const std::vector<int16_t>& samples) {
    Bytes b;
    wavetest::PutText(b, "RIFF");
    wavetest::Put32(b, 0);  // patched below
    wavetest::PutText(b, "WAVE");
    if (l.listChunk) {
        wavetest::PutText(b, "LIST");
        // Twelve bytes of content: the INFO tag, the ISFT tag and the zero size of that empty
        // entry.
        wavetest::Put32(b, 12);
        wavetest::PutText(b, "INFO");
        wavetest::PutText(b, "ISFT");
        wavetest::Put32(b, 0);
    }
    wavetest::PutText(b, "fmt ");
    wavetest::Put32(b, l.fmtBytes);
    // Format tag 1 is PCM, and the next field is one channel.
    wavetest::Put16(b, 1);
    wavetest::Put16(b, 1);
    wavetest::Put32(b, static_cast<uint32_t>(l.rate));
    // Bytes per second: 8000 Hz with one 2-byte sample per frame gives 16000.
    wavetest::Put32(b, static_cast<uint32_t>(l.rate * 2));
    wavetest::Put16(b, 2);
    wavetest::Put16(b, 16);
    // An 18-byte fmt chunk ends with two zero bytes, the size field of an extension that is empty.
    for (uint32_t i = 16; i < l.fmtBytes; ++i) b.push_back(0);
    if (l.factChunk) {
        wavetest::PutText(b, "fact");
        wavetest::Put32(b, 4);
        wavetest::Put32(b, static_cast<uint32_t>(samples.size()));
    }
    if (l.oddChunk) {
        wavetest::PutText(b, "junk");
        // The size leaves out the pad byte although four bytes follow. A reader that steps by 3
        // instead of 4 lands one byte early and misses the data chunk.
        wavetest::Put32(b, 3);
        for (uint8_t c : {'a', 'b', 'c', '\0'}) b.push_back(c);  // three bytes and the pad byte
    }
    wavetest::PutText(b, "data");
    wavetest::Put32(b, static_cast<uint32_t>(samples.size() * 2 + l.claimedExtra));
    const auto* p = reinterpret_cast<const uint8_t*>(samples.data());
    b.insert(b.end(), p, p + samples.size() * 2);
    // The RIFF size leaves out its own tag and size field, hence the 8. The extra claim is added
    // here too, so that both sizes overstate the file by the same amount.
    const auto riff = static_cast<uint32_t>(b.size() - 8 + l.claimedExtra);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
    return b;
}

// Runs each wave through LoadFile and LoadMemory and expects the same rate, size and sample bytes
// from both, wherever the data chunk starts.
TEST(WaveSource, PlayableWavesFromFilesAndMemory) {
    wavetest::TempDir dir;
    struct Case {
        const char* what;
        Layout layout;
        bool bySndfile;  // written by libsndfile rather than by hand
    };
    const Case cases[] = {
        {"8000 Hz", {8000}, true},
        {"12000 Hz", {12000}, true},
        {"16000 Hz", {16000}, true},
        {"24000 Hz", {24000}, true},
        {"48000 Hz", {48000}, true},
        {"a LIST chunk first", {8000, 16, true}, false},
        {"a fact chunk before data", {16000, 16, false, true}, false},
        {"an odd chunk with its pad byte", {8000, 16, false, false, true}, false},
        {"an 18-byte fmt", {24000, 18}, false},
        {"data claiming more than there is", {8000, 16, false, false, false, 4000}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A tenth of a second of sound: 800 samples at 8000 Hz, 4800 at 48000 Hz.
        const std::vector<int16_t> samples = testsig::Tone(c.layout.rate, 440, c.layout.rate / 10, 5000);
        const std::string path = dir.File("wave.wav");
        if (c.bySndfile)
            ASSERT_TRUE(wavetest::WriteWithSndfile(path, SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.layout.rate, 1,
                                                   samples));
        else
            wavetest::WriteFile(path, BuildImage(c.layout, samples));
        // The memory pass uses the bytes just written to disk, so the two passes differ only in
        // the way of loading.
        const Bytes image = wavetest::ReadFile(path);
        for (bool memory : {false, true}) {
            SCOPED_TRACE(memory ? "memory" : "file");
            CWaveSource source;
            ASSERT_TRUE(memory ? source.LoadMemory(image.data(), static_cast<int32_t>(image.size()))
                               : source.LoadFile(path.c_str()));
            ASSERT_TRUE(source.ReadData());
            EXPECT_EQ(source.Rate(), c.layout.rate);
            EXPECT_EQ(source.LastError(), 0);
            // In the overclaiming case the data chunk states 1600 + 4000 bytes while 1600 exist,
            // and the size must come out as 1600.
            ASSERT_EQ(source.Size(), static_cast<int32_t>(samples.size() * 2))
                << "samples only, cut to the file";
            EXPECT_EQ(std::memcmp(source.Data(), samples.data(), samples.size() * 2), 0);
        }
    }
}

TEST(WaveSource, RefusedWavesAndTheirCodes) {
    wavetest::TempDir dir;
    const std::vector<int16_t> mono = testsig::Tone(8000, 440, 800, 5000);
    struct Case {
        const char* what;
        // Above 0 it is a libsndfile format, 0 writes plain text and -1 creates no file at all.
        int format;  // 0: not written by libsndfile
        int rate;
        int channels;
        int32_t code;
    };
    const Case cases[] = {
        {"44.1 kHz", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 208},
        {"stereo", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, 208},
        {"8-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1, 208},
        {"24-bit", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 8000, 1, 208},
        {"float", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1, 207},
        {"A-law", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1, 207},
        {"another container", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 8000, 1, 207},
        {"text", 0, 0, 0, 207},
        {"missing", -1, 0, 0, 206},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.File(std::string(c.what) + ".wav");
        if (c.format > 0)
            ASSERT_TRUE(wavetest::WriteWithSndfile(path, c.format, c.rate, c.channels, mono));
        else if (c.format == 0)
            wavetest::WriteFile(path, Bytes(200, 'x'));
        CWaveSource source;
        // A refusal may come from either step, so the two calls are joined, and ReadData runs only
        // if LoadFile accepted the file.
        EXPECT_FALSE(source.LoadFile(path.c_str()) && source.ReadData());
        EXPECT_EQ(source.LastError(), c.code);
        EXPECT_EQ(source.Data(), nullptr);

        // From memory the same bytes are refused without a code: the store plays them as
        // raw 8000 Hz PCM.
        if (c.format < 0) continue;
        const Bytes image = wavetest::ReadFile(path);
        CWaveSource fromMemory;
        EXPECT_FALSE(fromMemory.LoadMemory(image.data(), static_cast<int32_t>(image.size())));
        EXPECT_EQ(fromMemory.LastError(), 0);
        CMediaWave wave;
        ASSERT_TRUE(wave.Load(nullptr, image.data(), static_cast<int32_t>(image.size())));
        EXPECT_EQ(wave.GetNativeRateCode(), kRate8K);
        // Two bytes make a sample and eight samples a millisecond. The 200 bytes of text are 100
        // samples, so 12 ms after the division.
        const int32_t ms = static_cast<int32_t>(image.size() / 2 / 8);
        // Rounds up to whole 60 ms chunks: 12 ms becomes (12 + 59) / 60 * 60 = 60.
        EXPECT_EQ(wave.GetLengthMs(), (ms + 59) / 60 * 60);
        const int16_t* first = wave.PcmAt(kRate8K, 0, 10);
        ASSERT_NE(first, nullptr);
        // 10 ms at 8 kHz are 80 samples, or 160 bytes. They are compared from offset 0, so even a
        // header in the block counts as sound.
        EXPECT_EQ(std::memcmp(first, image.data(), 160), 0) << "the block's own bytes are the samples";
    }
    CWaveSource unnamed;
    // An empty name gets the same code as a file that does not exist.
    EXPECT_FALSE(unnamed.LoadFile(""));
    EXPECT_EQ(unnamed.LastError(), 206);
}

TEST(WaveSource, StoredWavesArePaddedAndConvertedOneChunkAtATime) {
    // 50 ms at 8 kHz is padded to 60 ms; other rates are made per 60 ms chunk when read.
    const std::vector<int16_t> pcm = testsig::Tone(8000, 440, 8000 * 2 + 400, 5000);  // 2.05 s
    CSysByteBlock block;
    block.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    CWaveStore store;
    CMediaWave* wave = store.Load(nullptr, &block);
    ASSERT_NE(wave, nullptr);
    // 16400 samples are 2050 ms, which needs 35 chunks of 60 ms, or 2100 ms.
    EXPECT_EQ(wave->GetLengthMs(), 2100);
    // 1200 ms is the start of chunk 20. Asking whether it is ready must not convert it; the PcmAt
    // call that follows does.
    EXPECT_FALSE(wave->IsChunkReady(kRate16K, 1200));
    ASSERT_NE(wave->PcmAt(kRate16K, 1200, 20), nullptr);
    EXPECT_TRUE(wave->IsChunkReady(kRate16K, 1200));
    EXPECT_FALSE(wave->IsChunkReady(kRate16K, 0)) << "only the chunk asked for is converted";
    // The request would end at 2110 ms, past the padded length of 2100, and is refused whole
    // rather than cut short.
    EXPECT_EQ(wave->PcmAt(kRate16K, 2090, 20), nullptr) << "nothing beyond the end";
    // The sound ends at 2050 ms, so these 80 samples are the first 10 ms of padding.
    const int16_t* tail = wave->PcmAt(kRate8K, 2050, 10);
    ASSERT_NE(tail, nullptr);
    for (int i = 0; i < 80; ++i) EXPECT_EQ(tail[i], 0) << "padding is silence";
    // Packets are made once and then shared.
    const uint8_t* a = nullptr;
    const uint8_t* b = nullptr;
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(wave->PacketAt(kCodecPCMU, 40, &a, &na));
    ASSERT_TRUE(wave->PacketAt(kCodecPCMU, 40, &b, &nb));
    // Equal pointers show that the second request got the stored packet and not a fresh copy.
    EXPECT_EQ(a, b);
    // PCMU takes one byte per sample, so 160 bytes are 20 ms at 8 kHz. That makes 40 ms a packet
    // boundary and 50 ms not.
    EXPECT_EQ(na, 160);
    EXPECT_EQ(wave->GetEncodeCount(), 1);
    EXPECT_FALSE(wave->PacketAt(kCodecPCMU, 50, &a, &na)) << "only at packet boundaries";

    CWaveStore failing;
    EXPECT_EQ(failing.Load("/nonexistent/wave.wav", nullptr), nullptr);
    // The store passes on the code of the load that failed, since Load itself returns only a null
    // pointer.
    EXPECT_EQ(failing.GetLastError(), 206);
}

}  // namespace
