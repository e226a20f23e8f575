// The whole SIP side as the host drives it, over the core's own server object and media
// engine, against sipp on 127.0.0.1: the host's thread owns the PBX interface and pumps
// its event queue.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "sip/layer/layer_main.h"
#include "sip/layer/layer_thread.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "sip/layer/server_root.h"
#include "tests/siplayer/pbx_sipp_fixture.h"

namespace siplayertest {
namespace {

namespace fs = std::filesystem;
using KezPlatform::HostEventQueue;
using namespace std::chrono_literals;

// A caller offering plain RTP to 127.0.0.1:`mediaPort`, that expects the call to be
// refused.
std::string RefusedCallerScenario(int mediaPort) {
    std::string s = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="refused caller">
  <send retrans="500">
    <![CDATA[
      INVITE sip:100@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:100@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:caller@[local_ip]:[local_port];transport=[transport]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=sipp 53655765 2353687637 IN IP4 [local_ip]
      s=-
      c=IN IP4 [media_ip]
      t=0 0
      m=audio @MEDIA@ RTP/AVP 0 8
      a=rtpmap:0 PCMU/8000
      a=rtpmap:8 PCMA/8000
    ]]>
  </send>
  <recv response="100" optional="true"/>
  <recv response="180" optional="true"/>
  <recv response="480"/>
  <send>
    <![CDATA[
      ACK sip:100@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: "Sipp Caller" <sip:caller@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: <sip:100@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 1 ACK
      Max-Forwards: 70
      Content-Length: 0

    ]]>
  </send>
</scenario>
)";
    s.replace(s.find("@MEDIA@"), 7, std::to_string(mediaPort));
    return s;
}

// A UDP socket on 127.0.0.1 that counts what reaches it; its port, or -1.
class UdpCounter {
  public:
    UdpCounter() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~UdpCounter() {
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }
    int Drain() {
        char buffer[2048];
        while (recv(fd_, buffer, sizeof buffer, 0) > 0) ++count_;
        return count_;
    }

  private:
    int fd_ = -1;
    int port_ = -1;
    int count_ = 0;
};

class PbxSippTest : public PbxSippFixture {};

TEST_F(PbxSippTest, ForcedCryptoRefusesAPlainOfferEvenBehindQueuedWork) {
    UdpCounter media;
    ASSERT_GT(media.Port(), 0);
    // The layer thread busy with ordinary work: the setting must have reached the core
    // when it returns, so the INVITE sent next is offered under it, although the layer
    // thread is still busy.
    std::atomic<bool> held{false};
    std::thread holder([&] {
        pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            held = true;
            std::this_thread::sleep_for(1s);
        });
    });
    while (!held) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(pbx_->CryptoMediaSDP(true));
    auto caller = StartCaller("refused", RefusedCallerScenario(media.Port()));
    ASSERT_TRUE(caller->Started());
    holder.join();
    const int32_t session = WaitIncoming();
    ASSERT_NE(session, -1);
    EXPECT_FALSE(pbx_->AcceptCallSession(session, "", "", "", -1, "", 30, ""));
    EXPECT_EQ(pbx_->LayerThread()->GetLastError(), 261);
    EXPECT_TRUE(pbx_->CloseCallSession(session));
    EXPECT_TRUE(PumpUntil([&] { return !pbx_->Named("CallSessionClosed").empty(); }));

    int status = -1;
    EXPECT_TRUE(caller->WaitExit(60000, &status));
    const std::string trace = interop::FileText(File("refused.msg"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << trace.substr(0, 4000);
    EXPECT_EQ(trace.find("SIP/2.0 200"), std::string::npos) << "answered in clear";
    // Nothing was sent in clear to the address the caller offered.
    EXPECT_EQ(media.Drain(), 0);
}

}  // namespace
}  // namespace siplayertest
