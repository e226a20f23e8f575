// STUN Binding messages and the connectivity checks: the RFC 5769 vectors, what our
// requests and responses carry, malformed messages, and the selection rules.

#include "webrtc/stun_checks.h"
#include "webrtc/stun_message.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace KezWebSTUN;
using Bytes = std::vector<uint8_t>;

// Spaces and newlines may stand between bytes but not inside one. Digits must come in whole pairs,
// since p moves on by two and the loop ends only when it lands on the terminator.
Bytes Unhex(const char* text) {
    Bytes out;
    for (const char* p = text; *p;) {
        if (*p == ' ' || *p == '\n') {
            ++p;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

// The result is in network byte order, as in_addr keeps it, and the ipv4 values in these tests use
// the same form. Ports are ordinary host-order numbers, such as 32853.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// An array rather than a pointer, so that sizeof gives the length. The terminator is counted too,
// hence the "- 1" in the calls, which leaves 22 bytes of key.
constexpr char kVectorPassword[] = "VOgYmcXo6WrTqBz/QlBxDz";

// RFC 5769 2.1: sample request (SOFTWARE "STUN test client", PRIORITY, ICE-CONTROLLED, USERNAME "evtj:h6vY",
// MESSAGE-INTEGRITY, FINGERPRINT), padded with spaces.
const Bytes kSampleRequest = Unhex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836765920202000080014"
    "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// RFC 5769 2.2: sample IPv4 response, XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes kSampleResponse = Unhex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
    "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96");

TEST(StunMessage, Rfc5769SampleRequestVerifies) {
    CMessageSTUN m;
    ASSERT_TRUE(ParseMessageSTUN(kSampleRequest.data(), static_cast<int>(kSampleRequest.size()), m));
    EXPECT_EQ(m.type, kBindingRequestSTUN);
    // The parser splits USERNAME at the colon, and the padding spaces in the vector are not part
    // of the name.
    EXPECT_EQ(m.usernameBefore, "evtj");
    EXPECT_EQ(m.usernameAfter, "h6vY");
    EXPECT_TRUE(VerifyIntegritySTUN(kSampleRequest.data(), static_cast<int>(kSampleRequest.size()), m,
                                    kVectorPassword, sizeof kVectorPassword - 1));
    // The same bytes with another key must fail, which shows that the result depends on the
    // password and not just on the attribute being there.
    EXPECT_FALSE(
        VerifyIntegritySTUN(kSampleRequest.data(), static_cast<int>(kSampleRequest.size()), m, "wrong", 5));
    EXPECT_TRUE(VerifyFingerprintSTUN(kSampleRequest.data(), static_cast<int>(kSampleRequest.size()), m));
}

TEST(StunMessage, Rfc5769SampleResponseVerifies) {
    CMessageSTUN m;
    ASSERT_TRUE(ParseMessageSTUN(kSampleResponse.data(), static_cast<int>(kSampleResponse.size()), m));
    EXPECT_EQ(m.type, kBindingSuccessSTUN);
    ASSERT_TRUE(m.xorMapped.present);
    EXPECT_EQ(m.xorMapped.ipv4, Ip("192.0.2.1"));
    EXPECT_EQ(m.xorMapped.port, 32853);
    EXPECT_TRUE(VerifyIntegritySTUN(kSampleResponse.data(), static_cast<int>(kSampleResponse.size()), m,
                                    kVectorPassword, sizeof kVectorPassword - 1));
    EXPECT_TRUE(VerifyFingerprintSTUN(kSampleResponse.data(), static_cast<int>(kSampleResponse.size()), m));
    // The last byte belongs to the FINGERPRINT value, so the flipped bit leaves the structure
    // intact. The message still parses, and only VerifyFingerprintSTUN notices: parsing does not
    // check the CRC, so a caller has to ask for it.
    Bytes flipped = kSampleResponse;
    flipped[flipped.size() - 1] ^= 1;
    ASSERT_TRUE(ParseMessageSTUN(flipped.data(), static_cast<int>(flipped.size()), m));
    EXPECT_FALSE(VerifyFingerprintSTUN(flipped.data(), static_cast<int>(flipped.size()), m));
}

// A fixed id makes the built bytes predictable and lets the response tests check that it is
// echoed.
const uint8_t kTransaction[kTransactionBytesSTUN] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

TEST(StunMessage, RequestCarriesUsernameUseCandidateIntegrityAndFingerprint) {
    uint8_t out[kMaxBuiltSTUN];
    const int n = BuildRequestSTUN(out, kTransaction, "ab", "cdef", "remote-password");
    ASSERT_GT(n, 0);
    // USERNAME "ab:cdef" is 7 bytes with one zero byte of padding.
    EXPECT_EQ(Bytes(out + 20, out + 32), Unhex("00060007 61623a63646566 00"));
    // USE-CANDIDATE with length 0 right after it.
    EXPECT_EQ(Bytes(out + 32, out + 36), Unhex("00250000"));
    CMessageSTUN m;
    ASSERT_TRUE(ParseMessageSTUN(out, n, m));
    EXPECT_TRUE(m.useCandidate);
    // Offsets count from the start of the message to the attribute's own header. The header takes
    // 20 bytes, USERNAME 4 + 8 with padding, and USE-CANDIDATE 4, which gives 36.
    // MESSAGE-INTEGRITY adds 4 + 20 to reach 60, and FINGERPRINT adds 4 + 4 to reach the total of
    // 68.
    EXPECT_EQ(m.integrityOffset, 36);
    EXPECT_EQ(m.fingerprintOffset, 60);
    EXPECT_EQ(n, 68);
    EXPECT_TRUE(VerifyIntegritySTUN(out, n, m, "remote-password", 15));
    // FINGERPRINT: CRC-32 of what precedes it, the length field already covering it.
    EXPECT_EQ(m.fingerprint, Crc32STUN(out, 60) ^ kFingerprintXorSTUN);
    EXPECT_TRUE(VerifyFingerprintSTUN(out, n, m));
}

TEST(StunMessage, SuccessAndErrorResponses) {
    uint8_t out[kMaxBuiltSTUN];
    int n = BuildSuccessSTUN(out, kTransaction, Ip("192.0.2.1"), 32853, "local-password");
    CMessageSTUN m;
    ASSERT_TRUE(ParseMessageSTUN(out, n, m));
    EXPECT_EQ(m.type, kBindingSuccessSTUN);
    // The response must repeat the request's transaction id, as that is what the requester matches
    // it by.
    EXPECT_EQ(0, std::memcmp(m.transaction, kTransaction, sizeof kTransaction));
    EXPECT_EQ(m.xorMapped.ipv4, Ip("192.0.2.1"));
    EXPECT_EQ(m.xorMapped.port, 32853);
    // The same XOR-MAPPED-ADDRESS bytes as the RFC's response.
    EXPECT_EQ(Bytes(out + 20, out + 32), Unhex("002000080001a147e112a643"));
    EXPECT_TRUE(VerifyIntegritySTUN(out, n, m, "local-password", 14));
    EXPECT_TRUE(VerifyFingerprintSTUN(out, n, m));

    // No password is passed here, so unlike the success response this one is not checked for
    // integrity.
    n = BuildErrorSTUN(out, kTransaction);
    ASSERT_TRUE(ParseMessageSTUN(out, n, m));
    EXPECT_EQ(m.type, kBindingErrorSTUN);
    EXPECT_TRUE(m.hasError);
    // STUN sends an error code as a hundreds digit and a remainder, so 500 travels as class 5 and
    // number 0.
    EXPECT_EQ(m.errorClass * 100 + m.errorNumber, 500);
    EXPECT_EQ(m.errorReason, "Server Error");
}

// Malformed messages: every one is refused by the decoder.
TEST(StunMessage, MalformedMessagesAreRefused) {
    uint8_t good[kMaxBuiltSTUN];
    // This has the same 68-byte layout as the request test above, and the edits below rely on it.
    // The low length bytes are at 3 for the message, 23 for USERNAME, 35 for USE-CANDIDATE, 39 for
    // MESSAGE-INTEGRITY and 63 for FINGERPRINT. Changing the user name here would move all but the
    // first two.
    const int n = BuildRequestSTUN(good, kTransaction, "ab", "cdef", "pw");
    struct Case {
        const char* name;
        Bytes bytes;
    };
    // Works on a fresh copy each time, so an edit never carries over into the next row.
    auto edit = [&](auto f) {
        Bytes b(good, good + n);
        f(b);
        return b;
    };
    const Case cases[] = {
        {"shorter than a header", Bytes(good, good + 19)},
        {"length field one word short", edit([](Bytes& b) { b[3] -= 4; })},
        {"length field one word long", edit([](Bytes& b) { b[3] += 4; })},
        {"length not a multiple of 4", edit([](Bytes& b) {
             // The length goes from 48 to 50 and two bytes are added, so it still agrees with the
             // 70 bytes present. Only the multiple-of-4 rule is broken.
             b[3] += 2;
             b.push_back(0), b.push_back(0);
         })},
        {"top bits not 00", edit([](Bytes& b) { b[0] |= 0x80; })},
        {"no magic cookie", edit([](Bytes& b) { b[4] = 0; })},
        {"attribute runs past the end", edit([](Bytes& b) { b[23] = 0x7F; })},
        {"integrity of 19 bytes", edit([](Bytes& b) { b[39] = 19; })},
        {"fingerprint of 8 bytes", edit([](Bytes& b) {
             // Four more bytes and a longer message length make room for the 8-byte value, so the
             // attribute fits and only its size is wrong.
             b[63] = 8;
             b.insert(b.end(), 4, 0);
             b[3] += 4;
         })},
        {"attribute after fingerprint", edit([](Bytes& b) {
             // An empty attribute that is well formed in itself, with the message length raised to
             // cover it. Only its place is wrong, since FINGERPRINT has to be the last attribute.
             b.insert(b.end(), {0x80, 0x22, 0, 0});
             b[3] += 4;
         })},
        {"use-candidate with a value", edit([](Bytes& b) { b[35] = 4; })},
        {"oversized username",
         [] {
             Bytes b(20 + 4 + 520, 0);
             b[1] = 1, b[2] = 0x02, b[3] = 0x1C;  // length 540
             b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
             b[21] = 6, b[22] = 0x02, b[23] = 0x08;  // USERNAME of 520 bytes
             return b;
         }()},
        {"truncated attribute header",
         [] {
             // The message length of 4 agrees with the 24 bytes present, and type and cookie are
             // right. What is wrong is that USERNAME announces 8 bytes and the message ends right
             // after its header.
             Bytes b(24, 0);
             b[1] = 1, b[3] = 4;
             b[4] = 0x21, b[5] = 0x12, b[6] = 0xA4, b[7] = 0x42;
             b[20] = 0x00, b[21] = 0x06, b[22] = 0x00, b[23] = 0x08;  // USERNAME of 8, none there
             return b;
         }()},
    };
    for (const Case& c : cases) {
        CMessageSTUN m;
        EXPECT_FALSE(ParseMessageSTUN(c.bytes.data(), static_cast<int>(c.bytes.size()), m)) << c.name;
    }
    // The unedited message must parse, or the refusals of its edited copies would prove nothing.
    CMessageSTUN m;
    EXPECT_TRUE(ParseMessageSTUN(good, n, m));
}

// ---- the checks ----

struct Sent {
    std::string kind;  // "selected", "candidate", "response"
    Bytes bytes;
    // Filled only for "candidate", where the address arrives as text. The other two kinds set ipv4
    // and leave this empty.
    std::string address;
    uint32_t ipv4 = 0;
    int port = 0;
};

// Stands in for the network: the send hooks store each datagram instead of sending it. The bytes
// are copied, so a test can parse them or answer them long after the call has returned.
class RecordingChecks : public CKezLibSTUN {
  public:
    std::vector<Sent> sent;
    // One entry for each completion call, repeats included, so the tests can count how often a
    // selection was reported.
    std::vector<std::pair<uint32_t, int>> completed;

  protected:
    void OnSendRequestSelectedSTUN(const uint8_t* d, int n, uint32_t ipv4, int port) override {
        sent.push_back({"selected", Bytes(d, d + n), "", ipv4, port});
    }
    void OnSendRequestCandidateSTUN(const uint8_t* d, int n, const char* address, int port) override {
        sent.push_back({"candidate", Bytes(d, d + n), address, 0, port});
    }
    void OnSendResponseSTUN(const uint8_t* d, int n, uint32_t ipv4, int port) override {
        sent.push_back({"response", Bytes(d, d + n), "", ipv4, port});
    }
    void OnCompletedSTUN(uint32_t ipv4, int port) override { completed.emplace_back(ipv4, port); }
    void OnFailedSTUN(const char*) override {}
};

class StunChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        checks.SetLocalCredentialsSTUN("cdef0123", "local-password-local-password-32");
        checks.StartChecksSTUN("srvu", "service-password-22chars", {"127.0.0.1", "127.0.0.2"},
                               {"4000", "4002"});
    }

    // The service's answer to the request `request` from `address:port`.
    Bytes Success(const Bytes& request, const char* password = "service-password-22chars") {
        CMessageSTUN m;
        EXPECT_TRUE(ParseMessageSTUN(request.data(), static_cast<int>(request.size()), m));
        uint8_t out[kMaxBuiltSTUN];
        // The mapped address is deliberately none of the candidates. A selection that took it
        // instead of the datagram's source address would show up in the tests.
        const int n = BuildSuccessSTUN(out, m.transaction, Ip("127.0.0.9"), 9999, password);
        return Bytes(out, out + n);
    }
    // A request as the service builds it: USERNAME "ours:theirs", keyed with our password.
    // Without a ":" it is written bare, with no integrity at all.
    Bytes ServiceRequest(const std::string& username, const char* password) {
        uint8_t out[kMaxBuiltSTUN];
        const auto colon = username.find(':');
        if (colon != std::string::npos) {
            // BuildRequestSTUN puts the colon back between the two halves and adds integrity and
            // fingerprint.
            const int n = BuildRequestSTUN(out, kTransaction, username.substr(0, colon),
                                           username.substr(colon + 1), password);
            return Bytes(out, out + n);
        }
        // Built by hand because BuildRequestSTUN always takes two name parts. The length bytes
        // start at zero and are filled in once the padding is known.
        Bytes b = Unhex("00010000 2112a442");
        b.insert(b.end(), kTransaction, kTransaction + sizeof kTransaction);
        // The attribute's length is that of the name without padding, while the message length set
        // below includes the padding.
        b.insert(b.end(), {0x00, 0x06, 0x00, static_cast<uint8_t>(username.size())});
        b.insert(b.end(), username.begin(), username.end());
        while (b.size() % 4) b.push_back(0);
        // The length leaves out the 20-byte header. "cdef0123srvu" needs no padding, so 20 + 4 +
        // 12 = 36 bytes give a length of 16. Only the low byte is written, so the attributes must
        // stay below 256 bytes.
        b[3] = static_cast<uint8_t>(b.size() - 20);
        return b;
    }

    RecordingChecks checks;
};

TEST_F(StunChecks, FirstRoundGoesToEveryCandidateWithOneTransaction) {
    ASSERT_EQ(checks.sent.size(), 2u);
    EXPECT_EQ(checks.sent[0].kind, "candidate");
    EXPECT_EQ(checks.sent[0].address, "127.0.0.1");
    EXPECT_EQ(checks.sent[0].port, 4000);
    EXPECT_EQ(checks.sent[1].address, "127.0.0.2");
    EXPECT_EQ(checks.sent[1].port, 4002);
    // Equal bytes mean an equal transaction id, so a success from either address can answer the
    // round.
    EXPECT_EQ(checks.sent[0].bytes, checks.sent[1].bytes);
    CMessageSTUN m;
    const Bytes& r = checks.sent[0].bytes;
    ASSERT_TRUE(ParseMessageSTUN(r.data(), static_cast<int>(r.size()), m));
    // The receiver's name comes first and the request is keyed with the receiver's password.
    // Requests from the service therefore carry the two names the other way round and use our
    // password.
    EXPECT_EQ(m.usernameBefore, "srvu");
    EXPECT_EQ(m.usernameAfter, "cdef0123");
    EXPECT_TRUE(VerifyIntegritySTUN(r.data(), static_cast<int>(r.size()), m, "service-password-22chars", 24));
    checks.SendRoundSTUN();
    ASSERT_EQ(checks.sent.size(), 4u);
    EXPECT_NE(checks.sent[2].bytes, checks.sent[0].bytes);  // a fresh transaction id per round
}

TEST_F(StunChecks, ServiceRequestsAreAnsweredOrRefusedWith500) {
    struct Case {
        const char* username;
        const char* password;
        bool success;
    };
    const Case cases[] = {
        {"cdef0123:srvu", "local-password-local-password-32", true},
        {"cdef0123:srvu", "wrong-password", false},                    // integrity does not verify
        {"cdef0123srvu", "local-password-local-password-32", false},   // no ":"
        {"srvu:cdef0123", "local-password-local-password-32", false},  // the parts swapped
        {"cdef0123:other", "local-password-local-password-32", false},
    };
    for (const Case& c : cases) {
        // Drops the first round's requests and the previous row's reply, so that sent[0] is the
        // reply to this request.
        checks.sent.clear();
        const Bytes request = ServiceRequest(c.username, c.password);
        // The source is not one of the candidates. As long as nothing is selected, a request from
        // any address gets a reply, sent back to where it came from.
        checks.OnMessageSTUN(request.data(), static_cast<int>(request.size()), Ip("127.0.0.5"), 5555);
        ASSERT_EQ(checks.sent.size(), 1u) << c.username;
        const Sent& s = checks.sent[0];
        EXPECT_EQ(s.kind, "response");
        EXPECT_EQ(s.ipv4, Ip("127.0.0.5"));
        EXPECT_EQ(s.port, 5555);
        CMessageSTUN m;
        ASSERT_TRUE(ParseMessageSTUN(s.bytes.data(), static_cast<int>(s.bytes.size()), m));
        EXPECT_EQ(0, std::memcmp(m.transaction, kTransaction, sizeof kTransaction));
        if (c.success) {
            EXPECT_EQ(m.type, kBindingSuccessSTUN);
            EXPECT_EQ(m.xorMapped.ipv4, Ip("127.0.0.5"));
            EXPECT_EQ(m.xorMapped.port, 5555);
            EXPECT_TRUE(VerifyIntegritySTUN(s.bytes.data(), static_cast<int>(s.bytes.size()), m,
                                            "local-password-local-password-32", 32));
        } else {
            // Each refused row gets the same 500, so the reply does not tell a bad name from a bad
            // password.
            EXPECT_EQ(m.type, kBindingErrorSTUN) << c.username << " " << c.password;
            EXPECT_EQ(m.errorClass * 100 + m.errorNumber, 500);
            EXPECT_EQ(m.errorReason, "Server Error");
        }
    }
    // Answering a request never selects an address, not even a valid request. Only a success
    // response to one of our own requests does that.
    EXPECT_TRUE(checks.completed.empty());
}

TEST_F(StunChecks, SelectionNeedsAVerifiedSuccessToAnOutstandingRequest) {
    const Bytes request = checks.sent[0].bytes;
    // A success to a transaction we never sent.
    Bytes stranger = Success(request);
    // Byte 8 is the first byte of the transaction id, after two bytes of type, two of length and
    // four of cookie.
    stranger[8] ^= 0xFF;
    checks.OnMessageSTUN(stranger.data(), static_cast<int>(stranger.size()), Ip("127.0.0.1"), 4000);
    // The right transaction, keyed with the wrong password.
    const Bytes forged = Success(request, "not-the-service-password");
    checks.OnMessageSTUN(forged.data(), static_cast<int>(forged.size()), Ip("127.0.0.1"), 4000);
    EXPECT_TRUE(checks.completed.empty());
    // Zero is the address reported while nothing is selected.
    EXPECT_EQ(checks.GetSelectedAddressSTUN(), 0u);

    const Bytes good = Success(request);
    // The request was taken from the first candidate's entry, yet the answer comes from the
    // second. Both were sent the same transaction, so it counts, and the source of the answer is
    // what gets selected.
    checks.OnMessageSTUN(good.data(), static_cast<int>(good.size()), Ip("127.0.0.2"), 4002);
    ASSERT_EQ(checks.completed.size(), 1u);
    EXPECT_EQ(checks.completed[0], std::make_pair(Ip("127.0.0.2"), 4002));
    EXPECT_EQ(checks.GetSelectedAddressSTUN(), Ip("127.0.0.2"));
    EXPECT_EQ(checks.GetSelectedPortSTUN(), 4002);

    // Later successes from another address, or another port of the same address, change
    // nothing; the chosen one repeats the selection.
    checks.OnMessageSTUN(good.data(), static_cast<int>(good.size()), Ip("127.0.0.1"), 4000);
    checks.OnMessageSTUN(good.data(), static_cast<int>(good.size()), Ip("127.0.0.2"), 4003);
    EXPECT_EQ(checks.completed.size(), 1u);
    // The same response is accepted again, so a transaction stays valid after its first match.
    // Whoever handles OnCompletedSTUN must expect repeated calls for the same address.
    checks.OnMessageSTUN(good.data(), static_cast<int>(good.size()), Ip("127.0.0.2"), 4002);
    EXPECT_EQ(checks.completed.size(), 2u);
    EXPECT_EQ(checks.GetSelectedPortSTUN(), 4002);

    // Requests from elsewhere are no longer answered either.
    checks.sent.clear();
    // A valid request, the kind that got a success in the previous test, so its source address is
    // the only reason for the silence.
    const Bytes serviceRequest = ServiceRequest("cdef0123:srvu", "local-password-local-password-32");
    checks.OnMessageSTUN(serviceRequest.data(), static_cast<int>(serviceRequest.size()), Ip("127.0.0.1"),
                         4000);
    EXPECT_TRUE(checks.sent.empty());

    // Rounds now go to the selected address only.
    checks.SendRoundSTUN();
    ASSERT_EQ(checks.sent.size(), 1u);
    EXPECT_EQ(checks.sent[0].kind, "selected");
    EXPECT_EQ(checks.sent[0].ipv4, Ip("127.0.0.2"));
    EXPECT_EQ(checks.sent[0].port, 4002);
}

TEST_F(StunChecks, StopForgetsEverything) {
    // Built before the stop from a request that was really sent. It would have completed the
    // checks a moment earlier, so its refusal shows that the stop dropped the transaction.
    const Bytes good = Success(checks.sent[0].bytes);
    checks.StopChecksSTUN();
    checks.OnMessageSTUN(good.data(), static_cast<int>(good.size()), Ip("127.0.0.1"), 4000);
    EXPECT_TRUE(checks.completed.empty());
    checks.sent.clear();
    checks.SendRoundSTUN();
    EXPECT_TRUE(checks.sent.empty());
    EXPECT_FALSE(checks.IsRunningSTUN());
    // With nothing selected the port reads -1, while the address reads 0.
    EXPECT_EQ(checks.GetSelectedPortSTUN(), -1);
}

TEST_F(StunChecks, ARestartKeepsOnlyItsOwnTransactions) {
    for (int i = 0; i < 3; ++i) checks.SendRoundSTUN();
    // Answers the latest round, the one most likely to be remembered by mistake. The restart below
    // uses the same names and password, so this reply would still verify, and only its transaction
    // id makes it stale.
    const Bytes old = Success(checks.sent.back().bytes);
    checks.StartChecksSTUN("srvu", "service-password-22chars", {"127.0.0.1"}, {"4000"});
    checks.OnMessageSTUN(old.data(), static_cast<int>(old.size()), Ip("127.0.0.1"), 4000);
    EXPECT_TRUE(checks.completed.empty());
    // The recorder's list is not emptied by a restart, so the last entry is the request that the
    // restart sent to its single candidate.
    const Bytes fresh = Success(checks.sent.back().bytes);
    checks.OnMessageSTUN(fresh.data(), static_cast<int>(fresh.size()), Ip("127.0.0.1"), 4000);
    EXPECT_EQ(checks.completed.size(), 1u);
}

}  // namespace
