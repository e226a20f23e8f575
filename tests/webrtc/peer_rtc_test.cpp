// Live peers against a loopback HTTPS responder that answers every call set-up at once
// with a usable SDP answer: the port ring as the peers take and bind their ports, and the
// placement of answered peers on the WebRTC media threads. No service ever talks back, so
// the peers stay answered until they are closed.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/webrtc/engine_test_util.h"
#include "tests/webrtc/https_responder.h"
#include "webrtc/openai_rest.h"
#include "webrtc/peer_rtc.h"
#include "webrtc/session_html.h"

namespace {

using namespace KezTestEngine;
using E = CKezServerMainOpenAI;

// A UDP socket on 127.0.0.1 (port 0: any), or -1 when the port is taken.
int BindUdp(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int PortOf(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// An even port with the next `count` ports free on loopback (UDP), drawn at random.
int FreeEvenRange(int count) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int base = 20000 + 2 * static_cast<int>(rng() % 10000);
        bool free = true;
        for (int p = base; p < base + count && free; ++p) {
            const int fd = BindUdp(p);
            free = fd >= 0;
            if (fd >= 0) close(fd);
        }
        if (free) return base;
    }
    return -1;
}

std::string Answer(int candidatePort) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=rtpmap:111 opus/48000/2\r\n"
           "a=ice-ufrag:Srv1\r\na=ice-pwd:service-password-of-22\r\n"
           "a=candidate:1 1 udp 2130706431 127.0.0.1 " +
           std::to_string(candidatePort) +
           " typ host\r\n"
           "a=fingerprint:sha-256 "
           "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:"
           "F9\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n";
}

class LivePeers : public ::testing::Test {
  public:
    void SetUp() override {
        sink = BindUdp(0);
        ASSERT_GE(sink, 0);
        pem = KezTestHttps::SelfSignedPair("IP:127.0.0.1,DNS:localhost");
        caFile = KezTestHttps::WriteTempFile("peer_ca.pem", KezTestHttps::CertificateOf(pem));
        const std::string answer = Answer(PortOf(sink));
        handler = [this, answer](const KezTestHttps::Request& r) {
            if (r.target.find("/hangup") != std::string::npos) return KezTestHttps::Answer(200, "OK", "{}");
            const int n = ++calls;
            return KezTestHttps::Answer(201, "Created", answer,
                                        {{"Location", "/v1/realtime/calls/rtc_" + std::to_string(n)},
                                         {"Content-Type", "application/sdp"}});
        };
        ASSERT_TRUE(server.Start(pem, handler));
        setenv(KezOpenHtml::kBaseUrlVariableOpenAI, server.Url("/v1").c_str(), 1);
        setenv(KezOpenHtml::kCaFileVariableOpenAI, caFile.c_str(), 1);
        // No service answers the checks: the set-up must not give up during the test.
        LivePeerFactoryOpenAI().SetSetupTimeoutMs(600000);
    }
    void TearDown() override {
        hub.reset();
        server.Stop();
        LivePeerFactoryOpenAI().SetSetupTimeoutMs(CPeerFactoryRTC::kSetupTimeoutMs);
        unsetenv(KezOpenHtml::kBaseUrlVariableOpenAI);
        unsetenv(KezOpenHtml::kCaFileVariableOpenAI);
        std::remove(caFile.c_str());
        if (sink >= 0) close(sink);
    }

    void StartHub(uint32_t mediaThreads = 0) {
        hub = std::make_unique<EngineHub>(DefaultEngineSeamsOpenAI(), false);
        hub->engine->SetRetireTimerMs(200);
        hub->engine->SetMediaThreadLimit(mediaThreads);
        ASSERT_TRUE(hub->Start());
    }
    bool Start(uint64_t id) {
        return hub->Post<&E::StartSession>(id, ("pipe-" + std::to_string(id)).c_str(), "sk-test", u"Hi", "",
                                           "", 1.0, "2") == 1;
    }
    int PortOfSession(uint64_t id) {
        int port = -2;
        hub->engine->OnEngine([&](TestEngine& e) {
            if (CPeerRecordOpenAI* p = e.GetEngineState()->pool.FindPeer(id)) port = p->localPort;
        });
        return port;
    }
    std::vector<uint16_t> FreePorts() {
        std::vector<uint16_t> out;
        hub->engine->OnEngine([&](TestEngine& e) { out = e.GetEngineState()->pool.PortRing().FreePorts(); });
        return out;
    }
    int Count(const std::string& prefix) {
        int n = 0;
        for (const std::string& l : hub->lib.log.Lines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    int Hangups() {
        int n = 0;
        for (const auto& r : server.Requests()) n += r.target.find("/hangup") != std::string::npos;
        return n;
    }
    std::vector<int32_t> MediaThreadCounts() {
        std::vector<int32_t> out;
        hub->engine->OnEngine([&](TestEngine& e) {
            for (CMediaThread* t : e.GetEngineState()->mediaThreads.Threads())
                out.push_back(t->GetPeerCount());
        });
        return out;
    }
    bool AllFreed() {
        return KezTest::Eventually(
            [&] {
                uint32_t live = 1;
                int32_t retired = 1;
                hub->engine->OnEngine([&](TestEngine& e) {
                    live = e.GetEngineState()->pool.GetPeerCount();
                    retired = e.GetEngineState()->pool.GetRetiredCount();
                });
                return live == 0 && retired == 0;
            },
            20000);
    }

    int sink = -1;
    std::string pem;
    KezTestHttps::Responder::Handler handler;
    std::string caFile;
    KezTestHttps::Responder server;
    std::atomic<int> calls{0};
    std::unique_ptr<EngineHub> hub;
};

// The ring of 4 ports holds its two even ones: a third session finds no port and starts
// nothing. A start port makes sessions take ports upward, wrapping to the lowest; a port
// that cannot be bound goes to the end of the ring and the next one is taken at once.
TEST_F(LivePeers, SessionsTakeTheirPortsFromTheRing) {
    StartHub();
    for (int attempt = 0;; ++attempt) {
        const int p = FreeEvenRange(6);
        ASSERT_GT(p, 0);
        SCOPED_TRACE("ports from " + std::to_string(p));
        hub->Post<&E::SetListenPortRangeRTP>(p, p + 3);
        hub->Post<&E::SetNetworkMediaRTP>("127.0.0.1", -1);
        ASSERT_TRUE(Start(1));
        ASSERT_TRUE(Start(2));
        EXPECT_FALSE(Start(3));
        EXPECT_EQ(PortOfSession(3), -1);
        const std::vector<int> taken = {PortOfSession(1), PortOfSession(2)};
        for (uint64_t id : {1, 2, 3}) hub->Post<&E::CloseSession>(id);
        // Another program may have taken a port of the range meanwhile: try elsewhere.
        if ((taken != std::vector<int>{p, p + 2} && taken != std::vector<int>{p + 2, p}) && attempt < 3)
            continue;
        EXPECT_TRUE(taken == (std::vector<int>{p, p + 2}) || taken == (std::vector<int>{p + 2, p}));
        EXPECT_TRUE(KezTest::Eventually(
            [&] { return Count("Connecting 1") == 1 && Count("Connecting 2") == 1; }, 10000));
        EXPECT_EQ(Count("Connecting 3"), 0);
        EXPECT_EQ(hub->Post<&E::StartSession>(1, "pipe", "sk", u"", "", "", 1.0, "2"), 1u)
            << "a closed session starts anew";
        hub->Post<&E::CloseSession>(1);

        hub->Post<&E::SetListenPortRangeRTP>(p, p + 5);
        hub->Post<&E::SetNetworkMediaRTP>("127.0.0.1", p + 2);
        for (uint64_t id : {11, 12, 13}) ASSERT_TRUE(Start(id));
        const std::vector<int> upward = {PortOfSession(11), PortOfSession(12), PortOfSession(13)};
        for (uint64_t id : {11, 12, 13}) hub->Post<&E::CloseSession>(id);
        if (upward != std::vector<int>{p + 2, p + 4, p} && attempt < 3) continue;
        EXPECT_EQ(upward, (std::vector<int>{p + 2, p + 4, p}));

        hub->Post<&E::SetNetworkMediaRTP>("127.0.0.1", p);
        const int blocker = BindUdp(p);
        ASSERT_GE(blocker, 0);
        ASSERT_TRUE(Start(21));
        const int port = PortOfSession(21);
        const std::vector<uint16_t> ring = FreePorts();
        hub->Post<&E::CloseSession>(21);
        close(blocker);
        if (port != p + 2 && attempt < 3) continue;
        EXPECT_EQ(port, p + 2);
        EXPECT_EQ(ring, (std::vector<uint16_t>{static_cast<uint16_t>(p + 4), static_cast<uint16_t>(p)}));
        break;
    }
    EXPECT_TRUE(AllFreed());
}

// Answered peers go to the first media thread while it carries at most 200: with one
// thread allowed it takes them all, 202 of them; with two, the 202nd starts the second.
// Closing gives the threads back their counts, and every answered call is hung up.
TEST_F(LivePeers, AnsweredPeersArePlacedByTheirThreadsCounts) {
    struct Case {
        uint32_t limit;
        std::vector<int32_t> counts;  // newest thread first
    };
    const Case cases[] = {{1, {202}}, {2, {1, 201}}};
    for (const Case& c : cases) {
        SCOPED_TRACE("media threads allowed: " + std::to_string(c.limit));
        StartHub(c.limit);
        constexpr uint64_t kPeers = 202;
        const int hangupsBefore = Hangups();
        // Whatever order the answers come in, each one sees the counts its placement left.
        for (uint64_t id = 1; id <= kPeers; ++id) ASSERT_TRUE(Start(id)) << id;
        EXPECT_FALSE(Start(7)) << "a started session started again";
        ASSERT_TRUE(KezTest::Eventually([&] { return Count("Trying ") == static_cast<int>(kPeers); }, 60000))
            << Count("Trying ") << " answered";
        EXPECT_EQ(MediaThreadCounts(), c.counts);
        EXPECT_EQ(Count("Failed "), 0);
        // The threads carry the system's name for them.
        int named = 0;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            named += name == "xMediaThread";
        }
        EXPECT_EQ(named, static_cast<int>(c.counts.size()));
        for (uint64_t id = 1; id <= kPeers; ++id) hub->Post<&E::CloseSession>(id);
        for (int32_t n : MediaThreadCounts()) EXPECT_EQ(n, 0);
        EXPECT_TRUE(AllFreed());
        EXPECT_TRUE(KezTest::Eventually([&] { return Hangups() - hangupsBefore == static_cast<int>(kPeers); },
                                        30000));
        hub.reset();
        server.Stop();
        calls = 0;
        ASSERT_TRUE(server.Start(pem, handler));
        setenv(KezOpenHtml::kBaseUrlVariableOpenAI, server.Url("/v1").c_str(), 1);
    }
}

// The offer advertises the route when there is one, the listen address otherwise.
TEST_F(LivePeers, TheOfferAdvertisesTheRouteElseTheListenAddress) {
    StartHub();
    hub->Post<&E::SetNetworkMediaRTP>("127.0.0.1", -1);
    ASSERT_TRUE(Start(1));
    hub->Post<&E::AddNetworkRouteRTP>("192.0.2.7");
    ASSERT_TRUE(Start(2));
    ASSERT_TRUE(KezTest::Eventually([&] { return server.RequestCount() >= 2; }, 10000));
    std::vector<std::string> addresses;
    for (const auto& r : server.Requests()) {
        const std::size_t at = r.body.find("a=candidate:0 1 UDP 2128609535 ");
        if (at == std::string::npos) continue;
        const std::size_t from = at + std::strlen("a=candidate:0 1 UDP 2128609535 ");
        addresses.push_back(r.body.substr(from, r.body.find(' ', from) - from));
    }
    // The two set-ups travel on connections of their own, in either order.
    std::sort(addresses.begin(), addresses.end());
    EXPECT_EQ(addresses, (std::vector<std::string>{"127.0.0.1", "192.0.2.7"}));
    for (uint64_t id : {1, 2}) hub->Post<&E::CloseSession>(id);
    EXPECT_TRUE(AllFreed());
}

}  // namespace
