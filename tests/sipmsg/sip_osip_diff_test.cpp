// Our parser beside libosip2, an independent one: for every message that both accept, the
// start line, Call-ID, CSeq, From and To tags and the Via list must agree.
extern "C" {
#include <osipparser2/osip_parser.h>
}

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sip_message_fixture.h"
#include "torture_fixture.h"

namespace {

// Null and empty both become "", so a field that one parser leaves null and the other leaves empty
// counts as equal. The null test also matters because building a std::string from a null pointer
// is undefined.
std::string Str(const char* s) {
    return s ? s : "";
}

// The fields both parsers are compared on, as plain strings.
struct Fields {
    // Absent fields keep these defaults, so a header missing on both sides compares equal without
    // a special case.
    std::string method, uriScheme, uriUser, uriHost, uriPort, callId, cseqNumber, cseqMethod, fromTag, toTag;
    int status = 0;
    std::vector<std::string> vias;  // "transport host port branch"
};

// Returns false and leaves f untouched when libosip2 refuses the text. Every value is copied into
// f as a std::string, because the message and all its strings are freed before the return, on the
// refused path as well.
bool FromOsip(const std::string& text, Fields& f) {
    osip_message_t* m = nullptr;
    if (osip_message_init(&m) != 0) return false;
    const bool ok = osip_message_parse(m, text.data(), text.size()) == 0;
    if (ok) {
        f.method = Str(m->sip_method);
        f.status = m->status_code;
        if (m->req_uri) {
            f.uriScheme = Str(m->req_uri->scheme);
            f.uriUser = Str(m->req_uri->username);
            f.uriHost = Str(m->req_uri->host);
            f.uriPort = Str(m->req_uri->port);
        }
        if (m->call_id) {
            f.callId = Str(m->call_id->number);
            if (m->call_id->host) f.callId += "@" + Str(m->call_id->host);
        }
        if (m->cseq) {
            f.cseqNumber = Str(m->cseq->number);
            f.cseqMethod = Str(m->cseq->method);
        }
        osip_generic_param_t* tag = nullptr;
        if (m->from && osip_from_get_tag(m->from, &tag) == 0 && tag) f.fromTag = Str(tag->gvalue);
        // Cleared so that the To lookup cannot be answered by the pointer left over from From.
        tag = nullptr;
        if (m->to && osip_to_get_tag(m->to, &tag) == 0 && tag) f.toTag = Str(tag->gvalue);
        for (int i = 0; i < osip_list_size(&m->vias); ++i) {
            auto* via = static_cast<osip_via_t*>(osip_list_get(&m->vias, i));
            osip_generic_param_t* branch = nullptr;
            // The return code is not needed: branch stays null when the parameter is not found.
            // The cast is there because the C function takes a non-const name.
            osip_via_param_get_byname(via, const_cast<char*>("branch"), &branch);
            // The separators stay even when a part is empty, so a missing port cannot shift the
            // others: "UDP pc33.atlanta.example.com 5060 z9hG4bK776asdhds", but "TCP
            // proxy.example.com  z9hG4bK1" with two spaces.
            f.vias.push_back(Str(via->protocol) + " " + Str(via->host) + " " + Str(via->port) + " " +
                             (branch ? Str(branch->gvalue) : ""));
        }
    }
    osip_message_free(m);
    return ok;
}

// Gives null both for a missing parameter and for one without a value. Str then turns either into
// "", which matches how FromOsip treats a tag or branch.
const char* Param(const CTextListSIP& list, const char* name) {
    const CTextParamSIP* p = FindTextParamSIP(&list, name);
    return p ? p->value : nullptr;
}

void FromOurs(const CTextTreeSIP* t, Fields& f) {
    f.method = Str(t->method);
    f.status = t->statusCode;
    if (t->requestUri) {
        f.uriScheme = Str(t->requestUri->scheme);
        f.uriUser = Str(t->requestUri->user);
        f.uriHost = Str(t->requestUri->host);
        f.uriPort = Str(t->requestUri->port);
    }
    if (t->callId) {
        f.callId = Str(t->callId->number);
        if (t->callId->host) f.callId += "@" + Str(t->callId->host);
    }
    if (t->cseq) {
        f.cseqNumber = Str(t->cseq->number);
        // CSeq is held as a number and host pair like Call-ID, so its method sits in host.
        f.cseqMethod = Str(t->cseq->host);
    }
    if (t->from) f.fromTag = Str(Param(t->from->params, "tag"));
    if (t->to) f.toTag = Str(Param(t->to->params, "tag"));
    // Walked from first to last to match the index order used in FromOsip; the vectors are
    // compared element by element, so a different Via order is a failure.
    for (CTextNodeSIP* n = t->via.first; n; n = n->next) {
        auto* via = static_cast<const CTextViaSIP*>(n->element);
        f.vias.push_back(Str(via->transport) + " " + Str(via->host) + " " + Str(via->port) + " " +
                         Str(Param(via->params, "branch")));
    }
}

std::vector<std::pair<std::string, std::string>> Corpus() {
    // These two put a request and a response into the corpus, with and without a port, a To tag
    // and a Call-ID host, whatever the torture set holds.
    std::vector<std::pair<std::string, std::string>> corpus = {
        {"invite", Crlf("INVITE sip:bob@biloxi.example.com:5062;transport=udp SIP/2.0\n"
                        "Via: SIP/2.0/UDP pc33.atlanta.example.com:5060;branch=z9hG4bK776asdhds;rport\n"
                        "Via: SIP/2.0/TCP proxy.example.com;branch=z9hG4bK1\n"
                        "Max-Forwards: 70\n"
                        "To: Bob <sip:bob@biloxi.example.com>\n"
                        "From: \"Alice\" <sip:alice@atlanta.example.com>;tag=1928301774\n"
                        "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\n"
                        "CSeq: 314159 INVITE\n"
                        "Contact: <sip:alice@pc33.atlanta.example.com>\n"
                        "Content-Type: application/sdp\n"
                        "Content-Length: 4\n\nv=0\n")},
        {"ok", Crlf("SIP/2.0 200 OK\n"
                    "Via: SIP/2.0/UDP server10.biloxi.example.com;branch=z9hG4bKnashds8;received=192.0.2.3\n"
                    "To: Bob <sip:bob@biloxi.example.com>;tag=a6c85cf\n"
                    "From: Alice <sip:alice@atlanta.example.com>;tag=1928301774\n"
                    "Call-ID: a84b4c76e66710\n"
                    "CSeq: 314159 INVITE\n"
                    "Content-Length: 0\n\n")},
    };
    for (auto& message : torture::Messages()) corpus.push_back(std::move(message));
    return corpus;
}

class SipOsipDiffTest : public SipMessageTest {
  protected:
    // libosip2 has to be initialised before its first parse; gtest runs this once, ahead of the
    // tests of the suite.
    static void SetUpTestSuite() { parser_init(); }
};

TEST_F(SipOsipDiffTest, FieldsAgreeWhereBothAccept) {
    int compared = 0;
    for (const auto& [name, text] : Corpus()) {
        SCOPED_TRACE(name);
        Fields theirs, ours;
        CTextTreeSIP* t = Parse(text);
        // Our parser goes first, and libosip2 is not asked about a message we refuse. Disagreement
        // over acceptance is not a failure here; such messages are just left out of the count.
        if (!t || !FromOsip(text, theirs)) continue;
        FromOurs(t, ours);
        ++compared;
        // EXPECT rather than ASSERT, so one differing field does not hide the others or stop the
        // remaining messages.
        EXPECT_EQ(ours.method, theirs.method);
        EXPECT_EQ(ours.status, theirs.status);
        EXPECT_EQ(ours.uriScheme, theirs.uriScheme);
        EXPECT_EQ(ours.uriUser, theirs.uriUser);
        EXPECT_EQ(ours.uriHost, theirs.uriHost);
        EXPECT_EQ(ours.uriPort, theirs.uriPort);
        EXPECT_EQ(ours.callId, theirs.callId);
        EXPECT_EQ(ours.cseqNumber, theirs.cseqNumber);
        EXPECT_EQ(ours.cseqMethod, theirs.cseqMethod);
        EXPECT_EQ(ours.fromTag, theirs.fromTag);
        EXPECT_EQ(ours.toTag, theirs.toTag);
        EXPECT_EQ(ours.vias, theirs.vias);
        scope_.Reset();
    }
    // Guards against a pass that compared nothing: with the two built-in messages alone, compared
    // would be at most 2.
    EXPECT_GE(compared, 30);  // the torture set is there, so most of it is compared
    RecordProperty("compared", compared);
}

}  // namespace
