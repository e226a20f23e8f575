// Flow control between a socket thread and the thread that consumes what it hands over.
//
// A socket object counts what it has handed to its owner and the owner has not yet
// consumed: for a connection, the messages and their bytes; for a listener, the accepted
// descriptors on their way, the TLS handshakes under way, and the connections the owner
// keeps. Over its budget it stops reading (or accepting), so that the kernel's window
// closes on the peer instead of our memory growing; the consumer's release that brings
// the counts back under the resume marks wakes it again on its own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace KezPlatform {
class ThreadLoop;
}

// What a gate wakes when it may go on: a socket object, on its own thread.
class IStreamFlowTarget {
  public:
    virtual void OnFlowResume() = 0;

  protected:
    ~IStreamFlowTarget() = default;
};

class CStreamFlowGate;

// A share of a gate's counts, given back when the credit is destroyed (or Released). It
// travels with what it counts (a message, a descriptor) to whichever thread consumes it.
class CStreamFlowCredit {
  public:
    CStreamFlowCredit() = default;
    CStreamFlowCredit(std::shared_ptr<CStreamFlowGate> gate, int64_t count, int64_t size);
    CStreamFlowCredit(CStreamFlowCredit&& other) noexcept;
    CStreamFlowCredit& operator=(CStreamFlowCredit&& other) noexcept;
    CStreamFlowCredit(const CStreamFlowCredit&) = delete;
    CStreamFlowCredit& operator=(const CStreamFlowCredit&) = delete;
    ~CStreamFlowCredit() { Release(); }

    void Release();
    // Moves part of this credit into a new one, so that the two are given back apart.
    CStreamFlowCredit Split(int64_t count, int64_t size);
    bool Empty() const { return !m_gate; }

  private:
    std::shared_ptr<CStreamFlowGate> m_gate;
    int64_t m_count = 0;
    int64_t m_size = 0;
};

class CStreamFlowGate : public std::enable_shared_from_this<CStreamFlowGate> {
  public:
    // Limits of 0 or less never apply. The target resumes once both counts are at or
    // under their resume marks.
    struct Limits {
        int64_t count = 0;
        int64_t size = 0;
        int64_t resumeCount = 0;
        int64_t resumeSize = 0;
    };
    explicit CStreamFlowGate(const Limits& limits) : m_limits(limits) {}

    // Socket thread: who to wake, and on which loop. Unbind before the target goes; after
    // it, no resume reaches the target.
    void Bind(KezPlatform::ThreadLoop* loop, IStreamFlowTarget* target);
    void Unbind();
    // Socket thread: the bound target, null once unbound.
    IStreamFlowTarget* ResumeTarget();

    // Any thread.
    CStreamFlowCredit Take(int64_t count, int64_t size);
    bool Over() const;
    int64_t Count() const { return m_count.load(std::memory_order_acquire); }
    int64_t Size() const { return m_size.load(std::memory_order_acquire); }
    const Limits& GetLimits() const { return m_limits; }

    // Socket thread, once it found the gate over its budget: marks it paused. False when
    // releases made in the meantime already brought it back under the resume marks (the
    // caller then goes on); true when the caller must stop until OnFlowResume.
    bool Pause();
    // Socket thread: the target stopped waiting for other reasons (it closes).
    void ClearPause() { m_paused.store(false, std::memory_order_seq_cst); }
    bool IsPaused() const { return m_paused.load(std::memory_order_seq_cst); }

  private:
    friend class CStreamFlowCredit;
    void Give(int64_t count, int64_t size);
    bool UnderResumeMarks() const;
    void PostResume();

    Limits m_limits;
    std::atomic<int64_t> m_count{0};
    std::atomic<int64_t> m_size{0};
    std::atomic<bool> m_paused{false};
    // Guards the loop and the target against a release on another thread racing with the
    // target's unbinding; held only while a resume is posted.
    std::mutex m_lock;
    KezPlatform::ThreadLoop* m_loop = nullptr;
    IStreamFlowTarget* m_target = nullptr;
};
