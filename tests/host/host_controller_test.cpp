// The server controller and the two agents against the automation class over the recording
// facade: the start sequence, the hooks' lines, the routing of calls to agents, the tools and
// their answers, the closing rules, the audio-device flow, registrations, and that every agent
// is freed once its session is over.
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>

#include "host/election_survey_openai.h"
#include "host/product_order_openai.h"
#include "tests/host/host_fixture.h"

namespace KezHostTest {
namespace {

using Calls = std::vector<std::string>;

TEST_F(ControllerTest, StartStopAndRestart) {
    // The recorded calls are compared as one whole list, so a call added, dropped or moved in the
    // start sequence fails here.
    ASSERT_TRUE(server->StartServer(8060));
    // A start stops first: UnInitialize of a server that never started does nothing.
    EXPECT_EQ(CallTexts(), (Calls{"UnInitialize()", "Initialize()", "OpenNetworkUDP(127.0.0.1, 8060)",
                                  "SetListenPortRangeRTP(20000, 30000)",
                                  "AddLine(AnonymousUDP, 0, , , , , , 255.255.255.255, -1, 32)",
                                  "AttackDetectFloodSIP(50)", "AttackDetectBruteForceSIP(5, 60)"}));
    EXPECT_TRUE(server->IsRunning());

    // A second start stops first and runs the whole sequence again with a fresh list.
    Incoming(7, "101");
    // Proves that an agent exists before the restart; without it the zero counts below would hold
    // trivially.
    ASSERT_EQ(server->SessionList()->Count(), 1u);
    FacadeLog::Get().Clear();
    ASSERT_TRUE(server->StartServer(8061));
    // Only the first two calls matter here: the teardown must come before the new Initialize.
    EXPECT_EQ(CallTexts()[0], "UnInitialize()");
    EXPECT_EQ(CallTexts()[1], "Initialize()");
    // The two zeros differ: the first says the list has no entry, the second that the agent object
    // itself is gone. An agent dropped from the list but not freed would show only in LiveCount.
    EXPECT_EQ(server->SessionList()->Count(), 0u);
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);

    // Stopping twice is harmless; events after it reach no agent.
    server->StopServer();
    server->StopServer();
    EXPECT_FALSE(server->IsRunning());
    FacadeLog::Get().Clear();
    // The facade can still raise events after the stop. Session 7 has lost its agent, so its
    // connect causes no call, and the new call to 101 is refused with 404 although that number is
    // served while running.
    facade->OnCallSessionConnected(7);
    Incoming(8, "101");
    EXPECT_EQ(CallTexts(),
              (Calls{"DetectDigitDTMF(8, 0, true, 500)", "RejectCallSession(8, 404, Not Found)"}));
}

TEST_F(ControllerTest, StartFailures) {
    FacadeLog::Get().Answer(Dispid("Initialize"), false);
    EXPECT_FALSE(server->StartServer(8060));
    // After a failed Initialize there is nothing to undo, so no second UnInitialize follows,
    // unlike the failed network opening below.
    EXPECT_EQ(CallTexts(), (Calls{"UnInitialize()", "Initialize()"}));

    FacadeLog::Get().Clear();
    FacadeLog::Get().Answer(Dispid("OpenNetworkUDP"), false);
    EXPECT_FALSE(server->StartServer(8060));
    // The library was already initialized when the network failed to open, so the start must undo
    // that itself. The first UnInitialize belongs to the stop that precedes every start, the last
    // one to the failure.
    EXPECT_EQ(CallTexts(),
              (Calls{"UnInitialize()", "Initialize()", "OpenNetworkUDP(127.0.0.1, 8060)", "UnInitialize()"}));
}

TEST_F(ControllerTest, HookLines) {
    Start();
    struct Case {
        const char* what;
        // Generic lambdas convert to this one function type, which lets each row raise an event
        // with its own arguments.
        std::function<void(RecordingFacade&)> raise;
        Calls lines;
    };
    // Serves as both the names and the values of the function-call row. That row holds it by
    // reference, so the array must live as long as the table is used.
    const char16_t* none[] = {nullptr};
    // Rows with empty lines are events the window must not hear of. A connect is silent here only
    // because session 5 has no agent; with an agent it gives a line, as the agent tests show. The
    // transcript row with the emoji checks that a UTF-16 surrogate pair arrives as one UTF-8
    // character.
    const Case cases[] = {
        {"registered",
         [](auto& f) { f.OnRegisterUserSuccess("bob", "127.0.0.1", 5070, 3); },
         {"OnRegisterUserSuccess(bob)"}},
        {"registration failed",
         [](auto& f) { f.OnRegisterUserFailed("bob", "127.0.0.1", 5070, 3); },
         {"OnRegisterUserFailed(bob)"}},
        {"unregistered", [](auto& f) { f.OnUnRegisterUser("bob"); }, {}},
        {"created", [](auto& f) { f.OnCallSessionCreated(5, 0); }, {"OnCallSessionCreated()"}},
        {"closed", [](auto& f) { f.OnCallSessionClosed(5, 0); }, {"OnCallSessionClosed()"}},
        {"connecting",
         [](auto& f) { f.OnCallSessionConnecting(5, 180, "Ringing"); },
         {"OnCallSessionConnecting(Ringing)"}},
        {"failed",
         [](auto& f) { f.OnCallSessionFailed(5, 486, "Busy Here", "sip:x@y"); },
         {"OnCallSessionFailed(Busy Here)"}},
        {"connected without an agent", [](auto& f) { f.OnCallSessionConnected(5); }, {}},
        {"lost", [](auto& f) { f.OnCallSessionLost(5); }, {}},
        {"hang-up", [](auto& f) { f.OnCallSessionHangup(5); }, {"OnCallSessionHangup()"}},
        {"time-out", [](auto& f) { f.OnCallSessionTimeout(5); }, {"OnCallSessionTimeout()"}},
        {"cancelled", [](auto& f) { f.OnCallSessionCancelled(5); }, {}},
        {"function call without an agent",
         [&](auto& f) { f.OnFunctionCallOpenAI(5, "verify_product", "c1", none, none); },
         {"OnFunctionCallOpenAI()"}},
        {"model's words",
         [](auto& f) { f.OnAudioOutputTranscriptOpenAI(5, u"Hello, KezVoIP here."); },
         {"Hello, KezVoIP here."}},
        {"caller's words",
         [](auto& f) { f.OnAudioInputTranscriptOpenAI(5, u"Gr\u00FC\u00DFe \U0001F600"); },
         {"Gr\u00FC\u00DFe \U0001F600"}},
        {"AI error", [](auto& f) { f.OnErrorOpenAI(5, u"rate limited"); }, {"OnErrorOpenAI(rate limited)"}},
        {"AI status", [](auto& f) { f.OnStatusOpenAI(5, 1, "x"); }, {}},
        {"line trying",
         [](auto& f) { f.OnLineRegisterTrying("TestLine"); },
         {"OnLineRegisterTrying(TestLine)"}},
        {"line failed",
         [](auto& f) { f.OnLineRegisterFailed("TestLine", 403, "Forbidden"); },
         {"OnLineRegisterFailed(TestLine)"}},
        {"line registered",
         [](auto& f) { f.OnLineRegisterSuccess("TestLine"); },
         {"OnLineRegisterSuccess(TestLine)"}},
        {"session error",
         [](auto& f) { f.OnCallSessionErrorLog(5, 222, "Provided SessionId does not exist"); },
         {"OnCallSessionErrorLog(Provided SessionId does not exist)"}},
        {"error",
         [](auto& f) { f.OnKezErrorLog("AddLine", 230, "Provided line already exist"); },
         {"OnErrorLog(AddLine, Provided line already exist)"}},
        {"outgoing without an agent",
         [](auto& f) { f.OnOutgoingCall(5, "999", "", "", ""); },
         {"OnOutgoingCall()"}},
        {"AI connecting", [](auto& f) { f.OnSessionConnectingOpenAI(5); }, {"OnSessionConnectingOpenAI()"}},
        {"AI trying", [](auto& f) { f.OnSessionTryingOpenAI(5); }, {"OnSessionTryingOpenAI()"}},
        {"AI failed",
         [](auto& f) { f.OnSessionFailedOpenAI(5, u"timed out"); },
         {"OnSessionFailedOpenAI(timed out)"}},
        {"AI connected", [](auto& f) { f.OnSessionConnectedOpenAI(5); }, {"OnSessionConnectedOpenAI()"}},
        {"speech stopped", [](auto& f) { f.OnAudioOutputStoppedOpenAI(5); }, {}},
        {"digits", [](auto& f) { f.OnDetectedDigitDTMF(5, "857683", 0); }, {}},
        {"scan",
         [](auto& f) { f.OnAttackDetectedScanSIP("OPTIONS", "10.0.0.1", 5062, 0); },
         {"OnAttackDetectedScanSIP(OPTIONS, 10.0.0.1:5062)"}},
        {"flood",
         [](auto& f) { f.OnAttackDetectedFloodSIP("10.0.0.1", 5062, 0); },
         {"OnAttackDetectedFloodSIP(10.0.0.1:5062)"}},
        {"password guessing",
         [](auto& f) { f.OnAttackDetectedBruteForceSIP("REGISTER", 5, "10.0.0.1", 5062, 0); },
         {"OnAttackDetectedBruteForceSIP(REGISTER, 5, 10.0.0.1:5062)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines and calls are emptied for each row, so a row answers for its own event alone.
        sink.lines.clear();
        FacadeLog::Get().Clear();
        c.raise(*facade);
        EXPECT_EQ(sink.lines, c.lines);
        EXPECT_EQ(CallTexts(), Calls{}) << "no agent, no call";
    }
}

TEST_F(ControllerTest, RegistrationNeedsAPassword) {
    // The expected lists in these tests hold no start calls, so they count on Start leaving an
    // empty log.
    Start();
    facade->OnRegisterUser("bob", "example.org", "baresip", "127.0.0.1", 5070, 3);
    facade->OnRegisterUser("bob", "example.org", "baresip", "127.0.0.1", 5070, 4);
    // RemoveUser goes before AddUser even the first time, so registering again repeats the same
    // three calls and only the registration id changes, from 3 to 4. AuthRegister comes last
    // because the user and its password must be known by then.
    EXPECT_EQ(CallTexts(), (Calls{"RemoveUser(bob)", "AddUser(bob, pw-MARKED-4711, 32)", "AuthRegister(3)",
                                  "RemoveUser(bob)", "AddUser(bob, pw-MARKED-4711, 32)", "AuthRegister(4)"}));
    EXPECT_EQ(sink.lines, (Calls{"OnRegisterUser(bob)", "OnRegisterUser(bob)"}));

    // Without a password nobody may register: the registration is refused.
    KezHost::TKezDemoSettings open = TestSettings();
    open.UserPassword.clear();
    // The new server is built before the assignment destroys the old one, so for a moment both
    // exist.
    server = std::make_unique<KezHost::TKezServerOpenAI>(&sink, open);
    // The facade has to be fetched again: the former pointer belongs to the server just replaced.
    facade = FacadeLog::Get().Latest();
    Start();
    facade->OnRegisterUser("bob", "example.org", "baresip", "127.0.0.1", 5070, 5);
    EXPECT_EQ(CallTexts(), (Calls{"RejectRegister(5, 403, Forbidden)"}));
    ASSERT_EQ(sink.lines.size(), 1u);
    // rfind from position 0 is a prefix test: the line may go on after the event's name, and it is
    // printed when the test fails.
    EXPECT_EQ(sink.lines[0].rfind("OnRegisterUser(bob)", 0), 0u) << sink.lines[0];
}

// Which calls a tool declaration made, as "tool", "tool.param" and "tool.param=value".
Calls Declarations() {
    Calls out;
    for (const FacadeCall& c : FacadeLog::Get().Calls()) {
        const std::string name = MethodName(c.dispid);
        // std::get throws when an argument has another type, so a changed call signature fails the
        // test instead of giving odd text. Names are plain strings, descriptions and enum values
        // UTF-16.
        auto text = [&](std::size_t i) { return std::get<std::string>(c.args[i]); };
        auto wide = [&](std::size_t i) { return Utf8(std::get<std::u16string>(c.args[i])); };
        // Calls other than the three declaring ones are skipped, so the result is the same whether
        // the tools were declared around an accept or inside a dial. The order of declaration is
        // kept.
        if (name == "AddFunctionOpenAI") out.push_back(text(1) + ": " + wide(2));
        if (name == "AddFunctionParamOpenAI") out.push_back(text(1) + "." + text(2) + ": " + wide(3));
        if (name == "AddFunctionParamEnumOpenAI") out.push_back(text(1) + "." + text(2) + "=" + wide(3));
    }
    return out;
}

void ExpectPrompt(const std::string& prompt, std::size_t lines, qsizetype characters,
                  const std::vector<const char*>& phrases) {
    // QString counts UTF-16 units, so a character beyond U+FFFF would count as two in the expected
    // length.
    const QString text = QString::fromStdString(prompt);
    EXPECT_EQ(text.size(), characters);
    // Splitting gives one part more than there are breaks: 31 lines mean 30 line ends.
    EXPECT_EQ(text.split("\r\n").size(), static_cast<qsizetype>(lines));
    // Each CR LF also contains one LF, so equal counts prove that no LF stands alone.
    EXPECT_EQ(text.count('\n'), text.count("\r\n")) << "CR LF only";
    for (const char* p : phrases) EXPECT_TRUE(text.contains(QString::fromUtf8(p))) << p;
}

TEST_F(ControllerTest, Call101GetsTheProductOrderAgent) {
    Start();
    Incoming(7, "101");
    const Calls calls = CallTexts();
    // Guards front and back, which are undefined on an empty vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "DetectDigitDTMF(7, 0, true, 500)");
    // The accept must be the last call, with digit detection first, so all tool declarations lie
    // between them and are in place before the call is answered.
    EXPECT_EQ(calls.back().rfind("AcceptCallSession(7, 30, sk-test-MARKED-KEY-0123456789, ", 0), 0u);
    // Argument indexes count from the session id at 0; the key is 2 and the prompt 3, so the model
    // is 4 and the voice 5.
    EXPECT_EQ(LastArg("AcceptCallSession", 4), "gpt-realtime");
    EXPECT_EQ(LastArg("AcceptCallSession", 5), "coral");
    EXPECT_EQ(LastArg("AcceptCallSession", 6), "1");
    ExpectPrompt(LastArg("AcceptCallSession", 3), 31, 1663,
                 {"You are a polite IVR voice assistant for KezVoIP Company that accepts product orders.",
                  "Follow this call flow strictly:", "Use a female operator tone.",
                  "Product validation:", "MUST verify the product before continuing",
                  "Invalid response handling:", "Retry the same question at most 2 times.",
                  "Action rules:", "Keep responses short, clear, and natural for a phone call."});
    EXPECT_EQ(
        Declarations(),
        (Calls{"verify_product: Checks whether the product requested by the caller is valid before "
               "continuing the order process.",
               "verify_product.product_name: The product name provided by the caller. Translate it to "
               "English if it is spoken in another language.",
               "transfer_to_operator: Transfers the call to a human operator when the caller requests "
               "assistance",
               "transfer_to_operator.customer_name: The name of the caller requesting to speak with an "
               "operator",
               "create_product_order: Completes the order after collecting the caller's name, product, "
               "quantity, and desired date. Always return the result strictly in English regardless of the "
               "caller's language.",
               "create_product_order.customer_name: The name of the caller placing the order. Translate it "
               "to English if it is spoken in another language.",
               "create_product_order.product_name: The validated product selected by the caller. Translate "
               "it to English if it is spoken in another language.",
               "create_product_order.quantity: The quantity of the product requested. Translate it to "
               "English if it is spoken in another language.",
               "create_product_order.desired_date: The preferred delivery or fulfillment date provided by "
               "the caller. Translate it to English if it is spoken in another language."}));
    EXPECT_EQ(sink.lines, Calls{});

    FacadeLog::Get().Clear();
    // The greeting goes out on the connect event, not on the accept. The log was cleared just
    // before, so a Hello sent too early would be missing here.
    facade->OnCallSessionConnected(7);
    EXPECT_EQ(CallTexts(), (Calls{"SendInputOpenAI(7, Hello)"}));
    EXPECT_EQ(sink.lines, (Calls{"OnCallSessionConnected()"}));
}

TEST_F(ControllerTest, Call102GetsTheSurveyAgent) {
    Start();
    Incoming(9, "102");
    EXPECT_EQ(CallTexts().front(), "DetectDigitDTMF(9, 0, true, 500)");
    ExpectPrompt(LastArg("AcceptCallSession", 3), 29, 1743,
                 {"You are an AI voice agent for an election survey autodialer.",
                  "Call flow:", "that we will call back later",
                  "internally determine the caller attributes based on the conversation and tone",
                  "Thank the callee and end the call.", "Rules:", "Repeat a question at most 2 times.",
                  "Use only the provided valid response values.", "Do not invent unsupported values."});
    // Tools, parameters and enum values in order (descriptions of the parameters cut short).
    Calls shape;
    // The cut is at the first colon, which ends the name in tool and parameter entries. Enum
    // entries use an equals sign and stay whole: "survey_declined.reason=busy" is kept, while the
    // parameter's own entry shrinks to "survey_declined.reason".
    for (const std::string& d : Declarations()) {
        const std::size_t colon = d.find(':');
        shape.push_back(colon == std::string::npos ? d : d.substr(0, colon));
    }
    EXPECT_EQ(shape, (Calls{"survey_voicemail_detected",
                            "survey_voicemail_detected.detection",
                            "survey_voicemail_detected.detection=voicemail",
                            "survey_voicemail_detected.detection=answering_machine",
                            "survey_declined",
                            "survey_declined.reason",
                            "survey_declined.reason=not_interested",
                            "survey_declined.reason=busy",
                            "survey_declined.reason=do_not_disturb",
                            "survey_declined.reason=other",
                            "survey_vote_intent",
                            "survey_vote_intent.vote_intent",
                            "survey_vote_intent.vote_intent=will_vote",
                            "survey_vote_intent.vote_intent=wont_vote",
                            "survey_vote_intent.vote_intent=already_voted_early",
                            "survey_vote_intent.vote_intent=undecided",
                            "survey_candidate_choice",
                            "survey_candidate_choice.candidate_choice",
                            "survey_candidate_choice.candidate_choice=candidate_a",
                            "survey_candidate_choice.candidate_choice=candidate_b",
                            "survey_candidate_choice.candidate_choice=undecided",
                            "survey_caller_attributes",
                            "survey_caller_attributes.gender",
                            "survey_caller_attributes.gender=male",
                            "survey_caller_attributes.gender=female",
                            "survey_caller_attributes.gender=unknown",
                            "survey_caller_attributes.age_group",
                            "survey_caller_attributes.age_group=young",
                            "survey_caller_attributes.age_group=adult",
                            "survey_caller_attributes.age_group=senior",
                            "survey_caller_attributes.age_group=unknown",
                            "survey_caller_attributes.emotional_tone",
                            "survey_caller_attributes.emotional_tone=positive",
                            "survey_caller_attributes.emotional_tone=negative",
                            "survey_caller_attributes.emotional_tone=neutral"}));
    // The shape above drops the descriptions, so the first tool and its parameter are also
    // compared in full.
    EXPECT_EQ(
        Declarations()[0],
        "survey_voicemail_detected: Use this function only when the call is answered by voicemail or an "
        "answering machine. Do not continue the survey after detecting this.");
    EXPECT_EQ(Declarations()[1],
              "survey_voicemail_detected.detection: Detection result. Translate the selected enum value to "
              "English before using it. Allowed values: voicemail = voicemail, answering_machine = answering "
              "machine.");
}

TEST_F(ControllerTest, OtherNumbersAreRefused) {
    Start();
    // The number must match exactly: one digit more, a leading blank or nothing at all is refused.
    // 8888 is where the order agent transfers callers, yet it is not a number that accepts calls
    // here.
    for (const char* number : {"103", "", "1010", " 101", "8888"}) {
        SCOPED_TRACE(number);
        FacadeLog::Get().Clear();
        Incoming(11, number);
        // Digit detection is switched on before the number is looked at, so it appears even for a
        // call that is then refused.
        EXPECT_EQ(CallTexts(),
                  (Calls{"DetectDigitDTMF(11, 0, true, 500)", "RejectCallSession(11, 404, Not Found)"}));
        EXPECT_EQ(server->SessionList()->Count(), 0u);
        EXPECT_EQ(sink.lines, Calls{});
    }
}

TEST_F(ControllerTest, RepeatDigitsMakeTheModelHearHelloAgain) {
    Start();
    Incoming(7, "101");
    Incoming(9, "102");
    for (std::uint64_t id : {7u, 9u})
        for (const char* digits : {"857683", "85768", "8576831", "857684", ""}) {
            SCOPED_TRACE(std::to_string(id) + " " + digits);
            FacadeLog::Get().Clear();
            facade->OnDetectedDigitDTMF(id, digits, 0);
            EXPECT_EQ(CallTexts(), std::string(digits) == "857683"
                                       ? Calls{"SendInputOpenAI(" + std::to_string(id) + ", Hello)"}
                                       : Calls{});
        }
}

// The JSON text of the last tool result, checked to parse.
QJsonObject LastResult(std::string* text = nullptr) {
    // Argument 1 is the id of the tool call being answered and argument 2 the JSON text. The
    // parsed object serves checks on members; the raw text serves checks on the exact spelling.
    const std::string out = LastArg("SendFunctionResultOpenAI", 2);
    if (text) *text = out;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << out;
    return doc.object();
}

TEST_F(ControllerTest, ProductOrderTools) {
    Start();
    Incoming(7, "101");
    struct Case {
        const char* name;
        std::vector<std::u16string> values;
        const char* result;  // null: no answer
    };
    // Tool names ignore case, and products ignore case and surrounding white space but not inner
    // blanks: " Laptop " is valid, "lap top" is not. Further values are ignored, and a missing one
    // makes the product invalid. An order is confirmed even with two of its four values.
    const Case cases[] = {
        {"verify_product", {u" Laptop "}, "{ \"valid\": true }"},
        {"VERIFY_product", {u"\tPRINTER\r\n"}, "{ \"valid\": true }"},
        {"verify_product", {u"router", u"extra"}, "{ \"valid\": true }"},
        {"verify_product", {u"laptops"}, "{ \"valid\": false }"},
        {"verify_product", {u"lap top"}, "{ \"valid\": false }"},
        {"verify_product", {}, "{ \"valid\": false }"},
        {"transfer_to_operator", {u"Ann"}, "{ \"transferred\": true }"},
        {"order_pizza", {u"laptop"}, nullptr},
        {"", {}, nullptr},
        {"create_product_order", {u"Ann", u"laptop"}, "{ \"order_created\": true }"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeLog::Get().Clear();
        // The id differs from the call_1 seen in the other tests, so the check below proves that
        // it is echoed and not fixed.
        ToolCall(7, c.name, c.values, "call_9");
        if (!c.result) {
            // An unknown tool gets no answer at all, not even an error result.
            EXPECT_EQ(CallTexts(), Calls{});
            continue;
        }
        std::string text;
        LastResult(&text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(LastArg("SendFunctionResultOpenAI", 1), "call_9");
    }
    // The lines were not cleared in the loop, so there is one for each row, answered or not.
    // Parentheses matter: they select the constructor that repeats the text that many times.
    EXPECT_EQ(sink.lines, Calls(std::size(cases), "OnFunctionCallOpenAI()"));

    // The transfer request goes first; when it cannot be sent, the model hears so.
    FacadeLog::Get().Clear();
    ToolCall(7, "transfer_to_operator", {u"Ann"});
    EXPECT_EQ(CallTexts(), (Calls{"SendReqTransferCallBlind(7, 8888)",
                                  "SendFunctionResultOpenAI(7, call_1, { \"transferred\": true })"}));
    FacadeLog::Get().Clear();
    FacadeLog::Get().Answer(Dispid("SendReqTransferCallBlind"), false);
    ToolCall(7, "transfer_to_operator", {u"Ann"});
    EXPECT_EQ(CallTexts(), (Calls{"SendReqTransferCallBlind(7, 8888)",
                                  "SendFunctionResultOpenAI(7, call_1, { \"transferred\": false })"}));
}

TEST_F(ControllerTest, ProductOrderClosesOnlyAfterConfirmationAndItsOwnCall) {
    Start();
    Incoming(7, "101");
    Incoming(8, "101");
    // The close raises the closed event inside the agent's own call, as the server does.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // The closed event arrives while the agent's own method is still on the stack, so the
        // session list has to cope with losing an agent that is busy calling.
        if (d == 33) f.OnCallSessionClosed(7, 8);
    });
    FacadeLog::Get().Clear();
    // The end of speech alone does not close a call; the agent must have created an order first.
    facade->OnAudioOutputStoppedOpenAI(7);
    EXPECT_EQ(CallTexts(), Calls{}) << "not confirmed yet";
    ToolCall(7, "create_product_order", {u"Ann", u"laptop", u"2", u"Friday"});
    // Clear ran after the first SetHook. Setting the hook again makes the close below raise its
    // event whether or not Clear drops hooks.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        if (d == 33) f.OnCallSessionClosed(7, 8);
    });
    // The confirmation belongs to one session: the order made on 7 must not let the end of speech
    // on 8 close anything.
    facade->OnAudioOutputStoppedOpenAI(8);
    EXPECT_EQ(CallTexts({"CloseCallSession"}), Calls{}) << "the other call is not confirmed";
    facade->OnAudioOutputStoppedOpenAI(7);
    EXPECT_EQ(CallTexts({"CloseCallSession"}), (Calls{"CloseCallSession(7)"}));
    EXPECT_FALSE(server->SessionList()->IsExist(7));
    EXPECT_TRUE(server->SessionList()->IsExist(8));
    // The one agent left is that of session 8, which is still in progress.
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 1u) << "the closed call's agent is freed";
    // Stopping frees the rest.
    server->StopServer();
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);
}

TEST_F(ControllerTest, SurveyTools) {
    Start();
    Incoming(9, "102");
    struct Case {
        const char* name;
        std::vector<std::u16string> values;
        const char* result;  // null: no answer
        Calls debug;
    };
    // Rows run in order on one session and their values add up, which the checks after the loop
    // rely on. The log keeps the tool's name as received, and an empty name is shown as (null).
    // Missing attributes become empty text, and even then the attributes tool marks the survey
    // completed.
    const Case cases[] = {
        {"survey_declined",
         {u"busy"},
         "{ \"reason\": \"busy\", \"say\": \"Thank you for your time. Have a nice day.\" }",
         {"[FunctionCall] survey_declined", "[Survey] Declined Session=9 Reason=busy"}},
        {"survey_vote_intent",
         {u"will_vote"},
         "{ \"saved\": true, \"vote_intent\": \"will_vote\" }",
         {"[FunctionCall] survey_vote_intent", "[Survey] VoteIntent Session=9 Value=will_vote"}},
        {"Survey_Candidate_Choice",
         {u"candidate_a"},
         "{ \"saved\": true, \"candidate_choice\": \"candidate_a\" }",
         {"[FunctionCall] Survey_Candidate_Choice", "[Survey] CandidateChoice Session=9 Value=candidate_a"}},
        {"survey_caller_attributes",
         {u"female", u"adult", u"positive"},
         "{ \"saved\": true, \"gender\": \"female\", \"age_group\": \"adult\", \"emotional_tone\": "
         "\"positive\" }",
         {"[FunctionCall] survey_caller_attributes",
          "[Survey] Attributes Session=9 Gender=female Age=adult Tone=positive",
          "[Survey] Completed Session=9"}},
        {"survey_caller_attributes",
         {u"male"},
         "{ \"saved\": true, \"gender\": \"male\", \"age_group\": \"\", \"emotional_tone\": \"\" }",
         {"[FunctionCall] survey_caller_attributes",
          "[Survey] Attributes Session=9 Gender=male Age= Tone=", "[Survey] Completed Session=9"}},
        {"survey_unknown", {u"x"}, nullptr, {"[FunctionCall] survey_unknown"}},
        {"", {}, nullptr, {"[FunctionCall] (null)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FacadeLog::Get().Clear();
        lines.debug.clear();
        ToolCall(9, c.name, c.values);
        // The debug lines are compared for unknown tools too: such a call is logged but leaves no
        // survey line.
        EXPECT_EQ(lines.debug, c.debug);
        if (!c.result) {
            EXPECT_EQ(CallTexts(), Calls{});
            continue;
        }
        std::string text;
        LastResult(&text);
        EXPECT_EQ(text, c.result);
        EXPECT_EQ(CallTexts({"CloseCallSession"}), Calls{}) << "only voicemail closes at once";
    }
    // The cast gives null for another agent type, so it also proves that 102 leads to the survey
    // agent.
    auto* agent = dynamic_cast<KezHost::TElectionSurvayOpenAI*>(server->SessionList()->GetSession(9));
    ASSERT_NE(agent, nullptr);
    ToolCall(9, "survey_vote_intent", {u"undecided"});
    // This is a copy, so later tool calls would not show in it. The at calls below throw on a
    // missing key, which fails the test.
    const auto data = agent->SurveyData(9);
    EXPECT_EQ(data.at("vote_intent"), "undecided") << "a second answer replaces the first";
    // Comes from the first row of the table; the answers given since then must not disturb it.
    EXPECT_EQ(data.at("declined_reason"), "busy");
    // The second attributes row replaced female by male.
    EXPECT_EQ(data.at("gender"), "male");

    // Completed: the end of the model's words closes the call.
    FacadeLog::Get().Clear();
    lines.debug.clear();
    // The attributes tool has already marked this survey completed, and the vote answer sent after
    // it must not undo that.
    facade->OnAudioOutputStoppedOpenAI(9);
    EXPECT_EQ(lines.debug, (Calls{"End_Call"}));
    EXPECT_EQ(CallTexts(), (Calls{"CloseCallSession(9)"}));
}

TEST_F(ControllerTest, SurveyValuesAreEscapedIntoValidJson) {
    Start();
    Incoming(9, "102");
    // Each text holds something that could break the JSON: quotes, a backslash at the end that
    // would swallow the closing quote, and control characters. The last one checks that accented
    // letters, surrogate pairs and markup pass unharmed.
    const std::u16string awkward[] = {u"a\"b",
                                      u"back\\slash\\",
                                      u"\"\\\"",
                                      u"line\nfeed\ttab\r",
                                      u"one\x01\x1F\x7F",
                                      u"\u00E9\U0001F600 </script>"};
    for (const std::u16string& value : awkward) {
        SCOPED_TRACE(Utf8(value));
        ToolCall(9, "survey_vote_intent", {value});
        // A full round trip: the value goes in as a tool argument and must come out of Qt's parser
        // with the same UTF-16 units.
        EXPECT_EQ(LastResult()["vote_intent"].toString().toStdU16String(), value);
        // The same text fills all three members, so a single one written without escaping is
        // caught.
        ToolCall(9, "survey_caller_attributes", {value, value, value});
        const QJsonObject o = LastResult();
        for (const char* member : {"gender", "age_group", "emotional_tone"})
            EXPECT_EQ(o[member].toString().toStdU16String(), value) << member;
    }
    // The four characters a, backslash, quote, b become six: a, three backslashes, quote, b.
    // Escaping quotes first would double the newly added backslash as well, giving four
    // backslashes and a bare quote that ends the string early.
    EXPECT_EQ(KezHost::TElectionSurvayOpenAI::JsonEscape("a\\\"b"), "a\\\\\\\"b") << "backslashes first";
    // Every control character, U+0000 included (the server's texts cannot carry it).
    QString controls;
    // Collects the 32 characters from U+0000 to U+001F, the range JSON forbids unescaped inside
    // strings. A QString may hold U+0000 in its middle, so none of them cuts the text short.
    for (char16_t c = 0; c < 0x20; ++c) controls += QChar(c);
    const QByteArray doc =
        ("{\"v\": \"" + KezHost::TElectionSurvayOpenAI::JsonEscape(controls) + "\"}").toUtf8();
    QJsonParseError error{};
    EXPECT_EQ(QJsonDocument::fromJson(doc, &error).object()["v"].toString(), controls) << doc.toStdString();
    EXPECT_EQ(error.error, QJsonParseError::NoError);
}

TEST_F(ControllerTest, VoicemailClosesAtOnceAndFreesTheAgent) {
    Start();
    Incoming(9, "102");
    Incoming(10, "102");
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        if (d == 33) f.OnCallSessionClosed(9, 8);
    });
    FacadeLog::Get().Clear();
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // The closed event for session 9 is raised inside the close, while the agent is still
        // handling the tool call, so the agent must not be used after it has been freed.
        if (d == 33) f.OnCallSessionClosed(9, 8);
    });
    ToolCall(9, "survey_voicemail_detected", {u"voicemail"});
    // The tool's answer goes out before the close, while the session still exists to take it.
    EXPECT_EQ(
        CallTexts({"SendFunctionResultOpenAI", "CloseCallSession"}),
        (Calls{"SendFunctionResultOpenAI(9, call_1, { \"detected\": true, \"detection\": \"voicemail\" })",
               "CloseCallSession(9)"}));
    EXPECT_FALSE(server->SessionList()->IsExist(9));
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 1u);
    // The other survey goes on, not completed.
    FacadeLog::Get().Clear();
    // Session 10 has never had its attributes saved, so the end of speech leaves it open.
    facade->OnAudioOutputStoppedOpenAI(10);
    EXPECT_EQ(CallTexts(), Calls{});
}

TEST_F(ControllerTest, AudioDeviceFlow) {
    Start();
    // The dial raises the created and outgoing events before it returns, as the server does.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // Both events carry the id that the dial returns only afterwards, so the agent has to be
        // created from the event and not from the dial's result.
        if (d == 34) {
            f.OnCallSessionCreated(21, 0);
            f.OnOutgoingCall(21, "101", "", "", "");
        }
    });
    // Must be the same id as in the hook's events, and of the 64-bit type the dial returns.
    FacadeLog::Get().Answer(Dispid("DialCallSession"), std::uint64_t{21});
    server->ActivateAudioDevice(true);
    EXPECT_EQ(server->AudioDeviceSession(), 21u);
    const Calls calls = CallTexts();
    ASSERT_FALSE(calls.empty());
    // The dialled number is also the caller name in the outgoing event, which is how this session
    // gets the order agent. The prompt travels with the dial, where an incoming call gets it with
    // the accept.
    EXPECT_EQ(
        calls[0].rfind("DialCallSession(101, , , , 30, sk-test-MARKED-KEY-0123456789, You are a polite", 0),
        0u);
    // Three tools and six parameters: one for verify_product, one for transfer_to_operator and
    // four for create_product_order.
    EXPECT_EQ(Declarations().size(), 9u) << "the agent declared its tools inside the dial";
    EXPECT_EQ(sink.lines, (Calls{"OnCallSessionCreated()", "OnOutgoingCall()"}));

    FacadeLog::Get().Clear();
    sink.lines.clear();
    // The devices are attached when the AI session connects, and the greeting waits for the call
    // itself to connect.
    facade->OnSessionConnectedOpenAI(21);
    facade->OnCallSessionConnected(21);
    EXPECT_EQ(CallTexts(),
              (Calls{"AttachAudioDeviceOpenAI(21, true, -1, -1)", "SendInputOpenAI(21, Hello)"}));
    EXPECT_EQ(sink.lines, (Calls{"OnSessionConnectedOpenAI()", "OnCallSessionConnected()"}));

    // Closed by the server: the window hears of it before the devices are detached.
    FacadeLog::Get().Clear();
    sink.lines.clear();
    facade->OnCallSessionClosed(21, 2);
    EXPECT_EQ(sink.lines, (Calls{"OnCallSessionClosed()", "<closed audio device>"}));
    // The devices are released, but no CloseCallSession follows, since the session is already
    // closed on the server's side.
    EXPECT_EQ(CallTexts(), (Calls{"AttachAudioDeviceOpenAI(21, false, -1, -1)"}));
    EXPECT_EQ(server->AudioDeviceSession(), 0u);
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);

    // Disconnected by the user: detached and closed first, so the close only drops the entry.
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // The same id is used again, which works only if the entry and the agent of the closed
        // session are really gone. No created event is raised this time; the outgoing event is
        // enough to make the agent.
        if (d == 34) f.OnOutgoingCall(21, "101", "", "", "");
    });
    FacadeLog::Get().Answer(Dispid("DialCallSession"), std::uint64_t{21});
    server->ActivateAudioDevice(true);
    ASSERT_EQ(server->AudioDeviceSession(), 21u);
    FacadeLog::Get().Clear();
    sink.lines.clear();
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        // From here on the hook answers the close, not the dial.
        if (d == 33) f.OnCallSessionClosed(21, 2);
    });
    server->ActivateAudioDevice(false);
    EXPECT_EQ(CallTexts(), (Calls{"AttachAudioDeviceOpenAI(21, false, -1, -1)", "CloseCallSession(21)"}));
    // No closed-device line this time: the window hears that only when the server ends the
    // session, not when the user disconnects.
    EXPECT_EQ(sink.lines, (Calls{"OnCallSessionClosed()"}));
    EXPECT_EQ(server->AudioDeviceSession(), 0u);
    EXPECT_EQ(KezHost::TKezCallSession::LiveCount(), 0u);

    // The devices cannot be captured; the dial fails.
    FacadeLog::Get().Clear();
    FacadeLog::Get().SetHook([](RecordingFacade& f, DISPID d) {
        if (d == 34) f.OnOutgoingCall(22, "101", "", "", "");
    });
    FacadeLog::Get().Answer(Dispid("DialCallSession"), std::uint64_t{22});
    // The dial still succeeds. The refusal to attach shows only when the AI session connects, and
    // its text then takes the place of the usual connected line.
    FacadeLog::Get().Answer(Dispid("AttachAudioDeviceOpenAI"), false);
    server->ActivateAudioDevice(true);
    sink.lines.clear();
    facade->OnSessionConnectedOpenAI(22);
    EXPECT_EQ(sink.lines, (Calls{"OnSessionConnectedOpenAI(Failed: Unable to capture audio device)"}));
    // All bits set is the dial's failure value; 0 would not do, since 0 stands for no device
    // session in AudioDeviceSession.
    FacadeLog::Get().Answer(Dispid("DialCallSession"), ~std::uint64_t{0});
    sink.lines.clear();
    server->ActivateAudioDevice(true);
    // The hook still raises the outgoing event inside the failing dial, so its line comes before
    // the failure.
    EXPECT_EQ(sink.lines, (Calls{"OnOutgoingCall()",
                                 "ActivateAudioDevice(Failed: Unable to create session with OpenAI)"}));
    EXPECT_EQ(server->AudioDeviceSession(), 0u);
}

TEST_F(ControllerTest, OutgoingSessionsByCallerName) {
    Start();
    facade->OnOutgoingCall(30, "102", "", "", "");
    // No agent answers to 777, so the session is not listed, yet the window still gets its line.
    facade->OnOutgoingCall(31, "777", "", "", "");
    EXPECT_TRUE(server->SessionList()->IsExist(30));
    EXPECT_FALSE(server->SessionList()->IsExist(31));
    // The sum is 35, the length of the list in Call102GetsTheSurveyAgent: 4 entries for voicemail,
    // 6 for declined, 6 for vote intent, 5 for candidate choice and 14 for caller attributes.
    EXPECT_EQ(Declarations().size(), 5u + 5u + 3u * 4u + 3u + 3u + 4u + 3u) << "the survey's tools only";
    EXPECT_EQ(sink.lines, (Calls{"OnOutgoingCall()", "OnOutgoingCall()"}));
}

TEST_F(ControllerTest, NoSecretInAnyLine) {
    Start();
    // The key and the password below are those from the test settings. Each is replaced by three
    // stars inside the text while the words around it stay, both in the UTF-16 texts of the AI
    // service and in the plain error texts.
    facade->OnErrorOpenAI(5, u"key sk-test-MARKED-KEY-0123456789 was refused");
    facade->OnKezErrorLog("AddUser", 247, "password pw-MARKED-4711");
    EXPECT_EQ(sink.lines, (Calls{"OnErrorOpenAI(key *** was refused)", "OnErrorLog(AddUser, password ***)"}));
}

}  // namespace
}  // namespace KezHostTest
