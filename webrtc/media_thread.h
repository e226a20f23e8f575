#pragma once
// WebRTC media threads ("xMediaThread"): once the service has answered, a peer's media
// work (STUN, DTLS, SRTP, the data channel, the audio pipe) runs on one of them. The
// engine thread keeps the list of media threads (newest first) and the list of the
// peers' media-thread slots; both lists are thread-local to the engine thread, as each
// media thread's list of the peers it carries is to that thread.

#include <atomic>
#include <cstdint>

#include "runtime/dispatcher_thread.h"
#include "runtime/kez_list.h"

namespace KezServerOpenAI {

// A peer as its media thread sees it.
class IKezMediaPeerOpenAI {
  public:
    // On the media thread: a media message posted to the thread for this peer.
    virtual void OnMediaMessage(int32_t id, void* record) = 0;
    // The thread ended with the peer still in its list; the list entry is gone.
    virtual void OnMediaUnlisted() = 0;

  protected:
    ~IKezMediaPeerOpenAI() = default;
};

class CMediaThread : public KezSystemWebRTC::CKezThreadUILib {
  public:
    static constexpr const char* kThreadName = "xMediaThread";

    ~CMediaThread() override { StopThread(); }

    // Builds the thread's DTLS contexts and its peer list.
    void OnThreadStart() override;
    // Every listed peer learns it is unlisted; the list is freed.
    void OnThreadStop() override;
    // Media messages: `value` is the peer, `pointer` the message's record.
    void OnThreadMessage(int32_t id, void* pointer, uint64_t value) override;

    // The number of peers the thread carries, as it last reported (engine thread).
    int32_t GetPeerCount() const { return peerCount_; }
    void SetPeerCount(int32_t count) { peerCount_ = count; }

  private:
    int32_t peerCount_ = 0;
};

// ---- on a media thread: its peer list ----
using CMediaPeerListOpenAI = CKezList<IKezMediaPeerOpenAI*>;
// Appends the peer; null off a media thread.
CMediaPeerListOpenAI::Node* ListMediaPeerOpenAI(IKezMediaPeerOpenAI* peer);
void UnlistMediaPeerOpenAI(CMediaPeerListOpenAI::Node* node);
int32_t GetMediaPeerCountOpenAI();

// A peer's media thread, or none, and its entry in the engine thread's list of slots.
struct CMediaThreadSlot {
    CMediaThreadSlot() = default;
    ~CMediaThreadSlot();  // leaves the list (engine thread)
    CMediaThreadSlot(const CMediaThreadSlot&) = delete;
    CMediaThreadSlot& operator=(const CMediaThreadSlot&) = delete;

    CMediaThread* thread = nullptr;
    CKezList<CMediaThreadSlot*>::Node* node = nullptr;
};

// The engine thread's media threads and slots (engine thread only).
class CMediaThreadsOpenAI {
  public:
    CMediaThreadsOpenAI();
    ~CMediaThreadsOpenAI();
    CMediaThreadsOpenAI(const CMediaThreadsOpenAI&) = delete;
    CMediaThreadsOpenAI& operator=(const CMediaThreadsOpenAI&) = delete;

    // Starts a media thread (default stack, direct queue, then the highest priority the
    // process may set) at the head of the list; null when it cannot start.
    CMediaThread* StartMediaThread();
    // Clears every peer's slot, then stops (waiting for each) and deletes every thread.
    void StopMediaThreads();

    // Records `thread` as the slot's media thread (null clears the slot).
    void AssignSlot(CMediaThreadSlot& slot, CMediaThread* thread);

    // The thread a newly answered peer goes to: the first (newest first) that carries at
    // most kPeersPerThread peers; otherwise, below the thread limit, a new thread (the
    // first in the list when it cannot start); at the limit, the least loaded thread
    // (the first of equals). Null when there is no thread at all. A thread that cannot be
    // started, or no thread, sets error 101.
    CMediaThread* ChooseThreadForPeer();
    static constexpr int32_t kPeersPerThread = 200;
    static constexpr int32_t kErrorNoMediaThread = 101;
    // Where error 101 goes (the engine's last error); null: nowhere.
    void SetErrorTarget(std::atomic<int32_t>* lastError) { lastError_ = lastError; }
    // Error 101: no media thread took a peer.
    void ReportNoThread();
    // The engine thread's instance (the one built there last), or null.
    static CMediaThreadsOpenAI* ForCurrentThread();

    // Newest first.
    const CKezList<CMediaThread*>& Threads() const;
    int32_t GetThreadCount() const { return Threads().GetCount(); }
    int32_t GetSlotCount() const;
    // The most media threads that may run (the processor count, set by Initialize).
    uint32_t GetThreadLimit() const { return limit_; }
    void SetThreadLimit(uint32_t limit) { limit_ = limit ? limit : 1; }

  private:
    uint32_t limit_ = 1;
    std::atomic<int32_t>* lastError_ = nullptr;
};

}  // namespace KezServerOpenAI
