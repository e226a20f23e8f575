// The data channel's event reader on any text: whatever the service sends, every event it
// raises carries readable texts and lists of equal length, and it raises at most one event
// (or one error) per text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/utf_text.h"
#include "webrtc/realtime_events.h"

namespace {

class Reader final : public KezOpenWebRTC::CKezWebOpenAI {
  public:
    int events = 0;

  private:
    static void Touch(const char16_t* text) {
        if (!text) std::abort();
        volatile std::size_t n = static_cast<std::size_t>(WideTextLength(text));
        (void)n;
    }
    void OnAudioPacketWebRTC(const uint8_t*, int) override {}
    void OnStatusWebRTC(int32_t, const char*) override {}
    void OnSetupFailedWebRTC(const char*) override {}
    void OnFunctionCallEvent(const char* name, const char* callId, const CSysStringListW& names,
                             const CSysStringListW& values) override {
        ++events;
        if (!name || !*name || !callId || !*callId || names.GetCount() != values.GetCount()) std::abort();
        for (auto* n = names.GetHead(); n; n = n->next) Touch(n->text.GetText());
        for (auto* n = values.GetHead(); n; n = n->next) Touch(n->text.GetText());
    }
    void OnSessionCreatedEvent() override { ++events; }
    void OnSessionUpdatedEvent() override { ++events; }
    void OnSpeechStartedEvent() override { ++events; }
    void OnSpeechStoppedEvent() override { ++events; }
    void OnUsageEvent(int32_t, int32_t, int32_t) override { ++events; }
    void OnOutputTranscriptEvent(const char16_t* t) override {
        ++events;
        Touch(t);
    }
    void OnInputTranscriptEvent(const char16_t* t) override {
        ++events;
        Touch(t);
    }
    void OnOutputAudioStartedEvent() override { ++events; }
    void OnOutputAudioStoppedEvent() override { ++events; }
    void OnErrorEvent(const char16_t* m) override {
        ++events;
        Touch(m);
    }
};

void ReadOnce(const char16_t* text, std::size_t units) {
    Reader reader;
    reader.ReadEventText(text, static_cast<int>(units));
    // A session.created may be repeated in the text only as one event.
    reader.ReadEventText(text, static_cast<int>(units));
    if (reader.events > 2) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // As the channel delivers it: UTF-8 turned into UTF-16 (text that does not convert
    // never reaches the reader).
    const std::ptrdiff_t units = Utf8ToUtf16(reinterpret_cast<const char*>(data), size);
    if (units >= 0) {
        std::u16string text(static_cast<std::size_t>(units), u'\0');
        Utf8ToUtf16(reinterpret_cast<const char*>(data), size, text.data());
        ReadOnce(text.data(), text.size());
    }
    // And as raw UTF-16 units, lone surrogates included.
    std::u16string raw(size / 2, u'\0');
    if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * 2);
    ReadOnce(raw.data(), raw.size());
    return 0;
}
