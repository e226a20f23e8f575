/*
 * Ties the apartment's event queue to Qt's loop: the queue's descriptor wakes the notifier, which
 * calls Pump. If entering the apartment fails, there is no queue and Pump returns 0.
 */
#include "host/apartment_pump.h"

#include "platform/com_apartment.h"
#include "platform/host_event_queue.h"

namespace KezHost {

TKezApartmentPump::TKezApartmentPump() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {
    if (FAILED(m_hr)) return;
    m_queue = KezPlatform::ApartmentQueue();
    if (!m_queue) return;
    m_notifier = std::make_unique<QSocketNotifier>(m_queue->Fd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { Pump(); });
}

TKezApartmentPump::~TKezApartmentPump() {
    // The notifier goes before the queue whose descriptor it watches.
    m_notifier.reset();
    // What is still queued is delivered now, to whatever is still listening.
    if (m_queue) m_queue->DispatchPending();
    m_queue.reset();
    // S_FALSE counts as success too and needs its matching CoUninitialize.
    if (SUCCEEDED(m_hr)) CoUninitialize();
}

std::size_t TKezApartmentPump::Pump() {
    if (!m_queue) return 0;
    if (!m_notifier || !m_notifier->isEnabled()) return 0;
    m_notifier->setEnabled(false);
    const std::size_t n = m_queue->DispatchPending();
    m_notifier->setEnabled(true);
    return n;
}

}  // namespace KezHost
