#pragma once
// The apartment of a thread: the calling thread's host event queue, which every automation
// object created on the thread is bound to. Objects are created only inside an apartment
// (CO_E_NOTINITIALIZED otherwise) and answer only on the thread that created them
// (RPC_E_WRONG_THREAD elsewhere). The host pumps the queue: it polls its fd and calls
// DispatchPending(), or it runs RunMessageLoop().

#include <memory>

#include "platform/com_types.h"
#include "platform/host_event_queue.h"

// Enters the single-threaded apartment of the calling thread. S_OK the first time, S_FALSE
// for each further (nested) call; every successful call is paired with CoUninitialize.
// Only COINIT_APARTMENTTHREADED is provided: anything else gives E_INVALIDARG, as does a
// non-null `reserved`. E_OUTOFMEMORY when the thread's queue cannot be made.
HRESULT CoInitializeEx(void* reserved, std::uint32_t coinit);
// Leaves one level of the apartment. The thread's host event queue stays: event sources of
// the runtime may still be bound to it.
void CoUninitialize();

namespace KezPlatform {

// The calling thread's queue while it is inside an apartment, otherwise null.
std::shared_ptr<HostEventQueue> ApartmentQueue();

}  // namespace KezPlatform
