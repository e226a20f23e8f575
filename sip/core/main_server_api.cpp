/*
 * Makes the newest server object the thread's current one; destruction clears that only if still
 * current.
 */
#include "sip/core/main_server_api.h"

#include "sip/core/server_forwarders.h"

CMainServerApiSIP::CMainServerApiSIP(CServerDispatcherSIP& dispatcher) : dispatcher_(dispatcher) {
    SetThreadServerSIP(this);
}

CMainServerApiSIP::~CMainServerApiSIP() {
    if (GetThreadServerSIP() == this) SetThreadServerSIP(nullptr);
}
