#pragma once
// Vector-store searches the server runs itself when the model calls a search tool: a POST
// of the query to the vector-store search API, whose results page becomes one text that
// goes back to the model as the call's output. Each search tool has one REST request; a
// newer search on a tool retires the older one, whose call then gets no output.

#include <cstdint>
#include <memory>
#include <string>

#include "runtime/kez_string.h"
#include "webrtc/openai_rest.h"

namespace KezServerOpenAI {

class CKezFuncToolsNode;

// The peer's side of its searches (engine thread).
class IKezVectorSearchHtml {
  public:
    virtual ~IKezVectorSearchHtml() = default;
    virtual void OnSearchTrying(const char* searchName) = 0;
    // The output to give the model for `callId`.
    virtual void OnSearchSucceeded(const char* searchName, const char* callId, const char16_t* content) = 0;
    // "Vector Response Failed: Msg: ..., Type: ..., Code: ..., Param: ..."; no output.
    virtual void OnSearchFailed(const char* searchName, const char16_t* message) = 0;
};

// What travels with a search request.
class CKezVectorSearchHtmlNode : public KezSystemWebRTC::CKezHtmlNode {
  public:
    CSysStringA searchName;  // as the model called it
    CSysStringA callId;
};

}  // namespace KezServerOpenAI

namespace KezOpenHtml {

// The search request's events, in UTF-16.
class CKezVectorSearchLibHtml {
  public:
    virtual ~CKezVectorSearchLibHtml() = default;
    virtual void OnSearchSent(KezSystemWebRTC::CKezHtmlNode* context) = 0;
    virtual void OnSearchContent(const char16_t* content, KezSystemWebRTC::CKezHtmlNode* context) = 0;
    virtual void OnSearchFailed(const char16_t* message, KezSystemWebRTC::CKezHtmlNode* context) = 0;
    // Run after each of the three.
    virtual void OnSearchSentDone(KezSystemWebRTC::CKezHtmlNode* /*context*/) {}
    virtual void OnSearchContentDone(KezSystemWebRTC::CKezHtmlNode* /*context*/) {}
    virtual void OnSearchFailedDone(KezSystemWebRTC::CKezHtmlNode* /*context*/) {}
};

// The REST request of one search tool.
class CVectorSearchMainHtml final : public CKezHtmlExLib {
  public:
    explicit CVectorSearchMainHtml(CKezVectorSearchLibHtml* owner) : owner_(owner) {}

    // Retires a search still in flight, then posts this one. False (nothing further
    // reported) when a step fails.
    bool Search(const char* apiKey, const char* vectorStoreId, const char16_t* query, int32_t maxResults,
                const char16_t* filters, std::unique_ptr<KezSystemWebRTC::CKezHtmlNode> context);

  protected:
    void OnRestSent(KezSystemWebRTC::CKezHtmlNode* context) override;
    void OnRestBody(const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) override;
    void OnRestFailed(const CRestFailureOpenAI& failure, KezSystemWebRTC::CKezHtmlNode* context) override;

  private:
    CKezVectorSearchLibHtml* owner_;
};

// The search body: {"query":"...","max_num_results":N} with the query as a JSON string
// (quotation marks, backslashes and control characters escaped, and a lone surrogate as
// its \u escape), followed by ,"filters":{<filters as they stand>} when there are filters.
std::u16string BuildSearchBodyOpenAI(const char16_t* query, int32_t maxResults, const char16_t* filters);

// The text a search answer gives the model: for a "vector_store.search_results.page"
// object (any letter case), every "text" of every "content" element of every "data"
// element, in order, each followed by "\n\n" (a null text adds only that); a data
// element that is not an object ends the walk, and so, within one content array, does an
// element that is not an object with a "text". Any other body gives an empty text.
std::u16string ReadSearchContentOpenAI(const char16_t* body, std::size_t length);

}  // namespace KezOpenHtml

namespace KezServerOpenAI {

// A search tool's searches, kept in its kind record.
class CKezVectorSearchHtml final : public KezOpenHtml::CKezVectorSearchLibHtml {
  public:
    CKezVectorSearchHtml() : request_(this) {}

    // Starts a search for `callId` with `query`, the tool's store, filters and result
    // count; its events go to `events`. False when it could not be sent.
    bool StartSearch(IKezVectorSearchHtml* events, const char* apiKey, const char* searchName,
                     const char* callId, const char16_t* query, const CKezFuncToolsNode& tool);

    void OnSearchSent(KezSystemWebRTC::CKezHtmlNode* context) override;
    void OnSearchContent(const char16_t* content, KezSystemWebRTC::CKezHtmlNode* context) override;
    void OnSearchFailed(const char16_t* message, KezSystemWebRTC::CKezHtmlNode* context) override;

  private:
    KezOpenHtml::CVectorSearchMainHtml request_;
    IKezVectorSearchHtml* events_ = nullptr;
};

}  // namespace KezServerOpenAI
