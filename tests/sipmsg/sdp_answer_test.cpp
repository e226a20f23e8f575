// Answers to the offers real phones and carriers send: every answer has one line per offered
// line in order, port 0 where we cannot run the stream, the offered profile, and never a
// live line without a codec.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip/message/session_sdp.h"

namespace {

// Forty Base64 characters, the length that the 30 bytes of master key and salt take for
// AES_CM_128_HMAC_SHA1_80. The tests expect to find it again as the remote key but not in our own
// answer.
const char kKey[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Builds the session part in the order SDP asks for, with the connection line before t=. The media
// text must bring its own line ends. Attributes placed ahead of its first m= line count as session
// attributes, which the read-out test at the end uses.
std::string Offer(const std::string& media, const char* conn = "c=IN IP4 198.51.100.7\r\n") {
    return std::string("v=0\r\no=- 7 7 IN IP4 198.51.100.7\r\ns=-\r\n") + conn + "t=0 0\r\n" + media;
}

// Returns the m= lines in body order, without their line ends. A last line that lacks a line end
// is still looked at.
std::vector<std::string> MediaLines(const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find("\r\n", at);
        const std::string line = body.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (line.rfind("m=", 0) == 0) out.push_back(line);
        // Without this break, npos + 2 would wrap round to 1 and the loop would scan the same text
        // forever.
        if (end == std::string::npos) break;
        at = end + 2;
    }
    return out;
}

// Gives the codec list as one digit per codec in order of preference. The rows below show the
// mapping: 3 is payload 0, 2 is payload 8 and 5 is payload 9. Opus has several digits that differ
// in playback rate.
std::string Digits(const CCodecListSIP& list) {
    CSysStringA d;
    list.GetDigits(d);
    return d.GetText();
}

struct Answered {
    bool built = false;
    std::string body;
    CAnswerSDP answer;
    // The crypto state after the call, since building an answer can switch SRTP on and store the
    // remote key.
    CCryptoMediaSIP crypto;
};

// Runs one offer through a new parser and a new session, so no version or earlier body carries
// over between calls. The crypto state is taken by value and updated in the returned copy; the
// caller's object does not change. A parse failure is reported, but the build is still tried.
Answered Answer(const std::string& offer, const char* local = "8532", const char* direction = "",
                CCryptoMediaSIP crypto = CCryptoMediaSIP()) {
    Answered a;
    CParserSDP parser;
    EXPECT_TRUE(parser.Parse(offer.c_str())) << offer;
    CCodecListSIP codecs;
    codecs.SetDigits(local);
    CSessionSDP session;
    CSysStringA body;
    a.crypto = crypto;
    // Port 40000 is what an accepted line must show in the answer, where a refused line shows 0.
    a.built = session.BuildAnswerSDP(parser, "agent", direction, "192.0.2.10", "192.0.2.10", 40000, codecs,
                                     a.crypto, body, a.answer);
    a.body = body.GetText();
    return a;
}

TEST(AnswerSDP, OneLinePerOfferedLineInOrder) {
    struct Case {
        const char* name;
        std::string offer;
        // Formats follow our preference and not the offer's: an offer of 8 0 is answered with 0 8,
        // because the local list 8532 has 3 before 2. Opus offered as 111 is answered as 107, our
        // own number for it. If the offer already uses 107 for something else, Opus is left out.
        std::vector<std::string> lines;  // the answer's m= lines
        // Counted from 0 over the offered lines, refused ones included. With video first and audio
        // second it is 1.
        int line;                        // the offered line taken
        // The payload number of the telephone-event map whose clock rate fits the first codec, or
        // -1 without one. Opus runs at 48000, so that row takes 110 and leaves 101 out of the
        // answer.
        int telephoneEvent;
        // Opus appears here as 9 although our list has 8: the offer names no playback rate, and we
        // send by the offer's terms.
        const char* sending;  // the codecs the call sends with
        // Seen from our side and taken from the accepted line only. In the row with a second audio
        // line, a=inactive belongs to that refused line, so the answer stays sendrecv.
        const char* direction;
    } cases[] = {
        {"video first",
         Offer("m=video 5010 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"
               "m=audio 5008 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
         {"m=video 0 RTP/AVP 96", "m=audio 40000 RTP/AVP 0 8 101"},
         1,
         101,
         "32",
         "sendrecv"},
        {"port 0 first",
         Offer("m=audio 0 RTP/AVP 0\r\nm=audio 5008 RTP/AVP 8 0\r\na=sendonly\r\n"),
         {"m=audio 0 RTP/AVP 0", "m=audio 40000 RTP/AVP 0 8"},
         1,
         -1,
         "32",
         "recvonly"},
        {"an IPv6 line is passed over for an IPv4 one",
         Offer("m=audio 5008 RTP/AVP 0\r\nc=IN IP6 2001:db8::7\r\nm=audio 5010 RTP/AVP 0\r\n"),
         {"m=audio 0 RTP/AVP 0", "m=audio 40000 RTP/AVP 0"},
         1,
         -1,
         "3",
         "sendrecv"},
        {"RTP/AVP with a crypto line stays RTP/AVP",
         Offer("m=audio 5008 RTP/AVP 9 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey) +
               "\r\n"),
         {"m=audio 40000 RTP/AVP 9 0"},
         0,
         -1,
         "53",
         "sendrecv"},
        {"two telephone-event maps: the one at 8 kHz for G.711",
         Offer("m=audio 5008 RTP/AVP 0 110 101\r\na=rtpmap:110 telephone-event/48000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\n"),
         {"m=audio 40000 RTP/AVP 0 101"},
         0,
         101,
         "3",
         "sendrecv"},
        {"two telephone-event maps: the one at 48 kHz for Opus",
         Offer("m=audio 5008 RTP/AVP 111 0 101 110\r\na=rtpmap:111 opus/48000/2\r\n"
               "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:110 telephone-event/48000\r\n"),
         {"m=audio 40000 RTP/AVP 107 0 110"},
         0,
         110,
         "93",
         "sendrecv"},
        {"iLBC offered is never taken",
         Offer("m=audio 5008 RTP/AVP 97 0\r\na=rtpmap:97 iLBC/8000\r\n"),
         {"m=audio 40000 RTP/AVP 0"},
         0,
         -1,
         "3",
         "sendrecv"},
        {"107 of the offer names another codec, so Opus cannot use it",
         Offer("m=audio 5008 RTP/AVP 111 107 0\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:107 speex/16000\r\n"),
         {"m=audio 40000 RTP/AVP 0"},
         0,
         -1,
         "3",
         "sendrecv"},
        {"other media and a second audio line are turned down",
         Offer("m=audio 5008 RTP/AVP 8\r\nm=application 5012 UDP/BFCP *\r\nm=audio 5014 RTP/AVP 0\r\n"
               "a=inactive\r\n"),
         {"m=audio 40000 RTP/AVP 8", "m=application 0 UDP/BFCP *", "m=audio 0 RTP/AVP 0"},
         0,
         -1,
         "2",
         "sendrecv"},
        {"a T.38 line before audio",
         Offer("m=image 5016 udptl t38\r\nm=audio 5008 RTP/AVP 8 0\r\na=recvonly\r\n"),
         {"m=image 0 udptl t38", "m=audio 40000 RTP/AVP 0 8"},
         1,
         -1,
         "32",
         "sendonly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answered a = Answer(c.offer);
        ASSERT_TRUE(a.built) << a.body;
        EXPECT_EQ(a.answer.result, CAnswerResultSDP::kBuilt);
        // Compares the complete list, so a missing, extra or misplaced line fails as well as a
        // wrong port or profile.
        EXPECT_EQ(MediaLines(a.body), c.lines) << a.body;
        EXPECT_EQ(a.answer.line, c.line);
        EXPECT_EQ(a.answer.telephoneEvent, c.telephoneEvent);
        EXPECT_EQ(Digits(a.answer.codecs), c.sending);
        EXPECT_STREQ(a.answer.direction.GetText(), c.direction);
        EXPECT_NE(a.body.find(std::string("a=") + c.direction + "\r\n"), std::string::npos) << a.body;
        EXPECT_NE(a.body.find("c=IN IP4 192.0.2.10\r\n"), std::string::npos);
        // None of these offers uses RTP/SAVP, so no answer may hold a key, not even the one to an
        // RTP/AVP line that came with a crypto attribute.
        EXPECT_EQ(a.body.find("a=crypto"), std::string::npos);
        EXPECT_FALSE(a.crypto.IsCryptoSDP());
        // What we answer reads back as the same lines.
        CParserSDP back;
        ASSERT_TRUE(back.Parse(a.body.c_str()));
        EXPECT_EQ(back.GetMediaCount(), static_cast<int>(c.lines.size()));
    }
}

TEST(AnswerSDP, TheAcceptedLineGivesTheRemoteMedia) {
    const Answered a =
        Answer(Offer("m=audio 0 RTP/AVP 0\r\nm=audio 5008 RTP/AVP 111 8\r\nc=IN IP4 203.0.113.9\r\n"
                     "a=rtpmap:111 opus/48000/2\r\na=fmtp:111 maxplaybackrate=16000;\r\n"));
    ASSERT_TRUE(a.built);
    EXPECT_STREQ(a.answer.remoteAddr.GetText(), "203.0.113.9");
    EXPECT_EQ(a.answer.remotePort, 5008);
    // We send with the offer's payload types and its Opus rate; we receive under our own.
    int index = 0, pt = 0;
    ASSERT_TRUE(a.answer.codecs.GetAt(0, index, pt));
    // The offer's maxplaybackrate=16000 selects entry 7 for sending. Our receiving side is the
    // local entry 8, which the body below describes with 24000.
    EXPECT_EQ(index, 7);
    EXPECT_EQ(pt, 111);
    EXPECT_NE(a.body.find("a=rtpmap:107 opus/48000/2\r\na=fmtp:107 maxplaybackrate=24000;"),
              std::string::npos)
        << a.body;
}

// A refusal has to leave the body empty and the line at -1, and its result tells the two causes
// apart. In the first row telephone-event is offered, but it does not count as a common codec.
TEST(AnswerSDP, NothingToAcceptGivesNoBody) {
    struct Case {
        const char* name;
        std::string offer;
        // The kCryptoMismatch rows offer an IPv4 audio line with payload 0, which would be taken
        // if the keying fitted. The kNoMedia rows have no line we could run at all.
        CAnswerResultSDP result;
        // Rows may leave out the last two members. The one that sets forceSdes has to repeat the
        // codec digits, because aggregate values are given in order.
        const char* local = "8532";
        bool forceSdes = false;
    } cases[] = {
        {"no common codec", Offer("m=audio 5008 RTP/AVP 18 101\r\na=rtpmap:101 telephone-event/8000\r\n"),
         CAnswerResultSDP::kNoMedia},
        {"iLBC only", Offer("m=audio 5008 RTP/AVP 97\r\na=rtpmap:97 iLBC/8000\r\n"),
         CAnswerResultSDP::kNoMedia},
        {"IPv6 only", Offer("m=audio 5008 RTP/AVP 0\r\n", "c=IN IP6 2001:db8::7\r\n"),
         CAnswerResultSDP::kNoMedia},
        {"video only", Offer("m=video 5010 RTP/AVP 96\r\na=rtpmap:96 VP8/90000\r\n"),
         CAnswerResultSDP::kNoMedia},
        {"audio turned down", Offer("m=audio 0 RTP/AVP 0\r\n"), CAnswerResultSDP::kNoMedia},
        {"DTLS-SRTP profile", Offer("m=audio 5008 UDP/TLS/RTP/SAVPF 0\r\n"), CAnswerResultSDP::kNoMedia},
        {"RTP/SAVP whose only key carries an MKI",
         Offer("m=audio 5008 RTP/SAVP 0\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(kKey) +
               "|2^20|1:4\r\n"),
         CAnswerResultSDP::kCryptoMismatch},
        {"RTP/SAVP without a key", Offer("m=audio 5008 RTP/SAVP 0\r\n"), CAnswerResultSDP::kCryptoMismatch},
        {"RTP/AVP to a call that insists on SRTP", Offer("m=audio 5008 RTP/AVP 0\r\n"),
         CAnswerResultSDP::kCryptoMismatch, "8532", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCryptoMediaSIP crypto;
        // Makes the call insist on SRTP, so a plain RTP/AVP line can no longer be accepted.
        if (c.forceSdes) crypto.SetCryptoSDP(true);
        const Answered a = Answer(c.offer, c.local, "", crypto);
        EXPECT_FALSE(a.built);
        EXPECT_TRUE(a.body.empty()) << a.body;
        EXPECT_EQ(a.answer.result, c.result);
        EXPECT_EQ(a.answer.line, -1);
    }
}

// Two keys are offered and the first carries an MKI, which we do not take. The answer must
// therefore use tag 7 and not 3: the tag tells the other side which of its crypto lines was
// chosen.
TEST(AnswerSDP, SavpKeepsItsProfileWithOurKeyUnderTheOfferedTag) {
    const std::string offer = Offer(
        "m=audio 5008 RTP/SAVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" +
        std::string(kKey) +
        "|2^20|1:4\r\n"
        "a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:" +
        std::string(kKey) + "\r\n");
    // The outcome must be the same whether the call insists on SRTP or merely allows it.
    for (bool forced : {false, true}) {
        CCryptoMediaSIP crypto;
        crypto.SetCryptoSDP(forced);
        const Answered a = Answer(offer, "3", "", crypto);
        ASSERT_TRUE(a.built);
        EXPECT_EQ(MediaLines(a.body), std::vector<std::string>{"m=audio 40000 RTP/SAVP 0 101"});
        const size_t at = a.body.find("a=crypto:7 AES_CM_128_HMAC_SHA1_80 inline:");
        ASSERT_NE(at, std::string::npos) << a.body;
        EXPECT_EQ(a.body.find(kKey), std::string::npos);  // our own key, never theirs
        // With forced set to false the state starts without SDES, so here it is the accepted offer
        // that switches it on.
        EXPECT_TRUE(a.crypto.IsCryptoSDP());
        EXPECT_TRUE(a.crypto.IsRemoteCryptoSDP());
        EXPECT_STREQ(a.crypto.GetRemoteKey().GetText(), kKey);
    }
    // A plain call not forced to stay plain follows an SDES offer.
    const Answered plain = Answer(offer, "3");
    ASSERT_TRUE(plain.built);
    EXPECT_NE(plain.body.find("RTP/SAVP"), std::string::npos);
    // One forced to stay plain cannot.
    CCryptoMediaSIP none;
    none.SetCryptoNONE(true);
    const Answered refused = Answer(offer, "3", "", none);
    EXPECT_FALSE(refused.built);
    EXPECT_EQ(refused.answer.result, CAnswerResultSDP::kCryptoMismatch);
}

// First the offered direction is turned round, then it is cut down to what the local side permits.
// An offer of sendonly becomes recvonly; if the local side may only send, nothing is left in
// common and the answer is inactive.
TEST(AnswerSDP, DirectionMirrorsTheOfferWithinWhatTheCallAllows) {
    struct Case {
        const char* offered;
        // Empty sets no limit of our own.
        const char* local;
        const char* answered;
    } cases[] = {
        {"", "", "sendrecv"},
        {"sendonly", "", "recvonly"},
        {"recvonly", "", "sendonly"},
        {"inactive", "", "inactive"},
        {"", "sendonly", "sendonly"},
        {"sendonly", "sendonly", "inactive"},
        {"recvonly", "recvonly", "inactive"},
        {"sendrecv", "inactive", "inactive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.offered) + "/" + c.local);
        // An empty entry adds no attribute line, which SDP reads as sendrecv.
        const std::string dir = *c.offered ? std::string("a=") + c.offered + "\r\n" : "";
        const Answered a = Answer(Offer("m=audio 5008 RTP/AVP 0\r\n" + dir), "3", c.local);
        ASSERT_TRUE(a.built);
        EXPECT_STREQ(a.answer.direction.GetText(), c.answered);
        EXPECT_NE(a.body.find(std::string("a=") + c.answered + "\r\n"), std::string::npos) << a.body;
    }
}

// One session is kept through the test, since it compares each new answer with the last one it
// built.
TEST(AnswerSDP, VersionMovesOnlyWhenTheAnswerChanges) {
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(Offer("m=audio 5008 RTP/AVP 0 8\r\n").c_str()));
    CCodecListSIP codecs;
    codecs.SetDigits("32");
    CSessionSDP session;
    CCryptoMediaSIP crypto;
    CSysStringA first, second;
    CAnswerSDP answer;
    ASSERT_TRUE(session.BuildAnswerSDP(parser, "", "", "192.0.2.10", "192.0.2.10", 40000, codecs, crypto,
                                       first, answer));
    // The starting version is read and not assumed; the later checks only count steps from it.
    const uint32_t version = session.GetVersion();
    ASSERT_TRUE(session.BuildAnswerSDP(parser, "", "", "192.0.2.10", "192.0.2.10", 40000, codecs, crypto,
                                       second, answer));
    EXPECT_STREQ(first.GetText(), second.GetText());
    ASSERT_TRUE(session.BuildAnswerSDP(parser, "", "sendonly", "192.0.2.10", "192.0.2.10", 40000, codecs,
                                       crypto, second, answer));
    EXPECT_EQ(session.GetVersion(), version + 1);
    // A refused offer leaves the session's last body alone.
    CParserSDP refused;
    ASSERT_TRUE(refused.Parse(Offer("m=audio 5008 RTP/AVP 18\r\n").c_str()));
    EXPECT_FALSE(session.BuildAnswerSDP(refused, "", "", "192.0.2.10", "192.0.2.10", 40000, codecs, crypto,
                                        second, answer));
    // Repeats the last successful answer. Had the refused offer replaced or cleared the stored
    // body, this would look like a change and the version would be two steps ahead.
    ASSERT_TRUE(session.BuildAnswerSDP(parser, "", "sendonly", "192.0.2.10", "192.0.2.10", 40000, codecs,
                                       crypto, second, answer));
    EXPECT_EQ(session.GetVersion(), version + 1);
}

TEST(AnswerSDP, EveryMediaLineIsReadOut) {
    CParserSDP parser;
    // The first line has neither an address nor a direction, so it takes both from the session.
    // The second line overrides both with its own.
    ASSERT_TRUE(parser.Parse(Offer("a=sendonly\r\nm=audio 0 RTP/AVP 0 8\r\nm=video 5010 RTP/SAVP 96\r\n"
                                   "c=IN IP6 2001:db8::7\r\na=recvonly\r\n")
                                 .c_str()));
    ASSERT_EQ(parser.GetMediaCount(), 2);
    // Filled twice, so the second read must replace what the first one left.
    CMediaLineSDP m;
    ASSERT_TRUE(parser.GetMediaLine(0, m));
    EXPECT_STREQ(m.media.GetText(), "audio");
    EXPECT_EQ(m.port, 0);
    EXPECT_STREQ(m.profile.GetText(), "RTP/AVP");
    EXPECT_EQ(m.formats.GetCount(), 2);
    EXPECT_STREQ(m.direction.GetText(), "sendonly");
    EXPECT_STREQ(m.addrType.GetText(), "IP4");
    EXPECT_STREQ(m.address.GetText(), "198.51.100.7");
    ASSERT_TRUE(parser.GetMediaLine(1, m));
    EXPECT_STREQ(m.media.GetText(), "video");
    EXPECT_EQ(m.port, 5010);
    EXPECT_STREQ(m.profile.GetText(), "RTP/SAVP");
    EXPECT_STREQ(m.direction.GetText(), "recvonly");
    EXPECT_STREQ(m.addrType.GetText(), "IP6");
    EXPECT_STREQ(m.address.GetText(), "2001:db8::7");
    // Valid indexes run from 0 to count - 1. With two lines, 2 and -1 are both refused.
    EXPECT_FALSE(parser.GetMediaLine(2, m));
    EXPECT_FALSE(parser.GetMediaLine(-1, m));
}

}  // namespace
