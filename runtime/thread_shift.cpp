/*
 * Groups objects by the thread that creates them: a constructor joins the thread's current group
 * or starts one, and DetachGroup and AttachGroup run a hook over the whole group.
 */
#include "runtime/thread_shift.h"

#include <algorithm>

namespace KezSystemWebRTC {

namespace {
// Weak, so it does not keep a group alive: once the last member goes, lock() fails and the next
// object starts a new group.
thread_local std::weak_ptr<CKezThreadShiftUI::Group> tCurrentGroup;
}  // namespace

CKezThreadShiftUI::CKezThreadShiftUI() {
    group_ = tCurrentGroup.lock();
    if (!group_) {
        group_ = std::make_shared<Group>();
        tCurrentGroup = group_;
    }
    group_->members.push_back(this);
}

CKezThreadShiftUI::~CKezThreadShiftUI() {
    auto& m = group_->members;
    m.erase(std::remove(m.begin(), m.end(), this), m.end());
}

// `keep` holds the group even if a hook destroys this object.
void CKezThreadShiftUI::ForEachMember(void (CKezThreadShiftUI::*hook)()) {
    // A hook may destroy members: walk a copy and skip those that left meanwhile.
    std::shared_ptr<Group> keep = group_;
    std::vector<CKezThreadShiftUI*> members = keep->members;
    for (CKezThreadShiftUI* member : members)
        if (std::find(keep->members.begin(), keep->members.end(), member) != keep->members.end())
            (member->*hook)();
}

void CKezThreadShiftUI::DetachGroup() {
    ForEachMember(&CKezThreadShiftUI::OnDetach);
}
void CKezThreadShiftUI::AttachGroup() {
    ForEachMember(&CKezThreadShiftUI::OnAttach);
}

void BeginThreadShiftGroup() {
    tCurrentGroup.reset();
}

}  // namespace KezSystemWebRTC
