/*
 * Checks the parsers and printers of single SIP header values against each other. A parser fills a
 * record or adds it to the text tree and returns 0 or -1; a printer turns a record into text in
 * its own order and spacing, so expected strings often differ from the input. The fixture sets up
 * one tree per test, and the calls inside a test share it, which is why counts and refused repeats
 * depend on the calls before. The last test uses a fixed area to see what happens when memory runs
 * out.
 */
#include "sip/message/header_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class HeaderCodec : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running, so no test works with an unset tree_.
    void SetUp() override { ASSERT_EQ(InitTextTreeSIP(&tree_, &h_), 0); }

    template <class T>
    std::string Print(int (*print)(const T*, char**, CTextMsgSIP*), const T* rec) {
        char* out = nullptr;
        // A failing printer becomes an ordinary string, so a table can list failures in the same
        // column as good output.
        if (print(rec, &out, &h_) != 0) return "<fail>";
        return out;
    }

    // Declared first, the scope is built before h_ and destroyed after it, so h_ does not outlive
    // it.
    CTextArenaScopeSIP scope_;
    CTextMsgSIP h_;
    CTextTreeSIP* tree_ = nullptr;
};

TEST_F(HeaderCodec, ContentTypeAndAccept) {
    ASSERT_EQ(ParseContentTypeSIP(tree_, "application/sdp;charset=utf-8", &h_), 0);
    EXPECT_EQ(Print(PrintMediaTypeSIP, tree_->contentType), "application/sdp; charset=utf-8");
    EXPECT_EQ(ParseContentTypeSIP(tree_, "text/plain", &h_), -1);  // a second Content-Type

    CTextTreeSIP* other;
    ASSERT_EQ(InitTextTreeSIP(&other, &h_), 0);
    EXPECT_EQ(ParseContentTypeSIP(other, "sdp", &h_), 0);  // unreadable: dropped
    EXPECT_EQ(other->contentType, nullptr);
    // After the dropped value the slot is still free, so this second call can fill it. Printing
    // closes up the spaces and keeps x as a parameter without a value.
    EXPECT_EQ(ParseContentTypeSIP(other, " multipart / mixed ; boundary=\"b1\" ; x", &h_), 0);
    ASSERT_NE(other->contentType, nullptr);
    EXPECT_STREQ(other->contentType->type, "multipart");
    EXPECT_STREQ(other->contentType->subtype, "mixed");
    EXPECT_EQ(Print(PrintMediaTypeSIP, other->contentType), "multipart/mixed; boundary=\"b1\"; x");

    // A null Accept still adds an entry, printed as a lone space, whereas the refused nonsense
    // adds none; hence the count of 2.
    ASSERT_EQ(ParseAcceptSIP(tree_, nullptr, &h_), 0);
    ASSERT_EQ(ParseAcceptSIP(tree_, "text/plain;q=0.5", &h_), 0);
    EXPECT_EQ(ParseAcceptSIP(tree_, "nonsense", &h_), -1);
    ASSERT_EQ(tree_->accept.count, 2);
    EXPECT_EQ(Print(PrintAcceptSIP, TextListAt<CTextMediaTypeSIP>(&tree_->accept, 0)), " ");
    EXPECT_EQ(Print(PrintAcceptSIP, TextListAt<CTextMediaTypeSIP>(&tree_->accept, 1)), "text/plain; q=0.5");
    // Both halves of type/subtype must be present and the slash must come before the first
    // semicolon, which rules out a;b/c. A parameter needs a name.
    for (const char* bad : {"/sdp", "application/", "a;b/c", "a/b;=1"}) {
        CTextMediaTypeSIP type{};
        EXPECT_EQ(ParseMediaTypeSIP(&type, bad, &h_), -1) << bad;
    }
}

TEST_F(HeaderCodec, TokensAndPlainLists) {
    ASSERT_EQ(ParseAcceptEncodingSIP(tree_, "gzip ;q=1.0", &h_), 0);
    ASSERT_EQ(ParseAcceptLanguageSIP(tree_, "en", &h_), 0);
    EXPECT_EQ(ParseAcceptLanguageSIP(tree_, " ;q=1", &h_), -1);
    EXPECT_EQ(Print(PrintTokenSIP, TextListAt<CTextTokenSIP>(&tree_->acceptEncoding, 0)), "gzip;q=1.0");
    EXPECT_EQ(Print(PrintTokenSIP, TextListAt<CTextTokenSIP>(&tree_->acceptLanguage, 0)), "en");

    ASSERT_EQ(ParseAllowSIP(tree_, "INVITE", &h_), 0);
    ASSERT_EQ(ParseAllowSIP(tree_, "ACK", &h_), 0);
    // Unlike a null Accept, a null Allow returns 0 without adding an entry, so the count stays at
    // 2.
    ASSERT_EQ(ParseAllowSIP(tree_, nullptr, &h_), 0);
    ASSERT_EQ(ParseContentEncodingSIP(tree_, "gzip", &h_), 0);
    EXPECT_EQ(tree_->allow.count, 2);
    EXPECT_STREQ(TextListAt<char>(&tree_->contentEncoding, 0), "gzip");

    ASSERT_EQ(ParseMimeVersionSIP(tree_, "1.0", &h_), 0);
    EXPECT_EQ(ParseMimeVersionSIP(tree_, "1.0", &h_), -1);
    EXPECT_STREQ(tree_->mimeVersion, "1.0");
}

TEST_F(HeaderCodec, CallIdAndCSeq) {
    struct Case {
        const char* text;
        const char* printed;
    } callIds[] = {{"a84b4c76e66710", "a84b4c76e66710"},
                   {"a84b4c76e66710@pc33.atlanta.com", "a84b4c76e66710@pc33.atlanta.com"},
                   {" a @ h ", "a@h"},
                   {"@h", "<fail>"}};
    // Spaces around both parts are trimmed, and the part before the @ may not be empty. The @
    // itself is optional.
    for (const Case& c : callIds) {
        CTextCallIdSIP id{};
        const int r = ParseCallIdValueSIP(&id, c.text, &h_);
        EXPECT_EQ(r == 0 ? Print(PrintCallIdSIP, &id) : "<fail>", c.printed) << c.text;
    }
    ASSERT_EQ(ParseCallIdSIP(tree_, "x@y", &h_), 0);
    EXPECT_EQ(ParseCallIdSIP(tree_, "z@y", &h_), -1);

    Case cseqs[] = {{"1 INVITE", "1 INVITE"},
                    {"4294967295  ACK ", "4294967295 ACK"},
                    {"INVITE", "<fail>"},
                    {"abc INVITE", "<fail>"},
                    {"-1 INVITE", "<fail>"},
                    {"4294967296 INVITE", "<fail>"},
                    {"99999999999999999999999 BYE", "<fail>"}};
    // 4294967295 is the largest unsigned 32-bit value and passes; one more would wrap to 0, so it
    // must fail, as must a minus sign or a missing number.
    for (const Case& c : cseqs) {
        CTextCSeqSIP cseq{};
        const int r = ParseCSeqValueSIP(&cseq, c.text, &h_);
        EXPECT_EQ(r == 0 ? Print(PrintCSeqSIP, &cseq) : "<fail>", c.printed) << c.text;
    }
    ASSERT_EQ(ParseCSeqSIP(tree_, "2 BYE", &h_), 0);
    EXPECT_EQ(ParseCSeqSIP(tree_, "3 BYE", &h_), -1);
}

TEST_F(HeaderCodec, Via) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        const char* printed;
    } cases[] = {
        {"SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport", "10.0.0.1", "5060",
         "SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1;rport"},
        {"SIP/2.0/UDP [2001:db8::1]:5070;rport;received=2001:db8::2", "2001:db8::1", "5070",
         "SIP/2.0/UDP [2001:db8::1]:5070;rport;received=2001:db8::2"},
        {"SIP/2.0/TCP [::1];branch=x", "::1", "-", "SIP/2.0/TCP [::1];branch=x"},
        {"SIP/2.0/ UDP host", "host", "-", "SIP/2.0/UDP host"},
        {"SIP/2.0/UDP host;branch=1 (a comment)", "host", "-", "SIP/2.0/UDP host;branch=1 (a comment)"},
        {"SIP / 2.0 / TLS  h.example.com : 5061 ;branch=a", "h.example.com", "5061",
         "SIP/2.0/TLS h.example.com:5061;branch=a"},
        {"SIP/2.0/UDP h;branch=1;;x", "h", "-", "SIP/2.0/UDP h;branch=1"},  // stops at the bad one
        {"SIP/2.0/UDP h:0;branch=1", "h", "0", "SIP/2.0/UDP h:0;branch=1"},
    };
    // The host is stored without the brackets of an IPv6 address, and the printer puts them back,
    // since the port could not be told from the other colons otherwise. A missing port stays null,
    // shown as a dash here, while :0 is kept as the text 0.
    for (const Case& c : cases) {
        CTextViaSIP via{};
        ASSERT_EQ(ParseViaValueSIP(&via, c.text, &h_), 0) << c.text;
        EXPECT_STREQ(via.host, c.host) << c.text;
        EXPECT_STREQ(via.port ? via.port : "-", c.port) << c.text;
        EXPECT_EQ(Print(PrintViaSIP, &via), c.printed) << c.text;
    }
    // The port limit shows in 70000, which exceeds 65535. An empty parameter does not fail by
    // itself, since h;branch=1;;x above keeps what came before it, but with an open quote behind
    // it the whole value is refused.
    for (const char* bad :
         {"SIP/2.0", "SIP/2.0/UDP", "SIP/2.0/UDP ", "SIP//UDP h", "SIP/2.0/UDP h:70000", "SIP/2.0/UDP h:5o60",
          "SIP/2.0/UDP [::1", "SIP/2.0/UDP [::1]5060", "SIP/2.0/UDP h (", "SIP/2.0/UDP h ()",
          "SIP/2.0/UDP :5060", "SIP/2.0/UDP h:", "SIP/2.0/UDP a b", "SIP/2.0/UDP [abc]:5060",
          "SIP/2.0/UD\"P h", "SIP/2<.0/UDP h", "SIP/2.0/UDP h (c) lost", "SIP/2.0/UDP h;a;;\"x"}) {
        CTextViaSIP via{};
        EXPECT_EQ(ParseViaValueSIP(&via, bad, &h_), -1) << bad;
    }
    ASSERT_EQ(ParseViaHeaderSIP(tree_, "SIP/2.0/UDP a;branch=1", &h_), 0);
    ASSERT_EQ(ParseViaHeaderSIP(tree_, "SIP/2.0/UDP b;branch=2", &h_), 0);
    // The refused value leaves no entry, so the list still holds the two before it.
    EXPECT_EQ(ParseViaHeaderSIP(tree_, "SIP/2.0", &h_), -1);
    EXPECT_EQ(tree_->via.count, 2);
    ClearViaListSIP(tree_);
    EXPECT_EQ(tree_->via.count, 0);
}

TEST_F(HeaderCodec, Challenges) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"Digest realm=\"atlanta.com\", nonce=\"abc\", qop=\"auth\", algorithm=MD5, stale=FALSE",
         "Digest realm=\"atlanta.com\", nonce=\"abc\", stale=FALSE, algorithm=MD5, qop=\"auth\""},
        // Read in several passes whatever the order.
        {"Digest qop=\"auth\", nonce=\"n\", realm=\"r\"", "Digest realm=\"r\", nonce=\"n\", qop=\"auth\""},
        // An unknown quoted parameter is skipped whole, comma included.
        {"Digest foo=\"a, realm=\\\"x\\\"\", realm=\"r\"", "Digest realm=\"r\""},
        {"Digest realmx=\"a\", realm = \"b\"", "Digest realm=\"b\""},
        {"Digest nonce=\"n\",opaque=\"o\"", "Digest  nonce=\"n\", opaque=\"o\""},
        {"Digest realm=\"\", nonce=\"n\"", "Digest  nonce=\"n\""},
        {"Digest algorithm=\"MD5\", x=1", "Digest  algorithm=MD5"},
        {"Digest x=1, y", "Digest"},
        {"Digest\trealm=\"r\",stale=\"\"true\"\"", "Digest realm=\"r\", stale=true"},
    };
    // The printer writes realm and nonce first and qop last, whatever the input had. With no
    // realm, or an empty one, its place stays visible as a second space after Digest. Quotes
    // around algorithm and stale are stripped, and realmx is not taken for realm.
    for (const Case& c : cases) {
        CTextChallengeSIP ch{};
        ASSERT_EQ(ParseChallengeSIP(&ch, c.text, &h_), 0) << c.text;
        EXPECT_EQ(Print(PrintChallengeSIP, &ch), c.printed) << c.text;
    }
    // A missing closing quote fails even for the unknown x, because the scan has to find where its
    // value ends. For realm the quotes are required and a bare name is not enough, although the
    // unknown y above passes without a value.
    for (const char* bad : {"Digest realm=unquoted", "Digest realm=\"open", "Digest realm",
                            " Digest realm=\"r\"", "Digest x=\"open"}) {
        CTextChallengeSIP ch{};
        EXPECT_EQ(ParseChallengeSIP(&ch, bad, &h_), -1) << bad;
    }
    ASSERT_EQ(ParseWwwAuthenticateSIP(tree_, "Digest realm=\"r\", nonce=\"n\"", &h_), 0);
    ASSERT_EQ(ParseProxyAuthenticateSIP(tree_, "Digest realm=\"r\"", &h_), 0);
    EXPECT_EQ(ParseProxyAuthenticateSIP(tree_, "Digest realm=r", &h_), -1);
    EXPECT_EQ(tree_->wwwAuthenticate.count, 1);
    EXPECT_EQ(tree_->proxyAuthenticate.count, 1);
}

TEST_F(HeaderCodec, CredentialsAndAuthInfo) {
    CTextCredSIP cred{};
    ASSERT_EQ(ParseCredSIP(&cred,
                           "Digest nc=00000001, qop=auth, username=\"bob\", realm=\"r\", nonce=\"n\", "
                           "uri=\"sip:h\", response=\"abc\", algorithm=MD5, cnonce=\"c\"",
                           &h_),
              0);
    // Input order does not carry over: nc and qop stand first in the text but are printed last and
    // without quotes.
    EXPECT_EQ(Print(PrintCredSIP, &cred),
              "Digest username=\"bob\", realm=\"r\", nonce=\"n\", uri=\"sip:h\", response=\"abc\", "
              "algorithm=MD5, cnonce=\"c\", qop=auth, nc=00000001");

    CTextCredSIP noUser{};
    ASSERT_EQ(ParseCredSIP(&noUser, "Digest realm=\"r\", nonce=\"n\", qop=\"auth\"", &h_), 0);
    EXPECT_STREQ(noUser.qop, "auth");
    EXPECT_EQ(Print(PrintCredSIP, &noUser), "Digest  realm=\"r\", nonce=\"n\", qop=auth");
    CTextCredSIP noNonce{};
    ASSERT_EQ(ParseCredSIP(&noNonce, "Digest username=\"u\"", &h_), 0);
    EXPECT_EQ(Print(PrintCredSIP, &noNonce), "Digest username=\"u\"");
    // An unknown scheme is no error: its parameter is skipped, and the scheme word alone is kept
    // and printed.
    CTextCredSIP schemeOnly{};
    ASSERT_EQ(ParseCredSIP(&schemeOnly, "NoOneKnowsThisScheme opaque-data=here", &h_), 0);
    EXPECT_EQ(Print(PrintCredSIP, &schemeOnly), "NoOneKnowsThisScheme");
    ASSERT_EQ(ParseAuthorizationSIP(tree_, "Digest username=\"u\", nonce=\"n\"", &h_), 0);
    ASSERT_EQ(ParseProxyAuthorizationSIP(tree_, "Digest username=\"u\", nonce=\"n\"", &h_), 0);
    EXPECT_EQ(ParseAuthorizationSIP(tree_, "Digest username=u", &h_), -1);

    CTextAuthInfoSIP info{};
    ASSERT_EQ(
        ParseAuthInfoValueSIP(&info, "nextnonce=\"n2\", qop=auth, rspauth=\"r\", cnonce=\"c\", nc=1", &h_),
        0);
    EXPECT_EQ(Print(PrintAuthInfoSIP, &info),
              "qop=auth, nextnonce=\"n2\", rspauth=\"r\", cnonce=\"c\", nc=1");
    CTextAuthInfoSIP shortOnes{};
    ASSERT_EQ(ParseAuthInfoValueSIP(&shortOnes, "qop=a, nc=1", &h_), 0);  // short values are kept
    EXPECT_EQ(Print(PrintAuthInfoSIP, &shortOnes), "qop=a, nc=1");
    // Parsing accepts text with no known parameter, but the record then holds nothing to write,
    // and the printer reports that as a failure.
    CTextAuthInfoSIP empty{};
    ASSERT_EQ(ParseAuthInfoValueSIP(&empty, "foo=bar", &h_), 0);
    EXPECT_EQ(Print(PrintAuthInfoSIP, &empty), "<fail>");
    ASSERT_EQ(ParseAuthInfoSIP(tree_, "nextnonce=\"x\"", &h_), 0);
    ASSERT_EQ(ParseProxyAuthInfoSIP(tree_, "rspauth=\"x\"", &h_), 0);
    EXPECT_EQ(tree_->authenticationInfo.count, 1);
    EXPECT_EQ(tree_->proxyAuthenticationInfo.count, 1);
}

TEST_F(HeaderCodec, InfoHeaders) {
    struct Case {
        const char* text;
        const char* printed;
    } cases[] = {
        {"<http://www.example.com/alice/photo.jpg> ;purpose=icon",
         "<http://www.example.com/alice/photo.jpg>;purpose=icon"},
        {"<sip:not-in-service@h>", "<sip:not-in-service@h>"},
        {"<x>", "<x>"},
        {"<", "<fail>"},
        {"<>", "<fail>"},
        {"none", "<fail>"},
        {"<x>;=1", "<fail>"},
    };
    // The address must be non-empty and inside angle brackets; its content is not checked as a
    // URI, since a plain x passes.
    for (const Case& c : cases) {
        CTextInfoSIP info{};
        const int r = ParseInfoValueSIP(&info, c.text, &h_);
        EXPECT_EQ(r == 0 ? Print(PrintInfoSIP, &info) : "<fail>", c.printed) << c.text;
    }
    ASSERT_EQ(ParseErrorInfoSIP(tree_, "<sip:e@h>", &h_), 0);
    EXPECT_EQ(ParseErrorInfoSIP(tree_, "e@h", &h_), -1);
    EXPECT_EQ(tree_->errorInfo.count, 1);
}

TEST_F(HeaderCodec, FailedAllocationGivesFailure) {
    // Every handler returns -1, never a half-written record, once the area runs out.
    alignas(16) uint8_t area[kTextAreaQuickSIP];
    // The message works in a buffer of fixed size, so repeated Via values must use it up within
    // 200 rounds; otherwise r stays 0 and the check after the loop fails.
    CTextMsgSIP h(area, sizeof area);
    CTextTreeSIP* tree;
    ASSERT_EQ(InitTextTreeSIP(&tree, &h), 0);
    int r = 0;
    for (int i = 0; i < 200 && r == 0; ++i)
        r = ParseViaHeaderSIP(tree, "SIP/2.0/UDP host.example.com:5060;branch=z9hG4bK776asdhds;rport", &h);
    EXPECT_EQ(r, -1);
    EXPECT_LE(h.offset, kTextAreaQuickSIP);
    const int count = tree->via.count;
    for (int i = 0; i < count; ++i) {
        // Records stored before the end stay reachable, but printing needs room from the same area
        // and so returns -1.
        char* out;
        ASSERT_NE(TextListAt<CTextViaSIP>(&tree->via, i), nullptr);
        EXPECT_EQ(PrintViaSIP(TextListAt<CTextViaSIP>(&tree->via, i), &out, &h), -1);
    }
}

}  // namespace
