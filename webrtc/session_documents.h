#pragma once
// The two JSON documents that carry a session's settings to the Realtime service: the
// "session" part of the call set-up request, and the "session.update" event sent on the
// data channel when the host updates a running session. Both are written from the same
// inputs, walking the session's tool registry as its visitor; they differ only in the
// fixed ways noted below.

#include <cstdint>

#include "runtime/kez_string.h"
#include "webrtc/function_tools.h"
#include "webrtc/json_document.h"

namespace KezServerOpenAI {

inline constexpr int32_t kTurnServerVAD = 10;
inline constexpr int32_t kTurnSemanticVAD = 11;

// What a session keeps of the host's settings (empty texts are not sent).
struct CSessionSettingsOpenAI {
    CSysStringA transcriptionModel;  // empty: no transcription requested
    CSysStringA transcriptionPrompt;
    CSysStringA transcriptionLanguage;
    CSysStringA noiseReduction;
    int32_t turnMode = kTurnSemanticVAD;
    double threshold = 0.5;  // threshold, padding and silence go with server VAD
    int32_t prefixPaddingMs = 200;
    int32_t silenceDurationMs = 500;
    CSysStringA eagerness;  // semantic VAD
};

}  // namespace KezServerOpenAI

namespace KezOpenHtml {

// What both writers share: the tool entries and the "audio" object.
class CSessionWriterOpenAI : public IKezTrvsFuncToolOpenAI {
  public:
    const KezJsonDocument& Document() const { return doc_; }
    // The finished document, compact. False when it cannot be written (a NaN or
    // infinite speed or threshold), or, for UTF-8, when a text holds an unpaired
    // surrogate; nothing is then to be sent.
    bool Serialize(CSysStringW& out) const { return JsonSerialize(doc_, out); }
    bool SerializeUTF8(CSysStringA& out) const { return JsonSerializeUTF8(doc_, out); }

  protected:
    // Fills `tools` from the registry.
    void WriteTools(KezJsonValue& tools, const CKezFuncToolsOpenAI& registry);
    // "audio": input then output; `defaultVoice` stands in for an empty voice (null: no
    // "voice" member then).
    void WriteAudio(KezJsonValue& parent, const KezServerOpenAI::CSessionSettingsOpenAI& settings,
                    const char* voice, const char* defaultVoice, double speed);

    KezJsonDocument doc_;

  private:
    void OnTool(bool first, const char* name, const char16_t* description) override;
    void OnToolParam(bool first, const char* name, const char* type, const char16_t* description) override;
    void OnToolEnum(bool first, const char16_t* value) override;

    KezJsonValue* tools_ = nullptr;
    KezJsonValue* properties_ = nullptr;
    KezJsonValue* param_ = nullptr;
    KezJsonValue* required_ = nullptr;
    KezJsonValue* enum_ = nullptr;
};

// The set-up document: "type", "model" ("gpt-realtime" when empty), "instructions",
// "tool_choice" ("auto" with tools, else "none"; it precedes "tools"), "tools", "audio"
// (voice "coral" when empty).
class CCreateCall : public CSessionWriterOpenAI {
  public:
    void Build(const char16_t* instructions, const char* model, const char* voice, double speed,
               const KezServerOpenAI::CSessionSettingsOpenAI& settings, const CKezFuncToolsOpenAI& registry);
};

}  // namespace KezOpenHtml

namespace KezOpenWebRTC {

// The update event: "type": "session.update", "event_id" (four random 31-bit numbers
// as "%x-%x-%x-%x"), "session" with "type", "model", "instructions", "tools", then
// "tool_choice", then "audio" (a "voice" only when one is given).
class CUpdateSession : public KezOpenHtml::CSessionWriterOpenAI {
  public:
    void Build(const char16_t* instructions, const char* model, const char* voice, double speed,
               const KezServerOpenAI::CSessionSettingsOpenAI& settings,
               const KezOpenHtml::CKezFuncToolsOpenAI& registry);
};

}  // namespace KezOpenWebRTC
