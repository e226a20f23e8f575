#pragma once
// The pool of even UDP ports that calls bind their RTP sockets to. The pool only knows
// which ports it has handed out; the caller binds, and gives back the ports that failed
// to bind or that its call released. Used on the SIP server thread only.

#include <bitset>
#include <cstdint>
#include <list>

class CPortPoolRTP {
  public:
    static constexpr int32_t kLowestPort = 1024;
    static constexpr int32_t kHighestPort = 65535;

    CPortPoolRTP() = default;
    CPortPoolRTP(const CPortPoolRTP&) = delete;
    CPortPoolRTP& operator=(const CPortPoolRTP&) = delete;

    // Each bound outside 1024..65535 is replaced on its own (the low one by 1024, the high
    // one by 65535); the free list is rebuilt in the current order (shuffled or not).
    bool SetPortRange(int32_t low, int32_t high);
    // -1: shuffled order. Otherwise ascending order, handing out from `start` (when it is
    // one of the pool's ports) up to the top, then from the lowest port.
    bool SetStartPort(int32_t start);
    // The default: 1024..65535, shuffled.
    void Reset();
    // Empties the pool: every take fails until the next rebuild.
    void Clear();

    // The next free port, or -1 when none is left.
    int32_t Take();
    // A port handed out earlier goes to the end of the free list, so it is tried again
    // only after the others. A port that is not out (given back twice, or out since
    // before a rebuild, which already put it back in the list) is ignored, so the list
    // never holds a port twice.
    void GiveBack(int32_t port);

    int32_t GetLow() const { return low_; }
    int32_t GetHigh() const { return high_; }
    bool IsShuffled() const { return shuffle_; }
    std::size_t FreeCount() const { return free_.size(); }
    bool IsInUse(int32_t port) const;

  private:
    void Rebuild(bool shuffle);

    int32_t low_ = kLowestPort;
    int32_t high_ = kHighestPort;
    bool shuffle_ = true;
    std::list<uint16_t> free_;
    std::list<uint16_t>::iterator cursor_ = free_.end();  // end: hand out the first entry
    std::bitset<65536> inUse_;
};
