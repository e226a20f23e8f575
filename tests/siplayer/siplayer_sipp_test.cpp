// The lower SIP layer over the core's own server object and media engine, against sipp
// on 127.0.0.1: calls from a sipp UAC to a catch-all line over UDP and TCP and how their
// sessions end, dials to a sipp UAS through a line and to a sipp phone registered as a
// local user, sessions of two legs, and the codec list each answer carries.
//
// Recording roots stand in for the layer's features; a policy reacting to their hooks
// plays the host (accepting, rejecting, answering with a status).

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/real_core.h"

namespace siplayertest {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// ---- sipp scenarios ----

std::string Replace(std::string text, const std::map<std::string, std::string>& values) {
    // Keys are handled in the map's sorted order, and each search resumes behind the text just
    // inserted, so a value holding its own key is not expanded again. A key inside an inserted
    // value is still filled in if it sorts later, and left as it stands if it sorts earlier. Keys
    // must not be empty: an empty one matches everywhere and the loop would not end.
    for (const auto& [key, value] : values) {
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

// The m= line lists what the caller really offers: @PTS@ is filled per test and 101 is fixed
// behind it, so "0 8" becomes "0 8 101". The rtpmap lines stay the same whatever is offered, also
// for payload types missing from the m= line.
const char* kOfferSdp = R"(v=0
      o=sipp 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP @PTS@ 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:9 G722/8000
      a=rtpmap:3 GSM/8000
      a=rtpmap:101 telephone-event/8000
      a=fmtp:101 0-15
)";

// Two kinds of placeholder meet in these texts: @NAME@ is filled by Replace before the file is
// written, [name] by sipp while it runs. [len] lets sipp count the body, so the SDP can change
// without touching the header. The From tag is built from pid and call number, so the ACK, BYE and
// CANCEL that repeat it stay in the same call.
const char* kInvite = R"(
  <send retrans="500">
    <![CDATA[
      INVITE sip:@DIALLED@@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:@DIALLED@@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:caller@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      User-Agent: SippUAC/1.0
      Content-Type: application/sdp
      Content-Length: [len]

      @SDP@
    ]]>
  </send>
)";

// Serves a 200 as well as a failure answer. It keeps the INVITE's CSeq number 1, and
// [peer_tag_param] adds the To tag of the answer received, without which the server could not
// match it to the dialog.
const char* kAck = R"(
  <send>
    <![CDATA[
      ACK sip:@DIALLED@@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:@DIALLED@@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
)";

// CSeq goes up to 2 because this is a new request in the dialog, unlike the ACK and CANCEL, which
// reuse the INVITE's number. The scenario passes only if the server answers it with 200.
const char* kByeFromCaller = R"(
  <send retrans="500">
    <![CDATA[
      BYE sip:@DIALLED@@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:@DIALLED@@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200" crlf="true"/>
)";

// The far end's BYE, answered.
const std::string kByeToPeer =
    "\n  <recv request=\"BYE\" timeout=\"@WAIT@\"/>\n" + sipcoretest::SippAnswerLast(200, "OK");

// How a UAC call ends.
enum class UacEnd { kBye, kCancel, kFinal, kNoAck, kFarBye };

// `pts` are the audio payload types the caller offers.
std::string UacScenario(UacEnd end, const std::string& pts, const std::string& dialled, int holdMs = 500,
                        int waitMs = 20000) {
    // The scenario is put together in the order sipp plays it: INVITE, provisional answers, then
    // the part that `end` selects. holdMs counts only for kBye and kCancel, which pause before
    // they act; waitMs only for kNoAck and kFarBye, which wait for the server's BYE.
    std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="layer uac">)";
    s += kInvite;
    // A CANCEL may only follow a provisional answer, so here the 100 is required before the
    // scenario goes on. The other endings accept 100, 180 and 183 but need none of them, so a host
    // that answers at once passes too.
    if (end == UacEnd::kCancel) {
        s += R"(
  <recv response="100"/>)";
    } else {
        s += R"(
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="183" optional="true"/>)";
    }
    switch (end) {
        // [last_Via:] copies the Via of the 100, which is the INVITE's own with its branch; that
        // and CSeq number 1 are how the server finds the call to cancel. Two answers follow: 200
        // to the CANCEL itself and 487 to the INVITE, and the ACK is for the 487.
        case UacEnd::kCancel:
            s += R"(
  <pause milliseconds="@HOLD@"/>
  <send retrans="500">
    <![CDATA[
      CANCEL sip:@DIALLED@@[remote_ip]:[remote_port] SIP/2.0
      [last_Via:]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:@DIALLED@@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 CANCEL
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
  <recv response="487"/>)";
            s += kAck;
            break;
        // sipp needs a required message after a run of optional ones, so 486 takes that place and
        // the other three jump over it to label 1. Whichever of the four arrives, the same ACK
        // follows; a 200 matches none of them and fails the call.
        case UacEnd::kFinal:
            s += R"(
  <recv response="302" optional="true" next="1"/>
  <recv response="404" optional="true" next="1"/>
  <recv response="480" optional="true" next="1"/>
  <recv response="486"/>
  <label id="1"/>)";
            s += kAck;
            break;
        case UacEnd::kNoAck:
            // The 200 is resent until the server gives up on its ACK (over TCP too, where
            // sipp sees each copy), then the dialog the 200 made ends with the server's BYE.
            s += R"(
  <recv response="200" rtd="true"/>)";
            // Room for up to eight further copies of the 200. They are optional because their
            // number depends on how long the server waits; without these steps a copy would be an
            // unexpected message and sipp would end the call before the BYE.
            for (int copy = 0; copy < 8; ++copy)
                s += R"(
  <recv response="200" optional="true"/>)";
            s += kByeToPeer;
            break;
        // Both endings take the 200 and acknowledge it. They differ in who hangs up: kBye holds
        // the call for holdMs and sends the BYE, kFarBye waits up to waitMs for the server's.
        case UacEnd::kBye:
        case UacEnd::kFarBye:
            s += R"(
  <recv response="200" rtd="true"/>)";
            s += kAck;
            if (end == UacEnd::kBye) {
                s += R"(
  <pause milliseconds="@HOLD@"/>)";
                s += kByeFromCaller;
            } else {
                s += kByeToPeer;
            }
            break;
    }
    s += R"(
  <ResponseTimeRepartition value="10, 20"/>
</scenario>
)";
    // The offer first: its payload types are filled in with the rest.
    s = Replace(s, {{"@SDP@", kOfferSdp}});
    // This has to be a second pass. In one map @PTS@ sorts before @SDP@, so it would be looked for
    // before the SDP holding it was in the text, and sipp would send the placeholder itself.
    return Replace(s, {{"@PTS@", pts},
                       {"@DIALLED@", dialled},
                       {"@HOLD@", std::to_string(holdMs)},
                       {"@WAIT@", std::to_string(waitMs)}});
}

// A response of the UAS to the request it received last, with our To tag.
std::string UasResponse(const std::string& status, const std::string& extra = "",
                        const std::string& cseq = "[last_CSeq:]") {
    // The [last_...] headers are copied from the newest request, and the tag appended to To is the
    // same in each response, so they all name one dialog. `extra` lands directly behind the CSeq
    // value and must bring its own line break and indentation. `cseq` is for an answer to an
    // earlier request, such as the 487 sent after a CANCEL.
    return R"(
  <send>
    <![CDATA[
      SIP/2.0 )" +
           status + R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      )" + cseq +
           extra + R"(
      Content-Length: 0

    ]]>
  </send>)";
}

// How a UAS answers the INVITE it gets.
enum class UasAnswer { kAnswerWaitBye, kAnswerSendBye, kBusy, kNoAnswer, kRingThenAnswer };

// A phone registering as `user` (password "secret"), answering the registrar's challenge.
std::string RegisterScenario(const std::string& user) {
    // The first REGISTER carries no credentials and is expected to draw a 401; auth="true" keeps
    // that challenge so that [authentication] can compute the reply in the second. Both share the
    // Call-ID while CSeq goes from 1 to 2. The Contact names sipp's own local port, so whoever is
    // to answer later calls must listen on that same port.
    std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="layer register">)";
    s += R"(
  <send retrans="500">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:@USER@@[remote_ip]>;tag=[pid]reg[call_number]
      To: <sip:@USER@@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 1 REGISTER
      Contact: <sip:@USER@@[local_ip]:[local_port];transport=[transport]>
      Expires: 300
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="401" auth="true"/>
  <send retrans="500">
    <![CDATA[
      REGISTER sip:[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: <sip:@USER@@[remote_ip]>;tag=[pid]reg[call_number]
      To: <sip:@USER@@[remote_ip]>
      Call-ID: [call_id]
      CSeq: 2 REGISTER
      Contact: <sip:@USER@@[local_ip]:[local_port];transport=[transport]>
      [authentication username=@USER@ password=secret]
      Expires: 300
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="200"/>)";
    s += R"(
</scenario>
)";
    return Replace(s, {{"@USER@", user}});
}

// `pts` is the whole payload list of the answer here, with no 101 added: "8" gives an m= line
// ending in "RTP/AVP 8". holdMs is the ringing time for kRingThenAnswer and the talking time for
// kAnswerSendBye; the other cases don't use it.
std::string UasScenario(UasAnswer answer, const std::string& pts, int holdMs = 500) {
    std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="layer uas">)";
    // kAnswerSendBye looks for this recv element literally to swap in a longer one. If the text
    // changes here, it must change there too, or the headers its BYE needs are never captured.
    s += R"(
  <recv request="INVITE" timeout="20000"/>)";
    s += UasResponse("100 Trying");
    // The Contact goes in through `extra`, hence the leading line break. Each of the cases below
    // sends this 180 before its own ending.
    const std::string ringing = UasResponse(
        "180 Ringing", "\n      Contact: <sip:uas@[local_ip]:[local_port];transport=[transport]>");
    // The 200 is resent until the ACK arrives, so the recv for the ACK belongs to this block and
    // not to the cases that use it.
    const char* ok = R"(
  <send retrans="500">
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:uas@[local_ip]:[local_port];transport=[transport]>
      User-Agent: SippUAS/1.0
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=uas 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP @PTS@
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:9 G722/8000
    ]]>
  </send>
  <recv request="ACK" crlf="true"/>)";
    switch (answer) {
        case UasAnswer::kBusy:
            s += ringing;
            s += UasResponse("486 Busy Here") + R"(
  <recv request="ACK"/>)";
            break;
        // Once the CANCEL is in, it is the last request, so the 200 picks up its CSeq by itself.
        // The 487 answers the INVITE and must name that method, which is why its CSeq is written
        // out; this counts on the dial's INVITE being number 1. The closing ACK is for the 487.
        case UasAnswer::kNoAnswer:
            s += ringing;
            s += R"(
  <recv request="CANCEL" timeout="20000"/>)";
            s += UasResponse("200 OK") + UasResponse("487 Request Terminated", "", "CSeq: 1 INVITE") + R"(
  <recv request="ACK"/>)";
            break;
        // The pause keeps the dialled leg ringing for holdMs before it answers. Then the far end
        // only waits, so the server must be the one to hang up.
        case UasAnswer::kRingThenAnswer:
            s += ringing;
            s += R"(
  <pause milliseconds="@HOLD@"/>)";
            s += ok;
            // @WAIT@ has to be filled here, since the Replace at the end of the function knows
            // only @PTS@ and @HOLD@.
            s += Replace(kByeToPeer, {{"@WAIT@", "20000"}});
            break;
        case UasAnswer::kAnswerWaitBye:
            s += ringing;
            s += ok;
            s += Replace(kByeToPeer, {{"@WAIT@", "20000"}});
            break;
        // The far end hangs up, so its BYE runs against the direction of the INVITE: the INVITE's
        // To becomes From and its From becomes To. [next_url] is the server's Contact, which sipp
        // keeps because of rrs="true" on the INVITE.
        case UasAnswer::kAnswerSendBye:
            s += ringing;
            s += ok;
            s += R"(
  <pause milliseconds="@HOLD@"/>
  <send retrans="500">
    <![CDATA[
      BYE [next_url] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: [$to_header]
      To: [$from_header]
      [last_Call-ID:]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>)";
            // The From and To of the INVITE, turned round for our BYE.
            s = Replace(s, {{R"(<recv request="INVITE" timeout="20000"/>)",
                             R"(<recv request="INVITE" timeout="20000" rrs="true">
    <action>
      <ereg regexp="[^ ].*" search_in="hdr" header="From:" check_it="true" assign_to="from_header"/>
      <ereg regexp="[^ ].*" search_in="hdr" header="To:" check_it="true" assign_to="to_header"/>
    </action>
  </recv>)"}});
            // The captured To is the one of the INVITE and has no tag yet; the tag was added by
            // our own responses. The BYE's From must carry that same tag, or the server would not
            // recognise the dialog.
            s = Replace(s, {{"To: [$from_header]", "To: [$from_header]"},
                            {"From: [$to_header]", "From: [$to_header];tag=[pid]SIPpTag01[call_number]"}});
            break;
    }
    s += R"(
</scenario>
)";
    return Replace(s, {{"@PTS@", pts}, {"@HOLD@", std::to_string(holdMs)}});
}

// ---- the fixture ----

struct TransportRun {
    const char* mode;  // sipp's -t
    // 0 opens the server on UDP and any other value on TCP; it also selects the socket type used
    // when looking for free ports.
    int32_t transport;
    int32_t lineType;  // the catch-all line of the transport
};

// Each test gets its own server on a port the system picks, a catch-all line and a scratch
// directory. sipp runs as a child process while the hooks arrive on the layer thread, where React
// plays the host. The test thread reads the results from log_ and from sipp's message trace, and
// reaches the layer's objects through OnLayer.
class SippLayerTest : public LayerFixture, public ::testing::WithParamInterface<TransportRun> {
  protected:
    // Chosen in the constructor, which runs before SetUp, so the real server factory is in place
    // when LayerFixture::SetUp starts.
    SippLayerTest() { factory_ = RealServerFactoryForLayerSIP(); }

    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        // The pid keeps test processes running side by side out of each other's files. Tests
        // within one process reuse the same path, which TearDown normally removes after each.
        dir_ = fs::temp_directory_path() / ("kez_siplayer_sipp_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        LayerFixture::SetUp();
        // A fatal failure inside the base SetUp only returns from that function, so it has to be
        // asked for here before the adapter is used.
        if (HasFatalFailure()) return;
        const TransportRun run = GetParam();
        // Port 0 leaves the choice to the system, so the real number must be read back from the
        // server afterwards; sipp is pointed at that one.
        ASSERT_TRUE(OnLayer([&] {
            return run.transport == 0 ? adapter_->OpenNetworkUDP("127.0.0.1", 0)
                                      : adapter_->OpenNetworkTCP("127.0.0.1", 0);
        })) << OnLayer([&] { return adapter_->GetLastError(); });
        ASSERT_TRUE(adapter_->RunServerHook(
            [&](CServerDispatcherSIP& d) { port_ = RealServerListenPortSIP(d, run.transport); }));
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(OnLayer([&] {
            return adapter_->AddLine("catch-all", run.lineType, "", "", "", "", "", "255.255.255.255", 0, "",
                                     -1, "");
        }));
        // Installed last, once the network and the line are there, so this reaction sees none of
        // the hooks of the setup.
        log_.SetReact([this](const HookRecordSIP& r) { React(r); });
    }
    void TearDown() override {
        // The reaction goes first. Closing the layer can still raise hooks, and onIncoming_ may
        // hold references to locals of a test body that has already ended.
        log_.SetReact({});
        if (HasFailure()) std::cout << "hooks:\n" << LogText();
        LayerFixture::TearDown();
        // Set KEZ_KEEP_SIPP to keep the scenarios, message traces and sipp output for a look after
        // the run.
        if (!std::getenv("KEZ_KEEP_SIPP")) fs::remove_all(dir_);
    }

    // The host's part, on the layer thread: what to do with a new incoming session.
    std::function<void(int32_t session)> onIncoming_;
    // Set on the layer thread, which reads it.
    void SetIncoming(std::function<void(int32_t session)> fn) {
        // `fn` is captured by reference, which works because OnLayer returns only after the
        // function has run on the layer thread.
        OnLayer([&] { onIncoming_ = std::move(fn); });
    }
    // Several roots hear the same hook, as the nine OnCallLegCreated records per call show.
    // Reacting to one root index per hook makes the host act once per call; acting on each record
    // would accept or reject the same session again and again. Registrations are let through to
    // authentication here, so a phone can register without the test doing more.
    void React(const HookRecordSIP& r) {
        if (r.root == "call" && r.index == kCallRootCallSIP && r.hook == "OnIncomingCall" && onIncoming_)
            onIncoming_(static_cast<int32_t>(r.args[0].number));
        if (r.root == "server" && r.index == kRootRegisterSIP && r.hook == "OnRegisterUser")
            adapter_->AuthRegister(static_cast<int32_t>(r.args[5].number));
    }

    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    // Runs a sipp UAC scenario toward the core and waits for it to end; its exit status.
    // On `fixedPort` when given (no retry then).
    int RunUac(const std::string& name, const std::string& scenario, std::string& trace, int fixedPort = -1) {
        // Blocks the test thread until sipp ends, while the host's reactions go on running on the
        // layer thread. `trace` gets the messages sipp logged, also when the run failed, so
        // callers can print it.
        const std::string path = File(name + ".xml");
        std::ofstream(path) << scenario;
        int status = -1;
        // A free port can be lost between finding it and sipp binding it, so up to five ports are
        // tried. A fixed port is tried once, as another one would not be the address the test
        // needs.
        for (int attempt = 0; attempt < (fixedPort > 0 ? 1 : 5); ++attempt) {
            const int local =
                fixedPort > 0
                    ? fixedPort
                    : interop::FreeLoopbackPort(GetParam().transport == 0 ? SOCK_DGRAM : SOCK_STREAM);
            // One call (-m 1), then sipp exits. Its own limit of 60 seconds is shorter than the
            // 90000 ms waited below, so a stuck scenario normally ends by itself and leaves its
            // output.
            interop::ChildProcess sipp(
                {"sipp", "127.0.0.1:" + std::to_string(port_), "-sf", path, "-t", GetParam().mode, "-i",
                 "127.0.0.1", "-p", std::to_string(local), "-m", "1", "-nostdin", "-timeout", "60",
                 "-trace_msg", "-message_file", File(name + ".msg")},
                File(name + ".out"));
            EXPECT_TRUE(sipp.Started());
            EXPECT_TRUE(sipp.WaitExit(90000, &status)) << "sipp did not finish";
            // Only an exit with an error whose output speaks of a taken port is worth another try.
            // Success, a failed scenario or death by a signal ends the loop.
            if (!(WIFEXITED(status) && WEXITSTATUS(status) != 0 && interop::TakenPortSaid(sipp.Output())))
                break;
        }
        trace = interop::FileText(File(name + ".msg"));
        // A sipp killed by a signal has no exit status and gives -1, which cannot be mistaken for
        // the 0 of a scenario that passed.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Starts a sipp UAS on a free port (registering first when the scenario says so).
    // On `port` as it is when `fixedPort` is set.
    std::unique_ptr<interop::ChildProcess> StartUas(const std::string& name, const std::string& scenario,
                                                    int& port, bool fixedPort = false) {
        // The caller owns the returned process and must keep it while the call lasts. `port` is an
        // output unless `fixedPort` is set, so a line leading to this UAS can only be added after
        // this returns. nullptr means that sipp did not stay up.
        const std::string path = File(name + ".xml");
        std::ofstream(path) << scenario;
        const int type = GetParam().transport == 0 ? SOCK_DGRAM : SOCK_STREAM;
        for (int attempt = 0; attempt < (fixedPort ? 1 : 5); ++attempt) {
            if (!fixedPort) port = interop::FreeLoopbackPort(type);
            auto sipp = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"sipp", "127.0.0.1:" + std::to_string(port_), "-sf", path, "-t",
                                         GetParam().mode, "-i", "127.0.0.1", "-p", std::to_string(port), "-m",
                                         "1", "-nostdin", "-timeout", "60", "-trace_msg", "-message_file",
                                         File(name + ".msg")},
                File(name + ".out"));
            // Up when its port is taken.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            // The dial must not start before sipp listens, or its first INVITE could be lost or
            // refused. The wait also ends if sipp exits early, and after ten seconds at the
            // latest.
            while (std::chrono::steady_clock::now() < end && sipp->Running() && !PortTaken(port, type))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Still running counts as started. If sipp has exited, only a taken port leads to
            // another attempt; any other cause, such as a scenario it cannot read, would just
            // repeat.
            if (sipp->Running()) return sipp;
            if (!interop::TakenPortSaid(sipp->Output())) return nullptr;
        }
        return nullptr;
    }
    // Tries to bind the port itself and reads a failure as taken. `type` must be the one sipp
    // uses, because UDP and TCP ports are separate: a UDP listener does not stop a TCP bind on the
    // same number.
    static bool PortTaken(int port, int type) {
        const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
        close(fd);
        return taken;
    }
    // Waits until root 5 heard that `session` closed; its reason, or -1.
    int32_t WaitClosed(int32_t session, std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
        // args[0] is the session and args[2] the reason. The predicate gets the records logged so
        // far, so a session that closed before this call is found as well. The -1 stays if `limit`
        // passes first.
        int32_t reason = -1;
        log_.WaitFor(
            [&](const std::vector<HookRecordSIP>& records) {
                for (const auto& r : records)
                    if (r.hook == "OnCallSessionClosed" && r.args[0].number == session) {
                        reason = static_cast<int32_t>(r.args[2].number);
                        return true;
                    }
                return false;
            },
            limit);
        return reason;
    }
    // The session of the first incoming call, waited for.
    int32_t WaitIncoming() {
        // Takes the earliest record in the log, so a test with several calls must clear the log
        // before each one, or it gets the session of the call before.
        int32_t session = -1;
        log_.WaitFor([&](const std::vector<HookRecordSIP>& records) {
            for (const auto& r : records)
                if (r.hook == "OnIncomingCall") {
                    session = static_cast<int32_t>(r.args[0].number);
                    return true;
                }
            return false;
        });
        return session;
    }
    // The payload types of the m= line of the first message in the trace that starts so.
    static std::string AnswerPayloads(const std::string& trace, const std::string& startLine) {
        // The search for the m= line starts at the first match of `startLine` and is not bounded
        // by the end of that message, so `startLine` should name a message with an SDP body. For
        // "m=audio 6000 RTP/AVP 8 101" the result is "8 101". An empty string means that the
        // message or the m= line was not found.
        const std::size_t at = trace.find(startLine);
        if (at == std::string::npos) return "";
        std::smatch m;
        // Kept in a named string because the match results point into it.
        const std::string rest = trace.substr(at);
        if (!std::regex_search(rest, m, std::regex("m=audio [0-9]+ RTP/S?AVP ([0-9 ]+)"))) return "";
        std::string pts = m[1];
        while (!pts.empty() && pts.back() == ' ') pts.pop_back();
        return pts;
    }

    // The time sipp wrote before the first message at or after `from` whose text starts
    // with `startLine`, in seconds of the day; 0 when there is none.
    static double TraceTime(const std::string& trace, const std::string& startLine, std::size_t from = 0) {
        // Lets callers pass the result of a find() straight in: a message that was not found gives
        // 0 rather than a search from a senseless position.
        if (from == std::string::npos) return 0;
        // The line break in front ties the match to the start of a line, so the same words inside
        // a header don't count.
        const std::size_t at = trace.find("\n" + startLine, from);
        if (at == std::string::npos) return 0;
        // sipp writes a line of dashes and the time above each message, so the nearest one before
        // the match belongs to it.
        const std::size_t stamp = trace.rfind("----------------------------------------------- ", at);
        if (stamp == std::string::npos) return 0;
        int h = 0, m = 0;
        double sec = 0;
        const std::string line = trace.substr(stamp, trace.find('\n', stamp) - stamp);
        // Skips the dashes up to the first blank, reads over the date and keeps the time:
        // 10:20:30.5 gives 36000 + 1200 + 30.5 = 37230.5. As the date is dropped, two results can
        // be compared only within the same day.
        if (std::sscanf(line.c_str() + line.find(' ') + 1, "%*d-%*d-%*d %d:%d:%lf", &h, &m, &sec) != 3)
            return 0;
        return h * 3600.0 + m * 60.0 + sec;
    }

    fs::path dir_;
    // Where the server listens, known once SetUp has read it back; sipp gets it as its remote port
    // in both roles.
    int port_ = -1;
};

// u1 and t1 are sipp's modes with one socket, over UDP and over TCP. Each TEST_P below runs once
// per entry.
const TransportRun kRuns[] = {{"u1", 0, 0}, {"t1", 1, 1}};

// ---- incoming calls and how their sessions end ----

TEST_P(SippLayerTest, IncomingCallsEndWithTheirReason) {
    struct Row {
        const char* label;
        UacEnd end;
        // Run on the layer thread when the call comes in.
        std::function<void(int32_t)> host;
        int32_t reason;
    };
    // `reason` is what OnCallSessionClosed must report. It tells the endings apart even where sipp
    // plays the same scenario: the three kFinal rows give 4 for a reject with 486, 9 for a 302 and
    // 10 for a 404. In the CANCEL row the host does nothing, so the call is still unanswered when
    // the caller gives up after the hold.
    const std::vector<Row> rows = {
        {"BYE", UacEnd::kBye,
         [this](int32_t s) { session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP)); }, 0},
        {"CANCEL", UacEnd::kCancel, [](int32_t) {}, 6},
        {"reject 486", UacEnd::kFinal,
         [this](int32_t s) { session_->RejectCallSession(s, 486, "Busy Here"); }, 4},
        {"status 302", UacEnd::kFinal,
         [this](int32_t s) {
             session_->CallSessionSendStatusResponse(s, 302, "Moved", "<sip:elsewhere@127.0.0.1>");
         },
         9},
        {"status 404", UacEnd::kFinal,
         [this](int32_t s) { session_->CallSessionSendStatusResponse(s, 404, "Not Found", ""); }, 10},
        {"no ACK", UacEnd::kNoAck,
         [this](int32_t s) {
             // The limit is set before the accept so that it covers the wait for the ACK. Its
             // expiry gives reason 7, the same as a dial that nobody answers.
             session_->SetTimeout(s, 3);
             session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP));
         },
         7},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Without this, WaitIncoming would return the session of the row before and the counts
        // below would add up over the rows.
        log_.Clear();
        SetIncoming(row.host);
        std::string trace;
        // `row` refers into the vector, so the pointer difference is its index and the files are
        // named uac_0, uac_1 and so on. 1000 is the hold before the BYE or CANCEL, 8000 the
        // longest wait for the server's BYE.
        const int status = RunUac(std::string("uac_") + std::to_string(&row - rows.data()),
                                  UacScenario(row.end, "0 8", "100", 1000, 8000), trace);
        EXPECT_EQ(status, 0) << trace.substr(0, 4000);
        const int32_t s = WaitIncoming();
        ASSERT_NE(s, -1);
        EXPECT_EQ(WaitClosed(s), row.reason);
        // One record from each of the nine call roots: the caller's leg was created once and all
        // of them heard it. It has index 0, while dialled legs start at 1 in the tests further
        // down.
        EXPECT_EQ(log_.CountNamed("OnCallLegCreated", "call"), 9u);
        for (const auto& r : log_.Named("OnCallLegCreated")) EXPECT_EQ(r.args[2].number, 0) << "leg index";
        if (row.end == UacEnd::kBye) {
            // Accepted: 200 to the INVITE, the connect at the accepting feature.
            EXPECT_NE(trace.find("SIP/2.0 200"), std::string::npos);
            EXPECT_EQ(log_.CountNamed("OnIncomingCallConnected", "call", kCallRootCallSIP), 1u);
        }
    }
}

TEST_P(SippLayerTest, MediaThatStopsEndsTheSessionWithReasonOne) {
    // The host accepts first and then sets the media limit, with -1 in place of a leg index. The
    // caller never hangs up in this scenario, so the close can only come from the server's side.
    SetIncoming([this](int32_t s) {
        session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP));
        session_->AudioSessionLost(s, -1, 2);
    });
    std::string trace;
    // sipp sends no RTP at all: the media is lost once the limit has passed.
    RunUac("uac_rtp", UacScenario(UacEnd::kFarBye, "0 8", "100", 0, 20000), trace);
    const int32_t s = WaitIncoming();
    EXPECT_EQ(WaitClosed(s), 1);
    EXPECT_EQ(log_.CountNamed("OnCallSessionLost", "call", kCallRootCallSIP), 1u);
}

TEST_P(SippLayerTest, EarlyMediaStartsWithTheFirst180AndStopsWithTheConnect) {
    // Two 180s go out on purpose: the counts of one start and one stop below show that the second
    // does not start the early media again. The checks are EXPECTs because they run on the layer
    // thread, where an ASSERT would leave the lambda and not the test.
    SetIncoming([this](int32_t s) {
        EXPECT_TRUE(session_->EnableEarlyMedia(s, -1));
        EXPECT_TRUE(session_->CallSessionSendStatusResponse(s, 180, "Ringing", ""));
        EXPECT_TRUE(session_->CallSessionSendStatusResponse(s, 180, "Ringing", ""));
        EXPECT_TRUE(session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP)));
    });
    std::string trace;
    EXPECT_EQ(RunUac("uac_early", UacScenario(UacEnd::kBye, "0 8", "100"), trace), 0)
        << trace.substr(0, 4000);
    const int32_t s = WaitIncoming();
    EXPECT_EQ(WaitClosed(s), 0);
    EXPECT_EQ(log_.CountNamed("OnEarlyMediaStarted", "call", kCallRootDialTone), 1u);
    EXPECT_EQ(log_.CountNamed("OnEarlyMediaStopped", "call", kCallRootDialTone), 1u);
    // Accepting again: the leg is connected now.
    EXPECT_FALSE(OnLayer([&] { return session_->AcceptCallSession(s, "", nullptr); }));
}

TEST_P(SippLayerTest, AnswersCarryTheCodecListTheRulesGive) {
    struct Row {
        const char* label;
        const char* lineCodecs;  // of the catch-all line the call comes in on
        const char* offer;
        const char* answer;
    };
    // A list on the line decides over the offer: with "5", only 9 is left of 0 8 9. With no list
    // the answer follows the offer and keeps its order, so "8 0" comes back as "8 0" and not
    // sorted. 101 is offered in both rows and stays at the end of the answer.
    const std::vector<Row> rows = {
        {"the line's list", "5", "0 8 9", "9 101"},
        {"the offer's digits", "", "8 0", "8 0 101"},
    };
    SetIncoming([this](int32_t s) { session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP)); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log_.Clear();
        // The codec list is given when a line is added, so the line from SetUp is removed and
        // added again under the same name with the row's list.
        ASSERT_TRUE(OnLayer([&] {
            adapter_->RemoveLine("catch-all");
            return adapter_->AddLine("catch-all", GetParam().lineType, "", "", "", "", "", "255.255.255.255",
                                     0, "", -1, row.lineCodecs);
        }));
        std::string trace;
        EXPECT_EQ(RunUac("uac_codec_" + std::to_string(&row - rows.data()),
                         UacScenario(UacEnd::kBye, row.offer, "100"), trace),
                  0)
            << trace.substr(0, 4000);
        // The first 200 in the trace is the answer to the INVITE; the one to the caller's BYE
        // comes later and has no body.
        EXPECT_EQ(AnswerPayloads(trace, "SIP/2.0 200 OK"), row.answer) << trace.substr(0, 4000);
    }
}

// ---- dials ----

TEST_P(SippLayerTest, DialsThroughALineEndAsTheFarEndDecides) {
    struct Row {
        const char* label;
        UasAnswer answer;
        int32_t timeout;
        int32_t reason;
    };
    // The limit of 30 leaves the busy and BYE rows to the far end, while 3 runs out as the UAS
    // just rings. That leads to the CANCEL its scenario waits for and to reason 7.
    const std::vector<Row> rows = {
        {"busy", UasAnswer::kBusy, 30, 5},
        {"no answer", UasAnswer::kNoAnswer, 3, 7},
        {"BYE from the far end", UasAnswer::kAnswerSendBye, 30, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log_.Clear();
        // Filled by StartUas, so the line to this port can only be added after it.
        int uasPort = -1;
        auto uas = StartUas(std::string("uas_") + std::to_string(&row - rows.data()),
                            UasScenario(row.answer, "0"), uasPort);
        ASSERT_NE(uas, nullptr);
        const std::string line = std::string("up-") + row.label;
        ASSERT_TRUE(OnLayer([&] {
            return adapter_->AddLine(line.c_str(), GetParam().lineType, "Agent", "agent", "", "", "127.0.0.1",
                                     "127.0.0.1", uasPort, "", -1, "");
        }));
        // Read with the dial: a quick far end may end the session before a later look.
        int32_t firstIndex = -2;
        const int32_t s = OnLayer([&] {
            const int32_t id = session_->DialCallSession("Agent", "agent", "555", 1, line.c_str(),
                                                         row.timeout, "", Feature(kCallRootCallSIP));
            firstIndex = session_->GetFirstLegIndex(id);
            return id;
        });
        ASSERT_NE(s, -1) << OnLayer([&] { return session_->GetLastError(); });
        // The first dialled leg has index 1 although the session has no leg 0, which is the place
        // of an incoming caller. The starting value -2 would show that the lookup never ran.
        EXPECT_EQ(firstIndex, 1);
        EXPECT_EQ(WaitClosed(s), row.reason) << LogText();
        if (row.answer == UasAnswer::kBusy) {
            EXPECT_EQ(log_.CountNamed("OnCallSessionFailed", "call", kCallRootCallSIP), 1u);
        }
        if (row.answer == UasAnswer::kAnswerSendBye) {
            EXPECT_EQ(log_.CountNamed("OnOutgoingCallConnected", "call", kCallRootCallSIP), 1u);
        }
        // Waits for sipp to end before the next row starts its own; the exit status is not checked
        // here.
        int status = -1;
        EXPECT_TRUE(uas->WaitExit(30000, &status));
    }
}

TEST_P(SippLayerTest, ADialledSessionNamesTheUserAgentOfItsOnlyLeg) {
    int uasPort = -1;
    auto uas = StartUas("uas_agent", UasScenario(UasAnswer::kAnswerWaitBye, "0"), uasPort);
    ASSERT_NE(uas, nullptr);
    ASSERT_TRUE(OnLayer([&] {
        return adapter_->AddLine("up", GetParam().lineType, "Agent", "agent", "", "", "127.0.0.1",
                                 "127.0.0.1", uasPort, "", -1, "");
    }));
    const int32_t s = OnLayer([&] {
        return session_->DialCallSession("Agent", "agent", "555", 1, "up", 30, "", Feature(kCallRootCallSIP));
    });
    ASSERT_NE(s, -1);
    // The name comes from the User-Agent header of the UAS, which only its 200 carries, so it
    // can't be asked for before the connect.
    ASSERT_TRUE(log_.WaitFor([](const std::vector<HookRecordSIP>& records) {
        for (const auto& r : records)
            if (r.hook == "OnOutgoingCallConnected") return true;
        return false;
    }));
    // -1 asks for no particular leg; with a single leg in the session the answer is that leg's.
    EXPECT_STREQ(OnLayer([&] { return session_->GetUserAgentName(s, -1); }).GetText(), "SippUAS/1.0");
    // Closes from leg 1, the dialled one, with reason 8. The same number must come back in
    // OnCallSessionClosed.
    EXPECT_TRUE(OnLayer([&] { return session_->CloseCallSession(s, 1, 8); }));
    EXPECT_EQ(WaitClosed(s), 8);
    // The catch-all line cannot be dialled.
    EXPECT_EQ(
        OnLayer([&] { return session_->DialCallSession("A", "a", "5", 1, "catch-all", 30, "", nullptr); }),
        -1);
    EXPECT_EQ(OnLayer([&] { return session_->GetLastError(); }), 270);
}

TEST_P(SippLayerTest, ADialToARegisteredUserReachesItsPhone) {
    // sipp registers and answers in two runs; over TCP the connection the binding names
    // is gone with the first, and the server does not open a new one to the Contact.
    if (GetParam().transport != 0) GTEST_SKIP() << "a phone bound over TCP must keep its connection";
    // The password must be the one written into RegisterScenario, or the second REGISTER is
    // refused.
    ASSERT_TRUE(OnLayer([&] { return adapter_->AddUser("carol", "secret", ""); }));
    // The phone registers, then answers on the address it registered (sipp takes the
    // INVITE of another call only in a run of its own).
    int phone = interop::FreeLoopbackPort(GetParam().transport == 0 ? SOCK_DGRAM : SOCK_STREAM);
    std::string trace;
    // Registers from the fixed port, because that port goes into the Contact the server stores.
    // React lets the registration go on to authentication when OnRegisterUser comes in.
    ASSERT_EQ(RunUac("register", RegisterScenario("carol"), trace, phone), 0) << trace.substr(0, 4000);
    ASSERT_TRUE(log_.WaitFor([](const std::vector<HookRecordSIP>& records) {
        for (const auto& r : records)
            if (r.hook == "OnRegisterUserSuccess") return true;
        return false;
    }));
    // The second sipp takes over the very port that was registered; on any other the INVITE sent
    // to the stored Contact would find nobody.
    auto uas = StartUas("uas_user", UasScenario(UasAnswer::kAnswerSendBye, "8"), phone, true);
    ASSERT_NE(uas, nullptr);
    int32_t firstIndex = -2;
    const int32_t s = OnLayer([&] {
        // Here the dial goes to a user: 0 and the user's name stand where the dials through a line
        // pass 1 and the line's name.
        const int32_t id =
            session_->DialCallSession("Agent", "agent", "carol", 0, "carol", 30, "", Feature(0));
        firstIndex = session_->GetFirstLegIndex(id);
        return id;
    });
    ASSERT_NE(s, -1) << OnLayer([&] { return session_->GetLastError(); });
    EXPECT_EQ(firstIndex, 1);
    EXPECT_EQ(WaitClosed(s), 0);
}

// ---- sessions of two legs ----

TEST_P(SippLayerTest, TwoLegSessions) {
    struct Row {
        const char* label;
        UasAnswer answer;
        bool autoForward;
        int32_t reason;
        const char* callerFinal;  // the final answer the caller gets besides a 200
    };
    // 8 is the reason the host gives when it closes, 5 the one of a busy far end. With forwarding
    // on, the 486 ends the whole session and the caller sees it; with forwarding off the session
    // outlives the failed leg until the host closes it, and the caller gets a 480 instead.
    const std::vector<Row> rows = {
        {"answered", UasAnswer::kRingThenAnswer, true, 8, ""},
        {"busy, passed back", UasAnswer::kBusy, true, 5, "SIP/2.0 486"},
        // Nothing of the dialled leg reaches the caller; the host ends the session.
        {"busy, kept back", UasAnswer::kBusy, false, 8, "SIP/2.0 480"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        log_.Clear();
        int uasPort = -1;
        const std::string name = std::to_string(&row - rows.data());
        auto uas = StartUas("uas_two_" + name, UasScenario(row.answer, "8", 1000), uasPort);
        ASSERT_NE(uas, nullptr);
        const std::string line = "far-" + name;
        ASSERT_TRUE(OnLayer([&] {
            return adapter_->AddLine(line.c_str(), GetParam().lineType, "Agent", "agent", "", "", "127.0.0.1",
                                     "127.0.0.1", uasPort, "", -1, "");
        }));
        // Runs on the layer thread while the test thread is blocked in RunUac, so the row's locals
        // it refers to are still alive.
        SetIncoming([&, line](int32_t s) {
            // Mind the sense of the argument: the call with true is made in the row that wants
            // forwarding off. Rows that want it on leave the default alone.
            if (!row.autoForward) session_->AutoForwardStatusResponse(s, true);
            EXPECT_TRUE(session_->DialCallSessionLeg(s, "Agent", "agent", "555", 1, line.c_str(), 30, "",
                                                     Feature(kCallRootCallSIP)));
            // A second dial while the first is under way must be refused, with 252 as the error.
            // GetLastError is read right after it, before another call could replace the value.
            EXPECT_FALSE(
                session_->DialCallSessionLeg(s, "Agent", "agent", "556", 1, line.c_str(), 30, "", nullptr));
            EXPECT_EQ(session_->GetLastError(), 252);
        });
        // The dialled leg answering: the caller is answered with its codecs, then the
        // host closes the session from the caller's leg. A failure kept back: the host
        // closes what is left.
        std::function<void(const HookRecordSIP&)> more = [&](const HookRecordSIP& r) {
            // Listens to one root, so each step happens once. The steps chain through the hooks:
            // the dialled leg connects, the caller is accepted, the caller connects, the session
            // is closed.
            if (r.root != "call" || r.index != 0) return;
            const int32_t s = static_cast<int32_t>(r.args[0].number);
            if (r.hook == "OnOutgoingCallConnected") {
                EXPECT_TRUE(session_->AcceptCallSession(s, "", Feature(kCallRootCallSIP)));
            }
            if (r.hook == "OnIncomingCallConnected") {
                EXPECT_TRUE(session_->CloseCallSession(s, 0, 8));
                // The first close has already begun, so a second one is refused even though the
                // legs are not closed yet.
                EXPECT_FALSE(session_->CloseCallSession(s, 0, 8));
            }
            if (r.hook == "OnCallSessionFailed" && !row.autoForward) {
                EXPECT_TRUE(session_->CloseCallSession(s, 0, 8));
            }
        };
        // There is only one reaction at a time, so React has to be called from here too; without
        // it the incoming call would never be dialled on.
        log_.SetReact([this, more](const HookRecordSIP& r) {
            React(r);
            more(r);
        });
        std::string trace;
        // A busy far end means that the caller gets a failure answer, otherwise a 200 and later
        // the server's BYE. The exit status is not used; the close reason and the traces decide.
        RunUac("uac_two_" + name,
               UacScenario(row.answer == UasAnswer::kBusy ? UacEnd::kFinal : UacEnd::kFarBye, "0 8", "100"),
               trace);
        const int32_t s = WaitIncoming();
        EXPECT_EQ(WaitClosed(s), row.reason);
        const std::string uasTrace = interop::FileText(File("uas_two_" + name + ".msg"));
        if (row.answer == UasAnswer::kBusy) {
            // The dialled leg's 180 and its 486 reach the caller only with forwarding on.
            EXPECT_EQ(trace.find("SIP/2.0 180") != std::string::npos, row.autoForward)
                << trace.substr(0, 4000);
            EXPECT_NE(trace.find(row.callerFinal), std::string::npos) << trace.substr(0, 4000);
            EXPECT_EQ(trace.find("SIP/2.0 486") != std::string::npos, row.autoForward);
        } else {
            // The caller's answer took the dialled leg's codec.
            EXPECT_EQ(AnswerPayloads(trace, "SIP/2.0 200 OK"), "8 101");
            // Leg 1 is closed first; leg 0 only once leg 1's BYE was answered.
            const double farBye = TraceTime(uasTrace, "BYE sip:");
            // The search starts at the BYE because the far end's trace already holds an earlier
            // 200, its own answer to the INVITE.
            const double farOk = TraceTime(uasTrace, "SIP/2.0 200 OK", uasTrace.find("BYE sip:"));
            const double callerBye = TraceTime(trace, "BYE sip:");
            ASSERT_GT(farBye, 0) << uasTrace.substr(0, 4000);
            ASSERT_GT(callerBye, 0) << trace.substr(0, 4000);
            // Equal times pass, as two messages can carry the same stamp. If no 200 followed the
            // BYE, farOk is 0 and this check fails.
            EXPECT_LE(farBye, farOk);
            EXPECT_LE(farOk, callerBye);
            // Then each leg's close, then the session's.
            std::vector<std::string> ends;
            // args[1] is the leg index in OnCallLegClosed. The hooks report leg 0 before leg 1,
            // although on the wire leg 1 is the first to get its BYE, and the session's own close
            // comes last.
            for (const auto& r : log_.Records())
                if (r.root == "call" && ((r.index == 0 && r.hook == "OnCallLegClosed") ||
                                         (r.index == 5 && r.hook == "OnCallSessionClosed")))
                    ends.push_back(r.hook + " " + std::to_string(r.args[1].number));
            EXPECT_EQ(ends, (std::vector<std::string>{"OnCallLegClosed 0", "OnCallLegClosed 1",
                                                      "OnCallSessionClosed 0"}));
        }
        // Puts the plain reaction back before `more`, which refers to this row, goes out of scope.
        log_.SetReact([this](const HookRecordSIP& r) { React(r); });
        int status = -1;
        EXPECT_TRUE(uas->WaitExit(30000, &status));
        // An exit status of 0 shows that the far end got through its whole scenario: the ACK after
        // a 486, or the BYE after a 200.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << uasTrace.substr(0, 4000);
    }
}

// The sipp mode becomes the end of each test's name, so a failure shows its transport, as in
// Transports/SippLayerTest.TwoLegSessions/t1.
INSTANTIATE_TEST_SUITE_P(Transports, SippLayerTest, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
}  // namespace siplayertest
