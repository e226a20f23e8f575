// Scratch files of the wave tests and the outside checkers they run on them.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wavetest {

using Bytes = std::vector<uint8_t>;

// A fresh directory removed with its files at the end of the test.
class TempDir {
  public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a string literal. If it fails, path_ stays empty and the destructor
        // removes nothing.
        char dir[] = "/tmp/kez_wave_XXXXXX";
        if (mkdtemp(dir)) path_ = dir;
    }
    ~TempDir() {
        if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A file that cannot be opened gives empty Bytes, the same as an empty file, because the iterator
// over a failed stream is at its end from the start.
inline Bytes ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The caller makes sure that at + 3 lies inside the buffer. The top byte is cast before its shift
// because a value of 0x80 or more, promoted to int, would be shifted into the sign bit.
inline uint32_t Le32(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
inline uint16_t Le16(const Bytes& b, std::size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
inline void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Takes exactly four characters and writes no terminator, so a shorter chunk name needs its space,
// as in "fmt ".
inline void PutText(Bytes& b, const char* four) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(four[i]));
}

// Runs a shell command; its standard output, or "" with `ok` false.
inline std::string Run(const std::string& command, bool* ok = nullptr) {
    std::string out;
    // Standard error is merged into the result, which tools that report there depend on, such as
    // sox with its stat effect.
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) {
        if (ok) *ok = false;
        return out;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    const int rc = pclose(p);
    // pclose gives a wait status, which is zero only when the shell exited normally with code 0.
    if (ok) *ok = rc == 0;
    return out;
}

inline bool Have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What libsndfile reads from a file: its format and all samples as 16-bit.
struct SndRead {
    bool ok = false;
    SF_INFO info{};
    std::vector<int16_t> samples;
};

inline SndRead ReadWithSndfile(const std::string& path) {
    SndRead r;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &r.info);
    if (!f) return r;
    // The header's frame count sizes the buffer, and the count really read then shrinks it, so
    // samples holds no filler when the file has less than it claims.
    r.samples.resize(static_cast<std::size_t>(r.info.frames * r.info.channels));
    const sf_count_t n = sf_read_short(f, r.samples.data(), static_cast<sf_count_t>(r.samples.size()));
    r.samples.resize(static_cast<std::size_t>(n));
    sf_close(f);
    r.ok = true;
    return r;
}

// A WAV file written by libsndfile.
inline bool WriteWithSndfile(const std::string& path, int format, int rate, int channels,
                             const std::vector<int16_t>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    // The count is in single samples over all channels, not frames: 800 samples written as stereo
    // make 400 frames.
    sf_write_short(f, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(f);
    return true;
}

}  // namespace wavetest
