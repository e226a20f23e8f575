/*
 * Forwarders fetch the calling thread's server, mostly through a helper that also releases the
 * call's media, then hand the event to its dispatcher. Without a pointer set on that thread, they
 * do nothing and report nothing.
 */
#include "sip/core/server_forwarders.h"

namespace {

thread_local CMainServerApiSIP* t_server = nullptr;

// The server of the calling thread after it released the call's media; null when there
// is none.
CMainServerApiSIP* ReleasedFor(int32_t call) {
    CMainServerApiSIP* server = t_server;
    if (server) server->ReleaseCallMedia(call);
    return server;
}

}  // namespace

CMainServerApiSIP* GetThreadServerSIP() {
    return t_server;
}

// Sets the pointer for the calling thread alone and takes no ownership; pass null when the server
// goes, or later forwards follow a dangling pointer.
void SetThreadServerSIP(CMainServerApiSIP* server) {
    t_server = server;
}

void ForwardIncomingCallTimeoutSIP(int32_t call) {
    if (auto* server = ReleasedFor(call)) server->Dispatcher().OnIncomingCallTimeout(call);
}

void ForwardCallClosedSIP(int32_t call) {
    if (auto* server = ReleasedFor(call)) server->Dispatcher().OnCallClosed(call);
}

// The release precedes the relay, so it happens even if the dispatcher drops the event.
void ForwardCallSessionFailedSIP(int32_t call, int32_t status, const char* reason, const char* contact) {
    if (auto* server = ReleasedFor(call))
        server->Dispatcher().OnCallSessionFailed(call, status, reason, contact);
}

void ForwardCallSessionTimeoutSIP(int32_t call) {
    if (auto* server = ReleasedFor(call)) server->Dispatcher().OnCallSessionTimeout(call);
}

void ForwardCallSessionHangupSIP(int32_t call) {
    if (auto* server = ReleasedFor(call)) server->Dispatcher().OnCallSessionHangup(call);
}

void ForwardCallSessionCancelledSIP(int32_t call) {
    if (auto* server = ReleasedFor(call)) server->Dispatcher().OnCallSessionCancelled(call);
}

void ForwardErrorCodeSIP(int32_t call, int32_t code, const char* text) {
    // For -1 ReleaseCallMedia is skipped; call 7 would be released, then reported.
    CMainServerApiSIP* server = call == -1 ? t_server : ReleasedFor(call);
    if (server) server->Dispatcher().OnErrorCodeSIP(call, code, text);
}
