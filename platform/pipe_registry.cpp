/*
 * Connects clients to named listeners through one process-wide map under a single mutex. A client
 * open makes a socket pair, raises the listener's eventfd and parks the far end in pendingFd_,
 * which the server collects with TakeConnection. The listener stays busy until ReleaseClient, even
 * after the connection is taken, and waiting clients sleep on one condition variable shared by all
 * names.
 */
#include "platform/pipe_registry.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace KezPlatform {

namespace {

struct Registry {
    std::mutex lock;
    std::condition_variable freed;
    std::unordered_map<std::string, PipeListener*> byName;
};

Registry& TheRegistry() {
    static Registry* r = new Registry;  // outlives every static that may close a pipe
    return *r;
}

// The first read takes the whole count and resets it to zero; the next fails on the non-blocking
// fd and ends the loop.
void DrainNotify(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) == sizeof v) {
    }
}

}  // namespace

std::unique_ptr<PipeListener> PipeListener::Create(const std::string& name) {
    if (name.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    Registry& reg = TheRegistry();
    std::unique_ptr<PipeListener> l;
    {
        std::lock_guard<std::mutex> g(reg.lock);
        if (reg.byName.count(name)) {
            errno = EEXIST;
            return nullptr;
        }
        const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd < 0) return nullptr;
        l.reset(new PipeListener(name, fd));
        reg.byName.emplace(name, l.get());
    }
    reg.freed.notify_all();  // a client may be waiting for this name
    return l;
}

PipeListener::~PipeListener() {
    Registry& reg = TheRegistry();
    {
        // OpenPipeClient uses the listener only under this lock, so once the name is erased no
        // client can reach the object being destroyed.
        std::lock_guard<std::mutex> g(reg.lock);
        reg.byName.erase(name_);
        if (pendingFd_ >= 0) close(pendingFd_);
        pendingFd_ = -1;
    }
    close(notifyFd_);
}

int PipeListener::TakeConnection() {
    std::lock_guard<std::mutex> g(TheRegistry().lock);
    // Drained under the lock that clients write under, so the fd's readable state and pendingFd_
    // change together.
    DrainNotify(notifyFd_);
    const int fd = pendingFd_;
    pendingFd_ = -1;
    return fd;
}

void PipeListener::ReleaseClient() {
    Registry& reg = TheRegistry();
    {
        std::lock_guard<std::mutex> g(reg.lock);
        if (pendingFd_ >= 0) close(pendingFd_);
        pendingFd_ = -1;
        busy_ = false;
        DrainNotify(notifyFd_);
    }
    reg.freed.notify_all();
}

int OpenPipeClient(const std::string& name, PipeOpenError& error) {
    Registry& reg = TheRegistry();
    std::lock_guard<std::mutex> g(reg.lock);
    auto it = reg.byName.find(name);
    if (it == reg.byName.end()) {
        error = PipeOpenError::NotFound;
        errno = ENOENT;
        return -1;
    }
    PipeListener* l = it->second;
    if (l->busy_) {
        error = PipeOpenError::Busy;
        errno = EBUSY;
        return -1;
    }
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
        error = PipeOpenError::System;
        return -1;
    }
    const uint64_t one = 1;
    // Notified before the listener is marked busy: if the write fails, only the two sockets need
    // undoing. The server cannot take the connection early, as the lock is held until pendingFd_
    // is set.
    if (write(l->notifyFd_, &one, sizeof one) != sizeof one) {
        const int e = errno;
        close(fds[0]);
        close(fds[1]);
        error = PipeOpenError::System;
        errno = e;
        return -1;
    }
    l->busy_ = true;
    l->pendingFd_ = fds[1];
    error = PipeOpenError::None;
    return fds[0];
}

bool WaitPipeAvailable(const std::string& name, int timeoutMs) {
    Registry& reg = TheRegistry();
    std::unique_lock<std::mutex> g(reg.lock);
    // The name is looked up afresh on each check, since its listener may go or be replaced while
    // the lock is released. True reserves nothing: another client may still open the pipe first.
    return reg.freed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] {
        auto it = reg.byName.find(name);
        return it != reg.byName.end() && !it->second->busy_;
    });
}

}  // namespace KezPlatform
