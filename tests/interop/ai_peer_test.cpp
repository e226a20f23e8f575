// AI sessions end to end against the local Realtime stand-in (tools/realtime-stand-in):
// the engine with live peers on a hub thread, the stand-in as the service, and a pipe
// client of the test's own in the place of a call's media. Each session's rows run side by
// side, so the whole table takes about as long as its slowest call.

#include <gtest/gtest.h>

#include <sstream>

#include "tests/interop/ai_peer_harness.h"
#include "webrtc/sctp_stack.h"

namespace {

using namespace KezTestPeer;

// Every string of the failures of one row, "" when the row passed.
class Failures {
  public:
    void Add(const std::string& what) {
        if (what.empty()) return;
        if (!text_.empty()) text_ += "\n";
        text_ += what;
    }
    bool Check(bool ok, const std::string& what) {
        if (!ok) Add(what);
        return ok;
    }
    const std::string& Text() const { return text_; }

  private:
    std::string text_;
};

class AiPeer : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        if (!interop::MissingForStandIn().empty()) return;  // each test says what is missing
        dir_ = new std::string(interop::FreshStandInDir("kez_ai_peer", "suite"));
        standIn_ = new interop::RealtimeStandIn;
        if (!standIn_->Start(*dir_)) {
            startOutput_ = new std::string(standIn_->Output());
            delete standIn_;
            standIn_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (standIn_) {
            standIn_->Stop();
            delete standIn_;
            standIn_ = nullptr;
        }
        if (dir_ && !::testing::UnitTest::GetInstance()->Failed()) std::filesystem::remove_all(*dir_);
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override {
        if (const std::string missing = interop::MissingForStandIn(); !missing.empty())
            GTEST_FAIL() << missing;
        ASSERT_NE(standIn_, nullptr) << "the stand-in did not get ready:\n"
                                     << (startOutput_ ? *startOutput_ : std::string());
        PointAtStandIn(*standIn_);
        KezServerOpenAI::LivePeerFactoryOpenAI().SetSetupTimeoutMs(kSetupTimeoutMs);
    }
    void TearDown() override {
        hub.reset();
        DefaultSweeps();
        KezServerOpenAI::LivePeerFactoryOpenAI().SetSetupTimeoutMs(
            KezServerOpenAI::CPeerFactoryRTC::kSetupTimeoutMs);
        unsetenv(KezOpenHtml::kBaseUrlVariableOpenAI);
        unsetenv(KezOpenHtml::kCaFileVariableOpenAI);
    }

    void StartHub(uint32_t mediaThreads = 0, uint32_t retireMs = 300) {
        hub = std::make_unique<LiveHub>();
        ASSERT_TRUE(hub->Start(retireMs, mediaThreads));
    }

    const interop::RealtimeStandIn& StandIn() const { return *standIn_; }

    // Starts a session whose set-up document carries `marker` (to find its call at the
    // stand-in).
    bool StartSession(uint64_t id, const std::string& key, const char* audioCode, const std::string& marker,
                      const std::string& pipe = "") {
        const std::u16string instructions = U16("Be brief. " + marker);
        const std::string pipeName = pipe.empty() ? "kez-ai-peer-" + std::to_string(id) : pipe;
        return hub->Post<&E::StartSession>(id, pipeName.c_str(), key.c_str(), instructions.c_str(), "", "",
                                           1.0, audioCode) == 1;
    }
    std::string PipeOf(uint64_t id) { return "kez-ai-peer-" + std::to_string(id); }
    void Close(uint64_t id) { hub->Post<&E::CloseSession>(id); }

    // Connected: 102, 103 and 105 in this order, and no failure.
    bool WaitConnected(uint64_t id, Failures& f, int ms = 30000) {
        if (!f.Check(hub->Wait(id, "Connected", "", ms), "not connected: " + Dump(id))) return false;
        const int connecting = hub->IndexOf(id, "Connecting");
        const int trying = hub->IndexOf(id, "Trying");
        const int connected = hub->IndexOf(id, "Connected");
        return f.Check(
            connecting >= 0 && connecting < trying && trying < connected && hub->Count(id, "Failed") == 0,
            "set-up records out of order: " + Dump(id));
    }
    std::string Dump(uint64_t id) {
        std::string out;
        for (const std::string& l : hub->Lines(id)) out += "\n  " + l.substr(0, 300);
        return out;
    }

    // Every test's sessions end with nothing left: no peer, no retired peer, no peer on a
    // media thread.
    void ExpectAllFreed() {
        EXPECT_TRUE(
            KezTest::Eventually([&] { return hub->PeerCount() == 0 && hub->RetiredCount() == 0; }, 10000));
        for (int32_t n : hub->MediaThreadCounts()) EXPECT_EQ(n, 0);
    }

    static constexpr uint32_t kSetupTimeoutMs = 6000;
    std::unique_ptr<LiveHub> hub;

  private:
    static inline std::string* dir_ = nullptr;
    static inline interop::RealtimeStandIn* standIn_ = nullptr;
    static inline std::string* startOutput_ = nullptr;
};

struct AudioRow {
    PipeCodec pipe;
    const char* audioCode;
    bool passThrough;
};

std::string RowName(const AudioRow& r) {
    return std::string(r.pipe.name) + " with code " + r.audioCode +
           (r.passThrough ? " (passed through)" : " (transcoded)");
}

// One call of the table: the set-up, a tone up heard as speech, its transcript and the
// response's tone down, usage, a tool call answered by the hub, a vector-store search, an
// update, and the close with the stand-in's measurements of what it heard.
std::string RunAudioRow(AiPeer& t, const AudioRow& row, uint64_t id) {
    Failures f;
    LiveHub& hub = *t.hub;
    const std::string marker = "row-" + std::to_string(id);
    hub.Post<&E::ActivateStatusOpenAI>(id, true);
    hub.Post<&E::InputTranscriptOpenAI>(id, true, "", "", "");
    hub.Post<&E::AddFunctionOpenAI>(id, "get_weather", u"The weather of a city.");
    hub.Post<&E::AddFunctionParamOpenAI>(id, "get_weather", "city", "string", u"The city.");
    hub.Post<&E::AddFunctionParamOpenAI>(id, "get_weather", "unit", "string", u"C or F.");
    hub.Post<&E::AddVectorStoreSearchOpenAI>(id, "search_docs", u"The documents.", "vs_page", u"", 3);
    if (!f.Check(t.StartSession(id, "standin:tone=1000", row.audioCode, marker), "StartSession failed"))
        return f.Text();
    // A second start of a started session would take a second port: refused.
    f.Check(!t.StartSession(id, "standin:tone=1000", row.audioCode, marker),
            "a second StartSession was taken");
    if (!t.WaitConnected(id, f)) return f.Text();

    PipeClient pipe;
    if (!f.Check(pipe.Open(t.PipeOf(id), ToneThenSilence(row.pipe, 440.0, 1500)), "the pipe did not open"))
        return f.Text();
    // The tone is heard as speech, then as its end; the transcript and a response follow.
    f.Check(hub.Wait(id, "InputStarted"), "no speech start" + t.Dump(id));
    f.Check(hub.Wait(id, "InputStopped"), "no speech end" + t.Dump(id));
    f.Check(hub.IndexOf(id, "InputStarted") < hub.IndexOf(id, "InputStopped"), "speech end before its start");
    f.Check(hub.Wait(id, "InputTranscript", "This is the stand-in transcript."), "no input transcript");
    f.Check(hub.Wait(id, "OutputStopped"), "no response" + t.Dump(id));
    f.Check(hub.Wait(id, "Usage", "150 100 50"), "no usage" + t.Dump(id));
    f.Check(!hub.First(id, "OutputTranscript").empty(), "no output transcript");
    f.Check(hub.IndexOf(id, "OutputStarted") < hub.IndexOf(id, "OutputStopped"), "audio output out of order");
    f.Check(!hub.First(id, "Status", "109 Posted audio data (RTP) to WebRTC").empty(), "no status 109");

    // The response's tone, as it came out of the pipe.
    int rate = 0, others = 0;
    const std::vector<int16_t> down = DecodePipePackets(pipe.Received(), rate, others);
    f.Check(others == 0, std::to_string(others) + " packets of another payload type came down");
    f.Check(down.size() > static_cast<std::size_t>(rate / 2), "too little audio came down");
    if (down.size() > static_cast<std::size_t>(rate / 2)) {
        const double hz = testsig::DominantHz(down, rate, 800, 1200);
        f.Check(std::fabs(hz - 1000.0) < 15.0, "the tone came down at " + std::to_string(hz) + " Hz");
        f.Check(Rms(down) > 1000.0, "the tone came down at RMS " + std::to_string(Rms(down)));
    }

    // A tool call: the host gets its declared arguments in its order and answers it.
    if (f.Check(hub.Post<&E::SendInputOpenAI>(
                    id, u"tool:get_weather {\"count\":3,\"UNIT\":\"C\",\"city\":\"Paris\"}") == 1,
                "SendInputOpenAI failed") &&
        f.Check(hub.Wait(id, "FunctionCall", "get_weather"), "no function call" + t.Dump(id))) {
        const std::string call = hub.First(id, "FunctionCall");
        std::istringstream words(call);
        std::string event, session, name, callId, names, values;
        words >> event >> session >> name >> callId >> names >> values;
        f.Check(names == "[city,unit]" && values == "[Paris,C]", "arguments laid out as " + call);
        f.Check(hub.Post<&E::SendFunctionResultOpenAI>(id, callId.c_str(), u"Sunny") == 1,
                "SendFunctionResultOpenAI failed");
        f.Check(hub.Wait(id, "OutputTranscript", "Stand-in reply to the output of get_weather: Sunny"),
                "the output did not reach the model" + t.Dump(id));
    }
    // A vector-store search runs here and gives the model its results.
    if (f.Check(hub.Post<&E::SendInputOpenAI>(id, u"tool:search_docs {\"query\":\"opening hours\"}") == 1,
                "SendInputOpenAI failed")) {
        f.Check(hub.Wait(id, "SearchStarted", "search_docs opening hours"), "no search start" + t.Dump(id));
        f.Check(hub.Wait(id, "SearchTrying", "search_docs"), "no search trying");
        f.Check(hub.Wait(id, "SearchSuccess", "search_docs"), "no search success" + t.Dump(id));
        f.Check(hub.Wait(id, "OutputTranscript", "Stand-in reply to the output of search_docs:"),
                "the search output did not reach the model" + t.Dump(id));
    }
    // An update of the running session.
    f.Check(hub.Post<&E::UpdateSessionOpenAI>(id, u"Be briefer.", "", "", 1.1) == 1,
            "UpdateSessionOpenAI failed");
    f.Check(hub.Wait(id, "Updated"), "no session update" + t.Dump(id));

    const std::string callId = CallOfMarker(t.StandIn(), marker);
    pipe.Close();
    t.Close(id);
    const std::string audio = WaitAudioRecord(t.StandIn(), callId);
    if (f.Check(!audio.empty(), "no audio record for " + callId)) {
        const double hz = std::atof(JsonText(audio, "frequency").c_str());
        f.Check(std::fabs(hz - 440.0) < 15.0, "the stand-in heard " + std::to_string(hz) + " Hz");
        f.Check(std::atof(JsonText(audio, "rms_active").c_str()) > 500.0,
                "the stand-in heard too little: " + audio);
        f.Check(JsonText(audio, "srtp_failures") == "0" && JsonText(audio, "undecodable") == "0",
                "bad packets: " + audio);
        // Every packet under the SSRC the offer announced, whatever the caller's SSRC was.
        f.Check(JsonAt(audio, "ssrcs") == "[" + JsonText(audio, "offer_ssrc") + "]", "SSRCs: " + audio);
        const std::string pt = JsonAt(audio, "negotiated.payload_type");
        f.Check(JsonAt(audio, "payload_types") == "{\"" + pt + "\":" + JsonText(audio, "packets") + "}",
                "payload types: " + audio);
    }
    for (const std::string& tool : StandInRecords(t.StandIn(), "tool", callId))
        f.Check(JsonAt(tool, "order") == "[\"function_call_output\",\"response.create\"]",
                "tool order: " + tool);
    f.Check(StandInRecords(t.StandIn(), "tool", callId).size() == 2, "not two tool calls");
    for (const std::string& v : StandInRecords(t.StandIn(), "violation", callId)) f.Add("violation: " + v);
    f.Check(hub.Count(id, "Failed") == 0, "a failure: " + t.Dump(id));
    return f.Text();
}

TEST_F(AiPeer, AudioAndEventsFlowForEveryCodecPairing) {
    StartHub();
    const AudioRow rows[] = {
        {kPipePCMA, "0", true},  {kPipePCMU, "1", true},  {kPipeOpus, "2", true},
        {kPipePCMA, "2", false}, {kPipeG722, "2", false}, {kPipePCMU, "0", false},
    };
    std::vector<std::string> results(std::size(rows));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(rows); ++i)
        threads.emplace_back([&, i] { results[i] = RunAudioRow(*this, rows[i], 100 + i); });
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(results[i], "") << RowName(rows[i]);
    ExpectAllFreed();
}

}  // namespace

// Every way a set-up can fail gives one record 104 (with its 108) within the set-up
// timer, and nothing after it: the HTTPS answers, the answers that cannot be used, the
// connections that never come up, and a pipe name that is taken.
TEST_F(AiPeer, EverySetUpFailureIsReportedOnce) {
    StartHub();
    struct Case {
        const char* key;
        const char* failure;  // the start of record 104's text
        bool mediaError;      // 108 is the complaint of the failure rather than its text
    };
    const Case cases[] = {
        {"standin:http-401", "Session Response Html: Msg: Failed Http Status [Unauthorized : 401]", false},
        {"standin:error-object",
         "Session Response Html: Msg: Stand-in error object, Type: invalid_request_error", false},
        {"standin:error-message-only",
         "Session Response Html: Msg: Stand-in error message, Type: , Code: , Param: ", false},
        {"standin:no-reason", "Session Response Html: Msg: Failed Http Status [UnKnown : 500]", false},
        {"standin:drop", "Session Response Html: Msg: Failed Http Status [Request error:", false},
        {"standin:redirect", "Session Response Html: Msg: Failed Http Status [Found : 302]", false},
        {"standin:bad-sdp", "Accept Answer Failed SDP", true},
        {"standin:empty-204", "Accept Answer Failed SDP", true},
        {"standin:no-audio", "Accept Answer Failed SDP", true},
        {"standin:no-ice", "Accept Answer Failed SDP", true},
        {"standin:no-candidates", "Accept Answer Failed SDP", true},
        {"standin:bad-fingerprint", "DTLS Handshake Failed WebRTC", true},
        {"standin:no-session-created", "Session Setup Timeout WebRTC", false},
        {"standin:silent", "Session Setup Timeout WebRTC", false},
    };
    const auto started = std::chrono::steady_clock::now();
    uint64_t id = 200;
    for (const Case& c : cases) ASSERT_TRUE(StartSession(++id, c.key, "2", c.key)) << c.key;
    // Two sessions with one pipe name: the second cannot make its pipe.
    const uint64_t first = ++id, second = ++id;
    ASSERT_TRUE(StartSession(first, "standin:", "0", "pipe-a", "kez-ai-peer-shared"));
    ASSERT_TRUE(hub->Wait(first, "Connected"));
    ASSERT_TRUE(StartSession(second, "standin:", "0", "pipe-b", "kez-ai-peer-shared"));

    const int bound = static_cast<int>(kSetupTimeoutMs) + 20000;
    id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ++id;
        ASSERT_TRUE(hub->Wait(id, "Failed", "", bound)) << Dump(id);
        const std::string failed = hub->First(id, "Failed");
        EXPECT_EQ(failed.rfind("Failed " + std::to_string(id) + " " + c.failure, 0), 0u) << failed;
        const std::string message = failed.substr(failed.find(' ', 7) + 1);
        // The failure's error record may reach the hub just after the failure itself.
        ASSERT_TRUE(hub->Wait(id, "Error", "", bound)) << Dump(id);
        if (c.mediaError)
            EXPECT_EQ(hub->First(id, "Error")
                          .rfind("Error " + std::to_string(id) + " Event WebRTC: Msg: " +
                                     std::string(c.failure) + ", Type: , Code: KezVoIP_WebRTC, Param: ",
                                 0),
                      0u)
                << Dump(id);
        else
            EXPECT_EQ(hub->First(id, "Error"), "Error " + std::to_string(id) + " " + message);
    }
    ASSERT_TRUE(hub->Wait(second, "Failed", "Create Pipe Failed WebRTC", bound)) << Dump(second);
    ASSERT_TRUE(hub->Wait(second, "Error", "", bound)) << Dump(second);
    EXPECT_EQ(hub->First(second, "Error"),
              "Error " + std::to_string(second) +
                  " Event WebRTC: Msg: Create Pipe Failed WebRTC, Type: , Code: KezVoIP_WebRTC, Param: "
                  "kez-ai-peer-shared");
    // Past every set-up timer: still one failure each, and no session connected after it.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(kSetupTimeoutMs + 1500));
    for (uint64_t i = 201; i <= second; ++i) {
        if (i == first) continue;
        EXPECT_EQ(hub->Count(i, "Failed"), 1) << Dump(i);
        EXPECT_EQ(hub->Count(i, "Connected"), 0) << Dump(i);
    }
    EXPECT_EQ(hub->Count(first, "Failed"), 0) << Dump(first);
    for (uint64_t i = 201; i <= second; ++i) Close(i);
    ExpectAllFreed();
    // Nothing after the close.
    const std::size_t lines = hub->hub.lib.log.Size();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(hub->hub.lib.log.Size(), lines);
}

// The close before the answer, after it, and after the service dropped the call: each
// hangs the call up once and leaves nothing behind.
TEST_F(AiPeer, SessionsCloseCleanlyAtEveryStage) {
    StartHub();
    std::string results[3];
    std::thread before([&] {
        Failures f;
        const uint64_t id = 301;
        f.Check(StartSession(id, "standin:slow-answer=2", "2", "close-before"), "StartSession failed");
        f.Check(hub->Wait(id, "Connecting"), "no connecting");
        // The channel is not open yet: the text is refused and nothing is sent.
        f.Check(hub->Post<&E::SendInputOpenAI>(id, u"hello") == 0, "a text was taken before the answer");
        Close(id);
        std::string call;
        // The stand-in writes the set-up down when it answers.
        f.Check(KezTest::Eventually([&] { return !(call = CallOfMarker(StandIn(), "close-before")).empty(); },
                                    20000),
                "the set-up was not answered");
        f.Check(
            KezTest::Eventually([&] { return StandInRecords(StandIn(), "hangup", call).size() == 1; }, 20000),
            "no hang-up after the late answer");
        f.Check(StandInRecords(StandIn(), "dc", call).empty(), "the channel carried something");
        f.Check(hub->Count(id, "Trying") == 0 && hub->Count(id, "Failed") == 0,
                "records after the close" + Dump(id));
        results[0] = f.Text();
    });
    std::thread after([&] {
        Failures f;
        const uint64_t id = 302;
        f.Check(StartSession(id, "standin:", "1", "close-after"), "StartSession failed");
        if (WaitConnected(id, f)) {
            Close(id);
            const std::string call = CallOfMarker(StandIn(), "close-after");
            f.Check(KezTest::Eventually(
                        [&] {
                            const auto h = StandInRecords(StandIn(), "hangup", call);
                            return h.size() == 1 && JsonText(h[0], "active") == "true";
                        },
                        20000),
                    "no hang-up of the running call");
            f.Check(!WaitAudioRecord(StandIn(), call).empty(), "the call did not end");
        }
        results[1] = f.Text();
    });
    std::thread dropped([&] {
        Failures f;
        const uint64_t id = 303;
        f.Check(StartSession(id, "standin:drop-after=1", "0", "drop-after"), "StartSession failed");
        if (WaitConnected(id, f)) {
            const std::string call = CallOfMarker(StandIn(), "drop-after");
            f.Check(KezTest::Eventually([&] { return !StandInRecords(StandIn(), "call-end", call).empty(); },
                                        20000),
                    "the stand-in did not drop the call");
            // The association is gone with the peer: nothing can be sent any more.
            f.Check(
                KezTest::Eventually([&] { return hub->Post<&E::SendInputOpenAI>(id, u"hello") == 0; }, 10000),
                "a text was taken after the drop");
            Close(id);
            f.Check(KezTest::Eventually([&] { return StandInRecords(StandIn(), "hangup", call).size() == 1; },
                                        20000),
                    "no hang-up of the dropped call");
        }
        results[2] = f.Text();
    });
    before.join();
    after.join();
    dropped.join();
    EXPECT_EQ(results[0], "") << "closed before the answer";
    EXPECT_EQ(results[1], "") << "closed after the answer";
    EXPECT_EQ(results[2], "") << "dropped by the service";
    ExpectAllFreed();
}

// A search still running when its session closes reaches neither the host nor the model,
// though the closed peer waits for the pool's timer.
TEST_F(AiPeer, ASearchRunningAtTheCloseReachesNobody) {
    StartHub(0, 60000);
    Failures f;
    const uint64_t id = 304;
    hub->Post<&E::AddVectorStoreSearchOpenAI>(id, "slow_search", u"Slow documents.", "vs_slow_1", u"", 2);
    ASSERT_TRUE(StartSession(id, "standin:", "0", "search-at-close"));
    ASSERT_TRUE(WaitConnected(id, f)) << f.Text();
    ASSERT_EQ(hub->Post<&E::SendInputOpenAI>(id, u"tool:slow_search {\"query\":\"late\"}"), 1u);
    ASSERT_TRUE(hub->Wait(id, "SearchTrying", "slow_search")) << Dump(id);
    Close(id);
    EXPECT_EQ(hub->RetiredCount(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(hub->Count(id, "SearchSuccess"), 0) << Dump(id);
    EXPECT_EQ(hub->Count(id, "SearchFailed"), 0) << Dump(id);
    const std::string call = CallOfMarker(StandIn(), "search-at-close");
    EXPECT_TRUE(StandInRecords(StandIn(), "tool", call).empty());
}

// A session that answers a text: the engine works.
std::string TalkOnce(AiPeer& t, uint64_t id, const std::string& marker) {
    Failures f;
    if (!f.Check(t.StartSession(id, "standin:", "2", marker), "StartSession failed") ||
        !t.WaitConnected(id, f))
        return f.Text();
    f.Check(t.hub->Post<&E::SendInputOpenAI>(id, u"hello") == 1, "SendInputOpenAI failed");
    f.Check(t.hub->Wait(id, "OutputTranscript", "Stand-in reply to: hello"), "no reply" + t.Dump(id));
    t.Close(id);
    return f.Text();
}

// UnInitialize with sessions running frees them all with their media threads; Initialize
// and a full restart of the engine (the SCTP stack finished and started again) leave an
// engine whose sessions work.
TEST_F(AiPeer, UnInitializeWithLiveSessionsThenANewSessionWorks) {
    StartHub();
    Failures f;
    ASSERT_TRUE(StartSession(401, "standin:", "0", "live-1"));
    ASSERT_TRUE(StartSession(402, "standin:", "2", "live-2"));
    ASSERT_TRUE(WaitConnected(401, f) && WaitConnected(402, f)) << f.Text();
    PipeClient pipe;
    ASSERT_TRUE(pipe.Open(PipeOf(401), ToneThenSilence(kPipePCMA, 440.0, 60000)));
    ASSERT_TRUE(KezTest::Eventually([&] { return pipe.Written() > 10; }, 5000));
    hub->Post<&E::UnInitialize>();
    EXPECT_EQ(hub->PeerCount(), 0u);
    EXPECT_EQ(hub->RetiredCount(), 0);
    EXPECT_TRUE(hub->MediaThreadCounts().empty());
    pipe.Close();
    EXPECT_EQ(hub->Post<&E::Initialize>(), 1u);
    EXPECT_EQ(hub->MediaThreadCounts().size(), 1u);
    EXPECT_EQ(TalkOnce(*this, 403, "after-initialize"), "");
    ExpectAllFreed();

    ASSERT_TRUE(StartSession(404, "standin:", "1", "live-3"));
    ASSERT_TRUE(WaitConnected(404, f)) << f.Text();
    hub->hub.Shutdown();
    EXPECT_FALSE(KezWebRTC::IsStackRunningSCTP());
    ASSERT_TRUE(hub->hub.Start());
    EXPECT_EQ(TalkOnce(*this, 405, "after-restart"), "");
    ExpectAllFreed();
}

// The event protocol's cases, each through the stand-in scenario that sends it.
TEST_F(AiPeer, TheServiceEventsGiveTheirRecords) {
    StartHub();
    const std::string complaint = " Event WebRTC: Msg: ";
    struct Case {
        const char* key;
        const char16_t* text;  // sent once connected (null: none)
        std::function<std::string(AiPeer&, uint64_t)> check;
    };
    auto expectLine = [](const std::string& event, const std::string& text) {
        return [event, text](AiPeer& t, uint64_t id) -> std::string {
            return t.hub->Wait(id, event, text, 20000) ? "" : "no " + event + " " + text + t.Dump(id);
        };
    };
    auto expectError = [&](const std::string& text) {
        return expectLine("Error", complaint.substr(1) + text);
    };
    const Case cases[] = {
        {"standin:event-upper", nullptr, expectLine("Connected", "")},
        {"standin:event-array", nullptr, expectLine("Connected", "")},
        {"standin:event-not-json", nullptr,
         expectError(
             "Unable to Parse WebRTC payload, Type: , Code: KezVoIP_WebRTC, Param: stand-in text that is "
             "not JSON {")},
        {"standin:event-no-type", nullptr,
         expectError(
             "'type' field missing in WebRTC payload, Type: , Code: KezVoIP_WebRTC, Param: {\"event_id\":")},
        {"standin:event-error", nullptr,
         expectError("Stand-in error event, Type: , Code: stand_in_error, Param: stand_in_param")},
        {"standin:event-error-no-object", nullptr,
         [](AiPeer& t, uint64_t id) -> std::string {
             const std::string text = "Error " + std::to_string(id) +
                                      " Event WebRTC: Msg: Unable to Parse Error payload, Type: , Code: "
                                      "KezVoIP_WebRTC, Param: {\"type\":\"error\"";
             auto count = [&] {
                 int n = 0;
                 for (const std::string& l : t.hub->Lines(id)) n += l.rfind(text, 0) == 0;
                 return n;
             };
             return KezTest::Eventually([&] { return count() == 2; }, 20000)
                        ? ""
                        : "not two complaints" + t.Dump(id);
         }},
        {"standin:large-event=1000000", nullptr,
         [](AiPeer& t, uint64_t id) -> std::string {
             if (!t.hub->Wait(id, "OutputTranscript", "0123456789", 20000))
                 return "no large transcript" + t.Dump(id);
             const std::string l = t.hub->First(id, "OutputTranscript");
             return l.size() > 990000 && l.size() < 1000100 ? ""
                                                            : "a transcript of " + std::to_string(l.size());
         }},
        {"standin:done-total-only", u"hello", expectLine("Usage", "150 -1 -1")},
        {"standin:done-no-response", u"hello",
         expectError("incomplete, Type: , Code: response, Param: Missing \"response\" in JSON response.")},
        {"standin:done-failed-no-details", u"hello",
         expectError(
             "failed, Type: , Code: status_details, Param: Missing \"status_details\" in JSON response.")},
        {"standin:done-failed-no-error", u"hello",
         expectError("failed, Type: , Code: error, Param: Missing \"error\" in JSON response.")},
        {"standin:done-failed-error", u"hello",
         expectError("server_error, Type: , Code: stand_in_failure, Param: Stand-in response failure")},
        // Only string arguments reach the host, laid out as the tool declared them.
        {"standin:", u"tool:get_weather {\"city\":\"Oslo\",\"count\":3}",
         expectLine("FunctionCall", "get_weather call_")},
        {"standin:", u"tool:ping {\"a\":\"1\"}", expectLine("FunctionCall", "ping call_")},
        {"standin:", u"tool:get_weather {city",
         expectError("Unable to Parse FunctionCall payload, Type: , Code: KezVoIP_WebRTC, Param: ")},
        // A tool the session does not have: nothing at all.
        {"standin:", u"tool:nobody {}",
         [](AiPeer& t, uint64_t id) -> std::string {
             if (!t.hub->Wait(id, "Usage", "", 20000)) return "no response.done" + t.Dump(id);
             std::this_thread::sleep_for(std::chrono::milliseconds(500));
             return t.hub->Count(id, "FunctionCall") == 0 ? "" : "a call of an unknown tool" + t.Dump(id);
         }},
    };
    std::vector<std::string> results(std::size(cases));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const uint64_t id = 500 + i;
        hub->Post<&E::AddFunctionOpenAI>(id, "get_weather", u"The weather.");
        hub->Post<&E::AddFunctionParamOpenAI>(id, "get_weather", "city", "string", u"The city.");
        hub->Post<&E::AddFunctionParamOpenAI>(id, "get_weather", "unit", "string", u"The unit.");
        hub->Post<&E::AddFunctionOpenAI>(id, "ping", u"No arguments.");
        threads.emplace_back([&, i, id] {
            const Case& c = cases[i];
            Failures f;
            if (f.Check(StartSession(id, c.key, "0", "event-" + std::to_string(i)), "StartSession failed") &&
                f.Check(hub->Wait(id, "Connected", "", 30000), "not connected" + Dump(id))) {
                if (c.text)
                    f.Check(hub->Post<&E::SendInputOpenAI>(id, c.text) == 1, "SendInputOpenAI failed");
                f.Add(c.check(*this, id));
            }
            results[i] = f.Text();
        });
    }
    for (auto& th : threads) th.join();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(results[i], "") << cases[i].key << " " << (cases[i].text ? U8(cases[i].text) : "");
    EXPECT_EQ(hub->First(512, "FunctionCall").substr(hub->First(512, "FunctionCall").find(" [")),
              " [city,unit] [Oslo,]");
    EXPECT_EQ(hub->First(513, "FunctionCall").substr(hub->First(513, "FunctionCall").find(" [")), " [] []");
    for (std::size_t i = 0; i < std::size(cases); ++i) Close(500 + i);
    ExpectAllFreed();
}

// After sessions have come and gone and the pool's timer and the HTTPS sweeps ran, the
// process holds the file descriptors and (outside the sanitizers) the memory it held before.
TEST_F(AiPeer, ClosedSessionsLeaveNoDescriptorOrMemory) {
    // Retired set-up requests would otherwise wait 30 s for their sweep.
    ShortSweeps(200);
    StartHub();
    auto round = [&](uint64_t base, int sessions) {
        std::vector<std::thread> threads;
        std::vector<std::string> results(static_cast<std::size_t>(sessions));
        for (int i = 0; i < sessions; ++i)
            threads.emplace_back([&, i] {
                const uint64_t id = base + static_cast<uint64_t>(i);
                Failures f;
                if (f.Check(StartSession(id, "standin:", "0", "round-" + std::to_string(id)),
                            "StartSession") &&
                    WaitConnected(id, f)) {
                    PipeClient pipe;
                    f.Check(pipe.Open(PipeOf(id), ToneThenSilence(kPipePCMA, 440.0, 400)), "pipe");
                    f.Check(hub->Post<&E::SendInputOpenAI>(id, u"hello") == 1, "SendInputOpenAI failed");
                    f.Check(hub->Wait(id, "OutputStopped"), "no reply" + Dump(id));
                    pipe.Close();
                }
                Close(id);
                results[static_cast<std::size_t>(i)] = f.Text();
            });
        for (auto& th : threads) th.join();
        for (const std::string& r : results) EXPECT_EQ(r, "");
        ExpectAllFreed();
        // The retired HTTPS requests go with two passes of their sweeps.
        EXPECT_TRUE(KezTest::Eventually(
            [] {
                return KezOpenHtml::CSessionHtml::GetLiveCount() == 0 &&
                       KezSystemWebRTC::CSysWinHTTP::GetLiveCount() == 0;
            },
            10000));
    };
    round(600, 2);  // warm-up: the threads' arenas, the codecs' tables, the TLS session state
    const int fds = OpenFdCount();
    const long rss = ResidentKiB();
    round(700, 6);
    EXPECT_TRUE(KezTest::Eventually([&] { return OpenFdCount() <= fds; }, 10000))
        << OpenFdCount() << " descriptors open, " << fds << " before";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_LT(ResidentKiB() - rss, 8 * 1024) << "RSS " << ResidentKiB() << " KiB, " << rss << " before";
#else
    (void)rss;
#endif
}
