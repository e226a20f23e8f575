// The data channel's event reader and writers on their own: each received text gives the
// one event (or error text) the host is to see, and the sent events are the compact JSON
// the service reads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/webrtc/engine_test_util.h"
#include "webrtc/realtime_events.h"

namespace {

using KezTestEngine::U16;
using KezTestEngine::U8;

// Gives "[city,unit]" for two nodes and "[]" for an empty list, whose null head ends the loop
// before it starts. The comma goes before each node but the head, so none trails. Texts are joined
// unescaped.
std::string List(const CSysStringListW& list) {
    std::string out = "[";
    for (auto* n = list.GetHead(); n; n = n->next)
        out += (n == list.GetHead() ? "" : ",") + U8(n->text.GetText());
    return out + "]";
}

// Writes every event down as one line.
class Reader final : public KezOpenWebRTC::CKezWebOpenAI {
  public:
    // In callback order. Tests compare the whole vector, so an extra, missing or reordered event
    // fails them.
    std::vector<std::string> lines;

    // The length handed on counts UTF-16 units and not bytes: "Hé" is three bytes here but two
    // units. The callbacks have run by the time this returns, so a test can look at the lines at
    // once.
    void Read(const std::string& utf8) {
        const std::u16string text = U16(utf8);
        ReadEventText(text.data(), static_cast<int>(text.size()));
    }

  private:
    // These three write no line, so a call to one of them would not change any result checked
    // here.
    void OnAudioPacketWebRTC(const uint8_t*, int) override {}
    void OnStatusWebRTC(int32_t, const char*) override {}
    void OnSetupFailedWebRTC(const char*) override {}
    // Names and values are two lists paired by position: [city,unit] [Paris,C] means city is Paris
    // and unit is C.
    void OnFunctionCallEvent(const char* name, const char* callId, const CSysStringListW& names,
                             const CSysStringListW& values) override {
        lines.push_back(std::string("call ") + name + " " + callId + " " + List(names) + " " + List(values));
    }
    void OnSessionCreatedEvent() override { lines.push_back("created"); }
    void OnSessionUpdatedEvent() override { lines.push_back("updated"); }
    void OnSpeechStartedEvent() override { lines.push_back("speech 1"); }
    void OnSpeechStoppedEvent() override { lines.push_back("speech 0"); }
    // The order is total, input, output. A count the event lacks arrives as -1, as in "usage 5 -1
    // -1".
    void OnUsageEvent(int32_t t, int32_t i, int32_t o) override {
        lines.push_back("usage " + std::to_string(t) + " " + std::to_string(i) + " " + std::to_string(o));
    }
    // Back to UTF-8, so that expectations can be written as ordinary string literals.
    void OnOutputTranscriptEvent(const char16_t* t) override { lines.push_back("out " + U8(t)); }
    void OnInputTranscriptEvent(const char16_t* t) override { lines.push_back("in " + U8(t)); }
    void OnOutputAudioStartedEvent() override { lines.push_back("audio 1"); }
    void OnOutputAudioStoppedEvent() override { lines.push_back("audio 0"); }
    void OnErrorEvent(const char16_t* m) override { lines.push_back("error " + U8(m)); }
};

// Builds the line for a text the reader cannot use: the code is fixed, Type stays empty and the
// whole received text becomes Param. The leading "error " is what Reader puts before the message,
// not part of the message itself. For "[]" the line ends in "Param: []".
std::string Complaint(const std::string& message, const std::string& text) {
    return "error Event WebRTC: Msg: " + message + ", Type: , Code: KezVoIP_WebRTC, Param: " + text;
}

TEST(RealtimeEvents, EachTextGivesItsEvent) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;  // empty: the complaint below
        const char* complaint;
    };
    // The closing brace is left out, so the type could be read by eye but the text does not parse
    // as JSON.
    const std::string notJson = "{\"type\":\"session.created\"";
    // A missing response is reported by naming the absent member, not by the general complaint
    // that carries the whole text.
    const std::string noResponse = "{\"type\":\"response.done\"}";
    // A usage that is present but null is a parse error. A usage object that merely lacks some
    // counts is accepted and gives -1 for them.
    const std::string nullUsage =
        "{\"type\":\"response.done\",\"response\":{\"status\":\"completed\",\"usage\":null}}";
    // The outer event is valid JSON. Its arguments are a string that has to be parsed a second
    // time, and "{city" fails there; the complaint still quotes the outer text.
    const std::string badArgs =
        "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"c1\",\"name\":\"f\","
        "\"arguments\":\"{city\"}";
    // The number 1 is valid JSON but not a string, so there is nothing to parse a second time.
    const std::string numberArgs =
        "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"c1\",\"name\":\"f\",\"arguments\":"
        "1}";
    // Name and arguments are usable here, so the empty call id alone causes the refusal.
    const std::string noCallId =
        "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"\",\"name\":\"f\",\"arguments\":"
        "\"{}\"}";
    const std::string noError = "{\"type\":\"error\"}";
    const std::string nullError = "{\"type\":\"error\",\"error\":null}";
    // Types match in any letter case, and of an array only the first element is read: the error
    // after session.created leaves no line. A failed response reports its error's type as Msg and
    // its message as Param, and its usage is not reported, so total_tokens 1 gives no line. An
    // error event instead puts the message in Msg, and a null param becomes empty text.
    const Case cases[] = {
        {"created, in capitals", "{\"type\":\"SESSION.CREATED\"}", {"created"}, nullptr},
        {"created as an array's first element",
         "[{\"type\":\"session.created\"},{\"type\":\"error\"}]",
         {"created"},
         nullptr},
        {"updated", "{\"type\":\"session.updated\",\"session\":{}}", {"updated"}, nullptr},
        {"output transcript",
         "{\"type\":\"response.output_audio_transcript.done\",\"transcript\":\"Hé\"}",
         {"out Hé"},
         nullptr},
        {"input transcript without its text",
         "{\"type\":\"conversation.item.input_audio_transcription.completed\"}",
         {"in "},
         nullptr},
        {"speech", "{\"type\":\"input_audio_buffer.speech_started\"}", {"speech 1"}, nullptr},
        {"silence", "{\"type\":\"Input_Audio_Buffer.Speech_Stopped\"}", {"speech 0"}, nullptr},
        {"audio out", "{\"type\":\"output_audio_buffer.started\"}", {"audio 1"}, nullptr},
        {"audio out ends", "{\"type\":\"output_audio_buffer.stopped\"}", {"audio 0"}, nullptr},
        {"usage",
         "{\"type\":\"response.done\",\"response\":{\"status\":\"completed\",\"usage\":{\"total_tokens\":150,"
         "\"input_tokens\":100,\"output_tokens\":50}}}",
         {"usage 150 100 50"},
         nullptr},
        {"usage with the total only",
         "{\"type\":\"response.done\",\"response\":{\"status\":\"completed\",\"usage\":{\"total_tokens\":5}}"
         "}",
         {"usage 5 -1 -1"},
         nullptr},
        {"done without response",
         noResponse,
         {"error Event WebRTC: Msg: incomplete, Type: , Code: response, Param: Missing \"response\" in JSON "
          "response."},
         nullptr},
        {"failed without details",
         "{\"type\":\"response.done\",\"response\":{\"status\":\"FAILED\"}}",
         {"error Event WebRTC: Msg: failed, Type: , Code: status_details, Param: Missing \"status_details\" "
          "in "
          "JSON response."},
         nullptr},
        {"failed without error",
         "{\"type\":\"response.done\",\"response\":{\"status\":\"failed\",\"status_details\":{\"type\":"
         "\"cancelled\",\"error\":null}}}",
         {"error Event WebRTC: Msg: cancelled, Type: , Code: error, Param: Missing \"error\" in JSON "
          "response."},
         nullptr},
        {"failed with its error",
         "{\"type\":\"response.done\",\"response\":{\"status\":\"failed\",\"status_details\":{\"error\":{"
         "\"type\":\"server_error\",\"code\":\"c\",\"message\":\"m\"}},\"usage\":{\"total_tokens\":1}}}",
         {"error Event WebRTC: Msg: server_error, Type: , Code: c, Param: m"},
         nullptr},
        {"done with a null usage", nullUsage, {}, "Unable to Parse \"response.done\" payload"},
        {"error event",
         "{\"type\":\"error\",\"error\":{\"code\":\"x\",\"message\":\"Bad\",\"param\":null}}",
         {"error Event WebRTC: Msg: Bad, Type: , Code: x, Param: "},
         nullptr},
        {"error without its object", noError, {}, "Unable to Parse Error payload"},
        {"error with a null object", nullError, {}, "Unable to Parse Error payload"},
        {"function call: only string arguments",
         "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"call_1\",\"name\":\"weather\","
         "\"arguments\":\"{\\\"city\\\":\\\"Paris\\\",\\\"count\\\":3,\\\"at\\\":{},\\\"unit\\\":\\\"C\\\"}"
         "\"}",
         {"call weather call_1 [city,unit] [Paris,C]"},
         nullptr},
        {"function call: arguments that are no object",
         "{\"type\":\"response.function_call_arguments.done\",\"call_id\":\"c\",\"name\":\"f\",\"arguments\":"
         "\"[1]\"}",
         {"call f c [] []"},
         nullptr},
        {"function call: arguments that are not JSON", badArgs, {}, "Unable to Parse FunctionCall payload"},
        {"function call: arguments that are no string",
         numberArgs,
         {},
         "Unable to Parse FunctionCall payload"},
        {"function call: an empty call id", noCallId, {}, "Unable to Parse FunctionCall payload"},
        {"not JSON", notJson, {}, "Unable to Parse WebRTC payload"},
        {"no type", "{\"event_id\":\"e\"}", {}, "'type' field missing in WebRTC payload"},
        {"a type that is no string", "{\"type\":7}", {}, "'type' field missing in WebRTC payload"},
        {"an empty array", "[]", {}, "'type' field missing in WebRTC payload"},
        {"a type the system does not use", "{\"type\":\"rate_limits.updated\"}", {"<none>"}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new reader for each case, because a session.created already seen would silence the
        // next one, and two cases expect it.
        Reader reader;
        reader.Read(c.text);
        std::vector<std::string> expected = c.lines;
        // The complaint quotes the case's own text, so it is built here and not written out in the
        // table.
        if (c.complaint) expected = {Complaint(c.complaint, c.text)};
        // Turns the marker into an empty expectation, which the comparison then takes as "no
        // callback".
        if (expected == std::vector<std::string>{"<none>"}) expected.clear();
        EXPECT_EQ(reader.lines, expected);
    }
}

// The reader remembers that it has announced a session and drops further session.created events
// until ClearSessionCreated is called.
TEST(RealtimeEvents, OneSessionCreatedPerAnswer) {
    Reader reader;
    reader.Read("{\"type\":\"session.created\"}");
    reader.Read("{\"type\":\"session.created\"}");
    EXPECT_EQ(reader.lines, std::vector<std::string>{"created"});
    reader.ClearSessionCreated();
    reader.Read("{\"type\":\"session.created\"}");
    // One line from before the reset and one from after it; the dropped event added none.
    EXPECT_EQ(reader.lines.size(), 2u);
}

// The comparison is on the exact text, so key order and the absence of spaces count, not just the
// JSON's meaning.
TEST(RealtimeEvents, SentEventsAreCompactInTheirOrder) {
    // Used for both events, so the second build has to replace the first text and not append to
    // it.
    CSysStringW text;
    // The quotes and the line feed need escaping: they must come out as \" and \n inside the JSON
    // string.
    KezOpenWebRTC::CKezWebOpenAI::BuildUserTextEvent(u"Say \"hi\"\n", text);
    EXPECT_EQ(
        U8(text.GetText()),
        "{\"type\":\"conversation.item.create\",\"item\":{\"type\":\"message\",\"role\":\"user\",\"content\":"
        "[{\"type\":\"input_text\",\"text\":\"Say \\\"hi\\\"\\n\"}]}}");
    KezOpenWebRTC::CKezWebOpenAI::BuildFunctionOutputEvent("call_7", u"Sunny, 20 °C", text);
    EXPECT_EQ(
        U8(text.GetText()),
        "{\"type\":\"conversation.item.create\",\"item\":{\"type\":\"function_call_output\",\"call_id\":"
        "\"call_7\",\"output\":\"Sunny, 20 °C\"}}");
}

}  // namespace
