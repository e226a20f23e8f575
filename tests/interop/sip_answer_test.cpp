// Our SDP answers, sent back to real phones: a small responder on the SIP socket facade
// answers the INVITE of sipp (whose scenario checks the answer's lines) and of baresip with
// a 200 OK carrying the answer built line by line against their offer, and each phone
// takes up the call. The RTP of the call itself needs the SIP core and its media.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sip/message/msg_sip.h"
#include "tests/interop/baresip_config.h"
#include "tests/interop/child_process.h"
#include "tests/net/sip_socket_fixture.h"
#include "tests/net/tls_pump.h"

namespace {

namespace fs = std::filesystem;
using siptest::ServerThread;

// Answers a phone's call on a loopback socket and judges the SDP answer twice: by how sipp or
// baresip reacts, and by the stored answer text. Each datagram goes through OnSocketData, where
// the base class handles it before the reply is built; an INVITE's body is the offer from which
// CMsgMediaSDP makes the answer. Answers and failed offers are kept under a lock, because tests
// read them while the socket is still being served. The fixture opens the socket first, since its
// port goes into the Contact and the phones' command lines.
class LoopbackResolver : public CCallMediaRTP {
  public:
    // Gives loopback whatever address is asked about, so the media address does not depend on the
    // machine's interfaces.
    bool GetLocalMediaIP(const char*, CSysStringA& out) override {
        out.AssignText("127.0.0.1");
        return true;
    }
};

// Answers INVITE with 200 OK and the SDP answer, BYE with 200 OK; takes ACK silently.
class AnsweringFacade : public siptest::RecordingFacade {
  public:
    explicit AnsweringFacade(ServerThread* owner) : RecordingFacade(owner) {}

    void OnSocketData(int t, const char* data, int length, const CSocketPeerHandle& h) override {
        // The base class must see the data first: the baresip test waits for the recorded ACK, and
        // an ACK leaves this method a few lines below without a reply.
        RecordingFacade::OnSocketData(t, data, length, h);
        CMsgSIP request;
        if (!request.ParseText(data, static_cast<size_t>(length)) || !request.IsRequest()) return;
        if (request.IsACK()) return;
        CMsgSIP response;
        response.SetStatusCode(200);
        response.SetReasonPhrase("OK");
        CSysStringA text;
        request.GetCallId(text);
        response.SetCallId(text.GetText());
        request.GetTo(text);
        // The To tag completes the dialog, so it is added only once. An INVITE without a tag gets
        // answer1; the BYE then comes back with tag=answer1 and its To must be returned unchanged.
        if (request.HasToTag())
            response.SetTo(text.GetText());
        else
            response.SetToWithTag(text.GetText(), "answer1");
        request.GetFrom(text);
        response.SetFrom(text.GetText());
        // The Via lines go back as a whole, because the phone finds its transaction by the branch
        // of the top one.
        CSysStringList vias;
        request.GetVias(vias);
        response.SetVias(vias);
        request.GetCSeq(text);
        response.SetCSeqRaw(text.GetText());
        if (request.IsINVITE()) {
            // The phone sends later requests of the call to this address, so it needs the port the
            // socket really got.
            response.SetContact(("<sip:agent@127.0.0.1:" + std::to_string(port) + ">").c_str());
            CMsgMediaSDP media(nullptr, &session_, &resolver_);
            CCodecListSIP codecs;
            // One digit for each codec, in our order of preference. Baresip's offer has all four
            // and gets payload types 107 9 0 8; sipp offers only 0 and 8 besides telephone-event,
            // so its answer starts with PCMU.
            codecs.SetDigits("8532");
            media.SetCodecs(codecs);
            media.SetAudioPort(41000);
            media.SetOriginUser("agent");
            request.GetBody(text);
            media.SetOffer(text.GetText());
            response.SetMedia(media);
            // When no body can be built, text still holds the offer. It is stored for the test to
            // find and nothing is sent, so the phone gets no final response and its call fails.
            if (!response.BuildBodyNow("127.0.0.1")) {
                std::lock_guard<std::mutex> g(lock_);
                failures_.push_back(text.GetText());
                return;
            }
            response.GetBody(text);
            // Stored before the 200 OK goes out, so once a phone reacts the answer is already in
            // the list. The lock ends with this block and is not held while sending.
            std::lock_guard<std::mutex> g(lock_);
            answers_.push_back(text.GetText());
        }
        std::string out;
        if (response.BuildText(out)) SendToPeer(h, out.data(), static_cast<int>(out.size()));
    }

    std::vector<std::string> Answers() {
        std::lock_guard<std::mutex> g(lock_);
        return answers_;
    }
    std::vector<std::string> Failures() {
        std::lock_guard<std::mutex> g(lock_);
        return failures_;
    }

    int port = 0;

  private:
    CSessionSDP session_;
    LoopbackResolver resolver_;
    std::mutex lock_;
    std::vector<std::string> answers_;
    std::vector<std::string> failures_;
};

// Lets Listen pick a port and closes it again. Nothing holds the number until sipp binds it, so it
// is a hint and the caller must be ready to retry.
int FreePort() {
    int port = 0;
    close(tlstest::Listen(port));
    return port;
}

class SipAnswerInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kez_sip_answer_" + std::to_string(getpid()));
        fs::create_directories(dir);
        // The facade is made, and in TearDown destroyed, through server.Call. Port 0 asks the
        // system for a free port, and GetLocalAddress reads the real one back into facade->port. A
        // failed ASSERT_TRUE leaves only this lambda, with the port still 0.
        server.Call([&] {
            facade = std::make_unique<AnsweringFacade>(&server);
            ASSERT_TRUE(facade->OpenSocket(0, "127.0.0.1", 0, ""));
            std::string a;
            facade->GetLocalAddress(0, "127.0.0.1", a, facade->port);
        });
    }
    void TearDown() override {
        server.Call([&] { facade.reset(); });
        fs::remove_all(dir);
    }
    std::string File(const std::string& name) { return (dir / name).string(); }

    fs::path dir;
    ServerThread server;
    std::unique_ptr<AnsweringFacade> facade;
};

// sipp offers video first, then audio with G.711 and telephone-event; its scenario fails
// unless the 200 OK turns the video down and answers the audio with the common codecs.
const char* kSippScenario = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="answer check">
  <send>
    <![CDATA[
      INVITE sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: sip:sipp@[local_ip]:[local_port]
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=user1 53655765 2353687637 IN IP[local_ip_type] [local_ip]
      s=-
      c=IN IP[media_ip_type] [media_ip]
      t=0 0
      m=video 6010 RTP/AVP 96
      a=rtpmap:96 VP8/90000
      m=audio [media_port] RTP/AVP 0 8 101
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:101 telephone-event/8000
      a=fmtp:101 0-15
      a=sendrecv
    ]]>
  </send>
  <recv response="200">
    <action>
      <ereg regexp="m=video 0 RTP/AVP 96" search_in="body" check_it="true" assign_to="1"/>
      <ereg regexp="m=audio [0-9]+ RTP/AVP 0 8 101" search_in="body" check_it="true" assign_to="2"/>
      <ereg regexp="a=rtpmap:101 telephone-event/8000" search_in="body" check_it="true" assign_to="3"/>
      <ereg regexp="a=sendrecv" search_in="body" check_it="true" assign_to="4"/>
    </action>
  </recv>
  <Reference variables="1,2,3,4"/>
  <send>
    <![CDATA[
      ACK sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <send>
    <![CDATA[
      BYE sip:agent@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:agent@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 BYE
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
  <recv response="200"/>
</scenario>
)";

TEST_F(SipAnswerInterop, SippChecksTheAnswer) {
    if (!interop::ProgramExists("sipp"))
        GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
    std::ofstream(File("answer.xml")) << kSippScenario;
    int status = -1;
    std::string output;
    // Another test may take sipp's port between our probe and its bind: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        interop::ChildProcess sipp(
            {"sipp", "127.0.0.1:" + std::to_string(facade->port), "-sf", File("answer.xml"), "-i",
             "127.0.0.1", "-p", std::to_string(FreePort()), "-mp", std::to_string(FreePort()), "-m", "1",
             "-nostdin", "-timeout", "20s"},
            File("sipp.out"));
        ASSERT_TRUE(sipp.Started());
        ASSERT_TRUE(sipp.WaitExit(30000, &status)) << "sipp did not finish";
        output = sipp.Output();
        // Exit status 0 means the call passed the checks of the scenario. Any other result is
        // tried again, not just a taken port, so a wrong answer fails only after the third
        // attempt.
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output.substr(0, 4000);
    const auto answers = facade->Answers();
    ASSERT_FALSE(answers.empty()) << output.substr(0, 2000);
    // Each attempt, and each repeated INVITE, adds an answer, so the last one is read. 41000 is
    // the port set in OnSocketData; the 101 at the end is telephone-event.
    EXPECT_NE(answers.back().find("m=audio 41000 RTP/AVP 0 8 101\r\n"), std::string::npos) << answers.back();
    EXPECT_TRUE(facade->Failures().empty());
}

// baresip offers its codecs (with SDES when asked to insist on it) and takes up the call
// that our answer sets up: it sends the ACK and reports the call established.
TEST_F(SipAnswerInterop, BaresipTakesUpTheAnsweredCall) {
    if (!interop::ProgramExists("baresip")) GTEST_FAIL() << "baresip is not installed (scripts/bootstrap)";
    for (const std::string mediaenc : {"", "srtp-mand"}) {
        SCOPED_TRACE(mediaenc.empty() ? "plain" : mediaenc);
        // Drops the events of the round before; otherwise the ACK of the plain call would end the
        // wait of the srtp-mand round at once. The stored answers stay, hence back() below.
        facade->Clear();
        std::ofstream(File("accounts"))
            << "<sip:caller@127.0.0.1>;regint=0" << (mediaenc.empty() ? "" : ";mediaenc=" + mediaenc) << "\n";
        bool acked = false;
        std::string output;
        for (int attempt = 0; attempt < 3 && !acked; ++attempt) {
            std::ofstream(File("config")) << interop::BaresipConfig(interop::FreeBaresipPort());
            interop::ChildProcess phone(
                {"baresip", "-4", "-f", dir.string(), "-e",
                 "/dial sip:agent@127.0.0.1:" + std::to_string(facade->port), "-t", "20"},
                File("baresip.log"));
            ASSERT_TRUE(phone.Started());
            // The wait of 15 s and the 5 s for the log below fit into the 20 s after which baresip
            // quits by its -t option.
            acked = facade->WaitFor(
                [](const std::vector<siptest::Event>& events) {
                    for (const auto& e : events)
                        if (e.kind == "data" && e.data.rfind("ACK ", 0) == 0) return true;
                    return false;
                },
                15000);
            // Give the phone a moment to log the established call, then end it.
            for (int waited = 0; acked && waited < 5000; waited += 100) {
                if (phone.Output().find("established") != std::string::npos) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            phone.Kill();
            output = phone.Output();
        }
        ASSERT_TRUE(acked) << output.substr(0, 4000);
        EXPECT_NE(output.find("established"), std::string::npos) << output.substr(0, 4000);
        const auto answers = facade->Answers();
        ASSERT_FALSE(answers.empty());
        const std::string& a = answers.back();
        // baresip lists PCMU, PCMA, G722, Opus and GSM: we answer in our order, Opus first.
        EXPECT_NE(a.find(mediaenc.empty() ? "m=audio 41000 RTP/AVP 107 9 0 8\r\n"
                                          : "m=audio 41000 RTP/SAVP 107 9 0 8\r\n"),
                  std::string::npos)
            << a;
        // Comparing two flags covers both cases: no crypto line may stand in the plain answer, and
        // one must stand in the answer to srtp-mand.
        EXPECT_EQ(a.find("a=crypto") != std::string::npos, !mediaenc.empty()) << a;
        EXPECT_TRUE(facade->Failures().empty());
    }
}

}  // namespace
