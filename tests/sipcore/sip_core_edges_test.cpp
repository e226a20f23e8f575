// What the open network meets first, over real sockets: the server object's transport
// and routing table against a table of edge cases, the diagnostic switches, closing one
// transport while another carries on, and the received texts it keeps in flight.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/net/loop_thread.h"
#include "tests/sipcore/server_fixture.h"

namespace sipcoretest {
namespace {

class EdgeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(core_.Start());
        udpPort_ = core_.Open(kTransportUDP);
        tcpPort_ = core_.Open(kTransportTCP);
        ASSERT_GT(udpPort_, 0);
        ASSERT_GT(tcpPort_, 0);
    }
    void TearDown() override {
        if (HasFailure()) std::cout << "callbacks:\n" << core_.log.Text();
    }
    // Sends `text` from a fresh peer and gives back the first answer (empty: none in
    // `ms`).
    std::string Exchange(int transport, const std::string& text, int ms = 1500) {
        SipPeer peer;
        EXPECT_TRUE(peer.Connect(transport, transport == kTransportUDP ? udpPort_ : tcpPort_));
        EXPECT_TRUE(peer.Send(text));
        return peer.Receive(ms);
    }
    // Waits until the server thread has routed `count` messages in all.
    bool Routed(uint64_t count) {
        return KezTest::Eventually([&] {
            uint64_t routed = 0;
            core_.OnServer([&](CMainServerSIP& s) { routed = s.RoutedCount(); });
            return routed >= count;
        });
    }

    ServerCore core_;
    int udpPort_ = -1, tcpPort_ = -1;
};

TEST_F(EdgeTest, OptionsIsAnsweredWithTheListenersContactOverBothTransports) {
    for (int transport : {kTransportUDP, kTransportTCP}) {
        const std::string name = transport == kTransportUDP ? "UDP" : "TCP";
        const int port = transport == kTransportUDP ? udpPort_ : tcpPort_;
        const std::string answer = Exchange(transport, RequestText("OPTIONS", "opt" + name, 1, name));
        ASSERT_EQ(StatusOf(answer), 200) << answer;
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(c));
        EXPECT_EQ(HeaderOf(answer, "Contact"),
                  "<sip:127.0.0.1:" + std::to_string(port) + ";transport=" + lower + ">");
        EXPECT_NE(HeaderOf(answer, "To").find(";tag="), std::string::npos) << "our tag on the To";
        EXPECT_EQ(HeaderOf(answer, "CSeq"), "1 OPTIONS");
        EXPECT_EQ(HeaderOf(answer, "Call-ID"), "opt" + name);
        EXPECT_NE(HeaderOf(answer, "Via").find("received=127.0.0.1"), std::string::npos);
        EXPECT_EQ(HeaderOf(answer, "User-Agent"), "KezDeridAdedED/v2.6.0.2");
    }
}

// One case of the table: what a peer sends, and the answer it gets before the OPTIONS
// that follows it on the same socket (0: none).
struct EdgeRow {
    const char* name;
    int transport;
    std::string text;
    int status;
    const char* reason = nullptr;
    bool parsed = true;  // reaches the parser (and so the received-text trace)
};

std::string Req(const char* method, const char* id, int transport, const std::string& extra = "") {
    return RequestText(method, id, 1, transport == kTransportUDP ? "UDP" : "TCP", extra);
}

TEST_F(EdgeTest, EachCaseGetsItsAnswerOrNoneAndNothingElseChanges) {
    const std::vector<EdgeRow> rows = {
        {"a datagram of 8 bytes", kTransportUDP, "OPTIONS ", 0, nullptr, false},
        {"a datagram of 9 bytes", kTransportUDP, "OPTIONS s", 0},
        {"a keep-alive on TCP", kTransportTCP, "\r\n\r\n", 0, nullptr, false},
        {"unparsable text", kTransportUDP, "this is no SIP message at all\r\n\r\n", 0},
        {"unparsable text on TCP", kTransportTCP, "GARBAGE\r\nContent-Length: 0\r\n\r\n", 0},
        {"lower-case invite (no caller we serve)", kTransportUDP, Req("invite", "lc", kTransportUDP), 0},
        {"an unknown method", kTransportUDP, Req("FOO", "foo", kTransportUDP), 405, "Method Not Allowed"},
        {"an unknown method on TCP", kTransportTCP, Req("FOO", "foot", kTransportTCP), 405},
        {"SUBSCRIBE with another Event", kTransportUDP,
         Req("SUBSCRIBE", "sub", kTransportUDP, "Event: dialog\r\n"), 0},
        {"BYE of an unknown Call-ID", kTransportUDP, Req("BYE", "bye", kTransportUDP), 0},
        {"ACK of an unknown Call-ID", kTransportUDP, Req("ACK", "ack", kTransportUDP), 0},
        {"CANCEL of an unknown Call-ID", kTransportUDP, Req("CANCEL", "can", kTransportUDP), 0},
        {"REFER of an unknown Call-ID", kTransportUDP, Req("REFER", "ref", kTransportUDP), 0},
        {"PRACK of an unknown Call-ID", kTransportUDP, Req("PRACK", "pra", kTransportUDP), 0},
        {"PUBLISH vq-rtcpxr", kTransportUDP, Req("PUBLISH", "pub", kTransportUDP, "Event: vq-rtcpxr\r\n"), 0},
        {"PUBLISH of another package", kTransportUDP,
         Req("PUBLISH", "pub2", kTransportUDP, "Event: presence\r\n"), 405},
        {"UPDATE outside a call", kTransportUDP, Req("UPDATE", "upd", kTransportUDP), 200},
        {"INFO outside a call", kTransportUDP, Req("INFO", "inf", kTransportUDP), 200},
        {"NOTIFY outside a call", kTransportUDP, Req("NOTIFY", "not", kTransportUDP, "Event: check-sync\r\n"),
         200},
        {"a response nothing waits for", kTransportUDP,
         "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKx\r\nFrom: <sip:a@b>;tag=1\r\n"
         "To: <sip:c@d>;tag=2\r\nCall-ID: resp\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n",
         0},
        {"another SIP version", kTransportUDP,
         "OPTIONS sip:agent@127.0.0.1 SIP/3.0\r\nVia: SIP/3.0/UDP 127.0.0.1:5999;branch=z9hG4bKv\r\n"
         "Max-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: ver\r\n"
         "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         505},
        {"no Max-Forwards", kTransportUDP,
         "OPTIONS sip:agent@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5999;branch=z9hG4bKm\r\n"
         "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:b@127.0.0.1>\r\nCall-ID: mf\r\nCSeq: 1 OPTIONS\r\n"
         "Content-Length: 0\r\n\r\n",
         400, "Missing Max-Forwards Header"},
        {"no Via (nowhere to answer)", kTransportUDP,
         "OPTIONS sip:agent@127.0.0.1 SIP/2.0\r\nMax-Forwards: 70\r\nFrom: <sip:a@127.0.0.1>;tag=1\r\n"
         "To: <sip:b@127.0.0.1>\r\nCall-ID: nv\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n",
         0},
    };
    core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.EnableDiagnosticSIP(true, false)); });
    int n = 0;
    for (const EdgeRow& row : rows) {
        SCOPED_TRACE(row.name);
        SipPeer peer;
        ASSERT_TRUE(peer.Connect(row.transport, row.transport == kTransportUDP ? udpPort_ : tcpPort_));
        ASSERT_TRUE(peer.Send(row.text));
        // The server keeps the order of one peer's messages: whatever the case gets
        // arrives before the answer to this marker.
        const std::string marker = "mark" + std::to_string(++n);
        ASSERT_TRUE(peer.Send(Req("OPTIONS", marker.c_str(), row.transport)));
        std::string first = peer.Receive();
        if (row.status != 0) {
            EXPECT_EQ(StatusOf(first), row.status) << first;
            if (row.reason) {
                EXPECT_EQ(first.substr(12, first.find("\r\n") - 12), row.reason);
            }
            first = peer.Receive();
        }
        EXPECT_EQ(HeaderOf(first, "Call-ID"), marker) << "the case got an answer of its own:\n" << first;
        // The case's trace, if any, comes before the marker's.
        auto traces = [&](const std::vector<CallbackRecordSIP>& records, bool ofMarker) {
            std::size_t count = 0;
            for (const auto& r : records)
                if (r.name == "OnDiagnosticRecvSIP" &&
                    (r.args[0].text.find("Call-ID: " + marker) != std::string::npos) == ofMarker)
                    ++count;
            return count;
        };
        ASSERT_TRUE(core_.log.WaitFor([&](const auto& records) { return traces(records, true) == 1; }));
        const auto records = core_.log.Records();
        EXPECT_EQ(traces(records, false), row.parsed ? 1u : 0u);
        EXPECT_EQ(records.size(), traces(records, false) + 1) << "no case raises another event";
        core_.log.Clear();
    }
}

TEST_F(EdgeTest, WithAScanDomainALowerCaseInviteIsCheckedAsAnInvite) {
    core_.OnOwner([](CLoggingOwnerSIP& c) { ASSERT_TRUE(c.AttackDetectScanSIP("example.com")); });
    SipPeer peer;
    ASSERT_TRUE(peer.Connect(kTransportUDP, udpPort_));
    ASSERT_TRUE(peer.Send(Req("invite", "lc2", kTransportUDP)));
    ASSERT_TRUE(core_.log.WaitFor([](const auto& r) { return !r.empty(); }));
    const auto scans = core_.log.Named("OnAttackDetectedScanSIP");
    ASSERT_EQ(scans.size(), 1u);
    EXPECT_EQ(scans[0].args[0].text, "invite");
    EXPECT_EQ(scans[0].args[1].text, "127.0.0.1");
    EXPECT_EQ(scans[0].args[2].number, peer.LocalPort());
    EXPECT_EQ(scans[0].args[3].number, kTransportUDP);
}

// Each switch alone, with an SDES key in the body: received texts are traced before they
// are parsed, sent texts after they went out, and no key leaves the core.
TEST_F(EdgeTest, EachDiagnosticSwitchAloneTracesItsOwnDirectionWithKeysMasked) {
    const std::string key = "inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz";
    const std::string body = "v=0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 " + key + "\r\n";
    struct {
        bool received, sent;
    } cases[] = {{true, false}, {false, true}, {false, false}, {true, true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.sent));
        core_.log.Clear();
        core_.OnOwner([&](CLoggingOwnerSIP& o) { ASSERT_TRUE(o.EnableDiagnosticSIP(c.received, c.sent)); });
        const std::string id = "diag" + std::to_string(++n);
        SipPeer peer;
        ASSERT_TRUE(peer.Connect(kTransportUDP, udpPort_));
        ASSERT_TRUE(peer.Send(RequestText("OPTIONS", id, 1, "UDP", "Content-Type: application/sdp\r\n",
                                          "<sip:agent@127.0.0.1>", body)));
        ASSERT_EQ(StatusOf(peer.Receive()), 200);
        // The event of the sent copy follows the send; wait for what is due.
        const std::size_t due = (c.received ? 1 : 0) + (c.sent ? 1 : 0);
        EXPECT_TRUE(core_.log.WaitCount(due));
        const auto recv = core_.log.Named("OnDiagnosticRecvSIP");
        const auto sent = core_.log.Named("OnDiagnosticSendSIP");
        EXPECT_EQ(recv.size(), c.received ? 1u : 0u);
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        for (const auto& r : recv) {
            EXPECT_NE(r.args[0].text.find("Call-ID: " + id), std::string::npos);
            EXPECT_EQ(r.args[0].text.find(key), std::string::npos) << "the key was masked";
            EXPECT_NE(r.args[0].text.find("a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:"), std::string::npos);
            EXPECT_EQ(r.args[1].text, "127.0.0.1");
            EXPECT_EQ(r.args[2].number, peer.LocalPort());
        }
        for (const auto& s : sent) {
            EXPECT_EQ(s.args[0].text.rfind("SIP/2.0 200 OK", 0), 0u);
            EXPECT_EQ(s.args[2].number, peer.LocalPort());
        }
    }
}

// Closing one transport closes only its own socket: TCP carries on, the threads keep
// running (and are not restarted by the next open, so queued work is kept).
TEST_F(EdgeTest, ClosingUdpLeavesTcpServingAndOpeningKeepsTheThreads) {
    uint32_t thread = 0;
    core_.OnServer([&](CMainServerSIP& s) { thread = s.ReceiveThreadId(); });
    ASSERT_NE(thread, 0u);
    core_.OnOwner([](CLoggingOwnerSIP& c) { c.CloseNetwork(kTransportUDP); });
    EXPECT_EQ(StatusOf(Exchange(kTransportTCP, Req("OPTIONS", "after-close", kTransportTCP))), 200);
    EXPECT_EQ(Exchange(kTransportUDP, Req("OPTIONS", "closed", kTransportUDP), 300), "");

    const int again = core_.Open(kTransportUDP);
    ASSERT_GT(again, 0);
    udpPort_ = again;
    EXPECT_EQ(StatusOf(Exchange(kTransportUDP, Req("OPTIONS", "reopened", kTransportUDP))), 200);
    uint32_t after = 0;
    core_.OnServer([&](CMainServerSIP& s) { after = s.ReceiveThreadId(); });
    EXPECT_EQ(after, thread) << "an open never restarts running threads";

    // The last transport to close stops them; the next open starts them again.
    core_.OnOwner([](CLoggingOwnerSIP& c) {
        c.CloseNetwork(kTransportUDP);
        c.CloseNetwork(kTransportTCP);
    });
    bool running = true;
    core_.OnServer([&](CMainServerSIP& s) { running = s.AreThreadsRunning(); });
    EXPECT_FALSE(running);
    tcpPort_ = core_.Open(kTransportTCP);
    EXPECT_EQ(StatusOf(Exchange(kTransportTCP, Req("OPTIONS", "restarted", kTransportTCP))), 200);
}

// A flood faster than parsing: with the parser held, texts beyond the cap are dropped and
// counted, those within it are answered once it goes on, and nothing is left behind.
TEST_F(EdgeTest, ReceivedTextsInFlightAreCappedAndTheRestDroppedAndCounted) {
    constexpr uint32_t kCap = 8;
    constexpr int kSent = 100;
    std::atomic<bool> release{false};
    bool held = false;
    core_.OnServer([&](CMainServerSIP& s) {
        s.SetFlightLimit(kCap);
        held = s.PostToReceiveThread([&] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    });
    ASSERT_TRUE(held);
    SipPeer peer;
    ASSERT_TRUE(peer.Connect(kTransportUDP, udpPort_));
    for (int i = 0; i < kSent; ++i)
        ASSERT_TRUE(peer.Send(Req("OPTIONS", ("f" + std::to_string(i)).c_str(), 0)));
    ASSERT_TRUE(KezTest::Eventually([&] {
        uint64_t seen = 0;
        core_.OnServer([&](CMainServerSIP& s) { seen = s.DroppedReceived() + s.ReceivedInFlight(); });
        return seen == kSent;
    })) << "every datagram read while the parser is held";
    release = true;
    for (uint32_t i = 0; i < kCap; ++i) EXPECT_EQ(StatusOf(peer.Receive()), 200);
    EXPECT_EQ(peer.Receive(200), "") << "nothing beyond the cap is answered";
    uint64_t dropped = 0;
    uint32_t inFlight = 1, builds = 1;
    core_.OnServer([&](CMainServerSIP& s) {
        dropped = s.DroppedReceived();
        inFlight = s.ReceivedInFlight();
        builds = s.BuildsInFlight();
    });
    EXPECT_EQ(dropped, static_cast<uint64_t>(kSent - kCap));
    EXPECT_EQ(inFlight, 0u);
    EXPECT_EQ(builds, 0u);
}

// Peers that go away in the middle: half a message then a close, a request and a close
// before its answer; the server goes on serving others.
TEST_F(EdgeTest, PeersThatCloseMidExchangeLeaveTheServerServing) {
    {
        SipPeer half;
        ASSERT_TRUE(half.Connect(kTransportTCP, tcpPort_));
        const std::string text = Req("OPTIONS", "half", kTransportTCP);
        ASSERT_TRUE(half.Send(text.substr(0, text.size() / 2)));
    }
    for (int i = 0; i < 20; ++i) {
        SipPeer quick;
        ASSERT_TRUE(quick.Connect(kTransportTCP, tcpPort_));
        ASSERT_TRUE(quick.Send(Req("OPTIONS", ("gone" + std::to_string(i)).c_str(), kTransportTCP)));
    }
    EXPECT_EQ(StatusOf(Exchange(kTransportTCP, Req("OPTIONS", "still", kTransportTCP))), 200);
    EXPECT_EQ(StatusOf(Exchange(kTransportUDP, Req("OPTIONS", "still-udp", kTransportUDP))), 200);
}

}  // namespace
}  // namespace sipcoretest
