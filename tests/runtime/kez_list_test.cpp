/*
 * Checks the doubly linked list by changing it at the head, middle and tail and comparing the
 * result in both directions. The nodes returned by AddHead and AddTail serve as positions for
 * later removals.
 */
#include "runtime/kez_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// Returns the elements from head to tail. The stored count is checked too, so a call to this
// helper is also a test of the list's structure.
std::vector<int> Elements(const CKezList<int>& list) {
    std::vector<int> out;
    for (int v : list) out.push_back(v);
    // The backward links must agree with the forward ones.
    std::vector<int> back;
    for (auto* n = list.GetTailPosition(); n; n = n->prev) back.insert(back.begin(), n->element);
    EXPECT_EQ(out, back);
    EXPECT_EQ(out.size(), list.GetCount());
    return out;
}

TEST(KezList, AddAndRemoveKeepLinksConsistent) {
    CKezList<int> list;
    EXPECT_EQ(list.RemoveHead(), 0) << "an empty list gives a value-initialised element";
    auto* n2 = list.AddTail(2);
    auto* n3 = list.AddTail(3);
    list.AddHead(1);
    auto* n4 = list.AddTail(4);
    EXPECT_EQ(Elements(list), (std::vector<int>{1, 2, 3, 4}));

    EXPECT_EQ(list.RemoveAt(n3), 3);  // middle
    EXPECT_EQ(Elements(list), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(list.RemoveAt(n4), 4);  // tail
    EXPECT_EQ(Elements(list), (std::vector<int>{1, 2}));
    EXPECT_EQ(list.RemoveHead(), 1);
    EXPECT_EQ(list.GetHeadPosition(), n2);
    // Removing the last node must clear both end pointers; a stale tail would make the following
    // AddTail link to a node that is gone.
    EXPECT_EQ(list.RemoveAt(n2), 2);  // the only node
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetHeadPosition(), nullptr);
    EXPECT_EQ(list.GetTailPosition(), nullptr);
    list.AddTail(9);
    EXPECT_EQ(Elements(list), (std::vector<int>{9}));
}

TEST(KezList, FindIndexFromEitherEnd) {
    CKezList<int> list;
    EXPECT_EQ(list.FindIndex(0), nullptr);
    for (int i = 0; i < 7; ++i) list.AddTail(i * 10);
    for (uint64_t i = 0; i < 7; ++i) {
        auto* node = list.FindIndex(i);
        ASSERT_NE(node, nullptr) << i;
        EXPECT_EQ(CKezList<int>::GetAt(node), int(i) * 10);
    }
    EXPECT_EQ(list.FindIndex(7), nullptr) << "index equal to the count";
    // Narrowed to a signed integer this index would become -1 and could pass a check against the
    // count.
    EXPECT_EQ(list.FindIndex(UINT64_MAX), nullptr);
}

TEST(KezList, MoveOnlyElementsAndMoves) {
    CKezList<std::unique_ptr<int>> list;
    list.AddTail(std::make_unique<int>(1));
    list.AddTail(std::make_unique<int>(2));
    CKezList<std::unique_ptr<int>> moved(std::move(list));
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(moved.GetCount(), 2u);
    auto first = moved.RemoveHead();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1);
    // RemoveHead returns a temporary here, so the comparison also removes and frees the second
    // element. The next call then meets an empty list and gives a null pointer.
    EXPECT_EQ(moved.RemoveHead() == nullptr, false);
    EXPECT_EQ(moved.RemoveHead(), nullptr);
}

}  // namespace
