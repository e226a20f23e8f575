// The layer's leg to a recording server reaches the core's own server object: a session
// dialled through a line is recorded through another line, the leg's INVITE reaches the
// recording server as a recording offer with the session's participant text, the
// server's answer comes back as the session's recording-server hooks, and closing the
// session's leg ends the recording leg.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sipcore/call_peer_fixture.h"
#include "tests/siplayer/layer_fixture.h"
#include "tests/siplayer/real_core.h"

namespace siplayertest {
namespace {

using sipcoretest::HeaderOf;
using sipcoretest::ResponseTo;
using sipcoretest::SipPeer;

const std::string kPhoneAnswer =
    "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=sendrecv\r\n";
const std::string kRecorderAnswer =
    "v=0\r\no=srs 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 41000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n"
    "m=audio 41002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n";

// The next message a socket gets that starts with `start`; empty after `ms` without one.
std::string Next(SipPeer& peer, const std::string& start, int ms = 3000) {
    for (;;) {
        std::string msg = peer.Receive(ms);
        if (msg.empty() || msg.rfind(start, 0) == 0) return msg;
    }
}

class LayerRecordingTest : public LayerFixture {
  protected:
    LayerRecordingTest() { factory_ = CoreServerFactoryForLayerSIP(); }
};

TEST_F(LayerRecordingTest, ASessionsRecordingLegReachesTheServerAndItsAnswerReachesTheSession) {
    ASSERT_TRUE(OnLayer([&] { return adapter_->OpenNetworkUDP("127.0.0.1", 0); }));
    int port = -1;
    adapter_->RunServerHook([&](CServerDispatcherSIP& d) { port = RealServerListenPortSIP(d, 0); });
    ASSERT_GT(port, 0);
    SipPeer phone, recorder;
    ASSERT_TRUE(phone.Connect(kTransportUDP, port));
    ASSERT_TRUE(recorder.Connect(kTransportUDP, port));
    ASSERT_TRUE(OnLayer([&] {
        return adapter_->AddLine("pbx", 0, "Agent", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1",
                                 phone.LocalPort(), "", 0, "3") &&
               adapter_->AddLine("srs", 0, "Recorder", "rec", "rec", "pw", "127.0.0.1", "127.0.0.1",
                                 recorder.LocalPort(), "", 0, "");
    }));

    const int32_t session = OnLayer([&] {
        return session_->DialCallSession("Caller", "100", "5550001", 1, "pbx", 30, "",
                                         Feature(kCallRootCallSIP));
    });
    ASSERT_NE(session, -1) << LogText();
    const std::string invite = Next(phone, "INVITE ");
    ASSERT_FALSE(invite.empty());
    const std::string contact =
        "Contact: <sip:phone@127.0.0.1:" + std::to_string(phone.LocalPort()) + ">\r\n";
    ASSERT_TRUE(phone.Send(ResponseTo(invite, 200, "OK", contact, kPhoneAnswer)));
    ASSERT_FALSE(Next(phone, "ACK ").empty());

    // The dialled leg is index 1 of its session.
    ASSERT_TRUE(OnLayer([&] { return session_->SetExtDataREC(session, 1, "<note>layer</note>"); }));
    ASSERT_TRUE(OnLayer([&] {
        return session_->ConnectToServerREC(session, 1, "Caller", "100", "5550100", 1, "srs", 30);
    })) << LogText();
    const std::string offer = Next(recorder, "INVITE sip:5550100@");
    ASSERT_FALSE(offer.empty());
    EXPECT_EQ(HeaderOf(offer, "Require"), "siprec");
    EXPECT_NE(offer.find("<note>layer</note>"), std::string::npos) << offer;
    const std::string srsContact =
        "Contact: <sip:srs@127.0.0.1:" + std::to_string(recorder.LocalPort()) + ">\r\n";
    ASSERT_TRUE(recorder.Send(ResponseTo(offer, 180, "Ringing", srsContact)));
    ASSERT_TRUE(recorder.Send(ResponseTo(offer, 200, "OK", srsContact, kRecorderAnswer)));
    ASSERT_FALSE(Next(recorder, "ACK ").empty());
    ASSERT_TRUE(log_.WaitFor([](const auto& records) {
        for (const auto& r : records)
            if (r.hook == "OnServerConnectedREC") return true;
        return false;
    })) << LogText();
    const std::string s = std::to_string(session);
    EXPECT_EQ(Hooks("OnServerConnectingREC"),
              std::vector<std::string>{"call 8 OnServerConnectingREC [" + s + ",1,180,\"Ringing\"]"})
        << LogText();
    EXPECT_EQ(Hooks("OnServerConnectedREC"),
              std::vector<std::string>{"call 8 OnServerConnectedREC [" + s + ",1]"});

    // The recorded leg closes: its recording leg ends with it.
    ASSERT_TRUE(OnLayer([&] { return session_->CloseCallSession(session, 1, 8); }));
    const std::string bye = Next(recorder, "BYE ");
    ASSERT_FALSE(bye.empty());
    EXPECT_EQ(HeaderOf(bye, "Content-Disposition"), "recording-session");
    ASSERT_TRUE(recorder.Send(ResponseTo(bye, 200, "OK")));
}

}  // namespace
}  // namespace siplayertest
