// Our STUN messages against aioice's codec (python3-aioice under /usr/bin/python3): it
// verifies our MESSAGE-INTEGRITY and FINGERPRINT, we verify its, and the checks component
// answers and selects on what aioice builds.

#include "webrtc/stun_checks.h"
#include "webrtc/stun_message.h"

#include "tests/interop/python_lines.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KezWebSTUN;
using Bytes = std::vector<uint8_t>;

// Exchanges STUN messages with a Python script in three steps: it judges messages we built, we
// parse and answer messages it built, and it judges published samples. Each script run takes a
// list of commands and gives one result line per command, in the same order. In the second test
// our check has to be sent before the script runs, because the script's response must carry that
// check's transaction id.
constexpr char kScript[] = "tests/interop/stun_aioice.py";

// The result is in network byte order, as inet_pton stores it, and goes unconverted into the STUN
// calls and the comparison with the completed pair.
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class StunAioice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!interop::PythonCanImport("aioice"))
            FAIL() << "python3-aioice is missing: /usr/bin/python3 cannot import aioice (scripts/bootstrap "
                      "installs python3-aiortc)";
    }
};

// All three kinds of outgoing message go into one list without their destination, so a test has to
// clear it before it counts what a single step sent.
class Checks : public CKezLibSTUN {
  public:
    std::vector<Bytes> sent;
    std::vector<std::pair<uint32_t, int>> completed;

  protected:
    void OnSendRequestSelectedSTUN(const uint8_t* d, int n, uint32_t, int) override {
        sent.emplace_back(d, d + n);
    }
    void OnSendRequestCandidateSTUN(const uint8_t* d, int n, const char*, int) override {
        sent.emplace_back(d, d + n);
    }
    void OnSendResponseSTUN(const uint8_t* d, int n, uint32_t, int) override { sent.emplace_back(d, d + n); }
    void OnCompletedSTUN(uint32_t ipv4, int port) override { completed.emplace_back(ipv4, port); }
    void OnFailedSTUN(const char*) override {}
};

TEST_F(StunAioice, AioiceVerifiesWhatWeBuild) {
    const uint8_t tid[kTransactionBytesSTUN] = {0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0xbc};
    uint8_t request[kMaxBuiltSTUN], success[kMaxBuiltSTUN], odd[kMaxBuiltSTUN];
    // The username becomes "aioiceUfrag:0a1b2c3d", 20 characters and so without padding; "ab:cdef"
    // below has 7 and needs one byte of it.
    const int nr = BuildRequestSTUN(request, tid, "aioiceUfrag", "0a1b2c3d", "aioice-password-of-22");
    const int ns = BuildSuccessSTUN(success, tid, Ip("127.0.0.1"), 40000, "0123456789abcdef0123456789abcdef");
    // A USERNAME whose length is no multiple of 4 exercises the padding.
    const int no = BuildRequestSTUN(odd, tid, "ab", "cdef", "pw");
    const auto out =
        interop::RunPythonLines(kScript, "",
                                {"verify " + interop::Hex(request, nr) + " aioice-password-of-22",
                                 "verify " + interop::Hex(success, ns) + " 0123456789abcdef0123456789abcdef",
                                 "verify " + interop::Hex(odd, no) + " pw",
                                 "verify " + interop::Hex(request, nr) + " not-the-password"});
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], "ok REQUEST aioiceUfrag:0a1b2c3d 1 -");
    EXPECT_EQ(out[1], "ok RESPONSE - 0 127.0.0.1:40000");
    EXPECT_EQ(out[2], "ok REQUEST ab:cdef 1 -");
    // The same request that passed as out[0] must fail under another password, which shows that
    // the script really checks the integrity value. Only the start of the line is compared, as the
    // reason after FAIL may vary.
    EXPECT_EQ(out[3].rfind("FAIL", 0), 0u) << out[3];
}

TEST_F(StunAioice, WeAnswerAndSelectOnWhatAioiceBuilds) {
    Checks checks;
    checks.SetLocalCredentialsSTUN("0a1b2c3d", "0123456789abcdef0123456789abcdef");
    checks.StartChecksSTUN("aioiceUfrag", "aioice-password-of-22", {"127.0.0.1"}, {"5000"});
    // Starting the checks with one candidate must send exactly one request at once, without
    // waiting for a timer or an incoming message.
    ASSERT_EQ(checks.sent.size(), 1u);
    CMessageSTUN ours;
    ASSERT_TRUE(ParseMessageSTUN(checks.sent[0].data(), static_cast<int>(checks.sent[0].size()), ours));
    // A STUN response is matched to its request by this id, so the script has to put the id of our
    // real check into the response it builds.
    const std::string tid = interop::Hex(ours.transaction, sizeof ours.transaction);

    const auto out =
        interop::RunPythonLines(kScript, "",
                                {// aioice's check to us: USERNAME ours:theirs, keyed with our password
                                 "request 0a1b2c3d aioiceUfrag 0123456789abcdef0123456789abcdef",
                                 // its answer to our check, keyed with its password
                                 "response " + tid + " 127.0.0.1 40000 aioice-password-of-22"});
    ASSERT_EQ(out.size(), 2u);
    const Bytes theirRequest = interop::Unhex(out[0]);
    const Bytes theirResponse = interop::Unhex(out[1]);

    CMessageSTUN m;
    ASSERT_TRUE(ParseMessageSTUN(theirRequest.data(), static_cast<int>(theirRequest.size()), m));
    EXPECT_TRUE(VerifyFingerprintSTUN(theirRequest.data(), static_cast<int>(theirRequest.size()), m));
    // The integrity key for a request is the password of the side that receives it, here our own;
    // 32 is its length.
    EXPECT_TRUE(VerifyIntegritySTUN(theirRequest.data(), static_cast<int>(theirRequest.size()), m,
                                    "0123456789abcdef0123456789abcdef", 32));
    // Drops our first check, so that the count below sees only what the incoming request causes:
    // one message, the success response.
    checks.sent.clear();
    checks.OnMessageSTUN(theirRequest.data(), static_cast<int>(theirRequest.size()), Ip("127.0.0.1"), 5000);
    ASSERT_EQ(checks.sent.size(), 1u);
    CMessageSTUN answer;
    ASSERT_TRUE(ParseMessageSTUN(checks.sent[0].data(), static_cast<int>(checks.sent[0].size()), answer));
    EXPECT_EQ(answer.type, kBindingSuccessSTUN);

    checks.OnMessageSTUN(theirResponse.data(), static_cast<int>(theirResponse.size()), Ip("127.0.0.1"), 5000);
    ASSERT_EQ(checks.completed.size(), 1u);
    // The expected port is 5000, where the response came from, and not the 40000 it carries as our
    // mapped address. The list is not cleared after the request above, so a pair completed at that
    // point would make the count 2.
    EXPECT_EQ(checks.completed[0], std::make_pair(Ip("127.0.0.1"), 5000));
}

// None of our STUN code runs here. The samples test the script itself, so that its "ok" in the
// first test carries weight; the 9-character username in the request also takes it through the
// padding.
TEST_F(StunAioice, TheRfc5769VectorsVerifyThereToo) {
    const std::string request =
        "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
        "002400046e0001ff80290008932ff9b151263b36000600096576746a3a6836765920202000080014"
        "9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf";
    const std::string response =
        "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f722000200008"
        "0001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d780280004c07d4c96";
    const auto out = interop::RunPythonLines(
        kScript, "",
        {"verify " + request + " VOkJxbRl1RmTxUk/WvJxBt", "verify " + response + " VOkJxbRl1RmTxUk/WvJxBt"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "ok REQUEST evtj:h6vY 0 -");
    EXPECT_EQ(out[1], "ok RESPONSE - 0 192.0.2.1:32853");
}

}  // namespace
