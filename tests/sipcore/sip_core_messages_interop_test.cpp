// Messages, INFO digits and out-of-dialog NOTIFYs with sipp as a phone registered to the
// server: what the phone sends is known as its user's and answered as the host decides;
// what the host sends to it is resent every 2 s until a final answer or the time-out
// (read from a loopback capture) and ends in exactly one outcome.

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/baresip_config.h"
#include "tests/interop/child_process.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"
#include "tests/sipcore/sipp_scenarios.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;

// CLOCK_REALTIME minus CLOCK_MONOTONIC, in seconds: callback records carry the monotonic
// time, a capture the wall-clock time.
double RealtimeOffset() {
    timespec real{}, mono{};
    clock_gettime(CLOCK_REALTIME, &real);
    clock_gettime(CLOCK_MONOTONIC, &mono);
    return static_cast<double>(real.tv_sec - mono.tv_sec) + (real.tv_nsec - mono.tv_nsec) / 1e9;
}

// One SIP packet of a capture as tshark read it.
struct Packet {
    double time = 0;
    int from = 0, to = 0;  // UDP ports
    std::string method;    // empty for a response
    int status = 0;
    std::string callId;
    int cseq = 0;
    bool credentials = false;
};

// tshark capturing UDP of one port on the loopback device while it lives.
class LoopbackCapture {
  public:
    LoopbackCapture(const fs::path& dir, int port) : pcap_((dir / "capture.pcap").string()), port_(port) {
        child_ = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"tshark", "-i", "lo", "-n", "-q", "-w", pcap_, "-f",
                                     "udp port " + std::to_string(port)},
            (dir / "tshark.out").string());
        for (int i = 0; i < 500 && child_->Running(); ++i) {
            if (child_->Output().find("Capture started") != std::string::npos) {
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bool Ready() const { return ready_; }
    std::string Output() const { return child_->Output(); }
    // Ends the capture and reads it back.
    std::vector<Packet> Stop(const fs::path& dir) {
        // Let what was sent last reach the capture before it ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        child_->Signal(SIGINT);
        if (!child_->WaitExit(10000)) child_->Kill();
        const std::string out = (dir / "tshark_read.out").string();
        interop::ChildProcess reader({"tshark", "-r",
                                      pcap_,    "-n",
                                      "-d",     "udp.port==" + std::to_string(port_) + ",sip",
                                      "-T",     "fields",
                                      "-E",     "separator=|",
                                      "-E",     "occurrence=f",
                                      "-e",     "frame.time_epoch",
                                      "-e",     "udp.srcport",
                                      "-e",     "udp.dstport",
                                      "-e",     "sip.Method",
                                      "-e",     "sip.Status-Code",
                                      "-e",     "sip.Call-ID",
                                      "-e",     "sip.CSeq.seq",
                                      "-e",     "sip.Authorization"},
                                     out);
        reader.WaitExit(30000);
        std::vector<Packet> packets;
        std::istringstream lines(interop::FileText(out));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> f;
            std::stringstream fields(line);
            for (std::string v; std::getline(fields, v, '|');) f.push_back(v);
            if (f.size() < 7 || f[0].empty() || !std::isdigit(static_cast<unsigned char>(f[0][0]))) continue;
            f.resize(8);
            Packet p;
            p.time = std::atof(f[0].c_str());
            p.from = std::atoi(f[1].c_str());
            p.to = std::atoi(f[2].c_str());
            p.method = f[3];
            p.status = std::atoi(f[4].c_str());
            p.callId = f[5];
            p.cseq = std::atoi(f[6].c_str());
            p.credentials = !f[7].empty();
            packets.push_back(p);
        }
        return packets;
    }

  private:
    std::string pcap_;
    int port_;
    std::unique_ptr<interop::ChildProcess> child_;
    bool ready_ = false;
};

// The answer a sipp UAS sends to the request it received last.
std::string SippAnswer(int status, const std::string& reason, const std::string& extra = "") {
    return SippAnswerLast(status, reason, extra, "[pid]SIPpTag01[call_number]");
}

// A request from the phone `user` to `to`, or inside sipp's call when `inDialog`, with
// `extra` header lines. `branch` fixed makes a second send of the same step a
// retransmission.
std::string PhoneRequest(const std::string& user, const std::string& method, int cseq,
                         const std::string& contentType, const std::string& body,
                         const std::string& branch = "[branch]", bool inDialog = false,
                         const std::string& to = "agent", const std::string& extra = "") {
    const std::string head =
        inDialog
            ? method + " [next_url] SIP/2.0\n      [last_From:]\n      [last_To:]"
            : method + " sip:" + to + "@[remote_ip]:[remote_port] SIP/2.0\n" + "      From: <sip:" + user +
                  "@[remote_ip]>;tag=[pid]SIPpTag00[call_number]\n      To: <sip:" + to + "@[remote_ip]>";
    return "  <send>\n    <![CDATA[\n      " + head +
           "\n      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=" + branch +
           "\n      Call-ID: [call_id]\n      CSeq: " + std::to_string(cseq) + " " + method +
           "\n      Contact: <sip:" + user + "@[local_ip]:[local_port]>\n      Max-Forwards: 70\n" + extra +
           (contentType.empty() ? "" : "      Content-Type: " + contentType + "\n") +
           "      Content-Length: [len]\n\n" + (body.empty() ? "" : "      " + body + "\n") +
           "    ]]>\n  </send>\n";
}

class MessagesInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        dir_ = fs::temp_directory_path() / ("kez_sipcore_messages_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        core_.react = [this](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) { Host(o, r); };
        ASSERT_TRUE(core_.Start());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
        tcpPort_ = core_.Open(kTransportTCP);
        ASSERT_GT(tcpPort_, 0);
    }
    // The host: every registration accepted; a call answered with INFO digits on; a
    // message accepted unless its text asks for a refusal. Runs on the owner thread.
    virtual void Host(CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
        const int32_t first = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnRegisterUser") {
            o.AuthRegister(static_cast<int32_t>(r.args[5].number));
        } else if (r.name == "OnIncomingCallUser") {
            o.DetectDigitDTMF(1, first, true);
            o.AcceptCall(first, "32", 0, "");
        } else if (r.name == "OnPresenceNotifyUser") {
            o.RespondSubscribe(first, 200, "OK");
        } else if (r.name == "OnCallSessionHangup") {
            o.CloseCall(first);
        } else if (r.name == "OnChatMessageTextUser" && r.args[6].text.rfind("refuse", 0) == 0) {
            o.RejectChatMessage(first, 486, "Busy Here");
        } else if (r.name == "OnChatMessageTextUser" || r.name == "OnChatTypingUser" ||
                   r.name == "OnChatMessageTextLine") {
            o.AcceptChatMessage(first);
        }
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text().substr(0, 20000);
        core_.Stop();
        fs::remove_all(dir_);
    }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    void AddUser(const std::string& user) {
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AddUser(user.c_str(), "secret", ""); });
        ASSERT_TRUE(ok) << user;
    }
    // sipp with `scenario` on local port `local`, toward the server unless it is a UAS.
    std::unique_ptr<interop::ChildProcess> StartSipp(const std::string& name, const std::string& steps,
                                                     int local, bool towardCore, bool tcp = false) {
        const std::string scenario = File(name + ".xml");
        std::ofstream(scenario) << SippScenario(name, steps);
        std::vector<std::string> argv = {"sipp",
                                         "-sf",
                                         scenario,
                                         "-t",
                                         tcp ? "t1" : "u1",
                                         "-i",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(local),
                                         "-m",
                                         "1",
                                         "-nostdin",
                                         "-timeout",
                                         "60",
                                         "-timeout_error"};
        if (towardCore) argv.insert(argv.begin() + 1, "127.0.0.1:" + std::to_string(tcp ? tcpPort_ : port_));
        auto sipp = std::make_unique<interop::ChildProcess>(argv, File(name + ".out"));
        EXPECT_TRUE(sipp->Started());
        return sipp;
    }
    // Runs sipp to its end: whether it passed its scenario.
    bool RunSipp(const std::string& name, const std::string& steps, int local, bool towardCore = true,
                 bool tcp = false) {
        auto sipp = StartSipp(name, steps, local, towardCore, tcp);
        int status = -1;
        if (!sipp->WaitExit(60000, &status)) {
            ADD_FAILURE() << name << ": sipp did not finish";
            return false;
        }
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!passed) ADD_FAILURE() << name << ":\n" << sipp->Output().substr(0, 4000);
        return passed;
    }
    // Adds `user` and registers a sipp phone for it from port `local`.
    void RegisterPhone(const std::string& user, int local) {
        AddUser(user);
        const std::size_t before = core_.log.CountNamed("OnRegisterUserSuccess");
        ASSERT_TRUE(RunSipp("register_" + user, SippRegisterSteps(user, "secret"), local));
        ASSERT_TRUE(
            KezTest::Eventually([&] { return core_.log.CountNamed("OnRegisterUserSuccess") > before; }));
    }

    ServerCore core_;
    fs::path dir_;
    int port_ = -1;
    int tcpPort_ = -1;
};

// The transports a sipp phone uses toward the server, each with a user of its own.
struct PhoneTransport {
    const char* name;
    bool tcp;
    const char* user;
};
const PhoneTransport kPhoneTransports[] = {{"UDP", false, "alice"}, {"TCP", true, "carol"}};

TEST_F(MessagesInterop, APhonesMessagesAreItsUsersAndAnsweredAsTheHostDecides) {
    struct Row {
        const char* what;
        const char* type;
        const char* body;
        int answer;         // 0: none
        const char* event;  // nullptr: none
        int active;         // typing rows
    };
    const Row rows[] = {
        {"text accepted", "text/plain", "hello agent", 202, "OnChatMessageTextUser", -1},
        {"text refused", "text/plain", "refuse this", 486, "OnChatMessageTextUser", -1},
        {"typing", "application/im-iscomposing+xml",
         "<?xml version='1.0'?><isComposing><state>active</state></isComposing>", 202, "OnChatTypingUser", 1},
        {"typing stopped", "application/im-iscomposing+xml",
         "<?xml version='1.0'?><isComposing><state>idle</state></isComposing>", 202, "OnChatTypingUser", 0},
        {"unknown content", "application/json", "{\"text\":\"hi\"}", 0, nullptr, -1},
    };
    for (const PhoneTransport& transport : kPhoneTransports) {
        SCOPED_TRACE(transport.name);
        const std::string user = transport.user;
        AddUser(user);
        // The phone registers, then sends each row twice under one CSeq and branch: the
        // second is a retransmission, answered as the first was.
        std::string steps = SippRegisterSteps(user, "secret");
        int cseq = 10;
        for (const Row& row : rows) {
            ++cseq;
            const std::string send = PhoneRequest(user, "MESSAGE", cseq, row.type, row.body,
                                                  "z9hG4bK-[pid]-m" + std::to_string(cseq));
            for (int copy = 0; copy < 2; ++copy) {
                steps += send;
                if (row.answer) steps += "  <recv response=\"" + std::to_string(row.answer) + "\"/>\n";
            }
        }
        // An unanswered message would show as an unexpected answer before this one.
        steps += "  <pause milliseconds=\"1000\"/>\n" + PhoneRequest(user, "OPTIONS", ++cseq, "", "") +
                 "  <recv response=\"200\"/>\n";
        ASSERT_TRUE(RunSipp("phone_messages_" + user, steps,
                            interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM), true, transport.tcp));

        for (const Row& row : rows) {
            SCOPED_TRACE(row.what);
            if (!row.event) continue;
            std::size_t matching = 0;
            for (const auto& r : core_.log.Named(row.event)) {
                // Typing events carry the active flag before the user.
                const std::size_t userAt = row.active >= 0 ? 2 : 1;
                if (r.args[userAt].text != user) continue;
                if (row.active >= 0 ? r.args[1].number == row.active
                                    : r.args[6].text.rfind(row.body, 0) == 0) {
                    ++matching;
                    EXPECT_EQ(r.args[userAt + 2].text, "agent") << "the To user";
                }
            }
            EXPECT_EQ(matching, 1u) << "reported once as " << user << "'s";
        }
    }
    EXPECT_EQ(core_.log.CountNamed("OnChatMessageTextUser"), 4u);
    EXPECT_EQ(core_.log.CountNamed("OnChatTypingUser"), 4u);
}

TEST_F(MessagesInterop, APhonesPresenceSubscriptionIsAnsweredByTheHostAndOthersNot) {
    const auto subscribe = [](const std::string& user, int cseq, const std::string& event,
                              const std::string& extra = "") {
        return PhoneRequest(user, "SUBSCRIBE", cseq, "", "", "[branch]", false, "agent",
                            "      Event: " + event + "\n      Expires: 120\n" + extra);
    };
    for (const PhoneTransport& transport : kPhoneTransports) {
        SCOPED_TRACE(transport.name);
        const std::string user = transport.user;
        AddUser(user);
        const std::size_t before = core_.log.CountNamed("OnPresenceNotifyUser");
        // Presence: reported and answered as the host says. Another package: no answer
        // (the OPTIONS after it would meet it). Credentials: challenged, then refused,
        // as no password is kept for subscriptions.
        const std::string stale = "      Authorization: Digest username=\"" + user +
                                  "\", realm=\"127.0.0.1\", nonce=\"stale\", uri=\"sip:agent@127.0.0.1\", "
                                  "response=\"00000000000000000000000000000000\"\n";
        const std::string steps =
            SippRegisterSteps(user, "secret") + subscribe(user, 10, "presence") +
            "  <recv response=\"200\"/>\n" + subscribe(user, 11, "dialog") +
            "  <pause milliseconds=\"1000\"/>\n" + PhoneRequest(user, "OPTIONS", 12, "", "") +
            "  <recv response=\"200\"/>\n" + subscribe(user, 13, "presence", stale) +
            "  <recv response=\"401\" auth=\"true\"/>\n" +
            subscribe(user, 14, "presence",
                      "      [authentication username=" + user + " password=secret]\n") +
            "  <recv response=\"403\">\n    <action>\n      <ereg regexp=\"^SIP/2.0 403 Does not match\" "
            "search_in=\"msg\" check_it=\"true\" assign_to=\"refused\"/>\n    </action>\n  </recv>\n"
            "  <Reference variables=\"refused\"/>\n";
        ASSERT_TRUE(RunSipp("phone_subscribe_" + user, steps,
                            interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM), true, transport.tcp));
        const auto reported = core_.log.Named("OnPresenceNotifyUser");
        ASSERT_EQ(reported.size(), before + 1) << "only the presence subscription without credentials";
        EXPECT_EQ(reported.back().args[1].text, user);
        EXPECT_EQ(reported.back().args[3].text, "agent");
    }
}

TEST_F(MessagesInterop, DigitsAPhoneSendsByInfoInItsCallAreReportedOncePerRequest) {
    const int phone = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
    RegisterPhone("alice", phone);
    // Its call is challenged (a registered user must prove who calls), then answered.
    std::string steps =
        SippChallengedInvite("alice") +
        SippInviteWithOffer("alice", {0}, "      [authentication username=alice password=secret]\n", 2) +
        "  <recv response=\"100\" optional=\"true\"/>\n"
        "  <recv response=\"180\" optional=\"true\"/>\n  <recv response=\"200\" rrs=\"true\"/>\n" +
        R"(  <send>
    <![CDATA[
      ACK [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      [last_From:]
      [last_To:]
      Call-ID: [call_id]
      CSeq: 2 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";
    struct Row {
        const char* what;
        const char* type;
        const char* body;  // lines split by \n; sipp ends each with CRLF
        int sends;         // with one CSeq
    };
    // Only "signal=" bodies carry a digit: a bare application/dtmf digit is not read.
    const Row rows[] = {
        {"relay, sent twice", "application/dtmf-relay", "Signal= 5\n      Duration=160", 2},
        {"relay in capitals", "application/dtmf-relay", "SIGNAL=*\n      Duration=100", 1},
        {"bare digit", "application/dtmf", "7", 1},
        {"relay, hash", "application/dtmf-relay", "signal=#\n      Duration=250", 1},
    };
    int cseq = 2;
    for (const Row& row : rows) {
        ++cseq;
        // A copy on a branch of its own: sipp takes the answer to a second send on one
        // branch for a resent answer and sends again, without end.
        const std::string info = PhoneRequest("alice", "INFO", cseq, row.type, row.body, "[branch]", true);
        for (int copy = 0; copy < row.sends; ++copy) steps += info + "  <recv response=\"200\"/>\n";
    }
    steps += PhoneRequest("alice", "BYE", ++cseq, "", "", "[branch]", true) + "  <recv response=\"200\"/>\n";
    ASSERT_TRUE(RunSipp("info_call", steps, phone));
    EXPECT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnCallClosed") == 1; }));
    ASSERT_EQ(core_.log.CountNamed("OnIncomingCallUser"), 1u);
    const int64_t call = core_.log.Named("OnIncomingCallUser")[0].args[0].number;
    std::vector<int64_t> digits;
    for (const auto& r : core_.log.Named("OnDetectedDigitDTMF")) {
        EXPECT_EQ(r.args[0].number, call);
        EXPECT_EQ(r.args[2].number, 1) << "by SIP INFO";
        digits.push_back(r.args[1].number);
    }
    EXPECT_EQ(digits, (std::vector<int64_t>{5, 10, 11})) << "5, * and #, each once";
}

// What the host sends to a registered phone, and how the phone answers it.
enum class Sent { kNotify, kMessage, kSubscribe };

const char* MethodOf(Sent kind) {
    return kind == Sent::kNotify ? "NOTIFY" : kind == Sent::kMessage ? "MESSAGE" : "SUBSCRIBE";
}

// The events that end a request of that kind (a subscription of the host's own is
// reported accepted as OnSubscribeTimeout).
std::vector<const char*> OutcomesOf(Sent kind) {
    if (kind == Sent::kNotify) return {"OnSendNotifySuccess", "OnSendNotifyFailed"};
    if (kind == Sent::kMessage)
        return {"OnChatMessageSuccess", "OnChatMessageFailed", "OnChatMessageTimeout"};
    return {"OnSubscribeTimeout", "OnSubscribeFailed"};
}

struct OutgoingRow {
    const char* what;
    Sent kind;
    std::string answers;
    // The outcome: its event and, for a failure, its status.
    const char* outcome;
    int status;
    int sends;          // requests that reach the phone
    int giveUp;         // > 0: the last request is sent this often, then given up
    bool credentialed;  // the last request carries credentials
};

// The sipp UAS scenario of a row's answers: "401", "100" (then a pause longer than two
// resend steps), "200" after checking the credentials, "-" for silence.
std::string AnsweringSteps(const OutgoingRow& row, const std::string& user) {
    const std::string method = MethodOf(row.kind);
    std::string steps;
    std::stringstream answers(row.answers);
    bool expectRequest = true;
    for (std::string answer; std::getline(answers, answer, ',');) {
        if (expectRequest) {
            steps += "  <recv request=\"" + method + "\">\n";
            if (answer == "auth200")
                steps += "    <action>\n      <verifyauth assign_to=\"valid\" username=\"" + user +
                         "\" password=\"secret\"/>\n    </action>\n";
            steps += "  </recv>\n";
            if (answer == "auth200")
                steps += "  <nop test=\"valid\" next=\"valid\"/>\n" + SippAnswer(403, "Bad Credentials") +
                         "  <label id=\"valid\"/>\n";
        }
        expectRequest = true;
        if (answer == "-") {
            steps += "  <pause milliseconds=\"40000\"/>\n";
        } else if (answer == "100") {
            steps += SippAnswer(100, "Trying") + "  <pause milliseconds=\"4500\"/>\n";
            expectRequest = false;
        } else if (answer == "401") {
            steps += SippAnswer(401, "Unauthorized",
                                "      WWW-Authenticate: Digest realm=\"phone\", nonce=\"n" + user + "\"\n");
        } else {
            steps += SippAnswer(200, "OK");
        }
    }
    return steps;
}

TEST_F(MessagesInterop, RequestsTheHostSendsToAPhoneEndInOneOutcome) {
    if (!interop::ProgramExists("tshark")) GTEST_FAIL() << "tshark is not installed (scripts/bootstrap)";
    const std::vector<OutgoingRow> rows = {
        {"NOTIFY answered", Sent::kNotify, "200", "OnSendNotifySuccess", 0, 1, 0, false},
        {"NOTIFY trying, then answered", Sent::kNotify, "100,200", "OnSendNotifySuccess", 0, 1, 0, false},
        {"NOTIFY unanswered", Sent::kNotify, "-", "OnSendNotifyFailed", 408, 12, 12, false},
        // A NOTIFY is not retried with credentials: a challenge is its failure.
        {"NOTIFY challenged", Sent::kNotify, "401", "OnSendNotifyFailed", 401, 1, 0, false},
        {"MESSAGE answered", Sent::kMessage, "200", "OnChatMessageSuccess", 0, 1, 0, false},
        {"MESSAGE trying, then answered", Sent::kMessage, "100,200", "OnChatMessageSuccess", 0, 1, 0, false},
        {"MESSAGE unanswered", Sent::kMessage, "-", "OnChatMessageTimeout", 0, 12, 12, false},
        {"MESSAGE challenged, then answered", Sent::kMessage, "401,auth200", "OnChatMessageSuccess", 0, 2, 0,
         true},
        {"MESSAGE challenged twice", Sent::kMessage, "401,401", "OnChatMessageFailed", 401, 2, 0, true},
        // Its credentialed retry is resent every 2 s, not once per key it is known by.
        {"MESSAGE challenged, then unanswered", Sent::kMessage, "401,-", "OnChatMessageTimeout", 0, 13, 12,
         true},
        {"SUBSCRIBE accepted", Sent::kSubscribe, "200", "OnSubscribeTimeout", 0, 1, 0, false},
        // Sent at 0, 2, 4, 6 and 8 s, given up on the next pass.
        {"SUBSCRIBE unanswered", Sent::kSubscribe, "-", "OnSubscribeFailed", 408, 6, 6, false},
    };
    struct Run {
        std::string user;
        int port = 0;
        std::unique_ptr<interop::ChildProcess> sipp;
        int32_t id = -1;
    };
    std::vector<Run> runs(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        runs[i].user = "phone" + std::to_string(i);
        runs[i].port = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
        RegisterPhone(runs[i].user, runs[i].port);
        if (HasFatalFailure()) return;
    }
    LoopbackCapture capture(dir_, port_);
    ASSERT_TRUE(capture.Ready()) << capture.Output();
    for (std::size_t i = 0; i < rows.size(); ++i)
        runs[i].sipp =
            StartSipp("answer_" + runs[i].user, AnsweringSteps(rows[i], runs[i].user), runs[i].port, false);
    // sipp binds before it reads its scenario through; a request sent before that is resent.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            const char* user = runs[i].user.c_str();
            runs[i].id = rows[i].kind == Sent::kMessage  ? c.SendChatMessageUser("agent", user, "hello")
                         : rows[i].kind == Sent::kNotify ? c.SendNotifyUser(user, "", "")
                                                         : c.SubscribePresenceUser("agent", user);
        });
        ASSERT_NE(runs[i].id, -1) << rows[i].what;
    }
    const auto ended = [&](const Run& run, Sent kind) {
        std::size_t n = 0;
        for (const char* name : OutcomesOf(kind))
            for (const auto& r : core_.log.Named(name)) n += r.args[0].number == run.id;
        return n;
    };
    // The unanswered ones take 22 to 24 s.
    EXPECT_TRUE(KezTest::Eventually(
        [&] {
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (ended(runs[i], rows[i].kind) == 0) return false;
            return true;
        },
        60000));
    // Anything more would come within a resend step.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const std::vector<Packet> packets = capture.Stop(dir_);
    const double offset = RealtimeOffset();

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OutgoingRow& row = rows[i];
        const Run& run = runs[i];
        SCOPED_TRACE(row.what);
        EXPECT_EQ(ended(run, row.kind), 1u) << "one outcome";
        const auto events = core_.log.Named(row.outcome);
        const auto event = std::find_if(events.begin(), events.end(), [&](const CallbackRecordSIP& r) {
            return r.args[0].number == run.id;
        });
        ASSERT_NE(event, events.end());
        if (row.status) {
            EXPECT_EQ(event->args[1].number, row.status);
        }
        std::vector<Packet> sent, answers;
        for (const Packet& p : packets) {
            if (p.from == port_ && p.to == run.port && !p.method.empty()) sent.push_back(p);
            if (p.from == run.port && p.to == port_ && p.method.empty()) answers.push_back(p);
        }
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(row.sends));
        for (const Packet& p : sent) {
            EXPECT_EQ(p.method, MethodOf(row.kind));
            EXPECT_EQ(p.callId, sent[0].callId) << "one Call-ID for every try";
        }
        EXPECT_EQ(sent.back().credentials, row.credentialed);
        if (row.credentialed) {
            EXPECT_GT(sent.back().cseq, sent[0].cseq) << "a new CSeq for the retry";
        }
        if (row.answers.rfind("100", 0) == 0) {
            ASSERT_FALSE(answers.empty());
            for (const Packet& p : sent) EXPECT_LT(p.time, answers[0].time + 0.2) << "resent after its 100";
            if (row.kind == Sent::kMessage) {
                std::size_t trying = 0;
                for (const auto& r : core_.log.Named("OnChatMessageTrying"))
                    trying += r.args[0].number == run.id;
                EXPECT_EQ(trying, 1u);
            }
        }
        if (row.giveUp > 0) {
            // The last request: sent once, then resent every 2 s until it is given up on
            // the pass after its last send (NOTIFY and MESSAGE 22 to 24 s after their
            // first send, SUBSCRIBE 10 to 12 s).
            std::vector<Packet> last;
            for (const Packet& p : sent)
                if (p.cseq == sent.back().cseq) last.push_back(p);
            ASSERT_EQ(last.size(), static_cast<std::size_t>(row.giveUp));
            // The first resend comes with the first pass of the clock, at any moment
            // within 2 s; the others a pass apart.
            std::vector<double> gaps;
            for (std::size_t k = 2; k < last.size(); ++k) gaps.push_back(last[k].time - last[k - 1].time);
            std::sort(gaps.begin(), gaps.end());
            EXPECT_GT(gaps.front(), 1.0) << "resent more often than every 2 s";
            EXPECT_NEAR(gaps[gaps.size() / 2], 2.0, 0.5) << "the median resend step";
            const double given = static_cast<double>(event->timeNs) / 1e9 + offset - last[0].time;
            EXPECT_GE(given, 2.0 * (row.giveUp - 1) - 2.0);
            EXPECT_LE(given, 2.0 * row.giveUp + 16.0) << "not stuck";
        }
    }
}

// kamailio on 127.0.0.2 as the upstream server of a line: it registers the line and a sipp
// phone "bob", and relays MESSAGE between them after a proxy challenge of its sender.
class LineMessagesInterop : public MessagesInterop {
  protected:
    void SetUp() override {
        MessagesInterop::SetUp();
        if (HasFatalFailure()) return;
        if (!interop::ProgramExists("kamailio"))
            GTEST_FAIL() << "kamailio is not installed (scripts/bootstrap)";
        kamailio_ = interop::StartOnFreePort(
            [&](int port) {
                const std::string cfg = File("kamailio.cfg");
                std::ofstream(cfg)
                    << "#!KAMAILIO\nchildren=1\nlog_stderror=yes\ndebug=2\nauto_aliases=no\n"
                       "listen=udp:127.0.0.2:"
                    << port
                    << "\nmpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
                       "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\n"
                       "loadmodule \"textops.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\n"
                       "loadmodule \"auth.so\"\nloadmodule \"xlog.so\"\n"
                       "modparam(\"usrloc\", \"db_mode\", 0)\n"
                       "modparam(\"auth\", \"qop\", \"auth\")\n"
                       // Every password is the user name with "-pw".
                       "request_route {\n"
                       "  $var(pw) = $au + \"-pw\";\n"
                       "  if (is_method(\"REGISTER\")) {\n"
                       "    if (!pv_auth_check(\"$td\", \"$var(pw)\", \"0\", \"1\")) {\n"
                       "      auth_challenge(\"$td\", \"1\");\n      exit;\n    }\n"
                       "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
                       "  if (is_method(\"MESSAGE\")) {\n"
                       "    if (!pv_proxy_authenticate(\"$fd\", \"$var(pw)\", \"0\")) {\n"
                       "      proxy_challenge(\"$fd\", \"1\");\n      exit;\n    }\n"
                       "    consume_credentials();\n"
                       "    if (!lookup(\"location\")) {\n      sl_send_reply(\"404\", \"Not Found\");\n"
                       "      exit;\n    }\n"
                       "    t_relay();\n    exit;\n  }\n"
                       "  sl_send_reply(\"405\", \"Method Not Allowed\");\n}\n";
                return std::vector<std::string>{"kamailio", "-DD", "-E", "-f", cfg};
            },
            File("kamailio.out"), "Aliases:", kamailioPort_, SOCK_DGRAM);
        ASSERT_TRUE(kamailio_) << "kamailio did not start:\n" << interop::FileText(File("kamailio.out"));
        // Its workers come up just after the listening report.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        bool ok = false;
        core_.OnOwner([&](CLoggingOwnerSIP& c) {
            ok = c.AddLine(kLine, 0, "", "line1", "line1", "line1-pw", "127.0.0.2", "127.0.0.2",
                           kamailioPort_, "", 0) &&
                 c.RegisterLine(kLine, 3600);
            c.EnableDiagnosticSIP(false, true);
        });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(
            KezTest::Eventually([&] { return core_.log.CountNamed("OnLineRegisterSuccess") == 1; }, 8000))
            << interop::FileText(File("kamailio.out")).substr(0, 6000);
    }
    void TearDown() override {
        if (HasFailure() && kamailio_)
            std::cout << "kamailio:\n" << interop::FileText(File("kamailio.out")).substr(0, 6000);
        if (kamailio_) {
            kamailio_->Signal(SIGTERM);
            if (!kamailio_->WaitExit(5000)) kamailio_->Kill();
        }
        MessagesInterop::TearDown();
    }
    // sipp toward kamailio from the phone's port.
    bool RunTowardUpstream(const std::string& name, const std::string& steps) {
        const std::string scenario = File(name + ".xml");
        std::ofstream(scenario) << SippScenario(name, steps);
        interop::ChildProcess sipp({"sipp", "127.0.0.2:" + std::to_string(kamailioPort_), "-sf", scenario,
                                    "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(phone_), "-m", "1",
                                    "-nostdin", "-timeout", "30", "-timeout_error"},
                                   File(name + ".out"));
        int status = -1;
        if (!sipp.WaitExit(60000, &status)) {
            ADD_FAILURE() << name << ": sipp did not finish";
            return false;
        }
        const bool passed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (!passed) ADD_FAILURE() << name << ":\n" << sipp.Output().substr(0, 4000);
        return passed;
    }

    static constexpr int32_t kLine = 4;
    std::unique_ptr<interop::ChildProcess> kamailio_;
    int kamailioPort_ = -1;
    int phone_ = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
};

TEST_F(LineMessagesInterop, MessagesCrossTheUpstreamServerBothWays) {
    ASSERT_TRUE(RunTowardUpstream("register_bob", SippRegisterSteps("bob", "bob-pw")));

    // bob writes to the line's address of record; kamailio finds the line's binding.
    const auto message = [](int cseq, const std::string& auth) {
        return PhoneRequest("bob", "MESSAGE", cseq, "text/plain", "hello line", "[branch]", false, "line1",
                            auth);
    };
    ASSERT_TRUE(RunTowardUpstream("bob_writes",
                                  message(1, "") + "  <recv response=\"407\" auth=\"true\"/>\n" +
                                      message(2, "      [authentication username=bob password=bob-pw]\n") +
                                      "  <recv response=\"202\"/>\n"));
    const auto received = core_.log.Named("OnChatMessageTextLine");
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].args[1].number, kLine);
    EXPECT_EQ(received[0].args[2].text, "bob");
    EXPECT_EQ(received[0].args[6].text.rfind("hello line", 0), 0u) << received[0].args[6].text;

    // The host writes to bob through the line: kamailio's challenge is answered with the
    // line's credentials and the message reaches bob's phone.
    auto bob =
        StartSipp("bob_reads",
                  "  <recv request=\"MESSAGE\">\n    <action>\n      <ereg regexp=\"hello bob\" "
                  "search_in=\"body\" check_it=\"true\" assign_to=\"text\"/>\n    </action>\n  </recv>\n"
                  "  <Reference variables=\"text\"/>\n" +
                      SippAnswer(200, "OK"),
                  phone_, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int32_t id = -1;
    core_.OnOwner(
        [&](CLoggingOwnerSIP& c) { id = c.SendChatMessageLine(kLine, "line1", "bob", "hello bob"); });
    ASSERT_GE(id, 80);
    int status = -1;
    ASSERT_TRUE(bob->WaitExit(30000, &status)) << "the message did not reach bob";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << bob->Output().substr(0, 4000);
    ASSERT_TRUE(KezTest::Eventually([&] { return core_.log.CountNamed("OnChatMessageSuccess") == 1; }));
    EXPECT_EQ(core_.log.Named("OnChatMessageSuccess")[0].args[0].number, id);
    EXPECT_EQ(core_.log.CountNamed("OnChatMessageFailed") + core_.log.CountNamed("OnChatMessageTimeout"), 0u);
    std::vector<std::string> sent;
    for (const auto& r : core_.log.Named("OnDiagnosticSendSIP"))
        if (r.args[0].text.rfind("MESSAGE ", 0) == 0) sent.push_back(r.args[0].text);
    ASSERT_EQ(sent.size(), 2u) << "challenged once, then credentialed";
    EXPECT_EQ(HeaderOf(sent[0], "Proxy-Authorization"), "");
    EXPECT_NE(HeaderOf(sent[1], "Proxy-Authorization").find("username=\"line1\""), std::string::npos)
        << sent[1];
}

// A headless baresip phone registered to the server, driven by its TCP control
// interface (netstrings of JSON commands).
class BaresipPhone {
  public:
    ~BaresipPhone() { Stop(); }
    // Starts baresip as `user` (password "secret") toward the server on `serverPort`, with
    // `contacts`; false when it did not come up with its control port.
    bool Start(const fs::path& home, const std::string& user, int serverPort, const std::string& contacts) {
        config_ = home / user;
        fs::create_directories(config_);
        std::ofstream(config_ / "accounts") << "<sip:" << user << "@127.0.0.1:" << serverPort
                                            << ";transport=udp>;auth_pass=secret;regint=600\n";
        std::ofstream(config_ / "contacts") << contacts;
        // Its SIP and control ports are chosen just before it starts; a test beside this
        // one may take them, and baresip then comes up without them: start it again.
        for (int attempt = 0; attempt < 5; ++attempt) {
            Stop();
            sipPort_ = interop::FreeBaresipPort();
            const int control = interop::FreeLoopbackPort();
            std::ofstream(config_ / "config")
                << interop::BaresipConfig(sipPort_) << "module_app contact.so\nmodule_app presence.so\n"
                << "module ctrl_tcp.so\nctrl_tcp_listen 127.0.0.1:" << control << "\n";
            child_ = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"env", "HOME=" + home.string(), "timeout", "120", "baresip", "-f",
                                         config_.string()},
                (config_ / "out.txt").string());
            for (int i = 0; i < 250 && child_->Running(); ++i) {
                if (child_->Output().find("baresip is ready") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (child_->Output().find("baresip is ready") != std::string::npos && Connect(control))
                return true;
        }
        return false;
    }
    void Stop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (child_) {
            child_->Signal(SIGTERM);
            if (!child_->WaitExit(3000)) child_->Kill();
        }
    }
    // Sends a control command; whether baresip took it.
    bool Command(const std::string& command, const std::string& params = "") {
        std::string json = "{\"command\":\"" + command + "\",\"params\":\"" + params + "\",\"token\":\"t\"}";
        const std::string text = std::to_string(json.size()) + ":" + json + ",";
        if (::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            return false;
        // Its answer, skipping events.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            char buffer[8192];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            answers_.append(buffer, static_cast<std::size_t>(n));
            const std::size_t at = answers_.find("\"response\":true");
            if (at != std::string::npos) {
                const bool ok = answers_.find("\"ok\":true", at) != std::string::npos;
                answers_.erase(0, answers_.find('}', at) + 1);
                return ok;
            }
        }
        return false;
    }
    std::string Output() const { return child_ ? child_->Output() : ""; }
    int SipPort() const { return sipPort_; }

  private:
    bool Connect(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return false;
    }

    fs::path config_;
    std::unique_ptr<interop::ChildProcess> child_;
    int fd_ = -1;
    int sipPort_ = -1;
    std::string answers_;
};

// Two baresip phones, alice and bob, registered to the server. The host forwards a
// message from one user to another and answers the sender with the outcome, answers
// those to itself, and relays a presence subscription of one user to the other.
class BaresipMessages : public MessagesInterop {
  protected:
    void SetUp() override {
        MessagesInterop::SetUp();
        if (HasFatalFailure()) return;
        if (!interop::ProgramExists("baresip"))
            GTEST_FAIL() << "baresip is not installed (scripts/bootstrap)";
        for (const char* module : {"presence.so", "ctrl_tcp.so", "contact.so"})
            if (!fs::exists(fs::path("/usr/lib/baresip/modules") / module))
                GTEST_SKIP() << "this baresip has no " << module;
        AddUser("alice");
        AddUser("bob");
    }
    void TearDown() override {
        if (HasFailure())
            std::cout << "alice:\n"
                      << alice_.Output().substr(0, 8000) << "\nbob:\n"
                      << bob_.Output().substr(0, 8000);
        alice_.Stop();
        bob_.Stop();
        MessagesInterop::TearDown();
    }
    void Host(CLoggingOwnerSIP& o, const CallbackRecordSIP& r) override {
        const int32_t first = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
        if (r.name == "OnChatMessageTextUser" && r.args[3].text != "agent") {
            const int32_t sent =
                o.SendChatMessageUser(r.args[1].text.c_str(), r.args[3].text.c_str(), r.args[6].text.c_str());
            if (sent == -1) {
                o.RejectChatMessage(first, 404, "Not Found");
            } else {
                forwarded_[sent] = first;
            }
        } else if (r.name == "OnChatMessageSuccess" || r.name == "OnChatMessageFailed" ||
                   r.name == "OnChatMessageTimeout") {
            const auto held = forwarded_.find(first);
            if (held == forwarded_.end()) return;
            if (r.name == "OnChatMessageSuccess") {
                o.AcceptChatMessage(held->second);
            } else if (r.name == "OnChatMessageFailed") {
                o.RejectChatMessage(held->second, static_cast<int32_t>(r.args[1].number),
                                    r.args[2].text.c_str());
            } else {
                o.RejectChatMessage(held->second, 408, "Request Timeout");
            }
            forwarded_.erase(held);
        } else if (r.name == "OnPresenceNotifyUser") {
            // Every SUBSCRIBE of the subscriber, refreshes included, goes on to the presentity.
            o.SubscribePresenceUserById(first, r.args[1].text.c_str(), r.args[3].text.c_str());
        } else {
            MessagesInterop::Host(o, r);
        }
    }
    bool Registered(const std::string& user) {
        return KezTest::Eventually(
            [&] {
                for (const auto& r : core_.log.Named("OnRegisterUserSuccess"))
                    if (r.args[0].text == user) return true;
                return false;
            },
            10000);
    }
    // Whether `phone` printed `text` (within a generous wait).
    static bool Printed(const BaresipPhone& phone, const std::string& text, std::size_t times = 1) {
        return KezTest::Eventually(
            [&] {
                const std::string out = phone.Output();
                std::size_t n = 0;
                for (std::size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
                    ++n;
                return n >= times;
            },
            15000);
    }
    std::string Contact(const std::string& name, const std::string& user, const std::string& params = "") {
        return "\"" + name + "\" <sip:" + user + "@127.0.0.1:" + std::to_string(port_) + ">" + params + "\n";
    }

    std::map<int64_t, int32_t> forwarded_;  // send id -> the held message it answers
    BaresipPhone alice_, bob_;
};

TEST_F(BaresipMessages, PhonesWriteToEachOtherAndToTheHostThroughTheServer) {
    core_.OnOwner([](CLoggingOwnerSIP& c) { c.EnableDiagnosticSIP(false, true); });
    ASSERT_TRUE(bob_.Start(dir_, "bob", port_, Contact("Agent", "agent"))) << bob_.Output();
    ASSERT_TRUE(alice_.Start(dir_, "alice", port_, Contact("Bob", "bob"))) << alice_.Output();
    ASSERT_TRUE(Registered("alice") && Registered("bob"));

    // bob to the host itself: accepted.
    ASSERT_TRUE(bob_.Command("message", "hello agent"));
    ASSERT_TRUE(
        KezTest::Eventually([&] { return core_.log.CountNamed("OnChatMessageTextUser") == 1; }, 10000));
    auto received = core_.log.Named("OnChatMessageTextUser");
    EXPECT_EQ(received[0].args[1].text, "bob");
    EXPECT_EQ(received[0].args[3].text, "agent");
    EXPECT_EQ(received[0].args[6].text, "hello agent");
    EXPECT_TRUE(KezTest::Eventually([&] {
        for (const auto& r : core_.log.Named("OnDiagnosticSendSIP"))
            if (r.args[0].text.rfind("SIP/2.0 202 ", 0) == 0 && r.args[2].number == bob_.SipPort())
                return true;
        return false;
    }));

    // alice to bob: the host forwards it, and alice gets bob's own answer. (baresip 1.0
    // takes text/plain only and refuses the text/html the server sends with 415.)
    ASSERT_TRUE(alice_.Command("message", "hello bob"));
    ASSERT_TRUE(
        KezTest::Eventually([&] { return core_.log.CountNamed("OnChatMessageTextUser") == 2; }, 10000));
    received = core_.log.Named("OnChatMessageTextUser");
    EXPECT_EQ(received[1].args[1].text, "alice");
    EXPECT_EQ(received[1].args[3].text, "bob");
    ASSERT_TRUE(KezTest::Eventually(
        [&] {
            return core_.log.CountNamed("OnChatMessageFailed") +
                       core_.log.CountNamed("OnChatMessageSuccess") ==
                   1;
        },
        10000));
    const auto failed = core_.log.Named("OnChatMessageFailed");
    if (failed.empty()) {
        EXPECT_TRUE(Printed(bob_, "hello bob")) << "bob did not show alice's message";
    } else {
        const std::string answer = std::to_string(failed[0].args[1].number) + " " + failed[0].args[2].text;
        EXPECT_TRUE(Printed(alice_, answer)) << "alice was not answered with bob's " << answer;
    }
}

TEST_F(BaresipMessages, APhoneSeesThePresenceOfAnotherChange) {
    core_.OnOwner([](CLoggingOwnerSIP& c) { c.EnableDiagnosticSIP(false, true); });
    ASSERT_TRUE(bob_.Start(dir_, "bob", port_, "")) << bob_.Output();
    ASSERT_TRUE(Registered("bob"));
    // alice subscribes to bob's presence as she starts; the host relays it to bob.
    ASSERT_TRUE(alice_.Start(dir_, "alice", port_, Contact("Bob", "bob", ";presence=p2p")))
        << alice_.Output();
    ASSERT_TRUE(Registered("alice"));
    ASSERT_TRUE(
        KezTest::Eventually([&] { return core_.log.CountNamed("OnPresenceNotifyUser") >= 1; }, 15000));
    const auto subscribed = core_.log.Named("OnPresenceNotifyUser")[0];
    EXPECT_EQ(subscribed.args[1].text, "alice");
    EXPECT_EQ(subscribed.args[3].text, "bob");
    // bob tells only the subscribers he has of a change: wait until his first NOTIFY
    // was relayed to alice and her answer went back to him.
    const auto sentTo = [&](const std::string& start, const std::string& cseqMethod, int port) {
        for (const auto& r : core_.log.Named("OnDiagnosticSendSIP"))
            if (r.args[0].text.rfind(start, 0) == 0 && r.args[2].number == port &&
                HeaderOf(r.args[0].text, "CSeq").find(cseqMethod) != std::string::npos)
                return true;
        return false;
    };
    ASSERT_TRUE(KezTest::Eventually(
        [&] {
            return sentTo("NOTIFY ", "NOTIFY", alice_.SipPort()) &&
                   sentTo("SIP/2.0 200", "NOTIFY", bob_.SipPort());
        },
        15000))
        << "the subscription was not set up";

    // What alice prints of bob's status after its latest change.
    const std::string change = "<sip:bob@127.0.0.1:" + std::to_string(port_) + "> changed status from";
    const auto latest = [&] {
        const std::string out = alice_.Output();
        const std::size_t at = out.rfind(change);
        if (at == std::string::npos) return std::string();
        const std::size_t to = out.find(" to ", at);
        return to == std::string::npos ? std::string() : out.substr(to, out.find('\n', to) - to);
    };
    ASSERT_TRUE(bob_.Command("presence_online"));
    ASSERT_TRUE(Printed(alice_, change)) << "bob's NOTIFY did not reach alice";
    EXPECT_NE(latest().find("Online"), std::string::npos) << latest();
    ASSERT_TRUE(bob_.Command("presence_offline"));
    ASSERT_TRUE(Printed(alice_, change, 2));
    EXPECT_NE(latest().find("Offline"), std::string::npos) << latest();
    EXPECT_EQ(core_.log.CountNamed("OnSubscribeFailed"), 0u);
}

}  // namespace
}  // namespace sipcoretest
