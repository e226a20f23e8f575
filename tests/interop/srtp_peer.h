// The python3-pylibsrtp peer (tests/interop/srtp_peer.py) as the SRTP tests call it.
#pragma once

#include <string>
#include <vector>

#include "tests/interop/python_lines.h"

namespace srtppeer {

using Packet = std::vector<uint8_t>;
using interop::Hex;
using interop::Unhex;

inline bool PeerAvailable() {
    return interop::PythonCanImport("pylibsrtp");
}

inline constexpr char kMissing[] =
    "python3-pylibsrtp is missing: /usr/bin/python3 cannot import pylibsrtp (scripts/bootstrap installs it)";

// Runs the peer over the packets ("protect" or "unprotect" with the 30-byte key); one
// output line per packet: the result in hex, or "FAIL <reason>".
inline std::vector<std::string> RunPeer(const char* mode, const uint8_t* key,
                                        const std::vector<Packet>& packets) {
    std::vector<std::string> input;
    for (const auto& p : packets) input.push_back(Hex(p));
    return interop::RunPythonLines("tests/interop/srtp_peer.py", std::string(mode) + " " + Hex(key, 30),
                                   input);
}

}  // namespace srtppeer
