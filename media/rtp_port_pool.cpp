/*
 * Hands out even ports from a linked free list, with a cursor for the next one and a bitset of the
 * ports that are out. Take removes at the cursor, GiveBack appends at the tail, and a change of
 * range or order goes through Rebuild, which starts afresh.
 */
#include "media/rtp_port_pool.h"

#include <vector>

#include "runtime/kez_random.h"

bool CPortPoolRTP::SetPortRange(int32_t low, int32_t high) {
    low_ = low < kLowestPort || low > kHighestPort ? kLowestPort : low;
    high_ = high < kLowestPort || high > kHighestPort ? kHighestPort : high;
    // Rebuilding forgets a start port chosen earlier, so the range has to be set first.
    Rebuild(shuffle_);
    return true;
}

bool CPortPoolRTP::SetStartPort(int32_t start) {
    Rebuild(start == -1);
    if (start == -1) return true;
    // The rebuild left the cursor at the end, so a start that is not in the list means the lowest
    // port goes first.
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (*it == start) {
            cursor_ = it;
            break;
        }
    }
    return true;
}

void CPortPoolRTP::Reset() {
    low_ = kLowestPort;
    high_ = kHighestPort;
    Rebuild(true);
}

void CPortPoolRTP::Clear() {
    free_.clear();
    cursor_ = free_.end();
    inUse_.reset();
}

int32_t CPortPoolRTP::Take() {
    if (free_.empty()) return -1;
    auto it = cursor_ != free_.end() ? cursor_ : free_.begin();
    const uint16_t port = *it;
    // Erasing the tail entry yields end(), which makes the next take wrap to the front.
    cursor_ = free_.erase(it);
    inUse_.set(port);
    return port;
}

void CPortPoolRTP::GiveBack(int32_t port) {
    if (!IsInUse(port)) return;
    inUse_.reset(static_cast<std::size_t>(port));
    free_.push_back(static_cast<uint16_t>(port));
}

bool CPortPoolRTP::IsInUse(int32_t port) const {
    return port >= 0 && port <= 65535 && inUse_.test(static_cast<std::size_t>(port));
}

void CPortPoolRTP::Rebuild(bool shuffle) {
    std::vector<uint16_t> ports;
    // Odd ports are left to RTCP and never handed out.
    for (int32_t p = low_ + (low_ & 1); p <= high_; p += 2) ports.push_back(static_cast<uint16_t>(p));
    if (shuffle && !ports.empty()) ShuffleUInt16(ports.data(), ports.data() + ports.size());
    free_.assign(ports.begin(), ports.end());
    cursor_ = free_.end();
    inUse_.reset();
    shuffle_ = shuffle;
}
