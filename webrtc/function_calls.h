#pragma once
// What the engine thread does with a function call of the model, once the peer's media
// thread has handed it over: a function tool's call goes to the host with its arguments
// in the order the host declared them; a vector-store search tool's call runs the search
// here, and its results go back to the model as the call's output.

#include <cstdint>

#include "runtime/string_list.h"
#include "webrtc/peer_pool.h"
#include "webrtc/vector_search.h"

namespace KezServerOpenAI {

// The host's view of a call's arguments: the tool's declared parameter names in their
// order, each with the value of the first received name equal to it ignoring case (an
// empty text when there is none); received names that were not declared are left out.
void LayOutArgumentsOpenAI(const KezOpenHtml::CFuncToolOpenAI& tool, const CSysStringListW& receivedNames,
                           const CSysStringListW& receivedValues, CSysStringListW& names,
                           CSysStringListW& values);

// A peer's search events as the host and the model get them: trying is record 111; a
// success is record 112 and the content sent to the model as the call's output; a failure
// is record 113 and then record 108, and no output.
class CKezPeerSearchEventsOpenAI final : public IKezVectorSearchHtml {
  public:
    explicit CKezPeerSearchEventsOpenAI(CPeerRecordOpenAI& peer) : peer_(peer) {}
    void OnSearchTrying(const char* searchName) override;
    void OnSearchSucceeded(const char* searchName, const char* callId, const char16_t* content) override;
    void OnSearchFailed(const char* searchName, const char16_t* message) override;

  private:
    CPeerRecordOpenAI& peer_;
};

// Handles one call on the engine thread. An empty or unknown name does nothing. A function
// tool posts record 101 (the name as received, the call id, the laid-out arguments). A
// search tool takes the first received value as its query (empty when there is none),
// posts record 110 (name, query) and starts the search with the peer's API key; its events
// go to `searchEvents`.
void HandleFunctionCallOpenAI(CPeerRecordOpenAI& peer, IKezVectorSearchHtml& searchEvents, const char* name,
                              const char* callId, const CSysStringListW& receivedNames,
                              const CSysStringListW& receivedValues);

}  // namespace KezServerOpenAI
