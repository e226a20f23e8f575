#include "agent/object_reaper.h"

#include <utility>
#include <vector>

#include "platform/host_event_queue.h"

namespace KezAutomation {

namespace {

class Reaper final : public KezPlatform::HostWindow {
  public:
    ~Reaper() override {
        Destroy();  // delivers a wake-up still queued
        RunAll();   // and whatever no wake-up could be posted for
    }

    void Add(DestroyFn destroy, void* object) {
        m_pending.emplace_back(destroy, object);
        if (m_posted) return;
        if (!IsCreated()) Create();
        m_posted = Post(1, 0, 0);
    }

  protected:
    void OnWindowMessage(std::uint32_t, std::uint64_t, std::uint64_t) override {
        m_posted = false;
        RunAll();
    }

  private:
    void RunAll() {
        while (!m_pending.empty()) {
            std::vector<std::pair<DestroyFn, void*>> now;
            now.swap(m_pending);
            for (auto& [destroy, object] : now) destroy(object);
        }
    }

    std::vector<std::pair<DestroyFn, void*>> m_pending;
    bool m_posted = false;  // a wake-up is on its way
};

thread_local Reaper tReaper;

}  // namespace

void DestroyLater(DestroyFn destroy, void* object) {
    tReaper.Add(destroy, object);
}

}  // namespace KezAutomation
