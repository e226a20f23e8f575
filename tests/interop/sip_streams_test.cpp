// The SIP socket facade against real peers over TCP and TLS: sipp sending OPTIONS at a high
// rate over one connection and over a connection per call, and openssl s_client as a TLS
// phone, answered by a small responder on the facade.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/interop/child_process.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

namespace fs = std::filesystem;
using siptest::RecordingFacade;
using siptest::ServerThread;

const char* kOptionsScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options">
  <send>
    <![CDATA[
      OPTIONS sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" timeout="10000"/>
</scenario>
)";

std::string Sip(const std::string& method, int cseq, const std::string& body = "") {
    return method + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1;branch=z9hG4bK" +
           std::to_string(cseq) + "\r\nCall-ID: tls" + std::to_string(cseq) +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class SipStreamsInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kez_sip_streams_" + std::to_string(getpid()));
        fs::create_directories(dir);
        server.Call([&] {
            facade = std::make_unique<RecordingFacade>(&server);
            facade->respond = true;
        });
    }
    void TearDown() override {
        server.Call([&] { facade.reset(); });
        fs::remove_all(dir);
    }
    int Open(int transport) {
        int port = -1;
        server.Call([&] {
            ASSERT_TRUE(facade->OpenSocket(transport, "127.0.0.1", 0, ""));
            std::string a;
            facade->GetLocalAddress(transport, "127.0.0.1", a, port);
        });
        return port;
    }
    std::string File(const std::string& name) { return (dir / name).string(); }

    fs::path dir;
    ServerThread server;
    std::unique_ptr<RecordingFacade> facade;
};

// sipp over one shared connection (t1) and one connection per call (tn): every OPTIONS
// is framed out of the stream and answered.
TEST_F(SipStreamsInterop, SippOptionsOverTcp) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    std::ofstream(File("options.xml")) << kOptionsScenario;
    int port = Open(1);
    struct {
        const char* mode;
        int calls;
    } runs[] = {{"t1", 3000}, {"tn", 600}};
    for (const auto& run : runs) {
        // sipp binds a local port chosen just before; a test running beside this one may
        // take it first, and then sipp is run again on another.
        int status = -1;
        std::string output;
        for (int attempt = 0; attempt < 5; ++attempt) {
            facade->Clear();
            interop::ChildProcess sipp({"sipp",     "127.0.0.1:" + std::to_string(port),
                                        "-sf",      File("options.xml"),
                                        "-t",       run.mode,
                                        "-i",       "127.0.0.1",
                                        "-p",       std::to_string(interop::FreeLoopbackPort()),
                                        "-m",       std::to_string(run.calls),
                                        "-r",       "2000",
                                        "-l",       "200",
                                        "-nostdin", "-timeout",
                                        "60",       "-max_socket",
                                        "1000"},
                                       File(std::string("sipp_") + run.mode + ".out"));
            ASSERT_TRUE(sipp.Started());
            ASSERT_TRUE(sipp.WaitExit(90000, &status)) << "sipp did not finish";
            output = sipp.Output();
            if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(output))) break;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << run.mode << ": sipp reported failed calls:\n"
            << output.substr(0, 4000);
        EXPECT_EQ(facade->Count("data", 1), size_t(run.calls)) << run.mode;
    }
}

// A TLS phone that sends several requests in one go gets every one answered; one that only
// offers TLS 1.1 is refused and never reported.
TEST_F(SipStreamsInterop, OpensslClientPipelined) {
    if (!interop::ProgramExists("openssl")) GTEST_FAIL() << "openssl is not installed (scripts/bootstrap)";
    int port = Open(2);
    interop::ChildProcess client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-tls1_3", "-quiet"},
        File("s_client.out"));
    ASSERT_TRUE(facade->WaitCount("accepted", 1));
    std::string burst;
    for (int i = 1; i <= 20; ++i)
        burst += Sip(i % 2 ? "OPTIONS" : "MESSAGE", i, i % 2 ? "" : "text\r\n\r\nbody");
    client.Write(burst);
    ASSERT_TRUE(facade->WaitCount("data", 20));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (client.Output().find("CSeq: 20 MESSAGE") == std::string::npos &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out = client.Output();
    for (int i = 1; i <= 20; ++i)
        EXPECT_NE(out.find("CSeq: " + std::to_string(i) + " "), std::string::npos) << "no answer to " << i;
    client.CloseInput();
    client.Kill();
    ASSERT_TRUE(facade->WaitCount("closed", 1));

    interop::ChildProcess old({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port),
                               "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"},
                              File("s_client_old.out"));
    int status = 0;
    EXPECT_TRUE(old.WaitExit(15000, &status));
    EXPECT_EQ(facade->Count("accepted"), 1u);
}

// A client that connects to the TLS listener and never sends a ClientHello is dropped when
// the 8000 ms handshake limit ends (the bounds only prove it is neither early nor stuck).
TEST_F(SipStreamsInterop, SilentTlsClientDroppedAfterHandshakeLimit) {
    int port = Open(2);
    int fd = tlstest::ConnectTo(port);
    ASSERT_GE(fd, 0);
    auto start = std::chrono::steady_clock::now();
    char b;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 20000) == 1 && recv(fd, &b, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) {
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
    close(fd);
    EXPECT_GE(ms, 7500);
    EXPECT_LT(ms, 16000);
    EXPECT_EQ(facade->Count("accepted"), 0u);
}

}  // namespace
