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
    std::lock_guard<ShortLock> g(lock_);
    return closed_;
}

void HostEventQueue::Signal() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(eventFd_, &one, sizeof one);
}

void HostEventQueue::GoQuiet() {
    // A stream of posts usually has the next one a fraction of a microsecond away: a
    // short look for it first spares the poster a write and this thread a wake-up.
    for (int i = 0; i < kQuietSpins; ++i) {
        if (queued_.load(std::memory_order_relaxed) != 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    std::lock_guard<ShortLock> g(lock_);
    if (!queue_.empty() || !signalled_) return;
    // Nothing is due any more: the fd goes quiet and the next post wakes the owner.
    std::uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(eventFd_, &count, sizeof count);
    signalled_ = false;
}

std::uint64_t HostEventQueue::AddWindow(HostWindow* window) {
    std::lock_guard<ShortLock> g(lock_);
    if (closed_) return 0;
    std::uint64_t id = nextWindowId_++;
    windows_.emplace(id, window);
    return id;
}

void HostEventQueue::HandOver(HostWindow* window, std::vector<Message>& mine, bool deliver,
                              bool firstPopped) {
    if (!deliver) {
        for (const Message& m : mine) window->OnWindowDiscard(m.message, m.wparam, m.lparam);
        return;
    }
    // As in a batch: each turn first delivers the oldest ordered message not delivered
    // yet; a plain message then delivers itself.
    std::size_t nextOrdered = 0;
    std::vector<bool> done(mine.size(), false);
    for (std::size_t i = 0; i < mine.size(); ++i) {
        while (nextOrdered < mine.size() && (!mine[nextOrdered].ordered || done[nextOrdered])) ++nextOrdered;
        if (nextOrdered < mine.size() && !(i == 0 && firstPopped)) {
            done[nextOrdered] = true;
            const Message& o = mine[nextOrdered];
            DispatchScope scope;
            window->OnWindowMessage(o.message, o.wparam, o.lparam);
        }
        if (!mine[i].ordered) {
            done[i] = true;
            DispatchScope scope;
            window->OnWindowMessage(mine[i].message, mine[i].wparam, mine[i].lparam);
        }
    }
}

void HostEventQueue::RemoveWindow(std::uint64_t id, RemoveMode mode) {
    HostWindow* window = nullptr;
    std::vector<Message> mine;
    const bool owner = IsOwnerThread();
    {
        std::lock_guard<std::mutex> b(batchLock_);
        std::lock_guard<ShortLock> g(lock_);
        auto it = windows_.find(id);
        if (it == windows_.end()) return;
        window = it->second;
        windows_.erase(it);
        // Taken out of the queue by DispatchPending but not delivered yet: older than
        // anything still in the queue. A message whose turn is under way is the owner's.
        for (Entry& e : batch_)
            if (e.message.window == id && e.Claim()) mine.push_back(e.message);
        auto first = ticks_.lower_bound({id, 0});
        auto last = ticks_.upper_bound({id, UINT32_MAX});
        ticks_.erase(first, last);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            Entry& e = queue_[i];
            if (e.message.window == id) {
                mine.push_back(e.message);
                if (e.message.ordered) --orderedQueued_;
                continue;
            }
            if (kept != i) queue_[kept] = std::move(e);
            ++kept;
        }
        queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(kept), queue_.end());
        queued_.store(queue_.size(), std::memory_order_relaxed);
        tickCount_.store(ticks_.size(), std::memory_order_relaxed);
    }
    // A turn under way on this thread whose message is this window's: the oldest of all.
    bool firstPopped = false;
    if (owner) {
        Turn* oldest = nullptr;
        for (Turn* t = turns_; t; t = t->outer)
            if (t->window && t->message.window == id) oldest = t;
        for (Turn* t = turns_; t; t = t->outer) {
            if (!t->window || t->message.window != id) continue;
            if (t == oldest) {
                mine.insert(mine.begin(), t->message);
                firstPopped = true;
            }
            t->window = nullptr;
        }
    }
    ArmTimerFd();
    if (mode == RemoveMode::kDrop) return;
    HandOver(window, mine, owner, firstPopped);
}

bool HostEventQueue::PostToWindow(std::uint64_t window, std::uint32_t message, std::uint64_t wparam,
                                  std::uint64_t lparam, bool ordered) {
    bool signal;
    {
        std::lock_guard<ShortLock> g(lock_);
        if (closed_) return false;
        auto it = windows_.find(window);
        if (it == windows_.end()) return false;
        queue_.emplace_back(Message{window, message, ordered, wparam, lparam}, it->second);
        if (ordered) ++orderedQueued_;
        queued_.store(queue_.size(), std::memory_order_relaxed);
        signal = !signalled_;
        signalled_ = true;
    }
    // Written after the lock: the owner clears the flag under the lock only when it finds
    // the queue empty, so a late write only makes one spare wake-up.
    if (signal) Signal();
    return true;
}

bool HostEventQueue::PostQuit(int code) {
    bool signal;
    {
        std::lock_guard<ShortLock> g(lock_);
        if (closed_) return false;
        // Queued like a message, so that everything posted ahead of it is delivered first.
        queue_.emplace_back(
            Message{kQuitWindow, 0, false, static_cast<std::uint64_t>(static_cast<std::int64_t>(code)), 0},
            nullptr);
        ++quitsQueued_;
        queued_.store(queue_.size(), std::memory_order_relaxed);
        signal = !signalled_;
        signalled_ = true;
    }
    if (signal) Signal();
    return true;
}

bool HostEventQueue::Refill() {
    // Read without the lock: posters count under it, so a count of 0 seen here only
    // misses a post that GoQuiet then finds under the lock.
    if (queued_.load(std::memory_order_relaxed) == 0) return false;
    std::lock_guard<std::mutex> b(batchLock_);
    batch_.clear();
    batchPlace_ = 0;
    ordered_.clear();
    lastOrderedWindow_ = 0;
    lastOrdered_ = nullptr;
    std::size_t ordered;
    {
        std::lock_guard<ShortLock> g(lock_);
        if (queue_.empty()) return false;
        if (quitsQueued_ == 0) {
            // The whole queue in one step: posters wait the least. The two buffers trade
            // places, so neither side allocates once both have grown.
            batch_.swap(queue_);
            ordered = orderedQueued_;
            orderedQueued_ = 0;
            queued_.store(0, std::memory_order_relaxed);
        } else {
            // Up to and including the first quit marker; the rest waits for the next call.
            std::size_t n = 0;
            while (n < queue_.size() && queue_[n].message.window != kQuitWindow) ++n;
            if (n < queue_.size()) ++n;
            ordered = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ordered += queue_[i].message.ordered ? 1 : 0;
                batch_.push_back(std::move(queue_[i]));
            }
            queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
            orderedQueued_ -= ordered;
            if (batch_.back().message.window == kQuitWindow) --quitsQueued_;
            queued_.store(queue_.size(), std::memory_order_relaxed);
        }
    }
    if (ordered) {
        for (std::size_t i = 0; i < batch_.size(); ++i)
            if (batch_[i].message.ordered) ordered_[batch_[i].message.window].places.push_back(i);
    }
    return true;
}

void HostEventQueue::DeliverOldestOrdered(std::uint64_t window) {
    if (window != lastOrderedWindow_) {
        auto it = ordered_.find(window);
        if (it == ordered_.end()) return;
        lastOrderedWindow_ = window;
        lastOrdered_ = &it->second;
    }
    OrderedFifo& fifo = *lastOrdered_;
    while (fifo.head < fifo.places.size()) {
        Entry& e = batch_[fifo.places[fifo.head++]];
        if (HostWindow* w = e.Claim()) {
            const Message m = e.message;
            DispatchScope scope;
            w->OnWindowMessage(m.message, m.wparam, m.lparam);
            return;
        }
    }
}

void HostEventQueue::DeliverTurn(std::size_t place) {
    Entry& e = batch_[place];
    const Message m = e.message;
    if (ordered_.empty()) {
        if (HostWindow* w = e.Claim()) {
            DispatchScope scope;
            w->OnWindowMessage(m.message, m.wparam, m.lparam);
        }
        return;
    }
    if (m.ordered) {
        DeliverOldestOrdered(m.window);
        return;
    }
    // Claimed before the ordered message goes first: a nested pump in that callback may
    // replace the batch, and a window removed meanwhile on this thread takes it along.
    HostWindow* w = e.Claim();
    if (!w) return;  // taken back by a window removed on another thread
    Turn turn{m, w, turns_};
    turns_ = &turn;
    DeliverOldestOrdered(m.window);
    turns_ = turn.outer;
    if (turn.window) {
        DispatchScope scope;
        turn.window->OnWindowMessage(m.message, m.wparam, m.lparam);
    }
}

std::size_t HostEventQueue::DispatchPending() {
    if (!IsOwnerThread()) return 0;
    // A call made from inside a callback goes on with the batch being delivered, so that
    // order holds; only a used-up batch is replaced, once per call.
    bool refilled = false;
    std::size_t delivered = 0;
    for (;;) {
        if (batchPlace_ >= batch_.size()) {
            if (refilled || !Refill()) break;
            refilled = true;
        }
        const std::size_t place = batchPlace_++;
        if (batch_[place].message.window == kQuitWindow) {
            quitReached_ = true;
            quitCode_ = static_cast<int>(static_cast<std::int64_t>(batch_[place].message.wparam));
            break;
        }
        DeliverTurn(place);
        ++delivered;
    }
    if (!quitReached_) delivered += DeliverDueTicks();
    // While the owner has work the fd stays readable and posters write nothing; with
    // nothing left it goes quiet. A batch cut short by a quit is still due.
    if (batchPlace_ < batch_.size()) {
        bool signal;
        {
            std::lock_guard<ShortLock> g(lock_);
            signal = !signalled_;
            signalled_ = true;
        }
        if (signal) Signal();
    } else {
        GoQuiet();
    }
    return delivered;
}

std::size_t HostEventQueue::DeliverDueTicks() {
    const auto now = std::chrono::steady_clock::now();
    std::vector<TimerKey> due;  // local: a tick callback may pump the queue itself
    // Without ticks the timer fd is disarmed (and so unreadable): a queue that only
    // carries messages spends neither a system call nor the lock on it.
    if (tickCount_.load(std::memory_order_relaxed) == 0) return 0;
    {
        std::lock_guard<ShortLock> g(lock_);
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
            std::lock_guard<ShortLock> g(lock_);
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
    std::lock_guard<ShortLock> g(lock_);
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
        std::lock_guard<ShortLock> g(lock_);
        if (closed_ || windows_.find(window) == windows_.end()) return false;
        ticks_[{window, id}] = Tick{interval, std::chrono::steady_clock::now() + interval};
        tickCount_.store(ticks_.size(), std::memory_order_relaxed);
    }
    ArmTimerFd();
    return true;
}

bool HostEventQueue::KillTimer(std::uint64_t window, std::uint32_t id) {
    bool killed;
    {
        std::lock_guard<ShortLock> g(lock_);
        killed = ticks_.erase({window, id}) != 0;
        tickCount_.store(ticks_.size(), std::memory_order_relaxed);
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
        std::lock_guard<ShortLock> g(lock_);
        if (closed_) return;
        closed_ = true;
        ticks_.clear();
        tickCount_.store(0, std::memory_order_relaxed);
    }
    UnhookFromLoop();
    const bool owner = IsOwnerThread();
    // What the batch still holds is older than the queue: it goes first, then the queue,
    // taken batch by batch. A window removed meanwhile on another thread takes its own back.
    if (owner) {
        for (;;) {
            if (batchPlace_ >= batch_.size() && !Refill()) break;
            const std::size_t place = batchPlace_++;
            if (batch_[place].message.window == kQuitWindow) continue;
            DeliverTurn(place);
        }
    } else {
        std::vector<std::pair<HostWindow*, Message>> left;
        {
            std::lock_guard<std::mutex> b(batchLock_);
            std::lock_guard<ShortLock> g(lock_);
            for (Entry& e : batch_)
                if (HostWindow* w = e.Claim()) left.emplace_back(w, e.message);
            for (Entry& e : queue_)
                if (HostWindow* w = e.Claim()) left.emplace_back(w, e.message);
            queue_.clear();
            orderedQueued_ = 0;
            quitsQueued_ = 0;
            queued_.store(0, std::memory_order_relaxed);
        }
        for (auto& [w, m] : left) w->OnWindowDiscard(m.message, m.wparam, m.lparam);
    }
    {
        std::lock_guard<ShortLock> g(lock_);
        quitsQueued_ = 0;
    }
    ArmTimerFd();
}

// ---- HostWindow ----

HostWindow::~HostWindow() {
    // The derived part is gone, so nothing can be delivered any more: messages still
    // queued are dropped unseen. Owners call Destroy() in their own destructor.
    Binding* b;
    {
        std::lock_guard<std::mutex> g(bindLock_);
        b = bound_.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (b) b->queue->RemoveWindow(b->id.load(std::memory_order_relaxed), HostEventQueue::RemoveMode::kDrop);
}

bool HostWindow::Create() {
    Destroy();
    std::shared_ptr<HostEventQueue> q = HostEventQueue::ForCurrentThread();
    if (!q) return false;
    std::uint64_t id = q->AddWindow(this);
    if (id == 0) return false;
    std::lock_guard<std::mutex> g(bindLock_);
    Binding* b = nullptr;
    for (const auto& kept : bindings_)
        if (kept->queue == q) b = kept.get();
    if (!b) {
        bindings_.push_back(std::make_unique<Binding>());
        b = bindings_.back().get();
        b->queue = std::move(q);
    }
    b->id.store(id, std::memory_order_release);
    bound_.store(b, std::memory_order_release);
    return true;
}

void HostWindow::Destroy() {
    Binding* b;
    {
        std::lock_guard<std::mutex> g(bindLock_);
        b = bound_.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (b)
        b->queue->RemoveWindow(b->id.load(std::memory_order_relaxed), HostEventQueue::RemoveMode::kDeliver);
}

bool HostWindow::IsCreated() const {
    return Current() != nullptr;
}

bool HostWindow::IsOwnerThread() const {
    Binding* b = Current();
    return b && b->queue->IsOwnerThread();
}

bool HostWindow::Post(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) {
    // No lock here: the queue checks under its own that the id is still registered.
    Binding* b = Current();
    return b && b->queue->PostToWindow(b->id.load(std::memory_order_acquire), message, wparam, lparam, false);
}

bool HostWindow::PostOrdered(std::uint32_t message, std::uint64_t wparam, std::uint64_t lparam) {
    Binding* b = Current();
    return b && b->queue->PostToWindow(b->id.load(std::memory_order_acquire), message, wparam, lparam, true);
}

bool HostWindow::SetTimer(std::uint32_t id, std::chrono::milliseconds interval) {
    Binding* b = Current();
    if (!b || !b->queue->IsOwnerThread()) return false;
    return b->queue->SetTimer(b->id.load(std::memory_order_acquire), id, interval);
}

bool HostWindow::KillTimer(std::uint32_t id) {
    Binding* b = Current();
    if (!b) return false;
    return b->queue->KillTimer(b->id.load(std::memory_order_acquire), id);
}

}  // namespace KezPlatform
