// The python3-pylibsrtp peer (tests/interop/srtp_peer.py) as the SRTP tests call it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace srtppeer {

using Packet = std::vector<uint8_t>;

inline std::string Hex(const Packet& p) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : p) s += digits[b >> 4], s += digits[b & 15];
    return s;
}

inline Packet Unhex(const std::string& s) {
    Packet p;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        p.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return p;
}

inline bool PeerAvailable() {
    return std::system("/usr/bin/python3 -c 'import pylibsrtp' >/dev/null 2>&1") == 0;
}

inline constexpr char kMissing[] =
    "python3-pylibsrtp is missing: /usr/bin/python3 cannot import pylibsrtp (scripts/bootstrap installs it)";

// Runs the peer over the packets ("protect" or "unprotect" with the 30-byte key); one
// output line per packet: the result in hex, or "FAIL <reason>".
inline std::vector<std::string> RunPeer(const char* mode, const uint8_t* key,
                                        const std::vector<Packet>& packets) {
    char path[] = "/tmp/kez_srtp_peer_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    close(fd);
    {
        std::ofstream in(path);
        for (const auto& p : packets) in << Hex(p) << "\n";
    }
    const std::string cmd = std::string("/usr/bin/python3 ") + KEZ_SOURCE_DIR +
                            "/tests/interop/srtp_peer.py " + mode + " " + Hex(Packet(key, key + 30)) + " < " +
                            path;
    std::vector<std::string> lines;
    if (FILE* out = popen(cmd.c_str(), "r")) {
        char buf[8192];
        while (std::fgets(buf, sizeof buf, out)) {
            std::string line(buf);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            lines.push_back(line);
        }
        pclose(out);
    }
    unlink(path);
    return lines;
}

}  // namespace srtppeer
