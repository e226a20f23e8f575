// sipp's callers against the core's own server object, whose host answers every offered
// call and closes it when the caller hangs up: whole calls (INVITE, 100, 180, 200, ACK,
// BYE, 200) over UDP and TCP, and callers that cancel after the 180.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/interop/child_process.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"
#include "tests/sipcore/sipp_scenarios.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;

// A caller that cancels once it hears the 180: 200 to the CANCEL, 487 to the INVITE.
const std::string kCancelSteps = SippInviteWithOffer() + R"(  <recv response="100" optional="true"/>
  <recv response="180"/>
  <send>
    <![CDATA[
      CANCEL sip:agent@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <recv response="487"/>
)" + SippAckOfError();

class CallSipp : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("kez_sipcore_calls_sipp_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The host: rings on every offer (a CANCEL run) or answers it, and closes every
        // call that ended.
        core_.react = [this](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
            const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
            if (r.name == "OnIncomingCallLine") {
                if (ring_) {
                    bool final = false;
                    o.SendStatusResponse(call, 180, "Ringing", "", &final, "");
                } else {
                    o.AcceptCall(call, "32", 0, "");
                }
            } else if (r.name == "OnCallSessionHangup" || r.name == "OnCallSessionCancelled") {
                o.CloseCall(call);
            }
        };
        ASSERT_TRUE(core_.Start());
        ASSERT_TRUE(core_.CatchAllLine());
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs sipp with `args` after the common ones; its exit status and output.
    int Sipp(int port, const char* mode, const std::vector<std::string>& args, std::string& output) {
        const int status = RunSipp(dir_.string(), "127.0.0.1:" + std::to_string(port), mode, args, output);
        EXPECT_NE(status, -1) << "sipp did not finish";
        return status;
    }

    ServerCore core_;
    fs::path dir_;
    bool ring_ = false;
};

TEST_P(CallSipp, WholeCallsAndCancelsAfterTheRinging) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    const int transport = GetParam();
    const char* mode = transport == kTransportUDP ? "u1" : "t1";
    const int port = core_.Open(transport);
    ASSERT_GT(port, 0);
    constexpr int kCalls = 40;
    std::string output;
    EXPECT_EQ(Sipp(port, mode, {"-sn", "uac", "-m", std::to_string(kCalls), "-r", "20", "-d", "200"}, output),
              0)
        << "sipp reported failed calls:\n"
        << output.substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") == kCalls; }));
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), static_cast<std::size_t>(kCalls));

    ring_ = true;
    core_.log.Clear();
    const std::string scenario = (dir_ / "cancel.xml").string();
    std::ofstream(scenario) << SippScenario("cancel after ringing", kCancelSteps);
    EXPECT_EQ(Sipp(port, mode, {"-sf", scenario, "-m", "20", "-r", "20"}, output), 0)
        << "sipp reported failed calls:\n"
        << output.substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallSessionCancelled") == 20; }));
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, CallSipp, ::testing::Values(kTransportUDP, kTransportTCP),
                         [](const auto& info) { return info.param == kTransportUDP ? "udp" : "tcp"; });

}  // namespace
}  // namespace sipcoretest
