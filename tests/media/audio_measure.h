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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/media/audio_signals.h"
#include "tests/runtime/dispatcher_test_util.h"

namespace audiotest {

// What another thread hands a test: added on one thread, taken on the test's.
template <class T>
class Inbox {
  public:
    void Add(const T* items, size_t n) {
        std::lock_guard<std::mutex> g(lock_);
        items_.insert(items_.end(), items, items + n);
    }
    void Add(T item) {
        std::lock_guard<std::mutex> g(lock_);
        items_.push_back(std::move(item));
    }
    std::vector<T> Take() {
        std::lock_guard<std::mutex> g(lock_);
        return std::move(items_);
    }

  private:
    std::mutex lock_;
    std::vector<T> items_;
};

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

// A render stream on a null sink that has been idle is asked for audio only after a
// while (up to two seconds here): the sink wakes on its own schedule. Tests play once the
// stream flows. `played` reads the stream's PlayedFrames on its owner thread.
template <class Played>
bool WaitRenderFlowing(Played played, int rate) {
    const uint64_t start = played();
    return WaitFor([&] { return played() >= start + static_cast<uint64_t>(rate / 2); }, 15000);
}

// Plays `count` blocks at the pace of a call: waits for the render stream to flow
// (`played` reads its PlayedFrames), hands block k to `post(k)` every 20 ms, then waits
// until nothing is queued (`queued` reads QueuedFrames) and the server has passed it on.
template <class Played, class Queued, class Post>
void PlayPaced(size_t count, int rate, Played played, Queued queued, Post post) {
    ASSERT_TRUE(WaitRenderFlowing(played, rate)) << "the render stream does not play";
    const auto start = std::chrono::steady_clock::now();
    for (size_t k = 0; k < count; ++k) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
        post(k);
    }
    EXPECT_TRUE(WaitFor([&] { return queued() == 0; }, 5000)) << "the render stream does not play out";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Streams that record from the server now (parec's among them once it runs).
inline int SourceOutputs() {
    std::string out;
    Run("pactl list short source-outputs", &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Interleaved 16-bit stereo at kRecordRate from a source, recorded by parec.
class Recorder {
  public:
    explicit Recorder(const std::string& source)
        : file_(TempDir() + "/rec_" + source + ".raw"),
          before_(SourceOutputs()),
          child_({"parec", "-d", source, "--rate=" + std::to_string(kRecordRate), "--channels=2",
                  "--format=s16le", "--raw", "--latency-msec=20", file_},
                 TempDir() + "/parec_" + source + ".log") {
        EXPECT_TRUE(child_.Started()) << "parec did not start";
        // parec records from the moment its stream exists, which takes a moment after it
        // starts. Its small latency keeps what it holds unwritten (lost when it is ended)
        // to a few ms.
        EXPECT_TRUE(WaitFor([&] { return SourceOutputs() > before_; }, 10000)) << "parec did not connect";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
    int before_;
    interop::ChildProcess child_;
};

inline double RmsDbfs(const int16_t* x, size_t n) {
    if (n == 0) return -200.0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
    const double rms = std::sqrt(sum / static_cast<double>(n));
    return rms <= 0 ? -200.0 : 20.0 * std::log10(rms / 32768.0);
}

// The tone in a recording: the longest stretch of 10 ms windows above -40 dBFS, where
// pauses of up to 50 ms (a late packet on a loaded machine) do not end the stretch, less
// `trimMs` at each end (onset, end, and whatever the server added around it).
struct ToneSpan {
    size_t begin = 0, end = 0;
};

inline ToneSpan FindTone(const std::vector<int16_t>& x, int rate, int trimMs = 100) {
    const size_t w = static_cast<size_t>(rate / 100);
    constexpr int kMaxGapWindows = 5;
    ToneSpan best, run;
    int gap = 0;
    bool inRun = false;
    for (size_t i = 0; i + w <= x.size(); i += w) {
        if (RmsDbfs(x.data() + i, w) > -40.0) {
            if (!inRun) run.begin = i;
            inRun = true;
            gap = 0;
            run.end = i + w;
            if (run.end - run.begin > best.end - best.begin) best = run;
        } else if (inRun && ++gap > kMaxGapWindows) {
            inRun = false;
        }
    }
    const size_t trim = static_cast<size_t>(rate) * static_cast<size_t>(trimMs) / 1000;
    if (best.end - best.begin <= 2 * trim) return {};
    return {best.begin + trim, best.end - trim};
}

struct Measure {
    double hz = 0;
    double rmsDbfs = -200;
    double seconds = 0;       // of the stretch
    double quietSeconds = 0;  // of pauses inside it
};

// Frequency and level of the tone in mono samples; `hz` is what to look for (within 10%).
// The level is that of the sounding windows: a pause says nothing about the level.
inline Measure MeasureTone(const std::vector<int16_t>& mono, int rate, double hz) {
    Measure m;
    // KEZ_AUDIO_DEBUG=1 prints the level of every 50 ms and what was measured.
    const bool debug = std::getenv("KEZ_AUDIO_DEBUG") != nullptr;
    if (debug) {
        const size_t w = static_cast<size_t>(rate / 20);
        for (size_t i = 0; i + w <= mono.size(); i += w)
            fprintf(stderr, "%.0f ", RmsDbfs(mono.data() + i, w));
        fprintf(stderr, "\n");
    }
    struct Report {
        const Measure& m;
        bool on;
        ~Report() {
            if (on)
                fprintf(stderr, "tone: %.2f Hz, %.2f dBFS, %.2f s, %.2f s quiet\n", m.hz, m.rmsDbfs,
                        m.seconds, m.quietSeconds);
        }
    } report{m, debug};
    const ToneSpan span = FindTone(mono, rate);
    if (span.end <= span.begin) return m;
    m.seconds = static_cast<double>(span.end - span.begin) / rate;
    // A second is plenty for 0.5 Hz steps and keeps the scan quick.
    const size_t scanEnd = std::min(span.end, span.begin + static_cast<size_t>(rate));
    m.hz = testsig::DominantHz(std::vector<int16_t>(mono.begin() + static_cast<long>(span.begin),
                                                    mono.begin() + static_cast<long>(scanEnd)),
                               rate, hz * 0.9, hz * 1.1);
    const size_t w = static_cast<size_t>(rate / 100);
    double sum = 0;
    size_t sounding = 0, quiet = 0;
    for (size_t i = span.begin; i + w <= span.end; i += w) {
        if (RmsDbfs(mono.data() + i, w) > -40.0) {
            for (size_t j = i; j < i + w; ++j) sum += static_cast<double>(mono[j]) * mono[j];
            sounding += w;
        } else {
            quiet += w;
        }
    }
    m.quietSeconds = static_cast<double>(quiet) / rate;
    if (sounding) m.rmsDbfs = 20.0 * std::log10(std::sqrt(sum / static_cast<double>(sounding)) / 32768.0);
    return m;
}

// The tone was heard: at its frequency within 1% and its level within 1 dB, for at least
// `minSeconds` of steady sound.
inline void ExpectTone(const Measure& m, double hz, double minSeconds, const std::string& what) {
    EXPECT_GE(m.seconds, minSeconds) << what << ": too little of the tone";
    EXPECT_LE(m.quietSeconds, 0.1) << what << ": the tone pauses";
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

// A device made, used and deleted on a dispatcher thread of the WebRTC runtime, as the
// local device lives on the engine thread.
template <class Device>
struct OwnedDeviceTest : ::testing::Test {
    KezTest::FnThreadWebRTC owner;
    std::unique_ptr<Device> device;

    void SetUp() override {
        ASSERT_TRUE(ServerAnswers());
        ASSERT_TRUE(owner.StartThread("xKezServerThreadOpenAI"));
        owner.Call([&] { device = std::make_unique<Device>(); });
    }
    void TearDown() override {
        owner.Call([&] { device.reset(); });
        owner.StopThread();
    }
    // Runs `fn` on the owner thread; its result.
    template <class F>
    auto OnOwner(F fn) -> decltype(fn()) {
        decltype(fn()) result{};
        EXPECT_TRUE(owner.Call([&] { result = fn(); }));
        return result;
    }
};

// Puts the fixture's defaults back after a test that changed them.
struct DefaultsRestorer {
    ~DefaultsRestorer() {
        std::system("pactl set-default-sink kez_speaker >/dev/null 2>&1");
        std::system("pactl set-default-source kez_mic.monitor >/dev/null 2>&1");
    }
};

}  // namespace audiotest
