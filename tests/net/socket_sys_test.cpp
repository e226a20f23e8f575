// The shared system socket: bound sockets, and the one mapping from a failed open to the
// code every transport reports.
#include "net/socket_sys.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "net/sip_socket.h"
#include "net/socket_error.h"
#include "net/webrtc_udp_socket.h"
#include "tests/net/error_sink.h"
#include "tests/net/sip_socket_fixture.h"

namespace {

using Sink = KezTest::SocketErrorSink;

int BoundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Every way an open can fail, and what each transport makes of it: the SIP side's codes
// with the transport given, in use recorded and never reported.
TEST(SocketSys, OneMappingForEveryFailedOpen) {
    struct Case {
        const char* name;
        SocketOpenStage stage;
        int sysError;
        SocketOpenFailure failure;
        int32_t lastError;
        const char* reported;  // part of the line, or null for no report
    } cases[] = {
        {"socket() fails", SocketOpenStage::Create, EMFILE, SocketOpenFailure::CannotCreate, 267, "[267]"},
        {"does not resolve", SocketOpenStage::Resolve, -1, SocketOpenFailure::Unresolved, 264, "[264]"},
        {"not a local address", SocketOpenStage::Bind, EADDRNOTAVAIL, SocketOpenFailure::NotAvailable, 265,
         "[265], SysError: Cannot assign requested address [99]"},
        {"in use", SocketOpenStage::Bind, EADDRINUSE, SocketOpenFailure::InUse, 266, nullptr},
        {"access denied", SocketOpenStage::Bind, EACCES, SocketOpenFailure::Refused, 267,
         "[267], SysError: Permission denied [13]"},
        {"any other bind error", SocketOpenStage::Bind, EINVAL, SocketOpenFailure::Refused, 267, "[267]"},
    };
    Sink sink;
    for (int transport : {-1, 1, 2}) {
        for (const auto& c : cases) {
            EXPECT_EQ(ClassifyOpenFailure(c.stage, c.sysError), c.failure) << c.name;
            SetLastSocketErrorCode(0);
            sink.Drain();
            ReportOpenFailure(transport, c.stage, c.sysError, "127.0.0.1", 5060);
            EXPECT_EQ(GetLastSocketErrorCode(), c.lastError) << c.name;
            std::vector<std::string> lines = sink.Drain();
            if (!c.reported) {
                EXPECT_TRUE(lines.empty()) << c.name;
                continue;
            }
            ASSERT_EQ(lines.size(), 1u) << c.name;
            EXPECT_NE(lines[0].find(c.reported), std::string::npos) << c.name << ": " << lines[0];
            const char* type = transport == 1 ? "TCP" : transport == 2 ? "TLS" : "UnKnown";
            EXPECT_NE(lines[0].find(std::string("SocketType: ") + type + ", Addr: 127.0.0.1:5060"),
                      std::string::npos)
                << lines[0];
        }
    }
    EXPECT_EQ(ClassifyOpenFailure(SocketOpenStage::Ok, 0), SocketOpenFailure::None);
}

// A listener's socket takes its port back while a connection it closed is in TIME_WAIT;
// a datagram socket never shares its port.
TEST(SocketSys, ReuseOnlyWhereAsked) {
    SocketOpenStage stage;
    int err = 0;
    int listener = OpenBoundSocket(SOCK_STREAM, "127.0.0.1", 0, stage, err, true);
    ASSERT_GE(listener, 0);
    const int port = BoundPort(listener);
    ASSERT_EQ(listen(listener, 4), 0);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uint16_t(port));
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    int accepted = accept(listener, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    close(accepted);  // our side closes first: its end lingers in TIME_WAIT on the port
    close(listener);
    char c;
    EXPECT_EQ(recv(client, &c, 1, 0), 0);
    close(client);

    int again = OpenBoundSocket(SOCK_STREAM, "127.0.0.1", port, stage, err, true);
    EXPECT_GE(again, 0) << "bind: " << strerror(err);
    int plain = OpenBoundSocket(SOCK_STREAM, "127.0.0.1", port, stage, err, false);
    EXPECT_LT(plain, 0);
    EXPECT_EQ(ClassifyOpenFailure(stage, err), SocketOpenFailure::InUse);
    if (again >= 0) close(again);
    if (plain >= 0) close(plain);

    int udp = OpenBoundSocket(SOCK_DGRAM, "127.0.0.1", 0, stage, err);
    ASSERT_GE(udp, 0);
    int twin = OpenBoundSocket(SOCK_DGRAM, "127.0.0.1", BoundPort(udp), stage, err);
    EXPECT_LT(twin, 0);
    EXPECT_EQ(ClassifyOpenFailure(stage, err), SocketOpenFailure::InUse);
    close(udp);
}

// Run as an unprivileged user, a bind to a privileged port is refused on every transport,
// and each refusal reports its code and leaves it as the last error (the WebRTC socket
// keeps its own code). Skipped where the test cannot drop privileges or where privileged
// ports are open to every user.
TEST(SocketSys, RefusedBindsOnEveryTransport) {
    struct Result {
        int32_t droppedTo = -1;  // -1: could not drop privileges
        int32_t open[3] = {-1, -1, -1};
        int32_t lastError[3] = {-1, -1, -1};
        int32_t reports[3] = {-1, -1, -1};
        int32_t webrtcBound = -1;
        int32_t webrtcError = -1;
    } result;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        Result r;
        if (geteuid() != 0 || setuid(65534) == 0) {
            r.droppedTo = int32_t(geteuid());
            Sink sink;
            siptest::ServerThread server;
            server.Call([&] {
                CKezSocketLibSIP facade;
                for (int t = 0; t < 3; ++t) {
                    SetLastSocketErrorCode(0);
                    sink.Drain();
                    r.open[t] = facade.OpenSocket(t, "127.0.0.1", 81 + t, "") ? 1 : 0;
                    r.lastError[t] = GetLastSocketErrorCode();
                    r.reports[t] = int32_t(sink.Drain().size());
                    facade.CloseSocket(t);
                }
            });
            KezSocketWebRTC::CKezSocketMainUDP w(nullptr);
            r.webrtcBound = w.BindSocketUDP("127.0.0.1", 84) ? 1 : 0;
            r.webrtcError = w.GetLastErrorCode();
        }
        ssize_t ignored = write(fds[1], &r, sizeof r);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    ASSERT_EQ(read(fds[0], &result, sizeof result), ssize_t(sizeof result));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    if (result.droppedTo == -1) GTEST_SKIP() << "cannot drop privileges here";
    if (result.open[0] == 1 || result.webrtcBound == 1)
        GTEST_SKIP() << "privileged ports are open to every user here";
    const char* names[3] = {"UDP", "TCP", "TLS"};
    for (int t = 0; t < 3; ++t) {
        EXPECT_EQ(result.open[t], 0) << names[t];
        EXPECT_EQ(result.lastError[t], 267) << names[t];
        EXPECT_EQ(result.reports[t], 1) << names[t];
    }
    EXPECT_EQ(result.webrtcError, 303) << "the WebRTC socket reports access denied as 303";
}

}  // namespace
