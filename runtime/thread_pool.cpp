#include "runtime/thread_pool.h"

#include <memory>
#include <mutex>
#include <vector>

#include "runtime/system_error.h"
#include "runtime/system_info.h"

namespace KezRuntime {

struct CKezThreadPoolUILib::Node {
    CKezThreadPoolSysUI* thread;
    CKezThreadPoolUILib* client;
    bool callHooks;
};

namespace {

struct PoolJob {
    int32_t id;
    void* pointer;
    uint64_t value;
};

struct RowSpec {
    const char* name;
    int32_t threadSetting;  // n > 0: n slots; -m: m per processor; 0: one
    int32_t maxClients;     // -1: no limit
    int32_t maxWaitHandles;
    std::size_t stackSize;  // 0: the default
};

// The socket row spreads its sockets over at most one thread per processor: its threads
// wait on epoll, which has no handle limit, so a thread never fills up and the row never
// grows past its slots however many connections there are.
RowSpec gRowSpecs[kPoolRowCount] = {
    {"xSocketPoolThreadUI", -1, -1, -1, 0},
    {"xPipePoolThreadUI", 1, -1, 60, 0},
    {"xRecordFilePoolThreadUI", 1, 60, -1, 0x6500000},
    {"xRecordMemPoolThreadUI", 1, 60, -1, 0x6500000},
};

struct RowState {
    std::vector<CKezThreadPoolSysUI*> slots;
    int32_t index = -1;  // round robin; -1 before the first choice
    std::size_t live = 0;
};

// The row table is changed by every thread that attaches or detaches a client.
std::mutex gRowLock;
RowState gRows[kPoolRowCount];

std::size_t SlotCount(const RowSpec& spec) {
    if (spec.threadSetting > 0) return static_cast<std::size_t>(spec.threadSetting);
    if (spec.threadSetting < 0) return static_cast<std::size_t>(-spec.threadSetting) * GetProcessorCount();
    return 1;
}

// Under gRowLock. Picks the next slot's thread, starting one where the slot is empty or
// holds a closed thread; the pick is counted as a pending attach so that a concurrent
// detach does not stop it.
CKezThreadPoolSysUI* ChooseThreadLocked(int row) {
    const RowSpec& spec = gRowSpecs[row];
    RowState& state = gRows[row];
    if (state.slots.empty()) state.slots.assign(SlotCount(spec), nullptr);
    const auto count = static_cast<int32_t>(state.slots.size());
    state.index = state.index + 1 < count ? state.index + 1 : 0;
    CKezThreadPoolSysUI*& slot = state.slots[state.index];
    if (!slot || slot->closed.load(std::memory_order_acquire)) {
        auto thread = std::make_unique<CKezThreadPoolSysUI>(row);
        if (!thread->StartThread(spec.name, spec.stackSize, false)) return nullptr;
        slot = thread.release();  // a full thread left in its place keeps serving its clients
        ++state.live;
    }
    slot->members++;
    return slot;
}

// Under gRowLock: takes the thread out of its slot; frees the slot array once empty.
void RemoveFromRowLocked(CKezThreadPoolSysUI* thread) {
    RowState& state = gRows[thread->Row()];
    bool any = false;
    for (auto*& slot : state.slots) {
        if (slot == thread) slot = nullptr;
        any = any || slot != nullptr;
    }
    if (!any) {
        state.slots.clear();
        state.index = -1;
    }
}

// Under gRowLock, for a caller that has just given up its membership: true when that
// left the thread without members and wait handles, so that the caller stops and
// deletes it (no one else can reach it any more).
bool LeaveAndRetireIfIdleLocked(CKezThreadPoolSysUI* thread) {
    if (--thread->members != 0) return false;
    if (!thread->broken && thread->waitHandleCount.load(std::memory_order_acquire) != 0) return false;
    RemoveFromRowLocked(thread);
    --gRows[thread->Row()].live;
    return true;
}

}  // namespace

void CKezThreadPoolSysUI::OnThreadMessage(int32_t id, void* pointer, uint64_t value) {
    auto* node = static_cast<CKezThreadPoolUILib::Node*>(pointer);
    switch (id) {
        case kPoolAttachMessage:
            if (node->callHooks) node->client->OnAttach();
            clientCount.fetch_add(1, std::memory_order_acq_rel);
            waitHandleCount.store(static_cast<int32_t>(GetWaitHandleCount<CopyGlobal>()),
                                  std::memory_order_release);
            break;
        case kPoolJobMessage: {
            std::unique_ptr<PoolJob> job(reinterpret_cast<PoolJob*>(value));
            PoolJob copy = *job;
            job.reset();
            node->client->OnJob(copy.id, copy.pointer, copy.value);
            break;
        }
        case kPoolDetachMessage: {
            int32_t left = clientCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
            if (node->callHooks) node->client->OnDetach();
            int32_t handles = static_cast<int32_t>(GetWaitHandleCount<CopyGlobal>());
            waitHandleCount.store(handles, std::memory_order_release);
            closed.store(left == 0 && handles == 0, std::memory_order_release);
            break;
        }
    }
}

CKezThreadPoolUILib::~CKezThreadPoolUILib() {
    Detach(false);
}

CKezThreadPoolSysUI* CKezThreadPoolUILib::GetPoolThread() const {
    return node_ ? node_->thread : nullptr;
}

bool CKezThreadPoolUILib::AttachPool() {
    Detach(true);
    if (row_ < 0 || row_ >= kPoolRowCount) return false;
    CKezThreadPoolSysUI* thread;
    {
        std::lock_guard<std::mutex> g(gRowLock);
        thread = ChooseThreadLocked(row_);
    }
    if (!thread) return false;
    auto node = std::make_unique<Node>(Node{thread, this, true});
    bool delivered = thread->PostMessageToThread(kPoolAttachMessage, node.get(), 0, true, false);
    CKezThreadPoolSysUI* idle = nullptr;
    {
        std::lock_guard<std::mutex> g(gRowLock);
        if (delivered) {
            const RowSpec& spec = gRowSpecs[row_];
            int32_t clients = thread->clientCount.load(std::memory_order_acquire);
            int32_t handles = thread->waitHandleCount.load(std::memory_order_acquire);
            thread->closed.store((spec.maxClients >= 0 && clients >= spec.maxClients) ||
                                     (spec.maxWaitHandles >= 0 && handles >= spec.maxWaitHandles),
                                 std::memory_order_release);
        } else if (LeaveAndRetireIfIdleLocked(thread)) {
            idle = thread;
        }
    }
    delete idle;  // stops and joins it
    if (!delivered) return false;
    node_ = node.release();
    return true;
}

void CKezThreadPoolUILib::DetachPool() {
    Detach(true);
}

void CKezThreadPoolUILib::Detach(bool callHook) {
    if (!node_) return;
    std::unique_ptr<Node> node(node_);
    node_ = nullptr;
    node->callHooks = callHook;
    CKezThreadPoolSysUI* thread = node->thread;
    bool delivered = thread->PostMessageToThread(kPoolDetachMessage, node.get(), 0, true, false);
    CKezThreadPoolSysUI* idle = nullptr;
    {
        std::lock_guard<std::mutex> g(gRowLock);
        if (!delivered) {
            // The thread no longer takes messages. It is never killed: it leaves its row
            // and is joined once its last client has gone.
            ReportSystemError(thread->GetThreadObject()->Name().c_str(), 281, 0);
            thread->broken = true;
            thread->closed.store(true, std::memory_order_release);
            thread->clientCount.fetch_sub(1, std::memory_order_acq_rel);
            RemoveFromRowLocked(thread);
        }
        if (LeaveAndRetireIfIdleLocked(thread)) idle = thread;
    }
    delete idle;
}

bool CKezThreadPoolUILib::PostJob(int32_t id, void* pointer, uint64_t value, bool wait) {
    if (!node_) return false;
    auto* job = new PoolJob{id, pointer, value};
    if (node_->thread->PostMessageToThread(kPoolJobMessage, node_, reinterpret_cast<uint64_t>(job), wait,
                                           false))
        return true;
    // False means OnJob never ran, and only OnJob's caller frees the record.
    delete job;
    return false;
}

std::size_t GetPoolThreadCount(int row) {
    std::lock_guard<std::mutex> g(gRowLock);
    return row >= 0 && row < kPoolRowCount ? gRows[row].live : 0;
}

std::vector<int32_t> GetPoolThreadLoads(int row) {
    std::lock_guard<std::mutex> g(gRowLock);
    std::vector<int32_t> loads;
    if (row < 0 || row >= kPoolRowCount) return loads;
    for (CKezThreadPoolSysUI* slot : gRows[row].slots)
        if (slot) loads.push_back(slot->clientCount.load(std::memory_order_acquire));
    return loads;
}

void SetPoolRowThreads(int row, int32_t threadSetting) {
    std::lock_guard<std::mutex> g(gRowLock);
    if (row >= 0 && row < kPoolRowCount) gRowSpecs[row].threadSetting = threadSetting;
}

}  // namespace KezRuntime
