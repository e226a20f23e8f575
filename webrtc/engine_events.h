#pragma once
// AI-side events on their way to the host. What the AI side reports happens on the
// engine thread or on a WebRTC media thread; the host must see it on its own thread.
// Each report becomes one event record, posted (never waited for) to the engine's event
// window on the host's thread, where the record dispatcher hands it to the hub's
// interface and deletes it. Records posted from one thread arrive in their order.

#include <cstdint>

#include "runtime/event_window.h"
#include "runtime/item_pool.h"
#include "runtime/kez_string.h"
#include "runtime/string_list.h"

namespace KezServerOpenAI {

// The hub's side: what the host is told. Every pointer is valid only during the call;
// narrow texts are UTF-8, the others UTF-16.
class CKezServerLibOpenAI {
  public:
    virtual ~CKezServerLibOpenAI() = default;
    // Parameter names and values: arrays of texts ending with a null entry.
    virtual void OnFunctionCallOpenAI(uint64_t /*sessionId*/, const char* /*funcName*/,
                                      const char* /*callId*/, const char16_t* const* /*paramNames*/,
                                      const char16_t* const* /*paramValues*/) {}
    virtual void OnSessionConnectingOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnSessionTryingOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnSessionFailedOpenAI(uint64_t /*sessionId*/, const char16_t* /*msg*/) {}
    virtual void OnSessionConnectedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnAudioInputStartedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnAudioInputStoppedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnAudioOutputStartedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnAudioOutputStoppedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnSessionUpdatedOpenAI(uint64_t /*sessionId*/) {}
    virtual void OnAudioOutputTranscriptOpenAI(uint64_t /*sessionId*/, const char16_t* /*transcript*/) {}
    virtual void OnAudioInputTranscriptOpenAI(uint64_t /*sessionId*/, const char16_t* /*transcript*/) {}
    // -1 for a count the service did not give.
    virtual void OnResponseDoneUsageOpenAI(uint64_t /*sessionId*/, int32_t /*totalTokens*/,
                                           int32_t /*inputTokens*/, int32_t /*outputTokens*/) {}
    virtual void OnVectorSearchStartedOpenAI(uint64_t /*sessionId*/, const char* /*searchName*/,
                                             const char16_t* /*query*/) {}
    virtual void OnVectorSearchTryingOpenAI(uint64_t /*sessionId*/, const char* /*searchName*/) {}
    virtual void OnVectorSearchSuccessOpenAI(uint64_t /*sessionId*/, const char* /*searchName*/,
                                             const char16_t* /*content*/) {}
    virtual void OnVectorSearchFailedOpenAI(uint64_t /*sessionId*/, const char* /*searchName*/,
                                            const char16_t* /*msg*/) {}
    virtual void OnStatusOpenAI(uint64_t /*sessionId*/, int32_t /*statusId*/, const char* /*status*/) {}
    virtual void OnErrorOpenAI(uint64_t /*sessionId*/, const char16_t* /*msg*/) {}
};

// Record codes.
enum : int32_t {
    kEventFunctionCall = 101,
    kEventConnecting = 102,
    kEventTrying = 103,
    kEventFailed = 104,
    kEventConnected = 105,
    kEventSessionUpdated = 106,
    kEventStatus = 107,
    kEventError = 108,
    kEventUsage = 109,
    kEventSearchStarted = 110,
    kEventSearchTrying = 111,
    kEventSearchSuccess = 112,
    kEventSearchFailed = 113,
    kEventOutputTranscript = 114,
    kEventInputTranscript = 115,
    kEventAudioInput = 116,   // started flag: 1 started, 0 stopped
    kEventAudioOutput = 117,  // the same
};

// One report. A new record has its session id and nothing else; each code uses the
// fields listed with it above the posting helpers below.
struct CKezEventRecordOpenAI {
    explicit CKezEventRecordOpenAI(uint64_t id) : sessionId(id) {}

    uint64_t sessionId;
    CSysStringA name;  // function or search name
    CSysStringA callId;
    CSysStringListW paramNames;
    CSysStringListW paramValues;
    int32_t started = 0;
    CSysStringW transcript;
    int32_t statusId = 0;
    CSysStringA statusText;
    CSysStringW message;  // failure or error text, search query or content
    int32_t totalTokens = 0;
    int32_t inputTokens = 0;
    int32_t outputTokens = 0;

    // Made on one thread and freed on the host's, many times a second: recycled blocks.
    static constexpr std::size_t kBlockSize = 128;
    static void* operator new(std::size_t) { return KezRuntime::CKezBlockPool<kBlockSize>::Allocate(); }
    static void operator delete(void* p) { KezRuntime::CKezBlockPool<kBlockSize>::Free(p); }
};

// The engine's event window and record dispatcher. The engine object is one; the last
// one built is the process-wide poster every report goes through.
class CKezServerRunnableOpenAI : public KezSystemWebRTC::CKezRunnableEventUILib {
  public:
    explicit CKezServerRunnableOpenAI(CKezServerLibOpenAI* lib);
    ~CKezServerRunnableOpenAI() override;

    // On the window's thread: hands the record to the hub by its code (an unknown code
    // calls nothing), then deletes it.
    void OnEvent(int32_t code, void* record, uint64_t value) override;

  protected:
    // One operation per report; by default each calls the hub's interface.
    virtual void OnFunctionCallEvent(const CKezEventRecordOpenAI& r);
    virtual void OnConnectingEvent(uint64_t id) { lib_->OnSessionConnectingOpenAI(id); }
    virtual void OnTryingEvent(uint64_t id) { lib_->OnSessionTryingOpenAI(id); }
    virtual void OnFailedEvent(uint64_t id, const char16_t* msg) { lib_->OnSessionFailedOpenAI(id, msg); }
    virtual void OnConnectedEvent(uint64_t id) { lib_->OnSessionConnectedOpenAI(id); }
    virtual void OnSessionUpdatedEvent(uint64_t id) { lib_->OnSessionUpdatedOpenAI(id); }
    virtual void OnOutputTranscriptEvent(uint64_t id, const char16_t* text) {
        lib_->OnAudioOutputTranscriptOpenAI(id, text);
    }
    virtual void OnInputTranscriptEvent(uint64_t id, const char16_t* text) {
        lib_->OnAudioInputTranscriptOpenAI(id, text);
    }
    virtual void OnAudioInputEvent(uint64_t id, int32_t started);
    virtual void OnAudioOutputEvent(uint64_t id, int32_t started);
    virtual void OnUsageEvent(uint64_t id, int32_t total, int32_t input, int32_t output) {
        lib_->OnResponseDoneUsageOpenAI(id, total, input, output);
    }
    virtual void OnStatusEvent(uint64_t id, int32_t statusId, const char* text) {
        lib_->OnStatusOpenAI(id, statusId, text);
    }
    virtual void OnErrorEvent(uint64_t id, const char16_t* msg) { lib_->OnErrorOpenAI(id, msg); }
    virtual void OnSearchStartedEvent(uint64_t id, const char* name, const char16_t* query) {
        lib_->OnVectorSearchStartedOpenAI(id, name, query);
    }
    virtual void OnSearchTryingEvent(uint64_t id, const char* name) {
        lib_->OnVectorSearchTryingOpenAI(id, name);
    }
    virtual void OnSearchSuccessEvent(uint64_t id, const char* name, const char16_t* content) {
        lib_->OnVectorSearchSuccessOpenAI(id, name, content);
    }
    virtual void OnSearchFailedEvent(uint64_t id, const char* name, const char16_t* msg) {
        lib_->OnVectorSearchFailedOpenAI(id, name, msg);
    }

    CKezServerLibOpenAI* lib_;
};

// ---- posting (any thread) ----

// Posts `record` under `code` to the engine's event window. Without a window (or an
// engine) the record is deleted at once and the report is lost; false then.
bool PostEventRecordOpenAI(int32_t code, CKezEventRecordOpenAI* record);

// 102 connecting, 103 trying, 105 connected, 106 session updated.
bool PostSessionEventOpenAI(int32_t code, uint64_t sessionId);
// 104 failed, 108 error: the message.
bool PostMessageEventOpenAI(int32_t code, uint64_t sessionId, const char16_t* message);
// 114, 115: the transcript.
bool PostTranscriptEventOpenAI(int32_t code, uint64_t sessionId, const char16_t* transcript);
// 116, 117: the started flag.
bool PostFlagEventOpenAI(int32_t code, uint64_t sessionId, bool started);
// 107: status id and text.
bool PostStatusEventOpenAI(uint64_t sessionId, int32_t statusId, const char* text);
// 109: the three token counts.
bool PostUsageEventOpenAI(uint64_t sessionId, int32_t total, int32_t input, int32_t output);
// 110 (name, query), 111 (name), 112 (name, content), 113 (name, message).
bool PostSearchEventOpenAI(int32_t code, uint64_t sessionId, const char* name, const char16_t* message);
// 101: the function's name, the call id and copies of the arguments.
bool PostFunctionCallEventOpenAI(uint64_t sessionId, const char* name, const char* callId,
                                 const CSysStringListW& paramNames, const CSysStringListW& paramValues);
// A set-up failure: 104, then 108 with the same message.
void PostSessionFailureOpenAI(uint64_t sessionId, const char16_t* message);
// A failed search: 113, then 108 with the same message.
void PostSearchFailureOpenAI(uint64_t sessionId, const char* name, const char16_t* message);

}  // namespace KezServerOpenAI
