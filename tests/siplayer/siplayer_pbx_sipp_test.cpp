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

#include "platform/host_event_queue.h"
#include "sip/layer/layer_main.h"
#include "sip/layer/layer_thread.h"
#include "sip/layer/server_ex_lib_sip.h"
#include "sip/layer/server_root.h"
#include "tests/interop/child_process.h"
#include "tests/siplayer/real_core.h"
#include "tests/siplayer/testkit/recording_pbx.h"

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

// Pumps this thread's queue until `done` holds; false after a generous bound.
bool PumpUntil(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        HostEventQueue::ForCurrentThread()->DispatchPending();
        std::this_thread::sleep_for(1ms);
    }
    return true;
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

class PbxSippTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { SetServerFactoryExSIP(RealServerFactoryForLayerSIP()); }
    static void TearDownTestSuite() { SetServerFactoryExSIP(nullptr); }
    void SetUp() override {
        if (!interop::ProgramExists("sipp"))
            GTEST_FAIL() << "sipp is not installed (scripts/bootstrap: sip-tester)";
        dir_ = fs::temp_directory_path() / ("kez_siplayer_pbx_sipp_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        pbx_ = std::make_unique<CRecordingPBX>();
        ASSERT_TRUE(pbx_->Initialize("127.0.0.1"));
        ASSERT_TRUE(pbx_->OpenNetworkUDP("127.0.0.1", 0));
        ASSERT_TRUE(pbx_->LayerThread()->RunLayerHook([&](CSIPLayerExMain&) {
            CKezServerExLibSIP* adapter = CKezTeleServerRoot::Adapter();
            if (adapter)
                adapter->RunServerHook(
                    [&](CServerDispatcherSIP& d) { port_ = RealServerListenPortSIP(d, 0); });
        }));
        ASSERT_GT(port_, 0);
        ASSERT_TRUE(pbx_->AddLine("catch-all", 0, "", "", "", "", "", "255.255.255.255", 0, ""));
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& e : pbx_->events) std::cout << e << "\n";
        pbx_.reset();
        HostEventQueue::CloseForCurrentThread();
        fs::remove_all(dir_);
    }

    // The session of the first incoming call the host heard of, or -1.
    int32_t WaitIncoming() {
        if (!PumpUntil([&] { return !pbx_->Named("IncomingCall").empty(); })) return -1;
        const std::string first = pbx_->Named("IncomingCall").front();
        return std::stoi(first.substr(std::string("IncomingCall(").size()));
    }

    std::string File(const std::string& name) const { return (dir_ / name).string(); }
    // sipp toward the server.
    std::unique_ptr<interop::ChildProcess> StartCaller(const std::string& name, const std::string& scenario) {
        std::ofstream(File(name + ".xml")) << scenario;
        return std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"sipp",
                                     "127.0.0.1:" + std::to_string(port_),
                                     "-sf",
                                     File(name + ".xml"),
                                     "-t",
                                     "u1",
                                     "-i",
                                     "127.0.0.1",
                                     "-p",
                                     std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)),
                                     "-mp",
                                     std::to_string(interop::FreeLoopbackPort(SOCK_DGRAM)),
                                     "-m",
                                     "1",
                                     "-nostdin",
                                     "-timeout",
                                     "60",
                                     "-trace_msg",
                                     "-message_file",
                                     File(name + ".msg")},
            File(name + ".out"));
    }

    fs::path dir_;
    int port_ = -1;
    std::unique_ptr<CRecordingPBX> pbx_;
};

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
