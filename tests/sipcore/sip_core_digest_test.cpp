// Digest authentication as tables: MD5 against RFC 1321's test suite and OpenSSL on
// random inputs, the response chain against RFC 2617's worked example, the nonce count,
// the credentials built for 401 and 407 challenges, and the server-side check.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <random>
#include <string>

#include "sip/core/digest_auth.h"
#include "sip/message/msg_sip.h"
#include "sip/message/sip_headers.h"
#include "sip/message/text_arena.h"

namespace sipcoretest {
namespace {

// Hashes through the one-shot HexOf call. The size goes in explicitly, so text with zero bytes, as
// the random test produces, is hashed to its full length and not cut at the first zero.
std::string Md5(const std::string& text) {
    CSysStringA hex;
    CMD5Digest::HexOf(text.data(), text.size(), hex);
    return hex.GetText();
}

// The independent reference for the random inputs. Each byte gives two digits, high nibble first,
// from a lower-case table, so 0x0a becomes "0a" and the result compares directly with what Md5
// returns.
std::string OpenSslMd5(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
    static const char* kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// The longer rows reach the padding and block handling: MD5 works on 64-byte blocks, so 62
// characters leave no room for the padding and length in the same block, and 80 characters fill
// one block and carry 16 bytes into the next.
TEST(Md5, TheTestSuiteOfRfc1321) {
    const std::pair<const char*, const char*> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : rows) EXPECT_EQ(Md5(text), digest) << '"' << text << '"';
}

// Random lengths around every block boundary, fed whole and in random pieces.
TEST(Md5, AgreesWithOpenSslOnRandomInputsFedInPieces) {
    // The fixed seed makes every run draw the same lengths, bytes and piece sizes, so a failure
    // can be repeated.
    std::mt19937 random(1321);
    for (int round = 0; round < 600; ++round) {
        // The first 200 rounds use the round number as the length, which covers 0 to 199 without
        // gaps, including 55, 56, 63, 64 and 65 where padding changes shape. The later rounds draw
        // lengths up to 4999.
        const std::size_t length = round < 200 ? static_cast<std::size_t>(round) : random() % 5000;
        std::string data(length, '\0');
        for (char& c : data) c = static_cast<char>(random());
        SCOPED_TRACE(length);
        EXPECT_EQ(Md5(data), OpenSslMd5(data));
        CMD5Digest md5;
        for (std::size_t at = 0; at < length;) {
            // A piece is 0 to 129 bytes, clipped to what is left. A zero piece makes an empty
            // Update and the loop simply draws again; a piece of 128 or more can span two whole
            // blocks. With length 0 the loop does not run, so Final is tested on an object that
            // was never updated.
            const std::size_t piece = std::min<std::size_t>(random() % 130, length - at);
            md5.Update(data.data() + at, piece);
            at += piece;
        }
        uint8_t digest[16];
        md5.Final(digest);
        char hex[33];
        // Each call writes two digits and a terminator, and the next call overwrites that
        // terminator. The last one lands in hex[32], hence the 33 bytes.
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(std::string(hex), OpenSslMd5(data));
    }
}

constexpr const char* kUser = "Mufasa";
constexpr const char* kRealm = "testrealm@host.com";
constexpr const char* kPassword = "Circle Of Life";
constexpr const char* kNonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
constexpr const char* kUri = "/dir/index.html";

// HA1 and HA2 of the example, and the response with the example's nc and cnonce.
TEST(DigestResponse, TheWorkedExampleOfRfc2617) {
    const std::string ha1 = Md5(std::string(kUser) + ":" + kRealm + ":" + kPassword);
    const std::string ha2 = Md5(std::string("GET:") + kUri);
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(ha2, "39aff3a2bab6126f332b942af96d3366");
    // Checks the order of the chain itself, HA1:nonce:nc:cnonce:qop:HA2, using the example's fixed
    // cnonce. The core's call below takes no cnonce as input, so its result cannot be compared
    // with this published value.
    EXPECT_EQ(Md5(ha1 + ":" + kNonce + ":00000001:0a4f113b:auth:" + ha2), "6629fae49393a05397450978507c4ef1");

    // The core's computation takes the same chain: with qop it reports the nc and cnonce it
    // used, and the response is the one they give.
    int64_t count = 0;
    // Both are outputs. The expected hash is rebuilt from the cnonce reported here, and the two
    // strings keep their values into the loop below, so the emptiness checks there show that the
    // plain form clears them.
    CSysStringA nc, cnonce;
    const CSysStringA withQop =
        ComputeDigestResponseSIP(kUser, kPassword, "GET", kUri, kRealm, kNonce, count, "auth", nc, cnonce);
    EXPECT_EQ(std::string(nc.GetText()), "00000001");
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(cnonce.IsEmpty());
    EXPECT_EQ(std::string(withQop.GetText()),
              Md5(ha1 + ":" + kNonce + ":00000001:" + cnonce.GetText() + ":auth:" + ha2));
    // Without a nonce count, or without qop: the plain form, nc and cnonce empty.
    for (const auto& [countIn, qop] : {std::pair<int64_t, const char*>{-1, "auth"}, {5, ""}}) {
        // The count is passed by reference and may be changed, so each case works on its own copy
        // and is compared with countIn afterwards.
        int64_t c = countIn;
        const CSysStringA plain =
            ComputeDigestResponseSIP(kUser, kPassword, "GET", kUri, kRealm, kNonce, c, qop, nc, cnonce);
        EXPECT_EQ(std::string(plain.GetText()), Md5(ha1 + ":" + kNonce + ":" + ha2));
        EXPECT_TRUE(nc.IsEmpty());
        EXPECT_TRUE(cnonce.IsEmpty());
        EXPECT_EQ(c, countIn) << "the count only moves with qop";
    }
}

// The count lives in the CDigestAuth object and advances with each ComputeResponse call. Call 10
// must give "0000000a", which shows the base and the letter case, and call 16 must give
// "00000010", which shows the carry.
TEST(DigestResponse, TheNonceCountIsLowerCaseHexAndCnoncesDiffer) {
    CDigestAuth auth;
    CSysStringA nc, cnonce, previous;
    for (int i = 1; i <= 16; ++i) {
        auth.ComputeResponse(kUser, kPassword, "REGISTER", "sip:example.com", kRealm, kNonce, "auth", nc,
                             cnonce);
        if (i == 10) {
            EXPECT_EQ(std::string(nc.GetText()), "0000000a");
        }
        EXPECT_FALSE(cnonce.EqualsString(previous));
        previous = cnonce;
    }
    EXPECT_EQ(std::string(nc.GetText()), "00000010");
    // After the reset the next response starts at 1 again, although the nonce passed in is still
    // the same.
    auth.ResetNonceCount();
    auth.ComputeResponse(kUser, kPassword, "REGISTER", "sip:example.com", kRealm, kNonce, "auth", nc, cnonce);
    EXPECT_EQ(std::string(nc.GetText()), "00000001");
}

// The parameters of a Digest credentials value.
std::map<std::string, std::string> Params(std::string value) {
    std::map<std::string, std::string> out;
    if (value.rfind("Digest ", 0) == 0) value.erase(0, 7);
    std::size_t at = 0;
    while (at < value.size()) {
        const std::size_t eq = value.find('=', at);
        if (eq == std::string::npos) break;
        std::string name = value.substr(at, eq - at);
        while (!name.empty() && (name[0] == ' ' || name[0] == ',')) name.erase(0, 1);
        std::size_t end;
        std::string v;
        if (value[eq + 1] == '"') {
            end = value.find('"', eq + 2);
            v = value.substr(eq + 1, end - eq);
            // Steps past the closing quote, so the next name begins at the comma, which the
            // stripping loop above removes together with the space.
            ++end;
        } else {
            end = value.find(',', eq);
            if (end == std::string::npos) end = value.size();
            v = value.substr(eq + 1, end - eq - 1);
        }
        out[name] = v;
        at = end;
    }
    return out;
}

// Builds a complete response around the challenge header, named according to the status. An empty
// header leaves the whole line out, which gives a message without a challenge. The parse check is
// an EXPECT because gtest's ASSERT macros return without a value and cannot be used in a function
// that returns one.
CMsgSIP Challenge(int status, const std::string& header) {
    const std::string name = status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate";
    const std::string text =
        "SIP/2.0 " + std::to_string(status) + (status == 407 ? " Proxy Auth" : " Unauthorized") +
        "\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK1\r\nFrom: <sip:a@example.com>;tag=1\r\n"
        "To: <sip:a@example.com>;tag=2\r\nCall-ID: c\r\nCSeq: 1 REGISTER\r\n" +
        (header.empty() ? "" : name + ": " + header + "\r\n") + "Content-Length: 0\r\n\r\n";
    CMsgSIP m;
    EXPECT_TRUE(m.ParseText(text.c_str(), text.size())) << text;
    return m;
}

TEST(DigestCredentials, AnswerTheChallengeTheyMeet) {
    CTextArenaScopeSIP arena;
    struct Row {
        const char* name;
        int status;
        std::string header;
        // The targets come as a bracketed URI, a URI with user and port, and a plain user@host.
        // All of them must reduce to the same digest uri, sip:example.com, which is checked once
        // for every built row.
        const char* target;
        bool built;
        // When "auth,auth-int" is offered, auth is chosen. When auth-int is offered alone,
        // credentials are still built, but in the plain form without qop, nc or cnonce.
        const char* qop;  // expected qop parameter, "" for none
    } rows[] = {
        {"no qop", 401, R"(Digest realm="example.com", nonce="n1")", "<sip:alice@example.com>", true, ""},
        {"auth and auth-int offered", 401,
         R"(Digest realm="example.com", nonce="n2", qop="auth,auth-int", opaque="op")",
         "sip:alice@example.com:5080", true, "auth"},
        {"auth-int alone", 401, R"(Digest realm="example.com", nonce="n3", qop="auth-int")",
         "alice@example.com", true, ""},
        {"a proxy's challenge", 407, R"(Digest realm="proxy.example.com", nonce="n4", qop="auth")",
         "<sip:bob@example.com>", true, "auth"},
        {"no challenge", 401, "", "<sip:alice@example.com>", false, ""},
        {"no host in the target", 401, R"(Digest realm="example.com", nonce="n5")", "", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CMsgSIP response = Challenge(row.status, row.header);
        // A fresh object for each row starts the nonce count anew, which is why every qop row can
        // expect nc 00000001.
        CDigestAuth auth;
        CSysStringA authorization, proxy;
        const bool built =
            auth.BuildCredentials(response, "REGISTER", "alice", "secret", row.target, authorization, proxy);
        EXPECT_EQ(built, row.built);
        if (!built) continue;
        const CSysStringA& value = row.status == 407 ? proxy : authorization;
        EXPECT_TRUE((row.status == 407 ? authorization : proxy).IsEmpty()) << "only the one header";
        auto p = Params(value.GetText());
        EXPECT_EQ(p["username"], "\"alice\"");
        EXPECT_EQ(p["uri"], "\"sip:example.com\"");
        EXPECT_EQ(p["algorithm"], "MD5");
        // Drops the surrounding quotes, since the hash is taken over the bare values while the
        // header carries them quoted.
        const std::string realm = p["realm"].substr(1, p["realm"].size() - 2);
        const std::string nonce = p["nonce"].substr(1, p["nonce"].size() - 2);
        const std::string ha1 = Md5("alice:" + realm + ":secret");
        const std::string ha2 = Md5("REGISTER:sip:example.com");
        std::string expected;
        if (*row.qop) {
            EXPECT_EQ(p["qop"], row.qop) << "without quotes";
            EXPECT_EQ(p["nc"], "00000001") << "without quotes";
            const std::string cnonce = p["cnonce"].substr(1, p["cnonce"].size() - 2);
            expected = Md5(ha1 + ":" + nonce + ":00000001:" + cnonce + ":auth:" + ha2);
        } else {
            // Uses count() because operator[] would insert the missing names into the map.
            EXPECT_EQ(p.count("qop") + p.count("nc") + p.count("cnonce"), 0u) << value.GetText();
            expected = Md5(ha1 + ":" + nonce + ":" + ha2);
        }
        EXPECT_EQ(p["response"], "\"" + expected + "\"");
        if (row.header.find("opaque") != std::string::npos) {
            EXPECT_EQ(p["opaque"], "\"op\"");
        }
    }
}

// The server side: the response a challenged request must carry, through the message
// layer's helpers, compared exactly.
TEST(DigestVerify, TheExpectedResponseIsLowerCaseAndComparedExactly) {
    CTextArenaScopeSIP arena;
    InstallDigestSIP();
    // No nonce count or qop is passed, so the expected value is the plain chain HA1:nonce:HA2.
    const CSysStringA expected =
        VerifyDigestSIP("alice", "secret", "REGISTER", "sip:example.com", "example.com", "n");
    const std::string ha1 = Md5("alice:example.com:secret");
    EXPECT_EQ(std::string(expected.GetText()), Md5(ha1 + ":n:" + Md5("REGISTER:sip:example.com")));
    std::string upper = expected.GetText();
    // The cast matters because toupper is undefined for negative char values. Only the letters a
    // to f change; the digits stay as they are.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(expected.Equals(upper.c_str())) << "an upper-case response does not pass";

    CSysStringA plain;
    ASSERT_TRUE(
        CalcDigestResponseSIP(plain, "alice", "secret", "REGISTER", "sip:example.com", "example.com", "n"));
    // Both helpers must give the same text for the same inputs, since the exact comparison leaves
    // no room for a difference in form.
    EXPECT_TRUE(plain.EqualsString(expected));
    // The qop form reduces a name-addr to its bare URI and moves the count on.
    uint32_t count = 9;
    CSysStringA withQop, cnonce, nc;
    // The count is raised before use, so 9 goes in and 10 is both stored and hashed as 0000000a.
    // Note the order of the outputs: cnonce comes before nc here, the reverse of
    // ComputeDigestResponseSIP, and as both are strings a swap would still compile.
    ASSERT_TRUE(CalcDigestResponseQopSIP(withQop, "alice", "secret", "REGISTER", "<sip:example.com>",
                                         "example.com", "n", count, "auth", cnonce, nc));
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::string(nc.GetText()), "0000000a");
    EXPECT_EQ(std::string(withQop.GetText()),
              Md5(ha1 + ":n:0000000a:" + cnonce.GetText() + ":auth:" + Md5("REGISTER:sip:example.com")));
}

}  // namespace
}  // namespace sipcoretest
