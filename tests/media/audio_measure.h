// The sound server of the audio-device tests, seen from a test: playing into its sinks,
// recording its monitors, changing its defaults, and measuring what came out.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/media/audio_signals.h"

namespace audiotest {

// -12 dBFS peak: the RMS of such a sine is 3.01 dB lower.
inline constexpr double kTonePeakDbfs = -12.0;
inline constexpr double kToneRmsDbfs = kTonePeakDbfs - 3.0103;
inline constexpr double kToneAmplitude = 32768.0 * 0.25118864315;  // 10^(-12/20)
// What the recording is taken at: the null sinks' own rate.
inline constexpr int kRecordRate = 44100;

inline std::string TempDir() {
    static const std::string dir = [] {
        char t[] = "/tmp/kez_audio_test_XXXXXX";
        const char* d = mkdtemp(t);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

inline std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line; its output goes to a log file that a failure shows.
inline bool Run(const std::string& command, std::string* output = nullptr) {
    const std::string log = TempDir() + "/run.log";
    const int rc = std::system((command + " >" + Quote(log) + " 2>&1").c_str());
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (output) *output = text;
    if (rc != 0) ADD_FAILURE() << "command failed (" << rc << "): " << command << "\n" << text;
    return rc == 0;
}

// The server's answer to a pactl command, trimmed.
inline std::string Pactl(const std::string& args) {
    std::string out;
    Run("pactl " + args, &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Every audio test needs the fixture's server; without it the test fails, never skips.
inline bool ServerAnswers() {
    const char* server = std::getenv("PULSE_SERVER");
    if (!server || !*server) {
        ADD_FAILURE() << "PULSE_SERVER is not set: run the audio tests through CTest, whose fixture "
                         "starts scripts/audio-server";
        return false;
    }
    const bool ok = std::system("pactl info >/dev/null 2>&1") == 0;
    if (!ok) ADD_FAILURE() << "the sound server at " << server << " does not answer";
    return ok;
}

// A sox-made tone of `seconds` at -12 dBFS, as a WAV file.
inline std::string ToneFile(double hz, double seconds) {
    const std::string path = TempDir() + "/tone_" + std::to_string(static_cast<int>(hz)) + "_" +
                             std::to_string(static_cast<int>(seconds * 1000)) + ".wav";
    std::ifstream exists(path);
    if (!exists.good())
        Run("sox -n -r 48000 -c 1 -b 16 " + Quote(path) + " synth " + std::to_string(seconds) + " sine " +
            std::to_string(hz) + " gain " + std::to_string(kTonePeakDbfs));
    return path;
}

// paplay of a tone into a sink, in the background until it ends or the player goes.
class Player {
  public:
    Player(const std::string& sink, double hz, double seconds)
        : child_({"paplay", "-d", sink, ToneFile(hz, seconds)}, TempDir() + "/paplay_" + sink + ".log") {
        EXPECT_TRUE(child_.Started()) << "paplay did not start";
    }
    bool WaitEnd(int ms) { return child_.WaitExit(ms); }

  private:
    interop::ChildProcess child_;
};

// Interleaved 16-bit stereo at kRecordRate from a source, recorded by parec.
class Recorder {
  public:
    explicit Recorder(const std::string& source)
        : file_(TempDir() + "/rec_" + source + ".raw"),
          child_({"parec", "-d", source, "--rate=" + std::to_string(kRecordRate), "--channels=2",
                  "--format=s16le", "--raw", file_},
                 TempDir() + "/parec_" + source + ".log") {
        EXPECT_TRUE(child_.Started()) << "parec did not start";
        // parec records from the moment its stream exists; give it that moment.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Ends the recording; the samples it holds.
    std::vector<int16_t> Stop() {
        child_.Kill();
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::vector<int16_t> s(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(s.size() * 2),
                  reinterpret_cast<char*>(s.data()));
        std::remove(file_.c_str());
        return s;
    }

  private:
    std::string file_;
    interop::ChildProcess child_;
};

inline double RmsDbfs(const int16_t* x, size_t n) {
    if (n == 0) return -200.0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const double rms = std::sqrt(sum / static_cast<double>(n));
    return rms <= 0 ? -200.0 : 20.0 * std::log10(rms / 32768.0);
}

// The longest stretch of 10 ms windows above -40 dBFS, less `trimMs` at each end: the tone
// without its onset, its end and whatever silence the server added around it.
inline std::vector<int16_t> TonePart(const std::vector<int16_t>& x, int rate, int trimMs = 100) {
    const size_t w = static_cast<size_t>(rate / 100);
    size_t bestStart = 0, bestLen = 0, start = 0, len = 0;
    for (size_t i = 0; i + w <= x.size(); i += w) {
        if (RmsDbfs(x.data() + i, w) > -40.0) {
            if (len == 0) start = i;
            len += w;
            if (len > bestLen) {
                bestLen = len;
                bestStart = start;
            }
        } else {
            len = 0;
        }
    }
    const size_t trim = static_cast<size_t>(rate) * static_cast<size_t>(trimMs) / 1000;
    if (bestLen <= 2 * trim) return {};
    return std::vector<int16_t>(x.begin() + static_cast<long>(bestStart + trim),
                                x.begin() + static_cast<long>(bestStart + bestLen - trim));
}

struct Measure {
    double hz = 0;
    double rmsDbfs = -200;
    double seconds = 0;
};

// Frequency and level of the tone in mono samples; `hz` is what to look for (within 10%).
inline Measure MeasureTone(const std::vector<int16_t>& mono, int rate, double hz) {
    Measure m;
    const std::vector<int16_t> part = TonePart(mono, rate);
    m.seconds = static_cast<double>(part.size()) / rate;
    if (part.empty()) return m;
    // A second is plenty for 0.5 Hz steps and keeps the scan quick.
    const std::vector<int16_t> scan(part.begin(),
                                    part.begin() + std::min<long>(static_cast<long>(part.size()), rate));
    m.hz = testsig::DominantHz(scan, rate, hz * 0.9, hz * 1.1);
    m.rmsDbfs = RmsDbfs(part.data(), part.size());
    return m;
}

// The tone was heard: at its frequency within 1% and its level within 1 dB, for at least
// `minSeconds` of steady sound.
inline void ExpectTone(const Measure& m, double hz, double minSeconds, const std::string& what) {
    EXPECT_GE(m.seconds, minSeconds) << what << ": too little of the tone";
    EXPECT_NEAR(m.hz, hz, hz * 0.01) << what;
    EXPECT_NEAR(m.rmsDbfs, kToneRmsDbfs, 1.0) << what;
}

struct Stereo {
    std::vector<int16_t> left, right;
};

inline Stereo Split(const std::vector<int16_t>& interleaved) {
    Stereo s;
    for (size_t i = 0; i + 1 < interleaved.size(); i += 2) {
        s.left.push_back(interleaved[i]);
        s.right.push_back(interleaved[i + 1]);
    }
    return s;
}

inline int MaxChannelDifference(const Stereo& s) {
    int worst = 0;
    for (size_t i = 0; i < s.left.size(); ++i) worst = std::max(worst, std::abs(s.left[i] - s.right[i]));
    return worst;
}

// Polls until `pred` holds or `ms` passes.
template <class P>
bool WaitFor(P pred, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A null sink loaded for one test and unloaded after it (unless the test did).
class ExtraSink {
  public:
    explicit ExtraSink(const std::string& name) : name_(name) {
        module_ = Pactl("load-module module-null-sink sink_name=" + name);
    }
    ~ExtraSink() { Unload(); }
    void Unload() {
        if (!module_.empty()) Pactl("unload-module " + module_);
        module_.clear();
    }
    const std::string& Name() const { return name_; }
    bool Loaded() const { return !module_.empty(); }

  private:
    std::string name_;
    std::string module_;
};

// Puts the fixture's defaults back after a test that changed them.
struct DefaultsRestorer {
    ~DefaultsRestorer() {
        std::system("pactl set-default-sink kez_speaker >/dev/null 2>&1");
        std::system("pactl set-default-source kez_mic.monitor >/dev/null 2>&1");
    }
};

}  // namespace audiotest
