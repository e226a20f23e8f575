#pragma once
// What the engine tests share: a hub that lives on its own thread with a host event
// queue (the loop of that thread pumps it), a hub interface that writes down every event
// it gets, recording stand-ins for the live peer, the audio bridge and the SCTP stack,
// and a way to run code on the engine thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/utf_text.h"
#include "tests/net/loop_thread.h"
#include "tests/webrtc/session_document_cases.h"
#include "webrtc/openai_engine.h"

namespace KezTestEngine {

using namespace KezServerOpenAI;

// Null and malformed text turn into marker strings, so a bad argument shows up in a log line
// instead of ending the test run.
inline std::string U8(const char16_t* text) {
    if (!text) return "<null>";
    const std::size_t n = static_cast<std::size_t>(WideTextLength(text));
    // The first call has no buffer and returns the byte count, negative on bad input; the second
    // fills a string of exactly that size. "Köln" has 4 units and needs 5 bytes.
    std::ptrdiff_t bytes = Utf16ToUtf8(text, n);
    if (bytes < 0) return "<bad utf-16>";
    std::string out(static_cast<std::size_t>(bytes), '\0');
    Utf16ToUtf8(text, n, out.data());
    return out;
}

// The reverse of U8, with the same measure-then-write steps. Text that does not convert gives an
// empty string here, not a marker.
inline std::u16string U16(const std::string& text) {
    std::ptrdiff_t units = Utf8ToUtf16(text.data(), text.size());
    if (units < 0) return u"";
    std::u16string out(static_cast<std::size_t>(units), u'\0');
    Utf8ToUtf16(text.data(), text.size(), out.data());
    return out;
}

// A shared, locked list of lines.
class Log {
  public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(std::move(line));
    }
    // Returns a copy made under the lock, so the caller can walk through it while other threads go
    // on adding lines.
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    // Reads and empties the list under one lock. With Lines and a separate clear, a line added
    // between the two would be lost.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> g(m_);
        return std::exchange(lines_, {});
    }
    std::size_t Size() const {
        std::lock_guard<std::mutex> g(m_);
        return lines_.size();
    }

  private:
    // Mutable because the const readers have to lock it too.
    mutable std::mutex m_;
    std::vector<std::string> lines_;
};

// The array ends at a null pointer, not at an empty text: {"Köln", "", null} gives "[Köln,]". A
// null array prints "[]", the same as an empty one.
inline std::string Join(const char16_t* const* texts) {
    std::string out = "[";
    for (int i = 0; texts && texts[i]; ++i) out += (i ? "," : "") + U8(texts[i]);
    return out + "]";
}

// Writes each event as one line, with the thread it arrived on checked by the caller.
class RecordingHub : public CKezServerLibOpenAI {
  public:
    Log log;
    // Atomic because the hub thread writes it while the test thread may read it. Before the first
    // event it holds the id that stands for no thread.
    std::atomic<std::thread::id> lastThread{};

    void Note(std::string line) {
        // The thread is stored before the line is added, so a test that has seen a line in the log
        // also sees the thread of that event or of a later one.
        lastThread.store(std::this_thread::get_id());
        log.Add(std::move(line));
    }
    static std::string Id(uint64_t id) { return std::to_string(id); }

    void OnFunctionCallOpenAI(uint64_t id, const char* name, const char* callId, const char16_t* const* names,
                              const char16_t* const* values) override {
        // The narrow texts are appended as C strings and must not be null. The lists go through
        // Join, which accepts null.
        Note("FunctionCall " + Id(id) + " " + name + " " + callId + " " + Join(names) + " " + Join(values));
    }
    void OnSessionConnectingOpenAI(uint64_t id) override { Note("Connecting " + Id(id)); }
    void OnSessionTryingOpenAI(uint64_t id) override { Note("Trying " + Id(id)); }
    void OnSessionFailedOpenAI(uint64_t id, const char16_t* msg) override {
        Note("Failed " + Id(id) + " " + U8(msg));
    }
    void OnSessionConnectedOpenAI(uint64_t id) override { Note("Connected " + Id(id)); }
    void OnAudioInputStartedOpenAI(uint64_t id) override { Note("InputStarted " + Id(id)); }
    void OnAudioInputStoppedOpenAI(uint64_t id) override { Note("InputStopped " + Id(id)); }
    void OnAudioOutputStartedOpenAI(uint64_t id) override { Note("OutputStarted " + Id(id)); }
    void OnAudioOutputStoppedOpenAI(uint64_t id) override { Note("OutputStopped " + Id(id)); }
    void OnSessionUpdatedOpenAI(uint64_t id) override { Note("Updated " + Id(id)); }
    void OnAudioOutputTranscriptOpenAI(uint64_t id, const char16_t* t) override {
        Note("OutputTranscript " + Id(id) + " " + U8(t));
    }
    void OnAudioInputTranscriptOpenAI(uint64_t id, const char16_t* t) override {
        Note("InputTranscript " + Id(id) + " " + U8(t));
    }
    void OnResponseDoneUsageOpenAI(uint64_t id, int32_t total, int32_t in, int32_t out) override {
        Note("Usage " + Id(id) + " " + std::to_string(total) + " " + std::to_string(in) + " " +
             std::to_string(out));
    }
    void OnVectorSearchStartedOpenAI(uint64_t id, const char* name, const char16_t* query) override {
        Note("SearchStarted " + Id(id) + " " + name + " " + U8(query));
    }
    void OnVectorSearchTryingOpenAI(uint64_t id, const char* name) override {
        Note("SearchTrying " + Id(id) + " " + name);
    }
    void OnVectorSearchSuccessOpenAI(uint64_t id, const char* name, const char16_t* content) override {
        Note("SearchSuccess " + Id(id) + " " + name + " " + U8(content));
    }
    void OnVectorSearchFailedOpenAI(uint64_t id, const char* name, const char16_t* msg) override {
        Note("SearchFailed " + Id(id) + " " + name + " " + U8(msg));
    }
    void OnStatusOpenAI(uint64_t id, int32_t statusId, const char* status) override {
        Note("Status " + Id(id) + " " + std::to_string(statusId) + " " + status);
    }
    void OnErrorOpenAI(uint64_t id, const char16_t* msg) override { Note("Error " + Id(id) + " " + U8(msg)); }
};

// The live peer's stand-in: writes down what the engine asks of it. Start takes a port
// from the ring, as the live peer does, so ring effects show in what it records.
class RecordingPeer : public CPeerRecordOpenAI {
  public:
    // What all peers of one factory write to. It lives in the factory and not in the peer, so a
    // test can still read the lines after the engine has deleted the peer. The factory must
    // therefore outlive its peers.
    struct Shared {
        Log log;
        std::atomic<bool> startResult{true};
        std::atomic<bool> sendResult{true};
        // Set by the test: the engine, to read how many media threads run at deletion.
        CKezServerMainOpenAI* engine = nullptr;
        // The last session document passed to a Start. The mutex guards it because a test reads it
        // from another thread.
        std::string lastDocument;  // under `m`
        std::string lastUpdate;
        std::mutex m;
    };

    RecordingPeer(uint64_t id, CPortRingOpenAI& ring, Shared& shared)
        : CPeerRecordOpenAI(id, ring), s_(shared) {}
    // Stop runs first, so the port is back in the ring and a "Stop" line stands before "Delete". A
    // peer that was already stopped logs "Stop" twice.
    ~RecordingPeer() override {
        Stop();
        // -1 in the log means that no engine was set or that it had no state at that moment, as
        // opposed to 0 running threads.
        int threads = -1;
        if (s_.engine && s_.engine->GetEngineState())
            threads = s_.engine->GetEngineState()->mediaThreads.GetThreadCount();
        s_.log.Add("Delete " + std::to_string(SessionId()) + " mediaThreads=" + std::to_string(threads));
    }

    // Fails when the ring has no port left or when the test has cleared startResult. In the second
    // case the port is already taken and stays with the peer until Stop returns it. The line is
    // logged either way, so a test can also see failed starts.
    bool Start(const CPeerStartOpenAI& a) override {
        pipeName = a.pipeName;
        apiKey = a.apiKey;
        audioCode = a.audioCode;
        uint16_t port = 0;
        const bool gotPort = PortRing().Take(port);
        // A negative localPort means that no port is held; Stop relies on that, so the field is
        // set only after a successful Take.
        if (gotPort) localPort = port;
        {
            // The braces release this mutex before the log takes its own, so the two locks are not
            // held together.
            std::lock_guard<std::mutex> g(s_.m);
            s_.lastDocument = a.sessionDocument.GetText();
        }
        s_.log.Add("Start " + std::to_string(SessionId()) + " listen=" + a.mediaListenIP +
                   " route=" + a.routeIP + " pipe=" + a.pipeName + " model=" + a.model + " voice=" + a.voice +
                   " audio=" + a.audioCode + " port=" + (gotPort ? std::to_string(port) : "none"));
        return gotPort && s_.startResult.load();
    }
    void Stop() override {
        // The check, with the reset to -1 below, gives a port back once however often Stop is
        // called. A second release could hand out a port that another peer has taken since.
        if (localPort >= 0) PortRing().Release(static_cast<uint16_t>(localPort));
        localPort = -1;
        s_.log.Add("Stop " + std::to_string(SessionId()));
    }
    bool UpdateSession(const char16_t* instr, const char* model, const char* voice, double speed,
                       const CSysStringA& event) override {
        {
            std::lock_guard<std::mutex> g(s_.m);
            s_.lastUpdate = event.GetText();
        }
        // std::to_string prints a double with six decimals, so a speed of 1.25 has to be expected
        // as "1.250000".
        s_.log.Add("Update " + std::to_string(SessionId()) + " " + U8(instr) + " " + model + " " + voice +
                   " " + std::to_string(speed));
        // The call is logged before this result is returned, so a test can make sending fail and
        // still check what was asked for.
        return s_.sendResult.load();
    }
    bool SendInput(const char16_t* text) override {
        s_.log.Add("Input " + std::to_string(SessionId()) + " " + U8(text));
        return s_.sendResult.load();
    }
    bool SendFunctionResult(const char* callId, const char16_t* output) override {
        s_.log.Add("Result " + std::to_string(SessionId()) + " " + callId + " " + U8(output));
        return s_.sendResult.load();
    }
    // Does not follow sendResult: it reports success even while the sends are set to fail.
    bool SetStatusForwarding(bool on) override {
        s_.log.Add("Status " + std::to_string(SessionId()) + " " + (on ? "on" : "off"));
        return true;
    }

  private:
    Shared& s_;
};

// Makes the peers and owns the state they share. "Create" is logged before the peer exists, so it
// comes ahead of that peer's other lines.
class RecordingPeerFactory : public IKezPeerFactoryOpenAI {
  public:
    RecordingPeer::Shared shared;
    std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t id, CPortRingOpenAI& ring) override {
        shared.log.Add("Create " + std::to_string(id));
        return std::make_unique<RecordingPeer>(id, ring, shared);
    }
};

class RecordingBridge : public IKezAudioBridgeOpenAI {
  public:
    Log log;
    std::atomic<bool> result{true};
    // Logs the request first and then gives the result chosen by the test, so a refused attach is
    // still visible.
    bool AttachDevice(const char* pipe, const char* code, int32_t in, int32_t out) override {
        log.Add(std::string("Attach ") + pipe + " " + code + " " + std::to_string(in) + " " +
                std::to_string(out));
        return result.load();
    }
    void DetachDevice() override { log.Add("Detach"); }
};

// The engine with a way in for tests: code run on the engine thread.
class TestEngine : public CKezServerMainOpenAI {
  public:
    using CKezServerMainOpenAI::CKezServerMainOpenAI;
    // Runs `fn` on the engine thread and waits; false when the thread did not run it.
    bool OnEngine(const std::function<void(TestEngine&)>& fn) {
        // A packed call carries plain numbers, so the function travels as its address. That works
        // because the call waits: `fn` belongs to the caller and must stay alive until Probe has
        // run it. A result of 0 means it was not run.
        return KezServerOpenAI::PostPackedCall<&TestEngine::Probe>(*this, this,
                                                                   reinterpret_cast<uint64_t>(&fn)) != 0;
    }
    // Turns the number back into the function and runs it with this engine. The return value must
    // stay true, since OnEngine reads a nonzero result as proof that the code ran.
    bool Probe(uint64_t fn) {
        (*reinterpret_cast<const std::function<void(TestEngine&)>*>(fn))(*this);
        return true;
    }
};

// The SCTP stack's stand-in: notes what the engine had when it started and finished it.
class RecordingStack : public IKezStackSCTP {
  public:
    Log log;
    std::atomic<bool> startResult{true};
    // Set by the test. While it is null, the lines say "stopped" and "no".
    TestEngine* engine = nullptr;
    // Supplied by a test that wants to watch the SRTP reference count; without it the lines show
    // -1.
    std::function<int()> srtpRefs;
    bool StartStackSCTP() override {
        log.Add(
            "StartSCTP thread=" + std::string(engine && engine->IsThreadRunning() ? "running" : "stopped") +
            " srtp=" + std::to_string(srtpRefs ? srtpRefs() : -1));
        return startResult.load();
    }
    // Notes whether the thread still runs, whether the window exists and how many SRTP references
    // remain. From this a test can tell at which point of the shutdown the stack was finished.
    bool FinishStackSCTP() override {
        log.Add(
            "FinishSCTP thread=" + std::string(engine && engine->IsThreadRunning() ? "running" : "stopped") +
            " window=" + (engine && engine->HasEventWindow() ? "yes" : "no") +
            " srtp=" + std::to_string(srtpRefs ? srtpRefs() : -1));
        return true;
    }
};

// The same through the engine's operations, posted to its thread.
inline void ApplyCaseToEngine(const KezTestDocuments::DocumentCase& c,
                              KezServerOpenAI::CKezServerMainOpenAI& engine, uint64_t session) {
    using E = KezServerOpenAI::CKezServerMainOpenAI;
    // The case picks one of two turn modes, and only the settings of that mode are posted.
    if (c.turnMode == KezServerOpenAI::kTurnServerVAD)
        engine.PostOperation<&E::ActivateAcousticVAD>(session, c.threshold, c.prefixPaddingMs,
                                                      c.silenceDurationMs);
    else
        engine.PostOperation<&E::ActivateSemanticVAD>(session, c.eagerness);
    // An empty model text switches transcription off, so the first character doubles as the flag.
    // The pointer itself must not be null. Noise reduction below works the same way.
    engine.PostOperation<&E::InputTranscriptOpenAI>(session, *c.transcriptionModel != 0, c.transcriptionModel,
                                                    c.transcriptionPrompt, c.transcriptionLanguage);
    engine.PostOperation<&E::InputNoiseReductionOpenAI>(session, *c.noiseReduction != 0, c.noiseReduction);
    // Tool, then parameter, then enum value: the order matters, because the registry refuses a
    // parameter whose tool is missing and a value whose parameter is missing.
    for (const KezTestDocuments::ToolSpec& t : c.tools) {
        if (t.kind == KezServerOpenAI::kToolKindVectorSearch)
            engine.PostOperation<&E::AddVectorStoreSearchOpenAI>(session, t.name, t.description,
                                                                 t.vectorStoreId, t.filters, t.maxResults);
        else
            engine.PostOperation<&E::AddFunctionOpenAI>(session, t.name, t.description);
        for (const KezTestDocuments::ParamSpec& p : t.params) {
            engine.PostOperation<&E::AddFunctionParamOpenAI>(session, t.name, p.name, "string",
                                                             p.description);
            for (const char16_t* v : p.enumValues)
                engine.PostOperation<&E::AddFunctionParamEnumOpenAI>(session, t.name, p.name, v);
        }
    }
}

// The hub: its own thread, whose loop pumps its host event queue, and the engine it
// builds (and, unless told not to, starts) there. Operations may be posted from any
// thread but the engine's, as the automation callers do.
struct EngineHub {
    // Declared first and so destroyed last: the loop must still run when the destructor sends the
    // engine's reset to it. The recording hub likewise stands before the engine that points to it.
    KezTest::LoopThread thread;
    RecordingHub lib;
    std::unique_ptr<TestEngine> engine;
    std::thread::id threadId;

    explicit EngineHub(const CEngineSeamsOpenAI& seams = {}, bool start = true) {
        threadId = thread.Call([] { return std::this_thread::get_id(); });
        // Built on the hub's thread because events are delivered on that thread's queue. Start,
        // Shutdown and the final reset go through the same thread.
        thread.Call([&] { engine = std::make_unique<TestEngine>(&lib, seams); });
        if (start) {
            EXPECT_TRUE(Start());
        }
    }
    ~EngineHub() {
        thread.Call([&] { engine.reset(); });
    }
    bool Start() {
        return thread.Call([&] { return engine->StartEngineOpenAI(); });
    }
    void Shutdown() {
        thread.Call([&] { engine->ShutdownEngineOpenAI(); });
    }
    // Unlike Start and Shutdown, this runs on the calling thread and does not pass through the
    // hub's loop, so tests can post from several threads at once.
    template <auto Op, class... A>
    uint64_t Post(A&&... args) {
        return engine->PostOperation<Op>(std::forward<A>(args)...);
    }
    bool WaitFor(std::size_t lines) {
        // True as soon as at least `lines` lines are there, false when the time runs out. Tests
        // that need an exact number compare the log afterwards.
        return KezTest::Eventually([&] { return lib.log.Size() >= lines; }, 10000);
    }
};

// The JSON text of the value at a dotted path ("audio.input.format.rate", array
// elements by index), or "<absent>".
inline std::string JsonAt(const std::string& utf8, const std::string& path) {
    KezJsonDocument doc;
    if (!JsonParseUTF8(doc, utf8.data(), utf8.size())) return "<not json>";
    const KezJsonValue* v = &doc;
    std::size_t from = 0;
    // The condition is <= so that the last part is handled and the loop then ends. For "a.b" (size
    // 3), `from` goes 0, 2, 4: part "a" ends at the dot at 1, part "b" at the end of the path.
    while (from <= path.size()) {
        // Without a further dot, find returns npos; the minimum turns that into the end of the
        // path.
        const std::size_t dot = std::min(path.find('.', from), path.size());
        const std::string part = path.substr(from, dot - from);
        if (v->IsArray()) {
            // A part that meets an array must be a number, as in "tools.0.name"; std::stoul throws
            // on anything else.
            const std::size_t i = std::stoul(part);
            if (i >= v->Size()) return "<absent>";
            v = &(*v)[static_cast<rapidjson::SizeType>(i)];
        } else if (v->IsObject()) {
            const std::u16string key = U16(part);
            v = JsonFindMember(*v, key.data(), key.size());
            if (!v) return "<absent>";
        } else {
            // Parts remain, but the value is a number, text, boolean or null and has nothing below
            // it.
            return "<absent>";
        }
        from = dot + 1;
    }
    // The value found is only a part of `doc`, so it is copied into a document of its own, which
    // is what gets serialized. The result is JSON text, so a string comes back with its quotes.
    KezJsonDocument copy;
    copy.CopyFrom(*v, copy.GetAllocator());
    CSysStringA out;
    return JsonSerializeUTF8(copy, out) ? out.GetText() : "<unwritable>";
}

}  // namespace KezTestEngine
