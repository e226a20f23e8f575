// The DTLS endpoint against `openssl s_server -dtls1_2 -use_srtp` over UDP on loopback.
// The test relays datagrams between the endpoint's memory buffers and a UDP socket and
// drives the retransmission timer as the owning thread would.

#include "webrtc/dtls.h"
#include "webrtc/dtls_context.h"

#include "tests/webrtc/dtls_test_peer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

// Checks that the DTLS client completes a handshake with OpenSSL and ends up with the same SRTP
// keys, and that it rejects a server whose certificate does not match the pinned fingerprint. The
// fixture writes a test identity to a temporary folder, StartServer launches s_server with it, and
// Relay feeds incoming datagrams to the client while the client's record callback sends the
// outgoing ones. The server's printed text is the evidence from the other side. WaitFor consumes
// it in order, so markers must be awaited in the order they are printed.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using KezTestDTLS::CTestIdentity;

constexpr const char* kOpenSSL = "/usr/bin/openssl";

// Binding with port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so nothing reserves the port until s_server binds it.
int FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// s_server as a child process: its stdin stays open (it ends the session on end of
// input), its output is read line by line.
class CServerProcess {
  public:
    bool Start(const std::string& cert, const std::string& key, int port) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        // The child must not inherit the parent's ends. If it held the write end of its own stdin,
        // it would not see end of input when the parent closes its copy.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string accept = "127.0.0.1:" + std::to_string(port);
        // The exporter label and length are those of DTLS-SRTP: for this profile, two sides times
        // a 16-byte key plus a 14-byte salt gives 60 bytes. With one accepted connection per
        // process, each handshake needs a fresh server.
        const char* argv[] = {kOpenSSL,
                              "s_server",
                              "-dtls1_2",
                              "-accept",
                              accept.c_str(),
                              "-cert",
                              cert.c_str(),
                              "-key",
                              key.c_str(),
                              "-use_srtp",
                              "SRTP_AES128_CM_SHA1_80",
                              "-keymatexport",
                              "EXTRACTOR-dtls_srtp",
                              "-keymatexportlen",
                              "60",
                              "-naccept",
                              "1",
                              nullptr};
        const int rc = posix_spawn(&m_pid, kOpenSSL, &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        // While the parent held this write end, read would not report end of output after the
        // server exits, and WaitFor would sit out its whole deadline.
        close(out[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        fcntl(m_stdout, F_SETFL, O_NONBLOCK);
        // The destructor signals and reaps only a positive pid, so a failed spawn must not leave
        // anything else here.
        if (rc != 0) m_pid = -1;
        return rc == 0;
    }

    ~CServerProcess() {
        if (m_stdin >= 0) close(m_stdin);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_stdout >= 0) close(m_stdout);
    }

    // Waits for a line containing `marker`; returns it, or "" after `seconds`.
    std::string WaitFor(const std::string& marker, int seconds) {
        const auto deadline = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < deadline) {
            std::size_t nl;
            // Complete lines already buffered are searched before reading more. Lines after the
            // match stay in m_buffer for the next call, while an unfinished line waits for its
            // newline.
            while ((nl = m_buffer.find('\n')) != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                log += line + "\n";
                if (line.find(marker) != std::string::npos) return line;
            }
            pollfd p = {m_stdout, POLLIN, 0};
            // The short poll lets the deadline be checked again about every 100 ms while the
            // server is silent.
            if (poll(&p, 1, 100) <= 0) continue;
            char chunk[4096];
            const ssize_t n = read(m_stdout, chunk, sizeof chunk);
            if (n <= 0) {
                // Zero means the server closed its output, so no marker can come any more and the
                // wait ends early. A negative result is retried until the deadline.
                if (n == 0) break;
                continue;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(n));
        }
        return {};
    }

    std::string log;

  private:
    pid_t m_pid = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    std::string m_buffer;
};

class CUdpClientDTLS : public KezTestDTLS::CTestClientDTLS {
  public:
    int socketFd = -1;

  protected:
    // Passes the record to the base class, then sends it as one datagram. There is no address
    // argument, so socketFd must already be connected.
    void OnClientRecordDTLS(const uint8_t* d, int n) override {
        KezTestDTLS::CTestClientDTLS::OnClientRecordDTLS(d, n);
        send(socketFd, d, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
};

class DtlsOpenSSL : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(kOpenSSL, X_OK) != 0)
            FAIL() << "openssl is missing (" << kOpenSSL << "); scripts/bootstrap installs it";
        KezWebDTLS::CreateThreadContextsDTLS();
        // mkdtemp replaces the X's in place, so this has to be a writable array.
        char dir[] = "/tmp/kez_dtls_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before s_server opens it.
        std::ofstream(m_dir + "/cert.pem") << service.CertPem();
        std::ofstream(m_dir + "/key.pem") << service.KeyPem();
    }
    void TearDown() override {
        // Empty when SetUp stopped before creating the folder; googletest still calls TearDown
        // then.
        if (m_dir.empty()) return;
        unlink((m_dir + "/cert.pem").c_str());
        unlink((m_dir + "/key.pem").c_str());
        rmdir(m_dir.c_str());
    }

    // Starts s_server on a free port (a few tries: the port is picked before the bind).
    bool StartServer(CServerProcess*& server, int& port) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            port = FreeUdpPort();
            auto* s = new CServerProcess;
            if (s->Start(m_dir + "/cert.pem", m_dir + "/key.pem", port) &&
                !s->WaitFor("ACCEPT", 10).empty()) {
                // Ownership passes to the caller, which wraps the pointer in a unique_ptr.
                server = s;
                return true;
            }
            delete s;
        }
        return false;
    }

    // Runs the handshake over UDP until it completes or fails (10 s at most).
    static void Relay(CUdpClientDTLS& client, int port) {
        client.socketFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        ASSERT_EQ(connect(client.socketFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Started only once the socket is connected, because records the handshake emits go
        // straight to socketFd.
        client.StartHandshakeDTLS();
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while (!client.completed && !client.failed && Clock::now() < deadline) {
            const int64_t due = client.GetTimeoutDTLS();
            pollfd p = {client.socketFd, POLLIN, 0};
            // Sleeps until the retransmission is due, but at most 200 ms: 50 waits 50, 1000 waits
            // 200, and a negative value (no timer) waits 200.
            const int ready = poll(&p, 1, due < 0 ? 200 : static_cast<int>(std::min<int64_t>(due, 200)));
            if (ready > 0) {
                uint8_t buf[4096];
                const ssize_t n = recv(client.socketFd, buf, sizeof buf, 0);
                if (n > 0) client.FeedDTLS(buf, static_cast<int>(n));
            } else if (due >= 0 && client.GetTimeoutDTLS() == 0) {
                client.HandleTimeoutDTLS();
            }
        }
        close(client.socketFd);
    }

    // Upper-case digits, to match the server's printout: 0x3A becomes "3A".
    static std::string Hex(const std::vector<uint8_t>& v) {
        static const char* digits = "0123456789ABCDEF";
        std::string s;
        for (uint8_t b : v) s += digits[b >> 4], s += digits[b & 15];
        return s;
    }

    CTestIdentity service;
    std::string m_dir;
};

TEST_F(DtlsOpenSSL, HandshakeAgreesOnTheExportedKeys) {
    CServerProcess* raw = nullptr;
    int port = 0;
    ASSERT_TRUE(StartServer(raw, port)) << "openssl s_server did not start";
    std::unique_ptr<CServerProcess> server(raw);

    CUdpClientDTLS client;
    client.SetRemoteFingerprintDTLS("sha-256", service.Fingerprint().c_str());
    Relay(client, port);
    ASSERT_EQ(client.completed, 1) << client.reason << "\n" << server->log;
    const std::string line = server->WaitFor("Keying material:", 10);
    ASSERT_FALSE(line.empty()) << server->log;
    const std::string theirs = line.substr(line.find(':') + 1);
    EXPECT_NE(theirs.find(Hex(client.keys)), std::string::npos) << line;
    // The log holds only lines consumed so far, so this passes only if the server printed the
    // profile no later than the keying material.
    EXPECT_NE(server->log.find("SRTP Extension negotiated, profile=SRTP_AES128_CM_SHA1_80"),
              std::string::npos)
        << server->log;
}

TEST_F(DtlsOpenSSL, ForeignCertificateFailsTheHandshake) {
    CServerProcess* raw = nullptr;
    int port = 0;
    ASSERT_TRUE(StartServer(raw, port)) << "openssl s_server did not start";
    std::unique_ptr<CServerProcess> server(raw);

    CTestIdentity other;
    CUdpClientDTLS client;
    // The server still presents the certificate of `service`, so pinning another identity's
    // fingerprint must end in failure with no keys handed out.
    client.SetRemoteFingerprintDTLS("sha-256", other.Fingerprint().c_str());
    Relay(client, port);
    EXPECT_EQ(client.failed, 1);
    EXPECT_EQ(client.completed, 0);
    EXPECT_TRUE(client.keys.empty());
}

}  // namespace
