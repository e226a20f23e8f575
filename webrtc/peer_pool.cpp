/*
 * Keeps one record per session id and hands out the UDP ports the peers bind. GetOrCreatePeer
 * builds a record through the factory and passes it the shared port ring; ClosePeer stops it and
 * moves it from the table to the retired list, which the timer empties later. A port sits either
 * in the ring's free list or in its in-use table, and Release checks the latter before taking a
 * port back.
 */
#include "webrtc/peer_pool.h"

#include "runtime/kez_random.h"

namespace KezServerOpenAI {

// ---- port ring ----

void CPortRingOpenAI::Build(int32_t first, int32_t last, bool shuffle) {
    first_ = first;
    last_ = last;
    shuffle_ = shuffle;
    std::vector<uint16_t> ports;
    // An odd start is rounded up: 1025 to 1030 gives 1026, 1028 and 1030. The counter is 32 bits
    // wide, so the step past 65534 ends the loop instead of wrapping to 0.
    for (int32_t p = first + (first & 1); p <= last; p += 2) ports.push_back(static_cast<uint16_t>(p));
    if (shuffle && !ports.empty()) ShuffleUInt16(ports.data(), ports.data() + ports.size());
    free_.RemoveAll();
    for (uint16_t p : ports) free_.AddTail(p);
    inUse_.InitHashTable(static_cast<uint32_t>(ports.size()), false);
    cursor_ = nullptr;
}

void CPortRingOpenAI::Clear() {
    free_.RemoveAll();
    inUse_.RemoveAll();
    cursor_ = nullptr;
}

bool CPortRingOpenAI::SetCursor(int32_t port) {
    cursor_ = nullptr;
    for (auto* n = free_.GetHeadPosition(); n; n = n->next) {
        if (n->element == port) {
            cursor_ = n;
            return true;
        }
    }
    return false;
}

bool CPortRingOpenAI::Take(uint16_t& port) {
    auto* node = cursor_ ? cursor_ : free_.GetHeadPosition();
    if (!node) return false;
    // Read before the node is removed. With 10, 12 and 14 free and the cursor on 12, this call
    // gives 12, the next 14, and the one after starts at the head with 10.
    cursor_ = node->next;
    port = free_.RemoveAt(node);
    inUse_.Insert(port, uint8_t{1});
    return true;
}

void CPortRingOpenAI::Release(uint16_t port) {
    if (inUse_.Remove(port)) free_.AddTail(port);
}

std::vector<uint16_t> CPortRingOpenAI::FreePorts() const {
    std::vector<uint16_t> out;
    for (uint16_t p : free_) out.push_back(p);
    return out;
}

// ---- records ----

CPeerRecordOpenAI::~CPeerRecordOpenAI() = default;

IKezPeerFactoryOpenAI& OfflinePeerFactoryOpenAI() {
    struct Factory final : IKezPeerFactoryOpenAI {
        std::unique_ptr<CPeerRecordOpenAI> CreatePeer(uint64_t sessionId, CPortRingOpenAI& ring) override {
            return std::make_unique<CPeerOfflineOpenAI>(sessionId, ring);
        }
    };
    static Factory factory;
    return factory;
}

// ---- pool ----

CPeerPool::CPeerPool(IKezPeerFactoryOpenAI& factory) : factory_(factory), table_(kPeerBuckets) {
    ring_.Build(CPortRingOpenAI::kDefaultFirst, CPortRingOpenAI::kDefaultLast, true);
}

CPeerPool::~CPeerPool() {
    StopTimer();
    FreeAllPeers();
}

CPeerRecordOpenAI* CPeerPool::GetOrCreatePeer(uint64_t sessionId) {
    if (CPeerRecordOpenAI* peer = FindPeer(sessionId)) return peer;
    std::unique_ptr<CPeerRecordOpenAI> peer = factory_.CreatePeer(sessionId, ring_);
    // Ownership stays with the unique_ptr until the insert succeeds, so a refused record is
    // deleted on return.
    if (!peer || !table_.Insert(sessionId, peer.get())) return nullptr;
    return peer.release();
}

CPeerRecordOpenAI* CPeerPool::FindPeer(uint64_t sessionId) {
    CPeerRecordOpenAI** peer = table_.Find(sessionId);
    return peer ? *peer : nullptr;
}

void CPeerPool::ClosePeer(uint64_t sessionId) {
    CPeerRecordOpenAI* peer = FindPeer(sessionId);
    if (!peer) return;
    peer->Stop();
    // With the id out of the table, the session can get a new record while this one waits to be
    // freed.
    table_.Remove(sessionId);
    retired_.AddTail(peer);
}

void CPeerPool::FreeAllPeers() {
    // This also empties the in-use table, so ports that the records release while being deleted
    // are ignored.
    ring_.Clear();
    // Taken out of the table first: a record's destructor may look at the pool.
    std::vector<CPeerRecordOpenAI*> peers;
    table_.RemoveAllWith([&](CPeerRecordOpenAI*& peer) { peers.push_back(peer); });
    for (CPeerRecordOpenAI* peer : peers) delete peer;
    DeleteRetiredPeers();
}

void CPeerPool::DeleteRetiredPeers() {
    while (CPeerRecordOpenAI* peer = retired_.RemoveHead()) delete peer;
}

}  // namespace KezServerOpenAI
