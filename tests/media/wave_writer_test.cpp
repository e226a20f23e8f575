// WAV writers: exact headers after every block, appends only to files of the same type,
// every sample of odd G.711 blocks, failed writes and the size limit, and what libsndfile,
// sndfile-info, soxi and sox read from every type.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "media/wave_writer.h"
#include "tests/media/audio_signals.h"
#include "tests/media/wave_files.h"

namespace {

using wavetest::Bytes;
using wavetest::Le16;
using wavetest::Le32;

// The block size is in bytes, twice the number of samples.
CSysByteBlock Block(const std::vector<int16_t>& pcm) {
    CSysByteBlock b;
    b.ConstructData(pcm.data(), static_cast<int32_t>(pcm.size() * 2), 0);
    return b;
}

// A rising ramp from first: neighbouring samples differ, and the chosen start value marks where a
// block begins in the output.
std::vector<int16_t> Samples(std::size_t n, int16_t first = 100) {
    std::vector<int16_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(first + static_cast<int16_t>(i));
    return v;
}

// The writer must still be open, because a closed one has no image. A failed fetch is recorded as
// a test failure and the helper goes on.
Bytes Image(CWaveMemWriteALL& w) {
    CSysByteBlock image;
    EXPECT_TRUE(w.FetchImage(image));
    return Bytes(image.GetData(), image.GetData() + image.GetSize());
}

// Reads the header fields at fixed offsets: RIFF size at 4, format tag at 20, channels at 22, rate
// at 24, byte rate at 28, frame size at 32, bits at 34 and data size at 42.
TEST(WaveWriter, HeadersAfterEveryBlock) {
    wavetest::TempDir dir;
    // A new file: both sizes are true from creation on, then after the block.
    {
        const std::string path = dir.File("new.wav");
        CWaveFileWrite8K1CHPCM w;
        ASSERT_TRUE(w.Open(path.c_str()));
        Bytes b = wavetest::ReadFile(path);
        // The header is 12 bytes of RIFF and WAVE, 26 of the fmt chunk with its 18-byte body and 8
        // of the data chunk header. The RIFF size leaves out the first 8 bytes, hence 38.
        ASSERT_EQ(b.size(), 46u);
        EXPECT_EQ(Le32(b, 4), 38u);
        EXPECT_EQ(Le32(b, 42), 0u);
        EXPECT_EQ(Le32(b, 16), 18u);
        EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "data");
        w.WriteOne(Block(Samples(160)));
        // The writer is still open here, so the block and both corrected sizes must reach the file
        // within WriteOne and not wait for Close.
        b = wavetest::ReadFile(path);
        // 160 samples are 320 bytes: 46 + 320 = 366 in the file and 366 - 8 = 358 in the RIFF
        // size.
        EXPECT_EQ(b.size(), 366u);
        EXPECT_EQ(Le32(b, 4), 358u);
        EXPECT_EQ(Le32(b, 42), 320u);
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Only the owner may read or write a new recording. A umask that clears just group and
        // other bits leaves this mode unchanged.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    // An existing file of the same type with 640 bytes gets 320 more.
    {
        const std::string path = dir.File("append.wav");
        {
            // The inner scope ends this writer before the next one opens the path, since a file
            // already held by a writer is refused.
            CWaveFileWrite8K1CHPCM w;
            ASSERT_TRUE(w.Open(path.c_str()));
            w.WriteOne(Block(Samples(320)));
        }
        CWaveFileWrite8K1CHPCM w;
        ASSERT_TRUE(w.Open(path.c_str()));
        // The ramp starts at -7, a value the first block does not contain, so the sample at 46 +
        // 640 proves that the new block follows the old data directly.
        w.WriteOne(Block(Samples(160, -7)));
        const Bytes b = wavetest::ReadFile(path);
        EXPECT_EQ(b.size(), 46u + 960u);
        EXPECT_EQ(Le32(b, 4), 998u);
        EXPECT_EQ(Le32(b, 42), 960u);
        EXPECT_EQ(static_cast<int16_t>(Le16(b, 46 + 640)), -7);
    }
    // Another type records as type 0, and its image is tagged 0.
    {
        auto w = MakeWaveMemWriter(99);
        ASSERT_TRUE(w->Open());
        CSysByteBlock image;
        ASSERT_TRUE(w->FetchImage(image));
        EXPECT_EQ(image.GetTag(), 0);
        const Bytes b(image.GetData(), image.GetData() + image.GetSize());
        EXPECT_EQ(Le16(b, 20), 1);
        EXPECT_EQ(Le32(b, 24), 8000u);
    }
    // Stereo u-law: two 160-byte blocks are 160 encoded bytes; mono u-law halves a block.
    {
        CWaveMemWrite8K2CHG711U w;
        ASSERT_TRUE(w.Open());
        // Each side has 80 samples, which u-law turns into 80 bytes, so the interleaved data is
        // 160 bytes.
        w.WriteTwo(Block(Samples(80)), Block(Samples(80)));
        const Bytes b = Image(w);
        EXPECT_EQ(b.size(), 46u + 160u);
        // Format tag 7 is u-law.
        EXPECT_EQ(Le16(b, 20), 7);
        EXPECT_EQ(Le16(b, 22), 2);
        // 8000 frames a second with two channels of one byte each.
        EXPECT_EQ(Le32(b, 28), 16000u);
        EXPECT_EQ(Le16(b, 32), 2);
        EXPECT_EQ(Le16(b, 34), 8);
        CWaveMemWrite8K1CHG711U mono;
        ASSERT_TRUE(mono.Open());
        mono.WriteOne(Block(Samples(160)));
        // 160 samples of 2 bytes become 160 bytes of one.
        EXPECT_EQ(Le32(Image(mono), 42), 160u);
    }
    // A memory image before any block holds the header alone; closed, there is none.
    {
        CWaveMemWrite16K2CHPCM w;
        ASSERT_TRUE(w.Open());
        const Bytes b = Image(w);
        ASSERT_EQ(b.size(), 46u);
        EXPECT_EQ(Le32(b, 4), 38u);
        EXPECT_EQ(Le32(b, 42), 0u);
        w.Close();
        CSysByteBlock image;
        EXPECT_FALSE(w.FetchImage(image));
    }
}

TEST(WaveWriter, OddG711BlocksKeepEverySample) {
    // A memory recording is one batch: an odd number of 10 ms steps must not vanish.
    for (int32_t type : {2, 3, 4, 5}) {
        SCOPED_TRACE(type);
        auto w = MakeWaveMemWriter(type);
        ASSERT_TRUE(w->Open());
        // 81 samples per side: an encoder that works on pairs of samples would lose the last one.
        const std::vector<int16_t> pcm = testsig::Tone(8000, 1000, 81, 6000);
        w->WriteTwo(Block(pcm), Block(pcm));
        const Bytes b = Image(*w);
        // Stereo keeps both sides, 81 * 2 = 162 bytes. Mono mixes them into 81 bytes, and the size
        // check below shows that no pad byte follows this odd length.
        const uint32_t expected = WaveFormatREC(type).channels == 2 ? 162u : 81u;
        EXPECT_EQ(Le32(b, 42), expected);
        EXPECT_EQ(b.size(), 46u + expected);
    }
}

// What the outside tools must report for one recording type. The subtype is libsndfile's constant,
// compared after masking it out of the format.
struct TypeRow {
    int32_t type;
    int subtype;
    int rate;
    int channels;
    const char* encoding;  // as soxi names it
};

// Records the same two tones to a file and to memory for each type, compares the two byte for
// byte, then lets independent readers judge the file.
TEST(WaveWriter, EveryTypeReadsBackWithOutsideTools) {
    const TypeRow rows[] = {
        {0, SF_FORMAT_PCM_16, 8000, 1, "Signed Integer PCM"},
        {1, SF_FORMAT_PCM_16, 8000, 2, "Signed Integer PCM"},
        {2, SF_FORMAT_ULAW, 8000, 1, "u-law"},
        {3, SF_FORMAT_ULAW, 8000, 2, "u-law"},
        {4, SF_FORMAT_ALAW, 8000, 1, "A-law"},
        {5, SF_FORMAT_ALAW, 8000, 2, "A-law"},
        {6, SF_FORMAT_PCM_16, 12000, 1, "Signed Integer PCM"},
        {7, SF_FORMAT_PCM_16, 12000, 2, "Signed Integer PCM"},
        {8, SF_FORMAT_PCM_16, 16000, 1, "Signed Integer PCM"},
        {9, SF_FORMAT_PCM_16, 16000, 2, "Signed Integer PCM"},
        {10, SF_FORMAT_PCM_16, 24000, 1, "Signed Integer PCM"},
        {11, SF_FORMAT_PCM_16, 24000, 2, "Signed Integer PCM"},
        {12, SF_FORMAT_PCM_16, 48000, 1, "Signed Integer PCM"},
        {13, SF_FORMAT_PCM_16, 48000, 2, "Signed Integer PCM"},
    };
    const bool tools = wavetest::Have("sndfile-info") && wavetest::Have("soxi") && wavetest::Have("sox");
    // A missing tool fails the test instead of skipping it, so a run without the outside checks
    // cannot pass.
    ASSERT_TRUE(tools) << "sndfile-info, soxi and sox are needed (scripts/bootstrap installs them)";
    wavetest::TempDir dir;
    for (const TypeRow& row : rows) {
        SCOPED_TRACE(row.type);
        const std::string path = dir.File("type" + std::to_string(row.type) + ".wav");
        auto file = MakeWaveFileWriter(row.type);
        auto mem = MakeWaveMemWriter(row.type);
        ASSERT_TRUE(file->Open(path.c_str()));
        ASSERT_TRUE(mem->Open());
        // One second: the local side 440 Hz, the remote side 1 kHz, in 10 ms blocks.
        const int block = row.rate / 100;
        const std::vector<int16_t> local = testsig::Tone(row.rate, 440, row.rate, 6000);
        const std::vector<int16_t> remote = testsig::Tone(row.rate, 1000, row.rate, 6000);
        for (int at = 0; at < row.rate; at += block) {
            const std::vector<int16_t> l(local.begin() + at, local.begin() + at + block);
            const std::vector<int16_t> r(remote.begin() + at, remote.begin() + at + block);
            file->WriteTwo(Block(l), Block(r));
            mem->WriteTwo(Block(l), Block(r));
        }
        // The file is closed before it is compared and handed to the tools, while the memory
        // writer stays open because its image can only be fetched then.
        file->Close();
        const Bytes image = Image(*mem);
        EXPECT_EQ(image, wavetest::ReadFile(path)) << "the image and the file are the same";

        const wavetest::SndRead read = wavetest::ReadWithSndfile(path);
        ASSERT_TRUE(read.ok);
        EXPECT_EQ(read.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_WAV);
        EXPECT_EQ(read.info.format & SF_FORMAT_SUBMASK, row.subtype);
        EXPECT_EQ(read.info.samplerate, row.rate);
        EXPECT_EQ(read.info.channels, row.channels);
        // A frame holds one sample per channel, so one second gives as many frames as the rate, in
        // mono and in stereo.
        EXPECT_EQ(read.info.frames, row.rate);

        const std::string info = wavetest::Run("sndfile-info '" + path + "'");
        // The search text repeats the tool's column spacing and must match it exactly.
        EXPECT_NE(info.find("Sample Rate : " + std::to_string(row.rate)), std::string::npos) << info;
        EXPECT_NE(info.find("Channels    : " + std::to_string(row.channels)), std::string::npos) << info;
        EXPECT_EQ(info.find("Should"), std::string::npos) << info;  // no complaint about sizes

        // stoi throws if the tool prints something that does not start with a number, and the
        // exception fails the test.
        EXPECT_EQ(std::stoi(wavetest::Run("soxi -r '" + path + "'")), row.rate);
        EXPECT_EQ(std::stoi(wavetest::Run("soxi -c '" + path + "'")), row.channels);
        EXPECT_NEAR(std::stod(wavetest::Run("soxi -D '" + path + "'")), 1.0, 1e-6);
        EXPECT_NE(wavetest::Run("soxi -e '" + path + "'").find(row.encoding), std::string::npos);

        // Each channel by sox: stereo keeps the sides apart (local left), mono sums them.
        auto frequency = [&](const char* remix) {
            const std::string out = wavetest::Run("sox '" + path + "' -n " + remix + " stat");
            const auto at = out.find("Rough   frequency:");
            // The label is 18 characters long, and stoi skips the blanks between it and the
            // number. Without the label the result is -1, which lies outside both tolerances
            // below.
            return at == std::string::npos ? -1 : std::stoi(out.substr(at + 18));
        };
        if (row.channels == 2) {
            // The estimate of sox is rough, so the tolerance is wide, yet far too narrow to
            // mistake 440 Hz for 1000 Hz.
            EXPECT_NEAR(frequency("remix 1"), 440, 30);
            EXPECT_NEAR(frequency("remix 2"), 1000, 60);
        } else {
            // The mono mix holds both tones, which a single frequency estimate cannot show, so
            // each is searched for in a band of its own.
            const double hz440 = testsig::DominantHz(read.samples, row.rate, 400, 480);
            const double hz1k = testsig::DominantHz(read.samples, row.rate, 960, 1040);
            EXPECT_NEAR(hz440, 440, 2);
            EXPECT_NEAR(hz1k, 1000, 2);
        }
    }
}

TEST(WaveWriter, ExistingFilesAreAppendedOnlyWhenTheyMatch) {
    wavetest::TempDir dir;
    // Creates a recording and returns its path. The writer is destroyed on return, which releases
    // the file for the writers under test.
    auto made = [&](const char* name, int32_t type, int samples) {
        const std::string path = dir.File(name);
        auto w = MakeWaveFileWriter(type);
        EXPECT_TRUE(w->Open(path.c_str()));
        if (samples > 0) w->WriteOne(Block(Samples(static_cast<std::size_t>(samples))));
        return path;
    };
    struct Case {
        const char* what;
        std::string path;
        bool opens;
    };
    const std::string text = dir.File("notes.txt");
    wavetest::WriteFile(text, Bytes(500, 'x'));
    const std::string shortFile = dir.File("short.wav");
    // 40 bytes, six fewer than the 46-byte header.
    wavetest::WriteFile(shortFile, Bytes(40, 0));
    std::vector<Case> cases = {
        {"a text file", text, false},
        {"shorter than a header", shortFile, false},
        {"a WAV of another type", made("stereo.wav", 1, 320), false},
        {"an A-law WAV for PCM", made("alaw.wav", 4, 320), false},
        {"the same type", made("same.wav", 0, 320), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = wavetest::ReadFile(c.path);
        CWaveFileWrite8K1CHPCM w;
        EXPECT_EQ(w.Open(c.path.c_str()), c.opens);
        // Also called after a refused Open: a writer without a file must drop the block and leave
        // the file's bytes alone.
        w.WriteOne(Block(Samples(160)));
        w.Close();
        const Bytes after = wavetest::ReadFile(c.path);
        if (!c.opens) {
            EXPECT_EQ(after, before) << "a refused file is left as it was";
            continue;
        }
        EXPECT_EQ(after.size(), before.size() + 320);
        // The data size must cover the old and the new samples, so it equals the whole file
        // without its header.
        EXPECT_EQ(Le32(after, 42), after.size() - 46);
    }
    // A sample cut short by a crash is trimmed before appending, so channels stay paired.
    const std::string cut = made("cut.wav", 1, 320);
    Bytes b = wavetest::ReadFile(cut);
    // One stray byte after 320 whole frames of 4 bytes. If it stayed, every later sample would be
    // shifted by a byte.
    b.push_back(0x11);
    wavetest::WriteFile(cut, b);
    {
        CWaveFileWrite8K2CHPCM w;
        ASSERT_TRUE(w.Open(cut.c_str()));
        w.WriteTwo(Block(Samples(80)), Block(Samples(80)));
    }
    const wavetest::SndRead read = wavetest::ReadWithSndfile(cut);
    ASSERT_TRUE(read.ok);
    // WriteOne on a stereo file turns its 320 samples into 320 frames, and WriteTwo adds 80 frames
    // from 80 samples per side.
    EXPECT_EQ(read.info.frames, 320 + 80);
    EXPECT_EQ(Le32(wavetest::ReadFile(cut), 42), 4u * 400u);
}

TEST(WaveWriter, ASecondWriterOfTheSameFileIsRefused) {
    wavetest::TempDir dir;
    const std::string path = dir.File("held.wav");
    CWaveFileWrite8K1CHPCM first;
    ASSERT_TRUE(first.Open(path.c_str()));
    first.WriteOne(Block(Samples(160)));
    CWaveFileWrite8K1CHPCM second;
    // The hold is checked between two writers of one process, so a lock that belongs to the
    // process as a whole would not be enough.
    EXPECT_FALSE(second.Open(path.c_str()));
    first.Close();
    // Close gives up the hold, and the file then matches the second writer's type, so it opens for
    // appending.
    EXPECT_TRUE(second.Open(path.c_str()));
    EXPECT_FALSE(CWaveFileWrite8K1CHPCM().Open(""));
    EXPECT_FALSE(CWaveFileWrite8K1CHPCM().Open(dir.File("missing/dir.wav").c_str()));
}

TEST(WaveWriter, AFailedWriteCountsOnlyWhatReachedTheFile) {
    wavetest::TempDir dir;
    const std::string path = dir.File("limited.wav");
    // In a child whose files may not pass 1046 bytes: 1000 bytes of samples fit.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit limit{1046, 1046};
        setrlimit(RLIMIT_FSIZE, &limit);
        CWaveFileWrite8K1CHPCM w;
        // _exit runs no destructors, so the child does not delete the directory that the parent
        // still reads. Code 2 means that opening failed, 3 that the wrong error was reported.
        if (!w.Open(path.c_str())) _exit(2);
        // Three blocks take 960 bytes. The fourth finds room for 40 of its 320, which brings the
        // data to 1000 bytes.
        for (int i = 0; i < 4; ++i) w.WriteOne(Block(Samples(160)));
        const int first = w.TakeWriteError();
        // Taking the error clears it, so the second call must give 0.
        const int again = w.TakeWriteError();
        _exit(first == EFBIG && again == 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Writing past the limit raises SIGXFSZ, which by default kills the process. A normal exit
    // shows that the signal did not end the child.
    ASSERT_TRUE(WIFEXITED(status)) << "the process outlives the size limit";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the failure is reported once";
    const Bytes b = wavetest::ReadFile(path);
    EXPECT_EQ(b.size(), 1046u);
    // The sizes count the 40 bytes of the partly written block: 1000 of data, 1000 + 38 in the
    // RIFF size and 500 samples of 2 bytes.
    EXPECT_EQ(Le32(b, 42), 1000u);
    EXPECT_EQ(Le32(b, 4), 1038u);
    const wavetest::SndRead read = wavetest::ReadWithSndfile(path);
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(read.info.frames, 500);
}

TEST(WaveWriter, AppendingStopsAtTheRiffLimit) {
    // A sparse file 101 bytes short of the 4 GiB RIFF limit: a 320-byte block is refused
    // and reported, and the header stays true.
    wavetest::TempDir dir;
    const std::string path = dir.File("large.wav");
    {
        CWaveFileWrite8K1CHPCM w;
        ASSERT_TRUE(w.Open(path.c_str()));
    }
    // The RIFF size field is 32 bits wide and holds the data size plus 38, so this length leaves
    // 101 bytes free. It is even, so no half sample has to be trimmed on opening.
    const uint64_t data = 0xFFFFFFFFull - 38 - 101;  // whole samples
    // truncate lengthens the file with a hole that takes no disk blocks, and leaves the header
    // still stating zero data bytes.
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(46 + data)), 0);
    CWaveFileWrite8K1CHPCM w;
    ASSERT_TRUE(w.Open(path.c_str()));
    // The writer must take the amount of data from the file's length, because the header it finds
    // says 0.
    EXPECT_EQ(w.GetDataBytes(), data);
    w.WriteOne(Block(Samples(160)));
    EXPECT_EQ(w.TakeWriteError(), EFBIG);
    w.Close();
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Nothing of the refused block is written, not even the 101 bytes that would fit.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 46 + data);
    // Reads just the header, since ReadFile would load the full 4 GiB into memory.
    const Bytes head = [&] {
        Bytes h(46);
        const int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(read(fd, h.data(), 46), 46);
        close(fd);
        return h;
    }();
    EXPECT_EQ(Le32(head, 42), data);
    EXPECT_EQ(Le32(head, 4), data + 38);
}

}  // namespace
