#pragma once
// How the objects deep in the core (calls, transactions, lines, chat, subscriptions,
// registrations, the media layer's callbacks) reach the server object without holding
// a reference to it: the server thread keeps its server object in a thread-local
// pointer, and these small functions read it.
//
// The forwarders of events that end a call release the call's media session first, so
// the media stops before the owner hears of the end.

#include <cstdint>
#include <utility>

#include "sip/core/main_server_api.h"
#include "sip/core/server_dispatcher.h"

// The calling thread's server object, or null off the server thread (or before the
// server object was built and after it was destroyed).
CMainServerApiSIP* GetThreadServerSIP();
void SetThreadServerSIP(CMainServerApiSIP* server);

// Raises an event through the thread's dispatcher relay; nothing without a server.
template <class... P, class... A>
void RaiseThreadEventSIP(void (CServerDispatcherSIP::*relay)(P...), A&&... args) {
    if (CMainServerApiSIP* server = GetThreadServerSIP())
        (server->Dispatcher().*relay)(std::forward<A>(args)...);
}

// Call-ending events.
void ForwardIncomingCallTimeoutSIP(int32_t call);
void ForwardCallClosedSIP(int32_t call);
void ForwardCallSessionFailedSIP(int32_t call, int32_t status, const char* reason, const char* contact);
void ForwardCallSessionTimeoutSIP(int32_t call);
void ForwardCallSessionHangupSIP(int32_t call);
void ForwardCallSessionCancelledSIP(int32_t call);
// A call id of -1 is an error of no call; any other releases that call's media first.
void ForwardErrorCodeSIP(int32_t call, int32_t code, const char* text);
