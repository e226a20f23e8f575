/*
 * Turns the JSON texts of a Realtime data channel into typed callbacks and builds the JSON texts
 * that go back. A received text is parsed, its type looked up in a fixed table, its fields read
 * with fallbacks for absent or mistyped members, and at most one virtual handler called, which the
 * peer's protocol object forwards to its peer. Outgoing events are built as a document, serialized
 * and sent, with a response request only after a successful send. Strings handed to handlers live
 * in the parsed document or in temporaries, so a handler must copy what it keeps. The reader's
 * only lasting state is the session-created flag.
 */
#include "webrtc/realtime_events.h"

#include <limits>

#include "webrtc/json_document.h"

namespace KezOpenWebRTC {

namespace {

using Text = std::u16string_view;

const KezJsonValue* Member(const KezJsonValue& object, Text name) {
    return JsonFindMember(object, name.data(), name.size());
}

// The member when it is present and not null.
const KezJsonValue* Present(const KezJsonValue& object, Text name) {
    const KezJsonValue* v = Member(object, name);
    return v && !v->IsNull() ? v : nullptr;
}

// An absent member and one of another type both read as an empty view. The view points into the
// document, so it must not outlive it, and it keeps the full length even when the text holds a
// zero.
Text StringOf(const KezJsonValue* v) {
    return v && v->IsString() ? Text(v->GetString(), v->GetStringLength()) : Text();
}

Text StringMember(const KezJsonValue& object, Text name) {
    return StringOf(Member(object, name));
}

// Null-terminated copies of a member's string (texts handed on end at their first zero).
CSysStringW WideMember(const KezJsonValue& object, Text name) {
    const KezJsonValue* v = Member(object, name);
    return v && v->IsString() ? CSysStringW(v->GetString()) : CSysStringW();
}

// Identifiers (call id, function name) are narrow; a text that does not convert is empty.
CSysStringA NarrowMember(const KezJsonValue& object, Text name) {
    const KezJsonValue* v = Member(object, name);
    return v && v->IsString() ? CSysStringA(v->GetString()) : CSysStringA();
}

// Returns -1 when the count is absent or not a number. A number that is not a plain int is cut
// toward zero and held to the int32 range, because casting an out-of-range double is undefined:
// 12.7 gives 12 and 3e9 gives 2147483647.
int32_t TokenCount(const KezJsonValue& usage, Text name) {
    const KezJsonValue* v = Member(usage, name);
    if (!v || !v->IsNumber()) return -1;
    if (v->IsInt()) return v->GetInt();
    constexpr double kMax = std::numeric_limits<int32_t>::max();
    constexpr double kMin = std::numeric_limits<int32_t>::min();
    const double d = v->GetDouble();
    return d >= kMax   ? std::numeric_limits<int32_t>::max()
           : d <= kMin ? std::numeric_limits<int32_t>::min()
                       : static_cast<int32_t>(d);
}

// Folds only A to Z, so the result does not depend on the locale and other letters must match
// exactly. The length check comes first because the loop indexes both texts by the size of `a`.
bool EqualsNoCase(Text a, Text b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i];
        char16_t y = b[i];
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    return true;
}

enum class EventKind {
    SessionCreated,
    SessionUpdated,
    OutputTranscript,
    InputTranscript,
    SpeechStarted,
    SpeechStopped,
    OutputAudioStarted,
    OutputAudioStopped,
    ResponseDone,
    Error,
    FunctionCall,
};

// Looked up in this order; the first match decides.
constexpr struct {
    Text name;
    EventKind kind;
} kEvents[] = {
    {u"session.created", EventKind::SessionCreated},
    {u"session.updated", EventKind::SessionUpdated},
    {u"response.output_audio_transcript.done", EventKind::OutputTranscript},
    {u"conversation.item.input_audio_transcription.completed", EventKind::InputTranscript},
    {u"input_audio_buffer.speech_started", EventKind::SpeechStarted},
    {u"input_audio_buffer.speech_stopped", EventKind::SpeechStopped},
    {u"output_audio_buffer.started", EventKind::OutputAudioStarted},
    {u"output_audio_buffer.stopped", EventKind::OutputAudioStopped},
    {u"response.done", EventKind::ResponseDone},
    {u"error", EventKind::Error},
    {u"response.function_call_arguments.done", EventKind::FunctionCall},
};

// A failed response as the service describes it.
struct ResponseFailure {
    Text type;
    Text code;
    Text message;
};

// False when the response did not fail.
bool ReadResponseFailure(const KezJsonValue& event, ResponseFailure& f) {
    // Fills `f` whenever it returns true. An absent or null response counts as a failure too, so
    // after a false return the caller may rely on "response" being there. The views in `f` point
    // at literals or into the event's document.
    const KezJsonValue* response = Present(event, u"response");
    if (!response) {
        f = {u"incomplete", u"response", u"Missing \"response\" in JSON response."};
        return true;
    }
    // Any status but "failed", a missing status, or a response that is not an object is left to
    // the caller, which then looks for the usage.
    if (!response->IsObject() || !EqualsNoCase(StringMember(*response, u"status"), u"failed")) return false;
    const KezJsonValue* details = Present(*response, u"status_details");
    if (!details) {
        f = {u"failed", u"status_details", u"Missing \"status_details\" in JSON response."};
        return true;
    }
    const KezJsonValue* error = details->IsObject() ? Present(*details, u"error") : nullptr;
    if (!error) {
        // The details' own type is the best description left when they carry no error; details
        // that are not an object leave it empty.
        f = {details->IsObject() ? StringMember(*details, u"type") : Text(), u"error",
             u"Missing \"error\" in JSON response."};
        return true;
    }
    // An error given as a plain string or number still counts as a failure, but with all three
    // texts empty.
    if (!error->IsObject()) {
        f = {};
        return true;
    }
    f = {StringMember(*error, u"type"), StringMember(*error, u"code"), StringMember(*error, u"message")};
    return true;
}

}  // namespace

std::u16string CKezWebOpenAI::ErrorText(Text code, Text message, Text param) {
    std::u16string out;
    // The fixed pieces take 19 + 16 + 9 = 44 characters, so 48 extra hold the whole text in one
    // allocation.
    out.reserve(code.size() + message.size() + param.size() + 48);
    out += u"Event WebRTC: Msg: ";
    out += message;
    out += u", Type: , Code: ";
    out += code;
    out += u", Param: ";
    out += param;
    return out;
}

void CKezWebOpenAI::ReadEventText(const char16_t* text, int length) {
    // A null text or a length of zero or less becomes an empty view, whose data pointer is still
    // not null.
    const Text whole(text ? text : u"", text && length > 0 ? static_cast<std::size_t>(length) : 0);
    // The lambda returns void, so an exit can read `return complain(...)`. Built from the complete
    // received text, the error string lasts until the handler returns.
    auto complain = [&](Text message) { OnErrorEvent(ComplaintText(message, whole).c_str()); };

    KezJsonDocument doc;
    if (!JsonParse(doc, whole.data(), whole.size())) return complain(u"Unable to Parse WebRTC payload");
    // An array root carries its event as its first element.
    const KezJsonValue* event = &doc;
    // Later elements of an array root are ignored, and an empty array leaves `event` null, which
    // ends in the complaint about the missing type.
    if (doc.IsArray()) event = doc.Empty() ? nullptr : &doc[0];
    const KezJsonValue* type = event && event->IsObject() ? Member(*event, u"type") : nullptr;
    if (!type || !type->IsString()) return complain(u"'type' field missing in WebRTC payload");
    const Text name = StringOf(type);

    // Points into the constant table, so it stays valid after the loop; null means that no name
    // matched.
    const EventKind* kind = nullptr;
    for (const auto& e : kEvents)
        if (EqualsNoCase(name, e.name)) {
            kind = &e.kind;
            break;
        }
    if (!kind) return;  // not one the system uses

    switch (*kind) {
        case EventKind::SessionCreated:
            // A repeated event is dropped without an error until ClearSessionCreated() is called.
            // The flag is set before the handler runs, so the handler already sees the session as
            // created.
            if (sessionCreated_) return;
            sessionCreated_ = true;
            return OnSessionCreatedEvent();
        case EventKind::SessionUpdated:
            return OnSessionUpdatedEvent();
        case EventKind::OutputTranscript:
            // The temporary string lives to the end of the full expression, which covers the
            // handler call but nothing after it. A missing transcript arrives as an empty text.
            return OnOutputTranscriptEvent(WideMember(*event, u"transcript").GetText());
        case EventKind::InputTranscript:
            return OnInputTranscriptEvent(WideMember(*event, u"transcript").GetText());
        case EventKind::SpeechStarted:
            return OnSpeechStartedEvent();
        case EventKind::SpeechStopped:
            return OnSpeechStoppedEvent();
        case EventKind::OutputAudioStarted:
            return OnOutputAudioStartedEvent();
        case EventKind::OutputAudioStopped:
            return OnOutputAudioStoppedEvent();
        case EventKind::ResponseDone: {
            ResponseFailure failure;
            if (ReadResponseFailure(*event, failure)) {
                // The host reads the failure's type after Msg and its message after Param.
                OnErrorEvent(ErrorText(failure.code, failure.type, failure.message).c_str());
                return;
            }
            // ReadResponseFailure() returned false, so "response" is present and not null and the
            // pointer can be used unchecked. It may still be something other than an object, hence
            // the test on the next line.
            const KezJsonValue* response = Member(*event, u"response");
            const KezJsonValue* usage = response->IsObject() ? Present(*response, u"usage") : nullptr;
            if (!usage || !usage->IsObject()) return complain(u"Unable to Parse \"response.done\" payload");
            // Each count falls back to -1 on its own, so usage holding only "total_tokens": 30
            // reports 30, -1, -1.
            return OnUsageEvent(TokenCount(*usage, u"total_tokens"), TokenCount(*usage, u"input_tokens"),
                                TokenCount(*usage, u"output_tokens"));
        }
        case EventKind::Error: {
            const KezJsonValue* error = Present(*event, u"error");
            if (!error || !error->IsObject()) return complain(u"Unable to Parse Error payload");
            // Texts end at their first zero, as every text handed to the host does.
            const CSysStringW code = WideMember(*error, u"code");
            const CSysStringW message = WideMember(*error, u"message");
            const CSysStringW param = WideMember(*error, u"param");
            OnErrorEvent(ErrorText(code.GetText(), message.GetText(), param.GetText()).c_str());
            return;
        }
        // The arguments are a JSON text inside a JSON string, so they need a second parse into a
        // document of their own. An empty call id or function name is refused as well, since the
        // event could not be matched to a call.
        case EventKind::FunctionCall: {
            const CSysStringA callId = NarrowMember(*event, u"call_id");
            const CSysStringA function = NarrowMember(*event, u"name");
            const KezJsonValue* arguments = Member(*event, u"arguments");
            KezJsonDocument args;
            if (callId.IsEmpty() || function.IsEmpty() || !arguments || !arguments->IsString() ||
                !JsonParse(args, arguments->GetString(), arguments->GetStringLength()))
                return complain(u"Unable to Parse FunctionCall payload");
            CSysStringListW names;
            CSysStringListW values;
            // Arguments that parse but are no object, or an empty one, still raise the call with
            // two empty lists. The count check also keeps MemberBegin() from being dereferenced
            // when there is no member.
            if (args.IsObject() && args.MemberCount() > 0) {
                const KezJsonValue::Member* members = &*args.MemberBegin();
                for (rapidjson::SizeType i = 0; i < args.MemberCount(); ++i) {
                    // Skipping before either append keeps both lists the same length, so equal
                    // positions belong together. {"city":"Paris","days":3} gives one name, city,
                    // and one value, Paris.
                    if (!members[i].value.IsString()) continue;
                    names.AddTail(members[i].name.GetString());
                    values.AddTail(members[i].value.GetString());
                }
            }
            return OnFunctionCallEvent(function.GetText(), callId.GetText(), names, values);
        }
    }
}

// Gives
// {"type":"conversation.item.create","item":{"type":"message","role":"user","content":[{"type":"input_text","text":...}]}}.
// Each reference is taken after its parent's other members are in, because adding members to a
// RapidJSON object can move those it already holds.
void CKezWebOpenAI::BuildUserTextEvent(const char16_t* text, CSysStringW& out) {
    KezJsonDocument doc;
    JsonResetDocument(doc);
    JsonSetString(doc, nullptr, u"type", u"conversation.item.create");
    KezJsonValue& item = JsonGetOrCreateObject(doc, nullptr, u"item");
    JsonSetString(doc, &item, u"type", u"message");
    JsonSetString(doc, &item, u"role", u"user");
    KezJsonValue& content = JsonGetOrCreateArray(doc, &item, u"content");
    KezJsonValue& part = JsonGetOrCreateObject(doc, &content, nullptr);
    JsonSetString(doc, &part, u"type", u"input_text");
    JsonSetString(doc, &part, u"text", text);
    // An empty result is the failure signal: SendText() refuses it, so no response request follows
    // either.
    if (!JsonSerialize(doc, out)) out.Empty();
}

// The item carries the call id so that the service can tie the output to the function call it
// made. A failed serialization leaves `out` empty, as for a user text.
void CKezWebOpenAI::BuildFunctionOutputEvent(const char* callId, const char16_t* output, CSysStringW& out) {
    KezJsonDocument doc;
    JsonResetDocument(doc);
    JsonSetString(doc, nullptr, u"type", u"conversation.item.create");
    KezJsonValue& item = JsonGetOrCreateObject(doc, nullptr, u"item");
    JsonSetString(doc, &item, u"type", u"function_call_output");
    JsonSetNarrowString(doc, &item, "call_id", callId);
    JsonSetString(doc, &item, u"output", output);
    if (!JsonSerialize(doc, out)) out.Empty();
}

// ---- the peer's protocol object ----

CKezMainOpenAI::CKezMainOpenAI(CKezLibOpenWebRTC* peer) : peer_(peer), transport_(this) {}

CKezMainOpenAI::~CKezMainOpenAI() {
    // Done in the destructor's body, while this object's overrides can still be reached from the
    // transport; a status raised by the reset goes through `peer_`, so the peer must still be
    // alive here.
    transport_.ResetTransport();
}

// Both wide strings stay in scope across the peer call, which gets pointers into them and into
// `error`.
void CKezMainOpenAI::RaiseSetupFailure(const char* message, const char* param) {
    const CSysStringW wideMessage(message);
    const CSysStringW wideParam(param);
    const std::u16string error = ComplaintText(wideMessage.GetText(), wideParam.GetText());
    peer_->OnFailedOpenAI(wideMessage.GetText(), error.c_str());
}

bool CKezMainOpenAI::SendText(const CSysStringW& text) {
    return !text.IsEmpty() && transport_.SendDataChannelText(text.GetText(), text.GetLength());
}

// If the first send works and the second fails, the result is false although the text is already
// out, so a retry on false can send it twice.
bool CKezMainOpenAI::SendThenRespond(const CSysStringW& text) {
    if (!SendText(text)) return false;
    const CSysStringW respond(kResponseCreate);
    return SendText(respond);
}

bool CKezMainOpenAI::SendSessionUpdate(const CSysStringA& utf8Event) {
    return SendText(CSysStringW(utf8Event.GetText()));
}

bool CKezMainOpenAI::SendUserText(const char16_t* text) {
    CSysStringW event;
    BuildUserTextEvent(text, event);
    return SendThenRespond(event);
}

bool CKezMainOpenAI::SendFunctionOutput(const char* callId, const char16_t* output) {
    CSysStringW event;
    BuildFunctionOutputEvent(callId, output, event);
    return SendThenRespond(event);
}

void CKezMainOpenAI::OnAudioPacketWebRTC(const uint8_t* packet, int length) {
    peer_->OnAudioPacketOpenAI(packet, length);
}

void CKezMainOpenAI::OnStatusWebRTC(int32_t id, const char* text) {
    peer_->OnStatusOpenAI(id, text);
}

// A reason of "timeout" gives the error "Event WebRTC: Msg: DTLS Handshake Failed WebRTC, Type: ,
// Code: KezVoIP_WebRTC, Param: timeout".
void CKezMainOpenAI::OnSetupFailedWebRTC(const char* reason) {
    RaiseSetupFailure("DTLS Handshake Failed WebRTC", reason);
}

void CKezMainOpenAI::OnFunctionCallEvent(const char* name, const char* callId, const CSysStringListW& names,
                                         const CSysStringListW& values) {
    peer_->OnFunctionCallOpenAI(name, callId, names, values);
}

}  // namespace KezOpenWebRTC
