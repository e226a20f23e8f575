/*
 * Routes a call made by the model either to the host or to a search run by the server.
 * HandleFunctionCallOpenAI looks the name up in the peer's tool registry and branches on the kind
 * of tool it finds. A function call ends here with one posted event, after its arguments are put
 * in declared order. A search goes on after the handler returns: its outcome comes back through
 * CKezPeerSearchEventsOpenAI, which reports to the host and hands a success to the peer.
 */
#include "webrtc/function_calls.h"

#include "webrtc/engine_events.h"

namespace KezServerOpenAI {

namespace {

// Parameter names are ASCII identifiers; letters compare without regard to case.
bool NameEqualsNoCase(const char* declared, const char16_t* received) {
    // An empty or null name on either side matches nothing, not even another empty one.
    if (!declared || !*declared || !received || !*received) return false;
    for (; *declared && *received; ++declared, ++received) {
        char16_t a = static_cast<unsigned char>(*declared);
        char16_t b = *received;
        if (a >= u'A' && a <= u'Z') a = static_cast<char16_t>(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z') b = static_cast<char16_t>(b - u'A' + u'a');
        if (a != b) return false;
    }
    // Both texts must end together: "city" against "cityName" leaves the loop with "Name" unread
    // and is no match.
    return *declared == 0 && *received == 0;
}

}  // namespace

void LayOutArgumentsOpenAI(const KezOpenHtml::CFuncToolOpenAI& tool, const CSysStringListW& receivedNames,
                           const CSysStringListW& receivedValues, CSysStringListW& names,
                           CSysStringListW& values) {
    for (const auto& param : tool.params) {
        const char16_t* value = u"";
        // Names and values are parallel lists, so this node advances in step with the name loop.
        // If the values run out first it turns null and the argument stays empty. Declared (city,
        // unit) with received (Unit=C, CITY=Rome) gives the values (Rome, C).
        const CSysStringListW::Node* valueNode = receivedValues.GetHead();
        for (const CSysStringListW::Node* n = receivedNames.GetHead(); n; n = n->next) {
            if (NameEqualsNoCase(param->name.GetText(), n->text.GetText())) {
                if (valueNode) value = valueNode->text.GetText();
                break;
            }
            if (valueNode) valueNode = valueNode->next;
        }
        const CSysStringW name(param->name.GetText());
        names.AddTail(name.GetText());
        values.AddTail(value);
    }
}

void CKezPeerSearchEventsOpenAI::OnSearchTrying(const char* searchName) {
    PostSearchEventOpenAI(kEventSearchTrying, peer_.SessionId(), searchName, nullptr);
}

void CKezPeerSearchEventsOpenAI::OnSearchSucceeded(const char* searchName, const char* callId,
                                                   const char16_t* content) {
    PostSearchEventOpenAI(kEventSearchSuccess, peer_.SessionId(), searchName, content);
    peer_.SendFunctionResult(callId, content);
}

void CKezPeerSearchEventsOpenAI::OnSearchFailed(const char* searchName, const char16_t* message) {
    PostSearchFailureOpenAI(peer_.SessionId(), searchName, message);
}

void HandleFunctionCallOpenAI(CPeerRecordOpenAI& peer, IKezVectorSearchHtml& searchEvents, const char* name,
                              const char* callId, const CSysStringListW& receivedNames,
                              const CSysStringListW& receivedValues) {
    KezOpenHtml::CFuncToolOpenAI* tool = peer.Tools().FindTool(name);
    CKezFuncToolsNode* kind = tool ? CKezFuncTools::KindOf(*tool) : nullptr;
    if (!kind) return;
    if (kind->kind == kToolKindFunction) {
        CSysStringListW names;
        CSysStringListW values;
        LayOutArgumentsOpenAI(*tool, receivedNames, receivedValues, names, values);
        PostFunctionCallEventOpenAI(peer.SessionId(), name, callId, names, values);
        return;
    }
    if (kind->kind != kToolKindVectorSearch) return;
    // Only the position counts: the received parameter name is not compared with "query".
    const char16_t* query = receivedValues.GetHead() ? receivedValues.GetHead()->text.GetText() : u"";
    PostSearchEventOpenAI(kEventSearchStarted, peer.SessionId(), name, query);
    // Made on the first call and kept in the tool's kind record, so later calls of the same tool
    // reuse it.
    if (!kind->search) kind->search = std::make_unique<CKezVectorSearchHtml>();
    kind->search->StartSearch(&searchEvents, peer.apiKey.GetText(), name, callId, query, *kind);
}

}  // namespace KezServerOpenAI
