#pragma once
// The engine's calls: the RTP port pool, the table of live calls and the calls that were
// let go but not yet destroyed. A released call stays alive until a sweep, so that a
// callback already on its way to the SIP core never names freed memory. Used on the
// thread that owns the facade.

#include <cstdint>
#include <memory>
#include <vector>

#include "media/call_pool_rtp.h"
#include "media/rtp_port_pool.h"
#include "runtime/kez_hash.h"

class CCallRegistryRTP {
  public:
    static constexpr uint32_t kBuckets = 8192;

    CCallRegistryRTP();
    ~CCallRegistryRTP();
    CCallRegistryRTP(const CCallRegistryRTP&) = delete;
    CCallRegistryRTP& operator=(const CCallRegistryRTP&) = delete;

    CPortPoolRTP& GetPortPool() { return ports_; }

    // A new call in the table.
    CCallPoolRTP* Create(CMediaReportsRTP* reports, int32_t id, bool deferred);
    bool IsLive(const CCallPoolRTP* call) const;
    // Moves a live call to the release list.
    void Release(CCallPoolRTP* call);
    // Takes every released call off the release list.
    std::vector<std::unique_ptr<CCallPoolRTP>> TakeReleased();
    // Destroys the live calls, then the released ones.
    void DestroyAll();

    template <class F>
    void ForEachLive(F&& f) {
        auto c = live_.GetStartPosition();
        while (auto* node = live_.GetNext(c)) f(node->key);
    }
    uint32_t GetLiveCount() const { return live_.GetCount(); }
    std::size_t GetReleasedCount() const { return released_.size(); }

  private:
    CPortPoolRTP ports_;
    CKezHash<CCallPoolRTP*, std::unique_ptr<CCallPoolRTP>> live_{kBuckets};
    std::vector<std::unique_ptr<CCallPoolRTP>> released_;
};
