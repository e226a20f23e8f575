#include "platform/host_event_queue.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "platform/dispatch_scope.h"
#include "platform/thread_loop.h"

namespace KezPlatform {

namespace {

// Closes the thread's queue when the thread ends, so that nothing accepted is lost and
// later posts fail instead of piling up.
struct QueueHolder {
    std::shared_ptr<HostEventQueue> queue;
    ~QueueHolder() {
        if (queue) queue->Close();
    }
};
thread_local QueueHolder tHolder;

timespec ToTimespec(std::chrono::steady_clock::time_point t) {
    // steady_clock is CLOCK_MONOTONIC, so its epoch is the timerfd's.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    if (ns <= 0) ns = 1;  // zero would disarm the timer
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

}  // namespace

std::shared_ptr<HostEventQueue> HostEventQueue::ForCurrentThread() {
    if (!tHolder.queue) {
        std::shared_ptr<HostEventQueue> q(new HostEventQueue());
        if (!q->IsValid()) return nullptr;
        q->HookToLoop();
        tHolder.queue = std::move(q);
    }
    return tHolder.queue;
}

std::shared_ptr<HostEventQueue> HostEventQueue::CurrentIfAny() {
    return tHolder.queue;
}

void HostEventQueue::CloseForCurrentThread() {
    std::shared_ptr<HostEventQueue> q = std::move(tHolder.queue);
    if (q) q->Close();
}

HostEventQueue::HostEventQueue() : owner_(std::this_thread::get_id()) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    eventFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (!IsValid()) return;
    for (int fd : {eventFd_, timerFd_}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            ::close(epollFd_);
            epollFd_ = -1;
            return;
        }
    }
}

HostEventQueue::~HostEventQueue() {
    for (int fd : {epollFd_, eventFd_, timerFd_})
        if (fd >= 0) ::close(fd);
}

void HostEventQueue::HookToLoop() {
    ThreadLoop* loop = ThreadLoop::Current();
    if (!loop) return;
    if (loop->AddWatch(epollFd_, kFdRead | kFdOwnScopes, [this](std::uint32_t) { DispatchPending(); }))
        hookedLoop_ = loop;
}

void HostEventQueue::UnhookFromLoop() {
    if (hookedLoop_ && ThreadLoop::Current() == hookedLoop_)
        static_cast<ThreadLoop*>(hookedLoop_)->RemoveWatch(epollFd_);
    hookedLoop_ = nullptr;
}

bool HostEventQueue::IsClosed() const {
    std::lock_guard<std::mutex> g(lock_);
    return closed_;
}

void HostEventQueue::SignalLocked() {
    if (signalled_) return;
    signalled_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
}

std::uint64_t HostEventQueue::AddWindow(HostWindow* window) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return 0;
    std::uint64_t id = nextWindowId_++;
    windows_.emplace(id, window);
    return id;
}

void HostEventQueue::RemoveWindow(std::uint64_t id, RemoveMode mode) {
    HostWindow* window = nullptr;
    std::deque<Message> mine;
    const bool owner = IsOwnerThread();
    {
        std::lock_guard<std::mutex> b(batchLock_);
        std::lock_guard<std::mutex> g(lock_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        window = it->second;
        windows_.erase(it);
        // Taken out of the queue by DispatchPending but not delivered yet: older than
        // anything still in the queue.
        for (auto p = batch_.begin(); p != batch_.end();) {
            if (p->message.window == id) {
                mine.push_back(p->message);
                p = batch_.erase(p);
            } else {
                ++p;
            }
        }
        auto first = ticks_.lower_bound({id, 0});
        auto last = ticks_.upper_bound({id, UINT32_MAX});
        ticks_.erase(first, last);
        for (auto m = queue_.begin(); m != queue_.end();) {
            if (m->message.window == id) {
                mine.push_back(m->message);
                m = queue_.erase(m);
            } else {
                ++m;
            }
        }
    }
    ArmTimerFd();
    if (mode == RemoveMode::kDrop) return;
    for (const Message& m : mine) {
        if (owner) {
            DispatchScope scope;
            window->OnWindowMessage(m.message, m.wparam, m.lparam);
        } else {
            window->OnWindowDiscard(m.message, m.wparam, m.lparam);
        }
    }
}

bool HostEventQueue::TakeFromBatch(Pending& out) {
    std::lock_guard<std::mutex> b(batchLock_);
    if (batch_.empty()) return false;
    out = batch_.front();
    batch_.pop_front();
    return true;
}

bool HostEventQueue::PostToWindow(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
                                  std::uint64_t lparam) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return false;
    auto it = windows_.find(window);
    if (it == windows_.end()) return false;
    queue_.push_back(Pending{Message{window, message, wparam, lparam}, it->second});
    SignalLocked();
    return true;
}

bool HostEventQueue::PostQuit(int code) {
    std::lock_guard<std::mutex> g(lock_);
    if (closed_) return false;
    // Queued like a message, so that everything posted ahead of it is delivered first.
    queue_.push_back(Pending{
        Message{kQuitWindow, 0, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)), 0}, nullptr});
    ++quitsQueued_;
    SignalLocked();
    return true;
}

std::size_t HostEventQueue::DispatchPending() {
    if (!IsOwnerThread()) return 0;
    // A call made from inside a callback goes on with the batch being delivered, so that
    // order holds. The batch leaves the queue under one lock, so posters meet the owner
    // once per batch, not once per message.
    std::unique_lock<std::mutex> b(batchLock_);
    if (batch_.empty()) {
        std::lock_guard<std::mutex> g(lock_);
        std::uint64_t count;
        [[maybe_unused]] ssize_t r = ::read(eventFd_, &count, sizeof count);
        signalled_ = false;
        if (quitsQueued_ == 0) {
            batch_.swap(queue_);  // the whole queue in one step: posters wait the least
        } else {
            // Up to and including the first quit marker; the rest waits for the next call.
            while (!queue_.empty()) {
                const Pending p = queue_.front();
                queue_.pop_front();
                batch_.push_back(p);
                if (p.message.window == kQuitWindow) {
                    --quitsQueued_;
                    break;
                }
            }
        }
    }
    b.unlock();
    std::size_t delivered = 0;
    Pending p{};
    while (TakeFromBatch(p)) {
        if (p.message.window == kQuitWindow) {
            quitReached_ = true;
            quitCode_ = static_cast<int>(static_cast<std::int64_t>(p.message.wparam));
            break;
        }
        if (!p.window) continue;
        DispatchScope scope;
        p.window->OnWindowMessage(p.message.message, p.message.wparam, p.message.lparam);
        ++delivered;
    }
    if (!quitReached_) delivered += DeliverDueTicks();
    std::lock_guard<std::mutex> bg(batchLock_);
    std::lock_guard<std::mutex> g(lock_);
    if (!queue_.empty() || !batch_.empty()) SignalLocked();
    return delivered;
}

std::size_t HostEventQueue::DeliverDueTicks() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<TimerKey> due;  // local: a tick callback may pump the queue itself
    {
        std::lock_guard<std::mutex> g(lock_);
        // Without ticks the timer fd is disarmed (and so unreadable): a queue that only
        // carries messages spends no system calls on it.
        if (ticks_.empty()) return 0;
        for (const auto& [key, tick] : ticks_)
            if (tick.due <= now) due.push_back(key);
    }
    // Re-armed below for the earliest tick left, so an expiry consumed here is not lost.
    std::uint64_t expirations;
    [[maybe_unused]] ssize_t r = ::read(timerFd_, &expirations, sizeof expirations);
    std::size_t delivered = 0;
    for (const TimerKey& key : due) {
        HostWindow* window = nullptr;
        {
            std::lock_guard<std::mutex> g(lock_);
            auto t = ticks_.find(key);
            if (t == ticks_.end()) continue;  // killed by an earlier callback
            // Late ticks coalesce into this one: the next is a full interval away.
            t->second.due = now + t->second.interval;
            auto w = windows_.find(key.first);
            if (w == windows_.end()) continue;
            window = w->second;
        }
        DispatchScope scope;
        window->OnWindowTimer(key.second);
        ++delivered;
    }
    ArmTimerFd();
    return delivered;
}

void HostEventQueue::ArmTimerFd() {
    itimerspec spec{};
    // Set under the lock: two threads changing ticks at once (a kill elsewhere, a set on
    // the owner) would otherwise apply their settings in either order and could leave
    // the fd disarmed while a tick is pending.
    std::lock_guard<std::mutex> g(lock_);
    if (!ticks_.empty()) {
        auto earliest = ticks_.begin()->second.due;
        for (const auto& [key, tick] : ticks_)
            if (tick.due < earliest) earliest = tick.due;
        spec.it_value = ToTimespec(earliest);
    }
    timerfd_settime(timerFd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

bool HostEventQueue::SetTimer(std::uint64_t window, std::uint32_t id, std::chrono::milliseconds interval) {
    if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_ || windows_.find(window) == windows_.end()) return false;
        ticks_[{window, id}] = Tick{interval, std::chrono::steady_clock::now() + interval};
    }
    ArmTimerFd();
    return true;
}

bool HostEventQueue::KillTimer(std::uint64_t window, std::uint32_t id) {
    bool killed;
    {
        std::lock_guard<std::mutex> g(lock_);
        killed = ticks_.erase({window, id}) != 0;
    }
    if (killed) ArmTimerFd();
    return killed;
}

int HostEventQueue::RunMessageLoop() {
    if (!IsOwnerThread()) return -1;
    for (;;) {
        DispatchPending();
        if (quitReached_) {
            quitReached_ = false;
            return quitCode_;
        }
        if (IsClosed()) return -1;
        pollfd p{epollFd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return -1;
    }
}

void HostEventQueue::Close() {
    {
        std::lock_guard<std::mutex> g(lock_);
        if (closed_) return;
        closed_ = true;
        ticks_.clear();
    }
    UnhookFromLoop();
    const bool owner = IsOwnerThread();
    // What a batch still holds is older than the queue: it goes first. One message at a
    // time, so that a window removed meanwhile on another thread takes its own back.
    for (;;) {
        Pending p{};
        if (!owner || !TakeFromBatch(p)) {
            std::lock_guard<std::mutex> g(lock_);
            if (queue_.empty()) {
                quitsQueued_ = 0;
                break;
            }
            p = queue_.front();
            queue_.pop_front();
        }
        if (!p.window) continue;
        if (owner) {
            DispatchScope scope;
            p.window->OnWindowMessage(p.message.message, p.message.wparam, p.message.lparam);
        } else {
            p.window->OnWindowDiscard(p.message.message, p.message.wparam, p.message.lparam);
        }
    }
    ArmTimerFd();
}

// ---- HostWindow ----

HostWindow::~HostWindow() {
    // The derived part is gone, so nothing can be delivered any more: messages still
    // queued are dropped unseen. Owners call Destroy() in their own destructor.
    std::shared_ptr<HostEventQueue> q;
    {
        std::lock_guard<std::mutex> g(bindLock_);
        q = std::move(queue_);
    }
    if (q) q->RemoveWindow(id_, HostEventQueue::RemoveMode::kDrop);
}

bool HostWindow::Create() {
    Destroy();
    std::shared_ptr<HostEventQueue> q = HostEventQueue::ForCurrentThread();
    if (!q) return false;
    std::uint64_t id = q->AddWindow(this);
    if (id == 0) return false;
    std::lock_guard<std::mutex> g(bindLock_);
    queue_ = std::move(q);
    id_ = id;
    return true;
}

void HostWindow::Destroy() {
    std::shared_ptr<HostEventQueue> q;
    std::uint64_t id;
    {
        std::lock_guard<std::mutex> g(bindLock_);
        q = std::move(queue_);
        queue_.reset();
        id = id_;
        id_ = 0;
    }
    if (q) q->RemoveWindow(id, HostEventQueue::RemoveMode::kDeliver);
}

bool HostWindow::IsCreated() const {
    std::lock_guard<std::mutex> g(bindLock_);
    return queue_ != nullptr;
}

bool HostWindow::IsOwnerThread() const {
    std::lock_guard<std::mutex> g(bindLock_);
    return queue_ && queue_->IsOwnerThread();
}

bool HostWindow::Post(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) {
    std::lock_guard<std::mutex> g(bindLock_);
    return queue_ && queue_->PostToWindow(id_, message, wparam, lparam);
}

bool HostWindow::SetTimer(std::uint32_t id, std::chrono::milliseconds interval) {
    std::lock_guard<std::mutex> g(bindLock_);
    if (!queue_ || !queue_->IsOwnerThread()) return false;
    return queue_->SetTimer(id_, id, interval);
}

bool HostWindow::KillTimer(std::uint32_t id) {
    std::lock_guard<std::mutex> g(bindLock_);
    if (!queue_) return false;
    return queue_->KillTimer(id_, id);
}

}  // namespace KezPlatform
