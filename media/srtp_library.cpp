/*
 * Shares one libsrtp initialisation between explicit starts and sessions. Both counters sit under
 * one lock; the first holder initialises the library and the last to let go shuts it down.
 */
#include "media/srtp_library.h"

#include <srtp2/srtp.h>

#include <mutex>

namespace KezMediaSRTP {
namespace {

std::mutex g_lock;
int g_starts = 0;
int g_sessions = 0;

bool Hold(int& counter) {
    std::lock_guard<std::mutex> guard(g_lock);
    // A failed init counts nothing, so the next caller tries again.
    if (g_starts + g_sessions == 0 && srtp_init() != srtp_err_status_ok) return false;
    ++counter;
    return true;
}

void Drop(int& counter) {
    std::lock_guard<std::mutex> guard(g_lock);
    // An unmatched release is ignored; separate counters keep an extra stop from taking a
    // session's hold.
    if (counter == 0) return;
    --counter;
    if (g_starts + g_sessions == 0) srtp_shutdown();
}

}  // namespace

bool StartLibrarySRTP() {
    return Hold(g_starts);
}

void StopLibrarySRTP() {
    Drop(g_starts);
}

bool AcquireSessionLibrarySRTP() {
    return Hold(g_sessions);
}

void ReleaseSessionLibrarySRTP() {
    Drop(g_sessions);
}

int GetLibraryRefsSRTP() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_starts + g_sessions;
}

}  // namespace KezMediaSRTP
