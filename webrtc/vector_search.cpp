/*
 * Builds a vector store search request, posts it, and turns the answer into plain text for the
 * model. StartSearch packs the search name and call id into a context node that travels with the
 * request, and the REST layer hands the node back with its sent, body or failure event.
 * CVectorSearchMainHtml converts the event and calls its owner, which reads the names from the
 * node and reports to events_. The node ties a result to its own call, whereas events_ is shared
 * by the searches of one tool and holds the latest listener.
 */
#include "webrtc/vector_search.h"

#include "webrtc/function_tools.h"
#include "webrtc/json_document.h"

namespace KezOpenHtml {

namespace {

// Null means the character has no two-character escape; AppendJsonString then decides between a
// hex escape and a plain copy.
const char16_t* ShortEscape(char16_t c) {
    static const struct {
        char16_t c;
        const char16_t* escape;
    } kShort[] = {{u'"', u"\\\""}, {u'\\', u"\\\\"}, {u'\b', u"\\b"}, {u'\f', u"\\f"},
                  {u'\n', u"\\n"}, {u'\r', u"\\r"},  {u'\t', u"\\t"}};
    for (const auto& s : kShort)
        if (s.c == c) return s.escape;
    return nullptr;
}

void AppendJsonString(std::u16string& out, const char16_t* text) {
    static const char16_t kHex[] = u"0123456789abcdef";
    auto escape = [&out](char16_t c) {
        out += u"\\u";
        out += kHex[(c >> 12) & 0xF];
        out += kHex[(c >> 8) & 0xF];
        out += kHex[(c >> 4) & 0xF];
        out += kHex[c & 0xF];
    };
    out += u'"';
    for (const char16_t* p = text ? text : u""; *p; ++p) {
        const char16_t c = *p;
        if (const char16_t* e = ShortEscape(c)) {
            out += e;
            continue;
        }
        if (c < 0x20) {
            escape(c);
        } else if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            // A valid pair is copied whole and p moves over its second unit. Reading p[1] stays
            // within the text: after a trailing high surrogate it is the terminator, which is
            // outside DC00 to DFFF, so that surrogate is treated as a lone one.
            out += c;
            out += *++p;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            escape(c);  // a lone surrogate has no UTF-8 form; its escape is still JSON
        } else {
            out += c;
        }
    }
    out += u'"';
}

bool EqualsNoCaseAscii(const char16_t* a, std::size_t length, const char* b) {
    std::size_t i = 0;
    for (; i < length && b[i]; ++i) {
        char16_t x = a[i];
        char16_t y = static_cast<unsigned char>(b[i]);
        if (x >= u'A' && x <= u'Z') x = static_cast<char16_t>(x - u'A' + u'a');
        if (y >= u'A' && y <= u'Z') y = static_cast<char16_t>(y - u'A' + u'a');
        if (x != y) return false;
    }
    // Both texts have to end together; without this a mere prefix would count as equal.
    return i == length && b[i] == 0;
}

const KezJsonValue* Member(const KezJsonValue& object, const char16_t* name) {
    return JsonFindMember(object, name, std::char_traits<char16_t>::length(name));
}

}  // namespace

std::u16string BuildSearchBodyOpenAI(const char16_t* query, int32_t maxResults, const char16_t* filters) {
    std::u16string body = u"{\"query\":";
    AppendJsonString(body, query);
    body += u",\"max_num_results\":";
    const std::string number = std::to_string(maxResults);
    body.append(number.begin(), number.end());
    // The braces are added here, so filters holds just the members of the object, already valid
    // JSON. Query "a" with 5 results and no filters gives {"query":"a","max_num_results":5}.
    if (filters && *filters) {
        body += u",\"filters\":{";
        body += filters;
        body += u'}';
    }
    body += u'}';
    return body;
}

std::u16string ReadSearchContentOpenAI(const char16_t* body, std::size_t length) {
    std::u16string content;
    KezJsonDocument doc;
    // A body that cannot be used returns the same empty text as a page without results, so the
    // caller cannot tell them apart.
    if (!body || !JsonParse(doc, body, length) || !doc.IsObject()) return content;
    const KezJsonValue* object = Member(doc, u"object");
    if (!object || !object->IsString() ||
        !EqualsNoCaseAscii(object->GetString(), object->GetStringLength(),
                           "vector_store.search_results.page"))
        return content;
    const KezJsonValue* data = Member(doc, u"data");
    if (!data || !data->IsArray()) return content;
    for (rapidjson::SizeType i = 0; i < data->Size(); ++i) {
        const KezJsonValue& result = (*data)[i];
        // Text gathered so far is kept when the walk ends here. A result that is an object without
        // a content array is merely skipped.
        if (!result.IsObject()) break;
        const KezJsonValue* parts = Member(result, u"content");
        if (!parts || !parts->IsArray()) continue;
        for (rapidjson::SizeType j = 0; j < parts->Size(); ++j) {
            const KezJsonValue& part = (*parts)[j];
            const KezJsonValue* text = part.IsObject() ? Member(part, u"text") : nullptr;
            if (!text) break;
            // The separator follows even when the text is not a string, so the parts "a" and null
            // give "a" and two separators.
            if (text->IsString()) content.append(text->GetString(), text->GetStringLength());
            content += u"\n\n";
        }
    }
    return content;
}

bool CVectorSearchMainHtml::Search(const char* apiKey, const char* vectorStoreId, const char16_t* query,
                                   int32_t maxResults, const char16_t* filters,
                                   std::unique_ptr<KezSystemWebRTC::CKezHtmlNode> context) {
    CSysStringA path;
    path.Format("/vector_stores/%s/search", vectorStoreId ? vectorStoreId : "");
    // Opening retires the search still in flight on this tool.
    if (!OpenRequest(apiKey, path.GetText(), std::move(context))) return false;
    const std::u16string body = BuildSearchBodyOpenAI(query, maxResults, filters);
    // The request is already open and owns the context here, so a failure has to retire it before
    // false is returned.
    if (!m_url.AddHeader("Content-Type: application/json") || !m_url.Send(0, body.c_str())) {
        m_url.Retire();
        return false;
    }
    return true;
}

void CVectorSearchMainHtml::OnRestSent(KezSystemWebRTC::CKezHtmlNode* context) {
    owner_->OnSearchSent(context);
    owner_->OnSearchSentDone(context);
}

void CVectorSearchMainHtml::OnRestBody(const char16_t* body, KezSystemWebRTC::CKezHtmlNode* context) {
    // A null body is read with length 0 and gives empty content; the owner is still told, so the
    // call gets an output.
    const std::u16string content =
        ReadSearchContentOpenAI(body, body ? static_cast<std::size_t>(WideTextLength(body)) : 0);
    owner_->OnSearchContent(content.c_str(), context);
    owner_->OnSearchContentDone(context);
}

void CVectorSearchMainHtml::OnRestFailed(const CRestFailureOpenAI& failure,
                                         KezSystemWebRTC::CKezHtmlNode* context) {
    CSysStringW text;
    text.Format("Vector Response Failed: Msg: %s, Type: %s, Code: %s, Param: %s", failure.message.GetText(),
                failure.type.GetText(), failure.code.GetText(), failure.param.GetText());
    owner_->OnSearchFailed(text.GetText(), context);
    owner_->OnSearchFailedDone(context);
}

}  // namespace KezOpenHtml

namespace KezServerOpenAI {

bool CKezVectorSearchHtml::StartSearch(IKezVectorSearchHtml* events, const char* apiKey,
                                       const char* searchName, const char* callId, const char16_t* query,
                                       const CKezFuncToolsNode& tool) {
    // Set before the request is posted, because its events are delivered through this pointer. A
    // later StartSearch with another listener redirects them.
    events_ = events;
    auto context = std::make_unique<CKezVectorSearchHtmlNode>();
    context->searchName = searchName;
    context->callId = callId;
    return request_.Search(apiKey, tool.vectorStoreId.GetText(), query, tool.maxResults,
                           tool.filters.GetText(), std::move(context));
}

void CKezVectorSearchHtml::OnSearchSent(KezSystemWebRTC::CKezHtmlNode* context) {
    // The node comes back as its base type. One of another type casts to null and the event is
    // dropped, as it is when no listener is set.
    auto* search = dynamic_cast<CKezVectorSearchHtmlNode*>(context);
    if (search && events_) events_->OnSearchTrying(search->searchName.GetText());
}

void CKezVectorSearchHtml::OnSearchContent(const char16_t* content, KezSystemWebRTC::CKezHtmlNode* context) {
    auto* search = dynamic_cast<CKezVectorSearchHtmlNode*>(context);
    if (search && events_)
        events_->OnSearchSucceeded(search->searchName.GetText(), search->callId.GetText(), content);
}

void CKezVectorSearchHtml::OnSearchFailed(const char16_t* message, KezSystemWebRTC::CKezHtmlNode* context) {
    auto* search = dynamic_cast<CKezVectorSearchHtmlNode*>(context);
    if (search && events_) events_->OnSearchFailed(search->searchName.GetText(), message);
}

}  // namespace KezServerOpenAI
