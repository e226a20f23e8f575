/*
 * Keeps recording pairs in two maps that mirror each other, byMain_ from call to leg and byLeg_
 * from leg to call, so a lookup works from either side. A leg's events come in through the OnLeg
 * methods, which translate the leg to its main call and hand the event to the owner. Failure and
 * timeout also end the pair, while a hangup leaves it to Remove.
 */
#include "sip/core/rec_pair_table.h"

bool CRecPairTableSIP::Add(int32_t main, int32_t leg) {
    if (byMain_.Find(main)) Remove(main);
    if (!media_.SessionOf(main) || !media_.SessionOf(leg)) return media_.Fail(CMediaLayer::kBadIdError);
    byMain_.Insert(main, leg);
    byLeg_.Insert(leg, main);
    return media_.LinkSessions(main, leg);
}

void CRecPairTableSIP::Remove(int32_t call) {
    // With the pair 7 and 9, Remove(9) misses in byMain_, finds 7 in byLeg_ and ends with main 7,
    // leg 9.
    int32_t main = call, leg = -1;
    if (!byMain_.Lookup(call, leg)) {
        if (!byLeg_.Lookup(call, main)) return;
        leg = call;
    }
    // Both maps are cleared before the leg is closed, so a nested Remove for the same pair finds
    // nothing and returns.
    byMain_.Remove(main);
    byLeg_.Remove(leg);
    owner_.CloseRecordingLegSIP(leg);
}

void CRecPairTableSIP::Clear() {
    byMain_.RemoveAll();
    byLeg_.RemoveAll();
}

int32_t CRecPairTableSIP::MainOf(int32_t leg) const {
    int32_t main = -1;
    return byLeg_.Lookup(leg, main) ? main : -1;
}

int32_t CRecPairTableSIP::LegOf(int32_t main) const {
    int32_t leg = -1;
    return byMain_.Lookup(main, leg) ? leg : -1;
}

bool CRecPairTableSIP::OnLegConnecting(int32_t leg, int32_t status, const char* reason) {
    const int32_t main = MainOf(leg);
    if (main == -1) return false;
    owner_.OnServerConnectingRECSIP(main, status, reason);
    return true;
}

bool CRecPairTableSIP::OnLegConnected(int32_t leg) {
    const int32_t main = MainOf(leg);
    if (main == -1) return false;
    owner_.OnServerConnectedRECSIP(main);
    return true;
}

bool CRecPairTableSIP::OnLegFailed(int32_t leg, int32_t status, const char* reason) {
    const int32_t main = MainOf(leg);
    if (main == -1) return false;
    owner_.OnServerFailedRECSIP(main, false, status, reason);
    // Removed after the event, so the owner can still look the pair up while handling it.
    Remove(main);
    return true;
}

bool CRecPairTableSIP::OnLegTimeout(int32_t leg) {
    const int32_t main = MainOf(leg);
    if (main == -1) return false;
    owner_.OnServerFailedRECSIP(main, true, 0, "");
    Remove(main);
    return true;
}

bool CRecPairTableSIP::OnLegHungup(int32_t leg) {
    const int32_t main = MainOf(leg);
    if (main == -1) return false;
    owner_.OnServerHungupRECSIP(main);
    return true;
}
