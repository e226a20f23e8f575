#include "net/async_iocp.h"

#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/thread_loop.h"
#include "runtime/dispatcher_thread.h"

namespace KezAsync {

using KezPlatform::ThreadLoop;

bool IsTransientReadError(int e) {
    // ICMP reports for one earlier datagram, and a datagram that did not fit its buffer.
    return e == ECONNREFUSED || e == EHOSTUNREACH || e == ENETUNREACH || e == EPROTO || e == EMSGSIZE;
}

bool IsBrokenPipeError(int e) {
    return e == EPIPE || e == ECONNRESET || e == ENOTCONN;
}

struct PendingWrite {
    CKezAsyncOverlapped ov;
    CKezAsyncParamLibIOCP* buffer;
};

struct AsyncHandleRecord {
    void* owner = nullptr;  // the CKezAsyncLibIOCPT<Copy>; null once detached
    ThreadLoop* loop = nullptr;
    int fd = -1;
    bool bound = false;
    bool isSocket = true;
    bool zeroIsEnd = false;  // stream and seqpacket sockets: a 0-byte read is the peer closing
    bool messages = true;    // datagram and seqpacket sockets: each read takes one message
    bool watching = false;
    uint32_t interest = 0;
    bool readArmed = false;
    CKezAsyncOverlapped readOv;
    CKezAsyncParamLibIOCP* readBuffer = nullptr;
    std::deque<PendingWrite> writes;
    int dispatchDepth = 0;
    int readBudget = 1;
    std::uint64_t fullPass = 0;  // the loop pass in which reading last used up its budget
    bool freeWhenIdle = false;

    ~AsyncHandleRecord() {
        delete readBuffer;
        for (auto& w : writes) delete w.buffer;
    }
};

namespace {

enum class IoResult { Done, WouldBlock, Failed };

// recvfrom and sendto rather than recvmsg and sendmsg: one buffer each way needs no
// message header, which the kernel would copy in (and out) on every packet.
IoResult DoRead(AsyncHandleRecord* r, std::size_t& bytes, int& err) {
    CKezAsyncOverlapped& ov = r->readOv;
    for (;;) {
        ssize_t n;
        if (r->isSocket) {
            socklen_t len = ov.address ? socklen_t(sizeof(sockaddr_in)) : 0;
            // For a message socket MSG_TRUNC makes the call return the message's whole
            // length, so one longer than the buffer is told apart.
            const int flags = MSG_DONTWAIT | (r->messages ? MSG_TRUNC : 0);
            n = recvfrom(r->fd, ov.data, ov.size, flags, reinterpret_cast<sockaddr*>(ov.address),
                         ov.address ? &len : nullptr);
            if (n >= 0) {
                ov.addressLength = len;
                if (r->messages && static_cast<std::size_t>(n) > ov.size) {
                    // The datagram or message was longer than the buffer: it is dropped.
                    err = EMSGSIZE;
                    return IoResult::Failed;
                }
                if (n == 0 && r->zeroIsEnd) {
                    err = EPIPE;
                    return IoResult::Failed;
                }
            }
        } else {
            n = read(r->fd, ov.data, ov.size);
            if (n == 0 && r->zeroIsEnd) {
                err = EPIPE;
                return IoResult::Failed;
            }
        }
        if (n >= 0) {
            bytes = static_cast<std::size_t>(n);
            return IoResult::Done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return IoResult::WouldBlock;
        err = errno;
        return IoResult::Failed;
    }
}

IoResult DoWrite(AsyncHandleRecord* r, const CKezAsyncOverlapped& ov, int& err) {
    for (;;) {
        ssize_t n;
        if (r->isSocket) {
            n = sendto(r->fd, ov.data, ov.size, MSG_DONTWAIT | MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(ov.address), ov.address ? ov.addressLength : 0);
        } else {
            n = write(r->fd, ov.data, ov.size);
        }
        if (n >= 0) return IoResult::Done;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return IoResult::WouldBlock;
        err = errno;
        return IoResult::Failed;
    }
}

}  // namespace

struct AsyncEngine {
    template <class Copy>
    static CKezAsyncLibIOCPT<Copy>* Owner(AsyncHandleRecord* r) {
        return static_cast<CKezAsyncLibIOCPT<Copy>*>(r->owner);
    }

    static void UpdateInterest(AsyncHandleRecord* r) {
        if (!r->bound || !r->watching) return;
        uint32_t want = 0;
        if (r->readArmed) want |= KezPlatform::kFdRead;
        if (!r->writes.empty()) want |= KezPlatform::kFdWrite;
        if (want != r->interest && r->loop->ModifyWatch(r->fd, want)) r->interest = want;
    }

    template <class Copy>
    static bool StartWatch(AsyncHandleRecord* r) {
        r->interest = 0;
        r->watching = r->loop->AddWatch(r->fd, 0, [r](uint32_t events) { OnEvents<Copy>(r, events); });
        return r->watching;
    }

    // Asks the owner for the next read; false when reading stopped.
    template <class Copy>
    static bool Reissue(AsyncHandleRecord* r) {
        r->readOv = CKezAsyncOverlapped{};
        bool issued = false;
        int err = 0;
        Owner<Copy>(r)->IssueRead(&r->readOv, r->readBuffer, issued, err);
        if (!r->bound) return false;
        if (issued) return true;
        r->readArmed = false;
        Owner<Copy>(r)->CallReadFailed(&r->readOv, err, r->readBuffer);
        return false;
    }

    // Reads what the fd has, up to a budget that adapts to the traffic: a media socket
    // gets one packet per wake-up, and probing for a second one would cost a system call
    // that finds nothing. A busy fd, one that used up its budget and was ready again in
    // the very next pass of the loop, doubles its budget while that goes on.
    template <class Copy>
    static void Reads(AsyncHandleRecord* r) {
        const int budget = r->readBudget;
        int i = 0;
        for (; i < budget && r->bound && r->readArmed; ++i) {
            std::size_t bytes = 0;
            int err = 0;
            const IoResult res = DoRead(r, bytes, err);
            if (res == IoResult::WouldBlock) {
                r->readBudget = 1;
                return;
            }
            if (res == IoResult::Done) {
                Owner<Copy>(r)->OnReadDone(&r->readOv, static_cast<uint32_t>(bytes), r->readBuffer);
                if (!r->bound || !Reissue<Copy>(r)) return;
                continue;
            }
            const bool goOn = IsTransientReadError(err);
            if (!goOn) r->readArmed = false;
            Owner<Copy>(r)->CallReadFailed(&r->readOv, err, r->readBuffer);
            if (!r->bound) return;
            if (!goOn) {
                r->readArmed = false;
                return;
            }
            // Reading continues only if the owner still wants it (it may have stopped).
            if (!r->readArmed || !Reissue<Copy>(r)) return;
        }
        if (i == budget && r->bound) {
            const std::uint64_t pass = r->loop->FdPass();
            if (pass == r->fullPass + 1)
                r->readBudget = budget * 2 > kReadsPerWakeup ? kReadsPerWakeup : budget * 2;
            r->fullPass = pass;
        }
    }

    template <class Copy>
    static void FlushWrites(AsyncHandleRecord* r) {
        while (r->bound && !r->writes.empty()) {
            PendingWrite& w = r->writes.front();
            int err = 0;
            const IoResult res = DoWrite(r, w.ov, err);
            if (res == IoResult::WouldBlock) return;
            PendingWrite done = w;
            r->writes.pop_front();
            if (res == IoResult::Failed) Owner<Copy>(r)->CallWriteFailed(&done.ov, err, done.buffer);
            delete done.buffer;
        }
    }

    template <class Copy>
    static void OnEvents(AsyncHandleRecord* r, uint32_t events) {
        ++r->dispatchDepth;
        const uint32_t trouble = KezPlatform::kFdError | KezPlatform::kFdHangup;
        if (r->bound && r->readArmed && (events & (KezPlatform::kFdRead | trouble))) Reads<Copy>(r);
        if (r->bound && !r->writes.empty() && (events & (KezPlatform::kFdWrite | trouble)))
            FlushWrites<Copy>(r);
        if (r->bound && (events & trouble) && !r->readArmed) {
            // Nobody reads and the fd keeps reporting its end: stop watching so the loop
            // does not spin; queued writes are dropped.
            r->loop->RemoveWatch(r->fd);
            r->watching = false;
            for (auto& w : r->writes) delete w.buffer;
            r->writes.clear();
        }
        UpdateInterest(r);
        if (--r->dispatchDepth == 0 && r->freeWhenIdle) delete r;
    }
};

namespace {

// The loop of the calling thread: its dispatcher's loop in this runtime copy, or a bare
// loop running on it.
template <class Copy>
ThreadLoop* LoopOfThisThread() {
    if (ThreadLoop* loop = KezRuntime::GetThreadLoop<Copy>()) return loop;
    return ThreadLoop::Current();
}

}  // namespace

template <class Copy>
CKezAsyncLibIOCPT<Copy>::~CKezAsyncLibIOCPT() {
    if (record_) DetachHandleIOCP(record_->fd);
}

template <class Copy>
bool CKezAsyncLibIOCPT<Copy>::BindHandleIOCP(int fd) {
    if (record_ || fd < 0) return false;
    ThreadLoop* loop = LoopOfThisThread<Copy>();
    if (!loop) return false;
    auto* r = new AsyncHandleRecord;
    r->owner = this;
    r->loop = loop;
    r->fd = fd;
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0) {
        r->isSocket = true;
        r->zeroIsEnd = type == SOCK_STREAM || type == SOCK_SEQPACKET;
        r->messages = type != SOCK_STREAM;
    } else {
        r->isSocket = false;
        r->zeroIsEnd = true;
    }
    if (!AsyncEngine::StartWatch<Copy>(r)) {
        delete r;
        return false;
    }
    r->bound = true;
    record_ = r;
    return true;
}

template <class Copy>
bool CKezAsyncLibIOCPT<Copy>::ReadAsyncIOCP(CKezAsyncParamLibIOCP* readBuffer) {
    AsyncHandleRecord* r = record_;
    if (!r || !readBuffer || ThreadLoop::Current() != r->loop) return false;
    if (r->readBuffer != readBuffer) delete r->readBuffer;
    r->readBuffer = readBuffer;
    r->readOv = CKezAsyncOverlapped{};
    bool issued = false;
    int err = 0;
    IssueRead(&r->readOv, readBuffer, issued, err);
    if (record_ != r) return false;  // the owner detached while issuing
    if (!issued) {
        // The buffer goes back to the caller before the owner hears of the failure, so
        // that an owner detaching in OnReadFailed cannot free it with the record.
        r->readArmed = false;
        r->readBuffer = nullptr;
        this->CallReadFailed(&r->readOv, err, readBuffer);
        return false;
    }
    r->readArmed = true;
    if (!r->watching) AsyncEngine::StartWatch<Copy>(r);
    AsyncEngine::UpdateInterest(r);
    return true;
}

template <class Copy>
bool CKezAsyncLibIOCPT<Copy>::WriteAsyncIOCP(CKezAsyncParamLibIOCP* writeBuffer) {
    AsyncHandleRecord* r = record_;
    if (!writeBuffer) return false;
    PendingWrite w{CKezAsyncOverlapped{}, writeBuffer};
    w.ov.isWrite = true;
    if (!r || ThreadLoop::Current() != r->loop) {
        // A handle is written only on the thread that reads it; a write made anywhere else
        // (or on a handle not bound) is refused, and said so rather than dropped unseen.
        assert((!r || ThreadLoop::Current() == r->loop) && "written off the thread that owns the handle");
        this->CallWriteFailed(&w.ov, r ? EPERM : ENOTCONN, writeBuffer);
        return false;
    }
    bool issued = false;
    int err = 0;
    IssueWrite(&w.ov, writeBuffer, issued, err);
    if (record_ != r) return false;
    if (issued && !r->watching) {
        issued = false;
        err = EPIPE;
    }
    if (issued && r->writes.size() >= kMaxQueuedWrites) {
        issued = false;
        err = ENOBUFS;
    }
    if (issued && r->writes.empty()) {
        const IoResult res = DoWrite(r, w.ov, err);
        if (res == IoResult::Done) {
            delete writeBuffer;
            return true;
        }
        if (res == IoResult::Failed) issued = false;
    }
    if (!issued) {
        this->CallWriteFailed(&w.ov, err, writeBuffer);
        return false;
    }
    r->writes.push_back(w);
    AsyncEngine::UpdateInterest(r);
    return true;
}

template <class Copy>
typename CKezAsyncLibIOCPT<Copy>::WriteNow CKezAsyncLibIOCPT<Copy>::TryWriteNowIOCP(
    const void* data, std::size_t size, const sockaddr_in* address, socklen_t addressLength, int& sysError) {
    AsyncHandleRecord* r = record_;
    // Anything queued goes first, and only the owning thread writes.
    if (!r || !r->watching || !r->writes.empty() || !data || ThreadLoop::Current() != r->loop)
        return WriteNow::kQueue;
    CKezAsyncOverlapped ov;
    ov.data = const_cast<void*>(data);
    ov.size = size;
    ov.address = const_cast<sockaddr_in*>(address);
    ov.addressLength = address ? addressLength : 0;
    ov.isWrite = true;
    switch (DoWrite(r, ov, sysError)) {
        case IoResult::Done:
            return WriteNow::kSent;
        case IoResult::Failed:
            return WriteNow::kFailed;
        case IoResult::WouldBlock:
            break;
    }
    return WriteNow::kQueue;
}

template <class Copy>
void CKezAsyncLibIOCPT<Copy>::DetachHandleIOCP(int fd) {
    AsyncHandleRecord* r = record_;
    if (!r) return;
    if (ThreadLoop::Current() != r->loop) {
        // Owners detach on their own thread; one that does not (a destructor run
        // elsewhere) has the detach done there, so the loop never calls into a gone owner.
        if (r->loop->RunAndWait([this, fd] { DetachHandleIOCP(fd); })) return;
        // The loop no longer runs: it will drop the watch itself. The record is left to
        // it rather than freed under a watch that still points at it.
        r->bound = false;
        r->owner = nullptr;
        record_ = nullptr;
        return;
    }
    record_ = nullptr;
    r->bound = false;
    r->owner = nullptr;
    if (r->watching) r->loop->RemoveWatch(r->fd);
    r->watching = false;
    if (r->dispatchDepth > 0)
        r->freeWhenIdle = true;  // the callback that detached is still using the record
    else
        delete r;
}

template <class Copy>
std::size_t CKezAsyncLibIOCPT<Copy>::QueuedWritesIOCP() const {
    return record_ ? record_->writes.size() : 0;
}

template class CKezAsyncLibIOCPT<KezRuntime::CopyGlobal>;
template class CKezAsyncLibIOCPT<KezRuntime::CopyWebRTC>;

}  // namespace KezAsync
