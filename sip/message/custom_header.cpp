/*
 * Keeps ordered name and value pairs in one list per kind; a kind that never received a header
 * stays a null pointer. Split and Replace exchange the pairs as two parallel string lists matched
 * by position. Constructing a table also seeds a counter that lives outside the table, and
 * NextNotifyCSeqSIP hands out its values, so a table should exist before the first call.
 */
#include "sip/message/custom_header.h"

#include <cstdint>

#include "runtime/kez_random.h"

namespace {

// SIP server thread only.
int32_t g_notifyCounter = 0;

}  // namespace

bool CCustomHeaderListSIP::Add(const char* name, const char* value) {
    Pair p;
    p.name.AssignText(name);
    p.value.AssignText(value);
    list_.AddTail(std::move(p));
    return true;
}

void CCustomHeaderListSIP::Split(CSysStringList& names, CSysStringList& values) const {
    for (const Pair& p : list_) {
        names.AddTail(p.name.GetText());
        values.AddTail(p.value.GetText());
    }
}

void CCustomHeaderListSIP::Remove(const char* name) {
    // Returning right after the removal leaves later pairs of the same name in place and avoids
    // reading next from a removed node.
    for (auto* node = list_.GetHeadPosition(); node; node = node->next) {
        if (node->element.name.EqualsNoCase(name)) {
            list_.RemoveAt(node);
            return;
        }
    }
}

CCustomHeaderTableSIP::CCustomHeaderTableSIP() {
    while (g_notifyCounter == 0) g_notifyCounter = static_cast<int32_t>(RandomUInt31());
}

void CCustomHeaderTableSIP::Replace(int kind, const CSysStringList& names, const CSysStringList& values) {
    if (kind < 0 || kind >= kKinds) return;
    // Empty input therefore leaves the kind null, not holding an empty list.
    lists_[kind].reset();
    const auto* n = names.GetHead();
    const auto* v = values.GetHead();
    for (; n && v; n = n->next, v = v->next) Add(kind, n->text.GetText(), v->text.GetText());
}

bool CCustomHeaderTableSIP::Add(int kind, const char* name, const char* value) {
    if (kind < 0 || kind >= kKinds) return false;
    if (!lists_[kind]) lists_[kind] = std::make_unique<CCustomHeaderListSIP>();
    return lists_[kind]->Add(name, value);
}

void CCustomHeaderTableSIP::RemoveKind(int kind) {
    if (kind >= 0 && kind < kKinds) lists_[kind].reset();
}

int32_t NextNotifyCSeqSIP() {
    // After INT32_MAX the next value is 1, not 0, so constructing another table does not reseed
    // the counter.
    const int32_t n = g_notifyCounter;
    // Wraps inside the positive range a CSeq number allows.
    g_notifyCounter = n == INT32_MAX ? 1 : n + 1;
    return n;
}

void ChooseTextSIP(const char* secondFallback, const char* firstFallback, const char* preferred,
                   CSysStringA& out) {
    if (!IsEmptyText(preferred))
        out.AssignText(preferred);
    else if (!IsEmptyText(firstFallback))
        out.AssignText(firstFallback);
    else
        out.AssignText(secondFallback);
}
