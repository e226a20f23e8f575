// The OpenAI engine's three hot paths beside references measured in the same run:
// - an operation posted by the hub and waited for, beside the runtime's bare waited post
//   to a WebRTC-copy thread that does nothing;
// - event records from a WebRTC thread delivered to the hub on its own thread, beside
//   bare host-queue posts to a window on such a thread;
// - the set-up document built and written as UTF-8, beside RapidJSON's writer producing
//   the same bytes straight from the inputs.

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "platform/host_event_queue.h"
#include "runtime/dispatcher_thread.h"
#include "runtime/utf_text.h"
#include "webrtc/openai_engine.h"
#include "webrtc/session_documents.h"

namespace {

using Clock = std::chrono::steady_clock;
using KezServerOpenAI::CKezServerMainOpenAI;
using E = CKezServerMainOpenAI;

// Writes three lines: the measured value, the reference under its own name, and their ratio. For
// times a ratio below 1 means ours is faster, for rates a ratio above 1 does; 12 us against 10 us
// prints 1.200. A reference of zero prints a ratio of 0 instead of dividing by it.
void Print(const char* name, double ours, double reference, const char* unit, const char* refName) {
    std::printf("%s: %.2f %s\n", name, ours, unit);
    std::printf("%s_%s: %.2f %s\n", name, refName, reference, unit);
    std::printf("%s_ratio: %.3f ours/%s\n", name, reference > 0 ? ours / reference : 0.0, refName);
}

// Takes its samples by value because nth_element reorders them, so callers can ask for several
// percentiles of one vector. The index is cut down, not interpolated: 40000 samples at q 0.99 give
// 39599.01, hence element 39599 of the sorted order. q must lie within 0 to 1, or the index leaves
// the vector.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    const std::size_t k = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

// ---- the hub's thread: pumps its host queue until told to stop ----

struct CountingHub : KezServerOpenAI::CKezServerLibOpenAI {
    // Raised on the hub's thread and polled from others, hence atomic. It guards no other data, so
    // the additions can be relaxed.
    std::atomic<int64_t> delivered{0};
    void OnSessionConnectedOpenAI(uint64_t) override { delivered.fetch_add(1, std::memory_order_relaxed); }
    void OnAudioInputTranscriptOpenAI(uint64_t, const char16_t*) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
    }
};

class CountingWindow : public KezPlatform::HostWindow {
  public:
    std::atomic<int64_t> delivered{0};
    // Destroys the window while the object is still a CountingWindow, before its counter and
    // override go away. In ReferenceRecords the host thread's tear-down has already called
    // Destroy, so this is a second call there.
    ~CountingWindow() override { Destroy(); }

  protected:
    void OnWindowMessage(uint32_t, uint64_t, uint64_t) override {
        delivered.fetch_add(1, std::memory_order_relaxed);
    }
};

// Runs `setUp` on a new host thread, then pumps that thread's queue until `stop`, then
// runs `tearDown` there.
class HostThread {
  public:
    // Returns only once `setUp` has finished on the new thread and the queue exists, so a caller
    // can use what `setUp` made at once. The two callables are copied into the thread, but
    // whatever they capture by reference must outlive this object.
    template <class Up, class Down>
    HostThread(Up setUp, Down tearDown)
        : thread_([this, setUp, tearDown] {
              setUp();
              auto queue = KezPlatform::HostEventQueue::ForCurrentThread();
              ready_.store(true);
              while (!stop_.load()) {
                  // Setting stop_ does not wake the poll, so the 20 ms timeout bounds how long an
                  // idle thread takes to notice it. DispatchPending runs after a timeout as well
                  // as after a wake-up.
                  pollfd p{queue->Fd(), POLLIN, 0};
                  ::poll(&p, 1, 20);
                  queue->DispatchPending();
              }
              // Runs before the queue is closed, so objects made by `setUp` are taken down on
              // their own thread while its queue still exists.
              tearDown();
              KezPlatform::HostEventQueue::CloseForCurrentThread();
          }) {
        while (!ready_.load()) std::this_thread::yield();
    }
    ~HostThread() {
        stop_.store(true);
        thread_.join();
    }

  private:
    // Declared before thread_ because members are initialised in order: the thread reads both
    // flags as soon as it starts.
    std::atomic<bool> ready_{false}, stop_{false};
    std::thread thread_;
};

// A WebRTC-copy thread that runs `work`, if any, for each message.
class WorkThread : public KezSystemWebRTC::CKezThreadUILib {
  public:
    // Read on the worker thread without a lock, so it must be set before the first message is
    // posted and left alone afterwards.
    std::function<void()> work;
    // Stops the thread here, while `work` and the overrides still exist; members are destroyed
    // only after this body.
    ~WorkThread() override { StopThread(); }
    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t, void*, uint64_t) override {
        if (work) work();
    }
};

// An engine started by a hub on its own host thread, counting what reaches the hub.
struct HostedEngine {
    // The order of these three members matters. host is built last, since its thread fills
    // `engine` and hands it `lib`, and is destroyed first, which resets the engine on the hub's
    // thread and joins it while `lib` is still alive.
    CountingHub lib;
    std::unique_ptr<CKezServerMainOpenAI> engine;
    HostThread host{[this] {
                        engine = std::make_unique<CKezServerMainOpenAI>(&lib);
                        engine->StartEngineOpenAI();
                    },
                    [this] { engine.reset(); }};
};

// ---- round trips ----

void RoundTrips() {
    HostedEngine hosted;
    CKezServerMainOpenAI* engine = hosted.engine.get();
    WorkThread idle;
    idle.StartThread("xBenchIdle", 0, true);
    engine->PostOperation<&E::ActivateSemanticVAD>(uint64_t{1}, "auto");  // the session's record exists

    // Gives 40 * 1000 = 40000 samples on each side, with the room for them reserved before timing
    // starts.
    constexpr int kBatches = 40, kPerBatch = 1000;
    std::vector<double> ours, ref;
    ours.reserve(kBatches * kPerBatch);
    ref.reserve(kBatches * kPerBatch);
    // Interleaved batches, so that a busy neighbour on a shared machine hits both alike.
    for (int b = 0; b < kBatches; ++b) {
        for (int i = 0; i < kPerBatch; ++i) {
            const auto t0 = Clock::now();
            engine->PostOperation<&E::ActivateSemanticVAD>(uint64_t{1}, "auto");
            // The clock is read while the argument is evaluated, before push_back runs, so storing
            // the sample is not timed.
            ours.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        for (int i = 0; i < kPerBatch; ++i) {
            const auto t0 = Clock::now();
            // The fourth argument asks for the waited post, to match the engine's waited
            // operation; the record runs pass false there and watch a counter instead.
            idle.PostMessageToThread(1, nullptr, 0, true, false);
            ref.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
    }
    Print("operation_round_trip_p50", Percentile(ours, 0.50), Percentile(ref, 0.50), "us",
          "bare_waited_post");
    Print("operation_round_trip_p99", Percentile(ours, 0.99), Percentile(ref, 0.99), "us",
          "bare_waited_post");
}

// ---- records ----

// Records go in bursts of kBurst, each posted once the one before has arrived: the
// queue stays small, as with media threads reporting, and each burst pays one wake-up
// of the hub's thread.
constexpr int64_t kBurst = 1000;
// Acts only at multiples of kBurst: at 0 it passes at once, at 1000 it spins until 1000 records
// have arrived, and at 1001 it returns immediately. The counter must start from zero in each run,
// and a record that never arrives would leave the caller spinning.
void WaitForRoom(int64_t posted, const std::atomic<int64_t>& delivered) {
    if (posted % kBurst != 0) return;
    while (delivered.load(std::memory_order_acquire) < posted) std::this_thread::yield();
}

// Records per second from one WebRTC-copy thread to the hub, until all arrived.
double OursRecords(int total, bool withText) {
    HostedEngine hosted;
    // Declared after `hosted`, so the posting thread is stopped before the engine and the hub's
    // counter go away.
    WorkThread runner;
    // The posting runs on a WebRTC thread, as a media thread's reports do.
    std::atomic<int64_t>& delivered = hosted.lib.delivered;
    runner.work = [total, withText, &delivered] {
        for (int i = 0; i < total; ++i) {
            WaitForRoom(i, delivered);
            if (withText)
                KezServerOpenAI::PostTranscriptEventOpenAI(KezServerOpenAI::kEventInputTranscript, 1,
                                                           u"What is the weather like in Köln today?");
            else
                KezServerOpenAI::PostSessionEventOpenAI(KezServerOpenAI::kEventConnected, 1);
        }
    };
    // Starting the thread falls inside the timed span, but it is a one-off cost spread over all
    // the records.
    const auto t0 = Clock::now();
    runner.StartThread("xBenchRecords", 0, false);
    // A single message runs the whole posting loop on the runner's thread, while this thread waits
    // for the count to reach `total`.
    runner.PostMessageToThread(1, nullptr, 0, false, false);
    while (hosted.lib.delivered.load(std::memory_order_relaxed) < total) std::this_thread::yield();
    // Records divided by seconds: 300000 delivered in 0.1 s gives 3000000 per second.
    return total / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Mirrors OursRecords with the same runner, bursts and timing, but posts straight to a window.
// That leaves the engine's own work as the difference between the two rates.
double ReferenceRecords(int total) {
    CountingWindow window;
    // The window is created and destroyed on the host thread, whose queue delivers its messages.
    // HostThread's constructor waits for Create, so the runner cannot post too early.
    HostThread host([&] { window.Create(); }, [&] { window.Destroy(); });
    WorkThread runner;
    runner.work = [&window, total] {
        for (int i = 0; i < total; ++i) {
            WaitForRoom(i, window.delivered);
            // CountingWindow ignores the message number and both values; only the arrival counts.
            window.Post(1125, 0, 0);
        }
    };
    const auto t0 = Clock::now();
    runner.StartThread("xBenchRecords", 0, false);
    runner.PostMessageToThread(1, nullptr, 0, false, false);
    while (window.delivered.load(std::memory_order_relaxed) < total) std::this_thread::yield();
    return total / std::chrono::duration<double>(Clock::now() - t0).count();
}

void Records() {
    constexpr int kRecords = 300000, kRuns = 5;
    double plain = 0, text = 0, ref = 0;
    for (int r = 0; r < kRuns; ++r) {
        // Keeps the best of five runs, as outside load can only slow a run down. The three kinds
        // alternate within each round, so a slow spell does not fall on one kind alone.
        plain = std::max(plain, OursRecords(kRecords, false));
        text = std::max(text, OursRecords(kRecords, true));
        ref = std::max(ref, ReferenceRecords(kRecords));
    }
    Print("records_delivered", plain, ref, "records/s", "bare_host_queue_post");
    // The same with a 40-character transcript copied into each record.
    Print("records_delivered_with_transcript", text, ref, "records/s", "bare_host_queue_post");
}

// ---- documents ----

struct Inputs {
    std::u16string instructions;
    KezServerOpenAI::CSessionSettingsOpenAI settings;
    KezServerOpenAI::CKezFuncTools tools;
    Inputs() {
        for (int i = 0; i < 8; ++i)
            instructions += u"You are the voice of a small hotel in Köln. Answer briefly and politely. ";
        // Reference writes the server_vad block without looking at this mode, so another mode here
        // would make the two documents differ.
        settings.turnMode = KezServerOpenAI::kTurnServerVAD;
        // This and the next two settings must stay filled in, because Reference writes the
        // transcription and noise reduction objects unconditionally.
        settings.transcriptionModel = "gpt-4o-transcribe";
        settings.transcriptionLanguage = "de";
        settings.noiseReduction = "near_field";
        // A function is added before its parameters, and a parameter before its enum values, since
        // each later call refers to the earlier one by name.
        tools.AddFunctionOpenAI("BookRoom", u"Books a room for the caller.");
        tools.AddParam("BookRoom", "date", "string", u"Arrival date, ISO 8601.");
        tools.AddParam("BookRoom", "nights", "string", u"Number of nights.");
        tools.AddParam("BookRoom", "kind", "string", u"Kind of room.");
        for (const char16_t* v : {u"single", u"double", u"suite"}) tools.AddParamEnum("BookRoom", "kind", v);
        tools.AddFunctionOpenAI("Transfer", u"Transfers the call to the front desk.");
        tools.AddVectorStoreSearchOpenAI("SearchFaq", u"Searches the hotel's questions and answers.", "vs_1",
                                         u"", 5);
    }
};

std::string Ours(const Inputs& in) {
    KezOpenHtml::CCreateCall doc;
    // The model, voice and speed are repeated as literals in Reference and must be changed in both
    // places.
    doc.Build(in.instructions.c_str(), "gpt-realtime", "coral", 1.0, in.settings, in.tools);
    CSysStringA out;
    doc.SerializeUTF8(out);
    // This copy into a std::string is part of the measured time; Reference makes the same kind of
    // copy from its buffer.
    return std::string(out.GetText(), static_cast<std::size_t>(out.GetLength()));
}

// The same document as SAX events straight into a UTF-8 writer.
class ReferenceWriter : public KezOpenHtml::IKezTrvsFuncToolOpenAI {
  public:
    explicit ReferenceWriter(rapidjson::Writer<rapidjson::StringBuffer>& w) : w_(w) {}
    void Wide(const char16_t* text) {
        const std::size_t n = std::char_traits<char16_t>::length(text);
        // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair needs four for its
        // two units, so this always suffices. "Köln" has 4 units: 13 bytes are set aside and 5
        // written. The extra byte keeps the buffer non-empty for empty text.
        scratch_.resize(n * 3 + 1);
        const std::ptrdiff_t bytes = Utf16ToUtf8(text, n, scratch_.data());
        // The writer puts the text into its own buffer during the call, so scratch_ can be reused
        // by the next one.
        w_.String(scratch_.data(), static_cast<rapidjson::SizeType>(bytes), true);
    }
    void OnTool(bool, const char* name, const char16_t* description) override {
        // The walk gives no end-of-tool event, so the start of a tool completes the one before.
        // The object opened below stays open until the next Flush.
        Flush();
        w_.StartObject();
        w_.Key("type");
        w_.String("function");
        w_.Key("name");
        w_.String(name);
        w_.Key("description");
        Wide(description);
        open_ = true;
    }
    void OnToolParam(bool, const char* name, const char* type, const char16_t* description) override {
        // Held back rather than written, because enum values arrive after their parameter and the
        // names are needed again for "required". Only pointers are kept, so the texts must stay in
        // place until Flush.
        params_.push_back({name, type, description, {}});
    }
    // Belongs to the latest parameter, so an OnToolParam must have come first for the same tool.
    void OnToolEnum(bool, const char16_t* value) override { params_.back().values.push_back(value); }
    void Flush() {
        // Makes the call before the first tool harmless, and leaves the array empty when there are
        // no tools at all.
        if (!open_) return;
        w_.Key("parameters");
        w_.StartObject();
        w_.Key("type");
        w_.String("object");
        w_.Key("properties");
        w_.StartObject();
        for (const Param& p : params_) {
            w_.Key(p.name);
            w_.StartObject();
            w_.Key("type");
            w_.String(p.type);
            w_.Key("description");
            Wide(p.description);
            // "enum" is left out for a parameter without values: of BookRoom's three, only "kind"
            // gets one.
            if (!p.values.empty()) {
                w_.Key("enum");
                w_.StartArray();
                for (const char16_t* v : p.values) Wide(v);
                w_.EndArray();
            }
            w_.EndObject();
        }
        w_.EndObject();
        w_.Key("required");
        w_.StartArray();
        // Lists each parameter as required, in the order received: date, nights, kind for
        // BookRoom. A tool without parameters gets an empty array.
        for (const Param& p : params_) w_.String(p.name);
        w_.EndArray();
        w_.EndObject();
        // Closes the tool object that OnTool opened; the line before closes "parameters".
        w_.EndObject();
        params_.clear();
        open_ = false;
    }

  private:
    struct Param {
        const char* name;
        const char* type;
        const char16_t* description;
        std::vector<const char16_t*> values;
    };
    // The same writer Reference uses, so the tools land at the document's current position.
    rapidjson::Writer<rapidjson::StringBuffer>& w_;
    std::vector<Param> params_;
    std::vector<char> scratch_;
    bool open_ = false;
};

std::string Reference(const Inputs& in) {
    rapidjson::StringBuffer buffer(nullptr, 256);
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    ReferenceWriter tools(w);
    const auto& s = in.settings;
    // Shared by the input and output sections, which carry the same format object.
    auto format = [&] {
        w.Key("format");
        w.StartObject();
        w.Key("type");
        w.String("audio/pcm");
        w.Key("rate");
        w.Int(24000);
        w.EndObject();
    };
    w.StartObject();
    w.Key("type");
    w.String("realtime");
    w.Key("model");
    w.String("gpt-realtime");
    w.Key("instructions");
    tools.Wide(in.instructions.c_str());
    w.Key("tool_choice");
    w.String(in.tools.GetToolCount() ? "auto" : "none");
    w.Key("tools");
    w.StartArray();
    in.tools.WalkTools(tools);
    // Completes the last tool, which no further OnTool follows; it must come before the array is
    // closed.
    tools.Flush();
    w.EndArray();
    w.Key("audio");
    w.StartObject();
    w.Key("input");
    w.StartObject();
    format();
    w.Key("noise_reduction");
    w.StartObject();
    w.Key("type");
    w.String(s.noiseReduction.GetText());
    w.EndObject();
    w.Key("transcription");
    w.StartObject();
    w.Key("model");
    w.String(s.transcriptionModel.GetText());
    w.Key("language");
    w.String(s.transcriptionLanguage.GetText());
    w.EndObject();
    w.Key("turn_detection");
    w.StartObject();
    w.Key("type");
    w.String("server_vad");
    w.Key("threshold");
    w.Double(s.threshold);
    w.Key("prefix_padding_ms");
    w.Int(s.prefixPaddingMs);
    w.Key("silence_duration_ms");
    w.Int(s.silenceDurationMs);
    w.Key("create_response");
    w.Bool(true);
    w.Key("interrupt_response");
    w.Bool(true);
    w.EndObject();
    w.EndObject();
    w.Key("output");
    w.StartObject();
    format();
    w.Key("voice");
    w.String("coral");
    w.Key("speed");
    // Double writes this as 1.0 where Int would write 1, a difference the byte comparison in
    // Documents would notice.
    w.Double(1.0);
    w.EndObject();
    w.EndObject();
    w.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

void Documents() {
    Inputs in;
    const std::string a = Ours(in), b = Reference(in);
    // Speeds are compared only if both sides produce the same bytes. A mismatch prints both
    // documents and skips the timing, while the program still exits with 0.
    if (a != b) {
        std::printf("documents differ:\n  ours:      %s\n  reference: %s\n", a.c_str(), b.c_str());
        return;
    }
    constexpr int kDocs = 20000, kRounds = 5;
    double ours = 0, ref = 0;
    // Adds up the sizes so that the results of the timed loops are used.
    std::size_t sink = 0;
    for (int r = 0; r < kRounds; ++r) {
        auto t0 = Clock::now();
        for (int i = 0; i < kDocs; ++i) sink += Ours(in).size();
        ours = std::max(ours, kDocs / std::chrono::duration<double>(Clock::now() - t0).count());
        t0 = Clock::now();
        for (int i = 0; i < kDocs; ++i) sink += Reference(in).size();
        ref = std::max(ref, kDocs / std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // `sink & 0` is zero, so the printed size is just that of one document, yet sink is still
    // read.
    std::printf("document_bytes: %zu bytes\n", a.size() + (sink & 0));
    Print("documents_written", ours, ref, "docs/s", "rapidjson_sax_utf8");
}

}  // namespace

int main(int argc, char** argv) {
    // An argument picks sections: "trip", "records", "documents" (all by default).
    auto wanted = [&](const char* section) { return argc < 2 || std::strstr(argv[1], section) != nullptr; };
    // Sections match by substring in the first argument alone: "trip,documents" runs two of them,
    // and a text naming none runs nothing.
    if (wanted("trip")) RoundTrips();
    if (wanted("records")) Records();
    if (wanted("documents")) Documents();
    return 0;
}
