// Calls that reach and leave the core through its own lines, with sipp as the phone:
// the catch-all line challenges a caller when it has a password and offers the call with
// its line id when it has none; the host dials through a line toward a sipp that answers;
// dials that cannot go fail with their codes.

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

// Plays SIP phones against the in-process core by running sipp as a child process, and judges a
// call from two sides: sipp's exit status and the callbacks the core logged. A test first
// configures a line or a user on the owner thread, then starts sipp toward the fixture's UDP port
// or as the answering side. The host's part is the reaction installed in SetUp, which runs on the
// owner thread while the test body waits. Callbacks can still be on their way after sipp exits, so
// counts that must be reached are polled.
constexpr int32_t kCatchAll = 7;

// A whole call whose caller sends the digit 5 by INFO, then the same INFO again.
std::string InfoDigitSteps() {
    // The provisional replies may or may not arrive, while the 200 is required. With rrs sipp
    // keeps the route and contact of that 200, and [next_url] in the later requests is filled from
    // it.
    const std::string invite = SippInviteWithOffer() + R"(  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200" rrs="true"/>
  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
    // CSeq 2 is written out, so appending this block twice repeats the number. sipp builds
    // [branch] from the message's place in the scenario, so the second copy still has a branch of
    // its own. Each copy must get a 200 or the scenario fails.
    const std::string info = R"(  <send>
    <![CDATA[
      INFO [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 INFO
      Max-Forwards: 70
      Content-Type: application/dtmf-relay
      Content-Length: [len]

      Signal= 5
      Duration=160
    ]]>
  </send>
  <recv response="200"/>
)";
    // CSeq 3 keeps the numbering rising after the two INFOs that share 2.
    const std::string bye = R"(  <send>
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 3 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
)";
    return invite + info + info + bye;
}

// One started core per test, with a scratch directory for scenarios and sipp output. The reaction
// captures nothing of the fixture, so it stays valid until core_ stops itself on destruction,
// after TearDown.
class AccountSipp : public ::testing::Test {
  protected:
    void SetUp() override {
        // A missing sipp is a failure, not a skip, and a fatal failure here keeps gtest from
        // running the test body.
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        // The process id keeps test processes that run side by side out of each other's files.
        dir_ = fs::temp_directory_path() / ("kez_sipcore_accounts_sipp_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        // The host answers every offered call and closes every call that ended or that
        // it dialled once it connects.
        core_.react = [](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
            // Read before the record's name is looked at: a record without arguments gives -1, and
            // only the call branches use the value.
            const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
            if (r.name == "OnIncomingCallLine" || r.name == "OnIncomingCallUser") {
                // Detection goes on before the answer, so it is in place when the answered caller
                // sends its INFO.
                o.DetectDigitDTMF(1, call, true);
                o.AcceptCall(call, "32", 0, "");
            } else if (r.name == "OnRegisterUser") {
                o.AuthRegister(static_cast<int32_t>(r.args[5].number));
            } else if (r.name == "OnOutgoingCallConnected" || r.name == "OnCallSessionHangup") {
                // Closing on connect makes the core end the calls it dialled; sipp's built-in
                // answering scenario waits for that BYE before it can exit.
                o.CloseCall(call);
            }
        };
        // Start hands the reaction to the logging owner it builds, so the assignment above has to
        // come first.
        ASSERT_TRUE(core_.Start());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override { fs::remove_all(dir_); }

    bool AddCatchAll(const char* password) {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.AddLine(kCatchAll, 0, "", "", "agent", password, "", "255.255.255.255", 0, "", 0);
        });
        return ok;
    }

    // sipp toward the core (`remote`) or listening on `local` (a UAS); exit status.
    int Sipp(const std::vector<std::string>& args, int local, std::string& output, bool towardCore = true) {
        // With -timeout_error sipp gives up after 30 seconds with a failing status, well before
        // the 60-second wait below runs out, so a stuck call normally shows as sipp's own error.
        std::vector<std::string> argv = {"sipp",
                                         "-t",
                                         "u1",
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(local),
                                         "-nostdin",
                                         "-timeout",
                                         "30",
                                         "-timeout_error"};
        // The remote address goes right after the program name; an answering sipp has none.
        if (towardCore) argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(port_));
        argv.insert(argv.end(), args.begin(), args.end());
        interop::ChildProcess sipp(argv, (dir_ / "sipp.out").string());
        EXPECT_TRUE(sipp.Started());
        // If the wait fails, -1 does not read as a normal exit, so the function returns -1, as it
        // does for a sipp killed by a signal.
        int status = -1;
        EXPECT_TRUE(sipp.WaitExit(60000, &status)) << "sipp did not finish";
        output = sipp.Output();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ServerCore core_;
    fs::path dir_;
    int port_ = -1;
};

// Uses the same line id with and without a password. The first sipp exits with 0 only if its three
// calls ran through the challenge scenario.
TEST_F(AccountSipp, CatchAllLineChallengesOnlyWhenItHasAPassword) {
    ASSERT_TRUE(AddCatchAll("secret"));
    const std::string scenario = (dir_ / "challenged.xml").string();
    std::ofstream(scenario) << SippScenario("challenged", SippChallengedInvite("sipp"));
    std::string output;
    EXPECT_EQ(Sipp({"-sf", scenario, "-m", "3"}, interop::FreeLoopbackPort(), output), 0)
        << "the caller was not challenged:\n"
        << output.substr(0, 4000);
    // A challenged caller that has proved nothing must not be offered to the host.
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallLine"), 0u);

    core_.OnOwner([](CLoggingOwnerSIP& c) { c.RemoveLine(kCatchAll); });
    ASSERT_TRUE(AddCatchAll(""));
    // The built-in caller scenario has no step for a challenge, so a 401 or 407 here would make
    // sipp fail.
    EXPECT_EQ(Sipp({"-sn", "uac", "-m", "2", "-d", "200"}, interop::FreeLoopbackPort(), output), 0)
        << output.substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") == 2; }));
    const auto offers = core_.log.Named("OnIncomingCallLine");
    // The log covers the whole test; exactly two offers means the three challenged calls added
    // none.
    ASSERT_EQ(offers.size(), 2u);
    for (const auto& offer : offers) EXPECT_EQ(offer.args[1].number, kCatchAll);
}

// sipp's status shows that both INFOs were answered with 200, and the log shows that the repeated
// one was not reported again.
TEST_F(AccountSipp, DigitOfAnInfoInACallIsReportedOnce) {
    ASSERT_TRUE(AddCatchAll(""));
    const std::string scenario = (dir_ / "info.xml").string();
    std::ofstream(scenario) << SippScenario("info digit", InfoDigitSteps());
    std::string output;
    EXPECT_EQ(Sipp({"-sf", scenario, "-m", "1"}, interop::FreeLoopbackPort(), output), 0)
        << output.substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") == 1; }));
    const auto digits = core_.log.Named("OnDetectedDigitDTMF");
    ASSERT_EQ(digits.size(), 1u);
    EXPECT_EQ(digits[0].args[1].number, 5);
    EXPECT_EQ(digits[0].args[2].number, 1);  // by INFO
}

// Registers a phone, dials it at the binding it left, then lets it call in from the same port. The
// steps run one after another because each sipp process needs that port to itself.
TEST_F(AccountSipp, RegisteredPhoneTakesADialAndIsChallengedWhenItCalls) {
    bool added = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) { added = c.AddUser("alice", "secret", ""); });
    ASSERT_TRUE(added);
    // One port for the phone throughout: its binding is its Contact user and address.
    const int phone = interop::FreeLoopbackPort();
    std::string output;
    const std::string registration = (dir_ / "register.xml").string();
    std::ofstream(registration) << SippScenario("register", SippRegisterSteps("alice", "secret"));
    // Fatal on failure, since without a registration the dial below has nowhere to go.
    ASSERT_EQ(Sipp({"-sf", registration, "-m", "1"}, phone, output), 0) << output.substr(0, 4000);
    ASSERT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnRegisterUserSuccess") == 1; }));

    interop::ChildProcess uas(
        {"sipp", "-sn", "uas", "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(phone), "-m", "1",
         "-nostdin", "-timeout", "30", "-timeout_error"},
        (dir_ / "uas.out").string());
    ASSERT_TRUE(uas.Started());
    int32_t call = -1;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        call = c.DialUser("alice", "Agent", "agent", "", "", "", "", "32", 0, -1, "");
    });
    EXPECT_GT(call, 0);
    int status = -1;
    EXPECT_TRUE(uas.WaitExit(60000, &status)) << "sipp did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << uas.Output().substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnOutgoingCallConnected") == 1; }));

    // The same phone calling in must prove it is alice.
    const std::string calling = (dir_ / "calling.xml").string();
    std::ofstream(calling) << SippScenario("registered caller", SippChallengedInvite("alice"));
    EXPECT_EQ(Sipp({"-sf", calling, "-m", "1"}, phone, output), 0)
        << "the registered caller was not challenged:\n"
        << output.substr(0, 4000);
    // Being registered does not replace the challenge: the call must not be offered as alice's.
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallUser"), 0u);
}

// The line carries the phone's address and port, so the dialled number 5551234 reaches sipp
// without any registration.
TEST_F(AccountSipp, HostDialsThroughALineTowardAnAnsweringPhone) {
    const int phone = interop::FreeLoopbackPort();
    bool added = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        added = c.AddLine(3, 0, "Agent", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1", phone, "", 0);
    });
    ASSERT_TRUE(added);
    std::string output;
    interop::ChildProcess uas(
        {"sipp", "-sn", "uas", "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(phone), "-m", "1",
         "-nostdin", "-timeout", "30", "-timeout_error"},
        (dir_ / "uas.out").string());
    ASSERT_TRUE(uas.Started());
    // sipp binds before it reads; a dial sent too early is resent by the INVITE client.
    int32_t call = -1;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        call = c.DialLine(3, "Caller", "100", "Agent", "agent", "agent", "5551234", "32", 0, -1, "");
    });
    ASSERT_GT(call, 0);
    int status = -1;
    EXPECT_TRUE(uas.WaitExit(60000, &status)) << "sipp did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << uas.Output().substr(0, 4000);
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnOutgoingCallConnected") == 1; }));
}

// Each dial must return -1 and leave the code that names its own reason; alice exists but has no
// binding, which sets her 233 apart from bob's 224.
TEST_F(AccountSipp, DialsThatCannotGoFailWithTheirCodes) {
    ASSERT_TRUE(AddCatchAll(""));
    bool added = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) { added = c.AddUser("alice", "pw", ""); });
    ASSERT_TRUE(added);
    struct Case {
        const char* what;
        int32_t line;  // -1: a user dial
        const char* user;
        int32_t code;
    };
    const Case cases[] = {
        {"unknown line", 99, "", 226},
        {"catch-all line", kCatchAll, "", 270},
        {"unknown user", -1, "bob", 224},
        {"user not registered", -1, "alice", 233},
    };
    for (const Case& c : cases) {
        // Both start at values no case expects, so a dial that did not run cannot pass.
        int32_t call = 0;
        int32_t code = 0;
        core_.OnOwner([&](CLoggingOwnerSIP& o) {
            call = c.line >= 0 ? o.DialLine(c.line, "", "", "", "", "", "100", "", 0, -1, "")
                               : o.DialUser(c.user, "", "", "", "", "", "", "", 0, -1, "");
            code = o.GetLastErrorCode();
        });
        EXPECT_EQ(call, -1) << c.what;
        EXPECT_EQ(code, c.code) << c.what;
    }
}

}  // namespace
}  // namespace sipcoretest
