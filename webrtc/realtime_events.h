#pragma once
// The JSON events of a Realtime session on its data channel. The service's events arrive
// as text; the reader picks out the few types the system uses (by name, in any letter
// case), reads their fields and raises one event each; anything it cannot read becomes an
// error naming what was wrong, with the whole text as its param. The writers build the
// events the system sends: the session update, a user text, a function's output, each
// text and output followed by a response request once its own send went out.
//
// Everything here runs on the peer's WebRTC media thread, where the transport delivers
// texts and where the sends are made.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/kez_string.h"
#include "runtime/string_list.h"
#include "webrtc/main_webrtc.h"

namespace KezOpenWebRTC {

// The tag of the protocol's own complaints (the Code of their error text).
inline constexpr const char* kComplaintTagOpenAI = "KezVoIP_WebRTC";

// What the protocol object reports to its peer, on the media thread. Every text is valid
// during the call only.
class CKezLibOpenWebRTC {
  public:
    // Clear RTP from the service (payload type the pipe's).
    virtual void OnAudioPacketOpenAI(const uint8_t* packet, int length) = 0;
    // The model called a function: its name and call id (UTF-8) and the arguments that
    // were strings, in the order the model wrote them.
    virtual void OnFunctionCallOpenAI(const char* name, const char* callId, const CSysStringListW& names,
                                      const CSysStringListW& values) = 0;
    virtual void OnTryingOpenAI() = 0;
    // The set-up cannot go on: `errorText` is the error to raise first (null: none), then
    // `message` is the failure.
    virtual void OnFailedOpenAI(const char16_t* message, const char16_t* errorText) = 0;
    // The first "session.created" of an accepted answer.
    virtual void OnSessionCreatedOpenAI() = 0;
    virtual void OnSessionUpdatedOpenAI() = 0;
    virtual void OnSpeechStartedOpenAI() = 0;
    virtual void OnSpeechStoppedOpenAI() = 0;
    virtual void OnOutputTranscriptOpenAI(const char16_t* transcript) = 0;
    virtual void OnInputTranscriptOpenAI(const char16_t* transcript) = 0;
    // -1 for a count the service did not give.
    virtual void OnUsageOpenAI(int32_t total, int32_t input, int32_t output) = 0;
    virtual void OnOutputAudioStartedOpenAI() = 0;
    virtual void OnOutputAudioStoppedOpenAI() = 0;
    virtual void OnStatusOpenAI(int32_t id, const char* text) = 0;
    virtual void OnErrorOpenAI(const char16_t* message) = 0;

  protected:
    ~CKezLibOpenWebRTC() = default;
};

// The event reader and writers, as the transport's owner.
class CKezWebOpenAI : public KezWebRTC::IKezOwnerWebRTC {
  public:
    virtual ~CKezWebOpenAI() = default;

    // One received text: parsed and turned into at most one event or one error.
    void ReadEventText(const char16_t* text, int length);

    // Each accepted answer yields at most one session-created event.
    void ClearSessionCreated() { sessionCreated_ = false; }
    bool IsSessionCreated() const { return sessionCreated_; }

    // "Event WebRTC: Msg: <message>, Type: , Code: <code>, Param: <param>".
    static std::u16string ErrorText(std::u16string_view code, std::u16string_view message,
                                    std::u16string_view param);
    // The error text of a complaint of the protocol's own: the tag as the code.
    static std::u16string ComplaintText(std::u16string_view message, std::u16string_view param) {
        return ErrorText(u"KezVoIP_WebRTC", message, param);
    }

    // ---- the events sent (compact JSON, UTF-16) ----
    static void BuildUserTextEvent(const char16_t* text, CSysStringW& out);
    static void BuildFunctionOutputEvent(const char* callId, const char16_t* output, CSysStringW& out);
    static constexpr const char16_t* kResponseCreate = u"{\"type\":\"response.create\"}";

  protected:
    // The protocol's events, in the reader's terms.
    virtual void OnFunctionCallEvent(const char* name, const char* callId, const CSysStringListW& names,
                                     const CSysStringListW& values) = 0;
    virtual void OnSessionCreatedEvent() = 0;
    virtual void OnSessionUpdatedEvent() = 0;
    virtual void OnSpeechStartedEvent() = 0;
    virtual void OnSpeechStoppedEvent() = 0;
    virtual void OnUsageEvent(int32_t total, int32_t input, int32_t output) = 0;
    virtual void OnOutputTranscriptEvent(const char16_t* transcript) = 0;
    virtual void OnInputTranscriptEvent(const char16_t* transcript) = 0;
    virtual void OnOutputAudioStartedEvent() = 0;
    virtual void OnOutputAudioStoppedEvent() = 0;
    // The finished error text.
    virtual void OnErrorEvent(const char16_t* message) = 0;

    void OnChannelTextWebRTC(const char16_t* text, int length) override { ReadEventText(text, length); }

  private:
    bool sessionCreated_ = false;
};

// One peer's protocol object: it owns the peer's transport and hands every event to the
// peer's callbacks.
class CKezMainOpenAI final : public CKezWebOpenAI {
  public:
    // The transport's socket joins the calling thread's shift group: build it where the
    // peer is built.
    explicit CKezMainOpenAI(CKezLibOpenWebRTC* peer);
    // Resets the transport (106 when it was communicating and reporting is on).
    ~CKezMainOpenAI() override;
    CKezMainOpenAI(const CKezMainOpenAI&) = delete;
    CKezMainOpenAI& operator=(const CKezMainOpenAI&) = delete;

    KezWebRTC::CKezMainWebRTC& Transport() { return transport_; }

    void ReportTrying() { peer_->OnTryingOpenAI(); }
    // A set-up that cannot go on: the complaint of `message` (UTF-8) with `param` as the
    // error, then `message` as the failure.
    void RaiseSetupFailure(const char* message, const char* param);

    // Sends; false when the channel is not open or the send failed. A user text and a
    // function's output are followed by "response.create" only when they went out; the
    // result is then the second send's.
    bool SendSessionUpdate(const CSysStringA& utf8Event);
    bool SendUserText(const char16_t* text);
    bool SendFunctionOutput(const char* callId, const char16_t* output);

  private:
    bool SendText(const CSysStringW& text);
    bool SendThenRespond(const CSysStringW& text);

    void OnAudioPacketWebRTC(const uint8_t* packet, int length) override;
    void OnStatusWebRTC(int32_t id, const char* text) override;
    void OnSetupFailedWebRTC(const char* reason) override;

    void OnFunctionCallEvent(const char* name, const char* callId, const CSysStringListW& names,
                             const CSysStringListW& values) override;
    void OnSessionCreatedEvent() override { peer_->OnSessionCreatedOpenAI(); }
    void OnSessionUpdatedEvent() override { peer_->OnSessionUpdatedOpenAI(); }
    void OnSpeechStartedEvent() override { peer_->OnSpeechStartedOpenAI(); }
    void OnSpeechStoppedEvent() override { peer_->OnSpeechStoppedOpenAI(); }
    void OnUsageEvent(int32_t total, int32_t input, int32_t output) override {
        peer_->OnUsageOpenAI(total, input, output);
    }
    void OnOutputTranscriptEvent(const char16_t* t) override { peer_->OnOutputTranscriptOpenAI(t); }
    void OnInputTranscriptEvent(const char16_t* t) override { peer_->OnInputTranscriptOpenAI(t); }
    void OnOutputAudioStartedEvent() override { peer_->OnOutputAudioStartedOpenAI(); }
    void OnOutputAudioStoppedEvent() override { peer_->OnOutputAudioStoppedOpenAI(); }
    void OnErrorEvent(const char16_t* message) override { peer_->OnErrorOpenAI(message); }

    CKezLibOpenWebRTC* peer_;
    KezWebRTC::CKezMainWebRTC transport_;
};

}  // namespace KezOpenWebRTC
