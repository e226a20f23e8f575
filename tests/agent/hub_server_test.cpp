// The agent server's facade over the real SIP side and the real AI engine, whose peers are
// stand-ins that connect or fail as the test says. The facade lives on a loop thread that
// pumps its host event queue, as the host's thread does; a subclass writes down every one
// of the 61 events.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/hub/server_main.h"
#include "agent/server_lib.h"
#include "media/srtp_library.h"
#include "runtime/utf_text.h"
#include "sip/core/main_server_sip.h"
#include "sip/layer/server_root.h"
#include "tests/net/loop_thread.h"
#include "tests/sipcore/testkit/fake_media_engine.h"
#include "webrtc/engine_events.h"
#include "webrtc/peer_pool.h"

namespace {

using KezServerOpenAI::CPeerRecordOpenAI;
using KezServerOpenAI::CPeerStartOpenAI;
using KezServerOpenAI::CPortRingOpenAI;
constexpr uint64_t kNone = ~uint64_t{0};

class Log {
  public:
    void Add(std::string line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(std::move(line));
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_);
        lines_.clear();
    }
    bool Has(const std::string& line) {
        for (const std::string& l : Lines())
            if (l == line) return true;
        return false;
    }
    int Index(const std::string& line) {
        const std::vector<std::string> lines = Lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == line) return static_cast<int>(i);
        return -1;
    }

  private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

std::string Text(const char* t) {
    return t ? t : "<null>";
}
std::string Text(const char16_t* t) {
    if (!t) return "<null>";
    CSysStringA narrow(t);
    return narrow.GetText();
}
std::string Text(const char16_t* const* list) {
    std::string out = "[";
    for (; list && *list; ++list) out += (out.size() > 1 ? "," : "") + Text(*list);
    return out + "]";
}
std::string Text(const void* p) {
    return p ? "<data>" : "<null>";
}
template <class T>
std::string Text(T value) {
    return std::to_string(value);
}

// The facade with every event written down as "Name arg arg ...".
class RecordingServer : public KezServerCOM::CKezServerLib {
  public:
    RecordingServer(Log& log, const KezServerOpenAI::CEngineSeamsOpenAI& seams)
        : CKezServerLib(seams), log_(log) {}

#define KEZ_TEST_APPEND(k, n) line += " " + Text(n);
#define KEZ_TEST_EVENT(d, name, ...)                                               \
    void name(KEZ_PP_FOR_EACH_COMMA(KEZ_GEN_FACADE_PARAM, __VA_ARGS__)) override { \
        std::string line = #name;                                                  \
        KEZ_PP_FOR_EACH(KEZ_TEST_APPEND, __VA_ARGS__)                              \
        log_.Add(line);                                                            \
    }
    KEZ_DERIDADEDED_EVENTS(KEZ_TEST_EVENT)
#undef KEZ_TEST_EVENT
#undef KEZ_TEST_APPEND

  private:
    Log& log_;
};

// AI peers that connect at once, or fail their set-up, as the test says.
struct PeerShared {
    explicit PeerShared(Log& l) : log(l) {}
    Log& log;  // the events' log, so that the order of both shows
    enum Mode { kConnect, kFail, kTryOnly };
    std::atomic<int> mode{kConnect};
};

class StandInPeer : public CPeerRecordOpenAI {
  public:
    StandInPeer(uint64_t id, CPortRingOpenAI& ring, PeerShared& shared)
        : CPeerRecordOpenAI(id, ring), s_(shared) {}

    bool Start(const CPeerStartOpenAI& a) override {
        s_.log.Add("peer Start " + std::to_string(SessionId()) + " pipe=" + a.pipeName +
                   " audio=" + a.audioCode);
        using namespace KezServerOpenAI;
        switch (s_.mode.load()) {
            case PeerShared::kConnect:
                PostSessionEventOpenAI(kEventTrying, SessionId());
                PostSessionEventOpenAI(kEventConnected, SessionId());
                break;
            case PeerShared::kTryOnly:
                PostSessionEventOpenAI(kEventTrying, SessionId());
                break;
            default:
                PostSessionFailureOpenAI(SessionId(), u"http-401");
                break;
        }
        return true;
    }
    void Stop() override { s_.log.Add("peer Stop " + std::to_string(SessionId())); }
    bool UpdateSession(const char16_t*, const char*, const char*, double, const CSysStringA&) override {
        return true;
    }
    bool SendInput(const char16_t*) override { return true; }
    bool SendFunctionResult(const char*, const char16_t*) override { return true; }
    bool SetStatusForwarding(bool) override { return true; }

  private:
    PeerShared& s_;
};

class StandInFactory : public KezServerOpenAI::IKezPeerFactoryOpenAI {
  public:
    explicit StandInFactory(Log& log) : shared(log) {}
    PeerShared shared;
    std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t id, CPortRingOpenAI& ring) override {
        return std::make_unique<StandInPeer>(id, ring, shared);
    }
};

std::size_t CountEntries(const char* dir) {
    std::size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The SIP core runs with the media stand-in behind its engine interface: these tests are
// about sessions, not audio.
void UseStandInMedia() {
    SetServerFactoryExSIP(CMainServerSIP::Factory(&CFakeMediaEngineSIP::Make));
}

class HubServer : public ::testing::Test {
  protected:
    void SetUp() override {
        UseStandInMedia();
        KezServerOpenAI::CEngineSeamsOpenAI seams;
        seams.peers = &peers_;
        thread_.Call([&] { server_ = std::make_unique<RecordingServer>(log_, seams); });
        ASSERT_TRUE(On([&] { return server_->Initialize("example.test"); }));
    }
    void TearDown() override {
        thread_.Call([&] {
            server_->UnInitialize();
            server_.reset();
        });
    }
    template <class F>
    auto On(F fn) -> decltype(fn()) {
        return thread_.Call(fn);
    }
    bool Sees(const std::string& line) {
        return KezTest::Eventually([&] { return log_.Has(line); }, 10000);
    }
    // What the host's thread has delivered once everything posted before now has run.
    std::vector<std::string> Settled() {
        thread_.Call([] {});
        thread_.Call([] {});
        return log_.Lines();
    }
    uint64_t DialAI(const char* dialNo, const char* toPeer, const char* key = "sk-test") {
        return On([&] {
            return server_->DialCallSession("caller", "100", dialNo, toPeer, 30, key, u"Be brief.",
                                            "gpt-realtime", "alloy", 1.0);
        });
    }

    Log log_;
    StandInFactory peers_{log_};
    KezTest::LoopThread thread_;
    std::unique_ptr<RecordingServer> server_;
};

TEST_F(HubServer, AIOnlySessionOpensConnectsAndClosesOnce) {
    const uint64_t id = DialAI("", "\\\\.\\PIPE\\t1");
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(Sees("OnCallSessionConnected 1"));
    EXPECT_TRUE(log_.Has("peer Start 1 pipe=t1 audio=2"));
    EXPECT_EQ(Settled(), (std::vector<std::string>{
                             "OnCallSessionCreated 1 1", "OnOutgoingCall 1 caller 100  \\\\.\\PIPE\\t1",
                             "peer Start 1 pipe=t1 audio=2", "OnSessionTryingOpenAI 1",
                             "OnSessionConnectedOpenAI 1", "OnCallSessionConnected 1"}));
    log_.Clear();
    EXPECT_TRUE(On([&] { return server_->CloseCallSession(id); }));
    // The host hears of the close first; the AI side is gone when the method returns.
    EXPECT_EQ(Settled(), (std::vector<std::string>{"OnCallSessionClosed 1 2", "peer Stop 1"}));
    // A second close finds nothing: it fails and raises no second close.
    log_.Clear();
    EXPECT_FALSE(On([&] { return server_->CloseCallSession(id); }));
    EXPECT_EQ(On([&] { return server_->GetKezErrorCode(); }), 272);
    EXPECT_TRUE(Sees("OnKezErrorLog CloseCallSession 272 Unable to find provided SessionId"));
    EXPECT_EQ(Settled().size(), 1u);
}

TEST_F(HubServer, UnknownAndClosedSessionIdsFailWith272AndRaiseNothingElse) {
    const uint64_t closed = DialAI("", "\\\\.\\pipe\\gone");
    ASSERT_TRUE(Sees("OnCallSessionConnected 1"));
    ASSERT_TRUE(On([&] { return server_->CloseCallSession(closed); }));
    ASSERT_TRUE(Sees("OnCallSessionClosed 1 2"));

    struct Case {
        const char* report;
        std::function<bool(RecordingServer&, uint64_t)> call;
    } cases[] = {
        {"AcceptCallSession",
         [](RecordingServer& s, uint64_t id) {
             return s.AcceptCallSession(id, 30, "sk-test", u"p", "m", "v", 1.0);
         }},
        {"AcceptCallSession",
         [](RecordingServer& s, uint64_t id) { return s.AcceptCallSession(id, 30, "", u"", "", "", 1.0); }},
        {"CloseCallSession", [](RecordingServer& s, uint64_t id) { return s.CloseCallSession(id); }},
        {"RejectCallSession",
         [](RecordingServer& s, uint64_t id) { return s.RejectCallSession(id, 486, "Busy"); }},
        {"AttachCallSession", [](RecordingServer& s, uint64_t id) { return s.AttachCallSession(id, id); }},
        {"SendDigitDTMF", [](RecordingServer& s, uint64_t id) { return s.SendDigitDTMF(id, "12#x", 0); }},
        {"CallSessionSendStatusResponse",
         [](RecordingServer& s, uint64_t id) {
             return s.CallSessionSendStatusResponse(id, 180, "Ringing", "");
         }},
        {"AddFunctionOpenAI",
         [](RecordingServer& s, uint64_t id) { return s.AddFunctionOpenAI(id, "f", u"d"); }},
        {"SendInputOpenAI", [](RecordingServer& s, uint64_t id) { return s.SendInputOpenAI(id, u"hello"); }},
        {"ActivateStatusOpenAI",
         [](RecordingServer& s, uint64_t id) { return s.ActivateStatusOpenAI(id, true); }},
        {"GetUserAgentNameCall",
         [](RecordingServer& s, uint64_t id) { return *s.GetUserAgentName(id) != 0; }},
    };
    for (uint64_t id : {closed, uint64_t{77}, kNone}) {
        for (const Case& c : cases) {
            // All ones is also the engine's "every session" for status forwarding.
            if (id == kNone && std::string(c.report) == "ActivateStatusOpenAI") continue;
            log_.Clear();
            EXPECT_FALSE(On([&] { return c.call(*server_, id); })) << c.report << " " << id;
            EXPECT_EQ(On([&] { return server_->GetKezErrorCode(); }), 272) << c.report;
            EXPECT_STREQ(On([&] { return server_->GetKezErrorText(); }), "Unable to find provided SessionId");
            EXPECT_TRUE(
                Sees(std::string("OnKezErrorLog ") + c.report + " 272 Unable to find provided SessionId"));
            EXPECT_EQ(Settled().size(), 1u) << c.report << ": nothing but the report (no AI session started)";
        }
    }
}

TEST_F(HubServer, OutgoingDialThatFailsAfterConnectClosesBothSides) {
    // The line "nobody" was never added: the SIP leg cannot be dialled once the AI side is up.
    const uint64_t id = DialAI("200", "nobody");
    ASSERT_EQ(id, 1u);
    ASSERT_TRUE(Sees("OnCallSessionClosed 1 5"));
    EXPECT_TRUE(Sees("OnKezErrorLog DialCallSession 253 Provided unique-Id or value does not exist"));
    EXPECT_TRUE(KezTest::Eventually([&] { return log_.Has("peer Stop 1"); }));
    const int connected = log_.Index("OnSessionConnectedOpenAI 1"),
              closedAt = log_.Index("OnCallSessionClosed 1 5");
    EXPECT_GE(connected, 0);
    EXPECT_LT(connected, closedAt);
    EXPECT_FALSE(On([&] { return server_->CloseCallSession(id); })) << "already closed";
}

TEST_F(HubServer, OutgoingWhoseAISideFailedIsClosedByTheHost) {
    peers_.shared.mode = PeerShared::kFail;
    const uint64_t id = DialAI("200", "nobody");
    ASSERT_TRUE(Sees("OnSessionFailedOpenAI 1 http-401"));
    // The failure's error record may come just after the failure itself.
    ASSERT_TRUE(Sees("OnErrorOpenAI 1 http-401"));
    // Not an incoming call: no status goes anywhere, and the session waits for the host.
    EXPECT_FALSE(log_.Has("OnCallSessionClosed 1 5"));
    log_.Clear();
    EXPECT_TRUE(On([&] { return server_->CloseCallSession(id); }));
    EXPECT_EQ(Settled(), (std::vector<std::string>{"OnCallSessionClosed 1 8", "peer Stop 1"}));
}

TEST_F(HubServer, FailedDialLeavesNothingBehind) {
    const uint64_t id =
        On([&] { return server_->DialCallSession("c", "1", "200", "nobody", 30, "", u"", "", "", 1); });
    EXPECT_EQ(id, kNone);
    EXPECT_TRUE(Sees("OnKezErrorLog DialCallSession 253 Provided unique-Id or value does not exist"));
    const std::vector<std::string> lines = Settled();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "OnCallSessionCreated 1 1");
    EXPECT_EQ(lines[1], "OnOutgoingCall 1 c 1 200 nobody");
    EXPECT_EQ(On([&] { return server_->Hub().Registry().Count(); }), 0u);
    EXPECT_FALSE(On([&] { return server_->CloseCallSession(1); }));
    // The next session still gets the next SessionId.
    EXPECT_EQ(DialAI("", "\\\\.\\pipe\\next"), 2u);
}

TEST_F(HubServer, AcceptAndAttachOnTheWrongKindOfSession) {
    const uint64_t ai = DialAI("", "\\\\.\\pipe\\t1");
    ASSERT_TRUE(Sees("OnCallSessionConnected 1"));
    log_.Clear();
    // An AI-only session is not a call to accept, nor a call to join to an AI session.
    EXPECT_FALSE(On([&] { return server_->AcceptCallSession(ai, 30, "sk", u"", "", "", 1); }));
    EXPECT_FALSE(On([&] { return server_->AttachCallSession(ai, ai); }));
    EXPECT_TRUE(Settled().empty());
    EXPECT_TRUE(On([&] { return server_->AutoForwardStatusResponseSIP(12345, true); }));
}

TEST_F(HubServer, CodecMapAndLineErrors) {
    // A name already in the codec map, in any letter case, is refused before the SIP side
    // is asked, and nothing is reported.
    ASSERT_TRUE(On([&] { return server_->Hub().Codecs().AddTextPair("alice", "0235"); }));
    EXPECT_FALSE(On([&] { return server_->AddUser("ALICE", "pw", ""); }));
    // A refused user leaves no codec entry behind.
    EXPECT_FALSE(On([&] { return server_->AddUser("", "pw", "3"); }));
    EXPECT_TRUE(Sees("OnKezErrorLog AddUser 247 One of the provided parameter(s) value is not correct"));
    EXPECT_EQ(Settled().size(), 1u);
    log_.Clear();
    EXPECT_FALSE(On([&] { return server_->AddLine("up", 0, "", "u", "u", "p", "", "", 5060, ""); }));
    EXPECT_TRUE(Sees("OnKezErrorLog AddLine 247 One of the provided parameter(s) value is not correct"));
    CSysStringA codecs;
    EXPECT_FALSE(On([&] { return server_->Hub().Codecs().LookupTextPair("UP", codecs); }))
        << "a line refused for its address may be added again";
    On([&] {
        server_->RemoveUser("Alice");
        return 0;
    });
    EXPECT_FALSE(On([&] { return server_->Hub().Codecs().LookupTextPair("alice", codecs); }));
    // A chat through a name never added fails without a report.
    log_.Clear();
    EXPECT_EQ(On([&] { return server_->SendChatMessageText("a", "b", "hi", "nobody"); }), kNone);
    EXPECT_EQ(On([&] { return server_->GetKezErrorCode(); }), 253);
    EXPECT_TRUE(Settled().empty());
}

// An incoming call as the SIP side announces it: added, created, incoming. The SIP side
// here knows no call 5 of its own, so each SIP step the hub takes for it is refused and
// reported; the reports show which steps were taken, and when.
class HubIncoming : public HubServer {
  protected:
    uint64_t Arrive(int32_t sip, const char* fromPeer = "alice", const char* dialNo = "101") {
        On([&] {
            auto& pbx = server_->Hub().Pbx();
            pbx.OnCallSessionAdded(sip, false);
            pbx.OnCallSessionCreated(sip, "AnonymousUDP", "");
            pbx.OnIncomingCall(sip, "Caller", "200", dialNo, 0, fromPeer, "sipp", "127.0.0.1", 5070);
            return 0;
        });
        return server_->Hub().Registry().LastSessionId();
    }
    std::string Refused(const char* report) {
        const int32_t code = On([&] { return server_->GetKezErrorCode(); });
        return std::string("OnKezErrorLog ") + report + " " + std::to_string(code) + " " +
               On([&] { return std::string(server_->GetKezErrorText()); });
    }
};

TEST_F(HubIncoming, AIFirstThenTheSIPLegWithThePipe) {
    // The user's codecs, as AddUser keeps them.
    ASSERT_TRUE(On([&] { return server_->Hub().Codecs().AddTextPair("alice", "0235"); }));
    const uint64_t id = Arrive(5);
    ASSERT_EQ(id, 1u);
    const std::string pipe =
        On([&] { return std::string(server_->Hub().Registry().Find(id)->pipeName.GetText()); });
    EXPECT_EQ(Settled(),
              (std::vector<std::string>{"OnCallSessionCreated 1 0",
                                        "OnIncomingCall 1 Caller 200 101 0 alice sipp 127.0.0.1 5070"}));
    log_.Clear();
    peers_.shared.mode = PeerShared::kTryOnly;
    EXPECT_TRUE(On([&] { return server_->AcceptCallSession(id, 40, "sk-test", u"Hi", "m", "v", 1.0); }));
    ASSERT_TRUE(Sees("OnSessionTryingOpenAI 1"));
    // alice's codecs "0235" give the AI leg A-law; trying sends the caller 180, and the SIP
    // leg is not answered before the AI side is connected.
    const std::string ringing = Refused("CallSessionSendStatusResponse");
    ASSERT_TRUE(Sees(ringing));
    EXPECT_EQ(Settled(), (std::vector<std::string>{"peer Start 1 pipe=" + pipe + " audio=0",
                                                   "OnSessionTryingOpenAI 1", ringing}));
    log_.Clear();
    KezServerOpenAI::PostSessionEventOpenAI(KezServerOpenAI::kEventConnected, id);
    ASSERT_TRUE(Sees("OnSessionConnectedOpenAI 1"));
    const std::string answer = Refused("AcceptCallSession");
    ASSERT_TRUE(Sees(answer));
    EXPECT_EQ(Settled(), (std::vector<std::string>{"OnSessionConnectedOpenAI 1", answer}));

    // The caller hangs up: the AI side goes before the host hears, then the close.
    log_.Clear();
    On([&] {
        server_->Hub().Pbx().OnCallSessionHangup(5, 0);
        server_->Hub().Pbx().OnCallSessionClosed(5, 0, 3);
        return 0;
    });
    EXPECT_EQ(Settled(),
              (std::vector<std::string>{"peer Stop 1", "OnCallSessionHangup 1", "OnCallSessionClosed 1 3"}));
    // Late events of the call, from either side, find no session and raise nothing.
    log_.Clear();
    KezServerOpenAI::PostSessionEventOpenAI(KezServerOpenAI::kEventConnected, id);
    On([&] {
        server_->Hub().Pbx().OnCallSessionHangup(5, 0);
        server_->Hub().Pbx().OnCallSessionClosed(5, 0, 3);
        return 0;
    });
    EXPECT_TRUE(Settled().empty());
    EXPECT_FALSE(On([&] { return server_->AcceptCallSession(id, 30, "sk-test", u"", "", "", 1); }));
}

TEST_F(HubIncoming, KeylessAcceptAnswersAtOnceAndAutoForwardOffSendsNothing) {
    const uint64_t id = Arrive(6);
    log_.Clear();
    EXPECT_FALSE(On([&] { return server_->AcceptCallSession(id, 30, "", u"", "", "", 1.0); }));
    EXPECT_TRUE(Sees(Refused("AcceptCallSession")));
    EXPECT_EQ(Settled().size(), 1u) << "no AI session for a keyless accept";

    EXPECT_TRUE(On([&] { return server_->AutoForwardStatusResponseSIP(0, true); }));
    peers_.shared.mode = PeerShared::kFail;
    const uint64_t second = Arrive(7);
    log_.Clear();
    EXPECT_TRUE(On([&] { return server_->AcceptCallSession(second, 30, "sk-test", u"", "", "", 1.0); }));
    ASSERT_TRUE(Sees("OnErrorOpenAI 2 http-401"));
    // No 400 goes to the caller while forwarding is off: no status attempt was made.
    for (const std::string& l : Settled())
        EXPECT_EQ(l.find("CallSessionSendStatusResponse"), std::string::npos) << l;
    // A new Initialize turns forwarding on again.
    ASSERT_TRUE(On([&] { return server_->Initialize(""); }));
    const uint64_t third = Arrive(8);
    log_.Clear();
    EXPECT_TRUE(On([&] { return server_->AcceptCallSession(third, 30, "sk-test", u"", "", "", 1.0); }));
    ASSERT_TRUE(Sees("OnErrorOpenAI 1 http-401"));
    EXPECT_TRUE(Sees(Refused("CallSessionSendStatusResponse"))) << "the caller is sent 400";
}

TEST_F(HubIncoming, EventsOfUnknownSipIdsAreDroppedAndTheLastErrorSurvivesACall) {
    On([&] {
        auto& pbx = server_->Hub().Pbx();
        pbx.OnCallSessionHangup(99, 0);
        pbx.OnCallSessionConnected(99);
        pbx.OnIncomingCall(99, "x", "y", "z", 0, "p", "ua", "127.0.0.1", 1);
        pbx.OnCallSessionClosed(99, 0, 1);
        return 0;
    });
    EXPECT_TRUE(Settled().empty());
    // A host's failure, then an incoming call with a dial number that resolves to nothing:
    // the host still reads its own failure.
    EXPECT_FALSE(On([&] { return server_->CloseCallSession(42); }));
    Arrive(9, "", "555");
    EXPECT_EQ(On([&] { return server_->GetKezErrorCode(); }), 272);
}

TEST_F(HubIncoming, TheSipFacadesInterceptions) {
    ASSERT_TRUE(On([&] { return server_->Hub().Pbx().AddPeer("al", 0); }));
    ASSERT_TRUE(On([&] { return server_->Hub().Pbx().AddPeer("bo", 0); }));
    const uint64_t id = Arrive(11);
    log_.Clear();
    On([&] {
        auto& pbx = server_->Hub().Pbx();
        // An alias ends with its registration; a plain user stays.
        pbx.OnRegisterUserFailed("al", "127.0.0.1", 5060, 7, true);
        pbx.OnUnRegisterUser("bo", false);
        // Error logs without a text carry the table's; a blind-transfer request goes no further.
        pbx.OnCallSessionErrorLog(11, 0, 272, "");
        pbx.OnKezErrorLog("Somewhere", 253, nullptr);
        pbx.OnTransferCallBlind(11, 0, "a", "b", "c");
        return 0;
    });
    EXPECT_EQ(Settled(),
              (std::vector<std::string>{
                  "OnRegisterUserFailed al 127.0.0.1 5060 7",
                  "OnUnRegisterUser bo",
                  "OnCallSessionErrorLog " + std::to_string(id) + " 272 Unable to find provided SessionId",
                  "OnKezErrorLog Somewhere 253 Provided unique-Id or value does not exist",
              }));
    int32_t type = -1;
    EXPECT_FALSE(On([&] { return server_->Hub().Pbx().GetPeerType("al", type); }));
    EXPECT_TRUE(On([&] { return server_->Hub().Pbx().GetPeerType("BO", type); }));
}

TEST(HubRestart, CyclesAndDoubleInitializeLeaveNothingBehind) {
    UseStandInMedia();
    Log log;
    StandInFactory peers{log};
    KezTest::LoopThread thread;
    KezServerOpenAI::CEngineSeamsOpenAI seams;
    seams.peers = &peers;
    std::unique_ptr<RecordingServer> server;
    thread.Call([&] { server = std::make_unique<RecordingServer>(log, seams); });
    // A first cycle lets lazily made process-wide state settle before the counts.
    ASSERT_TRUE(thread.Call([&] { return server->Initialize(""); }));
    thread.Call([&] { server->UnInitialize(); });
    const int srtp = KezMediaSRTP::GetLibraryRefsSRTP();
    const std::size_t threads = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");

    for (int cycle = 0; cycle < 20; ++cycle) {
        log.Clear();
        ASSERT_TRUE(thread.Call([&] { return server->Initialize(""); }));
        if (cycle % 2) {
            ASSERT_TRUE(thread.Call([&] { return server->Initialize(""); })) << "twice in a row";
        }
        const uint64_t id = thread.Call(
            [&] { return server->DialCallSession("", "", "", "\\\\.\\pipe\\c", 30, "sk", u"", "", "", 1); });
        ASSERT_EQ(id, 1u) << "SessionIds start again at 1";
        ASSERT_TRUE(KezTest::Eventually([&] { return log.Has("OnCallSessionConnected 1"); }, 10000));
        thread.Call([&] { server->UnInitialize(); });
        // The session still open at UnInitialize closes once, and its AI side with it.
        int closes = 0;
        for (const std::string& l : log.Lines()) closes += l.rfind("OnCallSessionClosed 1 ", 0) == 0;
        EXPECT_EQ(closes, 1) << "cycle " << cycle;
    }
    EXPECT_EQ(KezMediaSRTP::GetLibraryRefsSRTP(), srtp);
    EXPECT_TRUE(KezTest::Eventually([&] { return CountEntries("/proc/self/task") <= threads; }))
        << CountEntries("/proc/self/task") << " threads, " << threads << " at the start";
    EXPECT_LE(CountEntries("/proc/self/fd"), fds);
    thread.Call([&] { server.reset(); });
}

}  // namespace
