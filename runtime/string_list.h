#pragma once
// Lists of strings in the layout of the runtime's linked lists: head, tail and count,
// each node holding next, previous and one string. A list owns its strings; its nodes
// live on the heap, so their strings always have heap buffers.

#include "runtime/kez_string.h"

struct CSysStringListNode {
    CSysStringListNode* next = nullptr;
    CSysStringListNode* prev = nullptr;
    CSysStringA text;
};

class CSysStringList {
  public:
    using Node = CSysStringListNode;

    CSysStringList() = default;
    CSysStringList(const CSysStringList& other) { Copy(other); }
    CSysStringList& operator=(const CSysStringList& other) {
        Copy(other);
        return *this;
    }
    ~CSysStringList();

    // Appends a copy of `text`; returns its node.
    Node* AddTail(const char* text);
    // Empties the list, then appends copies of the other list's elements in order.
    void Copy(const CSysStringList& other);
    // True when an element equals `text` exactly (an empty text equals nothing).
    bool Contains(const char* text) const { return FindNext(text, nullptr) != nullptr; }
    // The first node after `after` (from the head when null) whose text equals `text`.
    Node* FindNext(const char* text, Node* after) const;
    // Unlinks and frees `node`, which must belong to this list; null is ignored.
    void RemoveAt(Node* node);
    // Copy of the element at the zero-based index; the empty string when out of range.
    void GetAtIndex(int index, CSysStringA& out) const;
    // Appends the pieces of `text` between separators and after the last one, skipping
    // empty pieces; a text without a separator is one piece.
    static void SplitText(const char* text, char separator, CSysStringList& list);

    Node* GetHead() const { return head_; }
    Node* GetTail() const { return tail_; }
    int GetCount() const { return count_; }

  private:
    friend void StringListRemoveAll(CSysStringList& list);
    Node* AddTailData(const char* data, int length);

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    int count_ = 0;
};

struct CSysStringListNodeW {
    CSysStringListNodeW* next = nullptr;
    CSysStringListNodeW* prev = nullptr;
    CSysStringW text;
};

class CSysStringListW {
  public:
    using Node = CSysStringListNodeW;

    CSysStringListW() = default;
    CSysStringListW(const CSysStringListW& other) { *this = other; }
    CSysStringListW& operator=(const CSysStringListW& other);
    ~CSysStringListW();

    Node* AddTail(const char16_t* text);
    Node* GetHead() const { return head_; }
    int GetCount() const { return count_; }

  private:
    friend void StringListRemoveAll(CSysStringListW& list);

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    int count_ = 0;
};

// Frees the text and the node of every entry in list order and leaves the list empty
// (head, tail and count zero).
void StringListRemoveAll(CSysStringList& list);
void StringListRemoveAll(CSysStringListW& list);
