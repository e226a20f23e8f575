// The header-extraction switches and the media binding as tables: the headers each
// switch reports, the maps from call ids and wave ids to the engine's objects, the
// engine's callbacks as core events, the media address, the remote SDP a call applies
// (addresses it refuses, codecs it keeps, the SDES mismatch), and the recording pairs.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sip/core/call_media.h"
#include "sip/core/parse_header.h"
#include "sip/core/rec_pair_table.h"
#include "sip/message/text_arena.h"
#include "tests/sipcore/server_fixture.h"
#include "tests/sipcore/testkit/fake_media_engine.h"

namespace sipcoretest {
namespace {

// ---- header extraction ----

struct HeaderEvent {
    // The first three fields are the arguments of Report handed through unchanged. header is the
    // number of the switch that caused the event, so one SIP header can appear in two events that
    // differ in this number alone.
    bool withCall;
    int32_t id, kind, header;
    std::string name, value;
    // Comparing two event vectors with this operator checks order and count as well as contents,
    // which is how the tests notice an extra or misplaced report.
    bool operator==(const HeaderEvent&) const = default;
};

class RecordingHeaders final : public CParseHeaderSIP {
  public:
    std::vector<HeaderEvent> events;

  protected:
    void OnParseHeader(bool withCall, int32_t id, int32_t kind, int32_t header, const char* name,
                       const char* value) override {
        // The name and value pointers are copied into strings, so a recorded event does not depend
        // on how long the message or its text arena lives.
        events.push_back({withCall, id, kind, header, name, value});
    }
};

// Parses text into a message for the header tests. Both callers open a text arena scope first. The
// check is an EXPECT because ASSERT needs a function returning void, so a text that fails to parse
// marks the test as failed and the message is returned all the same.
CMsgSIP Parsed(const std::string& text) {
    CMsgSIP m;
    EXPECT_TRUE(m.ParseText(text.c_str(), text.size())) << text;
    return m;
}

const char* kInvite =
    "INVITE sip:101@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.7:5062;branch=z9hG4bKh\r\n"
    "Max-Forwards: 70\r\nFrom: \"Alice\" <sip:alice@example.com>;tag=a1\r\nTo: <sip:101@example.com>\r\n"
    "Call-ID: hdr-call\r\nCSeq: 1 INVITE\r\nContact: <sip:alice@10.0.0.7:5062>\r\n"
    "P-Asserted-Identity: <sip:+15550100@example.com>\r\nUser-Agent: Phone/1.0\r\nX-Tenant: blue\r\n"
    "History-Info: <sip:101@example.com>;index=1\r\nContent-Length: 0\r\n\r\n";

TEST(ParseHeader, EachSwitchReportsItsHeadersInOrder) {
    // Declared before the message so that it is destroyed after it, since locals go in reverse
    // order.
    CTextArenaScopeSIP arena;
    const CMsgSIP invite = Parsed(kInvite);
    struct Row {
        const char* name;
        // The order of these pairs does not decide the order of the reports. Switching on 5, 4, 3,
        // 1, 7 yields 7, 1, 3, 4, 5: the header from the message's list comes first, then the
        // fields by rising number.
        std::vector<std::pair<int32_t, int32_t>> on;  // (kind, header)
        // Switch 0 yields lower-case names and leaves out Via, From, To, Call-ID, CSeq, Contact
        // and Content-Length. With 0 and 6 both on, P-Asserted-Identity gives two neighbouring
        // events, header 0 and then header 6, before user-agent follows. Switches 7 and 8 report
        // the same text as 0 does but spell the names User-Agent and History-Info.
        std::vector<HeaderEvent> expected;
    } rows[] = {
        {"Call-ID alone", {{1, 2}}, {{true, 9, 1, 2, "Call-ID", "hdr-call"}}},
        {"another kind's switch reports nothing", {{0, 2}, {2, 3}}, {}},
        {"every other header, and P-Asserted-Identity twice",
         {{1, 0}, {1, 6}},
         {{true, 9, 1, 0, "max-forwards", "70"},
          {true, 9, 1, 0, "p-asserted-identity", "<sip:+15550100@example.com>"},
          {true, 9, 1, 6, "p-asserted-identity", "<sip:+15550100@example.com>"},
          {true, 9, 1, 0, "user-agent", "Phone/1.0"},
          {true, 9, 1, 0, "x-tenant", "blue"},
          {true, 9, 1, 0, "history-info", "<sip:101@example.com>;index=1"}}},
        {"the named ones under their own names",
         {{1, 7}, {1, 8}},
         {{true, 9, 1, 7, "User-Agent", "Phone/1.0"},
          {true, 9, 1, 8, "History-Info", "<sip:101@example.com>;index=1"}}},
        {"the fields after the other headers, in id order",
         {{1, 5}, {1, 4}, {1, 3}, {1, 1}, {1, 7}},
         {{true, 9, 1, 7, "User-Agent", "Phone/1.0"},
          {true, 9, 1, 1, "ReqURI", "sip:101@example.com"},
          {true, 9, 1, 3, "From", "\"Alice\" <sip:alice@example.com>;tag=a1"},
          {true, 9, 1, 4, "To", "<sip:101@example.com>"},
          {true, 9, 1, 5, "Contact", "<sip:alice@10.0.0.7:5062>"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object for each row, because switches stay on until they are turned off and
        // would otherwise leak into the next row.
        RecordingHeaders headers;
        for (const auto& [kind, header] : row.on) EXPECT_TRUE(headers.SetParseHeader(true, kind, header));
        // Reported as kind 1 throughout, so the row that turns on kinds 0 and 2 has valid switches
        // and still expects no event. The id 9 is arbitrary and just has to come back in the
        // events.
        headers.Report(true, 9, 1, invite);
        EXPECT_EQ(headers.events, row.expected);
    }
}

// The message carries no Contact line, yet switch 5 still produces an event with an empty value. A
// receiver therefore can't take the event itself as proof that the header was present.
TEST(ParseHeader, FieldsAreReportedEvenWhenEmptyAndBadSwitchesChangeNothing) {
    CTextArenaScopeSIP arena;
    const CMsgSIP message = Parsed(
        "MESSAGE sip:101@example.com SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.7;branch=z9hG4bKm\r\nMax-Forwards: "
        "70\r\n"
        "From: <sip:alice@example.com>;tag=a\r\nTo: <sip:101@example.com>\r\nCall-ID: m\r\nCSeq: 1 "
        "MESSAGE\r\n"
        "Content-Length: 0\r\n\r\n");
    RecordingHeaders headers;
    EXPECT_TRUE(headers.SetParseHeader(true, 2, 5));
    // These three calls lie just outside the numbers accepted elsewhere in these tests, kinds 0 to
    // 2 and headers 0 to 8. The single event expected below shows that none of them turned on
    // something else for kind 2.
    EXPECT_FALSE(headers.SetParseHeader(true, 3, 1));
    EXPECT_FALSE(headers.SetParseHeader(true, 2, 9));
    EXPECT_FALSE(headers.SetParseHeader(true, -1, 0));
    headers.Report(false, 44, 2, message);
    const std::vector<HeaderEvent> expected = {{false, 44, 2, 5, "Contact", ""}};
    EXPECT_EQ(headers.events, expected);
    headers.SetParseHeader(false, 2, 5);
    // Without this the Contact event of the first report would still be in the list and hide
    // whether the switch went off.
    headers.events.clear();
    headers.Report(false, 44, 2, message);
    EXPECT_TRUE(headers.events.empty());
}

TEST(ParseHeader, InitializeSwitchesEverythingOff) {
    ServerCore core;
    ASSERT_TRUE(core.Start());
    core.OnOwner([](CLoggingOwnerSIP& c) {
        EXPECT_TRUE(c.ParseHeaderSIP(true, 1, 2));
        EXPECT_FALSE(c.ParseHeaderSIP(true, 3, 2));
        EXPECT_FALSE(c.ParseHeaderSIP(true, 1, 9));
    });
    bool on = false;
    // The result leaves the lambda through a captured local and is read on the next line, so this
    // relies on OnServer having run the lambda by the time it returns.
    core.OnServer([&](CMainServerSIP& s) { on = s.IsParseHeaderOn(1, 2); });
    EXPECT_TRUE(on);
    core.OnOwner([](CLoggingOwnerSIP& c) {
        c.UnInitialize();
        // A failed ASSERT in a lambda leaves the lambda and not the test, so the code after
        // OnOwner would still run.
        ASSERT_TRUE(c.Initialize());
    });
    core.OnServer([&](CMainServerSIP& s) { on = s.IsParseHeaderOn(1, 2); });
    EXPECT_FALSE(on);
}

// ---- the media layer ----

struct SinkEvent {
    // The defaults let an expected list name just the values that matter: {"lost", 6} stands for a
    // = 6, b = c = d = 0 and an empty text. An omitted value and an explicit 0 therefore compare
    // as equal.
    SinkEvent(std::string n, int32_t a_ = 0, int32_t b_ = 0, int32_t c_ = 0, int32_t d_ = 0,
              std::string t = "")
        : name(std::move(n)), a(a_), b(b_), c(c_), d(d_), text(std::move(t)) {}
    std::string name;
    int32_t a, b, c, d;
    std::string text;
    bool operator==(const SinkEvent&) const = default;
};

// Records the media layer's events and the recording pairs' events in one vector, so a test can
// check the order between the two sources, such as a leg being closed after its failure was
// reported.
class RecordingSink final : public CMediaEventSinkSIP, public CRecPairOwnerSIP {
  public:
    std::vector<SinkEvent> events;
    // The wave comes before the call here, while the other media events put the call first.
    void OnPlayWaveDoneSIP(int32_t wave, int32_t call) override { events.push_back({"done", wave, call}); }
    void OnDetectedDigitSIP(int32_t call, int32_t digit, int32_t kind, int32_t flag) override {
        events.push_back({"digit", call, digit, kind, flag});
    }
    void OnCallMediaLostSIP(int32_t call) override { events.push_back({"lost", call}); }
    void OnRecordedWaveSIP(int32_t call, const CSysByteBlock& image) override {
        // The image is reduced to its size, so a comparison shows how many bytes arrived but not
        // whether they are the right ones.
        events.push_back({"recorded", call, image.GetSize()});
    }
    void OnMediaErrorSIP(int32_t call, int32_t code, const char* text) override {
        events.push_back({"error", call, code, 0, 0, text});
    }
    void CloseRecordingLegSIP(int32_t leg) override { events.push_back({"close-leg", leg}); }
    void OnServerConnectingRECSIP(int32_t main, int32_t status, const char* reason) override {
        events.push_back({"rec-connecting", main, status, 0, 0, reason});
    }
    void OnServerConnectedRECSIP(int32_t main) override { events.push_back({"rec-connected", main}); }
    void OnServerFailedRECSIP(int32_t main, bool timedOut, int32_t status, const char* reason) override {
        // One callback becomes two event names, which keeps a time-out apart from a refusal
        // without a separate flag in the expected lists.
        events.push_back({timedOut ? "rec-timeout" : "rec-failed", main, status, 0, 0, reason});
    }
    void OnServerHungupRECSIP(int32_t main) override { events.push_back({"rec-hungup", main}); }
};

class MediaLayerTest : public ::testing::Test {
  protected:
    MediaLayerTest() : media_(std::make_unique<CFakeMediaEngineSIP>(), sink_) {}
    void SetUp() override { ASSERT_TRUE(media_.Start()); }
    // The downcast holds because the constructor above hands the layer a fake engine. Swapping in
    // another engine type would make this cast and the one in Session invalid.
    CFakeMediaEngineSIP& Engine() { return *static_cast<CFakeMediaEngineSIP*>(media_.Engine()); }
    // Returns null for a call without a session, since a null pointer stays null through the cast.
    CFakeMediaCallSIP* Session(int32_t call) {
        return static_cast<CFakeMediaCallSIP*>(media_.SessionOf(call));
    }
    // The engine operations named `op` so far, each as its argument text.
    std::vector<std::string> Ops(const std::string& op) {
        // Collects from the engine's whole log, not from what was added since the last call. Tests
        // that need the effect of one step compare sizes before and after it, or look at the last
        // entry.
        std::vector<std::string> out;
        for (const auto& o : Engine().Operations())
            if (o.name == op) out.push_back(ArgsText(o.args));
        return out;
    }

    // Must stay declared before media_. Members are built in declaration order and destroyed in
    // reverse, so the sink exists before the layer is given it and outlives the layer.
    RecordingSink sink_;
    CMediaLayer media_;
};

TEST_F(MediaLayerTest, SessionsAreMappedOncePerCallBothWays) {
    ASSERT_TRUE(media_.CreateSession(5, false));
    CMediaSessionSIP* first = media_.SessionOf(5);
    ASSERT_TRUE(media_.CreateSession(5, false)) << "a call that has a session keeps it";
    EXPECT_EQ(media_.SessionOf(5), first);
    EXPECT_EQ(Ops("CreateCall").size(), 1u);
    EXPECT_EQ(media_.CallOf(first), 5);
    ASSERT_TRUE(media_.CreateSession(6, true));
    EXPECT_EQ(media_.SessionCount(), 2u);
    media_.ReleaseSession(5);
    EXPECT_EQ(media_.SessionOf(5), nullptr);
    // The released session serves as a lookup key and is not dereferenced by the test. An unmapped
    // session gives -1, the same number the layer uses for an unknown call in its events.
    EXPECT_EQ(media_.CallOf(first), -1);
    EXPECT_EQ(Ops("ReleaseCall"), std::vector<std::string>{"[5]"});
    media_.ReleaseSession(5);
    EXPECT_EQ(Ops("ReleaseCall").size(), 1u) << "released once";

    // Pipes: an empty name does nothing; a call without a session fails with 251.
    EXPECT_TRUE(media_.ConnectPipe(6, ""));
    EXPECT_TRUE(Ops("ConnectCallPipe").empty());
    // Call 5 was released above, so it now stands for a call without a session, while call 6 still
    // has one.
    EXPECT_FALSE(media_.ConnectPipe(5, "pipe"));
    EXPECT_EQ(media_.GetLastError(), 251);
    EXPECT_TRUE(media_.ConnectPipe(6, "pipe-6"));

    // Call 6 is still mapped at this point, so the count of 0 afterwards shows that stopping drops
    // sessions nobody released.
    media_.Stop();
    EXPECT_EQ(media_.SessionCount(), 0u);
}

TEST_F(MediaLayerTest, WaveIdsCountFromOneAndAFreedWaveIsNoLongerValid) {
    EXPECT_EQ(media_.LoadWave("/tmp/a.wav", nullptr), 1);
    EXPECT_EQ(media_.LoadWave("/tmp/b.wav", nullptr), 2);
    media_.RemoveWave(1);
    EXPECT_FALSE(media_.IsWave(1));
    EXPECT_FALSE(media_.PlayWaveEx(1, -1, false, 0));
    EXPECT_EQ(media_.GetLastError(), 251);
    EXPECT_TRUE(media_.PlayWaveEx(2, -1, true, 120));
    EXPECT_TRUE(media_.RewindWave(-1, -1)) << "-1: every wave, no particular call";
    EXPECT_TRUE(media_.SetWaveVolume(2, -1, 50));
    // Wave 2 is still valid, so the failure comes from the call alone. A call of -1 was accepted
    // above because it asks for no particular session.
    EXPECT_FALSE(media_.StopPlayWave(2, 77)) << "a call without a session";
    EXPECT_EQ(media_.GetLastError(), 251);
    EXPECT_FALSE(media_.PlayWaveEx(0, -1, false, 0)) << "0 is never an id";
    // Wave 1 is free by now, but the counter goes on to 3. A caller holding a stale id gets an
    // error and cannot reach a different wave by accident.
    EXPECT_EQ(media_.LoadWave("/tmp/c.wav", nullptr), 3) << "ids are not reused";
}

TEST_F(MediaLayerTest, TheEnginesCallbacksBecomeCoreEvents) {
    ASSERT_TRUE(media_.CreateSession(5, false));
    ASSERT_TRUE(media_.CreateSession(6, false));
    ASSERT_TRUE(media_.DetectDigit(5, CMediaLayer::kDigitInBand, true));
    const int32_t wave = media_.LoadWave("/tmp/a.wav", nullptr);
    // Neither object is registered with the layer, so neither maps to an id. Digits and recordings
    // from the unknown session and the end of the unknown wave are dropped, while errors and RTP
    // time-outs are still reported, with -1 as the call.
    CFakeWaveSIP unknownWave;
    CFakeMediaCallSIP unknownSession;
    CSysByteBuffer image;
    image.ConstructData("RIFF....WAVE", 12);

    Engine().OnDetectedDTMF(Session(5), 7, 2);
    Engine().OnDetectedDTMF(Session(5), 3, 0);
    Engine().OnDetectedDTMF(&unknownSession, 1, 0);
    Engine().OnRecordedWave(Session(6), image);
    Engine().OnRecordedWave(&unknownSession, image);
    Engine().OnMediaEvent(Session(6), 205, "device");
    Engine().OnMediaEvent(&unknownSession, 206, "file");
    // Has to follow the other callbacks of call 6. The time-out releases that session, after which
    // Session(6) is null and those events could no longer be tied to their call.
    Engine().OnTimeoutRTP(Session(6));
    Engine().OnTimeoutRTP(&unknownSession);
    Engine().OnPlayWaveDone(&unknownWave, Session(5));
    const std::vector<SinkEvent> expected = {
        {"digit", 5, 7, 2, 1},
        {"digit", 5, 3, 0, 0},
        {"recorded", 6, 12},
        {"error", 6, 205, 0, 0, "device"},
        {"error", -1, 206, 0, 0, "file"},
        {"lost", 6},
        {"lost", -1},
    };
    EXPECT_EQ(sink_.events, expected);
    EXPECT_EQ(media_.SessionOf(6), nullptr) << "an RTP time-out releases the call's media";
    EXPECT_EQ(Ops("ReleaseCall"), std::vector<std::string>{"[6]"});
    EXPECT_TRUE(media_.IsWave(wave));
}

TEST_F(MediaLayerTest, DetectionSwitchesFollowTheTypes) {
    ASSERT_TRUE(media_.CreateSession(5, false));
    struct Row {
        int32_t type;
        bool enable, ok;
        // The state a row expects includes what earlier rows left behind, so the order of rows
        // matters. Types 0, 1 and 2 add up to three active kinds, the refused -1 with enable
        // changes nothing, -1 without enable clears them all, and 3 brings RFC 2833 back alone.
        bool rfc2833, info, inBand;
    } rows[] = {
        {0, true, true, true, false, false},    {1, true, true, true, true, false},
        {2, true, true, true, true, true},      {-1, true, false, true, true, true},
        {-1, false, true, false, false, false}, {3, true, true, true, false, false},
        {4, true, false, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + (row.enable ? " on" : " off"));
        EXPECT_EQ(media_.DetectDigit(5, row.type, row.enable), row.ok);
        // The last error is looked at after a refusal alone, because the table makes no claim
        // about its value after a success.
        if (!row.ok) {
            EXPECT_EQ(media_.GetLastError(), 235);
        }
        EXPECT_EQ(media_.IsDetecting(5, CMediaLayer::kDigitRFC2833), row.rfc2833);
        EXPECT_EQ(media_.IsDetecting(5, CMediaLayer::kDigitINFO), row.info);
        EXPECT_EQ(media_.IsDetecting(5, CMediaLayer::kDigitInBand), row.inBand);
    }
    // The last entry is the one of type 3, since the refused type 4 that follows it must not reach
    // the engine.
    EXPECT_EQ(Ops("DetectRFC2833").back(), "[5,true,true]") << "type 3 sets the engine's second flag";
    EXPECT_FALSE(media_.DetectDigit(9, 0, true));
    EXPECT_EQ(media_.GetLastError(), 251);
}

TEST_F(MediaLayerTest, TheListenAddressWinsOverTheEnginesAndEveryAddressIsCached) {
    ASSERT_TRUE(media_.CreateSession(5, false));
    CCallMediaBindingRTP call(5, media_);
    CSysStringA address;
    ASSERT_TRUE(call.GetLocalMediaIP("10.1.2.3", address));
    EXPECT_STREQ(address.GetText(), "127.0.0.1") << "the engine's address toward a private destination";
    ASSERT_TRUE(call.GetLocalMediaIP("10.1.2.3", address));
    EXPECT_EQ(Ops("GetLocalAddressRTP").size(), 1u) << "the second answer came from the cache";
    media_.SetNetworkMediaRTP("192.0.2.50", 30000);
    for (const char* destination : {"10.1.2.3", "8.8.8.8", "example.com"}) {
        ASSERT_TRUE(call.GetLocalMediaIP(destination, address));
        EXPECT_STREQ(address.GetText(), "192.0.2.50") << destination;
    }
    EXPECT_EQ(Ops("SetStartPortRTP"), std::vector<std::string>{"[30000]"});
    CCallMediaBindingRTP none(8, media_);
    // Fails although a listen address is set by now, so a missing session is an error even where
    // the address could be told without the engine.
    EXPECT_FALSE(none.GetLocalMediaIP("10.1.2.3", address));
    EXPECT_EQ(none.GetMediaError(), 251);
    EXPECT_EQ(none.GetReceivedPayloadType(), 0) << "no session: 0";
}

std::string Sdp(const std::string& connection, const std::string& media) {
    // The connection line goes between s= and t=, which makes it valid for the whole session.
    // Passing an empty one leaves it out, and the media part then has to bring its own c= line.
    // Both arguments must end their lines with CRLF.
    return "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\n" + connection + "t=0 0\r\n" + media;
}

const char* kAudio =
    "m=audio 4000 RTP/AVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

TEST_F(MediaLayerTest, RemoteSdpIsAppliedOnlyAtAUsableUnicastAddress) {
    CTextArenaScopeSIP arena;
    ASSERT_TRUE(media_.CreateSession(5, false));
    CCallMediaBindingRTP call(5, media_);
    CCodecListSIP local;
    local.SetDigits("32");
    CCryptoMediaSIP crypto;
    crypto.SetCryptoNONE(false);
    struct Row {
        const char* name;
        std::string body;
        CApplySdpSIP result;
        // The arguments are call, stream index, address, port, codec digits and telephone-event
        // payload. This column is separate from the result because a body without a common codec
        // still returns kApplied although the engine is told nothing.
        const char* applied;  // the engine's arguments, or null for nothing
    } rows[] = {
        {"an IPv4 address", Sdp("c=IN IP4 127.0.0.1\r\n", kAudio), CApplySdpSIP::kApplied,
         R"([5,0,"127.0.0.1",4000,"32",101])"},
        {"the line's own c=",
         Sdp("",
             "m=audio 4000 RTP/AVP 0 8 101\r\nc=IN IP4 10.0.0.9\r\na=rtpmap:0 PCMU/8000\r\n"
             "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"),
         CApplySdpSIP::kApplied, R"([5,0,"10.0.0.9",4000,"32",101])"},
        {"0.0.0.0", Sdp("c=IN IP4 0.0.0.0\r\n", kAudio), CApplySdpSIP::kAddressRefused, nullptr},
        {"multicast", Sdp("c=IN IP4 224.0.0.1\r\n", kAudio), CApplySdpSIP::kAddressRefused, nullptr},
        {"broadcast", Sdp("c=IN IP4 255.255.255.255\r\n", kAudio), CApplySdpSIP::kAddressRefused, nullptr},
        {"reserved", Sdp("c=IN IP4 240.0.0.1\r\n", kAudio), CApplySdpSIP::kAddressRefused, nullptr},
        {"a name (never resolved)", Sdp("c=IN IP4 localhost\r\n", kAudio), CApplySdpSIP::kAddressRefused,
         nullptr},
        {"IPv6", Sdp("c=IN IP6 ::1\r\n", kAudio), CApplySdpSIP::kAddressRefused, nullptr},
        {"no codec in common",
         Sdp("c=IN IP4 127.0.0.1\r\n", "m=audio 4000 RTP/AVP 9\r\na=rtpmap:9 G722/8000\r\n"),
         CApplySdpSIP::kApplied, nullptr},
        {"no body", "", CApplySdpSIP::kEmpty, nullptr},
        {"no SDP", "hello", CApplySdpSIP::kUnreadable, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The log keeps the entries of earlier rows, so the count before the call is what tells a
        // new entry from an old one.
        const std::size_t before = Ops("SetRemoteMediaRTP").size();
        int32_t telephoneEvent = -2;
        EXPECT_EQ(call.ApplyRemoteSdp(row.body.c_str(), local, crypto, telephoneEvent), row.result);
        const auto applied = Ops("SetRemoteMediaRTP");
        if (row.applied) {
            ASSERT_EQ(applied.size(), before + 1);
            EXPECT_EQ(applied.back(), row.applied);
            EXPECT_EQ(media_.TelephoneEventOf(5), 101);
        } else {
            EXPECT_EQ(applied.size(), before) << "nothing applied";
        }
    }
    // The offer's order and payload numbers; a second stream gets its own.
    local.SetDigits("23");
    // The local list is now "23", yet the first stream still gives "32": payloads 0 and 8 are
    // offered in that order, and digit 3 goes with payload 0, digit 2 with payload 8. The second
    // stream offers 8 alone and gives "2".
    int32_t telephoneEvent = -1;
    const std::string two = Sdp("c=IN IP4 127.0.0.1\r\n", std::string(kAudio) + "m=audio 4002 RTP/AVP 8\r\n");
    EXPECT_EQ(call.ApplyRemoteSdp(two.c_str(), local, crypto, telephoneEvent), CApplySdpSIP::kApplied);
    const auto applied = Ops("SetRemoteMediaRTP");
    // Guards the index of the last but one entry below, which would wrap around on a shorter list.
    ASSERT_GE(applied.size(), 2u);
    EXPECT_EQ(applied[applied.size() - 2], R"([5,0,"127.0.0.1",4000,"32",101])");
    // The second m= line lists no telephone-event, and the engine is still given 101, the number
    // from the first stream.
    EXPECT_EQ(applied.back(), R"([5,1,"127.0.0.1",4002,"2",101])");
    // Refused addresses and unreadable bodies are told through the return value alone. A crypto
    // mismatch differs here, as it also raises an error event.
    EXPECT_TRUE(sink_.events.empty());
}

TEST_F(MediaLayerTest, AnSdesLineWhileForcedToNoCryptoIs261AndLeavesTheMediaUnset) {
    CTextArenaScopeSIP arena;
    ASSERT_TRUE(media_.CreateSession(5, false));
    CCallMediaBindingRTP call(5, media_);
    CCodecListSIP local;
    // The digit matches payload 0 of the offer and the address is usable, so the forced setting
    // together with the a=crypto line is what remains to stop this body.
    local.SetDigits("3");
    CCryptoMediaSIP crypto;
    crypto.SetCryptoNONE(true);
    const std::string body =
        Sdp("c=IN IP4 127.0.0.1\r\n",
            "m=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\n"
            "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVowMTIz\r\n");
    int32_t telephoneEvent = -1;
    EXPECT_EQ(call.ApplyRemoteSdp(body.c_str(), local, crypto, telephoneEvent),
              CApplySdpSIP::kCryptoMismatch);
    EXPECT_EQ(call.GetMediaError(), 261);
    EXPECT_EQ(sink_.events, (std::vector<SinkEvent>{{"error", 5, 261, 0, 0, ""}}));
    EXPECT_TRUE(Ops("SetRemoteMediaRTP").empty());
    EXPECT_NE(media_.SessionOf(5), nullptr) << "the call keeps its session";
}

TEST_F(MediaLayerTest, RecordingPairsLinkTheLegAndCarryItsEventsToTheMainCall) {
    // The table gets the same sink as the media layer. It reports leg events under the id of the
    // main call and asks for legs to be closed under their own id.
    CRecPairTableSIP pairs(media_, sink_);
    for (int32_t call : {1, 2, 3}) ASSERT_TRUE(media_.CreateSession(call, call != 1));
    ASSERT_TRUE(pairs.Add(1, 2));
    EXPECT_EQ(Ops("LinkCalls"), std::vector<std::string>{"[1,2]"});
    // A failed Add is not without effect: the pair of calls 1 and 2 is removed and its leg closed
    // before the missing session of leg 9 is found. That is the first close-leg event in the list
    // below.
    EXPECT_FALSE(pairs.Add(1, 9)) << "no session for the leg";
    EXPECT_EQ(media_.GetLastError(), 251);
    EXPECT_EQ(pairs.Count(), 0u) << "the earlier pair went first";
    ASSERT_TRUE(pairs.Add(1, 2));
    // A main call has one pair at a time, so leg 3 replaces leg 2, which is closed for the second
    // time here.
    ASSERT_TRUE(pairs.Add(1, 3)) << "a second leg for the same call";
    EXPECT_TRUE(pairs.OnLegConnecting(3, 180, "Ringing"));
    EXPECT_TRUE(pairs.OnLegConnected(3));
    EXPECT_FALSE(pairs.OnLegConnected(2)) << "the first leg's pair is gone";
    // A hangup is reported but keeps the pair, which is why the failure on the next line still
    // finds it. The failure removes the pair, and its close-leg event comes after rec-failed.
    EXPECT_TRUE(pairs.OnLegHungup(3));
    EXPECT_TRUE(pairs.OnLegFailed(3, 503, "Unavailable"));
    EXPECT_EQ(pairs.Count(), 0u);
    const std::vector<SinkEvent> expected = {
        {"close-leg", 2},     {"close-leg", 2},  {"rec-connecting", 1, 180, 0, 0, "Ringing"},
        {"rec-connected", 1}, {"rec-hungup", 1}, {"rec-failed", 1, 503, 0, 0, "Unavailable"},
        {"close-leg", 3},
    };
    EXPECT_EQ(sink_.events, expected);
    sink_.events.clear();
    ASSERT_TRUE(pairs.Add(1, 3));
    pairs.Remove(3);
    EXPECT_EQ(sink_.events, (std::vector<SinkEvent>{{"close-leg", 3}})) << "removed by the leg's id";
    ASSERT_TRUE(pairs.Add(1, 3));
    EXPECT_TRUE(pairs.OnLegTimeout(3));
    pairs.Add(1, 2);
    // Drops whatever the time-out and the Add before it recorded, so that the emptiness checked
    // below speaks for Clear alone. Clear differs from Remove in asking for no leg to be closed.
    sink_.events.clear();
    pairs.Clear();
    EXPECT_TRUE(sink_.events.empty()) << "emptied without closing legs";
}

// The API's operations on waves, calls and custom headers reach the server object with
// their codes: unknown calls 222, unknown waves 251, a bad header kind 247.
TEST(ServerApi, WavesCallsAndHeadersAnswerWithTheirCodes) {
    ServerCore core;
    ASSERT_TRUE(core.Start());
    core.OnOwner([](CLoggingOwnerSIP& c) {
        EXPECT_EQ(c.LoadWave("/tmp/prompt.wav", nullptr), 1);
        EXPECT_EQ(c.LoadWave("/tmp/other.wav", nullptr), 2);
        c.RemoveWave(1);
        EXPECT_FALSE(c.PlayWaveEx(1, -1, false, 0));
        EXPECT_EQ(c.GetLastErrorCode(), 251);
        EXPECT_TRUE(c.PlayWaveEx(2, -1, false, 0));
        // Wave 2 exists, so the unknown call decides the code. The API answers 222 where the media
        // layer used directly answers 251 for a call without a session.
        EXPECT_FALSE(c.PlayWaveEx(2, 77, false, 0));
        EXPECT_EQ(c.GetLastErrorCode(), 222);
        EXPECT_TRUE(c.PlayWave(-1, -1));
        EXPECT_FALSE(c.CloseCall(5));
        EXPECT_EQ(c.GetLastErrorCode(), 222);
        EXPECT_FALSE(c.DetectDigitDTMF(0, 5, true));
        EXPECT_EQ(c.GetLastErrorCode(), 222);
        EXPECT_EQ(c.GetCallMediaInfo(5), -1);
        EXPECT_TRUE(c.RecordWaveSetCacheSize(4096));
        EXPECT_TRUE(c.SetNetworkMediaRTP("127.0.0.1", 20000));
        EXPECT_TRUE(c.SetListenPortRangeRTP(20000, 20100));
        EXPECT_TRUE(c.AddCustomHeaderSIP(6, "X-Sync", "check-sync"));
        EXPECT_FALSE(c.AddCustomHeaderSIP(7, "X-Bad", "1"));
        EXPECT_EQ(c.GetLastErrorCode(), 247);
        // The name is given in lower case although the header was added as X-Sync, so removal has
        // to ignore case.
        EXPECT_TRUE(c.RemoveCustomHeaderSIP(6, "x-sync"));
        EXPECT_TRUE(c.RemoveCustomHeaderAllSIP(0));
        EXPECT_TRUE(c.SetUserAgentName("Agent/9"));
        EXPECT_TRUE(c.SetSessionNameSDP("Kez"));
        EXPECT_STREQ(c.GetSessionNameSDP().GetText(), "Kez");
    });
    std::vector<std::string> ops;
    core.OnServer([&](CMainServerSIP& s) {
        // This cast relies on ServerCore running the server with the fake engine. The log is
        // copied into a local vector here so that it can be searched after OnServer has returned.
        auto* engine = static_cast<CFakeMediaEngineSIP*>(s.Media().Engine());
        for (const auto& o : engine->Operations()) ops.push_back(o.name + ArgsText(o.args));
        EXPECT_EQ(s.RecordCacheSize(), 4096);
        EXPECT_STREQ(s.GetUserAgentText().GetText(), "Agent/9");
        const CCustomHeaderListSIP* notify = s.CustomHeaders().GetKind(6);
        // Having no list for the kind and having an empty one both count as removed.
        EXPECT_TRUE(!notify || notify->GetCount() == 0) << "the header was removed";
    });
    // Searched for and not compared as a whole list, since the engine's log also holds the entries
    // of the other operations above.
    EXPECT_NE(std::find(ops.begin(), ops.end(), "SetStartPortRTP[20000]"), ops.end());
    EXPECT_NE(std::find(ops.begin(), ops.end(), "SetPortRange[20000,20100]"), ops.end());
}

}  // namespace
}  // namespace sipcoretest
