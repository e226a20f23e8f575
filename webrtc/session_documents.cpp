/*
 * Builds two JSON documents that describe a realtime session: a flat one that creates a call, and
 * a "session.update" event with the same settings nested under "session". Both builders empty doc_
 * first, then write the general fields, the tools and the audio settings through shared writer
 * methods. For the tools the registry is walked, and its callbacks nest each parameter and enum
 * value under the latest tool through member pointers into doc_. Since a growing parent may move
 * its earlier members, an object has to be finished before a sibling is added after it.
 */
#include "webrtc/session_documents.h"

#include "runtime/kez_random.h"

namespace KezOpenHtml {

namespace {

const char* OrDefault(const char* text, const char* fallback) {
    return IsEmptyText(text) ? fallback : text;
}

// The member just made or found again: members added to a parent may move its earlier
// members, so a writer looks a sibling up again once the parent has grown.
KezJsonValue& Member(KezJsonValue& parent, const char16_t* name) {
    // The member must exist already, as the result of the search is dereferenced unchecked.
    return *JsonFindMember(parent, name, static_cast<std::size_t>(WideTextLength(name)));
}

}  // namespace

void CSessionWriterOpenAI::WriteTools(KezJsonValue& tools, const CKezFuncToolsOpenAI& registry) {
    // Stays valid during the walk because the callbacks add only beneath this array and nothing
    // beside it.
    tools_ = &tools;
    properties_ = param_ = required_ = enum_ = nullptr;
    registry.WalkTools(*this);
    // Later members such as "tool_choice" may move what these pointed to, so none is kept past the
    // walk.
    tools_ = properties_ = param_ = required_ = enum_ = nullptr;
}

void CSessionWriterOpenAI::OnTool(bool, const char* name, const char16_t* description) {
    // An array element has no name, so each call appends a new tool. That may move the earlier
    // tools, which is why all the pointers are set anew below.
    KezJsonValue& tool = JsonGetOrCreateObject(doc_, tools_, nullptr);
    JsonSetString(doc_, &tool, u"type", u"function");
    JsonSetNarrowString(doc_, &tool, "name", name);
    JsonSetString(doc_, &tool, u"description", description);
    KezJsonValue& parameters = JsonGetOrCreateObject(doc_, &tool, u"parameters");
    JsonSetString(doc_, &parameters, u"type", u"object");
    JsonGetOrCreateObject(doc_, &parameters, u"properties");
    JsonGetOrCreateArray(doc_, &parameters, u"required");
    // Both members are created before either address is taken: adding "required" could move
    // "properties" and leave an earlier pointer dangling.
    properties_ = &Member(parameters, u"properties");
    required_ = &Member(parameters, u"required");
    param_ = enum_ = nullptr;
}

// A parameter "city" of type "string" becomes "city": {"type": "string", ...} in "properties" and
// one more entry "city" in "required". It needs the pointers that OnTool set, so a tool has to
// come first.
void CSessionWriterOpenAI::OnToolParam(bool, const char* name, const char* type,
                                       const char16_t* description) {
    const CSysStringW key(name);
    param_ = &JsonGetOrCreateObject(doc_, properties_, key.GetText());
    JsonSetNarrowString(doc_, param_, "type", type);
    JsonSetString(doc_, param_, u"description", description);
    JsonSetString(doc_, required_, nullptr, key.GetText());  // every parameter is required
    // Keeps the next parameter's values out of this parameter's list.
    enum_ = nullptr;
}

void CSessionWriterOpenAI::OnToolEnum(bool first, const char16_t* value) {
    // The array is made only when a first value arrives, so a parameter without fixed values gets
    // no "enum" at all. Values "a" and "b" give "enum": ["a", "b"].
    if (first || !enum_) enum_ = &JsonGetOrCreateArray(doc_, param_, u"enum");
    JsonSetString(doc_, enum_, nullptr, value);
}

// Writes "audio" under the given parent, which is the document itself for a new call and "session"
// for an update. With a null defaultVoice an empty voice is left out instead of replaced.
void CSessionWriterOpenAI::WriteAudio(KezJsonValue& parent, const KezServerOpenAI::CSessionSettingsOpenAI& s,
                                      const char* voice, const char* defaultVoice, double speed) {
    KezJsonValue& audio = JsonGetOrCreateObject(doc_, &parent, u"audio");
    {
        // The input side is completed before "output" is added to "audio", since that may move it;
        // the block keeps these references from being used afterwards.
        KezJsonValue& input = JsonGetOrCreateObject(doc_, &audio, u"input");
        KezJsonValue& format = JsonGetOrCreateObject(doc_, &input, u"format");
        JsonSetString(doc_, &format, u"type", u"audio/pcm");
        JsonSetInt(doc_, &format, u"rate", 24000);
        // An empty setting leaves its member out of the document instead of sending an empty
        // string.
        if (!s.noiseReduction.IsEmpty()) {
            KezJsonValue& nr = JsonGetOrCreateObject(doc_, &input, u"noise_reduction");
            JsonSetNarrowString(doc_, &nr, "type", s.noiseReduction.GetText());
        }
        // The prompt and the language belong to the transcription model, so without a model they
        // are not written even when set.
        if (!s.transcriptionModel.IsEmpty()) {
            KezJsonValue& tr = JsonGetOrCreateObject(doc_, &input, u"transcription");
            JsonSetNarrowString(doc_, &tr, "model", s.transcriptionModel.GetText());
            if (!s.transcriptionPrompt.IsEmpty())
                JsonSetNarrowString(doc_, &tr, "prompt", s.transcriptionPrompt.GetText());
            if (!s.transcriptionLanguage.IsEmpty())
                JsonSetNarrowString(doc_, &tr, "language", s.transcriptionLanguage.GetText());
        }
        KezJsonValue& td = JsonGetOrCreateObject(doc_, &input, u"turn_detection");
        if (s.turnMode == KezServerOpenAI::kTurnServerVAD) {
            JsonSetString(doc_, &td, u"type", u"server_vad");
            JsonSetDouble(doc_, &td, u"threshold", s.threshold);
            JsonSetInt(doc_, &td, u"prefix_padding_ms", s.prefixPaddingMs);
            JsonSetInt(doc_, &td, u"silence_duration_ms", s.silenceDurationMs);
        } else if (s.turnMode == KezServerOpenAI::kTurnSemanticVAD) {
            JsonSetString(doc_, &td, u"type", u"semantic_vad");
            if (!s.eagerness.IsEmpty()) JsonSetNarrowString(doc_, &td, "eagerness", s.eagerness.GetText());
        }
        // In both modes the service itself starts a response when the caller's turn ends and
        // breaks off its own when the caller speaks.
        if (s.turnMode == KezServerOpenAI::kTurnServerVAD ||
            s.turnMode == KezServerOpenAI::kTurnSemanticVAD) {
            JsonSetTrue(doc_, &td, u"create_response");
            JsonSetTrue(doc_, &td, u"interrupt_response");
        }
    }
    KezJsonValue& output = JsonGetOrCreateObject(doc_, &audio, u"output");
    KezJsonValue& format = JsonGetOrCreateObject(doc_, &output, u"format");
    JsonSetString(doc_, &format, u"type", u"audio/pcm");
    JsonSetInt(doc_, &format, u"rate", 24000);
    // An empty voice becomes "coral" when CCreateCall passes that default; in an update it stays
    // empty and no "voice" is written.
    const char* v = defaultVoice ? OrDefault(voice, defaultVoice) : voice;
    if (!IsEmptyText(v)) JsonSetNarrowString(doc_, &output, "voice", v);
    JsonSetDouble(doc_, &output, u"speed", speed);
}

void CCreateCall::Build(const char16_t* instructions, const char* model, const char* voice, double speed,
                        const KezServerOpenAI::CSessionSettingsOpenAI& settings,
                        const CKezFuncToolsOpenAI& registry) {
    JsonResetDocument(doc_);
    JsonSetString(doc_, nullptr, u"type", u"realtime");
    JsonSetNarrowString(doc_, nullptr, "model", OrDefault(model, "gpt-realtime"));
    JsonSetString(doc_, nullptr, u"instructions", instructions);
    // Written before "tools" so that it precedes them, and set again in place once the
    // tools are known.
    JsonSetString(doc_, nullptr, u"tool_choice", u"auto");
    WriteTools(JsonGetOrCreateArray(doc_, nullptr, u"tools"), registry);
    // With two tools registered this stays "auto"; with none it becomes "none".
    JsonSetString(doc_, nullptr, u"tool_choice", registry.GetToolCount() ? u"auto" : u"none");
    WriteAudio(doc_, settings, voice, "coral", speed);
}

}  // namespace KezOpenHtml

namespace KezOpenWebRTC {

void CUpdateSession::Build(const char16_t* instructions, const char* model, const char* voice, double speed,
                           const KezServerOpenAI::CSessionSettingsOpenAI& settings,
                           const KezOpenHtml::CKezFuncToolsOpenAI& registry) {
    JsonResetDocument(doc_);
    JsonSetString(doc_, nullptr, u"type", u"session.update");
    char eventId[48];
    // Each part has at most 8 hex digits, so the longest id takes 4 * 8 digits, 3 dashes and the
    // terminator: 36 of the 48 bytes.
    FormatText(eventId, sizeof eventId, "%x-%x-%x-%x", KezSystemWebRTC::RandomUInt31(),
               KezSystemWebRTC::RandomUInt31(), KezSystemWebRTC::RandomUInt31(),
               KezSystemWebRTC::RandomUInt31());
    JsonSetNarrowString(doc_, nullptr, "event_id", eventId);
    // The last member added to the top level, so this reference stays valid while everything below
    // is written into it.
    KezJsonValue& session = JsonGetOrCreateObject(doc_, nullptr, u"session");
    JsonSetString(doc_, &session, u"type", u"realtime");
    JsonSetNarrowString(doc_, &session, "model", IsEmptyText(model) ? "gpt-realtime" : model);
    JsonSetString(doc_, &session, u"instructions", instructions);
    WriteTools(JsonGetOrCreateArray(doc_, &session, u"tools"), registry);
    // Added after the walk has ended, when no pointer into "tools" is held any more.
    JsonSetString(doc_, &session, u"tool_choice", registry.GetToolCount() ? u"auto" : u"none");
    WriteAudio(session, settings, voice, nullptr, speed);
}

}  // namespace KezOpenWebRTC
