#include "net/stream_framing.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string Options(const std::string& extraHeaders, const std::string& body) {
    return "OPTIONS sip:a@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1;branch=z9hG4bK1\r\n" +
           extraHeaders + "\r\n" + body;
}

std::string WithLength(const std::string& body) {
    return Options("Content-Length: " + std::to_string(body.size()) + "\r\n", body);
}

// A message of exactly `total` bytes, padded through its body.
std::string OfSize(size_t total) {
    std::string probe = WithLength("");
    size_t body = total - probe.size();
    for (;;) {
        std::string m = WithLength(std::string(body, 'x'));
        if (m.size() == total) return m;
        body -= m.size() - total;
    }
}

struct Outcome {
    std::vector<std::string> messages;
    bool ok = true;
    EStreamFrameErrorSIP error = EStreamFrameErrorSIP::None;
};

// Feeds the stream in the given chunk sizes (0 = all at once).
Outcome FeedInPieces(const std::string& stream, const std::vector<size_t>& cuts) {
    CStreamFramerSIP framer;
    Outcome out;
    auto sink = [&](std::string m) { out.messages.push_back(std::move(m)); };
    size_t pos = 0, i = 0;
    while (pos < stream.size() && out.ok) {
        size_t n = cuts.empty() ? stream.size() : std::min(cuts[i++ % cuts.size()], stream.size() - pos);
        out.ok = framer.Feed(stream.data() + pos, n, sink);
        pos += n;
    }
    out.error = framer.LastError();
    return out;
}

struct FrameCase {
    const char* name;
    std::string stream;
    std::vector<std::string> expected;  // messages delivered, in order
    EStreamFrameErrorSIP error;         // None: the stream stays usable
};

std::vector<FrameCase> Cases() {
    const std::string a = WithLength("v=0\r\n");
    const std::string b = WithLength("");
    std::string nulBody("ab\0cd\0", 6);
    std::vector<std::string> many;
    std::string pipelined;
    for (int i = 0; i < 40; ++i) {
        many.push_back(WithLength(std::string(400, char('a' + i % 26))));
        pipelined += many.back();
    }
    const std::string compact = Options("l: 3\r\n", "abc");
    const std::string spaced = Options("Content-Length : 12\r\n", "hello world!");
    const std::string tabbed = Options("CONTENT-length:\t 2 \t\r\n", "ok");
    const std::string folded = Options("Content-Length:\r\n  4\r\n", "body");
    const std::string sameTwice = Options("Content-Length: 2\r\nl: 2\r\n", "ok");
    const std::string lookalike =
        Options("X-Content-Length: 99\r\nSubject: l: 7\r\nContent-Length: 0\r\n", "");
    const std::string bodyMentionsLength = WithLength("Content-Length: 999\r\n\r\n");
    return {
        {"keepalive_alone", "\r\n\r\n", {}, EStreamFrameErrorSIP::None},
        {"keepalives_then_request", "\r\n\r\n\r\n\r\n" + a, {a}, EStreamFrameErrorSIP::None},
        {"pong_between_messages", a + "\r\n" + b + "\r\n\r\n", {a, b}, EStreamFrameErrorSIP::None},
        {"two_in_one_write", a + b, {a, b}, EStreamFrameErrorSIP::None},
        {"pipelined_beyond_limit_in_total", pipelined, many, EStreamFrameErrorSIP::None},
        {"content_length_zero", b, {b}, EStreamFrameErrorSIP::None},
        {"compact_form", compact, {compact}, EStreamFrameErrorSIP::None},
        {"space_before_colon", spaced, {spaced}, EStreamFrameErrorSIP::None},
        {"tabs_and_case", tabbed, {tabbed}, EStreamFrameErrorSIP::None},
        {"folded_value", folded, {folded}, EStreamFrameErrorSIP::None},
        {"same_length_twice", sameTwice, {sameTwice}, EStreamFrameErrorSIP::None},
        {"names_only_at_line_start", lookalike, {lookalike}, EStreamFrameErrorSIP::None},
        {"body_is_not_searched", bodyMentionsLength + b, {bodyMentionsLength, b}, EStreamFrameErrorSIP::None},
        {"nul_bytes_in_body", WithLength(nulBody) + b, {WithLength(nulBody), b}, EStreamFrameErrorSIP::None},
        {"largest_message",
         OfSize(kStreamMsgLimitSIP - 1),
         {OfSize(kStreamMsgLimitSIP - 1)},
         EStreamFrameErrorSIP::None},
        {"message_at_limit", a + OfSize(kStreamMsgLimitSIP), {a}, EStreamFrameErrorSIP::TooLong},
        {"head_never_ends",
         a + "INVITE sip:x SIP/2.0\r\n" + std::string(kStreamMsgLimitSIP, 'h'),
         {a},
         EStreamFrameErrorSIP::TooLong},
        {"negative_length",
         a + Options("Content-Length: -1\r\n", "") + b,
         {a},
         EStreamFrameErrorSIP::BadLength},
        {"huge_length",
         Options("Content-Length: 184467440737095516160\r\n", ""),
         {},
         EStreamFrameErrorSIP::TooLong},
        {"length_over_limit", Options("Content-Length: 10000\r\n", ""), {}, EStreamFrameErrorSIP::TooLong},
        {"length_with_junk", Options("Content-Length: 12abc\r\n", ""), {}, EStreamFrameErrorSIP::BadLength},
        {"length_hex", Options("Content-Length: 0x10\r\n", ""), {}, EStreamFrameErrorSIP::BadLength},
        {"length_empty", Options("Content-Length:   \r\n", ""), {}, EStreamFrameErrorSIP::BadLength},
        {"two_different_lengths",
         Options("Content-Length: 2\r\nl: 3\r\n", "abc"),
         {},
         EStreamFrameErrorSIP::ConflictLength},
        {"no_length", a + Options("", ""), {a}, EStreamFrameErrorSIP::NoLength},
    };
}

class StreamFraming : public ::testing::TestWithParam<FrameCase> {};

// Every case must frame identically whether the bytes come at once, one by one, or in
// arbitrary pieces: framing may depend only on the bytes, never on how reads split them.
TEST_P(StreamFraming, SameResultForEverySplit) {
    const FrameCase& c = GetParam();
    std::mt19937 rng(7);
    std::vector<std::vector<size_t>> splits = {{}, {1}, {2}, {3}, {1, 7, 64}, {4000}};
    for (int r = 0; r < 4; ++r) {
        std::vector<size_t> s;
        for (int i = 0; i < 16; ++i) s.push_back(1 + rng() % 300);
        splits.push_back(s);
    }
    for (const auto& split : splits) {
        Outcome out = FeedInPieces(c.stream, split);
        std::string label = "split size " + (split.empty() ? std::string("all") : std::to_string(split[0]));
        EXPECT_EQ(out.ok, c.error == EStreamFrameErrorSIP::None) << label;
        EXPECT_EQ(out.error, c.error) << label << ": " << StreamFrameErrorText(out.error);
        ASSERT_EQ(out.messages.size(), c.expected.size()) << label;
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(out.messages[i], c.expected[i]) << label;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamFraming, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A body that has not fully arrived is held back, then delivered exactly once.
TEST(StreamFramingBuffer, DeliversOnLastBodyByte) {
    const std::string m = WithLength("0123456789");
    CStreamFramerSIP framer;
    int delivered = 0;
    auto sink = [&](std::string got) {
        ++delivered;
        EXPECT_EQ(got, m);
    };
    ASSERT_TRUE(framer.Feed(m.data(), m.size() - 1, sink));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(framer.Pending(), m.size() - 1);
    ASSERT_TRUE(framer.Feed(m.data() + m.size() - 1, 1, sink));
    EXPECT_EQ(delivered, 1);
    EXPECT_EQ(framer.Pending(), 0u);
}

// After a framing error nothing more is delivered, even valid messages: the stream has
// lost its alignment and the connection is to be closed.
TEST(StreamFramingBuffer, ErrorIsFinal) {
    const std::string bad = Options("Content-Length: -5\r\n", "");
    const std::string good = WithLength("");
    CStreamFramerSIP framer;
    int delivered = 0;
    auto sink = [&](std::string) { ++delivered; };
    EXPECT_FALSE(framer.Feed(bad.data(), bad.size(), sink));
    EXPECT_FALSE(framer.Feed(good.data(), good.size(), sink));
    EXPECT_EQ(delivered, 0);
    EXPECT_EQ(framer.Pending(), 0u);
    framer.Reset();
    EXPECT_TRUE(framer.Feed(good.data(), good.size(), sink));
    EXPECT_EQ(delivered, 1);
}

// A long-lived connection that sees many messages keeps a bounded buffer.
TEST(StreamFramingBuffer, BufferStaysBounded) {
    const std::string m = WithLength(std::string(900, 'b'));
    CStreamFramerSIP framer;
    size_t delivered = 0;
    size_t maxCapacity = 0;
    CStreamBufferSIP probe;
    for (int i = 0; i < 20000; ++i) {
        // Deliver each message in two pieces so part of one always stays pending.
        ASSERT_TRUE(framer.Feed(m.data(), 500, [&](std::string) { ++delivered; }));
        ASSERT_TRUE(framer.Feed(m.data() + 500, m.size() - 500, [&](std::string) { ++delivered; }));
        probe.Append(m.data(), m.size());
        std::string out;
        ASSERT_EQ(ExtractStreamMsgSIP(probe, out), EStreamFrameSIP::Message);
        maxCapacity = std::max(maxCapacity, probe.Capacity());
    }
    EXPECT_EQ(delivered, 20000u);
    EXPECT_LT(maxCapacity, 4 * m.size());
}

}  // namespace
