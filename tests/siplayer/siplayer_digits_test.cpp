// DTMF collection through the whole layer over the core's recording double: digits at
// once without a time-out, a burst reported after a quiet interval, a long stream
// reported in pieces at the cap, and buffers dropped when detection ends.

#include "sip/layer/digit_dtmf.h"
#include "sip/layer/layer_codes.h"
#include "tests/siplayer/pbx_double_fixture.h"

namespace siplayertest {
namespace {

constexpr int32_t kCall = 7;
constexpr int32_t kRfc2833 = 0;

class DigitsTest : public PbxDoubleFixture {
  protected:
    void SetUp() override {
        PbxDoubleFixture::SetUp();
        session_ = IncomingCall(kCall);
        ASSERT_NE(session_, -1);
        pbx_->events.clear();
    }
    void TearDown() override {
        SetDigitCapDTMF(kDefaultDigitCapDTMF);
        PbxDoubleFixture::TearDown();
    }
    void Digits(std::initializer_list<int32_t> digits) {
        Raise([&](CServerDispatcherSIP& d) {
            for (int32_t digit : digits) d.OnDetectedDigitDTMF(kCall, digit, kRfc2833, 1);
        });
    }
    std::string Reported(const char* digits) const {
        return "DetectedDigitDTMF(" + std::to_string(session_) + ",0," + digits + ",0)";
    }
    uint32_t Buffers() {
        return OnLayer([](CSIPLayerExMain& m) { return m.DigitDTMF()->BufferCount(); });
    }
    int32_t session_ = -1;
};

TEST_F(DigitsTest, WithoutATimeOutEachDigitIsReportedAtOnce) {
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, -1, kRfc2833, true, -1));
    Digits({1, 10, 11});
    EXPECT_EQ(pbx_->events, (std::vector<std::string>{Reported("1"), Reported("*"), Reported("#")}));
    EXPECT_EQ(Buffers(), 0u);
}

TEST_F(DigitsTest, ABurstIsReportedAfterAWholeIntervalWithoutADigit) {
    // A time-out under the floor collects for half a second.
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, -1, kRfc2833, true, 10));
    Digits({1, 2, 3});
    EXPECT_TRUE(pbx_->events.empty());
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pbx_->events.empty() && std::chrono::steady_clock::now() < until) {
        Pump();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(pbx_->events, std::vector<std::string>{Reported("123")});
    EXPECT_EQ(Buffers(), 0u);
}

TEST_F(DigitsTest, ALongStreamIsReportedInPiecesAtTheCap) {
    SetDigitCapDTMF(4);
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, -1, kRfc2833, true, 60000));
    Digits({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(pbx_->events, (std::vector<std::string>{Reported("0123"), Reported("4567")}));
    EXPECT_EQ(Buffers(), 1u);  // "89" waits for its interval
    // Ending detection drops what waits, unreported.
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, -1, -1, false, 0));
    Pump();
    EXPECT_EQ(Buffers(), 0u);
    EXPECT_EQ(pbx_->events.size(), 2u);
}

TEST_F(DigitsTest, DigitsOutsideTheTableAreIgnored) {
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, -1, kRfc2833, true, -1));
    Digits({-1, 17, 1000});
    EXPECT_TRUE(pbx_->events.empty());
}

TEST_F(DigitsTest, WithDetectionOffADigitPassesToTheOtherLegOnly) {
    // A second leg dialled to bob by accepting the call with a target: core call 8.
    constexpr int32_t kSecond = 8;
    script_->Push("DialUser", ArgOf(kSecond));
    ASSERT_TRUE(
        pbx_->AcceptCallSession(session_, "Alice", "alice-id", "200", kPeerUserSIP, "bob", 30, "pipe-2"));
    Pump();
    struct Case {
        const char* what;
        int32_t from;  // the core call the digit arrives on
        int32_t digit;
        int32_t type;
        const char* sent;  // SendDigitDTMF's arguments at the core: type, call, digit
    } cases[] = {
        {"first leg to the second", kCall, 5, kRfc2833, "[0,8,5]"},
        {"second leg to the first", kSecond, 11, 1, "[1,7,11]"},
        // Detected in-band, sent in-band: the sending types number in-band tones 1.
        {"an in-band letter digit", kCall, 15, 2, "[1,8,15]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_->Clear();
        pbx_->events.clear();
        Raise([&](CServerDispatcherSIP& d) { d.OnDetectedDigitDTMF(c.from, c.digit, c.type, 0); });
        EXPECT_EQ(OpArgs("SendDigitDTMF"), std::vector<std::string>{c.sent});
        EXPECT_TRUE(pbx_->Named("DetectedDigitDTMF").empty());
    }
    // Once detection is on for the first leg, its digits are the host's and go nowhere else.
    ASSERT_TRUE(pbx_->DetectDigitDTMF(session_, 0, kRfc2833, true, -1));
    script_->Clear();
    pbx_->events.clear();
    Digits({4});
    EXPECT_EQ(pbx_->events, std::vector<std::string>{Reported("4")});
    EXPECT_TRUE(OpArgs("SendDigitDTMF").empty());
}

}  // namespace
}  // namespace siplayertest
