/*
 * Turns a socket failure into one line of text and passes it to whichever receiver is installed.
 * On the SIP side a report stores its code, formats the line and then delivers it to the sink
 * under a lock. The WebRTC half builds a line without a socket type and posts it to a separate
 * target held in an atomic pointer. With no receiver the line is dropped, but the SIP side has
 * still kept the code, so a caller can ask for it after a failed call.
 */
#include "net/socket_error.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/socket_peer.h"
#include "runtime/error_table.h"
#include "runtime/thread_context.h"

namespace {

// Reports deliver under the lock, so a sink is never called once its destructor has
// gone past uninstalling. Sinks only hand the line on, so reports queue briefly; a
// plain mutex also keeps a storm of reports from starving an uninstaller.
std::mutex& SinkLock() {
    // A function-local static is built on first use, so a sink installed during static
    // initialization already finds a working lock.
    static std::mutex lock;
    return lock;
}
CKezSocketErrorHandler* g_sink = nullptr;
// A sink whose own work fails and reports must not take the lock again on this thread
// (it would deadlock on itself); such a report only keeps its code.
thread_local bool t_delivering = false;
// Written by every failing thread and read right after a failed call: a best-effort
// value, kept atomic so that concurrent reports are not a data race.
std::atomic<int32_t> g_lastSocketError{0};

std::atomic<KezSocketWebRTC::CSocketErrorTargetWebRTC*> g_webrtcTarget{nullptr};

// strerror_r comes in two forms, and overload resolution on its return type picks the matching
// helper. This one serves the form that returns a status and fills the buffer; a nonzero status
// gives an empty text.
[[maybe_unused]] const char* PickText(int result, const char* buf) {
    return result == 0 ? buf : "";
}
// Serves the form that returns the text itself, which need not be in the buffer, so the buffer is
// ignored.
[[maybe_unused]] const char* PickText(const char* result, const char*) {
    return result ? result : "";
}

// -1 means that no errno belongs to the failure, so it is answered before strerror_r is asked.
std::string SysErrorText(int sysError) {
    if (sysError == -1) return "Unknown";
    char buf[1024] = {};
    return PickText(strerror_r(sysError, buf, sizeof buf), buf);
}

const char* TransportText(int transport) {
    switch (transport) {
        case 0:
            return "UDP";
        case 1:
            return "TCP";
        case 2:
            return "TLS";
        default:
            return "UnKnown";
    }
}

// Null and empty both become the placeholder, which keeps the Addr field of a line from starting
// with a bare colon.
const char* AddressOrNone(const char* address) {
    return address && *address ? address : "<No AddrIP>";
}

}  // namespace

CKezSocketErrorHandler::~CKezSocketErrorHandler() {
    UninstallSocketErrorHandler();
}

void CKezSocketErrorHandler::InstallSocketErrorHandler() {
    std::lock_guard<std::mutex> g(SinkLock());
    g_sink = this;
}

void CKezSocketErrorHandler::UninstallSocketErrorHandler() {
    std::lock_guard<std::mutex> g(SinkLock());
    // Only the current sink clears the pointer: if A installs, then B, destroying A leaves B
    // installed.
    if (g_sink == this) g_sink = nullptr;
}

void SetLastSocketErrorCode(int32_t code) {
    g_lastSocketError.store(code, std::memory_order_relaxed);
}
int32_t GetLastSocketErrorCode() {
    return g_lastSocketError.load(std::memory_order_relaxed);
}

// Example: transport 1, sysError -1, code 290, empty address and port 0 end in "SysError: Unknown
// [-1], SocketType: TCP, Addr: <No AddrIP>:0". A line longer than the buffer is cut by snprintf,
// still terminated.
std::string FormatSocketErrorLine(const char* threadName, int transport, int sysError, int32_t code,
                                  const char* address, int port) {
    char codeText[kErrorTextSize];
    GetErrorText(code, codeText, sizeof codeText);
    char line[kSocketErrorLineSize];
    std::snprintf(line, sizeof line,
                  "ThreadName: %s, KezError: %s [%d], SysError: %s [%d], SocketType: %s, Addr: %s:%d",
                  threadName ? threadName : "", codeText, code, SysErrorText(sysError).c_str(), sysError,
                  TransportText(transport), AddressOrNone(address), port);
    return line;
}

void ReportSocketError(int transport, int sysError, int32_t code, const char* address, int port) {
    // Stored before the early returns, so the code is kept even for a nested report or when no
    // sink is installed.
    SetLastSocketErrorCode(code);
    if (t_delivering) return;
    // Formatted before the lock is taken, so other reporters wait only for the delivery itself.
    const std::string line =
        FormatSocketErrorLine(GetCurrentThreadName(), transport, sysError, code, address, port);
    std::lock_guard<std::mutex> g(SinkLock());
    if (!g_sink) return;
    // Declared after the lock guard, so the flag is cleared before the lock is released, also when
    // the sink throws.
    struct Delivering {
        Delivering() { t_delivering = true; }
        ~Delivering() { t_delivering = false; }
    } delivering;
    // The sink's code argument is -1 for each report made here; the real code is found only inside
    // the line.
    g_sink->OnSocketError(-1, line.c_str());
}

// A handle without a record still produces a report, with the address placeholder and port 0.
void ReportSocketErrorForHandle(int transport, int32_t code, const CSocketPeerHandle& handle) {
    std::string address;
    int port = 0;
    if (!handle.GetAddress(address, port)) address.clear();
    ReportSocketError(transport, -1, code, address.c_str(), port);
}

namespace KezSocketWebRTC {

void SetSocketErrorTargetWebRTC(CSocketErrorTargetWebRTC* target) {
    g_webrtcTarget.store(target);
}

const char* SocketErrorTextWebRTC(int32_t code) {
    switch (code) {
        case 301:
            return "Unable to bind socket addr or IP";
        case 302:
            return "Failed to allocate socket port or provided value of listen IP or port is already in use";
        case 303:
            return "General socket or network failure";
        case 305:
            return "Failed to create socket dispatcher";
        case 306:
            return "Failed to attach socket dispatcher";
        default:
            return "";
    }
}

std::string FormatSocketErrorLineWebRTC(const char* threadName, int sysError, int32_t code,
                                        const char* codeText, const char* address, int port) {
    // The caller's own text wins; a null or empty one falls back to the table, which may itself
    // give an empty text.
    const char* text = codeText && *codeText ? codeText : SocketErrorTextWebRTC(code);
    char line[kSocketErrorLineSize];
    std::snprintf(line, sizeof line, "ThreadName: %s, KezError: %s [%d], SysError: %s [%d], Addr: %s:%d",
                  threadName ? threadName : "", text, code, SysErrorText(sysError).c_str(), sysError,
                  AddressOrNone(address), port);
    return line;
}

void ReportSocketErrorWebRTC(int sysError, int32_t code, const char* codeText, const char* address,
                             int port) {
    const std::string line = FormatSocketErrorLineWebRTC(KezSystemWebRTC::GetCurrentThreadName(), sysError,
                                                         code, codeText, address, port);
    PostSocketErrorTextWebRTC(code, line.c_str());
}

void PostSocketErrorCodeWebRTC(int32_t code) {
    // The pointer is loaded once, so the null check and the call use the same target even if
    // another thread replaces it in between.
    if (auto* t = g_webrtcTarget.load()) t->OnSocketErrorCode(code);
}

void PostSocketErrorTextWebRTC(int32_t code, const char* text) {
    if (auto* t = g_webrtcTarget.load()) t->OnSocketErrorText(code, text ? text : "");
}

}  // namespace KezSocketWebRTC
