/*
 * Builds the library's description as one string, top to bottom: the library header, the interface
 * with its methods, the event dispinterface, then the coclass that refers to both by name. Methods
 * and events go through the same Params helper, so their parameter lists read alike. Names, ids
 * and types come from the automation table's constants and arrays, so a change there shows up here
 * without an edit.
 */
#include "agent/type_description.h"

#include <algorithm>
#include <vector>

#include "agent/automation_table.h"

namespace KezAutomation {

namespace {

const char* TypeName(AutoType t) {
    switch (t) {
        case AutoType::kBstr:
            return "BSTR";
        case AutoType::kI4:
            return "I4";
        case AutoType::kUI8:
            return "UI8";
        case AutoType::kI8:
            return "I8";
        case AutoType::kR8:
            return "R8";
        case AutoType::kBool:
            return "BOOL";
        case AutoType::kBstrArray:
            return "SAFEARRAY(BSTR)";
        case AutoType::kNone:
            break;
    }
    return "";
}

std::string Uuid(const GUID& g) {
    const std::string braced = GuidToText(g);
    // Drops the first and last character, the braces, since the uuid attribute takes the bare
    // form.
    return braced.substr(1, braced.size() - 2);
}

// Writes the result as a trailing out parameter, because the method itself returns HRESULT. One
// text parameter Name with a Boolean result gives "([in] BSTR Name, [out, retval] BOOL* Result);",
// and no parameters with no result gives "();".
void Params(std::string& out, const ParamInfo* params, std::uint32_t count, AutoType result) {
    out += '(';
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += "[in] ";
        out += TypeName(params[i].type);
        out += ' ';
        out += params[i].name;
    }
    if (result != AutoType::kNone) {
        if (count) out += ", ";
        out += "[out, retval] ";
        out += TypeName(result);
        out += "* Result";
    }
    out += ");\n";
}

}  // namespace

std::string TypeDescriptionText() {
    std::string out;
    out += "[uuid(" + Uuid(LIBID_KezDeridAdedEDLib) + "), version(" + std::to_string(kLibraryMajor) + "." +
           std::to_string(kLibraryMinor) + "), lcid(" + std::to_string(kLibraryLocale) + "), helpstring(\"" +
           kLibraryHelp + "\")]\n";
    out += std::string("library ") + kLibraryName + "\n{\n";

    out += "    [object, uuid(" + Uuid(IID_IDeridAdedED) + "), dual, oleautomation, nonextensible]\n";
    out += std::string("    interface ") + kInterfaceName + " : IDispatch\n    {\n";
    for (const MethodInfo& m : kMethods) {
        out += "        [id(" + std::to_string(m.dispid) + ")] HRESULT " + m.name;
        Params(out, m.params, m.count, m.result);
    }
    out += "    };\n\n";

    out += "    [uuid(" + Uuid(DIID__IDeridAdedEDEvents) + ")]\n";
    out += std::string("    dispinterface ") + kEventsName + "\n    {\n        methods:\n";
    // Sorted through pointers, so kEvents keeps its own order and the text lists events by rising
    // dispid.
    std::vector<const EventInfo*> byDispid;
    for (const EventInfo& e : kEvents) byDispid.push_back(&e);
    std::sort(byDispid.begin(), byDispid.end(),
              [](const EventInfo* a, const EventInfo* b) { return a->dispid < b->dispid; });
    for (const EventInfo* e : byDispid) {
        out += "        [id(" + std::to_string(e->dispid) + ")] HRESULT " + e->name;
        // Events are written without a retval, whatever their parameters.
        Params(out, e->params, e->count, AutoType::kNone);
    }
    out += "    };\n\n";

    out += "    [uuid(" + Uuid(CLSID_DeridAdedED) + "), helpstring(\"" + kClassHelp + "\")]\n";
    out += std::string("    coclass ") + kClassName + "\n    {\n";
    out += std::string("        [default] interface ") + kInterfaceName + ";\n";
    // The source attribute marks the interface as one the class calls on its sinks, not one it
    // implements.
    out += std::string("        [default, source] dispinterface ") + kEventsName + ";\n";
    out += "    };\n};\n";
    return out;
}

}  // namespace KezAutomation
