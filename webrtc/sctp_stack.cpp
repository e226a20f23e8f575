#include "webrtc/sctp_stack.h"

#include "runtime/dispatcher_thread.h"
#include "runtime/thread_timer.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

namespace KezWebRTC {
namespace {

constexpr uint32_t kTimerPeriodMs = 10;
// A finish is retried while associations still close (each try after a pause in which the
// timer goes on running), for at most about two seconds.
constexpr int kFinishTries = 40;
constexpr auto kFinishPause = std::chrono::milliseconds(50);
constexpr int32_t kMessageTryFinish = 1;

struct CConnEntry {
    CConnEndpointSCTP* endpoint;
    std::thread::id owner;
};

// Every registered conn address. Lookups from the stack's callbacks share the lock;
// registering and deregistering take it alone. No usrsctp call is ever made while it is
// held, since usrsctp holds its own locks when it calls out.
class CConnRegistry {
  public:
    void* Add(CConnEndpointSCTP* endpoint) {
        std::unique_lock lock(m_lock);
        const uintptr_t id = ++m_lastId;
        m_entries.emplace(id, CConnEntry{endpoint, std::this_thread::get_id()});
        return reinterpret_cast<void*>(id);
    }
    void Remove(void* address) {
        std::unique_lock lock(m_lock);
        m_entries.erase(reinterpret_cast<uintptr_t>(address));
    }
    // Calls `f(endpoint, ownerThread)`: under the shared lock when on another thread,
    // after releasing it on the owner's thread. False when the address is unknown.
    template <class F>
    bool Dispatch(void* address, F f) {
        std::shared_lock lock(m_lock);
        auto it = m_entries.find(reinterpret_cast<uintptr_t>(address));
        if (it == m_entries.end()) return false;
        CConnEndpointSCTP* endpoint = it->second.endpoint;
        if (it->second.owner == std::this_thread::get_id()) {
            lock.unlock();  // the endpoint lives and dies on this thread
            f(endpoint, true);
        } else {
            f(endpoint, false);
        }
        return true;
    }

  private:
    std::shared_mutex m_lock;
    uintptr_t m_lastId = 0;
    std::unordered_map<uintptr_t, CConnEntry> m_entries;
};

CConnRegistry& Registry() {
    static CConnRegistry* const registry = new CConnRegistry;  // used until the process ends
    return *registry;
}

// Drives usrsctp's timers. usrsctp_finish runs on this thread too, so it never overlaps a
// timer run.
class CTimerThreadSCTP final : public KezSystemWebRTC::CKezThreadUILib {
  public:
    ~CTimerThreadSCTP() override { StopThread(); }

    void OnThreadStart() override {
        m_last = std::chrono::steady_clock::now();
        m_timer = std::make_unique<CTick>(*this);
        m_timer->StartTimer(kTimerPeriodMs);
    }
    void OnThreadStop() override { m_timer.reset(); }
    void OnThreadMessage(int32_t id, void* pointer, uint64_t) override {
        if (id != kMessageTryFinish) return;
        const bool down = usrsctp_finish() == 0;
        if (down) m_bStackUp = false;
        *static_cast<bool*>(pointer) = down;
    }

    void Tick() {
        const auto now = std::chrono::steady_clock::now();
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_last).count();
        if (elapsed <= 0) return;
        m_last += std::chrono::milliseconds(elapsed);
        if (m_bStackUp) usrsctp_handle_timers(static_cast<uint32_t>(elapsed));
    }

  private:
    class CTick final : public KezSystemWebRTC::CKezThreadTimerNodeUI {
      public:
        explicit CTick(CTimerThreadSCTP& thread) : m_thread(thread) {}
        void OnTimer() override { m_thread.Tick(); }

      private:
        CTimerThreadSCTP& m_thread;
    };

    std::unique_ptr<CTick> m_timer;
    std::chrono::steady_clock::time_point m_last;
    bool m_bStackUp = true;
};

std::mutex g_stackLock;
bool g_running = false;
std::unique_ptr<CTimerThreadSCTP> g_timerThread;

}  // namespace

bool StartStackSCTP() {
    std::lock_guard lock(g_stackLock);
    if (g_running) return true;
    usrsctp_init_nothreads(0, &OnOutputSCTP, nullptr);
    usrsctp_sysctl_set_sctp_blackhole(2);
    usrsctp_sysctl_set_sctp_no_csum_on_loopback(0);
    auto thread = std::make_unique<CTimerThreadSCTP>();
    if (!thread->StartThread("xKezTimerThreadSCTP")) {
        usrsctp_finish();
        return false;
    }
    g_timerThread = std::move(thread);
    g_running = true;
    return true;
}

bool FinishStackSCTP() {
    std::lock_guard lock(g_stackLock);
    if (!g_running) return true;
    for (int attempt = 0; attempt < kFinishTries; ++attempt) {
        if (attempt) std::this_thread::sleep_for(kFinishPause);
        bool down = false;
        if (!g_timerThread->PostMessageToThread(kMessageTryFinish, &down, 0, true)) break;
        if (down) {
            g_timerThread.reset();
            g_running = false;
            return true;
        }
    }
    return false;
}

bool IsStackRunningSCTP() {
    std::lock_guard lock(g_stackLock);
    return g_running;
}

int OnOutputSCTP(void* address, void* packet, std::size_t length, uint8_t, uint8_t) {
    if (!packet || length == 0) return 0;
    Registry().Dispatch(address, [&](CConnEndpointSCTP* endpoint, bool ownerThread) {
        endpoint->OnConnOutputSCTP(static_cast<const uint8_t*>(packet), length, ownerThread);
    });
    return 0;
}

void* RegisterConnSCTP(CConnEndpointSCTP* endpoint) {
    if (!endpoint || !IsStackRunningSCTP()) return nullptr;
    void* address = Registry().Add(endpoint);
    usrsctp_register_address(address);
    return address;
}

void DeregisterConnSCTP(void* address) {
    if (!address) return;
    Registry().Remove(address);
    usrsctp_deregister_address(address);
}

int OnReceiveSCTP(struct socket* sock, union sctp_sockstore, void* data, std::size_t length,
                  struct sctp_rcvinfo info, int flags, void* connAddress) {
    if (data) {
        Registry().Dispatch(connAddress, [&](CConnEndpointSCTP* endpoint, bool ownerThread) {
            endpoint->OnConnReceiveSCTP(sock, static_cast<const uint8_t*>(data), length, info.rcv_sid,
                                        ntohl(info.rcv_ppid), flags, ownerThread);
        });
        std::free(data);
    }
    return 1;
}

}  // namespace KezWebRTC
