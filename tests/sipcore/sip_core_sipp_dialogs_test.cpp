// sipp as the phone in the dialogs the raw peers cannot vouch for: its caller takes early
// media under 100rel (RSeq, PRACK), transfers the call blind and with Replaces, and sends
// a NOTIFY of a REFER the core never made; its callee challenges a dial with qop=auth and
// checks the answer, rings reliably and is PRACKed, is transferred blind (202, sipfrag
// 200), and stays silent until the dial gives up with a CANCEL.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/interop/loopback_capture.h"
#include "tests/interop/rtp_peer_tools.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"
#include "tests/sipcore/sipp_scenarios.h"

namespace sipcoretest {
namespace {

using Host = std::function<void(CLoggingOwnerSIP&, int32_t call, const CallbackRecordSIP&)>;

// A response of sipp's callee to the last request it received, with sipp's To tag when
// `tagged` (the request had none), the header lines `extra` and a u-law answer when
// `answer`; `via` and `cseq` give those lines when they are not the request's.
std::string SippResponse(int status, const std::string& reason, const std::string& extra = "",
                         bool answer = false, bool tagged = true, const std::string& via = "[last_Via:]",
                         const std::string& cseq = "[last_CSeq:]") {
    std::string text = "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(status) + " " + reason +
                       "\n      " + via + "\n      [last_From:]\n      [last_To:]" +
                       (tagged ? ";tag=[pid]SIPpTag01[call_number]" : "") +
                       "\n      [last_Call-ID:]\n      " + cseq +
                       "\n"
                       "      Contact: <sip:callee@[local_ip]:[local_port];transport=[transport]>\n" +
                       extra;
    if (answer)
        text +=
            "      Content-Type: application/sdp\n      Content-Length: [len]\n\n      v=0\n"
            "      o=callee 1 1 IN IP[local_ip_type] [local_ip]\n      s=-\n"
            "      c=IN IP[media_ip_type] [media_ip]\n      t=0 0\n      m=audio [media_port] RTP/AVP 0\n"
            "      a=rtpmap:0 PCMU/8000\n";
    else
        text += "      Content-Length: 0\n\n";
    return text + "    ]]>\n  </send>\n";
}

// The caller's call up to its ACK, and its end with a BYE of `byeCSeq`.
std::string Answered() {
    return SippInviteWithOffer() + R"(  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200"/>
)" + SippInDialog("ACK", 1);
}
std::string HungUp(int byeCSeq) {
    return SippInDialog("BYE", byeCSeq) + "  <recv response=\"200\"/>\n";
}

class SippDialogs : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(interop::ProgramExists("sipp"))
            << "sipp is not installed (scripts/bootstrap: sip-tester)";
        core_.react = [this](CLoggingOwnerSIP& o, const CallbackRecordSIP& r) {
            const int32_t call = r.args.empty() ? -1 : static_cast<int32_t>(r.args[0].number);
            if (host_) host_(o, call, r);
        };
        ASSERT_TRUE(core_.Start());
        ASSERT_TRUE(core_.CatchAllLine());
        port_ = core_.Open(kTransportUDP);
        ASSERT_GT(port_, 0);
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }

    std::string Scenario(const std::string& name, const std::string& steps) {
        const std::string file = dir_.File((name + ".xml").c_str());
        std::ofstream(file) << SippScenario(name, steps);
        return file;
    }
    // sipp's caller through `steps`, once; its exit status and output.
    int Call(const std::string& name, const std::string& steps, std::string& output,
             const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"-sf", Scenario(name, steps), "-m", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunSipp(dir_.path, "127.0.0.1:" + std::to_string(port_), "u1", args, output);
    }

    // sipp's callee through `steps`, waiting for one call on a free port (`calleePort_`).
    std::unique_ptr<interop::ChildProcess> Callee(const std::string& name, const std::string& steps) {
        const std::string file = Scenario(name, steps);
        for (int attempt = 0; attempt < 5; ++attempt) {
            calleePort_ = interop::FreeLoopbackPort(SOCK_DGRAM);
            auto sipp = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"sipp", "-sf", file, "-m", "1", "-t", "u1", "-i", "127.0.0.1", "-p",
                                         std::to_string(calleePort_), "-nostdin", "-timeout", "60",
                                         "-timeout_error"},
                dir_.File((name + ".out").c_str()), dir_.path);
            // A taken port ends sipp at once; otherwise it waits for the call.
            if (KezTest::Eventually([&] { return !sipp->Running(); }, 500) &&
                interop::TakenPortSaid(sipp->Output()))
                continue;
            return sipp;
        }
        return nullptr;
    }
    // A dial to sipp's callee; the call's id.
    int32_t Dial() {
        int32_t id = -1;
        const int target = calleePort_;
        core_.OnServer([&](CMainServerSIP& s) { id = DialPeerSIP(s, target, "callee"); });
        return id;
    }
    bool Logged(const std::string& name, std::size_t count = 1, int ms = 15000) {
        return KezTest::Eventually([&] { return core_.log.CountNamed(name) >= count; }, ms);
    }
    // Waits for sipp's end; true when it reported success.
    static bool Succeeded(interop::ChildProcess& sipp, std::string& output) {
        int status = -1;
        const bool ended = sipp.WaitExit(90000, &status);
        output = sipp.Output();
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    ServerCore core_;
    Host host_;
    rtpinterop::TempDir dir_;
    int port_ = -1;
    int calleePort_ = -1;
};

// The caller supports 100rel; the host enables early media and rings: an unreliable 180,
// then a 183 with the answer and an RSeq that sipp's PRACK acknowledges; the host's
// answer and the caller's BYE end the call.
TEST_F(SippDialogs, EarlyMediaUnder100relIsPrackedThenAnswered) {
    std::atomic<int32_t> offered{-1};
    host_ = [&](CLoggingOwnerSIP& o, int32_t call, const CallbackRecordSIP& r) {
        if (r.name == "OnIncomingCallLine") {
            o.EnableEarlyMedia(call);
            bool final = false;
            o.SendStatusResponse(call, 180, "Ringing", "", &final, "3");
            offered = call;
        } else if (r.name == "OnCallSessionHangup") {
            o.CloseCall(call);
        }
    };
    const std::string steps = SippInviteWithOffer("sipp", {0, 101}, "Supported: 100rel\n") +
                              R"(  <recv response="100" optional="true"/>
  <recv response="180"/>
  <recv response="183">
    <action>
      <ereg regexp="[0-9]+" search_in="hdr" header="RSeq:" check_it="true" assign_to="rseq"/>
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0 101" search_in="msg" check_it="true" assign_to="media"/>
      <log message="early media [$media]"/>
    </action>
  </recv>
)" + SippSend("PRACK", 2, {.extra = "RAck: [$rseq] 1 INVITE\n"}) +
                              R"(  <recv response="200"/>
  <recv response="200"/>
)" + SippInDialog("ACK", 1) + HungUp(3);
    std::string output;
    std::thread answer([&] {
        // The answer waits until the 183 was PRACKed, so that sipp sees its 200 last.
        auto pracked = [&] {
            bool done = false;
            core_.OnServer([&](CMainServerSIP& s) {
                const CCallSIP* c = offered >= 0 ? s.Calls().FindById(offered) : nullptr;
                done = c && c->IsSlotIdle(2) && core_.log.CountNamed("OnIncomingCallLine") == 1;
            });
            return done;
        };
        if (KezTest::Eventually([&] { return offered >= 0; }, 20000) && KezTest::Eventually(pracked, 20000))
            core_.OnOwner([&](CLoggingOwnerSIP& o) { o.AcceptCall(offered, "3", 0, ""); });
    });
    EXPECT_EQ(Call("early", steps, output), 0) << output.substr(0, 4000);
    answer.join();
    EXPECT_TRUE(Logged("OnCallClosed"));
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), 1u);
}

// The host of the calls below: answers each offered call and closes each that ended.
void AnswerAndClose(CLoggingOwnerSIP& o, int32_t call, const CallbackRecordSIP& r) {
    if (r.name == "OnIncomingCallLine") o.AcceptCall(call, "3", 0, "");
    if (r.name == "OnCallSessionHangup") o.CloseCall(call);
}

// A NOTIFY of a REFER the core never sent gets its 200 and changes nothing: the call goes
// on until the caller's BYE (a BYE from the core would fail sipp's call).
TEST_F(SippDialogs, AStrayReferNotifyLeavesTheCallUp) {
    host_ = AnswerAndClose;
    const std::string steps =
        Answered() +
        SippSend("NOTIFY", 2,
                 {.extra = "Event: refer;id=1\nSubscription-State: terminated;reason=noresource\n",
                  .type = "message/sipfrag;version=2.0",
                  .body = "SIP/2.0 200 OK"}) +
        "  <recv response=\"200\"/>\n  <pause milliseconds=\"500\"/>\n" + HungUp(3);
    std::string output;
    EXPECT_EQ(Call("stray", steps, output), 0) << output.substr(0, 4000);
    EXPECT_TRUE(Logged("OnCallClosed"));
    EXPECT_EQ(core_.log.CountNamed("OnIncomingCallConnected"), 1u);
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionHangup"), 1u) << "only the caller's BYE ends the call";
}

// The caller transfers the call blind (the host accepts: 202 and a sipfrag 200 NOTIFY),
// then with Replaces naming this very dialog (the host refuses: 403), then hangs up.
TEST_F(SippDialogs, TheCallersReferBlindAndWithReplacesReachTheHost) {
    host_ = [](CLoggingOwnerSIP& o, int32_t call, const CallbackRecordSIP& r) {
        AnswerAndClose(o, call, r);
        if (r.name == "OnTransferCallBlind") o.AcceptTransferCall(call);
        if (r.name == "OnTransferCallConsult") o.RejectTransferCall(call);
    };
    const std::string steps =
        SippInviteWithOffer() + R"x(  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="200">
    <action>
      <ereg regexp=".*tag=([^;>]*).*" search_in="hdr" header="To:" check_it="true" assign_to="coreto,coretag"/>
    </action>
  </recv>
)x" + SippInDialog("ACK", 1) +
        SippSend("REFER", 2,
                 {.to = "To:[$coreto]",
                  .extra = "Refer-To: <sip:desk@127.0.0.1>\nReferred-By: <sip:boss@[local_ip]>\n"}) +
        R"(  <recv response="202"/>
  <recv request="NOTIFY">
    <action>
      <ereg regexp="refer;id=2" search_in="hdr" header="Event:" check_it="true" assign_to="event"/>
      <ereg regexp="SIP/2.0 200 OK" search_in="msg" check_it="true" assign_to="frag"/>
      <log message="[$event] [$frag]"/>
    </action>
  </recv>
)" + SippResponse(200, "OK", "", false, false) +
        SippSend("REFER", 3,
                 {.to = "To:[$coreto]",
                  .extra = "Refer-To: <sip:desk@127.0.0.1?Replaces=[call_id]%3Bto-tag%3D[$coretag]"
                           "%3Bfrom-tag%3D[pid]SIPpTag00[call_number]>\n"}) +
        "  <recv response=\"403\"/>\n" + HungUp(4);
    std::string output;
    // A Call-ID without an at-sign, so that it stands in the Replaces header as it is.
    EXPECT_EQ(Call("refer", steps, output, {"-cid_str", "%u-%p-kez"}), 0) << output.substr(0, 4000);
    EXPECT_TRUE(Logged("OnCallClosed"));
    const auto blind = core_.log.Named("OnTransferCallBlind");
    ASSERT_EQ(blind.size(), 1u);
    EXPECT_EQ(blind[0].args[1].text, "boss");
    EXPECT_EQ(blind[0].args[2].text, "desk");
    const auto consult = core_.log.Named("OnTransferCallConsult");
    ASSERT_EQ(consult.size(), 1u);
    EXPECT_EQ(consult[0].args[1].number, consult[0].args[0].number) << "Replaces names this call";
}

// sipp's callee challenges the dial with qop=auth: as a server (401), whose answer sipp
// verifies itself (a wrong one gets 403 and fails sipp's call), and as a proxy (407),
// whose answer must carry the qop's fields (sipp verifies only Authorization).
TEST_F(SippDialogs, ADialAnswersQopChallengesOfTheCallee) {
    host_ = [](CLoggingOwnerSIP& o, int32_t call, const CallbackRecordSIP& r) {
        if (r.name == "OnCallSessionHangup") o.CloseCall(call);
    };
    struct Case {
        const char* name;
        int status;
        const char* reason;
        const char* challenge;
        const char* check;
    } cases[] = {
        {"server", 401, "Unauthorized", "WWW-Authenticate",
         R"(      <verifyauth assign_to="authvalid" username="agent" password="pw"/>
)"},
        {"proxy", 407, "Proxy Authentication Required", "Proxy-Authenticate",
         R"(      <ereg regexp="username=\"agent\".*nonce=\"4a5b6c1\".*response=\"[0-9a-f]{32}\".*cnonce=.*qop=auth, nc=00000001"
            search_in="hdr" header="Proxy-Authorization:" check_it="true" assign_to="credentials"/>
      <assign assign_to="authvalid" value="1"/>
      <log message="[$credentials]"/>
)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_.log.Clear();
        const std::string steps =
            "  <recv request=\"INVITE\"/>\n" +
            SippResponse(
                c.status, c.reason,
                std::string("      ") + c.challenge +
                    ": Digest realm=\"pbx\", nonce=\"4a5b6c[call_number]\", qop=\"auth\", algorithm=MD5\n") +
            "  <recv request=\"ACK\"/>\n  <recv request=\"INVITE\">\n    <action>\n" + c.check +
            R"(    </action>
  </recv>
  <nop next="good" test="authvalid"/>
)" + SippResponse(403, "Wrong Credentials") +
            R"(  <recv request="ACK"/>
  <recv request="NEVER" timeout="100"/>
  <label id="good"/>
)" + SippResponse(200, "OK", "", true) +
            R"(  <recv request="ACK"/>
  <recv request="BYE"/>
)" + SippResponse(200, "OK", "", false, false);
        auto sipp = Callee(c.name, steps);
        ASSERT_TRUE(sipp);
        const int32_t call = Dial();
        ASSERT_NE(call, -1);
        ASSERT_TRUE(Logged("OnOutgoingCallConnected")) << sipp->Output().substr(0, 4000);
        core_.OnOwner([&](CLoggingOwnerSIP& o) { o.CloseCall(call); });
        std::string output;
        EXPECT_TRUE(Succeeded(*sipp, output)) << output.substr(0, 4000);
    }
}

// sipp's callee rings reliably; the dial PRACKs the 180 with its RSeq before the answer.
TEST_F(SippDialogs, AReliableRingingOfTheCalleeIsPracked) {
    const std::string steps = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="via"/>
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="cseq"/>
    </action>
  </recv>
)" + SippResponse(180, "Ringing", "      Require: 100rel\n      RSeq: 4711\n") +
                              R"(  <recv request="PRACK">
    <action>
      <ereg regexp="^ *4711 [0-9]+ INVITE$" search_in="hdr" header="RAck:" check_it="true" assign_to="rack"/>
      <log message="[$rack]"/>
    </action>
  </recv>
)" + SippResponse(200, "OK", "", false, false) +
                              SippResponse(200, "OK", "", true, false, "Via:[$via]", "CSeq:[$cseq]") +
                              R"(  <recv request="ACK"/>
  <recv request="BYE"/>
)" + SippResponse(200, "OK", "", false, false);
    auto sipp = Callee("prack", steps);
    ASSERT_TRUE(sipp);
    const int32_t call = Dial();
    ASSERT_NE(call, -1);
    ASSERT_TRUE(Logged("OnOutgoingCallConnected")) << sipp->Output().substr(0, 4000);
    EXPECT_EQ(core_.log.CountNamed("OnCallSessionConnecting"), 1u) << "the 180 was reported";
    core_.OnOwner([&](CLoggingOwnerSIP& o) { o.CloseCall(call); });
    std::string output;
    EXPECT_TRUE(Succeeded(*sipp, output)) << output.substr(0, 4000);
}

// The host transfers a dialled call blind: sipp's callee takes the REFER (202) and
// reports the transfer done with a sipfrag 200, upon which the core ends the call.
TEST_F(SippDialogs, ABlindTransferOfADialEndsOnTheCalleesSipfrag200) {
    const std::string steps = "  <recv request=\"INVITE\"/>\n" + SippResponse(200, "OK", "", true) +
                              R"(  <recv request="ACK"/>
  <recv request="REFER">
    <action>
      <ereg regexp="sip:desk@" search_in="hdr" header="Refer-To:" check_it="true" assign_to="target"/>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="refer"/>
      <ereg regexp="&lt;([^>]*)>" search_in="hdr" header="Contact:" assign_to="contact,agent"/>
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="from"/>
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="to"/>
      <log message="[$target] [$contact]"/>
    </action>
  </recv>
)" + SippResponse(202, "Accepted", "", false, false) +
                              R"(  <send retrans="500">
    <![CDATA[
      NOTIFY [$agent] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From:[$to]
      To:[$from]
      Call-ID: [call_id]
      CSeq: 1 NOTIFY
      Max-Forwards: 70
      Event: refer;id=[$refer]
      Subscription-State: terminated;reason=noresource
      Content-Type: message/sipfrag;version=2.0
      Content-Length: [len]

      SIP/2.0 200 OK
    ]]>
  </send>
  <recv response="200"/>
  <recv request="BYE"/>
)" + SippResponse(200, "OK", "", false, false);
    auto sipp = Callee("transfer", steps);
    ASSERT_TRUE(sipp);
    const int32_t call = Dial();
    ASSERT_NE(call, -1);
    ASSERT_TRUE(Logged("OnOutgoingCallConnected")) << sipp->Output().substr(0, 4000);
    bool sent = false;
    core_.OnOwner([&](CLoggingOwnerSIP& o) { sent = o.SendReqTransferCallBlind(call, "desk"); });
    EXPECT_TRUE(sent);
    std::string output;
    EXPECT_TRUE(Succeeded(*sipp, output)) << output.substr(0, 4000);
    EXPECT_TRUE(Logged("OnSendReqTransferCallAccepted"));
    EXPECT_TRUE(Logged("OnCallSessionHangup")) << "the transferred call ended";
}

// sipp's callee never answers: the dial's INVITE goes again every two seconds and the
// dial gives up with a CANCEL about ten seconds after it began, as the capture of what
// reached the callee shows (generous bounds: the machine may be loaded).
TEST_F(SippDialogs, ASilentCalleeGetsTheInviteEveryTwoSecondsThenACancel) {
    for (const char* p : {"dumpcap", "tshark"})
        ASSERT_TRUE(interop::ProgramExists(p)) << p << " is not installed (scripts/bootstrap: tshark)";
    const std::string steps =
        R"(  <recv request="INVITE">
    <action>
      <ereg regexp="[0-9]+" search_in="hdr" header="CSeq:" assign_to="invite"/>
    </action>
  </recv>
  <recv request="CANCEL"/>
)" + SippResponse(200, "OK") +
        SippResponse(487, "Request Terminated", "", false, true, "[last_Via:]", "CSeq: [$invite] INVITE") +
        "  <recv request=\"ACK\"/>\n";
    auto sipp = Callee("silent", steps);
    ASSERT_TRUE(sipp);
    const std::string pcap = dir_.File("silent.pcap");
    interop::LoopbackCapture capture(pcap, calleePort_, dir_.path);
    ASSERT_TRUE(capture.Ready()) << capture.Output();
    ASSERT_NE(Dial(), -1);
    std::string output;
    EXPECT_TRUE(Succeeded(*sipp, output)) << output.substr(0, 4000);
    EXPECT_TRUE(Logged("OnCallSessionTimeout"));

    // The capture hands packets over in blocks: the last ones show some time later.
    std::vector<double> invites, cancels;
    std::string text;
    auto read = [&] {
        invites.clear();
        cancels.clear();
        text = rtpinterop::Run(
            "tshark -n -r '" + pcap + "' -d udp.port==" + std::to_string(calleePort_) +
            ",sip -Y sip.Method -T fields -E separator=, -e frame.time_relative -e sip.Method");
        for (const std::string& line : rtpinterop::Split(text, '\n')) {
            const auto f = rtpinterop::Split(line, ',');
            if (f.size() < 2) continue;
            if (f[1] == "INVITE") invites.push_back(std::atof(f[0].c_str()));
            if (f[1] == "CANCEL") cancels.push_back(std::atof(f[0].c_str()));
        }
        return !cancels.empty();
    };
    EXPECT_TRUE(KezTest::Eventually(read, 15000));
    ASSERT_TRUE(capture.Stop());
    read();
    ASSERT_GE(invites.size(), 4u) << text;
    ASSERT_FALSE(cancels.empty()) << text;
    for (std::size_t i = 1; i < invites.size(); ++i) {
        EXPECT_GE(invites[i] - invites[i - 1], 1.0) << "copy " << i << "\n" << text;
        EXPECT_LE(invites[i] - invites[i - 1], 4.0) << "copy " << i << "\n" << text;
    }
    EXPECT_GE(cancels[0] - invites[0], 8.0) << text;
    EXPECT_LE(cancels[0] - invites[0], 16.0) << text;
}

}  // namespace
}  // namespace sipcoretest
