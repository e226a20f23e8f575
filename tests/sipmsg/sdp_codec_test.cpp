/*
 * Runs SDP text through two builds of the same codec, one that works with a message object and one
 * that uses the heap, and requires equal results and equal printed output. Parsing fills a tree,
 * printing writes it back in a fixed line order, and both return 0 or -1. Further tests look into
 * the tree, break it on purpose, or build one by hand with the heap functions.
 */
#include "sip/message/sdp_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class SdpCodec : public ::testing::Test {
  protected:
    // Parses with both builds and returns the printed text, after checking that the two
    // builds agree on the result and on every byte of the output.
    std::string RoundTrip(const std::string& text, int* result) {
        CTextSDP* tree = nullptr;
        EXPECT_EQ(InitTextSDP(&tree, &h_), 0);
        const int arena = ParseTextSDP(tree, text.c_str(), &h_);
        CTextSDP* heapTree = nullptr;
        EXPECT_EQ(KezSystemWebRTC::InitTextSDP(&heapTree), 0);
        const int heap = KezSystemWebRTC::ParseTextSDP(heapTree, text.c_str());
        EXPECT_EQ(arena, heap) << text;
        *result = arena;
        std::string printed;
        // A rejected text is not printed, so the function returns an empty string for it.
        if (arena == 0) {
            char* a = nullptr;
            char* b = nullptr;
            EXPECT_EQ(PrintTextSDP(tree, &a, &h_), 0);
            EXPECT_EQ(KezSystemWebRTC::PrintTextSDP(heapTree, &b), 0);
            if (a && b) {
                EXPECT_STREQ(a, b);
            }
            // A failed print returns a marker that equals none of the expected texts, so the
            // caller's comparison fails too.
            printed = a ? a : "<fail>";
            // Only the heap build's results are released by hand, the text here and the tree
            // below. The tree is freed after a failed parse as well, and b may be null, which
            // std::free accepts.
            std::free(b);
        }
        KezSystemWebRTC::FreeTextSDP(heapTree);
        return printed;
    }

    // Declared before h_, so it is constructed first and destroyed last; the message lives
    // entirely within the scope.
    CTextArenaScopeSIP scope_;
    CTextMsgSIP h_;
};

const char kOffer[] =
    "v=0\r\n"
    "o=- 123 456 IN IP4 10.0.0.1\r\n"
    "s=Talk\r\n"
    "c=IN IP4 10.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 49170 RTP/AVP 0 8 101\r\n"
    "a=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=sendrecv\r\n";

// The rows show what the parser forgives: bare line feeds, blank lines, a missing s= line and s=
// ahead of o=. The printed form always uses CRLF and the standard order.
TEST_F(SdpCodec, ParsesAndPrintsInBothBuilds) {
    struct Case {
        std::string text;
        std::string printed;
    } cases[] = {
        {kOffer, kOffer},
        // s= before o= is accepted and written after it.
        {"v=0\r\ns=X\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\n", "v=0\r\no=a 1 2 IN IP4 h\r\ns=X\r\nt=0 0\r\n"},
        {"v=0\no=a 1 2 IN IP4 h\ns=-\nt=0 0\n", "v=0\r\no=a 1 2 IN IP4 h\r\ns=-\r\nt=0 0\r\n"},
        {"v=0\n\no=a 1 2 IN IP4 h\r\nt=0 0\r\n\r\nignored", "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\n"},
        {"v=0\r\no=alice 2890844526 2890844527 IN IP4 host.example.com\r\ns=Session\r\ni=About\r\n"
         "u=http://example.com/s\r\ne=a@example.com\r\ne=b@example.com\r\np=+1 555 0100\r\n"
         "c=IN IP4 224.2.1.1/127/3\r\nb=CT:128\r\nt=2873397496 2873404696\r\nr=7d 1h 0 25h\r\nr=1d 1h 0\r\n"
         "t=0 0\r\nz=2882844526 -1h 2898848070 0\r\nk=prompt\r\na=group:BUNDLE 0 1\r\na=ice-lite\r\n"
         "m=audio 49170/2 RTP/SAVP 0\r\ni=voice\r\nc=IN IP4 10.0.0.2\r\nc=IN IP4 10.0.0.3\r\nb=AS:64\r\n"
         "k=base64:a2V5\r\na=fingerprint:sha-256 AB:CD:EF\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:x\r\n"
         "m=video 0 RTP/AVP 31\r\n",
         ""},
        // A line of an unknown type after the session attributes ends the description.
        {"v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\na=x\r\nx=unknown\r\nm=audio 1 RTP/AVP 0\r\n",
         "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\na=x\r\n"},
        {"v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nno equals sign\r\nm=audio 1 RTP/AVP 0\r\n",
         "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\n"},
        {"v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\na=foo:\r\nk=clear:\r\n",
         "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\na=foo:\r\n"},
    };
    // Row 4, the long description, must come back unchanged, so its text is copied instead of
    // written twice. The index is fixed: a row inserted before it means changing this number.
    cases[4].printed = cases[4].text;
    for (const Case& c : cases) {
        // Starts at the opposite of the expected value, so a result that was not set would fail
        // the check.
        int result = -1;
        EXPECT_EQ(RoundTrip(c.text, &result), c.printed) << c.text;
        EXPECT_EQ(result, 0) << c.text;
    }
}

// The place of a bad line matters. An unknown type before t= makes the parse fail, while after t=
// it merely ends the description. A known line with missing parts, such as c=IN under a media
// line, fails even there.
TEST_F(SdpCodec, RejectsMalformed) {
    const char* cases[] = {
        "",
        "o=a 1 2 IN IP4 h\r\nt=0 0\r\n",
        "=0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\ns=-\r\n",       // no t= line
        "v=0\r\no=a 1 2 IN IP4 h\r\ns=-\r\nt=0 0",  // last line without line end
        "v=0\r\no=a  1 2 IN IP4 h\r\nt=0 0\r\n",    // doubled separator
        "v=0\r\no=a 1 2 IN IP4 \r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\ns=\r\nt=0 0\r\n",  // empty value
        "v=0\r\no=a 1 2 IN IP4 h\r\nx=1\r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nr=1d\r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nb=AS64\r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nc=IN IP4\r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nc=IN IP4 h/\r\nt=0 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\na=:x\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP\r\n",  // protocol without space
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0  8\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1/ RTP/AVP 0\r\n",
        "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\nc=IN\r\n",
    };
    for (const char* text : cases) {
        int result = 0;
        RoundTrip(text, &result);
        EXPECT_EQ(result, -1) << text;
    }
}

// Lines before the first m= belong to the session and later ones to that media line. In
// GetAttrSDP, -1 selects the session and 0 the first media line; an index that does not exist
// gives null.
TEST_F(SdpCodec, LinesGoToSessionOrMedia) {
    const char text[] =
        "v=0\r\no=a 1 2 IN IP4 h\r\nc=IN IP4 1.1.1.1\r\nt=0 0\r\na=s1\r\n"
        "m=audio 1 RTP/AVP 0 8\r\nc=IN IP4 2.2.2.2\r\na=rtpmap:0 PCMU/8000\r\na=fingerprint:sha-256 "
        "AB:CD\r\n";
    CTextSDP* tree = nullptr;
    ASSERT_EQ(InitTextSDP(&tree, &h_), 0);
    ASSERT_EQ(ParseTextSDP(tree, text, &h_), 0);
    EXPECT_STREQ(tree->conn->address, "1.1.1.1");
    ASSERT_EQ(tree->media.count, 1);
    auto* md = TextListAt<CTextMediaSDP>(&tree->media, 0);
    EXPECT_EQ(md->formats.count, 2);
    EXPECT_STREQ(TextListAt<CTextConnSDP>(&md->conns, 0)->address, "2.2.2.2");
    CTextAttrSDP* rtpmap = GetAttrSDP(tree, 0, 0);
    ASSERT_NE(rtpmap, nullptr);
    EXPECT_STREQ(rtpmap->name, "rtpmap");
    EXPECT_STREQ(rtpmap->value, "0 PCMU/8000");
    // Name and value are split at the first colon only, so the one inside AB:CD stays in the
    // value.
    EXPECT_STREQ(GetAttrSDP(tree, 0, 1)->value, "sha-256 AB:CD");
    EXPECT_EQ(GetAttrSDP(tree, 0, 2), nullptr);
    EXPECT_EQ(GetAttrSDP(tree, 1, 0), nullptr);
    EXPECT_STREQ(GetAttrSDP(tree, -1, 0)->name, "s1");
    // Without a colon the value is null. That differs from the empty value in a=foo: above, whose
    // colon is printed again.
    EXPECT_EQ(GetAttrSDP(tree, -1, 0)->value, nullptr);
}

TEST_F(SdpCodec, LongDescriptionsPrintWhole) {
    std::string text = "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n";
    for (int i = 0; i < 400; ++i)
        text += "a=candidate:" + std::to_string(i) + " 1 udp 2130706431 10.0.0.1 5000 typ host\r\n";
    // Makes sure the text is really longer than 8192 characters. The 400 candidates bring it to
    // about 22,700, so the printer has to cope with far more than that.
    ASSERT_GT(text.size(), 8192u);
    int result = -1;
    EXPECT_EQ(RoundTrip(text, &result), text);
    EXPECT_EQ(result, 0);
}

TEST_F(SdpCodec, PrintNeedsItsRequiredFields) {
    CTextSDP* tree = nullptr;
    ASSERT_EQ(InitTextSDP(&tree, &h_), 0);
    // A non-null start value proves that a failed print sets the pointer to null itself.
    char* out = reinterpret_cast<char*>(1);
    EXPECT_EQ(PrintTextSDP(tree, &out, &h_), -1);
    EXPECT_EQ(out, nullptr);
    ASSERT_EQ(ParseTextSDP(tree, "v=0\r\no=a 1 2 IN IP4 h\r\nt=0 0\r\nm=audio 1 RTP/AVP 0\r\n", &h_), 0);
    ASSERT_EQ(PrintTextSDP(tree, &out, &h_), 0);
    // Removes one required field from a tree that has just printed well, so the failure can only
    // come from that field.
    TextListAt<CTextMediaSDP>(&tree->media, 0)->protocol = nullptr;
    EXPECT_EQ(PrintTextSDP(tree, &out, &h_), -1);
    EXPECT_EQ(out, nullptr);
}

TEST_F(SdpCodec, HeapBuilders) {
    using namespace KezSystemWebRTC;
    CTextSDP* tree = nullptr;
    ASSERT_EQ(InitTextSDP(&tree), 0);
    // Fields get heap copies and not literals, because the tree is later released as a whole by
    // FreeTextSDP.
    tree->v = DupTextSDP("0");
    const char* origin[] = {"-", "1", "1", "IN", "IP4", "127.0.0.1"};
    // Must stay in the same order as origin, since the loop pairs the two arrays by index.
    char** fields[] = {&tree->oUser,    &tree->oSessionId, &tree->oVersion,
                       &tree->oNetType, &tree->oAddrType,  &tree->oAddress};
    for (int i = 0; i < 6; ++i) *fields[i] = DupTextSDP(origin[i]);
    EXPECT_EQ(AddAttrSDP(tree, 0, "mid", "0"), -1);  // no media yet
    CTextMediaSDP* md = nullptr;
    ASSERT_EQ(InitMediaSDP(&md), 0);
    md->media = DupTextSDP("audio");
    md->port = DupTextSDP("9");
    md->protocol = DupTextSDP("UDP/TLS/RTP/SAVPF");
    // AppendSDP returns the new number of entries, so 1 means the first one was added.
    ASSERT_EQ(AppendSDP(&md->formats, DupTextSDP("111")), 1);
    // From here on md is released with the tree and needs no call of its own.
    ASSERT_EQ(AppendSDP(&tree->media, md), 1);
    ASSERT_EQ(AddConnSDP(tree, -1, "IN", "IP4", "0.0.0.0"), 0);
    ASSERT_EQ(AddConnSDP(tree, -1, "IN", "IP4", "127.0.0.1"), 0);  // replaces
    ASSERT_EQ(AddConnSDP(tree, 0, "IN", "IP4", "127.0.0.2"), 0);
    EXPECT_EQ(AddConnSDP(tree, 1, "IN", "IP4", "127.0.0.3"), -1);
    // A null value prints as the bare name, without a colon.
    ASSERT_EQ(AddAttrSDP(tree, -1, "ice-lite", nullptr), 0);
    ASSERT_EQ(AddAttrSDP(tree, 0, "mid", "0"), 0);
    CTextTimeSDP* t = nullptr;
    ASSERT_EQ(InitTimeSDP(&t), 0);
    t->start = DupTextSDP("0");
    t->stop = DupTextSDP("0");
    // Added last but printed before the attributes: the output order depends on the line type and
    // not on the order of the calls.
    ASSERT_EQ(AppendSDP(&tree->times, t), 1);
    char* out = nullptr;
    ASSERT_EQ(PrintTextSDP(tree, &out), 0);
    EXPECT_STREQ(out,
                 "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\na=ice-lite\r\n"
                 "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 127.0.0.2\r\na=mid:0\r\n");
    std::free(out);
    FreeTextSDP(tree);
    // Both free functions accept null.
    FreeTextSDP(nullptr);
    FreeMediaSDP(nullptr);
}

}  // namespace
