/*
 * Keeps for each thread how deeply its apartment was entered and a reference to its event queue.
 * The first CoInitializeEx takes the queue, the matching last CoUninitialize drops it, and
 * ApartmentQueue hands it out in between.
 */
#include "platform/com_apartment.h"

namespace {

struct Apartment {
    int depth = 0;
    std::shared_ptr<KezPlatform::HostEventQueue> queue;
};
thread_local Apartment tApartment;

}  // namespace

HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit) {
    if (reserved || !(coinit & COINIT_APARTMENTTHREADED)) return E_INVALIDARG;
    if (tApartment.depth > 0) {
        ++tApartment.depth;
        return S_FALSE;
    }
    std::shared_ptr<KezPlatform::HostEventQueue> queue = KezPlatform::HostEventQueue::ForCurrentThread();
    // The depth is still 0 here, so a failed entry must not be paired with CoUninitialize.
    if (!queue) return E_OUTOFMEMORY;
    tApartment.queue = std::move(queue);
    tApartment.depth = 1;
    return S_OK;
}

void CoUninitialize() {
    // A surplus call is ignored, which keeps the depth from going negative.
    if (tApartment.depth == 0) return;
    if (--tApartment.depth == 0) tApartment.queue.reset();
}

namespace KezPlatform {

std::shared_ptr<HostEventQueue> ApartmentQueue() {
    return tApartment.depth > 0 ? tApartment.queue : nullptr;
}

}  // namespace KezPlatform
