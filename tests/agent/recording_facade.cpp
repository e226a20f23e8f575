/*
 * Keeps a process-wide, mutex-guarded log of operation calls and hands back the answers a test has
 * set for them. An operation passes through Called, which stores the call and then runs the hook,
 * and only afterwards looks up its answer, so a hook can still change that answer. Work for the
 * creating thread travels as a heap-allocated function through the facade's Poster, and whichever
 * end last holds the pointer frees it.
 */
#include "tests/agent/recording_facade.h"

#include <algorithm>

#include "platform/host_event_queue.h"

namespace KezTest {

FacadeLog& FacadeLog::Get() {
    static FacadeLog log;
    return log;
}

void FacadeLog::Record(FacadeCall call) {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.push_back(std::move(call));
}

std::vector<FacadeCall> FacadeLog::Calls() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_calls;
}

// Leaves m_alive alone, since living facades must stay reachable through Latest, and does not
// touch quiet or quietCalls.
void FacadeLog::Clear() {
    std::lock_guard<std::mutex> g(m_lock);
    m_calls.clear();
    m_bools.clear();
    m_ints.clear();
    m_ids.clear();
    m_texts.clear();
    m_hook = nullptr;
}

// The overload picks the map, so the value's type must match the operation's result. Text needs a
// std::string: a bare literal would convert to bool and land in m_bools.
void FacadeLog::Answer(DISPID d, bool value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bools[d] = value;
}
void FacadeLog::Answer(DISPID d, std::int32_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_ints[d] = value;
}
void FacadeLog::Answer(DISPID d, std::uint64_t value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_ids[d] = value;
}
void FacadeLog::Answer(DISPID d, std::string value) {
    std::lock_guard<std::mutex> g(m_lock);
    m_texts[d] = std::move(value);
}

bool FacadeLog::BoolFor(DISPID d) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_bools.find(d);
    return it == m_bools.end() ? true : it->second;
}
std::int32_t FacadeLog::IntFor(DISPID d) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_ints.find(d);
    return it == m_ints.end() ? 0 : it->second;
}
std::uint64_t FacadeLog::IdFor(DISPID d) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_ids.find(d);
    return it == m_ids.end() ? 1 : it->second;
}
std::string FacadeLog::TextFor(DISPID d) {
    std::lock_guard<std::mutex> g(m_lock);
    auto it = m_texts.find(d);
    return it == m_texts.end() ? std::string() : it->second;
}

void FacadeLog::SetHook(std::function<void(RecordingFacade&, DISPID)> hook) {
    std::lock_guard<std::mutex> g(m_lock);
    m_hook = std::move(hook);
}
// Returns a copy so the caller runs it with m_lock released; the mutex is not recursive, and a
// hook may use the log itself.
std::function<void(RecordingFacade&, DISPID)> FacadeLog::Hook() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_hook;
}

void FacadeLog::Add(RecordingFacade* facade) {
    std::lock_guard<std::mutex> g(m_lock);
    m_alive.push_back(facade);
}
void FacadeLog::Remove(RecordingFacade* facade) {
    std::lock_guard<std::mutex> g(m_lock);
    m_alive.erase(std::remove(m_alive.begin(), m_alive.end(), facade), m_alive.end());
}
// The pointer is not owned and lasts only as long as that facade. With A then B added, removing B
// makes A the latest again.
RecordingFacade* FacadeLog::Latest() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_alive.empty() ? nullptr : m_alive.back();
}
std::size_t FacadeLog::Alive() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_alive.size();
}

// Carries RaiseLater's work to the creating thread.
class RecordingFacade::Poster final : public KezPlatform::HostWindow {
  public:
    explicit Poster(RecordingFacade& facade) : m_facade(facade) { Create(); }
    ~Poster() override {
        // Must precede Destroy, so that a message delivered during it is freed without running.
        m_closing = true;
        Destroy();  // what is still queued is freed unrun: the facade is going
    }

  protected:
    void OnWindowMessage(std::uint32_t, std::uint64_t wparam, std::uint64_t) override {
        // Takes ownership first, so the function is freed whether it runs, throws or is skipped.
        std::unique_ptr<std::function<void(RecordingFacade&)>> raise(
            reinterpret_cast<std::function<void(RecordingFacade&)>*>(wparam));
        if (!m_closing) (*raise)(m_facade);
    }
    void OnWindowDiscard(std::uint32_t, std::uint64_t wparam, std::uint64_t) override {
        delete reinterpret_cast<std::function<void(RecordingFacade&)>*>(wparam);
    }

  private:
    RecordingFacade& m_facade;
    bool m_closing = false;
};

RecordingFacade::RecordingFacade() : m_poster(std::make_unique<Poster>(*this)) {
    FacadeLog::Get().Add(this);
}

RecordingFacade::~RecordingFacade() {
    // Leaves the log before the poster goes, so Latest cannot return a facade without one.
    FacadeLog::Get().Remove(this);
    m_poster.reset();
}

bool RecordingFacade::RaiseLater(std::function<void(RecordingFacade&)> raise) {
    auto* item = new std::function<void(RecordingFacade&)>(std::move(raise));
    if (m_poster->Post(1, reinterpret_cast<std::uint64_t>(item), 0)) return true;
    // A failed post leaves ownership here.
    delete item;
    return false;
}

void RecordingFacade::Called(FacadeCall call) {
    // Saved because the call is moved away before the hook needs its id.
    const DISPID d = call.dispid;
    FacadeLog::Get().Record(std::move(call));
    if (auto hook = FacadeLog::Get().Hook()) hook(*this, d);
}

}  // namespace KezTest
