#pragma once
// baresip as a headless phone for the media interop tests: a config folder of its own, a
// sox-made wave as its microphone (aufile), what it sends and hears dumped to WAV files
// (sndfile), and its ctrl_tcp socket to dial, hang up, hold, transfer and send digits
// with netstring JSON commands. Bounded: baresip quits by itself after a minute at most,
// and the destructor kills it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/baresip_config.h"
#include "tests/interop/child_process.h"
#include "tests/interop/rtp_peer_tools.h"

namespace baresiptest {

namespace fs = std::filesystem;

// A sox-made test tone: `hz` with a slow tremolo, so that its envelope gives the
// cross-correlation one clear peak rather than one per period of the sine.
inline bool MakeTone(const fs::path& wav, double hz, int rate, int channels, double seconds) {
    const std::string cmd = "sox -q -n -r " + std::to_string(rate) + " -c " + std::to_string(channels) +
                            " -b 16 -e signed-integer '" + wav.string() + "' synth " +
                            std::to_string(seconds) + " sine " + std::to_string(hz) +
                            " tremolo 2.3 70 vol 0.5";
    return rtpinterop::Run(cmd).empty() && fs::exists(wav);
}

// One channel (1-based) of any WAV file as 16-bit mono at 8 kHz, through sox; empty when
// sox cannot read it.
inline std::vector<int16_t> ReadMono8k(const fs::path& wav, int channel = 1) {
    const fs::path raw = wav.string() + ".raw";
    rtpinterop::Run("sox -q '" + wav.string() + "' -t raw -r 8000 -b 16 -e signed-integer '" + raw.string() +
                    "' remix " + std::to_string(channel));
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> pcm(bytes.size() / 2);
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pcm.size() * 2),
              reinterpret_cast<char*>(pcm.data()));
    fs::remove(raw);
    return pcm;
}

// The largest normalised cross-correlation of half a second of `reference` (from
// `from`) against `heard` at any lag; 0 when either is too short or silent.
inline double BestCorrelation(const std::vector<int16_t>& reference, const std::vector<int16_t>& heard,
                              std::size_t from = 4000, std::size_t length = 4000) {
    if (reference.size() < from + length || heard.size() < length) return 0;
    double refEnergy = 0;
    for (std::size_t i = 0; i < length; ++i) refEnergy += double(reference[from + i]) * reference[from + i];
    if (refEnergy <= 0) return 0;
    // A running sum of the heard energy over the window.
    double window = 0;
    for (std::size_t i = 0; i < length; ++i) window += double(heard[i]) * heard[i];
    double best = 0;
    for (std::size_t lag = 0; lag + length <= heard.size(); ++lag) {
        if (lag > 0) {
            window += double(heard[lag + length - 1]) * heard[lag + length - 1] -
                      double(heard[lag - 1]) * heard[lag - 1];
        }
        if (window <= refEnergy * 1e-3) continue;
        double dot = 0;
        for (std::size_t i = 0; i < length; ++i) dot += double(reference[from + i]) * heard[lag + i];
        best = std::max(best, dot / std::sqrt(refEnergy * window));
    }
    return best;
}

// The share of the signal's energy within a few hertz of `hz` (Goertzel over blocks of
// 20 ms): near 1 for a clean tone, near 0 for noise.
inline double ToneShare(const std::vector<int16_t>& x, double hz, int rate = 8000) {
    const std::size_t block = static_cast<std::size_t>(rate / 50);
    double tone = 0, total = 0;
    const double w = 2.0 * M_PI * hz / rate, c = 2.0 * std::cos(w);
    for (std::size_t at = 0; at + block <= x.size(); at += block) {
        double s1 = 0, s2 = 0, energy = 0;
        for (std::size_t i = at; i < at + block; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
            energy += double(x[i]) * x[i];
        }
        // For a pure tone on the bin the Goertzel power is N/2 times the block's energy:
        // divided by N/2 it is the energy near `hz`.
        tone += (s1 * s1 + s2 * s2 - c * s1 * s2) / (block / 2.0);
        total += energy;
    }
    return total > 0 ? tone / total : 0;
}

// baresip's ctrl_tcp: commands as netstrings of JSON with a token, their responses and
// the phone's events read back on one connection.
class BaresipControl {
  public:
    ~BaresipControl() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool Connect(int port, int ms = 10000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Sends one command and waits for its response; the response's JSON text, empty when
    // none came.
    std::string Command(const std::string& command, const std::string& params = "", int ms = 5000) {
        const std::string token = std::to_string(++token_);
        const std::string json =
            "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"" + token + "\"}";
        const std::string wire = std::to_string(json.size()) + ":" + json + ",";
        if (fd_ < 0 ||
            ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(wire.size()))
            return "";
        std::string found;
        Read(
            [&] {
                for (const std::string& m : messages_)
                    if (m.find("\"response\":true") != std::string::npos &&
                        m.find("\"token\":\"" + token + "\"") != std::string::npos)
                        found = m;
                return !found.empty();
            },
            ms);
        return found;
    }
    // Waits for an event whose JSON holds `text` ("\"type\":\"CALL_ESTABLISHED\"").
    bool WaitEvent(const std::string& text, int ms = 15000) {
        return Read(
            [&] {
                return std::any_of(messages_.begin(), messages_.end(), [&](const std::string& m) {
                    return m.find("\"event\":true") != std::string::npos && m.find(text) != std::string::npos;
                });
            },
            ms);
    }
    std::string Messages() const {
        std::string all;
        for (const std::string& m : messages_) all += m + "\n";
        return all;
    }

  private:
    template <typename Done>
    bool Read(Done done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            Split();
            if (done()) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now())
                    .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            input_.append(buffer, static_cast<std::size_t>(n));
        }
    }
    // Moves each whole netstring of the input to the messages.
    void Split() {
        for (;;) {
            const std::size_t colon = input_.find(':');
            if (colon == std::string::npos || colon == 0) return;
            const std::size_t length = std::strtoul(input_.c_str(), nullptr, 10);
            if (input_.size() < colon + 1 + length + 1) return;
            messages_.push_back(input_.substr(colon + 1, length));
            input_.erase(0, colon + 1 + length + 1);
        }
    }

    int fd_ = -1;
    int token_ = 0;
    std::string input_;
    std::vector<std::string> messages_;
};

// One baresip with its folder, its account line and its microphone wave.
class BaresipPhone {
  public:
    // `account`: the accounts file's line (its audio_codecs parameter limits the codecs);
    // `tone`: the wave it sends, at the rate and channels of the codec it will use.
    BaresipPhone(fs::path dir, std::string account, fs::path tone)
        : dir_(std::move(dir)), account_(std::move(account)), tone_(std::move(tone)) {
        fs::create_directories(dir_ / "dumps");
    }
    ~BaresipPhone() { Stop(); }

    // Starts it and connects to its control socket; retried on other ports when a test
    // beside this one took a port first. `rtpFirst`, when set, bounds its RTP ports to
    // four from there.
    bool Start(int rtpFirst = 0) {
        std::ofstream(dir_ / "accounts") << account_ << "\n";
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int sip = interop::FreeBaresipPort();
            controlPort_ = interop::FreeLoopbackPort();
            std::ofstream config(dir_ / "config");
            config << "sip_listen 127.0.0.1:" << sip
                   << "\nnet_interface 127.0.0.1\nsip_transports udp\naudio_player alsa,null\naudio_alert "
                      "alsa,null\n"
                      "audio_source aufile,"
                   << tone_.string() << "\nsnd_path " << (dir_ / "dumps").string()
                   << "\nctrl_tcp_listen 127.0.0.1:" << controlPort_ << "\n";
            if (rtpFirst > 0) config << "rtp_ports " << rtpFirst << "-" << rtpFirst + 3 << "\n";
            config << "module_path /usr/lib/baresip/modules\nmodule g711.so\nmodule g722.so\nmodule opus.so\n"
                      "module gsm.so\nmodule srtp.so\nmodule aufile.so\nmodule alsa.so\nmodule sndfile.so\n"
                      "module_app account.so\nmodule_app menu.so\nmodule_app ctrl_tcp.so\n";
            config.close();
            process_ = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"env", "HOME=" + dir_.string(), "timeout", "60", "baresip", "-f",
                                         dir_.string(), "-t", "50"},
                (dir_ / "baresip.out").string());
            if (!process_->Started()) return false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (std::chrono::steady_clock::now() < end && process_->Running() &&
                   Output().find("baresip is ready") == std::string::npos)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Ready without its control socket when a test beside this one took the port:
            // another program may listen there, so this start is not used.
            const std::string said = Output();
            if (process_->Running() && said.find("baresip is ready") != std::string::npos &&
                said.find("ctrl_tcp: failed to listen") == std::string::npos) {
                control_ = std::make_unique<BaresipControl>();
                if (control_->Connect(controlPort_)) return true;
            }
            process_->Kill();
        }
        return false;
    }
    // Asks it to quit, then kills it when it has not ended soon after.
    void Stop() {
        if (!process_) return;
        if (process_->Running() && control_) control_->Command("quit", "", 1000);
        if (!process_->WaitExit(5000)) process_->Kill();
    }
    BaresipControl& Control() { return *control_; }
    std::string Output() const { return process_ ? process_->Output() : ""; }
    // The dump sndfile wrote of what it sent ("enc") or heard ("dec"); empty when none.
    fs::path Dump(const std::string& which) const {
        for (const auto& e : fs::directory_iterator(dir_ / "dumps"))
            if (e.path().filename().string().find("-" + which + ".wav") != std::string::npos) return e.path();
        return {};
    }

  private:
    fs::path dir_;
    std::string account_;
    fs::path tone_;
    int controlPort_ = -1;
    std::unique_ptr<interop::ChildProcess> process_;
    std::unique_ptr<BaresipControl> control_;
};

}  // namespace baresiptest
