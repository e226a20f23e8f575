// Test helpers: drive one or two TLS connection states over non-blocking loopback sockets
// with a poll loop, the way a socket thread drives them with its epoll.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/stream_framing.h"
#include "net/tls_session.h"

namespace tlstest {

inline void SetNonBlocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A loopback listener on a free port.
inline int Listen(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

inline int AcceptWithin(int listener, int ms) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    return fd;
}

// A blocking connect to a loopback port; -1 when refused.
inline int ConnectBlocking(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The same, then made non-blocking.
inline int ConnectTo(int port) {
    int fd = ConnectBlocking(port);
    if (fd >= 0) SetNonBlocking(fd);
    return fd;
}

// One end of a TLS connection with its send queue and framer.
struct Side {
    int fd = -1;
    CKezLibOpenTLS tls;
    CStreamSendQueue queue;
    CStreamFramerSIP framer;
    std::vector<std::string> messages;
    ETlsStep want = ETlsStep::WantRead;
    bool established = false;
    bool closed = false;
    bool failed = false;
    std::string error;
    size_t readPause = 0;  // when set, stop reading after this many messages (back-pressure)

    ~Side() {
        tls.Free();
        if (fd >= 0) close(fd);
    }
    bool Finished() const { return closed || failed; }

    short Events() const {
        if (Finished()) return 0;
        if (!established) return want == ETlsStep::WantWrite ? POLLOUT : POLLIN;
        short ev = (readPause && messages.size() >= readPause) ? 0 : POLLIN;
        if (!queue.Empty()) ev |= want == ETlsStep::WantRead ? POLLIN : POLLOUT;
        return ev;
    }

    void Fail(const std::string& why) {
        failed = true;
        error = why;
    }

    void Step() {
        if (Finished()) return;
        if (!established) {
            ETlsStep s = tls.HandshakeStep();
            if (s == ETlsStep::Failed) return Fail(tls.LastErrorText());
            if (s != ETlsStep::Done) {
                want = s;
                return;
            }
            established = true;
            want = ETlsStep::Done;
        }
        if (!(readPause && messages.size() >= readPause)) {
            ETlsStep r = tls.ReadAvailable([&](const char* d, size_t n) {
                return framer.Feed(d, n, [&](std::string m) { messages.push_back(std::move(m)); });
            });
            if (framer.LastError() != EStreamFrameErrorSIP::None)
                return Fail(StreamFrameErrorText(framer.LastError()));
            if (r == ETlsStep::Closed) {
                closed = true;
                return;
            }
            if (r == ETlsStep::Failed) return Fail(tls.LastErrorText());
        }
        if (!queue.Empty()) {
            ETlsStep w = tls.Flush(queue);
            if (w == ETlsStep::Failed) return Fail(tls.LastErrorText());
            want = w;
        }
    }
};

// Polls the sides until `done` holds or the time runs out (a bound that only proves that
// nothing is stuck). Returns whether `done` held.
template <class Done>
bool Pump(std::vector<Side*> sides, Done done, int ms = 15000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (Side* s : sides) s->Step();
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::vector<pollfd> fds;
        for (Side* s : sides) fds.push_back({s->fd, s->Events(), 0});
        if (poll(fds.data(), fds.size(), 50) < 0) return false;
        for (size_t i = 0; i < sides.size(); ++i)
            if (fds[i].revents) sides[i]->Step();
    }
    return true;
}

}  // namespace tlstest
