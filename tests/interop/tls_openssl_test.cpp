// Our TLS connection state against the openssl command-line peers: s_client as the phone
// that connects to us, s_server as the upstream we connect to.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "net/tls_context.h"
#include "net/tls_session.h"
#include "tests/interop/child_process.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

namespace fs = std::filesystem;

std::string Sip(const std::string& method, int cseq, const std::string& body) {
    return method + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bK" +
           std::to_string(cseq) + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Ok(int cseq) {
    return "SIP/2.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nContent-Length: 0\r\n\r\n";
}

bool WaitForOutput(interop::ChildProcess& p, const std::string& text, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (p.Output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// openssl s_server with a certificate pair of the test CA's, on a free port (tried again
// on another one when a test running beside this one took it first). Null when it did not
// come up; its output then says why.
std::unique_ptr<interop::ChildProcess> StartServer(const std::string& cert, const std::string& key,
                                                   const std::string& output, int& port) {
    // Without -brief it prints "ACCEPT" once it listens: proof that the port is its own.
    return interop::StartOnFreePort(
        [&](int p) {
            return std::vector<std::string>{
                "openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(p),
                "-cert",   cert,       "-key",    key};
        },
        output, "ACCEPT", port);
}

class TlsOpenSsl : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = fs::temp_directory_path() / ("kez_tls_interop_" + std::to_string(getpid()));
        fs::create_directories(dir);
        if (!interop::ProgramExists("openssl")) return;
        // A test CA, a server certificate it signed for localhost and 127.0.0.1, one it
        // signed for another name, and a self-signed one for the right name.
        const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string d = dir.string();
        std::string script =
            "cd " + d + " && exec >gen.log 2>&1 && set -e\n" + "openssl req -x509 " + ec +
            " -keyout ca.key -out ca.crt -subj /CN=KezTestCA -days 2"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign\n"
            "for n in good:localhost wrong:wrong.example; do f=${n%%:*}; h=${n#*:}\n"
            "  openssl req " +
            ec +
            " -keyout $f.key -out $f.csr -subj /CN=$h\n"
            "  printf 'subjectAltName=DNS:%s%s\\n' $h \"$( [ $f = good ] && echo ,IP:127.0.0.1 )\" > $f.ext\n"
            "  openssl x509 -req -in $f.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile $f.ext "
            "-out $f.crt\n"
            "done\n"
            "openssl req -x509 " +
            ec + " -keyout self.key -out self.crt -subj /CN=localhost -days 2" +
            " -addext subjectAltName=DNS:localhost,IP:127.0.0.1\n"
            "cat good.crt good.key > good.pem\n";
        ok = std::system(("bash -c '" + Escape(script) + "'").c_str()) == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    static std::string Escape(const std::string& s) {
        std::string out;
        for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out;
    }
    void SetUp() override {
        if (!interop::ProgramExists("openssl"))
            GTEST_FAIL() << "openssl is not installed (scripts/bootstrap)";
        ASSERT_TRUE(ok) << "test certificates could not be made: see " << (dir / "gen.log");
    }
    void TearDown() override { SetTrustedCaFileTLS(""); }
    static std::string File(const char* name) { return (dir / name).string(); }

    static inline fs::path dir;
    static inline bool ok = false;
};

// s_client connects to our server side. TLS 1.1 must be refused; with 1.2 and 1.3 the SIP
// messages it sends in one go arrive framed, and our answers reach it.
TEST_F(TlsOpenSsl, ClientVersions) {
    struct {
        const char* version;
        bool ok;
        const char* protocol;
    } cases[] = {{"-tls1_1", false, ""}, {"-tls1_2", true, "TLSv1.2"}, {"-tls1_3", true, "TLSv1.3"}};
    std::string error;
    TlsContextPtr server = CreateServerContextTLS(File("good.pem"), &error);
    ASSERT_TRUE(server) << error;
    for (const auto& c : cases) {
        int port = 0;
        int listener = tlstest::Listen(port);
        ASSERT_GE(listener, 0);
        interop::ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                                      c.version, "-cipher", "DEFAULT:@SECLEVEL=0", "-quiet"},
                                     File("s_client.out"));
        ASSERT_TRUE(client.Started());
        tlstest::Side srv;
        srv.fd = tlstest::AcceptWithin(listener, 10000);
        close(listener);
        ASSERT_GE(srv.fd, 0) << c.version << ": s_client did not connect: " << client.Output();
        ASSERT_TRUE(srv.tls.StartServer(server, srv.fd));
        ASSERT_TRUE(tlstest::Pump({&srv}, [&] { return srv.established || srv.Finished(); }));
        EXPECT_EQ(srv.established, c.ok) << c.version << ": " << srv.error;
        if (!c.ok) {
            EXPECT_NE(srv.error.find("unsupported protocol"), std::string::npos) << srv.error;
            continue;
        }
        EXPECT_EQ(srv.tls.ProtocolName(), c.protocol);

        const std::string pipelined = Sip("OPTIONS", 1, "") + Sip("MESSAGE", 2, "hello\r\n\r\nworld") +
                                      "\r\n\r\n" + Sip("OPTIONS", 3, "");
        client.Write(pipelined);
        ASSERT_TRUE(tlstest::Pump({&srv}, [&] { return srv.messages.size() == 3 || srv.Finished(); }))
            << srv.error;
        ASSERT_EQ(srv.messages.size(), 3u);
        EXPECT_EQ(srv.messages[1], Sip("MESSAGE", 2, "hello\r\n\r\nworld"));
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(srv.queue.Push(Ok(i).data(), Ok(i).size()));
        srv.Step();
        ASSERT_TRUE(WaitForOutput(client, Ok(3), 10000)) << client.Output();
        EXPECT_NE(client.Output().find(Ok(1) + Ok(2) + Ok(3)), std::string::npos);
    }
}

// Our client side against s_server: only a certificate from the trusted CA that names the
// host we asked for is accepted.
TEST_F(TlsOpenSsl, ServerVerification) {
    struct {
        const char* cert;
        const char* host;
        bool trustCa;
        bool ok;
    } cases[] = {
        {"good", "localhost", true, true},   {"good", "127.0.0.1", true, true},
        {"good", "localhost", false, false},  // CA not trusted
        {"self", "localhost", true, false},   // self-signed
        {"wrong", "localhost", true, false},  // signed, but for another name
    };
    for (const auto& c : cases) {
        SetTrustedCaFileTLS(c.trustCa ? File("ca.crt") : "");
        int port = 0;
        std::unique_ptr<interop::ChildProcess> started =
            StartServer(File((std::string(c.cert) + ".crt").c_str()),
                        File((std::string(c.cert) + ".key").c_str()), File("s_server.out"), port);
        ASSERT_TRUE(started) << "openssl s_server did not come up: "
                             << interop::FileText(File("s_server.out"));
        interop::ChildProcess& server = *started;
        std::string error;
        TlsContextPtr ctx = GetClientContextTLS(&error);
        ASSERT_TRUE(ctx) << error;
        tlstest::Side cli;
        cli.fd = tlstest::ConnectTo(port);
        ASSERT_GE(cli.fd, 0);
        ASSERT_TRUE(cli.tls.StartClient(ctx, cli.fd, c.host));
        ASSERT_TRUE(tlstest::Pump({&cli}, [&] { return cli.established || cli.Finished(); }));
        EXPECT_EQ(cli.established, c.ok) << c.cert << " as " << c.host << ": " << cli.error;
        if (!c.ok) {
            EXPECT_NE(cli.error.find("certificate verification failed"), std::string::npos) << cli.error;
            continue;
        }
        // Data both ways: our request reaches s_server, its answer is framed on our side.
        const std::string req = Sip("OPTIONS", 7, "");
        ASSERT_TRUE(cli.queue.Push(req.data(), req.size()));
        cli.Step();
        ASSERT_TRUE(WaitForOutput(server, "CSeq: 7 OPTIONS", 10000)) << server.Output();
        server.Write(Ok(7));
        ASSERT_TRUE(tlstest::Pump({&cli}, [&] { return !cli.messages.empty() || cli.Finished(); }))
            << cli.error;
        ASSERT_EQ(cli.messages.size(), 1u);
        EXPECT_EQ(cli.messages[0], Ok(7));
    }
}

// The same upstreams reached through the SIP socket facade: a captured TLS connection
// reports connected and carries a request only when the server proves the name asked for.
TEST_F(TlsOpenSsl, FacadeCapturedUpstream) {
    struct {
        const char* cert;
        const char* host;
        bool ok;
    } cases[] = {{"good", "localhost", true}, {"self", "localhost", false}, {"wrong", "localhost", false}};
    SetTrustedCaFileTLS(File("ca.crt"));
    siptest::ServerThread thread;
    std::unique_ptr<siptest::RecordingFacade> facade;
    thread.Call([&] { facade = std::make_unique<siptest::RecordingFacade>(&thread); });
    for (const auto& c : cases) {
        facade->Clear();
        int port = 0;
        std::unique_ptr<interop::ChildProcess> started =
            StartServer(File((std::string(c.cert) + ".crt").c_str()),
                        File((std::string(c.cert) + ".key").c_str()), File("s_server_facade.out"), port);
        ASSERT_TRUE(started) << "openssl s_server did not come up: "
                             << interop::FileText(File("s_server_facade.out"));
        interop::ChildProcess& server = *started;
        CSocketPeerHandle pinned;
        thread.Call([&] {
            ASSERT_TRUE(facade->CapturePeer(2, c.host, port, pinned));
            ASSERT_TRUE(facade->ConnectPeer(pinned));
            const std::string req = Sip("OPTIONS", 11, "");
            facade->SendToPeer(pinned, req.data(), int(req.size()));
        });
        ASSERT_TRUE(facade->WaitFor([](const std::vector<siptest::Event>& ev) {
            for (const auto& e : ev)
                if (e.kind == "connected" || e.kind == "connect failed") return true;
            return false;
        })) << c.cert;
        EXPECT_EQ(facade->Count("connected"), c.ok ? 1u : 0u) << c.cert;
        if (c.ok) {
            // The request queued while connecting went out after the handshake.
            EXPECT_TRUE(WaitForOutput(server, "CSeq: 11 OPTIONS", 10000)) << server.Output();
        }
        thread.Call([&] { pinned.Release(); });
    }
    thread.Call([&] { facade.reset(); });
}

}  // namespace
