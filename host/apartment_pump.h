#pragma once
// The host thread's apartment, pumped by Qt's event loop: the thread enters its apartment, and
// a QSocketNotifier on the apartment queue's fd delivers the server's events whenever the queue
// has something due. Delivery is never nested: while it runs, the notifier is off, so a modal
// loop opened by a hook does not deliver the next event inside the current one.

#include <QSocketNotifier>
#include <memory>

#include "platform/com_types.h"

namespace KezPlatform {
class HostEventQueue;
}

namespace KezHost {

class TKezApartmentPump {
  public:
    // Needs a QCoreApplication (or QApplication) on the calling thread.
    TKezApartmentPump();
    ~TKezApartmentPump();
    TKezApartmentPump(const TKezApartmentPump&) = delete;
    TKezApartmentPump& operator=(const TKezApartmentPump&) = delete;

    // S_OK or S_FALSE when the thread is inside its apartment.
    HRESULT Result() const { return m_hr; }
    // Delivers what is due now; the notifier calls it.
    std::size_t Pump();

  private:
    HRESULT m_hr;
    std::shared_ptr<KezPlatform::HostEventQueue> m_queue;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace KezHost
