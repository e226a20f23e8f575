#pragma once
// Thread shift groups (WebRTC copy): objects made one after another on a thread form a
// group that moves between threads together. A peer detaches every member on its old
// thread (they leave that thread's loop) and attaches them on the new one.

#include <memory>
#include <vector>

namespace KezSystemWebRTC {

class CKezThreadShiftUI {
  public:
    // Joins the calling thread's current group, starting one when there is none.
    CKezThreadShiftUI();
    // Leaves the group; the group goes with its last member.
    virtual ~CKezThreadShiftUI();
    CKezThreadShiftUI(const CKezThreadShiftUI&) = delete;
    CKezThreadShiftUI& operator=(const CKezThreadShiftUI&) = delete;

    virtual void OnDetach() {}
    virtual void OnAttach() {}

    // OnDetach / OnAttach of every member of this object's group, in joining order.
    void DetachGroup();
    void AttachGroup();

    struct Group {
        std::vector<CKezThreadShiftUI*> members;
    };

  private:
    void ForEachMember(void (CKezThreadShiftUI::*hook)());
    std::shared_ptr<Group> group_;
};

// The next shift object made on the calling thread starts a new group.
void BeginThreadShiftGroup();

}  // namespace KezSystemWebRTC
