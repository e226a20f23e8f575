// Real-world URIs, name-addrs and Via values read by our codec and by libosip2: both must
// find the same parts.
extern "C" {
#include <osipparser2/osip_parser.h>
}

#include <gtest/gtest.h>

#include <string>

#include "sip/message/header_codec.h"
#include "sip/message/uri_codec.h"

namespace {

// Null prints as "-", so a part that is absent never compares equal to one that is present but
// empty.
std::string Text(const char* s) {
    return s ? s : "-";
}

// Entries are joined in list order, so two codecs that find the same parameters in a different
// order still compare unequal. A parameter with a null value, such as a bare "lr", comes out as
// "lr=-;".
std::string Params(const CTextListSIP& list) {
    std::string out;
    for (CTextNodeSIP* n = list.first; n; n = n->next) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        out += Text(p->name) + "=" + Text(p->value) + ";";
    }
    return out;
}

// Must produce the same layout as the overload above, since the two strings are compared directly.
// An empty list gives an empty string in both.
std::string Params(const osip_list_t* list) {
    std::string out;
    for (int i = 0; i < osip_list_size(list); ++i) {
        auto* p = static_cast<osip_uri_param_t*>(osip_list_get(list, i));
        out += Text(p->gname) + "=" + Text(p->gvalue) + ";";
    }
    return out;
}

std::string Describe(const CTextUriSIP* u) {
    return Text(u->scheme) + "|" + Text(u->user) + "|" + Text(u->password) + "|" + Text(u->host) + "|" +
           Text(u->port) + "|" + Params(u->params) + "|" + Params(u->headers);
}

// The field order has to match the other overload, because position is what pairs libosip2's
// username with our user.
std::string Describe(const osip_uri_t* u) {
    return Text(u->scheme) + "|" + Text(u->username) + "|" + Text(u->password) + "|" + Text(u->host) + "|" +
           Text(u->port) + "|" + Params(&u->url_params) + "|" + Params(&u->url_headers);
}

class OsipDifferential : public ::testing::Test {
  protected:
    // libosip2 needs its global parser tables set up before the first parse, and once for the
    // whole suite is enough.
    static void SetUpTestSuite() { parser_init(); }
    // Declared ahead of h_, so it is constructed first and destroyed last.
    CTextArenaScopeSIP scope_;
    CTextMsgSIP h_;
};

TEST_F(OsipDifferential, Uris) {
    const char* uris[] = {
        "sip:alice@atlanta.com",
        "sip:alice:secret@atlanta.com;transport=tcp",
        "sips:alice@atlanta.com?subject=project&priority=urgent",
        "sip:+1-212-555-1212:1234@gateway.com;user=phone",
        "sip:alice@192.0.2.4:5061",
        "sip:atlanta.com;method=REGISTER?to=alice",
        "sip:alice;day=tuesday@atlanta.com",
        "sip:biloxi.com;transport=tcp;method=REGISTER",
        "sip:bob@[2001:db8::10]:5070;lr",
        "sip:proxy.example.net:5060;lr;maddr=10.0.0.1",
        "sip:100@127.0.0.1:8060;ob",
    };
    for (const char* text : uris) {
        CTextUriSIP* ours = nullptr;
        ASSERT_EQ(InitUriSIP(&ours, &h_), 0);
        // A failed parse ends the whole test here, so the URIs after it in the table are not
        // compared.
        ASSERT_EQ(ParseUriTextSIP(ours, text, &h_), 0) << text;
        osip_uri_t* ref = nullptr;
        ASSERT_EQ(osip_uri_init(&ref), 0);
        ASSERT_EQ(osip_uri_parse(ref, text), 0) << text;
        // EXPECT rather than ASSERT, so a mismatch still reaches the free below and the loop goes
        // on to the next URI.
        EXPECT_EQ(Describe(ours), Describe(ref)) << text;
        osip_uri_free(ref);
    }
}

TEST_F(OsipDifferential, NameAddrs) {
    const char* values[] = {
        "Bob <sip:bob@biloxi.com>;tag=a6c85cf",
        "\"Alice Smith\" <sip:alice@atlanta.com>;tag=1928301774",
        "<sip:carol@chicago.com>",
        "sip:+12125551212@server.phone2net.com;tag=887s",
        "<sip:alice@pc33.atlanta.com;transport=tcp>;expires=3600;q=0.7",
        "\"Anonymous\" <sip:anonymous@anonymous.invalid>;tag=hyh8",
    };
    for (const char* text : values) {
        CTextAddrSIP* ours = nullptr;
        ASSERT_EQ(InitAddrSIP(&ours, &h_), 0);
        ASSERT_EQ(ParseAddrSIP(ours, text, &h_), 0) << text;
        osip_from_t* ref = nullptr;
        ASSERT_EQ(osip_from_init(&ref), 0);
        ASSERT_EQ(osip_from_parse(ref, text), 0) << text;
        EXPECT_EQ(Text(ours->display), Text(ref->displayname)) << text;
        EXPECT_EQ(Describe(ours->uri), Describe(ref->url)) << text;
        // In the value without angle brackets, ";tag=887s" could be read as a URI parameter or as
        // a header parameter. Comparing the URI and this list separately makes both codecs put it
        // in the same place.
        EXPECT_EQ(Params(ours->params), Params(&ref->gen_params)) << text;
        osip_from_free(ref);
    }
}

TEST_F(OsipDifferential, Vias) {
    const char* values[] = {
        "SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds",
        "SIP/2.0/UDP bigbox3.site3.atlanta.com;branch=z9hG4bK77ef4c2312983.1;received=192.0.2.2",
        "SIP/2.0/TCP client.atlanta.example.com:5060;branch=z9hG4bK74b76;rport=5060",
        "SIP/2.0/TLS 10.0.0.1:5061;branch=z9hG4bKx;rport",
        "SIP/2.0/UDP [2001:db8::9]:5070;branch=z9hG4bK1",
    };
    for (const char* text : values) {
        // Zeroed on the stack and passed by address, unlike the URI and address objects, which
        // come from their Init calls.
        CTextViaSIP ours{};
        ASSERT_EQ(ParseViaValueSIP(&ours, text, &h_), 0) << text;
        osip_via_t* ref = nullptr;
        ASSERT_EQ(osip_via_init(&ref), 0);
        ASSERT_EQ(osip_via_parse(ref, text), 0) << text;
        EXPECT_EQ(Text(ours.version), Text(ref->version)) << text;
        // libosip2 keeps the transport, such as UDP, in the field it calls protocol.
        EXPECT_EQ(Text(ours.transport), Text(ref->protocol)) << text;
        // For "[2001:db8::9]:5070" both sides must agree on whether the brackets belong to the
        // host and on which colon starts the port.
        EXPECT_EQ(Text(ours.host), Text(ref->host)) << text;
        EXPECT_EQ(Text(ours.port), Text(ref->port)) << text;
        EXPECT_EQ(Params(ours.params), Params(&ref->via_params)) << text;
        osip_via_free(ref);
    }
}

}  // namespace
