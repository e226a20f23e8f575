#pragma once
// CKezList: a doubly linked list. Adding returns the node, which serves as the position
// for removing that element later in constant time; the runtime's queues remove from
// the head. The list owns its nodes, not what pointer elements point to. It takes no
// lock; an owner that shares one between threads guards it.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

template <class T>
class CKezList {
  public:
    struct Node {
        Node* next;
        Node* prev;
        T element;
    };

    CKezList() = default;
    ~CKezList() { RemoveAll(); }
    CKezList(const CKezList&) = delete;
    CKezList& operator=(const CKezList&) = delete;
    CKezList(CKezList&& other) noexcept { Swap(other); }
    CKezList& operator=(CKezList&& other) noexcept {
        if (this != &other) {
            RemoveAll();
            Swap(other);
        }
        return *this;
    }

    Node* AddTail(T element) {
        Node* node = new Node{nullptr, m_tail, std::move(element)};
        if (m_tail) {
            m_tail->next = node;
        } else {
            m_head = node;
        }
        m_tail = node;
        ++m_count;
        return node;
    }

    Node* AddHead(T element) {
        Node* node = new Node{m_head, nullptr, std::move(element)};
        if (m_head) {
            m_head->prev = node;
        } else {
            m_tail = node;
        }
        m_head = node;
        ++m_count;
        return node;
    }

    // The head's element, its node freed; an empty list gives a value-initialised
    // element (null for pointer lists), which is what queue owners test for.
    T RemoveHead() {
        if (!m_head) return T{};
        return RemoveAt(m_head);
    }

    // Unlinks and frees a node of this list and gives back its element.
    T RemoveAt(Node* node) {
        if (node->prev) {
            node->prev->next = node->next;
        } else {
            m_head = node->next;
        }
        if (node->next) {
            node->next->prev = node->prev;
        } else {
            m_tail = node->prev;
        }
        --m_count;
        T element = std::move(node->element);
        delete node;
        return element;
    }

    void RemoveAll() {
        Node* node = m_head;
        while (node) {
            Node* next = node->next;
            delete node;
            node = next;
        }
        m_head = m_tail = nullptr;
        m_count = 0;
    }

    // The node at the zero-based index, null when the index is not below the count.
    Node* FindIndex(uint64_t index) const {
        if (index >= m_count) return nullptr;
        if (index < m_count / 2) {
            Node* node = m_head;
            while (index--) node = node->next;
            return node;
        }
        Node* node = m_tail;
        for (uint64_t back = m_count - 1 - index; back; --back) node = node->prev;
        return node;
    }

    static T& GetAt(Node* node) { return node->element; }
    uint64_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    Node* GetHeadPosition() const { return m_head; }
    Node* GetTailPosition() const { return m_tail; }

    template <bool Const>
    class Iter {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using reference = std::conditional_t<Const, const T&, T&>;
        using pointer = std::conditional_t<Const, const T*, T*>;
        Iter() = default;
        explicit Iter(Node* node) : m_node(node) {}
        reference operator*() const { return m_node->element; }
        pointer operator->() const { return &m_node->element; }
        Iter& operator++() {
            m_node = m_node->next;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            m_node = m_node->next;
            return old;
        }
        bool operator==(const Iter& o) const { return m_node == o.m_node; }

      private:
        Node* m_node = nullptr;
    };
    Iter<false> begin() { return Iter<false>(m_head); }
    Iter<false> end() { return Iter<false>(); }
    Iter<true> begin() const { return Iter<true>(m_head); }
    Iter<true> end() const { return Iter<true>(); }

  private:
    void Swap(CKezList& other) noexcept {
        std::swap(m_head, other.m_head);
        std::swap(m_tail, other.m_tail);
        std::swap(m_count, other.m_count);
    }

    Node* m_head = nullptr;
    Node* m_tail = nullptr;
    uint64_t m_count = 0;
};
