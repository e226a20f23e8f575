/*
 * Keeps headers without a field of their own as name and value pairs in the message tree's list,
 * finds them again by name and prints a pair as one header line. Adding copies the text into the
 * arena of the message handle, so the pairs do not point into the caller's buffers. A compact name
 * is stored as it came; the lookup expands both the stored and the wanted name.
 */
#include "sip/message/other_headers.h"

#include <cstring>

namespace {

struct Compact {
    char letter;
    const char* name;
};

// Compact forms of headers that have no field of their own in the tree (the ones with a
// field are routed by the header table of the message parser).
constexpr Compact kCompact[] = {
    {'a', "accept-contact"},
    {'b', "referred-by"},
    {'j', "reject-contact"},
    {'k', "supported"},
    {'o', "event"},
    {'r', "refer-to"},
    {'s', "subject"},
    {'u', "allow-events"},
    {'x', "session-expires"},
    {'y', "identity"},
    {'d', "request-disposition"},
};

}  // namespace

int AddOtherHeaderSIP(CTextTreeSIP* tree, const char* name, const char* value, CTextMsgSIP* h) {
    if (!tree || !name) return -1;
    // The copy comes before the trim because trimming writes into the text; a name of blanks alone
    // is therefore refused only afterwards.
    char* n = TextArenaCopy(name, h);
    char* v = value ? TextArenaCopy(value, h) : nullptr;
    if (!n || (value && !v)) return -1;
    TrimTextInPlace(n);
    if (!*n) return -1;
    if (AddTextParamSIP(&tree->otherHeaders, n, v, h) != 0) return -1;
    MarkTreeChangedSIP(tree);
    return 0;
}

bool WriteOtherHeaderSIP(CTextOutSIP& o, const CTextParamSIP* pair) {
    if (!pair || !pair->name || !*pair->name) return false;
    // The output may already hold earlier headers, so the letter to raise is found by its offset:
    // "refer-to" becomes "Refer-to".
    const size_t at = o.Length();
    o.AppendText(pair->name);
    if (o.Ok() && o.Data()[at] >= 'a' && o.Data()[at] <= 'z')
        o.Data()[at] = static_cast<char>(o.Data()[at] - 32);
    o.Append(": ");
    return o.AppendText(pair->value);
}

int PrintOtherHeaderSIP(const CTextParamSIP* pair, char** out, CTextMsgSIP* h) {
    return PrintThroughSIP(WriteOtherHeaderSIP, pair, out, h, 64);
}

std::string_view LongHeaderNameSIP(std::string_view name) {
    if (name.size() != 1) return name;
    for (const Compact& c : kCompact)
        if (LowerSIP(name[0]) == c.letter) return c.name;
    return name;
}

CTextParamSIP* FindOtherHeaderSIP(const CTextTreeSIP* tree, std::string_view name, int from) {
    if (!tree) return nullptr;
    const std::string_view wanted = LongHeaderNameSIP(name);
    int index = 0;
    for (CTextNodeSIP* n = tree->otherHeaders.first; n; n = n->next, ++index) {
        auto* p = static_cast<CTextParamSIP*>(n->element);
        // The index counts list nodes, not matches: from = 2 passes over the first two whatever
        // their names.
        if (index < from || !p || !p->name) continue;
        if (EqualNoCaseSIP(LongHeaderNameSIP(p->name), wanted)) return p;
    }
    return nullptr;
}
