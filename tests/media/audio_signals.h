// Test signals and measurements shared by the codec and resampler tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace testsig {

inline std::vector<int16_t> Tone(int rate, double hz, int samples, double amplitude = 8000.0,
                                 double phase = 0.0) {
    std::vector<int16_t> v(samples);
    for (int i = 0; i < samples; ++i)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(phase + 2.0 * M_PI * hz * i / rate)));
    return v;
}

// Best signal-to-noise ratio in dB over output delays 0..maxLag (codecs delay their output).
inline double SnrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& out, int maxLag,
                    int skip = 0) {
    double best = -100.0;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double sig = 0, err = 0;
        for (size_t i = skip; i + lag < out.size() && i < ref.size(); ++i) {
            const double d = static_cast<double>(out[i + lag]) - ref[i];
            sig += static_cast<double>(ref[i]) * ref[i];
            err += d * d;
        }
        if (sig <= 0) continue;
        const double snr = err <= 0 ? 200.0 : 10.0 * std::log10(sig / err);
        if (snr > best) best = snr;
    }
    return best;
}

// Frequency of the strongest component near the expected one, from a Goertzel scan (0.5 Hz steps).
inline double DominantHz(const std::vector<int16_t>& x, int rate, double lowHz, double highHz,
                         size_t skip = 0) {
    double bestHz = 0, bestPower = -1;
    for (double hz = lowHz; hz <= highHz; hz += 0.5) {
        const double w = 2.0 * M_PI * hz / rate;
        const double c = 2.0 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = skip; i < x.size(); ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
        if (power > bestPower) {
            bestPower = power;
            bestHz = hz;
        }
    }
    return bestHz;
}

inline bool HaveProgram(const char* name) {
    const std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// A spoken sentence from espeak-ng, resampled by sox to 16-bit mono raw PCM at the given rate.
// Empty when either program is missing (scripts/bootstrap installs both).
inline std::vector<int16_t> Speech(int rate) {
    if (!HaveProgram("espeak-ng") || !HaveProgram("sox")) return {};
    char dir[] = "/tmp/kez_speech_XXXXXX";
    if (!mkdtemp(dir)) return {};
    const std::string wav = std::string(dir) + "/speech.wav";
    const std::string raw = std::string(dir) + "/speech.raw";
    const std::string cmd = "espeak-ng -w " + wav +
                            " 'The quick brown fox jumps over the lazy dog, then calls the office at nine.'"
                            " >/dev/null 2>&1 && sox " +
                            wav + " -r " + std::to_string(rate) + " -c 1 -b 16 -e signed-integer -t raw " +
                            raw + " >/dev/null 2>&1";
    std::vector<int16_t> pcm;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream in(raw, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        pcm.resize(bytes.size() / 2);
        std::copy(bytes.begin(), bytes.begin() + pcm.size() * 2, reinterpret_cast<char*>(pcm.data()));
    }
    std::remove(wav.c_str());
    std::remove(raw.c_str());
    rmdir(dir);
    return pcm;
}

}  // namespace testsig
