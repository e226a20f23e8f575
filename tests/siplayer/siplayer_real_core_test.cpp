// The lower SIP layer over the core's own server object (with the core test kit's media
// stand-in): the roots start and stop its server thread as they do over the double, and a
// transport the adapter opens answers sipp's OPTIONS over UDP and TCP.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/interop/child_process.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/real_core.h"

namespace siplayertest {
namespace {

namespace fs = std::filesystem;

// Runs the SIP layer against the core's real server, first for the life of its thread and then for
// live traffic. The constructor puts the real server factory in place, and Open asks the adapter
// for a transport, then asks the server object which port it got. One test counts server threads
// around a teardown and rebuild of the roots. The other points an external sipp at a UDP and a TCP
// transport and lets the scenario judge the replies.
class RealCoreTest : public LayerFixture {
  protected:
    RealCoreTest() { factory_ = CoreServerFactoryForLayerSIP(); }

    // Opens the transport on a port the system picks; the port, or -1.
    int Open(int32_t transport) {
        if (!OnLayer([&] {
                return transport == 0 ? adapter_->OpenNetworkUDP("127.0.0.1", 0)
                                      : adapter_->OpenNetworkTCP("127.0.0.1", 0);
            }))
            return -1;
        // The request was for port 0, so the number has to be read back from the server; it stays
        // -1 if the hook does not assign it.
        int port = -1;
        adapter_->RunServerHook(
            [&](CServerDispatcherSIP& d) { port = RealServerListenPortSIP(d, transport); });
        return port;
    }
};

TEST_F(RealCoreTest, TheRootsStartAndStopTheCoresServerThread) {
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    EXPECT_GT(Open(0), 0);
    TearDownRoots();
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 0);
    BuildRoots();
    ASSERT_TRUE(OnLayer([&] { return adapter_->Initialize("realm.test"); }));
    // Exactly one: a thread left over from the first set of roots would make this two.
    EXPECT_EQ(CountThreadsNamed(kServerThreadComm), 1);
    // The rebuilt core serves again.
    EXPECT_GT(Open(1), 0);
}

TEST_F(RealCoreTest, OptionsToATransportTheAdapterOpenedAreAnswered) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    // The process id keeps test processes that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("kez_siplayer_core_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    struct {
        const char* mode;
        int32_t transport;
        const char* name;
    } runs[] = {{"u1", 0, "udp"}, {"t1", 1, "tcp"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode);
        const int port = Open(run.transport);
        ASSERT_GT(port, 0);
        const std::string scenario = (dir / (std::string("options_") + run.mode + ".xml")).string();
        // The temporary stream closes at the end of this statement, so the scenario is on disk
        // before sipp starts. The raw string is split to insert the port and transport name, and
        // check_it fails the call if the Contact differs.
        std::ofstream(scenario) << R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="layer options">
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
  <recv response="200">
    <action>
      <ereg regexp="Contact: &lt;sip:127\.0\.0\.1:)"
                                << port << ";transport=" << run.name
                                << R"(&gt;" search_in="msg" check_it="true" assign_to="contact"/>
    </action>
  </recv>
  <Reference variables="contact"/>
</scenario>
)";
        int status = -1;
        std::string output;
        // Another process can take the free port before sipp binds it, so a failure is tried again
        // when the output reports a taken port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int local = interop::FreeLoopbackPort(run.transport == 0 ? SOCK_DGRAM : SOCK_STREAM);
            interop::ChildProcess sipp(
                {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", scenario, "-t", run.mode, "-i",
                 "127.0.0.1", "-p", std::to_string(local), "-m", "10", "-nostdin", "-timeout", "30"},
                (dir / (std::string("sipp_") + run.mode + ".out")).string());
            ASSERT_TRUE(sipp.Started());
            // The wait of 60 seconds is longer than sipp's own limit of 30, which lets sipp end by
            // itself and leave output to show.
            ASSERT_TRUE(sipp.WaitExit(60000, &status)) << "sipp did not finish";
            output = sipp.Output();
            if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(output))) break;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.substr(0, 4000);
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace siplayertest
