// sipp plays a recording server behind a line: the leg's INVITE must require siprec,
// carry +sip.src in its Contact and offer the multipart body of a send-only SDP and the
// recording metadata with the host's participant text; when the recorded call ends, the
// leg's BYE must carry the closing metadata as a recording-session part. sipp checks each
// with a regular expression and fails its call when one does not match.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/interop/child_process.h"
#include "tests/sipcore/call_peer_fixture.h"

namespace sipcoretest {
namespace {

namespace fs = std::filesystem;

// The checks are anchored on text only the wanted part can hold; "." matches line ends;
// the angle brackets of the XML in them are written as entities.
const char* kRecordingServer = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="recording server">
  <recv request="INVITE" crlf="true">
    <action>
      <ereg regexp="siprec" search_in="hdr" header="Require:" check_it="true" assign_to="require"/>
      <ereg regexp="&gt;;\+sip\.src" search_in="hdr" header="Contact:" check_it="true" assign_to="src"/>
      <ereg regexp="^ *multipart/mixed; *boundary=" search_in="hdr" header="Content-Type:" check_it="true" assign_to="type"/>
      <ereg regexp="[Cc]ontent-[Tt]ype: application/sdp.*m=audio [0-9]+ RTP/AVP 0.*a=sendonly.*m=audio [0-9]+ RTP/AVP 0.*a=sendonly.*[Cc]ontent-[Tt]ype: application/rs-metadata\+xml" search_in="body" check_it="true" assign_to="sdp"/>
      <ereg regexp="Content-Disposition: recording-session.*&lt;datamode&gt;complete&lt;/datamode&gt;" search_in="body" check_it="true" assign_to="metadata"/>
      <ereg regexp="&lt;nameID aor=.sip:100@[^&gt;]*&gt;&lt;name&gt;Caller&lt;/name&gt;.*&lt;nameID aor=.sip:5550100@" search_in="body" check_it="true" assign_to="parties"/>
      <ereg regexp="&lt;participant [^&gt;]*&gt;.*&lt;note&gt;host text&lt;/note&gt;.*&lt;participant [^&gt;]*&gt;.*&lt;note&gt;host text&lt;/note&gt;" search_in="body" check_it="true" assign_to="extension"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      SIP/2.0 100 Trying
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
      SIP/2.0 180 Ringing
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:srs@[local_ip]:[local_port]>
      Content-Length: 0

    ]]>
  </send>
  <send retrans="500">
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]SIPpTag01[call_number]
      [last_Call-ID:]
      [last_CSeq:]
      Contact: <sip:srs@[local_ip]:[local_port]>
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=srs 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 42000 RTP/AVP 0
      a=rtpmap:0 PCMU/8000
      a=recvonly
      m=audio 42002 RTP/AVP 0
      a=rtpmap:0 PCMU/8000
      a=recvonly
    ]]>
  </send>
  <recv request="ACK"/>
  <recv request="BYE">
    <action>
      <ereg regexp="recording-session" search_in="hdr" header="Content-Disposition:" check_it="true" assign_to="disposition"/>
      <ereg regexp="application/rs-metadata\+xml" search_in="hdr" header="Content-Type:" check_it="true" assign_to="bodytype"/>
      <ereg regexp="^&lt;\?xml.*&lt;datamode&gt;partial&lt;/datamode&gt;.*&lt;disassociate-time&gt;" search_in="body" check_it="true" assign_to="closing"/>
    </action>
  </recv>
  <send>
    <![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

    ]]>
  </send>
  <Reference variables="require,src,type,sdp,metadata,parties,extension,disposition,bodytype,closing"/>
</scenario>
)";

class RecordingSipp : public CallTest {
  protected:
    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        CallTest::SetUp();
        // The leg's INVITE is resent on the real clock until sipp is up.
        core_.OnServer([](CMainServerSIP& s) { s.HoldTimer(false); });
        dir_ = fs::temp_directory_path() / ("kez_sipcore_recording_sipp_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        CallTest::TearDown();
        fs::remove_all(dir_);
    }

    // sipp as the server of one recording leg, on a port it could bind.
    std::unique_ptr<interop::ChildProcess> StartServer(const std::string& scenario, int& port) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = interop::FreeLoopbackPort(SOCK_DGRAM);
            auto sipp = std::make_unique<interop::ChildProcess>(
                std::vector<std::string>{"sipp", "-sf", scenario, "-t", "u1", "-i", "127.0.0.1", "-p",
                                         std::to_string(port), "-m", "1", "-nostdin", "-timeout", "30",
                                         "-timeout_error"},
                (dir_ / "sipp.out").string());
            if (!sipp->Started()) return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (sipp->Running() || !interop::TakenPortSaid(sipp->Output())) return sipp;
        }
        return nullptr;
    }

    fs::path dir_;
};

TEST_F(RecordingSipp, TheLegSpeaksSiprecAndEndsWithTheClosingMetadata) {
    const std::string scenario = (dir_ / "srs.xml").string();
    std::ofstream(scenario) << kRecordingServer;
    int srs = -1;
    auto sipp = StartServer(scenario, srs);
    ASSERT_TRUE(sipp);
    bool ok = false;
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ok = c.AddLine(5, 0, "Recorder", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1", srs, "", 0);
    });
    ASSERT_TRUE(ok);

    const int32_t main = ConnectedIncoming("srs1");
    core_.OnOwner([&](CLoggingOwnerSIP& c) {
        ok = c.SetExtDataREC(main, "<note>host text</note>") &&
             c.ConnectToServerRECLine(main, 5, "Caller", "100", "Recorder", "agent", "agent", "5550100", "3",
                                      30);
    });
    ASSERT_TRUE(ok) << "error " << LastError();
    ASSERT_TRUE(Logged("OnServerConnectedREC")) << sipp->Output().substr(0, 4000);
    int32_t leg = -1;
    core_.OnServer([&](CMainServerSIP& s) { leg = s.RecPairs().LegOf(main); });
    ASSERT_GT(leg, 0);

    // The recorded call ends, and its leg with it.
    ASSERT_TRUE(Close(main));
    int status = -1;
    EXPECT_TRUE(sipp->WaitExit(40000, &status)) << "sipp did not finish";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sipp->Output().substr(0, 6000);
    EXPECT_TRUE(core_.log.WaitFor([&](const auto& records) {
        for (const auto& r : records)
            if (r.name == "OnCallReleased" && r.args[0].number == leg) return true;
        return false;
    })) << "the leg's BYE was answered";

    std::vector<std::string> events;
    for (const auto& r : core_.log.Records())
        if (r.name.rfind("OnServer", 0) == 0) events.push_back(r.name + ArgsText(r.args));
    const std::string m = "[" + std::to_string(main);
    EXPECT_EQ(events, (std::vector<std::string>{"OnServerConnectingREC" + m + ",100,\"Trying\"]",
                                                "OnServerConnectingREC" + m + ",180,\"Ringing\"]",
                                                "OnServerConnectedREC" + m + "]"}));
}

}  // namespace
}  // namespace sipcoretest
