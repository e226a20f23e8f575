// Chat relays through the whole layer over the core's own server object, against sipp:
// what a sender on the wire hears for each way the host answers a held MESSAGE, and for
// each outcome of a forward through a line to a sipp far end.

#include <sys/wait.h>

#include <algorithm>
#include <string>

#include "sip/layer/layer_codes.h"
#include "sip/layer/server_features.h"
#include "tests/sipcore/sipp_scenarios.h"
#include "tests/siplayer/pbx_sipp_fixture.h"

namespace siplayertest {
namespace {

using namespace std::chrono_literals;

// A sender of one MESSAGE carrying `text`, that expects the final `status` (after any
// provisional answer).
std::string SenderScenario(const std::string& text, int status) {
    sipcoretest::SippRequestParts parts;
    parts.to = "To: <sip:agent@[remote_ip]:[remote_port]>";
    parts.type = "text/plain";
    parts.body = text;
    return sipcoretest::SippScenario("chat sender", sipcoretest::SippSend("MESSAGE", 1, parts) +
                                                        "  <recv response=\"100\" optional=\"true\"/>\n"
                                                        "  <recv response=\"" +
                                                        std::to_string(status) + "\" timeout=\"60000\"/>\n");
}

// A far end that takes the forwarded MESSAGE and answers it with `status`, or (0) never
// answers it.
std::string FarEndScenario(int status) {
    std::string steps = "  <recv request=\"MESSAGE\" timeout=\"60000\"/>\n";
    if (status == 0) {
        // Its resends are taken in silence until the server gives up.
        steps += "  <pause milliseconds=\"60000\"/>\n";
    } else {
        steps += sipcoretest::SippAnswerLast(status, "Busy Here", "", "[pid]far[call_number]");
    }
    return sipcoretest::SippScenario("chat far end", steps);
}

class ChatSippTest : public PbxSippFixture {
  protected:
    void TearDown() override {
        SetChatHoldTimeoutSIP(std::chrono::seconds(30));
        PbxSippFixture::TearDown();
    }
    // The id of the held message carrying `text` (no text is the start of another),
    // reported to the host once; -1 else.
    int32_t Held(const std::string& text) {
        int32_t id = -1;
        std::size_t seen = 0;
        for (const auto& e : pbx_->Named("ChatMessageText"))
            if (e.find("," + text) != std::string::npos) {
                id = std::stoi(e.substr(std::string("ChatMessageText(").size()));
                ++seen;
            }
        return seen == 1 ? id : -1;
    }
};

TEST_F(ChatSippTest, TheSenderHearsHowTheHostOrTheForwardAnsweredItsMessage) {
    // The sweep of messages the host leaves unanswered, soon enough for a test; the
    // others are answered well before it.
    SetChatHoldTimeoutSIP(10s);
    const int silentPort = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
    const int busyPort = interop::FreeLoopbackPortOutsideEphemeral(SOCK_DGRAM);
    ASSERT_TRUE(
        pbx_->AddLine("silent", 0, "Agent", "agent", "", "", "127.0.0.1", "127.0.0.1", silentPort, ""));
    ASSERT_TRUE(pbx_->AddLine("busy", 0, "Agent", "agent", "", "", "127.0.0.1", "127.0.0.1", busyPort, ""));
    auto silent = StartSipp("far_silent", FarEndScenario(0), silentPort);
    auto busy = StartSipp("far_busy", FarEndScenario(486), busyPort);
    ASSERT_TRUE(silent->Started() && busy->Started());

    enum class Answer { kAccept, kReject, kForwardSilent, kForwardBusy, kNone };
    struct Case {
        const char* text;
        Answer answer;
        int status;  // what the sender hears
        std::unique_ptr<interop::ChildProcess> sender{};
        int32_t id = -1;
    } cases[] = {
        {"accepted", Answer::kAccept, 202},         {"declined", Answer::kReject, 603},
        {"to-silent", Answer::kForwardSilent, 408}, {"to-busy", Answer::kForwardBusy, 486},
        {"unanswered", Answer::kNone, 480},
    };
    for (auto& c : cases) {
        // Resent until answered, however long the forward takes to fail.
        c.sender = StartSipp(std::string("sender_") + c.text, SenderScenario(c.text, c.status),
                             interop::FreeLoopbackPort(SOCK_DGRAM), -1, {"-max_non_invite_retrans", "40"});
        ASSERT_TRUE(c.sender->Started());
    }
    // Each is held and reported once, however often its sender resent it meanwhile.
    ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(std::begin(cases), std::end(cases),
                           [&](const Case& c) { return Held(c.text) != -1; });
    })) << "not every MESSAGE was reported once";
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        c.id = Held(c.text);
        switch (c.answer) {
            case Answer::kAccept:
                EXPECT_TRUE(pbx_->AcceptChatMessage(c.id, -1, ""));
                break;
            case Answer::kReject:
                pbx_->LayerThread()->RejectChatMessage(c.id, 603, "Decline");
                break;
            case Answer::kForwardSilent:
                EXPECT_TRUE(pbx_->AcceptChatMessage(c.id, kPeerLineSIP, "silent"));
                break;
            case Answer::kForwardBusy:
                EXPECT_TRUE(pbx_->AcceptChatMessage(c.id, kPeerLineSIP, "busy"));
                break;
            case Answer::kNone:
                break;
        }
    }
    // Every sender ends with the status it expects: the silent far end's forward is given
    // up on a little over 20 s after it was sent.
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        int status = -1;
        ASSERT_TRUE(PumpUntil([&] { return c.sender->WaitExit(0, &status); }, 90s))
            << "sender did not finish";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << interop::FileText(File(std::string("sender_") + c.text + ".msg")).substr(0, 4000);
        // Answered for good: the host cannot answer it again.
        EXPECT_FALSE(pbx_->AcceptChatMessage(c.id, -1, ""));
    }
    // The far ends got the forwarded text; the silent one's forward timed out for the host.
    EXPECT_NE(interop::FileText(File("far_busy.msg")).find("to-busy"), std::string::npos);
    EXPECT_NE(interop::FileText(File("far_silent.msg")).find("to-silent"), std::string::npos);
    ASSERT_TRUE(PumpUntil([&] { return !pbx_->Named("ChatMessageTimeout").empty(); }, 10s));
    EXPECT_EQ(pbx_->Named("ChatMessageTimeout").size(), 1u);
    EXPECT_EQ(pbx_->Named("ChatMessageFailed").size(), 1u);
    int status = -1;
    EXPECT_TRUE(busy->WaitExit(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << busy->Output();
}

}  // namespace
}  // namespace siplayertest
