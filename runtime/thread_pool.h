#pragma once
// Thread pools: a few dispatcher threads per kind of client. A client attaches to its
// row, the row hands it a thread with room, and from then on the client's attach and
// detach hooks and its jobs run on that thread. Threads start when needed and stop when
// their last client has left. Global runtime copy only.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/dispatcher_thread.h"

namespace KezRuntime {

inline constexpr int32_t kPoolAttachMessage = 1124;
inline constexpr int32_t kPoolJobMessage = 1125;
inline constexpr int32_t kPoolDetachMessage = 1126;

enum PoolRow : int {
    kPoolRowSocket = 0,      // "xSocketPoolThreadUI": TCP and TLS sockets
    kPoolRowPipe = 1,        // "xPipePoolThreadUI"
    kPoolRowRecordFile = 2,  // "xRecordFilePoolThreadUI": recording writers to files
    kPoolRowRecordMem = 3,   // "xRecordMemPoolThreadUI": recording writers to memory
    kPoolRowCount = 4,
};

class CKezThreadPoolUILib;

// One thread of a pool row.
class CKezThreadPoolSysUI final : public CKezThreadUILibT<CopyGlobal> {
  public:
    explicit CKezThreadPoolSysUI(int row) : row_(row) {}
    ~CKezThreadPoolSysUI() override { StopThread(); }

    std::atomic<int32_t> clientCount{0};
    std::atomic<int32_t> waitHandleCount{0};
    std::atomic<bool> closed{false};  // full or idle: takes no new clients
    // Row-table state, under the row lock: clients attached or on their way. Only the
    // caller that brings it to 0 may stop and delete the thread.
    int32_t members = 0;
    bool broken = false;  // refused a detach: it leaves its row and ends with its clients

    int Row() const { return row_; }

    void OnThreadStart() override {}
    void OnThreadStop() override {}
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

  private:
    int row_;
};

// Public base of a pool client. Its hooks run on the pool thread it is attached to.
class CKezThreadPoolUILib {
  public:
    explicit CKezThreadPoolUILib(int row) : row_(row) {}
    // Detaches without calling OnDetach (the derived part is gone): a client that needs
    // its OnDetach calls DetachPool() in its own destructor.
    virtual ~CKezThreadPoolUILib();
    CKezThreadPoolUILib(const CKezThreadPoolUILib&) = delete;
    CKezThreadPoolUILib& operator=(const CKezThreadPoolUILib&) = delete;

    // Detaches first when attached, then attaches to a thread of the row and returns
    // after OnAttach ran there. False when no thread could be had or the attach was not
    // delivered.
    bool AttachPool();
    // Returns after OnDetach ran; may stop the thread.
    void DetachPool();
    // Posts a job for OnJob, optionally waiting until it returned. False when not
    // attached or the post fails.
    bool PostJob(int32_t id, void* pointer, uint64_t value, bool wait = false);
    bool IsAttached() const { return node_ != nullptr; }
    // The pool thread this client is attached to, or null.
    CKezThreadPoolSysUI* GetPoolThread() const;

    virtual void OnAttach() = 0;
    virtual void OnDetach() = 0;
    virtual void OnJob(int32_t id, void* pointer, uint64_t value) = 0;

    struct Node;  // the client node that travels with the pool messages

  private:
    void Detach(bool callHook);

    int row_;
    Node* node_ = nullptr;
};

// Rows' live thread count, and the clients of each thread in its slot (for tests and
// diagnostics).
std::size_t GetPoolThreadCount(int row);
std::vector<int32_t> GetPoolThreadLoads(int row);

// The number of threads a row may have: n > 0 gives n, -m gives m per processor. The
// socket row's default is one per processor. Applies from the row's next start (when it
// has no thread left).
void SetPoolRowThreads(int row, int32_t threadSetting);

}  // namespace KezRuntime

using KezRuntime::CKezThreadPoolSysUI;
using KezRuntime::CKezThreadPoolUILib;
