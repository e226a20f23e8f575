// The engine's operations as the hub posts them, their clamping and defaults read back
// through what reaches the peers (the documents above all), and the engine's life:
// start, UnInitialize, shutdown and restart, with the libraries released in a sound
// order.

#include "webrtc/openai_engine.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "media/srtp_library.h"
#include "runtime/kez_string.h"
#include "runtime/system_info.h"
#include "tests/webrtc/engine_test_util.h"

namespace {

using namespace KezTestEngine;
using E = CKezServerMainOpenAI;

// The codes the hub's posts carry: 100 plus the number of arguments.
static_assert(kPackedCode<&E::SetListenPortRangeRTP> == 102 && kPackedCode<&E::SetNetworkMediaRTP> == 102 &&
              kPackedCode<&E::AddNetworkRouteRTP> == 101 && kPackedCode<&E::UnInitialize> == 100 &&
              kPackedCode<&E::Initialize> == 100 && kPackedCode<&E::ActivateSemanticVAD> == 102 &&
              kPackedCode<&E::ActivateAcousticVAD> == 104 && kPackedCode<&E::InputTranscriptOpenAI> == 105 &&
              kPackedCode<&E::InputNoiseReductionOpenAI> == 103 && kPackedCode<&E::StartSession> == 108 &&
              kPackedCode<&E::CloseSession> == 101 && kPackedCode<&E::UpdateSessionOpenAI> == 105 &&
              kPackedCode<&E::SendInputOpenAI> == 102 && kPackedCode<&E::AddFunctionOpenAI> == 103 &&
              kPackedCode<&E::RemoveToolNode> == 102 && kPackedCode<&E::RemoveFunctionAllOpenAI> == 101 &&
              kPackedCode<&E::AddFunctionParamOpenAI> == 105 &&
              kPackedCode<&E::AddFunctionParamEnumOpenAI> == 104 &&
              kPackedCode<&E::SendFunctionResultOpenAI> == 103 &&
              kPackedCode<&E::AddVectorStoreSearchOpenAI> == 106 &&
              kPackedCode<&E::RemoveVectorStoreSearchAllOpenAI> == 101 &&
              kPackedCode<&E::AttachAudioDeviceOpenAI> == 104 &&
              kPackedCode<&E::ActivateStatusOpenAI> == 102);

// An engine with the recording peer, bridge and SCTP stack, and its hub.
struct Rig {
    // The hub holds plain pointers to these three recorders, so they are declared before it and
    // live longer. Peers deleted while the hub goes down still have a log to write to.
    RecordingPeerFactory peers;
    RecordingBridge bridge;
    RecordingStack stack;
    std::unique_ptr<EngineHub> hub;

    explicit Rig(uint32_t retireMs = 0) {
        // The `false` keeps the hub from starting the engine by itself, as the posts that read 0
        // before Start() in a later test show. That leaves room to set the hooks and the retire
        // time below first.
        hub = std::make_unique<EngineHub>(CEngineSeamsOpenAI{&peers, &bridge, &stack}, false);
        peers.shared.engine = hub->engine.get();
        stack.engine = hub->engine.get();
        // The stack writes this count into its log lines as "srtp=N". It has to be set before
        // Start(), because the StartSCTP line already carries it.
        stack.srtpRefs = [] { return KezMediaSRTP::GetLibraryRefsSRTP(); };
        // Zero means the engine keeps its own retire time; a test that waits for peers to be freed
        // passes a short one.
        if (retireMs) hub->engine->SetRetireTimerMs(retireMs);
        // EXPECT and not ASSERT, since a fatal gtest assertion returns from the function and a
        // constructor does not allow that.
        EXPECT_TRUE(hub->Start());
    }
    ~Rig() { hub.reset(); }

    // The operation is a template argument, so one helper serves every member function. The result
    // comes back as a number: a true operation reads 1, a false one or an engine that does not run
    // reads 0.
    template <auto Op, class... A>
    uint64_t Post(A&&... args) {
        return hub->Post<Op>(std::forward<A>(args)...);
    }
    // Model and voice are left empty and the instructions are fixed, so a test sees just the
    // settings it posted itself. `pipe` and `code` show up again in the peer's Start line and in
    // the bridge's Attach line.
    uint64_t Start(uint64_t id, double speed = 1.0, const char* pipe = "pipe", const char* code = "0") {
        return Post<&E::StartSession>(id, pipe, "sk-secret", u"Be brief.", "", "", speed, code);
    }
    // Holds the document of the latest start of any session, not of a given id, so it has to be
    // read right after the start it belongs to. The copy is made under the lock because peers run
    // on other threads than the test.
    std::string Document() {
        std::lock_guard<std::mutex> g(peers.shared.m);
        return peers.shared.lastDocument;
    }
    // The same rule as for Document(), but for updates: settings changed after a start are visible
    // here once UpdateSessionOpenAI has been posted, not before.
    std::string Update() {
        std::lock_guard<std::mutex> g(peers.shared.m);
        return peers.shared.lastUpdate;
    }
    std::vector<std::string> PeerLog() { return peers.shared.log.Lines(); }
    // Matches by prefix, so "Create 1" would count session 10 as well. Ids within a test are
    // chosen so they do not collide, or the prefix ends in a space as in "Status 2 ".
    int Count(const std::string& prefix) {
        const auto log = PeerLog();
        return static_cast<int>(std::count_if(log.begin(), log.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Runs `fn` on the engine thread with its state.
    void OnState(const std::function<void(CEngineStateOpenAI&)>& fn) {
        // A failed ASSERT here leaves OnState but not the test that called it. Callers therefore
        // give their result variables impossible values first, such as -1, so that a function that
        // did not run cannot pass. The call must finish before returning, because `fn` captures
        // the caller's locals by reference.
        ASSERT_TRUE(hub->engine->OnEngine([&](TestEngine& e) { fn(*e.GetEngineState()); }));
    }
    // Ports come in ring order, the order in which sessions will take them. Tests about membership
    // sort the result; tests about order compare it as it is.
    std::vector<uint16_t> FreePorts() {
        std::vector<uint16_t> ports;
        OnState([&](CEngineStateOpenAI& s) { ports = s.pool.PortRing().FreePorts(); });
        return ports;
    }
    // The port the peer of `id` took in its last Start line.
    std::string PortOf(uint64_t id) {
        // The space after the id keeps session 1 from matching session 10. The loop does not stop
        // at the first hit, so after a failed start and a second try the later port counts. "none"
        // is what the peer logs when it got no port, while "<no start>" means that no Start line
        // was written.
        const std::string tag = "Start " + std::to_string(id) + " ";
        std::string port = "<no start>";
        for (const auto& l : PeerLog())
            if (l.rfind(tag, 0) == 0) port = l.substr(l.find("port=") + 5);
        return port;
    }
};

// An odd first port is rounded up: 2001 gives 2002, while 1024 stays. For 1024..65535 the last
// entry is 65534. The counter is an int because a 16-bit one would wrap from 65534 to 0 and the
// loop would not end.
std::vector<uint16_t> EvenPorts(int first, int last) {
    std::vector<uint16_t> out;
    for (int p = first + (first & 1); p <= last; p += 2) out.push_back(static_cast<uint16_t>(p));
    return out;
}

std::vector<uint16_t> Sorted(std::vector<uint16_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

struct Row {
    const char* name;
    std::function<void(Rig&)> run;  // posts and checks
};

TEST(OpenAIEngine, Operations) {
    const std::vector<Row> rows = {
        {"port range outside 1024..65535 becomes the bounds",
         [](Rig& r) {
             // Each end is replaced separately: 0 becomes 1024 and 70000 becomes 65535.
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(0, 70000), 1u);
             EXPECT_EQ(Sorted(r.FreePorts()), EvenPorts(1024, 65535));
             // The end 1023 lies below the range, yet it becomes the upper bound 65535 and not the
             // nearer 1024. The result is 2000..65535.
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(2000, 1023), 1u);
             EXPECT_EQ(Sorted(r.FreePorts()), EvenPorts(2000, 65535));
         }},
        {"a start above the end leaves the ring empty and sessions fail to start",
         [](Rig& r) {
             // The range is accepted with 1 even though it holds nothing; the failure appears when
             // a session looks for a port. The peer's Start is still reached and logs "none".
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(5000, 4000), 1u);
             EXPECT_TRUE(r.FreePorts().empty());
             EXPECT_EQ(r.Start(1), 0u);
             EXPECT_EQ(r.PortOf(1), "none");
         }},
        {"10000..10003 holds 10000 and 10002 only; a third session fails",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(10000, 10003), 1u);
             EXPECT_EQ(Sorted(r.FreePorts()), (std::vector<uint16_t>{10000, 10002}));
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(r.Start(2), 1u);
             EXPECT_EQ(r.Start(3), 0u);
             // A closed session's port goes back to the ring.
             r.Post<&E::CloseSession>(1);
             // With both ports taken, the one session 1 gave back is the sole free port, so
             // session 3 must get exactly that one, whichever of the two it was.
             EXPECT_EQ(r.Start(3), 1u);
             EXPECT_EQ(r.PortOf(3), r.PortOf(1));
         }},
        {"a start port gives ascending ports from it, wrapping to the lowest",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(10000, 10006), 1u);
             // The ring 10000, 10002, 10004, 10006 is turned to begin at 10004, so four sessions
             // get 10004, 10006, 10000 and 10002.
             EXPECT_EQ(r.Post<&E::SetNetworkMediaRTP>("127.0.0.1", 10004), 1u);
             for (uint64_t id = 1; id <= 4; ++id) EXPECT_EQ(r.Start(id), 1u);
             EXPECT_EQ(r.PortOf(1), "10004");
             EXPECT_EQ(r.PortOf(2), "10006");
             EXPECT_EQ(r.PortOf(3), "10000");
             EXPECT_EQ(r.PortOf(4), "10002");
             EXPECT_NE(r.PeerLog().back().find("listen=127.0.0.1 route= "), std::string::npos);
             // The ascending setting stays for a later range.
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(20000, 20010), 1u);
             // Compared without sorting on purpose: the order itself shows that the new range was
             // not shuffled.
             EXPECT_EQ(r.FreePorts(), EvenPorts(20000, 20010));
         }},
        {"an odd start port finds no port: the ring is taken from its lowest",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::SetListenPortRangeRTP>(10000, 10006), 1u);
             // The ring holds even ports, so 10003 is not in it, and the order begins at 10000
             // instead of at the next higher port 10004.
             EXPECT_EQ(r.Post<&E::SetNetworkMediaRTP>("", 10003), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(r.PortOf(1), "10000");
         }},
        {"start port -1 shuffles the whole range",
         [](Rig& r) {
             // No range was posted in this row, so the ports are the engine's default 1024..65535.
             // The two checks below need each other: the sorted lists must be equal, which shows
             // that no port was lost, and the unsorted ones must differ.
             EXPECT_EQ(r.Post<&E::SetNetworkMediaRTP>("0.0.0.0", -1), 1u);
             const auto ports = r.FreePorts();
             EXPECT_EQ(Sorted(ports), EvenPorts(1024, 65535));
             EXPECT_NE(ports, EvenPorts(1024, 65535));
         }},
        {"the route address reaches the peer",
         [](Rig& r) {
             // This post reads 0 although the address takes effect, so its result says nothing
             // about success and the peer's Start line is checked instead.
             EXPECT_EQ(r.Post<&E::AddNetworkRouteRTP>("192.0.2.7"), 0u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_NE(r.PeerLog().back().find("listen= route=192.0.2.7 "), std::string::npos);
         }},
        {"acoustic VAD: -1 gives 0.5, 200 and 500",
         [](Rig& r) {
             // -1 in an argument asks for that argument's default; all three are replaced here.
             EXPECT_EQ(r.Post<&E::ActivateAcousticVAD>(1, -1.0, -1, -1), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             // JsonAt takes a dotted path, with numbers for array elements, and gives the JSON
             // text found there. Strings therefore keep their quotes in the expected values, and a
             // missing path reads "<absent>".
             const std::string td = JsonAt(r.Document(), "audio.input.turn_detection");
             EXPECT_EQ(
                 td,
                 R"({"type":"server_vad","threshold":0.5,"prefix_padding_ms":200,"silence_duration_ms":500,)"
                 R"("create_response":true,"interrupt_response":true})");
         }},
        {"acoustic VAD: other values are kept",
         [](Rig& r) {
             // Zero is a real value for both times and must not be taken for "not given"; -1 alone
             // has that meaning.
             EXPECT_EQ(r.Post<&E::ActivateAcousticVAD>(1, 0.7, 0, 0), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.turn_detection.threshold"), "0.7");
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.turn_detection.prefix_padding_ms"), "0");
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.turn_detection.silence_duration_ms"), "0");
         }},
        {"semantic VAD is the default; eagerness only when given",
         [](Rig& r) {
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.turn_detection"),
                       R"({"type":"semantic_vad","create_response":true,"interrupt_response":true})");
             // The acoustic settings are posted first to show that the later semantic call
             // replaces the mode as a whole: no threshold or padding is left in the document.
             EXPECT_EQ(r.Post<&E::ActivateAcousticVAD>(2, 0.6, 100, 300), 1u);
             EXPECT_EQ(r.Post<&E::ActivateSemanticVAD>(2, "low"), 1u);
             EXPECT_EQ(r.Start(2), 1u);
             EXPECT_EQ(
                 JsonAt(r.Document(), "audio.input.turn_detection"),
                 R"({"type":"semantic_vad","eagerness":"low","create_response":true,"interrupt_response":true})");
         }},
        {"transcription: empty texts give the default model alone; off removes it",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::InputTranscriptOpenAI>(1, true, "", "", ""), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.transcription"), R"({"model":"gpt-4o-transcribe"})");
             EXPECT_EQ(r.Post<&E::InputTranscriptOpenAI>(2, true, "whisper-1", "Names", "en"), 1u);
             EXPECT_EQ(r.Start(2), 1u);
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.transcription"),
                       R"({"model":"whisper-1","prompt":"Names","language":"en"})");
             // The flag decides, not the texts: a model is given, yet transcription goes away.
             // Null texts are accepted here.
             EXPECT_EQ(r.Post<&E::InputTranscriptOpenAI>(2, false, "whisper-1", nullptr, nullptr), 1u);
             // An update with empty texts changes nothing by itself; it is posted so that a new
             // document is written from the stored settings.
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(2, u"", "", "", 1.0), 1u);
             EXPECT_EQ(JsonAt(r.Update(), "session.audio.input.transcription"), "<absent>");
         }},
        {"noise reduction: empty gives near_field; off removes it",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::InputNoiseReductionOpenAI>(1, true, ""), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(JsonAt(r.Document(), "audio.input.noise_reduction"), R"({"type":"near_field"})");
             EXPECT_EQ(r.Post<&E::InputNoiseReductionOpenAI>(1, true, "far_field"), 1u);
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", 1.0), 1u);
             EXPECT_EQ(JsonAt(r.Update(), "session.audio.input.noise_reduction.type"), R"("far_field")");
             EXPECT_EQ(r.Post<&E::InputNoiseReductionOpenAI>(1, false, "far_field"), 1u);
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", 1.0), 1u);
             EXPECT_EQ(JsonAt(r.Update(), "session.audio.input.noise_reduction"), "<absent>");
         }},
        {"tools of a session never started: its record is made once and used by the start",
         [](Rig& r) {
             // Adding a tool to an unknown id makes the session's record. The single "Create 7"
             // after the start shows that StartSession found this record and did not make a second
             // one, which would have lost the tool.
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(7, "GetWeather", u"Weather."), 1u);
             EXPECT_EQ(r.Post<&E::AddFunctionParamOpenAI>(7, "GetWeather", "city", "string", u"City."), 1u);
             EXPECT_EQ(r.Start(7), 1u);
             EXPECT_EQ(r.Count("Create 7"), 1);
             EXPECT_EQ(JsonAt(r.Document(), "tools.0.name"), R"("GetWeather")");
             EXPECT_EQ(JsonAt(r.Document(), "tool_choice"), R"("auto")");
             EXPECT_EQ(JsonAt(r.Document(), "tools.0.parameters.required"), R"(["city"])");
         }},
        {"tool operations: results and removal by name and kind",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(1, "F", u"f"), 1u);
             // Names are compared without regard to case, so "f" is a duplicate of "F". An empty
             // name and a null description are refused as well.
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(1, "f", u"again"), 0u);
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(1, "", u"x"), 0u);
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(1, "G", nullptr), 0u);
             EXPECT_EQ(r.Post<&E::AddFunctionParamOpenAI>(1, "missing", "p", "string", u"d"), 0u);
             EXPECT_EQ(r.Post<&E::AddFunctionParamOpenAI>(1, "F", "p", "string", u"d"), 1u);
             EXPECT_EQ(r.Post<&E::AddFunctionParamOpenAI>(1, "F", "p", "string", u"d"), 0u);
             // An enum value needs a parameter that was added before: "p" exists, "q" does not.
             EXPECT_EQ(r.Post<&E::AddFunctionParamEnumOpenAI>(1, "F", "p", u"a"), 1u);
             EXPECT_EQ(r.Post<&E::AddFunctionParamEnumOpenAI>(1, "F", "q", u"a"), 0u);
             // An empty store id and a null filter are allowed for a vector store search, but an
             // empty description, as for "U" below, is not. Names follow the same rule as
             // functions, so "s" collides with "S".
             EXPECT_EQ(r.Post<&E::AddVectorStoreSearchOpenAI>(1, "S", u"s", "", nullptr, 4), 1u);
             EXPECT_EQ(r.Post<&E::AddVectorStoreSearchOpenAI>(1, "T", u"t", "vs_1", u"{}", 2), 1u);
             EXPECT_EQ(r.Post<&E::AddVectorStoreSearchOpenAI>(1, "s", u"dup", "", nullptr, 4), 0u);
             EXPECT_EQ(r.Post<&E::AddVectorStoreSearchOpenAI>(1, "U", u"", "", nullptr, 4), 0u);
             r.Post<&E::RemoveFunctionAllOpenAI>(1);
             EXPECT_EQ(r.Start(1), 1u);
             // The order of tools in the document is not fixed, so both orders are accepted.
             std::string names = JsonAt(r.Document(), "tools.0.name") + JsonAt(r.Document(), "tools.1.name");
             EXPECT_TRUE(names == R"("S""T")" || names == R"("T""S")") << names;
             // Removal ignores case too: "t" takes out "T" and leaves "S".
             r.Post<&E::RemoveToolNode>(1, "t");
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", 1.0), 1u);
             EXPECT_EQ(JsonAt(r.Update(), "session.tools.0.name"), R"("S")");
             EXPECT_EQ(JsonAt(r.Update(), "session.tools.1"), "<absent>");
             // F is added again after its removal. The empty properties in the document below show
             // that the parameter "p" of the first F did not survive.
             EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(1, "F", u"f"), 1u);
             r.Post<&E::RemoveVectorStoreSearchAllOpenAI>(1);
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", 1.0), 1u);
             EXPECT_EQ(JsonAt(r.Update(), "session.tools"),
                       R"([{"type":"function","name":"F","description":"f",)"
                       R"("parameters":{"type":"object","properties":{},)"
                       R"("required":[]}}])");
         }},
        {"status forwarding: the default applies to sessions not given their own",
         [](Rig& r) {
             // Id 0 does not name a session here: it sets the default, and session 1 picks that up
             // when its record is made.
             EXPECT_EQ(r.Post<&E::ActivateStatusOpenAI>(0, true), 1u);
             EXPECT_EQ(r.Start(1), 1u);
             EXPECT_EQ(r.Count("Status 1 on"), 1);
             // The record of session 2 is made by this call with its own setting, so the start
             // that follows must not put the default "on" over it.
             EXPECT_EQ(r.Post<&E::ActivateStatusOpenAI>(2, false), 1u);
             EXPECT_EQ(r.Start(2), 1u);
             EXPECT_EQ(r.Count("Status 2 "), 1) << "set once, by its own call";
             // The highest id sets the default as well, now to off. Session 3 shows it, and so
             // does session 1 once it has been closed and made anew, although it was on before.
             EXPECT_EQ(r.Post<&E::ActivateStatusOpenAI>(~uint64_t{0}, false), 1u);
             EXPECT_EQ(r.Start(3), 1u);
             EXPECT_EQ(r.Count("Status 3 off"), 1);
             r.Post<&E::CloseSession>(1);
             EXPECT_EQ(r.Start(1), 1u) << "a new record for a closed session";
             EXPECT_EQ(r.Count("Status 1 off"), 1);
         }},
        {"closing: unknown does nothing; known stops and retires",
         [](Rig& r) {
             // Closing is not one of the operations that make a record for an unknown id, as the
             // missing "Create 99" shows.
             EXPECT_EQ(r.Post<&E::CloseSession>(99), 0u);
             EXPECT_EQ(r.Count("Create 99"), 0);
             EXPECT_EQ(r.Start(1), 1u);
             r.Post<&E::CloseSession>(1);
             EXPECT_EQ(r.Count("Stop 1"), 1);
             // Start values that the checks below would reject, in case the function on the engine
             // thread does not run.
             int retired = -1;
             uint32_t live = 99;
             r.OnState([&](CEngineStateOpenAI& s) {
                 retired = s.pool.GetRetiredCount();
                 live = s.pool.GetPeerCount();
             });
             EXPECT_EQ(retired, 1);
             EXPECT_EQ(live, 0u);
             EXPECT_EQ(r.Count("Delete 1"), 0) << "freed by the pool's timer, not by the close";
         }},
        {"audio device: unknown session fails and makes nothing; detach takes any id",
         [](Rig& r) {
             // Unlike the tool and setting operations, attaching does not make a record for an
             // unknown id. The bridge is not called either: its log below has no line for 42.
             EXPECT_EQ(r.Post<&E::AttachAudioDeviceOpenAI>(42, true, -1, -1), 0u);
             EXPECT_EQ(r.Count("Create 42"), 0);
             // The pipe name and the code given at the start are kept with the session and passed
             // on to the bridge later, which gives the "kez-pipe-1 2" in the Attach lines.
             EXPECT_EQ(r.Start(1, 1.0, "kez-pipe-1", "2"), 1u);
             EXPECT_EQ(r.Post<&E::AttachAudioDeviceOpenAI>(1, true, -1, 3), 1u);
             // From here on the bridge refuses. The attach passes that refusal on, but the detach
             // after it still reads 1, even for id 77, which has no session.
             r.bridge.result = false;
             EXPECT_EQ(r.Post<&E::AttachAudioDeviceOpenAI>(1, true, 0, 0), 0u);
             EXPECT_EQ(r.Post<&E::AttachAudioDeviceOpenAI>(77, false, -1, -1), 1u);
             EXPECT_EQ(r.bridge.log.Lines(), (std::vector<std::string>{"Attach kez-pipe-1 2 -1 3",
                                                                       "Attach kez-pipe-1 2 0 0", "Detach"}));
         }},
        {"update, input and function result need a session the engine holds",
         [](Rig& r) {
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(5, u"x", "", "", 1.0), 0u);
             EXPECT_EQ(r.Post<&E::SendInputOpenAI>(5, u"hello"), 0u);
             EXPECT_EQ(r.Post<&E::SendFunctionResultOpenAI>(5, "call_1", u"{}"), 0u);
             EXPECT_EQ(r.Count("Create 5"), 0);
             EXPECT_EQ(r.Start(5), 1u);
             EXPECT_EQ(r.Post<&E::SendInputOpenAI>(5, u"hello"), 1u);
             EXPECT_EQ(r.Post<&E::SendFunctionResultOpenAI>(5, "call_1", u"{\"t\":21}"), 1u);
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(5, u"New rules.", "gpt-x", "ash", 1.5), 1u);
             // The peer now fails each send. The input still reaches it, so the line is logged
             // while the post reads 0. The null text arrives as an empty one, giving "Input 5 "
             // with nothing after the space.
             r.peers.shared.sendResult = false;
             EXPECT_EQ(r.Post<&E::SendInputOpenAI>(5, nullptr), 0u);
             const auto log = r.PeerLog();
             EXPECT_NE(std::find(log.begin(), log.end(), "Input 5 hello"), log.end());
             EXPECT_NE(std::find(log.begin(), log.end(), "Result 5 call_1 {\"t\":21}"), log.end());
             EXPECT_NE(std::find(log.begin(), log.end(), "Input 5 "), log.end());
             EXPECT_EQ(JsonAt(r.Update(), "type"), R"("session.update")");
             EXPECT_EQ(JsonAt(r.Update(), "session.instructions"), R"("New rules.")");
             EXPECT_EQ(JsonAt(r.Update(), "session.model"), R"("gpt-x")");
             EXPECT_EQ(JsonAt(r.Update(), "session.audio.output.voice"), R"("ash")");
             EXPECT_EQ(JsonAt(r.Update(), "session.audio.output.speed"), "1.5");
         }},
        {"a document that cannot be written starts or sends nothing",
         [](Rig& r) {
             // JSON has no way to write NaN or infinity, so no document comes about and the peer's
             // Start is not called. The failure leaves the session usable: the same id starts with
             // speed 1.0 below.
             EXPECT_EQ(r.Start(1, std::nan("")), 0u);
             EXPECT_EQ(r.Count("Start 1"), 0);
             EXPECT_EQ(r.Start(1, HUGE_VAL), 0u);
             EXPECT_EQ(r.Start(1, 1.0), 1u);
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", std::nan("")), 0u);
             // 0xD800 is a lone high surrogate, which is not valid UTF-16 and cannot be turned
             // into UTF-8 for the document.
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"\xD800", "", "", 1.0), 0u);
             // Minus infinity is not -1, so no default replaces it. The setting is accepted, and
             // the next update fails when it has to write the threshold.
             EXPECT_EQ(r.Post<&E::ActivateAcousticVAD>(1, -HUGE_VAL, 100, 100), 1u) << "stored as given";
             EXPECT_EQ(r.Post<&E::UpdateSessionOpenAI>(1, u"", "", "", 1.0), 0u);
             EXPECT_EQ(r.Count("Update 1"), 0);
         }},
        {"the start result is the peer's",
         [](Rig& r) {
             r.peers.shared.startResult = false;
             EXPECT_EQ(r.Start(1), 0u);
             EXPECT_EQ(r.Count("Start 1"), 1);
             // Empty model and voice reach the peer as empty texts, and the code "0" appears as
             // audio=0.
             EXPECT_NE(r.PeerLog().back().find(" pipe=pipe model= voice= audio=0 "), std::string::npos);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new engine and new recorders for each row, so ids, defaults, port ranges and forced
        // failures of one row cannot leak into the next.
        Rig rig;
        row.run(rig);
    }
}

// Every golden case applied through the operations gives the golden documents.
TEST(OpenAIEngine, OperationsGiveTheGoldenDocuments) {
    Rig r;
    uint64_t id = 100;
    for (const auto& c : KezTestDocuments::DocumentCases()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own id on the one shared engine; reusing an id would carry tools and
        // settings of the previous case into the next document.
        ++id;
        ApplyCaseToEngine(c, *r.hub->engine, id);
        // ASSERT, because after a failed start Document() would still return the text of the case
        // before and the comparison would mislead.
        ASSERT_EQ(r.Post<&E::StartSession>(id, "p", "k", c.instructions, c.model, c.voice, c.speed, "1"), 1u);
        // Binary mode and whole-file reading make this a byte-for-byte comparison, in which key
        // order and spacing count.
        std::ifstream in(KezTestDocuments::GoldenPath("create_call", c.name), std::ios::binary);
        std::stringstream want;
        want << in.rdbuf();
        EXPECT_EQ(r.Document(), want.str());
        ASSERT_EQ(r.Post<&E::UpdateSessionOpenAI>(id, c.instructions, c.model, c.voice, c.speed), 1u);
        std::ifstream inUpdate(KezTestDocuments::GoldenPath("update_session", c.name), std::ios::binary);
        std::stringstream wantUpdate;
        wantUpdate << inUpdate.rdbuf();
        // The event id is not fixed, so its four groups of hex digits are replaced by the
        // placeholder that the golden files hold. The rest of the update must match exactly.
        const std::regex eventId(R"("event_id":"[0-9a-f]+-[0-9a-f]+-[0-9a-f]+-[0-9a-f]+")");
        EXPECT_EQ(std::regex_replace(r.Update(), eventId, R"("event_id":"EVENT_ID")"), wantUpdate.str());
    }
}

TEST(OpenAIEngine, ClosedPeersAreFreedByThePoolTimer) {
    // Closed peers are retired first and freed later by the timer; 50 ms keeps that wait short.
    Rig r(50);
    EXPECT_EQ(r.Start(1), 1u);
    EXPECT_EQ(r.Start(2), 1u);
    r.Post<&E::CloseSession>(1);
    // Polled with a generous limit because the timer runs on its own schedule. Session 2 was not
    // closed and has to survive the same timer.
    EXPECT_TRUE(KezTest::Eventually([&] { return r.Count("Delete 1") == 1; }, 10000));
    EXPECT_EQ(r.Count("Delete 2"), 0);
    int retired = -1;
    r.OnState([&](CEngineStateOpenAI& s) { retired = s.pool.GetRetiredCount(); });
    EXPECT_EQ(retired, 0);
}

TEST(OpenAIEngine, PostsFromManyThreadsAtOnce) {
    Rig r;
    // Every thread works on its own id, so the result of each post is known in advance even though
    // the six threads interleave freely on one engine.
    constexpr int kThreads = 6, kOps = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t id = 1000 + static_cast<uint64_t>(t);
            for (int i = 0; i < kOps; ++i) {
                const std::string name = "F" + std::to_string(i);
                if (r.Post<&E::AddFunctionOpenAI>(id, name.c_str(), u"d") != 1) ++failures;
                if (r.Post<&E::AddFunctionParamOpenAI>(id, name.c_str(), "p", "string", u"d") != 1)
                    ++failures;
                // The same name a second time must read 0. That holds only if the posts of one
                // thread are carried out in their order and each reports its own result.
                if (r.Post<&E::AddFunctionOpenAI>(id, name.c_str(), u"twice") != 0) ++failures;
                // The loop counter is stored as padding and silence, so after the last round the
                // value must be kOps - 1, that is 149. A smaller number would mean that posts were
                // reordered or lost.
                if (r.Post<&E::ActivateAcousticVAD>(id, 0.25, i, i) != 1) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    r.OnState([&](CEngineStateOpenAI& s) {
        EXPECT_EQ(s.pool.GetPeerCount(), static_cast<uint32_t>(kThreads));
        for (int t = 0; t < kThreads; ++t) {
            CPeerRecordOpenAI* peer = s.pool.FindPeer(1000 + static_cast<uint64_t>(t));
            ASSERT_NE(peer, nullptr);
            EXPECT_EQ(peer->Tools().GetToolCount(), static_cast<uint32_t>(kOps));
            EXPECT_EQ(peer->Settings().prefixPaddingMs, kOps - 1);
        }
    });
    // One record per id, six in all: concurrent first posts did not make a record twice.
    EXPECT_EQ(r.Count("Create "), kThreads);
}

TEST(OpenAIEngine, PostsReadFalseWhenTheEngineDoesNotRun) {
    RecordingPeerFactory peers;
    EngineHub hub(CEngineSeamsOpenAI{&peers, nullptr, nullptr}, false);
    // The hub was built without starting the engine, so the post has nothing to run on and reads 0
    // instead of waiting.
    EXPECT_EQ(hub.Post<&E::ActivateSemanticVAD>(1, "auto"), 0u) << "never started";
    EXPECT_EQ(hub.Post<&E::Initialize>(), 0u);
    ASSERT_TRUE(hub.Start());
    EXPECT_EQ(hub.Post<&E::ActivateSemanticVAD>(1, "auto"), 1u);
    hub.Shutdown();
    EXPECT_EQ(hub.Post<&E::ActivateSemanticVAD>(1, "auto"), 0u) << "after stop";
    EXPECT_EQ(hub.Post<&E::SetListenPortRangeRTP>(2000, 3000), 0u);
    // Without a live peer every session keeps its settings but cannot start.
    EngineHub offline;
    EXPECT_EQ(offline.Post<&E::AddFunctionOpenAI>(1, "F", u"d"), 1u);
    EXPECT_EQ(offline.Post<&E::StartSession>(1, "p", "k", u"", "", "", 1.0, "0"), 0u);
    EXPECT_EQ(offline.Post<&E::ActivateStatusOpenAI>(1, true), 1u);
    EXPECT_EQ(offline.Post<&E::AttachAudioDeviceOpenAI>(1, true, -1, -1), 0u) << "no bridge";
    EXPECT_EQ(offline.Post<&E::AttachAudioDeviceOpenAI>(1, false, -1, -1), 1u);
}

// What the engine thread and its media threads are, and what the media threads do with
// the messages and peers they are given.
struct MediaPeer : IKezMediaPeerOpenAI {
    std::string thread;
    // Atomic, as it is raised from the media thread's side while the test reads it on its own
    // thread.
    std::atomic<int> unlisted{0};
    CMediaPeerListOpenAI::Node* node = nullptr;
    int listed = 0;
    void OnMediaMessage(int32_t id, void* record) override {
        CSysStringA name;
        KezSystemWebRTC::GetCurrentThreadName(name);
        thread = name.GetText();
        if (id == 1) node = ListMediaPeerOpenAI(this);
        if (id == 2) UnlistMediaPeerOpenAI(node);
        // Read after the list was changed, so that listing this first peer gives 1.
        listed = GetMediaPeerCountOpenAI();
        *static_cast<int*>(record) = id;
    }
    void OnMediaUnlisted() override { ++unlisted; }
};

TEST(OpenAIEngine, EngineAndMediaThreads) {
    Rig r;
    std::string name;
    std::size_t stack = 0;
    int mediaThreads = 0, slots = -1;
    uint32_t limit = 0;
    CMediaThread* media = nullptr;
    // The name and the stack size belong to the calling thread, so they have to be read inside
    // this function, which runs on the engine thread.
    r.OnState([&](CEngineStateOpenAI& s) {
        CSysStringA n;
        KezSystemWebRTC::GetCurrentThreadName(n);
        name = n.GetText();
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        mediaThreads = s.mediaThreads.GetThreadCount();
        limit = s.mediaThreads.GetThreadLimit();
        // Needs at least one media thread, which the engine has after its start. The pointer is
        // kept beyond this call and is good until UnInitialize stops the thread; both uses below
        // come before that.
        media = *s.mediaThreads.Threads().begin();
    });
    // The name has 22 characters, more than the 15 Linux keeps for a thread, so it cannot have
    // come from the system's own thread name.
    EXPECT_EQ(name, "xKezServerThreadOpenAI");
    // A band instead of an exact size leaves room for rounding by the system.
    EXPECT_GE(stack, 1000000u);
    EXPECT_LT(stack, 1100000u);
    EXPECT_EQ(mediaThreads, 1);
    EXPECT_EQ(limit, GetProcessorCount());
    EXPECT_TRUE(r.hub->engine->PostMessageToThread(1, nullptr, 0, true, true)) << "the direct queue is on";

    // Media messages reach the peer on its media thread, as the engine posts them.
    MediaPeer peer;
    int reply = 0;
    r.OnState([&](CEngineStateOpenAI&) {
        // The peer travels as an integer, so it is cast to the interface first: the number must be
        // the address of the interface part, not just of the MediaPeer. `reply` is a local of the
        // test, so the post has to wait for the handler, and the value 1 checked below relies on
        // that.
        EXPECT_TRUE(media->PostMessageToThread(
            1, &reply, reinterpret_cast<uint64_t>(static_cast<IKezMediaPeerOpenAI*>(&peer)), true, true));
    });
    EXPECT_EQ(reply, 1);
    EXPECT_EQ(peer.thread, "xMediaThread");
    EXPECT_EQ(peer.listed, 1);
    // A peer placed on the thread has its slot; UnInitialize clears the slot, stops the
    // thread, and the thread tells the peer still in its list that it is unlisted.
    CMediaThreadSlot slot;
    r.OnState([&](CEngineStateOpenAI& s) {
        s.mediaThreads.AssignSlot(slot, media);
        slots = s.mediaThreads.GetSlotCount();
    });
    EXPECT_EQ(slots, 1);
    r.Post<&E::UnInitialize>();
    EXPECT_EQ(peer.unlisted.load(), 1);
    r.OnState([&](CEngineStateOpenAI& s) {
        EXPECT_EQ(slot.thread, nullptr);
        EXPECT_EQ(s.mediaThreads.GetSlotCount(), 0);
        EXPECT_EQ(s.mediaThreads.GetThreadCount(), 0);
    });
    // UnInitialize left the engine thread running, so Initialize can be posted to it and brings
    // back one media thread.
    EXPECT_EQ(r.Post<&E::Initialize>(), 1u);
    r.OnState([&](CEngineStateOpenAI& s) { EXPECT_EQ(s.mediaThreads.GetThreadCount(), 1); });
    EXPECT_EQ(r.hub->engine->GetLastError(), 0);
}

// Start, UnInitialize, shutdown and restart: peers go before the media threads, the
// thread before the libraries, and libsrtp's count returns to what the SIP side holds.
TEST(OpenAIEngine, LifeCycle) {
    // Taking a reference first means the library is in use by someone else during the whole test.
    // An engine that released too much would bring the count below `sip`.
    ASSERT_TRUE(KezMediaSRTP::StartLibrarySRTP());  // the SIP side
    const int sip = KezMediaSRTP::GetLibraryRefsSRTP();
    // Expected both when SCTP starts and when it finishes: the engine's own reference is taken
    // before the one and given back after the other.
    const std::string srtpHeld = " srtp=" + std::to_string(sip + 1);
    {
        Rig r;
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(round);
            // In round 0 the Rig's constructor has already started the engine; later rounds
            // restart the same object after its shutdown.
            if (round > 0) {
                ASSERT_TRUE(r.hub->Start());
            }
            EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), sip + 1);
            // Both logs are emptied here so that the exact comparisons below see the lines of this
            // round alone, without the StartSCTP line.
            r.stack.log.Take();
            r.peers.shared.log.Take();
            EXPECT_EQ(r.Start(1), 1u);
            // Session 2 has a record but was never started. It has to be deleted on the way down
            // just like the running session 1.
            EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(2, "F", u"d"), 1u);
            // Rounds 0 and 2 go through UnInitialize and Initialize before the shutdown; rounds 1
            // and 3 shut down directly with the peers still there.
            if (round % 2 == 0) {
                // UnInitialize: every peer deleted while the media thread still runs,
                // then the media threads stopped; the engine stays and starts again.
                r.Post<&E::UnInitialize>();
                EXPECT_EQ(r.Count("Delete 1 mediaThreads=1"), 1);
                EXPECT_EQ(r.Count("Delete 2 mediaThreads=1"), 1);
                r.OnState([&](CEngineStateOpenAI& s) {
                    EXPECT_EQ(s.mediaThreads.GetThreadCount(), 0);
                    EXPECT_EQ(s.pool.GetPeerCount(), 0u);
                    // The port ring is emptied as well, so no session could take a port until
                    // Initialize fills it again.
                    EXPECT_EQ(s.pool.PortRing().FreeCount(), 0);
                });
                EXPECT_EQ(r.Post<&E::Initialize>(), 1u);
                // Gives the shutdown a live peer in these rounds too, after the earlier ones were
                // deleted by UnInitialize.
                EXPECT_EQ(r.Start(3), 1u);
            }
            r.hub->Shutdown();
            EXPECT_FALSE(r.hub->engine->IsThreadRunning());
            EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), sip);
            // Exactly one line is allowed, and it fixes the order: the engine thread has stopped
            // and the window is gone when SCTP finishes, while libsrtp is still held. The count
            // drops to `sip` afterwards.
            EXPECT_EQ(r.stack.log.Lines(),
                      (std::vector<std::string>{"FinishSCTP thread=stopped window=no" + srtpHeld}));
            for (const auto& line : r.PeerLog()) {
                if (line.rfind("Delete", 0) == 0) {
                    EXPECT_NE(line.find("mediaThreads=1"), std::string::npos) << line;
                }
            }
            r.hub->Shutdown();  // a second shutdown undoes nothing twice
            EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), sip);
            EXPECT_EQ(r.stack.log.Size(), 1u);
        }
        // A restart has a fresh pool: the old sessions are gone.
        ASSERT_TRUE(r.hub->Start());
        // Starting runs in the mirrored order: libsrtp is already held and the engine thread does
        // not run yet when SCTP starts.
        EXPECT_EQ(r.stack.log.Lines().back(), "StartSCTP thread=stopped" + srtpHeld);
        r.peers.shared.log.Take();
        EXPECT_EQ(r.Post<&E::AddFunctionOpenAI>(2, "F", u"d"), 1u);
        // Session 2 existed before the shutdown, so a new "Create 2" shows that its old record was
        // not carried over.
        EXPECT_EQ(r.Count("Create 2"), 1);
        // The stop hook alone also deletes the peers before it stops the media threads.
        r.hub->thread.Call([&] {
            r.hub->engine->DestroyEventWindow();
            r.hub->engine->StopThread();
        });
        EXPECT_EQ(r.Count("Delete 2 mediaThreads=1"), 1);
        // Releasing the engine runs the rest of the shutdown.
    }
    // Checked after the Rig's scope has closed, so it covers the release of the engine and not an
    // explicit shutdown.
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), sip);
    // Gives back the reference taken at the top of the test.
    KezMediaSRTP::StopLibrarySRTP();
}

TEST(OpenAIEngine, FailedStartUndoesWhatItDid) {
    const int before = KezMediaSRTP::GetLibraryRefsSRTP();
    RecordingStack stack;
    // SCTP is started after libsrtp, so failing here leaves the engine with a library reference it
    // has to give back.
    stack.startResult = false;
    EngineHub hub(CEngineSeamsOpenAI{nullptr, nullptr, &stack}, false);
    EXPECT_FALSE(hub.Start());
    EXPECT_FALSE(hub.engine->IsThreadRunning());
    EXPECT_FALSE(hub.engine->HasEventWindow());
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before);
    // The one line is the failed start itself; a finish would have added a second.
    EXPECT_EQ(stack.log.Size(), 1u) << "a stack that did not start is not finished";
    // The failure is not remembered: the same engine starts once the stack does.
    stack.startResult = true;
    EXPECT_TRUE(hub.Start());
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before + 1);
    EXPECT_TRUE(hub.Start()) << "starting a running engine shuts it down first";
    // Still one reference and not two, since the shutdown inside the second Start() gave back the
    // first before taking a new one.
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before + 1);
    hub.Shutdown();
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), before);
}

}  // namespace
