// The harness, running the core's server object, against real peers on 127.0.0.1: sipp
// over UDP and TCP, openssl s_client as a TLS phone that trusts a CA the test makes, and
// sipvicious scanning the core's port.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/interop/baresip_config.h"
#include "tests/interop/child_process.h"
#include "tests/sipcore/harness_client.h"
#include "tests/sipcore/sipp_scenarios.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;
using Doc = rapidjson::Document;

// Fixture for tests that drive the core through the harness and let an outside SIP tool act as the
// peer. A test sends JSON requests with Ok, gets a listening port from Open, runs the tool as a
// child process, and then judges two things: what the tool printed, and which callbacks the
// harness lines hold. Callbacks arrive on their own schedule, so Count is a snapshot and late
// events need harness_.WaitLine around it.
class CoreInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(harness_.Started()) << harness_.Error();
        // The process id keeps test processes running side by side out of each other's folders.
        // Tests in one process reuse the name, which works because TearDown removes the folder
        // before the next SetUp.
        dir_ = fs::temp_directory_path() / ("kez_sipcore_interop_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        Ok(R"({"op":"Initialize","args":[null]})");
    }
    void TearDown() override {
        // The logs are printed only for a failed test. The tools' own output files go with the
        // folder below, which is why the assertions stream that output themselves.
        if (HasFailure())
            std::cout << "harness log:\n" << harness_.Log() << "\nharness output:\n" << harness_.Output();
        fs::remove_all(dir_);
    }
    // Sends one JSON request and expects a reply object whose "ok" is true. A bad reply is a
    // non-fatal failure, so the caller still gets the document. "ok" is separate from what the
    // operation itself returned: that is in "result", which Open checks on its own.
    Doc Ok(const std::string& request) {
        Doc reply = harness_.Request(request);
        EXPECT_TRUE(reply.IsObject() && reply.HasMember("ok") && reply["ok"].GetBool())
            << request << " -> " << (reply.IsObject() ? HarnessClient::Text(reply) : "no reply");
        return reply;
    }
    // Opens a transport on a port the system picks and gives that port.
    int Open(const char* op, const std::string& extraArgs = "") {
        Doc reply = Ok(std::string(R"({"op":")") + op + R"(","args":["127.0.0.1",0)" + extraArgs + "]}");
        EXPECT_TRUE(reply.IsObject() && reply["result"].GetBool()) << HarnessClient::Text(reply);
        const std::string name(op);
        // Index into the "ports" array of the transport hook: 0 for UDP, 1 for TCP, and 2 for any
        // other name, which here is OpenNetworkTLS.
        const int transport = name == "OpenNetworkUDP" ? 0 : name == "OpenNetworkTCP" ? 1 : 2;
        // The request asked for port 0, so the real number has to be read back from the core after
        // the open.
        return Transport()["ports"][transport].GetInt();
    }
    Doc Transport() {
        Doc reply = Ok(R"({"hook":"transport"})");
        Doc result;
        // Values in a rapidjson document live in that document's allocator. The copy into result's
        // own allocator lets it outlive reply, which is destroyed on return.
        result.CopyFrom(reply["result"], result.GetAllocator());
        return result;
    }
    // Counts the callbacks of this name among the lines received so far. The lines build up over
    // the whole test, so callers compare with an earlier count or with the number of rounds. Lines
    // without "cb" are skipped.
    std::size_t Count(const std::string& callback) {
        std::size_t n = 0;
        for (const auto& line : harness_.Lines())
            if (line->HasMember("cb") && callback == (*line)["cb"].GetString()) ++n;
        return n;
    }
    std::string File(const std::string& name) { return (dir_ / name).string(); }
    // Runs sipp's scenario against the core's port until it ends, and expects no failed
    // call. sipp binds a local port chosen just before; a test beside this one may take
    // it, so a run that says so is started again.
    void RunSipp(int port, const std::string& scenario, const char* mode,
                 const std::vector<std::string>& extra, const std::string& out) {
        int status = -1;
        std::string output;
        for (int attempt = 0; attempt < 5; ++attempt) {
            // The argument list is rebuilt on each attempt so that a retry gets a freshly chosen
            // local port.
            std::vector<std::string> argv = {"sipp", "127.0.0.1:" + std::to_string(port),
                                             "-sf",  scenario,
                                             "-t",   mode,
                                             "-i",   "127.0.0.1",
                                             "-p",   std::to_string(interop::FreeLoopbackPort())};
            argv.insert(argv.end(), extra.begin(), extra.end());
            for (const char* a : {"-nostdin", "-timeout", "30"}) argv.push_back(a);
            interop::ChildProcess sipp(argv, out);
            // A fatal assertion here leaves only RunSipp. The test is marked as failed, but its
            // body goes on after the call.
            ASSERT_TRUE(sipp.Started());
            // The wait of 60 s is longer than sipp's own -timeout of 30, so a stuck scenario is
            // normally ended by sipp, with its report in the output.
            ASSERT_TRUE(sipp.WaitExit(60000, &status)) << "sipp did not finish";
            output = sipp.Output();
            // Only a run that exited with an error and reported a taken port is repeated. Success,
            // a real call failure and death by a signal all leave the loop at once, so a retry
            // can't hide a failed scenario. After a fifth taken port the loop ends and the check
            // below fails.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(output))) break;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sipp reported failed calls:\n"
                                                                   << output.substr(0, 4000);
    }

    HarnessClient harness_;
    // Holds the scenarios, keys, word lists and tool outputs of one test; reach them through File.
    fs::path dir_;
};

// sipp's scenario: OPTIONS answered 200 whose Contact is the listener's address, port and
// transport; then a method nobody serves, answered 405.
std::string OptionsScenario(int port, const char* transport) {
    // This text is a regular expression inside an XML attribute, so the dots are escaped and the
    // angle brackets are entities. Port 5070 with "udp" gives Contact:
    // &lt;sip:127\.0\.0\.1:5070;transport=udp&gt;, which sipp matches as a plain <sip:...>
    // address.
    const std::string contact =
        "Contact: &lt;sip:127\\.0\\.0\\.1:" + std::to_string(port) + ";transport=" + transport + "&gt;";
    // check_it makes the call fail when the Contact doesn't match. The Reference element is needed
    // because sipp refuses a scenario that assigns a variable and never uses it.
    return SippScenario("core options",
                        SippRequest("OPTIONS", 1) +
                            "  <recv response=\"200\">\n    <action>\n"
                            "      <ereg regexp=\"" +
                            contact +
                            "\" search_in=\"msg\" check_it=\"true\" assign_to=\"contact\"/>\n"
                            "    </action>\n  </recv>\n  <Reference variables=\"contact\"/>\n" +
                            SippRequest("FOO", 2) + "  <recv response=\"405\"/>\n");
}

TEST_F(CoreInterop, SippGetsOptionsAnsweredWithTheListenersContactAndAnUnknownMethod405) {
    // A missing tool fails the test instead of skipping it, so a machine without sipp can't pass
    // unnoticed.
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    struct {
        // op is the harness operation that opens the listener, mode is sipp's -t value (one UDP or
        // one TCP socket), and transport is the word expected in the Contact.
        const char* op;
        const char* mode;
        const char* transport;
    } runs[] = {{"OpenNetworkUDP", "u1", "udp"}, {"OpenNetworkTCP", "t1", "tcp"}};
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode);
        const int port = Open(run.op);
        ASSERT_GT(port, 0);
        const std::string scenario = File(std::string("options_") + run.mode + ".xml");
        // The temporary stream is destroyed at the end of the statement, so the file is flushed
        // and closed before sipp reads it.
        std::ofstream(scenario) << OptionsScenario(port, run.transport);
        // 50 calls started at 200 a second. Each call sends an OPTIONS and a FOO, so a clean run
        // makes 100 requests, with calls overlapping.
        RunSipp(port, scenario, run.mode, {"-m", "50", "-r", "200"},
                File(std::string("sipp_") + run.mode + ".out"));
    }
}

// Runs openssl with `args` in the test's folder; false (with its output) when it failed.
bool OpenSsl(const std::vector<std::string>& args, const std::string& out, std::string& output) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    interop::ChildProcess child(argv, out);
    int status = -1;
    const bool done = child.Started() && child.WaitExit(30000, &status);
    // The output is taken whether or not the run succeeded, so a caller can show openssl's own
    // message in its assertion.
    output = child.Output();
    return done && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Builds a chain in steps that depend on each other: a self-signed CA, a server key with its
// request, then the certificate signed by that CA. The core listens with the result, and s_client,
// which is given only the CA file to trust, sends two requests by hand and must read both answers.
TEST_F(CoreInterop, OpensslClientTrustingATestCaGetsTheSameAnswersOverTls) {
    if (!interop::ProgramExists("openssl")) GTEST_FAIL() << "openssl is not installed (scripts/bootstrap)";
    std::string output;
    // The client's -verify_ip looks for the address in subjectAltName, not in the CN, so the
    // server certificate needs this entry.
    std::ofstream(File("ext.cnf")) << "subjectAltName=IP:127.0.0.1\n";
    // -nodes leaves the private key unencrypted; otherwise openssl would ask for a passphrase and
    // wait.
    ASSERT_TRUE(
        OpenSsl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", File("ca.key"), "-out", File("ca.pem"), "-days", "2", "-subj", "/CN=Kez Test CA"},
                File("ca.out"), output))
        << output;
    ASSERT_TRUE(OpenSsl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                         "-keyout", File("server.key"), "-out", File("server.csr"), "-subj", "/CN=127.0.0.1"},
                        File("csr.out"), output))
        << output;
    // The alternative name comes in through -extfile at signing time, because the request made
    // above doesn't contain it.
    ASSERT_TRUE(
        OpenSsl({"x509", "-req", "-in", File("server.csr"), "-CA", File("ca.pem"), "-CAkey", File("ca.key"),
                 "-CAcreateserial", "-out", File("server.pem"), "-days", "2", "-extfile", File("ext.cnf")},
                File("x509.out"), output))
        << output;
    {
        // The core takes a single PEM path, so certificate and key go into one file. The enclosing
        // block closes the stream before Open passes the path on.
        std::ofstream both(File("server_both.pem"));
        both << interop::FileText(File("server.pem")) << interop::FileText(File("server.key"));
    }
    const int port = Open("OpenNetworkTLS", R"(,")" + File("server_both.pem") + R"(")");
    ASSERT_GT(port, 0);

    // -verify_return_error breaks off the handshake when the certificate doesn't verify, so a SIP
    // answer in the output also shows that the chain and the address were accepted. -quiet keeps
    // the session and certificate dump out of that output.
    interop::ChildProcess client(
        {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile", File("ca.pem"),
         "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet"},
        File("s_client.out"));
    ASSERT_TRUE(client.Started());
    // The CSeq number is also the end of the Via branch, giving "z9hG4bKtls1" and "z9hG4bKtls2",
    // so the core sees two transactions and not a retransmission. Nothing in this test listens on
    // port 5999: over TLS the answers come back on the same connection.
    auto request = [](const std::string& method, int cseq) {
        return method + " sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKtls" +
               std::to_string(cseq) + "\r\nMax-Forwards: 70\r\nFrom: <sip:phone@127.0.0.1>;tag=tls\r\n" +
               "To: <sip:agent@127.0.0.1>\r\nCall-ID: tls-call\r\nCSeq: " + std::to_string(cseq) + " " +
               method + "\r\nContent-Length: 0\r\n\r\n";
    };
    // Both requests go out in one write, so the core may read them together and must find the
    // border itself, from the blank line and the zero Content-Length.
    client.Write(request("OPTIONS", 1) + request("FOO", 2));
    // Searched for as plain text, so unlike the pattern in OptionsScenario it has no escapes or
    // entities.
    const std::string contact = "Contact: <sip:127.0.0.1:" + std::to_string(port) + ";transport=tls>";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // The 405 answers the second request, so its arrival ends the wait. The loop also ends after
    // 15 s or when the client has gone, for example after a failed handshake, and the checks below
    // then print what it said.
    while (client.Output().find("SIP/2.0 405") == std::string::npos &&
           std::chrono::steady_clock::now() < end && client.Running())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::string out = client.Output();
    EXPECT_NE(out.find("SIP/2.0 200 OK"), std::string::npos) << out;
    EXPECT_NE(out.find(contact), std::string::npos) << out;
    EXPECT_NE(out.find("SIP/2.0 405 Method Not Allowed"), std::string::npos) << out;
    client.CloseInput();
    // With -quiet, s_client doesn't quit at the end of its input, so closing the input is not
    // enough to end it.
    client.Kill();
}

// Runs a sipvicious tool under `timeout`, against 127.0.0.1 and the core's port only, with
// its session files in the test's folder.
std::string Sipvicious(const std::string& dir, const std::string& tool, int port,
                       const std::vector<std::string>& extra, const std::string& out) {
    // HOME points the tool's session files at the given folder. `timeout` stops a hanging tool
    // after 60 s, well before the wait of 90 s below gives up.
    std::vector<std::string> argv = {"env", "HOME=" + dir, "timeout", "60", tool, "-p", std::to_string(port)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("127.0.0.1");
    interop::ChildProcess child(argv, out);
    // The result of the wait is ignored on purpose: callers judge the run by the returned text and
    // by the core's callbacks, not by an exit status.
    child.WaitExit(90000);
    return child.Output();
}

// Runs three phases on one UDP listener: a scan that finds the server, the same scan plus svwar
// with a scan domain set, and a burst against a flood limit. The order matters, since the first
// phase expects no scan report at all and the harness lines are never cleared in between.
TEST_F(CoreInterop, SipviciousFindsTheServerOnlyWithoutAScanDomainAndItsBurstIsAFlood) {
    for (const char* tool : {"svmap", "svwar"})
        if (!interop::ProgramExists(tool))
            GTEST_FAIL() << tool << " is not installed (scripts/bootstrap: sipvicious)";
    const int port = Open("OpenNetworkUDP");
    ASSERT_GT(port, 0);

    const std::string found = Sipvicious(dir_.string(), "svmap", port, {}, File("svmap1.out"));
    EXPECT_NE(found.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << found;
    // This text must be missing from the second svmap run below, which ties it to an answer from
    // the core and not to svmap's own output.
    EXPECT_NE(found.find("KezDeridAdedED"), std::string::npos) << found;
    EXPECT_EQ(Count("OnAttackDetectedScanSIP"), 0u);

    // With a scan domain nothing is answered, and every request is reported with its method.
    Ok(R"({"op":"AttackDetectScanSIP","args":["example.com"]})");
    // "routed" keeps growing over the core's life, so the two tool runs are measured as a
    // difference: 5 before and 27 after would mean 22 requests.
    const uint64_t before = Transport()["routed"].GetUint64();
    const std::string unseen = Sipvicious(dir_.string(), "svmap", port, {}, File("svmap2.out"));
    EXPECT_EQ(unseen.find("KezDeridAdedED"), std::string::npos) << unseen;
    const std::string war = Sipvicious(dir_.string(), "svwar", port, {"-e100-120"}, File("svwar1.out"));
    const uint64_t requests = Transport()["routed"].GetUint64() - before;
    // Without this lower bound, the equality below would also hold for zero requests and zero
    // reports.
    ASSERT_GE(requests, 2u) << "svmap and svwar each sent at least one request";
    // Reports may arrive after the tools have quit, so the test waits. The predicate ignores the
    // line it is handed and recounts the lines each time. It asks for equality, so too few reports
    // or one too many both miss it.
    ASSERT_NE(
        harness_.WaitLine(
            [&](const rapidjson::Value&) { return Count("OnAttackDetectedScanSIP") == requests; }, 0, 10000),
        nullptr)
        << requests << " requests";
    std::size_t options = 0, registers = 0;
    for (const auto& line : harness_.Lines()) {
        if (!line->HasMember("cb") || std::string((*line)["cb"].GetString()) != "OnAttackDetectedScanSIP")
            continue;
        // The scan callback carries the request's method first and the sender's address second.
        const std::string method = (*line)["args"][0].GetString();
        EXPECT_EQ(std::string((*line)["args"][1].GetString()), "127.0.0.1");
        // The comparison adds 1 or 0, so each report goes to at most one of the two counters.
        options += method == "OPTIONS";
        registers += method == "REGISTER";
    }
    EXPECT_GE(options, 1u) << "svmap probes with OPTIONS";
    EXPECT_GE(registers, 1u) << "svwar probes with REGISTER";
    // Holds only if no report names a third method and the loop saw exactly one report for each
    // routed request.
    EXPECT_EQ(options + registers, requests);

    // svwar's burst of OPTIONS against a low flood limit.
    Ok(R"({"op":"AttackDetectScanSIP","args":[""]})");
    Ok(R"({"op":"AttackDetectFloodSIP","args":[3]})");
    // Extensions 100 to 140 make 41 targets, far above the limit of 3. The tool's output is
    // dropped because only the callback matters here.
    Sipvicious(dir_.string(), "svwar", port, {"-m", "OPTIONS", "-e100-140"}, File("svwar2.out"));
    EXPECT_NE(harness_.WaitCallback("OnAttackDetectedFloodSIP"), nullptr);
}

// sipp sends `method` with `extra` headers and a body; an answer within 1.5 s fails its call.
std::string UnansweredScenario(const std::string& method, const std::string& extra, const std::string& body) {
    // The words in square brackets are filled in by sipp for each call. `extra` stands right
    // before Content-Length, so it must be empty or consist of whole header lines, each with its
    // own newline. The scenario has no recv, so a message arriving during the pause is unexpected
    // to sipp and fails the call.
    return SippScenario("core unanswered " + method, R"(  <send>
    <![CDATA[
      )" + method + R"( sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 )" + method + R"(
      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
)" + extra + R"(      Content-Length: [len]

)" + body + R"(
    ]]>
  </send>
  <pause milliseconds="1500"/>
)");
}

// Sends three kinds of request over UDP and then TCP, six runs in all. Each run is checked from
// both sides: sipp must see silence, and the core must report exactly the number of scans in the
// row. With one scan for "message" and one for "presence", the whole test ends at four.
TEST_F(CoreInterop, SippRequestsOutsideAnyDialogFromStrangersGetNoAnswer) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    // With a scan domain set, a MESSAGE from nobody we serve is reported as a scan; a
    // SUBSCRIBE to another event package, or for presence from a stranger, is dropped.
    Ok(R"({"op":"AttackDetectScanSIP","args":["example.com"]})");
    struct {
        const char* name;
        const char* method;
        // Whole header lines with their indentation and newline, as UnansweredScenario expects
        // them.
        const char* extra;
        const char* body;
        std::size_t scans;  // scan events the run adds
    } rows[] = {
        {"message", "MESSAGE", "      Content-Type: text/plain\n", "hello", 1},
        {"dialog", "SUBSCRIBE", "      Event: dialog\n      Expires: 60\n", "", 0},
        {"presence", "SUBSCRIBE", "      Event: presence\n      Expires: 60\n", "", 1},
    };
    struct {
        const char* op;
        const char* mode;
    } runs[] = {{"OpenNetworkUDP", "u1"}, {"OpenNetworkTCP", "t1"}};
    for (const auto& run : runs) {
        const int port = Open(run.op);
        ASSERT_GT(port, 0);
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(run.mode) + " " + row.name);
            // Taken again before each run because the callbacks of earlier rows and of the other
            // transport stay in the harness lines.
            const std::size_t scansBefore = Count("OnAttackDetectedScanSIP");
            const std::string scenario = File(std::string("unanswered_") + row.name + ".xml");
            std::ofstream(scenario) << UnansweredScenario(row.method, row.extra, row.body);
            int status = -1;
            std::string output;
            // The same retry rule as in RunSipp, with a single call and shorter limits. A sipp
            // that couldn't bind its port has sent nothing, so scansBefore still holds for the
            // next attempt.
            for (int attempt = 0; attempt < 5; ++attempt) {
                interop::ChildProcess sipp(
                    {"sipp", "127.0.0.1:" + std::to_string(port), "-sf", scenario, "-t", run.mode, "-i",
                     "127.0.0.1", "-p", std::to_string(interop::FreeLoopbackPort()), "-m", "1", "-nostdin",
                     "-timeout", "20"},
                    File(std::string("sipp_unanswered_") + run.mode + ".out"));
                ASSERT_TRUE(sipp.Started());
                ASSERT_TRUE(sipp.WaitExit(30000, &status)) << "sipp did not finish";
                output = sipp.Output();
                if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(output))) break;
            }
            // sipp exits with 0 only when its one call got through the pause undisturbed, so
            // success here means that no answer came.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "sipp got an answer:\n"
                                                                       << output.substr(0, 4000);
            if (row.scans) {
                // The report may come after sipp has ended, so it is waited for. The total must be
                // exact: one request may not be reported twice.
                EXPECT_NE(harness_.WaitLine(
                              [&](const rapidjson::Value&) {
                                  return Count("OnAttackDetectedScanSIP") == scansBefore + row.scans;
                              },
                              0, 10000),
                          nullptr);
            } else {
                // No wait is needed for the absence of a report: sipp stayed 1.5 s after sending,
                // which gave the core time to act.
                EXPECT_EQ(Count("OnAttackDetectedScanSIP"), scansBefore);
            }
        }
    }
    // The four counts are unsigned, so a zero sum means that each is zero. It covers both
    // transports, as the lines are kept for the whole test.
    EXPECT_EQ(Count("OnChatMessageTextLine") + Count("OnChatMessageTextUser") +
                  Count("OnPresenceNotifyLine") + Count("OnPresenceNotifyUser"),
              0u);
}

}  // namespace
}  // namespace sipcoretest

namespace sipcoretest {
namespace {

// svcrack tries a word list against the one known user. The test then reads the whole callback
// history to show that the guessing was reported and that no registration succeeded.
TEST_F(CoreInterop, SvcrackAgainstOneUserIsReportedAndNeverRegisters) {
    if (!interop::ProgramExists("svcrack"))
        GTEST_FAIL() << "svcrack is not installed (scripts/bootstrap: sipvicious)";
    const int port = Open("OpenNetworkUDP");
    ASSERT_GT(port, 0);
    Ok(R"({"op":"AddUser","args":["alice","correct horse battery staple",""]})");
    // The 3 comes back as the second argument of the brute-force callback, which is checked below.
    Ok(R"({"op":"AttackDetectBruteForceSIP","args":[3,60]})");
    Ok(R"({"policy":{"registrations":{"action":"auth"}}})");
    {
        // Writes guess0 to guess11, none of which is alice's password. The block closes the file
        // before svcrack opens it.
        std::ofstream words(File("words.txt"));
        for (int i = 0; i < 12; ++i) words << "guess" << i << "\n";
    }
    const std::string output = Sipvicious(dir_.string(), "svcrack", port,
                                          {"-u", "alice", "-d", File("words.txt")}, File("svcrack.out"));
    // Twelve guesses can pass the limit of 3 more than once, so at least one report is asked for
    // and not an exact number.
    ASSERT_NE(
        harness_.WaitLine(
            [&](const rapidjson::Value&) { return Count("OnAttackDetectedBruteForceSIP") >= 1; }, 0, 10000),
        nullptr)
        << output;
    for (const auto& line : harness_.Lines()) {
        if (!line->HasMember("cb")) continue;
        const std::string cb = (*line)["cb"].GetString();
        // Checked on each callback line before the filter below, so a success anywhere in the run
        // is caught.
        EXPECT_NE(cb, "OnRegisterUserSuccess");
        if (cb != "OnAttackDetectedBruteForceSIP") continue;
        EXPECT_EQ(std::string((*line)["args"][0].GetString()), "REGISTER");
        EXPECT_EQ((*line)["args"][1].GetInt(), 3);
    }
    // A report at a limit of 3 needs at least three failed attempts before it.
    EXPECT_GE(Count("OnRegisterUserFailed"), 3u);
    // svcrack prints a password it has found, so part of the real one in its output would mean
    // that a guess was accepted.
    EXPECT_EQ(output.find("correct horse"), std::string::npos) << output;
}

}  // namespace
}  // namespace sipcoretest

namespace sipcoretest {
namespace {

// A REGISTER of alice from sipp; `auth` adds sipp's own digest answer to the last
// challenge.
std::string SippRegister(int cseq, int expires, bool auth) {
    // For example, (2, 60, true) gives "CSeq: 2 REGISTER", "Expires: 60" and the [authentication]
    // line, which sipp replaces with a digest header. An expires of 0 asks for the binding to be
    // removed. Call-ID and Contact are the same for every request of a call, so later requests
    // refresh or remove the binding of the earlier ones.
    return std::string(R"(  <send>
    <![CDATA[
      REGISTER sip:127.0.0.1:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:alice@127.0.0.1>;tag=[pid]SIPpTag00[call_number]
      To: <sip:alice@127.0.0.1>
      Call-ID: [call_id]
      CSeq: )") +
           std::to_string(cseq) + R"( REGISTER
      Contact: <sip:alice-0x[pid]@[local_ip]:[local_port];transport=[transport]>
      Expires: )" +
           std::to_string(expires) + "\n" +
           (auth ? "      [authentication username=alice password=secret]\n" : "") +
           R"(      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
}

// Challenged, credentialed, decided by the host, refreshed at once (a 100 there would be
// an unexpected message), then a verified un-REGISTER.
std::string RegisterScenario() {
    // auth="true" makes sipp keep this 401's challenge for the next [authentication] line. The
    // single dots around realm and nonce stand for the quote characters, which would end the XML
    // attribute if written directly.
    const std::string challenge =
        "  <recv response=\"100\"/>\n  <recv response=\"401\" auth=\"true\">\n    <action>\n"
        "      <ereg regexp=\"WWW-Authenticate: Digest realm=.127\\.0\\.0\\.1., nonce=.[0-9a-f]+.\" "
        "search_in=\"msg\" check_it=\"true\" assign_to=\"www\"/>\n    </action>\n  </recv>\n"
        "  <Reference variables=\"www\"/>\n";
    // The requests ask for 60 s, but the 200 must say 30: the core's own value has to appear, not
    // an echo of the request.
    const std::string granted =
        "  <recv response=\"200\">\n    <action>\n"
        "      <ereg regexp=\"Expires: 30\" search_in=\"msg\" check_it=\"true\" "
        "assign_to=\"exp\"/>\n    </action>\n  </recv>\n  <Reference variables=\"exp\"/>\n";
    // Five requests make one call: 1 is challenged, 2 answers with credentials and gets 100 then
    // 200, 3 refreshes without credentials and gets 200 straight away, 4 asks for expiry 0 and is
    // challenged again, and 5 answers that. sipp fails the call on a reply out of this order.
    return SippScenario("core register",
                        SippRegister(1, 60, false) + challenge + SippRegister(2, 60, true) +
                            "  <recv response=\"100\"/>\n" + granted + SippRegister(3, 60, false) + granted +
                            SippRegister(4, 0, false) + challenge + SippRegister(5, 0, true) +
                            "  <recv response=\"100\"/>\n  <recv response=\"200\"/>\n");
}

TEST_F(CoreInterop, SippRegistersWithDigestRefreshesAndUnregisters) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    // The name and password must match those written into SippRegister's authentication line.
    Ok(R"({"op":"AddUser","args":["alice","secret",""]})");
    Ok(R"({"policy":{"registrations":{"action":"auth"}}})");
    struct {
        const char* op;
        const char* mode;
    } runs[] = {{"OpenNetworkUDP", "u1"}, {"OpenNetworkTCP", "t1"}};
    // Callback counts run on from one transport to the next, so round n expects a total of n.
    std::size_t round = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.mode);
        ++round;
        const int port = Open(run.op);
        ASSERT_GT(port, 0);
        const std::string scenario = File(std::string("register_") + run.mode + ".xml");
        std::ofstream(scenario) << RegisterScenario();
        RunSipp(port, scenario, run.mode, {"-m", "1"},
                File(std::string("sipp_register_") + run.mode + ".out"));
        // Un-registering is the last step of the scenario, so once its callback is in, the earlier
        // ones can be counted without waiting.
        EXPECT_NE(harness_.WaitLine(
                      [&](const rapidjson::Value&) { return Count("OnUnRegisterUser") == round; }, 0, 10000),
                  nullptr);
        EXPECT_EQ(Count("OnRegisterUser"), round) << "the refresh did not reach the host";
        // Each run gets two grants, one for the registration and one for the refresh, but only one
        // success callback.
        EXPECT_EQ(Count("OnRegisterUserSuccess"), round);
    }
}

}  // namespace
}  // namespace sipcoretest

namespace sipcoretest {
namespace {

// baresip, headless with a config folder the test writes, registers with digest under a
// host that checks the password and unregisters, verified, when it quits.
TEST_F(CoreInterop, BaresipRegistersWithDigestAndUnregistersOnExit) {
    if (!interop::ProgramExists("baresip")) GTEST_FAIL() << "baresip is not installed (scripts/bootstrap)";
    Ok(R"({"op":"AddUser","args":["alice","secret",""]})");
    Ok(R"({"op":"RegisterUserExpiry","args":[-1]})");
    // Makes the core report the messages it receives as OnDiagnosticRecvSIP, which the count at
    // the end of the round needs.
    Ok(R"({"op":"EnableDiagnosticSIP","args":[true,false]})");
    Ok(R"({"policy":{"registrations":{"action":"auth"}}})");
    std::size_t round = 0;
    for (const char* op : {"OpenNetworkUDP", "OpenNetworkTCP"}) {
        SCOPED_TRACE(op);
        ++round;
        const bool udp = std::string(op) == "OpenNetworkUDP";
        const int port = Open(op);
        ASSERT_GT(port, 0);
        const fs::path config = dir_ / (std::string("baresip_") + (udp ? "udp" : "tcp"));
        fs::create_directories(config);
        // Written once, outside the retry loop, because it depends only on the core's port. Only
        // the listening port in the other file changes between attempts.
        std::ofstream(config / "accounts")
            << "<sip:alice@127.0.0.1:" << port << ";transport=" << (udp ? "udp" : "tcp")
            << ">;auth_pass=secret;regint=4\n";
        std::string output;
        // baresip listens on a port chosen just before; a test beside this one may take it,
        // and baresip then ends before it is ready.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::ofstream(config / "config")
                << "module_path /usr/lib/baresip/modules\nsip_listen 127.0.0.1:"
                << interop::FreeBaresipPort() << "\nmodule_app account.so\n";
            // -t 9 makes baresip quit by itself after 9 s, and that exit triggers the un-REGISTER
            // under test. `timeout` and the wait below only guard against a hang.
            interop::ChildProcess baresip({"env", "HOME=" + dir_.string(), "timeout", "60", "baresip", "-f",
                                           config.string(), "-t", "9"},
                                          File(std::string("baresip_") + (udp ? "udp" : "tcp") + ".out"));
            ASSERT_TRUE(baresip.Started());
            ASSERT_TRUE(baresip.WaitExit(30000)) << "baresip did not quit";
            output = baresip.Output();
            // This text shows that baresip got its port and started. Without it the attempt is
            // taken as a port clash and repeated with a new port.
            if (output.find("baresip is ready") != std::string::npos) break;
        }
        ASSERT_NE(harness_.WaitLine(
                      [&](const rapidjson::Value&) { return Count("OnUnRegisterUser") == round; }, 0, 10000),
                  nullptr)
            << output;
        EXPECT_EQ(Count("OnRegisterUser"), round);
        EXPECT_EQ(Count("OnRegisterUserSuccess"), round);
        // Counts requests since the start of the test, so the first round ends at 4 and the second
        // at 8. Matching at position 0 leaves out messages that only mention REGISTER further in,
        // such as in a CSeq header.
        std::size_t registers = 0;
        for (const auto& line : harness_.Lines())
            if (line->HasMember("cb") && std::string((*line)["cb"].GetString()) == "OnDiagnosticRecvSIP" &&
                std::string((*line)["args"][0].GetString()).rfind("REGISTER ", 0) == 0)
                ++registers;
        // Challenged and credentialed, then the challenged un-REGISTER. (baresip asks for
        // its expiry in the Contact only, so it is granted 30 s and refreshes after this run.)
        EXPECT_EQ(registers, round * 4) << output;
    }
}

}  // namespace
}  // namespace sipcoretest
