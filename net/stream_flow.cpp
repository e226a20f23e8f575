#include "net/stream_flow.h"

#include "platform/thread_loop.h"

CStreamFlowCredit::CStreamFlowCredit(std::shared_ptr<CStreamFlowGate> gate, int64_t count, int64_t size)
    : m_gate(std::move(gate)), m_count(count), m_size(size) {}

CStreamFlowCredit::CStreamFlowCredit(CStreamFlowCredit&& other) noexcept
    : m_gate(std::move(other.m_gate)), m_count(other.m_count), m_size(other.m_size) {
    other.m_count = other.m_size = 0;
}

CStreamFlowCredit& CStreamFlowCredit::operator=(CStreamFlowCredit&& other) noexcept {
    if (this != &other) {
        Release();
        m_gate = std::move(other.m_gate);
        m_count = other.m_count;
        m_size = other.m_size;
        other.m_count = other.m_size = 0;
    }
    return *this;
}

void CStreamFlowCredit::Release() {
    if (!m_gate) return;
    std::shared_ptr<CStreamFlowGate> gate = std::move(m_gate);
    gate->Give(m_count, m_size);
    m_count = m_size = 0;
}

CStreamFlowCredit CStreamFlowCredit::Split(int64_t count, int64_t size) {
    if (!m_gate) return {};
    count = count < m_count ? count : m_count;
    size = size < m_size ? size : m_size;
    m_count -= count;
    m_size -= size;
    return CStreamFlowCredit(m_gate, count, size);
}

void CStreamFlowGate::Bind(KezPlatform::ThreadLoop* loop, IStreamFlowTarget* target) {
    std::lock_guard<std::mutex> g(m_lock);
    m_loop = loop;
    m_target = target;
}

void CStreamFlowGate::Unbind() {
    std::lock_guard<std::mutex> g(m_lock);
    m_loop = nullptr;
    m_target = nullptr;
    m_paused.store(false, std::memory_order_seq_cst);
}

IStreamFlowTarget* CStreamFlowGate::ResumeTarget() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_target;
}

CStreamFlowCredit CStreamFlowGate::Take(int64_t count, int64_t size) {
    m_count.fetch_add(count, std::memory_order_seq_cst);
    m_size.fetch_add(size, std::memory_order_seq_cst);
    return CStreamFlowCredit(shared_from_this(), count, size);
}

bool CStreamFlowGate::Over() const {
    return (m_limits.count > 0 && m_count.load(std::memory_order_seq_cst) >= m_limits.count) ||
           (m_limits.size > 0 && m_size.load(std::memory_order_seq_cst) >= m_limits.size);
}

bool CStreamFlowGate::UnderResumeMarks() const {
    return (m_limits.count <= 0 || m_count.load(std::memory_order_seq_cst) <= m_limits.resumeCount) &&
           (m_limits.size <= 0 || m_size.load(std::memory_order_seq_cst) <= m_limits.resumeSize);
}

bool CStreamFlowGate::Pause() {
    // Announce the pause before looking at the counts again: a release that lowered them
    // before this store is seen here, one after it sees the pause (both are seq_cst).
    m_paused.store(true, std::memory_order_seq_cst);
    if (UnderResumeMarks() && m_paused.exchange(false, std::memory_order_seq_cst)) return false;
    return true;
}

void CStreamFlowGate::Give(int64_t count, int64_t size) {
    m_count.fetch_sub(count, std::memory_order_seq_cst);
    m_size.fetch_sub(size, std::memory_order_seq_cst);
    // Exactly one of the releasers (or the pausing socket thread itself) clears the pause.
    if (m_paused.load(std::memory_order_seq_cst) && UnderResumeMarks() &&
        m_paused.exchange(false, std::memory_order_seq_cst))
        PostResume();
}

namespace {

// Wakes the gate's target on its own thread; the target may have gone by then.
class CStreamResumeItem final : public KezPlatform::LoopItem {
  public:
    explicit CStreamResumeItem(std::shared_ptr<CStreamFlowGate> gate) : m_gate(std::move(gate)) {}
    void Run() override;
    void Discard() override { delete this; }

  private:
    std::shared_ptr<CStreamFlowGate> m_gate;
};

}  // namespace

void CStreamFlowGate::PostResume() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_loop || !m_target) return;
    auto* item = new CStreamResumeItem(shared_from_this());
    if (!m_loop->Post(item)) delete item;  // the socket thread is ending: nothing to wake
}

void CStreamResumeItem::Run() {
    // Bind and Unbind happen on this very thread, so the target read here stays valid
    // for the call.
    IStreamFlowTarget* target = m_gate->ResumeTarget();
    if (target) target->OnFlowResume();
    delete this;
}
