// The tool registry: each scenario is a list of operations with their results and the
// walk the registry gives afterwards.

#include "webrtc/function_tools.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/utf_text.h"

namespace {

using KezServerOpenAI::CKezFuncTools;

// Measures first, then writes into a string of that size. The text must be well-formed and not
// null, as there is no marker for either here.
std::string U8(const char16_t* text) {
    const std::size_t n = static_cast<std::size_t>(WideTextLength(text));
    std::string out(static_cast<std::size_t>(Utf16ToUtf8(text, n)), '\0');
    Utf16ToUtf8(text, n, out.data());
    return out;
}

// The walk as text: "T" tool (kind), "P" parameter, "E" enum value; "*" marks a first.
struct Trace : KezOpenHtml::IKezTrvsFuncToolOpenAI {
    std::string text;
    void OnToolKind(bool first, const char* name, const char16_t*,
                    KezOpenHtml::CKezFuncToolsNodeOpenAI* k) override {
        // The walk hands over the general node type, while the kind sits in the registry's own
        // one. If the cast fails, the text says "T0", so a wrong node shows up as a mismatch
        // instead of a crash.
        auto* node = dynamic_cast<KezServerOpenAI::CKezFuncToolsNode*>(k);
        text += std::string(first ? "*" : "") + "T" + std::to_string(node ? node->kind : 0) + ":" + name;
    }
    void OnTool(bool, const char*, const char16_t* description) override {
        // Follows the kind text of the same tool, so a function F with description "d" reads
        // "T101:F(d)".
        text += "(" + U8(description) + ")";
    }
    // The leading space keeps parameters and values with their tool: "*T101:A(d) *P:p/string *E:x"
    // is one tool with one parameter and one value.
    void OnToolParam(bool first, const char* name, const char* type, const char16_t*) override {
        text += std::string(" ") + (first ? "*" : "") + "P:" + name + "/" + type;
    }
    void OnToolEnum(bool first, const char16_t* value) override {
        text += std::string(" ") + (first ? "*" : "") + "E:" + U8(value);
    }
    void End() { text += ";"; }
};

// Gives the whole walk as one string, so that a scenario can compare order, nesting and first
// marks at once.
std::string Walk(const CKezFuncTools& tools) {
    struct Each : Trace {
        void OnToolKind(bool first, const char* n, const char16_t* d,
                        KezOpenHtml::CKezFuncToolsNodeOpenAI* k) override {
            // A separator is written before a tool when something is already there. It therefore
            // stands between tools and not at the end, and an empty registry gives "".
            if (!text.empty()) End();
            Trace::OnToolKind(first, n, d, k);
        }
    } t;
    tools.WalkTools(t);
    return t.text;
}

using Op = std::function<bool(CKezFuncTools&)>;
// One operation and the result it must return; `what` appears in the failure message to show which
// step went wrong.
struct Step {
    const char* what;
    Op op;
    bool result;
};

// The lambda copies the pointers, not the texts. Whatever is passed in must live until the step
// has run, which holds for literals and for the names kept by Names().
Op Fn(const char* name, const char16_t* desc = u"d") {
    return [=](CKezFuncTools& t) { return t.AddFunctionOpenAI(name, desc); };
}
// Store id, filters and result limit are fixed here because the walk does not print them; the
// bucket test below checks those fields directly.
Op Search(const char* name, const char16_t* desc = u"s") {
    return [=](CKezFuncTools& t) { return t.AddVectorStoreSearchOpenAI(name, desc, "", u"", 3); };
}
Op Param(const char* tool, const char* param, const char* type = "string", const char16_t* desc = u"p") {
    return [=](CKezFuncTools& t) { return t.AddParam(tool, param, type, desc); };
}
Op Enum(const char* tool, const char* param, const char16_t* value) {
    return [=](CKezFuncTools& t) { return t.AddParamEnum(tool, param, value); };
}
// Reports true whatever happened, also for a name that is missing or empty. What was removed shows
// in the walk.
Op Remove(const char* name) {
    return [=](CKezFuncTools& t) {
        t.RemoveTool(name);
        return true;
    };
}
// 101 selects functions and 102 searches, the same numbers that the walk prints after "T".
Op RemoveKind(int32_t kind) {
    return [=](CKezFuncTools& t) {
        t.RemoveToolsOfKind(kind);
        return true;
    };
}

// A null `walk` means that only the step results are checked.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    const char* walk;
};

// Names that land in buckets 0 (two of them) and 15 of the 16-bucket table, by the
// table's own text hash; found rather than hard-coded.
struct BucketNames {
    std::string low1, low2, high;
    BucketNames() {
        // Tries F0, F1, F2 and so on until all three names are found. Testing low2 and high is
        // enough, since low2 is filled only after low1.
        for (int i = 0; low2.empty() || high.empty(); ++i) {
            std::string n = "F" + std::to_string(i);
            // The divisor must equal the number of buckets in the table. With another size these
            // names would land elsewhere and the expected walk order would no longer hold.
            const uint32_t b = KezRuntime::KezHashText(n.data(), n.size()) % 16;
            if (b == 0 && low1.empty())
                low1 = n;
            else if (b == 0 && low2.empty())
                low2 = n;
            else if (b == 15 && high.empty())
                high = n;
        }
    }
};
// The search runs once, at first use. The static object also keeps the strings in place, so the
// c_str() pointers held by the steps stay valid.
const BucketNames& Names() {
    static const BucketNames names;
    return names;
}

TEST(FunctionTools, Scenarios) {
    const BucketNames& n = Names();
    // Steps build on each other within a scenario, so their order counts: "param of a missing
    // tool" has to fail before "add" creates A, and the same call succeeds later.
    const std::vector<Scenario> scenarios = {
        {"names compare without case",
         {{"add", Fn("GetWeather"), true},
          {"same name, other case", Fn("getweather"), false},
          {"remove in capitals", Remove("GETWEATHER"), true}},
         ""},
        {"parameter names keep their case",
         {{"add", Fn("F"), true},
          {"city", Param("F", "city"), true},
          {"City", Param("F", "City"), true},
          {"city again", Param("F", "city"), false},
          {"tool name in any case", Param("f", "town", "number"), true}},
         "*T101:F(d) *P:city/string P:City/string P:town/number"},
        {"empty texts and missing targets",
         {{"empty name", Fn(""), false},
          {"null name", Fn(nullptr), false},
          {"empty description", Fn("A", u""), false},
          {"null description", Fn("A", nullptr), false},
          {"search without a description", Search("S", u""), false},
          {"param of a missing tool", Param("A", "p"), false},
          {"add", Fn("A"), true},
          {"empty param", Param("A", ""), false},
          {"empty type", Param("A", "p", ""), false},
          {"empty param description", Param("A", "p", "string", u""), false},
          {"enum of a missing param", Enum("A", "p", u"v"), false},
          {"param", Param("A", "p"), true},
          {"enum for another case of the param name", Enum("A", "P", u"v"), false},
          {"empty enum value", Enum("A", "p", u""), false},
          {"enum of a missing tool", Enum("B", "p", u"v"), false},
          {"remove empty name", Remove(""), true},
          {"remove missing", Remove("B"), true}},
         "*T101:A(d) *P:p/string"},
        {"enum values in order, repeats kept",
         {{"add", Fn("A"), true},
          {"param", Param("A", "p"), true},
          {"v1", Enum("A", "p", u"Paris"), true},
          {"v2", Enum("A", "p", u"Köln"), true},
          {"v1 again", Enum("A", "p", u"Paris"), true},
          {"second param", Param("A", "q"), true},
          {"its value", Enum("A", "q", u"x"), true}},
         "*T101:A(d) *P:p/string *E:Paris E:Köln E:Paris P:q/string *E:x"},
        {"a search is a function with one required query",
         {{"search", Search("Handbook", u"Searches."), true},
          {"a second with the same name", Fn("HANDBOOK"), false},
          {"params may be added to a search", Param("Handbook", "lang"), true}},
         "*T102:Handbook(Searches.) *P:query/string P:lang/string"},
        {"removal by name takes either kind",
         {{"function", Fn("F"), true},
          {"search", Search("S"), true},
          {"remove the search", Remove("s"), true}},
         "*T101:F(d)"},
        {"removal by kind keeps the other kind",
         {{"f1", Fn(n.low1.c_str()), true},
          {"s1", Search(n.low2.c_str()), true},
          {"f2", Fn(n.high.c_str()), true},
          {"functions go", RemoveKind(101), true}},
         nullptr},
        {"removal of searches keeps functions",
         {{"f1", Fn("F"), true}, {"s1", Search("S"), true}, {"searches go", RemoveKind(102), true}},
         "*T101:F(d)"},
    };
    for (const Scenario& s : scenarios) {
        // A new registry for each scenario, so nothing carries over from one to the next.
        CKezFuncTools tools;
        for (const Step& step : s.steps) {
            // EXPECT and not ASSERT: after a mismatch the remaining steps and the walk still run
            // and show what followed from it.
            EXPECT_EQ(step.op(tools), step.result) << s.name << ": " << step.what;
        }
        if (s.walk) {
            EXPECT_EQ(Walk(tools), s.walk) << s.name;
        }
    }
}

TEST(FunctionTools, WalkGoesUpTheBucketsNewestFirstWithinOne) {
    const BucketNames& n = Names();
    CKezFuncTools tools;
    // Added first but walked last, because its bucket 15 comes after bucket 0. In bucket 0, low2
    // is newer than low1 and goes ahead of it, so high, low1, low2 are walked as low2, low1, high.
    ASSERT_TRUE(tools.AddFunctionOpenAI(n.high.c_str(), u"h"));
    ASSERT_TRUE(tools.AddFunctionOpenAI(n.low1.c_str(), u"a"));
    ASSERT_TRUE(tools.AddVectorStoreSearchOpenAI(n.low2.c_str(), u"b", "vs", u"{}", 2));
    // The star belongs to the first tool walked, not the first added. The "query" parameter was
    // not added by the test; it comes with the search.
    EXPECT_EQ(Walk(tools),
              "*T102:" + n.low2 + "(b) *P:query/string;T101:" + n.low1 + "(a);T101:" + n.high + "(h)");
    EXPECT_EQ(tools.GetToolCount(), 3u);

    // Removal by kind with functions in front of and behind a search.
    tools.RemoveToolsOfKind(101);
    // Bucket 0 loses low1 from behind the search and bucket 15 becomes empty. The search must
    // survive with its parameter.
    EXPECT_EQ(Walk(tools), "*T102:" + n.low2 + "(b) *P:query/string");
    // Looked up after the removal, so the checks below also show that taking out its neighbour
    // left the search's own data intact.
    const auto* tool = tools.FindTool(n.low2.c_str());
    // ASSERT stops the test here, because the next line dereferences the pointer.
    ASSERT_NE(tool, nullptr);
    const auto* kind = CKezFuncTools::KindOf(*tool);
    ASSERT_NE(kind, nullptr);
    EXPECT_STREQ(kind->vectorStoreId.GetText(), "vs");
    EXPECT_EQ(U8(kind->filters.GetText()), "{}");
    EXPECT_EQ(kind->maxResults, 2);

    // The tools-only walk leaves out parameters and values.
    Trace t;
    // A plain Trace is enough: one tool is left, so no separator is needed.
    tools.WalkToolsOnly(t);
    EXPECT_EQ(t.text, "*T102:" + n.low2 + "(b)");
}

TEST(FunctionTools, ManyToolsInSixteenBuckets) {
    CKezFuncTools tools;
    // 500 names in 16 buckets make about 31 per bucket, so adding, finding and removing all have
    // to work along chains and not just at their heads.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(tools.AddFunctionOpenAI(("T" + std::to_string(i)).c_str(), u"d"));
    EXPECT_EQ(tools.GetToolCount(), 500u);
    // The lower-case names must remove "T0", "T2" and so on, which takes out the 250 even numbers.
    for (int i = 0; i < 500; i += 2) tools.RemoveTool(("t" + std::to_string(i)).c_str());
    EXPECT_EQ(tools.GetToolCount(), 250u);
    // An even number is gone and an odd one is still found, again in the other case. A chain
    // broken by the removals could lose such a neighbour even though the count is right.
    EXPECT_EQ(tools.FindTool("T2"), nullptr);
    EXPECT_NE(tools.FindTool("t3"), nullptr);
}

}  // namespace
