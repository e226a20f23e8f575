/*
 * Supplies a table of named session set-ups, a function that loads one into the settings and tool
 * registry, and a function that gives the path of its expected JSON. A test takes a case from the
 * table, applies it, builds a document and compares that with the file whose name carries the
 * case's name. Instructions, model, voice and speed are not applied here, so the test has to pass
 * those on itself.
 */
#pragma once
// The settings and registries behind the golden session documents in
// tests/webrtc/golden/: create_call_<name>.json is the set-up document of a case and
// update_session_<name>.json its update event (with "event_id" shown as "EVENT_ID").
// A test that starts a session from a case can compare what it sent with the files.

#include <cstdint>
#include <string>
#include <vector>

#include "webrtc/function_tools.h"
#include "webrtc/session_documents.h"

namespace KezTestDocuments {

// A parameter with no enum values is registered without any restriction; its type is not stored,
// as ApplyCase registers each one as "string".
struct ParamSpec {
    const char* name;
    const char16_t* description;
    std::vector<const char16_t*> enumValues;
};

struct ToolSpec {
    int32_t kind;  // 101 function, 102 vector-store search
    const char* name;
    const char16_t* description;
    std::vector<ParamSpec> params;
    // This and the next two fields are read only for a vector-store search and keep their defaults
    // for a function.
    const char* vectorStoreId = "";
    const char16_t* filters = u"";
    int32_t maxResults = 0;
};

// The cases use designated initialisers, which must follow the order of declaration, so moving a
// field breaks the table. Fields a case leaves out take the defaults here, and changing a default
// changes the documents of those cases.
struct DocumentCase {
    const char* name;
    const char16_t* instructions;
    const char* model = "";
    const char* voice = "";
    double speed = 1.0;
    // Settings as the session stores them.
    int32_t turnMode = KezServerOpenAI::kTurnSemanticVAD;
    double threshold = 0.5;
    int32_t prefixPaddingMs = 200;
    int32_t silenceDurationMs = 500;
    const char* eagerness = "";
    const char* transcriptionModel = "";  // empty: none
    const char* transcriptionPrompt = "";
    const char* transcriptionLanguage = "";
    const char* noiseReduction = "";  // empty: none
    std::vector<ToolSpec> tools = {};
};

// Built on the first call and shared by every includer, so references into it stay valid while the
// program runs. A case's name is part of its golden file names and has to change together with
// them.
inline const std::vector<DocumentCase>& DocumentCases() {
    // Each case aims at one trait. Some details are deliberate inputs: "number" and "Number"
    // differ only in case and must remain two parameters, and the zero padding and silence are set
    // values, distinct from the defaults 200 and 500.
    static const std::vector<DocumentCase> cases = {
        {.name = "no_tools",
         .instructions = u"You are a helpful assistant.",
         .turnMode = KezServerOpenAI::kTurnServerVAD,
         .noiseReduction = "near_field"},
        {.name = "one_tool_three_enums",
         .instructions = u"Answer weather questions.",
         .model = "gpt-realtime",
         .voice = "marin",
         .speed = 1.25,
         .eagerness = "high",
         .tools = {{101,
                    "GetWeather",
                    u"Weather for a city.",
                    {{"city", u"The city.", {u"Paris", u"London", u"Tokyo"}}}}}},
        {.name = "semantic_vad_no_eagerness",
         .instructions = u"Search the handbook, then transfer.",
         .model = "gpt-realtime-mini",
         .voice = "alloy",
         .speed = 0.8,
         .tools = {{102,
                    "SearchHandbook",
                    u"Searches the staff handbook.",
                    {},
                    "vs_123",
                    u"{\"type\":\"eq\",\"key\":\"lang\",\"value\":\"en\"}",
                    5},
                   {101,
                    "Transfer",
                    u"Transfers the call.",
                    {{"number", u"Extension.", {}}, {"Number", u"Department number.", {}}}}}},
        {.name = "transcription_model_only",
         .instructions = u"Take notes.",
         .voice = "verse",
         .turnMode = KezServerOpenAI::kTurnServerVAD,
         .threshold = 0.7,
         .prefixPaddingMs = 0,
         .silenceDurationMs = 0,
         .transcriptionModel = "gpt-4o-transcribe"},
        {.name = "non_ascii",
         .instructions = u"Grüße aus Köln – café, 東京 und Åre.",
         .speed = 1.1,
         .eagerness = "auto",
         .transcriptionModel = "gpt-4o-transcribe",
         .transcriptionPrompt = "Namen: Jürgen, Zoë",
         .transcriptionLanguage = "de",
         .noiseReduction = "far_field",
         .tools = {{101,
                    "Buchen",
                    u"Bucht einen Tisch für zwei.",
                    {{"Stadt", u"Die Stadt (z. B. München).", {u"München", u"Köln"}}}}}},
        {.name = "control_characters",
         .instructions = u"Line one\nLine two\ttabbed \"quoted\" back\\slash \u0001\u001f\u007f end\r",
         .tools = {{101, "Echo", u"Repeats \"text\"\b\f verbatim.", {{"text", u"Tab\there/there.", {}}}}}},
        {.name = "emoji",
         .instructions = u"Greet with 👋 and end with 😀.",
         .tools =
             {{101, "React", u"Sends a reaction 🎉.", {{"emoji", u"One emoji.", {u"👍", u"🌧️", u"❤"}}}}}},
    };
    return cases;
}

// The case's settings and tools, set directly on a record's parts.
inline void ApplyCase(const DocumentCase& c, KezServerOpenAI::CSessionSettingsOpenAI& s,
                      KezServerOpenAI::CKezFuncTools& tools) {
    s.turnMode = c.turnMode;
    s.threshold = c.threshold;
    s.prefixPaddingMs = c.prefixPaddingMs;
    s.silenceDurationMs = c.silenceDurationMs;
    s.eagerness = c.eagerness;
    s.transcriptionModel = c.transcriptionModel;
    s.transcriptionPrompt = c.transcriptionPrompt;
    s.transcriptionLanguage = c.transcriptionLanguage;
    s.noiseReduction = c.noiseReduction;
    // Tools, parameters and enum values are added in table order, which the expected documents
    // depend on.
    for (const ToolSpec& t : c.tools) {
        // Every kind other than the vector-store search is added as a function.
        if (t.kind == KezServerOpenAI::kToolKindVectorSearch)
            tools.AddVectorStoreSearchOpenAI(t.name, t.description, t.vectorStoreId, t.filters, t.maxResults);
        else
            tools.AddFunctionOpenAI(t.name, t.description);
        // Comes after the tool itself, because parameters refer to it by name, and enum values in
        // turn name both the tool and the parameter.
        for (const ParamSpec& p : t.params) {
            tools.AddParam(t.name, p.name, "string", p.description);
            for (const char16_t* v : p.enumValues) tools.AddParamEnum(t.name, p.name, v);
        }
    }
}

// KEZ_SOURCE_DIR is set by the build, so the files are found whatever directory the test runs in.
// "create_call" and "no_tools" give tests/webrtc/golden/create_call_no_tools.json below it.
inline std::string GoldenPath(const char* kind, const char* name) {
    return std::string(KEZ_SOURCE_DIR) + "/tests/webrtc/golden/" + kind + "_" + name + ".json";
}

}  // namespace KezTestDocuments
