/*
 * Builds recording bodies through a session, takes them apart again and checks the SDP against the
 * metadata XML as libxml2 reads it. Build runs the session and hands its output to SplitMultipart,
 * Content strips the headers of a part, and ParseXml with ReadIds turns the metadata into plain
 * strings. The session carries state between calls: the metadata document built on its own repeats
 * the identifiers of the last body, so it has to come after a Build.
 */
#include "sip/message/session_sdp.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>
#include <vector>

namespace {

struct Parts {
    std::string boundary;
    std::vector<std::string> parts;  // each part with its headers
    // Set only when a delimiter followed by "--" is reached, so a body that stops early leaves it
    // false.
    bool closed = false;
};

// Splits a multipart body at the boundary its content type names.
Parts SplitMultipart(const std::string& contentType, const std::string& body) {
    Parts p;
    const std::string key = "boundary=";
    const size_t at = contentType.find(key);
    if (at == std::string::npos) return p;
    // Takes the rest of the string, so this works only while the boundary is the last parameter
    // and is not quoted.
    p.boundary = contentType.substr(at + key.size());
    const std::string delimiter = "--" + p.boundary;
    size_t pos = body.find(delimiter);
    while (pos != std::string::npos) {
        size_t start = pos + delimiter.size();
        if (body.compare(start, 2, "--") == 0) {
            p.closed = true;
            break;
        }
        start += 2;  // CRLF
        const size_t next = body.find(delimiter, start);
        // Text after a delimiter with no further delimiter is not counted as a part.
        if (next == std::string::npos) break;
        // The part keeps the CRLF that precedes the next delimiter, which is why the tests cut two
        // characters off the XML before parsing it.
        p.parts.push_back(body.substr(start, next - start));
        pos = next;
    }
    return p;
}

// The first blank line ends the part's headers. Without one the result is empty, the same as for
// an empty content.
std::string Content(const std::string& part) {
    const size_t at = part.find("\r\n\r\n");
    return at == std::string::npos ? "" : part.substr(at + 4);
}

// The document parsed by libxml2, or null when it is not well-formed.
xmlDocPtr ParseXml(const std::string& xml) {
    // The flags keep libxml2 off the network and stop it printing errors, so a null result is the
    // only sign of failure. The caller frees the document with xmlFreeDoc.
    return xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "metadata.xml", nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
}

// Looks at direct children only and compares the local name, so elements in a default namespace
// match without a prefix.
std::vector<xmlNodePtr> Children(xmlNodePtr parent, const char* name) {
    std::vector<xmlNodePtr> out;
    for (xmlNodePtr n = parent->children; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST name)) out.push_back(n);
    return out;
}

// xmlGetProp returns a copy that has to be released with xmlFree. A missing attribute and an empty
// one both give "".
std::string Attr(xmlNodePtr n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
}

// Entities are already resolved in the content, so "&lt;" in the file comes back as "<".
std::string Text(xmlNodePtr n) {
    xmlChar* v = xmlNodeGetContent(n);
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
}

struct Ids {
    std::string session;
    std::string participant[2];
    std::string aor[2];
    std::string name[2];
    std::string send[2];
    std::string stream[2];
    std::string label[2];
    int extensions = 0;
};

// Copies everything into strings, so the document can be freed as soon as this returns. Missing
// elements leave their fields empty. Only the first two participants and streams are read, and
// extensions are counted over those two, so a third participant would not show up here.
Ids ReadIds(xmlDocPtr doc) {
    Ids ids;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    auto sessions = Children(root, "session");
    if (!sessions.empty()) ids.session = Attr(sessions[0], "id");
    auto participants = Children(root, "participant");
    for (size_t i = 0; i < participants.size() && i < 2; ++i) {
        ids.participant[i] = Attr(participants[i], "id");
        auto nameId = Children(participants[i], "nameID");
        if (!nameId.empty()) {
            ids.aor[i] = Attr(nameId[0], "aor");
            auto name = Children(nameId[0], "name");
            if (!name.empty()) ids.name[i] = Text(name[0]);
        }
        auto send = Children(participants[i], "send");
        if (!send.empty()) ids.send[i] = Text(send[0]);
        ids.extensions += static_cast<int>(Children(participants[i], "extensiondata").size());
    }
    auto streams = Children(root, "stream");
    for (size_t i = 0; i < streams.size() && i < 2; ++i) {
        ids.stream[i] = Attr(streams[i], "id");
        auto label = Children(streams[i], "label");
        if (!label.empty()) ids.label[i] = Text(label[0]);
    }
    return ids;
}

struct Recording {
    std::string body;
    std::string contentType;
    Parts parts;
};

// The session is passed by reference so that a test can build repeatedly on the same one. The
// check is an EXPECT because ASSERT cannot be used in a function that returns a value.
Recording Build(CSessionSDP& session, const char* n1, const char* a1, const char* n2, const char* a2) {
    Recording r;
    CCodecListSIP codecs;
    codecs.SetDigits("32");
    CCryptoMediaSIP crypto;
    CSysStringA body, type;
    EXPECT_TRUE(session.BuildRecordingBodySIPREC(n1, a1, n2, a2, "rec", "sendonly", "192.0.2.5", "192.0.2.5",
                                                 30000, codecs, crypto, body, type));
    r.body = body.GetText();
    r.contentType = type.GetText();
    r.parts = SplitMultipart(r.contentType, r.body);
    return r;
}

TEST(RecordingBody, SdpAndMetadataAgree) {
    CSessionSDP session;
    const Recording r = Build(session, "Alice", "sip:alice@example.com", "Bob", "sip:bob@example.com");
    EXPECT_EQ(r.contentType.rfind("multipart/mixed;boundary=", 0), 0u);
    EXPECT_GE(r.parts.boundary.size(), 32u);
    ASSERT_EQ(r.parts.parts.size(), 2u) << r.body;
    EXPECT_TRUE(r.parts.closed);
    int delimiters = 0;
    for (size_t at = r.body.find("--" + r.parts.boundary); at != std::string::npos;
         at = r.body.find("--" + r.parts.boundary, at + 1))
        ++delimiters;
    // One delimiter before each of the two parts and one that closes the body. Any more would mean
    // the boundary also occurs inside a part.
    EXPECT_EQ(delimiters, 3);
    EXPECT_EQ(r.parts.parts[0].rfind("Content-Type: application/sdp\r\n\r\n", 0), 0u);
    EXPECT_EQ(r.parts.parts[1].rfind("Content-Type: application/rs-metadata+xml\r\n"
                                     "Content-Disposition: recording-session\r\n\r\n",
                                     0),
              0u);

    const std::string sdp = Content(r.parts.parts[0]);
    CParserSDP parser;
    ASSERT_TRUE(parser.Parse(sdp.c_str()));
    int port1 = 0, port2 = 0;
    ASSERT_TRUE(parser.GetAudioPort(0, port1));
    ASSERT_TRUE(parser.GetAudioPort(1, port2));
    EXPECT_EQ(port1, 30000);
    // Only the base port 30000 is passed in; the second stream takes the next one.
    EXPECT_EQ(port2, 30001);
    EXPECT_EQ(sdp.find("telephone-event"), std::string::npos);
    EXPECT_EQ(sdp.find("a=crypto"), std::string::npos);
    EXPECT_NE(sdp.find("m=audio 30000 RTP/AVP 0 8\r\n"), std::string::npos);
    EXPECT_TRUE(parser.IsSendOnly());

    std::string xml = Content(r.parts.parts[1]);
    // On a shorter string the subtraction below would wrap around.
    ASSERT_GE(xml.size(), 2u);
    xml.resize(xml.size() - 2);  // the CRLF before the closing delimiter
    xmlDocPtr doc = ParseXml(xml);
    ASSERT_NE(doc, nullptr) << xml;
    const Ids ids = ReadIds(doc);
    xmlFreeDoc(doc);
    EXPECT_EQ(ids.name[0], "Alice");
    EXPECT_EQ(ids.aor[1], "sip:bob@example.com");
    EXPECT_EQ(ids.extensions, 2);
    for (int p = 0; p < 2; ++p) {
        // Participant p must send stream p, and the label of that stream must appear in the SDP.
        // Together these tie each participant to one media line.
        EXPECT_EQ(ids.send[p], ids.stream[p]);
        const std::string label = "a=label:" + ids.label[p] + "\r\n";
        EXPECT_NE(sdp.find(label), std::string::npos) << label;
        ASSERT_GT(ids.participant[p].size(), 2u);
        EXPECT_EQ(ids.participant[p].substr(ids.participant[p].size() - 2), "==");
    }
    // Consecutive counter values: session, participant 1, stream 1, participant 2, ...
    const unsigned long long label1 = std::stoull(ids.label[0]);
    EXPECT_EQ(std::stoull(ids.label[1]), label1 + 1);
    // With a first label of 106, the session identifier must begin with 101 and the first
    // participant's with 102. Only the prefix is compared, since the identifiers carry more text
    // after the number.
    EXPECT_EQ(ids.session.rfind(std::to_string(label1 - 5), 0), 0u) << ids.session;
    EXPECT_EQ(ids.participant[0].rfind(std::to_string(label1 - 4), 0), 0u);
}

TEST(RecordingBody, RebuildsMakeNewIdentifiersAndTheEndDocumentKeepsTheLast) {
    CSessionSDP session;
    const Recording first = Build(session, "A", "sip:a@h", "B", "sip:b@h");
    const Recording second = Build(session, "A", "sip:a@h", "B", "sip:b@h");
    EXPECT_NE(first.parts.boundary, second.parts.boundary);
    // Returns an empty Ids when parsing fails, because ASSERT is not possible in a lambda with a
    // result; xmlFreeDoc accepts null.
    auto ids = [](const Recording& r) {
        std::string xml = Content(r.parts.parts.at(1));
        xml.resize(xml.size() - 2);
        xmlDocPtr doc = ParseXml(xml);
        EXPECT_NE(doc, nullptr);
        Ids out = doc ? ReadIds(doc) : Ids();
        xmlFreeDoc(doc);
        return out;
    };
    const Ids a = ids(first);
    const Ids b = ids(second);
    EXPECT_NE(a.session, b.session);
    EXPECT_NE(a.participant[0], b.participant[0]);
    EXPECT_NE(a.stream[1], b.stream[1]);
    EXPECT_NE(a.label[0], b.label[0]);

    CSysStringA end;
    // This document comes without the multipart wrapping, so it is parsed as it stands, with no
    // part to extract or CRLF to trim.
    ASSERT_TRUE(session.BuildRecordingMetadataSIPREC(end));
    const std::string xml = end.GetText();
    EXPECT_EQ(xml.rfind("<?xml", 0), 0u);
    EXPECT_NE(xml.find("<datamode>partial</datamode>"), std::string::npos);
    EXPECT_NE(xml.find("<disassociate-time>"), std::string::npos);
    xmlDocPtr doc = ParseXml(xml);
    ASSERT_NE(doc, nullptr);
    const Ids c = ReadIds(doc);
    xmlFreeDoc(doc);
    // Compared with the second build, not the first: each build replaces the identifiers the
    // session holds.
    EXPECT_EQ(c.session, b.session);
    EXPECT_EQ(c.participant[1], b.participant[1]);
    EXPECT_EQ(c.label[1], b.label[1]);
    EXPECT_EQ(c.extensions, 0);
}

TEST(RecordingBody, CustomExtensionReplacesTheVendorElement) {
    CSessionSDP session;
    // Has to be set before the body is built. The text is placed as raw XML just before the
    // closing participant tag, and the end document leaves it out.
    session.SetParticipantExtensionSIPREC("<x:ext xmlns:x='urn:test'>1</x:ext>");
    const Recording r = Build(session, "A", "sip:a@h", "B", "sip:b@h");
    const std::string xml = Content(r.parts.parts.at(1));
    EXPECT_EQ(xml.find("extensiondata"), std::string::npos);
    EXPECT_NE(xml.find("<x:ext xmlns:x='urn:test'>1</x:ext></participant>"), std::string::npos);
    CSysStringA end;
    session.BuildRecordingMetadataSIPREC(end);
    EXPECT_EQ(std::string(end.GetText()).find("x:ext"), std::string::npos);
}

TEST(RecordingBody, CallerTextCannotForgeParticipantsOrEndTheBody) {
    // Pasted in unescaped as a name, this would close the first participant and open another,
    // giving three in total.
    const std::string forged =
        "Eve</name></nameID></participant><participant id=\"x\"><nameID aor=\"sip:x\"><name>X";
    // The string with control characters is split in two because "b" is a hex digit and would
    // otherwise be read as part of "\x1f".
    const char* hostile[] = {
        forged.c_str(),
        "\"><script/>",
        "a' b=\"c\" & d",
        "\r\n--unique-boundary-1--\r\n",
        "line\x01\x02\x1f"
        "break\x7f",
        "bad utf8 \xff\xfe\xc3",
        "caf\xc3\xa9 \xe2\x82\xac",
        "]]><!--",
    };
    for (const char* text : hostile) {
        SCOPED_TRACE(text);
        CSessionSDP session;
        // The text goes in as the first name and as both addresses, while the second name stays
        // "Bob" as a fixed point to check afterwards.
        const Recording r = Build(session, text, text, "Bob", text);
        ASSERT_EQ(r.parts.parts.size(), 2u);
        EXPECT_TRUE(r.parts.closed);
        std::string xml = Content(r.parts.parts[1]);
        xml.resize(xml.size() - 2);
        xmlDocPtr doc = ParseXml(xml);
        ASSERT_NE(doc, nullptr) << xml;
        const Ids ids = ReadIds(doc);
        // Counted on the tree itself, since ReadIds stops at two and would hide an extra
        // participant. This has to happen before the document is freed.
        EXPECT_EQ(Children(xmlDocGetRootElement(doc), "participant").size(), 2u);
        xmlFreeDoc(doc);
        EXPECT_EQ(ids.name[1], "Bob");
        EXPECT_EQ(ids.extensions, 2);
    }
    // Text that is valid survives as written.
    CSessionSDP session;
    const Recording r = Build(session, "a' b=\"c\" & <d>", "sip:a@h", "B", "sip:b@h");
    std::string xml = Content(r.parts.parts[1]);
    xml.resize(xml.size() - 2);
    xmlDocPtr doc = ParseXml(xml);
    ASSERT_NE(doc, nullptr);
    // Escaping and parsing must cancel out, so the name read back equals the one passed in.
    EXPECT_EQ(ReadIds(doc).name[0], "a' b=\"c\" & <d>");
    xmlFreeDoc(doc);
}

// Markup characters become entities, and tab, CR and LF stay. Other control characters are
// dropped, including 0x7f. A broken UTF-8 sequence loses only its bad byte: "\xc3(" has no
// continuation byte, so "\xc3" goes and "(" remains.
TEST(RecordingBody, EscapeTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"tab\tok\r\n", "tab\tok\r\n"},
        {"\x01x\x7f", "x"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xc3(", "("},
        {"", ""},
    };
    for (const Case& c : cases) {
        CSysStringA out;
        EscapeXmlSIP(c.in, out);
        EXPECT_STREQ(out.GetText(), c.out) << c.in;
    }
}

}  // namespace
