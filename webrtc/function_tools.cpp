/*
 * Keeps a session's tools in a hash table that owns them through raw pointers, and shows them to
 * visitors. The base registry adds, finds, removes and walks tools without knowing what kind they
 * are. CKezFuncTools builds on it by attaching a kind record to each tool it adds, and acts as its
 * own visitor when it removes tools by kind. A tool has to exist before its parameters are added,
 * and a parameter before its enum values.
 */
#include "webrtc/function_tools.h"

#include "webrtc/vector_search.h"

namespace KezOpenHtml {

namespace {

CSysStringA UpperKey(const char* name) {
    CSysStringA key(name);
    key.MakeUpper();
    return key;
}

}  // namespace

CKezFuncToolsOpenAI::CKezFuncToolsOpenAI() : table_(kBucketCount) {}

CKezFuncToolsOpenAI::~CKezFuncToolsOpenAI() {
    // The table holds bare pointers, so each tool is deleted here as its entry goes.
    table_.RemoveAllWith([](CFuncToolOpenAI*& tool) { delete tool; });
}

bool CKezFuncToolsOpenAI::AddTool(const char* name, const char16_t* description,
                                  std::unique_ptr<CKezFuncToolsNodeOpenAI> kind) {
    if (IsEmptyText(name) || IsEmptyWideText(description)) return false;
    // Only the key is folded: "getWeather" is filed under "GETWEATHER", while the tool keeps the
    // host's spelling for walks.
    const CSysStringA key = UpperKey(name);
    if (table_.Find(key.GetText())) return false;
    auto tool = std::make_unique<CFuncToolOpenAI>();
    tool->name = name;
    tool->description.AssignWideText(description);
    tool->kind = std::move(kind);
    // The unique_ptr still owns the tool during the insert, so a refused insert frees it. It is
    // released only once the table has taken the pointer.
    if (!table_.Insert(key, tool.get())) return false;
    tool.release();
    return true;
}

void CKezFuncToolsOpenAI::RemoveTool(const char* name) {
    if (IsEmptyText(name)) return;
    CFuncToolOpenAI* tool = nullptr;
    // The entry leaves the table before the tool is deleted, so no lookup can reach freed memory.
    // Deleting the tool also destroys its parameters and its kind record.
    if (table_.Remove(UpperKey(name).GetText(), &tool)) delete tool;
}

bool CKezFuncToolsOpenAI::AddParam(const char* toolName, const char* paramName, const char* type,
                                   const char16_t* description) {
    if (IsEmptyText(toolName) || IsEmptyText(paramName) || IsEmptyText(type) || IsEmptyWideText(description))
        return false;
    CFuncToolOpenAI* tool = FindTool(toolName);
    if (!tool) return false;
    // This comparison is exact, unlike the tool lookup above: "City" and "city" are two different
    // parameters.
    for (const auto& p : tool->params)
        if (p->name.Equals(paramName)) return false;
    auto param = std::make_unique<CFuncParamOpenAI>();
    param->name = paramName;
    param->type = type;
    param->description.AssignWideText(description);
    tool->params.push_back(std::move(param));
    return true;
}

bool CKezFuncToolsOpenAI::AddParamEnum(const char* toolName, const char* paramName, const char16_t* value) {
    if (IsEmptyText(toolName) || IsEmptyText(paramName) || IsEmptyWideText(value)) return false;
    CFuncToolOpenAI* tool = FindTool(toolName);
    if (!tool) return false;
    for (const auto& p : tool->params) {
        if (p->name.Equals(paramName)) {
            p->enumValues.AddTail(value);
            return true;
        }
    }
    return false;
}

// The pointer returned still belongs to the registry and is good only until that tool is removed.
CFuncToolOpenAI* CKezFuncToolsOpenAI::FindTool(const char* name) const {
    if (IsEmptyText(name)) return nullptr;
    CFuncToolOpenAI* const* tool = table_.Find(UpperKey(name).GetText());
    return tool ? *tool : nullptr;
}

void CKezFuncToolsOpenAI::WalkTools(IKezTrvsFuncToolOpenAI& visitor) const {
    Walk(visitor, true);
}

void CKezFuncToolsOpenAI::WalkToolsOnly(IKezTrvsFuncToolOpenAI& visitor) const {
    Walk(visitor, false);
}

// Shared body of both public walks. The visitor is lent pointers into the tool's own strings, so
// it must copy what it wants to keep longer than the tool.
void CKezFuncToolsOpenAI::Walk(IKezTrvsFuncToolOpenAI& visitor, bool withParams) const {
    auto cursor = table_.GetStartPosition();
    bool firstTool = true;
    // The cursor is already past the entry it returned, so a visitor may remove the
    // tool it is shown.
    while (auto* node = table_.GetNext(cursor)) {
        const CFuncToolOpenAI& tool = *node->value;
        const char* name = tool.name.GetText();
        const char16_t* description = tool.description.GetText();
        visitor.OnToolKind(firstTool, name, description, tool.kind.get());
        visitor.OnTool(firstTool, name, description);
        firstTool = false;
        if (!withParams) continue;
        bool firstParam = true;
        for (const auto& p : tool.params) {
            visitor.OnToolParam(firstParam, p->name.GetText(), p->type.GetText(), p->description.GetText());
            firstParam = false;
            // Restarts for each parameter, as firstParam does for each tool. Parameter p with
            // values a and b, followed by q, is reported as p true, a true, b false, q false.
            bool firstValue = true;
            for (auto* v = p->enumValues.GetHead(); v; v = v->next) {
                visitor.OnToolEnum(firstValue, v->text.GetText());
                firstValue = false;
            }
        }
    }
}

}  // namespace KezOpenHtml

namespace KezServerOpenAI {

CKezFuncToolsNode::CKezFuncToolsNode(int32_t kind) : kind(kind) {}

CKezFuncToolsNode::~CKezFuncToolsNode() = default;

bool CKezFuncTools::AddFunctionOpenAI(const char* name, const char16_t* description) {
    return AddTool(name, description, std::make_unique<CKezFuncToolsNode>(kToolKindFunction));
}

bool CKezFuncTools::AddVectorStoreSearchOpenAI(const char* name, const char16_t* description,
                                               const char* vectorStoreId, const char16_t* filters,
                                               int32_t maxResults) {
    auto kind = std::make_unique<CKezFuncToolsNode>(kToolKindVectorSearch);
    // Keeps access to the record after ownership moves into the tool. If AddTool fails the record
    // is already freed, so the return must come before the pointer is used.
    CKezFuncToolsNode* search = kind.get();
    if (!AddTool(name, description, std::move(kind))) return false;
    search->vectorStoreId = vectorStoreId;
    search->filters.AssignWideText(filters);
    search->maxResults = maxResults;
    // The result can be ignored: the tool was just added without parameters and none of the texts
    // is empty, so there is no duplicate to refuse.
    AddParam(name, "query", "string", u"Search query (required).");
    return true;
}

void CKezFuncTools::RemoveToolsOfKind(int32_t kind) {
    // The filter and the list carry state between this method and OnToolKind, which the walk calls
    // back. Names are gathered first and removed afterwards, so the table does not change during
    // the walk. The list is emptied beforehand so that no older name is removed, and again at the
    // end.
    kindFilter_ = kind;
    StringListRemoveAll(collected_);
    WalkToolsOnly(*this);
    for (auto* n = collected_.GetHead(); n; n = n->next) RemoveTool(n->text.GetText());
    StringListRemoveAll(collected_);
}

void CKezFuncTools::OnToolKind(bool, const char* name, const char16_t*,
                               KezOpenHtml::CKezFuncToolsNodeOpenAI* kind) {
    // The cast gives null for a tool with no kind record or with one of another class, and such
    // tools are kept.
    auto* node = dynamic_cast<CKezFuncToolsNode*>(kind);
    if (node && node->kind == kindFilter_) collected_.AddTail(name);
}

}  // namespace KezServerOpenAI
