/*
 * Keeps an event's state in a non-blocking eventfd counter, where non-zero means set. Set() adds
 * one and a read takes the whole count back to zero, so several sets before a wait release one
 * auto-reset waiter. Wait() polls the fd, then for an auto-reset event reads it to claim the
 * signal.
 */
#include "platform/wait_event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace KezPlatform {

WaitEvent::WaitEvent(bool manualReset, bool initiallySet) : manual_(manualReset) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ >= 0 && initiallySet) Set();
}

WaitEvent::~WaitEvent() {
    if (fd_ >= 0) ::close(fd_);
}

void WaitEvent::Set() {
    // The counter only needs to be non-zero: a saturated counter (EAGAIN) is still set.
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void WaitEvent::Reset() {
    std::uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(fd_, &count, sizeof count);
}

void WaitEvent::Consume() {
    if (!manual_) Reset();
}

bool WaitEvent::Wait(std::chrono::milliseconds timeout) {
    const bool forever = timeout.count() < 0;
    const auto end = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : timeout);
    for (;;) {
        int ms = -1;
        if (!forever) {
            // Rounded up: with 0.4 ms left, poll sleeps 1 ms instead of returning at once with 0.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return false;
        if (manual_) return true;
        // Auto-reset: only the waiter that takes the signal sees it set.
        std::uint64_t count;
        if (::read(fd_, &count, sizeof count) == sizeof count) return true;
        // Another waiter read the signal first; poll again unless this was the final, zero-length
        // try.
        if (!forever && ms == 0) return false;
    }
}

}  // namespace KezPlatform
