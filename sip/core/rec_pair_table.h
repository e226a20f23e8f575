#pragma once
// The pairs of a call and the leg that carries its recording to a recording server: the
// leg's media is linked to the call's, the leg's events come back as recording events
// of the call, and closing either call removes the pair (and closes the leg).
//
// Server thread only.

#include <cstdint>

#include "runtime/kez_hash.h"
#include "sip/core/media_layer.h"

class CRecPairOwnerSIP {
  public:
    // Closes a recording leg as CloseCall does.
    virtual void CloseRecordingLegSIP(int32_t leg) = 0;
    virtual void OnServerConnectingRECSIP(int32_t main, int32_t status, const char* reason) = 0;
    virtual void OnServerConnectedRECSIP(int32_t main) = 0;
    // `timedOut`: the leg got no answer in time; otherwise it failed with the status.
    virtual void OnServerFailedRECSIP(int32_t main, bool timedOut, int32_t status, const char* reason) = 0;
    virtual void OnServerHungupRECSIP(int32_t main) = 0;

  protected:
    ~CRecPairOwnerSIP() = default;
};

class CRecPairTableSIP {
  public:
    static constexpr uint32_t kBuckets = 2048;

    CRecPairTableSIP(CMediaLayer& media, CRecPairOwnerSIP& owner) : media_(media), owner_(owner) {}

    // Any earlier pair of the main call goes first (closing its leg); then the pair and
    // the link of the two sessions. False (251 in the media layer) without a session
    // for either.
    bool Add(int32_t main, int32_t leg);
    // The pair of either call: unlinked from both maps, its leg closed.
    void Remove(int32_t call);
    // Empties the table without closing legs.
    void Clear();
    int32_t MainOf(int32_t leg) const;
    int32_t LegOf(int32_t main) const;
    uint32_t Count() const { return byMain_.GetCount(); }

    // Events of a leg, raised as events of its main call; false for a leg of no pair.
    bool OnLegConnecting(int32_t leg, int32_t status, const char* reason);
    bool OnLegConnected(int32_t leg);
    bool OnLegFailed(int32_t leg, int32_t status, const char* reason);
    bool OnLegTimeout(int32_t leg);
    bool OnLegHungup(int32_t leg);

  private:
    CMediaLayer& media_;
    CRecPairOwnerSIP& owner_;
    CKezHash<int32_t, int32_t> byMain_{kBuckets};
    CKezHash<int32_t, int32_t> byLeg_{kBuckets};
};
