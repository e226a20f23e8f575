/*
 * Turns a failure into one line of text and passes it to the installed handler on the failing
 * thread. The ReportSystemError forms fix the errno value first, then go through the header's
 * templates to DeliverSystemError. One mutex covers installing, uninstalling and the handler call
 * itself, while a per-thread flag drops reports made from inside a handler.
 */
#include "runtime/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/error_table.h"

namespace {

// Reports hold the lock while the handler runs, so uninstalling waits until no report
// is inside the handler it removes. Handlers only post, so reports queue briefly.
std::mutex g_handlerLock;
// Touched only under g_handlerLock; null means reports are dropped.
CKezSystemErrorHandler* g_handler = nullptr;

// A handler that itself fails and reports must not re-enter the lock.
thread_local bool t_delivering = false;

// strerror_r has two shapes; take the text from either.
[[maybe_unused]] const char* PickErrorText(int rc, const char* buffer) {
    // Chosen when strerror_r returns an int status and writes the text into the buffer.
    return rc == 0 ? buffer : "";
}
// Chosen when strerror_r returns the text, which may lie outside the buffer.
[[maybe_unused]] const char* PickErrorText(const char* text, const char*) {
    return text ? text : "";
}

}  // namespace

CKezSystemErrorHandler::~CKezSystemErrorHandler() {
    UninstallSystemErrorHandler();
}

void CKezSystemErrorHandler::InstallSystemErrorHandler() {
    std::lock_guard lock(g_handlerLock);
    g_handler = this;
}

void CKezSystemErrorHandler::UninstallSystemErrorHandler() {
    std::lock_guard lock(g_handlerLock);
    // A later handler may have taken the slot; destroying the older one must leave it installed.
    if (g_handler == this) g_handler = nullptr;
}

void FormatSystemErrorLine(char* out, std::size_t size, const char* threadName, int systemError,
                           int32_t code) {
    if (!out || size == 0) return;
    char sysBuffer[kSystemErrorTextMax + 1] = {};
    const char* sysText = PickErrorText(strerror_r(systemError, sysBuffer, sizeof sysBuffer), sysBuffer);
    char codeText[kErrorTextSize];
    GetErrorText(code, codeText, sizeof codeText);
    std::snprintf(out, size, "ThreadName: %s, SystemError: %.*s [%d], %s", threadName ? threadName : "",
                  static_cast<int>(kSystemErrorTextMax), sysText, systemError, codeText);
}

void DeliverSystemError(const char* threadName, int32_t code, int systemError) {
    // Tested before locking, since a second lock of this mutex by the same thread is undefined.
    if (t_delivering) return;
    char line[kSystemErrorLineSize];
    // Formatted before the lock is taken, so other threads wait only for the delivery.
    FormatSystemErrorLine(line, sizeof line, threadName, systemError, code);
    std::lock_guard lock(g_handlerLock);
    if (!g_handler) return;
    struct Delivering {
        Delivering() { t_delivering = true; }
        // Runs even if the handler throws, so the thread can report again.
        ~Delivering() { t_delivering = false; }
    } delivering;
    g_handler->OnSystemError(code, line);
}

void ReportSystemError(const char* threadName, int32_t code) {
    // Saved first, before another call can overwrite errno.
    const int systemError = errno;
    KezRuntime::ReportSystemErrorT<KezRuntime::CopyGlobal>(threadName, code, systemError);
}

void ReportSystemError(const char* threadName, int32_t code, int systemError) {
    KezRuntime::ReportSystemErrorT<KezRuntime::CopyGlobal>(threadName, code, systemError);
}

void ReportSystemError(int32_t code) {
    const int systemError = errno;
    KezRuntime::ReportThreadSystemErrorT<KezRuntime::CopyGlobal>(code, systemError);
}

void ReportSystemError(int32_t code, int systemError) {
    KezRuntime::ReportThreadSystemErrorT<KezRuntime::CopyGlobal>(code, systemError);
}
