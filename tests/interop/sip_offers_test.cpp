// SDP offers of real phones, captured by the test: baresip and sipp are pointed at a
// loopback UDP socket the test owns, and the body of the first INVITE they send is read
// with our SDP reader.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "baresip_config.h"
#include "child_process.h"
#include "sip/message/session_sdp.h"

namespace {

// Captures the INVITE a phone sends to a UDP socket that never replies, and checks what CParserSDP
// reads from its body. A capture function starts the program with the sink's port as its target,
// polls Receive in short slices and returns the raw message; Body then cuts off the headers and
// ReadOffer gathers codecs, crypto and port into a Read. The sink has to exist before the phone
// starts and outlives the retries, so every attempt calls the same port. The baresip test also
// builds an answer from the captured crypto and codecs.
const char kKey[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

class UdpSink {
  public:
    UdpSink() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~UdpSink() {
        if (fd_ >= 0) close(fd_);
    }
    int Port() const { return port_; }
    // The first datagram within the time, or empty.
    std::string Receive(int ms) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return "";
        // Larger than the biggest UDP payload over IPv4, 65507 bytes, so a datagram is never cut
        // short.
        char buf[65536];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A port free right now for both UDP and TCP (a phone may open both on its SIP port).
int FreeUdpPort() {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The probe holds the UDP port while TCP is tried on the same number. Both are released on
        // return, so the port is only likely to be free when the phone binds it.
        UdpSink probe;
        const int port = probe.Port();
        const int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool free = tcp >= 0 && bind(tcp, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (tcp >= 0) close(tcp);
        if (free) return port;
    }
    return 0;
}

std::string TempDir() {
    char path[] = "/tmp/kez-offers-XXXXXX";
    return mkdtemp(path) ? path : "";
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

std::string Body(const std::string& message) {
    const size_t at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

struct Read {
    // One digit for each codec read, in the order of the offer. Payload types 18 8 111 in the sipp
    // scenario below read as 427: G729 is 4, PCMA is 2 and that Opus is 7. Telephone-event is kept
    // apart in the next field.
    std::string digits;
    int telephoneEvent = -1;
    bool crypto = false;
    std::string key;
    int tag = 0;
    int port = -1;
};

Read ReadOffer(const std::string& body) {
    Read r;
    CParserSDP parser;
    // EXPECT rather than ASSERT, which gtest allows only in functions returning void; after a
    // failed parse the rest still runs.
    EXPECT_TRUE(parser.Parse(body.c_str())) << body;
    CCodecListSIP codecs;
    parser.GetAudioCodecs(0, codecs, r.telephoneEvent);
    CSysStringA d;
    codecs.GetDigits(d);
    r.digits = d.GetText();
    CCryptoMediaSIP crypto;
    r.crypto = parser.GetAudioCrypto(0, crypto);
    r.key = crypto.GetRemoteKey().GetText();
    r.tag = crypto.GetAnswerTag();
    parser.GetAudioPort(0, r.port);
    return r;
}

std::string CaptureBaresip(const std::string& mediaenc) {
    if (!interop::ProgramExists("baresip")) {
        ADD_FAILURE() << "baresip is not installed (scripts/bootstrap installs it)";
        return "";
    }
    const std::string dir = TempDir();
    WriteFile(dir + "/accounts",
              "<sip:caller@127.0.0.1>;regint=0" + (mediaenc.empty() ? "" : ";mediaenc=" + mediaenc) + "\n");
    UdpSink sink;
    std::string invite, output;
    // Another test may take the phone's port between our probe and its bind: try again.
    for (int attempt = 0; attempt < 3 && invite.empty(); ++attempt) {
        WriteFile(dir + "/config", interop::BaresipConfig(interop::FreeBaresipPort()));
        interop::ChildProcess phone({"baresip", "-4", "-f", dir, "-e",
                                     "/dial sip:agent@127.0.0.1:" + std::to_string(sink.Port()), "-t", "10"},
                                    dir + "/baresip.log");
        for (int waited = 0; waited < 10000 && invite.empty(); waited += 200) {
            invite = sink.Receive(200);
            // WaitExit(0) only asks whether the phone has ended. If so, the rest of the 10 s is
            // skipped and the next attempt starts with a new port in the config.
            if (invite.empty() && phone.WaitExit(0)) break;
        }
        phone.Kill();
        output = phone.Output();
    }
    // With position 0, rfind tests the start of the text. An empty capture gives npos, so a phone
    // that never called fails here with its log.
    EXPECT_EQ(invite.rfind("INVITE ", 0), 0u) << output;
    std::system(("rm -rf " + dir).c_str());
    return invite;
}

TEST(CapturedOffers, BaresipPlainAndSdes) {
    const std::string plain = Body(CaptureBaresip(""));
    const Read p = ReadOffer(plain);
    // baresip lists PCMU, PCMA, G722, Opus (dynamic) and GSM in that order.
    EXPECT_EQ(p.digits, "32590") << plain;
    EXPECT_EQ(p.telephoneEvent, 101);
    EXPECT_FALSE(p.crypto);
    EXPECT_GT(p.port, 0);

    const std::string secure = Body(CaptureBaresip("srtp-mand"));
    const Read s = ReadOffer(secure);
    EXPECT_EQ(s.digits, "32590");
    EXPECT_TRUE(s.crypto) << secure;
    // AES_CM_128_HMAC_SHA1_80 takes a 16-byte key and a 14-byte salt; these 30 bytes make 40
    // base64 characters without padding.
    EXPECT_EQ(s.key.size(), 40u);
    EXPECT_NE(secure.find("inline:" + s.key), std::string::npos);
    EXPECT_NE(secure.find("RTP/SAVP"), std::string::npos);

    // Our answer to it: one crypto line under the tag of the line we took.
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(secure.c_str()));
    CCryptoMediaSIP remote;
    ASSERT_TRUE(parser.GetAudioCrypto(0, remote));
    CCryptoMediaSIP local;
    local.CopyRemote(remote);
    local.CopyLocal(CCryptoMediaSIP());
    CCodecListSIP mine;
    mine.SetDigits("8532");
    CCodecListSIP theirs;
    int te = -1;
    parser.GetAudioCodecs(0, theirs, te);
    // The match keeps the common codecs in the phone's order, not ours: 8532 against 32590 gives
    // 3259. GSM, the 0, drops out because we lack it, and Opus, 8 in our list, takes the phone's
    // form 9.
    mine.MatchRemote(theirs);
    CSysStringA digits;
    mine.GetDigits(digits);
    EXPECT_STREQ(digits.GetText(), "3259");
    CSessionSDP session;
    CCryptoMediaSIP video;
    CSysStringA answer;
    ASSERT_TRUE(session.BuildCallSDP("agent", "sendrecv", "", "127.0.0.1", "127.0.0.1", 40000, -1, mine,
                                     CVideoCodecSDP(), local, video, answer));
    const std::string a = answer.GetText();
    // The digits 3, 2, 5 and 9 become payload types 0, 8, 9 and 107, followed by 101 for
    // telephone-event.
    EXPECT_NE(a.find("m=audio 40000 RTP/SAVP 0 8 9 107 101\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("a=crypto:" + std::to_string(s.tag) + " AES_CM_128_HMAC_SHA1_80 inline:"),
              std::string::npos);
}

std::string CaptureSipp(const std::string& scenario) {
    if (!interop::ProgramExists("sipp")) {
        ADD_FAILURE() << "sipp is not installed (scripts/bootstrap installs sip-tester)";
        return "";
    }
    const std::string dir = TempDir();
    UdpSink sink;
    std::string invite, log;
    // sipp binds ports chosen just before; a test running beside this one may take one
    // first, and then sipp is run again on others.
    for (int attempt = 0; attempt < 5 && invite.empty(); ++attempt) {
        std::vector<std::string> argv = {"sipp",     "127.0.0.1:" + std::to_string(sink.Port()),
                                         "-m",       "1",
                                         "-i",       "127.0.0.1",
                                         "-p",       std::to_string(FreeUdpPort()),
                                         "-mp",      std::to_string(FreeUdpPort()),
                                         "-nostdin", "-timeout",
                                         "10s"};
        if (scenario.empty()) {
            argv.insert(argv.begin() + 1, {"-sn", "uac"});
        } else {
            WriteFile(dir + "/offer.xml", scenario);
            argv.insert(argv.begin() + 1, {"-sf", dir + "/offer.xml"});
        }
        interop::ChildProcess tester(argv, dir + "/sipp.log");
        bool portTaken = false;
        for (int waited = 0; waited < 10000 && invite.empty() && !portTaken; waited += 100) {
            invite = sink.Receive(100);
            // The output is searched only when nothing has arrived and sipp has ended, so a
            // running sipp keeps its full 10 s.
            portTaken = invite.empty() && !tester.Running() && interop::TakenPortSaid(tester.Output());
        }
        tester.Kill();
        log = tester.Output();
        // Only a taken port is worth another run. A sipp that had its ports and still sent nothing
        // leaves the loop here and fails the check below with its log.
        if (!portTaken) break;
    }
    EXPECT_EQ(invite.rfind("INVITE ", 0), 0u) << log;
    std::system(("rm -rf " + dir).c_str());
    return invite;
}

TEST(CapturedOffers, SippDefaultAndSdesScenario) {
    const Read d = ReadOffer(Body(CaptureSipp("")));
    EXPECT_EQ(d.digits, "3");
    EXPECT_FALSE(d.crypto);

    const std::string scenario = std::string(R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="sdes offer">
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
      a=sendonly
      m=audio [media_port] RTP/SAVP 18 8 111 101
      a=rtpmap:18 G729/8000
      a=rtpmap:8 PCMA/8000
      a=rtpmap:101 telephone-event/8000
      a=rtpmap:111 opus/48000/2
      a=fmtp:111 maxplaybackrate=16000;useinbandfec=1
      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:)") +
                                 kKey + R"(|2^20|1:4
      a=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:)" +
                                 kKey + R"(|2^31
    ]]>
  </send>
  <pause milliseconds="3000"/>
</scenario>
)";
    const std::string body = Body(CaptureSipp(scenario));
    const Read s = ReadOffer(body);
    // Payload type 101 is missing from the digits because it goes to telephoneEvent. Opus reads as
    // 7 here, with maxplaybackrate=16000 in its fmtp line, while baresip's reads as 9.
    EXPECT_EQ(s.digits, "427") << body;
    EXPECT_EQ(s.telephoneEvent, 101);
    EXPECT_TRUE(s.crypto);
    // The key ends at the first bar, so the lifetime 2^31 is not part of it. Both crypto lines
    // carry the same key, which is why only the tag shows which line was taken.
    EXPECT_EQ(s.key, kKey);
    EXPECT_EQ(s.tag, 2);  // the MKI line is passed over
    // ReadOffer keeps its parser to itself, so the direction needs a second parse of the same
    // body.
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(body.c_str()));
    EXPECT_TRUE(parser.IsSendOnly());  // from the session level
}

}  // namespace
