// DTMF through the whole layer over the core's own server object and media engine, from
// real peers: RFC 2833 events typed on baresip and SIP INFO digits from sipp reach the
// digit service, a long stream reported in pieces; and a digit from the caller passed on
// to the second leg, seen on the wire at its sipp far end.

#include <sys/wait.h>

#include <string>
#include <vector>

#include "sip/layer/digit_dtmf.h"
#include "sip/layer/layer_codes.h"
#include "tests/interop/loopback_capture.h"
#include "tests/sipcore/baresip_phone.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/siplayer/pbx_sipp_fixture.h"

namespace siplayertest {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kByRfc2833 = 0;
constexpr int32_t kByInfo = 1;

// The answer to the BYE the server sends when the host closes the session.
const std::string kAnswerBye =
    "  <recv request=\"BYE\" timeout=\"60000\"/>\n" + sipcoretest::SippAnswerLast(200, "OK");

// A caller that, once answered, sends `digits` as SIP INFO (one request each) and then
// waits for the server's BYE.
std::string InfoCallerScenario(const std::string& digits) {
    std::string steps = sipcoretest::SippInviteWithOffer("sipp", {0, 101}) +
                        "  <recv response=\"100\" optional=\"true\"/>\n"
                        "  <recv response=\"180\" optional=\"true\"/>\n"
                        "  <recv response=\"183\" optional=\"true\"/>\n"
                        "  <recv response=\"200\"/>\n" +
                        sipcoretest::SippInDialog("ACK", 1);
    int cseq = 1;
    for (char digit : digits) {
        sipcoretest::SippRequestParts parts;
        parts.type = "application/dtmf-relay";
        parts.body = std::string("Signal=") + digit + "\n      Duration=160";
        steps += sipcoretest::SippSend("INFO", ++cseq, parts) + "  <recv response=\"200\"/>\n";
    }
    return sipcoretest::SippScenario("info digits", steps + kAnswerBye);
}

// A far end that answers with u-law and telephone events, and waits for the BYE.
std::string FarEndScenario() {
    return sipcoretest::SippScenario("far end", R"(  <recv request="INVITE" timeout="60000"/>
  <send retrans="500">
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]far[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:far@[local_ip]:[local_port];transport=[transport]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=far 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [media_ip]
      t=0 0
      m=audio [media_port] RTP/AVP 0 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:101 telephone-event/8000
      a=fmtp:101 0-15
    ]]>
  </send>
  <recv request="ACK" timeout="60000"/>
)" + kAnswerBye);
}

class DigitsPeersTest : public PbxSippFixture {
  protected:
    void SetUp() override {
        if (!interop::ProgramExists("baresip"))
            GTEST_FAIL() << "baresip is not installed (scripts/bootstrap)";
        PbxSippFixture::SetUp();
    }
    void TearDown() override {
        SetDigitCapDTMF(kDefaultDigitCapDTMF);
        phone_.reset();
        PbxSippFixture::TearDown();
    }
    // baresip, started, with a tone for its microphone.
    bool StartPhone() {
        const std::string tone = File("tone.wav");
        if (!baresiptest::MakeTone(tone, 440, 8000, 1, 30)) return false;
        phone_ = std::make_unique<baresiptest::BaresipPhone>(
            dir_ / "phone", "<sip:phone@127.0.0.1>;regint=0;audio_codecs=PCMU/8000", tone);
        return phone_->Start();
    }
    std::string Target() const { return "sip:agent@127.0.0.1:" + std::to_string(port_); }
    // Types `keys` on baresip, a little apart, once its call is up.
    void TypeKeys(const std::string& keys) {
        ASSERT_TRUE(phone_->Control().WaitEvent("\"type\":\"CALL_ESTABLISHED\"")) << phone_->Output();
        for (char key : keys) {
            EXPECT_NE(phone_->Control().Command("sndcode", std::string(1, key)).find("\"ok\":true"),
                      std::string::npos);
            std::this_thread::sleep_for(250ms);
        }
    }

    std::unique_ptr<baresiptest::BaresipPhone> phone_;
};

TEST_F(DigitsPeersTest, ALongStreamFromARealPeerIsReportedInPiecesAtTheCap) {
    SetDigitCapDTMF(4);
    const std::string keys = "0123456789";
    struct Row {
        const char* what;
        int32_t type;
    } rows[] = {{"RFC 2833 from baresip", kByRfc2833}, {"SIP INFO from sipp", kByInfo}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        pbx_->events.clear();
        std::unique_ptr<interop::ChildProcess> caller;
        if (row.type == kByInfo) {
            caller = StartCaller("info", InfoCallerScenario(keys));
            ASSERT_TRUE(caller->Started());
        } else {
            ASSERT_TRUE(StartPhone()) << "baresip did not come up";
            phone_->Control().Command("dial", Target());
        }
        const int32_t session = WaitIncoming();
        ASSERT_NE(session, -1);
        // Collecting before the answer: nothing the caller sends once answered is missed.
        ASSERT_TRUE(pbx_->DetectDigitDTMF(session, -1, row.type, true, 60000));
        ASSERT_TRUE(pbx_->AcceptCallSession(session, "", "", "", -1, "", 30, ""));
        if (row.type == kByRfc2833) TypeKeys(keys);
        ASSERT_TRUE(PumpUntil([&] { return pbx_->Named("DetectedDigitDTMF").size() >= 2; }))
            << "the digits did not arrive";
        // "89" waits for its interval of a minute; nothing more is reported.
        PumpUntil([] { return false; }, std::chrono::seconds(1));
        const std::string prefix = "DetectedDigitDTMF(" + std::to_string(session) + ",0,";
        const std::string suffix = "," + std::to_string(row.type) + ")";
        EXPECT_EQ(pbx_->Named("DetectedDigitDTMF"),
                  (std::vector<std::string>{prefix + "0123" + suffix, prefix + "4567" + suffix}));
        EXPECT_TRUE(pbx_->CloseCallSession(session));
        EXPECT_TRUE(PumpUntil([&] { return !pbx_->Named("CallSessionClosed").empty(); }));
        if (caller) {
            int status = -1;
            EXPECT_TRUE(caller->WaitExit(60000, &status));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << interop::FileText(File("info.msg")).substr(0, 4000);
        } else {
            phone_.reset();
        }
    }
}

TEST_F(DigitsPeersTest, ADigitTheHostDoesNotCollectPassesToTheSecondLegOnTheWire) {
    if (!interop::ProgramExists("tshark")) GTEST_FAIL() << "tshark is not installed (scripts/bootstrap)";
    const int farPort = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
    const int farMedia = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
    ASSERT_TRUE(pbx_->AddLine("far", 0, "Agent", "agent", "", "", "127.0.0.1", "127.0.0.1", farPort, ""));
    interop::LoopbackCapture capture(File("far.pcap"), farMedia, dir_.string());
    ASSERT_TRUE(capture.Ready()) << capture.Output();
    auto far = StartSipp("far", FarEndScenario(), farPort, farMedia);
    ASSERT_TRUE(far->Started());
    ASSERT_TRUE(StartPhone()) << "baresip did not come up";
    phone_->Control().Command("dial", Target());
    const int32_t session = WaitIncoming();
    ASSERT_NE(session, -1);
    ASSERT_TRUE(pbx_->AcceptCallSession(session, "Agent", "agent", "555", kPeerLineSIP, "far", 30, ""));
    // Both legs up: the far end has the ACK of its answer.
    ASSERT_TRUE(PumpUntil([&] {
        return interop::FileText(File("far.msg")).find("ACK sip:") != std::string::npos;
    })) << "the second leg did not connect";
    TypeKeys("5#");
    PumpUntil([] { return false; }, std::chrono::seconds(1));
    EXPECT_TRUE(pbx_->Named("DetectedDigitDTMF").empty()) << "the host was not collecting";
    EXPECT_TRUE(pbx_->CloseCallSession(session));
    EXPECT_TRUE(PumpUntil([&] { return !pbx_->Named("CallSessionClosed").empty(); }));
    int status = -1;
    EXPECT_TRUE(far->WaitExit(30000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << interop::FileText(File("far.msg")).substr(0, 4000);
    ASSERT_TRUE(capture.Stop());

    // The events the far end received, one code per packet (tshark's notes aside); each
    // key's packets together.
    const std::string events =
        rtpinterop::Run("tshark -n -r '" + File("far.pcap") + "' -d udp.port==" + std::to_string(farMedia) +
                        ",rtp -Y rtpevent -T fields -e rtpevent.event_id");
    std::vector<std::string> codes;
    std::size_t at = 0;
    while (at < events.size()) {
        const std::size_t end = events.find('\n', at);
        const std::string line = events.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const bool code = !line.empty() && line.find_first_not_of("0123456789") == std::string::npos;
        if (code && (codes.empty() || codes.back() != line)) codes.push_back(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"5", "11"})) << events;
}

}  // namespace
}  // namespace siplayertest
