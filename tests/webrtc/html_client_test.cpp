// The HTTPS client against a loopback HTTPS responder: the request on the wire, the
// events every kind of answer gives (in order, on the opening thread), certificate
// checks, retirement while a request is in flight, and the sweep that frees requests.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/utf_text.h"
#include "tests/net/loop_thread.h"
#include "tests/runtime/dispatcher_test_util.h"
#include "tests/webrtc/https_responder.h"
#include "webrtc/html_client.h"

namespace {

using namespace KezSystemWebRTC;
using KezTestHttps::Answer;
using KezTestHttps::Request;
using KezTestHttps::Responder;
using KezTestHttps::Response;

// Converts in two passes: without an output pointer Utf16ToUtf8 gives the byte count, and the
// second call fills a string of that size. A negative count means invalid UTF-16 and turns into a
// marker text, so a bad body shows up as a failed comparison with readable output.
std::string U8(const char16_t* text) {
    const std::size_t n = static_cast<std::size_t>(WideTextLength(text));
    const std::ptrdiff_t bytes = Utf16ToUtf8(text, n);
    if (bytes < 0) return "<bad utf-16>";
    std::string out(static_cast<std::size_t>(bytes), '\0');
    Utf16ToUtf8(text, n, out.data());
    return out;
}

// Counts itself in a counter owned by the test: up when made, down when destroyed. Since Open
// takes the context by unique_ptr, a count back at zero shows that the requests holding contexts
// have let them go. The counter must outlive them.
struct Context : CKezHtmlNode {
    explicit Context(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
    ~Context() override { --alive_; }
    std::atomic<int>& alive_;
};

// Writes down each event with the thread it came on.
class Owner : public CKezHtmlLib {
  public:
    CMainURL& Url() { return m_url; }

    // Returns a copy under the lock, because events are written on the owner's thread while the
    // test thread polls.
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> g(m_);
        return events_.size();
    }
    bool OffThread() const { return offThread_.load(); }
    // The thread that events must arrive on. Set it before the first request is sent, since Note
    // reads it without the lock.
    std::thread::id expected;

    void OnHtmlSent(int32_t tag, CKezHtmlNode* ctx) override { Note("sent " + std::to_string(tag), ctx); }
    void OnHtmlBody(int32_t tag, const char16_t* body, CKezHtmlNode* ctx) override {
        // Stored before Note takes the lock and adds the event. A test that has seen the body
        // event through Count or Events can therefore read lastBody without a lock. The size in
        // the event is in UTF-8 bytes, not UTF-16 units.
        lastBody = U8(body);
        Note("body " + std::to_string(tag) + " " + std::to_string(lastBody.size()), ctx);
    }
    void OnHtmlLocation(int32_t, const char* text, CKezHtmlNode* ctx) override {
        Note(std::string("location ") + text, ctx);
    }
    void OnHtmlFailed(int32_t, int32_t status, const char* text, CKezHtmlNode* ctx) override {
        Note("failed " + std::to_string(status) + " " + text, ctx);
    }
    std::string lastBody;

  private:
    void Note(const std::string& line, CKezHtmlNode* ctx) {
        if (std::this_thread::get_id() != expected) offThread_ = true;
        // The flag also catches a context that is not the test's own type. A null context is
        // allowed, as some tests open requests without one. Once set, the flag stays set, so one
        // check at the end covers the earlier events.
        if (ctx && !dynamic_cast<Context*>(ctx)) offThread_ = true;
        std::lock_guard<std::mutex> g(m_);
        events_.push_back(line);
    }
    std::mutex m_;
    std::vector<std::string> events_;
    std::atomic<bool> offThread_{false};
};

// Runs the client, a loopback responder and one opener thread for each test. Requests are opened
// on the opener thread and their events come back there, while the test thread waits and compares.
class HtmlClient : public ::testing::Test {
  protected:
    void SetUp() override {
        pem = KezTestHttps::SelfSignedPair("IP:127.0.0.1,DNS:localhost");
        caFile = KezTestHttps::WriteTempFile("ca.pem", KezTestHttps::CertificateOf(pem));
        ASSERT_TRUE(StartHtmlClientWebRTC());
        SetHtmlTrustFileWebRTC(caFile.c_str());
        ASSERT_TRUE(server.Start(pem, [this](const Request& r) { return Handle(r); }));
        ASSERT_TRUE(opener.StartThread("xHtmlOpener"));
        // Call has finished the lambda when it returns, so openerId is set before NewOwner copies
        // it into an owner.
        opener.Call([this] { openerId = std::this_thread::get_id(); });
    }
    void TearDown() override {
        // Owners are destroyed on the thread that made them, so this has to come before
        // StopThread. The responder stops next, which joins its threads and ends the calls into
        // Handle.
        opener.Call([this] { owners.clear(); });
        opener.StopThread();
        server.Stop();
        StopHtmlClientWebRTC();
        SetHtmlTrustFileWebRTC("");
        // The trust file and the sweep period are settings outside the fixture, so both are put
        // back for the tests that follow.
        SetSweepPeriod(CSysWinHTTP::kSweepMs);
        std::remove(caFile.c_str());
    }

    static void SetSweepPeriod(uint32_t ms) { CThreadStorageMainURL::SetPeriodMs(ms); }

    Response Handle(const Request& r) {
        // The lock is held while the handler runs, so handlers run one at a time although each
        // connection has its own thread. A slow answer is made with Response::delayMs, which the
        // responder waits out after this returns; sleeping in a handler would hold up the other
        // connections. With no handler set the body is "{}", the 2 bytes some tests expect.
        std::lock_guard<std::mutex> g(handlerLock);
        return handler ? handler(r) : Answer(200, "OK", "{}");
    }
    void SetHandler(std::function<Response(const Request&)> h) {
        // Waits for a running handler to finish, so nothing is using the old one when this
        // returns. Passing nullptr brings back the default answer.
        std::lock_guard<std::mutex> g(handlerLock);
        handler = std::move(h);
    }

    // A new owner on the opener thread.
    Owner& NewOwner() {
        Owner* o = nullptr;
        opener.Call([&] {
            // Held by unique_ptr so that the returned reference stays valid when the vector grows.
            owners.push_back(std::make_unique<Owner>());
            o = owners.back().get();
            o->expected = openerId;
        });
        return *o;
    }

    bool OpenAndSend(Owner& o, const std::string& path, const char16_t* body,
                     const std::vector<std::string>& headers = {}, int32_t tag = 0) {
        // Stays false from the first refused step on, and the steps after it are skipped. True
        // means that the client accepted the request; how it went is told later through events.
        bool ok = false;
        opener.Call([&] {
            ok = o.Url().Open("OpenAI SDP Sender/2.0", "POST", server.Url(path).c_str(),
                              std::make_unique<Context>(contexts));
            for (const std::string& h : headers) ok = ok && o.Url().AddHeader(h.c_str());
            ok = ok && o.Url().Send(tag, body);
        });
        return ok;
    }

    static bool WaitEvents(Owner& o, std::size_t n, int ms = 20000) {
        // Waits for at least n events, so surplus ones do not fail here. Callers compare the whole
        // list afterwards to catch them.
        return KezTest::Eventually([&] { return o.Count() >= n; }, ms);
    }

    std::string pem;
    std::string caFile;
    Responder server;
    KezTest::FnThreadWebRTC opener;
    std::thread::id openerId;
    std::vector<std::unique_ptr<Owner>> owners;
    // Live contexts, counted by the Context objects that hold a reference to this.
    std::atomic<int> contexts{0};
    // Guards handler, which the test thread replaces while connection threads call it.
    std::mutex handlerLock;
    std::function<Response(const Request&)> handler;
};

TEST_F(HtmlClient, SendsOneHttp11RequestWithItsHeadersAndTheBodyAsUtf8) {
    Owner& o = NewOwner();
    SetHandler([](const Request&) {
        return Answer(201, "Created", "v=0\r\n", {{"Location", "/v1/realtime/calls/rtc_abc"}});
    });
    // Above 1 MiB, where libcurl would otherwise ask for "100-continue".
    std::u16string body = u"h\u00e9llo \U0001F600 ";
    body.append(1200000, u'x');
    ASSERT_TRUE(OpenAndSend(
        o, "/v1/realtime/calls", body.c_str(),
        {"Authorization: Bearer sk-test", "Content-Type: text/plain", "X-Extra: 1", "x-extra: 2"}, 7));
    // Three events are due because the answer has a Location: sent, location, then body. The body
    // "v=0\r\n" is 5 bytes and the tag is 7, hence "body 7 5". The relative Location is handed
    // over as it was received.
    ASSERT_TRUE(WaitEvents(o, 3));
    EXPECT_EQ(o.Events(),
              (std::vector<std::string>{"sent 7", "location /v1/realtime/calls/rtc_abc", "body 7 5"}));
    EXPECT_FALSE(o.OffThread());
    const std::vector<Request> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    const Request& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/realtime/calls");
    EXPECT_EQ(r.version, "HTTP/1.1");
    EXPECT_EQ(r.Header("User-Agent"), "OpenAI SDP Sender/2.0");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_EQ(r.Header("X-Extra"), "2");  // added or replaced by name
    EXPECT_EQ(r.Count("X-Extra"), 1);
    EXPECT_EQ(r.Count("Expect"), 0);
    EXPECT_EQ(r.Count("Accept"), 0);
    EXPECT_EQ(r.Count("Transfer-Encoding"), 0);
    EXPECT_EQ(r.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    // The prefix takes 12 bytes in UTF-8: h is 1, the accented e 2, "llo" 3, a space 1, the emoji
    // 4 and the last space 1. In UTF-16 it has 10 units, so a length counted in units would cut
    // the body short.
    EXPECT_EQ(r.body.substr(0, 12), "h\xc3\xa9llo \xf0\x9f\x98\x80 ");
    EXPECT_EQ(r.body.size(), 12u + 1200000u);
}

TEST_F(HtmlClient, AnEmptyBodySendsNoDataAndNoContentType) {
    Owner& o = NewOwner();
    ASSERT_TRUE(OpenAndSend(o, "/v1/realtime/calls/rtc_1/hangup", u"", {"Authorization: Bearer k"}));
    ASSERT_TRUE(WaitEvents(o, 2));
    const std::vector<Request> seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    // The length is still announced for an empty body, so the server does not wait for data.
    EXPECT_EQ(seen[0].Header("Content-Length"), "0");
    // libcurl labels a POST as form data by default, so the header's absence shows that the client
    // suppresses it.
    EXPECT_EQ(seen[0].Count("Content-Type"), 0);
    EXPECT_EQ(seen[0].body, "");
}

// Every kind of answer, with the events it must give, in order.
TEST_F(HtmlClient, EachAnswerGivesItsEventsInOrder) {
    std::string big(3000, 'a');
    // The letters repeat every 26 bytes, which does not divide the responder's 1000-byte chunks:
    // the second chunk starts with 'm' (1000 % 26 is 12). A lost, repeated or swapped chunk
    // therefore changes the text.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char* name;
        Response answer;
        std::vector<std::string> events;
        std::string body;  // for a body event
    };
    // Edits a copy of an answer and returns it, so that a case can set one flag inside the table.
    auto with = [](Response r, auto edit) {
        edit(r);
        return r;
    };
    // The two sides of the limit: exactly kHtmlBodyLimit bytes are delivered, and one byte more
    // fails the request.
    const std::string limit(kHtmlBodyLimit, 'z');
    const std::string tooBig(kHtmlBodyLimit + 1, 'z');
    // A dropped connection, a body cut short and a body over the limit are all reported with this
    // one text and status -1, with no body event for the part that had arrived.
    const char* transport =
        "failed -1 Request error: the connection to the web server was unexpectedly closed";
    // An error status gives its reason phrase and drops the body, and "UnKnown" stands in when
    // there is no phrase. The interim case packs a whole 100 head and the real status line into
    // statusLine, which the responder sends as it stands. In "not utf-8" each bad byte becomes a
    // 3-byte replacement, so the size is 1 + 3 + 1 + 3 = 8. Its literal is split because "b" would
    // otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"created",
         Answer(201, "Created", "v=0", {{"Location", "/v1/realtime/calls/rtc_x"}}),
         {"sent 0", "location /v1/realtime/calls/rtc_x", "body 0 3"},
         "v=0"},
        {"no content", Answer(204, "No Content"), {"sent 0", "body 0 0"}, ""},
        {"unauthorized",
         Answer(401, "Unauthorized", "{\"error\":{}}"),
         {"sent 0", "failed 401 Unauthorized"},
         ""},
        {"no reason phrase", Answer(500, nullptr, "x"), {"sent 0", "failed 500 UnKnown"}, ""},
        // Not followed: the failure retires the request before its Location is handled.
        {"redirect",
         Answer(302, "Found", "", {{"Location", "https://127.0.0.1:1/elsewhere"}}),
         {"sent 0", "failed 302 Found"},
         ""},
        {"dropped", with(Answer(200, "OK"), [](Response& r) { r.drop = true; }), {"sent 0", transport}, ""},
        {"dropped mid-body",
         with(Answer(200, "OK", big), [](Response& r) { r.dropMidBody = true; }),
         {"sent 0", transport},
         ""},
        {"3000 bytes", Answer(200, "OK", big), {"sent 0", "body 0 3000"}, big},
        {"3000 bytes chunked",
         with(Answer(200, "OK", big), [](Response& r) { r.chunked = true; }),
         {"sent 0", "body 0 3000"},
         big},
        {"until close",
         with(Answer(200, "OK", big), [](Response& r) { r.untilClose = true; }),
         {"sent 0", "body 0 3000"},
         big},
        {"interim 100 first",
         with(Answer(200, "OK", "done"),
              [](Response& r) { r.statusLine = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK"; }),
         {"sent 0", "body 0 4"},
         "done"},
        {"not utf-8",
         Answer(200, "OK",
                "a\xff"
                "b\xc3"),
         {"sent 0", "body 0 8"},
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"},
        {"at the limit",
         Answer(200, "OK", limit),
         {"sent 0", "body 0 " + std::to_string(limit.size())},
         limit},
        {"over the limit", Answer(200, "OK", tooBig), {"sent 0", transport}, ""},
        {"over the limit chunked",
         with(Answer(200, "OK", tooBig), [](Response& r) { r.chunked = true; }),
         {"sent 0", transport},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetHandler([&c](const Request&) { return c.answer; });
        // A new owner for each case starts with an empty event list. Earlier owners stay alive
        // until TearDown.
        Owner& o = NewOwner();
        ASSERT_TRUE(OpenAndSend(o, "/case", u"{}"));
        ASSERT_TRUE(WaitEvents(o, c.events.size()));
        // Anything more would have come with the last event's batch.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(o.Events(), c.events);
        EXPECT_FALSE(o.OffThread());
        // A prefix test: rfind from position 0 matches at the start or not at all. Cases that end
        // in a failure have no body to compare.
        if (c.events.back().rfind("body", 0) == 0) {
            EXPECT_EQ(o.lastBody, c.body);
        }
    }
    // Transfers are ended on the client's own thread, so the count may reach zero a little after
    // the last event and has to be waited for.
    EXPECT_TRUE(KezTest::Eventually([] { return GetHtmlTransferCountWebRTC() == 0; }));
}

TEST_F(HtmlClient, EnvironmentProxiesAreNotUsed) {
    // An unreachable proxy: any request sent through it would fail.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
        setenv(name, "http://127.0.0.1:9", 1);
    Owner& o = NewOwner();
    ASSERT_TRUE(OpenAndSend(o, "/direct", u""));
    ASSERT_TRUE(WaitEvents(o, 2));
    // The default handler's "{}" arrived, so the request reached the responder directly.
    EXPECT_EQ(o.Events().back(), "body 0 2");
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(name);
}

TEST_F(HtmlClient, CertificatesAreAlwaysChecked) {
    const std::string otherCa = KezTestHttps::WriteTempFile(
        "other.pem", KezTestHttps::CertificateOf(KezTestHttps::SelfSignedPair("IP:127.0.0.1")));
    const char* transport =
        "failed -1 Request error: the connection to the web server was unexpectedly closed";
    struct Case {
        const char* name;
        std::string trust;  // the CA file setting
        std::string serverPem;
    };
    const std::string wrongName = KezTestHttps::SelfSignedPair("DNS:other.example");
    const std::string wrongNameCa =
        KezTestHttps::WriteTempFile("wrongname.pem", KezTestHttps::CertificateOf(wrongName));
    // Three separate reasons to refuse: the trust file holds a different certificate, no trust
    // file is set and the system store does not know this one, or the chain is good but the name
    // does not match 127.0.0.1. The last case would pass if the chain alone were checked.
    const std::vector<Case> cases = {
        {"a CA that did not sign it", otherCa, pem},
        {"the system's store", "", pem},
        {"a trusted certificate for another name", wrongNameCa, wrongName},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own responder because the certificate is fixed when the responder
        // starts.
        Responder other;
        ASSERT_TRUE(other.Start(c.serverPem, [](const Request&) { return Answer(200, "OK", "{}"); }));
        SetHtmlTrustFileWebRTC(c.trust.c_str());
        Owner& o = NewOwner();
        bool ok = false;
        opener.Call([&] {
            ok = o.Url().Open("ua", "POST", other.Url("/x").c_str(), nullptr) &&
                 o.Url().AddHeader("Authorization: Bearer sk-secret-key") && o.Url().Send(0, u"");
        });
        ASSERT_TRUE(ok);
        ASSERT_TRUE(WaitEvents(o, 2));
        // The sent event comes even though the handshake fails, so it is no proof that the server
        // received anything.
        EXPECT_EQ(o.Events(), (std::vector<std::string>{"sent 0", transport}));
        // The responder records a request after a finished handshake and a complete read. Zero
        // means that the Authorization header never reached it.
        EXPECT_EQ(other.RequestCount(), 0u);
        // The error text may end up in logs, so it must not carry the key.
        for (const std::string& e : o.Events()) EXPECT_EQ(e.find("sk-secret-key"), std::string::npos);
    }
    std::remove(otherCa.c_str());
    std::remove(wrongNameCa.c_str());
}

TEST_F(HtmlClient, RefusesWhatCannotBeSentSafely) {
    Owner& o = NewOwner();
    opener.Call([&] {
        // Nothing has been opened on this owner yet, so there is no request to add to or send.
        EXPECT_FALSE(o.Url().AddHeader("X: 1"));  // no request
        EXPECT_FALSE(o.Url().Send(0, u""));
        // Refused by the URL alone: a scheme without TLS, a blank in the path, and a line break
        // that would start a header of its own.
        EXPECT_FALSE(o.Url().Open("ua", "POST", "http://127.0.0.1:1/plain", nullptr));
        EXPECT_FALSE(o.Url().Open("ua", "POST", "https://127.0.0.1:1/a b", nullptr));
        EXPECT_FALSE(o.Url().Open("ua", "POST", "https://127.0.0.1:1/a\r\nX: y", nullptr));
        // A valid request is opened first, so that the refusals below come from the header texts
        // and not from a missing request.
        ASSERT_TRUE(
            o.Url().Open("ua", "POST", server.Url("/ok").c_str(), std::make_unique<Context>(contexts)));
        EXPECT_FALSE(o.Url().AddHeader("Authorization: Bearer k\r\nX-Injected: 1"));
        EXPECT_FALSE(o.Url().AddHeader("Authorization: Bearer k\nX-Injected: 1"));
        EXPECT_FALSE(o.Url().AddHeader("no colon"));
        EXPECT_FALSE(o.Url().AddHeader(": empty name"));
        // 0xD800 is the first half of a surrogate pair and needs a second half after it; 'b' is
        // not one, so the text has no UTF-8 form.
        const char16_t lone[] = {u'a', 0xD800, u'b', 0};
        EXPECT_FALSE(o.Url().Send(0, lone));  // not valid UTF-16: retired, nothing sent
        EXPECT_FALSE(o.Url().HasRequest());
    });
    // Off a dispatcher thread of the AI side.
    Owner off;
    EXPECT_FALSE(off.Url().Open("ua", "POST", server.Url("/x").c_str(), nullptr));
    // While the client does not run.
    StopHtmlClientWebRTC();
    opener.Call([&] { EXPECT_FALSE(o.Url().Open("ua", "POST", server.Url("/x").c_str(), nullptr)); });
    // Started again so that TearDown finds the client running, as it does after the other tests.
    ASSERT_TRUE(StartHtmlClientWebRTC());
    // Covers the whole test, including the request that was opened properly and then retired by
    // its bad body.
    EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(HtmlClient, RetiringSilencesARequestInFlightAndEndsItsTransfer) {
    std::atomic<int> arrived{0};
    SetHandler([&](const Request& r) {
        // Counted before the delay, which the responder applies after the handler returns. A count
        // of 1 thus means that the server has the request and its answer is still 1500 ms away.
        ++arrived;
        Response a = Answer(200, "OK", r.target);
        if (r.target == "/slow") a.delayMs = 1500;
        return a;
    });
    Owner& o = NewOwner();
    ASSERT_TRUE(OpenAndSend(o, "/slow", u""));
    ASSERT_TRUE(KezTest::Eventually([&] { return arrived.load() == 1; }));
    // A second request on the same owner retires the first: only the second answers.
    ASSERT_TRUE(OpenAndSend(o, "/fast", u""));
    ASSERT_TRUE(WaitEvents(o, 3));
    // Longer than the 1500 ms delay, so a late answer to the slow request would have shown up by
    // now.
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    // Both requests were sent, and one body came. The handler echoes the path, so 5 bytes is
    // "/fast".
    EXPECT_EQ(o.Events(), (std::vector<std::string>{"sent 0", "sent 0", "body 0 5"}));
    EXPECT_EQ(o.lastBody, "/fast");
    // The slow one's transfer was ended on the HTTPS thread without waiting for it.
    EXPECT_TRUE(KezTest::Eventually([] { return GetHtmlTransferCountWebRTC() == 0; }));

    Owner& p = NewOwner();
    ASSERT_TRUE(OpenAndSend(p, "/slow", u""));
    // The third arrival: the first slow request, the fast one, and now this one.
    ASSERT_TRUE(KezTest::Eventually([&] { return arrived.load() == 3; }));
    // Retires without a new request to take its place, on the thread that opened it. The owner
    // must then hear nothing more, not even a failure.
    opener.Call([&] { p.Url().Retire(); });
    EXPECT_TRUE(KezTest::Eventually([] { return GetHtmlTransferCountWebRTC() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(p.Events(), (std::vector<std::string>{"sent 0"}));
}

TEST_F(HtmlClient, RetiredRequestsAreFreedByTheSweepAndWhenTheirThreadEnds) {
    // The opener's storage was made with the default period when its first owner was
    // built; a fresh thread takes the short one.
    SetSweepPeriod(100);
    KezTest::FnThreadWebRTC thread;
    ASSERT_TRUE(thread.StartThread("xHtmlSweep"));
    // The live count is not tied to one owner or thread, so the test compares against this
    // starting value.
    const int before = CSysWinHTTP::GetLiveCount();
    std::vector<std::unique_ptr<Owner>> mine;
    thread.Call([&] {
        for (int i = 0; i < 20; ++i) {
            mine.push_back(std::make_unique<Owner>());
            mine.back()->expected = std::this_thread::get_id();
            ASSERT_TRUE(mine.back()->Url().Open("ua", "POST", server.Url("/n").c_str(),
                                                std::make_unique<Context>(contexts)));
            ASSERT_TRUE(mine.back()->Url().Send(0, u""));
        }
    });
    for (auto& o : mine) ASSERT_TRUE(WaitEvents(*o, 2));
    // The owners in mine are still alive here, so the answered requests can have been freed by the
    // sweep alone and not by their owners' destruction.
    EXPECT_TRUE(KezTest::Eventually([&] { return CSysWinHTTP::GetLiveCount() == before; }, 10000));
    EXPECT_EQ(contexts.load(), 0);

    // Retired but not yet swept when the thread ends: its storage frees them.
    SetSweepPeriod(600000);
    KezTest::FnThreadWebRTC slow;
    ASSERT_TRUE(slow.StartThread("xHtmlSweep2"));
    std::vector<std::unique_ptr<Owner>> more;
    slow.Call([&] {
        for (int i = 0; i < 5; ++i) {
            more.push_back(std::make_unique<Owner>());
            more.back()->expected = std::this_thread::get_id();
            ASSERT_TRUE(more.back()->Url().Open("ua", "POST", server.Url("/n").c_str(),
                                                std::make_unique<Context>(contexts)));
            ASSERT_TRUE(more.back()->Url().Send(0, u""));
        }
    });
    for (auto& o : more) ASSERT_TRUE(WaitEvents(*o, 2));
    // Answered but not freed: each request is still counted after its last event.
    EXPECT_EQ(CSysWinHTTP::GetLiveCount(), before + 5);
    slow.Call([&] { more.clear(); });  // owners go; their retired requests stay listed
    EXPECT_EQ(CSysWinHTTP::GetLiveCount(), before + 5);
    slow.StopThread();
    // Read without waiting: the thread's storage must have freed its requests by the time
    // StopThread returns.
    EXPECT_EQ(CSysWinHTTP::GetLiveCount(), before);
    EXPECT_EQ(contexts.load(), 0);
    // These owners were made on that thread, so they are destroyed there while it still runs.
    thread.Call([&] { mine.clear(); });
}

TEST_F(HtmlClient, ManyRequestsAtOnceAllAnswer) {
    SetHandler([](const Request& r) {
        Response a = Answer(200, "OK", r.body);
        // Delays run from 0 to 60 ms by body length, so answers come back in another order than
        // the requests went out.
        a.delayMs = static_cast<int>(r.body.size() % 7) * 10;
        return a;
    });
    constexpr int kOwners = 150;
    std::vector<Owner*> all;
    for (int i = 0; i < kOwners; ++i) all.push_back(&NewOwner());
    // One call sends all the requests before the opener thread can handle an answer, so they are
    // in flight together.
    opener.Call([&] {
        for (int i = 0; i < kOwners; ++i) {
            // Each owner gets its own tag and body length, and the handler echoes the body. Owner
            // 9 sends 10 letters and must see "body 9 10"; an answer given to the wrong owner
            // would show a different pair.
            const std::u16string body(static_cast<std::size_t>(i + 1), u'q');
            ASSERT_TRUE(all[i]->Url().Open("ua", "POST", server.Url("/many").c_str(), nullptr));
            ASSERT_TRUE(all[i]->Url().Send(i, body.c_str()));
        }
    });
    for (int i = 0; i < kOwners; ++i) {
        ASSERT_TRUE(WaitEvents(*all[i], 2, 60000)) << i;
        EXPECT_EQ(all[i]->Events()[1], "body " + std::to_string(i) + " " + std::to_string(i + 1));
    }
    EXPECT_TRUE(KezTest::Eventually([] { return GetHtmlTransferCountWebRTC() == 0; }));
}

TEST_F(HtmlClient, StoppingTheClientAbandonsRequestsInFlight) {
    SetHandler([](const Request&) {
        Response a = Answer(200, "OK");
        a.delayMs = 3000;
        return a;
    });
    Owner& o = NewOwner();
    ASSERT_TRUE(OpenAndSend(o, "/slow", u""));
    // The responder records the request before it waits out the delay, so the stop below hits a
    // request that is truly in flight.
    ASSERT_TRUE(KezTest::Eventually([&] { return server.RequestCount() == 1; }));
    StopHtmlClientWebRTC();
    // Read without waiting, as no transfer may be left once the stop has returned. The owner gets
    // no failure event for the abandoned request.
    EXPECT_EQ(GetHtmlTransferCountWebRTC(), 0);
    EXPECT_EQ(o.Events(), (std::vector<std::string>{"sent 0"}));
    ASSERT_TRUE(StartHtmlClientWebRTC());
    SetHandler(nullptr);
    // The same owner works again after a restart. Its list goes on from the first "sent 0", so
    // three events are due.
    ASSERT_TRUE(OpenAndSend(o, "/again", u""));
    ASSERT_TRUE(WaitEvents(o, 3));
    EXPECT_EQ(o.Events(), (std::vector<std::string>{"sent 0", "sent 0", "body 0 2"}));
}

}  // namespace

namespace {

TEST(HtmlResponseHead, StatusLinesAndLocationsAsTheyArrive) {
    struct Case {
        const char* name;
        std::vector<const char*> lines;
        bool complete;
        int32_t status;
        const char* text;
        const char* location;
    };
    // The status has to be exactly three digits: "2000" and "20" both give 0, though the reason is
    // still read. Blanks around a reason are trimmed and those inside it kept. A 1xx head does not
    // complete the response, and the status line after it takes over. The Location name matches in
    // either case, and the first one is kept.
    const std::vector<Case> cases = {
        {"created",
         {"HTTP/1.1 201 Created\r\n", "Location: /v1/realtime/calls/rtc_1\r\n", "\r\n"},
         true,
         201,
         "Created",
         "/v1/realtime/calls/rtc_1"},
        {"no reason", {"HTTP/1.1 500\r\n", "\r\n"}, true, 500, "UnKnown", ""},
        {"blank reason", {"HTTP/1.1 500   \r\n", "\r\n"}, true, 500, "UnKnown", ""},
        {"reason with blanks", {"HTTP/1.1 404 Not  Found \r\n", "\n"}, true, 404, "Not  Found", ""},
        {"interim first",
         {"HTTP/1.1 100 Continue\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "\r\n"},
         true,
         200,
         "OK",
         ""},
        {"interim only",
         {"HTTP/1.1 103 Early Hints\r\n", "Location: /x\r\n", "\r\n"},
         false,
         103,
         "Early Hints",
         "/x"},
        {"first location wins",
         {"HTTP/1.1 302 Found\r\n", "location:  /a \r\n", "Location: /b\r\n", "\r\n"},
         true,
         302,
         "Found",
         "/a"},
        {"four digits", {"HTTP/1.1 2000 OK\r\n", "\r\n"}, true, 0, "OK", ""},
        {"two digits", {"HTTP/1.1 20 OK\r\n", "\r\n"}, true, 0, "OK", ""},
        {"no status", {"HTTP/1.1\r\n", "\r\n"}, true, 0, "UnKnown", ""},
        {"no blank line yet", {"HTTP/1.1 200 OK\r\n", "Content-Length: 3\r\n"}, false, 200, "OK", ""},
        {"empty location", {"HTTP/1.1 201 Created\r\n", "Location:\r\n", "\r\n"}, true, 201, "Created", ""},
        {"not a reason", {"HTTP/1.1 200 \xff\xfe\r\n", "\r\n"}, true, 200, "\xff\xfe", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KezSystemWebRTC::CHtmlResponseHead head;
        bool done = false;
        // The call stands on the left of the || so that it runs for each line; the other way
        // round, lines after the completing one would be skipped.
        for (const char* line : c.lines) done = head.TakeLine(line, std::strlen(line)) || done;
        EXPECT_EQ(done, c.complete);
        EXPECT_EQ(head.complete, c.complete);
        EXPECT_EQ(head.status, c.status);
        // For an unfinished head the text in the table is for the reader and is not compared.
        if (c.complete) {
            EXPECT_EQ(head.statusText, c.text);
        }
        EXPECT_EQ(head.location, c.location);
        // Lines after the head (trailers) change nothing.
        EXPECT_FALSE(head.TakeLine("HTTP/1.1 500 No\r\n", 17) && c.complete);
    }
}

TEST(HtmlResponseHead, TextsAreDecodedWithReplacements) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    // A broken sequence mostly gives one U+FFFD, not one per byte: e0 80 af gives one. c0 can
    // never lead a sequence, so c0 af gives two, one for each byte. A sequence cut short by an
    // ASCII byte does not swallow it, so "(" survives in the last long case.
    const std::vector<Case> cases = {
        {"plain", u"plain"},
        {"\xc3\xa9\xf0\x9f\x98\x80", u"\u00e9\U0001F600"},
        {"a\xff"
         "b",
         u"a\uFFFDb"},
        {"\xc3", u"\uFFFD"},                      // cut
        {"\xe2\x82", u"\uFFFD"},                  // cut in the middle
        {"\xc0\xaf", u"\uFFFD\uFFFD"},            // overlong lead
        {"\xe0\x80\xaf", u"\uFFFD"},              // overlong
        {"\xed\xa0\x80", u"\uFFFD"},              // encoded surrogate
        {"\xf4\x90\x80\x80", u"\uFFFD"},          // above U+10FFFF
        {"\x80x", u"\uFFFDx"},                    // lone continuation
        {"\xe2\x82\xac\xe2(", u"\u20AC\uFFFD("},  // good, then cut by an ASCII byte
        {"", u""},
    };
    for (const Case& c : cases) {
        CSysStringW out;
        KezSystemWebRTC::DecodeHtmlTextWebRTC(c.in.data(), c.in.size(), out);
        EXPECT_EQ(std::u16string(out.GetText()), c.out) << c.in;
    }
}

}  // namespace
