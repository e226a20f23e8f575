#pragma once
// The tools an AI session offers its model: function tools, whose calls go to the host,
// and vector-store searches, which the server runs itself. Each session has its own
// registry, touched only on the engine thread.
//
// Tools are kept in a 16-bucket table keyed by the ASCII upper-cased name (names compare
// without regard to case); a new tool goes to the head of its bucket. Walks visit the
// buckets from 0 upward and each chain from its head, so within a bucket the newest tool
// comes first. Parameters and enum values keep the order they were added in.

#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/kez_hash.h"
#include "runtime/kez_string.h"
#include "runtime/string_list.h"

namespace KezOpenHtml {

// What a tool is (a function or a search), owned by the tool.
class CKezFuncToolsNodeOpenAI {
  public:
    virtual ~CKezFuncToolsNodeOpenAI() = default;
};

// A walk over a registry. For each tool: OnToolKind, then OnTool; then OnToolParam for
// each of its parameters, each followed by OnToolEnum for each of that parameter's
// values. `first` marks the first tool, the first parameter of a tool and the first
// value of a parameter.
class IKezTrvsFuncToolOpenAI {
  public:
    virtual ~IKezTrvsFuncToolOpenAI() = default;
    virtual void OnTool(bool /*first*/, const char* /*name*/, const char16_t* /*description*/) {}
    virtual void OnToolKind(bool /*first*/, const char* /*name*/, const char16_t* /*description*/,
                            CKezFuncToolsNodeOpenAI* /*kind*/) {}
    virtual void OnToolParam(bool /*first*/, const char* /*name*/, const char* /*type*/,
                             const char16_t* /*description*/) {}
    virtual void OnToolEnum(bool /*first*/, const char16_t* /*value*/) {}
};

struct CFuncParamOpenAI {
    CSysStringA name;
    CSysStringA type;
    CSysStringW description;
    CSysStringListW enumValues;  // in the order added; repeats allowed
};

struct CFuncToolOpenAI {
    CSysStringA name;  // as the host wrote it
    CSysStringW description;
    std::unique_ptr<CKezFuncToolsNodeOpenAI> kind;
    std::vector<std::unique_ptr<CFuncParamOpenAI>> params;  // in the order added
};

// The table of one session's tools.
class CKezFuncToolsOpenAI {
  public:
    static constexpr uint32_t kBucketCount = 16;

    CKezFuncToolsOpenAI();
    virtual ~CKezFuncToolsOpenAI();
    CKezFuncToolsOpenAI(const CKezFuncToolsOpenAI&) = delete;
    CKezFuncToolsOpenAI& operator=(const CKezFuncToolsOpenAI&) = delete;

    // False (and `kind` freed) when the name or the description is empty or a tool of
    // that name exists in any letter case.
    bool AddTool(const char* name, const char16_t* description,
                 std::unique_ptr<CKezFuncToolsNodeOpenAI> kind);
    // Removes the tool of that name in any letter case, whatever its kind.
    void RemoveTool(const char* name);
    // False when a text is empty, the tool is missing or it has a parameter of exactly
    // that name (parameter names keep their case).
    bool AddParam(const char* toolName, const char* paramName, const char* type, const char16_t* description);
    // False when a text is empty or the tool or the parameter (exact name) is missing.
    bool AddParamEnum(const char* toolName, const char* paramName, const char16_t* value);
    CFuncToolOpenAI* FindTool(const char* name) const;
    uint32_t GetToolCount() const { return table_.GetCount(); }

    // Every tool with its parameters and values.
    void WalkTools(IKezTrvsFuncToolOpenAI& visitor) const;
    // Tools only (OnToolKind, then OnTool).
    void WalkToolsOnly(IKezTrvsFuncToolOpenAI& visitor) const;

  private:
    void Walk(IKezTrvsFuncToolOpenAI& visitor, bool withParams) const;

    mutable CKezHash<CSysStringA, CFuncToolOpenAI*> table_;
};

}  // namespace KezOpenHtml

namespace KezServerOpenAI {

class CKezVectorSearchHtml;

inline constexpr int32_t kToolKindFunction = 101;
inline constexpr int32_t kToolKindVectorSearch = 102;

// The kind of a tool, with what a vector-store search needs to run.
class CKezFuncToolsNode : public KezOpenHtml::CKezFuncToolsNodeOpenAI {
  public:
    explicit CKezFuncToolsNode(int32_t kind);
    // A search still in flight goes with its tool: its call gets no output.
    ~CKezFuncToolsNode() override;
    int32_t kind;
    CSysStringA vectorStoreId;
    CSysStringW filters;     // the host's filter object, sent verbatim
    int32_t maxResults = 0;  // stored unchanged; 0 for a function tool
    // The searches of a vector-store search tool, made by its first call (engine thread).
    std::unique_ptr<CKezVectorSearchHtml> search;
};

// One session's registry.
class CKezFuncTools : public KezOpenHtml::IKezTrvsFuncToolOpenAI, public KezOpenHtml::CKezFuncToolsOpenAI {
  public:
    bool AddFunctionOpenAI(const char* name, const char16_t* description);
    // A search is described to the model as a function with the one required string
    // parameter "query". An empty vector store id is accepted.
    bool AddVectorStoreSearchOpenAI(const char* name, const char16_t* description, const char* vectorStoreId,
                                    const char16_t* filters, int32_t maxResults);
    // Removes every tool of kind 101 or 102 and keeps the others.
    void RemoveToolsOfKind(int32_t kind);

    // The tool's kind record, or null for a tool added through the plain table.
    static CKezFuncToolsNode* KindOf(const KezOpenHtml::CFuncToolOpenAI& tool) {
        return dynamic_cast<CKezFuncToolsNode*>(tool.kind.get());
    }

  private:
    void OnToolKind(bool first, const char* name, const char16_t* description,
                    KezOpenHtml::CKezFuncToolsNodeOpenAI* kind) override;

    int32_t kindFilter_ = 0;
    CSysStringList collected_;
};

}  // namespace KezServerOpenAI
