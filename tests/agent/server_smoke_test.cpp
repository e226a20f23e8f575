// The agent server's own module driven by a C++ host alone, sipp calling in over UDP: calls the
// host answers without a key (by the virtual table and by Invoke in turn) or refuses, and a call
// the host hands to an AI session at the Realtime stand-in, whose audio reaches the model and
// whose reply reaches the host; after UnInitialize no thread of the server is left.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/agent/server_host.h"
#include "tests/interop/sipp_calls.h"

namespace {

using KezTest::Bstr;
using KezTest::SinkEvent;

constexpr DISPID kAcceptCallSession = 31;

// AcceptCallSession through IDispatch::Invoke, its arguments last-first.
bool AcceptByInvoke(IDeridAdedED* server, std::uint64_t id) {
    Bstr empty(u"");
    VARIANT args[7];
    for (VARIANT& v : args) VariantInit(&v);
    args[6].vt = VT_UI8;
    args[6].ullVal = id;
    args[5].vt = VT_I4;
    args[5].lVal = 30;
    for (int k : {4, 3, 2, 1}) {
        args[k].vt = VT_BSTR;
        args[k].bstrVal = empty.get();
    }
    args[0].vt = VT_R8;
    args[0].dblVal = 1.0;
    DISPPARAMS params{args, nullptr, 7, 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr = server->Invoke(kAcceptCallSession, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                                      &params, &result, nullptr, nullptr);
    return SUCCEEDED(hr) && result.vt == VT_BOOL && result.boolVal == VARIANT_TRUE;
}

std::string DialNo(const SinkEvent& e) {
    return e.args.size() > 3 ? KezTest::Narrow(e.args[3].text) : "";
}

class ServerSmoke : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(interop::ProgramExists("sipp")) << "sipp is not installed (scripts/bootstrap)";
        folder = KezTest::MakeTempFolder("smoke");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override {
        host.Stop();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }
    // Starts the server on UDP with the catch-all line of `codecs`.
    void StartServer(const std::u16string& codecs = u"32") {
        ASSERT_TRUE(host.Start(KEZ_SERVER_MODULE));
        threadsBefore = KezTest::ThreadCount();
        port = host.InitializeUdp();
        ASSERT_GT(port, 0) << host.All();
        ASSERT_TRUE(host.AddAnonymousLine(codecs)) << host.All();
    }
    // Runs sipp's call to the end while the host pumps; sipp's exit status.
    int Call(const std::string& name, const interop::SippCall& call) {
        auto sipp = interop::StartSipp(folder, name, interop::SippCallScenario(call), port);
        int status = -1;
        if (!host.PumpUntil([&] { return sipp->WaitExit(0, &status); }, 60000)) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string SippOut(const std::string& name) { return interop::FileText(folder + "/" + name + ".out"); }
    // UnInitialize, then every thread the server started is gone.
    void ExpectNoThreadLeft() {
        host.UnInitialize();
        EXPECT_TRUE(KezTest::Eventually([&] { return KezTest::ThreadCount() <= threadsBefore; }, 10000))
            << KezTest::ThreadCount() << " threads, " << threadsBefore << " before Initialize";
    }

    KezTest::ServerHost host;
    std::string folder;
    int port = 0;
    std::size_t threadsBefore = 0;
};

TEST_F(ServerSmoke, KeylessAnswersAndARefusal) {
    StartServer();
    int accepted = 0;
    host.onEvent = [&](const SinkEvent& e) {
        if (e.dispid != 10) return;  // OnIncomingCall
        const std::uint64_t id = e.args[0].u;
        if (DialNo(e) == "101") {
            const bool ok = accepted++ % 2 ? AcceptByInvoke(host.server, id) : host.Accept(id, u"");
            EXPECT_TRUE(ok) << "accept of " << id << (accepted % 2 ? " by the vtable" : " by Invoke");
        } else {
            Bstr reason(u"Not Found");
            VARIANT_BOOL ok = VARIANT_FALSE;
            EXPECT_EQ(host.server->RejectCallSession(id, 404, reason.get(), &ok), S_OK);
            EXPECT_EQ(ok, VARIANT_TRUE);
        }
    };
    interop::SippCall keyless;
    // A keyless accept answers at once; the core's accept itself sends its one 180 just
    // before the 200.
    keyless.ringing = false;
    keyless.talkMs = 500;
    for (const char* name : {"vtable", "invoke"}) {
        const std::size_t from = host.events.size();
        EXPECT_EQ(Call(name, keyless), 0) << SippOut(name);
        ASSERT_TRUE(host.PumpUntil([&] { return host.Find("OnCallSessionClosed", from) >= 0; }))
            << host.All();
        const std::uint64_t id =
            KezTest::SessionOf(host.events[static_cast<std::size_t>(host.Find("OnIncomingCall", from))]);
        const std::string n = " " + std::to_string(id);
        std::vector<std::string> order = {"OnCallSessionCreated" + n, "OnIncomingCall" + n,
                                          "OnCallSessionHangup" + n, "OnCallSessionClosed" + n + " 0"};
        std::size_t at = from;
        for (const std::string& p : order) {
            const int i = host.Find(p, at);
            ASSERT_GE(i, 0) << p << " after event " << at << ":\n" << host.All();
            at = static_cast<std::size_t>(i) + 1;
        }
        EXPECT_EQ(host.Find("OnSessionConnectingOpenAI", from), -1) << "no AI session without a key";
    }
    EXPECT_EQ(accepted, 2);

    interop::SippCall other;
    other.number = "102";
    other.answered = false;
    EXPECT_EQ(Call("refused", other), 0) << SippOut("refused");
    EXPECT_TRUE(host.WaitEvent("OnCallSessionClosed 3")) << host.All();
    EXPECT_EQ(host.Count("OnCallSessionClosed"), 3) << "each SessionId closes once";
    ExpectNoThreadLeft();
}

// The whole road through the library: sipp's tone reaches the model, the host's text gets the
// model's reply, the caller's BYE ends the AI side once.
TEST_F(ServerSmoke, AnAISessionAtTheStandIn) {
    KezTest::StandInForServer ai;
    ASSERT_TRUE(ai.Start("smoke"));
    StartServer();
    const std::string tone = folder + "/tone.ul";
    ASSERT_EQ(
        std::system(("sox -n -r 8000 -c 1 -e u-law -t raw " + tone + " synth 4 sine 440 gain -6").c_str()),
        0);
    std::uint64_t id = 0;
    host.onEvent = [&](const SinkEvent& e) {
        if (e.dispid == 10) {  // OnIncomingCall
            id = e.args[0].u;
            EXPECT_TRUE(host.Accept(id, u"sk-smoke-key", u"Be brief.")) << host.All();
        } else if (e.dispid == 53) {  // OnSessionConnectedOpenAI
            EXPECT_TRUE(host.SendInput(e.args[0].u, u"Hello"));
        }
    };
    interop::SippCall call;
    call.audio = tone;
    call.talkMs = 5000;
    EXPECT_EQ(Call("ai", call), 0) << SippOut("ai") << host.All();
    ASSERT_TRUE(host.WaitEvent("OnCallSessionClosed")) << host.All();
    const std::string n = " " + std::to_string(id);
    EXPECT_TRUE(host.InOrder({"OnCallSessionCreated" + n, "OnIncomingCall" + n, "OnSessionTryingOpenAI" + n,
                              "OnSessionConnectedOpenAI" + n, "OnCallSessionConnected" + n,
                              "OnAudioOutputTranscriptOpenAI" + n + " Stand-in reply to: Hello",
                              "OnCallSessionHangup" + n, "OnCallSessionClosed" + n}));
    EXPECT_EQ(host.Count("OnCallSessionClosed"), 1);
    // The stand-in writes the call's audio record when its peer ends.
    ASSERT_TRUE(ai.WaitRecords("audio", 1)) << ai.Log();
    const std::string audio = ai.Records("audio").front();
    EXPECT_NEAR(KezTest::RecordNumber(audio, "frequency"), 440.0, 30.0) << audio;
    EXPECT_TRUE(ai.WaitRecords("hangup", 1)) << ai.Log();
    EXPECT_EQ(ai.Records("hangup").size(), 1u);
    ExpectNoThreadLeft();
}

}  // namespace
