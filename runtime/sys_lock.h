#pragma once
// Lock wrappers that owners of shared lists and queues use. CSysLockCS is an exclusive
// lock (not recursive: the same thread must not take it twice); CSysLockSRW a
// reader/writer lock. Both do nothing while they are not live, so an owner that is
// being torn down can still run its unlock paths. Lower-case lock/unlock make them
// usable with std::lock_guard and std::shared_lock.

#include <atomic>
#include <mutex>
#include <shared_mutex>

class CSysLockCS {
  public:
    CSysLockCS() : m_live(&m_section) {}
    ~CSysLockCS() {
        // Wait for a holder still inside before the section goes away.
        if (std::mutex* s = m_live.exchange(nullptr)) {
            s->lock();
            s->unlock();
        }
    }
    CSysLockCS(const CSysLockCS&) = delete;
    CSysLockCS& operator=(const CSysLockCS&) = delete;

    void Lock() {
        if (std::mutex* s = m_live.load(std::memory_order_acquire)) s->lock();
    }
    void Unlock() {
        if (std::mutex* s = m_live.load(std::memory_order_acquire)) s->unlock();
    }
    bool IsLive() const { return m_live.load(std::memory_order_acquire) != nullptr; }

    void lock() { Lock(); }
    void unlock() { Unlock(); }

  private:
    std::mutex m_section;
    std::atomic<std::mutex*> m_live{nullptr};
};

class CSysLockSRW {
  public:
    CSysLockSRW() = default;
    ~CSysLockSRW() { Reset(); }
    CSysLockSRW(const CSysLockSRW&) = delete;
    CSysLockSRW& operator=(const CSysLockSRW&) = delete;

    void Init() { m_ready.store(true, std::memory_order_release); }
    void Reset() { m_ready.store(false, std::memory_order_release); }
    bool IsReady() const { return m_ready.load(std::memory_order_acquire); }

    void LockShared() {
        if (IsReady()) m_lock.lock_shared();
    }
    void UnlockShared() {
        if (IsReady()) m_lock.unlock_shared();
    }
    void LockExclusive() {
        if (IsReady()) m_lock.lock();
    }
    void UnlockExclusive() {
        if (IsReady()) m_lock.unlock();
    }

    void lock() { LockExclusive(); }
    void unlock() { UnlockExclusive(); }
    void lock_shared() { LockShared(); }
    void unlock_shared() { UnlockShared(); }

  private:
    std::shared_mutex m_lock;
    std::atomic<bool> m_ready{false};
};
