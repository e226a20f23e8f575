#pragma once
// Reporting of operating-system failures of dispatcher threads to the one process-wide
// receiver. Only the global runtime copy reports; the KezSystemWebRTC copy's threads
// report nothing.

#include <cstddef>
#include <cstdint>

#include "runtime/runtime_copy.h"
#include "runtime/thread_context.h"

inline constexpr std::size_t kSystemErrorLineSize = 2048;  // longer lines are cut
inline constexpr std::size_t kSystemErrorTextMax = 1023;   // characters of the system's text

// The process-wide receiver of system errors. A handler is installed by its own
// construction and uninstalled by its destruction (a later handler replaces an earlier
// one; destroying the installed one waits for reports still being delivered to it).
// OnSystemError runs on whatever thread failed and must not block.
//
// Reports arrive from other threads at any moment, so they must never reach an object that
// is only partly built or already partly destroyed (a virtual call there is a race and can
// end in a pure virtual call). The subclass therefore installs itself as the last step of
// its constructor and uninstalls itself as the first step of its destructor:
//
//     CMyHandler() { ...; InstallSystemErrorHandler(); }
//     ~CMyHandler() override { UninstallSystemErrorHandler(); ... }
class CKezSystemErrorHandler {
  public:
    // Uninstalls the handler if it is still installed.
    virtual ~CKezSystemErrorHandler();
    CKezSystemErrorHandler(const CKezSystemErrorHandler&) = delete;
    CKezSystemErrorHandler& operator=(const CKezSystemErrorHandler&) = delete;

    virtual void OnSystemError(int32_t code, const char* text) = 0;

  protected:
    CKezSystemErrorHandler() = default;
    void InstallSystemErrorHandler();
    void UninstallSystemErrorHandler();
};

// "ThreadName: %s, SystemError: %s [%d], %s" of the thread name, the system's text for
// `systemError` (an errno value), that number and the code's text; cut to `size`.
void FormatSystemErrorLine(char* out, std::size_t size, const char* threadName, int systemError,
                           int32_t code);

// Hands the line to the installed handler; nothing when none is installed.
void DeliverSystemError(const char* threadName, int32_t code, int systemError);

namespace KezRuntime {

template <class Copy>
void ReportSystemErrorT(const char* threadName, int32_t code, int systemError) {
    if constexpr (Copy::kReportsSystemErrors) {
        DeliverSystemError(threadName, code, systemError);
    } else {
        (void)threadName, (void)code, (void)systemError;
    }
}

// Under the calling thread's name in the copy.
template <class Copy>
void ReportThreadSystemErrorT(int32_t code, int systemError) {
    if constexpr (Copy::kReportsSystemErrors) {
        DeliverSystemError(GetCurrentThreadName<Copy>(), code, systemError);
    } else {
        (void)code, (void)systemError;
    }
}

}  // namespace KezRuntime

// Global copy. The forms without a name report under the calling dispatcher thread's
// name; a thread that failed to start reports from its creator under the name it was
// to have. Call right after the failing system call: the forms without `systemError`
// read errno; calls that return their error (pthread_*) pass it as `systemError`.
void ReportSystemError(const char* threadName, int32_t code);
void ReportSystemError(const char* threadName, int32_t code, int systemError);
void ReportSystemError(int32_t code);
void ReportSystemError(int32_t code, int systemError);

namespace KezSystemWebRTC {

// The WebRTC copy discards its threads' failures.
inline void ReportSystemError(const char* threadName, int32_t code) {
    KezRuntime::ReportSystemErrorT<KezRuntime::CopyWebRTC>(threadName, code, 0);
}
inline void ReportSystemError(const char* threadName, int32_t code, int systemError) {
    KezRuntime::ReportSystemErrorT<KezRuntime::CopyWebRTC>(threadName, code, systemError);
}

inline void ReportSystemError(int32_t code) {
    KezRuntime::ReportThreadSystemErrorT<KezRuntime::CopyWebRTC>(code, 0);
}
inline void ReportSystemError(int32_t code, int systemError) {
    KezRuntime::ReportThreadSystemErrorT<KezRuntime::CopyWebRTC>(code, systemError);
}

}  // namespace KezSystemWebRTC
