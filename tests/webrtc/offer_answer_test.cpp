// The AI peer's SDP offer, byte for byte, and what it takes from answers (accepted and
// refused ones as one table).

#include "webrtc/offer_answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KezWebRTC;

// Only the codec code varies; every other field is a fixed value, so the tests can compare the
// written offer with literal text.
COfferParamsWebRTC Params(const char* code) {
    COfferParamsWebRTC p;
    p.codecCode = code;
    p.localAddress = "192.0.2.10";
    // The RTP port. The expected offer puts it in both m-lines and in the component 1 candidate,
    // while the component 2 candidate carries the port plus one, 40001.
    p.localPort = 40000;
    p.ufrag = "0a1b2c3d";
    p.password = "00112233445566778899aabbccddeeff";
    p.fingerprint = "AB:CD:EF";
    p.ssrc = 2147483647;
    // Needs the unsigned type: the value is above 2147483647. It is also the largest id the
    // counter scheme can give, 429494 followed by 8888.
    p.sessionId = 4294948888u;
    return p;
}

TEST(OfferText, IsWrittenLineByLine) {
    std::string offer;
    ASSERT_TRUE(BuildOfferTextWebRTC(Params("2"), offer));
    // Compares the whole text, so line order, the CRLF after each line including the last, and the
    // absence of extra lines all count. The ICE credentials must appear under both m-lines, the
    // fingerprint once at session level.
    EXPECT_EQ(offer,
              "v=0\r\n"
              "o=- 4294948888 0 IN IP4 0.0.0.0\r\n"
              "s=-\r\n"
              "t=0 0\r\n"
              "a=sendrecv\r\n"
              "a=fingerprint:sha-256 AB:CD:EF\r\n"
              "a=group:BUNDLE sdparta_0 sdparta_1\r\n"
              "a=ice-options:trickle\r\n"
              "m=audio 40000 RTP/AVP 107\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "a=candidate:0 1 UDP 2128609535 192.0.2.10 40000 typ host\r\n"
              "a=candidate:0 2 UDP 2128609534 192.0.2.10 40001 typ host\r\n"
              "a=sendrecv\r\n"
              "a=ice-ufrag:0a1b2c3d\r\n"
              "a=ice-pwd:00112233445566778899aabbccddeeff\r\n"
              "a=mid:sdparta_0\r\n"
              "a=rtcp-mux\r\n"
              "a=rtpmap:107 opus/48000/2\r\n"
              "a=setup:actpass\r\n"
              "a=ssrc:2147483647 cname:{6530f785-97b6-46d2-9887-c30cc6cfec8c}\r\n"
              "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
              "c=IN IP4 192.0.2.10\r\n"
              "a=ice-ufrag:0a1b2c3d\r\n"
              "a=ice-pwd:00112233445566778899aabbccddeeff\r\n"
              "a=mid:sdparta_1\r\n"
              "a=sctp-port:5000\r\n"
              "a=max-message-size:1073741823\r\n"
              "a=setup:actpass\r\n");
}

// The code is matched as a whole string, not as a number: "01" would be 1 and give PCMU if it were
// converted, yet it gives opus, as does the empty code. Anything but "0" and "1" in this table
// ends at opus.
TEST(OfferText, CodecCodeChoosesTheOneAudioCodec) {
    const struct {
        const char* code;
        const char* mline;
        const char* rtpmap;
    } cases[] = {
        {"2", "m=audio 40000 RTP/AVP 107\r\n", "a=rtpmap:107 opus/48000/2\r\n"},
        {"0", "m=audio 40000 RTP/AVP 8\r\n", "a=rtpmap:8 PCMA/8000\r\n"},
        {"1", "m=audio 40000 RTP/AVP 0\r\n", "a=rtpmap:0 PCMU/8000\r\n"},
        {"", "m=audio 40000 RTP/AVP 107\r\n", "a=rtpmap:107 opus/48000/2\r\n"},
        {"01", "m=audio 40000 RTP/AVP 107\r\n", "a=rtpmap:107 opus/48000/2\r\n"},
    };
    for (const auto& c : cases) {
        std::string offer;
        ASSERT_TRUE(BuildOfferTextWebRTC(Params(c.code), offer));
        // The searched text includes the CRLF, so a match also proves that the payload type is the
        // only format on the m-line.
        EXPECT_NE(offer.find(c.mline), std::string::npos) << c.code;
        EXPECT_NE(offer.find(c.rtpmap), std::string::npos) << c.code;
    }
}

TEST(OfferText, SessionIdsDifferAndTheCounterWraps) {
    // The counter outlives a single call and is stepped before use, so setting it to 100 makes the
    // next two ids start with 101 and 102.
    SetOfferSessionCounterWebRTC(100);
    const uint32_t a = NextOfferSessionIdWebRTC();
    const uint32_t b = NextOfferSessionIdWebRTC();
    EXPECT_EQ(std::to_string(a).substr(0, 3), "101");
    EXPECT_EQ(std::to_string(b).substr(0, 3), "102");
    EXPECT_EQ(std::to_string(a).size(), 7u);
    // An id is the decimal counter followed by four digits, none above 8; for counter 101 that
    // makes seven digits. The substring is a string of its own, which the loop keeps alive.
    for (char d : std::to_string(a).substr(3)) EXPECT_LE(d, '8');

    // 429494 is the last counter value before the wrap. With at most 8888 behind it the id is
    // 4294948888, which still fits 32 bits, whereas 429496 followed by 8888 would exceed
    // 4294967295. The next value is 10, so the wrapped id has two plus four digits.
    SetOfferSessionCounterWebRTC(429493);
    EXPECT_EQ(std::to_string(NextOfferSessionIdWebRTC()).substr(0, 6), "429494");
    const std::string wrapped = std::to_string(NextOfferSessionIdWebRTC());
    EXPECT_EQ(wrapped.substr(0, 2), "10");
    EXPECT_EQ(wrapped.size(), 6u);
}

// ---- answers ----

constexpr char kFingerprint[] =
    "a=fingerprint:sha-256 "
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n";

// An answer made of its session part, the audio m-line's formats and its attribute lines.
std::string Answer(const std::string& formats, const std::string& audioLines, const std::string& session = "",
                   bool withAudio = true) {
    // The session argument goes in ahead of the first m-line, which is what makes its attributes
    // session level.
    std::string s =
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + session + "a=group:BUNDLE 0 1\r\n";
    if (withAudio) s += "m=audio 9 UDP/TLS/RTP/SAVPF " + formats + "\r\nc=IN IP4 0.0.0.0\r\n" + audioLines;
    // The application section comes last, so the audio lines stay inside the audio section. With
    // no audio it is the only m-line.
    s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=sctp-port:5000\r\n";
    return s;
}

const std::string kIce = "a=ice-ufrag:Srv1\r\na=ice-pwd:service-password-of-22\r\n";
const std::string kCandidate = "a=candidate:1 1 udp 2130706431 203.0.113.7 3478 typ host\r\n";
// Payload type 111 differs from the 107 of the offer, so a test expecting 111 shows that the
// number is read from the answer.
const std::string kOpus = "a=rtpmap:111 opus/48000/2\r\n";

TEST(AnswerRead, TableOfAnswers) {
    // The codec numbers match the offer's codes: 0 is A-law, 1 mu-law, 2 opus. For refused answers
    // the last three fields are placeholders that are not compared.
    struct Case {
        const char* name;
        std::string text;
        AnswerResultWebRTC result;
        int32_t codec;
        int32_t payloadType;
        std::vector<std::string> addresses;
    };
    const std::vector<std::string> one = {"203.0.113.7"};
    // Payload order means the m-line: "0 8 107" yields payload 0 although its rtpmap line comes
    // last. Without a usable rtpmap the result stays mu-law at 0, even for formats "8 9". Payload
    // 72 is passed over because with the marker bit it becomes 200, an RTCP packet type. A
    // candidate also needs a port within 65535, so 70000 is skipped. ICE credentials count only in
    // the audio section, while a fingerprint may stand at session level.
    const Case cases[] = {
        {"opus at 111", Answer("111", kOpus + kIce + kCandidate + kFingerprint), AnswerResultWebRTC::Accepted,
         2, 111, one},
        {"first known name in payload order wins",
         Answer("0 8 107", "a=rtpmap:107 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n" +
                               kIce + kCandidate + kFingerprint),
         AnswerResultWebRTC::Accepted, 1, 0, one},
        {"A-law", Answer("8", "a=rtpmap:8 pcma/8000\r\n" + kIce + kCandidate + kFingerprint),
         AnswerResultWebRTC::Accepted, 0, 8, one},
        {"static payloads without rtpmap keep mu-law", Answer("8 9", kIce + kCandidate + kFingerprint),
         AnswerResultWebRTC::Accepted, 1, 0, one},
        {"opus in the RTCP range is passed over",
         Answer("72", "a=rtpmap:72 opus/48000/2\r\n" + kIce + kCandidate + kFingerprint),
         AnswerResultWebRTC::Accepted, 1, 0, one},
        {"session fingerprint when the m-line has none",
         Answer("111", kOpus + kIce + kCandidate, kFingerprint), AnswerResultWebRTC::Accepted, 2, 111, one},
        {"candidates: UDP taken, TCP, five fields and names skipped",
         Answer("111", kOpus + kIce + "a=candidate:1 1 UDP 1 198.51.100.1 5000 typ host\r\n" +
                           "a=candidate:2 1 TCP 1 198.51.100.2 5000 typ host\r\n" +
                           "a=candidate:3 1 udp 1 198.51.100.3\r\n" +
                           "a=candidate:4 1 udp 1 media.example.com 5000 typ host\r\n" +
                           "a=candidate:5 1 udp 1 198.51.100.5 70000 typ host\r\n" + kCandidate +
                           kFingerprint),
         AnswerResultWebRTC::Accepted,
         2,
         111,
         {"198.51.100.1", "203.0.113.7"}},
        {"no audio m-line", Answer("", "", "", false), AnswerResultWebRTC::NoAudio, 0, 0, {}},
        {"ufrag without pwd",
         Answer("111", kOpus + "a=ice-ufrag:Srv1\r\n" + kCandidate + kFingerprint),
         AnswerResultWebRTC::NoCredentials,
         0,
         0,
         {}},
        {"credentials only at session level",
         Answer("111", kOpus + kCandidate + kFingerprint, kIce),
         AnswerResultWebRTC::NoCredentials,
         0,
         0,
         {}},
        {"no usable candidate",
         Answer("111", kOpus + kIce + "a=candidate:2 1 TCP 1 198.51.100.2 5000 typ host\r\n" + kFingerprint),
         AnswerResultWebRTC::NoCandidate,
         0,
         0,
         {}},
        {"no fingerprint",
         Answer("111", kOpus + kIce + kCandidate),
         AnswerResultWebRTC::NoFingerprint,
         0,
         0,
         {}},
        {"fingerprint of an unknown function",
         Answer("111", kOpus + kIce + kCandidate +
                           "a=fingerprint:md5 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"),
         AnswerResultWebRTC::NoFingerprint,
         0,
         0,
         {}},
        {"not SDP", "HTTP/1.1 200 OK\r\n", AnswerResultWebRTC::Unparsable, 0, 0, {}},
        {"too long",
         Answer("111", kOpus + kIce + kCandidate + kFingerprint + std::string(70000, 'a')),
         AnswerResultWebRTC::Unparsable,
         0,
         0,
         {}},
    };
    for (const Case& c : cases) {
        CAnswerWebRTC answer;
        // A wrong result ends the test here, since the field checks below would then say nothing
        // useful.
        ASSERT_EQ(ParseAnswerWebRTC(c.text.c_str(), answer), c.result) << c.name;
        if (c.result != AnswerResultWebRTC::Accepted) continue;
        EXPECT_EQ(answer.codec, c.codec) << c.name;
        EXPECT_EQ(answer.payloadType, c.payloadType) << c.name;
        EXPECT_EQ(answer.candidateAddresses, c.addresses) << c.name;
        // These four values hold for each accepted case, because all of them are built from the
        // same credentials, fingerprint and group line.
        EXPECT_EQ(answer.ufrag, "Srv1") << c.name;
        EXPECT_EQ(answer.password, "service-password-of-22") << c.name;
        EXPECT_EQ(answer.fingerprintHash, "sha-256") << c.name;
        // The answers carry no mid attribute, so the value comes from the first id of the group
        // line, "BUNDLE 0 1".
        EXPECT_EQ(answer.bundleMid, "0") << c.name;
    }
    CAnswerWebRTC answer;
    ASSERT_EQ(ParseAnswerWebRTC(cases[0].text.c_str(), answer), AnswerResultWebRTC::Accepted);
    // Ports are kept as text in a list beside the addresses, one entry for the single candidate.
    EXPECT_EQ(answer.candidatePorts, std::vector<std::string>{"3478"});
}

}  // namespace
