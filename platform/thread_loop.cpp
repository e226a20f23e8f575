#include "platform/thread_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <thread>

#include "platform/dispatch_scope.h"

namespace KezPlatform {

namespace {

thread_local ThreadLoop* tCurrentLoop = nullptr;

constexpr int kEventsPerWait = 64;

std::uint32_t ToEpoll(std::uint32_t interest) {
    std::uint32_t e = 0;
    if (interest & kFdRead) e |= EPOLLIN;
    if (interest & kFdWrite) e |= EPOLLOUT;
    return e;
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

std::uint32_t FromEpoll(std::uint32_t e) {
    std::uint32_t r = 0;
    if (e & (EPOLLIN | EPOLLPRI)) r |= kFdRead;
    if (e & EPOLLOUT) r |= kFdWrite;
    if (e & EPOLLERR) r |= kFdError;
    if (e & (EPOLLHUP | EPOLLRDHUP)) r |= kFdHangup;
    return r;
}

}  // namespace

void ThreadLoop::ItemList::Append(LoopItem* item) {
    item->next_.store(nullptr, std::memory_order_relaxed);
    if (tail)
        tail->next_.store(item, std::memory_order_relaxed);
    else
        head = item;
    tail = item;
}

LoopItem* ThreadLoop::ItemList::PopFront() {
    LoopItem* item = head;
    if (item) {
        head = item->next_.load(std::memory_order_relaxed);
        if (!head) tail = nullptr;
        item->next_.store(nullptr, std::memory_order_relaxed);
    }
    return item;
}

ThreadLoop::GateShare* ThreadLoop::EnterGate() {
    static std::atomic<unsigned> nextShare{0};
    thread_local const unsigned tShare = nextShare.fetch_add(1, std::memory_order_relaxed) % kGateShares;
    GateShare* share = &gateShares_[tShare];
    // Counted before the flag is read, both sequentially consistent: either the closing
    // side sees this post in flight and waits for it, or this sees the gate closed.
    share->inFlight.fetch_add(1, std::memory_order_seq_cst);
    if (gateClosed_.load(std::memory_order_seq_cst)) {
        LeaveGate(share);
        return nullptr;
    }
    return share;
}

void ThreadLoop::PushNormal(LoopItem* item) {
    item->next_.store(nullptr, std::memory_order_relaxed);
    LoopItem* prev = tail_.exchange(item, std::memory_order_seq_cst);
    prev->next_.store(item, std::memory_order_release);
}

// Loop thread. Null when nothing can be taken now; `busy` then says that a poster is
// between its exchange and its link, so the item is there but not yet reachable.
LoopItem* ThreadLoop::PopNormal(bool& busy) {
    busy = false;
    LoopItem* head = head_;
    LoopItem* next = head->next_.load(std::memory_order_acquire);
    if (head == &stub_) {
        if (!next) {
            busy = tail_.load(std::memory_order_acquire) != &stub_;
            return nullptr;
        }
        head_ = head = next;
        next = next->next_.load(std::memory_order_acquire);
    }
    if (next) {
        // The next item was written on a poster's core: start fetching it while this one
        // runs, so a backlog drains at the rate of the work rather than of cache misses.
        __builtin_prefetch(next, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(next) + 64, 1);
        head_ = next;
        return head;
    }
    if (tail_.load(std::memory_order_acquire) != head) {
        busy = true;
        return nullptr;
    }
    PushNormal(&stub_);
    next = head->next_.load(std::memory_order_acquire);
    if (next) {
        head_ = next;
        return head;
    }
    busy = true;
    return nullptr;
}

// Loop thread. True when a normal item is reachable, being linked, or a direct item waits.
bool ThreadLoop::WorkPending() const {
    LoopItem* head = head_;
    return head->next_.load(std::memory_order_acquire) != nullptr ||
           tail_.load(std::memory_order_acquire) != head || directCount_.load(std::memory_order_relaxed) != 0;
}

bool ThreadLoop::NormalEmpty() const {
    return head_ == &stub_ && tail_.load(std::memory_order_seq_cst) == &stub_;
}

ThreadLoop::ThreadLoop() : tail_(&stub_), head_(&stub_) {
    epollFd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epollFd_ < 0) {
        error_ = errno;
        return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        error_ = errno;
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up fd is the one entry without a watch
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
        error_ = errno;
        ::close(wakeFd_);
        wakeFd_ = -1;
    }
}

ThreadLoop::~ThreadLoop() {
    CloseGate();
    DiscardAll();
    ClearWatchesAndTimers();
    if (tCurrentLoop == this) tCurrentLoop = nullptr;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

void ThreadLoop::CloseGate() {
    gateClosed_.store(true, std::memory_order_seq_cst);
    // Posts in flight finish linking their items within a few instructions.
    for (GateShare& share : gateShares_)
        while (share.inFlight.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

ThreadLoop* ThreadLoop::Current() {
    return tCurrentLoop;
}

bool ThreadLoop::OnLoopThread() const {
    return tCurrentLoop == this;
}

void ThreadLoop::Open() {
    {
        std::lock_guard<std::mutex> g(lock_);
        stopRequested_ = false;
    }
    if (IsValid()) gateClosed_.store(false, std::memory_order_seq_cst);
}

bool ThreadLoop::IsAccepting() const {
    return !gateClosed_.load(std::memory_order_acquire);
}

bool ThreadLoop::Post(LoopItem* item, bool direct) {
    GateShare* share = EnterGate();
    if (!share) return false;
    LoopItem* prev = nullptr;
    if (direct) {
        std::lock_guard<std::mutex> g(lock_);
        direct_.Append(item);
        directCount_.fetch_add(1, std::memory_order_seq_cst);
    } else {
        item->next_.store(nullptr, std::memory_order_relaxed);
        prev = tail_.exchange(item, std::memory_order_seq_cst);
    }
    // Pairs with the loop's store of `sleeping_` before its last look at the queues:
    // either it sees this item or this sees it sleeping.
    bool wake =
        sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false, std::memory_order_seq_cst);
    LeaveGate(share);
    // Linked after leaving the gate, so that the gate's read-modify-write does not wait
    // for the store to the previous item's line (another poster's): the exchange already
    // made the item the loop's, and whoever drains waits while a link is pending.
    if (prev) prev->next_.store(item, std::memory_order_release);
    if (wake) Wake();
    return true;
}

namespace {

// A posted function that its poster waits for; a loop that discards it unrun releases
// the poster too. The poster owns it and frees it after the wait.
class WaitedItem final : public LoopItem {
  public:
    explicit WaitedItem(const std::function<void()>& fn) : fn_(fn) {}
    void Run() override {
        fn_();
        Finish(true);
    }
    void Discard() override { Finish(false); }
    bool Wait() {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return done_; });
        return ran_;
    }

  private:
    void Finish(bool ran) {
        std::lock_guard<std::mutex> g(m_);
        ran_ = ran;
        done_ = true;
        cv_.notify_all();
    }
    const std::function<void()>& fn_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool ran_ = false;
};

}  // namespace

bool ThreadLoop::RunAndWait(const std::function<void()>& fn) {
    if (OnLoopThread()) {
        fn();
        return true;
    }
    WaitedItem item(fn);
    if (!Post(&item, true)) return false;
    return item.Wait();
}

void ThreadLoop::RequestStop() {
    CloseGate();
    {
        std::lock_guard<std::mutex> g(lock_);
        stopRequested_ = true;
    }
    if (sleeping_.exchange(false, std::memory_order_seq_cst)) Wake();
}

void ThreadLoop::Wake() {
    std::uint64_t one = 1;
    // The counter cannot overflow in practice and a failed write leaves an earlier,
    // still unread wake-up in place, so the result needs no handling.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void ThreadLoop::BindToCurrentThread() {
    tCurrentLoop = this;
}

bool ThreadLoop::Run() {
    BindToCurrentThread();
    epoll_event events[kEventsPerWait];
    bool ok = true;
    for (;;) {
        bool more = RunItems();
        int timeout = more ? 0 : WaitTimeoutMs();
        // Announce the sleep before reading the stop flag: a stop that sets the flag after
        // this read then finds `sleeping_` set and wakes the loop.
        if (timeout != 0) sleeping_.store(true, std::memory_order_seq_cst);
        bool stopping;
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping = stopRequested_;
        }
        const bool queued = !NormalEmpty() || directCount_.load(std::memory_order_seq_cst) != 0;
        // Posts stop before the flag is set, so with nothing queued this is the end.
        if (stopping && !queued) break;
        if (queued || stopping) {
            if (timeout != 0) sleeping_.store(false, std::memory_order_relaxed);
            timeout = 0;
        }
        int n = WaitEvents(events, timeout);
        // Stored only when set: posters read the flag on every post, and a store to it on
        // every pass would take its cache line away from them each time.
        if (sleeping_.load(std::memory_order_relaxed)) sleeping_.store(false, std::memory_order_relaxed);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ok = false;
            break;
        }
        inFdDispatch_ = true;
        ++fdPass_;
        for (int i = 0; i < n; ++i) {
            auto* w = static_cast<Watch*>(events[i].data.ptr);
            if (!w) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
                continue;
            }
            if (w->removed) continue;
            std::uint32_t mask = FromEpoll(events[i].events) & (w->interest | kFdError | kFdHangup);
            if (mask == 0) continue;
            if (w->ownScopes) {
                w->callback(mask);
            } else {
                DispatchScope scope;
                w->callback(mask);
            }
        }
        inFdDispatch_ = false;
        for (Watch* w : retired_) delete w;
        retired_.clear();
        RunDueTimers();
    }
    sleeping_.store(false, std::memory_order_relaxed);
    if (!ok) {
        CloseGate();
        DiscardAll();
    }
    ClearWatchesAndTimers();
    if (tCurrentLoop == this) tCurrentLoop = nullptr;
    return ok;
}

bool ThreadLoop::RunItems() {
    // Bounded, so that watchers and timers get their turn under a flood of posts.
    constexpr std::size_t kNormalPerPass = 65536;
    bool busy = false;
    LoopItem* item = PopNormal(busy);
    // The direct cap only holds back direct items while a normal item waits.
    if (!item) directSinceNormal_ = 0;
    for (std::size_t ran = 0;;) {
        if (directCount_.load(std::memory_order_relaxed) != 0 && directSinceNormal_ < kDirectBatch)
            directSinceNormal_ += RunDirect(kDirectBatch - directSinceNormal_);
        if (!item) break;
        {
            DispatchScope scope;
            item->Run();
        }
        directSinceNormal_ = 0;
        if (++ran == kNormalPerPass) return true;
        item = PopNormal(busy);
        if (!item && !busy) {
            // Under a stream of posts the next one is usually a fraction of a microsecond
            // away: a short look for it spares the posters the eventfd write and this
            // thread a pass through epoll, the sleep and the wake-up.
            bool pending = false;
            for (int i = 0; i < kBusySpins && !pending; ++i) {
                CpuRelax();
                pending = WorkPending();
            }
            if (pending) item = PopNormal(busy);
        }
    }
    if (busy) {
        // A poster is between its exchange and its link, a few instructions: look again
        // for a while, and yield to it only when it seems to have been preempted there.
        bool linking = true;
        for (int i = 0; i < kBusySpins && linking; ++i) {
            CpuRelax();
            linking = head_->next_.load(std::memory_order_acquire) == nullptr;
        }
        if (linking) std::this_thread::yield();
    }
    return busy || directCount_.load(std::memory_order_relaxed) != 0;
}

std::size_t ThreadLoop::RunDirect(std::size_t limit) {
    ItemList taken;
    {
        std::lock_guard<std::mutex> g(lock_);
        taken = direct_;
        direct_ = ItemList{};
    }
    std::size_t ran = 0;
    while (ran < limit) {
        LoopItem* item = taken.PopFront();
        if (!item) break;
        directCount_.fetch_sub(1, std::memory_order_relaxed);
        ++ran;
        DispatchScope scope;
        item->Run();
    }
    if (!taken.Empty()) {
        // Put the rest back ahead of what was posted meanwhile.
        std::lock_guard<std::mutex> g(lock_);
        taken.tail->next_ = direct_.head;
        if (!direct_.tail) direct_.tail = taken.tail;
        direct_.head = taken.head;
    }
    return ran;
}

void ThreadLoop::RunDueTimers() {
    if (timers_.empty()) return;
    const auto now = Clock::now();
    dueScratch_.clear();
    for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it)
        dueScratch_.push_back(it->first.second);
    for (TimerId id : dueScratch_) {
        auto due = timerDue_.find(id);
        if (due == timerDue_.end()) continue;  // cancelled by an earlier callback
        auto node = timers_.extract({due->second, id});
        timerDue_.erase(due);
        DispatchScope scope;
        node.mapped()();
    }
}

int ThreadLoop::WaitTimeoutMs() const {
    if (timers_.empty()) return -1;
    auto left = timers_.begin()->first.first - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int ThreadLoop::WaitEvents(epoll_event* events, int timeoutMs) {
    // Millisecond time-outs would wake a timer up to 1 ms late; epoll_pwait2 (Linux 5.11)
    // takes the exact time left. A kernel without it is remembered and never asked again.
    static std::atomic<bool> exactWait{true};
    if (timeoutMs > 0 && !timers_.empty() && exactWait.load(std::memory_order_relaxed)) {
        auto left =
            std::chrono::duration_cast<std::chrono::nanoseconds>(timers_.begin()->first.first - Clock::now());
        if (left.count() < 0) left = std::chrono::nanoseconds(0);
        timespec ts{static_cast<time_t>(left.count() / 1000000000),
                    static_cast<long>(left.count() % 1000000000)};
        const int n = epoll_pwait2(epollFd_, events, kEventsPerWait, &ts, nullptr);
        if (n >= 0 || errno != ENOSYS) return n;
        exactWait.store(false, std::memory_order_relaxed);
    }
    return epoll_wait(epollFd_, events, kEventsPerWait, timeoutMs);
}

void ThreadLoop::DiscardAll() {
    // The gate is closed and nothing is in flight, so every item is queued; a poster may
    // still be linking the last ones.
    ItemList direct;
    {
        std::lock_guard<std::mutex> g(lock_);
        direct = direct_;
        direct_ = ItemList{};
        directCount_.store(0, std::memory_order_relaxed);
    }
    while (LoopItem* item = direct.PopFront()) item->Discard();
    for (bool busy = false;;) {
        if (LoopItem* item = PopNormal(busy))
            item->Discard();
        else if (busy)
            std::this_thread::yield();
        else
            break;
    }
}

void ThreadLoop::ClearWatchesAndTimers() {
    for (auto& [fd, w] : watches_) {
        epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
        delete w;
    }
    watches_.clear();
    for (Watch* w : retired_) delete w;
    retired_.clear();
    timers_.clear();
    timerDue_.clear();
}

bool ThreadLoop::AddWatch(int fd, std::uint32_t interest, FdCallback callback) {
    if (!OnLoopThread() || !IsValid()) {
        error_ = EPERM;
        return false;
    }
    if (fd < 0 || !callback) {
        error_ = EINVAL;
        return false;
    }
    if (watches_.count(fd)) {
        error_ = EEXIST;
        return false;
    }
    auto* w = new Watch{fd, interest & (kFdRead | kFdWrite), std::move(callback)};
    w->ownScopes = (interest & kFdOwnScopes) != 0;
    epoll_event ev{};
    ev.events = ToEpoll(w->interest);
    ev.data.ptr = w;
    if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        error_ = errno;
        delete w;
        return false;
    }
    watches_.emplace(fd, w);
    return true;
}

ThreadLoop::Watch* ThreadLoop::FindWatch(int fd) {
    if (!OnLoopThread()) {
        error_ = EPERM;
        return nullptr;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        error_ = ENOENT;
        return nullptr;
    }
    return it->second;
}

bool ThreadLoop::ModifyWatch(int fd, std::uint32_t interest) {
    Watch* w = FindWatch(fd);
    if (!w) return false;
    std::uint32_t wanted = interest & (kFdRead | kFdWrite);
    if (wanted == w->interest) return true;
    epoll_event ev{};
    ev.events = ToEpoll(wanted);
    ev.data.ptr = w;
    if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        error_ = errno;
        return false;
    }
    w->interest = wanted;
    return true;
}

bool ThreadLoop::RemoveWatch(int fd) {
    Watch* w = FindWatch(fd);
    if (!w) return false;
    watches_.erase(fd);
    // Fails harmlessly when the owner closed the fd first: the kernel dropped it then.
    epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd, nullptr);
    w->removed = true;
    if (inFdDispatch_)
        retired_.push_back(w);  // events of this pass may still point at it
    else
        delete w;
    return true;
}

ThreadLoop::TimerId ThreadLoop::AddTimer(std::chrono::milliseconds delay, TimerCallback callback) {
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    return AddTimerAt(Clock::now() + delay, std::move(callback));
}

ThreadLoop::TimerId ThreadLoop::AddTimerAt(Clock::time_point due, TimerCallback callback) {
    if (!OnLoopThread() || !callback) return 0;
    const TimerId id = nextTimerId_++;
    timers_.emplace(std::make_pair(due, id), std::move(callback));
    timerDue_.emplace(id, due);
    return id;
}

bool ThreadLoop::CancelTimer(TimerId id) {
    if (!OnLoopThread()) return false;
    auto due = timerDue_.find(id);
    if (due == timerDue_.end()) return false;
    timers_.erase({due->second, id});
    timerDue_.erase(due);
    return true;
}

}  // namespace KezPlatform
