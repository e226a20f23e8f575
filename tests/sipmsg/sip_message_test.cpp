/*
 * Tests the codec on whole messages: text goes through Parse into a tree, the tree's fields are
 * checked, and Print turns it back into text. Tables of malformed start lines, headers, lengths
 * and multipart bodies state what the parser must refuse, seen as a null tree. Where the printed
 * form may differ from the input, the tests parse the print again and compare from there. Printing
 * keeps its text with the tree, so a test that changes fields by hand has to call
 * MarkTreeChangedSIP before it prints again.
 */
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "sip/message/other_headers.h"
#include "sip_message_fixture.h"

namespace {

// The headers shared by most messages here. The lines end in LF and need Crlf, and the empty line
// that ends the head is left out so that a test can add headers first. From, To, Call-ID and CSeq
// each occur once, so adding any of them again makes a duplicate.
const std::string kHead =
    "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\n"
    "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
    "To: Bob <sip:bob@biloxi.com>\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.com\n"
    "CSeq: 314159 INVITE\n";

TEST_F(SipMessageTest, RequestFieldsAndFixedHeaderOrder) {
    const std::string text = Crlf(
        "INVITE sips:bob@biloxi.com;transport=tls SIP/2.0\n"
        "Max-Forwards: 70\n"
        "Supported: replaces, timer, 100rel\n"
        "Allow: INVITE,ACK , BYE\n"
        "Contact: \"Alice, A.\" <sip:alice@pc33.atlanta.com>, <sip:a2@h;p=1,2>\n"
        "m: <sip:alice@192.0.2.1>;expires=60\n"
        "Record-Route: <sip:p2.example.com;lr>, <sip:p1.example.com;lr>\n"
        "Subject: lunch, maybe\n" +
        kHead + "Content-Type: application/sdp\nContent-Length: 5\n\nv=0\n");
    CTextTreeSIP* t = Parse(text);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(t->method, "INVITE");
    EXPECT_STREQ(t->version, "SIP/2.0");
    EXPECT_STREQ(t->requestUri->scheme, "sips");
    EXPECT_EQ(t->allow.count, 3);
    EXPECT_STREQ(TextListAt<char>(&t->allow, 1), "ACK");
    // Quoted commas and commas inside angle brackets do not split; the compact form adds.
    EXPECT_EQ(t->contact.count, 3);
    // One header line with two values gives two entries, the same as two lines would.
    EXPECT_EQ(t->recordRoute.count, 2);
    // Headers without a field of their own are kept whole.
    const CTextParamSIP* supported = FindOtherHeaderSIP(t, "supported");
    ASSERT_NE(supported, nullptr);
    EXPECT_STREQ(supported->value, "replaces, timer, 100rel");
    EXPECT_STREQ(FindOtherHeaderSIP(t, "subject")->value, "lunch, maybe");
    ASSERT_EQ(t->bodies.count, 1);
    // Crlf runs over the body too, so "v=0" and its line end make the five bytes that
    // Content-Length announces.
    EXPECT_EQ(TextListAt<CTextBodySIP>(&t->bodies, 0)->length, 5u);

    // The printer uses its own order, not that of arrival: Via comes first although it was
    // received late. Contact and Record-Route get one line per value, while Allow is joined on
    // one. The comma in p=1,2 is written as %2C so that it cannot be taken for a separator.
    // Headers kept whole get only their first letter raised, which turns Max-Forwards into
    // Max-forwards.
    EXPECT_EQ(Print(t), Crlf("INVITE sips:bob@biloxi.com;transport=tls SIP/2.0\n"
                             "Via: SIP/2.0/UDP pc33.atlanta.com;branch=z9hG4bK776asdhds\n"
                             "Record-Route: <sip:p2.example.com;lr>\n"
                             "Record-Route: <sip:p1.example.com;lr>\n"
                             "From: Alice <sip:alice@atlanta.com>;tag=1928301774\n"
                             "To: Bob <sip:bob@biloxi.com>\n"
                             "Call-ID: a84b4c76e66710@pc33.atlanta.com\n"
                             "CSeq: 314159 INVITE\n"
                             "Contact: \"Alice, A.\" <sip:alice@pc33.atlanta.com>\n"
                             "Contact: <sip:a2@h;p=1%2C2>\n"
                             "Contact: <sip:alice@192.0.2.1>;expires=60\n"
                             "Max-forwards: 70\n"
                             "Supported: replaces, timer, 100rel\n"
                             "Subject: lunch, maybe\n"
                             "Allow: INVITE, ACK, BYE\n"
                             "Content-Type: application/sdp\n"
                             "Content-Length:     5\n"
                             "\n"
                             "v=0\n"));
}

TEST_F(SipMessageTest, FoldedAndCompactHeadersReadAsOne) {
    // A line that starts with a blank continues the one before it. The v header therefore holds
    // two Vias split by its comma, the From tag comes from the second line, and CSeq joins its
    // number and method.
    const std::string text = Crlf(
        "OPTIONS sip:carol@chicago.com SIP/2.0\n"
        "v: SIP/2.0/UDP h1;branch=z9hG4bK1 ,\n"
        "  SIP/2.0/TCP h2:5070;branch=z9hG4bK2\n"
        "f: <sip:a@b>\n"
        "  ;tag=88\n"
        "t: <sip:c@d>\ni: abc\nCSeq: 1\n OPTIONS\nl: 0\n\n");
    CTextTreeSIP* t = Parse(text);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->via.count, 2);
    EXPECT_STREQ(TextListAt<CTextViaSIP>(&t->via, 1)->port, "5070");
    EXPECT_STREQ(FindTextParamSIP(&t->from->params, "tag")->value, "88");
    // The method of CSeq is kept in the host field, and the text of Call-ID in number.
    EXPECT_STREQ(t->cseq->host, "OPTIONS");
    EXPECT_STREQ(t->callId->number, "abc");

    // A compact name reads its value exactly as the long name does, commas and all.
    const char* forms[][2] = {{"Call-ID", "i"}, {"From", "f"}, {"To", "t"}};
    const char* values[] = {"a,b@h", "<sip:a@b>;tag=1,2", "<sip:c@d>;x=1,2"};
    // Row i pairs a header with its value; k is 0 for the long name and 1 for the compact one. The
    // commas show that neither name splits these values as a list.
    for (int i = 0; i < 3; ++i) {
        std::string printed[2];
        for (int k = 0; k < 2; ++k) {
            CTextTreeSIP* m = Parse(Crlf("OPTIONS sip:c@d SIP/2.0\nCSeq: 1 OPTIONS\n" +
                                         std::string(forms[i][k]) + ": " + values[i] + "\n\n"));
            ASSERT_NE(m, nullptr) << forms[i][k];
            printed[k] = Print(m);
        }
        EXPECT_EQ(printed[0], printed[1]) << forms[i][0];
    }
}

TEST_F(SipMessageTest, StatusLines) {
    // A code needs exactly three digits and must lie between 100 and 699. 4294967496 is 2 to the
    // power of 32 plus 200, so arithmetic that wraps at 32 bits would accept it as 200. The blank
    // after the code is required even when the phrase is empty: "SIP/2.0 100 " is read, "SIP/2.0
    // 200" is refused.
    struct Case {
        const char* line;
        int code;  // 0: refused
        const char* reason;
    } cases[] = {
        {"SIP/2.0 180 Ringing", 180, "Ringing"},
        {"SIP/2.0 100 ", 100, ""},
        {"SIP/2.0 699 Whatever it is", 699, "Whatever it is"},
        {"SIP/2.0 0 Zero", 0, nullptr},
        {"SIP/2.0 99 Low", 0, nullptr},
        {"SIP/2.0 099 Low", 0, nullptr},
        {"SIP/2.0 700 High", 0, nullptr},
        {"SIP/2.0 4294967496 Wraps", 0, nullptr},
        {"SIP/2.0 2000 Long", 0, nullptr},
        {"SIP/2.0 +20 Sign", 0, nullptr},
        {"SIP/2.0 20x Letters", 0, nullptr},
        {"SIP/2.0 200", 0, nullptr},
        {"SIP/2.0", 0, nullptr},
    };
    for (const Case& c : cases) {
        CTextTreeSIP* t = Parse(Crlf(std::string(c.line) + "\n" + kHead + "\n"));
        if (!c.code) {
            EXPECT_EQ(t, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.line;
        EXPECT_EQ(t->statusCode, c.code);
        EXPECT_STREQ(t->reasonPhrase, c.reason);
        // A null method is what tells a response from a request in the tree.
        EXPECT_EQ(t->method, nullptr);
    }
}

TEST_F(SipMessageTest, RequestLines) {
    // One blank separates the method from the URI, so a second one is refused, as is a blank
    // inside the URI. Blanks after the version are dropped. The URI stands without angle brackets,
    // and its scheme cannot begin with a digit. The version number is kept as received, so SIP/7.0
    // passes.
    struct Case {
        const char* line;
        bool ok;
        const char* version;
    } cases[] = {
        {"INVITE sip:a@b SIP/2.0", true, "SIP/2.0"},
        {"INVITE sip:a@b SIP/7.0", true, "SIP/7.0"},
        {"OPTIONS sip:a@b SIP/2.0  ", true, "SIP/2.0"},
        {"INVITE sip:a@b; lr SIP/2.0", false, nullptr},
        {"INVITE  sip:a@b SIP/2.0", false, nullptr},
        {"INVITE <sip:a@b> SIP/2.0", false, nullptr},
        {"INVITE sip:a@b", false, nullptr},
        {"INVITE", false, nullptr},
        {" sip:a@b SIP/2.0", false, nullptr},
        {"INVITE 1nvalid:x SIP/2.0", false, nullptr},
    };
    for (const Case& c : cases) {
        CTextTreeSIP* t = Parse(Crlf(std::string(c.line) + "\n" + kHead + "\n"));
        EXPECT_EQ(t != nullptr, c.ok) << c.line;
        if (t && c.version) {
            EXPECT_STREQ(t->version, c.version) << c.line;
        }
    }
}

TEST_F(SipMessageTest, MalformedHeadsAreRefused) {
    const std::string start = "MESSAGE sip:a@b SIP/2.0\n";
    // Each entry is put behind a head that parses without it, so the refusal comes from the added
    // lines. An empty item in Allow counts as malformed, at the start as well as in the middle.
    const char* heads[] = {
        "No colon here\n",
        ": empty name\n",
        "Allow: , INVITE\n",
        "Allow: INVITE,, BYE\n",
        "From: <sip:x@y>;tag=1\n",                    // a second From
        "To: <sip:x@y>\n",                            // a second To
        "Call-ID: again\n",                           // a second Call-ID
        "CSeq: 2 MESSAGE\n",                          // a second CSeq
        "Content-Length: 0\nl: 0\n",                  // two Content-Lengths
        "Content-Length: -1\n",                       // not a number
        "Content-Length: 1e3\n",                      //
        "Content-Length: 99999999999999999999999\n",  // overflow
        "Content-Type: text/plain\nc: text/plain\n",  // two Content-Types
        "Via: SIP/2.0/UDP\n",                         // malformed Via
        "Route: <sip:x\n",
        "Route: <sip:x@y> lost text;lr\n",               // text between ">" and the parameters
        "Contact: \"open quote <sip:x@y>, <sip:z@y>\n",  // malformed name-addr
        // Open quotes and brackets in values written back joined by commas would swallow
        // the values after them.
        "Accept: text/plain\nAccept: \"W<//\n",
        "Accept: text/plain\nAccept: text/x<\n",
    };
    for (const char* extra : heads) {
        EXPECT_EQ(Parse(Crlf(start + kHead + extra + "\n")), nullptr) << extra;
    }
    // A fold the unfolding could not reach (the text ends right after it).
    EXPECT_EQ(Parse(Crlf(start + kHead) + "Subject: a\n b"), nullptr);
}

TEST_F(SipMessageTest, BodyIsFramedByContentLength) {
    // Content-Length decides where the body ends: surplus bytes are ignored, and a length beyond
    // the received bytes refuses the message. Without a length only application/sdp is accepted,
    // in any case, and takes the rest of the text. Without a readable Content-Type no body is
    // kept, yet the length is still checked and stored.
    struct Case {
        const char* name;
        std::string tail;  // after the common head
        int bodies;        // -1: refused
        const char* body;
        const char* contentLength;
    } cases[] = {
        {"exact", "Content-Type: text/plain\nContent-Length: 5\n\nhello", 1, "hello", "5"},
        {"extra bytes are not body", "Content-Type: text/plain\nContent-Length: 3\n\nhello", 1, "hel", "3"},
        {"longer than received", "Content-Type: text/plain\nContent-Length: 6\n\nhello", -1, nullptr,
         nullptr},
        {"longer, without a type", "Content-Length: 60\n\nhello", -1, nullptr, nullptr},
        {"no type: no body", "Content-Length: 5\n\nhello", 0, nullptr, "5"},
        {"sdp without length", "Content-Type: application/SDP\n\nv=0 o", 1, "v=0 o", "5"},
        {"other without length", "Content-Type: text/plain\n\nhello", -1, nullptr, nullptr},
        {"zero length", "Content-Type: text/plain\nContent-Length: 0\n\ntrailing", 0, nullptr, "0"},
        {"no body at all", "\n", 0, nullptr, "0"},
        {"unreadable type dropped", "Content-Type: nonsense\nContent-Length: 5\n\nhello", 0, nullptr, "5"},
    };
    for (const Case& c : cases) {
        CTextTreeSIP* t = Parse(Crlf("MESSAGE sip:a@b SIP/2.0\n" + kHead + c.tail));
        if (c.bodies < 0) {
            EXPECT_EQ(t, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.name;
        EXPECT_EQ(t->bodies.count, c.bodies) << c.name;
        EXPECT_STREQ(t->contentLength, c.contentLength) << c.name;
        if (c.body) {
            // Compared as C text, so a zero has to follow the last body byte. For "hel" the input
            // goes on with "lo", which must not show.
            EXPECT_STREQ(TextListAt<CTextBodySIP>(&t->bodies, 0)->bytes, c.body) << c.name;
        }
    }
}

TEST_F(SipMessageTest, MultipartBodiesSplitAndPrintWithTheirBoundary) {
    const std::string body = Crlf(
        "--xyz\n"
        "Content-Type: application/sdp\n"
        "\n"
        "v=0\n"
        "--xyz\n"
        "Content-Type: application/rs-metadata+xml\n"
        "Content-Disposition: recording-session\n"
        "\n"
        "<a>#b</a>\n"
        "--xyz--\n");
    // A zero byte inside a part does not stop the delimiter search.
    std::string bin = body;
    // Replaces one byte by another, so the size stays the same. It is done after Crlf has run, and
    // the size for Content-Length is taken from the result.
    bin[bin.find('#')] = '\0';
    // Only the head goes through Crlf here. The body already has CR LF line ends, and a second
    // pass would turn them into CR CR LF and break the length.
    const std::string text = Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead +
                                  "Content-Type: multipart/mixed;charset=utf-8;boundary=\"xyz\"\n"
                                  "Content-Length: " +
                                  std::to_string(bin.size()) + "\n\n") +
                             bin;
    CTextTreeSIP* t = Parse(text);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->bodies.count, 2);
    const auto* p1 = TextListAt<CTextBodySIP>(&t->bodies, 0);
    const auto* p2 = TextListAt<CTextBodySIP>(&t->bodies, 1);
    EXPECT_STREQ(p1->contentType->subtype, "sdp");
    // The line end before a delimiter belongs to the delimiter, so the part is "v=0" without CR
    // LF.
    EXPECT_EQ(std::string(p1->bytes, p1->length), "v=0");
    // The count of 9 is needed because a plain literal would stop at the zero byte: three
    // characters, the zero, "b" and the four of the closing tag.
    EXPECT_EQ(std::string(p2->bytes, p2->length), std::string("<a>\0b</a>", 9));
    // Index 0 is Content-Disposition although Content-Type came first, since Content-Type goes to
    // a field of its own.
    EXPECT_STREQ(TextListAt<CTextParamSIP>(&p2->headers, 0)->value, "recording-session");

    // No Mime-Version here: the parts still go out between their boundaries.
    const std::string printed = Print(t);
    CTextTreeSIP* again = Parse(printed);
    ASSERT_NE(again, nullptr) << printed;
    ASSERT_EQ(again->bodies.count, 2);
    const auto* q2 = TextListAt<CTextBodySIP>(&again->bodies, 1);
    EXPECT_EQ(std::string(q2->bytes, q2->length), std::string("<a>\0b</a>", 9));
    EXPECT_NE(printed.find("\r\n--xyz--\r\n"), std::string::npos);

    // "--xyz" followed by other text on its line is content, not a delimiter.
    const std::string inner = Crlf("--xyz\na: b\n\n--xyz: not a delimiter\n--xyzzy\n--xyz-1\n--xyz--\n");
    CTextTreeSIP* one = Parse(Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead +
                                   "Content-Type: multipart/mixed;boundary=xyz\nContent-Length: " +
                                   std::to_string(inner.size()) + "\n\n") +
                              inner);
    ASSERT_NE(one, nullptr);
    ASSERT_EQ(one->bodies.count, 1);
    const auto* only = TextListAt<CTextBodySIP>(&one->bodies, 0);
    EXPECT_EQ(std::string(only->bytes, only->length), "--xyz: not a delimiter\r\n--xyzzy\r\n--xyz-1");

    const char* broken[] = {
        "Content-Type: multipart/mixed\nContent-Length: 9\n\n--xyz\nx\n",  // no boundary
        "Content-Type: multipart/mixed;boundary=xyz\nContent-Length: 22\n\n--xyz\na: b\n\nbody\n",   // no end
        "Content-Type: multipart/mixed;boundary=xyz\nContent-Length: 16\n\n--xyz\na: b\n\n--xyz--",  // empty
                                                                                                     // part
        "Content-Type: multipart/mixed;boundary=xyz\nContent-Length: 20\n\n--xyz\n\nbody\n--xyz--",  // no
                                                                                                     // headers
    };
    for (const char* b : broken)
        EXPECT_EQ(Parse(Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead + b)), nullptr) << b;
    // A zero byte in a part's header line would leave a header without a name to print.
    const std::string zeroName = Crlf("--xyz\na: b\n") + std::string("\0c: d\r\n\r\nbody\r\n--xyz--", 22);
    EXPECT_EQ(Parse(Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead +
                         "Content-Type: multipart/mixed;boundary=xyz\nContent-Length: " +
                         std::to_string(zeroName.size()) + "\n\n") +
                    zeroName),
              nullptr);
}

// Delimiter lines: "--boundary", "--" on the last, then only blanks up to the line's end,
// with the line ends the head accepts. Whatever parses prints back into text that parses
// to the same print.
TEST_F(SipMessageTest, MultipartDelimiterLinesAndLineEnds) {
    // A line that fails the delimiter rule is content inside a part, as "--xyz--x" shows, but at
    // the start of the body it leaves nothing to open the first part, and the message is refused.
    // In the last row "--xyz--: b" stands among the part's headers and is read as one of them.
    struct Case {
        const char* name;
        std::string body;
        int parts;  // -1: refused
        const char* firstBytes;
    } cases[] = {
        {"close delimiter with text after it opens nothing",
         "--xyz--xyz--:b\nContent-Type: t/p\n\nH\n--xyz--", -1, nullptr},
        {"close delimiter with text after it is content", "--xyz\na: b\n\nH\n--xyz--x\n--xyz--", 1,
         "H\n--xyz--x"},
        {"blanks after a delimiter, epilogue after the last",
         "--xyz \t\r\na: b\r\n\r\nH\r\n--xyz-- \r\nafter", 1, "H"},
        {"text after the blanks is content", "--xyz x\na: b\n\nH\n--xyz--", -1, nullptr},
        {"lone CR line ends", "--xyz\ra: b\r\rH\r--xyz\rc: d\r\rI\r--xyz--", 2, "H"},
        {"LF LF after a delimiter leaves a part without headers", "--xyz\n\na: b\n\nH\n--xyz--", -1, nullptr},
        {"opening with the last delimiter", "--xyz--\na: b\n\nH\n--xyz--", -1, nullptr},
        {"part header named like the last delimiter", "--xyz\n--xyz--: b\n\nH\n--xyz--", 1, "H"},
    };
    // Adds the body untouched, so that the lone CR or LF line ends of a case reach the parser.
    // Only the head is converted.
    auto message = [](const std::string& body) {
        return Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead + "Content-Type: multipart/mixed;boundary=xyz\n" +
                    "Content-Length: " + std::to_string(body.size()) + "\n\n") +
               body;
    };
    for (const Case& c : cases) {
        CTextTreeSIP* t = Parse(message(c.body));
        if (c.parts < 0) {
            EXPECT_EQ(t, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(t, nullptr) << c.name;
        ASSERT_EQ(t->bodies.count, c.parts) << c.name;
        const auto* first = TextListAt<CTextBodySIP>(&t->bodies, 0);
        EXPECT_EQ(std::string(first->bytes, first->length), c.firstBytes) << c.name;
        // The second print is compared with the first, not with the input, because printing may
        // change line ends, header order and spacing. After one pass the text must no longer
        // change.
        const std::string printed = Print(t);
        CTextTreeSIP* again = Parse(printed);
        ASSERT_NE(again, nullptr) << c.name << "\n" << printed;
        EXPECT_EQ(again->bodies.count, c.parts) << c.name;
        EXPECT_EQ(Print(again), printed) << c.name;
    }

    // What the fuzz target found: a head of lone CR line ends, and a close delimiter with
    // text after it read as a delimiter followed by a part header. The minimised form holds
    // no part; the found form must at least print back what it reads.
    for (const char* file :
         {"rt-multipart-close-delimiter-text.dat", "rt-multipart-close-delimiter-found.dat"}) {
        // Opened as binary so that no platform converts the line ends the case depends on. The
        // build has to define KEZ_SOURCE_DIR as a string literal, since it is joined to the path
        // text.
        std::ifstream in(std::string(KEZ_SOURCE_DIR "/tests/fuzz/corpus/sip_message/") + file,
                         std::ios::binary);
        ASSERT_TRUE(in) << file;
        // The extra parentheses around the first iterator keep this from being read as a function
        // declaration.
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CTextTreeSIP* t = Parse(text);
        // Matches the first file name only, which has to be refused. The other may parse or not,
        // and is held to the print comparison if it does.
        if (std::strstr(file, "-text")) {
            EXPECT_EQ(t, nullptr) << file;
        }
        if (!t) continue;
        const std::string printed = Print(t);
        CTextTreeSIP* again = Parse(printed);
        ASSERT_NE(again, nullptr) << file << "\n" << printed;
        EXPECT_EQ(Print(again), printed) << file;
    }
}

TEST_F(SipMessageTest, PrintingFormsAndRefusals) {
    CTextTreeSIP* t = Parse(Crlf("SIP/2.0 200 OK\n" + kHead + "Zeta: 1\nallow-events: presence\n\n"));
    ASSERT_NE(t, nullptr);
    std::string first = Print(t);
    EXPECT_NE(first.find("\r\nZeta: 1\r\nAllow-events: presence\r\n"), std::string::npos);
    // 21 is the length of this ending, CR LF pairs included. Without a body the 0 is written with
    // a single blank and no padding.
    EXPECT_EQ(first.substr(first.size() - 21), "Content-Length: 0\r\n\r\n");
    // An unchanged tree prints the same text again without running the printers.
    t->via.first = nullptr;
    EXPECT_EQ(Print(t), first);
    MarkTreeChangedSIP(t);
    EXPECT_EQ(Print(t).find("Via:"), std::string::npos);

    // The number is set to the right in six columns: 142 gets three blanks and 123456 none. Seven
    // digits no longer fit and follow a single blank.
    struct Length {
        size_t bytes;
        const char* line;
    } lengths[] = {{142, "Content-Length:   142\r\n"},
                   {1, "Content-Length:     1\r\n"},
                   {123456, "Content-Length:123456\r\n"},
                   {1234567, "Content-Length: 1234567\r\n"}};
    for (const Length& l : lengths) {
        CTextTreeSIP* m = Parse(Crlf("SIP/2.0 200 OK\n" + kHead + "\n"));
        ASSERT_NE(m, nullptr);
        const std::string body(l.bytes, 'x');
        ASSERT_EQ(AddBodySIP(m, body.data(), body.size(), &h_), 0);
        const std::string out = Print(m);
        const size_t at = out.find("Content-Length:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(out.substr(at, std::strlen(l.line)), l.line);
        // The 4 skips the empty line's CR LF CR LF, so this compares the bytes really sent with
        // the announced length.
        EXPECT_EQ(out.size() - out.find("\r\n\r\n") - 4, l.bytes);
    }

    // An Authentication-Info of unknown parameters only has nothing to write back: it is
    // left out, and the message still prints; a known one is kept.
    CTextTreeSIP* a = Parse(
        Crlf("SIP/2.0 200 OK\n" + kHead + "Authentication-Info: foo=bar\nAuthentication-Info: qop=auth\n\n"));
    ASSERT_NE(a, nullptr);
    const std::string withInfo = Print(a);
    EXPECT_NE(withInfo, "<print failed>");
    EXPECT_EQ(withInfo.find("foo"), std::string::npos);
    EXPECT_NE(withInfo.find("\r\nAuthentication-Info: qop=auth\r\n"), std::string::npos);

    // Without a reason phrase a response still goes out, with the usual one.
    CTextTreeSIP* r;
    ASSERT_EQ(InitTextTreeSIP(&r, &h_), 0);
    // The tree holds nothing but a code. The "C" after the status line in the next check is the
    // start of Content-Length, which is written even here.
    r->statusCode = 486;
    EXPECT_EQ(Print(r).substr(0, 24), "SIP/2.0 486 Busy Here\r\nC");
    // No phrase belongs to 499 itself, so a general one is written.
    r->statusCode = 499;
    MarkTreeChangedSIP(r);
    EXPECT_EQ(Print(r).substr(0, 28), "SIP/2.0 499 Client Failure\r\n");
    r->statusCode = 99;
    // Without this the saved text for 499 would be returned, and the refusal of 99 would not be
    // seen.
    MarkTreeChangedSIP(r);
    EXPECT_EQ(Print(r), "<print failed>");

    CTextTreeSIP* q;
    ASSERT_EQ(InitTextTreeSIP(&q, &h_), 0);
    EXPECT_EQ(Print(q), "<print failed>");  // neither a request nor a response
    // The header is accepted with its boundary of 71 characters, because the length is checked
    // only when the boundary is used.
    ASSERT_EQ(
        SetHeaderSIP(q, "content-type", ("multipart/mixed;boundary=" + std::string(71, 'b')).c_str(), &h_),
        0);
    q->statusCode = 200;
    EXPECT_NE(Print(q), "<print failed>");  // no body, so the boundary is never written
    // AddBodySIP needs no MarkTreeChangedSIP after it: the next print fails on the boundary
    // instead of returning the text saved just before.
    ASSERT_EQ(AddBodySIP(q, "x", 1, &h_), 0);
    EXPECT_EQ(Print(q), "<print failed>");  // boundary longer than 70
    // and a received one is refused as the body is split by it.
    for (size_t size : {70, 71}) {
        const std::string b(size, 'b');
        const std::string parts = Crlf("--" + b + "\na: b\n\nbody\n--" + b + "--");
        CTextTreeSIP* m = Parse(Crlf("INVITE sip:srs@rec SIP/2.0\n" + kHead +
                                     "Content-Type: multipart/mixed;boundary=" + b +
                                     "\nContent-Length: " + std::to_string(parts.size()) + "\n\n") +
                                parts);
        EXPECT_EQ(m != nullptr, size == 70) << size;
    }
}

TEST_F(SipMessageTest, LongHeaderListsPrintWhole) {
    // A sender controls how many Vias and Record-Routes come in; each is printed once.
    std::string text = "SIP/2.0 200 OK\r\n";
    for (int i = 0; i < 3000; ++i)
        text += "Via: SIP/2.0/UDP host" + std::to_string(i) + ".example.com;branch=z9hG4bK" +
                std::to_string(i) + "\r\n";
    for (int i = 0; i < 3000; ++i)
        text += "Record-Route: <sip:proxy" + std::to_string(i) + ".example.com;lr>\r\n";
    // Leaves out the Via that kHead starts with, so the count stays at exactly 3000.
    text += Crlf(kHead.substr(kHead.find("From:")) + "\n");
    CTextTreeSIP* t = Parse(text);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->via.count, 3000);
    const std::string out = Print(t);
    CTextTreeSIP* again = Parse(out);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->via.count, 3000);
    EXPECT_EQ(again->recordRoute.count, 3000);
    EXPECT_NE(out.find("Via: SIP/2.0/UDP host2999.example.com;branch=z9hG4bK2999\r\n"), std::string::npos);
}

TEST_F(SipMessageTest, HeaderTableRoutesEveryName) {
    ASSERT_EQ(BuildHeaderTableSIP(), 0);
    CTextTreeSIP* t;
    ASSERT_EQ(InitTextTreeSIP(&t, &h_), 0);
    // The list pointer leads into the tree itself, so its count shows the effect of each
    // SetHeaderSIP call at once.
    struct Route {
        const char* name;
        const char* value;
        const CTextListSIP* list;
    } routes[] = {
        {"accept", "application/sdp", &t->accept},
        {"accept-encoding", "gzip", &t->acceptEncoding},
        {"accept-language", "en", &t->acceptLanguage},
        {"allow", "INVITE", &t->allow},
        {"authentication-info", "nextnonce=\"a\"", &t->authenticationInfo},
        {"authorization", "Digest username=\"u\", nonce=\"n\"", &t->authorization},
        {"contact", "<sip:a@b>", &t->contact},
        {"m", "<sip:a@b>", &t->contact},
        {"content-encoding", "gzip", &t->contentEncoding},
        {"e", "gzip", &t->contentEncoding},
        {"error-info", "<sip:e@b>", &t->errorInfo},
        {"proxy-authenticate", "Digest realm=\"r\"", &t->proxyAuthenticate},
        {"proxy-authentication-info", "rspauth=\"x\"", &t->proxyAuthenticationInfo},
        {"proxy-authorization", "Digest nonce=\"n\"", &t->proxyAuthorization},
        {"record-route", "<sip:p@b;lr>", &t->recordRoute},
        {"route", "<sip:p@b;lr>", &t->route},
        {"v", "SIP/2.0/UDP h", &t->via},
        {"via", "SIP/2.0/UDP h", &t->via},
        {"www-authenticate", "Digest realm=\"r\"", &t->wwwAuthenticate},
        {"call-info", "<http://x/y>", &t->otherHeaders},
        {"alert-info", "<http://x/y>", &t->otherHeaders},
    };
    for (const Route& r : routes) {
        // Taken anew for each row because some lists appear twice, such as contact under "contact"
        // and "m". A fixed expected count of 1 would fail on the second.
        const int before = r.list->count;
        ASSERT_EQ(SetHeaderSIP(t, r.name, r.value, &h_), 0) << r.name;
        EXPECT_EQ(r.list->count, before + 1) << r.name;
    }
    // These headers fill a single field instead of a list. The two arrays and the long names below
    // share one order, so index i stands for the same header in all three.
    const char* singles[] = {"c", "call-id", "cseq", "f", "l", "mime-version", "t"};
    const char* values[] = {"text/plain", "x@y", "1 INVITE", "<sip:a@b>", "0", "1.0", "<sip:a@b>"};
    for (size_t i = 0; i < std::size(singles); ++i) ASSERT_EQ(SetHeaderSIP(t, singles[i], values[i], &h_), 0);
    EXPECT_NE(t->contentType, nullptr);
    EXPECT_NE(t->callId, nullptr);
    EXPECT_NE(t->cseq, nullptr);
    EXPECT_NE(t->from, nullptr);
    EXPECT_NE(t->to, nullptr);
    EXPECT_STREQ(t->contentLength, "0");
    EXPECT_STREQ(t->mimeVersion, "1.0");
    // Long and compact forms meet in one field.
    const char* longs[] = {"content-type", "call-id", "cseq", "from", "content-length", "mime-version", "to"};
    // The fields are already filled, so a second value must be refused with -1. For "content-type"
    // after "c" this shows that both names lead to one field; where the name is the same in both
    // arrays, such as cseq, it is a plain duplicate.
    for (size_t i = 0; i < std::size(longs); ++i)
        EXPECT_EQ(SetHeaderSIP(t, longs[i], values[i], &h_), -1) << longs[i];
}

}  // namespace
