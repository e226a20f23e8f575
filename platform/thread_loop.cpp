#include "platform/thread_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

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
    item->next_ = nullptr;
    if (tail)
        tail->next_ = item;
    else
        head = item;
    tail = item;
}

LoopItem* ThreadLoop::ItemList::PopFront() {
    LoopItem* item = head;
    if (item) {
        head = item->next_;
        if (!head) tail = nullptr;
        item->next_ = nullptr;
    }
    return item;
}

ThreadLoop::ThreadLoop() {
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
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
    }
    DiscardAll();
    ClearWatchesAndTimers();
    if (tCurrentLoop == this) tCurrentLoop = nullptr;
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (epollFd_ >= 0) ::close(epollFd_);
}

ThreadLoop* ThreadLoop::Current() {
    return tCurrentLoop;
}

bool ThreadLoop::OnLoopThread() const {
    return tCurrentLoop == this;
}

void ThreadLoop::Open() {
    std::lock_guard<std::mutex> g(lock_);
    accepting_ = IsValid();
    stopRequested_ = false;
}

bool ThreadLoop::IsAccepting() const {
    std::lock_guard<std::mutex> g(lock_);
    return accepting_;
}

bool ThreadLoop::Post(LoopItem* item, bool direct) {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        if (!accepting_) return false;
        if (direct) {
            direct_.Append(item);
            directCount_.fetch_add(1, std::memory_order_relaxed);
        } else {
            normal_.push_back(item);
        }
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) Wake();
    return true;
}

void ThreadLoop::RequestStop() {
    bool wake;
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
        stopRequested_ = true;
        wake = sleeping_;
        sleeping_ = false;
    }
    if (wake) Wake();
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
        {
            std::lock_guard<std::mutex> g(lock_);
            bool queued = !normal_.empty() || !direct_.Empty();
            if (stopRequested_ && !queued) break;
            if (queued || stopRequested_)
                timeout = 0;
            else if (timeout != 0)
                sleeping_ = true;
        }
        int n = epoll_wait(epollFd_, events, kEventsPerWait, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            ok = false;
            break;
        }
        inFdDispatch_ = true;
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
    {
        std::lock_guard<std::mutex> g(lock_);
        accepting_ = false;
        sleeping_ = false;
    }
    if (!ok) DiscardAll();
    ClearWatchesAndTimers();
    if (tCurrentLoop == this) tCurrentLoop = nullptr;
    return ok;
}

bool ThreadLoop::RunItems() {
    {
        std::lock_guard<std::mutex> g(lock_);
        sleeping_ = false;
        batch_.swap(normal_);  // both keep their capacity, so posting rarely allocates
    }
    // The direct cap only holds back direct items while a normal item waits.
    if (batch_.empty()) directSinceNormal_ = 0;
    for (std::size_t i = 0;; ++i) {
        if (directCount_.load(std::memory_order_relaxed) != 0 && directSinceNormal_ < kDirectBatch)
            directSinceNormal_ += RunDirect(kDirectBatch - directSinceNormal_);
        if (i == batch_.size()) break;
        {
            DispatchScope scope;
            batch_[i]->Run();
        }
        directSinceNormal_ = 0;
    }
    batch_.clear();
    return directCount_.load(std::memory_order_relaxed) != 0;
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

void ThreadLoop::DiscardAll() {
    std::vector<LoopItem*> normal;
    ItemList direct;
    {
        std::lock_guard<std::mutex> g(lock_);
        normal.swap(normal_);
        direct = direct_;
        direct_ = ItemList{};
        directCount_.store(0, std::memory_order_relaxed);
    }
    while (LoopItem* item = direct.PopFront()) item->Discard();
    for (LoopItem* item : normal) item->Discard();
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

bool ThreadLoop::ModifyWatch(int fd, std::uint32_t interest) {
    if (!OnLoopThread()) {
        error_ = EPERM;
        return false;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        error_ = ENOENT;
        return false;
    }
    Watch* w = it->second;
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
    if (!OnLoopThread()) {
        error_ = EPERM;
        return false;
    }
    auto it = watches_.find(fd);
    if (it == watches_.end()) {
        error_ = ENOENT;
        return false;
    }
    Watch* w = it->second;
    watches_.erase(it);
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
    if (!OnLoopThread() || !callback) return 0;
    if (delay.count() < 0) delay = std::chrono::milliseconds(0);
    const auto due = Clock::now() + delay;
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
