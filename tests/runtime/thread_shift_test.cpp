/*
 * Checks that thread-shift members are grouped by creation and called in that order, even when one
 * is destroyed during the walk.
 */
#include "runtime/thread_shift.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> gLog;

struct Member : KezSystemWebRTC::CKezThreadShiftUI {
    std::string name;
    // Set to null after the delete, so a second OnDetach cannot free it twice.
    Member* victim = nullptr;  // destroyed by this member's OnDetach
    explicit Member(std::string n) : name(std::move(n)) {}
    void OnDetach() override {
        gLog.push_back("detach " + name);
        if (victim) {
            delete victim;
            victim = nullptr;
        }
    }
    void OnAttach() override { gLog.push_back("attach " + name); }
};

TEST(ThreadShift, GroupsFollowCreationOrderAndSurviveMembersLeaving) {
    gLog.clear();
    // Members built from here until the next call form one group: a, b and c, but not other.
    KezSystemWebRTC::BeginThreadShiftGroup();
    Member a("a");
    Member b("b");
    auto* c = new Member("c");
    KezSystemWebRTC::BeginThreadShiftGroup();
    Member other("other");
    // b is called before c, so c is gone by its turn and logs nothing.
    b.victim = c;  // leaves the group while the group is being walked

    a.DetachGroup();
    EXPECT_EQ(gLog, (std::vector<std::string>{"detach a", "detach b"}));
    gLog.clear();
    b.AttachGroup();
    EXPECT_EQ(gLog, (std::vector<std::string>{"attach a", "attach b"}));
    gLog.clear();
    other.AttachGroup();
    EXPECT_EQ(gLog, (std::vector<std::string>{"attach other"}));
}

}  // namespace
