/*
 * Checks both directions of the SDP code: CParserSDP reading bodies from peers, and CSessionSDP
 * writing call bodies. The reading tests feed handwritten text and compare codecs, ports,
 * directions, keys and video sizes. The building tests compare exact lines, and several of them
 * pass the result back through CParserSDP to see that what was written is also what gets read. A
 * CSessionSDP keeps its session id and version between builds, so tests about the version reuse
 * one object while others take a new one. The session name is process-wide, so the test that
 * changes it must put it back.
 */
#include "sip/message/session_sdp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Forty base64 characters, the length of the 30 bytes of key and salt that AES_CM_128 uses. The
// answer test counts on the same length for our own key.
const char kKey[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

std::string Digits(const CCodecListSIP& list) {
    CSysStringA d;
    list.GetDigits(d);
    return d.GetText();
}

// Splits at CRLF. A last piece without a line end is kept, while a body that ends in CRLF gives no
// empty line after it: "a\r\nb" and "a\r\nb\r\n" both give two lines.
std::vector<std::string> Lines(const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
        const size_t end = body.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(body.substr(at));
            break;
        }
        out.push_back(body.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// Gives the first line with the prefix, or an empty string when there is none, so a second m=audio
// line would go unseen. Searching backwards from position 0 matches at the start of the line and
// nowhere else.
std::string LineStarting(const std::string& body, const std::string& prefix) {
    for (const std::string& l : Lines(body))
        if (l.rfind(prefix, 0) == 0) return l;
    return "";
}

TEST(ParserSDP, ReadsAnswersFromPeers) {
    // The digits name codecs in the order of the m= line: payload 0 reads as 3, 8 as 2, 9 as 5, 3
    // as 0 and 18 as 4, so "0 8 101" gives "32". In the last case 96 maps to an unknown codec, x
    // is no number, 300 is out of range and the second 0 is a duplicate, which again leaves "32".
    struct Case {
        const char* name;
        std::string body;
        const char* digits;  // codecs read into a new list
        // -1 when the line offers none. With several, the one whose clock fits the first codec
        // wins over the order in the line: PCMU takes 101 at 8000 although 110 is listed first,
        // and Opus takes 110 at 48000 although 101 is.
        int telephoneEvent;
        const char* direction;
        int port;
    } cases[] = {
        {"statics without rtpmap",
         "v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
         "m=audio 5004 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n",
         "32", 101, "", 5004},
        {"text before v= and no final line end",
         "garbage\r\nv=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 1.2.3.4\r\nt=0 0\r\nm=audio 7078 RTP/AVP 9 "
         "3\r\na=sendonly",
         "50", -1, "sendonly", 7078},
        {"rtpmap lines after telephone-event still count",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 101 111 97\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:97 iLBC/8000\r\n",
         "9", 101, "", 1},  // iLBC cannot run here and is not taken
        {"telephone-event at the clock of the first codec",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0 110 101\r\n"
         "a=rtpmap:101 telephone-event/8000\r\na=rtpmap:110 telephone-event/48000\r\n",
         "3", 101, "", 1},
        {"telephone-event at 48 kHz for Opus",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 111 101 110\r\n"
         "a=rtpmap:111 opus/48000/2\r\na=rtpmap:101 telephone-event/8000\r\na=rtpmap:110 "
         "telephone-event/48000\r\n",
         "9", 110, "", 1},
        {"a telephone-event map the line does not list is not one of its formats",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n"
         "a=rtpmap:101 telephone-event/8000\r\n",
         "3", -1, "", 1},
        {"a line of port 0 is passed over for the live one after it",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\na=sendonly\r\n"
         "m=audio 5008 RTP/AVP 8\r\n",
         "2", -1, "", 5008},
        {"session-level direction when the media has none",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\na=inactive\r\nm=audio 1 RTP/AVP 18\r\n",
         "4", -1, "inactive", 1},
        {"media direction wins over the session's",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\na=sendonly\r\nm=audio 1 RTP/AVP 0\r\n"
         "a=RECVONLY\r\n",
         "3", -1, "recvonly", 1},
        {"dynamic types, unknown codecs and bad formats skipped",
         "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 96 x 0 300 8 0\r\n"
         "a=rtpmap:96 speex/16000\r\na=rtpmap:abc opus/48000/2\r\n",
         "32", -1, "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CParserSDP parser;
        ASSERT_TRUE(parser.Parse(c.body.c_str()));
        CCodecListSIP list;
        int te = -1;
        parser.GetAudioCodecs(0, list, te);
        EXPECT_EQ(Digits(list), c.digits);
        EXPECT_EQ(te, c.telephoneEvent);
        CSysStringA direction;
        // The return value tells whether a direction was stated at all; an empty expected string
        // stands for a body without one.
        EXPECT_EQ(parser.GetDirection(0, direction), *c.direction != 0);
        EXPECT_STREQ(direction.GetText(), c.direction);
        int port = -1;
        EXPECT_TRUE(parser.GetAudioPort(0, port));
        EXPECT_EQ(port, c.port);
        // The index counts live audio lines. The case with a port 0 line has two m=audio lines,
        // yet index 0 already gives 5008 and index 1 finds nothing.
        EXPECT_FALSE(parser.GetAudioPort(1, port));
    }
}

TEST(ParserSDP, OpusRateSelectsTheVariant) {
    // The variant follows maxplaybackrate: 16000 gives 7, 24000 gives 8, and 12000 or no rate
    // gives 9. Parameter names match in either case and at any place in the line. An fmtp for
    // payload 101 says nothing about 111, so that case also ends at 9.
    struct Case {
        const char* fmtp;
        int opusIndex;
    } cases[] = {
        {"a=fmtp:111 maxplaybackrate=12000;stereo=0\r\n", 9},
        {"a=fmtp:111 maxplaybackrate=16000; stereo=0\r\n", 7},
        {"a=fmtp:111 stereo=1;MaxPlaybackRate=24000\r\n", 8},
        {"a=fmtp:111 useinbandfec=1\r\n", 9},
        {"a=fmtp:101 maxplaybackrate=16000;\r\n", 9},
        {"", 9},
    };
    for (const Case& c : cases) {
        const std::string body = std::string("v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\n") +
                                 "m=audio 1 RTP/AVP 111 101\r\na=rtpmap:111 OPUS/48000/2\r\n" + c.fmtp;
        CParserSDP parser;
        ASSERT_TRUE(parser.Parse(body.c_str()));
        CCodecListSIP list;
        list.SetDigits("8");  // a list's own Opus entry is replaced, not doubled
        int te = -1;
        parser.GetAudioCodecs(0, list, te);
        int index = -1, pt = -1;
        ASSERT_TRUE(list.GetAt(0, index, pt)) << c.fmtp;
        EXPECT_EQ(list.GetCount(), 1) << c.fmtp;
        EXPECT_EQ(index, c.opusIndex) << c.fmtp;
        // The peer's payload number is kept; our own offers use 107 for Opus.
        EXPECT_EQ(pt, 111);
    }
}

TEST(ParserSDP, CryptoLinesTakeTheFirstUsableOne) {
    const std::string head =
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/SAVP 0\r\n";
    const std::string k(kKey);
    // A lifetime such as "|2^31" is accepted and cut off the key, but a line with an MKI such as
    // "|1:4" is passed over for the next one. The tag must come from the line actually taken,
    // since the answer has to repeat it.
    struct Case {
        const char* name;
        std::string attrs;
        bool ok;
        int tag;
    } cases[] = {
        {"plain", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n", true, 1},
        {"other suite first",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_32 inline:" + k +
             "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_80 inline:" + k + "|2^31\r\n",
         true, 2},
        {"MKI line passed over",
         "a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" + k +
             "|2^20|1:4\r\na=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n",
         true, 4},
        {"overlong key refused",
         "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + std::string(500, 'Q') + "\r\n", false, 0},
        {"no inline", "a=crypto:1 AES_CM_128_HMAC_SHA1_80 " + k + "\r\n", false, 0},
        {"no crypto", "a=rtpmap:0 PCMU/8000\r\n", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CParserSDP parser;
        // The joined string dies at the end of this statement while the parser is queried below,
        // so Parse must not hold on to the caller's buffer.
        ASSERT_TRUE(parser.Parse((head + c.attrs).c_str()));
        CCryptoMediaSIP crypto;
        EXPECT_EQ(parser.GetAudioCrypto(0, crypto), c.ok);
        EXPECT_EQ(crypto.GetRemoteMode(), c.ok ? CCryptoMediaSIP::kModeSDES : CCryptoMediaSIP::kModeNone);
        // A refused line must leave the key empty; a shortened piece of the 500-character key
        // would fail here.
        EXPECT_STREQ(crypto.GetRemoteKey().GetText(), c.ok ? kKey : "");
        if (c.ok) {
            EXPECT_EQ(crypto.GetAnswerTag(), c.tag);
        }
        // A forced SDES side must see a refused offer as a mismatch, never as "unknown".
        CCryptoMediaSIP forced;
        forced.SetCryptoSDP(true);
        forced.CopyRemote(crypto);
        EXPECT_EQ(forced.IsMatchRemote(), c.ok);
    }
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse((head + "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" + k + "\r\n").c_str()));
    CCryptoMediaSIP video;
    // The audio line's key must not be handed out for video when the body has no video line.
    EXPECT_FALSE(parser.GetVideoCrypto(0, video));
}

TEST(ParserSDP, VideoCodecsOfTheSecondLine) {
    const char body[] =
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n"
        "m=video 2 RTP/AVP 34 120 96 97\r\na=rtpmap:34 H263/90000\r\na=rtpmap:96 VP8/90000\r\n"
        "a=rtpmap:120 H263-1998/90000\r\na=rtpmap:97 h264/90000\r\na=fmtp:97 profile-level-id=42e01f\r\n"
        "a=fmtp:34 SQCIF=1;QCIF=1;CIF=1\r\na=fmtp:120 CIF4=2 ; VGA=1\r\n";
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(body));
    CVideoCodecSDP video;
    parser.GetVideoCodecs(video);
    ASSERT_EQ(video.GetCount(), 4);
    // Payload type and codec id per slot, in the order of the m= line. The rtpmap lines come in
    // another order, with 96 before 120, and must not decide it. The lower-case "h264" still maps
    // to 3.
    const int expect[4][2] = {{34, 0}, {120, 1}, {96, 2}, {97, 3}};
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(video.PayloadType(s), expect[s][0]);
        EXPECT_EQ(video.CodecId(s), expect[s][1]);
    }
    // Size takes the slot and then the position within its fmtp line. For payload 34 position 0 is
    // SQCIF, id 0, and position 2 is CIF, id 4. For 120 the spaces around the semicolon are
    // ignored, giving 6 for CIF4 and 9 for VGA. H264 has parameters but no sizes, hence -1.
    EXPECT_EQ(video.Size(0, 0), 0);
    EXPECT_EQ(video.Size(0, 2), 4);
    EXPECT_EQ(video.Size(1, 0), 6);
    EXPECT_EQ(video.Size(1, 1), 9);
    EXPECT_EQ(video.Size(3, 0), -1);
}

TEST(ParserSDP, MalformedBodiesAreRefused) {
    // These range from empty text and a missing v= to lines cut short, such as an o= without its
    // address, an m=audio without a port and a c= that stops after IN.
    const char* cases[] = {
        "",
        "no description here",
        "v=0\r\n",
        "v=0\r\no=- 1 1 IN IP4\r\ns=-\r\nt=0 0\r\n",
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\n",
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=\r\n",
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio\r\n",
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN\r\nt=0 0\r\n",
    };
    for (const char* text : cases) {
        CParserSDP parser;
        EXPECT_FALSE(parser.Parse(text)) << text;
        CSysStringA addr;
        // After a refusal the getters must give nothing, so a caller who overlooks the result
        // cannot pick up half-read values.
        EXPECT_FALSE(parser.GetConnectionAddr(addr));
        int port = 0;
        EXPECT_FALSE(parser.GetAudioPort(0, port));
        CCodecListSIP list;
        int te = -1;
        parser.GetAudioCodecs(0, list, te);
        EXPECT_FALSE(list.HasCodecs());
    }
    CParserSDP parser;
    EXPECT_FALSE(parser.Parse(nullptr));
    // The loop below adds 1006 bytes per filler line until the text passes kMaxBodySDP, so the
    // limit is overshot by one line at most.
    std::string huge = "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n";
    while (huge.size() <= kMaxBodySDP) huge += "a=x:" + std::string(1000, 'y') + "\r\n";
    EXPECT_FALSE(parser.Parse(huge.c_str()));
}

TEST(ParserSDP, ConnectionAddressFallsBackToTheFirstMediaLine) {
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(
        "v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nc=IN IP4 10.1.1.1\r\n"));
    CSysStringA addr;
    EXPECT_TRUE(parser.GetConnectionAddr(addr));
    EXPECT_STREQ(addr.GetText(), "10.1.1.1");
    ASSERT_TRUE(
        parser.Parse("v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 10.2.2.2\r\nt=0 0\r\nm=audio 1 RTP/AVP "
                     "0\r\nc=IN IP4 10.1.1.1\r\n"));
    EXPECT_TRUE(parser.GetConnectionAddr(addr));
    EXPECT_STREQ(addr.GetText(), "10.2.2.2");
}

// ---- building ----

struct Built {
    std::string body;
    CCryptoMediaSIP crypto;
};

// The session comes from the caller, so its id and version carry over from call to call, while the
// codec list and crypto state are new each time. With SDES, two calls therefore do not share a
// key.
Built BuildOffer(CSessionSDP& session, const char* digits, bool sdes, const char* direction = "",
                 int port = 40000) {
    Built b;
    CCodecListSIP codecs;
    codecs.SetDigits(digits);
    if (sdes) b.crypto.SetCryptoSDP(false);
    CCryptoMediaSIP video;
    CSysStringA body;
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. After a failed build the caller goes on with whatever body holds.
    EXPECT_TRUE(session.BuildCallSDP("agent", direction, "", "192.0.2.10", "192.0.2.10", port, -1, codecs,
                                     CVideoCodecSDP(), b.crypto, video, body));
    b.body = body.GetText();
    return b;
}

TEST(SessionSDP, OfferForEveryCodecListReadsBack) {
    // The Opus digits 6 to 9 share payload 107, so "9753" writes it once and the first Opus digit
    // decides the variant. Digit 6 reads back as 9, so not every list survives the round trip. An
    // empty list offers a default set, and digit 1 adds no format, which is why "0123456789" comes
    // back as "023459".
    struct Case {
        const char* digits;
        const char* formats;   // the m=audio payload list
        const char* readBack;  // codecs the reader finds in our own offer
    } cases[] = {
        {"8532", "107 9 0 8 101", "8532"},
        {"9753", "107 9 0 101", "953"},
        {"0", "3 101", "0"},
        {"2", "8 101", "2"},
        {"3", "0 101", "3"},
        {"4", "18 101", "4"},
        {"5", "9 101", "5"},
        {"6", "107 101", "9"},
        {"7", "107 101", "7"},
        {"8", "107 101", "8"},
        {"9", "107 101", "9"},
        {"", "9 107 0 8 3 18 101", "573204"},
        {"0123456789", "3 8 0 18 9 107 101", "023459"},
    };
    for (const Case& c : cases) {
        for (bool sdes : {false, true}) {
            SCOPED_TRACE(std::string(c.digits) + (sdes ? " SDES" : " plain"));
            CSessionSDP session;
            const Built b = BuildOffer(session, c.digits, sdes);
            EXPECT_EQ(LineStarting(b.body, "m=audio"),
                      std::string("m=audio 40000 ") + (sdes ? "RTP/SAVP " : "RTP/AVP ") + c.formats);
            const std::vector<std::string> lines = Lines(b.body);
            // Stops the test before lines[0] and lines[2] are read from a body that is too short.
            ASSERT_GE(lines.size(), 5u);
            EXPECT_EQ(lines[0], "v=0");
            EXPECT_EQ(lines[2], "s=Talk");
            EXPECT_EQ(LineStarting(b.body, "c="), "c=IN IP4 192.0.2.10");
            EXPECT_EQ(LineStarting(b.body, "t="), "t=0 0");
            EXPECT_NE(b.body.find("a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\n"),
                      std::string::npos);

            CParserSDP parser;
            ASSERT_TRUE(parser.Parse(b.body.c_str()));
            CCodecListSIP list;
            int te = -1;
            parser.GetAudioCodecs(0, list, te);
            EXPECT_EQ(te, 101);
            EXPECT_EQ(Digits(list), c.readBack);
            CCryptoMediaSIP remote;
            // The reader must find a key exactly when the offer was built with one; the plain run
            // checks that no crypto line slips in.
            EXPECT_EQ(parser.GetAudioCrypto(0, remote), sdes);
            if (sdes) {
                EXPECT_TRUE(
                    remote.GetRemoteKey().EqualsString(const_cast<CCryptoMediaSIP&>(b.crypto).GetLocalKey()));
                EXPECT_EQ(remote.GetAnswerTag(), 1);
            }
        }
    }
}

TEST(SessionSDP, AnswerEchoesTheOfferedTagAndFollowsTheRemote) {
    // Tag 9 comes first but uses the _32 suite, so the line to answer is tag 5. The answer must
    // show that number and not simply the first one or 1.
    const std::string offer = std::string("v=0\r\no=- 1 1 IN IP4 h\r\ns=-\r\nc=IN IP4 h\r\nt=0 0\r\n") +
                              "m=audio 1 RTP/SAVP 0\r\na=crypto:9 AES_CM_128_HMAC_SHA1_32 inline:" + kKey +
                              "\r\na=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:" + kKey + "\r\n";
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(offer.c_str()));
    CCryptoMediaSIP remote;
    ASSERT_TRUE(parser.GetAudioCrypto(0, remote));
    CCryptoMediaSIP answer;  // the call's own setting: not forced, no SDES
    // The order of the copies matters to this test: answer takes in the offer before local copies
    // from it, and then local takes in the offer itself, because its own crypto line has to repeat
    // tag 5.
    answer.CopyRemote(remote);
    CCryptoMediaSIP local;
    local.CopyLocal(answer);
    local.CopyRemote(remote);
    CCodecListSIP codecs;
    codecs.SetDigits("3");
    CCryptoMediaSIP video;
    CSessionSDP session;
    CSysStringA body;
    ASSERT_TRUE(session.BuildCallSDP("", "", "", "192.0.2.1", "192.0.2.1", 5000, -1, codecs, CVideoCodecSDP(),
                                     local, video, body));
    const std::string text = body.GetText();
    EXPECT_EQ(LineStarting(text, "m=audio"), "m=audio 5000 RTP/SAVP 0 101");
    const std::string crypto = LineStarting(text, "a=crypto:");
    EXPECT_EQ(crypto.rfind("a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << crypto;
    // The prefix plus 40 key characters must be the whole line, so no lifetime or MKI may follow.
    EXPECT_EQ(crypto.size(), std::string("a=crypto:5 AES_CM_128_HMAC_SHA1_80 inline:").size() + 40);
    EXPECT_EQ(crypto.find(kKey), std::string::npos);  // our own key, not theirs
    // On a first build the version equals the session id, so the same number is expected twice,
    // and an empty user becomes a dash.
    EXPECT_EQ(LineStarting(text, "o="), "o=- " + std::string(session.GetSessionId().GetText()) + " " +
                                            session.GetSessionId().GetText() + " IN IP4 192.0.2.1");

    // A state that never went through CopyLocal still gets a profile that matches its line.
    CCryptoMediaSIP raw;
    raw.CopyRemote(remote);
    CSessionSDP other;
    ASSERT_TRUE(other.BuildCallSDP("", "", "", "192.0.2.1", "192.0.2.1", 5000, -1, codecs, CVideoCodecSDP(),
                                   raw, video, body));
    EXPECT_EQ(LineStarting(body.GetText(), "m=audio"), "m=audio 5000 RTP/SAVP 0 101");
}

// The direction line has to come straight after the fmtp line of telephone-event, so the two are
// searched as one string. Reading the body back must give the same word, with IsSendOnly true for
// sendonly alone.
TEST(SessionSDP, HoldDirectionsFollowTheTelephoneEventLines) {
    for (const char* dir : {"sendonly", "recvonly", "inactive", "sendrecv"}) {
        CSessionSDP session;
        const Built b = BuildOffer(session, "8", false, dir);
        EXPECT_NE(b.body.find(std::string("a=fmtp:101 0-16\r\na=") + dir + "\r\n"), std::string::npos) << dir;
        CParserSDP parser;
        ASSERT_TRUE(parser.Parse(b.body.c_str()));
        CSysStringA got;
        EXPECT_TRUE(parser.GetDirection(0, got));
        EXPECT_STREQ(got.GetText(), dir);
        EXPECT_EQ(parser.IsSendOnly(), std::string(dir) == "sendonly");
    }
    // With no direction passed, none may be written: the reader reports that nothing was stated,
    // not sendrecv.
    CSessionSDP session;
    const Built b = BuildOffer(session, "8", false);
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(b.body.c_str()));
    CSysStringA got;
    EXPECT_FALSE(parser.GetDirection(0, got));
}

// Uses plain offers, since BuildOffer makes a new crypto state per call and a new key would itself
// change the content. The same arguments must give the same text, o= line included; a new port and
// then a new direction each raise the version by one while the id stays.
TEST(SessionSDP, VersionMovesOnlyWhenTheContentChanges) {
    CSessionSDP session;
    const std::string first = BuildOffer(session, "8532", false).body;
    const uint32_t id = session.GetSessionId().ToUInt();
    EXPECT_EQ(session.GetVersion(), id);
    EXPECT_GE(session.GetSessionId().GetLength(), 6);
    EXPECT_EQ(BuildOffer(session, "8532", false).body, first);
    const std::string moved = BuildOffer(session, "8532", false, "", 40002).body;
    EXPECT_EQ(session.GetVersion(), id + 1);
    // The o= line holds id and then version, so after the move from port 40000 to 40002 it must
    // read id followed by id + 1.
    EXPECT_NE(moved.find(" " + std::to_string(id) + " " + std::to_string(id + 1) + " IN IP4"),
              std::string::npos);
    EXPECT_EQ(BuildOffer(session, "8532", false, "", 40002).body, moved);
    BuildOffer(session, "8532", false, "sendonly", 40002);
    EXPECT_EQ(session.GetVersion(), id + 2);

    CSessionSDP other;
    BuildOffer(other, "8", false);
    EXPECT_FALSE(other.GetSessionId().EqualsString(session.GetSessionId()));
    EXPECT_EQ(other.GetVersion(), other.GetSessionId().ToUInt());
}

TEST(SessionSDP, VideoLineWithItsOwnKeyAndSizes) {
    CVideoCodecSDP video;
    // Added with type 120, but H263 is written with its static number 34, as the expected text
    // below shows; VP8 keeps the 96 it was given.
    video.AddSlot(120, 0);
    ParseVideoFmtpSDP(video, 0, "QCIF=1;CIF=1");
    video.AddSlot(96, 2);
    CCodecListSIP codecs;
    codecs.SetDigits("3");
    CCryptoMediaSIP audio, vcrypto;
    audio.SetCryptoSDP(false);
    vcrypto.SetCryptoSDP(false);
    CSessionSDP session;
    CSysStringA body;
    // The first direction belongs to audio and the second to video, so recvonly must turn up in
    // the video part.
    ASSERT_TRUE(session.BuildCallSDP("u", "", "recvonly", "192.0.2.1", "192.0.2.1", 5000, 5002, codecs, video,
                                     audio, vcrypto, body));
    const std::string text = body.GetText();
    // One search for the whole block also fixes its order: each format's map and sizes, then the
    // direction, then the key of the video state.
    EXPECT_NE(text.find("m=video 5002 RTP/SAVP 34 96\r\na=rtpmap:34 H263/90000\r\na=fmtp:34 QCIF=1;CIF=1\r\n"
                        "a=rtpmap:96 VP8/90000\r\na=recvonly\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                        std::string(vcrypto.GetLocalKey().GetText()) + "\r\n"),
              std::string::npos)
        << text;
    // Two media lines must not share one key, so each crypto state makes its own.
    EXPECT_FALSE(audio.GetLocalKey().EqualsString(vcrypto.GetLocalKey()));
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(text.c_str()));
    CVideoCodecSDP back;
    parser.GetVideoCodecs(back);
    EXPECT_EQ(back.GetCount(), 2);
    EXPECT_EQ(back.Size(0, 1), 4);
    CCryptoMediaSIP remoteVideo;
    EXPECT_TRUE(parser.GetVideoCrypto(0, remoteVideo));
    EXPECT_TRUE(remoteVideo.GetRemoteKey().EqualsString(vcrypto.GetLocalKey()));

    // No video port, or an empty table: no video line.
    ASSERT_TRUE(session.BuildCallSDP("u", "", "", "192.0.2.1", "192.0.2.1", 5000, -1, codecs, video, audio,
                                     vcrypto, body));
    EXPECT_EQ(std::string(body.GetText()).find("m=video"), std::string::npos);
}

TEST(SessionSDP, NoOfferWithoutACodecWeCanRun) {
    // iLBC alone leaves no codec: an offer of telephone-event only would be no offer at all.
    for (const char* digits : {"1", "x"}) {
        CCodecListSIP codecs;
        codecs.SetDigits(digits);
        CCryptoMediaSIP a, v;
        CSessionSDP session;
        // Starts with text in it, so the check below proves that a failed build clears the
        // caller's body instead of leaving an old one to be sent.
        CSysStringA body("old");
        EXPECT_FALSE(session.BuildCallSDP("", "", "", "192.0.2.1", "192.0.2.1", 5000, -1, codecs,
                                          CVideoCodecSDP(), a, v, body))
            << digits;
        EXPECT_TRUE(body.IsEmpty());
    }
}

TEST(SessionSDP, BadArgumentsFailWithoutABody) {
    CCodecListSIP codecs;
    codecs.SetDigits("8");
    CCryptoMediaSIP a, v;
    CSessionSDP session;
    CSysStringA body("old");
    // The two addresses are left empty in turn, since either one missing must fail the build. The
    // last call has both but passes 70000, above the highest port number, 65535.
    EXPECT_FALSE(
        session.BuildCallSDP("", "", "", "", "1.1.1.1", 1, -1, codecs, CVideoCodecSDP(), a, v, body));
    EXPECT_TRUE(body.IsEmpty());
    EXPECT_FALSE(
        session.BuildCallSDP("", "", "", "1.1.1.1", "", 1, -1, codecs, CVideoCodecSDP(), a, v, body));
    EXPECT_FALSE(session.BuildCallSDP("", "", "", "1.1.1.1", "1.1.1.1", 70000, -1, codecs, CVideoCodecSDP(),
                                      a, v, body));
}

TEST(SessionSDP, OriginUserIsOneWordOrTheDash) {
    // The o= user is the caller's Contact user: anything but one word must not reach the body.
    struct Case {
        const char* user;
        const char* user_field;
    };
    const Case cases[] = {
        {"agent", "agent"},
        {"caf\xc3\xa9+1", "caf\xc3\xa9+1"},
        {"", "-"},
        {"two words", "-"},
        {"x\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz", "-"},
        {"x\nm=audio 9 RTP/AVP 0", "-"},
        {"tab\there", "-"},
        {"del\x7f", "-"},
    };
    CCodecListSIP codecs;
    codecs.SetDigits("8");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        CSessionSDP session;
        CCryptoMediaSIP a, v;
        CSysStringA body;
        ASSERT_TRUE(session.BuildCallSDP(c.user, "", "", "192.0.2.1", "192.0.2.1", 5000, -1, codecs,
                                         CVideoCodecSDP(), a, v, body));
        const std::string b = body.GetText();
        // The space after the field makes the comparison exact, so a user that merely begins with
        // the expected text would not pass.
        EXPECT_EQ(LineStarting(b, "o=").rfind(std::string("o=") + c.user_field + " ", 0), 0u) << b;
        // Neither crypto state has SDES set, so a crypto line could come only from the user
        // string.
        EXPECT_EQ(b.find("a=crypto"), std::string::npos) << b;
        // Searches again from one past the first m=audio; a second hit would mean that the user
        // string had added a media line.
        EXPECT_EQ(b.find("m=audio", b.find("m=audio") + 1), std::string::npos) << b;
        CParserSDP back;
        EXPECT_TRUE(back.Parse(b.c_str())) << b;
    }
}

TEST(SessionSDP, SessionNameIsTheProcessSetting) {
    SetGlobalSessionNameSDP("Front desk");
    CSessionSDP session;
    EXPECT_EQ(LineStarting(BuildOffer(session, "8", false).body, "s="), "s=Front desk");
    // Puts back the name other tests rely on, as the offer test expects "s=Talk". The check above
    // is an EXPECT, so this runs even when that check fails; an ASSERT there would skip it.
    SetGlobalSessionNameSDP("Talk");
    CSysStringA name;
    GetSessionNameSDP(name);
    EXPECT_STREQ(name.GetText(), "Talk");
}

}  // namespace
