// The REST side's readers and writers without the service: the base URL setting, the
// error-object check of a 2xx body, the search body and the content read from a results
// page, the multipart body of a create call, the host's argument layout, and a create call
// answered by a loopback responder with the answers the service's stand-in does not give.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/runtime/dispatcher_test_util.h"
#include "tests/webrtc/engine_test_util.h"
#include "tests/webrtc/https_responder.h"
#include "webrtc/function_calls.h"
#include "webrtc/session_html.h"
#include "webrtc/vector_search.h"

namespace {

using namespace KezOpenHtml;
using KezTestEngine::U16;
using KezTestEngine::U8;

TEST(ApiEndpoint, BaseUrlsAreTakenOnlyAsHttps) {
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        int32_t port;
        const char* path;
    };
    // The port rows mark the limits: 65535 is taken, 0 and 65536 are not, and "000443" is refused
    // even though its digits would give 443. User info, a query, a fragment, a space, a line break
    // or a backslash refuses the whole URL; nothing is trimmed to make it fit.
    const Case cases[] = {
        {"https://api.openai.com/v1", true, "api.openai.com", 443, "/v1"},
        {"https://127.0.0.1:8443/v1/", true, "127.0.0.1", 8443, "/v1"},
        {"HTTPS://Example.com", true, "Example.com", 443, ""},
        {"https://[::1]:9000/base/x//", true, "[::1]", 9000, "/base/x"},
        {"https://h:65535", true, "h", 65535, ""},
        {"http://api.openai.com/v1", false, "", 0, ""},
        {"ftp://host/v1", false, "", 0, ""},
        {"https://", false, "", 0, ""},
        {"https:///v1", false, "", 0, ""},
        {"https://:443/v1", false, "", 0, ""},
        {"https://host:/v1", false, "", 0, ""},
        {"https://host:0", false, "", 0, ""},
        {"https://host:65536", false, "", 0, ""},
        {"https://host:12a", false, "", 0, ""},
        {"https://host:000443", false, "", 0, ""},
        {"https://user:pw@host/v1", false, "", 0, ""},
        {"https://host/v1?x=1", false, "", 0, ""},
        {"https://host/v1#part", false, "", 0, ""},
        {"https://ho st/v1", false, "", 0, ""},
        {"https://host/v1\r\nX: y", false, "", 0, ""},
        {"https://host\\v1", false, "", 0, ""},
        {"https://[::1/v1", false, "", 0, ""},
        {"https://[zz]/v1", false, "", 0, ""},
        {"https://host%2F/v1", false, "", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        CApiEndpointOpenAI e;
        // A marker that must survive a refused Parse: a URL that is not taken leaves the host as
        // it was, so a failed attempt cannot half overwrite an endpoint.
        e.host = "before";
        ASSERT_EQ(e.Parse(c.url), c.ok);
        if (!c.ok) {
            EXPECT_STREQ(e.host.GetText(), "before");
            continue;
        }
        EXPECT_STREQ(e.host.GetText(), c.host);
        EXPECT_EQ(e.port, c.port);
        EXPECT_STREQ(e.basePath.GetText(), c.path);
    }
}

// The steps share process-wide state, the environment and the loaded settings, so their order
// matters. The last load returns to the default address and an empty trust file, which is what
// later tests in the same process then start from.
TEST(ApiEndpoint, SettingsComeFromTheEnvironment) {
    setenv(kBaseUrlVariableOpenAI, "https://127.0.0.1:4443/api/", 1);
    setenv(kCaFileVariableOpenAI, "/tmp/some-ca.pem", 1);
    ASSERT_TRUE(LoadApiSettingsOpenAI());
    EXPECT_STREQ(GetApiEndpointOpenAI().host.GetText(), "127.0.0.1");
    EXPECT_EQ(GetApiEndpointOpenAI().port, 4443);
    EXPECT_STREQ(GetApiEndpointOpenAI().basePath.GetText(), "/api");
    EXPECT_STREQ(KezSystemWebRTC::GetHtmlTrustFileWebRTC().GetText(), "/tmp/some-ca.pem");
    // Not https: refused, and what was set stays.
    setenv(kBaseUrlVariableOpenAI, "http://127.0.0.1:4443/api", 1);
    EXPECT_FALSE(LoadApiSettingsOpenAI());
    EXPECT_EQ(GetApiEndpointOpenAI().port, 4443);
    // Unset or empty: the service's own address and the system's store.
    setenv(kBaseUrlVariableOpenAI, "", 1);
    // Each variable covers one of the two cases: the base URL is set but empty, the CA file
    // variable is gone altogether.
    unsetenv(kCaFileVariableOpenAI);
    ASSERT_TRUE(LoadApiSettingsOpenAI());
    EXPECT_STREQ(GetApiEndpointOpenAI().host.GetText(), "api.openai.com");
    EXPECT_EQ(GetApiEndpointOpenAI().port, 443);
    EXPECT_STREQ(GetApiEndpointOpenAI().basePath.GetText(), "/v1");
    EXPECT_STREQ(KezSystemWebRTC::GetHtmlTrustFileWebRTC().GetText(), "");
    unsetenv(kBaseUrlVariableOpenAI);
}

// A body counts as a failure when it is a JSON object whose "error" member is there and not null,
// whatever that member's type. The four fields are filled from strings only, so the number 401 as
// "code" leaves the code empty but still reports the failure.
TEST(RestResponses, TheErrorObjectOfA2xxBody) {
    struct Case {
        const char* body;
        bool failure;
        const char* message;
        const char* type;
        const char* code;
        const char* param;
    };
    // The last rows are ordinary bodies to this reader: an SDP answer, an empty body, an array
    // around an error object, and a valid object with text after it, which is no longer JSON as a
    // whole.
    const Case cases[] = {
        {R"({"error":{"message":"m","type":"t","code":"c","param":"p"}})", true, "m", "t", "c", "p"},
        {R"({"error":{"message":"Only a message"}})", true, "Only a message", "", "", ""},
        {R"({"error":{"message":"q\"uote","code":401,"param":null}})", true, "q\"uote", "", "", ""},
        {R"({"error":"just text"})", true, "", "", "", ""},
        {R"({"error":[1]})", true, "", "", "", ""},
        {R"({"error":null})", false, "", "", "", ""},
        {R"({"errors":{"message":"m"}})", false, "", "", "", ""},
        {R"([{"error":{"message":"m"}}])", false, "", "", "", ""},
        {"v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\n", false, "", "", "", ""},
        {"", false, "", "", "", ""},
        {R"({"error":{"message":"m"}} trailing)", false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::u16string body = U16(c.body);
        CRestFailureOpenAI f;
        ASSERT_EQ(ReadErrorObjectOpenAI(body.c_str(), body.size(), f), c.failure);
        // For a body without an error only the return value is checked; what the call leaves in
        // the fields is not part of this test.
        if (!c.failure) continue;
        EXPECT_STREQ(f.message.GetText(), c.message);
        EXPECT_STREQ(f.type.GetText(), c.type);
        EXPECT_STREQ(f.code.GetText(), c.code);
        EXPECT_STREQ(f.param.GetText(), c.param);
    }
}

// Each text taken is followed by two newlines, the last one too, so a page with the single text
// "x" reads as "x\n\n". A page whose "object" is missing, not a string or another name gives an
// empty result.
TEST(RestResponses, SearchContentFromAResultsPage) {
    struct Case {
        const char* name;
        const char* body;
        const char* content;
    };
    // In the row of null and missing content the first two results add nothing. In the third, the
    // null text adds an empty text with its two newlines, "Kept text" follows, and the element
    // without a text ends the list before "Not reached". The string among the results keeps the
    // last one from being read. A content element that is no object ends only its own result: "y"
    // is lost, "z" is kept.
    const Case cases[] = {
        {"two results of two texts",
         R"({"object":"vector_store.search_results.page","data":[{"content":[{"type":"text","text":"A"},)"
         R"({"text":"B"}]},{"content":[{"text":"C"},{"text":"D"}]}]})",
         "A\n\nB\n\nC\n\nD\n\n"},
        {"the object name in another case",
         R"({"object":"Vector_Store.Search_Results.PAGE","data":[{"content":[{"text":"x"}]}]})", "x\n\n"},
        {"not a page", R"({"object":"list","data":[{"content":[{"text":"x"}]}]})", ""},
        {"no object", R"({"data":[{"content":[{"text":"x"}]}]})", ""},
        {"object not a string", R"({"object":1,"data":[{"content":[{"text":"x"}]}]})", ""},
        {"null and missing content",
         R"({"object":"vector_store.search_results.page","data":[{"content":null},{},)"
         R"({"content":[{"text":null},{"text":"Kept text"},{"type":"text"},{"text":"Not reached"}]},)"
         R"("not an object",{"content":[{"text":"Not reached either"}]}]})",
         "\n\nKept text\n\n"},
        {"content not an array",
         R"({"object":"vector_store.search_results.page","data":[{"content":{"text":"x"}},{"content":[{"text":"y"}]}]})",
         "y\n\n"},
        {"a content element that is not an object",
         R"({"object":"vector_store.search_results.page","data":[{"content":["x",{"text":"y"}]},{"content":[{"text":"z"}]}]})",
         "z\n\n"},
        {"a text that is not a string",
         R"({"object":"vector_store.search_results.page","data":[{"content":[{"text":5}]}]})", "\n\n"},
        {"data not an array", R"({"object":"vector_store.search_results.page","data":{"content":[]}})", ""},
        {"not JSON", "<html>busy</html>", ""},
        {"non-ASCII text",
         R"({"object":"vector_store.search_results.page","data":[{"content":[{"text":"\u00e9t\u00e9 \ud83d\ude00"}]}]})",
         "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::u16string body = U16(c.body);
        EXPECT_EQ(U8(ReadSearchContentOpenAI(body.c_str(), body.size()).c_str()), c.content);
    }
}

// The filters are given as the inside of an object, without braces; the builder adds the braces
// and copies the text unescaped. Empty filters leave the member out. The maximum is written as
// passed, even 0 or -1, so a range check is not the builder's work.
TEST(RestRequests, TheSearchBodyIsJsonWithTheFiltersAsTheyStand) {
    const char16_t lone[] = {u'a', 0xD800, u'b', 0};
    struct Case {
        const char16_t* query;
        int32_t max;
        const char16_t* filters;
        const char* body;  // as UTF-8
        // Our own reader refuses an escaped lone surrogate, which JSON itself allows.
        bool strict = true;
    };
    const Case cases[] = {
        {u"holidays", 5, u"", R"({"query":"holidays","max_num_results":5})"},
        {u"a \"quoted\" \\ back\nline\ttab\x01 \u00e9\U0001F600", 10, u"",
         "{\"query\":\"a \\\"quoted\\\" \\\\ back\\nline\\ttab\\u0001 "
         "\xc3\xa9\xf0\x9f\x98\x80\",\"max_num_results\":10}"},
        {u"q", -1, u"\"type\":\"eq\",\"key\":\"lang\",\"value\":\"en\"",
         R"({"query":"q","max_num_results":-1,"filters":{"type":"eq","key":"lang","value":"en"}})"},
        {lone, 1, u"", R"({"query":"a\ud800b","max_num_results":1})", false},
        {u"", 0, u"", R"({"query":"","max_num_results":0})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::u16string body = BuildSearchBodyOpenAI(c.query, c.max, c.filters);
        EXPECT_EQ(U8(body.c_str()), c.body);
        KezJsonDocument doc;
        if (c.strict) {
            EXPECT_TRUE(JsonParse(doc, body.data(), body.size()));
        }
    }
}

// The line break before each later delimiter belongs to the delimiter, not to the part. The SDP's
// own final break therefore stays and two follow each other; dropping one would cut the SDP's last
// line short.
TEST(RestRequests, TheCreateCallBodyByteForByte) {
    EXPECT_EQ(BuildCreateCallBodyOpenAI("v=0\r\n", "{\"type\":\"realtime\"}"),
              "------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
              "Content-Disposition: form-data; name=\"sdp\"\r\n"
              "Content-Type: application/sdp\r\n\r\n"
              "v=0\r\n"
              "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW\r\n"
              "Content-Disposition: form-data; name=\"session\"\r\n"
              "Content-Type: application/json\r\n\r\n"
              "{\"type\":\"realtime\"}"
              "\r\n------WebKitFormBoundary7MA4YWxkTrZu0gW--\r\n");
}

// The laid-out lists follow the declaration, not the call: one entry per declared parameter, in
// declared order and spelling. Names match without case, undeclared ones are dropped, and a
// parameter the call does not give gets an empty value.
TEST(FunctionCalls, ArgumentsFollowTheDeclaredParameters) {
    KezServerOpenAI::CKezFuncTools tools;
    ASSERT_TRUE(tools.AddFunctionOpenAI("f", u"F."));
    ASSERT_TRUE(tools.AddParam("f", "a", "string", u"A."));
    ASSERT_TRUE(tools.AddParam("f", "Bee", "string", u"B."));
    ASSERT_TRUE(tools.AddFunctionOpenAI("none", u"No parameters."));
    auto list = [](std::vector<const char16_t*> texts) {
        CSysStringListW l;
        for (const char16_t* t : texts) l.AddTail(t);
        return l;
    };
    // The brackets keep an empty entry visible: a list of one empty text prints as "[]", an empty
    // list as nothing.
    auto text = [](const CSysStringListW& l) {
        std::string out;
        for (auto* n = l.GetHead(); n; n = n->next) out += "[" + U8(n->text.GetText()) + "]";
        return out;
    };
    struct Case {
        const char* tool;
        std::vector<const char16_t*> names;
        std::vector<const char16_t*> values;
        const char* laidNames;
        const char* laidValues;
    };
    // Values pair with names by position: names BEE, A with values 1, 2 come out as a=2, Bee=1. Of
    // a name given twice the first value counts. In the row with one value, "bee" is the second
    // name and has no partner, so Bee stays empty.
    const std::vector<Case> cases = {
        {"f", {u"Bee", u"c"}, {u"b-value", u"c-value"}, "[a][Bee]", "[][b-value]"},
        {"f", {u"BEE", u"A"}, {u"1", u"2"}, "[a][Bee]", "[2][1]"},
        {"f", {u"a", u"a"}, {u"first", u"second"}, "[a][Bee]", "[first][]"},
        {"f", {u"x", u"bee"}, {u"only one value"}, "[a][Bee]", "[][]"},
        {"f", {u""}, {u"v"}, "[a][Bee]", "[][]"},
        {"none", {u"a"}, {u"1"}, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.laidValues);
        CSysStringListW names;
        CSysStringListW values;
        // The result of FindTool is dereferenced unchecked, so a new row must name a tool declared
        // at the top of the test.
        KezServerOpenAI::LayOutArgumentsOpenAI(*tools.FindTool(c.tool), list(c.names), list(c.values), names,
                                               values);
        EXPECT_EQ(text(names), c.laidNames);
        EXPECT_EQ(text(values), c.laidValues);
    }
}

// The engine with a recording peer: a function tool's call reaches the host with its
// laid-out arguments; unknown or empty names reach nobody.
TEST(FunctionCalls, AFunctionToolsCallReachesTheHost) {
    using namespace KezTestEngine;
    // Declared before the hub, which is given its address: locals are destroyed in reverse order,
    // so the factory outlives the engine using it.
    RecordingPeerFactory peers;
    EngineHub hub(CEngineSeamsOpenAI{&peers, nullptr, nullptr});
    hub.Post<&CKezServerMainOpenAI::AddFunctionOpenAI>(uint64_t{3}, "GetWeather", u"Weather.");
    hub.Post<&CKezServerMainOpenAI::AddFunctionParamOpenAI>(uint64_t{3}, "GetWeather", "city", "string",
                                                            u"City.");
    hub.Post<&CKezServerMainOpenAI::AddFunctionOpenAI>(uint64_t{3}, "NoArgs", u"No arguments.");
    // The handler needs a receiver for search events; only function tools are declared here, so
    // its callbacks do nothing.
    struct Null final : KezServerOpenAI::IKezVectorSearchHtml {
        void OnSearchTrying(const char*) override {}
        void OnSearchSucceeded(const char*, const char*, const char16_t*) override {}
        void OnSearchFailed(const char*, const char16_t*) override {}
    } none;
    ASSERT_TRUE(hub.engine->OnEngine([&](TestEngine& e) {
        CPeerRecordOpenAI* peer = e.GetEngineState()->pool.FindPeer(3);
        CSysStringListW names;
        CSysStringListW values;
        names.AddTail(u"CITY");
        names.AddTail(u"extra");
        values.AddTail(u"Paris");
        values.AddTail(u"ignored");
        KezServerOpenAI::HandleFunctionCallOpenAI(*peer, none, "Unknown", "c0", names, values);
        KezServerOpenAI::HandleFunctionCallOpenAI(*peer, none, "", "c0", names, values);
        KezServerOpenAI::HandleFunctionCallOpenAI(*peer, none, "getweather", "call_1", names, values);
        KezServerOpenAI::HandleFunctionCallOpenAI(*peer, none, "NoArgs", "call_2", names, values);
    }));
    ASSERT_TRUE(hub.WaitFor(2));
    // The refused names were handled first, so a line from them would stand ahead of these two.
    // The host gets the tool name as the call spelled it, "getweather", but the parameter name as
    // declared, "city".
    EXPECT_EQ(hub.lib.log.Lines(),
              (std::vector<std::string>{"FunctionCall 3 getweather call_1 [city] [Paris]",
                                        "FunctionCall 3 NoArgs call_2 [] []"}));
}

// The engine starts the HTTPS client before its thread and stops it after; a base URL that
// is not https fails Initialize, and with it the start.
TEST(EngineSettings, TheHttpsClientRunsAroundTheEngineThreadAndTheBaseMustBeHttps) {
    using namespace KezTestEngine;
    // Notes whether the engine thread runs at each call, then passes the call on to the real
    // client, so the running checks below see its true state.
    struct Client final : IKezHtmlClientOpenAI {
        Log log;
        TestEngine* engine = nullptr;
        std::string State() { return engine && engine->IsThreadRunning() ? "running" : "stopped"; }
        bool StartHtmlClient() override {
            log.Add("start thread=" + State());
            return KezSystemWebRTC::StartHtmlClientWebRTC();
        }
        void StopHtmlClient() override {
            log.Add("stop thread=" + State());
            KezSystemWebRTC::StopHtmlClientWebRTC();
        }
    } client;
    EngineHub hub(CEngineSeamsOpenAI{nullptr, nullptr, nullptr, &client}, false);
    // Has to come before Start: without the pointer State() says "stopped" whatever the thread
    // does, and the expected log would prove nothing.
    client.engine = hub.engine.get();
    unsetenv(kBaseUrlVariableOpenAI);
    ASSERT_TRUE(hub.Start());
    EXPECT_TRUE(KezSystemWebRTC::IsHtmlClientRunningWebRTC());
    hub.Shutdown();
    EXPECT_FALSE(KezSystemWebRTC::IsHtmlClientRunningWebRTC());
    EXPECT_EQ(client.log.Take(), (std::vector<std::string>{"start thread=stopped", "stop thread=stopped"}));

    setenv(kBaseUrlVariableOpenAI, "http://127.0.0.1:8080/v1", 1);
    // The client is already started when the base URL is refused, so the failed start must also
    // stop it again; the log below shows the same pair as a full run.
    EXPECT_FALSE(hub.Start());
    EXPECT_FALSE(hub.engine->IsThreadRunning());
    EXPECT_FALSE(KezSystemWebRTC::IsHtmlClientRunningWebRTC());
    EXPECT_EQ(client.log.Take(), (std::vector<std::string>{"start thread=stopped", "stop thread=stopped"}));
    setenv(kBaseUrlVariableOpenAI, "https://127.0.0.1:8080/v1", 1);
    EXPECT_TRUE(hub.Start());
    EXPECT_EQ(GetApiEndpointOpenAI().port, 8080);
    hub.Shutdown();
    unsetenv(kBaseUrlVariableOpenAI);
}

// A create call whose answer holds "error": null is answered; the engine-free holder on a
// dispatcher thread of its own, against a loopback responder.
TEST(SessionHtml, AnAnswerWithANullErrorIsTheAnswer) {
    using KezTestHttps::Answer;
    // The certificate names the IP address because the URL uses 127.0.0.1. Being self-signed, it
    // is accepted only through the trust file set below.
    const std::string pem = KezTestHttps::SelfSignedPair("IP:127.0.0.1");
    const std::string ca = KezTestHttps::WriteTempFile("null_error_ca.pem", KezTestHttps::CertificateOf(pem));
    KezTestHttps::Responder server;
    ASSERT_TRUE(server.Start(pem, [](const KezTestHttps::Request& r) {
        if (r.target.find("/hangup") != std::string::npos) return Answer(200, "OK", "{}");
        return Answer(201, "Created", R"({"error":null,"sdp":"v=0"})",
                      {{"Location", "/v1/realtime/calls/rtc_n"}});
    }));
    ASSERT_TRUE(KezSystemWebRTC::StartHtmlClientWebRTC());
    CApiEndpointOpenAI endpoint;
    // The responder's port is known only once it has started, so the endpoint is built after that
    // and set before the call begins.
    ASSERT_TRUE(endpoint.Parse(("https://127.0.0.1:" + std::to_string(server.Port()) + "/v1").c_str()));
    SetApiEndpointOpenAI(endpoint);
    KezSystemWebRTC::SetHtmlTrustFileWebRTC(ca.c_str());

    struct Peer final : CKezSessionLibHtml {
        KezTestEngine::Log log;
        void OnSessionRequestSent() override { log.Add("sent"); }
        void OnSessionAnswer(const char* sdp) override { log.Add(std::string("answer ") + sdp); }
        void OnSessionFailed(const char16_t* m) override { log.Add("failed " + U8(m)); }
    } peer;
    // The holder is created, used and destroyed inside Call, so it is touched on this one thread
    // only.
    KezTest::FnThreadWebRTC engine;
    ASSERT_TRUE(engine.StartThread("xNullError"));
    std::unique_ptr<CSessionMainHtml> main;
    engine.Call([&] {
        main = std::make_unique<CSessionMainHtml>(&peer);
        // Inside the lambda a failed ASSERT leaves the lambda only, not the test.
        ASSERT_TRUE(main->StartCall("sk-x", "v=0\r\n", CSysStringA("{}")));
        EXPECT_EQ(main->GetCurrent()->GetState(), kSessionCalling);
    });
    ASSERT_TRUE(KezTest::Eventually([&] { return peer.log.Size() == 2; }, 10000));
    EXPECT_EQ(peer.log.Lines(), (std::vector<std::string>{"sent", R"(answer {"error":null,"sdp":"v=0"})"}));
    engine.Call([&] {
        EXPECT_EQ(main->GetCurrent()->GetState(), kSessionAnswered);
        // The call id is the last segment of the answer's Location header, not something read from
        // the body.
        EXPECT_STREQ(main->GetCurrent()->GetCallId().GetText(), "rtc_n");
        main->CloseCall();
        // Closing twice must hang up once: the responder may see two requests in all, the create
        // call and one hang-up.
        main->CloseCall();
    });
    ASSERT_TRUE(KezTest::Eventually([&] { return server.RequestCount() == 2; }, 10000));
    // Gives a wrongly sent second hang-up time to arrive; without the pause the exact count below
    // could pass too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].target, "/v1/realtime/calls/rtc_n/hangup");
    EXPECT_EQ(seen[1].Header("Authorization"), "Bearer sk-x");
    // The holder goes while its thread still runs, since Call needs the thread; only then can the
    // live count be expected to be zero.
    engine.Call([&] { main.reset(); });
    engine.StopThread();
    EXPECT_EQ(CSessionHtml::GetLiveCount(), 0);
    KezSystemWebRTC::StopHtmlClientWebRTC();
    KezSystemWebRTC::SetHtmlTrustFileWebRTC("");
    std::remove(ca.c_str());
}

}  // namespace
