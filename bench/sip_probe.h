#pragma once
// A caller of the benches' own on loopback UDP: sends INVITEs with a u-law offer to a server,
// answers every final response so that no transaction stays behind retransmitting (an ACK; for a
// 200 also a BYE), and times a whole call's INVITE to its 200 in microseconds.

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace kezbench {

class SipProbe {
  public:
    SipProbe() : m_fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~SipProbe() { close(m_fd); }
    SipProbe(const SipProbe&) = delete;
    SipProbe& operator=(const SipProbe&) = delete;

    // An INVITE to 101 at the server's port.
    void Send(int toPort) {
        m_to = toPort;
        const std::string n = std::to_string(++m_count);
        const std::string sdp =
            "v=0\r\no=b 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 40000 RTP/AVP "
            "0\r\n"
            "a=rtpmap:0 PCMU/8000\r\n";
        SendTo("INVITE " + Uri() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + Local() + ";branch=z9hG4bK-probe-" + n +
               "\r\nFrom: <sip:bench@" + Local() + ">;tag=b" + n + "\r\nTo: <" + Uri() +
               ">\r\nCall-ID: probe-" + n + "@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:bench@" + Local() +
               ">\r\nMax-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
               std::to_string(sdp.size()) + "\r\n\r\n" + sdp);
    }
    // Reads what has come: a final response to an INVITE gets its ACK, a 200 a BYE too.
    void Drain() {
        std::string r;
        while (Receive(r, 0)) Answer(r);
    }
    // A whole call: the microseconds from the INVITE to its 200, or -1 when none came in `ms`.
    double Call(int toPort, int ms = 5000) {
        Drain();
        const auto start = std::chrono::steady_clock::now();
        Send(toPort);
        const std::string id = "probe-" + std::to_string(m_count) + "@";
        std::string r;
        while (Receive(r, ms)) {
            Answer(r);
            if (r.compare(0, 12, "SIP/2.0 200 ") == 0 && r.find("INVITE\r\n") != std::string::npos &&
                r.find(id) != std::string::npos)
                return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                    .count();
        }
        return -1;
    }

  private:
    std::string Local() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Uri() const { return "sip:101@127.0.0.1:" + std::to_string(m_to); }
    bool Receive(std::string& out, int ms) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        char buf[4096];
        const ssize_t got = recv(m_fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        out.assign(buf, static_cast<std::size_t>(got));
        return true;
    }
    static std::string Line(const std::string& r, const char* name) {
        const std::size_t at = r.find(std::string("\r\n") + name + ": ");
        if (at == std::string::npos) return "";
        return r.substr(at + 2, r.find("\r\n", at + 2) - at - 2);
    }
    void Answer(const std::string& r) {
        if (r.compare(0, 8, "SIP/2.0 ") != 0 || r.compare(0, 9, "SIP/2.0 1") == 0) return;
        if (r.find(" INVITE\r\n") == std::string::npos) return;  // a BYE's 200 wants nothing
        const std::string head =
            Line(r, "From") + "\r\n" + Line(r, "To") + "\r\n" + Line(r, "Call-ID") + "\r\n";
        const bool ok = r.compare(0, 12, "SIP/2.0 200 ") == 0;
        // An ACK of a refusal is in the INVITE's transaction; an ACK of a 200 and the BYE are new.
        const std::string via =
            ok ? "Via: SIP/2.0/UDP " + Local() + ";branch=z9hG4bK-probe-a" + std::to_string(++m_count)
               : Line(r, "Via");
        SendTo("ACK " + Uri() + " SIP/2.0\r\n" + via + "\r\n" + head +
               "CSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
        if (!ok) return;
        SendTo("BYE " + Uri() + " SIP/2.0\r\nVia: SIP/2.0/UDP " + Local() + ";branch=z9hG4bK-probe-b" +
               std::to_string(++m_count) + "\r\n" + head +
               "CSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n");
    }
    void SendTo(const std::string& text) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(m_to));
        sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }

    int m_fd;
    int m_port = 0;
    int m_to = 0;
    std::uint64_t m_count = 0;
};

}  // namespace kezbench
