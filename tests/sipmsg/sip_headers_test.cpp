/*
 * Checks the header layer from two sides: values set through a CTextMsgSIP handle, printed and
 * parsed back into a second handle, and free functions that take one header text apart or build
 * it. The fixture tests share an arena scope and a handle that starts without a tree. The others
 * call the text functions directly, largely from tables of input and expected output. A false
 * return marks a missing or refused value, and some cases reuse filled outputs to see them
 * cleared.
 */
#include "sip/message/sip_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "sip/message/text_tree.h"

namespace {

CSysStringList List(std::initializer_list<const char*> items) {
    CSysStringList l;
    for (const char* i : items) l.AddTail(i);
    return l;
}

// Ends every item with "|" rather than separating them, so an empty list gives "" while a list
// with one empty text gives "|".
std::string Joined(const CSysStringList& l) {
    std::string s;
    for (const CSysStringListNode* n = l.GetHead(); n; n = n->next) s += std::string(n->text.GetText()) + "|";
    return s;
}

// scope_ has to stay declared before m_: members are destroyed in reverse order, so the arena
// scope outlives the handle.
class SipHeadersTest : public ::testing::Test {
  protected:
    CTextArenaScopeSIP scope_;
    CTextMsgSIP m_;
};

TEST_F(SipHeadersTest, BuiltRequestPrintsAndReadsBack) {
    ASSERT_TRUE(m_.SetMethod("INVITE"));
    ASSERT_TRUE(m_.SetRequestUri("sips:bob@biloxi.com"));
    // The middle entry is no Via. The call still succeeds and drops that entry alone, so two are
    // counted after parsing.
    ASSERT_TRUE(m_.SetViaList(List({"SIP/2.0/TLS pc33.atlanta.com;branch=z9hG4bKnashds8", "garbage",
                                    "SIP/2.0/UDP [2001:db8::1]:5070;rport;received=1.2.3.4"})));
    ASSERT_TRUE(m_.SetFrom("Alice <sip:alice@atlanta.com>", "1928301774"));
    ASSERT_TRUE(m_.SetTo("<sip:bob@biloxi.com>", ""));
    EXPECT_FALSE(m_.SetTo("<sip:carol@chicago.com>", ""));  // one To only
    ASSERT_TRUE(m_.SetCallId("a84b4c76e66710@pc33.atlanta.com"));
    ASSERT_TRUE(m_.SetCSeq("314159 INVITE"));
    EXPECT_FALSE(m_.SetCSeq("1 INVITE"));
    ASSERT_TRUE(m_.SetContact("<sip:alice@pc33.atlanta.com>;expires=60"));
    // Only EXPIRES=30 is the contact's own expiry: expires=5 sits inside the angle brackets and
    // belongs to the URI, and x-expires is another name. GetContactExpires must therefore give 30.
    ASSERT_TRUE(
        m_.SetContact("<sip:alice@192.0.2.1;expires=5>;x-expires=7;EXPIRES=30"));  // replaces the first
    ASSERT_TRUE(m_.AddRoutes(List({"<sip:p1.example.com;lr>", "", "<broken"})));
    ASSERT_TRUE(m_.AddRecordRoutes(List({"<sip:p2.example.com;lr>"})));
    ASSERT_TRUE(m_.SetMaxForwards("70"));
    ASSERT_TRUE(m_.SetUserAgent("Kez test"));
    ASSERT_TRUE(m_.AddSupported100rel());
    ASSERT_TRUE(m_.AddAllow());
    ASSERT_TRUE(m_.AddAccept(List({"application/sdp"})));
    ASSERT_TRUE(m_.SetContentType("application/sdp"));
    ASSERT_TRUE(m_.SetBody("v=0\r\n"));
    // Names and values pair up by position. The third name has no value, so X-Three is not
    // printed.
    ASSERT_TRUE(m_.AddCustomHeaders(List({"X-One", "X-Two", "X-Three"}), List({"1", "2"})));

    CSysStringA text;
    ASSERT_TRUE(m_.Print(text));
    const std::string t = text.GetText();
    EXPECT_EQ(t.rfind("INVITE sips:bob@biloxi.com SIP/2.0\r\n", 0), 0u) << t;
    EXPECT_NE(t.find("Via: SIP/2.0/UDP [2001:db8::1]:5070;rport;received=1.2.3.4\r\n"), std::string::npos);
    EXPECT_EQ(t.find("garbage"), std::string::npos);
    EXPECT_EQ(t.find("X-Three"), std::string::npos);
    // The body is three characters plus CR LF, five bytes. The number is padded to a width of six,
    // hence five blanks after the colon.
    EXPECT_NE(t.find("Content-Length:     5\r\n\r\nv=0\r\n"), std::string::npos);

    CTextMsgSIP r;
    ASSERT_TRUE(r.Parse(text.GetText()));
    CSysStringA a, b, c;
    ASSERT_TRUE(r.GetMethod(a));
    EXPECT_STREQ(a.GetText(), "INVITE");
    ASSERT_TRUE(r.GetRequestUri(a));
    EXPECT_STREQ(a.GetText(), "sips:bob@biloxi.com");
    // The first output holds the whole value with the tag that SetFrom took separately, the second
    // the tag alone.
    ASSERT_TRUE(r.GetFrom(a, b));
    EXPECT_STREQ(a.GetText(), "Alice <sip:alice@atlanta.com>;tag=1928301774");
    EXPECT_STREQ(b.GetText(), "1928301774");
    ASSERT_TRUE(r.GetTo(a, b));
    EXPECT_STREQ(b.GetText(), "");
    ASSERT_TRUE(r.GetCSeq(a, b, c));
    EXPECT_STREQ(a.GetText(), "314159 INVITE");
    EXPECT_STREQ(b.GetText(), "INVITE");
    EXPECT_STREQ(c.GetText(), "314159");
    ASSERT_TRUE(r.GetCallId(a));
    EXPECT_STREQ(a.GetText(), "a84b4c76e66710@pc33.atlanta.com");
    ASSERT_TRUE(r.GetContactExpires(a));
    EXPECT_STREQ(a.GetText(), "30");
    CSysStringList vias, routes, accepts;
    ASSERT_TRUE(r.GetViaList(vias));
    EXPECT_EQ(vias.GetCount(), 2);
    ASSERT_TRUE(r.GetRecordRouteList(routes));
    EXPECT_EQ(Joined(routes), "<sip:p2.example.com;lr>|");
    ASSERT_TRUE(r.GetAcceptList(accepts));
    EXPECT_EQ(Joined(accepts), "application/sdp|");
    ASSERT_TRUE(r.GetUserAgent(a));
    EXPECT_STREQ(a.GetText(), "Kez test");
    EXPECT_FALSE(r.GetExpires(a));
    ASSERT_TRUE(r.GetBody(a));
    EXPECT_STREQ(a.GetText(), "v=0\r\n");
    EXPECT_TRUE(r.HasSupported100rel());
    EXPECT_FALSE(r.HasRequire100rel());
    CSysStringList names, values;
    ASSERT_TRUE(r.GetOtherHeaders(names, values));
    // Headers with a field of their own in the tree, such as Accept and Allow, are not listed.
    // Names come back in lower case, in the order they were added.
    EXPECT_EQ(Joined(names), "max-forwards|user-agent|supported|x-one|x-two|");
    EXPECT_EQ(Joined(values), "70|Kez test|100rel|1|2|");
}

TEST_F(SipHeadersTest, OptionTagsAreTestedOneByOne) {
    // A tag matches as a whole list item, in any case, in a later Supported header too, and under
    // the compact name k. "x100relx" and "100rel-like" contain the text but are other tags.
    struct Case {
        const char* head;
        bool supported100rel;
        bool require100rel;
    } cases[] = {
        {"Supported: replaces, timer, 100rel\r\n", true, false},
        {"Supported: timer\r\nSupported: 100REL\r\n", true, false},
        {"k: 100rel\r\n", true, false},
        {"Supported: x100relx\r\nRequire: 100rel-like\r\n", false, false},
        {"Require: timer,100rel\r\n", false, true},
    };
    for (const Case& c : cases) {
        CTextMsgSIP m;
        const std::string text = std::string("OPTIONS sip:a@b SIP/2.0\r\n") + c.head + "\r\n";
        ASSERT_TRUE(m.Parse(text.c_str())) << c.head;
        EXPECT_EQ(m.HasSupported100rel(), c.supported100rel) << c.head;
        EXPECT_EQ(m.HasRequire100rel(), c.require100rel) << c.head;
    }
}

TEST_F(SipHeadersTest, ResponseAndChallengeFields) {
    ASSERT_TRUE(m_.SetStatusCode(401));
    EXPECT_FALSE(m_.SetStatusCode(700));
    EXPECT_FALSE(m_.SetReasonPhrase(""));
    // The parameters stand in another order than the outputs of GetWwwChallenge, so they have to
    // be found by name. Of the list "auth,auth-int" the first choice is returned.
    ASSERT_TRUE(m_.SetWwwAuthenticate(
        "Digest qop=\"auth,auth-int\", nonce=\"abc\", realm=\"atlanta.com\", opaque=\"5c\""));
    ASSERT_TRUE(m_.SetCallId("x@y"));
    ASSERT_TRUE(m_.SetCSeq("1 REGISTER"));
    ASSERT_TRUE(m_.SetSubscriptionState("active;expires=60"));
    CSysStringA text;
    ASSERT_TRUE(m_.Print(text));  // no reason phrase given: the usual one is written
    EXPECT_EQ(std::string(text.GetText()).rfind("SIP/2.0 401 Unauthorized\r\n", 0), 0u) << text.GetText();

    CTextMsgSIP r;
    ASSERT_TRUE(r.Parse(text.GetText()));
    int code = 0;
    ASSERT_TRUE(r.GetStatusCode(code));
    EXPECT_EQ(code, 401);
    CSysStringA realm, nonce, opaque, qop;
    ASSERT_TRUE(r.GetWwwChallenge(realm, nonce, opaque, qop));
    EXPECT_STREQ(realm.GetText(), "atlanta.com");
    EXPECT_STREQ(nonce.GetText(), "abc");
    EXPECT_STREQ(opaque.GetText(), "5c");
    EXPECT_STREQ(qop.GetText(), "auth");
    // realm still holds "atlanta.com" from the call before. A failed read must clear it, or a
    // caller could take the old challenge for a new one.
    EXPECT_FALSE(r.GetProxyChallenge(realm, nonce, opaque, qop));
    EXPECT_TRUE(realm.IsEmpty());
    CSysStringA state;
    ASSERT_TRUE(r.GetSubscriptionState(state));
    EXPECT_STREQ(state.GetText(), "active;expires=60");

    CTextMsgSIP a;
    ASSERT_TRUE(a.SetCredentials(
        "Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sip:r\", response=\"0f\"", ""));
    EXPECT_TRUE(a.HasAuthorization());
    CSysStringA user, rr, nn, uri, resp;
    ASSERT_TRUE(a.GetCredentials(user, rr, nn, uri, resp));
    EXPECT_STREQ(user.GetText(), "bob");
    EXPECT_STREQ(uri.GetText(), "sip:r");
    EXPECT_STREQ(resp.GetText(), "0f");
    CTextMsgSIP p;
    ASSERT_TRUE(
        p.SetCredentials("Digest username=\"bob\", nonce=\"n\"", "Digest username=\"px\", nonce=\"n\""));
    EXPECT_FALSE(p.HasAuthorization());  // the proxy credentials win
    // Looks into the tree because a false HasAuthorization would also fit a message without
    // credentials.
    EXPECT_EQ(p.tree->proxyAuthorization.count, 1);
}

// A CR or LF in a caller's text would end the header line early and let the rest be read as a
// header of its own, so the setters and BuildViaSIP refuse such texts.
TEST_F(SipHeadersTest, CallerTextsCannotStartHeadersOfTheirOwn) {
    EXPECT_FALSE(m_.SetUserAgent("x\r\nVia: SIP/2.0/UDP evil"));
    EXPECT_FALSE(m_.SetMethod("INVITE\r\nX: y"));
    EXPECT_FALSE(m_.AddCustomHeaders(List({"X-A", "X-B\r\nVia"}), List({"a\nb", "c"})));
    CSysStringA out;
    EXPECT_FALSE(BuildViaSIP("h\r\nX: y", "UDP", 5060, "z9hG4bK1", "", -1, out));
    CSysStringList none;
    // A display name is repaired instead of refused: the quote gets a backslash, and CR and LF
    // each become a blank, hence the two blanks in the expected text.
    ASSERT_TRUE(BuildNameAddrSIP("h", 0, "u", "Evil\"\r\nX: <sip:x>", none, none, out));
    EXPECT_EQ(std::string(out.GetText()).find_first_of("\r\n"), std::string::npos);
    EXPECT_STREQ(out.GetText(), "\"Evil\\\"  X: <sip:x>\" <sip:u@h>");
}

TEST_F(SipHeadersTest, GettersOfAnEmptyHandle) {
    CSysStringA a, b, c;
    int code = 7;
    EXPECT_FALSE(m_.GetMethod(a));
    EXPECT_FALSE(m_.GetStatusCode(code));
    EXPECT_FALSE(m_.GetTo(a, b));
    EXPECT_FALSE(m_.GetCSeq(a, b, c));
    EXPECT_FALSE(m_.GetContact(a));
    EXPECT_FALSE(m_.GetBody(a));
    EXPECT_FALSE(m_.GetEvent(a));
    EXPECT_FALSE(m_.HasSupported100rel());
    EXPECT_FALSE(m_.Print(a));
    EXPECT_FALSE(m_.Parse(""));
    EXPECT_FALSE(m_.Parse("not a message"));
    EXPECT_EQ(m_.tree, nullptr);
}

// What follows urn:service: or tel: becomes the user of a sip URI with the host "unknown", since
// these forms name no host. Other texts with a scheme keep it as spelled and gain only missing
// brackets.
TEST(SipHeaderTexts, BracketAddr) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"urn:service:sos", "<sip:sos@unknown>"},
        {"<URN:SERVICE:sos.fire>", "<sip:sos.fire@unknown>"},
        {"tel:+15550100", "<sip:+15550100@unknown>"},
        {"<tel:+15550100>", "<sip:+15550100@unknown>"},
        {"alice", "<sip:alice>"},
        {"sip:alice@h", "<sip:alice@h>"},
        {"SIPS:alice@h", "<SIPS:alice@h>"},
        {"\"Alice\" <sip:alice@h>", "\"Alice\" <sip:alice@h>"},
    };
    for (const Case& c : cases) {
        CSysStringA out;
        ASSERT_TRUE(BracketAddrSIP(c.in, out)) << c.in;
        EXPECT_STREQ(out.GetText(), c.out) << c.in;
    }
}

TEST(SipHeaderTexts, UriParts) {
    CTextArenaScopeSIP scope;
    // In the first row the user ends at its semicolon, so "bob;phone-context=x" gives "bob". An
    // IPv6 host loses its square brackets, and a missing port or port 0 gives 5060. Refused texts
    // leave the outputs empty and the port 0, not the -5 it starts with.
    struct Case {
        const char* in;
        bool ok;
        const char* host;
        int port;
        const char* user;
        const char* display;
        const char* maddr;
        const char* transport;
    } cases[] = {
        {"\"Bob\" <sip:bob;phone-context=x@h.com;TRANSPORT=tcp;maddr=10.0.0.1>", true, "h.com", 5060, "bob",
         "Bob", "10.0.0.1", "tcp"},
        {"sip:a@[2001:db8::2]:5070", true, "2001:db8::2", 5070, "a", "", "", ""},
        {"tel:+15550100", true, "unknown", 5060, "+15550100", "", "", ""},
        {"host.example.com", true, "host.example.com", 5060, "", "", "", ""},
        {"<sip:a@h:0>", true, "h", 5060, "a", "", "", ""},  // port 0 stands for the default
        {"<sip:a@b", false, "", 0, "", "", "", ""},
        {"", false, "", 0, "", "", "", ""},
    };
    for (const Case& c : cases) {
        CSysStringA host, user, display, maddr, transport;
        int port = -5;
        EXPECT_EQ(ParseUriSIP(c.in, host, port, user, display, maddr, transport), c.ok) << c.in;
        EXPECT_STREQ(host.GetText(), c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
        EXPECT_STREQ(user.GetText(), c.user) << c.in;
        EXPECT_STREQ(display.GetText(), c.display) << c.in;
        EXPECT_STREQ(maddr.GetText(), c.maddr) << c.in;
        EXPECT_STREQ(transport.GetText(), c.transport) << c.in;
    }
}

TEST(SipHeaderTexts, AddressReductionsKeepTheScheme) {
    // The bare form is the URI alone, without display name, brackets or header parameters such as
    // ;tag=1. Ports differ too: 5060 disappears from both forms, while 5071 stays in the bare one
    // and is dropped from the normal one.
    struct Case {
        const char* in;
        const char* bare;
        const char* normal;
    } cases[] = {
        {"\"Bob\" <sip:bob@h.com:5060;lr;transport=tcp>;tag=1", "sip:bob@h.com;lr;transport=tcp",
         "\"Bob\" <sip:bob@h.com;lr;transport=tcp>"},
        {"<sips:bob@h.com:5071>", "sips:bob@h.com:5071", "<sips:bob@h.com>"},
        {"h.com", "sip:h.com", "<sip:h.com>"},
    };
    for (const Case& c : cases) {
        CSysStringA bare, normal;
        ASSERT_TRUE(UriFromAddrSIP(c.in, bare)) << c.in;
        EXPECT_STREQ(bare.GetText(), c.bare);
        ASSERT_TRUE(NormalizeUriSIP(c.in, normal)) << c.in;
        EXPECT_STREQ(normal.GetText(), c.normal);
    }
    CSysStringA out;
    // A parameter with an empty value is written as its name alone, so "lr" gets no equals sign.
    // The transport follows the given parameters.
    ASSERT_TRUE(BuildNameAddrTransportSIP("h", 5080, "u", "", List({"lr"}), List({""}), "tls", out));
    EXPECT_STREQ(out.GetText(), "<sip:u@h:5080;lr;transport=tls>");
    ASSERT_TRUE(BuildNameAddrMaddrSIP("h", 0, "", "", "10.0.0.1", "", out));
    EXPECT_STREQ(out.GetText(), "<sip:h;maddr=10.0.0.1>");
    ASSERT_TRUE(BuildUriNoParamsSIP("h", 0, "u", "Bob", out));
    EXPECT_STREQ(out.GetText(), "\"Bob\" <sip:u@h>");
    EXPECT_FALSE(BuildUriNoParamsSIP("", 0, "u", "", out));
}

TEST(SipHeaderTexts, ViaTexts) {
    CTextArenaScopeSIP scope;
    CSysStringA host, branch, out;
    int port = 0;
    ASSERT_TRUE(ParseViaSIP("SIP/2.0/UDP h.com;BRANCH=z9hG4bK1;rport", host, port, branch));
    EXPECT_STREQ(host.GetText(), "h.com");
    EXPECT_EQ(port, 5060);
    EXPECT_STREQ(branch.GetText(), "z9hG4bK1");
    ASSERT_TRUE(ParseViaSIP("SIP/2.0/UDP h.com:0", host, port, branch));
    EXPECT_EQ(port, 5060);
    ASSERT_TRUE(GetViaSentBySIP("SIP/2.0/TCP [2001:db8::1]:5070", host, port));
    EXPECT_STREQ(host.GetText(), "2001:db8::1");
    EXPECT_EQ(port, 5070);
    EXPECT_FALSE(ParseViaSIP("not a via", host, port, branch));
    EXPECT_TRUE(host.IsEmpty());

    // -1 writes rport without a value, which in SIP asks the receiver to fill in the port it saw.
    // The empty address writes no received parameter.
    ASSERT_TRUE(BuildViaSIP("10.0.0.1", "UDP", 5060, "z9hG4bKa", "", -1, out));
    EXPECT_STREQ(out.GetText(), "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bKa;rport");
    ASSERT_TRUE(BuildViaSIP("10.0.0.1", "TCP", 5062, "z9hG4bKb", "192.0.2.7", 4000, out));
    EXPECT_STREQ(out.GetText(), "SIP/2.0/TCP 10.0.0.1:5062;branch=z9hG4bKb;rport=4000;received=192.0.2.7");
    // The valueless rport is taken out and written again behind the branch with its number, so it
    // appears once.
    ASSERT_TRUE(ViaAddReceivedSIP("SIP/2.0/UDP h:5060;rport;branch=z9hG4bKc", "192.0.2.9", 5999, out));
    EXPECT_STREQ(out.GetText(), "SIP/2.0/UDP h:5060;branch=z9hG4bKc;rport=5999;received=192.0.2.9");
}

TEST(SipHeaderTexts, TagsCSeqAndReplaces) {
    CTextArenaScopeSIP scope;
    CSysStringA a, b, c, d;
    // Everything after ";tag=" is returned as the tag, later parameters included. A header without
    // a tag still succeeds, with the second output empty.
    ASSERT_TRUE(SplitTagSIP("<sip:a@b>;tag=12;x=y", a, b));
    EXPECT_STREQ(a.GetText(), "<sip:a@b>");
    EXPECT_STREQ(b.GetText(), "12;x=y");
    ASSERT_TRUE(SplitTagSIP("<sip:a@b>", a, b));
    EXPECT_STREQ(a.GetText(), "<sip:a@b>");
    EXPECT_TRUE(b.IsEmpty());
    ASSERT_TRUE(SplitCSeqSIP("42 BYE", a, b));
    EXPECT_STREQ(a.GetText(), "BYE");
    EXPECT_STREQ(b.GetText(), "42");
    EXPECT_FALSE(SplitCSeqSIP("42", a, b));

    // The escapes decode to "abc@h;from-tag=7;to-tag=9". Mind the output order: the to-tag comes
    // before the from-tag, the reverse of the text.
    ASSERT_TRUE(ParseReplacesSIP("<sip:carol@h?Replaces=abc%40h%3Bfrom-tag%3D7%3Bto-tag%3D9>", a, b, c, d));
    EXPECT_STREQ(a.GetText(), "carol");
    EXPECT_STREQ(b.GetText(), "abc@h");
    EXPECT_STREQ(c.GetText(), "9");
    EXPECT_STREQ(d.GetText(), "7");
    // A missing Replaces part is no failure, so a caller has to look at the Call-ID output to
    // notice it.
    ASSERT_TRUE(ParseReplacesSIP("<sip:carol@h>", a, b, c, d));
    EXPECT_STREQ(a.GetText(), "carol");
    EXPECT_TRUE(b.IsEmpty());
}

TEST(SipHeaderTexts, DigestValues) {
    CTextArenaScopeSIP scope;
    CSysStringA out, auth, proxy;
    ASSERT_TRUE(BuildChallengeSIP("atlanta.com", "84a4", out));
    EXPECT_STREQ(out.GetText(), "Digest realm=\"atlanta.com\", nonce=\"84a4\"");
    for (bool isProxy : {false, true}) {
        // The call fills one output, and the check below wants the other empty, so text from the
        // round before must not remain.
        auth.Empty();
        proxy.Empty();
        // The URI comes in with brackets and port 5060 and is written as "sips:h.com". The empty
        // text before "ff" adds no parameter.
        ASSERT_TRUE(BuildAuthorizationSIP(isProxy, "bob", "<sips:h.com:5060>", "r", "n", "auth", "00000001",
                                          "c1", "", "ff", auth, proxy));
        const CSysStringA& written = isProxy ? proxy : auth;
        EXPECT_TRUE((isProxy ? auth : proxy).IsEmpty());
        EXPECT_STREQ(
            written.GetText(),
            "Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sips:h.com\", response=\"ff\", "
            "algorithm=MD5, cnonce=\"c1\", qop=auth, nc=00000001");
    }
}

}  // namespace
