// The waited API: every operation reaches the server object with its arguments intact
// and at their width, on the server thread and through the queue it belongs to; results
// and error codes come back; the ready check and the dispatcher's own checks hold.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <set>

#include "sip/core/active_call_count.h"
#include "sip/core/server_forwarders.h"
#include "tests/platform/test_gate.h"
#include "tests/sipcore/expected_ops.h"
#include "tests/sipcore/sip_core_fixture.h"

namespace sipcoretest {
namespace {

using Kind = CallArgSIP::Kind;

// Drives the core's facade against a scripted server object that records each operation it sees,
// with arguments and thread, and gives back results a test pushed beforehand. A test usually makes
// the core ready, clears the records, calls the facade and compares what was recorded, the
// returned value and the last error. Several tests walk the table of facade operations, so an
// entry added there is checked by them too. Planting an error code first lets a test tell a code
// left alone from one that was set. The last test runs a core without its server thread in a child
// process.
class ApiTest : public CoreFixture {
  protected:
    void MakeReady() {
        Initialize();
        script_->Clear();
    }
    void SetServerError(int32_t code) {
        RunOnServer([code](CServerDispatcherSIP& d) { d.Server()->SetLastErrorCode(code); });
    }
};

// For each table entry, one call with a pushed success and one with a pushed failure.
// ExpectedAtServer turns the facade arguments into the server operations they should cause, which
// are then compared one by one.
TEST_F(ApiTest, EveryOperationReachesTheServerObjectWithItsArgumentsAndBringsBackItsResult) {
    rapidjson::Document doc;
    int index = 0;
    for (const auto& invoker : FacadeOperationsSIP()) {
        // Counted before the skip, so an entry's sample arguments and codes depend on its place in
        // the table and not on which others are skipped.
        ++index;
        if (NotScripted(invoker.name)) continue;
        SCOPED_TRACE(invoker.name);
        // Starting up is itself recorded, so the records are cleared to leave just this
        // operation's.
        MakeReady();
        const rapidjson::Value args = SampleArgs(invoker, index, doc.GetAllocator());

        // A success with a distinct result.
        const bool is64 = invoker.name == "GetUserRegisterTime";
        CallArgSIP success;
        switch (invoker.resultKind) {
            case Kind::kBool:
                success = ArgOf(true);
                break;
            case Kind::kInt:
                // 1700000000123 does not fit in 32 bits, so a narrowed result would differ.
                // 0x7ABC0000 plus the index stays a positive 32-bit number but uses its upper
                // half, so a cut to 16 bits shows as well.
                success = is64 ? Int(1700000000123) : Int(0x7ABC0000 + index);
                break;
            case Kind::kText:
                success = Text(("r." + invoker.name).c_str());
                break;
            default:
                break;
        }
        // The scripted operation is the last one the server object sees; which one it is
        // does not depend on the argument values.
        const auto reached = ExpectedAtServer(invoker.name, CallArgsSIP(invoker.arity));
        // The result is queued under the last expected operation, the one whose answer the facade
        // returns. An entry that reaches nothing gets no script.
        if (!reached.empty()) script_->Push(reached.back().op, success);
        script_->SetDefault("GetUserCodecList:codecs", Text("0235"));
        const InvokeReplySIP reply = Op(invoker.name.c_str(), args);
        const auto expected = ExpectedAtServer(invoker.name, reply.given);
        const auto ops = script_->Ops();
        // Fatal on a mismatch, because the loop below indexes both lists by the same position.
        ASSERT_EQ(ops.size(), expected.size()) << ArgsText(reply.given);
        for (std::size_t i = 0; i < ops.size(); ++i) {
            EXPECT_EQ(ops[i].name, expected[i].op);
            EXPECT_EQ(ArgsText(ops[i].args), ArgsText(expected[i].args));
            EXPECT_EQ(ops[i].thread, kServerThread);
        }
        if (invoker.resultKind == Kind::kNull) {
            EXPECT_EQ(reply.result.kind, Kind::kNull);
        } else if (invoker.name == "GetInfoText") {
            EXPECT_EQ(reply.result, Text(""));
        } else {
            // Compared as text, so a mismatch prints both values.
            EXPECT_EQ(ArgsText({reply.result}), ArgsText({success}));
        }
        if (invoker.name == "GetUserCodecList") {
            EXPECT_EQ(ArgsText(reply.outs), ArgsText({Text("0235")}));
        }
        if (invoker.name == "SendStatusResponse") {
            // The double reports a final answer for statuses of 300 and above.
            EXPECT_EQ(ArgsText(reply.outs), ArgsText({ArgOf(reply.given[1].number >= 300)}));
        }
        // An operation that does not reach the server object cannot be made to fail by the script.
        if (expected.empty()) continue;

        // A failure: the failure value, and its code left behind.
        MakeReady();
        // A code of its own per entry: the 12th leaves 1012, so a code left over from the entry
        // before would be noticed.
        const int32_t code = 1000 + index;
        CallArgSIP failure;
        switch (invoker.resultKind) {
            case Kind::kBool:
                failure = ArgOf(false);
                break;
            case Kind::kInt:
                failure = Int(-1);
                break;
            case Kind::kText:
                failure = Text("");
                break;
            default:
                break;
        }
        script_->Push(expected.back().op, failure, code);
        const InvokeReplySIP failed = Op(invoker.name.c_str(), args);
        // Operations without a result have nothing to compare here, but their code is still
        // checked below.
        if (invoker.resultKind != Kind::kNull) {
            EXPECT_EQ(ArgsText({failed.result}), ArgsText({failure}));
        }
        EXPECT_EQ(LastError(), code);
    }
}

// Holds the server thread inside a hook, queues a marker AddUser, then queues the other operations
// behind it. Whatever is recorded ahead of the marker once the gate opens has overtaken it.
TEST_F(ApiTest, DirectOperationsOvertakeOrdinaryOnesQueuedBeforeThem) {
    // The exact set that must overtake; moving an operation between the queues means changing this
    // list.
    const std::set<std::string> direct = {
        "AcceptCall",       "AttachCallPipe",     "CloseCall",          "DialUser",
        "DialLine",         "SendStatusResponse", "AttachRegister",     "AcceptRegister",
        "RejectRegister",   "LoadWave",           "RemoveWave",         "SetPlayWaveState",
        "PlayWaveEx",       "StopPlayWave",       "PlayWaveOption",     "DetectDigitDTMF",
        "EnableEarlyMedia", "DisableEarlyMedia",  "WriteCallMediaData", "RecordWaveSetCacheSize",
        "RecordWaveStart",  "RecordWaveStop",     "RecordWavePause"};
    MakeReady();
    KezTest::Gate hold;
    BlockedCaller holder([&] { Core().RunServerHook([&](CServerDispatcherSIP&) { hold.Wait(); }); });
    // The thread must already be held, or the marker could run before anything is queued behind
    // it.
    ASSERT_TRUE(holder.WaitBlocked());
    BlockedCaller marker([&] { Core().AddUser("marker", "", ""); });
    ASSERT_TRUE(marker.WaitBlocked());

    rapidjson::Document doc;
    std::vector<rapidjson::Value> args;
    std::vector<std::unique_ptr<BlockedCaller>> callers;
    int index = 0;
    for (const auto& invoker : FacadeOperationsSIP()) {
        ++index;
        // These change readiness or never reach the server object.
        if (NotScripted(invoker.name) || invoker.name == "Initialize" || invoker.name == "UnInitialize" ||
            invoker.name == "GetInfoText")
            continue;
        // Each caller gets its own heap value and deletes it after its call returns, since the
        // calls are all pending at once and outlive this loop pass.
        auto* a = new rapidjson::Value(SampleArgs(invoker, index, doc.GetAllocator()), doc.GetAllocator());
        callers.push_back(std::make_unique<BlockedCaller>([&invoker, a, this] {
            InvokeReplySIP reply;
            invoker.call(Core(), *a, reply);
            delete a;
        }));
        // Waiting for each caller in turn makes sure its request is pending behind the marker
        // before the gate opens.
        ASSERT_TRUE(callers.back()->WaitBlocked()) << invoker.name;
    }
    hold.Open();
    holder.Join();
    marker.Join();
    for (auto& c : callers) c->Join();

    std::set<std::string> before, after;
    bool seenMarker = false;
    for (const auto& op : script_->Ops()) {
        // AddUser is also one of the operations under test, so the marker is recognised by its
        // user name, not by the operation alone.
        if (op.name == "AddUser" && op.args.size() == 3 && op.args[0] == Text("marker")) {
            seenMarker = true;
            continue;
        }
        (seenMarker ? after : before).insert(op.name);
    }
    ASSERT_TRUE(seenMarker);
    EXPECT_EQ(before, direct);
    // Comparing the first set would miss a direct operation that was also recorded after the
    // marker.
    for (const auto& name : direct) EXPECT_EQ(after.count(name), 0u) << name;
}

// A refused operation must leave no record, set 212 and return the failure value of its result
// kind.
TEST_F(ApiTest, BeforeInitializeEveryGuardedOperationFailsWith212) {
    // These skip the ready check: each reaches the server object once and leaves the error at 0.
    const std::set<std::string> unguarded = {"CryptoMediaNONE", "CryptoMediaSDP", "RegisterUserExpiry"};
    rapidjson::Document doc;
    int index = 0;
    for (const auto& invoker : FacadeOperationsSIP()) {
        ++index;
        if (NotScripted(invoker.name) || invoker.name == "Initialize" || invoker.name == "UnInitialize")
            continue;
        SCOPED_TRACE(invoker.name);
        // Cleared each time, so a 212 from the entry before cannot pass for this one's.
        SetServerError(0);
        script_->Clear();
        const InvokeReplySIP reply = Op(invoker.name.c_str(), SampleArgs(invoker, index, doc.GetAllocator()));
        if (unguarded.count(invoker.name)) {
            EXPECT_EQ(script_->Count(), 1u);
            EXPECT_EQ(LastError(), 0);
            continue;
        }
        EXPECT_EQ(script_->Count(), 0u) << "reached the server object";
        EXPECT_EQ(LastError(), 212);
        switch (invoker.resultKind) {
            case Kind::kBool:
                EXPECT_EQ(reply.result, ArgOf(false));
                break;
            case Kind::kInt:
                // Operations whose name begins with GetCallMediaInfo report failure as 0, the
                // other integer ones as -1.
                EXPECT_EQ(reply.result.number, invoker.name.find("GetCallMediaInfo") == 0 ? 0 : -1);
                break;
            case Kind::kText:
                EXPECT_EQ(reply.result, Text(""));
                break;
            default:
                break;
        }
    }
    EXPECT_EQ(Core().GetLastErrorCode(), 212);
}

// 1024 characters is the longest accepted name and 1025 the first refused. Getting 225 rather than
// 212 before Initialize shows that the length is checked ahead of readiness.
TEST_F(ApiTest, UserNamesOver1024CharactersFailWith225EvenBeforeInitialize) {
    const std::string longName(1025, 'u'), limit(1024, 'u');
    struct Case {
        const char* op;
        std::function<void(const char*)> call;
    };
    CSysStringA codecs;
    const Case cases[] = {
        {"AddUser", [&](const char* n) { Core().AddUser(n, "pw", "8"); }},
        {"GetUserCodecList", [&](const char* n) { Core().GetUserCodecList(n, codecs); }},
        {"GetUserRegisterTime", [&](const char* n) { Core().GetUserRegisterTime(n); }},
        {"IsUserExist", [&](const char* n) { Core().IsUserExist(n); }},
        {"IsUserRegistered", [&](const char* n) { Core().IsUserRegistered(n); }},
    };
    // The unready pass comes first because Initialize leaves the core ready for the rest of the
    // test.
    for (bool ready : {false, true}) {
        if (ready) Initialize();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.op) + (ready ? " ready" : " not ready"));
            script_->Clear();
            c.call(longName.c_str());
            EXPECT_EQ(LastError(), 225);
            if (std::string(c.op) == "GetUserRegisterTime") {
                EXPECT_EQ(Core().GetUserRegisterTime(longName.c_str()), -1);
            }
            EXPECT_EQ(script_->Count(), 0u);
            // A name at the limit can be seen arriving only when ready; before that the ready
            // check would stop it.
            if (ready) {
                c.call(limit.c_str());
                EXPECT_EQ(script_->OpsNamed(c.op).size(), 1u);
            }
        }
    }
    // RemoveUser ignores such a name silently.
    SetServerError(77);
    script_->Clear();
    Core().RemoveUser(longName.c_str());
    EXPECT_EQ(script_->Count(), 0u);
    EXPECT_EQ(LastError(), 77);
    Core().RemoveUser(limit.c_str());
    EXPECT_EQ(script_->OpsNamed("RemoveUser").size(), 1u);
}

// Digits 0 to 16 pass and others give 240; types 0 and 1 pass, -1 is passed on as 0, and others
// give 235. The digit is judged first: type 2 with digit 17 gives 240, not 235.
TEST_F(ApiTest, DigitsAndTypesOfDTMFAreCheckedBeforeTheServerObject) {
    struct Case {
        int32_t type, digit;
        int32_t error;  // 0: reaches the server object
        int32_t passedType;
    };
    const Case cases[] = {
        {0, 0, 0, 0},    {0, 16, 0, 0},  {1, 9, 0, 1},    {-1, 5, 0, 0},   {0, 17, 240, 0},
        {0, -1, 240, 0}, {2, 5, 235, 0}, {-2, 5, 235, 0}, {2, 17, 240, 0}, {1, 1000, 240, 0},
    };
    Initialize();
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " digit " + std::to_string(c.digit));
        SetServerError(0);
        script_->Clear();
        const bool ok = Core().SendDigitDTMF(c.type, 7, c.digit);
        EXPECT_EQ(ok, c.error == 0);
        EXPECT_EQ(LastError(), c.error);
        const auto sent = script_->OpsNamed("SendDigitDTMF");
        // Fatal on a wrong count; a refused digit must leave no record at all.
        ASSERT_EQ(sent.size(), c.error == 0 ? 1u : 0u);
        if (!sent.empty()) {
            EXPECT_EQ(ArgsText(sent[0].args), ArgsText(ArgsOf(c.passedType, 7, c.digit)));
        }
    }
    // Detection on call -1 fails without an error of its own.
    SetServerError(77);
    // Call -1 is turned down by the return value alone, so the planted 77 stays.
    EXPECT_FALSE(Core().DetectDigitDTMF(0, -1, true));
    EXPECT_EQ(LastError(), 77);
    EXPECT_TRUE(script_->OpsNamed("DetectDigitDTMF").empty());
    EXPECT_TRUE(Core().DetectDigitDTMF(-1, 3, false));
    EXPECT_EQ(script_->OpsNamed("DetectDigitDTMF").size(), 1u);
}

// Calls the dispatcher directly on the server thread, so its own checks are tested without the
// facade in front. Unlike the refusals above, these set no code: the result tells of the failure
// and 77 stays.
TEST_F(ApiTest, UnknownChatKindsFailAndKeepThePreviousError) {
    Initialize();
    SetServerError(77);
    script_->Clear();
    RunOnServer([](CServerDispatcherSIP& d) {
        for (int32_t kind : {100, 103, 0, -1})
            EXPECT_FALSE(d.AnswerChatMessage(kind, 5, 486, "Busy", "a", "b"));
        for (int32_t target : {0, 3, -1})
            EXPECT_EQ(d.SendChatMessage(target, 2, "f", "t", "", "", "", "", "", 102, "x"), -1);
    });
    EXPECT_EQ(LastError(), 77);
    EXPECT_EQ(script_->Count(), 0u);
}

// Takes the core through a failed start, a good one, a repeated one and a shutdown, using
// CloseCall and its 212 as the probe for readiness.
TEST_F(ApiTest, InitializeResetsFirstAndMayBeRepeated) {
    script_->Push("Initialize", ArgOf(false), 217);
    EXPECT_FALSE(Core().Initialize());
    EXPECT_EQ(LastError(), 217);
    EXPECT_FALSE(Core().CloseCall(1));
    EXPECT_EQ(LastError(), 212) << "a failed start leaves the core not ready";

    Initialize();
    // A dial that returns an id makes the call known to the dispatcher, which gives the repeated
    // Initialize something to forget.
    script_->Push("DialLine", Int(41));
    EXPECT_EQ(Core().DialLine(3, "", "", "", "", "", "5", "", 0, -1, ""), 41);
    RunOnServer([](CServerDispatcherSIP& d) { EXPECT_TRUE(d.IsKnownCall(41)); });
    script_->Clear();
    Initialize();
    const auto ops = script_->Ops();
    ASSERT_EQ(ops.size(), 2u);
    // The repeat shuts the server object down before starting it again, and the known call 41 is
    // gone afterwards.
    EXPECT_EQ(ops[0].name, "UnInitialize");
    EXPECT_EQ(ops[1].name, "Initialize");
    RunOnServer([](CServerDispatcherSIP& d) { EXPECT_EQ(d.KnownCallCount(), 0u); });

    Core().UnInitialize();
    EXPECT_FALSE(Core().CloseCall(1));
    EXPECT_EQ(LastError(), 212);
}

// A waited call made on the server thread would wait for itself. It has to fail at once instead,
// with false, -1 or 279 according to the result.
TEST_F(ApiTest, OnTheServerThreadEveryOperationFailsAtOnce) {
    Initialize();
    script_->Clear();
    RunOnServer([&](CServerDispatcherSIP& d) {
        EXPECT_FALSE(Core().AddUser("a", "b", "c"));
        EXPECT_EQ(Core().DialLine(1, "", "", "", "", "", "", "", 0, -1, ""), -1);
        EXPECT_EQ(Core().GetLastErrorCode(), 279) << "its own post is refused";
        // The pointer belongs to the thread: the server thread sees its server object, while the
        // test's thread gets null below.
        EXPECT_EQ(GetThreadServerSIP(), d.Server());
    });
    EXPECT_EQ(script_->Count(), 0u);
    EXPECT_EQ(GetThreadServerSIP(), nullptr);
}

// The gate opens only after the count has been read, so a count fetched through the server thread
// would hang here instead of returning.
TEST_F(ApiTest, ActiveCallCountIsReadWithoutTheServerThread) {
    KezTest::Gate hold;
    BlockedCaller holder([&] { Core().RunServerHook([&](CServerDispatcherSIP&) { hold.Wait(); }); });
    ASSERT_TRUE(holder.WaitBlocked());
    g_activeCallCountSIP.store(7);
    EXPECT_EQ(Core().GetActiveCallCount(), 7u);
    // The counter is global and outlives this core, so it is put back to 0 for later tests.
    g_activeCallCountSIP.store(0);
    EXPECT_EQ(Core().GetActiveCallCount(), 0u);
    hold.Open();
}

TEST_F(ApiTest, TextResultsArriveWholeAndOutStringsAreTheCallersOwn) {
    Initialize();
    // 70000 characters is more than a 16-bit length can hold (65535), so a cut result would show.
    const std::string big(70000, 'x');
    script_->Push("GetCallIdSIP", Text(big.c_str()));
    EXPECT_STREQ(Core().GetCallIdSIP(3).GetText(), big.c_str());
    CSysStringA codecs("previous");
    script_->Push("GetUserCodecList:codecs", Text("85"));
    OnOwner([&] { EXPECT_TRUE(Core().GetUserCodecList("alice", codecs)); });
    EXPECT_STREQ(codecs.GetText(), "85");
    script_->Push("GetUserCodecList", ArgOf(false), 224);
    // The server object fills the string even though the query fails; the facade must not pass
    // that text on.
    script_->Push("GetUserCodecList:codecs", Text("ignored"));
    EXPECT_FALSE(Core().GetUserCodecList("bob", codecs));
    EXPECT_STREQ(codecs.GetText(), "85") << "a failed query leaves the caller's string alone";
}

}  // namespace
}  // namespace sipcoretest

// A core whose server thread cannot start: its operations fail at once, without a hang,
// and the last error says the thread never started.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {

// Runs in the child process of the test below and reports through its exit status. It limits its
// own address space first, so that creating the server thread fails while ordinary allocations
// still work.
[[noreturn]] void RunCoreWithoutThread() {
    // Room for small allocations, none for a 4,000,000-byte stack.
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    // The first field of statm is the process's total size in pages; the page size turns it into
    // bytes.
    statm >> pages;
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
    // 2 << 20 is 2,097,152 bytes of headroom, less than the 4,000,000-byte stack needs.
    const rlimit limit{now + (2 << 20), now + (2 << 20)};
    setrlimit(RLIMIT_AS, &limit);
    CCallbackLogSIP log;
    auto script = std::make_shared<CServerScriptSIP>();
    bool ok = false;
    {
        // The inner scope destroys the owner before the exit, so a hang while taking down a core
        // without its thread would also be noticed.
        CLoggingOwnerSIP owner(CRecordingServerSIP::Factory(script), log);
        // 278 must be there before any operation is tried; after it one bool, one integer and one
        // text operation must each give their failure value.
        ok = owner.GetLastErrorCode() == 278 && !owner.Initialize() &&
             owner.DialUser("u", "", "", "", "", "", "", "", 0, -1, "") == -1 &&
             owner.GetCallIdSIP(1).IsEmpty() && script->Count() == 0;
    }
    // Leaves without exit handlers or static destructors, which would otherwise run under the
    // memory limit.
    std::_Exit(ok ? 0 : 1);
}

}  // namespace

#endif

TEST(ApiNoThread, OperationsOfACoreWithoutItsThreadFailAtOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve address space that the limit takes away";
#else
    // In this style gtest runs the test binary again for the child, so it does not inherit a fork
    // of threads left by earlier tests, and the limit stays out of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunCoreWithoutThread(), ::testing::ExitedWithCode(0), "");
#endif
}
