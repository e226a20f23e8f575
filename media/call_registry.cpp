/*
 * Owns calls in two stages: Release moves a call from the live table to a list, and it dies only
 * when whoever took that list drops it, or in DestroyAll.
 */
#include "media/call_registry.h"

CCallRegistryRTP::CCallRegistryRTP() = default;

CCallRegistryRTP::~CCallRegistryRTP() {
    DestroyAll();
}

CCallPoolRTP* CCallRegistryRTP::Create(CMediaReportsRTP* reports, int32_t id, bool deferred) {
    auto call = std::make_unique<CCallPoolRTP>(reports, id, deferred);
    CCallPoolRTP* raw = call.get();
    if (!live_.Insert(raw, std::move(call))) return nullptr;
    return raw;
}

bool CCallRegistryRTP::IsLive(const CCallPoolRTP* call) const {
    return call && live_.Find(const_cast<CCallPoolRTP*>(call)) != nullptr;
}

// A call released twice is no longer in the table the second time, so it is listed once.
void CCallRegistryRTP::Release(CCallPoolRTP* call) {
    std::unique_ptr<CCallPoolRTP> owned;
    if (live_.Remove(call, &owned) && owned) released_.push_back(std::move(owned));
}

std::vector<std::unique_ptr<CCallPoolRTP>> CCallRegistryRTP::TakeReleased() {
    std::vector<std::unique_ptr<CCallPoolRTP>> out;
    // The swap empties the list, so no call is handed out twice.
    out.swap(released_);
    return out;
}

void CCallRegistryRTP::DestroyAll() {
    live_.RemoveAllWith([](std::unique_ptr<CCallPoolRTP>& call) { call.reset(); });
    released_.clear();
}
