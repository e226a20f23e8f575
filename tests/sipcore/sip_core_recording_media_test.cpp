// A recording leg with the media engine the core is built with: the caller's RTP to the
// recorded call reaches the recording server on the stream the leg's answer gave the
// caller's side, and the leg itself never asks the server for anything back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/media/rtp_test_peer.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/call_peer_fixture.h"

namespace sipcoretest {
namespace {

// The audio port of the first m= line of a message's SDP, -1 when none.
int AudioPortOf(const std::string& msg) {
    const std::size_t at = msg.find("m=audio ");
    return at == std::string::npos ? -1 : std::atoi(msg.c_str() + at + 8);
}

std::string Answer(const std::string& owner, int port, const std::string& direction) {
    return "v=0\r\no=" + owner + " 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " +
           std::to_string(port) + " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=" + direction + "\r\n";
}

TEST(RecordingMedia, TheCallersAudioReachesTheRecordingServersStreamForTheCaller) {
    ServerCore core(DefaultServerFactorySIP());
    ASSERT_TRUE(core.Start());
    const int port = core.Open(kTransportUDP);
    ASSERT_GT(port, 0);
    ASSERT_TRUE(core.OnServer([](CMainServerSIP& s) {
        s.SetIncomingAccountHook([](const CMsgSIP&, CCallAccountSIP& account) {
            account.kind = CCallAccountSIP::kLine;
            account.lineId = 1;
            return true;
        });
    }));
    SipPeer caller, recorder;
    ASSERT_TRUE(caller.Connect(kTransportUDP, port));
    ASSERT_TRUE(recorder.Connect(kTransportUDP, port));
    rtptest::UdpPeer callerMedia, agentSide, callerSide;
    ASSERT_TRUE(callerMedia.Ok() && agentSide.Ok() && callerSide.Ok());
    bool ok = false;
    core.OnOwner([&](CLoggingOwnerSIP& c) {
        ok = c.AddLine(5, 0, "Recorder", "agent", "agent", "pw", "127.0.0.1", "127.0.0.1",
                       recorder.LocalPort(), "", 0);
    });
    ASSERT_TRUE(ok);

    // The recorded call: the caller's INVITE, answered with PCMU, acknowledged.
    const std::string offer = Answer("phone", callerMedia.Port(), "sendrecv");
    ASSERT_TRUE(
        caller.Send(RequestText("INVITE", "media1", 1, "UDP",
                                "Contact: <sip:phone@127.0.0.1:" + std::to_string(caller.LocalPort()) +
                                    ">\r\nContent-Type: application/sdp\r\n",
                                "<sip:agent@127.0.0.1>", offer)));
    ASSERT_TRUE(core.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallLine") == 1; }));
    const auto main = static_cast<int32_t>(core.log.Named("OnIncomingCallLine")[0].args[0].number);
    core.OnOwner([&](CLoggingOwnerSIP& c) { ok = c.AcceptCall(main, "3", 0, ""); });
    ASSERT_TRUE(ok) << core.log.Text();
    std::string ok200;
    for (std::string msg = caller.Receive(); !msg.empty() && ok200.empty(); msg = caller.Receive())
        if (StatusOf(msg) == 200) ok200 = msg;
    ASSERT_FALSE(ok200.empty());
    const int callPort = AudioPortOf(ok200);
    ASSERT_GT(callPort, 0);
    ASSERT_TRUE(caller.Send(RequestText("ACK", "media1", 1, "UDP", "",
                                        "<sip:agent@127.0.0.1>;tag=" + TagOf(HeaderOf(ok200, "To")))));
    ASSERT_TRUE(core.log.WaitFor([](const auto& r) { return Named(r, "OnIncomingCallConnected") == 1; }));

    // The leg, answered with a stream for each party.
    core.OnOwner([&](CLoggingOwnerSIP& c) {
        ok = c.ConnectToServerRECLine(main, 5, "Caller", "100", "Recorder", "agent", "agent", "5550100", "3",
                                      30);
    });
    ASSERT_TRUE(ok);
    std::string invite;
    for (std::string msg = recorder.Receive(); !msg.empty() && invite.empty(); msg = recorder.Receive())
        if (msg.rfind("INVITE ", 0) == 0) invite = msg;
    ASSERT_FALSE(invite.empty());
    const std::string answer = Answer("srs", agentSide.Port(), "recvonly") + "m=audio " +
                               std::to_string(callerSide.Port()) +
                               " RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=recvonly\r\n";
    ASSERT_TRUE(recorder.Send(
        ResponseTo(invite, 200, "OK",
                   "Contact: <sip:srs@127.0.0.1:" + std::to_string(recorder.LocalPort()) + ">\r\n", answer)));
    ASSERT_TRUE(core.log.WaitFor([](const auto& r) { return Named(r, "OnServerConnectedREC") == 1; }));

    // The caller speaks; what it says is forked to the caller's stream of the recording.
    const rtptest::Bytes voice(160, 0x55);
    std::vector<rtptest::Bytes> heard;
    // Paced as a phone would, for as long as a loaded machine may need to pass them on.
    for (uint16_t i = 0; i < 250 && heard.size() < 5; ++i) {
        callerMedia.SendTo(
            rtptest::MakePacket(0, static_cast<uint16_t>(100 + i), 160u * i, 0xCA11, i == 0, voice),
            callerMedia.Ip(), callPort);
        rtptest::Bytes got;
        while (callerSide.ReceiveOne(got, 20)) heard.push_back(got);
    }
    ASSERT_GE(heard.size(), 5u) << "the recording server heard nothing of the caller";
    for (const auto& p : heard) {
        EXPECT_EQ(rtptest::PayloadType(p), 0);
        EXPECT_EQ(rtptest::Bytes(p.begin() + 12, p.end()), voice);
    }
    core.OnOwner([&](CLoggingOwnerSIP& c) { c.CloseCall(main); });
}

}  // namespace
}  // namespace sipcoretest
