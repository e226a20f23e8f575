// The torture messages of RFC 4475, read byte for byte: every one is handled without a
// crash, the valid ones parse with the fields the RFC describes, the invalid ones are
// refused or read the way the RFC allows.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "sip/message/msg_sip.h"
#include "sip/message/other_headers.h"
#include "sip_message_fixture.h"
#include "torture_fixture.h"

namespace {

// Refused means that Parse gives back a null tree.
enum class Outcome {
    kParsed,  // parsed, printed, and read back the same
    kRefused,
};

using Check = std::function<void(const CTextTreeSIP*)>;

// The check runs twice on a parsed message, on the first tree and on the tree read back from the
// printed text, so it may expect only what survives printing. Refused rows carry nullptr, which
// makes an empty function that the test skips.
struct Verdict {
    const char* file;
    Outcome outcome;
    Check check;
};

// Keeps three cases apart: null when the parameter is absent, "" when it is there without a value,
// otherwise the value. That is why the checks below use EXPECT_STREQ with "" for a bare parameter
// and EXPECT_EQ with nullptr for an absent one.
const char* Param(const CTextListSIP& list, const char* name) {
    const CTextParamSIP* p = FindTextParamSIP(&list, name);
    return p ? (p->value ? p->value : "") : nullptr;
}

// Indexes count from 0 in message order, so Via(t, 0) is the topmost one.
const CTextViaSIP* Via(const CTextTreeSIP* t, int i) {
    return TextListAt<CTextViaSIP>(&t->via, i);
}

// An entry has parameters of its own and a uri with a separate parameter list; the cparam01 and
// cparam02 rows depend on that split.
const CTextAddrSIP* Contact(const CTextTreeSIP* t, int i) {
    return TextListAt<CTextAddrSIP>(&t->contact, i);
}

// Reaches headers kept as plain name and value, such as Max-Forwards and Date, with the same three
// results as Param.
const char* Other(const CTextTreeSIP* t, const char* name) {
    const CTextParamSIP* p = FindOtherHeaderSIP(t, name);
    return p ? (p->value ? p->value : "") : nullptr;
}

// The bytes may contain zeros, so they have to be read together with length and not as a C string.
const CTextBodySIP* Body(const CTextTreeSIP* t, int i) {
    return TextListAt<CTextBodySIP>(&t->bodies, i);
}

// One row for each torture file, 49 in all: 35 parsed and 14 refused. A failed ASSERT inside a
// check leaves just that lambda; the loop goes on to print and reparse the same message.
const Verdict kVerdicts[] = {
    {"wsinv.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->method, "INVITE");
         EXPECT_STREQ(Param(t->requestUri->params, "unknownparam"), "");
         EXPECT_STREQ(Param(t->to->params, "tag"), "1918181833n");
         // Display names keep their surrounding quotes and their backslash escapes. Without the
         // C++ escaping, the expected text is "J Rosenberg \\\"" including the outer quotes.
         EXPECT_STREQ(t->from->display, "\"J Rosenberg \\\\\\\"\"");
         EXPECT_STREQ(Param(t->from->params, "tag"), "98asjd8");
         EXPECT_STREQ(t->callId->number, "wsinv.ndaksdj");
         // Numbers are kept as text, so leading zeros survive and are printed again; Max-Forwards
         // below stays "0068" for the same reason.
         EXPECT_STREQ(t->cseq->number, "0009");
         EXPECT_STREQ(t->cseq->host, "INVITE");
         // Fatal, because the lines below dereference entries 0 to 2.
         ASSERT_EQ(t->via.count, 3);
         EXPECT_STREQ(Via(t, 0)->host, "192.0.2.2");
         EXPECT_STREQ(Param(Via(t, 1)->params, "branch"), "z9hG4bK9ikj8");
         EXPECT_STREQ(Via(t, 2)->transport, "UDP");
         EXPECT_STREQ(Param(Via(t, 2)->params, "branch"), "z9hG4bK30239");
         EXPECT_STREQ(Contact(t, 0)->display, "\"Quoted string \\\"\\\"\"");
         EXPECT_STREQ(Param(Contact(t, 0)->params, "newparam"), "newvalue");
         EXPECT_STREQ(Param(Contact(t, 0)->params, "q"), "0.33");
         EXPECT_STREQ(Other(t, "max-forwards"), "0068");
         // The value of an unknown header is not split at its commas or semicolons.
         EXPECT_STREQ(Other(t, "unknownheaderwithunusualvalue"), ";;,,;;,;");
         EXPECT_EQ(t->route.count, 1);
         ASSERT_EQ(t->bodies.count, 1);
         EXPECT_EQ(Body(t, 0)->length, 150u);
     }},
    {"intmeth.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->method, "!interesting-Method0123456789_*+`.%indeed'~");
         EXPECT_STREQ(t->cseq->host, t->method);
         // The user part runs up to the colon before the password, so ";", "?" and "/" inside it
         // start neither parameters nor headers.
         EXPECT_STREQ(t->requestUri->user, "1_unusual.URI~(to-be!sure)&isn't+it$/crazy?,/;;*");
         EXPECT_STREQ(t->requestUri->password, "&it+has=1,weird!*pas$wo~d_too.(doesn't-it)");
         EXPECT_STREQ(Param(t->from->params, "tag"), "_token~1'+`*%!-.");
         EXPECT_STREQ(t->from->display, "token1~` token2'+_ token3*%!.-");
         EXPECT_STREQ(t->callId->number, "intmeth.word%ZK-!.*_+'");
         // The host of a Call-ID is simply what follows "@", not a checked host name, so brackets,
         // quotes and a backslash are all accepted.
         EXPECT_STREQ(t->callId->host, "word`~)(><:\\/\"][?}{");
         EXPECT_STREQ(Param(Via(t, 0)->params, "branch"), "z9hG4bK-.!%66*_+`'~");
     }},
    {"esc01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The user is stored decoded: the ":" and "@" are escaped in the message. Printing has to
         // escape them again, or the second parse would split the URI in another place.
         EXPECT_STREQ(t->requestUri->user, "sips:user@example.com");
         EXPECT_STREQ(t->to->uri->user, "user");
         EXPECT_STREQ(t->from->uri->user, "I have spaces");
         EXPECT_STREQ(Contact(t, 0)->uri->user, "caller");
         EXPECT_STREQ(Param(Contact(t, 0)->uri->params, "lr"), "");
         // Unescaped once: the value is "value%41", not "valueA".
         EXPECT_STREQ(Param(Contact(t, 0)->uri->params, "name"), "value%41");
         EXPECT_EQ(t->bodies.count, 1);
     }},
    {"escnull.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // %00 is the escape that stays undecoded. As a real zero byte it would end the C string,
         // and the user would read as "null-".
         EXPECT_STREQ(t->to->uri->user, "null-%00-null");
         ASSERT_EQ(t->contact.count, 2);
         // Users made up of nothing but %00 would both look empty if decoded, and two different
         // contacts would become one.
         EXPECT_STRNE(Contact(t, 0)->uri->user, Contact(t, 1)->uri->user);
     }},
    {"esc02.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->method, "RE%47IST%45R");  // not REGISTER
         // The header named "c%6fntact" is not counted here. Header names are not unescaped, so it
         // stays an unknown header, as the next line shows.
         EXPECT_EQ(t->contact.count, 2);
         EXPECT_STREQ(Other(t, "c%6fntact"), "<sip:alias2@host2.example.com>");
         // Display names are not unescaped either, so the malformed "%Z" does no harm.
         EXPECT_STREQ(t->to->display, "\"%Z%45\"");
     }},
    {"lwsdisp.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // An unquoted display name comes without quotes, unlike the quoted ones in wsinv.dat.
         EXPECT_STREQ(t->from->display, "caller");
         EXPECT_STREQ(Param(t->from->params, "tag"), "323");
     }},
    {"longreq.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_EQ(t->via.count, 34);
         // Index 32 is the 33rd of 34 entries, so this looks almost at the end of the long list.
         EXPECT_STREQ(Via(t, 32)->host, "sip1.example.com");
         EXPECT_GT(std::strlen(t->to->display), 100u);
         EXPECT_GT(std::strlen(Param(t->from->params, "tag")), 100u);
         EXPECT_GT(std::strlen(t->callId->number), 100u);
         EXPECT_EQ(t->bodies.count, 1);
     }},
    {"dblreq.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->method, "REGISTER");
         // The text goes on after the first message, which declares no content. The extra bytes
         // become neither a body nor part of the REGISTER.
         EXPECT_EQ(t->bodies.count, 0);
         EXPECT_STREQ(t->to->uri->user, "j.user");
         EXPECT_STREQ(t->callId->number, "dblreq.0ha0isndaksdj99sdfafnl3lk233412");
     }},
    {"semiuri.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The "@" shown here is escaped in the message, so the host is still example.com. The
         // ";par=u" lies before the real "@" and thus belongs to the user, which is why the URI
         // has no parameters.
         EXPECT_STREQ(t->requestUri->user, "user;par=u@example.net");
         EXPECT_STREQ(t->requestUri->host, "example.com");
         EXPECT_EQ(t->requestUri->params.count, 0);
         EXPECT_EQ(t->accept.count, 6);
     }},
    {"transports.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         ASSERT_EQ(t->via.count, 5);
         const char* transports[] = {"UDP", "SCTP", "TLS", "UNKNOWN", "TCP"};
         // A transport is taken as any token, so "UNKNOWN" is kept as written and not refused.
         for (int i = 0; i < 5; ++i) EXPECT_STREQ(Via(t, i)->transport, transports[i]);
     }},
    {"mpart01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         ASSERT_EQ(t->bodies.count, 2);
         EXPECT_EQ(std::string(Body(t, 0)->bytes, Body(t, 0)->length), "Hello");
         EXPECT_STREQ(Body(t, 1)->contentType->subtype, "octet-stream");
         // Built from pointer and length because the part is binary; a plain C string would stop
         // at the first zero byte that the next line looks for.
         const std::string bin(Body(t, 1)->bytes, Body(t, 1)->length);
         EXPECT_NE(bin.find('\0'), std::string::npos);
         EXPECT_EQ(bin.size(), 553u - 211u);  // the frame minus both parts' heads and delimiters
     }},
    {"unreason.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_EQ(t->statusCode, 200);
         // rfind with position 0 is a "starts with" test. The prefix has 14 characters, so the
         // length test below shows that the rest of the phrase was not cut off.
         EXPECT_EQ(std::string(t->reasonPhrase).rfind("= 2**3 * 5**2 ", 0), 0u);
         EXPECT_GT(std::strlen(t->reasonPhrase), 40u);
         EXPECT_EQ(t->bodies.count, 1);
     }},
    {"noreason.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_EQ(t->statusCode, 100);
         // An absent reason phrase is an empty string and not null; EXPECT_STREQ would fail on
         // null.
         EXPECT_STREQ(t->reasonPhrase, "");
     }},
    {"badinv01.dat", Outcome::kRefused, nullptr},
    {"clerr.dat", Outcome::kRefused, nullptr},
    {"ncl.dat", Outcome::kRefused, nullptr},
    {"scalar02.dat", Outcome::kRefused, nullptr},
    {"scalarlg.dat", Outcome::kRefused, nullptr},
    {"quotbal.dat", Outcome::kRefused, nullptr},
    {"ltgtruri.dat", Outcome::kRefused, nullptr},
    {"lwsruri.dat", Outcome::kRefused, nullptr},
    {"lwsstart.dat", Outcome::kRefused, nullptr},
    // Trailing blanks of the request line are not kept, so they are never forwarded.
    {"trws.dat", Outcome::kParsed, [](const CTextTreeSIP* t) { EXPECT_STREQ(t->version, "SIP/2.0"); }},
    // The escaped headers stay inside the URI; they never become headers of the message.
    {"escruri.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_GT(t->requestUri->headers.count, 0);
         EXPECT_EQ(Other(t, "route"), nullptr);
         EXPECT_EQ(t->route.count, 0);
     }},
    {"baddate.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) { EXPECT_STREQ(Other(t, "date"), "Fri, 01 Jan 2010 16:00:00 EST"); }},
    // The name-addr without angle brackets is read with the brackets inferred.
    {"regbadct.dat", Outcome::kParsed, [](const CTextTreeSIP* t) { EXPECT_EQ(t->contact.count, 1); }},
    {"badaspec.dat", Outcome::kRefused, nullptr},
    {"baddn.dat", Outcome::kRefused, nullptr},
    // The version is kept so that the server can answer 505.
    {"badvers.dat", Outcome::kParsed, [](const CTextTreeSIP* t) { EXPECT_STREQ(t->version, "SIP/7.0"); }},
    // Method mismatches are the transaction layer's to answer.
    {"mismatch01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) { EXPECT_STRNE(t->method, t->cseq->host); }},
    {"mismatch02.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) { EXPECT_STRNE(t->method, t->cseq->host); }},
    {"bigcode.dat", Outcome::kRefused, nullptr},
    {"badbranch.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) { EXPECT_STREQ(Param(Via(t, 0)->params, "branch"), "z9hG4bK"); }},
    {"insuf.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // Missing mandatory headers do not stop the parse; their pointers stay null, and code
         // that reads a tree has to test for that. CheckReceived answers this same message with
         // 400 in the second test.
         EXPECT_EQ(t->callId, nullptr);
         EXPECT_EQ(t->from, nullptr);
         EXPECT_EQ(t->to, nullptr);
     }},
    {"unkscm.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The scheme keeps its letter case. With an unknown scheme, the rest of the URI goes to
         // opaque and is not split into user and host.
         EXPECT_STREQ(t->requestUri->scheme, "nobodyKnowsThisScheme");
         EXPECT_NE(t->requestUri->opaque, nullptr);
     }},
    {"novelsc.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->requestUri->scheme, "soap.beep");
         EXPECT_STREQ(t->requestUri->opaque, "//192.0.2.103:3002");
     }},
    {"unksm2.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STRNE(t->to->uri->scheme, "sip");
         EXPECT_NE(t->to->uri->opaque, nullptr);
     }},
    {"bext01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The parser passes these on without judging whether the extensions they ask for are
         // supported.
         EXPECT_NE(Other(t, "require"), nullptr);
         EXPECT_NE(Other(t, "proxy-require"), nullptr);
     }},
    {"invut.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         EXPECT_STREQ(t->contentType->type, "application");
         EXPECT_STREQ(t->contentType->subtype, "unknownformat");
         EXPECT_EQ(t->bodies.count, 1);
     }},
    // Credentials of an unknown scheme keep their scheme; their parameters are not ours to read.
    {"regaut01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         ASSERT_EQ(t->authorization.count, 1);
         EXPECT_STREQ(TextListAt<CTextCredSIP>(&t->authorization, 0)->scheme, "NoOneKnowsThisScheme");
     }},
    {"multi01.dat", Outcome::kRefused, nullptr},
    {"mcl01.dat", Outcome::kRefused, nullptr},
    {"bcast.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         ASSERT_EQ(t->via.count, 2);
         // The host is kept as text, so a broadcast address is no reason to refuse the message.
         EXPECT_STREQ(Via(t, 1)->host, "255.255.255.255");
     }},
    {"zeromf.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) { EXPECT_STREQ(Other(t, "max-forwards"), "0"); }},
    {"cparam01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // An addr-spec Contact: the parameter belongs to the header, not to the URI.
         EXPECT_STREQ(Param(Contact(t, 0)->params, "unknownparam"), "");
         EXPECT_EQ(Param(Contact(t, 0)->uri->params, "unknownparam"), nullptr);
     }},
    {"cparam02.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The mirror of cparam01.dat: inside angle brackets the parameter belongs to the URI, and
         // the header has none of that name.
         EXPECT_STREQ(Param(Contact(t, 0)->uri->params, "unknownparam"), "");
         EXPECT_EQ(Param(Contact(t, 0)->params, "unknownparam"), nullptr);
     }},
    {"regescrt.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // The value is decoded but stays attached to the Contact URI. The empty route list shows
         // that it did not turn into a Route of this message.
         EXPECT_STREQ(Param(Contact(t, 0)->uri->headers, "Route"), "<sip:sip.example.com>");
         EXPECT_EQ(t->route.count, 0);
     }},
    {"sdp01.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         ASSERT_EQ(t->accept.count, 1);
         EXPECT_STREQ(TextListAt<CTextMediaTypeSIP>(&t->accept, 0)->subtype, "nobodyKnowsThis");
     }},
    {"inv2543.dat", Outcome::kParsed,
     [](const CTextTreeSIP* t) {
         // Messages in the older style of RFC 2543 have no branch and no From tag. Null here means
         // that the parameter is absent, not merely without a value.
         EXPECT_EQ(Param(Via(t, 0)->params, "branch"), nullptr);
         EXPECT_EQ(Param(t->from->params, "tag"), nullptr);
         ASSERT_EQ(t->bodies.count, 1);
         // Content-Length is kept as text, so the real body size is turned into text for the
         // comparison.
         EXPECT_EQ(std::to_string(Body(t, 0)->length), t->contentLength);
     }},
};

class SipTortureTest : public SipMessageTest {};

// Checks the table and the folder against each other in both directions, and takes each parsed
// message through parse, check, print, parse, check and print.
TEST_F(SipTortureTest, EveryMessageHasItsOutcome) {
    std::map<std::string, std::string> files;
    for (auto& [name, text] : torture::Messages()) files[name] = text;
    ASSERT_FALSE(files.empty());
    std::set<std::string> listed;
    for (const Verdict& v : kVerdicts) {
        SCOPED_TRACE(v.file);
        listed.insert(v.file);
        // The map's operator[] adds an empty string for a name that has no file, so the next line
        // catches a row without a file. That ASSERT ends the whole test.
        const std::string& text = files[v.file];
        ASSERT_FALSE(text.empty());
        CTextTreeSIP* t = Parse(text);
        if (v.outcome == Outcome::kRefused) {
            EXPECT_EQ(t, nullptr);
            continue;
        }
        ASSERT_NE(t, nullptr);
        if (v.check) v.check(t);
        const std::string printed = Print(t);
        // Print reports failure through this marker text, which must not reach the second parse.
        ASSERT_NE(printed, "<print failed>");
        // What we write, we read back the same way.
        CTextTreeSIP* again = Parse(printed);
        ASSERT_NE(again, nullptr) << printed;
        // The same expectations on the reparsed tree show that printing lost or changed none of
        // the checked fields.
        if (v.check) v.check(again);
        // The second print is compared with the first and not with the input, because printing
        // need not give back the original bytes: trws.dat, for one, loses its trailing blanks.
        EXPECT_EQ(Print(again), printed);
        // Comes last because t and again are both still in use up to here.
        scope_.Reset();
    }
    // Every file of the folder has a verdict here.
    for (const auto& [name, text] : files) EXPECT_EQ(listed.count(name), 1u) << name;
    // listed is a set, so a row entered twice would bring the count below 49 even though every
    // file is covered.
    EXPECT_EQ(listed.size(), 49u);
}

// What the message object tells the SIP core about each message it reads: the version the
// RFC's 505 case names, and the mandatory headers the insufficient-header case lacks.
TEST_F(SipTortureTest, MessageObjectsSayWhatTheCoreMustRefuse) {
    const auto messages = torture::Messages();
    ASSERT_FALSE(messages.empty());
    int read = 0;
    for (const auto& [name, text] : messages) {
        SCOPED_TRACE(name);
        CMsgSIP msg;
        // A refused message has no object to question, so it is skipped and does not count as
        // read.
        if (!msg.ParseText(text.data(), text.size())) continue;
        ++read;
        int status = 0;
        CSysStringA reason;
        // Fills in status and reason by reference. The two faulty messages below are judged by the
        // status and the eight good ones by ok; the others have no expected answer and simply have
        // to get through the call.
        const bool ok = msg.CheckReceived(status, reason);
        if (name == "badvers.dat") {
            EXPECT_EQ(status, 505);
        } else if (name == "insuf.dat") {
            EXPECT_EQ(status, 400);
            // The status alone does not say why, so this ties the 400 to headers that are really
            // missing.
            EXPECT_NE(msg.GetMissingHeaders(), 0u);
        } else if (name == "wsinv.dat" || name == "intmeth.dat" || name == "esc01.dat" ||
                   name == "longreq.dat" || name == "dblreq.dat" || name == "mpart01.dat" ||
                   name == "noreason.dat" || name == "unreason.dat") {
            EXPECT_TRUE(ok) << reason.GetText();
        }
        scope_.Reset();
    }
    // Keeps the test from passing when nearly everything is skipped. The table above has 35 parsed
    // rows, so 30 leaves a little room.
    EXPECT_GE(read, 30);
}

}  // namespace
