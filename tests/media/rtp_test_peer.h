// The far end of a call's RTP in tests: a plain UDP socket on loopback that crafts,
// sends and collects datagrams, and a pcap writer so that tshark can read what arrived.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rtptest {

using Bytes = std::vector<uint8_t>;

// An RTP packet with a 12-byte header.
inline Bytes MakePacket(uint8_t payloadType, uint16_t seq, uint32_t timestamp, uint32_t ssrc, bool marker,
                        const Bytes& payload) {
    // Sized once: growing a 12-byte vector by insert trips g++'s bounds warning under TSan.
    Bytes p(12 + payload.size());
    p[0] = 0x80;
    p[1] = static_cast<uint8_t>(payloadType | (marker ? 0x80 : 0));
    p[2] = static_cast<uint8_t>(seq >> 8);
    p[3] = static_cast<uint8_t>(seq);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<uint8_t>(timestamp >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    std::copy(payload.begin(), payload.end(), p.begin() + 12);
    return p;
}

inline uint16_t Seq(const Bytes& p) {
    return static_cast<uint16_t>((p[2] << 8) | p[3]);
}
inline uint32_t Timestamp(const Bytes& p) {
    return (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
}
inline uint32_t Ssrc(const Bytes& p) {
    return (uint32_t(p[8]) << 24) | (uint32_t(p[9]) << 16) | (uint32_t(p[10]) << 8) | p[11];
}
inline bool Marker(const Bytes& p) {
    return (p[1] & 0x80) != 0;
}
inline int PayloadType(const Bytes& p) {
    return p[1] & 0x7F;
}

class UdpPeer {
  public:
    explicit UdpPeer(const char* address = "127.0.0.1", int port = 0) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a.sin_addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            Close();
            return;
        }
        int size = 4 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ip_ = a.sin_addr.s_addr;
    }
    ~UdpPeer() { Close(); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool Ok() const { return fd_ >= 0; }
    int Port() const { return port_; }
    uint32_t Ip() const { return ip_; }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    bool SendTo(const Bytes& data, uint32_t ipv4, int port) const {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = ipv4;
        return sendto(fd_, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(data.size());
    }
    // One datagram within `ms`, or false.
    bool ReceiveOne(Bytes& out, int ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        out.resize(65536);
        const ssize_t n = recv(fd_, out.data(), out.size(), 0);
        if (n < 0) return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }
    // Datagrams until `count` arrived or none came for `idleMs`.
    std::vector<Bytes> Receive(std::size_t count, int idleMs) const {
        std::vector<Bytes> all;
        Bytes one;
        while (all.size() < count && ReceiveOne(one, idleMs)) all.push_back(one);
        return all;
    }
    // Drops whatever waits.
    void Drain() const {
        Bytes one;
        while (ReceiveOne(one, 0)) {
        }
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    uint32_t ip_ = 0;
};

// A pcap file (link type raw IPv4, or Ethernet for players that read only that) of UDP
// datagrams, all from `fromPort` to `toPort` on 127.0.0.1, 20 ms apart: enough for
// tshark's RTP dissector.
inline bool WritePcap(const std::string& path, const std::vector<Bytes>& datagrams, int fromPort, int toPort,
                      bool ethernet = false) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    auto put32 = [f](uint32_t v) { std::fwrite(&v, 4, 1, f); };
    auto put16 = [f](uint16_t v) { std::fwrite(&v, 2, 1, f); };
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(ethernet ? 1 : 228);  // LINKTYPE_ETHERNET, LINKTYPE_IPV4
    uint32_t usec = 0;
    for (const Bytes& d : datagrams) {
        const uint16_t udpLength = static_cast<uint16_t>(8 + d.size());
        const uint16_t ipLength = static_cast<uint16_t>(20 + udpLength);
        uint8_t ip[20] = {0x45,
                          0,
                          uint8_t(ipLength >> 8),
                          uint8_t(ipLength),
                          0,
                          0,
                          0x40,
                          0,
                          64,
                          17,
                          0,
                          0,
                          127,
                          0,
                          0,
                          1,
                          127,
                          0,
                          0,
                          1};
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = static_cast<uint8_t>(~sum >> 8);
        ip[11] = static_cast<uint8_t>(~sum);
        const uint8_t udp[8] = {uint8_t(fromPort >> 8),
                                uint8_t(fromPort),
                                uint8_t(toPort >> 8),
                                uint8_t(toPort),
                                uint8_t(udpLength >> 8),
                                uint8_t(udpLength),
                                0,
                                0};
        // Both addresses zero, then the IPv4 type.
        const uint8_t frame[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x00};
        const uint32_t captured = ipLength + (ethernet ? sizeof frame : 0u);
        put32(usec / 1000000);
        put32(usec % 1000000);
        put32(captured);
        put32(captured);
        if (ethernet) std::fwrite(frame, 1, sizeof frame, f);
        std::fwrite(ip, 1, sizeof ip, f);
        std::fwrite(udp, 1, sizeof udp, f);
        std::fwrite(d.data(), 1, d.size(), f);
        usec += 20000;
    }
    return std::fclose(f) == 0;
}

// Bytes waiting in the receive queue of the UDP socket bound to `port` on this host, from
// /proc/net/udp; -1 when no such socket is listed.
inline long ReceiveQueueBytes(int port) {
    FILE* f = std::fopen("/proc/net/udp", "r");
    if (!f) return -1;
    char line[512];
    long found = -1;
    while (std::fgets(line, sizeof line, f)) {
        unsigned local = 0, localPort = 0, tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %x:%x %*x:%*x %*x %x:%x", &local, &localPort, &tx, &rx) == 4 &&
            static_cast<int>(localPort) == port)
            found = static_cast<long>(rx);
    }
    std::fclose(f);
    return found;
}

// Waits until `pred` holds, polling; false after a generous bound.
template <class P>
bool WaitFor(P pred, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        usleep(200);
    }
    return true;
}

}  // namespace rtptest
