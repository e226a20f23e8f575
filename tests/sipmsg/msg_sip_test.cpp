/*
 * Runs whole SIP messages through CMsgSIP: ParseText reads text, getters and setters work on the
 * fields, and BuildText writes the text again, which several tests parse once more to compare.
 * Copies share one reference-counted packet, so a setter on one copy can show in another;
 * DetachedCopy, or a Reset after a modifying setter, gives a copy its own packet. SDP bodies come
 * from a CMsgMediaSDP passed to SetMedia and are produced by BuildBodyNow before BuildText. The
 * last test turns a route URI and a peer into a destination.
 */
#include "sip/message/msg_sip.h"
#include "sip/message/request_builders.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "sip/message/text_arena.h"

namespace {

const char kKey[] = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz";

// Produces a received INVITE with near misses for the getters: Contact carries 5 inside the URI, 7
// under x-expires and 30 as the real parameter, and there are two Authorization headers. The SDP
// is built first because Content-Length needs its size.
std::string Invite() {
    const std::string sdp =
        std::string("v=0\r\no=- 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n") +
        "m=audio 5004 RTP/SAVP 8 0 101\r\na=rtpmap:101 telephone-event/8000\r\n"
        "a=crypto:4 AES_CM_128_HMAC_SHA1_80 inline:" +
        kKey + "\r\n";
    return "INVITE sip:101@192.0.2.1:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 10.0.0.2:5062;branch=z9hG4bKa1;rport\r\n"
           "Via: SIP/2.0/UDP 10.0.0.9;branch=z9hG4bKb2\r\n"
           "From: \"Alice\" <sip:alice@example.com>;tag=ft1\r\n"
           "To: <sip:101@example.com>\r\n"
           "Call-ID: abc123@10.0.0.2\r\n"
           "CSeq: 42 INVITE\r\n"
           "Contact: <sip:alice@10.0.0.2:5062;expires=5>;x-expires=7;expires=30\r\n"
           "Max-Forwards: 70\r\n"
           "X-Custom: one\r\n"
           "User-Agent: phone/1.0\r\n"
           "Subscription-State: active\r\n"
           "Supported: timer, 100rel\r\n"
           "Authorization: Digest username=\"alice\", realm=\"example.com\", nonce=\"n1\", "
           "uri=\"sip:101@example.com\", response=\"r1\"\r\n"
           "Authorization: Digest username=\"bob\", realm=\"other\", nonce=\"n2\", uri=\"sip:x\", "
           "response=\"r2\"\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: " +
           std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

class MsgSIP : public ::testing::Test {
  protected:
    // Opened before the test body and closed after it, because a fixture member outlives the local
    // messages of the body.
    CTextArenaScopeSIP arena_;
};

TEST_F(MsgSIP, ReceivedRequestThroughTheGetters) {
    CMsgSIP msg;
    ASSERT_TRUE(msg.ParseText(Invite().c_str()));
    EXPECT_TRUE(msg.IsRequest());
    EXPECT_TRUE(msg.IsINVITE());
    EXPECT_FALSE(msg.IsResponseTo("INVITE"));
    EXPECT_FALSE(msg.IsModified());
    CSysStringA s;
    EXPECT_TRUE(msg.GetRequestUriUser(s));
    EXPECT_STREQ(s.GetText(), "101");
    EXPECT_TRUE(msg.GetCallId(s));
    EXPECT_STREQ(s.GetText(), "abc123@10.0.0.2");
    CSysStringA method;
    uint32_t number = 0;
    EXPECT_TRUE(msg.GetCSeqNumber(method, number));
    EXPECT_STREQ(method.GetText(), "INVITE");
    EXPECT_EQ(number, 42);
    EXPECT_TRUE(msg.GetFromTag(s));
    EXPECT_STREQ(s.GetText(), "ft1");
    EXPECT_FALSE(msg.HasToTag());
    EXPECT_TRUE(msg.GetToHost(s));
    EXPECT_STREQ(s.GetText(), "example.com");
    EXPECT_TRUE(msg.GetContactUser(s));
    EXPECT_STREQ(s.GetText(), "alice");
    // Only the parameter after the closing bracket counts: expires=5 belongs to the URI, and
    // x-expires=7 is a different name.
    EXPECT_EQ(msg.GetContactExpires(), 30);
    CSysStringList vias;
    msg.GetVias(vias);
    EXPECT_EQ(vias.GetCount(), 2);
    EXPECT_TRUE(msg.GetUserAgent(s));
    EXPECT_STREQ(s.GetText(), "phone/1.0");
    EXPECT_TRUE(msg.GetSubscriptionState(s));
    EXPECT_STREQ(s.GetText(), "active");
    EXPECT_TRUE(msg.IsSupported100rel());
    EXPECT_TRUE(msg.HasAuthorization());
    CSysStringA user, realm, nonce, uri, response;
    msg.GetAuthorization(user, realm, nonce, uri, response);
    // The first of the two Authorization headers supplies the values; bob and r2 stand in the
    // second.
    EXPECT_STREQ(user.GetText(), "alice");
    EXPECT_STREQ(realm.GetText(), "example.com");
    EXPECT_STREQ(uri.GetText(), "sip:101@example.com");
    EXPECT_STREQ(response.GetText(), "r1");
    CSysStringList names, values;
    msg.GetOtherHeaders(names, values);
    EXPECT_TRUE(names.Contains("x-custom"));

    CCodecListSIP codecs;
    int te = -1;
    ASSERT_TRUE(msg.GetRemoteCodecsSDP(codecs, te));
    codecs.GetDigits(s);
    // Payload types 8 and 0 become indexes 2 and 3, in the order of the m= line. Type 101 is the
    // telephone-event entry; it goes to te and stays out of the list.
    EXPECT_STREQ(s.GetText(), "23");
    EXPECT_EQ(te, 101);
    CCryptoMediaSIP audio, video;
    ASSERT_TRUE(msg.GetRemoteCryptoSDP(audio, video));
    EXPECT_STREQ(audio.GetRemoteKey().GetText(), kKey);
    EXPECT_EQ(audio.GetAnswerTag(), 4);
    EXPECT_FALSE(video.IsRemoteCryptoSDP());
}

TEST_F(MsgSIP, MalformedTextIsRefused) {
    const char* cases[] = {"", "hello", "INVITE\r\n\r\n", "SIP/2.0 abc OK\r\n\r\n", "\r\n\r\n",
                           "INVITE sip:a@b SIP/2.0\r\nContent-Length: 99999999999999999999\r\n\r\n",
                           // Cases of a public negative-test corpus: no SIP version at all.
                           "INVITE sip:a@b aaaaa/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n",
                           "INVITE sip:a@b %s%s%s\r\n\r\n", "INVITE sip:a@b SIP/2\r\n\r\n",
                           "INV<ITE sip:a@b SIP/2.0\r\n\r\n", "%s%s 200 OK\r\n\r\n"};
    // These texts fail in ParseText itself, so no reply status is ever asked for. Several begin
    // with a readable INVITE, yet IsINVITE stays false: a failed parse must not leave half a
    // message behind.
    for (const char* text : cases) {
        CMsgSIP msg;
        EXPECT_FALSE(msg.ParseText(text)) << text;
        EXPECT_FALSE(msg.IsINVITE());
    }
    CMsgSIP msg;
    EXPECT_FALSE(msg.ParseText(nullptr));
}

TEST_F(MsgSIP, VersionAndMandatoryHeadersAreChecked) {
    const std::string full =
        "Via: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
        "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n";
    struct Case {
        std::string text;
        int status;
        const char* reason;
    } cases[] = {
        {"OPTIONS sip:b@h SIP/2.0\r\n" + full + "\r\n", 0, ""},
        {"OPTIONS sip:b@h sip/2.0\r\n" + full + "\r\n", 0, ""},
        {"OPTIONS sip:b@h SIP/7.0\r\n" + full + "\r\n", 505, "Version Not Supported"},
        {"OPTIONS sip:b@h SIP/2.0\r\n\r\nhello", 400, "Missing Via Header"},
        {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>\r\nTo: "
         "<sip:b@h>\r\n"
         "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n\r\n",
         400, "Missing Call-ID Header"},
        {"OPTIONS sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>\r\nTo: "
         "<sip:b@h>\r\n"
         "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\n\r\n",
         400, "Missing Max-Forwards Header"},
        // A response carries no Max-Forwards; its version is read in any case too.
        {"sip/2.0 200 OK\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\n"
         "Call-ID: c1\r\nCSeq: 1 OPTIONS\r\n\r\n",
         0, ""},
    };
    // ParseText accepts all of these, and CheckReceived then decides: 505 for version 7.0, 400
    // with the name of a missing header. The request without any headers reports Via, so that
    // check comes before the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CMsgSIP msg;
        ASSERT_TRUE(msg.ParseText(c.text.c_str()));
        int status = -1;
        CSysStringA reason;
        EXPECT_EQ(msg.CheckReceived(status, reason), c.status == 0);
        EXPECT_EQ(status, c.status);
        EXPECT_STREQ(reason.GetText(), c.reason);
    }
    CMsgSIP response;
    // Index 6 is the response at the end of the table, so a case added before it shifts this
    // number.
    ASSERT_TRUE(response.ParseText(cases[6].text.c_str()));
    EXPECT_FALSE(response.IsRequest());
    EXPECT_TRUE(response.IsSuccess());
}

TEST_F(MsgSIP, CSeqNumbersAreUnsigned32Bit) {
    // The values sit on the edges of signed and unsigned 32-bit numbers; 2147483648 would turn
    // negative in a signed int.
    for (uint32_t n : {0u, 2147483647u, 2147483648u, 4294967295u}) {
        const std::string text =
            "BYE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\nFrom: <sip:a@h>;tag=1\r\n"
            "To: <sip:b@h>;tag=2\r\nCall-ID: c1\r\nCSeq: " +
            std::to_string(n) + " BYE\r\nMax-Forwards: 70\r\n\r\n";
        CMsgSIP msg;
        ASSERT_TRUE(msg.ParseText(text.c_str()));
        CSysStringA method;
        // 7 is none of the tested values, so the getter must really write the number, 0 included.
        uint32_t number = 7;
        ASSERT_TRUE(msg.GetCSeqNumber(method, number));
        EXPECT_EQ(number, n);
        CMsgSIP built;
        built.SetCSeq("BYE", n);
        CSysStringA value;
        built.GetCSeq(value);
        EXPECT_EQ(value.GetText(), std::to_string(n) + " BYE");
    }
    CMsgSIP big;
    // One past the limit makes the whole message unreadable instead of wrapping to 0.
    ASSERT_FALSE(big.ParseText("BYE sip:b@h SIP/2.0\r\nCSeq: 4294967296 BYE\r\n\r\n"));
}

TEST_F(MsgSIP, BodiesKeepTheirLengthAndZeroBytes) {
    // The length 11 is needed because the constructor without it would stop at the first zero
    // byte. It counts 3 leading bytes, the 7 letters of payload and the closing zero.
    const std::string bytes("\x01\x00\x02payload\x00", 11);
    const std::string text =
        "MESSAGE sip:b@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n"
        "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c1\r\nCSeq: 1 MESSAGE\r\n"
        "Max-Forwards: 70\r\nContent-Type: application/octet-stream\r\nContent-Length: 11\r\n\r\n" +
        bytes;
    CMsgSIP msg;
    // The overload with a size is used since a text that ends at its first zero byte would lose
    // most of the body.
    ASSERT_TRUE(msg.ParseText(text.data(), text.size()));
    std::string body;
    ASSERT_TRUE(msg.GetBody(body));
    EXPECT_EQ(body, bytes);
    // A text cannot carry it: the text form refuses rather than cutting it short.
    CSysStringA asText("old");
    EXPECT_FALSE(msg.GetBody(asText));
    EXPECT_TRUE(asText.IsEmpty());
    // Sent on, it keeps every byte and its length; a text form of the message cannot.
    std::string sent;
    ASSERT_TRUE(msg.BuildText(sent));
    // Guards the next line: with a shorter text the unsigned subtraction would wrap and substr
    // would throw. The 4 is the length of the two line breaks before the body.
    ASSERT_GT(sent.size(), bytes.size() + 4);
    EXPECT_EQ(sent.substr(sent.size() - bytes.size() - 4), "\r\n\r\n" + bytes);
    EXPECT_NE(sent.find(" 11\r\n\r\n"), std::string::npos) << sent;
    CSysStringA sentText;
    EXPECT_FALSE(msg.BuildText(sentText));
    CMsgSIP again;
    ASSERT_TRUE(again.ParseText(sent.data(), sent.size()));
    ASSERT_TRUE(again.GetBody(body));
    EXPECT_EQ(body, bytes);
    CMsgSIP built;
    built.SetMethod("INFO");
    built.SetRequestUri("sip:b@h");
    built.SetTo("<sip:b@h>");
    built.SetFromWithTag("<sip:a@h>", "1");
    built.SetCallId("c2");
    built.SetCSeq("INFO", 2);
    built.SetBody("application/octet-stream", bytes.data(), bytes.size());
    ASSERT_TRUE(built.GetBody(body));
    EXPECT_EQ(body, bytes);
}

TEST_F(MsgSIP, ChallengesAnswerOnlyAnOfferedQop) {
    struct Case {
        int status;
        const char* header;
        const char* qop;
    } cases[] = {
        {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", "auth"},
        {407, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\"", "auth"},
        {407, "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"", ""},
        {401, "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", opaque=\"o\"", ""},
    };
    for (const Case& c : cases) {
        const std::string text =
            "SIP/2.0 " + std::to_string(c.status) +
            " Challenge\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\nFrom: <sip:a@h>;tag=1\r\n"
            "To: <sip:b@h>;tag=2\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n" +
            c.header + "\r\nContent-Length: 0\r\n\r\n";
        CMsgSIP msg;
        ASSERT_TRUE(msg.ParseText(text.c_str())) << text;
        // The method of a response is taken from its CSeq line, and the lower-case argument shows
        // that case is ignored.
        EXPECT_TRUE(msg.IsResponseTo("register"));
        EXPECT_EQ(c.status == 401, msg.IsUnauthorized());
        CSysStringA realm, qop, nonce, opaque;
        // The same call reads WWW-Authenticate and Proxy-Authenticate. From a list such as
        // auth,auth-int it picks auth; if only auth-int is offered, or no qop at all, qop comes
        // back empty.
        msg.GetChallenge(realm, qop, nonce, opaque);
        EXPECT_STREQ(realm.GetText(), "r");
        EXPECT_STREQ(nonce.GetText(), "n");
        EXPECT_STREQ(qop.GetText(), c.qop) << c.header;
    }
}

TEST_F(MsgSIP, BuiltRequestReadsBack) {
    CMsgSIP msg;
    msg.SetMethod("OPTIONS");
    // The brackets and the default port 5060 are dropped when the request line is built, while the
    // Contact further down keeps its :5060.
    msg.SetRequestUri("<sip:bob@192.0.2.7:5060>");
    msg.SetCallId("call-1@host");
    msg.SetCSeq("OPTIONS", 7);
    msg.SetFromWithTag("<sip:agent@192.0.2.1>", "t1");
    msg.SetTo("<sip:bob@192.0.2.7>");
    CSysStringList vias;
    vias.AddTail("SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1");
    vias.AddTail("SIP/2.0/UDP 10.0.0.2;branch=z9hG4bK2");
    msg.SetVias(vias);
    // Called after SetVias, the own Via is placed behind the two given ones, and its branch is the
    // one GetBranch returns.
    ASSERT_TRUE(msg.BuildVia("192.0.2.1", "UDP", 5060, "z9hG4bKown"));
    msg.SetAuthorization("Digest username=\"a\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"1\"",
                         "Digest username=\"p\", realm=\"r\", nonce=\"n\", uri=\"sip:x\", response=\"2\"");
    msg.SetContactUser("agent", "");
    msg.BuildContact("192.0.2.1", 5060, "udp");
    for (const char* n : {"X-A", "X-B", "X-C"}) msg.AddCustomHeader(n, "");
    CSysStringList names, values;
    msg.AddCustomHeader("X-D", "d");
    msg.SetExpires(60);
    CSysStringA text;
    ASSERT_TRUE(msg.BuildText(text));
    const std::string t = text.GetText();
    EXPECT_EQ(t.rfind("OPTIONS sip:bob@192.0.2.7 SIP/2.0\r\n", 0), 0u) << t;
    EXPECT_NE(
        t.find("Allow: ACK, INFO, BYE, CANCEL, INVITE, NOTIFY, OPTIONS, REFER, REGISTER, MESSAGE, SUBSCRIBE"),
        std::string::npos);
    EXPECT_NE(t.find("Proxy-Authorization:"), std::string::npos);
    // The line break is part of the search text because Proxy-Authorization: also ends in
    // Authorization:. With both credentials set, only the proxy one is written.
    EXPECT_EQ(t.find("\r\nAuthorization:"), std::string::npos);
    EXPECT_LT(t.find("z9hG4bK1"), t.find("z9hG4bK2"));
    EXPECT_LT(t.find("z9hG4bK2"), t.find("z9hG4bKown"));
    EXPECT_NE(t.find("X-D: d\r\n"), std::string::npos);
    EXPECT_NE(t.find("<sip:agent@192.0.2.1:5060;transport=udp>"), std::string::npos) << t;
    EXPECT_NE(t.find("Content-Length: 0\r\n"), std::string::npos);

    CMsgSIP back;
    ASSERT_TRUE(back.ParseText(t.c_str()));
    EXPECT_TRUE(back.IsOPTIONS());
    CSysStringA s;
    back.GetFromTag(s);
    EXPECT_STREQ(s.GetText(), "t1");
    EXPECT_EQ(back.GetExpires(), 60);
    // vias still holds the two entries from above; a count of 3 rather than 5 shows that GetVias
    // replaces the list.
    back.GetVias(vias);
    EXPECT_EQ(vias.GetCount(), 3);
    CSysStringA branch;
    msg.GetBranch(branch);
    EXPECT_STREQ(branch.GetText(), "z9hG4bKown");
}

TEST_F(MsgSIP, ReceivedMessagesSentOnStayWellFormed) {
    // Tags live both in the To/From text and in the tag fields; multipart bodies keep
    // their parts and boundary.
    const std::string text =
        "MESSAGE sip:kumiko@example.org SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-1;rport\r\n"
        "From: <sip:fluffy@example.com>;tag=2fb0\r\nTo: <sip:kumiko@example.org>;tag=99\r\nCall-ID: "
        "3d94@h\r\n"
        "CSeq: 1 MESSAGE\r\nContent-Type: multipart/mixed;boundary=7a9c\r\nContent-Length: 96\r\n\r\n"
        "--7a9c\r\nContent-Type: text/plain\r\n\r\nHello\r\n--7a9c\r\nContent-Type: "
        "text/plain\r\n\r\nWorld\r\n"
        "--7a9c--\r\n";
    // The stated Content-Length of 96 is two parts of 43 bytes plus the 10 bytes of the closing
    // boundary line, so a change to the body text needs a new number.
    CMsgSIP msg;
    ASSERT_TRUE(msg.ParseText(text.c_str()));
    CSysStringA out;
    ASSERT_TRUE(msg.BuildText(out));
    const std::string t = out.GetText();
    // A second tag right behind the first would mean that the tag field was appended to text that
    // already had one.
    EXPECT_EQ(t.find("tag=2fb0;tag"), std::string::npos) << t;
    EXPECT_EQ(t.find("tag=99;tag"), std::string::npos) << t;
    CMsgSIP again;
    ASSERT_TRUE(again.ParseText(t.c_str())) << t;
    CSysStringA body;
    again.GetBody(body);
    EXPECT_NE(std::string(body.GetText()).find("World"), std::string::npos) << body.GetText();
    CSysStringA tag;
    again.GetFromTag(tag);
    EXPECT_STREQ(tag.GetText(), "2fb0");
}

TEST_F(MsgSIP, BuildFailsWithoutUsableToFromOrCallId) {
    struct Case {
        const char* to;
        const char* from;
        const char* callId;
    } cases[] = {{"", "<sip:a@h>", "c"},
                 {"<sip:b@h>", "", "c"},
                 {"<sip:b@h", "<sip:a@h>", "c"},
                 {"<sip:b@h>", "<sip:a@h>", "bad id\r\nX: y"}};
    // An empty or unclosed address is refused, and so is the Call-ID with a space and a line
    // break: written as it stands, it would start a header line X: y of its own.
    for (const Case& c : cases) {
        CMsgSIP msg;
        msg.SetMethod("BYE");
        msg.SetRequestUri("sip:b@h");
        msg.SetTo(c.to);
        msg.SetFrom(c.from);
        msg.SetCallId(c.callId);
        // The old content has to go on failure, so that it cannot be mistaken for the built
        // message.
        CSysStringA text("old");
        EXPECT_FALSE(msg.BuildText(text)) << c.to << " / " << c.from << " / " << c.callId;
        EXPECT_TRUE(text.IsEmpty());
    }
}

TEST_F(MsgSIP, CopiesShareThePacketUntilAModifiedReset) {
    CMsgSIP first;
    ASSERT_TRUE(first.ParseText(Invite().c_str()));
    CMsgSIP copy(first);
    EXPECT_EQ(copy.Packet(), first.Packet());
    EXPECT_EQ(first.Packet()->RefCount(), 2);
    copy.SetTo("<sip:changed@h>");  // not a modifying setter: both see it
    CSysStringA s;
    first.GetTo(s);
    EXPECT_STREQ(s.GetText(), "<sip:changed@h>");
    copy.Reset();  // never modified: nothing happens
    EXPECT_EQ(copy.Packet(), first.Packet());
    // SetMethod counts as a change, unlike SetTo, so the Reset after it moves copy to a new
    // packet. The Call-ID is gone there but still present in first, whose reference count falls
    // from 2 to 1.
    copy.SetMethod("BYE");
    copy.Reset();
    EXPECT_NE(copy.Packet(), first.Packet());
    EXPECT_FALSE(copy.GetCallId(s));
    EXPECT_TRUE(first.GetCallId(s));
    EXPECT_TRUE(first.IsBYE());  // the method was set on the packet both shared then
    EXPECT_EQ(first.Packet()->RefCount(), 1);
}

TEST_F(MsgSIP, AcceptAndContactChecks) {
    struct Case {
        const char* headers;
        bool ok;
        const char* reason;
    } cases[] = {
        {"Accept: application/sdp, text/plain\r\n", true, ""},
        {"Accept: text/plain\r\n", false, "Cannot proceed with media types in the Accept header field"},
        {"Accept-Encoding: gzip\r\n", false,
         "Cannot proceed with encoding types in the Accept-Encoding header field"},
        {"Accept-Encoding: gzip, identity\r\n", true, ""},
        {"Accept: application/sdp;level=1\r\n", true, ""},
        {"Accept: */*\r\n", true, ""},
        {"Accept: application/*\r\n", true, ""},
        {"Accept: text/*, Application/SDP\r\n", true, ""},
        {"Accept: application/sdp;q=0\r\n", false,
         "Cannot proceed with media types in the Accept header field"},
        {"Accept: application/sdp; q=0.000, text/plain\r\n", false,
         "Cannot proceed with media types in the Accept header field"},
        {"Accept: application/sdp;q=0.5\r\n", true, ""},
        {"Accept: application/sdpx\r\n", false, "Cannot proceed with media types in the Accept header field"},
        {"Accept-Encoding: identity;q=1\r\n", true, ""},
        {"Accept-Encoding: *\r\n", true, ""},
        {"Accept-Encoding: identity;q=0\r\n", false,
         "Cannot proceed with encoding types in the Accept-Encoding header field"},
        {"", true, ""},
    };
    // A q of 0 means not acceptable, so application/sdp;q=0 fails like a list without SDP, while
    // q=0.5 and a parameter such as level pass. Wildcards count as a match. For Accept-Encoding,
    // identity or * must be listed, since gzip alone leaves no way to send a body unencoded.
    for (const Case& c : cases) {
        const std::string text =
            std::string("OPTIONS sip:a@h SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bKx\r\n") +
            "From: <sip:a@h>;tag=1\r\nTo: <sip:b@h>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n" +
            "Contact: <sip:a@h>; EXPIRES=0\r\n" + c.headers + "Content-Length: 0\r\n\r\n";
        CMsgSIP msg;
        ASSERT_TRUE(msg.ParseText(text.c_str())) << text;
        CSysStringA reason;
        EXPECT_EQ(msg.CheckAccept(reason), c.ok) << c.headers;
        EXPECT_STREQ(reason.GetText(), c.reason);
        // The Contact line is the same in each case and spells EXPIRES in capitals, so the
        // parameter name is matched without regard to case.
        EXPECT_TRUE(msg.IsContactExpiresZero());
        EXPECT_EQ(msg.GetContactExpires(), 0);
    }
    CMsgSIP plain;
    plain.SetContact("<sip:a@h>");
    // -1 stands for no expires at all and is kept apart from 0, which in SIP ends a registration.
    EXPECT_EQ(plain.GetContactExpires(), -1);
    EXPECT_FALSE(plain.IsContactExpiresZero());
}

// Takes the place of a real address lookup: it answers each request with one fixed address and
// records the host it was asked about, which shows what BuildBodyNow passed on.
class FixedResolver : public CCallMediaRTP {
  public:
    bool GetLocalMediaIP(const char* host, CSysStringA& out) override {
        asked.AssignText(host);
        out.AssignText("192.0.2.50");
        return true;
    }
    CSysStringA asked;
};

TEST_F(MsgSIP, BodiesAreBuiltFromTheMediaDescription) {
    FixedResolver resolver;
    CSessionSDP call, recording;
    CCodecListSIP codecs;
    codecs.SetDigits("8");
    struct Case {
        const char* direction;
        const char* connection;
    } cases[] = {{"sendrecv", "c=IN IP4 192.0.2.50"}, {"SendOnly", "c=IN IP4 0.0.0.0"}};
    for (const Case& c : cases) {
        // The first constructor argument is the recording session and the second the call session;
        // the one that is not null decides whether a multipart recording body or plain SDP is
        // built.
        CMsgMediaSDP media(nullptr, &call, &resolver);
        media.SetDirection(c.direction);
        media.SetAudioPort(40000);
        media.SetCodecs(codecs);
        media.SetOriginUser("agent");
        CMsgSIP msg;
        msg.SetMedia(media);
        ASSERT_TRUE(msg.BuildBodyNow("10.0.0.2"));
        EXPECT_STREQ(resolver.asked.GetText(), "10.0.0.2");
        CSysStringA body, type;
        ASSERT_TRUE(msg.GetBody(body));
        msg.GetContentType(type);
        EXPECT_STREQ(type.GetText(), "application/sdp");
        // With sendrecv the c= line carries the resolver's answer, not the host passed to
        // BuildBodyNow, which was only the name to resolve. SendOnly, matched in any case, gives
        // the all-zero address.
        EXPECT_NE(std::string(body.GetText()).find(c.connection), std::string::npos) << body.GetText();
        EXPECT_NE(std::string(body.GetText()).find("o=agent "), std::string::npos);
    }

    // A key the offer rule makes while building is the one the message keeps.
    CCryptoMediaSIP remote;
    remote.SetRemote(CCryptoMediaSIP::kModeSDES, kKey, 3);
    CCryptoMediaSIP crypto;
    crypto.CopyRemote(remote);
    CMsgMediaSDP secure(nullptr, &call, &resolver);
    secure.SetAudioPort(40000);
    secure.SetCodecs(codecs);
    secure.SetCrypto(crypto);
    CMsgSIP answer;
    answer.SetMedia(secure);
    ASSERT_TRUE(answer.BuildBodyNow("10.0.0.2"));
    CMsgMediaSDP kept;
    answer.GetMedia(kept);
    CSysStringA answerBody;
    answer.GetBody(answerBody);
    // The kept key is looked up in the a=crypto line of the body, and the 3 in front of the suite
    // is the tag of the remote's line.
    ASSERT_EQ(kept.GetCrypto().GetLocalKey().GetLength(), 40);
    EXPECT_NE(std::string(answerBody.GetText())
                  .find("a=crypto:3 AES_CM_128_HMAC_SHA1_80 inline:" +
                        std::string(kept.GetCrypto().GetLocalKey().GetText())),
              std::string::npos)
        << answerBody.GetText();

    CMsgMediaSDP rec(&recording, nullptr, &resolver);
    rec.SetRecordingParties("A", "sip:a@h", "B", "sip:b@h");
    rec.SetAudioPort(30000);
    rec.SetCodecs(codecs);
    CMsgSIP leg;
    leg.SetMedia(rec);
    ASSERT_TRUE(leg.BuildBodyNow("10.0.0.3"));
    CSysStringA type;
    leg.GetContentType(type);
    EXPECT_EQ(std::string(type.GetText()).rfind("multipart/mixed;boundary=", 0), 0u);

    // The framed recording body goes out as one multipart body with its own boundary.
    leg.SetMethod("INVITE");
    leg.SetRequestUri("sip:srs@10.0.0.3");
    leg.SetTo("<sip:srs@10.0.0.3>");
    leg.SetFromWithTag("<sip:agent@192.0.2.1>", "r1");
    CSysStringA sent;
    ASSERT_TRUE(leg.BuildText(sent));
    CMsgSIP received;
    ASSERT_TRUE(received.ParseText(sent.GetText())) << sent.GetText();
    CSysStringA body;
    ASSERT_TRUE(received.GetBody(body));
    const std::string b = body.GetText();
    EXPECT_NE(b.find("application/sdp\r\n\r\nv=0"), std::string::npos) << b;
    EXPECT_NE(b.find("</recording>"), std::string::npos) << b;
    CCodecListSIP back;
    int te = -1;
    // The received body is multipart, so the codecs come from the SDP part inside it; the digit 8
    // set at the top of the test comes back unchanged.
    ASSERT_TRUE(received.GetRemoteCodecsSDP(back, te));
    back.GetDigits(type);
    EXPECT_STREQ(type.GetText(), "8");

    CMsgSIP none;
    none.SetMedia(CMsgMediaSDP());
    // Media without a session gives no body, and BuildBodyNow returns false. The message can still
    // be built: BuildText writes it with a Content-Length of 0.
    EXPECT_FALSE(none.BuildBodyNow("10.0.0.2"));
    none.SetMethod("INVITE");
    none.SetRequestUri("sip:b@h");
    none.SetTo("<sip:b@h>");
    none.SetFrom("<sip:a@h>");
    CSysStringA text;
    ASSERT_TRUE(none.BuildText(text));
    EXPECT_NE(std::string(text.GetText()).find("Content-Length: 0\r\n"), std::string::npos);
}

TEST_F(MsgSIP, DetachedCopiesBuildOnAnotherThread) {
    CMsgSIP msg;
    ASSERT_TRUE(msg.ParseText(Invite().c_str()));
    // Eight more copies and msg itself make nine holders of one packet, the number checked at the
    // end.
    std::vector<CMsgSIP> retransmissions(8, msg);
    const CMsgSIP detached = msg.DetachedCopy();
    EXPECT_NE(detached.Packet(), msg.Packet());
    EXPECT_EQ(detached.Packet()->RefCount(), 1);
    std::string built;
    std::thread builder([&detached, &built] {
        // The new thread opens a text arena scope of its own before it touches a message; declared
        // first, it is also closed last.
        CTextArenaScopeSIP arena;
        // This copy shares the packet of detached, whose count therefore changes on this thread;
        // the main thread leaves detached alone until join.
        CMsgSIP mine(detached);
        CSysStringA text;
        if (mine.BuildText(text)) built = text.GetText();
    });
    // Meanwhile the server thread keeps changing its own copies.
    for (int i = 0; i < 1000; ++i) retransmissions[i % 8].SetTo("<sip:other@h>");
    // SetTo does not give a copy its own packet, so the writes above land in the packet shared
    // with msg. The builder must not see them, which is why it works on the detached one.
    builder.join();
    // built is read after join, when the builder has finished writing it. The To value must be the
    // one from before the loop.
    EXPECT_NE(built.find("To: <sip:101@example.com>"), std::string::npos) << built;
    EXPECT_EQ(msg.Packet()->RefCount(), 9);
}

TEST(RouteSIP, ResolveDestination) {
    in_addr a{};
    inet_pton(AF_INET, "10.0.0.5", &a);
    const CAddrSIP tls(CSocketPeerHandle(new CSocketPeerRecord(a.s_addr, "10.0.0.5", 5061, 2, nullptr), 3));
    struct Case {
        const char* routeUri;
        bool withPeer;
        bool ok;
        int kind;
        int transport;
        const char* host;
        int port;
    } cases[] = {
        {"sip:proxy.example.com;transport=tcp;maddr=10.1.1.1;lr", true, true, 0, 1, "10.1.1.1", 5060},
        {"<sip:proxy.example.com:5070;lr>", true, true, 0, 2, "proxy.example.com", 5070},
        {"sip:proxy.example.com", false, true, 0, 0, "proxy.example.com", 5060},
        // sips means TLS, and TLS listens on 5061 unless the URI names a port.
        {"sips:proxy.example.com", false, true, 0, 2, "proxy.example.com", 5061},
        {"sips:proxy.example.com;transport=tcp", false, true, 0, 2, "proxy.example.com", 5061},
        {"<sips:proxy.example.com:5071>", false, true, 0, 2, "proxy.example.com", 5071},
        {"sip:proxy.example.com;transport=TLS", false, true, 0, 2, "proxy.example.com", 5061},
        {"sip:proxy.example.com;transport=udp", true, true, 0, 0, "proxy.example.com", 5060},
        {"", true, true, 1, 2, "10.0.0.5", 5061},
        {"not a uri <", true, true, 1, 2, "10.0.0.5", 5061},
        {"", false, false, -1, -1, "", -1},
    };
    // A readable route URI gives kind 0, the peer gives kind 1, and neither gives -1 with a false
    // result. Transport is 0 for UDP, 1 for TCP and 2 for TLS. In the first case maddr replaces
    // the host. In the second no transport is named, so the peer's is taken, while an explicit udp
    // overrides it. An unreadable URI falls back to the peer like an empty one.
    for (const Case& c : cases) {
        CMsgSIP msg;
        if (c.withPeer) msg.SetPeer(tls);
        msg.SetRouteUri(c.routeUri);
        // 9 is none of the expected kinds, so the function must set kind on failure too.
        int kind = 9, transport = -1, port = -1;
        CSysStringA host;
        CAddrSIP peer(CAddrSIP::NoHolder{});
        EXPECT_EQ(msg.ResolveDestination(kind, transport, host, port, peer), c.ok) << c.routeUri;
        EXPECT_EQ(kind, c.kind) << c.routeUri;
        if (!c.ok) continue;
        EXPECT_EQ(transport, c.transport) << c.routeUri;
        EXPECT_STREQ(host.GetText(), c.host) << c.routeUri;
        EXPECT_EQ(port, c.port) << c.routeUri;
        // The peer reference is handed out only when the peer itself is the destination; a URI
        // that merely borrowed its transport leaves it null.
        EXPECT_EQ(peer.GetRef() != nullptr, c.kind == 1);
    }
}

}  // namespace
