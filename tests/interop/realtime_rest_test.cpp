// Call set-up, hang-up and vector-store searches against the local stand-in for the
// Realtime service, through the engine: its thread, its settings (the stand-in's URL as
// the base, its CA file as the trust), the HTTPS client it starts, and a live-peer double
// that sets the call up the way the live peer does and turns the results into records.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/interop/realtime_stand_in.h"
#include "tests/webrtc/engine_test_util.h"
#include "tests/webrtc/https_responder.h"
#include "webrtc/function_calls.h"
#include "webrtc/openai_rest.h"
#include "webrtc/session_html.h"

namespace {

namespace fs = std::filesystem;
using namespace KezTestEngine;
using E = CKezServerMainOpenAI;

// The set-up never gets an HTTP status when the connection breaks, so this text stands where a
// reason phrase would, with -1 as the code. A refused certificate and a connection dropped by the
// service both end in it.
constexpr const char* kTransportText =
    "Request error: the connection to the web server was unexpectedly closed";

// Takes one draw from `rng` per digit, so two calls on the same generator give different strings.
// 16 divides the generator's 32-bit range, so the remainder favours no digit.
std::string Hex(std::mt19937& rng, int digits, bool upper = false) {
    static const char* lower = "0123456789abcdef";
    static const char* higher = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < digits; ++i) out += (upper ? higher : lower)[rng() % 16];
    return out;
}

// An offer laid out as the client prints it, for a peer that never takes part.
std::string ClientOffer() {
    // The seed differs from run to run, so no test may expect a fixed offer. They compare with the
    // string kept in `RestPeer::Shared` instead.
    std::mt19937 rng(std::random_device{}());
    std::string fp;
    // A SHA-256 fingerprint has 32 bytes: 32 pairs of upper-case digits with a colon before each
    // but the first, 95 characters in all.
    for (int i = 0; i < 32; ++i) fp += (i ? ":" : "") + Hex(rng, 2, true);
    // An even port from 40000 to 49998, so that port + 1, used for the second candidate, is odd
    // and at most 49999. Nothing here binds either port.
    const int port = 40000 + 2 * static_cast<int>(rng() % 5000);
    const std::string ufrag = Hex(rng, 8);
    const std::string pwd = Hex(rng, 32);
    const std::string p = std::to_string(port);
    // Both media sections carry the same ufrag and password because the BUNDLE group puts them on
    // one transport. The payload type 107 in the audio line has to match the rtpmap line.
    const std::vector<std::string> lines = {
        "v=0",
        "o=- 100001234 0 IN IP4 0.0.0.0",
        "s=-",
        "t=0 0",
        "a=sendrecv",
        "a=fingerprint:sha-256 " + fp,
        "a=group:BUNDLE sdparta_0 sdparta_1",
        "a=ice-options:trickle",
        "m=audio " + p + " RTP/AVP 107",
        "c=IN IP4 127.0.0.1",
        "a=candidate:0 1 UDP 2128609535 127.0.0.1 " + p + " typ host",
        "a=candidate:0 2 UDP 2128609534 127.0.0.1 " + std::to_string(port + 1) + " typ host",
        "a=sendrecv",
        "a=ice-ufrag:" + ufrag,
        "a=ice-pwd:" + pwd,
        "a=mid:sdparta_0",
        "a=rtcp-mux",
        "a=rtpmap:107 opus/48000/2",
        "a=setup:actpass",
        "a=ssrc:" + std::to_string(rng() % 0x7FFFFFFF) + " cname:{6530f785-97b6-46d2-9887-c30cc6cfec8c}",
        "m=application " + p + " UDP/DTLS/SCTP webrtc-datachannel",
        "c=IN IP4 127.0.0.1",
        "a=ice-ufrag:" + ufrag,
        "a=ice-pwd:" + pwd,
        "a=mid:sdparta_1",
        "a=sctp-port:5000",
        "a=max-message-size:1073741823",
        "a=setup:actpass",
    };
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// The live peer's double: it sets its call up with the offer and the engine's session
// document, and turns what comes back into the records the live peer posts.
class RestPeer final : public CPeerRecordOpenAI, public KezOpenHtml::CKezSessionLibHtml {
  public:
    // Declared ahead of its definition because the reference member below needs the name. A
    // reference to a type that is still incomplete is allowed.
    struct Shared;

  private:
    // Owned by the factory, which must therefore outlive each peer it creates.
    Shared& s_;

  public:
    // One instance serves all peers of a factory: they send the same offer and write to the same
    // log, which is why the log lines carry the session id.
    struct Shared {
        Log log;
        std::string offer = ClientOffer();
    };
    // The peer hands itself to its session as the receiver of the OnSession callbacks below, and
    // to the search events as the record they report on.
    RestPeer(uint64_t id, CPortRingOpenAI& ring, Shared& s)
        : CPeerRecordOpenAI(id, ring), s_(s), session(this), searchEvents(*this) {}

    // The return value only tells whether the call could be started. The outcome comes later
    // through OnSessionAnswer or OnSessionFailed. The key is kept on the record as well as passed
    // on, as searches made for this peer need it after the start.
    bool Start(const CPeerStartOpenAI& a) override {
        apiKey = a.apiKey;
        return session.StartCall(a.apiKey, s_.offer.c_str(), a.sessionDocument);
    }
    // Closing also sends the hang-up if the service gave a call id. It may be called again on a
    // closed session without a second hang-up, which HangUpsAreSentOncePerCallId checks.
    void Stop() override { session.CloseCall(); }
    bool UpdateSession(const char16_t*, const char*, const char*, double, const CSysStringA&) override {
        return false;
    }
    bool SendInput(const char16_t*) override { return false; }
    // Nothing goes to a model here. The output becomes a line such as "Result 50 call_1 text", and
    // returning true makes the engine go on as if it had been delivered.
    bool SendFunctionResult(const char* callId, const char16_t* output) override {
        s_.log.Add("Result " + std::to_string(SessionId()) + " " + callId + " " + U8(output));
        return true;
    }
    bool SetStatusForwarding(bool) override { return true; }

    void OnSessionRequestSent() override { PostSessionEventOpenAI(kEventConnecting, SessionId()); }
    // Logs the call id and the first line of the answer, for example "Answer 1 call=rtc_x v=0".
    // Without a CRLF `find` gives npos and the whole text is logged; an empty answer leaves the
    // line ending in a space. The text is not checked for being SDP.
    void OnSessionAnswer(const char* sdp) override {
        const std::string text = sdp;
        const std::string callId = session.GetCurrent() ? session.GetCurrent()->GetCallId().GetText() : "?";
        s_.log.Add("Answer " + std::to_string(SessionId()) + " call=" + callId + " " +
                   text.substr(0, text.find("\r\n")));
    }
    // This one post shows up in the hub's log as two lines, "Failed" and then "Error", both with
    // the id and the message.
    void OnSessionFailed(const char16_t* message) override { PostSessionFailureOpenAI(SessionId(), message); }

    // Public so that a test can close the call directly on the engine thread, past the engine's
    // own CloseSession.
    KezOpenHtml::CSessionMainHtml session;
    KezServerOpenAI::CKezPeerSearchEventsOpenAI searchEvents;
};

class RestPeerFactory final : public IKezPeerFactoryOpenAI {
  public:
    // Lives as long as the factory, so the log can still be read after a peer has been closed and
    // deleted.
    RestPeer::Shared shared;
    std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t id, CPortRingOpenAI& ring) override {
        return std::make_unique<RestPeer>(id, ring, shared);
    }
};

// One line of the stand-in's log, as far as these tests read it.
struct Record {
    std::string kind;
    std::string path;
    std::string version;
    std::string call;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string sdp;
    std::string session;
    std::string query;
    std::string filters;
    std::string body;
    bool repeat = false;

    // Zero proves that a header was not sent at all, and a value above one shows a header sent
    // twice.
    int Count(const std::string& name) const {
        int n = 0;
        for (const auto& h : headers) n += KezTestHttps::Request::SameName(h.first, name);
        return n;
    }
    // Gives the first match. The marker for a missing header keeps it apart from one sent with an
    // empty value.
    std::string Header(const std::string& name) const {
        for (const auto& h : headers)
            if (KezTestHttps::Request::SameName(h.first, name)) return h.second;
        return "<absent>";
    }
};

// A null `v` reads from the top of the document. A missing member and one that is not a string
// both give an empty string, so callers cannot tell these from a member that is empty.
std::string Str(const KezJsonDocument& doc, const KezJsonValue* v, const char* name) {
    CSysStringA out;
    return JsonGetString(doc, v, name, out) ? out.GetText() : "";
}

// Parses the whole log again at each call, which lets the waiting helpers poll it. A line that is
// not a JSON object is passed over rather than failing the test. The records keep the order of the
// log, so the last one is the newest.
std::vector<Record> ReadRecords(const interop::RealtimeStandIn& s) {
    std::vector<Record> out;
    for (const std::string& line : s.LogLines()) {
        KezJsonDocument doc;
        if (!JsonParseUTF8(doc, line.data(), line.size()) || !doc.IsObject()) continue;
        Record r;
        r.kind = Str(doc, nullptr, "kind");
        r.path = Str(doc, nullptr, "path");
        r.version = Str(doc, nullptr, "version");
        r.call = Str(doc, nullptr, "call");
        r.body = Str(doc, nullptr, "body");
        // The document holds UTF-16 text, and the number passed is the length of the name in
        // char16_t units: 6 for "status", 7 for "headers". It has to change together with the
        // name.
        if (const KezJsonValue* st = JsonFindMember(doc, u"status", 6); st && st->IsInt())
            r.status = st->GetInt();
        if (const KezJsonValue* rep = JsonFindMember(doc, u"repeat", 6); rep && rep->IsBool())
            r.repeat = rep->GetBool();
        if (const KezJsonValue* h = JsonFindMember(doc, u"headers", 7); h && h->IsArray())
            for (rapidjson::SizeType i = 0; i < h->Size(); ++i) {
                // Headers come as [name, value] pairs and not as an object, so repeated names and
                // their order survive. An entry of another shape is skipped.
                const KezJsonValue& pair = (*h)[i];
                if (!pair.IsArray() || pair.Size() != 2 || !pair[0].IsString() || !pair[1].IsString())
                    continue;
                r.headers.emplace_back(
                    U8(std::u16string(pair[0].GetString(), pair[0].GetStringLength()).c_str()),
                    U8(std::u16string(pair[1].GetString(), pair[1].GetStringLength()).c_str()));
            }
        // Present for a multipart request, the call set-up: the offer and the session document as
        // they arrived.
        if (const KezJsonValue* parts = JsonFindMember(doc, u"parts", 5); parts && parts->IsObject()) {
            r.sdp = Str(doc, parts, "sdp");
            r.session = Str(doc, parts, "session");
        }
        if (const KezJsonValue* search = JsonFindMember(doc, u"search", 6); search && search->IsObject()) {
            r.query = Str(doc, search, "query");
            r.filters = Str(doc, search, "filters");
        }
        out.push_back(std::move(r));
    }
    return out;
}

// True only for a program that started, ended by itself within 60 s and returned 0. WIFEXITED
// comes before WEXITSTATUS because the exit code means nothing for a program killed by a signal.
bool RunProgram(const std::vector<std::string>& argv, const std::string& out) {
    interop::ChildProcess p(argv, out);
    int status = -1;
    return p.Started() && p.WaitExit(60000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class RealtimeRest : public ::testing::Test {
  public:
    void SetUp() override {
        // A missing program fails the test instead of skipping it. The macro returns from SetUp,
        // and googletest then leaves out the test body but still runs TearDown.
        if (const std::string missing = interop::MissingForStandIn(); !missing.empty())
            GTEST_FAIL() << missing;
        dir = interop::FreshStandInDir("kez_rest",
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(standIn.Start(dir)) << "the stand-in did not get ready:\n" << standIn.Output();
        // The engine appends its own paths to this base, so requests arrive as
        // "/v1/realtime/calls" and the like, the form the helpers below look for.
        setenv(KezOpenHtml::kBaseUrlVariableOpenAI, (standIn.Url() + "/v1").c_str(), 1);
        setenv(KezOpenHtml::kCaFileVariableOpenAI, standIn.CaFile().c_str(), 1);
    }
    void TearDown() override {
        hub.reset();
        EXPECT_TRUE(standIn.Stop());
        unsetenv(KezOpenHtml::kBaseUrlVariableOpenAI);
        unsetenv(KezOpenHtml::kCaFileVariableOpenAI);
        // The periods are static and would otherwise carry over from RetiredRequestsAreSwept into
        // later tests of the same process.
        KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(KezOpenHtml::CSessionHtml::kSweepMs);
        KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(KezSystemWebRTC::CSysWinHTTP::kSweepMs);
        // After a failure the directory stays, with the logs and certificates needed to find out
        // why.
        if (!HasFailure()) fs::remove_all(dir);
    }

    // The engine, reading the settings as they stand now.
    void StartHub() {
        hub = std::make_unique<EngineHub>(
            CEngineSeamsOpenAI{&peers, nullptr, nullptr, &ProcessHtmlClientOpenAI()});
    }

    bool StartSession(uint64_t id, const std::string& key) {
        return hub->Post<&E::StartSession>(id, "pipe", key.c_str(), u"Be brief.", "", "", 1.0, "2") == 1;
    }
    void Close(uint64_t id) { hub->Post<&E::CloseSession>(id); }

    // The cast holds because every peer in the pool comes from RestPeerFactory. The pool belongs
    // to the engine, so the tests call this inside OnEngine.
    RestPeer* Peer(TestEngine& e, uint64_t id) {
        return static_cast<RestPeer*>(e.GetEngineState()->pool.FindPeer(id));
    }

    // Looks through the whole log since it was last emptied, not just new lines, and matches by
    // prefix. An old line with the same start satisfies it at once, hence a fresh id per case.
    bool WaitHub(const std::string& line, int ms = 20000) {
        return KezTest::Eventually([&] { return Count(hub->lib.log.Lines(), line) > 0; }, ms);
    }
    bool WaitPeer(const std::string& prefix, int ms = 20000) {
        return KezTest::Eventually([&] { return Count(peers.shared.log.Lines(), prefix) > 0; }, ms);
    }
    // `rfind` with position 0 can match only at the start of the line. The prefix is not cut at a
    // word: "Answer 20" would also count "Answer 201 call=...".
    static int Count(const std::vector<std::string>& lines, const std::string& prefix) {
        int n = 0;
        for (const auto& l : lines) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    std::string PeerLine(const std::string& prefix) {
        for (const auto& l : peers.shared.log.Lines())
            if (l.rfind(prefix, 0) == 0) return l;
        return "";
    }

    // Call set-ups only, hang-ups left out, in the order of the log; `back()` is the latest.
    std::vector<Record> Creates() {
        std::vector<Record> out;
        for (Record& r : ReadRecords(standIn))
            if (r.kind == "http" && r.path == "/v1/realtime/calls") out.push_back(std::move(r));
        return out;
    }
    // Compares the whole path, so a hang-up for another call does not count. Callers check for an
    // empty id first.
    int Hangups(const std::string& callId) {
        int n = 0;
        for (const Record& r : ReadRecords(standIn))
            n += r.kind == "http" && r.path == "/v1/realtime/calls/" + callId + "/hangup";
        return n;
    }
    bool WaitHangup(const std::string& callId) {
        return KezTest::Eventually([&] { return Hangups(callId) > 0; }, 20000);
    }
    // The calls' log has every request a moment after it was answered.
    static void Settle() { std::this_thread::sleep_for(std::chrono::milliseconds(500)); }

    // Searches for a substring in every line of the current hub's log and of the peers' log, so it
    // can also look for a word such as "Bearer".
    void ExpectNoKey(const std::string& key) {
        for (const auto& l : hub->lib.log.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
        for (const auto& l : peers.shared.log.Lines()) EXPECT_EQ(l.find(key), std::string::npos) << l;
    }

    std::string dir;
    interop::RealtimeStandIn standIn;
    RestPeerFactory peers;
    // Declared last and so destroyed first: its peers hold references into `peers`.
    std::unique_ptr<EngineHub> hub;
};

// Every golden case: the request the stand-in recorded, its session part against the
// golden file, the call id from Location, the answer, and the one hang-up when it closes.
TEST_F(RealtimeRest, CreateCallSendsTheGoldenSessionDocument) {
    StartHub();
    uint64_t id = 0;
    for (const auto& c : KezTestDocuments::DocumentCases()) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::string key = "sk-golden-" + std::to_string(id);
        // The case's settings must be on the session before it starts, since the session document
        // is sent with the call set-up.
        ApplyCaseToEngine(c, *hub->engine, id);
        ASSERT_EQ(hub->Post<&E::StartSession>(id, "pipe", key.c_str(), c.instructions, c.model, c.voice,
                                              c.speed, "2"),
                  1u);
        const std::string answered = "Answer " + std::to_string(id) + " call=";
        ASSERT_TRUE(WaitPeer(answered)) << standIn.Output();
        ASSERT_TRUE(WaitHub("Connecting " + std::to_string(id)));
        const std::vector<Record> creates = Creates();
        // Ids count up from 1 with one set-up per case, so after case 3 the log must hold exactly
        // 3. A set-up sent twice would fail here.
        ASSERT_EQ(creates.size(), id);
        const Record& r = creates.back();
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.version, "HTTP/1.1");
        EXPECT_EQ(r.Count("Expect"), 0);
        EXPECT_EQ(r.Header("Content-Type"),
                  "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW");
        EXPECT_EQ(r.Header("User-Agent"), "OpenAI SDP Sender/2.0");
        EXPECT_EQ(r.sdp, peers.shared.offer);
        // Opened as binary and compared byte for byte: spacing and the order of members in the
        // session document count, not only its meaning.
        std::ifstream in(KezTestDocuments::GoldenPath("create_call", c.name), std::ios::binary);
        std::stringstream golden;
        golden << in.rdbuf();
        EXPECT_EQ(r.session, golden.str());
        ASSERT_EQ(r.call.rfind("rtc_", 0), 0u);
        EXPECT_EQ(PeerLine(answered), answered + r.call + " v=0");
        Close(id);
        ASSERT_TRUE(WaitHangup(r.call));
    }
    // Allows time for a surplus hang-up to arrive; without the pause the exact count below could
    // pass too early.
    Settle();
    for (const Record& r : Creates()) {
        EXPECT_EQ(Hangups(r.call), 1) << r.call;
    }
    for (const Record& r : ReadRecords(standIn)) {
        if (r.path.find("/hangup") == std::string::npos) continue;
        EXPECT_EQ(r.status, 200);
        // A hang-up is a POST without a body, so it names no content type but still states a
        // length of 0.
        EXPECT_EQ(r.Count("Content-Type"), 0);
        EXPECT_EQ(r.Header("Content-Length"), "0");
    }
}

// Every way the set-up can fail, with the texts of records 104 and 108, and whether the
// service gave a call id that closing then hangs up.
TEST_F(RealtimeRest, FailuresGiveTheirTexts) {
    StartHub();
    struct Case {
        const char* key;
        const char* text;  // records 104 and 108; empty when the answer is handed on
        const char* answer;
        int hangups;
    };
    // Without an error object in the body, the message is built from the status line as "[reason :
    // status]", with the status again as the code; a status without a reason reads "UnKnown". An
    // error object in the body replaces all of that with its own fields, and fields it lacks stay
    // empty.
    const Case cases[] = {
        {"standin:http-401",
         "Session Response Html: Msg: Failed Http Status [Unauthorized : 401], Type: Failed Http Status, "
         "Code: 401, "
         "Param: ",
         "", 0},
        {"standin:error-object",
         "Session Response Html: Msg: Stand-in error object, Type: invalid_request_error, Code: "
         "stand_in_error, "
         "Param: session",
         "", 0},
        {"standin:error-message-only",
         "Session Response Html: Msg: Stand-in error message, Type: , Code: , Param: ", "", 0},
        {"standin:no-reason",
         "Session Response Html: Msg: Failed Http Status [UnKnown : 500], Type: Failed Http Status, Code: "
         "500, Param: ",
         "", 0},
        {"standin:drop",
         "Session Response Html: Msg: Failed Http Status [Request error: the connection to the web server "
         "was "
         "unexpectedly closed : -1], Type: Failed Http Status, Code: -1, Param: ",
         "", 0},
        // Not followed, and its Location never becomes the call id.
        {"standin:redirect",
         "Session Response Html: Msg: Failed Http Status [Found : 302], Type: Failed Http Status, Code: 302, "
         "Param: ",
         "", 0},
        // An empty answer and one that is not SDP are handed on as they are.
        {"standin:empty-204", "", "", 1},
        {"standin:bad-sdp", "", "this is not an SDP answer", 1},
    };
    // The cases get 101 to 108, all of three digits, so that no id is the start of another when
    // lines are matched by prefix.
    uint64_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ++id;
        const std::size_t before = Creates().size();
        ASSERT_TRUE(StartSession(id, c.key));
        const std::string sid = std::to_string(id);
        if (*c.text) {
            ASSERT_TRUE(WaitHub("Error " + sid));
            const std::vector<std::string> lines = hub->lib.log.Lines();
            // The first two counts want the exact text once; the third wants no further "Failed"
            // line with some other text. "Failed" is logged ahead of "Error", so waiting for the
            // latter is enough.
            EXPECT_EQ(Count(lines, "Failed " + sid + " " + c.text), 1);
            EXPECT_EQ(Count(lines, "Error " + sid + " " + c.text), 1);
            EXPECT_EQ(Count(lines, "Failed " + sid), 1);
            EXPECT_EQ(Count(peers.shared.log.Lines(), "Answer " + sid), 0);
        } else {
            ASSERT_TRUE(WaitPeer("Answer " + sid));
            // Compares only what follows the last space. For 108 the line ends in "this is not an
            // SDP answer", so both sides are "answer". For 107 the line ends in a space and gives
            // "", and the expected side is "" too, because npos + 1 is 0.
            EXPECT_EQ(PeerLine("Answer " + sid).substr(PeerLine("Answer " + sid).rfind(' ') + 1),
                      std::string(c.answer).substr(std::string(c.answer).rfind(' ') + 1));
            EXPECT_EQ(Count(hub->lib.log.Lines(), "Failed " + sid), 0);
        }
        // A connection the service drops unanswered may be tried once more on a new one.
        EXPECT_TRUE(KezTest::Eventually([&] { return Creates().size() >= before + 1; }, 10000));
        Close(id);
        // Taken after the wait, so after a retry this is the latest attempt.
        const Record r = Creates().back();
        if (c.hangups) {
            ASSERT_FALSE(r.call.empty());
            EXPECT_TRUE(WaitHangup(r.call));
        }
        Settle();
        EXPECT_EQ(r.call.empty() ? 0 : Hangups(r.call), c.hangups);
    }
    // No hang-up other than the two expected.
    int hangups = 0;
    // Counts hang-ups for any id, which also catches one sent to an id that no set-up record
    // carries, such as one taken from the redirect's Location.
    for (const Record& r : ReadRecords(standIn)) hangups += r.path.find("/hangup") != std::string::npos;
    EXPECT_EQ(hangups, 2);
}

TEST_F(RealtimeRest, HangUpsAreSentOncePerCallId) {
    StartHub();
    struct Case {
        const char* name;
        const char* key;
        int hangups;
        // Gets the fixture as an argument because the lambdas capture nothing. An ASSERT inside
        // one leaves only that lambda; the loop's own checks still run.
        std::function<void(RealtimeRest&, uint64_t)> run;
    };
    const std::vector<Case> cases = {
        {"closed while calling: after the answer, which is unused", "standin:slow-answer=2", 1,
         [](RealtimeRest& t, uint64_t id) { t.Close(id); }},
        {"closed after the answer: at once", "sk-closed-after", 1,
         [](RealtimeRest& t, uint64_t id) {
             ASSERT_TRUE(t.WaitPeer("Answer " + std::to_string(id)));
             t.Close(id);
         }},
        {"closed twice, then deleted", "sk-closed-twice", 1,
         [](RealtimeRest& t, uint64_t id) {
             ASSERT_TRUE(t.WaitPeer("Answer " + std::to_string(id)));
             // Three closes in one go on the engine thread, then CloseSession and the deletion of
             // the retired peer: five chances for a second hang-up, of which none may send one.
             ASSERT_TRUE(t.hub->engine->OnEngine([&](TestEngine& e) {
                 RestPeer* p = t.Peer(e, id);
                 p->session.CloseCall();
                 p->session.CloseCall();
                 p->Stop();
             }));
             t.Close(id);
             t.hub->engine->OnEngine([](TestEngine& e) { e.GetEngineState()->pool.DeleteRetiredPeers(); });
         }},
        {"failed without a Location: none", "standin:http-401", 0,
         [](RealtimeRest& t, uint64_t id) {
             ASSERT_TRUE(t.WaitHub("Error " + std::to_string(id)));
             t.Close(id);
         }},
    };
    uint64_t id = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++id;
        const std::size_t before = Creates().size();
        ASSERT_TRUE(StartSession(id, c.key));
        c.run(*this, id);
        // Exactly one more set-up, so that `back()` below is surely this case's. It also waits for
        // the slow answer, whose session was closed long before.
        ASSERT_TRUE(KezTest::Eventually([&] { return Creates().size() == before + 1; }, 20000));
        const Record r = Creates().back();
        if (c.hangups) {
            ASSERT_TRUE(WaitHangup(r.call));
        }
        Settle();
        EXPECT_EQ(r.call.empty() ? 0 : Hangups(r.call), c.hangups);
    }
    // The slow answer came after its close: it reached nobody.
    EXPECT_EQ(Count(peers.shared.log.Lines(), "Answer 201"), 0);
    for (const Record& r : ReadRecords(standIn)) EXPECT_FALSE(r.repeat) << r.path;
}

TEST_F(RealtimeRest, CertificatesAreChecked) {
    const std::string key = "sk-secret-cert-key-0123456789";
    // A CA file that did not sign the stand-in's certificate.
    const std::string otherCa = dir + "/other-ca.pem";
    // The certificate names the right address, so only its issuer can be the reason for the
    // refusal. The temporary stream closes at the end of the statement, and the file is complete
    // before the engine reads it.
    std::ofstream(otherCa) << KezTestHttps::CertificateOf(KezTestHttps::SelfSignedPair("IP:127.0.0.1"));
    setenv(KezOpenHtml::kCaFileVariableOpenAI, otherCa.c_str(), 1);
    StartHub();
    const std::string failed = std::string("Session Response Html: Msg: Failed Http Status [") +
                               kTransportText + " : -1], Type: Failed Http Status, Code: -1, Param: ";
    ASSERT_TRUE(StartSession(1, key));
    ASSERT_TRUE(WaitHub("Error 1 " + failed));
    EXPECT_TRUE(Creates().empty());
    // The hub reads the settings when it starts; the second half needs a new one for its own URL
    // and CA.
    hub.reset();

    // The right CA, but a certificate for another name, served by openssl s_server.
    ASSERT_TRUE(interop::ProgramExists("openssl"));
    const std::string ca = standIn.CaFile();
    const std::string caKey = dir + "/ca.key";
    ASSERT_TRUE(fs::exists(caKey)) << "the stand-in keeps its CA key beside its CA";
    std::ofstream(dir + "/other.ext")
        << "subjectAltName=DNS:other.example\nbasicConstraints=critical,CA:FALSE\n"
           "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
    ASSERT_TRUE(
        RunProgram({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", dir + "/other.key", "-out", dir + "/other.csr", "-subj", "/CN=other.example"},
                   dir + "/openssl1.out"));
    ASSERT_TRUE(RunProgram(
        {"openssl", "x509", "-req", "-in", dir + "/other.csr", "-CA", ca, "-CAkey", caKey, "-CAcreateserial",
         "-days", "2", "-extfile", dir + "/other.ext", "-out", dir + "/other.pem"},
        dir + "/openssl2.out"));
    std::unique_ptr<interop::ChildProcess> server;
    int port = 0;
    for (int attempt = 0; attempt < 5 && !server; ++attempt) {
        // A free port, which another program may still take before s_server binds it.
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The bind asked for port 0, so the system chose one; this reads back which.
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        close(fd);
        auto s = std::make_unique<interop::ChildProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                     "-cert", dir + "/other.pem", "-key", dir + "/other.key", "-www",
                                     "-quiet"},
            dir + "/s_server.out");
        const bool up = KezTest::Eventually(
            [&] {
                const int c = socket(AF_INET, SOCK_STREAM, 0);
                sockaddr_in t{};
                t.sin_family = AF_INET;
                t.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                t.sin_port = htons(static_cast<uint16_t>(port));
                const bool ok = connect(c, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0;
                close(c);
                // Also ends the wait when the server has exited, for instance because the port was
                // taken, so a failed attempt does not use up the full 10 s.
                return ok || s->WaitExit(0);
            },
            10000);
        // A successful connect may have reached another program that took the port, so the server
        // must still be running as well. Otherwise it is dropped and the loop tries a new port.
        if (up && !s->WaitExit(0)) server = std::move(s);
    }
    ASSERT_TRUE(server) << "openssl s_server did not start";
    setenv(KezOpenHtml::kBaseUrlVariableOpenAI, ("https://127.0.0.1:" + std::to_string(port) + "/v1").c_str(),
           1);
    setenv(KezOpenHtml::kCaFileVariableOpenAI, ca.c_str(), 1);
    StartHub();
    ASSERT_TRUE(StartSession(2, key));
    ASSERT_TRUE(WaitHub("Error 2 " + failed));
    ExpectNoKey(key);
    ExpectNoKey("Bearer");
}

TEST_F(RealtimeRest, SearchesAnswerTheModel) {
    StartHub();
    const uint64_t id = 50;
    // Members without the surrounding braces; the request body adds those.
    const char16_t* filters = u"\"type\":\"eq\",\"key\":\"lang\",\"value\":\"en\"";
    struct Tool {
        const char* name;
        const char* store;
        const char16_t* filters;
        int32_t max;
    };
    const Tool tools[] = {{"Page", "vs_page", u"", 5},          {"NotPage", "vs_not_page", u"", 5},
                          {"Nulls", "vs_null_content", u"", 5}, {"Err", "vs_error", u"", 5},
                          {"Denied", "vs_401", u"", 5},         {"Filtered", "vs_page", filters, 3},
                          {"Slow", "vs_slow_1", u"", 2}};
    for (const Tool& t : tools)
        ASSERT_EQ(
            hub->Post<&E::AddVectorStoreSearchOpenAI>(id, t.name, u"Searches.", t.store, t.filters, t.max),
            1u);
    // This session is never started, so the key that Start would have stored is set by hand.
    ASSERT_TRUE(hub->engine->OnEngine(
        [&](TestEngine& e) { e.GetEngineState()->pool.FindPeer(id)->apiKey = "sk-s"; }));
    // Runs the function call on the engine thread, as the engine would when the model asks for it.
    // `names` and `values` are parallel lists with one argument each.
    auto call = [&](const char* name, const char* callId, const char16_t* query, bool withName = true) {
        ASSERT_TRUE(hub->engine->OnEngine([&](TestEngine& e) {
            RestPeer* p = Peer(e, id);
            CSysStringListW names;
            CSysStringListW values;
            names.AddTail(withName ? u"query" : u"anything");
            values.AddTail(query);
            KezServerOpenAI::HandleFunctionCallOpenAI(*p, p->searchEvents, name, callId, names, values);
        }));
    };
    const std::string page =
        "First result, first text for: holidays\n\nFirst result, second text\n\n"
        "Second result, first text\n\nSecond result, second text\n\n";
    struct Case {
        const char* tool;
        const char* callId;
        const char16_t* query;
        // The hub's complete log for the case, in order. A failed search ends with both a
        // "SearchFailed" and an "Error" line.
        std::vector<std::string> hub;
        bool output;         // the content went to the model
        std::string result;  // that content
    };
    const std::string denied =
        "Vector Response Failed: Msg: Failed Http Status [Unauthorized : 401], Type: Failed Http Status, "
        "Code: 401, "
        "Param: ";
    const std::string error =
        "Vector Response Failed: Msg: Stand-in search error, Type: invalid_request_error, Code: "
        "stand_in_search, "
        "Param: query";
    const std::vector<Case> cases = {
        {"Page",
         "call_1",
         u"holidays",
         {"SearchStarted 50 Page holidays", "SearchTrying 50 Page", "SearchSuccess 50 Page " + page},
         true,
         page},
        {"NotPage",
         "call_2",
         u"q",
         {"SearchStarted 50 NotPage q", "SearchTrying 50 NotPage", "SearchSuccess 50 NotPage "},
         true,
         ""},
        {"Nulls",
         "call_3",
         u"q",
         {"SearchStarted 50 Nulls q", "SearchTrying 50 Nulls", "SearchSuccess 50 Nulls \n\nKept text\n\n"},
         true,
         "\n\nKept text\n\n"},
        {"Err",
         "call_4",
         u"q",
         {"SearchStarted 50 Err q", "SearchTrying 50 Err", "SearchFailed 50 Err " + error,
          "Error 50 " + error},
         false,
         ""},
        {"Denied",
         "call_5",
         u"q",
         {"SearchStarted 50 Denied q", "SearchTrying 50 Denied", "SearchFailed 50 Denied " + denied,
          "Error 50 " + denied},
         false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        // Empties the log so that the comparison below sees this case's lines alone.
        hub->lib.log.Take();
        // Any single argument is the query, whatever its name.
        call(c.tool, c.callId, c.query, std::string(c.tool) != "NotPage");
        ASSERT_TRUE(hub->WaitFor(c.hub.size()));
        Settle();
        EXPECT_EQ(hub->lib.log.Lines(), c.hub);
        const std::string prefix = std::string("Result 50 ") + c.callId;
        // A search that finds nothing still sends the model an empty result, whereas a failed one
        // sends it none.
        EXPECT_EQ(Count(peers.shared.log.Lines(), prefix), c.output ? 1 : 0);
        if (c.output) {
            EXPECT_EQ(PeerLine(prefix), prefix + " " + c.result);
        }
    }

    // A query with quotes, a backslash, a line break and non-ASCII text, and filters.
    const char16_t* odd = u"say \"hi\" \\ then\nline \u00e9t\u00e9 \U0001F600";
    hub->lib.log.Take();
    call("Filtered", "call_6", odd);
    ASSERT_TRUE(WaitPeer("Result 50 call_6"));
    std::vector<Record> searches;
    for (Record& r : ReadRecords(standIn))
        if (r.path.find("/search") != std::string::npos) searches.push_back(std::move(r));
    ASSERT_FALSE(searches.empty());
    const Record& s = searches.back();
    EXPECT_EQ(s.path, "/v1/vector_stores/vs_page/search");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.query, U8(odd));
    EXPECT_EQ(s.filters, U8(filters));
    // Quotes, the backslash and the line break are escaped, while other text goes as plain UTF-8:
    // U+00E9 becomes C3 A9, and U+1F600, two units in UTF-16, becomes the four bytes F0 9F 98 80.
    // The order of the members is fixed.
    EXPECT_EQ(s.body,
              "{\"query\":\"say \\\"hi\\\" \\\\ then\\nline \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\","
              "\"max_num_results\":3,\"filters\":{" +
                  U8(filters) + "}}");
    EXPECT_EQ(s.Header("Content-Type"), "application/json");
    EXPECT_NE(PeerLine("Result 50 call_6").find("First result, first text for: " + U8(odd)),
              std::string::npos);

    // Two searches in a row on one tool: only the second answers.
    hub->lib.log.Take();
    // Both calls are made within one step on the engine thread, so no answer to the first can be
    // handled there before the second replaces it.
    ASSERT_TRUE(hub->engine->OnEngine([&](TestEngine& e) {
        RestPeer* p = Peer(e, id);
        for (const char* callId : {"call_a", "call_b"}) {
            CSysStringListW names;
            CSysStringListW values;
            names.AddTail(u"query");
            values.AddTail(u"twice");
            KezServerOpenAI::HandleFunctionCallOpenAI(*p, p->searchEvents, "Slow", callId, names, values);
        }
    }));
    ASSERT_TRUE(WaitPeer("Result 50 call_b"));
    // Leaves time for a late answer to the first search, which must not reach the model.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(Count(peers.shared.log.Lines(), "Result 50 call_a"), 0);
    EXPECT_EQ(Count(hub->lib.log.Lines(), "SearchSuccess 50 Slow"), 1);
    EXPECT_EQ(Count(hub->lib.log.Lines(), "SearchStarted 50 Slow twice"), 2);
}

// With short sweep periods every retired request is freed while the engine runs.
TEST_F(RealtimeRest, RetiredRequestsAreSwept) {
    // Set before the hub starts, so the short periods hold from the engine's first sweep.
    KezOpenHtml::CKezHtmlThreadStorageOpenAI::SetPeriodMs(100);
    KezSystemWebRTC::CThreadStorageMainURL::SetPeriodMs(100);
    StartHub();
    // The live counts cover the whole process, so the test compares with where they stood at the
    // start and not with zero.
    const int sessions = KezOpenHtml::CSessionHtml::GetLiveCount();
    const int requests = KezSystemWebRTC::CSysWinHTTP::GetLiveCount();
    for (uint64_t id = 1; id <= 3; ++id) {
        // The third session fails while the first two are answered, so requests retired in both
        // ways have to be freed.
        ASSERT_TRUE(StartSession(id, id == 3 ? "standin:http-401" : "sk-sweep"));
        if (id == 3) {
            ASSERT_TRUE(WaitHub("Error 3"));
        } else {
            ASSERT_TRUE(WaitPeer("Answer " + std::to_string(id)));
        }
        Close(id);
    }
    const std::vector<Record> creates = Creates();
    ASSERT_EQ(creates.size(), 3u);
    // A hang-up is a request of its own. Waiting for both first makes sure that the counts below
    // are not read before those requests have even been made.
    ASSERT_TRUE(WaitHangup(creates[0].call));
    ASSERT_TRUE(WaitHangup(creates[1].call));
    EXPECT_TRUE(KezTest::Eventually(
        [&] {
            return KezOpenHtml::CSessionHtml::GetLiveCount() == sessions &&
                   KezSystemWebRTC::CSysWinHTTP::GetLiveCount() == requests;
        },
        10000));
    EXPECT_EQ(KezSystemWebRTC::GetHtmlTransferCountWebRTC(), 0);
}

}  // namespace
