// The harness program over the recording double (--server double): every operation through its control
// socket, every callback as a JSON line naming the owner thread, the policy's reactions
// as the double sees them; and the policy's echo pipe in process.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/net/loop_thread.h"
#include "tests/sipcore/callback_rows.h"
#include "tests/sipcore/expected_ops.h"
#include "tests/sipcore/harness_client.h"
#include "tests/sipcore/sip_core_fixture.h"
#include "tests/sipcore/testkit/harness_policy.h"

namespace sipcoretest {
namespace {

using Doc = rapidjson::Document;

// Both sides of a comparison go through this one function, so values are compared as text and
// differences in the spacing of the source JSON do not count.
std::string Json(const rapidjson::Value& v) {
    return HarnessClient::Text(v);
}

// gtest builds a new fixture object for each test, so each test talks to a harness of its own:
// policy, scripted results and recorded operations do not carry over. Tests take a mark with
// OpCount, send requests with Ok, then read what the double recorded from that mark on with
// OpsSince or WaitOp.
class HarnessTest : public ::testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, but TearDown still runs and
    // prints the harness log and output.
    void SetUp() override { ASSERT_TRUE(harness_.Started()) << harness_.Error(); }
    void TearDown() override {
        if (HasFailure())
            std::cout << "harness log:\n" << harness_.Log() << "\nharness output:\n" << harness_.Output();
    }
    // Sends one request and expects "ok":true. The check is not fatal and the reply is returned
    // either way, so a caller that goes on after a failure has to check for a member before it
    // indexes it.
    Doc Ok(const std::string& request) {
        Doc reply = harness_.Request(request);
        EXPECT_TRUE(reply.IsObject() && reply.HasMember("ok") && reply["ok"].GetBool())
            << request << " -> " << (reply.IsObject() ? Json(reply) : "no reply");
        return reply;
    }
    // The operations the double saw from the `since`-th on.
    std::vector<Reached> OpsSince(std::size_t since) {
        // The hook takes a start index into the double's list, so a count taken earlier works as a
        // mark: with 5 operations recorded, since=5 returns just those that come later.
        Doc reply = Ok(R"({"hook":"ops","since":)" + std::to_string(since) + "}");
        std::vector<Reached> ops;
        if (!reply.IsObject() || !reply.HasMember("result")) return ops;
        for (const auto& op : reply["result"].GetArray()) {
            // Requests arrive on the owner thread, yet each operation has to be recorded on the
            // server thread; this checks the hand-over for all tests that read operations.
            EXPECT_STREQ(op["thread"].GetString(), kServerThread);
            ops.push_back({op["op"].GetString(), ArgsFromJson(op["args"])});
        }
        return ops;
    }
    // Fetches the whole list to count it. Take the mark before the step under test, otherwise
    // WaitOp can miss an operation that was already recorded.
    std::size_t OpCount() { return OpsSince(0).size(); }
    // Waits until the double has seen `op`, from the `since`-th operation on.
    bool WaitOp(const std::string& op, std::size_t since, Reached* found = nullptr) {
        // 2000 rounds with 5 ms of sleep give at least 10 seconds, plus the time of the requests.
        // Each round reads again from the same mark, so the first match after it wins.
        for (int i = 0; i < 2000; ++i) {
            for (const auto& r : OpsSince(since))
                if (r.op == op) {
                    // Copied, because the list being searched is gone once the function returns.
                    if (found) *found = r;
                    return true;
                }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // The double has to be asked for: without --server the harness runs the core's own server
    // object.
    HarnessClient harness_{{"--server", "double"}};
};

// The harness prints this line after its control port is open. The media kind is printed with the
// double as well, since main writes it whatever server was chosen.
TEST_F(HarnessTest, TheReadyLineSaysWhatRuns) {
    const auto& ready = harness_.ReadyLine();
    EXPECT_STREQ(ready["server"].GetString(), "double");
    EXPECT_STREQ(ready["media"].GetString(), "fake");
    Doc info = Ok(R"({"hook":"info"})");
    EXPECT_STREQ(info["result"]["owner_thread"].GetString(), kOwnerThread);
}

// Walks the table of facade operations, so an operation added there is covered without a change
// here. Each one is sent with sample arguments, and what the double recorded is compared with what
// the expectation helper derives from the same arguments.
TEST_F(HarnessTest, EveryOperationTravelsThroughTheControlSocket) {
    Ok(R"({"op":"Initialize","args":[null]})");
    Doc doc;
    int index = 0;
    for (const auto& invoker : FacadeOperationsSIP()) {
        ++index;
        SCOPED_TRACE(invoker.name);
        Ok(R"({"op":"Initialize","args":[null]})");
        // The mark comes after Initialize, which is repeated for each operation; whatever that
        // call made the double record stays out of the comparison.
        const std::size_t before = OpCount();
        // The values are allocated from doc, so doc has to outlive them; that is why it is
        // declared outside the loop.
        const rapidjson::Value args = SampleArgs(invoker, index, doc.GetAllocator());
        Doc reply = Ok(R"({"id":)" + std::to_string(index) + R"(,"op":")" + invoker.name + R"(","args":)" +
                       Json(args) + "}");
        ASSERT_TRUE(reply.HasMember("last_error"));
        EXPECT_EQ(reply["id"].GetInt(), index);
        // For these operations only the reply is checked, not what reached the double.
        if (NotScripted(invoker.name)) continue;
        // What the double saw, exactly as when called in process.
        CallArgsSIP given;
        std::string error;
        ASSERT_TRUE(invoker.given(args, given, error)) << error;
        // One facade call need not be one server operation, so the expectation is a list and both
        // its length and its order are compared.
        const auto expected = ExpectedAtServer(invoker.name, given);
        // Read once, without polling: the operations have to be recorded by the time the reply
        // arrives.
        const auto seen = OpsSince(before);
        ASSERT_EQ(seen.size(), expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(seen[i].op, expected[i].op);
            EXPECT_EQ(ArgsText(seen[i].args), ArgsText(expected[i].args));
        }
    }
    // Failures come back with their code.
    Ok(R"({"hook":"script","op":"AddUser","result":false,"error":230})");
    // Ok still fits here: "ok" says that the operation was carried out, while result and
    // last_error tell how it ended, here false with the scripted 230.
    Doc failed = Ok(R"({"op":"AddUser","args":["a","b","c"]})");
    EXPECT_FALSE(failed["result"].GetBool());
    EXPECT_EQ(failed["last_error"].GetInt(), 230);
    Doc text = Ok(R"({"op":"GetUserCodecList","args":["a",null]})");
    EXPECT_TRUE(text["result"].GetBool());
    // Text that the operation hands back travels in outs, apart from its boolean result.
    EXPECT_EQ(text["outs"].Size(), 1u);
}

// Each row raises one relay on the server side and looks for the matching callback in the log. The
// preparatory call 7 is raised after the mark, so its line lies in the searched range too.
TEST_F(HarnessTest, EveryCallbackBecomesOneJsonLineNamingTheOwnerThread) {
    Ok(R"({"op":"Initialize","args":[null]})");
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.callback);
        const std::size_t from = harness_.LineCount();
        Ok(R"({"hook":"raise","event":"OnIncomingCallPeer","args":[7,-1,"alice"]})");
        Ok(R"({"hook":"raise","event":")" + std::string(row.relay) + R"(","args":)" + row.args + "}");
        // The row with index 12 starts one line later, to pass the line written by the preparatory
        // raise, which would otherwise match first.
        auto line = harness_.WaitCallback(row.callback, from + (row.index == 12 ? 1 : 0));
        ASSERT_NE(line, nullptr);
        EXPECT_EQ((*line)["index"].GetInt(), row.index);
        EXPECT_STREQ((*line)["thread"].GetString(), kOwnerThread);
        EXPECT_STREQ((*line)["kind"].GetString(), "callback");
        // Only their presence is checked, since the values differ from run to run.
        EXPECT_TRUE(line->HasMember("seq") && line->HasMember("mono_ns"));
        // Three cases: the row gives its own expected arguments where the callback's differ from
        // the raised ones, index 43 carries a binary block, and otherwise the raised arguments
        // must arrive unchanged.
        if (row.expected) {
            Doc expected;
            expected.Parse(row.expected);
            EXPECT_EQ(Json((*line)["args"]), Json(expected));
        } else if (row.index == 43) {
            EXPECT_EQ((*line)["args"][1]["size"].GetInt(), 8) << "a block is logged as its size and hash";
            EXPECT_TRUE((*line)["args"][1].HasMember("hash"));
        } else {
            // Parsed and written out again, so that spacing in the row's text cannot cause a
            // mismatch.
            Doc raised;
            raised.Parse(row.args);
            EXPECT_EQ(Json((*line)["args"]), Json(raised));
        }
    }
}

// One harness gets several policies in turn. Each step takes a mark, raises an event and waits for
// the operation the policy answers with; the marks keep a step from matching an answer to an
// earlier one.
TEST_F(HarnessTest, ThePolicyAnswersEventsAndCanChangeWhileItRuns) {
    Ok(R"({"op":"Initialize","args":[null]})");
    Ok(R"({"policy":{"registrations":{"action":"auth","users":{"bob":{"action":"accept","alias":"bobby"}}},
        "calls":{"action":"accept","codecs":"8","timing":327685,"media":"echo"},
        "hangups":{"after_ms":30},
        "chats":{"action":"reject","status":488,"reason":"Not Here"},
        "subscriptions":{"action":"respond","status":202,"reason":"Accepted"},
        "transfers":{"action":"accept"}}})");
    Reached r;
    std::size_t since = OpCount();

    Ok(R"({"hook":"raise","event":"OnRegisterUser","args":["alice","d","UA","10.0.0.2",5062,31]})");
    ASSERT_TRUE(WaitOp("AuthRegister", since, &r));
    // alice has no entry under users, so the section's own action, auth, applies. The answer
    // carries only 31, the last argument of the event.
    EXPECT_EQ(ArgsText(r.args), "[31]");
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnRegisterUser","args":["bob","d","UA","10.0.0.3",5062,32]})");
    ASSERT_TRUE(WaitOp("AcceptRegister", since));
    auto ops = OpsSince(since);
    ASSERT_GE(ops.size(), 2u);
    // bob's entry overrides the section's action. The alias has to be attached before the
    // registration is accepted, so waiting for AcceptRegister guarantees that both operations are
    // in the list.
    EXPECT_EQ(ops[0].op, "AttachRegister");
    EXPECT_EQ(ArgsText(ops[0].args), R"([32,"bobby"])");

    // An incoming call: accepted with the policy's codecs and timing and an echo pipe,
    // then closed 30 ms after it connected.
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnIncomingCallPeer","args":[7,-1,"alice"]})");
    Ok(R"({"hook":"raise","event":"OnIncomingCallUser","args":[7,"alice","A","alice","101","F","T","UA","10.0.0.2",5062,0,"85"]})");
    ASSERT_TRUE(WaitOp("AcceptCall", since, &r));
    ASSERT_EQ(r.args.size(), 4u);
    // The event offers "85" but the policy names "8", and the policy wins; the timing is passed on
    // as given.
    EXPECT_EQ(ArgsText({r.args[0], r.args[1], r.args[2]}), R"([7,"8",327685])");
    EXPECT_EQ(r.args[3].text.rfind("harness-", 0), 0u) << "a pipe the harness serves";
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnIncomingCallConnected","args":[7]})");
    // Checks that the close follows the connect, not how long it took: WaitOp would also accept a
    // late one.
    ASSERT_TRUE(WaitOp("CloseCall", since, &r));
    EXPECT_EQ(ArgsText(r.args), "[7]");

    // One mark serves the next three events, because each is answered by an operation of a
    // different name.
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnChatMessageReceived","args":[23,102,1,-1,"alice","alice","102","F","T","hi","10.0.0.2",5062]})");
    ASSERT_TRUE(WaitOp("RejectChatMessage", since, &r));
    EXPECT_EQ(ArgsText(r.args), R"([23,488,"Not Here"])");
    Ok(R"({"hook":"raise","event":"OnPresenceNotify","args":[28,2,11,"","bob","101","F","T","10.0.0.3",5060]})");
    ASSERT_TRUE(WaitOp("RespondSubscribe", since, &r));
    EXPECT_EQ(ArgsText(r.args), R"([28,202,"Accepted"])");
    Ok(R"({"hook":"raise","event":"OnTransferCallBlind","args":[7,"carol","dave","<sip:dave@h>"]})");
    ASSERT_TRUE(WaitOp("AcceptTransferCall", since, &r));
    EXPECT_EQ(ArgsText(r.args), "[7]");

    // Changed while running: reject, then play a wave, then close after a delay.
    Ok(R"({"policy":{"calls":{"action":"reject","status":603,"reason":"Decline"}}})");
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnIncomingCallPeer","args":[8,11,""]})");
    Ok(R"({"hook":"raise","event":"OnIncomingCallLine","args":[8,11,"B","bob","101","F","T","UA","10.0.0.3",5060,1,"8532"]})");
    // CloseCall is the last step of a rejection, so once it is seen the status response before it
    // is recorded too.
    ASSERT_TRUE(WaitOp("CloseCall", since));
    ops = OpsSince(since);
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].op, "SendStatusResponse");
    // Only the first three arguments are compared: call, status and reason.
    EXPECT_EQ(ArgsText({ops[0].args[0], ops[0].args[1], ops[0].args[2]}), R"([8,603,"Decline"])");

    Ok(R"({"policy":{"calls":{"action":"accept","codecs":"","media":"wave","wave":"/tmp/prompt.wav"}}})");
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnIncomingCallLine","args":[9,11,"B","bob","101","F","T","UA","10.0.0.3",5060,1,"8532"]})");
    // Waits for the last of three operations: the call is accepted, the wave loaded, then played.
    ASSERT_TRUE(WaitOp("PlayWaveEx", since));
    ops = OpsSince(since);
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(ops[0].op, "AcceptCall");
    // Shows how policies merge. The new one leaves out timing, so 327685 from the first still
    // holds; its empty codecs replace "8", so the offer's "8532" is used; and with media set to
    // wave no pipe name is passed.
    EXPECT_EQ(ArgsText(ops[0].args), R"([9,"8532",327685,""])") << "no codecs in the policy: the offer's";
    EXPECT_EQ(ops[1].op, "LoadWave");
    EXPECT_EQ(ops[1].args[0].text, "/tmp/prompt.wav");

    Ok(R"({"policy":{"calls":{"action":"close","delay_ms":40}}})");
    since = OpCount();
    Ok(R"({"hook":"raise","event":"OnIncomingCallLine","args":[10,11,"B","bob","101","F","T","UA","10.0.0.3",5060,1,"8532"]})");
    // Call 10 is not reported as connected, so this close comes from the delayed action and not
    // from the hangup timer.
    ASSERT_TRUE(WaitOp("CloseCall", since, &r));
    EXPECT_EQ(ArgsText(r.args), "[10]");

    // Every action shows in the log too.
    EXPECT_NE(harness_.WaitLine([](const rapidjson::Value& l) {
        // The presence test goes first: the predicate may be given lines of other kinds, and
        // rapidjson asserts when a missing member is indexed.
        return l.HasMember("op") && std::string(l["op"].GetString()) == "RejectChatMessage" &&
               std::string(l["kind"].GetString()) == "action";
    }),
              nullptr);
}

// A media callback raised for a session is recorded among the double's operations with the prefix
// "media:" and the call number in front: call 12 with [5,2] becomes [12,5,2]. OpsSince also checks
// that it ran on the server thread.
TEST_F(HarnessTest, TheMediaStandInRecordsHandsOutPortsAndRaisesItsCallbacks) {
    Ok(R"({"op":"Initialize","args":[null]})");
    Doc created = Ok(R"({"hook":"media","create":12})");
    // Taken after the session is created, so that exactly one operation is left to find.
    const std::size_t since = OpCount();
    Ok(R"({"hook":"media","raise":"OnDetectedDTMF","call":12,"args":[5,2]})");
    const auto ops = OpsSince(since);
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "media:OnDetectedDTMF");
    EXPECT_EQ(ArgsText(ops[0].args), "[12,5,2]");
    Doc listed = Ok(R"({"hook":"media","operations":true})");
    // The listing is searched as text; it has to show the session creation requested at the start
    // of the test.
    EXPECT_NE(Json(listed["result"]).find("CreateCall"), std::string::npos);
}

// Leaves an accepted call with an echo pipe and a hangup timer of 60 seconds behind, so that
// shutdown has live objects to take down.
TEST_F(HarnessTest, QuitEndsTheHarnessCleanlyWithCallsAndTimersPending) {
    Ok(R"({"op":"Initialize","args":[null]})");
    Ok(R"({"policy":{"calls":{"action":"accept","media":"echo"},"hangups":{"after_ms":60000}}})");
    Ok(R"({"hook":"raise","event":"OnIncomingCallPeer","args":[7,-1,"alice"]})");
    Ok(R"({"hook":"raise","event":"OnIncomingCallUser","args":[7,"alice","A","alice","101","F","T","UA","10.0.0.2",5062,0,"85"]})");
    Ok(R"({"hook":"raise","event":"OnIncomingCallConnected","args":[7]})");
    // The line in the log proves that the owner has received the event; stopping earlier could
    // miss the state this test is about.
    ASSERT_NE(harness_.WaitCallback("OnIncomingCallConnected"), nullptr);
    const int status = harness_.Stop();
    // main blocks SIGTERM and SIGINT and takes them with sigwait, so the process should end by
    // returning from main; death by a signal or a non-zero status fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n"
                                                               << harness_.Output();
}

// Covers text that is no JSON, a request that is no object, unknown names, wrong count and types
// of arguments, a policy that is no object, and a request without a known key.
TEST_F(HarnessTest, BadRequestsGetAnErrorAndTheHarnessGoesOn) {
    const char* bad[] = {
        "not json",
        "[1,2]",
        R"({"op":"NoSuchOperation","args":[]})",
        R"({"op":"AddUser","args":["only one"]})",
        R"({"op":"AddUser","args":[1,2,3]})",
        R"({"hook":"nosuchhook"})",
        R"({"hook":"raise","event":"NoSuchRelay","args":[]})",
        R"({"hook":"raise","event":"OnKezTeleTick","args":["x"]})",
        R"({"policy":[1]})",
        R"({"nothing":1})",
    };
    for (const char* request : bad) {
        Doc reply = harness_.Request(request);
        // Fatal, because the lines below index the reply as an object.
        ASSERT_TRUE(reply.IsObject()) << request;
        EXPECT_FALSE(reply["ok"].GetBool()) << request;
        EXPECT_TRUE(reply.HasMember("error")) << request;
    }
    Doc alive = Ok(R"({"op":"GetLastErrorCode","args":[]})");
    // Still 0: none of the refused requests left an error code in the facade.
    EXPECT_EQ(alive["result"].GetInt(), 0);
}

// The echo pipe of the policy, in process: a caller's pipe client gets back every message.
TEST(HarnessPolicy, AnEchoPipeReturnsEveryMessage) {
    KezTest::FnThread owner;
    ASSERT_TRUE(owner.StartThread(kOwnerThread, 0, true));
    auto script = std::make_shared<CServerScriptSIP>();
    std::unique_ptr<CPolicyOwnerSIP> policyOwner;
    // The policy owner is created here and reset at the end on the same thread, as the harness
    // does with its own.
    owner.Call([&] {
        // No log sink is passed; this test reads the double's script directly.
        policyOwner = std::make_unique<CPolicyOwnerSIP>(CRecordingServerSIP::Factory(script), nullptr);
        rapidjson::Document p;
        p.Parse(R"({"calls":{"action":"accept","media":"echo"}})");
        policyOwner->Policy().Merge(p);
        policyOwner->Initialize();
        policyOwner->RunServerHook([](CServerDispatcherSIP& d) {
            d.OnIncomingCallLine(5, 11, "", "", "", "", "", "", "", 0, 0, "8");
        });
    });
    // The reaction crosses from the server thread to the owner and back as an operation, so it is
    // polled for.
    ASSERT_TRUE(KezTest::Eventually([&] { return !script->OpsNamed("AcceptCall").empty(); }));
    const std::string pipe = script->OpsNamed("AcceptCall")[0].args[3].text;
    ASSERT_FALSE(pipe.empty());

    struct Client : KezPipeSIP::CKezClientPipeLib {
        // Atomic because the loop thread counts while the test thread reads.
        std::atomic<int> received{0};
        void OnPipeMessage(const uint8_t*, int32_t n, KezPipe::CPipeMessageRecord*) override {
            // Only messages of the sent size count, so a message split or joined on the way would
            // keep the count below 20. The content is not compared.
            if (n == 172) ++received;
        }
    };
    KezTest::LoopThread clientLoop;
    // The client is created, used and destroyed on its loop thread, each time through Call.
    auto client = clientLoop.Call([] { return std::make_unique<Client>(); });
    ASSERT_TRUE(clientLoop.Call([&] {
        if (!client->ConnectPipe(pipe)) return false;
        client->StartReadPipe();
        return true;
    }));
    const std::vector<uint8_t> packet(172, 0x80);
    for (int i = 0; i < 20; ++i) clientLoop.Call([&] { client->WritePipe(packet.data(), 172); });
    EXPECT_TRUE(KezTest::Eventually([&] { return client->received.load() == 20; }));
    // The client goes first, while the owner that serves the pipe still exists; each is destroyed
    // on its own thread.
    clientLoop.Call([&] { client.reset(); });
    owner.Call([&] { policyOwner.reset(); });
}

// The media stand-in hands out even RTP ports of its range in turn, keeps a session's
// port, and wraps at the end of the range.
TEST(MediaStandIn, HandsOutEvenPortsOfItsRange) {
    auto script = std::make_shared<CServerScriptSIP>();
    // Takes the script by dereference, so the shared pointer above is declared first and outlives
    // it.
    CRecordingMediaSIP media(*script);
    ASSERT_TRUE(media.StartMedia());
    // Both ends are chosen to test the limits: the odd start leads to 20002 as first port, and
    // 20006 is not handed out, though even and in range; the port after it, 20007, would lie
    // outside.
    ASSERT_TRUE(media.SetPortRange(20001, 20006));
    std::vector<int32_t> ports;
    for (int32_t call = 1; call <= 4; ++call) {
        CFakeMediaCallSIP* session = media.CreateCall(call, false);
        int32_t port = 0;
        ASSERT_TRUE(media.OpenPortRTP(session, "127.0.0.1", port));
        ports.push_back(port);
        int32_t again = 0;
        // Asking again must not use up a port either: if it did, the second session would not get
        // 20004.
        ASSERT_TRUE(media.OpenPortRTP(session, "127.0.0.1", again));
        EXPECT_EQ(again, port) << "a session keeps its port";
    }
    EXPECT_EQ(ports, (std::vector<int32_t>{20002, 20004, 20002, 20004}));
    // Creating a session takes no port, so it still works after the range has wrapped.
    EXPECT_FALSE(media.CreateCall(9, false) == nullptr);
    media.StopMedia();
    EXPECT_EQ(media.CreateCall(10, false), nullptr) << "no media thread after the stop";
    EXPECT_EQ(media.GetLastErrorMedia(), 211);
}

// The harness without --server runs the core's own server object; its clock hook moves
// the core's firings, and the tick hook counts the codes they give.
TEST(HarnessCore, TheClockHookDrivesTheCoresTicksThroughTheControlSocket) {
    // A client of its own instead of the fixture, which would start the double.
    HarnessClient harness;
    ASSERT_TRUE(harness.Started()) << harness.Error();
    EXPECT_STREQ(harness.ReadyLine()["server"].GetString(), "core");
    auto ok = [&](const std::string& request) {
        Doc reply = harness.Request(request);
        EXPECT_TRUE(reply.IsObject() && reply["ok"].GetBool()) << request;
        return reply;
    };
    ok(R"({"op":"Initialize","args":[null]})");
    // The clock is held before counting starts, so only the advance below moves time and the
    // counts come out exact.
    ok(R"({"hook":"clock","hold":true})");
    ok(R"({"hook":"ticks","start":true})");
    Doc clock = ok(R"({"hook":"clock","advance_ms":60000})");
    EXPECT_EQ(clock["result"]["elapsed_ms"].GetUint64(), 60000u);
    // Asked for right after the advance, without polling: the firings have to be done when that
    // reply arrives.
    Doc ticks = ok(R"({"hook":"ticks"})");
    // In 60000 ms, 120 firings of code 0 mean one each 500 ms, 60 of code 200 one a second, 30 of
    // 201 one each 2 s, 6 of 202 one each 10 s, 3 of 203 one each 20 s, 2 of 204 one each 30 s,
    // and 205 fires once. The comparison is by text, so the order of the codes counts too.
    EXPECT_EQ(Json(ticks["result"]["counts"]),
              R"({"0":120,"200":60,"201":30,"202":6,"203":3,"204":2,"205":1})");
    EXPECT_STREQ(ok(R"({"hook":"info"})")["result"]["server"].GetString(), "core");
}

}  // namespace
}  // namespace sipcoretest
