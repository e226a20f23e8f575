// Chat relays through the whole layer, from a pumping host thread, over the core's
// recording double: held messages and their answers, forwards and their outcomes, the
// sweep of messages the host leaves unanswered, and received and sent ids that coincide.

#include <algorithm>

#include "sip/layer/chat_relay.h"
#include "sip/layer/layer_codes.h"
#include "tests/siplayer/pbx_double_fixture.h"

namespace siplayertest {
namespace {

constexpr int32_t kCoreUser = 1;         // a local user, as the core names the sender
constexpr int32_t kUser = kPeerUserSIP;  // a local user, as the host names a target

class ChatTest : public PbxDoubleFixture {
  protected:
    void ReceiveText(int32_t id, const char* text = "hello") {
        Raise([&](CServerDispatcherSIP& d) {
            d.OnChatMessageReceived(id, 102, kCoreUser, -1, "alice", "fu", "tu", "<f>", "<t>", text,
                                    "127.0.0.1", 5062);
        });
    }
    uint32_t Held() {
        return OnLayer([](CSIPLayerExMain&) { return CountReceivedChatRelays(); });
    }
    uint32_t Sent() {
        return OnLayer([](CSIPLayerExMain&) { return CountSentChatRelays(); });
    }
};

TEST_F(ChatTest, AHeldMessageIsReportedOnceAndAnsweredAsTheHostSays) {
    struct Case {
        const char* what;
        std::function<bool(CKezServerLibPBX&)> answer;
        const char* op;
        const char* args;
    } cases[] = {
        {"accepted without a target", [](auto& p) { return p.AcceptChatMessage(80, -1, ""); },
         "AcceptChatMessage", "[80]"},
        {"rejected",
         [](auto& p) {
             p.LayerThread()->RejectChatMessage(80, 603, "Decline");
             return true;
         },
         "RejectChatMessage", R"([80,603,"Decline"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pbx_->events.clear();
        script_->Clear();
        ReceiveText(80);
        ReceiveText(80);  // the same id again is the same message
        EXPECT_EQ(pbx_->events,
                  std::vector<std::string>{"ChatMessageText(80,fu,tu,hello,0,alice,127.0.0.1,5062)"});
        EXPECT_EQ(Held(), 1u);
        EXPECT_TRUE(c.answer(*pbx_));
        Pump();
        EXPECT_EQ(OpArgs(c.op), std::vector<std::string>{c.args});
        EXPECT_EQ(Held(), 0u);
        // Gone for the host: a second answer fails.
        EXPECT_FALSE(pbx_->AcceptChatMessage(80, -1, ""));
    }
}

TEST_F(ChatTest, AForwardsOutcomeAnswersTheHeldMessage) {
    struct Case {
        const char* what;
        int32_t kind;
        int32_t status;
        const char* reason;
        const char* op;
        const char* args;
    } cases[] = {
        {"delivered", 100, 200, "OK", "AcceptChatMessage", "[81]"},
        {"refused by the far side", 101, 486, "Busy Here", "RejectChatMessage", R"([81,486,"Busy Here"])"},
        {"far side silent", 103, 408, "", "RejectChatMessage", R"([81,408,"Request Timeout"])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        script_->Clear();
        ReceiveText(81);
        script_->Push("SendChatMessageUser", ArgOf(int32_t{5}));
        ASSERT_TRUE(pbx_->AcceptChatMessage(81, kUser, "bob"));
        EXPECT_EQ(script_->OpsNamed("SendChatMessageUser").size(), 1u);
        EXPECT_TRUE(OpArgs(c.op).empty());  // nothing answered before the outcome
        Raise([&](CServerDispatcherSIP& d) {
            d.OnChatMessageResult(5, c.kind, 102, c.status, c.reason, "hello");
        });
        EXPECT_EQ(OpArgs(c.op), std::vector<std::string>{c.args});
        EXPECT_EQ(Held(), 0u);
        EXPECT_EQ(Sent(), 0u);
    }
}

TEST_F(ChatTest, ReceivedAndSentIdsThatCoincideNeverCross) {
    ReceiveText(80);
    script_->Push("SendChatMessageUser", ArgOf(int32_t{80}));
    ASSERT_EQ(pbx_->SendChatMessageText("me", "you", "hi", kUser, "bob"), 80);
    pbx_->events.clear();
    Raise([](CServerDispatcherSIP& d) { d.OnChatMessageResult(80, 100, 102, 200, "OK", "hi"); });
    EXPECT_EQ(pbx_->events, std::vector<std::string>{"ChatMessageSuccess(80)"});
    // The held message with the same number is still the host's to answer.
    EXPECT_TRUE(OpArgs("AcceptChatMessage").empty());
    EXPECT_TRUE(OpArgs("RejectChatMessage").empty());
    EXPECT_EQ(Held(), 1u);
    EXPECT_EQ(Sent(), 0u);
    // And a second received message with the id of a pending send is reported.
    script_->Push("SendChatMessageUser", ArgOf(int32_t{82}));
    ASSERT_EQ(pbx_->SendChatMessageText("me", "you", "hi", kUser, "bob"), 82);
    pbx_->events.clear();
    ReceiveText(82, "second");
    EXPECT_EQ(pbx_->events,
              std::vector<std::string>{"ChatMessageText(82,fu,tu,second,0,alice,127.0.0.1,5062)"});
    EXPECT_EQ(Held(), 2u);
    EXPECT_EQ(Sent(), 1u);
}

TEST_F(ChatTest, ATargetOfNoKnownTypeIsRefusedAndLeavesNoRelay) {
    EXPECT_EQ(pbx_->SendChatMessageText("me", "you", "hi", 2, "bob"), -1);
    EXPECT_EQ(Sent(), 0u);
    ReceiveText(83);
    EXPECT_FALSE(pbx_->AcceptChatMessage(83, 2, "bob"));
    EXPECT_TRUE(script_->OpsNamed("SendChatMessageUser").empty());
    EXPECT_TRUE(script_->OpsNamed("SendChatMessageLine").empty());
    EXPECT_EQ(Sent(), 0u);
}

TEST_F(ChatTest, MessagesTheHostLeavesUnansweredAreRejectedAndFreed) {
    SetChatHoldTimeoutSIP(30ms);
    ReceiveText(90);
    Raise([](CServerDispatcherSIP& d) {
        d.OnChatMessageReceived(91, 100, kCoreUser, -1, "alice", "fu", "tu", "<f>", "<t>", "", "127.0.0.1",
                                5062);
    });
    EXPECT_EQ(Held(), 2u);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (Held() != 0 && std::chrono::steady_clock::now() < until) {
        Pump();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(Held(), 0u);
    auto rejected = OpArgs("RejectChatMessage");
    std::sort(rejected.begin(), rejected.end());
    EXPECT_EQ(rejected, (std::vector<std::string>{R"([90,480,"Temporarily Unavailable"])",
                                                  R"([91,480,"Temporarily Unavailable"])"}));
}

}  // namespace
}  // namespace siplayertest
