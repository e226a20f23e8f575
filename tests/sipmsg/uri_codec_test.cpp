/*
 * Drives the codec for SIP URIs and name-addr values in both directions: a text is parsed into
 * arena-backed structures, these are flattened to one line for comparison, and then printed back
 * to text. The tables hold the input, the expected parts and the expected print, which differs
 * from the input where the codec normalizes. The last test goes one level up and feeds header
 * values to the handlers that fill a message tree. A structure has to be initialized before it is
 * parsed into, and the fixture's arena scope must be alive throughout.
 */
#include "sip/message/uri_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A null part shows as "-", so an absent part and an empty one compare as different.
std::string Text(const char* s) {
    return s ? s : "-";
}

// Joins the list in its stored order; a parameter with a null value is written as its bare name,
// without "=".
std::string Params(const CTextListSIP& list, char sep) {
    std::string out;
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        if (!out.empty()) out += sep;
        out += p->name;
        if (p->value) out += "=" + std::string(p->value);
    }
    return out;
}

// scheme|user|password|host|port|params|headers|opaque
std::string Describe(const CTextUriSIP* u) {
    // Absent texts give "-" but empty lists give nothing, so a URI of scheme and host alone reads
    // "sip|-|-|h|-|||-".
    return Text(u->scheme) + "|" + Text(u->user) + "|" + Text(u->password) + "|" + Text(u->host) + "|" +
           Text(u->port) + "|" + Params(u->params, ';') + "|" + Params(u->headers, '&') + "|" +
           Text(u->opaque);
}

class UriCodec : public ::testing::Test {
  protected:
    // Declared before the handle, so the thread's arena exists when h_ is made and is torn down
    // after it.
    CTextArenaScopeSIP scope_;
    CTextMsgSIP h_;
};

// Parsing decodes escapes and printing puts back only those its part needs: "%41lice" becomes
// "Alice" and stays so, while "a%20b" becomes "a b" and is written as "a%20b" again. In a password
// ";" is escaped, in a user it is not. Schemes other than sip and sips keep their rest undivided
// in the opaque part.
TEST_F(UriCodec, ParsesAndPrintsBack) {
    struct Case {
        const char* text;
        const char* parts;
        const char* printed;
    } cases[] = {
        {"sip:alice:secret@atlanta.com:5060;transport=udp;lr?subject=hi&priority=urgent",
         "sip|alice|secret|atlanta.com|5060|transport=udp;lr|subject=hi&priority=urgent|-",
         "sip:alice:secret@atlanta.com:5060;transport=udp;lr?subject=hi&priority=urgent"},
        {"sip:%41lice@host", "sip|Alice|-|host|-|||-", "sip:Alice@host"},
        {"sip:a%20b@h", "sip|a b|-|h|-|||-", "sip:a%20b@h"},
        {"sip:a;b?c@h", "sip|a;b?c|-|h|-|||-", "sip:a;b?c@h"},
        {"sip:u:p%3Bq@h", "sip|u|p;q|h|-|||-", "sip:u:p%3Bq@h"},
        {"sip:%C3%A9@h", "sip|\xC3\xA9|-|h|-|||-", "sip:%C3%A9@h"},
        {"sip:ab%4@h", "sip|ab|-|h|-|||-", "sip:ab@h"},
        {"SIPS:bob@Example.COM", "SIPS|bob|-|Example.COM|-|||-", "SIPS:bob@Example.COM"},
        {"sip:@h", "sip|-|-|h|-|||-", "sip:h"},
        // IPv6 references: a port exists only right after the closing bracket.
        {"sip:[2001:db8::1]:5070", "sip|-|-|2001:db8::1|5070|||-", "sip:[2001:db8::1]:5070"},
        {"sip:alice@[2001:db8::1]", "sip|alice|-|2001:db8::1|-|||-", "sip:alice@[2001:db8::1]"},
        {"sip:[::1];transport=tcp", "sip|-|-|::1|-|transport=tcp||-", "sip:[::1];transport=tcp"},
        {"sip:[fe80::1%25eth0]:5060", "sip|-|-|fe80::1%25eth0|5060|||-", "sip:[fe80::1%25eth0]:5060"},
        // Outbound-proxy markers are kept but never written.
        {"sip:h;X-OBP=1;a;x-obr", "sip|-|-|h|-|X-OBP=1;a;x-obr||-", "sip:h;a"},
        {"sip:h;na%20me=v%3Bx", "sip|-|-|h|-|na me=v;x||-", "sip:h;na%20me=v%3Bx"},
        // A malformed parameter or header ends its list without failing the URI.
        {"sip:h;a=1;;b=2", "sip|-|-|h|-|a=1||-", "sip:h;a=1"},
        {"sip:h;a=1;b=", "sip|-|-|h|-|a=1||-", "sip:h;a=1"},
        {"sip:h?a=1&b&c=3", "sip|-|-|h|-||a=1|-", "sip:h?a=1"},
        {"sip:h?Replaces=abc%40h%3Bto-tag%3D1", "sip|-|-|h|-||Replaces=abc@h;to-tag=1|-",
         "sip:h?Replaces=abc%40h%3Bto-tag%3D1"},
        {"tel:+1-555-0100;phone-context=x", "tel|-|-|-|-|||+1-555-0100;phone-context=x",
         "tel:+1-555-0100;phone-context=x"},
        {"urn:service:sos", "urn|-|-|-|-|||service:sos", "urn:service:sos"},
        {"soap.beep://192.0.2.103:3002", "soap.beep|-|-|-|-|||//192.0.2.103:3002",
         "soap.beep://192.0.2.103:3002"},
        {"h323+x-1:u@h", "h323+x-1|-|-|-|-|||u@h", "h323+x-1:u@h"},
        // Port 0 is read as written; the readers of a URI take it as the default port.
        {"sip:h:0", "sip|-|-|h|0|||-", "sip:h:0"},
    };
    for (const Case& c : cases) {
        CTextUriSIP* uri = nullptr;
        // Each text gets its own URI, so no part of an earlier case can show up in a later one.
        ASSERT_EQ(InitUriSIP(&uri, &h_), 0);
        ASSERT_EQ(ParseUriTextSIP(uri, c.text, &h_), 0) << c.text;
        EXPECT_EQ(Describe(uri), c.parts) << c.text;
        char* printed = nullptr;
        ASSERT_EQ(PrintUriTextSIP(uri, &printed, &h_), 0) << c.text;
        EXPECT_STREQ(printed, c.printed) << c.text;
    }
}

TEST_F(UriCodec, RejectsMalformed) {
    const char* cases[] = {
        "",
        "sip",
        ":host",
        "s:host",             // scheme of one letter
        "1sip:host",          // a scheme starts with a letter
        "s_p:host",           // and holds letters, digits, "+", "-" and "." only
        "sip:host:12345678",  // port of eight characters
        "sip:host:65536",
        "sip:host:99999999999999999999",
        "sip:host:50a",
        "sip:host:",
        "sip:u@",
        "sip:[::1",
        "sip:[::1]x",
        "sip:[::1]:",
        "sip:host]",
        "sip:2001:db8::1",  // an IPv6 literal needs its brackets
        "sip:[host]:5061",  // and brackets hold only an IPv6 literal
        "sip:u:@h",
        "sip:h?x=1;y",  // parameters after the headers
        "sip:ho st",
        "sip:h<x>",
        "tel:1",
    };
    // A failed parse may leave parts behind in the structure, so the next text starts from a new
    // one.
    for (const char* text : cases) {
        CTextUriSIP* uri = nullptr;
        ASSERT_EQ(InitUriSIP(&uri, &h_), 0);
        EXPECT_EQ(ParseUriTextSIP(uri, text, &h_), -1) << text;
    }
    CTextUriSIP* uri = nullptr;
    ASSERT_EQ(InitUriSIP(&uri, &h_), 0);
    EXPECT_EQ(ParseUriTextSIP(uri, nullptr, &h_), -1);
    char* out = nullptr;
    EXPECT_EQ(PrintUriTextSIP(uri, &out, &h_), -1);  // neither host nor opaque rest
    // Set by hand, since the parse of a null text above failed and left the URI without a scheme.
    uri->opaque = TextArenaCopy("x", &h_);
    EXPECT_EQ(PrintUriTextSIP(uri, &out, &h_), -1);  // opaque rest without scheme
}

TEST_F(UriCodec, EscapeAndUnescape) {
    // The keep argument names characters that stay as they are in that part of a URI; with an
    // empty one, ";" turns into "%3B". The same ";" stays in a user and is escaped in a password.
    struct Esc {
        const char* text;
        const char* keep;
        const char* out;
    } escapes[] = {
        {";", "", "%3B"},  // a one-character text whose escape is three times longer
        {"a b", kEscapeUserSIP, "a%20b"},
        {"\xFF\x01", "", "%FF%01"},
        {"", "", ""},
        {"a;b?c/", kEscapeUserSIP, "a;b?c/"},
        {"p;q:", kEscapePasswordSIP, "p%3Bq%3A"},
        {"[v6]:x=y", kEscapeParamSIP, "[v6]:x%3Dy"},
        {"a?b&c", kEscapeHeaderSIP, "a?b%26c"},
    };
    for (const Esc& e : escapes) {
        char* out = EscapeTextSIP(e.text, e.keep, &h_);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, e.out) << e.text;
    }
    // Each space grows to the three characters "%20", so 2000 of them need 6000 and the output
    // must be sized for the worst case.
    std::string many(2000, ' ');
    char* out = EscapeTextSIP(many.c_str(), "", &h_);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::strlen(out), 6000u);

    // An escape cut short by the end of the text is dropped with its "%": "a%4" gives "a". With
    // one hex digit followed by another character, that digit is the value: "%4gx" gives the byte
    // 4 and then "gx". Without a hex digit, as in "%zz", the text ends there.
    struct Un {
        const char* text;
        const char* out;
    } unescapes[] = {
        {"%41%62c", "Abc"}, {"a%4", "a"},   {"a%", "a"}, {"%zz", ""},
        {"%4gx", "\x04gx"}, {"abc", "abc"}, {"%", ""},
    };
    for (const Un& u : unescapes) {
        // The text is rewritten in its own buffer, which works because an escape of three
        // characters shrinks to one byte; the table's literals must not be written to, hence the
        // copy.
        std::string buf = u.text;
        UnescapeTextSIP(buf.data());
        EXPECT_STREQ(buf.c_str(), u.out) << u.text;
    }
}

// The display name keeps its quotes and the spacing between its words but loses the blanks around
// it. Printing always puts the URI in angle brackets, with one space after a display name. A
// parameter value that is blank or starts with a comma is not kept: "x= ;y=,z;q= 1 " leaves x, y
// and q=1.
TEST_F(UriCodec, NameAddrs) {
    struct Case {
        const char* text;
        const char* display;
        const char* params;
        const char* printed;
    } cases[] = {
        {"\"Alice Smith\" <sip:alice@h>;tag=12", "\"Alice Smith\"", "tag=12",
         "\"Alice Smith\" <sip:alice@h>;tag=12"},
        {"\"A\"<sip:a@h>", "\"A\"", "", "\"A\" <sip:a@h>"},
        {"  Bob Jones   <sip:bob@h>", "Bob Jones", "", "Bob Jones <sip:bob@h>"},
        {"Bob<sip:bob@h>", "Bob", "", "Bob <sip:bob@h>"},
        {"<sip:a@h;transport=tcp>;expires=60", "-", "expires=60", "<sip:a@h;transport=tcp>;expires=60"},
        // Without angle brackets the parameters belong to the header, not the URI.
        {"sip:a@h;tag=x", "-", "tag=x", "<sip:a@h>;tag=x"},
        {"\"q\\\"x\" <sip:a@h>", "\"q\\\"x\"", "", "\"q\\\"x\" <sip:a@h>"},
        {"\"a,b\" <sip:x@h>;lr", "\"a,b\"", "lr", "\"a,b\" <sip:x@h>;lr"},
        {"<sip:a@h>;x= ;y=,z;q= 1 ", "-", "x;y;q=1", "<sip:a@h>;x;y;q=1"},
        {"<sip:a>", "-", "", "<sip:a>"},
        {"<tel:+15550100>;user=phone", "-", "user=phone", "<tel:+15550100>;user=phone"},
        // A ";" inside a quoted value does not end it.
        {"<sip:a@h>;d=\"x;y\";lr", "-", "d=\"x;y\";lr", "<sip:a@h>;d=\"x;y\";lr"},
        // LAQUOT is SWS "<": a tab is as good as a space before the bracket, in both forms of
        // display name, and between the words of a token one.
        {"Bob\t<sip:a@h>", "Bob", "", "Bob <sip:a@h>"},
        {"\"B\"\t<sip:b@h>;tag=1", "\"B\"", "tag=1", "\"B\" <sip:b@h>;tag=1"},
        {"\"B\" \t <sip:b@h>", "\"B\"", "", "\"B\" <sip:b@h>"},
        {"\tBob\tJones \t<sip:a@h>", "Bob\tJones", "", "Bob\tJones <sip:a@h>"},
    };
    for (const Case& c : cases) {
        CTextAddrSIP* addr = nullptr;
        ASSERT_EQ(InitAddrSIP(&addr, &h_), 0);
        ASSERT_EQ(ParseAddrSIP(addr, c.text, &h_), 0) << c.text;
        EXPECT_EQ(Text(addr->display), c.display) << c.text;
        EXPECT_EQ(Params(addr->params, ';'), c.params) << c.text;
        char* printed = nullptr;
        ASSERT_EQ(PrintAddrSIP(addr, &printed, &h_), 0) << c.text;
        EXPECT_STREQ(printed, c.printed) << c.text;
    }
    // A bad parameter here fails the whole value, unlike inside a URI, where it only ends the
    // list: "<sip:a@h>;=x" is refused, while "sip:h;a=1;;b=2" parses and keeps a=1.
    const char* bad[] = {
        "",
        "   ",
        "\"unterminated <sip:a@h>",
        "\"A\" x <sip:a@h>",
        "\"A\"",
        "Bob <",
        "Bob <sip:a@h",
        "Bob",
        "<sip:>",
        "<sip:a@h>;=x",
        "<sip:a@h>;a=;b",
        "<sip:a@h>;d=\"open",  // quotes in a parameter value form one quoted string
        "<sip:a@h>;d=x\"y\"",  //
        "<sip:a@h>;d=\"x\"y",  //
        "<sip:a@h>;\"d\"=1",   // and never stand in its name
        "<sip:a@h>;d=x<y",     // angle brackets stand only inside quotes
        "<sip:a@h>;d=,\"x\"",  // nor are they dropped with a value that is not kept
        "sip:a@h <x>",
    };
    for (const char* text : bad) {
        CTextAddrSIP* addr = nullptr;
        ASSERT_EQ(InitAddrSIP(&addr, &h_), 0);
        EXPECT_EQ(ParseAddrSIP(addr, text, &h_), -1) << text;
    }
}

TEST_F(UriCodec, HeaderHandlers) {
    CTextTreeSIP* tree = nullptr;
    ASSERT_EQ(InitTextTreeSIP(&tree, &h_), 0);
    // A null or empty header value counts as success but adds nothing, so the tree stays in its
    // created state.
    EXPECT_EQ(ParseFromSIP(tree, nullptr, &h_), 0);
    EXPECT_EQ(ParseFromSIP(tree, "", &h_), 0);
    EXPECT_EQ(tree->printState, kTextTreeCreatedSIP);
    EXPECT_EQ(ParseFromSIP(tree, "<sip:>", &h_), -1);  // URI too short
    // A refused value must leave the slot empty; the valid From that follows would otherwise be
    // turned away as a second one.
    EXPECT_EQ(tree->from, nullptr);
    ASSERT_EQ(ParseFromSIP(tree, "Alice <sip:alice@h>;tag=1", &h_), 0);
    EXPECT_EQ(tree->printState, kTextTreeChangedSIP);
    EXPECT_EQ(ParseFromSIP(tree, "<sip:bob@h>", &h_), -1);  // a second From
    ASSERT_EQ(ParseToSIP(tree, "<sip:bob@h>", &h_), 0);
    EXPECT_EQ(ParseToSIP(tree, "<sip:bob@h>", &h_), -1);

    // The wildcard contact is stored as an entry of its own in the list and printed back as it
    // came.
    ASSERT_EQ(ParseContactSIP(tree, "*", &h_), 0);
    ASSERT_EQ(ParseContactSIP(tree, "<sip:c@10.0.0.1:5062>;expires=0", &h_), 0);
    EXPECT_EQ(ParseContactSIP(tree, "<bad", &h_), -1);
    // Contacts add up, unlike From and To, but the malformed third one must not leave a
    // half-filled entry behind.
    ASSERT_EQ(tree->contact.count, 2);
    char* out = nullptr;
    ASSERT_EQ(PrintContactSIP(TextListAt<CTextAddrSIP>(&tree->contact, 0), &out, &h_), 0);
    EXPECT_STREQ(out, "*");
    ASSERT_EQ(PrintContactSIP(TextListAt<CTextAddrSIP>(&tree->contact, 1), &out, &h_), 0);
    EXPECT_STREQ(out, "<sip:c@10.0.0.1:5062>;expires=0");

    ASSERT_EQ(ParseRouteSIP(tree, "<sip:p1@h;lr>", &h_), 0);
    ASSERT_EQ(ParseRouteSIP(tree, "<sip:p2@h;lr>", &h_), 0);
    ASSERT_EQ(ParseRecordRouteSIP(tree, "<sip:rr@h;lr>", &h_), 0);
    EXPECT_EQ(tree->route.count, 2);
    EXPECT_EQ(tree->recordRoute.count, 1);
    // The same holds for routes: the failure leaves the two good entries, and their count,
    // untouched.
    EXPECT_EQ(ParseRouteSIP(tree, "garbage", &h_), -1);
    EXPECT_EQ(tree->route.count, 2);

    // Discarding empties the address's parameter list, but the tree still points to the address,
    // which is why it can be read afterwards. A null address is accepted.
    DiscardAddrSIP(tree->from);
    EXPECT_EQ(tree->from->params.count, 0);
    DiscardAddrSIP(nullptr);
}

}  // namespace
