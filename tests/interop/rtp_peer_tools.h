// What the RTP interop tests share: ports for outside programs, temporary folders, and
// reading sox's and tshark's answers.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"

namespace rtpinterop {

// A UDP port on 127.0.0.1 that was free a moment ago (an outside program binds it;
// callers retry when it was taken meanwhile).
inline int FreeUdpPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

// True once some socket holds the port (our UDP sockets never share ports).
inline bool PortTaken(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

struct TempDir {
    std::string path;
    TempDir() {
        char t[] = "/tmp/kez_rtp_XXXXXX";
        if (mkdtemp(t)) path = t;
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    std::string File(const char* name) const { return path + "/" + name; }
};

// The output of a command (stdout and stderr).
inline std::string Run(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>&1").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// The figures of `sox FILE -n stat` that the tests check.
struct SoxStat {
    bool ok = false;
    double seconds = 0, rms = 0, frequency = 0;
};

inline double StatValue(const std::string& text, const char* label) {
    const auto at = text.find(label);
    if (at == std::string::npos) return -1;
    const auto colon = text.find(':', at);
    return colon == std::string::npos ? -1 : std::atof(text.c_str() + colon + 1);
}

inline SoxStat ReadSoxStat(const std::string& wav) {
    const std::string text = Run("sox '" + wav + "' -n stat");
    SoxStat s;
    s.seconds = StatValue(text, "Length (seconds)");
    s.rms = StatValue(text, "RMS     amplitude");
    s.frequency = StatValue(text, "Rough   frequency");
    s.ok = s.seconds > 0;
    return s;
}

inline std::string Hex(const uint8_t* data, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += digits[data[i] >> 4], s += digits[data[i] & 15];
    return s;
}

inline std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

}  // namespace rtpinterop
