/*
 * Exercises the linked string lists through splitting, searching, removal, indexing, copying and
 * emptying. Items turns a narrow list into a vector for comparison, while ExpectLinks confirms
 * that the prev links, the tail and the count agree with the forward chain. Nodes are handled by
 * raw pointer, so the order of removals matters in these tests.
 */
#include "runtime/string_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> Items(const CSysStringList& list) {
    std::vector<std::string> out;
    for (auto* node = list.GetHead(); node; node = node->next) out.emplace_back(node->text.GetText());
    return out;
}

// Walks the list both ways so that a broken link shows.
void ExpectLinks(const CSysStringList& list) {
    int forward = 0;
    const CSysStringListNode* last = nullptr;
    for (auto* node = list.GetHead(); node; node = node->next, ++forward) {
        // For the head, last is still null, so this also demands that the head has no predecessor.
        EXPECT_EQ(node->prev, last);
        last = node;
    }
    // An empty list passes only if its tail is null as well.
    EXPECT_EQ(last, list.GetTail());
    EXPECT_EQ(forward, list.GetCount());
}

using Pieces = std::vector<std::string>;

TEST(CSysStringList, SplitText) {
    struct Case {
        const char* text;
        char separator;
        Pieces want;
    } cases[] = {
        {"a,,b,", ',', {"a", "b"}}, {",,,", ',', {}},
        {"abc", ',', {"abc"}},      {"", ',', {}},
        {nullptr, ',', {}},         {"1;2;3;4;5;6", ';', {"1", "2", "3", "4", "5", "6"}},
        {",x", ',', {"x"}},
    };
    // Separators at the start, at the end or in a row yield no empty pieces: "a,,b," gives just
    // "a" and "b".
    for (const Case& c : cases) {
        CSysStringList list;
        list.AddTail("kept");
        CSysStringList::SplitText(c.text, c.separator, list);
        Pieces want = c.want;
        want.insert(want.begin(), "kept");  // pieces are appended
        EXPECT_EQ(Items(list), want) << (c.text ? c.text : "(null)");
        ExpectLinks(list);
    }
}

TEST(CSysStringList, FindRemoveAndIndex) {
    CSysStringList list;
    for (const char* t : {"a", "b", "a", "c", "a"}) list.AddTail(t);
    list.AddTail("");  // an empty element is kept but matches nothing

    EXPECT_TRUE(list.Contains("c"));
    EXPECT_FALSE(list.Contains("C"));
    EXPECT_FALSE(list.Contains(""));
    EXPECT_EQ(list.FindNext("", nullptr), nullptr);

    std::vector<CSysStringListNode*> hits;
    // A null position starts at the head; passing the last hit resumes after it, so the loop ends
    // instead of finding the same node again.
    for (auto* n = list.FindNext("a", nullptr); n; n = list.FindNext("a", n)) hits.push_back(n);
    ASSERT_EQ(hits.size(), 3u);

    // The saved pointers are used across removals, which requires that removing one node leaves
    // the others where they are.
    list.RemoveAt(hits[0]);  // head
    list.RemoveAt(hits[1]);  // middle
    // The tail is now the empty element, so the third "a" survives and the list becomes b, c, a.
    list.RemoveAt(list.GetTail());
    list.RemoveAt(nullptr);
    EXPECT_EQ(Items(list), (Pieces{"b", "c", "a"}));
    ExpectLinks(list);

    CSysStringA out("stale");
    list.GetAtIndex(1, out);
    EXPECT_STREQ(out.GetText(), "c");
    // With three elements left, 3 is the first index past the end; a bad index must clear the
    // output rather than leave the old text.
    for (int index : {-1, 3, 100}) {
        out = "stale";
        list.GetAtIndex(index, out);
        EXPECT_TRUE(out.IsEmpty()) << index;
    }
}

TEST(CSysStringList, CopyAndRemoveAll) {
    CSysStringList a;
    a.AddTail("x");
    a.AddTail("y");
    CSysStringList b(a);
    // Adding to the copy must not show up in a, which proves the two lists share no nodes.
    b.AddTail("z");
    EXPECT_EQ(Items(a), (Pieces{"x", "y"}));
    EXPECT_EQ(Items(b), (Pieces{"x", "y", "z"}));

    a = b;  // replaces, does not append
    EXPECT_EQ(Items(a), (Pieces{"x", "y", "z"}));
    // Self-assignment would lose everything if the target were emptied before the source was read.
    a = a;
    EXPECT_EQ(Items(a), (Pieces{"x", "y", "z"}));
    a.Copy(CSysStringList());
    EXPECT_EQ(a.GetCount(), 0);
    ExpectLinks(a);

    StringListRemoveAll(b);
    EXPECT_EQ(b.GetHead(), nullptr);
    EXPECT_EQ(b.GetTail(), nullptr);
    EXPECT_EQ(b.GetCount(), 0);
    b.AddTail("again");  // usable after emptying
    EXPECT_EQ(Items(b), (Pieces{"again"}));
}

TEST(CSysStringListW, AssignAndRemoveAll) {
    CSysStringListW a;
    a.AddTail(u"one");
    a.AddTail(u"two");
    CSysStringListW b;
    b.AddTail(u"old");
    b = a;
    // Stops the test here on a wrong count, because the next lines follow node pointers that might
    // be null.
    ASSERT_EQ(b.GetCount(), 2);
    EXPECT_EQ(std::u16string(b.GetHead()->text.GetText()), u"one");
    EXPECT_EQ(std::u16string(b.GetHead()->next->text.GetText()), u"two");
    StringListRemoveAll(b);
    EXPECT_EQ(b.GetCount(), 0);
    EXPECT_EQ(b.GetHead(), nullptr);
}

}  // namespace
