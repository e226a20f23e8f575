// The configuration the interop tests give baresip: a UDP listener on loopback, a sine tone
// as the microphone, no sound device, and the codecs and SRTP modules Debian ships.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace interop {

// Whether a socket of `type` can bind 127.0.0.1:port now.
inline bool LoopbackPortFree(int type, int port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// baresip listens on its port over UDP and TCP and on the next port for TLS, whatever its
// transports setting says: a port for it has all three free.
inline int FreeBaresipPort() {
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        ::close(fd);
        if (port > 0 && port < 65535 && LoopbackPortFree(SOCK_DGRAM, port) &&
            LoopbackPortFree(SOCK_STREAM, port) && LoopbackPortFree(SOCK_STREAM, port + 1))
            return port;
    }
    return -1;
}

inline std::string BaresipConfig(int sipPort) {
    return "sip_listen 127.0.0.1:" + std::to_string(sipPort) +
           "\nsip_transports udp\naudio_player aufile,/dev/null\naudio_source ausine,440\n"
           "audio_alert aufile,/dev/null\nmodule_path /usr/lib/baresip/modules\nmodule g711.so\n"
           "module g722.so\nmodule opus.so\nmodule gsm.so\nmodule srtp.so\nmodule ausine.so\n"
           "module aufile.so\nmodule menu.so\nmodule_app account.so\n";
}

}  // namespace interop
