/*
 * Both list types are doubly linked chains of heap nodes, appended to and cleared by two templates
 * shared between the narrow and wide versions. An append fills the node's text before linking it,
 * so head, tail and count change together at the end. Copying and splitting both go through that
 * append path. No lock is taken here, so threads sharing a list must serialise their calls.
 */
#include "runtime/string_list.h"

#include <cstring>

namespace {

template <class Node>
void LinkTail(Node* node, Node*& head, Node*& tail, int& count) {
    node->prev = tail;
    if (tail)
        tail->next = node;
    else
        head = node;
    tail = node;
    ++count;
}

template <class Node>
void FreeAll(Node*& head, Node*& tail, int& count) {
    for (Node* node = head; node;) {
        // Read before the delete, because the link lives inside the node.
        Node* next = node->next;
        node->text.Empty();
        delete node;
        node = next;
    }
    head = tail = nullptr;
    count = 0;
}

}  // namespace

void StringListRemoveAll(CSysStringList& list) {
    FreeAll(list.head_, list.tail_, list.count_);
}

void StringListRemoveAll(CSysStringListW& list) {
    FreeAll(list.head_, list.tail_, list.count_);
}

CSysStringList::~CSysStringList() {
    StringListRemoveAll(*this);
}

CSysStringList::Node* CSysStringList::AddTail(const char* text) {
    Node* node = new Node;
    node->text.AssignText(text);
    LinkTail(node, head_, tail_, count_);
    return node;
}

CSysStringList::Node* CSysStringList::AddTailData(const char* data, int length) {
    Node* node = new Node;
    node->text.SetText(data, length);
    LinkTail(node, head_, tail_, count_);
    return node;
}

void CSysStringList::Copy(const CSysStringList& other) {
    // Without this check, clearing the destination would destroy the source.
    if (this == &other) return;
    StringListRemoveAll(*this);
    for (const Node* node = other.head_; node; node = node->next) AddTail(node->text.GetText());
}

CSysStringList::Node* CSysStringList::FindNext(const char* text, Node* after) const {
    // Passing the previous match back in walks through duplicates one by one.
    for (Node* node = after ? after->next : head_; node; node = node->next)
        if (node->text.Equals(text)) return node;
    return nullptr;
}

// A node without a neighbour on one side is an end, so head or tail moves instead; removing the
// sole node sets both to null.
void CSysStringList::RemoveAt(Node* node) {
    if (!node) return;
    (node->prev ? node->prev->next : head_) = node->next;
    (node->next ? node->next->prev : tail_) = node->prev;
    --count_;
    delete node;
}

void CSysStringList::GetAtIndex(int index, CSysStringA& out) const {
    const Node* node = index >= 0 ? head_ : nullptr;
    for (int i = 0; node && i < index; ++i) node = node->next;
    if (node)
        out.AssignString(node->text);
    else
        out.Empty();
}

void CSysStringList::SplitText(const char* text, char separator, CSysStringList& list) {
    if (IsEmptyText(text)) return;
    const char* piece = text;
    // The terminator also closes a piece, so the loop ends inside. "a,,b" split at ',' gives "a"
    // at offset 1, nothing at 2 and "b" at 4.
    for (const char* p = text;; ++p) {
        if (*p == separator || *p == 0) {
            if (p > piece) list.AddTailData(piece, static_cast<int>(p - piece));
            if (*p == 0) return;
            piece = p + 1;
        }
    }
}

CSysStringListW& CSysStringListW::operator=(const CSysStringListW& other) {
    if (this == &other) return *this;
    StringListRemoveAll(*this);
    for (const Node* node = other.head_; node; node = node->next) AddTail(node->text.GetText());
    return *this;
}

CSysStringListW::~CSysStringListW() {
    StringListRemoveAll(*this);
}

CSysStringListW::Node* CSysStringListW::AddTail(const char16_t* text) {
    Node* node = new Node;
    node->text.AssignWideText(text);
    LinkTail(node, head_, tail_, count_);
    return node;
}
